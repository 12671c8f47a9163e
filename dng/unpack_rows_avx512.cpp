// Unpacking of 16-bit rows into the two column planes with word permutes, for the AVX-512 encoder
// path (this file is compiled with -mavx512f -mavx512bw and reached only when the processor has
// them): 32 sample pairs a step, the row's last pairs by masked loads and stores, so every pair
// of the row is done.
#include <cstdint>

#include "dng/unpack_rows.h"

#if defined(__x86_64__) && defined(__AVX512BW__)
#include <immintrin.h>

namespace tamzel::unpack_detail {

uint32_t unpackRow16Avx512(const uint8_t* p, uint32_t pairs, bool littleEndian, uint16_t* even,
                           uint16_t* odd) {
  // Words 0..31 of the first vector and 32..63 of the second: the even ones, then the odd ones.
  const __m512i evenWords =
      _mm512_set_epi16(62, 60, 58, 56, 54, 52, 50, 48, 46, 44, 42, 40, 38, 36, 34, 32, 30, 28, 26,
                       24, 22, 20, 18, 16, 14, 12, 10, 8, 6, 4, 2, 0);
  const __m512i oddWords = _mm512_add_epi16(evenWords, _mm512_set1_epi16(1));
  const __m512i swap = _mm512_set_epi8(14, 15, 12, 13, 10, 11, 8, 9, 6, 7, 4, 5, 2, 3, 0, 1,  //
                                       14, 15, 12, 13, 10, 11, 8, 9, 6, 7, 4, 5, 2, 3, 0, 1,  //
                                       14, 15, 12, 13, 10, 11, 8, 9, 6, 7, 4, 5, 2, 3, 0, 1,  //
                                       14, 15, 12, 13, 10, 11, 8, 9, 6, 7, 4, 5, 2, 3, 0, 1);
  const auto split = [&](__m512i a, __m512i b, uint16_t* e, uint16_t* o, __mmask32 stored) {
    if (!littleEndian) {
      a = _mm512_shuffle_epi8(a, swap);
      b = _mm512_shuffle_epi8(b, swap);
    }
    _mm512_mask_storeu_epi16(e, stored, _mm512_permutex2var_epi16(a, evenWords, b));
    _mm512_mask_storeu_epi16(o, stored, _mm512_permutex2var_epi16(a, oddWords, b));
  };
  uint32_t k = 0;
  for (; pairs - k >= 32; k += 32, p += 128) {
    split(_mm512_loadu_si512(p), _mm512_loadu_si512(p + 64), even + k, odd + k, ~__mmask32{0});
  }
  if (k < pairs) {
    // Fewer than 32 pairs: their words masked in, nothing read or written beyond them.
    const uint32_t words = 2 * (pairs - k);
    const __mmask32 first = words >= 32 ? ~__mmask32{0} : (__mmask32{1} << words) - 1;
    const __mmask32 second = words > 32 ? (__mmask32{1} << (words - 32)) - 1 : 0;
    split(_mm512_maskz_loadu_epi16(first, p), _mm512_maskz_loadu_epi16(second, p + 64), even + k,
          odd + k, (__mmask32{1} << (pairs - k)) - 1);
    k = pairs;
  }
  return k;
}

}  // namespace tamzel::unpack_detail

#else

namespace tamzel::unpack_detail {

uint32_t unpackRow16Avx512(const uint8_t*, uint32_t, bool, uint16_t*, uint16_t*) {
  return 0;
}

}  // namespace tamzel::unpack_detail

#endif

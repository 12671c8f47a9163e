// Unpacking of 12-, 14- and 16-bit rows into the two column planes with byte shuffles, for
// processors with AVX2 (this file is compiled with -mavx2 and reached only when the processor
// has it). Each function unpacks whole blocks of eight sample pairs from the row's start while
// every byte a load touches lies inside the row's `pairs` pairs, and returns how many pairs it
// did; the scalar code does the rest.
#include <cstdint>

#include "dng/unpack_rows.h"

#if defined(__x86_64__) && defined(__AVX2__)
#include <immintrin.h>

namespace tamzel::unpack_detail {

namespace {

inline __m128i load16(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

}  // namespace

// Three bytes per pair: even = p0 p1 >> 4, odd = (p1 p2) & 0xFFF, as big-endian words.
uint32_t unpackRow12Avx2(const uint8_t* p, uint32_t pairs, uint16_t* even, uint16_t* odd) {
  const __m128i evenLow = _mm_setr_epi8(1, 0, 4, 3, 7, 6, 10, 9, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i evenHigh = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, 1, 0, 4, 3, 7, 6, 10, 9);
  const __m128i oddLow = _mm_setr_epi8(2, 1, 5, 4, 8, 7, 11, 10, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i oddHigh = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, 2, 1, 5, 4, 8, 7, 11, 10);
  const __m128i mask = _mm_set1_epi16(0x0FFF);
  uint32_t k = 0;
  // The second load reads bytes 12..27 of a block: 28 of the 30 that ten pairs hold.
  for (; pairs - k >= 10; k += 8, p += 24) {
    const __m128i a = load16(p);
    const __m128i b = load16(p + 12);
    const __m128i e = _mm_or_si128(_mm_shuffle_epi8(a, evenLow), _mm_shuffle_epi8(b, evenHigh));
    const __m128i o = _mm_or_si128(_mm_shuffle_epi8(a, oddLow), _mm_shuffle_epi8(b, oddHigh));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(even + k), _mm_srli_epi16(e, 4));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(odd + k), _mm_and_si128(o, mask));
  }
  return k;
}

// Seven bytes per two pairs. Sample j of a group starts at bit 14j: its big-endian 32-bit
// word from byte 14j / 8, shifted right by 18, 12, 14 and 16.
uint32_t unpackRow14Avx2(const uint8_t* p, uint32_t pairs, uint16_t* even, uint16_t* odd) {
  const __m256i words = _mm256_setr_epi8(3, 2, 1, 0, 4, 3, 2, 1, 6, 5, 4, 3, 8, 7, 6, 5,  //
                                         3, 2, 1, 0, 4, 3, 2, 1, 6, 5, 4, 3, 8, 7, 6, 5);
  const __m256i shifts = _mm256_setr_epi32(18, 12, 14, 16, 18, 12, 14, 16);
  const __m256i mask = _mm256_set1_epi32(0x3FFF);
  // Per lane after the pack: e o e o e o e o -> e e e e o o o o.
  const __m256i split = _mm256_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15,  //
                                         0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15);
  uint32_t k = 0;
  // The last load reads bytes 21..36 of a block: 37 of the 42 that twelve pairs hold.
  for (; pairs - k >= 12; k += 8, p += 28) {
    // Groups 0 and 2 in one vector, 1 and 3 in the other, so the pack puts them in order.
    const __m256i g02 = _mm256_set_m128i(load16(p + 14), load16(p));
    const __m256i g13 = _mm256_set_m128i(load16(p + 21), load16(p + 7));
    const __m256i s02 =
        _mm256_and_si256(_mm256_srlv_epi32(_mm256_shuffle_epi8(g02, words), shifts), mask);
    const __m256i s13 =
        _mm256_and_si256(_mm256_srlv_epi32(_mm256_shuffle_epi8(g13, words), shifts), mask);
    const __m256i packed = _mm256_shuffle_epi8(_mm256_packus_epi32(s02, s13), split);
    const __m256i ordered = _mm256_permute4x64_epi64(packed, 0xD8);  // 0, 2, 1, 3
    _mm_storeu_si128(reinterpret_cast<__m128i*>(even + k), _mm256_castsi256_si128(ordered));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(odd + k), _mm256_extracti128_si256(ordered, 1));
  }
  return k;
}

// Four bytes per pair, in either byte order.
uint32_t unpackRow16Avx2(const uint8_t* p, uint32_t pairs, bool littleEndian, uint16_t* even,
                         uint16_t* odd) {
  const __m256i little = _mm256_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15,  //
                                          0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15);
  const __m256i big = _mm256_setr_epi8(1, 0, 5, 4, 9, 8, 13, 12, 3, 2, 7, 6, 11, 10, 15, 14,  //
                                       1, 0, 5, 4, 9, 8, 13, 12, 3, 2, 7, 6, 11, 10, 15, 14);
  const __m256i order = littleEndian ? little : big;
  uint32_t k = 0;
  for (; pairs - k >= 8; k += 8, p += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i ordered = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(v, order), 0xD8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(even + k), _mm256_castsi256_si128(ordered));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(odd + k), _mm256_extracti128_si256(ordered, 1));
  }
  return k;
}

}  // namespace tamzel::unpack_detail

#else

namespace tamzel::unpack_detail {

uint32_t unpackRow12Avx2(const uint8_t*, uint32_t, uint16_t*, uint16_t*) {
  return 0;
}
uint32_t unpackRow14Avx2(const uint8_t*, uint32_t, uint16_t*, uint16_t*) {
  return 0;
}
uint32_t unpackRow16Avx2(const uint8_t*, uint32_t, bool, uint16_t*, uint16_t*) {
  return 0;
}

}  // namespace tamzel::unpack_detail

#endif

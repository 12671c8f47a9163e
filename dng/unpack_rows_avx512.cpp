// Unpacking of 12-, 14- and 16-bit rows into the two column planes with byte and word permutes,
// for the AVX-512 encoder path (this file is compiled with -mavx512f -mavx512bw -mavx512vbmi and
// reached only when the processor has them): 16 or 32 sample pairs a step, the row's last pairs
// by masked loads and stores, so every pair of the row is done and no byte beyond it is read.
#include <algorithm>
#include <cstdint>

#include "dng/unpack_rows.h"

#if defined(__x86_64__) && defined(__AVX512BW__) && defined(__AVX512VBMI__)
#include <immintrin.h>

namespace tamzel::unpack_detail {

namespace {

// Bytes [0, n) of p (n <= 64), zeros above.
inline __m512i loadBytes(const uint8_t* p, uint32_t n) {
  const __mmask64 mask = n >= 64 ? ~__mmask64{0} : (__mmask64{1} << n) - 1;
  return _mm512_maskz_loadu_epi8(mask, p);
}

inline __mmask32 firstWords(uint32_t n) {
  return n >= 32 ? ~__mmask32{0} : (__mmask32{1} << n) - 1;
}

// The permutes' index vectors, made when the program is compiled (built on the stack at each
// call they cost more than the row). Byte t of a 12-bit step is byte t of the first load below 64,
// else byte t - 32 of the second (index t + 32 of the pair of loads). Per pair j, as little-endian
// words (the low byte first): bytes 3j + 1, 3j for the even sample and 3j + 2, 3j + 1 for the odd
// one.
struct Unpack12Index {
  alignas(64) uint8_t even[64];
  alignas(64) uint8_t odd[64];
};

constexpr Unpack12Index makeUnpack12Index() {
  Unpack12Index index{};
  const auto at = [](uint32_t t) { return static_cast<uint8_t>(t < 64 ? t : t + 32); };
  for (uint32_t j = 0; j < 32; ++j) {
    index.even[2 * j] = at(3 * j + 1);
    index.even[2 * j + 1] = at(3 * j);
    index.odd[2 * j] = at(3 * j + 2);
    index.odd[2 * j + 1] = at(3 * j + 1);
  }
  return index;
}

constexpr Unpack12Index kUnpack12 = makeUnpack12Index();

// Per group g of seven bytes (four samples) and sample j of it: the little-endian dword of the
// big-endian bytes from byte 14j / 8 on (byte b of the dword is byte 3 - b of the word), groups
// 0..3 of a step in `low`, 4..7 in `high`; and the word picks of the even and odd samples.
struct Unpack14Index {
  alignas(64) uint8_t low[64];
  alignas(64) uint8_t high[64];
  alignas(64) uint16_t words[32];
};

constexpr Unpack14Index makeUnpack14Index() {
  Unpack14Index index{};
  constexpr uint8_t kStart[4] = {0, 1, 3, 5};
  for (uint32_t g = 0; g < 4; ++g) {
    for (uint32_t j = 0; j < 4; ++j) {
      for (uint32_t b = 0; b < 4; ++b) {
        index.low[16 * g + 4 * j + b] = static_cast<uint8_t>(7 * g + kStart[j] + 3 - b);
        index.high[16 * g + 4 * j + b] = static_cast<uint8_t>(28 + 7 * g + kStart[j] + 3 - b);
      }
    }
  }
  // The low words of dwords 0..15 of the first vector and 16..31 of the second: the even samples
  // (0, 2, ...) into words 0..15, the odd ones into 16..31.
  for (uint32_t i = 0; i < 16; ++i) {
    index.words[i] = static_cast<uint16_t>(4 * i);
    index.words[16 + i] = static_cast<uint16_t>(4 * i + 2);
  }
  return index;
}

constexpr Unpack14Index kUnpack14 = makeUnpack14Index();

}  // namespace

// Three bytes per pair: even = p0 p1 >> 4, odd = (p1 p2) & 0xFFF as big-endian words; 32 pairs
// (96 bytes) a step from two loads 32 bytes apart.
uint32_t unpackRow12Avx512(const uint8_t* p, uint32_t pairs, uint16_t* even, uint16_t* odd) {
  const __m512i evenBytes = _mm512_load_si512(kUnpack12.even);
  const __m512i oddBytes = _mm512_load_si512(kUnpack12.odd);
  const __m512i mask = _mm512_set1_epi16(0x0FFF);
  const auto split = [&](__m512i a, __m512i b, uint16_t* e, uint16_t* o, __mmask32 stored) {
    _mm512_mask_storeu_epi16(e, stored,
                             _mm512_srli_epi16(_mm512_permutex2var_epi8(a, evenBytes, b), 4));
    _mm512_mask_storeu_epi16(o, stored,
                             _mm512_and_si512(_mm512_permutex2var_epi8(a, oddBytes, b), mask));
  };
  uint32_t k = 0;
  for (; pairs - k >= 32; k += 32, p += 96) {
    split(_mm512_loadu_si512(p), _mm512_loadu_si512(p + 32), even + k, odd + k, ~__mmask32{0});
  }
  if (k < pairs) {
    const uint32_t bytes = 3 * (pairs - k);  // fewer than 96
    split(loadBytes(p, bytes), bytes > 32 ? loadBytes(p + 32, bytes - 32) : _mm512_setzero_si512(),
          even + k, odd + k, firstWords(pairs - k));
    k = pairs;
  }
  return k;
}

// Seven bytes per two pairs (pairs is even). Sample j of a group of four starts at bit 14j: its
// big-endian 32-bit word from byte 14j / 8, shifted right by 18, 12, 14 and 16. Sixteen pairs
// (56 bytes) a step: groups 0..3 in one vector of dwords, 4..7 in the other.
uint32_t unpackRow14Avx512(const uint8_t* p, uint32_t pairs, uint16_t* even, uint16_t* odd) {
  const __m512i lowBytes = _mm512_load_si512(kUnpack14.low);
  const __m512i highBytes = _mm512_load_si512(kUnpack14.high);
  const __m512i shifts =
      _mm512_setr_epi32(18, 12, 14, 16, 18, 12, 14, 16, 18, 12, 14, 16, 18, 12, 14, 16);
  const __m512i words = _mm512_load_si512(kUnpack14.words);
  const __m512i mask = _mm512_set1_epi16(0x3FFF);
  const auto split = [&](__m512i v, uint16_t* e, uint16_t* o, __mmask16 stored) {
    const __m512i low = _mm512_srlv_epi32(_mm512_permutexvar_epi8(lowBytes, v), shifts);
    const __m512i high = _mm512_srlv_epi32(_mm512_permutexvar_epi8(highBytes, v), shifts);
    const __m512i both = _mm512_and_si512(_mm512_permutex2var_epi16(low, words, high), mask);
    _mm256_mask_storeu_epi16(e, stored, _mm512_castsi512_si256(both));
    _mm256_mask_storeu_epi16(o, stored, _mm512_extracti64x4_epi64(both, 1));
  };
  uint32_t k = 0;
  // A full load reads 64 bytes: 8 more than the step's 56.
  for (; pairs - k >= 20; k += 16, p += 56) split(_mm512_loadu_si512(p), even + k, odd + k, 0xFFFF);
  while (k < pairs) {
    const uint32_t n = std::min<uint32_t>(16, pairs - k);
    split(loadBytes(p, 7 * n / 2), even + k, odd + k, static_cast<__mmask16>((1u << n) - 1));
    k += n;
    p += 56;
  }
  return k;
}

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

uint32_t unpackRow12Avx512(const uint8_t*, uint32_t, uint16_t*, uint16_t*) {
  return 0;
}
uint32_t unpackRow14Avx512(const uint8_t*, uint32_t, uint16_t*, uint16_t*) {
  return 0;
}
uint32_t unpackRow16Avx512(const uint8_t*, uint32_t, bool, uint16_t*, uint16_t*) {
  return 0;
}

}  // namespace tamzel::unpack_detail

#endif

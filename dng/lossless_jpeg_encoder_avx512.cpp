// The tile encoder's fast path for AVX-512 (this file is compiled with -mavx512f -mavx512bw
// -mavx512vl -mavx512cd -mavx512vbmi2 -mbmi2 and reached only when the processor has them): the
// category loops run sixteen lanes wide, a buffer of categories is counted by comparing 64 at a
// time with each category, and the scan is written by pair words made sixteen columns at a time.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "dng/dng.h"
#include "dng/lossless_jpeg_encoder_internal.h"

#if defined(__x86_64__) && defined(__AVX512BW__)
#include <immintrin.h>

#include "dng/lossless_jpeg_encoder_categories_avx2.h"

namespace tamzel {

namespace {

uint8_t largestCategory(const uint8_t* categories, uint32_t n) {
  uint8_t largest = 0;
  for (uint32_t i = 0; i < n; ++i) largest = std::max(largest, categories[i]);
  return largest;
}

// Category 0 is what the others leave; each other category up to the largest present is
// counted in byte lanes of four vectors (so the counting does not wait on one register), at most
// 255 blocks of 256 before they are summed.
void countCategories(const uint8_t* categories, uint32_t n, uint32_t* histogram) {
  const uint32_t largest = largestCategory(categories, n);
  uint32_t counted = 0;
  const __m512i zero = _mm512_setzero_si512();
  const __m512i one = _mm512_set1_epi8(1);
  for (uint32_t k = 1; k <= largest; ++k) {
    const __m512i key = _mm512_set1_epi8(static_cast<char>(k));
    const auto add = [&](__m512i lanes, uint32_t at) {
      return _mm512_mask_add_epi8(
          lanes, _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(categories + at), key), lanes, one);
    };
    __m512i sums = zero;
    uint32_t i = 0;
    while (n - i >= 256) {
      const uint32_t blocks = std::min<uint32_t>((n - i) / 256, 255);
      __m512i lanes[4] = {zero, zero, zero, zero};
      for (uint32_t b = 0; b < blocks; ++b, i += 256) {
        for (int j = 0; j < 4; ++j) lanes[j] = add(lanes[j], i + 64 * j);
      }
      for (int j = 0; j < 4; ++j) sums = _mm512_add_epi64(sums, _mm512_sad_epu8(lanes[j], zero));
    }
    __m512i rest = zero;
    for (; n - i >= 64; i += 64) rest = add(rest, i);
    sums = _mm512_add_epi64(sums, _mm512_sad_epu8(rest, zero));
    uint64_t total = static_cast<uint64_t>(_mm512_reduce_add_epi64(sums));
    for (; i < n; ++i) total += categories[i] == k ? 1u : 0u;
    histogram[k] += static_cast<uint32_t>(total);
    counted += static_cast<uint32_t>(total);
  }
  histogram[0] += n - counted;
}

// The categories of 64 entries a step: differences in 16-bit lanes, their magnitudes widened to
// 32 bits for the leading-zero count, and the counts packed back to bytes.
inline __m512i load32x16(const uint16_t* p) {
  return _mm512_loadu_si512(p);
}

// Leading zeros (as 32-bit numbers) of the 32 magnitudes of d, as 16-bit lanes in the order
// packus_epi32 leaves them.
inline __m512i leadingZeros32(__m512i d) {
  const __m512i m = _mm512_abs_epi16(d);  // -32768 gives 0x8000, widened unsigned: 32768
  const __m512i low = _mm512_lzcnt_epi32(_mm512_cvtepu16_epi32(_mm512_castsi512_si256(m)));
  const __m512i high = _mm512_lzcnt_epi32(_mm512_cvtepu16_epi32(_mm512_extracti64x4_epi64(m, 1)));
  return _mm512_packus_epi32(low, high);
}

// Sixty-four categories in order from the differences of entries 0..31 and 32..63.
inline void storeCategories64(uint8_t* out, __m512i d0, __m512i d1) {
  // After both packs, dword 4L + j of the vector holds entries 16j + 4L .. 16j + 4L + 3.
  const __m512i order = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  const __m512i zeros = _mm512_packus_epi16(leadingZeros32(d0), leadingZeros32(d1));
  const __m512i categories = _mm512_sub_epi8(_mm512_set1_epi8(32), zeros);
  _mm512_storeu_si512(out, _mm512_permutexvar_epi32(order, categories));
}

// (a + ((b - c) >> 1)) modulo 2^16 as predictFive does it, 32 lanes.
inline __m512i predictFive512(__m512i a, __m512i b, __m512i c) {
  const __m512i borrow = _mm512_and_si512(_mm512_andnot_si512(b, c), _mm512_set1_epi16(1));
  const __m512i half =
      _mm512_sub_epi16(_mm512_sub_epi16(_mm512_srli_epi16(b, 1), _mm512_srli_epi16(c, 1)), borrow);
  return _mm512_add_epi16(a, half);
}

// Entries 1..columns-1 of a row below the first, 64 at a time, the last block overlapping the one
// before it; rows of fewer than 65 entries are left whole. out*[i - 1] gets entry i's category.
// Returns the first entry not done.
inline uint32_t categoriesOfThreeWide(const uint16_t* current, const uint16_t* above,
                                      uint32_t columns, uint8_t* out1, uint8_t* out4,
                                      uint8_t* out5) {
  if (columns < 65) return categoriesOfThreeWide256(current, above, columns, out1, out4, out5);
  const auto block = [&](uint32_t at) {
    __m512i d1[2], d4[2], d5[2];
    for (int h = 0; h < 2; ++h) {
      const uint32_t i = at + 32 * h;
      const __m512i a = load32x16(current + i - 1);
      const __m512i x = load32x16(current + i);
      const __m512i b = load32x16(above + i);
      const __m512i c = load32x16(above + i - 1);
      d1[h] = _mm512_sub_epi16(x, a);
      d4[h] = _mm512_sub_epi16(x, _mm512_sub_epi16(_mm512_add_epi16(a, b), c));
      d5[h] = _mm512_sub_epi16(x, predictFive512(a, b, c));
    }
    storeCategories64(out1 + at - 1, d1[0], d1[1]);
    storeCategories64(out4 + at - 1, d4[0], d4[1]);
    storeCategories64(out5 + at - 1, d5[0], d5[1]);
  };
  uint32_t i = 1;
  for (; i + 64 <= columns; i += 64) block(i);
  if (i < columns) block(columns - 64);
  return columns;
}

// Predictor 1 alone, entries 1..columns-1 as categoriesOfThreeWide does them.
inline uint32_t categoriesOfOneWide(const uint16_t* current, uint32_t columns, uint8_t* out1) {
  if (columns < 65) return categoriesOfOneWide256(current, columns, out1);
  const auto block = [&](uint32_t at) {
    const __m512i low = _mm512_sub_epi16(load32x16(current + at), load32x16(current + at - 1));
    const __m512i high =
        _mm512_sub_epi16(load32x16(current + at + 32), load32x16(current + at + 31));
    storeCategories64(out1 + at - 1, low, high);
  };
  uint32_t i = 1;
  for (; i + 64 <= columns; i += 64) block(i);
  if (i < columns) block(columns - 64);
  return columns;
}

// The scan by pair words, sixteen columns a step in 32-bit lanes: per plane the symbol tables
// for categories 0..31 (16 and above never coded but 16) in two vectors each, the code shifted
// past the additional bits in one, (bit count << 16) | mask of the additional bits in the other.
struct VectorCoders {
  __m512i codes[2][2];
  __m512i packed[2][2];
};

inline VectorCoders makeVectorCoders(const encoder_detail::ComponentCoder (&coders)[2]) {
  VectorCoders vectors;
  for (int p = 0; p < 2; ++p) {
    alignas(64) uint32_t codes[32] = {};
    alignas(64) uint32_t packed[32] = {};
    for (int s = 0; s <= 16; ++s) {
      const encoder_detail::SymbolCode& code = coders[p].symbols[s];
      codes[s] = code.shiftedCode;
      packed[s] = (code.bitCount << 16) | code.extraMask;
    }
    for (int h = 0; h < 2; ++h) {
      vectors.codes[p][h] = _mm512_load_si512(codes + 16 * h);
      vectors.packed[p][h] = _mm512_load_si512(packed + 16 * h);
    }
  }
  return vectors;
}

// One plane's symbols of entries at..at+15 and, in `counts`, their bit counts.
template <int Predictor>
inline __m512i symbolsOf16(const uint16_t* current, const uint16_t* above, uint32_t at,
                           const __m512i (&codes)[2], const __m512i (&packed)[2], __m512i& counts) {
  const __m256i a = load16x16(current + at - 1);
  const __m256i x = load16x16(current + at);
  __m256i prediction = a;
  if constexpr (Predictor == 4) {
    prediction =
        _mm256_sub_epi16(_mm256_add_epi16(a, load16x16(above + at)), load16x16(above + at - 1));
  } else if constexpr (Predictor == 5) {
    prediction = predictFive(a, load16x16(above + at), load16x16(above + at - 1));
  }
  // The difference modulo 2^16 read as signed; its category is the bit length of |d|.
  const __m512i d = _mm512_cvtepi16_epi32(_mm256_sub_epi16(x, prediction));
  const __m512i category =
      _mm512_sub_epi32(_mm512_set1_epi32(32), _mm512_lzcnt_epi32(_mm512_abs_epi32(d)));
  const __m512i adjusted = _mm512_add_epi32(d, _mm512_srai_epi32(d, 31));
  const __m512i fields = _mm512_permutex2var_epi32(packed[0], category, packed[1]);
  counts = _mm512_srli_epi32(fields, 16);
  // adjusted & fields & 0xFFFF: the additional bits.
  const __m512i extra =
      _mm512_ternarylogic_epi32(adjusted, fields, _mm512_set1_epi32(0xFFFF), 0x80);
  return _mm512_or_si512(_mm512_permutex2var_epi32(codes[0], category, codes[1]), extra);
}

// Pair words of sixteen columns from both planes' symbols and counts, in two vectors of eight:
// each symbol left-aligned in 32 bits, then per column plane 0's in the high half of a word,
// plane 1's in the low half shifted up against it, and the total count in the low byte.
inline void pairWords16(__m512i v0, __m512i n0, __m512i v1, __m512i n1, __m512i (&words)[2]) {
  const __m512i thirtyTwo = _mm512_set1_epi32(32);
  const __m512i shift = _mm512_sub_epi32(thirtyTwo, n0);
  const __m512i high = _mm512_sllv_epi32(v0, shift);
  const __m512i low = _mm512_sllv_epi32(v1, _mm512_sub_epi32(thirtyTwo, n1));
  const __m512i total = _mm512_add_epi32(n0, n1);
  const __m512i zero = _mm512_setzero_si512();
  for (int h = 0; h < 2; ++h) {
    // Dword 2i of a word vector from lane 8h + i of the first source, dword 2i + 1 a zero (16
    // picks the second source's lane 0); the other order for the high halves.
    const int b = 8 * h;
    const __m512i lowFirst = _mm512_setr_epi32(b, 16, b + 1, 16, b + 2, 16, b + 3, 16, b + 4, 16,
                                               b + 5, 16, b + 6, 16, b + 7, 16);
    const __m512i highFirst = _mm512_setr_epi32(16, b, 16, b + 1, 16, b + 2, 16, b + 3, 16, b + 4,
                                                16, b + 5, 16, b + 6, 16, b + 7);
    const __m512i plane0 = _mm512_permutex2var_epi32(high, highFirst, zero);
    const __m512i plane1 = _mm512_sllv_epi64(_mm512_permutex2var_epi32(low, lowFirst, zero),
                                             _mm512_permutex2var_epi32(shift, lowFirst, zero));
    words[h] = _mm512_ternarylogic_epi64(plane0, plane1,
                                         _mm512_permutex2var_epi32(total, lowFirst, zero), 0xFE);
  }
}

// Stores the valid ones (by `valid`, a lane mask) of eight pair words at out, each even one merged
// with the next into one word (the bits of both, one after the other) when both are valid and
// their bits come to 56 or fewer; the packer then takes one step for both. Returns the new end
// (up to 64 bytes are written whatever the count).
inline uint64_t* storeMerged(uint64_t* out, __m512i w, __mmask8 valid) {
  const __m512i countByte = _mm512_set1_epi64(0xFF);
  const __m512i next = _mm512_bsrli_epi128(w, 8);  // word 2j + 1 beside word 2j
  const __m512i count = _mm512_and_si512(w, countByte);
  const __m512i total = _mm512_add_epi64(count, _mm512_and_si512(next, countByte));
  const __m512i merged = _mm512_ternarylogic_epi64(
      _mm512_andnot_si512(countByte, w),
      _mm512_srlv_epi64(_mm512_andnot_si512(countByte, next), count), total, 0xFE);
  const __mmask8 pairs = static_cast<__mmask8>(0x55 & valid & (valid >> 1));
  const __mmask8 fits = _mm512_mask_cmple_epu64_mask(pairs, total, _mm512_set1_epi64(56));
  const __mmask8 kept = static_cast<__mmask8>(valid & ~(fits << 1));
  _mm512_storeu_si512(out,
                      _mm512_maskz_compress_epi64(kept, _mm512_mask_mov_epi64(w, fits, merged)));
  return out + __builtin_popcount(kept);
}

// Pair words of columns first..last-1 (first >= 1) appended at words[count..), sixteen columns
// at a time, neighbours merged where they fit. The last block reads up to fifteen entries past
// the row (inside the plane or its slack) and keeps only the words of the row's columns. Returns
// the first column not done: last.
template <int Predictor>
inline uint32_t pairWordsWide(const uint16_t* const (&current)[2],
                              const uint16_t* const (&above)[2], uint32_t first, uint32_t last,
                              const VectorCoders& vectors, uint64_t* words, uint32_t& count) {
  uint64_t* out = words + count;
  for (uint32_t i = first; i < last; i += 16) {
    __m512i n0;
    __m512i n1;
    const __m512i v0 =
        symbolsOf16<Predictor>(current[0], above[0], i, vectors.codes[0], vectors.packed[0], n0);
    const __m512i v1 =
        symbolsOf16<Predictor>(current[1], above[1], i, vectors.codes[1], vectors.packed[1], n1);
    __m512i w[2];
    pairWords16(v0, n0, v1, n1, w);
    const uint32_t valid = last - i >= 16 ? 0xFFFFu : (1u << (last - i)) - 1;
    out = storeMerged(out, w[0], static_cast<__mmask8>(valid));
    out = storeMerged(out, w[1], static_cast<__mmask8>(valid >> 8));
  }
  count = static_cast<uint32_t>(out - words);
  return last;
}

// Copies whole blocks of 64 bytes to p with a 0x00 after every 0xFF. A block without 0xFF is
// stored as it is; one with, in halves of 32 bytes, each spread by an expanding store whose mask
// has a 0 (a stuffed zero) after the bit of every 0xFF. Source blocks are taken in a fixed order,
// so no load waits on the stuffing of the one before. The caller has proven room for every byte
// stuffed plus 64. Returns how many bytes of src were done.
inline std::size_t stuffWide(const uint8_t* src, std::size_t n, uint8_t*& p) {
  const __m512i ff = _mm512_set1_epi8(-1);
  constexpr uint64_t kEven = 0x5555555555555555ull;
  constexpr uint64_t kOdd = 0xAAAAAAAAAAAAAAAAull;
  std::size_t i = 0;
  uint8_t* out = p;
  for (; n - i >= 64; i += 64) {
    const __m512i v = _mm512_loadu_si512(src + i);
    const uint64_t marks = _mm512_cmpeq_epi8_mask(v, ff);
    if (marks == 0) {
      _mm512_storeu_si512(out, v);
      out += 64;
      continue;
    }
    for (int h = 0; h < 2; ++h) {
      const uint64_t half = (marks >> (32 * h)) & 0xFFFFFFFFu;
      // Slot 2j is byte j, slot 2j + 1 its stuffed zero where byte j is 0xFF; the kept slots in
      // order are the expanding mask.
      const uint64_t spread = _pext_u64(kEven, kEven | _pdep_u64(half, kOdd));
      const __m512i bytes = h == 0 ? v : _mm512_castsi256_si512(_mm512_extracti64x4_epi64(v, 1));
      _mm512_storeu_si512(out, _mm512_maskz_expand_epi8(spread, bytes));
      out += 32 + static_cast<uint32_t>(__builtin_popcountll(half));
    }
  }
  p = out;
  return i;
}

}  // namespace

#define TAMZEL_ENCODE_TILE_FUNCTION encodeTileAvx512
#define TAMZEL_ENCODE_BY_PAIR_WORDS 1
#include "dng/lossless_jpeg_encoder_paths.inc"

}  // namespace tamzel

#else

namespace tamzel::encoder_detail {

std::size_t encodeTileAvx512(EncoderScratch& scratch, uint32_t bitsPerSample,
                             const TileLayout& layout, uint8_t* out, std::size_t capacity,
                             std::size_t position) {
  return encodeTileScalar(scratch, bitsPerSample, layout, out, capacity, position);
}

}  // namespace tamzel::encoder_detail

#endif

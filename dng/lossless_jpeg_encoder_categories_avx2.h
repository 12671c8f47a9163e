// The categories of predictors 1, 4 and 5 for 32 entries at a time in 16-bit lanes, for the
// AVX2 and AVX-512 encoder paths (included by their files, which are compiled for AVX2 at
// least). The difference modulo 2^16 is what 16-bit lanes compute anyway; the category, the bit
// length of its magnitude, comes from a nibble table per byte.
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace tamzel {
namespace {

// Bit lengths (0..16) of the magnitudes of sixteen 16-bit differences.
inline __m256i categoriesOf16(__m256i d) {
  const __m256i m = _mm256_abs_epi16(d);  // -32768 gives 0x8000, read unsigned: 32768
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i lowTable = _mm256_setr_epi8(0, 1, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4,  //
                                            0, 1, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4);
  const __m256i highTable = _mm256_setr_epi8(0, 5, 6, 6, 7, 7, 7, 7, 8, 8, 8, 8, 8, 8, 8, 8,  //
                                             0, 5, 6, 6, 7, 7, 7, 7, 8, 8, 8, 8, 8, 8, 8, 8);
  // Per byte: its bit length.
  const __m256i perByte = _mm256_max_epu8(
      _mm256_shuffle_epi8(lowTable, _mm256_and_si256(m, nibble)),
      _mm256_shuffle_epi8(highTable, _mm256_and_si256(_mm256_srli_epi16(m, 4), nibble)));
  // The high byte's bits count 8 more when there are any.
  const __m256i highEight = _mm256_set1_epi16(0x0800);
  const __m256i nonzero = _mm256_cmpgt_epi8(perByte, _mm256_setzero_si256());
  const __m256i lengths = _mm256_add_epi8(perByte, _mm256_and_si256(nonzero, highEight));
  return _mm256_max_epi16(_mm256_and_si256(lengths, _mm256_set1_epi16(0x00FF)),
                          _mm256_srli_epi16(lengths, 8));
}

inline __m256i load16x16(const uint16_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Thirty-two categories as bytes, in order, from two vectors of sixteen.
inline void storeCategories(uint8_t* out, __m256i low, __m256i high) {
  const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(low, high), 0xD8);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), packed);
}

// (a + ((b - c) >> 1)) modulo 2^16 with the shift of the exact (17-bit) difference:
// floor((b - c) / 2) = (b >> 1) - (c >> 1) - (c & ~b & 1).
inline __m256i predictFive(__m256i a, __m256i b, __m256i c) {
  const __m256i borrow = _mm256_and_si256(_mm256_andnot_si256(b, c), _mm256_set1_epi16(1));
  const __m256i half =
      _mm256_sub_epi16(_mm256_sub_epi16(_mm256_srli_epi16(b, 1), _mm256_srli_epi16(c, 1)), borrow);
  return _mm256_add_epi16(a, half);
}

// Entries at..at+31 of a row below the first; out*[i - 1] gets entry i's category.
inline void categoriesOfThreeBlock(const uint16_t* current, const uint16_t* above, uint32_t at,
                                   uint8_t* out1, uint8_t* out4, uint8_t* out5) {
  __m256i c1[2], c4[2], c5[2];
  for (int h = 0; h < 2; ++h) {
    const uint32_t i = at + 16 * h;
    const __m256i a = load16x16(current + i - 1);
    const __m256i x = load16x16(current + i);
    const __m256i b = load16x16(above + i);
    const __m256i c = load16x16(above + i - 1);
    c1[h] = categoriesOf16(_mm256_sub_epi16(x, a));
    c4[h] = categoriesOf16(_mm256_sub_epi16(x, _mm256_sub_epi16(_mm256_add_epi16(a, b), c)));
    c5[h] = categoriesOf16(_mm256_sub_epi16(x, predictFive(a, b, c)));
  }
  storeCategories(out1 + at - 1, c1[0], c1[1]);
  storeCategories(out4 + at - 1, c4[0], c4[1]);
  storeCategories(out5 + at - 1, c5[0], c5[1]);
}

// Entries 1..columns-1 of a row below the first, 32 at a time, the last block overlapping the
// one before it (its entries get the same categories again) so no entry is left to scalar code;
// rows of fewer than 33 entries are left whole. Returns the first entry not done.
inline uint32_t categoriesOfThreeWide256(const uint16_t* current, const uint16_t* above,
                                         uint32_t columns, uint8_t* out1, uint8_t* out4,
                                         uint8_t* out5) {
  if (columns < 33) return 1;
  uint32_t i = 1;
  for (; i + 32 <= columns; i += 32) categoriesOfThreeBlock(current, above, i, out1, out4, out5);
  if (i < columns) categoriesOfThreeBlock(current, above, columns - 32, out1, out4, out5);
  return columns;
}

// Predictor 1 alone (the widest-compatibility mode), entries 1..columns-1 as
// categoriesOfThreeWide256 does them. Returns the first entry not done.
inline uint32_t categoriesOfOneWide256(const uint16_t* current, uint32_t columns, uint8_t* out1) {
  if (columns < 33) return 1;
  auto block = [&](uint32_t at) {
    const __m256i low = _mm256_sub_epi16(load16x16(current + at), load16x16(current + at - 1));
    const __m256i high =
        _mm256_sub_epi16(load16x16(current + at + 16), load16x16(current + at + 15));
    storeCategories(out1 + at - 1, categoriesOf16(low), categoriesOf16(high));
  };
  uint32_t i = 1;
  for (; i + 32 <= columns; i += 32) block(i);
  if (i < columns) block(columns - 32);
  return columns;
}

// Entries at..at+31 of a row coded with `predictor` (1, 4 or 5; `above` is the row itself in
// row 0, where every predictor is 1): differences (negative ones less one) and categories.
inline void differencesBlock(const uint16_t* current, const uint16_t* above, uint32_t at,
                             int predictor, uint16_t* differences, uint8_t* categories) {
  __m256i cats[2];
  for (int h = 0; h < 2; ++h) {
    const uint32_t i = at + 16 * h;
    const __m256i a = load16x16(current + i - 1);
    const __m256i x = load16x16(current + i);
    __m256i prediction = a;
    if (predictor == 4) {
      prediction =
          _mm256_sub_epi16(_mm256_add_epi16(a, load16x16(above + i)), load16x16(above + i - 1));
    } else if (predictor == 5) {
      prediction = predictFive(a, load16x16(above + i), load16x16(above + i - 1));
    }
    const __m256i d = _mm256_sub_epi16(x, prediction);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(differences + i),
                        _mm256_add_epi16(d, _mm256_srai_epi16(d, 15)));
    cats[h] = categoriesOf16(d);
  }
  storeCategories(categories + at, cats[0], cats[1]);
}

// Entries 1..columns-1 as differencesBlock does them, the last block overlapping; rows of fewer
// than 33 entries are left whole. Returns the first entry not done.
inline uint32_t differencesWide(const uint16_t* current, const uint16_t* above, uint32_t columns,
                                int predictor, uint16_t* differences, uint8_t* categories) {
  if (columns < 33) return 1;
  uint32_t i = 1;
  for (; i + 32 <= columns; i += 32) {
    differencesBlock(current, above, i, predictor, differences, categories);
  }
  if (i < columns) {
    differencesBlock(current, above, columns - 32, predictor, differences, categories);
  }
  return columns;
}

}  // namespace
}  // namespace tamzel

// The tile encoder's fast path for AVX2 (this file is compiled with -mavx2 -mbmi2 and reached
// only when the processor has both): the category loops run eight lanes wide, and a buffer of
// categories is counted by comparing 32 at a time against each category present.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "dng/dng.h"
#include "dng/lossless_jpeg_encoder_internal.h"

#if defined(__x86_64__) && defined(__AVX2__)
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
// counted in byte lanes (at most 255 blocks before they are summed).
__attribute__((noinline)) void countCategories(const uint8_t* categories, uint32_t n,
                                               uint32_t* histogram) {
  const uint32_t largest = largestCategory(categories, n);
  uint32_t counted = 0;
  const __m256i zero = _mm256_setzero_si256();
  for (uint32_t k = 1; k <= largest; ++k) {
    const __m256i key = _mm256_set1_epi8(static_cast<char>(k));
    uint64_t total = 0;
    uint32_t i = 0;
    while (n - i >= 32) {
      const uint32_t blocks = std::min<uint32_t>((n - i) / 32, 255);
      __m256i lanes = zero;
      for (uint32_t b = 0; b < blocks; ++b, i += 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(categories + i));
        lanes = _mm256_sub_epi8(lanes, _mm256_cmpeq_epi8(v, key));
      }
      const __m256i sums = _mm256_sad_epu8(lanes, zero);
      total += static_cast<uint64_t>(_mm256_extract_epi64(sums, 0)) +
               static_cast<uint64_t>(_mm256_extract_epi64(sums, 1)) +
               static_cast<uint64_t>(_mm256_extract_epi64(sums, 2)) +
               static_cast<uint64_t>(_mm256_extract_epi64(sums, 3));
    }
    for (; i < n; ++i) total += categories[i] == k ? 1u : 0u;
    histogram[k] += static_cast<uint32_t>(total);
    counted += static_cast<uint32_t>(total);
  }
  histogram[0] += n - counted;
}

inline uint32_t categoriesOfThreeWide(const uint16_t* current, const uint16_t* above,
                                      uint32_t columns, uint8_t* out1, uint8_t* out4,
                                      uint8_t* out5) {
  return categoriesOfThreeWide256(current, above, columns, out1, out4, out5);
}

inline uint32_t categoriesOfOneWide(const uint16_t* current, uint32_t columns, uint8_t* out1) {
  return categoriesOfOneWide256(current, columns, out1);
}

}  // namespace

#define TAMZEL_ENCODE_TILE_FUNCTION encodeTileAvx2
#include "dng/lossless_jpeg_encoder_paths.inc"

}  // namespace tamzel

#else

namespace tamzel::encoder_detail {

std::size_t encodeTileAvx2(EncoderScratch& scratch, uint32_t bitsPerSample,
                           const TileLayout& layout, uint8_t* out, std::size_t capacity,
                           std::size_t position) {
  return encodeTileScalar(scratch, bitsPerSample, layout, out, capacity, position);
}

}  // namespace tamzel::encoder_detail

#endif

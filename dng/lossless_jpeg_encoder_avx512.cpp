// The tile encoder's fast path for AVX-512 (this file is compiled with -mavx512f -mavx512bw
// -mavx512vl -mbmi2 and reached only when the processor has them): the category loops run sixteen
// lanes wide, and a buffer of categories is counted by comparing 64 at a time with each category.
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
// counted in byte lanes (at most 255 blocks of 64 before they are summed).
void countCategories(const uint8_t* categories, uint32_t n, uint32_t* histogram) {
  const uint32_t largest = largestCategory(categories, n);
  uint32_t counted = 0;
  const __m512i zero = _mm512_setzero_si512();
  const __m512i minusOne = _mm512_set1_epi8(-1);
  for (uint32_t k = 1; k <= largest; ++k) {
    const __m512i key = _mm512_set1_epi8(static_cast<char>(k));
    uint64_t total = 0;
    uint32_t i = 0;
    while (n - i >= 64) {
      const uint32_t blocks = std::min<uint32_t>((n - i) / 64, 255);
      __m512i lanes = zero;
      for (uint32_t b = 0; b < blocks; ++b, i += 64) {
        const __m512i v = _mm512_loadu_si512(categories + i);
        lanes = _mm512_mask_sub_epi8(lanes, _mm512_cmpeq_epi8_mask(v, key), lanes, minusOne);
      }
      uint64_t sums[8];
      _mm512_storeu_si512(sums, _mm512_sad_epu8(lanes, zero));
      for (const uint64_t sum : sums) total += sum;
    }
    for (; i < n; ++i) total += categories[i] == k ? 1u : 0u;
    histogram[k] += static_cast<uint32_t>(total);
    counted += static_cast<uint32_t>(total);
  }
  histogram[0] += n - counted;
}

}  // namespace

#define TAMZEL_ENCODE_TILE_FUNCTION encodeTileAvx512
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

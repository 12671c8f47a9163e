// The tile encoder's fast path without vector instructions beyond the baseline: counting by
// four interleaved histograms. Always compiled, and the path of processors without AVX2.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "dng/dng.h"
#include "dng/lossless_jpeg_encoder_internal.h"

namespace tamzel {

namespace {

// Four histograms, so runs of one category do not serialise on a single counter.
void countCategories(const uint8_t* categories, uint32_t n, uint32_t* histogram) {
  uint32_t histograms[4][encoder_detail::kSymbols] = {};
  encoder_detail::countRow(categories, n, histograms);
  for (int s = 0; s < encoder_detail::kSymbols; ++s) {
    histogram[s] += histograms[0][s] + histograms[1][s] + histograms[2][s] + histograms[3][s];
  }
}

// No wide loop here: the plain one does every entry.
inline uint32_t categoriesOfThreeWide(const uint16_t*, const uint16_t*, uint32_t, uint8_t*,
                                      uint8_t*, uint8_t*) {
  return 1;
}

inline uint32_t categoriesOfOneWide(const uint16_t*, uint32_t, uint8_t*) {
  return 1;
}

inline uint32_t differencesWide(const uint16_t*, const uint16_t*, uint32_t, int, uint16_t*,
                                uint8_t*) {
  return 1;
}

}  // namespace

#define TAMZEL_ENCODE_TILE_FUNCTION encodeTileScalar
#include "dng/lossless_jpeg_encoder_paths.inc"

}  // namespace tamzel

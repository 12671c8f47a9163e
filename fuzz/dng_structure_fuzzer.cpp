// Feeds arbitrary bytes to the structure reader; when a file is accepted, also chooses its tile
// grid and unpacks every tile, which must stay inside the input for any accepted file. A file
// refused as a raw image of another kind (compressed, tiled, LinearRaw...) is described as
// inspect describes it, which must stay inside the input too.
#include <cstddef>
#include <cstdint>

#include "dng/dng.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tamzel;
  DngStructure structure;
  RawImageInfo info;
  const DngVerdict verdict = readDngStructure(data, size, structure, info);
  if (verdict == DngVerdict::AlreadyTiled || verdict == DngVerdict::Compressed ||
      verdict == DngVerdict::NotCfa || verdict == DngVerdict::MultipleSamples ||
      verdict == DngVerdict::UnsupportedBits || verdict == DngVerdict::TooFewRows) {
    CompressedRawInfo described;
    (void)readCompressedRaw(structure, info, described);
    (void)describeVerdict(verdict, info);
    return 0;
  }
  if (verdict != DngVerdict::Recompressible) return 0;
  (void)describeVerdict(DngVerdict::Recompressible, info);
  for (bool premiere : {false, true}) {
    const TileLayout layout =
        computeTileLayout(info.width, info.height, info.bitsPerSample, premiere);
    if (checkTileLayout(info, layout) != DngVerdict::Recompressible) continue;
    // Keep the working planes small enough for the fuzzer's memory limit.
    if (uint64_t{layout.tileWidth} * layout.tileLength > (uint64_t{1} << 24)) continue;
    EncoderScratch scratch;
    if (!scratch.reserve(layout)) continue;
    for (uint32_t r = 0; r < layout.tilesDown; ++r) {
      for (uint32_t c = 0; c < layout.tilesAcross; ++c) {
        unpackTile(structure, info, layout, r, c, scratch);
      }
    }
  }
  return 0;
}

// The reasons users read: what `recompress` says of a file and what `inspect` prints, for the
// kinds of raw image a folder of footage holds. A compressed or tiled raw image names its
// compression; a file the reader takes whole is never described in the words of a damaged file;
// and no value the reader did not read is printed.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/decoders.h"
#include "support/dng_writer.h"
#include "support/e2e_helpers.h"

namespace tamzel::testing {
namespace {

// Words of a file the reader gave up on (the first three: the heading of what it had found),
// and values of strips it never read.
const char* const kDamagedWords[] = {
    "Found before the reader stopped", "unchecked",      "may be incomplete",
    "first strip at offset 0",         " 0 strip bytes", "raw image is tiled\n"};
// The first three entries of kDamagedWords are the heading a malformed file may print; the loop in
// the main test skips exactly these when a case allows damaged words, while the strip and tiling
// values after them stay forbidden for every case.
constexpr std::size_t kHeadingWords = 3;

// One row of the table in cases(): how to build the input file, and what recompress and inspect
// must then say about it.
struct Case {
  const char* name;
  // A generator rather than stored bytes, so each file is built only when the loop reaches its
  // case and is handed to both commands unchanged.
  std::function<std::vector<uint8_t>()> make;
  // Compared as a prefix: recompress's output must begin with the input path, ": " and this text.
  std::string recompressSays;            // after "IN: " in recompress's line
  // Each entry only has to appear somewhere in inspect's output; an entry ending in "\n" also pins
  // where that line ends, so nothing may follow it on the line.
  std::vector<std::string> inspectSays;  // lines (or parts) inspect must print
  // Defaults to false, so a case that omits it gets every entry of kDamagedWords checked as
  // absent.
  bool damagedWordsAllowed = false;      // a malformed file: the reader's heading says so
};

// Only size and depth are set; every other option keeps FixtureOptions' default, and callers
// override fields afterwards as needed.
FixtureOptions twelveBit(uint32_t width, uint32_t height) {
  FixtureOptions o;
  o.width = width;
  o.height = height;
  o.bitsPerSample = 12;
  return o;
}

// Builds samples to match the options' own width, height and depth, so a caller that changes
// bitsPerSample after twelveBit gets samples of that depth.
std::vector<uint8_t> fixture(const FixtureOptions& o) {
  return writeFixtureDng(
      o, makeSamples(o.width, o.height, o.bitsPerSample, SamplePattern::Realistic, 3));
}

// A 256-row frame of this width and depth.
std::vector<uint8_t> frameOf(uint32_t width, uint16_t bits) {
  // The 12-bit default is overwritten at once, so the frame has exactly the depth asked for.
  FixtureOptions o = twelveBit(width, 256);
  o.bitsPerSample = bits;
  return fixture(o);
}

// A raw image whose tags say it is stored otherwise: the strips' tags replaced by tile tags
// (pointing into the file) and the compression given (none: no Compression tag).
std::vector<uint8_t> storedAs(std::optional<uint16_t> compression, bool tiled) {
  // A 512 x 256 frame, so 256 x 256 tiles give a grid of 2 x 1, which the tiled cases expect
  // inspect to report.
  FixtureOptions o = twelveBit(512, 256);
  // 259 is TIFF's Compression tag; the given value is added to the raw IFD's tags.
  if (compression) {
    o.rawIfdTags.push_back(shortTag(259, {*compression}));
  } else {
    // This assigns the drop list, and the tiled branch below appends to it, so with no compression
    // and tiles, 259 is still dropped along with the strip tags.
    o.dropRawIfdTags = {259};
  }
  if (tiled) {
    // 273, 278 and 279 are TIFF's StripOffsets, RowsPerStrip and StripByteCounts; removing them
    // leaves tiles as the only layout the reader can find.
    o.dropRawIfdTags.insert(o.dropRawIfdTags.end(), {273, 278, 279});
    // 322 and 323 are TileWidth and TileLength: tiles of 256 x 256.
    o.rawIfdTags.push_back(longTag(322, {256}));
    o.rawIfdTags.push_back(longTag(323, {256}));
    // TileOffsets: both tiles start at byte 8 and, by the next tag, hold 2 bytes each. Two offsets
    // match the 2 x 1 grid, but the bytes are not real tile data; these cases only check how the
    // layout and compression are named.
    o.rawIfdTags.push_back(longTag(324, {8, 8}));
    o.rawIfdTags.push_back(longTag(325, {2, 2}));
  }
  return fixture(o);
}

// Produces the program's own lossless-JPEG output from a 720 x 256 12-bit frame, so the
// pass-through cases start from a file the program wrote itself.
std::vector<uint8_t> recompressed(bool widest) {
  // The second argument stays false; only widest varies, which selects the "widest compatibility"
  // output the next case checks for.
  const Recompressed r = recompressBytes(fixture(twelveBit(720, 256)), false, widest);
  // A non-fatal check: the bytes are still returned if the verdict differs, and the failure is
  // reported under the current case's trace.
  EXPECT_EQ(r.result.verdict, DngVerdict::Recompressible);
  return r.bytes;
}

// Grid figures follow from the inputs, for example 720 wide 12-bit gives 3 x 1 tiles of 240, and
// 600 x 300 with 256 x 256 tiles gives ceil(600/256) = 3 by ceil(300/256) = 2, so 6 tile offsets.
std::vector<Case> cases() {
  return {
      {"uncompressed strips (accepted)",
       [] { return fixture(twelveBit(720, 256)); },
       "recompressed ",
       {"Raw image: IFD 0 (IFD0, CinemaDNG arrangement)", "width 720, height 256, 12 bits",
        "compression 1, photometric interpretation 32803", "first strip at offset ",
        "Tile grid: 3 x 1 tiles of 240 x 256", "Verdict: recompressible"}},
      {"uncompressed strips without a Compression tag (accepted: TIFF's default)",
       [] {
         // With no Compression tag the reader must fall back to TIFF's default of 1 and still
         // accept the strips.
         FixtureOptions o = twelveBit(720, 256);
         o.dropRawIfdTags = {259};
         return fixture(o);
       },
       "recompressed ",
       {"Raw image: IFD 0 (IFD0, CinemaDNG arrangement)",
        "compression 1 (no Compression tag: TIFF's default), photometric interpretation 32803",
        "Tile grid: 3 x 1 tiles of 240 x 256", "Verdict: recompressible"}},
      {"uncompressed strips in a SubIFD without a Compression tag (accepted: TIFF's default)",
       [] {
         // The same missing tag, but with the raw image in a SubIFD, so the default must also hold
         // when the raw image is not IFD0.
         FixtureOptions o = twelveBit(720, 256);
         o.rawInSubIfd = true;
         o.dropRawIfdTags = {259};
         return fixture(o);
       },
       "recompressed ",
       {"Raw image: IFD 1 (a SubIFD behind IFD0)",
        "compression 1 (no Compression tag: TIFF's default), photometric interpretation 32803",
        "Verdict: recompressible"}},
      {"lossless JPEG tiles: Tamzel's output",
       [] { return recompressed(false); },
       "passed through unchanged: already compressed: lossless JPEG",
       {"Compressed DNG: raw image in IFD 0 (IFD0, CinemaDNG arrangement)",
        "width 720, height 256, colour filter array, 1 sample per pixel",
        "compression 7 (lossless JPEG)", "12 bits per sample",
        "tiles: 3 x 1 of 240 x 256, 3 tile offsets", "lossless JPEG predictors used: ",
        "Verdict: not recompressible: already compressed: lossless JPEG"}},
      {"lossless JPEG tiles: Tamzel's output, widest compatibility",
       [] { return recompressed(true); },
       "passed through unchanged: already compressed: lossless JPEG",
       {"compression 7 (lossless JPEG)", "tiles: 3 x 1 of 240 x 256, 3 tile offsets",
        "lossless JPEG predictors used: 1\n",
        "mode: widest compatibility (predictor 1 in every tile)",
        "Verdict: not recompressible: already compressed: lossless JPEG"}},
      {"lossless JPEG tiles: another writer's (256 x 256 tiles, predictor 1)",
       [] {
         // twelveBit sets the size; depth is then raised to 14 and the raw image moved to a
         // SubIFD, so this file differs from the program's own output in depth, placement and tile
         // size.
         FixtureOptions o = twelveBit(600, 300);
         o.bitsPerSample = 14;
         o.rawInSubIfd = true;
         // The samples are built at 600 x 300 and 14 bits to match the options just set.
         return writeTiledLosslessJpegDng(o, makeSamples(600, 300, 14, SamplePattern::Realistic, 4),
                                          256, 256);
       },
       "passed through unchanged: already compressed: lossless JPEG",
       {"Compressed DNG: raw image in IFD 1 (a SubIFD behind IFD0)",
        "width 600, height 300, colour filter array", "compression 7 (lossless JPEG)",
        "14 bits per sample", "tiles: 3 x 2 of 256 x 256, 6 tile offsets",
        "lossless JPEG predictors used: 1\n",
        "mode: widest compatibility (predictor 1 in every tile)",
        "Verdict: not recompressible: already compressed: lossless JPEG"}},
      {"VC-5 (compression 9)",
       [] { return storedAs(9, true); },
       "passed through unchanged: already compressed: VC-5",
       {"Compressed DNG: raw image in IFD 0", "compression 9 (VC-5)",
        "tiles: 2 x 1 of 256 x 256, 2 tile offsets",
        "Verdict: not recompressible: already compressed: VC-5"}},
      {"lossy JPEG (compression 34892)",
       [] { return storedAs(34892, true); },
       "passed through unchanged: already compressed: lossy JPEG",
       {"compression 34892 (lossy JPEG)", "tiles: 2 x 1 of 256 x 256",
        "Verdict: not recompressible: already compressed: lossy JPEG"}},
      {"deflate in strips (compression 8)",
       [] { return storedAs(8, false); },
       "passed through unchanged: already compressed: deflate",
       {"compression 8 (deflate)", "strips: 1",
        "Verdict: not recompressible: already compressed: deflate"}},
      {"an unknown compression",
       [] { return storedAs(52546, true); },
       "passed through unchanged: already compressed: compression 52546",
       {"compression 52546 (compression 52546)",
        "Verdict: not recompressible: already compressed: compression 52546"}},
      {"tiled uncompressed",
       [] { return storedAs(1, true); },
       "passed through unchanged: raw image is tiled (uncompressed)",
       {"Tiled uncompressed DNG: raw image in IFD 0", "compression 1 (uncompressed)\n",
        "tiles: 2 x 1 of 256 x 256, 2 tile offsets",
        "Verdict: not recompressible: raw image is tiled (uncompressed)"}},
      {"tiled without a Compression tag (uncompressed by TIFF's default)",
       [] { return storedAs(std::nullopt, true); },
       "passed through unchanged: raw image is tiled (uncompressed)",
       {"Tiled uncompressed DNG: raw image in IFD 0",
        "compression 1 (uncompressed; no Compression tag: TIFF's default)",
        "tiles: 2 x 1 of 256 x 256, 2 tile offsets",
        "Verdict: not recompressible: raw image is tiled (uncompressed)"}},
      {"Compression 0 (no compression has that number)",
       [] { return storedAs(0, false); },
       "passed through unchanged: raw image has Compression 0, which names no compression",
       {"Compressed DNG: raw image in IFD 0", "compression 0 (compression 0)\n", "strips: 1",
        "Verdict: not recompressible: raw image has Compression 0, which names no compression"}},
      {"10-bit packed, width not a multiple of 4",
       [] { return frameOf(722, 10); },
       "passed through unchanged: width 722 is not a multiple of 4; 10-bit rows are read in "
       "groups of 4 samples",
       {"width 722, height 256, 10 bits per sample", "first strip at offset ",
        "Verdict: not recompressible: width 722 is not a multiple of 4; 10-bit rows are read in "
        "groups of 4 samples"}},
      {"odd width",
       [] { return frameOf(721, 8); },
       "passed through unchanged: width 721 is odd; tiles need an even width",
       {"width 721, height 256, 8 bits per sample",
        "Verdict: not recompressible: width 721 is odd; tiles need an even width"}},
      {"10-bit packed, 1500 wide: 5 tile columns of 300 where 12 bits has 6 of 250 (accepted)",
       [] { return frameOf(1500, 10); },
       "recompressed ",
       {"width 1500, height 256, 10 bits per sample", "Tile grid: 5 x 1 tiles of 300 x 256",
        "Tile grid with --premiere: 5 x 1 tiles of 300 x 256", "Verdict: recompressible"}},
      {"14-bit packed, 1004 wide: one tile column where 12 bits has 2 of 502 (accepted)",
       [] { return frameOf(1004, 14); },
       "recompressed ",
       {"width 1004, height 256, 14 bits per sample", "Tile grid: 1 x 2 tiles of 1004 x 128",
        "Tile grid with --premiere: 1 x 1 tiles of 1004 x 256", "Verdict: recompressible"}},
      {"10-bit packed, width a multiple of 4 (accepted)",
       [] { return frameOf(720, 10); },
       "recompressed ",
       {"width 720, height 256, 10 bits per sample", "Verdict: recompressible"}},
      {"BitsPerSample of three values on CFA data (a malformed file: its value is not printed)",
       [] {
         // A small 64 x 32 frame is enough; only its BitsPerSample tag matters.
         FixtureOptions o = twelveBit(64, 32);
         // The tag list is assigned, not appended, so the only extra tag is a BitsPerSample (258)
         // with three values on CFA data, which the reader stops at.
         o.rawIfdTags = {shortTag(258, {12, 12, 12})};
         // This case sets damagedWordsAllowed, so the reader's heading may appear, but the strip
         // values after it in kDamagedWords must still be absent.
         return fixture(o);
       },
       "passed through unchanged: more than one bits-per-sample value",
       {"Found before the reader stopped", "width 64, height 32, BitsPerSample not a single value",
        "Verdict: not recompressible: more than one bits-per-sample value"},
       true},
      {"LinearRaw (RGB, uncompressed strips)",
       [] {
         // LinearRaw needs 8-bit samples here to match the three 8s given in BitsPerSample below.
         FixtureOptions o = twelveBit(64, 32);
         o.bitsPerSample = 8;
         // 262 is PhotometricInterpretation (34892 here, as the case name says, LinearRaw), 277 is
         // SamplesPerPixel (3) and 258 is BitsPerSample with one value per sample.
         o.rawIfdTags = {shortTag(262, {34892}), shortTag(277, {3}), shortTag(258, {8, 8, 8})};
         // Calls writeFixtureDng directly so the samples can use the Gradient pattern instead of
         // fixture()'s.
         return writeFixtureDng(o, makeSamples(64, 32, 8, SamplePattern::Gradient));
       },
       "passed through unchanged: raw image is LinearRaw, not colour filter array data",
       {"Uncompressed DNG: raw image in IFD 0", "width 64, height 32, LinearRaw, 3 samples",
        "8 bits per sample", "strips: 1",
        "Verdict: not recompressible: raw image is LinearRaw, not colour filter array data"}},
  };
}

// Both commands run on the same bytes for each case, so what recompress says and what inspect
// prints are checked against one file.
TEST(Reasons, RecompressAndInspectNameWhatTheRawImageIs) {
  // SCOPED_TRACE tags every failure in this iteration with the case name.
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // make() is called once per case; an empty result fails via ASSERT, which returns from the
    // whole test, so the cases after it do not run.
    const std::vector<uint8_t> bytes = c.make();
    ASSERT_FALSE(bytes.empty());
    // A fresh temporary directory per case, so no output from one case is seen by the next.
    TempDir dir;
    const std::string in = dir.file("in.dng");
    writeFile(in, bytes);

    // A passed-through file is not an error: recompress must exit 0 even when it leaves the file
    // unchanged.
    const ProcessResult recompress = runCli({"recompress", in, dir.file("out.dng")});
    EXPECT_EQ(recompress.exitStatus, 0) << recompress.err;
    // rfind(..., 0) only matches at position 0, so this is a "starts with" test on the whole
    // output.
    EXPECT_EQ(recompress.out.rfind(in + ": " + c.recompressSays, 0), 0u) << recompress.out;

    // inspect must exit 0 even for the malformed case, reporting through its output rather than
    // its status.
    const ProcessResult inspect = runCli({"inspect", in});
    EXPECT_EQ(inspect.exitStatus, 0) << inspect.err;
    for (const std::string& line : c.inspectSays) {
      EXPECT_NE(inspect.out.find(line), std::string::npos) << "missing '" << line << "' in\n"
                                                           << inspect.out;
    }
    // Starts at kHeadingWords (3) when damaged words are allowed, otherwise at 0, so every case
    // checks at least the last three entries.
    for (std::size_t k = c.damagedWordsAllowed ? kHeadingWords : 0; k < std::size(kDamagedWords);
         ++k) {
      const char* words = kDamagedWords[k];
      EXPECT_EQ(inspect.out.find(words), std::string::npos) << "'" << words << "' in\n"
                                                            << inspect.out;
    }
  }
}

// A 512 x 256 12-bit image in 256 x 256 tiles, so 2 tiles, read back through the project's own
// decoder.
TEST(Reasons, AnotherWritersTilesDecodeToTheirSamples) {
  // The fixture that imitates another writer is itself a sound file: the project's decoder
  // reads its tiles back to the samples, and each is two components of half the tile width.
  FixtureOptions o = twelveBit(512, 256);
  // The samples are kept so the decoded values can be compared with them exactly.
  const std::vector<uint16_t> samples = makeSamples(512, 256, 12, SamplePattern::Realistic, 8);
  const std::vector<uint8_t> file = writeTiledLosslessJpegDng(o, samples, 256, 256);
  ASSERT_FALSE(file.empty());
  const RawSamples decoded = decodeTiledWithOwnDecoder(file);
  // If decoding fails, the ASSERT stops the test before comparing samples and prints the decoder's
  // error.
  ASSERT_TRUE(decoded.ok) << decoded.error;
  EXPECT_EQ(decoded.samples, samples);
}

}  // namespace
}  // namespace tamzel::testing

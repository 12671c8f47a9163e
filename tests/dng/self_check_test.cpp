// The self-check of a recompressed file: it accepts what recompressDng writes for every kind of
// input, and it rejects, with a reason, an output damaged in any of the ways an encoder or the
// assembly could go wrong, at every bit depth and in both byte orders; every way of checking a
// tile gives the same answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "dng/dng.h"
#include "dng/stream_check.h"
#include "integrity/crc32c.h"
#include "support/dng_writer.h"
#include "tiff_inspect.h"

namespace tamzel {
namespace {

using testing::FixtureOptions;
using testing::SamplePattern;
using testing::TiffEntry;
using testing::TiffFile;
using testing::TiffIfd;

struct Pair {
  std::vector<uint8_t> input;
  std::vector<uint8_t> output;  // exactly the recompressed length
  RecompressResult result;
};

Pair recompressed(const FixtureOptions& options, bool premiere,
                  SamplePattern pattern = SamplePattern::Realistic) {
  Pair p;
  const auto samples =
      testing::makeSamples(options.width, options.height, options.bitsPerSample, pattern, 7);
  p.input = testing::writeFixtureDng(options, samples);
  p.output.resize(recompressCapacity(p.input.size()));
  RecompressWorkspace ws;
  p.result =
      recompressDng(p.input.data(), p.input.size(), premiere, ws, p.output.data(), p.output.size());
  p.output.resize(p.result.length);
  return p;
}

// Runs the self-check on exactly sized copies, so a read past either end is caught by
// AddressSanitizer, by every way of checking a tile this processor has (decoding, and comparing
// the bits by the scalar, the AVX2 and the AVX-512 code): all must give the same verdict and
// reason.
bool check(const std::vector<uint8_t>& input, const std::vector<uint8_t>& output,
           std::string& reason, SelfCheckWorkspace& ws) {
  const std::vector<uint8_t> in(input), out(output);
  bool verdict = false, first = true;
  for (StreamCheckPath path : {StreamCheckPath::Decode, StreamCheckPath::Scalar,
                               StreamCheckPath::Avx2, StreamCheckPath::Avx512}) {
    if (!setStreamCheckPathForTesting(path)) continue;
    std::string why;
    const bool ok = selfCheckRecompressed(in.data(), in.size(), out.empty() ? nullptr : out.data(),
                                          out.size(), ws, why);
    if (first) {
      verdict = ok;
      reason = why;
      first = false;
    } else {
      EXPECT_EQ(ok, verdict) << streamCheckPathName(path);
      EXPECT_EQ(why, reason) << streamCheckPathName(path);
    }
  }
  setStreamCheckPathForTesting(defaultStreamCheckPath());
  return verdict;
}

bool check(const std::vector<uint8_t>& input, const std::vector<uint8_t>& output,
           std::string& reason) {
  SelfCheckWorkspace ws;
  return check(input, output, reason, ws);
}

TEST(SelfCheck, AcceptsEveryRecompressedArrangement) {
  struct Shape {
    uint32_t width, height;
    bool premiere;
  };
  // One tile column in two tile rows, the last of them partly below the image; three tile
  // columns in two rows with a partial last row; the Premiere layout of one tile row; 1004 wide:
  // tiles 502 wide, which at 12 bits end on half a group of four samples (at 10 and 14 bits one
  // tile column of 1004, whose groups are whole); 1000 wide at 10 and 14 bits one column of 1000
  // where other depths have four of 250.
  const Shape shapes[] = {{64, 37, false},   {720, 487, false}, {720, 487, true},
                          {1004, 64, false}, {1004, 64, true},  {1000, 30, false}};
  for (const Shape& shape : shapes) {
    for (uint16_t bits : {8, 10, 12, 14, 16}) {
      for (bool big : {false, true}) {
        for (bool sub : {false, true}) {
          for (uint32_t rowsPerStrip : {0u, 5u}) {
            SCOPED_TRACE(::testing::Message()
                         << shape.width << " x " << shape.height
                         << (shape.premiere ? " Premiere" : "") << ", " << bits << " bits, big "
                         << big << ", sub " << sub << ", rows/strip " << rowsPerStrip);
            FixtureOptions options;
            options.width = shape.width;
            options.height = shape.height;
            options.bitsPerSample = bits;
            options.bigEndian = big;
            options.rawInSubIfd = sub;
            options.rowsPerStrip = rowsPerStrip;
            Pair p = recompressed(options, shape.premiere);
            ASSERT_EQ(p.result.verdict, DngVerdict::Recompressible);
            std::string reason;
            EXPECT_TRUE(check(p.input, p.output, reason)) << reason;
          }
        }
      }
    }
  }
}

TEST(SelfCheck, AcceptsTheRecompressedRealSensorFrame) {
  const std::vector<uint8_t> input = testing::readFile(std::string(TAMZEL_SHARED_SAMPLES_DIR) +
                                                       "/real-sensor-subifd-16bit-digest.dng");
  ASSERT_FALSE(input.empty());
  std::vector<uint8_t> output(recompressCapacity(input.size()));
  RecompressWorkspace ws;
  RecompressResult r =
      recompressDng(input.data(), input.size(), false, ws, output.data(), output.size());
  ASSERT_EQ(r.verdict, DngVerdict::Recompressible);
  output.resize(r.length);
  std::string reason;
  EXPECT_TRUE(check(input, output, reason)) << reason;
}

// Where the entropy-coded data of a lossless JPEG stream start: after the SOS segment.
std::size_t scanDataStart(const uint8_t* tile, std::size_t length) {
  for (std::size_t p = 0; p + 3 < length; ++p) {
    if (tile[p] == 0xFF && tile[p + 1] == 0xDA) return p + 2 + (tile[p + 2] << 8 | tile[p + 3]);
  }
  return length;
}

struct OutputIfd {
  TiffIfd ifd;
  std::vector<uint64_t> offsets, counts;
};

OutputIfd outputIfd(const std::vector<uint8_t>& output) {
  TiffFile f(output);
  OutputIfd o;
  o.ifd = f.ifd(f.firstIfd());
  o.offsets = f.numbers(*o.ifd.find(324));
  o.counts = f.numbers(*o.ifd.find(325));
  return o;
}

struct Damage {
  const char* name;
  std::function<void(std::vector<uint8_t>& output, bool big)> apply;
  const char* reason;  // a part of the reason the self-check must give
};

std::vector<Damage> damages() {
  return {
      {"flipped bit in the entropy-coded data of tile 3",
       [](std::vector<uint8_t>& out, bool) {
         const OutputIfd o = outputIfd(out);
         const std::size_t start = scanDataStart(out.data() + o.offsets[3], o.counts[3]);
         ASSERT_LT(start + 16, o.counts[3]);
         out[o.offsets[3] + start + (o.counts[3] - start) / 2] ^= 0x10;
       },
       "tile 3 "},
      {"ImageWidth two samples narrower",
       [](std::vector<uint8_t>& out, bool big) {
         const OutputIfd o = outputIfd(out);
         const TiffEntry* e = o.ifd.find(256);
         TiffFile f(out);
         const uint32_t width = static_cast<uint32_t>(f.number(o.ifd, 256));
         if (e->type == 3) {
           testing::patch16(out, e->at + 8, static_cast<uint16_t>(width - 2), big);
         } else {
           testing::patch32(out, e->at + 8, width - 2, big);
         }
       },
       "width 720 read back as 718"},
      {"tiles 0 and 1 swapped",
       [](std::vector<uint8_t>& out, bool big) {
         const OutputIfd o = outputIfd(out);
         const TiffEntry* offsets = o.ifd.find(324);
         const TiffEntry* counts = o.ifd.find(325);
         ASSERT_TRUE(offsets->outOfLine && counts->outOfLine);
         testing::patch32(out, offsets->field, static_cast<uint32_t>(o.offsets[1]), big);
         testing::patch32(out, offsets->field + 4, static_cast<uint32_t>(o.offsets[0]), big);
         testing::patch32(out, counts->field, static_cast<uint32_t>(o.counts[1]), big);
         testing::patch32(out, counts->field + 4, static_cast<uint32_t>(o.counts[0]), big);
       },
       "tile 0 row 0 differs from the input"},
      {"last 100 bytes cut off",
       [](std::vector<uint8_t>& out, bool) { out.resize(out.size() - 100); },
       "output unreadable: tile 8 lies outside the file"},
      {"BitsPerSample changed",
       [](std::vector<uint8_t>& out, bool big) {
         const OutputIfd o = outputIfd(out);
         const TiffEntry* e = o.ifd.find(258);
         testing::patch16(out, e->at + 8, 11, big);  // a depth none of the frames has
       },
       "read back as 11"},
  };
}

// A frame of 3 x 3 tiles of 240 x 243, the last row of tiles partial, in strips of 16 rows.
FixtureOptions nineTiles(uint16_t bits, bool big) {
  FixtureOptions options;
  options.width = 720;
  options.height = 727;
  options.bitsPerSample = bits;
  options.bigEndian = big;
  options.rowsPerStrip = 16;
  return options;
}

TEST(SelfCheck, RejectsDamagedOutputAtEveryDepthAndByteOrder) {
  for (const Damage& damage : damages()) {
    for (uint16_t bits : {8, 10, 12, 14, 16}) {
      for (bool big : {false, true}) {
        SCOPED_TRACE(::testing::Message() << damage.name << ", " << bits << " bits, big " << big);
        const FixtureOptions options = nineTiles(bits, big);
        Pair p = recompressed(options, false);
        ASSERT_EQ(p.result.verdict, DngVerdict::Recompressible);
        ASSERT_EQ(p.result.layout.tileCount, 9u);
        std::string reason;
        ASSERT_TRUE(check(p.input, p.output, reason)) << reason;
        damage.apply(p.output, big);
        if (::testing::Test::HasFatalFailure()) return;
        EXPECT_FALSE(check(p.input, p.output, reason));
        EXPECT_NE(reason.find(damage.reason), std::string::npos) << reason;
      }
    }
  }
}

TEST(SelfCheck, RejectsAnOutputOfAnotherInput) {
  // Two frames of one size and depth but other samples: every tile decodes, none matches.
  FixtureOptions options;
  options.width = 480;
  options.height = 64;
  options.bitsPerSample = 12;
  Pair a = recompressed(options, false, SamplePattern::Realistic);
  Pair b = recompressed(options, false, SamplePattern::Noise);
  std::string reason;
  EXPECT_FALSE(check(a.input, b.output, reason));
  EXPECT_EQ(reason, "tile 0 row 0 differs from the input");
  // The input given twice is no recompressed file.
  EXPECT_FALSE(check(a.input, a.input, reason));
  EXPECT_EQ(reason, "output unreadable: compression 1, not lossless JPEG");
  EXPECT_FALSE(check(a.output, a.output, reason));
  EXPECT_EQ(reason, "input not recompressible: already compressed: lossless JPEG");
}

TEST(SelfCheck, SampleBeyondTheBitDepthIsNotHiddenByThePacking) {
  // A 12-bit tile whose stream says 16 bits of precision could hold a sample with bit 12 set
  // that packs to the same bytes; the frame header already gives it away.
  FixtureOptions options;
  options.width = 480;
  options.height = 64;
  options.bitsPerSample = 12;
  Pair p = recompressed(options, false);
  const OutputIfd o = outputIfd(p.output);
  p.output[o.offsets[0] + 6] = 16;  // SOF3 precision
  std::string reason;
  EXPECT_FALSE(check(p.input, p.output, reason));
  EXPECT_NE(reason.find("tile 0 holds"), std::string::npos) << reason;
}

TEST(SelfCheck, WorkspaceBuffersGrowOnlyAndAreReused) {
  FixtureOptions large;
  large.width = 960;
  large.height = 500;
  large.bitsPerSample = 14;
  FixtureOptions small = large;
  small.width = 64;
  small.height = 37;
  const Pair a = recompressed(large, false);
  const Pair b = recompressed(small, false);
  SelfCheckWorkspace ws;
  std::string reason;
  ASSERT_TRUE(check(a.input, a.output, reason, ws)) << reason;
  const uint16_t* samples[2] = {ws.tiles[0].samples.data(), ws.tiles[1].samples.data()};
  const uint8_t* row = ws.packedRow.data();
  const uint8_t* clean = ws.cleanScan.data();
  const uint32_t* checkRows = ws.checkRows.data();
  for (const Pair* p : {&b, &a, &a}) {
    ASSERT_TRUE(check(p->input, p->output, reason, ws)) << reason;
    EXPECT_EQ(ws.tiles[0].samples.data(), samples[0]);
    EXPECT_EQ(ws.tiles[1].samples.data(), samples[1]);
    EXPECT_EQ(ws.packedRow.data(), row);
    EXPECT_EQ(ws.cleanScan.data(), clean);
    EXPECT_EQ(ws.checkRows.data(), checkRows);
  }
}

// An output whose last tile column reaches past the image (as other writers' grids may) is
// compared over the image's columns only: its tiles are never read against input samples past
// the end of an image row, nor past the input's last byte (the strips end the fixture file).
TEST(SelfCheck, ATileColumnReachingPastTheImageIsComparedInsideTheImageOnly) {
  constexpr uint32_t kWidth = 740, kWider = 750, kHeight = 64;
  const auto image = testing::makeSamples(kWidth, kHeight, 12, SamplePattern::Realistic, 9);
  // The wider frame's extra columns hold what lies right after each image row in the input:
  // the next row's first samples (nothing after the last row).
  std::vector<uint16_t> wider(uint64_t{kWider} * kHeight, 0);
  for (uint32_t y = 0; y < kHeight; ++y) {
    for (uint32_t x = 0; x < kWider; ++x) {
      const bool inside = x < kWidth;
      if (!inside && y + 1 == kHeight) continue;
      wider[uint64_t{y} * kWider + x] =
          inside ? image[uint64_t{y} * kWidth + x] : image[uint64_t{y + 1} * kWidth + x - kWidth];
    }
  }
  FixtureOptions options;
  options.width = kWider;
  options.height = kHeight;
  options.bitsPerSample = 12;
  const std::vector<uint8_t> widerInput = testing::writeFixtureDng(options, wider);
  std::vector<uint8_t> output(recompressCapacity(widerInput.size()));
  RecompressWorkspace ws;
  const RecompressResult r =
      recompressDng(widerInput.data(), widerInput.size(), false, ws, output.data(), output.size());
  ASSERT_EQ(r.verdict, DngVerdict::Recompressible);
  ASSERT_GT(r.layout.tilesAcross, 1u);
  ASSERT_GT(r.layout.tileWidth, kWider - kWidth);
  output.resize(r.length);
  // The same tiles, said to hold an image 10 samples narrower.
  const OutputIfd o = outputIfd(output);
  const TiffEntry* e = o.ifd.find(256);
  ASSERT_NE(e, nullptr);
  if (e->type == 3) {
    testing::patch16(output, e->at + 8, kWidth, false);
  } else {
    testing::patch32(output, e->at + 8, kWidth, false);
  }
  options.width = kWidth;
  const std::vector<uint8_t> input = testing::writeFixtureDng(options, image);
  std::string reason;
  EXPECT_TRUE(check(input, output, reason)) << reason;
}

// An output may be a file found in the output folder, so its tile size is untrusted: one far
// beyond what a lossless JPEG tile can be is refused before any buffer is sized by it.
TEST(SelfCheck, AHugeTileWidthIsRefusedWithoutHugeBuffers) {
  FixtureOptions options;
  options.width = 64;  // one tile column: any wider tile still covers the image
  options.height = 37;
  options.bitsPerSample = 12;
  for (bool big : {false, true}) {
    options.bigEndian = big;
    Pair p = recompressed(options, false);
    ASSERT_EQ(p.result.verdict, DngVerdict::Recompressible);
    ASSERT_EQ(p.result.layout.tilesAcross, 1u);
    const OutputIfd o = outputIfd(p.output);
    const TiffEntry* e = o.ifd.find(322);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->type, 4) << "TileWidth is written as LONG";
    testing::patch32(p.output, e->at + 8, 0x10000000, big);
    SelfCheckWorkspace ws;
    std::string reason;
    EXPECT_FALSE(check(p.input, p.output, reason, ws));
    EXPECT_NE(reason.find("tile width 268435456"), std::string::npos) << reason;
    EXPECT_LT(ws.packedRow.capacity(), 1u << 20);
    EXPECT_LT(ws.cleanScan.capacity(), 1u << 20);
    EXPECT_LT(ws.checkRows.capacity(), 1u << 20);
  }
}

// A frame recompressed by proving its tiles as they are written, in the buffers a worker would
// use: the output stays in the buffer it was written in (shortened, not moved).
struct ProvenPair {
  std::vector<uint8_t> input;
  std::vector<uint8_t> output;
  RecompressResult result;
};

void recompressProving(ProvenPair& p, SelfCheckWorkspace& check) {
  RecompressWorkspace ws;
  p.output.resize(recompressCapacity(p.input.size()));
  p.result = recompressDng(p.input.data(), p.input.size(), false, ws, p.output.data(),
                           p.output.size(), false, false, RecordDigest::Computed, &check);
  p.output.resize(p.result.length);
}

// The tiles proven as they were written are taken over by the check of that output, and only
// while the output's bytes are those proven: the same damages are found as in a check that
// proves every tile again, with the same reasons, at every depth and byte order and by every
// way of comparing a tile's bits.
TEST(SelfCheck, ProofsMadeWhileWritingHoldOnlyForTheBytesTheyProved) {
  for (StreamCheckPath path :
       {StreamCheckPath::Scalar, StreamCheckPath::Avx2, StreamCheckPath::Avx512}) {
    if (!setStreamCheckPathForTesting(path)) continue;
    for (uint16_t bits : {8, 10, 12, 14, 16}) {
      for (bool big : {false, true}) {
        SCOPED_TRACE(::testing::Message()
                     << streamCheckPathName(path) << ", " << bits << " bits, big " << big);
        const FixtureOptions options = nineTiles(bits, big);
        ProvenPair p;
        p.input = testing::writeFixtureDng(
            options, testing::makeSamples(720, 727, bits, SamplePattern::Realistic, 7));
        SelfCheckWorkspace check;
        recompressProving(p, check);
        ASSERT_EQ(p.result.layout.tileCount, 9u);
        std::vector<uint8_t> plain(recompressCapacity(p.input.size()));
        RecompressWorkspace ws;
        plain.resize(
            recompressDng(p.input.data(), p.input.size(), false, ws, plain.data(), plain.size())
                .length);
        EXPECT_EQ(p.output, plain) << "proving the tiles changed the output";
        std::string reason;
        uint32_t crc = 0;
        ASSERT_TRUE(selfCheckRecompressed(p.input.data(), p.input.size(), p.output.data(),
                                          p.output.size(), check, reason, &crc))
            << reason;
        EXPECT_EQ(check.tilesTakenOver, 9u);
        EXPECT_EQ(crc, Crc32c(0, p.output.data(), p.output.size()));
        for (const Damage& damage : damages()) {
          SCOPED_TRACE(damage.name);
          recompressProving(p, check);
          damage.apply(p.output, big);
          if (::testing::Test::HasFatalFailure()) return;
          EXPECT_FALSE(selfCheckRecompressed(p.input.data(), p.input.size(), p.output.data(),
                                             p.output.size(), check, reason, &crc));
          EXPECT_NE(reason.find(damage.reason), std::string::npos) << reason;
        }
        EXPECT_EQ(check.tilesTakenOver, 9u);
      }
    }
  }
  setStreamCheckPathForTesting(defaultStreamCheckPath());
}

// Proofs are of one recompression's input and output buffers and are taken once: a second check
// of the output, or a check of it against the same input in another buffer, proves every tile
// again; a recompression given the workspace drops what an earlier one left.
TEST(SelfCheck, ProofsAreTakenOnceAndForTheirOwnBuffersOnly) {
  FixtureOptions options;
  options.width = 480;
  options.height = 64;
  options.bitsPerSample = 12;
  ProvenPair p;
  p.input = testing::writeFixtureDng(
      options, testing::makeSamples(480, 64, 12, SamplePattern::Realistic, 5));
  SelfCheckWorkspace check;
  std::string reason;
  const uint32_t tiles = [&] {
    recompressProving(p, check);
    return p.result.layout.tileCount;
  }();
  const std::vector<uint8_t> inputCopy(p.input);
  struct Case {
    const char* name;
    const std::vector<uint8_t>& input;
    bool checkedBefore;  // the proofs were taken by a check already
    uint64_t takenOver;
  } cases[] = {
      {"another buffer with the same input", inputCopy, false, 0},
      {"the second check", p.input, true, 0},
      {"the first check", p.input, false, tiles},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recompressProving(p, check);
    if (c.checkedBefore) {
      ASSERT_TRUE(selfCheckRecompressed(p.input.data(), p.input.size(), p.output.data(),
                                        p.output.size(), check, reason));
    }
    const uint64_t before = check.tilesTakenOver;
    EXPECT_TRUE(selfCheckRecompressed(c.input.data(), c.input.size(), p.output.data(),
                                      p.output.size(), check, reason))
        << reason;
    EXPECT_EQ(check.tilesTakenOver - before, c.takenOver);
  }
  // Proofs left by a recompression whose output was never checked are dropped by the next one
  // given the workspace, also when that one writes nothing.
  recompressProving(p, check);
  ASSERT_TRUE(check.written.ready);
  RecompressWorkspace ws;
  const RecompressResult tooSmall =
      recompressDng(p.input.data(), p.input.size(), false, ws, p.output.data(), 100, false, false,
                    RecordDigest::Computed, &check);
  ASSERT_EQ(tooSmall.length, 0u);
  EXPECT_FALSE(check.written.ready);
}

void flipBitNearTheEnd(uint8_t* output, std::size_t length) {
  output[length - 200] ^= 0x04;  // inside the last tile's entropy-coded data
}

TEST(SelfCheck, OutputHookDamagesWhatRecompressDngReturns) {
  FixtureOptions options;
  options.width = 480;
  options.height = 64;
  const auto samples = testing::makeSamples(480, 64, 16, SamplePattern::Noise, 3);
  const std::vector<uint8_t> input = testing::writeFixtureDng(options, samples);
  std::vector<uint8_t> output(recompressCapacity(input.size()));
  RecompressWorkspace ws;
  std::string reason;
  for (bool hooked : {true, false}) {
    setRecompressOutputHookForTesting(hooked ? flipBitNearTheEnd : nullptr);
    RecompressResult r =
        recompressDng(input.data(), input.size(), false, ws, output.data(), output.size());
    setRecompressOutputHookForTesting(nullptr);
    ASSERT_EQ(r.verdict, DngVerdict::Recompressible);
    const std::vector<uint8_t> written(output.begin(),
                                       output.begin() + static_cast<std::ptrdiff_t>(r.length));
    EXPECT_EQ(check(input, written, reason), !hooked) << reason;
  }
}

}  // namespace
}  // namespace tamzel

// Every fast path of the tile encoder (scalar, AVX2, AVX-512, each where this processor has it)
// writes exactly the bytes of the reference path: single tiles of every bit depth and shape,
// with room to spare and with too little room, and whole frames through recompressDng in both
// modes, with partial last tile rows and the one-row Premiere layout.
#include "dng/encoder_paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "dng/dng.h"
#include "dng/lossless_jpeg_encoder_internal.h"
#include "lossless_jpeg_test_support.h"
#include "support/dng_writer.h"

namespace tamzel {
namespace {

using testing::EncoderRig;
using testing::makeTile;
using testing::Pattern;

constexpr EncoderPath kFastPaths[] = {EncoderPath::Scalar, EncoderPath::Avx2, EncoderPath::Avx512};

// Restores the start-up path when a test ends, passed or not.
struct PathGuard {
  ~PathGuard() { setEncoderPathForTesting(defaultEncoderPath()); }
};

std::string describe(EncoderPath path) {
  return encoderPathName(path);
}

TEST(EncoderPaths, ReferenceAndScalarAreAlwaysThere) {
  EXPECT_TRUE(encoderPathSupported(EncoderPath::Reference));
  EXPECT_TRUE(encoderPathSupported(EncoderPath::Scalar));
  EXPECT_TRUE(encoderPathSupported(encoderPath()));
  PathGuard guard;
  ASSERT_TRUE(setEncoderPathForTesting(EncoderPath::Reference));
  EXPECT_EQ(encoderPath(), EncoderPath::Reference);
}

TEST(EncoderPaths, TheOverrideReachesEveryPathThisProcessorHas) {
  PathGuard guard;
  for (EncoderPath path : kFastPaths) {
    if (!encoderPathSupported(path)) {
      EXPECT_FALSE(setEncoderPathForTesting(path)) << describe(path);
      continue;
    }
    ASSERT_TRUE(setEncoderPathForTesting(path)) << describe(path);
    EXPECT_EQ(encoderPath(), path);
  }
}

// The fast paths' quicker search for the code lengths finds the reference's lengths: ties broken
// alike, absent symbols, one symbol, trees deeper than sixteen.
TEST(EncoderPaths, QuickCodeLengthsAreTheReferenceOnes) {
  constexpr int kCounted = encoder_detail::kSymbols - 1;  // the reserved symbol is set by the call
  std::vector<std::vector<uint32_t>> histograms = {
      {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {0, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {4, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
      {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7},
      {1, 1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 377, 610, 987, 1597},
      {1597, 987, 610, 377, 233, 144, 89, 55, 34, 21, 13, 8, 5, 3, 2, 1, 1},
      {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384, 32768, 65536},
      {5, 0, 5, 0, 1, 1, 0, 3, 3, 3, 0, 0, 2, 2, 0, 0, 1},
      {4000000000u, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 123456789},
  };
  std::mt19937 rng(11);
  for (int i = 0; i < 3000; ++i) {
    // Small ranges give many equal counts; some symbols absent.
    const uint32_t range = i % 3 == 0 ? 4u : i % 3 == 1 ? 40u : 100000u;
    std::vector<uint32_t> h(kCounted);
    for (uint32_t& v : h) v = rng() % 4 == 0 ? 0u : rng() % range;
    histograms.push_back(h);
  }
  for (const auto& h : histograms) {
    uint32_t plain[encoder_detail::kSymbols] = {};
    uint32_t quick[encoder_detail::kSymbols] = {};
    std::copy(h.begin(), h.end(), plain);
    std::copy(h.begin(), h.end(), quick);
    const ComponentAnalysis expected = encoder_detail::analysisFromHistogram(plain);
    const ComponentAnalysis got = encoder_detail::analysisFromHistogram(quick, true);
    EXPECT_EQ(
        std::vector<uint8_t>(got.codeLengths, got.codeLengths + encoder_detail::kSymbols),
        std::vector<uint8_t>(expected.codeLengths, expected.codeLengths + encoder_detail::kSymbols))
        << ::testing::PrintToString(h);
    EXPECT_EQ(got.estimate, expected.estimate) << ::testing::PrintToString(h);
  }
}

struct TileCase {
  uint32_t width;
  uint32_t height;
  uint32_t bits;
  Pattern pattern;
};

// Narrow and wide planes, one row and one column pair, rows longer than the fast paths' batch,
// content that needs every category up to 16.
constexpr TileCase kTiles[] = {
    {2, 1, 8, Pattern::Random},          {2, 7, 12, Pattern::Random},
    {6, 1, 16, Pattern::Extremes},       {34, 3, 10, Pattern::SmoothNoise},
    {64, 33, 12, Pattern::SmoothNoise},  {64, 33, 14, Pattern::Gradient},
    {66, 17, 16, Pattern::Random},       {96, 40, 16, Pattern::Extremes},
    {128, 9, 2, Pattern::Random},        {200, 21, 12, Pattern::Constant},
    {9000, 3, 12, Pattern::SmoothNoise}, {130, 70, 16, Pattern::SmoothNoise},
    {18, 300, 14, Pattern::Random},      {256, 180, 12, Pattern::SmoothNoise},
};

std::vector<uint8_t> encodeWith(EncoderRig& rig, EncoderPath path, uint32_t bits,
                                std::size_t capacity, std::size_t& length) {
  EXPECT_TRUE(setEncoderPathForTesting(path));
  std::vector<uint8_t> out(capacity + 64, 0xA5);
  length = encodeTile(rig.scratch, bits, rig.layout, out.data(), capacity, 0);
  return out;
}

TEST(EncoderPaths, TilesAreByteIdenticalToTheReference) {
  PathGuard guard;
  for (const TileCase& c : kTiles) {
    for (bool widest : {false, true}) {
      EncoderRig rig;
      rig.load(makeTile(c.width, c.height, c.bits, c.pattern, c.width * 31 + c.height));
      rig.scratch.predictorOneOnly = widest;
      std::size_t expectedLength = 0;
      const auto expected =
          encodeWith(rig, EncoderPath::Reference, c.bits, rig.worstCase(), expectedLength);
      ASSERT_NE(expectedLength, 0u);
      for (EncoderPath path : kFastPaths) {
        if (!encoderPathSupported(path)) continue;
        std::size_t length = 0;
        const auto got = encodeWith(rig, path, c.bits, rig.worstCase(), length);
        EXPECT_EQ(length, expectedLength)
            << describe(path) << " " << c.width << "x" << c.height << " " << c.bits << " bits";
        EXPECT_EQ(got, expected) << describe(path) << " " << c.width << "x" << c.height << " "
                                 << c.bits << " bits, widest " << widest;
      }
    }
  }
}

// With too little room every path refuses at the same capacities and writes the same bytes
// (nothing past the room) where it succeeds.
TEST(EncoderPaths, TightRoomGivesTheSameAnswers) {
  PathGuard guard;
  for (const TileCase& c : {kTiles[1], kTiles[4], kTiles[6]}) {
    EncoderRig rig;
    rig.load(makeTile(c.width, c.height, c.bits, c.pattern, 5));
    std::size_t exact = 0;
    encodeWith(rig, EncoderPath::Reference, c.bits, rig.worstCase(), exact);
    ASSERT_NE(exact, 0u);
    for (std::size_t capacity = exact > 80 ? exact - 80 : 0; capacity <= exact + 24; ++capacity) {
      std::size_t expectedLength = 0;
      const auto expected =
          encodeWith(rig, EncoderPath::Reference, c.bits, capacity, expectedLength);
      for (EncoderPath path : kFastPaths) {
        if (!encoderPathSupported(path)) continue;
        std::size_t length = 0;
        const auto got = encodeWith(rig, path, c.bits, capacity, length);
        EXPECT_EQ(length, expectedLength) << describe(path) << " capacity " << capacity;
        if (expectedLength != 0) {
          EXPECT_EQ(got, expected) << describe(path) << " capacity " << capacity;
        }
        // Nothing beyond the room is touched.
        for (std::size_t i = capacity; i < got.size(); ++i) ASSERT_EQ(got[i], 0xA5);
      }
    }
  }
}

// A 16-bit tile whose cheapest predictor needs category 16 is refused alike when the file is
// older than DNG 1.1.
TEST(EncoderPaths, CategorySixteenRefusalIsTheSame) {
  PathGuard guard;
  EncoderRig rig;
  rig.load(makeTile(66, 17, 16, Pattern::Extremes, 3));
  rig.scratch.refuseCategory16 = true;
  rig.scratch.refusedCategory16 = false;
  std::size_t expectedLength = 0;
  encodeWith(rig, EncoderPath::Reference, 16, rig.worstCase(), expectedLength);
  const bool expectedRefusal = rig.scratch.refusedCategory16;
  for (EncoderPath path : kFastPaths) {
    if (!encoderPathSupported(path)) continue;
    rig.scratch.refusedCategory16 = false;
    std::size_t length = 0;
    encodeWith(rig, path, 16, rig.worstCase(), length);
    EXPECT_EQ(length, expectedLength) << describe(path);
    EXPECT_EQ(rig.scratch.refusedCategory16, expectedRefusal) << describe(path);
  }
}

struct FrameCase {
  uint32_t width;
  uint32_t height;
  uint16_t bits;
  bool bigEndian;
  bool premiere;
  testing::SamplePattern pattern;
};

// 725 rows over three tile rows leave the last one partial; 960 columns make four tile columns.
constexpr FrameCase kFrames[] = {
    {960, 725, 8, false, false, testing::SamplePattern::Realistic},
    {960, 725, 10, false, false, testing::SamplePattern::Realistic},
    {960, 725, 12, false, false, testing::SamplePattern::Realistic},
    {960, 725, 14, false, false, testing::SamplePattern::Realistic},
    {960, 725, 16, false, false, testing::SamplePattern::Realistic},
    {960, 725, 16, true, false, testing::SamplePattern::Noise},
    {960, 725, 12, false, true, testing::SamplePattern::Realistic},
    {960, 725, 14, false, true, testing::SamplePattern::Gradient},
    {64, 33, 12, false, false, testing::SamplePattern::Noise},
    {64, 33, 16, false, true, testing::SamplePattern::Constant},
    // Rows of fewer pairs than one vector step of the unpacking.
    {24, 9, 16, true, false, testing::SamplePattern::Noise},
    {24, 9, 16, false, false, testing::SamplePattern::Realistic},
    {24, 9, 12, false, false, testing::SamplePattern::Noise},
    {24, 9, 14, true, false, testing::SamplePattern::Noise},
};

TEST(EncoderPaths, FramesAreByteIdenticalToTheReference) {
  PathGuard guard;
  for (const FrameCase& c : kFrames) {
    testing::FixtureOptions options;
    options.width = c.width;
    options.height = c.height;
    options.bitsPerSample = c.bits;
    options.bigEndian = c.bigEndian;
    const auto input = testing::writeFixtureDng(
        options, testing::makeSamples(c.width, c.height, c.bits, c.pattern));
    for (bool widest : {false, true}) {
      std::vector<uint8_t> expected(recompressCapacity(input.size()));
      RecompressWorkspace referenceWorkspace;
      ASSERT_TRUE(setEncoderPathForTesting(EncoderPath::Reference));
      const RecompressResult reference =
          recompressDng(input.data(), input.size(), c.premiere, referenceWorkspace, expected.data(),
                        expected.size(), widest);
      // The widest mode refuses a 16-bit frame that needs a difference of 32768; every path must
      // come to that verdict too.
      const bool refused = reference.verdict == DngVerdict::LegacyDifference16;
      ASSERT_TRUE(reference.verdict == DngVerdict::Recompressible ||
                  (refused && widest && c.bits == 16))
          << c.bits << " bits";
      expected.resize(reference.length);
      for (EncoderPath path : kFastPaths) {
        if (!encoderPathSupported(path)) continue;
        ASSERT_TRUE(setEncoderPathForTesting(path));
        std::vector<uint8_t> got(recompressCapacity(input.size()));
        RecompressWorkspace workspace;
        // Twice through one workspace: the second frame must not see the first one's leftovers.
        for (int round = 0; round < 2; ++round) {
          const RecompressResult result = recompressDng(input.data(), input.size(), c.premiere,
                                                        workspace, got.data(), got.size(), widest);
          ASSERT_EQ(result.verdict, reference.verdict) << describe(path);
          if (refused) continue;
          ASSERT_EQ(result.length, reference.length)
              << describe(path) << " " << c.bits << " bits, premiere " << c.premiere;
          EXPECT_TRUE(std::equal(expected.begin(), expected.end(), got.begin()))
              << describe(path) << " " << c.bits << " bits, premiere " << c.premiere << ", widest "
              << widest;
        }
      }
    }
  }
}

}  // namespace
}  // namespace tamzel

// The tile grid, the checks that a grid can carry an image, and the unpacking of packed raw
// samples into the even/odd column planes.
#include <gtest/gtest.h>

#include "dng/dng.h"
#include "dng/encoder_paths.h"
#include "support/dng_writer.h"

namespace tamzel {
namespace {

using testing::FixtureOptions;
using testing::SamplePattern;

struct Grid {
  uint32_t width, height;
  uint32_t across, down, tileWidth, tileLength;
  uint32_t premiereDown, premiereTileLength;
};

TEST(TileLayout, WorkedLayouts) {
  const Grid grids[] = {
      {1920, 1080, 8, 4, 240, 270, 1, 1080},   {2048, 1152, 8, 4, 256, 288, 1, 1152},
      {1280, 720, 5, 3, 256, 240, 1, 720},     {3840, 2160, 16, 8, 240, 270, 1, 2160},
      {4096, 2160, 16, 8, 256, 270, 1, 2160},  {5120, 2700, 16, 8, 320, 338, 1, 2700},
      {6144, 3160, 16, 12, 384, 264, 1, 3160}, {640, 360, 1, 2, 640, 180, 1, 360},
      {2018, 1000, 1, 4, 2018, 250, 1, 1000},
  };
  for (const Grid& g : grids) {
    SCOPED_TRACE(::testing::Message() << g.width << " x " << g.height);
    TileLayout l = computeTileLayout(g.width, g.height, 16, false);
    EXPECT_EQ(l.tilesAcross, g.across);
    EXPECT_EQ(l.tilesDown, g.down);
    EXPECT_EQ(l.tileWidth, g.tileWidth);
    EXPECT_EQ(l.tileLength, g.tileLength);
    EXPECT_EQ(l.tileCount, g.across * g.down);
    TileLayout p = computeTileLayout(g.width, g.height, 16, true);
    EXPECT_EQ(p.tilesAcross, g.across);
    EXPECT_EQ(p.tilesDown, g.premiereDown);
    EXPECT_EQ(p.tileWidth, g.tileWidth);
    EXPECT_EQ(p.tileLength, g.premiereTileLength);
    EXPECT_EQ(p.tileCount, g.across);
  }
}

TEST(TileLayout, ColumnsFollowTheWidth) {
  struct Case {
    uint32_t width;
    uint16_t bits;
    uint32_t across, tileWidth;
  };
  const Case cases[] = {
      {1920, 16, 8, 240},   // 1920 / 240
      {4096, 16, 16, 256},  // 17 does not divide 4096
      {5000, 16, 20, 250},  // target 240 up to 5000
      {5001, 16, 1, 5001},  // target 300, no divisor with an even quotient
      {2018, 16, 1, 2018},  // 2 x 1009
      {5002, 16, 1, 5002},  // 2 x 41 x 61: only 2 divides among 16..2, and 2501 is odd
      // 10- and 14-bit tiles hold whole groups of 4 samples: where the even quotient is not a
      // multiple of 4, the largest smaller column count whose quotient is.
      {1920, 10, 8, 240},   // 240 = 4 x 60: as at any depth
      {4096, 14, 16, 256},  // likewise
      {1000, 12, 4, 250},   // 12 bits: pairs of 3 bytes, so 250 will do
      {1000, 10, 1, 1000},  // 250 and 333.3 will not; 500 would, but two columns never
      {1000, 14, 1, 1000},
      {5000, 10, 10, 500},  // 250 (20), 263.2 (19) ... 312.5 (16): the first multiple of 4 is 500
      {5000, 16, 20, 250},
      {1500, 14, 5, 300},  // 250 (6) will not, 300 (5) will
      {1500, 8, 6, 250},
      {1004, 10, 1, 1004},  // 4 x 251: 251 (4) is odd, 502 (2) not a multiple of 4
      {1004, 12, 1, 1004},  // two of 502 would do, but two columns never
      {524, 14, 1, 524},    // 4 x 131: 262 (2) is not a multiple of 4
      {4036, 10, 1, 4036},  // 4 x 1009
      {5016, 16, 12, 418},  // target 300: 418 = 2 x 209
      {5016, 14, 11, 456},
      {6144, 10, 16, 384},  // as at any depth
      // Never two columns, which LibRaw reads wrong: one instead.
      {640, 16, 1, 640},    // 640 / 240 = 2
      {1996, 16, 1, 1996},  // 4 x 499: of 8..2 only 2 gives an even width
      {720, 16, 3, 240},    // three are fine
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << " at " << c.bits << " bits");
    TileLayout l = computeTileLayout(c.width, 1080, c.bits, false);
    EXPECT_EQ(l.tilesAcross, c.across);
    EXPECT_EQ(l.tileWidth, c.tileWidth);
    EXPECT_EQ(l.tileWidth * l.tilesAcross, c.width);
  }
}

TEST(TileLayout, RowsFollowTheHeight) {
  struct Case {
    uint32_t width, height, down;
    uint16_t bits = 16;
  };
  const Case cases[] = {
      {1920, 479, 1},
      {1920, 480, 2},
      {1920, 3839, 12},
      {1920, 3840, 16},
      {2018, 479, 2},
      {2018, 480, 2},
      {2018, 3839, 12},
      {2018, 3840, 16},
      {2018, 4, 2},
      {1920, 719, 2},
      {1920, 720, 3},
      {1920, 1536, 6},
      {1920, 1920, 8},
      {1920, 2880, 12},
      {640, 100000, 16},
      // A 10- or 14-bit image that falls back to one tile column starts with two rows like
      // any one-column image, one with fewer columns than other depths with one row.
      {1004, 479, 2, 10},
      {1004, 4, 2, 14},
      {1004, 1080, 4, 14},
      {1500, 479, 1, 10},
      {1500, 720, 3, 14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << " x " << c.height << ", " << c.bits << " bits");
    TileLayout l = computeTileLayout(c.width, c.height, c.bits, false);
    EXPECT_EQ(l.tilesDown, c.down);
    EXPECT_GE(uint64_t{l.tileLength} * l.tilesDown, c.height);
    EXPECT_LT(uint64_t{l.tileLength} * (l.tilesDown - 1), c.height);
    TileLayout p = computeTileLayout(c.width, c.height, c.bits, true);
    EXPECT_EQ(p.tilesDown, 1u);
    EXPECT_EQ(p.tileLength, c.height);
    EXPECT_EQ(p.tilesAcross, l.tilesAcross);
    EXPECT_EQ(p.tileWidth, l.tileWidth);
  }
  // A one-column image under the Premiere switch is a single tile, at any depth.
  EXPECT_EQ(computeTileLayout(2018, 1000, 16, true).tileCount, 1u);
  EXPECT_EQ(computeTileLayout(1004, 1000, 10, true).tileCount, 1u);
  EXPECT_EQ(computeTileLayout(1004, 1000, 14, true).tileCount, 1u);
}

TEST(TileLayout, EveryWidthTheRowsAllowGetsAGridThatCarriesIt) {
  // Rows are whole groups of samples: 2 at 8, 12 and 16 bits (two equal planes), 4 at 10 and
  // 14 bits (5- and 7-byte groups). Every such width gets a grid checkTileLayout accepts, in
  // both modes; the grid of a 10- or 14-bit image is the 8/12/16-bit grid of its size whenever
  // that one's tiles hold whole groups (so no grid that worked before changed), and otherwise a
  // grid of fewer columns whose rows follow the same rules.
  for (uint32_t width = 2; width <= 20000; width += 2) {
    for (uint32_t height : {4u, 479u, 1080u}) {
      for (bool premiere : {false, true}) {
        const TileLayout even = computeTileLayout(width, height, 16, premiere);
        for (uint16_t bits : {8, 10, 12, 14, 16}) {
          RawImageInfo info;
          info.width = width;
          info.height = height;
          info.bitsPerSample = bits;
          const TileLayout l = computeTileLayout(width, height, bits, premiere);
          const bool groupsOfFour = bits == 10 || bits == 14;
          if (groupsOfFour && width % 4 != 0) {
            EXPECT_EQ(checkTileLayout(info, l), DngVerdict::WidthNotSplittable) << width;
            continue;
          }
          const DngVerdict verdict = checkTileLayout(info, l);
          if (verdict != DngVerdict::Recompressible) {
            FAIL() << width << " x " << height << " at " << bits << " bits, Premiere " << premiere
                   << ": " << describeVerdict(verdict, info);
          }
          const bool same = !groupsOfFour || even.tileWidth % 4 == 0;
          if (same) {
            if (l.tilesAcross != even.tilesAcross || l.tilesDown != even.tilesDown ||
                l.tileWidth != even.tileWidth || l.tileLength != even.tileLength) {
              FAIL() << width << " x " << height << " at " << bits << " bits, Premiere " << premiere
                     << ": not the grid of other depths";
            }
            continue;
          }
          // Fewer, wider columns; tile rows as for an image of that many columns.
          const TileLayout rows =
              computeTileLayout(l.tilesAcross == 1 ? 2018 : 1920, height, 16, premiere);
          if (l.tilesAcross >= even.tilesAcross || l.tileWidth % 4 != 0 ||
              l.tilesDown != rows.tilesDown || l.tileLength != rows.tileLength) {
            FAIL() << width << " x " << height << " at " << bits << " bits, Premiere " << premiere
                   << ": " << l.tilesAcross << " x " << l.tilesDown << " tiles of " << l.tileWidth
                   << " x " << l.tileLength;
          }
        }
      }
    }
  }
}

TEST(TileLayout, CheckRefusesGridsThatCannotCarryTheImage) {
  struct Case {
    const char* name;
    uint32_t width, height;
    uint16_t bits;
    DngVerdict verdict;
  };
  const Case cases[] = {
      {"odd width, 16 bits", 1921, 1080, 16, DngVerdict::WidthNotSplittable},
      {"odd width, 8 bits", 63, 32, 8, DngVerdict::WidthNotSplittable},
      {"14-bit width not a multiple of 4", 1924 + 2, 1080, 14, DngVerdict::WidthNotSplittable},
      {"14-bit 1000: 2 tiles of 500, not 4 of 250", 1000, 1080, 14, DngVerdict::Recompressible},
      {"10-bit width not a multiple of 4", 1924 + 2, 1080, 10, DngVerdict::WidthNotSplittable},
      {"10-bit 1000: 2 tiles of 500, not 4 of 250", 1000, 1080, 10, DngVerdict::Recompressible},
      {"10-bit 1004: one tile column", 1004, 1080, 10, DngVerdict::Recompressible},
      {"10-bit 4096", 4096, 2160, 10, DngVerdict::Recompressible},
      {"12-bit, same width", 1000, 1080, 12, DngVerdict::Recompressible},
      {"16-bit, width 4n+2", 1926, 1080, 16, DngVerdict::Recompressible},
      {"14-bit 4096", 4096, 2160, 14, DngVerdict::Recompressible},
      {"tile length beyond a JPEG frame", 640, 70000, 16, DngVerdict::Recompressible},
      {"tile width beyond a JPEG frame", 131074, 8, 16, DngVerdict::TooLarge},
  };
  for (const Case& c : cases) {
    RawImageInfo info;
    info.width = c.width;
    info.height = c.height;
    info.bitsPerSample = c.bits;
    EXPECT_EQ(checkTileLayout(info, computeTileLayout(c.width, c.height, c.bits, false)), c.verdict)
        << c.name;
  }
  // Under the Premiere switch the whole height is one tile: beyond 65535 rows it cannot be.
  RawImageInfo tall;
  tall.width = 640;
  tall.height = 70000;
  tall.bitsPerSample = 16;
  EXPECT_EQ(checkTileLayout(tall, computeTileLayout(640, 70000, 16, true)), DngVerdict::TooLarge);
  tall.height = 65535;
  EXPECT_EQ(checkTileLayout(tall, computeTileLayout(640, 65535, 16, true)),
            DngVerdict::Recompressible);

  // The widest tile a JPEG frame can describe: 65535 samples per component line.
  RawImageInfo wide;
  wide.width = 131070;
  wide.height = 8;
  wide.bitsPerSample = 16;
  EXPECT_EQ(checkTileLayout(wide, TileLayout{1, 2, 131070, 4, 2}), DngVerdict::Recompressible);

  // Grids made by hand that do not fit the image.
  RawImageInfo info;
  info.width = 480;
  info.height = 100;
  info.bitsPerSample = 12;
  TileLayout l = computeTileLayout(480, 100, 12, false);
  ASSERT_EQ(checkTileLayout(info, l), DngVerdict::Recompressible);
  TileLayout narrow = l;
  narrow.tileWidth -= 2;
  EXPECT_EQ(checkTileLayout(info, narrow), DngVerdict::WidthNotSplittable);
  TileLayout shortGrid = l;
  shortGrid.tileLength = 100 / shortGrid.tilesDown - 1;
  EXPECT_EQ(checkTileLayout(info, shortGrid), DngVerdict::WidthNotSplittable);
  TileLayout oddTiles{2, 1, 240, 100, 2};
  info.width = 480;
  oddTiles.tilesAcross = 4;
  oddTiles.tileWidth = 120;
  oddTiles.tileCount = 4;
  EXPECT_EQ(checkTileLayout(info, oddTiles), DngVerdict::Recompressible);
  oddTiles.tilesAcross = 3;
  oddTiles.tileWidth = 160;
  oddTiles.tileCount = 3;
  EXPECT_EQ(checkTileLayout(info, oddTiles), DngVerdict::Recompressible);
  info.width = 486;
  oddTiles.tileWidth = 162;
  EXPECT_EQ(checkTileLayout(info, oddTiles), DngVerdict::Recompressible);
  oddTiles.tilesAcross = 6;
  oddTiles.tileWidth = 81;  // odd tile width: the planes would differ
  oddTiles.tileCount = 6;
  EXPECT_EQ(checkTileLayout(info, oddTiles), DngVerdict::WidthNotSplittable);
}

// An accepted fixture kept alive with its structure.
struct Parsed {
  std::vector<uint8_t> bytes;
  DngStructure structure;
  RawImageInfo info;
};

void parse(Parsed& p, const FixtureOptions& options, const std::vector<uint16_t>& samples) {
  p.bytes = testing::writeFixtureDng(options, samples);
  ASSERT_EQ(readDngStructure(p.bytes.data(), p.bytes.size(), p.structure, p.info),
            DngVerdict::Recompressible);
}

// Unpacks every tile and compares it with the samples, including the zero rows below the image.
void expectTilesMatch(const Parsed& p, const TileLayout& l, const std::vector<uint16_t>& samples) {
  EncoderScratch scratch;
  ASSERT_TRUE(scratch.reserve(l));
  const uint32_t half = l.tileWidth / 2;
  for (uint32_t r = 0; r < l.tilesDown; ++r) {
    for (uint32_t c = 0; c < l.tilesAcross; ++c) {
      // Stale values must not survive into the zero rows.
      std::fill(scratch.samples[0], scratch.samples[0] + scratch.capacity, 0xABCD);
      std::fill(scratch.samples[1], scratch.samples[1] + scratch.capacity, 0xABCD);
      unpackTile(p.structure, p.info, l, r, c, scratch);
      for (uint32_t y = 0; y < l.tileLength; ++y) {
        const uint32_t row = r * l.tileLength + y;
        for (uint32_t x = 0; x < l.tileWidth; ++x) {
          const uint16_t got = scratch.samples[x & 1][y * half + x / 2];
          const uint16_t want = row < p.info.height
                                    ? samples[std::size_t{row} * p.info.width + c * l.tileWidth + x]
                                    : 0;
          if (got != want) {
            FAIL() << "tile " << r << "," << c << " row " << y << " column " << x << ": " << got
                   << " instead of " << want;
          }
        }
      }
    }
  }
}

TEST(UnpackTile, EveryDepthAndOrderGivesTheSamplesBack) {
  // Each encoder path this processor has unpacks in its own way.
  struct PathGuard {
    ~PathGuard() { setEncoderPathForTesting(defaultEncoderPath()); }
  } guard;
  for (EncoderPath path : {EncoderPath::Reference, EncoderPath::Avx2, EncoderPath::Avx512}) {
    if (!setEncoderPathForTesting(path)) continue;
    for (uint16_t bits : {8, 10, 12, 14, 16}) {
      for (bool big : {false, true}) {
        SCOPED_TRACE(::testing::Message()
                     << encoderPathName(path) << ", " << bits << " bits, big-endian " << big);
        FixtureOptions options;
        options.width = 732;  // 3 columns of 244 (a multiple of 4)
        options.height = 37;  // 2 rows of 19: the last tile row has one zero row
        options.bitsPerSample = bits;
        options.bigEndian = big;
        options.rowsPerStrip = 5;
        auto samples =
            testing::makeSamples(options.width, options.height, bits, SamplePattern::Noise, 7);
        Parsed p;
        parse(p, options, samples);
        TileLayout l = computeTileLayout(options.width, options.height, bits, false);
        ASSERT_EQ(l.tilesAcross, 3u);
        ASSERT_EQ(l.tilesDown, 1u);
        ASSERT_EQ(checkTileLayout(p.info, l), DngVerdict::Recompressible);
        expectTilesMatch(p, l, samples);
        // The same image cut into more tile rows than the height divides into.
        TileLayout rows = l;
        rows.tilesDown = 3;
        rows.tileLength = 13;  // 3 x 13 = 39: two zero rows
        rows.tileCount = 9;
        ASSERT_EQ(checkTileLayout(p.info, rows), DngVerdict::Recompressible);
        expectTilesMatch(p, rows, samples);
      }
    }
  }
}

TEST(UnpackTile, TenAndFourteenBitTilesOfWholeGroupsGiveTheSamplesBack) {
  // Widths whose even-width grid would cut a group of 4 samples: their own grids' tile columns
  // start on whole 5- and 7-byte groups, on every encoder path's unpacker.
  struct PathGuard {
    ~PathGuard() { setEncoderPathForTesting(defaultEncoderPath()); }
  } guard;
  struct Case {
    uint32_t width;
    uint32_t across, tileWidth;
  };
  const Case cases[] = {{1000, 1, 1000}, {1004, 1, 1004}, {1500, 5, 300}};
  for (EncoderPath path : {EncoderPath::Reference, EncoderPath::Avx2, EncoderPath::Avx512}) {
    if (!setEncoderPathForTesting(path)) continue;
    for (const Case& c : cases) {
      for (uint16_t bits : {10, 14}) {
        for (bool big : {false, true}) {
          SCOPED_TRACE(::testing::Message() << encoderPathName(path) << ", " << c.width << " at "
                                            << bits << " bits, big-endian " << big);
          FixtureOptions options;
          options.width = c.width;
          options.height = 9;
          options.bitsPerSample = bits;
          options.bigEndian = big;
          options.rowsPerStrip = 4;
          auto samples =
              testing::makeSamples(options.width, options.height, bits, SamplePattern::Noise, 9);
          Parsed p;
          parse(p, options, samples);
          TileLayout l = computeTileLayout(options.width, options.height, bits, false);
          EXPECT_EQ(l.tilesAcross, c.across);
          EXPECT_EQ(l.tileWidth, c.tileWidth);
          ASSERT_EQ(checkTileLayout(p.info, l), DngVerdict::Recompressible);
          expectTilesMatch(p, l, samples);
        }
      }
    }
  }
}

TEST(UnpackTile, PackedBytesReadTheSameInEitherByteOrder) {
  // 10, 12 and 14 bits are packed most significant bit first whatever the byte order; patch the
  // same hand-made bytes into a little- and a big-endian file.
  struct Case {
    uint16_t bits;
    std::vector<uint8_t> group;
    std::vector<uint16_t> samples;
  };
  const Case cases[] = {
      {10, {0xFF, 0x00, 0x12, 0x34, 0x56}, {0x3FC, 0x001, 0x08D, 0x056}},
      {12, {0xAB, 0xCD, 0xEF}, {0xABC, 0xDEF}},
      {14, {0xFF, 0x00, 0x12, 0x34, 0x56, 0x78, 0x9A}, {0x3FC0, 0x0123, 0x1159, 0x389A}},
  };
  for (const Case& c : cases) {
    uint16_t firstRow[2][8];
    for (bool big : {false, true}) {
      FixtureOptions options;
      options.width = 8;
      options.height = 4;
      options.bitsPerSample = c.bits;
      options.bigEndian = big;
      options.withExif = false;
      testing::FixtureLayout layout;
      std::vector<uint8_t> bytes =
          testing::writeFixtureDng(options, std::vector<uint16_t>(32, 0), layout);
      for (uint32_t g = 0; g * c.group.size() < 8u * c.bits / 8; ++g) {
        std::copy(c.group.begin(), c.group.end(),
                  bytes.begin() + layout.firstStripOffset + g * c.group.size());
      }
      DngStructure s;
      RawImageInfo info;
      ASSERT_EQ(readDngStructure(bytes.data(), bytes.size(), s, info), DngVerdict::Recompressible);
      TileLayout l = computeTileLayout(8, 4, c.bits, false);
      ASSERT_EQ(checkTileLayout(info, l), DngVerdict::Recompressible);
      EncoderScratch scratch;
      ASSERT_TRUE(scratch.reserve(l));
      unpackTile(s, info, l, 0, 0, scratch);
      for (uint32_t x = 0; x < 8; ++x) firstRow[big][x] = scratch.samples[x & 1][x / 2];
      for (uint32_t x = 0; x < 8; ++x) {
        EXPECT_EQ(firstRow[big][x], c.samples[x % c.samples.size()])
            << c.bits << " bits, big " << big << ", sample " << x;
      }
    }
  }
}

TEST(UnpackTile, SixteenBitBigEndianEqualsLittleEndian) {
  auto samples = testing::makeSamples(64, 24, 16, SamplePattern::Noise, 3);
  FixtureOptions options;
  options.width = 64;
  options.height = 24;
  Parsed le, be;
  parse(le, options, samples);
  options.bigEndian = true;
  parse(be, options, samples);
  TileLayout l = computeTileLayout(64, 24, 16, false);
  EncoderScratch a, b;
  ASSERT_TRUE(a.reserve(l));
  ASSERT_TRUE(b.reserve(l));
  for (uint32_t r = 0; r < l.tilesDown; ++r) {
    unpackTile(le.structure, le.info, l, r, 0, a);
    unpackTile(be.structure, be.info, l, r, 0, b);
    const std::size_t n = std::size_t{l.tileWidth / 2} * l.tileLength;
    for (int plane = 0; plane < 2; ++plane) {
      EXPECT_TRUE(std::equal(a.samples[plane], a.samples[plane] + n, b.samples[plane]));
    }
  }
  expectTilesMatch(be, l, samples);
}

}  // namespace
}  // namespace tamzel

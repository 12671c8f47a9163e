// The self-check's fast way, comparing a tile's bits with the codes of the input's samples:
// every path (scalar, AVX-512 where the processor has it) accepts every tile the encoder
// writes, and whatever a tile's bytes are, a tile it accepts decodes to exactly the input.
#include "dng/stream_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "dng/dng.h"
#include "support/dng_writer.h"

namespace tamzel {
namespace {

using testing::FixtureOptions;
using testing::SamplePattern;

constexpr StreamCheckPath kPaths[] = {StreamCheckPath::Scalar, StreamCheckPath::Avx2,
                                      StreamCheckPath::Avx512};

// Restores the start-up path when a test ends, passed or not.
struct PathGuard {
  ~PathGuard() { setStreamCheckPathForTesting(defaultStreamCheckPath()); }
};

struct Frame {
  FixtureOptions options;
  std::vector<uint16_t> samples;  // row-major, as the image holds them
  std::vector<uint8_t> input;
  std::vector<uint8_t> output;
  RawImageInfo inInfo;
  DngStructure in;
  DngStructure out;
  TiledRawInfo outInfo;
};

// Recompresses f.input into f.output and reads both files' structures. A 16-bit frame that needs
// a difference of 32768 is refused in the widest mode: f.output is left empty, with no tiles.
void recompressInput(Frame& f, bool premiere, bool widest) {
  f.output.resize(recompressCapacity(f.input.size()));
  RecompressWorkspace ws;
  const RecompressResult r = recompressDng(f.input.data(), f.input.size(), premiere, ws,
                                           f.output.data(), f.output.size(), widest);
  if (widest && f.options.bitsPerSample == 16 && r.verdict == DngVerdict::LegacyDifference16) {
    f.output.clear();
    return;
  }
  ASSERT_EQ(r.verdict, DngVerdict::Recompressible);
  f.output.resize(r.length);
  ASSERT_EQ(readDngStructure(f.input.data(), f.input.size(), f.in, f.inInfo),
            DngVerdict::Recompressible);
  std::string why;
  ASSERT_TRUE(readTiledRawImage(f.output.data(), f.output.size(), f.out, f.outInfo, why)) << why;
}

void make(Frame& f, SamplePattern pattern, bool premiere, bool widest, uint32_t seed,
          bool halfRange = false) {
  f.samples = testing::makeSamples(f.options.width, f.options.height, f.options.bitsPerSample,
                                   pattern, seed);
  if (halfRange) {
    // Neighbours of one colour half the 16-bit range apart: the difference of category 16
    // (32768) at almost every sample, by any predictor.
    for (uint32_t y = 0; y < f.options.height; ++y) {
      for (uint32_t x = 0; x < f.options.width; ++x) {
        f.samples[uint64_t{y} * f.options.width + x] =
            static_cast<uint16_t>((x / 2 + y) % 2 * 32768 + (f.samples[0] & 1));
      }
    }
  }
  f.input = testing::writeFixtureDng(f.options, f.samples);
  recompressInput(f, premiere, widest);
}

uint64_t rowBytes(uint32_t bits, uint64_t samples) {
  return samples * bits / 8;
}

TileSource sourceOf(const Frame& f, uint32_t t) {
  const TileLayout& layout = f.outInfo.layout;
  const uint32_t bits = f.inInfo.bitsPerSample;
  const uint64_t stride = rowBytes(bits, f.inInfo.width);
  const uint32_t row0 = t / layout.tilesAcross * layout.tileLength;
  const uint32_t column0 = t % layout.tilesAcross * layout.tileWidth;
  TileSource s;
  s.first = f.input.data() + f.inInfo.firstStripOffset + uint64_t{row0} * stride +
            rowBytes(bits, column0);
  s.stride = stride;
  s.rows = std::min(layout.tileLength, f.inInfo.height - row0);
  s.bits = bits;
  s.littleEndian = f.in.byteOrder.littleEndian;
  return s;
}

// The tile's stream as its own copy, exactly sized, so a read past it is caught by
// AddressSanitizer.
std::vector<uint8_t> tileStream(const Frame& f, uint32_t t) {
  uint32_t offset = 0, length = 0;
  tileExtent(f.out, f.outInfo, t, offset, length);
  return std::vector<uint8_t>(f.output.begin() + offset, f.output.begin() + offset + length);
}

bool fastCheck(StreamCheckPath path, const Frame& f, uint32_t t,
               const std::vector<uint8_t>& stream) {
  const TileLayout& layout = f.outInfo.layout;
  std::vector<uint8_t> clean;
  std::vector<uint32_t> rows;
  ScanCodes codes;
  if (!readScanCodes(stream.data(), stream.size(), clean, scanCheckPadding(layout.tileWidth),
                     codes)) {
    return false;
  }
  if (uint64_t{codes.width} * 2 != layout.tileWidth || codes.height != layout.tileLength ||
      codes.precision != f.inInfo.bitsPerSample) {
    return false;
  }
  return streamHoldsSamples(path, codes, sourceOf(f, t), rows);
}

// Decodes the stream and compares the part of the tile inside the image with the samples the
// frame was made from.
bool decodesToInput(const Frame& f, uint32_t t, const std::vector<uint8_t>& stream) {
  const TileLayout& layout = f.outInfo.layout;
  LosslessImage image;
  if (decodeLosslessJpeg(stream.data(), stream.size(), image,
                         uint64_t{layout.tileWidth} * layout.tileLength) != DecodeStatus::Ok) {
    return false;
  }
  if (uint64_t{image.width} * image.components != layout.tileWidth ||
      image.height != layout.tileLength || image.precision != f.inInfo.bitsPerSample) {
    return false;
  }
  const uint32_t row0 = t / layout.tilesAcross * layout.tileLength;
  const uint32_t column0 = t % layout.tilesAcross * layout.tileWidth;
  const uint32_t rows = std::min(layout.tileLength, f.inInfo.height - row0);
  for (uint32_t y = 0; y < rows; ++y) {
    for (uint32_t x = 0; x < layout.tileWidth; ++x) {
      if (image.samples[uint64_t{y} * layout.tileWidth + x] !=
          f.samples[uint64_t{row0 + y} * f.inInfo.width + column0 + x]) {
        return false;
      }
    }
  }
  return true;
}

struct Shape {
  uint32_t width, height;
  bool premiere;
};

// One tile column in two tile rows, the last partly below the image; tiles whose rows are not
// whole vectors (120 and 502 samples); the Premiere layout of one tile row; a wide frame.
constexpr Shape kShapes[] = {
    {64, 37, false}, {480, 487, false}, {480, 487, true}, {1004, 64, false}, {2048, 40, false}};

TEST(StreamCheck, EveryPathAcceptsDifferencesOfCategory16) {
  for (bool big : {false, true}) {
    for (bool widest : {false, true}) {
      Frame f;
      f.options.width = 480;
      f.options.height = 40;
      f.options.bitsPerSample = 16;
      f.options.bigEndian = big;
      make(f, SamplePattern::Constant, false, widest, 1, true);
      if (::testing::Test::HasFatalFailure()) return;
      // The widest mode writes no such difference: it leaves the frame uncompressed.
      EXPECT_EQ(f.output.empty(), widest);
      for (uint32_t t = 0; t < f.outInfo.layout.tileCount; ++t) {
        const std::vector<uint8_t> stream = tileStream(f, t);
        ASSERT_TRUE(decodesToInput(f, t, stream));
        for (StreamCheckPath path : kPaths) {
          if (!streamCheckPathSupported(path)) continue;
          EXPECT_TRUE(fastCheck(path, f, t, stream))
              << streamCheckPathName(path) << ", tile " << t << ", big " << big;
        }
      }
    }
  }
}

TEST(StreamCheck, EveryPathAcceptsEveryTileTheEncoderWrites) {
  for (const Shape& shape : kShapes) {
    for (uint16_t bits : {8, 10, 12, 14, 16}) {
      if ((bits == 10 || bits == 14) && shape.width == 1004) continue;
      for (bool big : {false, true}) {
        for (bool widest : {false, true}) {
          for (SamplePattern pattern : {SamplePattern::Realistic, SamplePattern::Noise}) {
            SCOPED_TRACE(::testing::Message() << shape.width << " x " << shape.height
                                              << (shape.premiere ? " Premiere" : "") << ", " << bits
                                              << " bits, big " << big << ", widest " << widest
                                              << ", pattern " << static_cast<int>(pattern));
            Frame f;
            f.options.width = shape.width;
            f.options.height = shape.height;
            f.options.bitsPerSample = bits;
            f.options.bigEndian = big;
            make(f, pattern, shape.premiere, widest, shape.width + bits);
            if (::testing::Test::HasFatalFailure()) return;
            for (uint32_t t = 0; t < f.outInfo.layout.tileCount; ++t) {
              const std::vector<uint8_t> stream = tileStream(f, t);
              for (StreamCheckPath path : kPaths) {
                if (!streamCheckPathSupported(path)) continue;
                EXPECT_TRUE(fastCheck(path, f, t, stream))
                    << streamCheckPathName(path) << ", tile " << t;
              }
            }
          }
        }
      }
    }
  }
}

// A real camera's frame (16-bit samples in little-endian order, in a sub-image): every tile of
// its recompression is accepted by every comparison of bits, not left to decoding.
TEST(StreamCheck, EveryPathAcceptsEveryTileOfARecompressedRealFrame) {
  Frame f;
  f.input = testing::readFile(std::string(TAMZEL_SHARED_SAMPLES_DIR) +
                              "/real-sensor-subifd-16bit-digest.dng");
  ASSERT_FALSE(f.input.empty());
  recompressInput(f, false, false);
  if (::testing::Test::HasFatalFailure()) return;
  const TileLayout& layout = f.outInfo.layout;
  ASSERT_EQ(uint64_t{layout.tilesAcross} * layout.tileWidth, f.inInfo.width);
  for (uint32_t t = 0; t < layout.tileCount; ++t) {
    const std::vector<uint8_t> stream = tileStream(f, t);
    for (StreamCheckPath path : kPaths) {
      if (!streamCheckPathSupported(path)) continue;
      EXPECT_TRUE(fastCheck(path, f, t, stream)) << streamCheckPathName(path) << ", tile " << t;
    }
  }
}

// Every single-bit change of a tile's stream, and every header byte set to a few other values:
// whatever a path accepts must decode to the input.
TEST(StreamCheck, WhatAPathAcceptsDecodesToTheInput) {
  struct Case {
    uint32_t width, height;
    uint16_t bits;
    bool big;
    SamplePattern pattern;
  };
  const Case cases[] = {{64, 37, 12, false, SamplePattern::Realistic},
                        {64, 37, 16, true, SamplePattern::Noise},
                        {48, 21, 14, false, SamplePattern::Gradient},
                        {40, 9, 16, false, SamplePattern::Realistic},
                        // One code of one bit for every sample: a stream short of its last bytes
                        // still matches the zeros behind it.
                        {64, 37, 12, true, SamplePattern::Constant}};
  for (const Case& c : cases) {
    Frame f;
    f.options.width = c.width;
    f.options.height = c.height;
    f.options.bitsPerSample = c.bits;
    f.options.bigEndian = c.big;
    make(f, c.pattern, false, false, 3);
    if (::testing::Test::HasFatalFailure()) return;
    const uint32_t t = f.outInfo.layout.tileCount - 1;  // partly below the image when it can be
    const std::vector<uint8_t> original = tileStream(f, t);
    ASSERT_TRUE(decodesToInput(f, t, original));
    auto agree = [&](const std::vector<uint8_t>& stream, const std::string& what) {
      bool decoded = false, known = false;
      for (StreamCheckPath path : kPaths) {
        if (!streamCheckPathSupported(path) || !fastCheck(path, f, t, stream)) continue;
        if (!known) decoded = decodesToInput(f, t, stream), known = true;
        ASSERT_TRUE(decoded) << streamCheckPathName(path) << " accepted " << what << " at "
                             << c.bits << " bits";
      }
    };
    for (std::size_t at = 0; at < original.size(); ++at) {
      for (int bit = 0; bit < 8; ++bit) {
        std::vector<uint8_t> stream = original;
        stream[at] ^= static_cast<uint8_t>(1u << bit);
        agree(stream, "bit " + std::to_string(bit) + " of byte " + std::to_string(at));
      }
      if (at < 80) {  // the marker segments: SOI, SOF3, DHT, SOS
        for (int delta : {1, -1, 16, 128}) {
          std::vector<uint8_t> stream = original;
          stream[at] = static_cast<uint8_t>(stream[at] + delta);
          agree(stream, "byte " + std::to_string(at) + " + " + std::to_string(delta));
        }
      }
    }
    // A byte left out anywhere, the rest moved up.
    for (std::size_t at = 0; at < original.size(); ++at) {
      std::vector<uint8_t> stream = original;
      stream.erase(stream.begin() + static_cast<std::ptrdiff_t>(at));
      agree(stream, "byte " + std::to_string(at) + " left out");
    }
    // Cut off anywhere.
    for (std::size_t keep = 0; keep < original.size(); ++keep) {
      agree(std::vector<uint8_t>(original.begin(), original.begin() + keep),
            "the first " + std::to_string(keep) + " bytes");
    }
  }
}

// The tile's marker segments with both Huffman tables replaced by one that codes category 0
// alone (a 1-bit code), then `zeros` zero bytes of scan and EOI: every difference of the input
// but 0 has no code. The comparison must refuse it, and whatever it reads on through a row of
// samples without codes must stay inside the padding (a read past it is caught under
// AddressSanitizer).
std::vector<uint8_t> withCategory0Only(const std::vector<uint8_t>& stream, std::size_t zeros) {
  std::vector<uint8_t> out;
  std::size_t at = 2;  // after SOI
  out.insert(out.end(), stream.begin(), stream.begin() + 2);
  bool replaced = false;
  while (at + 4 <= stream.size() && stream[at] == 0xFF && stream[at + 1] != 0xDA) {
    const std::size_t length = std::size_t{stream[at + 2]} << 8 | stream[at + 3];
    if (stream[at + 1] == 0xC4) {
      if (!replaced) {
        const uint8_t table[] = {0xFF, 0xC4, 0x00, 2 + 2 * 18};
        out.insert(out.end(), table, table + 4);
        for (uint8_t th = 0; th < 2; ++th) {
          out.push_back(th);
          out.push_back(1);  // one code of 1 bit
          out.insert(out.end(), 15, 0);
          out.push_back(0);  // category 0
        }
        replaced = true;
      }
    } else {
      out.insert(out.end(), stream.begin() + static_cast<std::ptrdiff_t>(at),
                 stream.begin() + static_cast<std::ptrdiff_t>(at + 2 + length));
    }
    at += 2 + length;
  }
  // SOS, then the scan.
  const std::size_t sos = 2 + (std::size_t{stream[at + 2]} << 8 | stream[at + 3]);
  out.insert(out.end(), stream.begin() + static_cast<std::ptrdiff_t>(at),
             stream.begin() + static_cast<std::ptrdiff_t>(at + sos));
  out.insert(out.end(), zeros, 0);
  out.push_back(0xFF);
  out.push_back(0xD9);
  return out;
}

TEST(StreamCheck, CodesMissingFromTheTablesAreRefusedWithinThePadding) {
  for (uint16_t bits : {12, 16}) {
    Frame f;
    // Rows of 35 pairs: 32 whose missing codes move the position far past the shortest scan
    // a decoder takes (a bit a sample), then 3 close enough together to be read as a block
    // from there.
    f.options.width = 70;
    f.options.height = 4;
    f.options.bitsPerSample = bits;
    make(f, SamplePattern::Noise, false, false, 5);
    if (::testing::Test::HasFatalFailure()) return;
    const TileLayout& layout = f.outInfo.layout;
    const std::vector<uint8_t> stream =
        withCategory0Only(tileStream(f, 0), (layout.tileWidth * layout.tileLength + 7) / 8);
    ASSERT_FALSE(decodesToInput(f, 0, stream));
    for (StreamCheckPath path : kPaths) {
      if (!streamCheckPathSupported(path)) continue;
      EXPECT_FALSE(fastCheck(path, f, 0, stream)) << streamCheckPathName(path) << ", " << bits;
    }
  }
}

// The vector copy without stuffing gives what the decoder's own copy gives, whatever the
// entropy-coded bytes: runs of 0xFF, stuffed bytes, fill bytes, markers, a 0xFF at the very end.
TEST(StreamCheck, BothWaysOfRemovingStuffingAgree) {
  // Like every fast path, compared where the processor has it.
  const bool vector = streamCheckPathSupported(StreamCheckPath::Avx512);
  Frame f;
  f.options.width = 64;
  f.options.height = 37;
  f.options.bitsPerSample = 12;
  make(f, SamplePattern::Realistic, false, false, 9);
  if (::testing::Test::HasFatalFailure()) return;
  const std::vector<uint8_t> tile = tileStream(f, 0);
  // The marker segments up to the end of SOS.
  std::size_t headerEnd = 0;
  for (std::size_t i = 0; i + 3 < tile.size(); ++i) {
    if (tile[i] == 0xFF && tile[i + 1] == 0xDA) {
      headerEnd = i + 2 + (std::size_t{tile[i + 2]} << 8 | tile[i + 3]);
      break;
    }
  }
  ASSERT_NE(headerEnd, 0u);
  std::mt19937 random(17);
  const uint8_t pieces[][2] = {
      {0xFF, 0x00}, {0xFF, 0xFF}, {0xFF, 0xD9}, {0xFF, 0xD0}, {0x00, 0xFF}};
  for (int trial = 0; trial < 20000; ++trial) {
    std::vector<uint8_t> stream(tile.begin(), tile.begin() + headerEnd);
    const std::size_t length = random() % 400;
    const int ffShare = static_cast<int>(random() % 4);  // none, some, many, mostly
    while (stream.size() < headerEnd + length) {
      const uint32_t r = random() % 100;
      if (r < static_cast<uint32_t>(ffShare * 3)) {
        const auto& piece = pieces[random() % 5];
        stream.insert(stream.end(), piece, piece + 2);
      } else if (r < static_cast<uint32_t>(ffShare * 15)) {
        stream.push_back(0xFF);
        stream.push_back(0x00);
      } else {
        stream.push_back(static_cast<uint8_t>(random() % 255));
      }
    }
    if (random() % 4 != 0) {
      stream.push_back(0xFF);
      stream.push_back(0xD9);
    } else if (random() % 2 == 0) {
      stream.push_back(0xFF);
    }
    std::vector<uint8_t> cleanA, cleanB;
    ScanCodes a, b;
    const bool okA = readScanCodes(stream.data(), stream.size(), cleanA, 16, a, false);
    const bool okB = readScanCodes(stream.data(), stream.size(), cleanB, 16, b, vector);
    ASSERT_EQ(okA, okB) << "trial " << trial;
    if (!okA) continue;
    ASSERT_EQ(a.length, b.length) << "trial " << trial;
    ASSERT_TRUE(std::equal(a.bytes, a.bytes + a.length + 16, b.bytes)) << "trial " << trial;
  }
}

TEST(StreamCheck, TheOverrideReachesEveryPathThisProcessorHas) {
  PathGuard guard;
  EXPECT_TRUE(streamCheckPathSupported(StreamCheckPath::Decode));
  EXPECT_TRUE(streamCheckPathSupported(StreamCheckPath::Scalar));
  for (StreamCheckPath path : {StreamCheckPath::Decode, StreamCheckPath::Scalar,
                               StreamCheckPath::Avx2, StreamCheckPath::Avx512}) {
    if (!streamCheckPathSupported(path)) {
      EXPECT_FALSE(setStreamCheckPathForTesting(path));
      continue;
    }
    ASSERT_TRUE(setStreamCheckPathForTesting(path));
    EXPECT_EQ(streamCheckPath(), path);
  }
}

}  // namespace
}  // namespace tamzel

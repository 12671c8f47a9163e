// The lossless JPEG decoder: the parts of the format the tile encoder never uses (other
// predictors, 1-4 components, restart intervals, point transform, separate scans, skipped
// segments), streams written by another encoder, and rejection of malformed input.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "dng/dng.h"
#include "lossless_jpeg_test_support.h"
#include "support/decoders.h"

namespace tamzel {
namespace {

// ---------------------------------------------------------------------------------------------
// A plain, unoptimised lossless JPEG writer with every option the decoder has to understand.

struct WriterOptions {
  // Field order matters, because the tests build options by aggregate initialisation.
  // WriterOptions{8, 6, 5, 2, 7, 0, 2} means precision 8, 6 wide, 5 high, 2 components, predictor
  // 7, no point transform and a restart every 2 rows. Precision minus pointTransform must stay at
  // least 1 for the shifts in writeStream and randomSamples.
  uint32_t precision = 8;
  uint32_t width = 1;
  uint32_t height = 1;
  uint32_t components = 1;
  // Written as the scan's Ss byte. prediction() gives predictors 1 to 6 their own formulas and
  // sends every other value to the average of left and above.
  uint32_t predictor = 1;
  // Samples are shifted right by this many bits before prediction and coding, and the scan header
  // carries it in the low nibble of its last byte.
  uint32_t pointTransform = 0;
  uint32_t restartRows = 0;    // 0: no restart intervals
  bool separateScans = false;  // one scan per component instead of one interleaved scan
  bool extraSegments = false;  // APP0, COM, an empty APP11, fill bytes before markers
  // When set, every table goes into one DHT segment; otherwise each table gets its own segment.
  bool tablesInOneSegment = false;
};

// Gathers entropy-coded bits, highest first, into whole bytes and appends them to the vector that
// writeStream also writes markers into. A marker may therefore only be added after flush() has
// emptied the partial byte.
class BitSink {
 public:
  explicit BitSink(std::vector<uint8_t>& out) : out_(out) {}
  // Writes the low count bits of value, highest first: put(0b101, 3) shifts in 1, 0, 1. Bits of
  // value above count are ignored.
  void put(uint32_t value, uint32_t count) {
    // The post-decrement runs i from count - 1 down to 0, so a count of 0 writes nothing.
    for (uint32_t i = count; i-- > 0;) {
      byte_ = static_cast<uint8_t>((byte_ << 1) | ((value >> i) & 1));
      if (++filled_ == 8) store();
    }
  }
  // Pads a partial byte with one bits: 3 bits held become those 3 bits plus five ones. With
  // nothing held it writes no byte.
  void flush() {
    while (filled_ != 0) put(1, 1);
  }

 private:
  void store() {
    out_.push_back(byte_);
    // A stuffed zero after each 0xFF of coded data keeps a decoder from reading that byte as the
    // start of a marker; the pair counts as one data byte.
    if (byte_ == 0xFF) out_.push_back(0x00);
    byte_ = 0;
    filled_ = 0;
  }
  // Reference to the caller's vector, which must outlive the sink.
  std::vector<uint8_t>& out_;
  uint8_t byte_ = 0;
  uint32_t filled_ = 0;
};

// Table t: the 17 categories in an order rotated by 3t, fifteen codes of 4 bits and two of 6.
struct FixedTable {
  // Category values in code order, as the DHT segment lists them.
  uint8_t values[17];
  // code and length are indexed by category, not by position in values.
  uint32_t code[17];
  uint32_t length[17];
};

// Rank k in code order gets category (k + 3t) mod 17, so table 1 gives category 3 the first code.
// Ranks 0 to 14 take the 4-bit codes 0 to 14, and ranks 15 and 16 take 0b111100 and 0b111101. That
// is exactly what canonical assignment derives from 15 codes of length 4 and 2 of length 6, and it
// leaves 0b111110 and 0b111111 unused.
FixedTable fixedTable(uint32_t t) {
  FixedTable table{};
  for (uint32_t k = 0; k < 17; ++k) {
    const uint32_t s = (k + 3 * t) % 17;
    table.values[k] = static_cast<uint8_t>(s);
    table.length[s] = k < 15 ? 4 : 6;
    table.code[s] = k < 15 ? k : 0b111100 + (k - 15);
  }
  return table;
}

// a is the left neighbour, b the one above and c the one above-left. writeStream calls this only
// outside the first row of a restart interval and outside column 0.
int32_t prediction(uint32_t predictor, int32_t a, int32_t b, int32_t c) {
  switch (predictor) {
    case 1:
      return a;
    case 2:
      return b;
    case 3:
      return c;
    case 4:
      return a + b - c;
    case 5:
      return a + ((b - c) >> 1);
    case 6:
      return b + ((a - c) >> 1);
    default:
      // Predictor 7 and any other number average left and above.
      return (a + b) >> 1;
  }
}

// `samples` are interleaved by component and already multiples of 2^pointTransform.
std::vector<uint8_t> writeStream(const std::vector<uint16_t>& samples, const WriterOptions& o) {
  // The stream starts with SOI and goes on in this order: the optional extra segments, SOF3, the
  // tables, the optional DRI, one or more scans, then EOI.
  std::vector<uint8_t> s = {0xFF, 0xD8};
  // Big-endian 16-bit field, as every JPEG length and size is.
  auto put16 = [&](uint32_t v) {
    s.push_back(static_cast<uint8_t>(v >> 8));
    s.push_back(static_cast<uint8_t>(v));
  };
  if (o.extraSegments) {
    // APP0 with length 6: the two length bytes plus four payload bytes.
    s.insert(s.end(), {0xFF, 0xE0, 0x00, 0x06, 'J', 'F', 'I', 'F'});
    // COM with length 5: the two length bytes plus three characters.
    s.insert(s.end(), {0xFF, 0xFE, 0x00, 0x05, 'h', 'i', '!'});
    s.insert(s.end(), {0xFF, 0xFF, 0xFF, 0xEB, 0x00, 0x02});  // fill bytes, empty APP11
  }
  // SOF3 marks a lossless, Huffman-coded frame.
  s.insert(s.end(), {0xFF, 0xC3});
  // The frame length is 8 bytes of fixed fields plus 3 per component, so 14 for two components.
  put16(8 + 3 * o.components);
  s.push_back(static_cast<uint8_t>(o.precision));
  put16(o.height);
  put16(o.width);
  s.push_back(static_cast<uint8_t>(o.components));
  // Component ids start at 7, so they differ from indices. Each component has 1x1 sampling and
  // quantisation table 0.
  for (uint32_t c = 0; c < o.components; ++c)
    s.insert(s.end(), {static_cast<uint8_t>(c + 7), 0x11, 0});
  // There are at most four tables, and component c uses table c % tableCount both in the scan
  // header and in the coding.
  const uint32_t tableCount = std::min(o.components, 4u);
  // Each table body is 34 bytes: class 0 with id t in one byte, the 16 counts per length and the
  // 17 category values.
  auto tableBody = [&](uint32_t t) {
    const FixedTable table = fixedTable(t);
    s.push_back(static_cast<uint8_t>(t));
    for (uint32_t length = 1; length <= 16; ++length)
      s.push_back(length == 4 ? 15 : length == 6 ? 2 : 0);
    s.insert(s.end(), table.values, table.values + 17);
  };
  if (o.tablesInOneSegment) {
    s.insert(s.end(), {0xFF, 0xC4});
    // One segment length covers all the bodies: 2 + 34 per table.
    put16(2 + 34 * tableCount);
    for (uint32_t t = 0; t < tableCount; ++t) tableBody(t);
  } else {
    for (uint32_t t = 0; t < tableCount; ++t) {
      s.insert(s.end(), {0xFF, 0xC4});
      put16(2 + 34);
      tableBody(t);
    }
  }
  // The DRI interval counts MCUs. With 1x1 sampling each MCU is one position in a row, so
  // restartRows rows make restartRows * width MCUs, in interleaved and separate scans alike.
  if (o.restartRows != 0) {
    s.insert(s.end(), {0xFF, 0xDD, 0x00, 0x04});
    put16(o.restartRows * o.width);
  }
  // Each entry lists the component indices coded by one scan.
  std::vector<std::vector<uint32_t>> scans;
  if (o.separateScans) {
    for (uint32_t c = 0; c < o.components; ++c) scans.push_back({c});
  } else {
    scans.emplace_back();
    for (uint32_t c = 0; c < o.components; ++c) scans.back().push_back(c);
  }
  // The starting prediction is 2^(P - Pt - 1): precision 12 with point transform 2 gives 512.
  const int32_t initial = int32_t{1} << (o.precision - o.pointTransform - 1);
  for (const auto& scan : scans) {
    // A fill byte before the SOS marker, which a decoder has to skip.
    if (o.extraSegments) s.push_back(0xFF);
    s.insert(s.end(), {0xFF, 0xDA});
    // The SOS length is 6 plus 2 per component in the scan.
    put16(6 + 2 * static_cast<uint32_t>(scan.size()));
    s.push_back(static_cast<uint8_t>(scan.size()));
    for (uint32_t c : scan) {
      s.push_back(static_cast<uint8_t>(c + 7));
      // The DC table selector goes in the high nibble, and the AC selector is 0.
      s.push_back(static_cast<uint8_t>((c % tableCount) << 4));
    }
    // Ss carries the predictor and Se is 0. The low nibble of the last byte is the point
    // transform.
    s.insert(s.end(),
             {static_cast<uint8_t>(o.predictor), 0, static_cast<uint8_t>(o.pointTransform)});
    // A fresh sink for each scan. Its flush at the end of the scan empties it before the next
    // marker.
    BitSink bits(s);
    uint32_t restarts = 0;
    // Returns the sample of component c at (x, y) in the interleaved input, with the point
    // transform already removed.
    auto at = [&](uint32_t x, uint32_t y, uint32_t c) {
      return static_cast<int32_t>(samples[(std::size_t{y} * o.width + x) * o.components + c] >>
                                  o.pointTransform);
    };
    // Row where the current restart interval began; that row is predicted like the image's first
    // row.
    uint32_t intervalStart = 0;
    for (uint32_t y = 0; y < o.height; ++y) {
      // No marker goes before row 0. A marker goes before each later row that is a multiple of
      // restartRows.
      if (o.restartRows != 0 && y != 0 && y % o.restartRows == 0) {
        bits.flush();
        if (o.extraSegments) s.insert(s.end(), {0xFF, 0xFF});  // fill bytes
        // Restart markers run from RST0 to RST7 and wrap, so the ninth marker is RST0 again.
        s.insert(s.end(), {0xFF, static_cast<uint8_t>(0xD0 + (restarts++ & 7))});
        intervalStart = y;
      }
      for (uint32_t x = 0; x < o.width; ++x) {
        for (uint32_t c : scan) {
          int32_t p;
          // In the first row of an interval, the first column takes the starting value and the
          // others take the left neighbour.
          if (y == intervalStart) {
            p = x == 0 ? initial : at(x - 1, y, c);
          } else if (x == 0) {
            p = at(x, y - 1, c);
          } else {
            p = prediction(o.predictor, at(x - 1, y, c), at(x, y - 1, c), at(x - 1, y - 1, c));
          }
          // The difference is reduced modulo 2^16 and read as signed. At 16 bits, sample 0
          // predicted as 40000 gives -40000, which wraps to 25536.
          const int32_t d = static_cast<int16_t>(static_cast<uint16_t>(at(x, y, c) - p));
          const uint32_t magnitude = static_cast<uint32_t>(d < 0 ? -d : d);
          uint32_t category = 0;
          while ((magnitude >> category) != 0) ++category;
          const FixedTable table = fixedTable(c % tableCount);
          bits.put(table.code[category], table.length[category]);
          // Category 16 has no extra bits, because the difference is implied. A negative
          // difference is written as d - 1 in category bits: d = -5 in category 3 gives -6 & 7 =
          // 0b010, the complement of 0b101.
          if (category != 0 && category != 16) {
            bits.put(static_cast<uint32_t>(d < 0 ? d - 1 : d) & ((1u << category) - 1), category);
          }
        }
      }
    }
    // Pads the scan's last byte with ones before EOI or the next SOS.
    bits.flush();
  }
  // EOI ends the stream, so writeStream output always ends in 0xFF 0xD9.
  s.insert(s.end(), {0xFF, 0xD9});
  return s;
}

// Draws samples below 2^(precision - pointTransform), then shifts them left by the point transform
// so they are the multiples writeStream expects. The smooth form steps by 13 per pixel, wraps at
// the range, gives every component of a pixel the same base and changes only the two lowest bits.
std::vector<uint16_t> randomSamples(const WriterOptions& o, uint32_t seed, bool smooth) {
  std::mt19937 rng(seed);
  std::vector<uint16_t> samples(std::size_t{o.width} * o.height * o.components);
  const uint32_t maxValue = (1u << (o.precision - o.pointTransform)) - 1;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    uint32_t v = rng() % (maxValue + 1);
    if (smooth)
      v = static_cast<uint32_t>((i / o.components) * 13 % (maxValue + 1)) ^ (rng() & 3 & maxValue);
    samples[i] = static_cast<uint16_t>(std::min(v, maxValue) << o.pointTransform);
  }
  return samples;
}

// 7 shapes times 7 predictors times 4 variants gives 196 streams. Each must decode to its exact
// header fields and samples.
TEST(LosslessJpegDecoderTest, DecodesEveryPredictorAndFrameShape) {
  struct Shape {
    uint32_t precision, width, height, components;
  };
  // Each shape is precision, width, height and components. They include a one-pixel, a one-row, a
  // one-column and two four-component frames, and precisions from 2 to 16.
  const Shape shapes[] = {{8, 1, 1, 1},   {2, 5, 3, 1},  {16, 7, 5, 2}, {12, 1, 9, 3},
                          {10, 13, 1, 4}, {16, 9, 8, 4}, {14, 32, 6, 1}};
  int cases = 0;
  for (const Shape& shape : shapes) {
    for (uint32_t predictor = 1; predictor <= 7; ++predictor) {
      for (int variant = 0; variant < 4; ++variant) {
        WriterOptions o;
        o.precision = shape.precision;
        o.width = shape.width;
        o.height = shape.height;
        o.components = shape.components;
        o.predictor = predictor;
        // Variant 1 adds point transform 2 only above precision 4, so the 2-bit shape keeps
        // precision minus transform positive.
        o.pointTransform = variant == 1 && shape.precision > 4 ? 2 : 0;
        // Variant 2 restarts every row; variant 3 restarts every two rows and uses one scan per
        // component.
        o.restartRows = variant == 2 ? 1 : variant == 3 ? 2 : 0;
        o.separateScans = variant == 3;
        o.extraSegments = variant >= 2;
        o.tablesInOneSegment = variant == 1 || variant == 3;
        // Counting cases gives each stream its own seed. Variants 0 and 2 use smooth samples.
        const std::vector<uint16_t> samples = randomSamples(o, 100 + cases, variant % 2 == 0);
        const std::vector<uint8_t> stream = writeStream(samples, o);
        SCOPED_TRACE(::testing::Message()
                     << "P" << o.precision << " " << o.width << "x" << o.height << "x"
                     << o.components << " predictor " << predictor << " variant " << variant);
        LosslessImage image;
        ASSERT_EQ(decodeLosslessJpeg(stream.data(), stream.size(), image), DecodeStatus::Ok);
        EXPECT_EQ(image.width, o.width);
        EXPECT_EQ(image.height, o.height);
        EXPECT_EQ(image.components, o.components);
        EXPECT_EQ(image.precision, o.precision);
        EXPECT_EQ(image.predictor, predictor);
        // The expected samples are full-scale multiples of 2^pointTransform, so the decoder's
        // output must already have the transform undone.
        ASSERT_EQ(image.samples, samples);
        ++cases;
      }
    }
  }
}

TEST(LosslessJpegDecoderTest, PairDecodesExactlyAsTwoSingleDecodes) {
  // Streams of one shape (decoded side by side) with every pair of predictors, streams of other
  // shapes or layouts (decoded one after the other), and damaged ones: each result, status and
  // samples, must be what decodeLosslessJpeg gives for the stream alone.
  std::vector<std::vector<uint8_t>> streams;
  // Seven 12-bit, 37 x 9, two-component streams of one shape, one per predictor; predictor 3 also
  // carries the extra segments.
  for (uint32_t predictor = 1; predictor <= 7; ++predictor) {
    WriterOptions o;
    o.precision = 12;
    o.width = 37;
    o.height = 9;
    o.components = 2;
    o.predictor = predictor;
    o.extraSegments = predictor == 3;
    streams.push_back(writeStream(randomSamples(o, 500 + predictor, predictor % 2 == 0), o));
  }
  // Same size, other layouts: 16 bits with a restart every 2 rows, separate scans, point transform
  // 3, a height of 8, and one component 74 wide.
  WriterOptions other;
  other.precision = 16;
  other.width = 37;
  other.height = 9;
  other.components = 2;
  other.restartRows = 2;
  streams.push_back(writeStream(randomSamples(other, 600, false), other));
  other.restartRows = 0;
  other.separateScans = true;
  streams.push_back(writeStream(randomSamples(other, 601, true), other));
  other.separateScans = false;
  other.pointTransform = 3;
  streams.push_back(writeStream(randomSamples(other, 602, true), other));
  other.pointTransform = 0;
  other.height = 8;
  streams.push_back(writeStream(randomSamples(other, 603, false), other));
  other.components = 1;
  other.width = 74;
  other.height = 9;
  streams.push_back(writeStream(randomSamples(other, 604, false), other));
  {
    // After the scan, bytes no reader takes and then 0xFF 0xFF 0x00: a fill byte before a
    // stuffed zero, no marker (the stream ends there).
    std::vector<uint8_t> fill = streams[0];
    // The writer's streams end in EOI, so dropping two bytes removes exactly that marker.
    fill.resize(fill.size() - 2);  // without EOI
    fill.insert(fill.end(), 16, 0x00);
    fill.insert(fill.end(), {0xFF, 0xFF, 0x00});
    streams.push_back(fill);
  }
  // Index from which the damaged streams start; every stream before it is intact.
  const std::size_t whole = streams.size();
  // Only the first three streams get damaged copies.
  for (std::size_t k = 0; k < 3; ++k) {
    std::vector<uint8_t> cut = streams[k];
    // Two thirds of the length lands inside the entropy-coded data.
    cut.resize(cut.size() * 2 / 3);  // ends inside the scan
    streams.push_back(cut);
    std::vector<uint8_t> flipped = streams[k];
    // XOR with 0x5A changes four bits of the middle byte.
    flipped[flipped.size() / 2] ^= 0x5A;  // damaged entropy-coded data
    streams.push_back(flipped);
  }
  streams.push_back({});
  // There are 7 + 5 + 1 intact streams, 6 damaged ones and 1 empty one, 20 in all.
  ASSERT_GT(streams.size(), whole);

  // Every ordered pair, each stream with itself included, makes 400 pair decodes.
  for (std::size_t i = 0; i < streams.size(); ++i) {
    for (std::size_t j = 0; j < streams.size(); ++j) {
      SCOPED_TRACE(::testing::Message() << "streams " << i << " and " << j);
      const std::vector<uint8_t>& a = streams[i];
      const std::vector<uint8_t>& b = streams[j];
      LosslessImage singleA, singleB, pairA, pairB;
      const DecodeStatus wantA = decodeLosslessJpeg(a.data(), a.size(), singleA);
      const DecodeStatus wantB = decodeLosslessJpeg(b.data(), b.size(), singleB);
      DecodeStatus gotA = DecodeStatus::Ok, gotB = DecodeStatus::Ok;
      decodeLosslessJpegPair(a.data(), a.size(), b.data(), b.size(), pairA, pairB, gotA, gotB);
      ASSERT_EQ(gotA, wantA);
      ASSERT_EQ(gotB, wantB);
      // Samples are compared only where the single decode succeeded; statuses are compared in
      // every case.
      if (wantA == DecodeStatus::Ok) {
        EXPECT_EQ(pairA.samples, singleA.samples);
        EXPECT_EQ(pairA.predictor, singleA.predictor);
        EXPECT_EQ(pairA.width, singleA.width);
      }
      if (wantB == DecodeStatus::Ok) {
        EXPECT_EQ(pairB.samples, singleB.samples);
        EXPECT_EQ(pairB.height, singleB.height);
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Another encoder's streams

std::vector<uint8_t> readFile(const std::string& path) {
  // A file that cannot be opened yields an empty vector, which each test checks before use.
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

TEST(LosslessJpegDecoderTest, RefusesThePlaceholderTileOfATruncatedConverterOutput) {
  // The raw tile of this sample (SubIFD at 12060: offset 12494, 22 bytes) holds the text
  // "<Dummy raw image data>" instead of a stream.
  const std::vector<uint8_t> file =
      readFile(std::string(TAMZEL_SHARED_SAMPLES_DIR) + "/adobe-converter-canon350d-truncated.dng");
  TAMZEL_REQUIRE(!file.empty(), "sample not found");
  // Keeps the 22-byte read inside the file.
  ASSERT_LE(12494u + 22, file.size());
  LosslessImage image;
  // The tile's bytes do not begin with an SOI marker.
  EXPECT_EQ(decodeLosslessJpeg(file.data() + 12494, 22, image), DecodeStatus::BadMarker);
}

TEST(LosslessJpegDecoderTest, DecodesTheTilesOfAThirdPartyLinearRawDng) {
  // The main image of this sample (SubIFD at 6678, per `tiffdump -o 6678`) is 384 x 384
  // LinearRaw RGB in four 192 x 192 lossless JPEG tiles of 13933 bytes each.
  const std::vector<uint8_t> file =
      readFile(std::string(TAMZEL_SHARED_SAMPLES_DIR) + "/linear-raw-tiled-jpeg.dng");
  TAMZEL_REQUIRE(!file.empty(), "sample not found");
  // The tile offsets step by 13934, one byte more than each stream's length.
  const std::size_t offsets[] = {210864, 224798, 238732, 252666};
  for (std::size_t offset : offsets) {
    SCOPED_TRACE(offset);
    ASSERT_LE(offset + 13933, file.size());
    // Byte 3 of a stream is the code of the first marker after SOI, and 0xC3 is SOF3.
    ASSERT_EQ(file[offset + 3], 0xC3) << "not a lossless JPEG tile";
    LosslessImage image;
    ASSERT_EQ(decodeLosslessJpeg(file.data() + offset, 13933, image), DecodeStatus::Ok);
    EXPECT_EQ(image.width, 192u);
    EXPECT_EQ(image.height, 192u);
    EXPECT_EQ(image.components, 3u);
    EXPECT_EQ(image.precision, 8u);
    // The picture is flat: R, G, B = 63, 71, 205 everywhere. `dcraw -D -4` reports 3258, 4129
    // and 40009 for this file, which is what its LinearizationTable makes of 63, 71 and 205.
    std::size_t wrong = 0;
    // Samples are interleaved R, G, B for each pixel, hence the step of 3. wrong counts the pixels
    // that are off the flat colour.
    for (std::size_t i = 0; i < image.samples.size(); i += 3) {
      wrong += image.samples[i] != 63 || image.samples[i + 1] != 71 || image.samples[i + 2] != 205;
    }
    EXPECT_EQ(wrong, 0u);
    // Every cut of the stream before its EOI is refused.
    for (std::size_t cut = 0; cut + 2 < 13933; cut += 97) {
      LosslessImage partial;
      EXPECT_NE(decodeLosslessJpeg(file.data() + offset, cut, partial), DecodeStatus::Ok) << cut;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Rejection

std::vector<uint8_t> validTileStream() {
  // An 8 x 4 12-bit tile from the library's own encoder; its stream describes 4 x 4 positions of 2
  // components.
  testing::EncoderRig rig;
  rig.load(testing::makeTile(8, 4, 12, testing::Pattern::SmoothNoise, 3));
  return rig.encode(12);
}

TEST(LosslessJpegDecoderTest, EveryTruncationIsReportedAsTruncated) {
  // Two streams: the encoder's tile, and a writer stream 6 x 5 with 2 components, predictor 7 and
  // a restart every 2 rows.
  for (const std::vector<uint8_t>& stream :
       {validTileStream(), writeStream(randomSamples(WriterOptions{8, 6, 5, 2, 7, 0, 2}, 1, false),
                                       WriterOptions{8, 6, 5, 2, 7, 0, 2})}) {
    std::size_t eoiEnd = stream.size();
    // The encoder's output may carry a pad byte after EOI; eoiEnd then stops right after 0xFF
    // 0xD9.
    if (stream[eoiEnd - 1] == 0x00) --eoiEnd;  // the pad byte is not part of the stream
    // Every strict prefix, from empty up to one byte short of the end of EOI, must be reported as
    // Truncated and not as some other error.
    for (std::size_t cut = 0; cut < eoiEnd; ++cut) {
      LosslessImage image;
      EXPECT_EQ(decodeLosslessJpeg(stream.data(), cut, image), DecodeStatus::Truncated)
          << "cut at " << cut << " of " << eoiEnd;
    }
    LosslessImage image;
    EXPECT_EQ(decodeLosslessJpeg(stream.data(), eoiEnd, image), DecodeStatus::Ok);
  }
}

TEST(LosslessJpegDecoderTest, RejectsMalformedStreams) {
  // Each case edits a copy of this stream. Its fixed offsets assume SOI at 0, the SOF3 marker at
  // 2, the length at 4, precision at 6, height at 7, width at 9, the component count at 11, and 3
  // bytes per component from 12.
  const std::vector<uint8_t> valid = validTileStream();
  // The edits treat table0 as the position of the first DHT marker, sos as the position of the SOS
  // marker and scan as the first entropy-coded byte.
  const auto layout = testing::parseLayout(valid);
  using Edit = void (*)(std::vector<uint8_t>&, const testing::StreamLayout&);
  struct Case {
    const char* what;
    Edit edit;
    DecodeStatus expected;
  };
  // Each case names the damage, applies it and gives the status that damage must produce.
  const Case cases[] = {
      {"no SOI", [](auto& s, const auto&) { s[1] = 0xD9; }, DecodeStatus::BadMarker},
      {"garbage instead of a marker", [](auto& s, const auto&) { s[2] = 0x12; },
       DecodeStatus::BadMarker},
      {"baseline frame", [](auto& s, const auto&) { s[3] = 0xC0; }, DecodeStatus::Unsupported},
      {"progressive frame", [](auto& s, const auto&) { s[3] = 0xC2; }, DecodeStatus::Unsupported},
      {"arithmetic lossless frame", [](auto& s, const auto&) { s[3] = 0xCB; },
       DecodeStatus::Unsupported},
      {"precision 1", [](auto& s, const auto&) { s[6] = 1; }, DecodeStatus::Unsupported},
      {"precision 17", [](auto& s, const auto&) { s[6] = 17; }, DecodeStatus::Unsupported},
      {"height 0 (DNL)", [](auto& s, const auto&) { s[7] = s[8] = 0; }, DecodeStatus::Unsupported},
      {"width 0", [](auto& s, const auto&) { s[9] = s[10] = 0; }, DecodeStatus::BadData},
      {"no components", [](auto& s, const auto&) { s[11] = 0; }, DecodeStatus::BadData},
      {"five components", [](auto& s, const auto&) { s[11] = 5; }, DecodeStatus::Unsupported},
      {"frame length off", [](auto& s, const auto&) { s[5] = 0x0F; }, DecodeStatus::BadMarker},
      {"2x1 sampling", [](auto& s, const auto&) { s[13] = 0x21; }, DecodeStatus::Unsupported},
      {"duplicate component id", [](auto& s, const auto&) { s[15] = 0x00; }, DecodeStatus::BadData},
      {"segment length 1",
       [](auto& s, const auto&) {
         // A length of 1 is shorter than the two length bytes themselves.
         s[4] = 0;
         s[5] = 1;
       },
       DecodeStatus::BadMarker},
      {"segment longer than the stream", [](auto& s, const auto&) { s[4] = 0xFF; },
       DecodeStatus::Truncated},
      {"three codes of length 1", [](auto& s, const auto& l) { s[l.table0 + 5] = 3; },
       DecodeStatus::BadHuffman},
      {"table class 2", [](auto& s, const auto& l) { s[l.table0 + 4] = 0x20; },
       DecodeStatus::BadHuffman},
      {"table id 4", [](auto& s, const auto& l) { s[l.table0 + 4] = 0x04; },
       DecodeStatus::BadHuffman},
      {"table counts beyond the segment", [](auto& s, const auto& l) { s[l.table0 + 20] = 9; },
       DecodeStatus::BadHuffman},
      {"scan uses an undefined table", [](auto& s, const auto& l) { s[l.sos + 8] = 0x30; },
       DecodeStatus::BadHuffman},
      {"scan names an unknown component", [](auto& s, const auto& l) { s[l.sos + 7] = 9; },
       DecodeStatus::BadData},
      {"scan names a component twice", [](auto& s, const auto& l) { s[l.sos + 7] = 0; },
       DecodeStatus::BadData},
      {"predictor 0", [](auto& s, const auto& l) { s[l.sos + 9] = 0; }, DecodeStatus::Unsupported},
      {"predictor 8", [](auto& s, const auto& l) { s[l.sos + 9] = 8; }, DecodeStatus::BadData},
      {"successive approximation", [](auto& s, const auto& l) { s[l.sos + 11] = 0x10; },
       DecodeStatus::BadData},
      {"point transform as large as the precision",
       [](auto& s, const auto& l) { s[l.sos + 11] = 12; }, DecodeStatus::BadData},
      {"restart marker outside a scan",
       [](auto& s, const auto& l) {
         // RST0 placed between the headers, where no scan is open.
         s.insert(s.begin() + l.sos, {0xFF, 0xD0});
       },
       DecodeStatus::BadMarker},
      {"second SOI",
       [](auto& s, const auto& l) {
         s.insert(s.begin() + l.sos, {0xFF, 0xD8});
       },
       DecodeStatus::BadMarker},
      {"second frame",
       [](auto& s, const auto& l) {
         // Bytes 2 to 17 are the whole SOF3 segment, marker plus its 14-byte body; the segment is
         // repeated just before the scan.
         std::vector<uint8_t> frame(s.begin() + 2, s.begin() + 18);
         s.insert(s.begin() + l.sos, frame.begin(), frame.end());
       },
       DecodeStatus::BadMarker},
      {"EOI before the scan",
       [](auto& s, const auto& l) {
         // EOI arrives before any scan, so no sample has been decoded.
         s.insert(s.begin() + l.sos, {0xFF, 0xD9});
       },
       DecodeStatus::BadData},
      {"scan before the frame",
       [](auto& s, const auto& l) {
         // The SOS header, from the marker to the first coded byte, is copied to right after SOI.
         std::vector<uint8_t> sos(s.begin() + l.sos, s.begin() + l.scan);
         s.insert(s.begin() + 2, sos.begin(), sos.end());
       },
       DecodeStatus::BadMarker},
      {"restart interval not whole rows",
       [](auto& s, const auto& l) {
         // An interval of 3 MCUs with 4 positions per row ends in the middle of a row.
         s.insert(s.begin() + l.sos, {0xFF, 0xDD, 0, 4, 0, 3});
       },
       DecodeStatus::Unsupported},
      {"restart interval without restart markers",
       [](auto& s, const auto& l) {
         // An interval of one row, 4 MCUs, while the coded data has no RST markers.
         s.insert(s.begin() + l.sos, {0xFF, 0xDD, 0, 4, 0, 4});
       },
       DecodeStatus::BadMarker},
      {"scan data of unassigned codes",
       [](auto& s, const auto& l) {
         // All ones is the code the encoder keeps free.
         for (std::size_t i = l.scan; i + 4 < s.size(); i += 2) {
           // Each 0xFF 0x00 pair reads as eight one bits, so the data becomes a run of ones. The
           // loop stops four bytes short of the end, so EOI survives.
           s[i] = 0xFF;
           s[i + 1] = 0x00;
         }
       },
       DecodeStatus::BadData},
      {"scan ends early at EOI",
       [](auto& s, const auto& l) { s.erase(s.begin() + l.scan + 4, s.end() - 4); },
       DecodeStatus::BadData},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> stream = valid;
    c.edit(stream, layout);
    LosslessImage image;
    // On failure the stream is decoded again and its status is printed by name.
    EXPECT_EQ(decodeLosslessJpeg(stream.data(), stream.size(), image), c.expected)
        << describeDecodeStatus(decodeLosslessJpeg(stream.data(), stream.size(), image));
  }
}

TEST(LosslessJpegDecoderTest, WrongRestartMarkerNumberIsRefused) {
  // 4 x 4, one component, predictor 1 and a restart every row, so RST0, RST1 and RST2 come before
  // rows 1, 2 and 3.
  WriterOptions o{8, 4, 4, 1, 1, 0, 1};
  std::vector<uint8_t> stream = writeStream(randomSamples(o, 9, true), o);
  // Turn RST1 (the second restart marker) into RST2.
  int seen = 0;
  for (std::size_t i = 0; i + 1 < stream.size(); ++i) {
    // In the writer's coded data 0xFF is always followed by a stuffed 0x00, so only real restart
    // markers match. seen++ == 1 is true at the second one.
    if (stream[i] == 0xFF && stream[i + 1] >= 0xD0 && stream[i + 1] <= 0xD7 && seen++ == 1) {
      stream[i + 1] = 0xD2;
      break;
    }
  }
  // seen equals 2 only if the loop stopped at the second marker.
  ASSERT_EQ(seen, 2);
  LosslessImage image;
  EXPECT_EQ(decodeLosslessJpeg(stream.data(), stream.size(), image), DecodeStatus::BadMarker);
}

TEST(LosslessJpegDecoderTest, SampleLimitBoundsTheAllocation) {
  std::vector<uint8_t> stream = validTileStream();  // 4 x 4 entries, 2 components
  LosslessImage image;
  // The limit counts samples: 4 x 4 x 2 = 32 fits and 31 does not.
  EXPECT_EQ(decodeLosslessJpeg(stream.data(), stream.size(), image, 32), DecodeStatus::Ok);
  EXPECT_EQ(decodeLosslessJpeg(stream.data(), stream.size(), image, 31), DecodeStatus::TooLarge);
  // A size refused over the limit leaves no samples behind.
  EXPECT_TRUE(image.samples.empty());

  // 65535 x 65535 x 2 against the default limit, and against no limit at all: the short scan
  // cannot hold that many samples, so nothing of that size is allocated.
  stream[7] = stream[8] = stream[9] = stream[10] = 0xFF;
  // Height and width are both 65535, and the default limit refuses that size.
  EXPECT_EQ(decodeLosslessJpeg(stream.data(), stream.size(), image), DecodeStatus::TooLarge);
  // With no limit the size passes, and the short scan runs out first, giving Truncated.
  EXPECT_EQ(decodeLosslessJpeg(stream.data(), stream.size(), image, SIZE_MAX),
            DecodeStatus::Truncated);
  EXPECT_TRUE(image.samples.empty());
}

TEST(LosslessJpegDecoderTest, OverSubscribedCodeIsRefused) {
  // 4 x 4, one component, predictor 1; the other fields keep their defaults.
  WriterOptions o{8, 4, 4, 1, 1};
  std::vector<uint8_t> stream = writeStream(randomSamples(o, 2, false), o);
  // The table's counts sit after SOI (2) and the frame segment (2 + 11), behind the DHT
  // marker, length and class byte. 15 codes of 4 bits and 2 of 6 become 16 and 1: the same
  // number of values, but more codes than the bits can hold.
  const std::size_t counts = 2 + 13 + 5;
  // Byte counts + n holds the number of codes that are n + 1 bits long.
  ASSERT_EQ(stream[counts + 3], 15);
  ASSERT_EQ(stream[counts + 5], 2);
  LosslessImage image;
  ASSERT_EQ(decodeLosslessJpeg(stream.data(), stream.size(), image), DecodeStatus::Ok);
  // Sixteen 4-bit codes fill the whole 4-bit space, 16/16, so the 6-bit code would need 1/64 more
  // than exists.
  stream[counts + 3] = 16;
  stream[counts + 5] = 1;
  EXPECT_EQ(decodeLosslessJpeg(stream.data(), stream.size(), image), DecodeStatus::BadHuffman);
}

// A short code whose symbol is no category (17 here) sends the side-by-side decoder to its
// search for long codes, which must find the code where it is and refuse it, as a decode alone
// does, never look up a symbol before the table (caught by UndefinedBehaviorSanitizer's bounds
// check).
TEST(LosslessJpegDecoderTest, PairRefusesAShortCodeOfNoCategoryAsASingleDecodeDoes) {
  const std::vector<uint8_t> stream = {
      0xff, 0xd8, 0xff, 0xc3, 0x00, 0x0e, 0x10, 0x00, 0x04, 0x00, 0x08, 0x02, 0x00, 0x11, 0x00,
      0x01, 0x11, 0x00, 0xff, 0xc4, 0x00, 0x18, 0x00, 0x01, 0x01, 0x01, 0x01, 0x01, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0f, 0x0e, 0x0d, 0x0c, 0x0a, 0xff,
      0xc4, 0x00, 0x19, 0x01, 0x01, 0x01, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x01, 0x00, 0x00, 0x00, 0x00, 0x31, 0x0e, 0x0b, 0x0c, 0x0d, 0x09, 0xff, 0xda, 0x00, 0x0a,
      0x02, 0x00, 0x00, 0x01, 0x10, 0x01, 0x00, 0x00, 0xf1, 0xad, 0x3f, 0xad, 0x1e, 0xdb, 0x3c,
      0x0a, 0xff, 0xc4, 0x00, 0x19, 0x01, 0x01, 0x01, 0x00, 0x03, 0x01, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x3f, 0xad, 0x1e, 0x23, 0xc3, 0x19, 0xda, 0x0e, 0x6a, 0xed, 0x61, 0x69,
      0xb6, 0x77, 0x91, 0x2c, 0x53, 0x97, 0x64, 0xfc, 0x2c, 0x1d, 0x13, 0xb5, 0x47, 0x36, 0x7c,
      0xd7, 0x99, 0xfb, 0x0d, 0x2d, 0x17, 0xa8, 0xa7, 0xa5, 0xa7, 0xa7, 0xa7, 0xa7, 0xa7, 0xa7,
      0xa7, 0xa7, 0xa7, 0xa7, 0xa7, 0xa7, 0xa7, 0xa7, 0xa7, 0xa7, 0xa7, 0xa7, 0xa7, 0xa7, 0xd9,
  };
  // The same bytes go to the single decoder and to both halves of the pair.
  LosslessImage alone, pairA, pairB;
  const DecodeStatus single = decodeLosslessJpeg(stream.data(), stream.size(), alone);
  DecodeStatus a = DecodeStatus::Ok, b = DecodeStatus::Ok;
  decodeLosslessJpegPair(stream.data(), stream.size(), stream.data(), stream.size(), pairA, pairB,
                         a, b);
  // The stream must fail on its own, and each half of the pair must fail with that same status.
  EXPECT_NE(single, DecodeStatus::Ok);
  EXPECT_EQ(a, single);
  EXPECT_EQ(b, single);
}

}  // namespace
}  // namespace tamzel

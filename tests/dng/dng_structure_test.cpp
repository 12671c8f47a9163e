// The structure reader: which files it accepts, what it reports about them, and the reason it
// gives for every kind of file it refuses.
#include <gtest/gtest.h>

#include <functional>

#include "dng/dng.h"
#include "support/dng_writer.h"
#include "tiff_inspect.h"

namespace tamzel {
namespace {

using testing::FixtureLayout;
using testing::FixtureOptions;
using testing::SamplePattern;

// Holds the three outputs of one readDngStructure call, so a test can still check them after
// readBytes has released the buffer they were read from.
struct Read {
  DngVerdict verdict;
  DngStructure structure;
  RawImageInfo info;
};

// Reads from an exactly sized heap copy, so a read past the end is caught by AddressSanitizer.
Read readBytes(const std::vector<uint8_t>& bytes) {
  Read r;
  std::vector<uint8_t> copy(bytes);
  // An empty input is passed as a null pointer with size 0, not as data() of an empty vector, so
  // the reader is tested on no data at all. The HeaderMustBeTiff cases expect NotTiff for it.
  r.verdict =
      readDngStructure(copy.empty() ? nullptr : copy.data(), copy.size(), r.structure, r.info);
  // The structure's base viewed the freed copy; replacing it with a default ByteView means no test
  // can reach those bytes through the returned structure.
  r.structure.base = ByteView();  // the copy is gone
  return r;
}

// Builds a gradient image at the options' width, height and depth and writes a DNG around it. The
// writer always needs a layout to fill, so a local one takes it when the caller passes none.
std::vector<uint8_t> fixture(const FixtureOptions& options, FixtureLayout* layout = nullptr) {
  FixtureLayout unused;
  auto samples = testing::makeSamples(options.width, options.height, options.bitsPerSample,
                                      SamplePattern::Gradient);
  return testing::writeFixtureDng(options, samples, layout ? *layout : unused);
}

// For tests that need only the verdict and the reported fields, not the writer's offsets.
Read readFixture(const FixtureOptions& options) {
  return readBytes(fixture(options));
}

TEST(DngStructure, AcceptsEveryDepthOrderArrangementAndStripCount) {
  // Four depths, two byte orders, two placements of the raw image and two strip settings: 32
  // files, each of which must be accepted with the same reported geometry.
  for (uint16_t bits : {8, 12, 14, 16}) {
    for (bool big : {false, true}) {
      for (bool sub : {false, true}) {
        // With 5 rows per strip the 26 rows fill five strips of 5 rows and a last strip of 1 row,
        // so an uneven last strip is covered.
        for (uint32_t rowsPerStrip : {0u, 5u}) {
          FixtureOptions options;
          options.width = 64;
          options.height = 26;
          options.bitsPerSample = bits;
          options.bigEndian = big;
          options.rawInSubIfd = sub;
          options.rowsPerStrip = rowsPerStrip;
          options.withGps = true;
          options.withInterop = true;
          SCOPED_TRACE(::testing::Message() << bits << " bits, big " << big << ", sub " << sub
                                            << ", rows/strip " << rowsPerStrip);
          FixtureLayout layout;
          Read r = readBytes(fixture(options, &layout));
          ASSERT_EQ(r.verdict, DngVerdict::Recompressible);
          EXPECT_EQ(r.info.width, 64u);
          EXPECT_EQ(r.info.height, 26u);
          EXPECT_EQ(r.info.bitsPerSample, bits);
          EXPECT_EQ(r.info.compression, 1);
          EXPECT_EQ(r.info.photometric, 32803);
          EXPECT_EQ(r.info.samplesPerPixel, 1);
          EXPECT_EQ(r.info.firstStripOffset, layout.firstStripOffset);
          // Samples are packed with no row padding: 64 × 26 × 14 / 8 = 2912 bytes at 14 bits, 3328
          // at 16.
          EXPECT_EQ(r.info.stripBytes, 64u * 26 * bits / 8);
          // The raw image is in IFD0 exactly when the writer did not move it into a SubIFD.
          EXPECT_EQ(r.info.rawIsIfd0, !sub);
          EXPECT_EQ(r.structure.byteOrder.littleEndian, !big);
          // rawIfd and ifd0 are indexes into the walked IFD list; their offsets must match where
          // the writer actually put those IFDs.
          EXPECT_EQ(r.structure.ifds[r.info.rawIfd].offset, layout.rawIfdOffset);
          EXPECT_EQ(r.structure.ifds[r.info.ifd0].offset, layout.ifd0Offset);
          // IFD0 is marked topLevel in every arrangement, whether it holds the raw image or its
          // preview.
          EXPECT_TRUE(r.structure.ifds[r.info.ifd0].topLevel);
        }
      }
    }
  }
}

TEST(DngStructure, BigEndianSubIfdTreesWalkLikeTheirLittleEndianTwins) {
  // With 2 previews the walk finds IFD0, the raw SubIFD and two preview SubIFDs: 2 + previews
  // IFDs.
  for (uint32_t previews : {0u, 2u}) {  // one SubIFD, or three given as an array
    Read walked[2];
    for (bool big : {false, true}) {
      FixtureOptions options;
      options.rawInSubIfd = true;
      options.previewSubIfds = previews;
      options.bigEndian = big;
      // Indexed by the bool: slot 0 holds the little-endian read, slot 1 the big-endian one.
      walked[big] = readFixture(options);
      ASSERT_EQ(walked[big].verdict, DngVerdict::Recompressible);
    }
    const Read& le = walked[0];
    const Read& be = walked[1];
    ASSERT_EQ(le.structure.ifdCount, 2 + previews);
    ASSERT_EQ(be.structure.ifdCount, le.structure.ifdCount);
    // Byte order must change nothing about the walk: the same IFDs at the same offsets, in the
    // same order and with the same entries.
    for (uint32_t i = 0; i < le.structure.ifdCount; ++i) {
      EXPECT_EQ(be.structure.ifds[i].offset, le.structure.ifds[i].offset);
      EXPECT_EQ(be.structure.ifds[i].newSubfileType, le.structure.ifds[i].newSubfileType);
      EXPECT_EQ(be.structure.ifds[i].entryCount, le.structure.ifds[i].entryCount);
      // Only IFD0, the first recorded, is top level; every SubIFD is not.
      EXPECT_EQ(be.structure.ifds[i].topLevel, i == 0);
    }
    EXPECT_EQ(be.info.rawIfd, 1u);  // recorded after IFD0, before the previews
    EXPECT_EQ(be.info.firstStripOffset, le.info.firstStripOffset);
    EXPECT_EQ(be.info.stripBytes, le.info.stripBytes);
  }
}

// The walk holds at most 16 IFDs: 14 previews plus IFD0 and the raw SubIFD fill it, and one more
// preview makes the tree refused.
TEST(DngStructure, SixteenImageIfdsAreWalkedSeventeenAreNot) {
  FixtureOptions options;
  options.rawInSubIfd = true;
  options.previewSubIfds = 14;  // IFD0 + raw + 14
  Read r = readFixture(options);
  ASSERT_EQ(r.verdict, DngVerdict::Recompressible);
  EXPECT_EQ(r.structure.ifdCount, 16u);
  options.previewSubIfds = 15;
  EXPECT_EQ(readFixture(options).verdict, DngVerdict::BadIfdTree);
}

TEST(DngStructure, LaterOfTwoMainImagesIsTheRawImage) {
  // IFD0's preview marked as a main image: the raw SubIFD, found later, is still chosen.
  FixtureOptions options;
  options.rawInSubIfd = true;
  options.ifd0Tags = {testing::longTag(254, {0})};
  Read r = readFixture(options);
  ASSERT_EQ(r.verdict, DngVerdict::Recompressible);
  // Walk index 1 is the raw SubIFD; IFD0 at index 0 was also a main image but was recorded first.
  EXPECT_EQ(r.info.rawIfd, 1u);
  EXPECT_FALSE(r.info.rawIsIfd0);

  // A preview SubIFD marked as a main image comes after the raw image and is chosen: it is RGB.
  FixtureOptions later;
  later.rawInSubIfd = true;
  later.previewSubIfds = 1;
  later.previewTags = {testing::longTag(254, {0})};
  r = readFixture(later);
  // The later main image wins even though it is not CFA data, so the file is refused as NotCfa
  // rather than as having several raw images.
  EXPECT_EQ(r.verdict, DngVerdict::NotCfa);
  EXPECT_EQ(r.info.rawIfd, 2u);
}

// Strip layouts that must be accepted, each in both byte orders, with the reported strip bytes
// checked against the image size plus any bytes the writer adds after it.
TEST(DngStructure, StripVariantsThatAreAccepted) {
  struct Case {
    const char* name;
    std::function<void(FixtureOptions&)> edit;
    // Bytes the writer adds beyond the image data, which the reported strip length must include.
    uint32_t extraBytes;
  };
  const Case cases[] = {
      {"short byte counts, many strips",
       [](FixtureOptions& s) {
         s.rowsPerStrip = 3;
         s.stripByteCountsShort = true;
       },
       0},
      {"short offsets, two strips in the value field",
       [](FixtureOptions& s) {
         // 16 rows per strip makes 32 / 16 = 2 strips; two SHORT offsets fit in the 4-byte value
         // field instead of being stored elsewhere.
         s.rowsPerStrip = 16;
         s.stripOffsetsShort = true;
         s.stripByteCountsShort = true;
       },
       0},
      {"short offsets, many strips",
       [](FixtureOptions& s) {
         s.rowsPerStrip = 4;
         s.stripOffsetsShort = true;
       },
       0},
      {"one short strip offset", [](FixtureOptions& s) { s.stripOffsetsShort = true; }, 0},
      {"unsigned samples, most significant bit first, said so",
       [](FixtureOptions& s) {
         // SampleFormat 1 and FillOrder 1 written explicitly, the same values a reader assumes
         // when they are missing.
         s.rawIfdTags = {testing::shortTag(339, {1}), testing::shortTag(266, {1})};
       },
       0},
      {"extra bytes after the image", [](FixtureOptions& s) { s.extraStripBytes = 100; }, 100},
      {"extra bytes, many strips",
       [](FixtureOptions& s) {
         s.rowsPerStrip = 7;
         s.extraStripBytes = 3;
       },
       3},
  };
  for (bool big : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      FixtureOptions options;
      options.bigEndian = big;
      c.edit(options);
      FixtureLayout layout;
      Read r = readBytes(fixture(options, &layout));
      ASSERT_EQ(r.verdict, DngVerdict::Recompressible);
      // The default fixture is 64 × 32 samples of 2 bytes, 4096 bytes; with extra bytes of 100 the
      // expected length is 4196.
      EXPECT_EQ(r.info.stripBytes, 64u * 32 * 2 + c.extraBytes);
      EXPECT_EQ(r.info.firstStripOffset, layout.firstStripOffset);
    }
  }
}

TEST(DngStructure, CfaPatternsOfTheirPlaneColoursAreAccepted) {
  struct Case {
    const char* name;
    std::vector<uint64_t> pattern;
    // Each CFAPattern value must be one of these plane colours; an empty list drops the tag, and
    // the reader then allows only 0, 1 and 2.
    std::vector<uint64_t> planes;  // empty: no CFAPlaneColor (red, green, blue)
  };
  const Case cases[] = {
      {"RGGB, no CFAPlaneColor", {0, 1, 1, 2}, {}},
      {"BGGR", {2, 1, 1, 0}, {0, 1, 2}},
      {"four colours, RGBE", {0, 1, 3, 2}, {0, 1, 2, 3}},
      {"four colours, CYGM", {3, 5, 1, 4}, {3, 4, 5, 1}},
  };
  for (bool big : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      FixtureOptions options;
      options.bigEndian = big;
      // Type 1 is BYTE, the type of CFAPattern's values.
      options.rawIfdTags = {testing::ExtraTag{33422, 1, c.pattern}};
      if (c.planes.empty()) {
        options.dropRawIfdTags = {50710};
      } else {
        options.rawIfdTags.push_back(testing::ExtraTag{50710, 1, c.planes});
      }
      Read r = readFixture(options);
      EXPECT_EQ(r.verdict, DngVerdict::Recompressible) << describeVerdict(r.verdict, r.info);
    }
  }
}

// Each case sets the expected verdict, the reported compression, whether the tag was missing, and
// for refusals the exact reason text.
TEST(DngStructure, AMissingCompressionTagIsTiffsDefaultUncompressed) {
  // TIFF's default for a missing Compression is 1. Only the raw IFD's own entry counts: IFD0's,
  // in front of a raw SubIFD, is its preview's.
  using testing::longTag;
  using testing::shortTag;
  struct Case {
    const char* name;
    std::function<void(FixtureOptions&)> edit;
    DngVerdict verdict;
    uint16_t compression;
    bool missing;
    const char* reason;  // describeVerdict's, for a refusal
  };
  const Case cases[] = {
      {"Compression 1", [](FixtureOptions&) {}, DngVerdict::Recompressible, 1, false, ""},
      {"no Compression tag", [](FixtureOptions& s) { s.dropRawIfdTags = {259}; },
       DngVerdict::Recompressible, 1, true, ""},
      {"no Compression tag, many strips",
       [](FixtureOptions& s) {
         s.dropRawIfdTags = {259};
         s.rowsPerStrip = 5;
       },
       DngVerdict::Recompressible, 1, true, ""},
      {"no Compression tag in the raw SubIFD",
       [](FixtureOptions& s) {
         s.rawInSubIfd = true;
         s.dropRawIfdTags = {259};
       },
       DngVerdict::Recompressible, 1, true, ""},
      {"no Compression tag in the raw SubIFD, IFD0's preview compressed",
       [](FixtureOptions& s) {
         s.rawInSubIfd = true;
         s.dropRawIfdTags = {259};
         // Compression 7 in IFD0 belongs to its preview, so it must not make the raw SubIFD look
         // compressed.
         s.ifd0Tags = {shortTag(259, {7})};
       },
       DngVerdict::Recompressible, 1, true, ""},
      {"no Compression tag in IFD0's preview, raw SubIFD compressed",
       [](FixtureOptions& s) {
         s.rawInSubIfd = true;
         s.dropIfd0Tags = {259};
         // The reverse case: IFD0's missing tag must not hide the raw SubIFD's own Compression 7.
         s.rawIfdTags = {shortTag(259, {7})};
       },
       DngVerdict::Compressed, 7, false, "already compressed: lossless JPEG"},
      {"no Compression tag, tiled",
       [](FixtureOptions& s) {
         s.dropRawIfdTags = {259};
         // A missing Compression is reported as 1 even for a refused tiled image, and the reason
         // text says "uncompressed".
         s.rawIfdTags = {longTag(322, {32})};
       },
       DngVerdict::AlreadyTiled, 1, true, "raw image is tiled (uncompressed)"},
      {"no Compression tag, LinearRaw",
       [](FixtureOptions& s) {
         s.dropRawIfdTags = {259};
         s.rawIfdTags = {shortTag(262, {34892})};
       },
       DngVerdict::NotCfa, 1, true, "raw image is LinearRaw, not colour filter array data"},
      {"Compression 0", [](FixtureOptions& s) { s.rawIfdTags = {shortTag(259, {0})}; },
       DngVerdict::Compressed, 0, false, "raw image has Compression 0, which names no compression"},
      {"Compression 0, tiled",
       [](FixtureOptions& s) {
         // Both tags are present, so compressionMissing stays false and the text names Compression
         // 0.
         s.rawIfdTags = {longTag(259, {0}), longTag(322, {32})};
       },
       DngVerdict::AlreadyTiled, 0, false,
       "raw image is tiled (Compression 0, which names no compression)"},
  };
  for (bool big : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << (big ? ", big-endian" : ""));
      FixtureOptions options;
      options.bigEndian = big;
      c.edit(options);
      FixtureLayout layout;
      Read r = readBytes(fixture(options, &layout));
      // ASSERT stops this case on a wrong verdict, so the reported fields below are checked only
      // when the file was judged as expected.
      ASSERT_EQ(r.verdict, c.verdict) << describeVerdict(r.verdict, r.info);
      EXPECT_EQ(r.info.compression, c.compression);
      EXPECT_EQ(r.info.compressionMissing, c.missing);
      // Strip figures are only checked for accepted files; for refusals, the reason text is
      // checked instead.
      if (c.verdict == DngVerdict::Recompressible) {
        EXPECT_EQ(r.info.firstStripOffset, layout.firstStripOffset);
        EXPECT_EQ(r.info.stripBytes, 64u * 32 * 2);
      } else {
        EXPECT_EQ(describeVerdict(r.verdict, r.info), c.reason);
      }
    }
  }
}

// Four rows are the minimum: 4 is accepted and 3 refused as TooFewRows.
TEST(DngStructure, HeightFourIsTheSmallestAccepted) {
  FixtureOptions options;
  options.height = 4;
  EXPECT_EQ(readFixture(options).verdict, DngVerdict::Recompressible);
  options.height = 3;
  EXPECT_EQ(readFixture(options).verdict, DngVerdict::TooFewRows);
}

// Files that are refused, and the reason the reader gives.
struct Refusal {
  // Also names the generated test case, after the characters that gtest does not allow have been
  // replaced.
  const char* name;
  std::function<void(FixtureOptions&)> edit;
  // The verdict expected in both byte orders.
  DngVerdict verdict;
};

// Lets gtest print a failing parameter by its name instead of dumping the struct's bytes, which
// include a std::function.
void PrintTo(const Refusal& refusal, std::ostream* os) {
  *os << refusal.name;
}

class DngStructureRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(DngStructureRefusal, GivesTheReason) {
  // Each refusal must come out the same in both byte orders; the message carries the reader's own
  // reason for the verdict.
  for (bool big : {false, true}) {
    FixtureOptions options;
    options.bigEndian = big;
    GetParam().edit(options);
    Read r = readFixture(options);
    EXPECT_EQ(r.verdict, GetParam().verdict)
        << (big ? "big-endian" : "little-endian") << ": " << describeVerdict(r.verdict, r.info);
  }
}

// The tags that make a preview IFD a second CFA raw image marked as the main image.
std::vector<testing::ExtraTag> secondCfaImage() {
  using testing::longTag;
  using testing::shortTag;
  // NewSubfileType 0 (main image), 8 bits, CFA photometric 32803 and one sample per pixel.
  return {longTag(254, {0}), shortTag(258, {8}), shortTag(262, {32803}), shortTag(277, {1})};
}

std::vector<Refusal> refusals() {
  using testing::longTag;
  using testing::shortTag;
  return {
      {"IFD0 without NewSubfileType", [](FixtureOptions& s) { s.dropIfd0Tags = {254}; },
       DngVerdict::BadIfdTree},
      {"IFD0 preview without NewSubfileType",
       [](FixtureOptions& s) {
         s.rawInSubIfd = true;
         // With the raw image in a SubIFD, IFD0 holds its preview, and that IFD must carry
         // NewSubfileType too.
         s.dropIfd0Tags = {254};
       },
       DngVerdict::BadIfdTree},
      {"raw SubIFD without NewSubfileType",
       [](FixtureOptions& s) {
         s.rawInSubIfd = true;
         s.dropRawIfdTags = {254};
       },
       DngVerdict::BadIfdTree},
      {"preview SubIFD without NewSubfileType",
       [](FixtureOptions& s) {
         s.previewSubIfds = 1;
         s.dropPreviewTags = {254};
       },
       DngVerdict::BadIfdTree},
      {"SubIFD of an unknown kind",
       [](FixtureOptions& s) {
         s.previewSubIfds = 1;
         // 0x12345 matches none of the kinds the reader accepts, so it is refused as an
         // unsupported subfile, not as a bad tree.
         s.previewTags = {longTag(254, {0x12345})};
       },
       DngVerdict::UnsupportedSubfile},
      {"transparency mask in IFD0",
       [](FixtureOptions& s) {
         s.rawInSubIfd = true;
         // Kind 4 on IFD0, which holds the preview here, as the case name calls a transparency
         // mask.
         s.ifd0Tags = {longTag(254, {4})};
       },
       DngVerdict::UnsupportedSubfile},
      {"transparency mask SubIFD",
       [](FixtureOptions& s) {
         s.previewSubIfds = 1;
         s.previewTags = {longTag(254, {4})};
       },
       DngVerdict::UnsupportedSubfile},
      {"no main image", [](FixtureOptions& s) { s.rawIfdTags = {longTag(254, {1})}; },
       DngVerdict::NoMainImage},
      {"CFA image in a SubIFD after the raw image's, both main images",
       [](FixtureOptions& s) {
         s.rawInSubIfd = true;
         s.previewSubIfds = 1;
         // The second CFA main image comes after the raw SubIFD; unlike an RGB one, it is refused
         // as several raw images.
         s.previewTags = secondCfaImage();
       },
       DngVerdict::SeveralRawImages},
      {"CFA image in IFD0 in front of the raw SubIFD, both main images",
       [](FixtureOptions& s) {
         s.rawInSubIfd = true;
         s.ifd0Tags = secondCfaImage();
       },
       DngVerdict::SeveralRawImages},
      {"LinearRaw image in IFD0 in front of the raw SubIFD, both main images",
       [](FixtureOptions& s) {
         s.rawInSubIfd = true;
         // A LinearRaw main image ahead of the raw SubIFD also counts as a second raw image,
         // although it is not CFA data.
         s.ifd0Tags = {longTag(254, {0}), shortTag(262, {34892})};
       },
       DngVerdict::SeveralRawImages},
      {"TileWidth", [](FixtureOptions& s) { s.rawIfdTags = {longTag(322, {32})}; },
       DngVerdict::AlreadyTiled},
      {"TileLength", [](FixtureOptions& s) { s.rawIfdTags = {longTag(323, {32})}; },
       DngVerdict::AlreadyTiled},
      {"TileOffsets", [](FixtureOptions& s) { s.rawIfdTags = {longTag(324, {8})}; },
       DngVerdict::AlreadyTiled},
      {"TileByteCounts", [](FixtureOptions& s) { s.rawIfdTags = {longTag(325, {8})}; },
       DngVerdict::AlreadyTiled},
      {"Compression 7", [](FixtureOptions& s) { s.rawIfdTags = {shortTag(259, {7})}; },
       DngVerdict::Compressed},
      {"LinearRaw", [](FixtureOptions& s) { s.rawIfdTags = {shortTag(262, {34892})}; },
       DngVerdict::NotCfa},
      {"three samples per pixel", [](FixtureOptions& s) { s.rawIfdTags = {shortTag(277, {3})}; },
       DngVerdict::MultipleSamples},
      {"BitsPerSample count 3",
       [](FixtureOptions& s) {
         // One BitsPerSample value per sample; three values with one sample per pixel gives its
         // own verdict, not TagCount.
         s.rawIfdTags = {shortTag(258, {16, 16, 16})};
       },
       DngVerdict::BitsCount},
      {"ImageWidth with two values",
       [](FixtureOptions& s) {
         s.rawIfdTags = {longTag(256, {64, 64})};
       },
       DngVerdict::TagCount},
      {"ImageLength as an array",
       [](FixtureOptions& s) { s.rawIfdTags = {longTag(257, std::vector<uint64_t>(44, 32))}; },
       DngVerdict::TagCount},
      {"Compression with two values",
       [](FixtureOptions& s) {
         s.rawIfdTags = {shortTag(259, {1, 1})};
       },
       DngVerdict::TagCount},
      // Samples that are not plain unsigned integers stored most significant bit first: the
      // tiles would carry their bits as such integers, which readers take for other values.
      {"floating-point samples", [](FixtureOptions& s) { s.rawIfdTags = {shortTag(339, {3})}; },
       DngVerdict::SampleFormat},
      {"signed samples", [](FixtureOptions& s) { s.rawIfdTags = {shortTag(339, {2})}; },
       DngVerdict::SampleFormat},
      {"SampleFormat with two values",
       [](FixtureOptions& s) {
         // Two values for one sample per pixel are refused by count before either value is judged.
         s.rawIfdTags = {shortTag(339, {1, 3})};
       },
       DngVerdict::TagCount},
      {"bits in reverse order", [](FixtureOptions& s) { s.rawIfdTags = {shortTag(266, {2})}; },
       DngVerdict::FillOrder},
      {"11 bits", [](FixtureOptions& s) { s.bitsPerSample = 11; }, DngVerdict::UnsupportedBits},
      {"width 0", [](FixtureOptions& s) { s.rawIfdTags = {longTag(256, {0})}; },
       DngVerdict::EmptyImage},
      {"height 3", [](FixtureOptions& s) { s.height = 3; }, DngVerdict::TooFewRows},
      {"no strips",
       [](FixtureOptions& s) {
         // Without StripOffsets and StripByteCounts there is no image data, reported as
         // EmptyImage.
         s.dropRawIfdTags = {273, 279};
       },
       DngVerdict::EmptyImage},
      {"strip byte count 0", [](FixtureOptions& s) { s.rawIfdTags = {longTag(279, {0})}; },
       DngVerdict::EmptyImage},
      {"strip offset 0", [](FixtureOptions& s) { s.rawIfdTags = {longTag(273, {0})}; },
       DngVerdict::EmptyImage},
      {"more offsets than byte counts",
       [](FixtureOptions& s) {
         s.rowsPerStrip = 8;
         // 8 rows per strip gives 32 / 8 = 4 strip offsets but only 3 byte counts.
         s.rawIfdTags = {longTag(279, {1024, 1024, 2048})};
       },
       DngVerdict::StripsMismatch},
      {"one-byte gap between strips",
       [](FixtureOptions& s) {
         s.rowsPerStrip = 8;
         // Four strips of 8 × 64 × 2 = 1024 bytes, each one byte after the end of the one before
         // it.
         s.stripGap = 1;
       },
       DngVerdict::StripsNotContiguous},
      {"overlapping strips",
       [](FixtureOptions& s) {
         s.rowsPerStrip = 16;
         // Two strips of 2048 bytes counted as 2049 and 2047: the total is still 4096, but the
         // first strip runs one byte into the second.
         s.rawIfdTags = {longTag(279, {2049, 2047})};
       },
       DngVerdict::StripsNotContiguous},
      // Strips that meet end to end but do not each hold RowsPerStrip whole rows: a reader
      // finds every strip's rows at its own offset, not where the rows before it ended.
      {"padding counted at the end of each strip",
       [](FixtureOptions& s) {
         s.rowsPerStrip = 16;
         s.stripGap = 2;
         // With a 2-byte gap, a first count of 2050 ends exactly where the second strip starts, so
         // the strips touch, but the first holds 2 bytes beyond its 16 rows.
         s.rawIfdTags = {longTag(279, {2050, 2048})};
       },
       DngVerdict::StripRows},
      {"RowsPerStrip of fewer rows than each strip holds",
       [](FixtureOptions& s) {
         s.rowsPerStrip = 16;
         // Strips of 16 rows (2048 bytes) labelled as 8 rows each.
         s.rawIfdTags = {longTag(278, {8})};
       },
       DngVerdict::StripRows},
      {"RowsPerStrip of more rows than each strip holds",
       [](FixtureOptions& s) {
         s.rowsPerStrip = 8;
         // Strips of 8 rows (1024 bytes) labelled as 16 rows each.
         s.rawIfdTags = {longTag(278, {16})};
       },
       DngVerdict::StripRows},
      {"RowsPerStrip 0 with several strips",
       [](FixtureOptions& s) {
         s.rowsPerStrip = 8;
         // RowsPerStrip 0 is only allowed with a single strip; here there are four.
         s.rawIfdTags = {longTag(278, {0})};
       },
       DngVerdict::StripRows},
      {"RowsPerStrip missing with several strips",
       [](FixtureOptions& s) {
         s.rowsPerStrip = 8;
         // A missing RowsPerStrip is treated like one strip for the whole image, which four strips
         // contradict.
         s.dropRawIfdTags = {278};
       },
       DngVerdict::StripRows},
      {"RowsPerStrip with two values",
       [](FixtureOptions& s) {
         s.rowsPerStrip = 8;
         s.rawIfdTags = {longTag(278, {8, 8})};
       },
       DngVerdict::TagCount},
      {"one byte missing", [](FixtureOptions& s) { s.rawIfdTags = {longTag(279, {4095})}; },
       DngVerdict::StripsTooShort},
      {"strip past the end of the file",
       [](FixtureOptions& s) { s.rawIfdTags = {longTag(279, {4097})}; }, DngVerdict::OutOfBounds},
      {"width times height overflows",
       [](FixtureOptions& s) {
         // 0xFFFFFFFF × 0xFFFFFFFF overflows 32 bits; the expected StripsTooShort means the size
         // needed must still be judged larger than the 4096 bytes present, not wrapped to a small
         // number.
         s.rawIfdTags = {longTag(256, {0xFFFFFFFF}), longTag(257, {0xFFFFFFFF})};
       },
       DngVerdict::StripsTooShort},
      {"SubIFD pointing at IFD0", [](FixtureOptions& s) { s.ifd0Tags = {longTag(330, {8})}; },
       DngVerdict::BadIfdTree},
      {"SubIFD pointing at IFD0, before its NewSubfileType",
       [](FixtureOptions& s) {
         s.ifd0Tags = {longTag(330, {8})};
         // shuffleTags puts the SubIFDs entry ahead of NewSubfileType, so the loop is met before
         // IFD0 has been classified.
         s.shuffleTags = true;
       },
       DngVerdict::BadIfdTree},
      {"Make value outside the file",
       [](FixtureOptions& s) {
         testing::ExtraTag make = testing::asciiTag(271, "Tamzel");
         // 0x7FFFFFFF ASCII bytes cannot lie inside the file wherever their offset points.
         make.count = 0x7FFFFFFF;
         s.rawIfdTags = {make};
       },
       DngVerdict::OutOfBounds},
      // Entries whose values are offsets of data the rewritten file does not carry: copied
      // unchanged they would point at other bytes of it (an extra camera profile lost).
      {"extra camera profiles", [](FixtureOptions& s) { s.rawIfdTags = {longTag(50933, {8})}; },
       DngVerdict::UnmovedOffsets},
      {"extra camera profiles in IFD0, raw image in a SubIFD",
       [](FixtureOptions& s) {
         s.rawInSubIfd = true;
         s.ifd0Tags = {longTag(50933, {8, 8})};
       },
       DngVerdict::UnmovedOffsets},
      {"JPEG thumbnail",
       [](FixtureOptions& s) {
         s.rawIfdTags = {longTag(513, {8}), longTag(514, {16})};
       },
       DngVerdict::UnmovedOffsets},
      {"private entry of type IFD",
       [](FixtureOptions& s) {
         // Type 13 is IFD: its value is an offset that the output would carry without moving it.
         s.rawIfdTags = {testing::ExtraTag{50000, 13, {8}, {}, 0}};
       },
       DngVerdict::UnmovedOffsets},
      {"private entry of type IFD8",
       [](FixtureOptions& s) {
         // Type 18 is IFD8, the 8-byte form of an IFD offset.
         s.rawIfdTags = {testing::ExtraTag{50000, 18, {}, std::vector<uint8_t>(8, 0), 1}};
       },
       DngVerdict::UnmovedOffsets},
      {"interoperability pointer in the raw IFD",
       [](FixtureOptions& s) { s.rawIfdTags = {longTag(40965, {8})}; }, DngVerdict::UnmovedOffsets},
      {"GPS pointer inside the Exif IFD",
       [](FixtureOptions& s) { s.exifTags = {longTag(34853, {8})}; }, DngVerdict::UnmovedOffsets},
      {"LONG8 value outside the file",
       [](FixtureOptions& s) {
         // Type 16 is LONG8.
         s.rawIfdTags = {testing::ExtraTag{50000, 16, {}, std::vector<uint8_t>(16), 1u << 29}};
       },
       DngVerdict::OutOfBounds},
      {"Exif pointer outside the file",
       [](FixtureOptions& s) { s.ifd0Tags = {longTag(34665, {0xFFFFFF00})}; },
       DngVerdict::OutOfBounds},
      {"GPS pointer outside the file",
       [](FixtureOptions& s) { s.ifd0Tags = {longTag(34853, {1u << 30})}; },
       DngVerdict::OutOfBounds},
      {"Exif pointer with two values",
       [](FixtureOptions& s) {
         // A pointer to a sub-IFD must be a single value; two values make the tree refused, not
         // just the entry.
         s.ifd0Tags = {longTag(34665, {8, 8})};
       },
       DngVerdict::BadIfdTree},
      {"interoperability pointer outside the file",
       [](FixtureOptions& s) { s.exifTags = {longTag(40965, {0xFFFFFFFF})}; },
       DngVerdict::OutOfBounds},
      {"Exif value outside the file",
       [](FixtureOptions& s) {
         testing::ExtraTag t = testing::asciiTag(42036, "lens");
         // 100000 ASCII bytes are more than the whole fixture holds.
         t.count = 100000;
         s.exifTags = {t};
       },
       DngVerdict::OutOfBounds},
      // The raw SubIFD's own Exif and GPS IFDs join IFD0's: checked like them.
      {"value outside the file in the raw SubIFD's own Exif IFD",
       [](FixtureOptions& s) {
         s.rawInSubIfd = true;
         testing::ExtraTag t = testing::asciiTag(42033, "serial");
         t.count = 100000;
         // The raw SubIFD's own Exif IFD gets the same bounds check as IFD0's.
         s.rawExifIfdTags = {t};
       },
       DngVerdict::OutOfBounds},
      {"entry of type IFD in the raw SubIFD's own GPS IFD",
       [](FixtureOptions& s) {
         s.rawInSubIfd = true;
         s.withGps = true;
         // Entries in the raw SubIFD's GPS IFD are checked for unmoved offsets like IFD0's.
         s.rawGpsIfdTags = {testing::ExtraTag{50000, 13, {8}, {}, 0}};
       },
       DngVerdict::UnmovedOffsets},
      {"GPS value outside the file",
       [](FixtureOptions& s) {
         s.withGps = true;
         s.gpsTags = {testing::rationalTag(2, {1, 1, 2, 1, 3, 1})};
         // 2^29 rationals of 8 bytes are 2^32 bytes, one past what 32 bits can count, so a byte
         // size kept in 32 bits would wrap to 0.
         s.gpsTags.back().count = 1u << 29;
       },
       DngVerdict::OutOfBounds},
      // A CFAPattern colour that CFAPlaneColor does not list (red, green and blue when the tag
      // is missing): dcraw reads such a file as a monochrome one, or from memory it never set,
      // and the recompressed file's tiles then as other samples than the input's strips.
      {"CFAPattern colour not among the plane colours",
       [](FixtureOptions& s) {
         // Colour 5 does not appear among the fixture's own plane colours, so the pattern is
         // refused.
         s.rawIfdTags = {testing::ExtraTag{33422, 1, {5, 1, 1, 2}}};
       },
       DngVerdict::CfaPlaneColours},
      {"CFAPattern colour beyond red, green and blue, no CFAPlaneColor",
       [](FixtureOptions& s) {
         // With CFAPlaneColor dropped, only 0, 1 and 2 are allowed, and 4 is not among them.
         s.rawIfdTags = {testing::ExtraTag{33422, 1, {0, 1, 1, 4}}};
         s.dropRawIfdTags = {50710};
       },
       DngVerdict::CfaPlaneColours},
      {"CFAPattern colour not among the plane colours, raw SubIFD",
       [](FixtureOptions& s) {
         s.rawInSubIfd = true;
         // The same check applies when the raw image is in a SubIFD.
         s.rawIfdTags = {testing::ExtraTag{33422, 1, {0, 4, 4, 2}}};
       },
       DngVerdict::CfaPlaneColours},
      // A raw SubIFD turned by an Orientation of its own while IFD0 holds none or 1 (normal):
      // Adobe's reader keeps the image upright, dcraw and LibRaw turn it, and the output's one
      // IFD could only hold one of the two.
      {"Orientation in the raw SubIFD only",
       [](FixtureOptions& s) {
         s.rawInSubIfd = true;
         s.dropIfd0Tags = {274};
         // IFD0's Orientation is dropped, so only the raw SubIFD is turned (6).
         s.rawIfdTags = {testing::shortTag(274, {6})};
       },
       DngVerdict::OrientationConflict},
      {"raw SubIFD turned, IFD0 normal",
       [](FixtureOptions& s) {
         s.rawInSubIfd = true;
         // IFD0 keeps the fixture's own Orientation, normal per the case name, while the raw
         // SubIFD says 3.
         s.rawIfdTags = {testing::shortTag(274, {3})};
       },
       DngVerdict::OrientationConflict},
      // A colour or exposure tag that only the raw SubIFD holds: Adobe's reader leaves it out
      // (dcraw reads some of them), and the output's one IFD would give it to every reader.
      {"AsShotNeutral in the raw SubIFD only",
       [](FixtureOptions& s) {
         s.rawInSubIfd = true;
         s.dropIfd0Tags = {50728};
         // Three rationals, 1/1, 1/3 and 1/1, present only in the raw SubIFD because IFD0's entry
         // is dropped.
         s.rawIfdTags = {testing::rationalTag(50728, {1, 1, 1, 3, 1, 1})};
       },
       DngVerdict::RawOnlyRenderingTag},
      {"BaselineExposure in the raw SubIFD only",
       [](FixtureOptions& s) {
         s.rawInSubIfd = true;
         // Type 10 is SRATIONAL; 0xFFFFFFFE read as a signed 32-bit numerator is −2, so the value
         // is −2/1.
         s.rawIfdTags = {testing::ExtraTag{50730, 10, {0xFFFFFFFE, 1}}};
       },
       DngVerdict::RawOnlyRenderingTag},
  };
}

// Names each instance after its case, with every character that is not a letter or digit turned
// into '_': "width 0" becomes "width_0". The cast to unsigned char keeps isalnum defined for bytes
// above 127.
INSTANTIATE_TEST_SUITE_P(Cases, DngStructureRefusal, ::testing::ValuesIn(refusals()),
                         [](const ::testing::TestParamInfo<Refusal>& param) {
                           std::string name;
                           for (const char* p = param.param.name; *p; ++p) {
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return name;
                         });

TEST(DngStructure, ValuesOfDroppedIfd0TagsAreNotChecked) {
  // The preview's strip offsets are not carried over, so pointing them nowhere is harmless.
  FixtureOptions options;
  options.rawInSubIfd = true;
  // 2^28 LONGs are 2^30 bytes, far beyond the file; IFD0's values are not carried over when the
  // raw image is in a SubIFD, so the file is still accepted.
  options.ifd0Tags = {testing::longTag(50966, {1, 2, 3})};
  options.ifd0Tags.back().count = 1u << 28;
  EXPECT_EQ(readFixture(options).verdict, DngVerdict::Recompressible);
  // Nor is IFD0's JPEG thumbnail, which is IFD0's own image like its strips.
  options.ifd0Tags = {testing::longTag(513, {0xFFFFFF00}), testing::longTag(514, {4096})};
  EXPECT_EQ(readFixture(options).verdict, DngVerdict::Recompressible);
}

TEST(DngStructure, LoopingSubIfdsEndTheWalk) {
  // A raw SubIFD whose own SubIFDs entry points back at itself or at IFD0, with the SubIFDs
  // entry ahead of NewSubfileType so nothing is recorded before the recursion.
  for (bool toParent : {false, true}) {
    FixtureOptions options;
    options.rawInSubIfd = true;
    // The value 0 only reserves the entry; the real target is patched in after writing, once the
    // offsets are known.
    options.rawIfdTags = {testing::longTag(330, {0})};
    options.shuffleTags = true;
    FixtureLayout layout;
    std::vector<uint8_t> bytes = fixture(options, &layout);
    testing::TiffFile tiff(bytes);
    const testing::TiffIfd rawIfd = tiff.ifd(layout.rawIfdOffset);
    const testing::TiffEntry* e = rawIfd.find(330);
    ASSERT_NE(e, nullptr);
    // The value field of a 12-byte entry starts 8 bytes in, after the tag, type and count. It is
    // patched little-endian, the fixture's default order.
    testing::patch32(bytes, e->at + 8, toParent ? layout.ifd0Offset : layout.rawIfdOffset, false);
    // The walk must stop with BadIfdTree instead of recursing into an IFD it is already inside.
    EXPECT_EQ(readBytes(bytes).verdict, DngVerdict::BadIfdTree);
  }
}

TEST(DngStructure, SecondEntryOfAnImageDescriptionTagRefusesTheFile) {
  // A second entry for a tag that describes the raw image, ahead of or behind the file's own
  // one (a placeholder tag 255 or 300 renamed). Both entries would be carried into the output,
  // where a reader taking the first could see another image than the tiles hold (half the
  // width, three samples per pixel), so the file is passed on whichever entry comes last.
  using testing::ExtraTag;
  struct Case {
    const char* name;
    uint16_t tag;
    std::vector<uint64_t> values;
    bool isShort;
    DngVerdict verdict;
  };
  const Case cases[] = {
      {"BitsPerSample with three values", 258, {16, 16, 16}, true, DngVerdict::BitsCount},
      {"BitsPerSample repeated", 258, {16}, true, DngVerdict::BitsCount},
      {"ImageWidth of half the width", 256, {32}, false, DngVerdict::TagCount},
      {"ImageLength repeated", 257, {32}, false, DngVerdict::TagCount},
      {"Compression repeated", 259, {1}, true, DngVerdict::TagCount},
      {"PhotometricInterpretation repeated", 262, {32803}, true, DngVerdict::TagCount},
      {"SamplesPerPixel repeated", 277, {1}, true, DngVerdict::TagCount},
      // A second set of strips (here: IFD0's bytes) holds other samples than the first.
      {"StripOffsets repeated", 273, {8}, false, DngVerdict::TagCount},
      {"StripByteCounts repeated", 279, {4096}, false, DngVerdict::TagCount},
      {"RowsPerStrip repeated", 278, {32}, false, DngVerdict::TagCount},
  };
  for (const Case& c : cases) {
    for (bool big : {false, true}) {
      // Tags 255 and 300 lie below and above every tag tested (256 to 279), so the renamed entry
      // sits before or after the original one in the IFD.
      for (uint16_t placeholder : {uint16_t{255}, uint16_t{300}}) {
        FixtureOptions options;
        options.bigEndian = big;
        options.rawIfdTags = {c.isShort ? testing::shortTag(placeholder, c.values)
                                        : testing::longTag(placeholder, c.values)};
        FixtureLayout layout;
        std::vector<uint8_t> bytes = fixture(options, &layout);
        testing::TiffFile tiff(bytes);
        const testing::TiffIfd raw = tiff.ifd(layout.rawIfdOffset);
        const testing::TiffEntry* e = raw.find(placeholder);
        ASSERT_NE(e, nullptr);
        // Only the tag number at the entry's start is rewritten; type, count and value stay as the
        // placeholder was written.
        testing::patch16(bytes, e->at, c.tag, big);
        EXPECT_EQ(readBytes(bytes).verdict, c.verdict)
            << c.name << ", " << (big ? "big-endian" : "little-endian") << ", second entry "
            << (placeholder < c.tag ? "first" : "last");
      }
    }
  }
}

// The tags that describe the raw image and its strips are numbers of type SHORT or LONG. Any
// other type is refused by name: an 8-byte type stores an offset in the value field, which read
// as a number gives the image a size (or strips a place) the file never meant.
TEST(DngStructure, ImageTagsOfAnotherTypeThanShortOrLongAreRefusedByName) {
  struct Tag {
    uint16_t tag;
    const char* name;
  };
  // The tags that place and size the raw image; each must be SHORT or LONG.
  const Tag tags[] = {{256, "ImageWidth"},
                      {257, "ImageLength"},
                      {258, "BitsPerSample"},
                      {259, "Compression"},
                      {262, "PhotometricInterpretation"},
                      {277, "SamplesPerPixel"},
                      {278, "RowsPerStrip"},
                      {273, "StripOffsets"},
                      {279, "StripByteCounts"}};
  struct Type {
    uint16_t type;
    const char* name;
  };
  // 0 and 99 are not TIFF types at all and are named as unknown in the reason.
  const Type types[] = {{1, "BYTE"},      {2, "ASCII"},   {5, "RATIONAL"}, {6, "SBYTE"},
                        {7, "UNDEFINED"}, {8, "SSHORT"},  {9, "SLONG"},    {10, "SRATIONAL"},
                        {11, "FLOAT"},    {12, "DOUBLE"}, {13, "IFD"},     {0, "0"},
                        {99, "99"}};
  for (const Tag& t : tags) {
    for (const Type& type : types) {
      for (bool big : {false, true}) {
        // Rows per strip 0 writes one strip and 8 writes four, so StripOffsets and StripByteCounts
        // are tried both as one value and as arrays.
        for (uint32_t rowsPerStrip : {0u, 8u}) {
          FixtureOptions options;
          options.bigEndian = big;
          options.rowsPerStrip = rowsPerStrip;
          FixtureLayout layout;
          std::vector<uint8_t> bytes = fixture(options, &layout);
          testing::TiffFile tiff(bytes);
          const testing::TiffIfd raw = tiff.ifd(layout.rawIfdOffset);
          const testing::TiffEntry* e = raw.find(t.tag);
          ASSERT_NE(e, nullptr) << t.name;
          // The type field follows the 2-byte tag number in each entry.
          testing::patch16(bytes, e->at + 2, type.type, big);
          const Read r = readBytes(bytes);
          const std::string typeText = type.type == 0 || type.type == 99
                                           ? std::string("unknown type ") + type.name
                                           : std::string("type ") + type.name;
          EXPECT_EQ(r.verdict, DngVerdict::TagType)
              << t.name << " as " << type.name << (big ? ", big-endian" : ", little-endian")
              << ", rows per strip " << rowsPerStrip << ": " << describeVerdict(r.verdict, r.info);
          // The reason names both the tag and the type, in the same words for every tag.
          EXPECT_EQ(describeVerdict(r.verdict, r.info),
                    std::string(t.name) + " has " + typeText + "; only SHORT or LONG is accepted");
        }
      }
    }
  }
}

// NewSubfileType decides which IFD is the raw image, and the raw IFD's entry is carried into the
// output. Read from a value field that holds an offset (an array, an 8-byte type) or taken from
// the first of two entries, it can make the input's raw image look like another kind of image
// in the output, or the other way round. Such a file is refused, in the raw IFD or a preview.
TEST(DngStructure, NewSubfileTypeMustBeOneShortOrLong) {
  struct Case {
    const char* name;
    // Patched into the entry's type field when it is not 0.
    uint16_t type;   // 0: keep LONG
    // Patched into the count field, with the value field set to offset 0, when it is not 0.
    uint32_t count;  // 0: keep 1
    // When true, a placeholder entry 255 with value 1 is renamed into a second NewSubfileType.
    bool repeated;
    DngVerdict verdict;
    const char* reason;
  };
  const Case cases[] = {
      {"RATIONAL", 5, 0, false, DngVerdict::TagType,
       "NewSubfileType has type RATIONAL; only SHORT or LONG is accepted"},
      {"BYTE", 1, 0, false, DngVerdict::TagType,
       "NewSubfileType has type BYTE; only SHORT or LONG is accepted"},
      {"SLONG", 9, 0, false, DngVerdict::TagType,
       "NewSubfileType has type SLONG; only SHORT or LONG is accepted"},
      {"DOUBLE", 12, 0, false, DngVerdict::TagType,
       "NewSubfileType has type DOUBLE; only SHORT or LONG is accepted"},
      {"LONG array of 257 at offset 0", 0, 257, false, DngVerdict::TagCount, nullptr},
      {"LONG pair", 0, 2, false, DngVerdict::TagCount, nullptr},
      {"second entry", 0, 0, true, DngVerdict::TagCount, nullptr},
  };
  for (const Case& c : cases) {
    for (bool big : {false, true}) {
      for (bool sub : {false, true}) {
        SCOPED_TRACE(::testing::Message() << c.name << (big ? ", big-endian" : "")
                                          << (sub ? ", raw SubIFD" : ", CinemaDNG"));
        FixtureOptions options;
        options.bigEndian = big;
        options.rawInSubIfd = sub;
        if (c.repeated) options.rawIfdTags = {testing::longTag(255, {1})};
        FixtureLayout layout;
        std::vector<uint8_t> bytes = fixture(options, &layout);
        testing::TiffFile tiff(bytes);
        const testing::TiffIfd raw = tiff.ifd(layout.rawIfdOffset);
        const testing::TiffEntry* e = raw.find(c.repeated ? 255 : 254);
        ASSERT_NE(e, nullptr);
        if (c.repeated) testing::patch16(bytes, e->at, 254, big);  // a second, kind 1
        if (c.type != 0) testing::patch16(bytes, e->at + 2, c.type, big);
        if (c.count != 0) {
          testing::patch32(bytes, e->at + 4, c.count, big);
          // With 257 or 2 LONGs the values cannot fit in 4 bytes, so the value field is an offset;
          // 0 points the reader at the file's own header.
          testing::patch32(bytes, e->at + 8, 0, big);  // the values at offset 0: kind 0
        }
        const Read r = readBytes(bytes);
        EXPECT_EQ(r.verdict, c.verdict) << describeVerdict(r.verdict, r.info);
        if (c.reason != nullptr) {
          EXPECT_EQ(describeVerdict(r.verdict, r.info), c.reason);
        }
      }
    }
  }
}

TEST(DngStructure, ImageTagsOfTypeShortOrLongAreReadByTheirType) {
  // Each tag in the other of the two types than the writer's, in both byte orders: a LONG
  // read as 16 bits gives 0 in big-endian files, a SHORT read as 32 bits garbage in any.
  using testing::longTag;
  using testing::shortTag;
  struct Case {
    const char* name;
    testing::ExtraTag tag;
  };
  const Case cases[] = {
      {"ImageWidth SHORT", shortTag(256, {64})},
      {"ImageLength SHORT", shortTag(257, {32})},
      {"BitsPerSample LONG", longTag(258, {16})},
      {"Compression LONG", longTag(259, {1})},
      {"PhotometricInterpretation LONG", longTag(262, {32803})},
      {"SamplesPerPixel LONG", longTag(277, {1})},
      {"RowsPerStrip SHORT", shortTag(278, {32})},
  };
  for (const Case& c : cases) {
    for (bool big : {false, true}) {
      FixtureOptions options;
      options.bigEndian = big;
      // The tag replaces the writer's entry with the same values in the other type, so every
      // reported field must come out unchanged.
      options.rawIfdTags = {c.tag};
      const Read r = readFixture(options);
      EXPECT_EQ(r.verdict, DngVerdict::Recompressible)
          << c.name << (big ? ", big-endian: " : ", little-endian: ")
          << describeVerdict(r.verdict, r.info);
      EXPECT_EQ(r.info.width, 64u) << c.name;
      EXPECT_EQ(r.info.height, 32u) << c.name;
      EXPECT_EQ(r.info.bitsPerSample, 16u) << c.name;
      EXPECT_EQ(r.info.compression, 1u) << c.name;
      EXPECT_EQ(r.info.photometric, 32803u) << c.name;
      EXPECT_EQ(r.info.samplesPerPixel, 1u) << c.name;
    }
  }
}

TEST(DngStructure, ManyPointersAtOneIfdAreRefused) {
  // Exif entries turned into interoperability pointers, all at the same IFD: a few are copied
  // along, dozens would make the work grow with entries times pointers.
  for (uint32_t pointers : {2u, 30u, 40u}) {
    FixtureOptions options;
    options.withInterop = true;
    for (uint32_t i = 0; i < pointers; ++i) {
      // Placeholder tags 60000 and up, which the loop below turns into interoperability pointers.
      options.exifTags.push_back(testing::longTag(static_cast<uint16_t>(60000 + i), {0}));
    }
    FixtureLayout layout;
    std::vector<uint8_t> bytes = fixture(options, &layout);
    testing::TiffFile tiff(bytes);
    const testing::TiffIfd exif = tiff.ifd(layout.exifOffset);
    for (const testing::TiffEntry& e : exif.entries) {
      if (e.tag < 60000) continue;
      // Patched little-endian, the fixture's default order: the tag becomes 40965 and the value
      // points at the existing interoperability IFD.
      testing::patch16(bytes, e.at, 40965, false);
      testing::patch32(bytes, e.at + 8, layout.interopOffset, false);
    }
    // 30 pointers to one IFD are still walked, and 40 are refused, so the limit lies between the
    // two.
    EXPECT_EQ(readBytes(bytes).verdict,
              pointers <= 30 ? DngVerdict::Recompressible : DngVerdict::BadIfdTree)
        << pointers << " pointers";
  }
}

TEST(DngStructure, HeaderMustBeTiff) {
  std::vector<uint8_t> good = fixture(FixtureOptions{});
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  // Seven bytes are one short of the 8-byte TIFF header.
  std::vector<Case> cases = {{"empty", {}}, {"too short", {'I', 'I', 42, 0, 8, 0, 0}}};
  auto edited = [&](std::size_t at, uint8_t value) {
    std::vector<uint8_t> b = good;
    b[at] = value;
    return b;
  };
  // "IM" is neither "II" nor "MM".
  cases.push_back({"mixed order mark", edited(1, 'M')});
  cases.push_back({"not a mark", edited(0, 'X')});
  // 43 is BigTIFF's magic number, which this reader refuses as not TIFF.
  cases.push_back({"magic 43", edited(2, 43)});
  // "MM" makes the little-endian 42 read as 0x2A00, so the magic no longer matches.
  cases.push_back({"big-endian mark, little-endian magic", [&] {
                     std::vector<uint8_t> b = good;
                     b[0] = b[1] = 'M';
                     return b;
                   }()});
  for (const Case& c : cases) {
    EXPECT_EQ(readBytes(c.bytes).verdict, DngVerdict::NotTiff) << c.name;
  }
}

TEST(DngStructure, DescribesVerdictsInShortWords) {
  RawImageInfo info;
  info.bitsPerSample = 10;
  EXPECT_EQ(describeVerdict(DngVerdict::UnsupportedBits, info), "10 bits per sample");
  // info's compression is left at its default, which the expected text shows to be 0.
  EXPECT_EQ(describeVerdict(DngVerdict::Compressed, info),
            "raw image has Compression 0, which names no compression");
  EXPECT_EQ(describeVerdict(DngVerdict::StripsNotContiguous, info), "strips are not contiguous");
  EXPECT_EQ(describeVerdict(DngVerdict::AlreadyTiled, info),
            "raw image is tiled (Compression 0, which names no compression)");
  EXPECT_EQ(describeVerdict(DngVerdict::NotTiff, info), "not a TIFF file");
  EXPECT_EQ(describeVerdict(DngVerdict::OutOfBounds, info), "structure points outside the file");
  EXPECT_EQ(describeVerdict(DngVerdict::NotCfa, info), "raw image is not colour filter array data");
  EXPECT_EQ(describeVerdict(DngVerdict::WidthNotSplittable, info),
            "width cannot be split into tiles");
  // The widths no grid fits name themselves: odd, or not whole groups of 4 samples.
  struct Width {
    uint32_t width;
    uint16_t bits;
    const char* text;
  };
  const Width widths[] = {
      {63, 8, "width 63 is odd; tiles need an even width"},
      {1921, 16, "width 1921 is odd; tiles need an even width"},
      {722, 10, "width 722 is not a multiple of 4; 10-bit rows are read in groups of 4 samples"},
      {1926, 14, "width 1926 is not a multiple of 4; 14-bit rows are read in groups of 4 samples"},
      {722, 12, "width cannot be split into tiles"},  // only a grid made by hand is refused
  };
  for (const Width& w : widths) {
    RawImageInfo image;
    image.width = w.width;
    image.bitsPerSample = w.bits;
    EXPECT_EQ(describeVerdict(DngVerdict::WidthNotSplittable, image), w.text);
  }
  // Every verdict has its own text.
  std::vector<std::string> seen;
  // Runs over every verdict value from 0 up to OutOfMemory; each must have non-empty text that no
  // earlier value has used.
  for (int v = 0; v <= static_cast<int>(DngVerdict::OutOfMemory); ++v) {
    std::string text = describeVerdict(static_cast<DngVerdict>(v), info);
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(std::count(seen.begin(), seen.end(), text), 0) << text;
    seen.push_back(text);
  }
}

TEST(DngStructure, ACompressedOrTiledRawImageIsNamedByItsCompression) {
  struct Case {
    DngVerdict verdict;
    uint16_t compression;
    const char* text;
  };
  const Case cases[] = {
      {DngVerdict::AlreadyTiled, 7, "already compressed: lossless JPEG"},
      {DngVerdict::Compressed, 7, "already compressed: lossless JPEG"},
      {DngVerdict::AlreadyTiled, 9, "already compressed: VC-5"},
      {DngVerdict::Compressed, 34892, "already compressed: lossy JPEG"},
      {DngVerdict::AlreadyTiled, 34892, "already compressed: lossy JPEG"},
      {DngVerdict::Compressed, 8, "already compressed: deflate"},
      {DngVerdict::AlreadyTiled, 32946, "already compressed: deflate"},
      {DngVerdict::Compressed, 6, "already compressed: compression 6"},
      {DngVerdict::AlreadyTiled, 65535, "already compressed: compression 65535"},
      // 1 also stands for a missing Compression tag, TIFF's default.
      {DngVerdict::AlreadyTiled, 1, "raw image is tiled (uncompressed)"},
      // 0 is no TIFF compression: nothing to name.
      {DngVerdict::AlreadyTiled, 0,
       "raw image is tiled (Compression 0, which names no compression)"},
      {DngVerdict::Compressed, 0, "raw image has Compression 0, which names no compression"},
  };
  for (const Case& c : cases) {
    RawImageInfo info;
    info.compression = c.compression;
    EXPECT_EQ(describeVerdict(c.verdict, info), c.text) << c.compression;
  }
  RawImageInfo linear;
  linear.photometric = 34892;
  // LinearRaw (34892) gets its own text, while other photometric values get the general "not
  // colour filter array" text.
  EXPECT_EQ(describeVerdict(DngVerdict::NotCfa, linear),
            "raw image is LinearRaw, not colour filter array data");
}

TEST(DngStructure, RealFilesFromOtherWritersAreRefused) {
  struct Case {
    const char* file;
    DngVerdict verdict;
  };
  const Case cases[] = {
      {"adobe-converter-canon350d-truncated.dng", DngVerdict::AlreadyTiled},
      {"linear-raw-tiled-jpeg.dng", DngVerdict::AlreadyTiled},
  };
  for (const Case& c : cases) {
    // TAMZEL_SHARED_SAMPLES_DIR is supplied at build time and locates the sample files.
    std::vector<uint8_t> bytes =
        testing::readFile(std::string(TAMZEL_SHARED_SAMPLES_DIR) + "/" + c.file);
    ASSERT_FALSE(bytes.empty()) << c.file;
    EXPECT_EQ(readBytes(bytes).verdict, c.verdict) << c.file;
  }
  std::vector<uint8_t> poc =
      testing::readFile(std::string(TAMZEL_SHARED_SAMPLES_DIR) + "/malformed-overflow-poc.dng");
  // An empty read would be judged NotTiff and so pass the check below, so a missing sample must
  // stop the test here.
  ASSERT_FALSE(poc.empty());
  // Any refusal is enough for this sample; only acceptance fails it.
  EXPECT_NE(readBytes(poc).verdict, DngVerdict::Recompressible);
}

}  // namespace
}  // namespace tamzel

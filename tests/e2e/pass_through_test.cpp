// Files that must come out byte for byte as they went in: DNGs from other writers that are
// not recompressible, fixtures the reader rejects, files recompressed before, and data whose
// recompressed form would not fit the room the engine gives the output.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/decoders.h"
#include "support/dng_writer.h"
#include "support/e2e_helpers.h"

namespace tamzel::testing {
namespace {

// Runs `tamzel-cli recompress` and checks that it copied the file unchanged and said why.
void expectCliPassesThrough(const std::string& inPath, const std::vector<uint8_t>& input,
                            const std::string& reason) {
  TempDir dir;
  const std::string outPath = dir.file("out.dng");
  ProcessResult cli = runCli({"recompress", inPath, outPath});
  ASSERT_EQ(cli.exitStatus, 0) << cli.out << cli.err;
  EXPECT_EQ(cli.out, inPath + ": passed through unchanged: " + reason + "\n");
  EXPECT_EQ(readFile(outPath), input) << "the copy differs from the input";
}

// --- DNG files from other writers ------------------------------------------------------------

class SharedSamples : public ::testing::TestWithParam<const char*> {};

TEST_P(SharedSamples, PassedThroughByteForByteAndInspectable) {
  const std::string path = std::string(TAMZEL_SHARED_SAMPLES_DIR) + "/" + GetParam();
  const std::vector<uint8_t> input = readFile(path);
  ASSERT_FALSE(input.empty()) << path;

  Recompressed lib = recompressBytes(input, false);
  EXPECT_NE(lib.result.verdict, DngVerdict::Recompressible);
  Recompressed premiere = recompressBytes(input, true);
  EXPECT_NE(premiere.result.verdict, DngVerdict::Recompressible);

  expectCliPassesThrough(path, input, describeVerdict(lib.result.verdict, lib.result.info));

  ProcessResult inspect = runCli({"inspect", path});
  EXPECT_EQ(inspect.exitStatus, 0) << inspect.err;
  EXPECT_NE(inspect.out.find("Verdict: not recompressible: " +
                             describeVerdict(lib.result.verdict, lib.result.info)),
            std::string::npos)
      << inspect.out;
}

INSTANTIATE_TEST_SUITE_P(OtherWriters, SharedSamples,
                         ::testing::Values("adobe-converter-canon350d-truncated.dng",
                                           "linear-raw-tiled-jpeg.dng",
                                           "malformed-overflow-poc.dng"),
                         [](const ::testing::TestParamInfo<const char*>& p) {
                           std::string name;
                           for (const char* c = p.param; *c && *c != '.'; ++c) {
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                           }
                           return name;
                         });

// --- Fixtures the reader rejects -------------------------------------------------------------

struct RejectedCase {
  const char* name;
  FixtureOptions options;
  // Applied to the written fixture, for what the writer cannot arrange.
  std::function<void(std::vector<uint8_t>&, const FixtureLayout&)> edit = nullptr;
};

// Little-endian numbers inside a fixture.
uint32_t getLe(const std::vector<uint8_t>& b, std::size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | b[at + i];
  return v;
}
void putLe(std::vector<uint8_t>& b, std::size_t at, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Chains a second raw image to IFD0 through its next-IFD offset: a copy of the (one-strip,
// little-endian) raw IFD, marked as the main image, whose strip holds samples of its own.
void chainSecondRawImage(std::vector<uint8_t>& file, const FixtureLayout& layout) {
  const uint32_t count = getLe(file, layout.rawIfdOffset, 2);
  if (file.size() % 2 != 0) file.push_back(0);
  const uint32_t strip = static_cast<uint32_t>(file.size());
  for (uint32_t k = 0; k < layout.stripBytes; ++k) file.push_back(static_cast<uint8_t>(k * 7));
  if (file.size() % 2 != 0) file.push_back(0);
  const uint32_t copy = static_cast<uint32_t>(file.size());
  file.insert(file.end(), file.begin() + layout.rawIfdOffset,
              file.begin() + layout.rawIfdOffset + 2 + 12 * count);
  file.insert(file.end(), 4, 0);  // no next IFD
  for (uint32_t i = 0; i < count; ++i) {
    const std::size_t entry = copy + 2 + std::size_t{12} * i;
    if (getLe(file, entry, 2) == 273) putLe(file, entry + 8, strip, 4);
  }
  const uint32_t ifd0Count = getLe(file, layout.ifd0Offset, 2);
  putLe(file, layout.ifd0Offset + 2 + std::size_t{12} * ifd0Count, copy, 4);
}

std::vector<RejectedCase> rejectedCases() {
  std::vector<RejectedCase> cases;
  FixtureOptions tenBit;
  tenBit.width = 62;  // 10-bit rows split only at multiples of 4
  tenBit.height = 32;
  tenBit.bitsPerSample = 10;
  cases.push_back({"TenBitWidthNotAMultipleOfFour", tenBit});
  FixtureOptions elevenBit;
  elevenBit.width = 64;
  elevenBit.height = 32;
  elevenBit.bitsPerSample = 11;
  cases.push_back({"ElevenBit", elevenBit});
  FixtureOptions gap;
  gap.width = 64;
  gap.height = 32;
  gap.rowsPerStrip = 8;
  gap.stripGap = 1;
  cases.push_back({"GapBetweenStrips", gap});
  FixtureOptions mask;
  mask.rawInSubIfd = true;
  ExtraTag maskType;
  maskType.tag = 254;
  maskType.type = 4;
  maskType.values = {4};  // a transparency mask in IFD0
  mask.ifd0Tags.push_back(maskType);
  cases.push_back({"TransparencyMask", mask});
  FixtureOptions padded;  // each strip's byte count covers two bytes after its rows
  padded.rowsPerStrip = 16;
  padded.stripGap = 2;
  padded.rawIfdTags = {longTag(279, {2050, 2048})};
  cases.push_back({"PaddedStrips", padded});
  FixtureOptions halfFloat;
  halfFloat.rawIfdTags = {shortTag(339, {3})};
  cases.push_back({"FloatingPointSamples", halfFloat});
  FixtureOptions profiles;
  profiles.rawIfdTags = {longTag(50933, {8})};
  cases.push_back({"ExtraCameraProfiles", profiles});
  // A colour filter array image without a pattern, or with one of a single colour: dcraw (and
  // LibRaw, for a raw SubIFD) read the tiles of its recompressed form as other samples than the
  // input's strips (Adobe's reader refuses both).
  FixtureOptions noPattern;
  noPattern.dropRawIfdTags = {33422};
  cases.push_back({"NoCfaPattern", noPattern});
  FixtureOptions noPatternSubIfd = noPattern;
  noPatternSubIfd.rawInSubIfd = true;
  cases.push_back({"NoCfaPatternInARawSubIfd", noPatternSubIfd});
  FixtureOptions oneColour;
  oneColour.rawIfdTags = {ExtraTag{33422, 1, {0, 0, 0, 0}}};
  cases.push_back({"CfaPatternOfOneColour", oneColour});
  // A pattern colour that CFAPlaneColor (here red, green, blue) does not list: dcraw reads the
  // file as a monochrome one (Adobe's reader refuses it).
  FixtureOptions outsideThePlanes;
  outsideThePlanes.rawIfdTags = {ExtraTag{33422, 1, {5, 1, 1, 2}}};
  cases.push_back({"CfaPatternColourNotAPlaneColour", outsideThePlanes});
  // A colour filter array TIFF without a DNGVersion (or with version 0) is no DNG to dcraw and
  // LibRaw: they read tiled lossless JPEG in it otherwise than a DNG's, other samples than the
  // strips hold (Adobe's reader refuses both).
  FixtureOptions noVersion;
  noVersion.dropRawIfdTags = {50706, 50707};
  cases.push_back({"NoDngVersion", noVersion});
  FixtureOptions noVersionBehindPreview;
  noVersionBehindPreview.rawInSubIfd = true;
  noVersionBehindPreview.bitsPerSample = 16;
  noVersionBehindPreview.dropIfd0Tags = {50706, 50707};
  cases.push_back({"NoDngVersionBehindAPreview", noVersionBehindPreview});
  FixtureOptions versionZero;
  versionZero.rawIfdTags = {ExtraTag{50706, 1, {0, 0, 0, 0}}};
  cases.push_back({"DngVersionZero", versionZero});
  // Two raw images (colour filter array or LinearRaw) both marked as the main image: the
  // recompressed file would hold one of them, and readers that took the other one from the input
  // would find it gone.
  const std::vector<ExtraTag> secondRaw = {longTag(254, {0}), shortTag(258, {8}),
                                           shortTag(262, {32803}), shortTag(277, {1})};
  FixtureOptions rawAfterRaw;  // a SubIFD after the raw image's
  rawAfterRaw.rawInSubIfd = true;
  rawAfterRaw.previewSubIfds = 1;
  rawAfterRaw.previewTags = secondRaw;
  cases.push_back({"SecondRawImageInALaterSubIfd", rawAfterRaw});
  FixtureOptions rawInFront;  // IFD0, in front of the raw SubIFD
  rawInFront.rawInSubIfd = true;
  rawInFront.ifd0Tags = secondRaw;
  cases.push_back({"SecondRawImageInIfd0", rawInFront});
  FixtureOptions linearInFront = rawInFront;
  linearInFront.ifd0Tags[2] = shortTag(262, {34892});
  linearInFront.ifd0Tags[3] = shortTag(277, {3});
  linearInFront.ifd0Tags[1] = shortTag(258, {8, 8, 8});
  cases.push_back({"LinearRawImageInIfd0", linearInFront});
  // Next-IFD offsets are not followed otherwise; the IFD chained to IFD0 is still looked at.
  cases.push_back({"SecondRawImageChainedToIfd0", FixtureOptions{}, chainSecondRawImage});
  FixtureOptions behindPreview;
  behindPreview.rawInSubIfd = true;
  cases.push_back({"SecondRawImageChainedToThePreview", behindPreview, chainSecondRawImage});
  return cases;
}

TEST(RejectedFixtures, CopiedUnchangedWithTheReason) {
  for (const RejectedCase& c : rejectedCases()) {
    SCOPED_TRACE(c.name);
    const auto samples = makeSamples(c.options.width, c.options.height, c.options.bitsPerSample,
                                     SamplePattern::Gradient);
    FixtureLayout layout;
    auto input = writeFixtureDng(c.options, samples, layout);
    if (c.edit) c.edit(input, layout);
    Recompressed lib = recompressBytes(input, false);
    EXPECT_NE(lib.result.verdict, DngVerdict::Recompressible);
    TempDir dir;
    writeFile(dir.file("in.dng"), input);
    expectCliPassesThrough(dir.file("in.dng"), input,
                           describeVerdict(lib.result.verdict, lib.result.info));
  }
}

// A folder job says in its summary why its frames were passed through, each reason with the
// number of frames it holds back, not only how many were: "Done!" over a count alone left the
// user to find the report to learn that, say, half the card was not recompressed.
TEST(RejectedFixtures, AFolderJobsSummaryNamesEveryReason) {
  TempDir dir;
  const std::string in = dir.file("in");
  const std::string out = dir.file("out");
  ASSERT_EQ(::mkdir(in.c_str(), 0755), 0);
  std::map<std::string, uint32_t> reasons;
  uint32_t index = 0;
  for (const RejectedCase& c : rejectedCases()) {
    const auto samples = makeSamples(c.options.width, c.options.height, c.options.bitsPerSample,
                                     SamplePattern::Gradient);
    FixtureLayout layout;
    auto input = writeFixtureDng(c.options, samples, layout);
    if (c.edit) c.edit(input, layout);
    const Recompressed lib = recompressBytes(input, false);
    ++reasons[describeVerdict(lib.result.verdict, lib.result.info)];
    writeFile(in + "/frame" + std::to_string(index++) + ".dng", input);
  }
  const ProcessResult cli = runCli({"compress", in, out, "--checksums", "--no-report"});
  ASSERT_EQ(cli.exitStatus, 0) << cli.out << cli.err;
  EXPECT_NE(cli.out.find("DNG files passed through unchanged: " + std::to_string(index) + "\n"),
            std::string::npos)
      << cli.out;
  for (const auto& [reason, count] : reasons) {
    EXPECT_NE(cli.out.find("\n    " + reason + ": " + std::to_string(count) + "\n"),
              std::string::npos)
        << reason << "\n"
        << cli.out;
  }
}

// --- A file recompressed before ---------------------------------------------------------------

TEST(RecompressedBefore, SecondRunPassesTheFileThrough) {
  FixtureOptions options;
  options.width = 640;
  options.height = 96;
  options.bitsPerSample = 14;
  const auto samples = makeSamples(options.width, options.height, 14, SamplePattern::Realistic, 4);
  TempDir dir;
  writeFile(dir.file("first.dng"), writeFixtureDng(options, samples));
  ProcessResult first = runCli({"recompress", dir.file("first.dng"), dir.file("second.dng")});
  ASSERT_EQ(first.exitStatus, 0) << first.err;
  ASSERT_NE(first.out.find(": recompressed "), std::string::npos) << first.out;
  const std::vector<uint8_t> once = readFile(dir.file("second.dng"));
  Recompressed again = recompressBytes(once, false);
  EXPECT_EQ(again.result.verdict, DngVerdict::AlreadyTiled);
  expectCliPassesThrough(dir.file("second.dng"), once,
                         describeVerdict(again.result.verdict, again.result.info));
}

// --- Output that does not fit the room ---------------------------------------------------------

// Noise-like 16-bit data built against the encoder: each row of a component is a random walk
// whose steps are +16383 or -16384 (chosen at random per column), and each row takes the
// opposite step of the row above. Every predictor then sees differences of 13 to 15 bits whose
// additional bits are nearly all ones, so about every second byte of the entropy-coded data is
// 0xFF and needs a stuffed 0x00: the tiles come out about half as large again as the raw data.
std::vector<uint16_t> coderHostileSamples(uint32_t width, uint32_t height) {
  std::mt19937 rng(7);
  std::vector<uint16_t> s(std::size_t{width} * height);
  std::vector<int> steps(width / 2);
  for (int& step : steps) step = (rng() & 1) ? -16384 : 16383;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t c = 0; c < 2; ++c) {
      uint16_t v = static_cast<uint16_t>(rng());
      for (uint32_t i = 0; i < width / 2; ++i) {
        if (i > 0) v = static_cast<uint16_t>(v + steps[i]);
        s[std::size_t{y} * width + 2 * i + c] = v;
      }
    }
    for (int& step : steps) step = step == 16383 ? -16384 : 16383;
  }
  return s;
}

TEST(OutputTooLarge, FallsBackToPassingTheFileThrough) {
  FixtureOptions options;
  options.width = 1024;
  options.height = 1536;  // 3 MiB of samples: the tiles would need about 1.5 MiB more than that
  options.bitsPerSample = 16;
  const auto input = writeFixtureDng(options, coderHostileSamples(options.width, options.height));

  Recompressed lib = recompressBytes(input, false);
  ASSERT_EQ(lib.result.verdict, DngVerdict::OutputTooLarge);
  Recompressed premiere = recompressBytes(input, true);
  EXPECT_EQ(premiere.result.verdict, DngVerdict::OutputTooLarge);

  TempDir dir;
  writeFile(dir.file("hostile.dng"), input);
  expectCliPassesThrough(dir.file("hostile.dng"), input,
                         describeVerdict(DngVerdict::OutputTooLarge, lib.result.info));
}

// A frame whose original holds much besides its samples that does not compress (here 2 MiB of
// embedded original raw file data), beside samples that shrink by less: the restore record,
// which carries those bytes again, is what makes the recompressed file too large. The reason
// says so, for the user to know that the frame recompresses without a record.
TEST(OutputTooLarge, ARestoreRecordThatDoesNotFitIsTheReasonGiven) {
  FixtureOptions options;
  options.width = 512;
  options.height = 512;
  options.bitsPerSample = 16;
  std::mt19937 rng(11);
  ExtraTag original{50817, 7, {}, std::vector<uint8_t>(2u << 20)};
  for (uint8_t& b : original.raw) b = static_cast<uint8_t>(rng());
  options.rawIfdTags = {original};
  const auto samples = makeSamples(512, 512, 16, SamplePattern::Realistic, 9);
  const auto input = writeFixtureDng(options, samples);

  Recompressed restorable = recompressBytes(input, false);
  EXPECT_EQ(restorable.result.verdict, DngVerdict::RecordTooLarge)
      << describeVerdict(restorable.result.verdict, restorable.result.info);
  Recompressed plain = recompressBytes(input, false, false, false);
  EXPECT_EQ(plain.result.verdict, DngVerdict::Recompressible);

  TempDir dir;
  writeFile(dir.file("original.dng"), input);
  expectCliPassesThrough(dir.file("original.dng"), input,
                         "recompressed file would not fit the output buffer with its restore "
                         "record (it would without one)");
  ProcessResult cli =
      runCli({"recompress", dir.file("original.dng"), dir.file("plain.dng"), "--no-restorable"});
  ASSERT_EQ(cli.exitStatus, 0) << cli.err;
  EXPECT_NE(cli.out.find(": recompressed "), std::string::npos) << cli.out;
}

TEST(OutputTooLarge, UniformNoiseStillFitsAndStaysLossless) {
  // Uniform 16-bit noise codes to barely more than its raw size (about 16 bits per sample
  // plus the stuffed bytes), well inside the room: it is recompressed, not passed through.
  FixtureOptions options;
  options.width = 720;
  options.height = 240;
  options.bitsPerSample = 16;
  options.bigEndian = true;
  const auto samples = makeSamples(options.width, options.height, 16, SamplePattern::Noise, 3);
  TempDir dir;
  writeFile(dir.file("noise.dng"), writeFixtureDng(options, samples));
  ProcessResult cli = runCli({"recompress", dir.file("noise.dng"), dir.file("out.dng")});
  ASSERT_EQ(cli.exitStatus, 0) << cli.err;
  ASSERT_NE(cli.out.find(": recompressed "), std::string::npos) << cli.out;
  expectSameRawSamples(dir.file("noise.dng"), dir.file("out.dng"), samples, options.width,
                       options.height);
}

}  // namespace
}  // namespace tamzel::testing

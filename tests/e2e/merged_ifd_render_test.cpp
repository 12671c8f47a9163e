// A raw image in a SubIFD behind a preview in IFD0: the output is one IFD holding the raw
// IFD's entries and IFD0's, so where both IFDs hold a tag (or IFD0 holds one of the raw image's
// own tags for its preview) the output must keep the entry the readers took from the input.
// Adobe's dng_validate renders input and output to TIFF, and the pixels must be the same; dcraw
// renders them too.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "../dng/tiff_inspect.h"
#include "support/decoders.h"
#include "support/dng_writer.h"
#include "support/e2e_helpers.h"

namespace tamzel::testing {
namespace {

// The pixels of dng_validate's final image (`-16 -tif`) with its size; the TIFF's other
// entries (it stamps the time of the run) are left out. Empty when there is none.
std::string renderWithDngValidate(const std::string& path, const TempDir& dir,
                                  const std::string& name) {
  const ProcessResult r = runProcess({dngValidatePath(), "-16", "-tif", dir.file(name), path});
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.exitStatus, 0) << path << "\n" << r.out << r.err;
  const std::vector<uint8_t> bytes = readFile(dir.file(name + ".tif"));
  TiffFile tiff(bytes);
  if (!tiff.ok()) return "";
  const TiffIfd ifd = tiff.ifd(tiff.firstIfd());
  const TiffEntry* width = ifd.find(256);
  const TiffEntry* height = ifd.find(257);
  const TiffEntry* offset = ifd.find(273);
  const TiffEntry* count = ifd.find(279);
  if (width == nullptr || height == nullptr || offset == nullptr || count == nullptr ||
      offset->count != 1 || uint64_t{offset->field} + count->field > bytes.size()) {
    return "";
  }
  return std::to_string(width->field) + "x" + std::to_string(height->field) + ":" +
         std::string(bytes.begin() + offset->field,
                     bytes.begin() + offset->field + static_cast<std::ptrdiff_t>(count->field));
}

ExtraTag srationalTag(uint16_t tag, std::vector<int64_t> pairs) {
  ExtraTag t;
  t.tag = tag;
  t.type = 10;
  for (int64_t v : pairs) t.values.push_back(static_cast<uint32_t>(static_cast<int32_t>(v)));
  return t;
}

// OpcodeList3 with one WarpRectilinear (all numbers big-endian, whatever the file's order).
ExtraTag warpOpcodeList() {
  std::vector<uint8_t> b;
  auto u32 = [&](uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
  };
  auto f64 = [&](double d) {
    uint64_t v;
    std::memcpy(&v, &d, 8);
    for (int s = 56; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
  };
  u32(1);           // opcodes
  u32(1);           // WarpRectilinear
  u32(0x01030000);  // version
  u32(0);           // flags
  u32(4 + 8 * 8);   // parameter bytes
  u32(1);           // planes
  for (double d : {1.0, -0.05, 0.01, 0.0, 0.001, -0.001, 0.5, 0.5}) f64(d);
  ExtraTag t;
  t.tag = 51022;
  t.type = 7;
  t.raw = b;
  return t;
}

// `count` hue/saturation/value map entries as FLOAT bits: a hue shift of 30 degrees, the
// saturation times 1.5 and the value times 0.8.
std::vector<uint64_t> hueSatEntries(int count) {
  std::vector<uint64_t> v;
  for (int i = 0; i < count; ++i) {
    for (float f : {30.0f, 1.5f, 0.8f}) {
      uint32_t bits;
      std::memcpy(&bits, &f, 4);
      v.push_back(bits);
    }
  }
  return v;
}

struct MergeCase {
  const char* name;
  std::vector<ExtraTag> ifd0Tags;
  std::vector<ExtraTag> rawIfdTags;
  bool dcrawToo;  // dcraw reads the tag as well
  std::vector<uint16_t> dropIfd0Tags = {};
  // Readers take the input differently from one another, so no one IFD can carry what each of
  // them took: the file must be passed through unchanged.
  bool passedThrough = false;
};

void PrintTo(const MergeCase& c, std::ostream* os) {
  *os << c.name;
}

const std::vector<MergeCase>& mergeCases() {
  static const std::vector<MergeCase> cases = {
      // Tags of the file as a whole that a writer repeated in the raw IFD: readers take IFD0's.
      {"OrientationInBoth", {shortTag(274, {6})}, {shortTag(274, {1})}, true},
      // Of the raw IFD's own Orientation, Adobe's reader takes none (IFD0's, or 1 without one),
      // dcraw and LibRaw take it where IFD0 holds none or 1.
      {"OrientationInRawIfdOnly", {}, {shortTag(274, {6})}, true, {274}, true},
      {"RawIfdTurnedBehindNormalIfd0", {shortTag(274, {1})}, {shortTag(274, {8})}, true, {}, true},
      {"NormalOrientationInRawIfdOnly", {}, {shortTag(274, {1})}, true, {274}, false},
      // Colour and exposure tags that only the raw IFD holds: Adobe's reader leaves them out,
      // dcraw reads some of them (AnalogBalance neither way: it reads the output's).
      {"AsShotNeutralInRawIfdOnly",
       {},
       {rationalTag(50728, {1, 1, 1, 3, 1, 1})},
       true,
       {50728},
       true},
      {"AnalogBalanceInRawIfdOnly", {}, {rationalTag(50727, {1, 2, 1, 1, 3, 2})}, true, {}, true},
      {"BaselineExposureInRawIfdOnly", {}, {srationalTag(50730, {-2, 1})}, false, {}, true},
      // ProfileToneCurve (FLOAT pairs): 0,0 0.5,0.9 1,1.
      {"ProfileToneCurveInRawIfdOnly",
       {},
       {ExtraTag{50940, 11, {0, 0, 0x3F000000, 0x3F666666, 0x3F800000, 0x3F800000}}},
       false,
       {},
       true},
      // A hue/saturation map and a look table (6 hues, 2 saturations, 1 value; each entry a
      // hue shift of 30 degrees, saturation x1.5, value x0.8).
      {"ProfileHueSatMapInRawIfdOnly",
       {},
       {ExtraTag{50937, 4, {6, 2, 1}}, ExtraTag{50938, 11, hueSatEntries(12)}},
       false,
       {},
       true},
      {"ProfileLookTableInRawIfdOnly",
       {},
       {ExtraTag{50981, 4, {6, 2, 1}}, ExtraTag{50982, 11, hueSatEntries(12)}},
       false,
       {},
       true},
      {"AsShotNeutralInBoth",
       {rationalTag(50728, {1, 2, 1, 1, 2, 3})},
       {rationalTag(50728, {1, 1, 1, 1, 1, 1})},
       true},
      {"ColorMatrix1InBoth",
       {},
       {srationalTag(50721, {1, 1, 0, 1, 0, 1, 0, 1, 1, 1, 0, 1, 0, 1, 0, 1, 1, 1})},
       true},
      {"BaselineExposureInBoth",
       {srationalTag(50730, {1, 1})},
       {srationalTag(50730, {-1, 1})},
       false},
      // The raw image's own tags in IFD0 describe the preview, never the raw image.
      {"PreviewDefaultCrop",
       {rationalTag(50719, {32, 1, 32, 1}), rationalTag(50720, {64, 1, 64, 1})},
       {},
       false},
      {"PreviewOpcodeList3", {warpOpcodeList()}, {}, false},
  };
  return cases;
}

class MergedIfdRender : public ::testing::TestWithParam<MergeCase> {};

TEST_P(MergedIfdRender, OutputRendersLikeTheInput) {
  TAMZEL_REQUIRE(::access(dngValidatePath().c_str(), X_OK) == 0,
                 "dng_validate missing: " + dngValidatePath());
  TAMZEL_REQUIRE(haveProgram("dcraw"), "dcraw not installed");
  const MergeCase& c = GetParam();
  FixtureOptions options;
  options.width = 128;
  options.height = 128;
  options.bitsPerSample = 12;
  options.rawInSubIfd = true;
  options.ifd0Tags = c.ifd0Tags;
  options.rawIfdTags = c.rawIfdTags;
  options.dropIfd0Tags = c.dropIfd0Tags;
  const auto samples = makeSamples(128, 128, 12, SamplePattern::Realistic, 5);
  TempDir dir;
  const std::string inPath = dir.file("in.dng");
  const std::string outPath = dir.file("out.dng");
  writeFile(inPath, writeFixtureDng(options, samples));
  const ProcessResult cli = runCli({"recompress", inPath, outPath});
  ASSERT_EQ(cli.exitStatus, 0) << cli.out << cli.err;
  const bool passedThrough = cli.out.find(": passed through unchanged") != std::string::npos;
  EXPECT_EQ(passedThrough, c.passedThrough) << cli.out;
  if (passedThrough) {
    EXPECT_TRUE(readFile(outPath) == readFile(inPath)) << "the output is not the input";
    return;
  }
  ASSERT_NE(cli.out.find(": recompressed "), std::string::npos) << cli.out;

  const std::string input = renderWithDngValidate(inPath, dir, "in");
  const std::string output = renderWithDngValidate(outPath, dir, "out");
  ASSERT_FALSE(input.empty());
  EXPECT_TRUE(input == output) << "dng_validate renders the output differently";

  if (c.dcrawToo) {
    const ProcessResult a = runProcess({"dcraw", "-T", "-c", inPath});
    const ProcessResult b = runProcess({"dcraw", "-T", "-c", outPath});
    ASSERT_EQ(a.exitStatus, 0) << a.err;
    ASSERT_FALSE(a.out.empty());
    EXPECT_TRUE(a.out == b.out) << "dcraw renders the output differently";
  }
}

INSTANTIATE_TEST_SUITE_P(Tags, MergedIfdRender, ::testing::ValuesIn(mergeCases()),
                         [](const ::testing::TestParamInfo<MergeCase>& p) {
                           return std::string(p.param.name);
                         });

}  // namespace
}  // namespace tamzel::testing

// The digests of the raw image (RawImageDigest, NewRawImageDigest) describe the decoded samples,
// which recompression does not change: they move from IFD0 into the recompressed file's single
// IFD when the raw image lived in a SubIFD, and stay when the raw IFD carries them. Adobe's
// dng_validate, which recomputes them, must find the output's digest matching exactly when it
// found the input's matching.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "../dng/tiff_inspect.h"
#include "support/decoders.h"
#include "support/dng_writer.h"
#include "support/e2e_helpers.h"

namespace tamzel::testing {
namespace {

constexpr uint16_t kRawImageDigest = 50972;
constexpr uint16_t kNewRawImageDigest = 51111;

// A missing oracle or sample fails the test on CI and skips it elsewhere.
#define REQUIRE_FILE(path, what) \
  TAMZEL_REQUIRE(::access((path).c_str(), R_OK) == 0, std::string(what) + " missing: " + (path))

std::string digestSamplePath() {
  return std::string(TAMZEL_SHARED_SAMPLES_DIR) + "/real-sensor-subifd-16bit-digest.dng";
}

std::vector<std::string> digestMismatches(const std::multiset<std::string>& problems) {
  std::vector<std::string> found;
  for (const std::string& p : problems) {
    if (p.find("Digest does not match") != std::string::npos) found.push_back(p);
  }
  return found;
}

// The value bytes of `tag` in the first IFD, empty when the tag is not there.
std::vector<uint8_t> firstIfdValue(const std::vector<uint8_t>& file, uint16_t tag) {
  TiffFile tiff(file);
  const TiffIfd ifd = tiff.ifd(tiff.firstIfd());
  const TiffEntry* e = ifd.find(tag);
  return e == nullptr ? std::vector<uint8_t>{} : e->value;
}

std::vector<uint8_t> recompressToFile(const std::vector<uint8_t>& input, const std::string& path) {
  Recompressed r = recompressBytes(input, false);
  EXPECT_EQ(r.result.verdict, DngVerdict::Recompressible)
      << describeVerdict(r.result.verdict, r.result.info);
  writeFile(path, r.bytes);
  return r.bytes;
}

// Recompresses `input` and checks the output against it with dng_validate: the digest's value
// is kept byte for byte, no problem appears that the input did not have, and the output's digest
// matches exactly when the input's did.
void expectDigestCarried(const std::vector<uint8_t>& input, uint16_t tag, bool inputMatches) {
  TempDir dir;
  const std::string inPath = dir.file("in.dng");
  const std::string outPath = dir.file("out.dng");
  writeFile(inPath, input);
  const std::vector<uint8_t> output = recompressToFile(input, outPath);
  ASSERT_FALSE(output.empty());

  TiffFile in(input);
  std::vector<uint8_t> inputValue = firstIfdValue(input, tag);
  ASSERT_EQ(inputValue.size(), 16u) << "the input's IFD0 carries no digest " << tag;
  EXPECT_EQ(firstIfdValue(output, tag), inputValue) << "digest " << tag << " not kept";

  const std::multiset<std::string> before = dngValidateProblems(inPath);
  const std::multiset<std::string> after = dngValidateProblems(outPath);
  EXPECT_EQ(digestMismatches(before).empty(), inputMatches)
      << "dng_validate on the input does not judge its digest as the test expects";
  EXPECT_EQ(digestMismatches(after), digestMismatches(before));
  for (const std::string& p : after) {
    EXPECT_EQ(after.count(p), before.count(p)) << "new in the output: " << p;
  }
}

TEST(RawDigest, RealSensorFrameKeepsItsMatchingNewRawImageDigest) {
  REQUIRE_FILE(dngValidatePath(), "dng_validate");
  REQUIRE_FILE(digestSamplePath(), "sample");
  expectDigestCarried(readFile(digestSamplePath()), kNewRawImageDigest, true);
}

TEST(RawDigest, WrongDigestStillMismatchesInTheOutput) {
  REQUIRE_FILE(dngValidatePath(), "dng_validate");
  REQUIRE_FILE(digestSamplePath(), "sample");
  std::vector<uint8_t> input = readFile(digestSamplePath());
  TiffFile tiff(input);
  const TiffIfd ifd0 = tiff.ifd(tiff.firstIfd());
  const TiffEntry* digest = ifd0.find(kNewRawImageDigest);
  ASSERT_NE(digest, nullptr);
  ASSERT_TRUE(digest->outOfLine);
  input[digest->field + 5] ^= 0x01;
  expectDigestCarried(input, kNewRawImageDigest, false);
}

// MD5 of the samples as dng_validate computes RawImageDigest: every sample as 16 bits,
// little-endian, in raster order; md5sum does the hashing.
std::vector<uint8_t> rawImageDigest(const std::vector<uint16_t>& samples) {
  std::vector<uint8_t> bytes;
  for (uint16_t s : samples) {
    bytes.push_back(static_cast<uint8_t>(s));
    bytes.push_back(static_cast<uint8_t>(s >> 8));
  }
  TempDir dir;
  writeFile(dir.file("samples"), bytes);
  ProcessResult r = runProcess({"md5sum", dir.file("samples")});
  std::vector<uint8_t> digest;
  for (std::size_t i = 0; i + 1 < r.out.size() && i < 32; i += 2) {
    digest.push_back(static_cast<uint8_t>(std::stoi(r.out.substr(i, 2), nullptr, 16)));
  }
  return digest;
}

TEST(RawDigest, FixtureRawImageDigestMovesFromIfd0OrStaysInTheRawIfd) {
  REQUIRE_FILE(dngValidatePath(), "dng_validate");
  struct Case {
    const char* name;
    bool bigEndian;
    bool rawInSubIfd;
    uint16_t bits;
    bool corrupt;
  };
  const Case cases[] = {
      {"SubIFD, little-endian, 16 bits", false, true, 16, false},
      {"SubIFD, big-endian, 12 bits", true, true, 12, false},
      {"SubIFD, big-endian, 16 bits, wrong digest", true, true, 16, true},
      {"IFD0, little-endian, 14 bits", false, false, 14, false},
      {"IFD0, big-endian, 16 bits", true, false, 16, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureOptions options;
    options.width = 128;
    options.height = 96;
    options.bitsPerSample = c.bits;
    options.bigEndian = c.bigEndian;
    options.rawInSubIfd = c.rawInSubIfd;
    const auto samples = makeSamples(128, 96, c.bits, SamplePattern::Realistic, 11);
    std::vector<uint8_t> digest = rawImageDigest(samples);
    ASSERT_EQ(digest.size(), 16u);
    if (c.corrupt) digest[7] ^= 0x80;
    ExtraTag tag;
    tag.tag = kRawImageDigest;
    tag.type = 1;
    tag.raw = digest;
    (c.rawInSubIfd ? options.ifd0Tags : options.rawIfdTags).push_back(tag);
    expectDigestCarried(writeFixtureDng(options, samples), kRawImageDigest, !c.corrupt);
  }
}

}  // namespace
}  // namespace tamzel::testing

// A raw image whose size is given in a type other than SHORT or LONG: the command line passes
// the file through unchanged and names the tag and its type, both when recompressing and when
// inspecting.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/decoders.h"
#include "support/dng_writer.h"
#include "support/e2e_helpers.h"

namespace tamzel::testing {
namespace {

TEST(ImageTagTypes, RationalImageLengthIsPassedThroughWithItsReason) {
  // 720 / 1 as a RATIONAL lies out of line; its offset read as a height is a smaller number of
  // rows that the strips do hold, so the file looked recompressible and lost rows.
  for (bool big : {false, true}) {
    FixtureOptions options;
    options.width = 128;
    options.height = 720;
    options.bitsPerSample = 12;
    options.bigEndian = big;
    options.rawIfdTags = {rationalTag(257, {720, 1})};
    const auto samples = makeSamples(128, 720, 12, SamplePattern::Realistic, 3);
    const std::vector<uint8_t> input = writeFixtureDng(options, samples);
    TempDir dir;
    const std::string inPath = dir.file("rational.dng");
    const std::string outPath = dir.file("rational-out.dng");
    writeFile(inPath, input);
    const std::string reason = "ImageLength has type RATIONAL; only SHORT or LONG is accepted";

    ProcessResult r = runCli({"recompress", inPath, outPath});
    EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("passed through unchanged: " + reason), std::string::npos) << r.out;
    EXPECT_EQ(readFile(outPath), input);

    r = runCli({"inspect", inPath});
    EXPECT_NE(r.out.find("not recompressible: " + reason), std::string::npos) << r.out << r.err;
  }
}

}  // namespace
}  // namespace tamzel::testing

// Two runs over one folder (two jobs into the same output, two in-place jobs over one tree): the
// temporary files one of them is still writing are not left-overs of an interrupted run, and
// the other must not remove them, or the first run's file never reaches its name.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "engine/pipeline.h"
#include "engine/summary.h"
#include "engine_job_support.h"

namespace tamzel {
namespace {

using namespace enginetest;

TEST(TemporariesInUse, AreLeftToTheRunWritingThemLeftOversAreRemoved) {
  for (const bool inPlace : {false, true}) {
    SCOPED_TRACE(inPlace ? "in place" : "mirrored");
    Trees t;
    const std::string out = inPlace ? t.in : t.out;
    writeBytes(t.in + "A001.dng", dngFrame());
    // What an interrupted run left.
    writeText(out + ".tamzel-0a1b2c3d.tmp", "half a frame");
    // What another run is writing, as its writers write every file.
    const std::vector<uint8_t> theirs = dngFrame(64, 32, testing::SamplePattern::Gradient, 4);
    TemporaryOutput other;
    ASSERT_TRUE(beginOutput((out + "B001.dng").c_str(), other));
    ASSERT_TRUE(appendOutput(other, theirs.data(), theirs.size()));

    JobRecord job{processingSettings()};
    job.state.InPlace = inPlace ? 1 : 0;
    runJobAndWait(job.state, t.in, out);
    EXPECT_FALSE(exists(out + ".tamzel-0a1b2c3d.tmp"));

    // The other run completes its file after this one ended.
    const bool completed = completeOutput(other, nullptr);
    EXPECT_TRUE(completed);
    if (completed) {
      EXPECT_TRUE(publishOutput(other, (out + "B001.dng").c_str())) << std::strerror(errno);
    }
    discardOutput(other);
    EXPECT_EQ(readBytes(out + "B001.dng"), theirs);
  }
}

}  // namespace
}  // namespace tamzel

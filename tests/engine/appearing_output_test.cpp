// An output that another program (a second job into the same output folder, say) puts in place
// while the job works on the frame, after the job found no output there: keeping files that
// exist, the job must not rename its own over it, and its list must name what the folder holds.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "engine/pipeline.h"
#include "engine/summary.h"
#include "engine_job_support.h"

namespace tamzel {
namespace {

using namespace enginetest;

// What the recompression hook puts at the output path on its first call (a worker's first frame).
std::string AppearingPath;
std::vector<uint8_t> AppearingBytes;
std::atomic<bool> Appeared{false};

void putTheOtherOutput(uint8_t*, std::size_t) {
  if (!Appeared.exchange(true)) writeBytes(AppearingPath, AppearingBytes);
}

struct Appearing {
  const char* name;
  bool holdsTheFrame;  // what appears decodes to the input's samples
};

class AppearingOutput : public ::testing::TestWithParam<Appearing> {};

TEST_P(AppearingOutput, TheListNamesWhatTheFolderHolds) {
  const Appearing appearing = GetParam();
  Trees t;
  const std::vector<uint8_t> frame = dngFrame(64, 32, testing::SamplePattern::Gradient, 1);
  writeBytes(t.in + "A001.dng", frame);
  // Another job's output of the same frame, in the single tile row layout; or a file that is
  // not the frame's at all.
  AppearingPath = t.out + "A001.dng";
  AppearingBytes =
      appearing.holdsTheFrame
          ? expectedOutput(frame, true)
          : expectedOutput(dngFrame(64, 32, testing::SamplePattern::Gradient, 5), true);
  Appeared.store(false);

  JobSettings settings = processingSettings();
  settings.SkipExisting = 1;
  JobRecord job{settings};
  PromptAnswerer answerer(job.state);
  answerer.answerAlways(PromptAnswer::Skip);
  setRecompressOutputHookForTesting(putTheOtherOutput);
  const JobRunReport report = runJobAndWait(job.state, t.in, t.out);
  setRecompressOutputHookForTesting(nullptr);
  ASSERT_TRUE(Appeared.load());

  expectPoolWhole(report);
  const std::vector<uint8_t> held = readBytes(t.out + "A001.dng");
  EXPECT_EQ(readList(t.out), (std::map<std::string, uint32_t>{{"A001.dng", crcOf(held)}}));
  if (appearing.holdsTheFrame) {
    // Kept, as an output found there at the start would have been.
    EXPECT_EQ(held, AppearingBytes);
    EXPECT_EQ(totalProblems(job.state), 0u) << issuesOf(job);
    EXPECT_EQ(job.state.FilesSkipped.load(), 1u);
    EXPECT_EQ(job.state.FilesProcessed.load(), 0u);
  } else {
    // Written again and named, as an output found there at the start would have been.
    EXPECT_EQ(held, expectedOutput(frame, false));
    EXPECT_EQ(problemCount(job.state, ProblemKind::OutputMismatch), 1u) << issuesOf(job);
  }
}

INSTANTIATE_TEST_SUITE_P(WhileTheFrameIsWorkedOn, AppearingOutput,
                         ::testing::Values(Appearing{"HoldingTheFrame", true},
                                           Appearing{"HoldingAnotherFrame", false}),
                         [](const ::testing::TestParamInfo<Appearing>& each) {
                           return std::string(each.param.name);
                         });

}  // namespace
}  // namespace tamzel

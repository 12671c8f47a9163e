// A folder of the input that another program moves away and replaces by a link while the job
// runs (before the walk reaches it, or while the walk is inside it): the link leads out of the
// tree, and the job must never read, replace or list what lies behind it. An output folder the
// job writes into, replaced so, must not lead the job's files out of the output either.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine/pipeline.h"
#include "engine/summary.h"
#include "engine_job_support.h"

namespace tamzel {
namespace {

using namespace enginetest;

// What the recompression hook does on its first call (a worker's first frame): the swap.
std::string SwapFolder;  // the folder to move away and replace by a link
std::string MovedTo;     // where it goes
std::string LinkTarget;  // what the link leads to
std::atomic<bool> Swapped{false};

// The folder and a link to its twin change places in one step, as another program could make
// them: the walk never finds the place empty.
bool swapFolderForLink() {
  const std::string link = MovedTo + ".link";
  if (::symlink(LinkTarget.c_str(), link.c_str()) != 0) return false;
#ifdef __linux__
  return ::renameat2(AT_FDCWD, link.c_str(), AT_FDCWD, SwapFolder.c_str(), RENAME_EXCHANGE) == 0 &&
         ::rename(link.c_str(), MovedTo.c_str()) == 0;
#else
  return ::renamex_np(link.c_str(), SwapFolder.c_str(), RENAME_SWAP) == 0 &&
         ::rename(link.c_str(), MovedTo.c_str()) == 0;
#endif
}

void swapOnFirstFrame(uint8_t*, std::size_t) {
  if (Swapped.exchange(true)) return;
  if (!swapFolderForLink()) Swapped.store(false);
}

// Every file under `root` with its bytes (links not followed).
std::map<std::string, std::vector<uint8_t>> treeBytes(const std::string& root) {
  std::map<std::string, std::vector<uint8_t>> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) files[entry.path().string()] = readBytes(entry.path().string());
  }
  return files;
}

// Readies the swap of `folder` (moved away) for a link to `target`.
void armSwap(const Trees& t, const std::string& folder, const std::string& target) {
  SwapFolder = folder;
  MovedTo = t.base / "moved";
  LinkTarget = target;
  Swapped.store(false);
}

struct Swap {
  const char* name;
  bool inPlace;
  const char* swapped;  // the folder replaced by a link, relative to the input
  bool inOutput;        // ... or to the output
};

class MovedFolder : public ::testing::TestWithParam<Swap> {};

// The input holds P/A, with more frames than the job can hold in memory at once (so that the walk
// is still inside P/A when a worker takes up the first frame), and P/C. A folder just as the input
// holds, with other frames under the same names, stands outside it; on the first frame's
// recompression the swapped folder is moved away and replaced by a link to its twin outside.
TEST_P(MovedFolder, ALinkPutInTheWayOfAFolderIsNeverFollowedOutOfTheTree) {
  const Swap swap = GetParam();
  Trees t;
  const PipelineSizes sizes = pipelineSizesForWorkers(1);
  const std::string outside = t.base / "outside/";
  const std::vector<uint8_t> ours = dngFrame(64, 32, testing::SamplePattern::Gradient, 1);
  const std::vector<uint8_t> theirs = dngFrame(64, 32, testing::SamplePattern::Gradient, 9);
  makeFolder(outside);
  for (const std::string& root : {t.in + "P/", outside + "P/"}) {
    makeFolder(root);
    makeFolder(root + "A/");
    makeFolder(root + "C/");
    const std::vector<uint8_t>& frame = root == t.in + "P/" ? ours : theirs;
    for (uint32_t i = 0; i < sizes.poolSize + 4; ++i) {
      writeBytes(root + "A/F_" + std::to_string(100 + i) + ".dng", frame);
    }
    writeBytes(root + "C/G_1.dng", frame);
    writeBytes(root + "C/G_2.dng", frame);
  }
  // What looks like a temporary file an interrupted job left behind: outside, it is not ours.
  writeBytes(outside + "P/C/.tamzel-0badc0de.tmp", {1, 2, 3});
  const auto outsideBefore = treeBytes(outside);
  armSwap(t, (swap.inOutput ? t.out : t.in) + swap.swapped, outside + swap.swapped);

  JobRecord job{processingSettings()};
  job.state.InPlace = swap.inPlace ? 1 : 0;
  PromptAnswerer answerer(job.state);
  answerer.answerAlways(PromptAnswer::Skip);
  setRecompressOutputHookForTesting(swapOnFirstFrame);
  const JobRunReport report = runJobAndWait(job.state, t.in, swap.inPlace ? t.in : t.out, &sizes);
  setRecompressOutputHookForTesting(nullptr);
  ASSERT_TRUE(Swapped.load()) << "the folder was never swapped";

  expectPoolWhole(report);
  // Nothing outside the tree was replaced, added or listed.
  EXPECT_EQ(treeBytes(outside), outsideBefore);
  if (!swap.inPlace) {
    // Nor copied into the output as if it were the input's.
    const std::vector<uint8_t> theirsOut = expectedOutput(theirs, false);
    for (const auto& [path, bytes] : treeBytes(t.out)) {
      EXPECT_NE(bytes, theirsOut) << path << " holds a frame from outside the input";
    }
  }
  // Left out and named: the rest of an input folder, or the files still to go into an output
  // folder.
  EXPECT_GE(problemCount(job.state, swap.inOutput ? ProblemKind::SkippedAfterError
                                                  : ProblemKind::FolderSkipped),
            1u)
      << issuesOf(job);
  EXPECT_NE(issuesOf(job).find("moved or replaced while the job ran"), std::string::npos)
      << issuesOf(job);
}

INSTANTIATE_TEST_SUITE_P(WhileTheJobRuns, MovedFolder,
                         ::testing::Values(Swap{"FolderNotYetReachedInPlace", true, "P/C"},
                                           Swap{"FolderNotYetReached", false, "P/C"},
                                           Swap{"FolderOfTheFolderInHandInPlace", true, "P"},
                                           Swap{"FolderOfTheFolderInHand", false, "P"},
                                           Swap{"FolderInHandInPlace", true, "P/A"},
                                           Swap{"FolderInHand", false, "P/A"},
                                           Swap{"OutputFolderInHand", false, "P/A", true},
                                           Swap{"FolderOfTheOutputFolderInHand", false, "P", true}),
                         [](const ::testing::TestParamInfo<Swap>& each) {
                           return std::string(each.param.name);
                         });

// Files of a folder wait in the copier's queue when another program replaces the folder above
// it by a link to its twin outside the input: every copy made after that still holds the
// input's bytes (the walk took the files up from the folder it entered, not from whatever the
// path leads to when the copier comes to them).
std::atomic<const JobState*> CopyingState{nullptr};
std::atomic<uint64_t> FilesToQueue{0};

void swapOnceAllAreQueued(const char*, uint64_t) {
  if (Swapped.load()) return;
  const JobState* state = CopyingState.load();
  // Until the walk has taken up every file of the folder (each then waits for the copier).
  for (int i = 0; i < 10000 && state->FilesProcessed.load() < FilesToQueue.load(); ++i) {
    ::usleep(1000);
  }
  swapOnFirstFrame(nullptr, 0);
}

// Runs `job` over the trees, copying every file along, with `hook` called as its copies go on.
JobRunReport runCopyingJob(JobRecord& job, const Trees& t, CopyProgressHook hook) {
  job.state.CopyAll = 1;
  PromptAnswerer answerer(job.state);
  answerer.answerAlways(PromptAnswer::Skip);
  setCopyProgressHookForTesting(hook);
  const JobRunReport report = runJobAndWait(job.state, t.in, t.out);
  setCopyProgressHookForTesting(nullptr);
  return report;
}

TEST(MovedFolderWhileCopying, FilesWaitingForTheCopierAreCopiedFromTheFolderTheWalkEntered) {
  Trees t;
  const std::string outside = t.base / "outside/";
  const std::vector<uint8_t> ours(70000, 0x11);
  const std::vector<uint8_t> theirs(70000, 0x99);
  constexpr uint32_t kFiles = 6;
  makeFolder(outside);
  for (const std::string& root : {t.in + "P/", outside + "P/"}) {
    makeFolder(root);
    makeFolder(root + "A/");
    makeFolder(root + "C/");
    const std::vector<uint8_t>& bytes = root == t.in + "P/" ? ours : theirs;
    for (uint32_t i = 0; i < kFiles; ++i)
      writeBytes(root + "A/clip_" + std::to_string(i) + ".wav", bytes);
    writeBytes(root + "C/clip_9.wav", bytes);
  }
  const auto outsideBefore = treeBytes(outside);
  armSwap(t, t.in + "P", outside + "P");

  JobRecord job{processingSettings()};
  CopyingState.store(&job.state);
  FilesToQueue.store(kFiles);
  const JobRunReport report = runCopyingJob(job, t, swapOnceAllAreQueued);
  ASSERT_TRUE(Swapped.load()) << "the folder was never swapped";

  expectPoolWhole(report);
  EXPECT_EQ(treeBytes(outside), outsideBefore);
  for (const auto& [path, bytes] : treeBytes(t.out)) {
    if (path.ends_with(".wav")) {
      EXPECT_TRUE(bytes == ours) << path << " does not hold the input's bytes";
    }
  }
  // The walk may have left the folder behind before the swap: a problem, if any, names it.
  const std::string issues = issuesOf(job);
  EXPECT_TRUE(issues.empty() ||
              issues.find("moved or replaced while the job ran") != std::string::npos)
      << issues;
}

void swapOnFirstProgress(const char*, uint64_t) {
  swapOnFirstFrame(nullptr, 0);
}

// The output folder a copy is being written into is replaced by a link to a folder outside the
// output: the copy under way is finished and named in the folder it was begun in (not looked for
// through the link, which would fail it and leave its temporary file behind), and nothing is
// written outside.
TEST(MovedFolderWhileCopying, ACopyUnderWayIsNamedInTheOutputFolderItWasBegunIn) {
  Trees t;
  const std::string outside = t.base / "outside/";
  const std::vector<uint8_t> ours(70000, 0x11);
  makeFolder(outside);
  makeFolder(outside + "P/");
  makeFolder(outside + "P/A/");
  writeBytes(outside + "P/A/clip_0.wav", std::vector<uint8_t>(100, 0x99));
  makeFolder(t.in + "P/");
  makeFolder(t.in + "P/A/");
  writeBytes(t.in + "P/A/clip_0.wav", ours);
  writeBytes(t.in + "P/A/clip_1.wav", ours);
  const auto outsideBefore = treeBytes(outside);
  armSwap(t, t.out + "P/A", outside + "P/A");

  JobRecord job{processingSettings()};
  const JobRunReport report = runCopyingJob(job, t, swapOnFirstProgress);
  ASSERT_TRUE(Swapped.load()) << "the folder was never swapped";

  expectPoolWhole(report);
  EXPECT_EQ(treeBytes(outside), outsideBefore);
  const auto moved = treeBytes(MovedTo);
  ASSERT_EQ(moved.count(MovedTo + "/clip_0.wav"), 1u) << issuesOf(job);
  EXPECT_TRUE(moved.at(MovedTo + "/clip_0.wav") == ours);
  for (const auto& [path, bytes] : moved) {
    EXPECT_EQ(path.find(".tamzel-"), std::string::npos) << path << " was left behind";
  }
  // The next file is not written through the link, and says so.
  EXPECT_NE(issuesOf(job).find("moved or replaced while the job ran"), std::string::npos)
      << issuesOf(job);
}

// A link the user put in the output before the job, to a folder on another disk, say: the
// folder's outputs go where it leads, as they always did.
TEST(OutputLinks, AFolderLinkPutInTheOutputBeforeTheJobIsWrittenThrough) {
  Trees t;
  const std::vector<uint8_t> frame = dngFrame(64, 32, testing::SamplePattern::Gradient, 1);
  makeFolder(t.in + "P/");
  makeFolder(t.in + "P/C/");
  writeBytes(t.in + "P/C/G_1.dng", frame);
  const std::string elsewhere = t.base / "elsewhere/";
  makeFolder(elsewhere);
  makeFolder(t.out + "P/");
  ASSERT_EQ(::symlink(elsewhere.c_str(), (t.out + "P/C").c_str()), 0);

  JobRecord job{processingSettings()};
  PromptAnswerer answerer(job.state);
  answerer.answerAlways(PromptAnswer::Skip);
  const JobRunReport report = runJobAndWait(job.state, t.in, t.out);
  expectPoolWhole(report);
  EXPECT_EQ(issuesOf(job), "");
  EXPECT_TRUE(readBytes(elsewhere + "G_1.dng") == expectedOutput(frame, false));
}

}  // namespace
}  // namespace tamzel

// Many small frames (and a clip the copier copies along) through the whole pipeline with 1 to 8
// workers, paused, resumed and aborted at random moments, and aborted while every thread is
// blocked on a full queue. Each job must end with every thread joined, every pool record back
// exactly once, and no checksum list written for a folder whose walk did not complete.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <set>

#include "engine_job_support.h"

namespace tamzel {
namespace {

using namespace enginetest;

constexpr int kFolders = 4;
constexpr int kFramesPerFolder = 40;

std::string folderName(int f) {
  char name[32];
  std::snprintf(name, sizeof name, "d%d/", f);
  return name;
}
// A non-DNG file first in each folder's walk order, copied along (with CopyAll) while the frames
// after it are worked on.
constexpr const char* kClipName = "a_take.wav";

std::string frameName(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "f%03d.dng", i);
  return name;
}

class Stress : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tree_ = new TempTree(true);
    input_ = tree_->path() + "in/";
    makeFolder(input_);
    for (int f = 0; f < kFolders; ++f) {
      makeFolder(input_ + folderName(f));
      for (int i = 0; i < kFramesPerFolder; ++i) {
        // Mostly recompressible frames, some that are passed through.
        std::vector<uint8_t> bytes =
            i % 7 == 3 ? std::vector<uint8_t>(300 + i, static_cast<uint8_t>(i))
                       : dngFrame(32, 8, testing::SamplePattern::Gradient, 100 * f + i);
        writeBytes(input_ + folderName(f) + frameName(i), bytes);
      }
      writeBytes(input_ + folderName(f) + kClipName,
                 std::vector<uint8_t>(2 * 1048576 + 5 + f, static_cast<uint8_t>(f)));
    }
  }
  static void TearDownTestSuite() {
    delete tree_;
    tree_ = nullptr;
  }

  // The names every complete list of folder `f` holds.
  static std::set<std::string> allNames() {
    std::set<std::string> names;
    for (int i = 0; i < kFramesPerFolder; ++i) names.insert(frameName(i));
    return names;
  }

  // After any job: each list that exists names exactly the frames (and the clip, when it was
  // copied along) in its folder, with the checksums of what is on disk; a folder without a list
  // holds no frame.
  static int checkLists(const std::string& output) {
    int written = 0;
    for (int f = 0; f < kFolders; ++f) {
      std::string folder = output + folderName(f);
      std::set<std::string> present;
      for (int i = 0; i < kFramesPerFolder; ++i) {
        if (exists(folder + frameName(i))) present.insert(frameName(i));
      }
      if (exists(folder + kClipName)) present.insert(kClipName);
      if (!exists(folder + "checksum.tz")) {
        EXPECT_TRUE(present.empty()) << folder;
        continue;
      }
      ++written;
      std::map<std::string, uint32_t> list = readList(folder);
      std::set<std::string> names;
      for (const auto& [name, crc] : list) {
        names.insert(name);
        EXPECT_EQ(crcOf(readBytes(folder + name)), crc) << folder << name;
      }
      EXPECT_EQ(names, present) << folder;
    }
    return written;
  }

  static TempTree* tree_;
  static std::string input_;
};

TempTree* Stress::tree_ = nullptr;
std::string Stress::input_;

enum class Disturbance : uint8_t { None, PauseResume, Abort };

TEST_F(Stress, RandomPausesAndAbortsWithOneToEightWorkersAlwaysEndCleanly) {
  std::mt19937 random(20261211);
  for (uint32_t workers = 1; workers <= 8; ++workers) {
    for (Disturbance disturbance :
         {Disturbance::None, Disturbance::PauseResume, Disturbance::Abort}) {
      const uint32_t delayUs = std::uniform_int_distribution<uint32_t>(0, 40000)(random);
      SCOPED_TRACE(::testing::Message() << "W " << workers << " disturbance "
                                        << static_cast<int>(disturbance) << " delay " << delayUs);
      TempTree outTree(true);
      const std::string output = outTree.path();
      JobRecord job{processingSettings()};
      job.state.SkipExisting = 0;
      job.state.CopyAll = 1;
      PromptAnswerer ui(job.state);
      PipelineSizes sizes = pipelineSizesForWorkers(workers);
      std::thread disturber([&] {
        // Odd delays count from the end of the counting pass, so most aborts hit the walk.
        if (delayUs % 2 == 1)
          while (!job.state.EnumerationDone.load() && !job.state.Finished.load())
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
        if (disturbance == Disturbance::PauseResume) {
          for (int i = 0; i < 3 && !job.state.Finished.load(); ++i) {
            job.state.Pause.store(true);
            std::this_thread::sleep_for(std::chrono::milliseconds(120));
            job.state.Pause.store(false);
            std::this_thread::sleep_for(std::chrono::microseconds(delayUs / 4));
          }
        } else if (disturbance == Disturbance::Abort) {
          job.state.Abort.store(true);
        }
      });
      JobRunReport report = runJobAndWait(job.state, input_, output, &sizes);
      disturber.join();
      if (!report.pipelineBuilt) {  // aborted while counting: nothing was started
        EXPECT_TRUE(job.state.Abort.load());
        EXPECT_EQ(job.state.FoldersProcessed.load(), 0u);
        continue;
      }
      expectPoolWhole(report);
      EXPECT_EQ(report.workersStarted, workers);
      EXPECT_EQ(ui.seen().size(), 0u);
      const int lists = checkLists(output);
      if (!job.state.Abort.load()) {
        EXPECT_EQ(report.recordsDropped, 0u);
        EXPECT_EQ(lists, kFolders);
        EXPECT_EQ(job.state.FilesProcessed.load(), uint32_t{kFolders * (kFramesPerFolder + 1)});
        EXPECT_EQ(job.state.FilesCopied.load(), uint32_t{kFolders});
        EXPECT_EQ(job.state.BytesDone.load(), job.state.BytesTotal.load());
        for (int f = 0; f < kFolders; ++f) {
          for (int i = 0; i < kFramesPerFolder; ++i)
            ASSERT_TRUE(exists(output + folderName(f) + frameName(i)));
          ASSERT_TRUE(exists(output + folderName(f) + kClipName));
        }
      }
    }
  }
}

// The writers are held in prompts (every output path is taken by a folder) until the walker,
// all workers and the write queue are full; then the job is aborted. Variant: the abort comes
// from the window while the prompt is answered Skip.
TEST_F(Stress, AbortWhileEveryThreadIsBlockedOnAFullQueue) {
  for (uint32_t workers : {1u, 4u, 8u}) {
    for (bool fromWindow : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "W " << workers << (fromWindow ? " window" : " prompt"));
      TempTree outTree(true);
      const std::string output = outTree.path();
      // Every output folder is a place where no file can be created, which the walker does
      // not notice: the writer's first temporary file fails and holds it in a prompt.
      for (int f = 0; f < kFolders; ++f) {
        std::string link = output + folderName(f);
        link.pop_back();  // without the trailing "/"
        ASSERT_EQ(symlink("/proc/self", link.c_str()), 0);
      }
      JobRecord job{processingSettings()};
      job.state.SkipExisting = 0;
      job.state.CopyAll = 0;
      PipelineSizes sizes = pipelineSizesForWorkers(workers);
      // The walker's item in hand, the work queue, one finished item per worker, the write
      // queue and one item per writer.
      const uint32_t saturated = 2 * sizes.queueCapacity + sizes.workers + sizes.writers + 1;
      std::atomic<uint32_t> seenWhenFull{0};
      PromptAnswerer ui(job.state);
      ui.setScript([&](const ErrorPrompt& p) {
        EXPECT_EQ(p.kind, PromptKind::OpenWrite);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (job.state.DngDispatched.load() < saturated &&
               std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(30));  // let them all block
        seenWhenFull.store(job.state.DngDispatched.load());
        if (fromWindow) {
          job.state.Abort.store(true);
          return PromptAnswer::Skip;
        }
        return PromptAnswer::Abort;
      });
      JobRunReport report = runJobAndWait(job.state, input_, output, &sizes);
      expectPoolWhole(report);
      // Nothing more was read than the queues and the threads can hold.
      EXPECT_EQ(seenWhenFull.load(), saturated);
      EXPECT_EQ(ui.seen().size(), 1u);
      EXPECT_TRUE(job.state.Abort.load());
      EXPECT_GT(report.recordsDropped, 0u);
    }
  }
}

// A file whose output cannot be written waits for the user's answer in one writer; the other
// writers store the rest of the job meanwhile instead of waiting behind it.
TEST(Writers, AFileWaitingForAnAnswerDoesNotHoldUpTheOthers) {
  TempTree tree(true);
  const std::string input = tree.path() + "in/";
  const std::string output = tree.path() + "out/";
  makeFolder(input);
  makeFolder(input + "a/");
  makeFolder(input + "b/");
  makeFolder(output);
  constexpr int kOthers = 20;
  writeBytes(input + "a/stuck.dng", dngFrame(32, 8, testing::SamplePattern::Gradient, 1));
  for (int i = 0; i < kOthers; ++i)
    writeBytes(input + "b/" + frameName(i), dngFrame(32, 8, testing::SamplePattern::Gradient, i));
  // No file can be created in the output's a/, which the walker does not notice: the first
  // file of the job fails in its writer.
  ASSERT_EQ(symlink("/proc/self", (output + "a").c_str()), 0);
  JobRecord job{processingSettings()};
  job.state.SkipExisting = 0;
  PipelineSizes sizes = pipelineSizesForWorkers(2);
  ASSERT_GE(sizes.writers, 2u);
  std::atomic<uint32_t> doneWhileAsked{0};
  PromptAnswerer ui(job.state);
  ui.setScript([&](const ErrorPrompt& p) {
    EXPECT_EQ(p.kind, PromptKind::OpenWrite);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (job.state.FramesDone.load() < kOthers && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    doneWhileAsked.store(job.state.FramesDone.load());
    return PromptAnswer::Skip;
  });
  JobRunReport report = runJobAndWait(job.state, input, output, &sizes);
  expectPoolWhole(report);
  EXPECT_EQ(report.writersStarted, sizes.writers);
  EXPECT_EQ(doneWhileAsked.load(), uint32_t{kOthers});
  ASSERT_EQ(ui.seen().size(), 1u);
  EXPECT_NE(ui.seen()[0].path.find("stuck.dng"), std::string::npos) << ui.seen()[0].path;
  EXPECT_FALSE(job.state.Abort.load());
  for (int i = 0; i < kOthers; ++i) EXPECT_TRUE(exists(output + "b/" + frameName(i))) << i;
  EXPECT_EQ(readList(output + "b/").size(), size_t{kOthers});
}

}  // namespace
}  // namespace tamzel

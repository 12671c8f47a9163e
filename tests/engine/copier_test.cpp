// Files copied along (every file but the frames a job recompresses) are copied off the walker's
// thread: while a large clip is copied, or its copy waits for an answer, the walker goes on and
// the frames after it in walk order are recompressed and written. The clip still reaches its
// final name only whole, its folder's list waits for it, and an abort leaves the copies not yet
// begun undone.
#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/summary.h"
#include "engine_job_support.h"
#include "integrity/checksum_list.h"

namespace tamzel {
namespace {

using namespace enginetest;

constexpr uint32_t kFrames = 6;
constexpr const char* kClip = "A001_C001.mov";  // before the frames in walk order
const std::vector<uint8_t> kClipBytes = [] {
  std::vector<uint8_t> bytes(4 * 1048576 + 3);  // several pieces of the copy buffer
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 131 + 7);
  return bytes;
}();

std::string frameName(uint32_t i) {
  char name[32];
  std::snprintf(name, sizeof name, "A001_C001_%06u.dng", i);
  return name;
}

// in/: the clip, then kFrames small recompressible frames.
struct ClipAndFrames : Trees {
  std::vector<std::vector<uint8_t>> frames;
  ClipAndFrames() : Trees(true) {
    writeBytes(in + kClip, kClipBytes);
    for (uint32_t i = 0; i < kFrames; ++i) {
      frames.push_back(dngFrame(64, 32, testing::SamplePattern::Gradient, 10 + i));
      writeBytes(in + frameName(i), frames.back());
    }
  }
};

// What the copy seam saw while it held the clip's copy after its first piece: how many frames
// had been recompressed and written by then, and whether the clip or the folder's list were
// already there.
struct HeldCopy {
  JobState* job = nullptr;
  std::string input;   // the file whose copy is held
  std::string output;  // its output folder
  bool abortWhileHeld = false;
  std::atomic<bool> taken{false};
  std::atomic<uint32_t> framesWhileHeld{0};
  std::atomic<bool> clipInPlaceWhileHeld{false};
  std::atomic<bool> listWhileHeld{false};
};
HeldCopy* held = nullptr;  // set while no job runs

// Holds the first piece of the clip's copy until every frame is written, or 20 s have passed
// (a walker that copies itself never gets there: the test then fails rather than hangs).
void holdTheClip(const char* input, uint64_t) {
  if (held == nullptr || held->input != input || held->taken.exchange(true)) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (held->job->FramesDone.load() < kFrames && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  held->framesWhileHeld.store(held->job->FramesDone.load());
  held->clipInPlaceWhileHeld.store(exists(held->output + kClip));
  held->listWhileHeld.store(exists(held->output + "checksum.tz"));
  if (held->abortWhileHeld) held->job->Abort.store(true);  // as a window's Stop does
}

struct HookGuard {
  explicit HookGuard(HeldCopy& h) {
    held = &h;
    setCopyProgressHookForTesting(holdTheClip);
  }
  ~HookGuard() {
    setCopyProgressHookForTesting(nullptr);
    held = nullptr;
  }
};

TEST(Copier, FramesAfterALargeFileAreRecompressedWhileItIsCopied) {
  for (const bool restore : {false, true}) {
    SCOPED_TRACE(restore ? "restore" : "compress");
    ClipAndFrames t;
    if (restore) {  // the frames to restore are compressed ones
      for (uint32_t i = 0; i < kFrames; ++i) {
        t.frames[i] = expectedOutput(t.frames[i], false);
        writeBytes(t.in + frameName(i), t.frames[i]);
      }
    }
    JobSettings settings = processingSettings();
    settings.Restore = restore ? 1 : 0;
    JobRecord job{settings};
    HeldCopy h;
    h.job = &job.state;
    h.input = t.in + kClip;
    h.output = t.out;
    HookGuard guard(h);
    const PipelineSizes sizes = pipelineSizesForWorkers(2);
    const JobRunReport report = runJobAndWait(job.state, t.in, t.out, &sizes);

    ASSERT_TRUE(h.taken.load()) << "the clip's copy never reached the seam";
    // Every frame after the clip was recompressed (restored) and written while its copy was
    // held part way; the clip was not at its final name yet, and the folder's list waited.
    EXPECT_EQ(h.framesWhileHeld.load(), kFrames);
    EXPECT_FALSE(h.clipInPlaceWhileHeld.load());
    EXPECT_FALSE(h.listWhileHeld.load());

    expectPoolWhole(report);
    EXPECT_FALSE(job.state.Abort.load());
    EXPECT_EQ(job.state.ErrorPrompts.load(), 0u);
    EXPECT_EQ(totalProblems(job.state), 0u) << issuesOf(job);
    EXPECT_EQ(readBytes(t.out + kClip), kClipBytes);
    std::map<std::string, uint32_t> expected{{kClip, crcOf(kClipBytes)}};
    for (uint32_t i = 0; i < kFrames; ++i) {
      const std::vector<uint8_t> out = readBytes(t.out + frameName(i));
      if (!restore) {
        EXPECT_EQ(out, expectedOutput(t.frames[i], false)) << i;
      }
      expected[frameName(i)] = crcOf(out);
    }
    EXPECT_EQ(readList(t.out), expected);
    JobState& s = job.state;
    EXPECT_EQ(s.FilesCopied.load(), 1u);
    EXPECT_EQ(s.FilesProcessed.load(), kFrames + 1);
    EXPECT_EQ(restore ? s.DngRestored.load() : s.DngCompressed.load(), kFrames);
    EXPECT_EQ(s.BytesDone.load(), s.BytesTotal.load());
    EXPECT_EQ(report.foldersUnfinished, 0u);
    EXPECT_GT(report.copierCpuNs, 0);
  }
}

// A copy that fails waits for the user's answer in the copier: the frames after it are
// recompressed meanwhile, and the answer still decides the file's fate.
TEST(Copier, AQuestionAboutACopyDoesNotHoldUpTheFrames) {
  struct stat st;
  TAMZEL_REQUIRE(stat("/proc/self/mem", &st) == 0, "/proc/self/mem to produce read errors with");
  for (const PromptAnswer answer : {PromptAnswer::Skip, PromptAnswer::Retry}) {
    SCOPED_TRACE(answer == PromptAnswer::Skip ? "Skip" : "Retry, then Skip");
    ClipAndFrames t;
    ::unlink((t.in + kClip).c_str());
    ASSERT_EQ(symlink("/proc/self/mem", (t.in + kClip).c_str()), 0);  // every read fails (EIO)
    JobRecord job{processingSettings()};
    std::atomic<uint32_t> framesWhileAsked{0};
    int asked = 0;
    PromptAnswerer ui(job.state);
    ui.setScript([&](const ErrorPrompt& p) {
      if (++asked == 1) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (job.state.FramesDone.load() < kFrames && std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        framesWhileAsked.store(job.state.FramesDone.load());
      }
      EXPECT_EQ(p.kind, PromptKind::OpenRead);
      return asked == 1 ? answer : PromptAnswer::Skip;
    });
    const PipelineSizes sizes = pipelineSizesForWorkers(2);
    const JobRunReport report = runJobAndWait(job.state, t.in, t.out, &sizes);
    expectPoolWhole(report);
    EXPECT_EQ(framesWhileAsked.load(), kFrames);
    const std::vector<SeenPrompt> seen = ui.seen();
    ASSERT_EQ(seen.size(), answer == PromptAnswer::Retry ? 2u : 1u);
    for (const SeenPrompt& p : seen) EXPECT_EQ(p.path, t.in + kClip);
    EXPECT_FALSE(exists(t.out + kClip));
    EXPECT_EQ(readList(t.out).size(), size_t{kFrames});
    EXPECT_EQ(readList(t.out).count(kClip), 0u);
    EXPECT_EQ(problemCount(job.state, ProblemKind::SkippedAfterError), 1u);
    EXPECT_EQ(jobEnding(job.state), JobEnding::Incomplete);
    EXPECT_FALSE(job.state.Abort.load());
    EXPECT_EQ(job.state.BytesDone.load(), job.state.BytesTotal.load());
  }
}

// Stopped while the clip is being copied: the copy in hand finishes whole (as the walker's own
// copy did), the files queued behind it are not begun, nothing is left half written or under a
// temporary name, and every pool record comes back.
TEST(Copier, AnAbortDuringACopyLeavesTheQueuedCopiesUndone) {
  ClipAndFrames t;
  for (const char* name : {"B.txt", "C.txt"}) writeText(t.in + name, name);
  JobRecord job{processingSettings()};
  HeldCopy h;
  h.job = &job.state;
  h.input = t.in + kClip;
  h.output = t.out;
  h.abortWhileHeld = true;
  HookGuard guard(h);
  const PipelineSizes sizes = pipelineSizesForWorkers(2);
  const JobRunReport report = runJobAndWait(job.state, t.in, t.out, &sizes);
  ASSERT_TRUE(h.taken.load());
  expectPoolWhole(report);
  EXPECT_TRUE(job.state.Abort.load());
  EXPECT_EQ(readBytes(t.out + kClip), kClipBytes);
  EXPECT_FALSE(exists(t.out + "B.txt"));
  EXPECT_FALSE(exists(t.out + "C.txt"));
  EXPECT_EQ(job.state.FilesCopied.load(), 1u);
  DIR* folder = opendir(t.out.c_str());
  ASSERT_NE(folder, nullptr);
  while (dirent* entry = readdir(folder)) EXPECT_FALSE(isTemporaryName(entry->d_name));
  closedir(folder);
  // The list, written at the job's end, vouches only for what is there.
  for (const auto& [name, crc] : readList(t.out)) EXPECT_EQ(crcOf(readBytes(t.out + name)), crc);
}

// In place, the files listed as they stand are summed by the copier too, with the same entries.
TEST(Copier, InPlaceFilesListedAsTheyStandAreSummedOffTheWalk) {
  ClipAndFrames t;
  JobRecord job{processingSettings()};
  job.state.InPlace = 1;
  const JobRunReport report = runJobAndWait(job.state, t.in, t.in);
  expectPoolWhole(report);
  EXPECT_EQ(totalProblems(job.state), 0u) << issuesOf(job);
  const std::map<std::string, uint32_t> list = readList(t.in);
  ASSERT_EQ(list.size(), size_t{kFrames + 1});
  EXPECT_EQ(list.at(kClip), crcOf(kClipBytes));
  EXPECT_EQ(readBytes(t.in + kClip), kClipBytes);
  EXPECT_EQ(job.state.DngCompressed.load(), kFrames);
  EXPECT_EQ(job.state.FilesCopied.load(), 0u);
  EXPECT_EQ(job.state.BytesDone.load(), job.state.BytesTotal.load());
  EXPECT_GT(report.copierCpuNs, 0);
}

}  // namespace
}  // namespace tamzel

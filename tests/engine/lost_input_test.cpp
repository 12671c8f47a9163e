// A frame that another program cuts short while the job works on it: nothing is written for it,
// the job says so, and it goes on with the other frames.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/pipeline.h"
#include "engine/summary.h"
#include "engine_job_support.h"
#include "platform/platform.h"

namespace tamzel {
namespace {

using namespace enginetest;

// Sets the file's times to 2001: a change made now is a change of time however coarse the
// file system's clock.
bool giveAnOldTime(const std::string& path) {
  const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  return ::utimensat(AT_FDCWD, path.c_str(), old, 0) == 0;
}

// What the encoder's output seam does once, on the worker's thread, for the first frame it
// finishes: the frame is read in and its work under way (the self-check still to read it
// again, the output still to be written), whatever the load on the machine.
std::function<bool()>* ActOnTheFirstFrame = nullptr;
std::atomic<bool> ActedOnTheFirstFrame{false};
std::atomic<bool> FirstFrameTaken{false};

void actOnTheFirstFrame(uint8_t*, std::size_t) {
  if (FirstFrameTaken.exchange(true)) return;
  ActedOnTheFirstFrame.store((*ActOnTheFirstFrame)());
}

// Runs the job with one worker and calls `act` while the first frame recompressed (the first in
// walk order) is worked on; `acted` says whether that happened and `act` succeeded.
JobRunReport runActingWhileTheFirstFrameIsWorkedOn(JobState& state, const std::string& source,
                                                   const std::string& destination,
                                                   std::function<bool()> act, bool& acted) {
  const PipelineSizes sizes = pipelineSizesForWorkers(1);
  ActOnTheFirstFrame = &act;
  ActedOnTheFirstFrame.store(false);
  FirstFrameTaken.store(false);
  setRecompressOutputHookForTesting(actOnTheFirstFrame);
  const JobRunReport report = runJobAndWait(state, source, destination, &sizes);
  setRecompressOutputHookForTesting(nullptr);
  ActOnTheFirstFrame = nullptr;
  acted = ActedOnTheFirstFrame.load();
  return report;
}

// The file the worker's take-up seam cuts to half, once: read in by the walker, not yet read by
// the worker.
std::string FileToCutAtTakeUp;
uint64_t CutAtTakeUpTo = 0;
std::atomic<bool> CutAtTakeUp{false};

void cutAtTakeUp(const char* input) {
  if (FileToCutAtTakeUp != input || CutAtTakeUp.load()) return;
  CutAtTakeUp.store(::truncate(input, static_cast<off_t>(CutAtTakeUpTo)) == 0);
}

// Runs the job with one worker, cutting `path` to `size` bytes as the worker takes it up; `cut`
// says whether that happened.
JobRunReport runCuttingAtTakeUp(JobState& state, const std::string& source,
                                const std::string& destination, const std::string& path,
                                uint64_t size, bool& cut) {
  const PipelineSizes sizes = pipelineSizesForWorkers(1);
  FileToCutAtTakeUp = path;
  CutAtTakeUpTo = size;
  CutAtTakeUp.store(false);
  setWorkerTakeUpHookForTesting(cutAtTakeUp);
  const JobRunReport report = runJobAndWait(state, source, destination, &sizes);
  setWorkerTakeUpHookForTesting(nullptr);
  FileToCutAtTakeUp.clear();
  cut = CutAtTakeUp.load();
  return report;
}

TEST(LostInput, AFrameCutShortWhileItIsWorkedOnIsNotWritten) {
  Trees t;
  const std::vector<uint8_t> frame = dngFrame(4096, 2160, testing::SamplePattern::Realistic, 1, 12);
  const std::vector<uint8_t> next = dngFrame(64, 32, testing::SamplePattern::Gradient, 2);
  const std::string cutPath = t.in + "A001_C001_000000.dng";
  writeBytes(cutPath, frame);
  writeBytes(t.in + "A001_C001_000001.dng", next);
  JobRecord job{processingSettings()};
  PromptAnswerer answerer(job.state);
  answerer.answerAlways(PromptAnswer::Skip);  // a cut before the frame was read in asks
  bool cut = false;
  // Cut to half once read in, while it is worked on: after the encoder has read it all, so that
  // only the file's size can tell the job it was cut.
  const JobRunReport report = runActingWhileTheFirstFrameIsWorkedOn(
      job.state, t.in, t.out,
      [&] { return ::truncate(cutPath.c_str(), static_cast<off_t>(frame.size() / 2)) == 0; }, cut);
  ASSERT_TRUE(cut) << "the frame was never worked on";

  expectPoolWhole(report);
  EXPECT_FALSE(job.state.Abort.load());
  EXPECT_FALSE(exists(t.out + "A001_C001_000000.dng"));
  EXPECT_EQ(readBytes(t.out + "A001_C001_000001.dng"), expectedOutput(next, false));
  EXPECT_EQ(readList(t.out), (std::map<std::string, uint32_t>{
                                 {"A001_C001_000001.dng", crcOf(expectedOutput(next, false))}}));
  EXPECT_EQ(totalProblems(job.state), 1u);
  const std::string issues = issuesOf(job);
  EXPECT_NE(issues.find("Not written (the file was cut short or could not be read while it was "
                        "worked on): " +
                        cutPath),
            std::string::npos)
      << issues;
  EXPECT_EQ(job.state.DngCompressed.load(), 1u);
}

// In place, a file the job leaves as it stands is listed with the checksum of what it holds.
// Cut short after it was read in, but before its bytes were summed, it has no such checksum: it
// is not listed, and the job says it was cut short (not why a restore then refused it), for a
// frame passed on unchanged as for one that could not be restored.
TEST(LostInput, InPlaceAFileCutShortBeforeItIsListedIsNotListed) {
  const std::vector<uint8_t> first = dngFrame(4096, 2160, testing::SamplePattern::Realistic, 1, 12);
  // A recompressed 4K frame with its restore record: passed on by a recompression, restored
  // from its record by a restore.
  const std::vector<uint8_t> second = expectedOutput(first, false);
  // The same with its record damaged, so that a restore fails as it must.
  std::vector<uint8_t> unrestorable = second;
  uint64_t recordAt = 0, recordLength = 0;
  ASSERT_TRUE(findRestoreRecord(unrestorable.data(), unrestorable.size(), recordAt, recordLength));
  unrestorable[recordAt + 50] ^= 0x01;  // the record's digest
  struct Case {
    const char* name;
    bool restore;
    const std::vector<uint8_t>& firstFile;
  };
  const Case cases[] = {
      {"recompression, the second file passed on", false, first},
      {"restore, the second file refused", true, unrestorable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Trees t;
    const std::string firstPath = t.in + "A001_C001_000000.dng";
    const std::string cutPath = t.in + "A001_C001_000001.dng";
    writeBytes(firstPath, c.firstFile);
    writeBytes(cutPath, c.restore ? unrestorable : second);
    JobSettings settings = processingSettings();
    settings.Restore = c.restore ? 1 : 0;
    JobRecord job{settings};
    job.state.InPlace = 1;
    PromptAnswerer answerer(job.state);
    answerer.answerAlways(PromptAnswer::Skip);
    bool cut = false;
    const JobRunReport report =
        runCuttingAtTakeUp(job.state, t.in, t.in, cutPath, second.size() / 2, cut);
    ASSERT_TRUE(cut) << "the file was never taken up";

    expectPoolWhole(report);
    EXPECT_FALSE(job.state.Abort.load());
    const std::map<std::string, uint32_t> list = readList(t.in);
    EXPECT_EQ(list.count("A001_C001_000001.dng"), 0u);
    EXPECT_GE(totalProblems(job.state), 1u);
    const std::string issues = issuesOf(job);
    EXPECT_NE(issues.find("Not replaced (the file was cut short or could not be read while it was "
                          "worked on): " +
                          cutPath),
              std::string::npos)
        << issues;
    // Said once, as lost.
    EXPECT_EQ(issues.find(cutPath), issues.rfind(cutPath)) << issues;
  }
}

// The clip the copy hook rewrites (its first and last bytes) once its copy is under way.
std::string clipToRewrite;
std::atomic<bool> clipRewritten{false};

void rewriteTheClipOnce(const char* input, uint64_t) {
  if (clipToRewrite != input || clipRewritten.load()) return;
  const int fd = ::open(input, O_WRONLY);
  clipRewritten.store(fd >= 0 && ::pwrite(fd, "R", 1, 0) == 1 &&
                      ::pwrite(fd, "R", 1, (64 << 20) - 1) == 1);
  if (fd >= 0) ::close(fd);
}

// A file copied along that another program rewrites while it is read (here its first and last
// bytes, its size unchanged, after the first piece of the copy) would be copied as neither its
// old nor its new state: it is asked about like a read error and, skipped, not written or listed.
TEST(LostInput, AFileRewrittenWhileItIsCopiedIsNotTakenAsWhole) {
  Trees t;
  const std::string path = t.in + "clip.wav";
  writeText(path, std::string(64 << 20, 'w'));  // many reads of the copy buffer
  writeText(t.in + "b.txt", "bee");
  JobRecord job{processingSettings()};
  PromptAnswerer answerer(job.state);
  answerer.answerAlways(PromptAnswer::Skip);
  const PipelineSizes sizes = pipelineSizesForWorkers(1);
  clipToRewrite = path;
  clipRewritten.store(false);
  setCopyProgressHookForTesting(rewriteTheClipOnce);
  const JobRunReport report = runJobAndWait(job.state, t.in, t.out, &sizes);
  setCopyProgressHookForTesting(nullptr);
  clipToRewrite.clear();
  ASSERT_TRUE(clipRewritten.load()) << "the copy was never seen under way";

  expectPoolWhole(report);
  std::vector<SeenPrompt> seen = answerer.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].kind, PromptKind::OpenRead);
  EXPECT_EQ(seen[0].path, path);
  EXPECT_FALSE(exists(t.out + "clip.wav"));
  EXPECT_EQ(readList(t.out),
            (std::map<std::string, uint32_t>{{"b.txt", crcOf(readBytes(t.in + "b.txt"))}}));
  EXPECT_EQ(problemCount(job.state, ProblemKind::SkippedAfterError), 1u);
}

// The frame the walker's read seam rewrites (its last byte), once: opened and measured by the
// walker, not yet read.
std::string FrameToRewriteAtRead;
uint64_t FrameToRewriteSize = 0;
std::atomic<bool> RewrittenAtRead{false};

void rewriteAtRead(const char* input) {
  if (FrameToRewriteAtRead != input || RewrittenAtRead.load()) return;
  const int fd = ::open(input, O_WRONLY);
  RewrittenAtRead.store(fd >= 0 &&
                        ::pwrite(fd, "R", 1, static_cast<off_t>(FrameToRewriteSize - 1)) == 1);
  if (fd >= 0) ::close(fd);
}

// A frame read into memory rather than mapped (as when it cannot be mapped) that another program
// rewrites while it is read (its size unchanged) was read as neither its old nor its new state:
// it is asked about like a read error and, skipped, not written or listed.
TEST(LostInput, AFrameRewrittenWhileItIsReadIsNotTakenAsWhole) {
  Trees t;
  testing::FixtureOptions options;
  options.width = 4096;
  options.height = 2048;
  options.bitsPerSample = 16;
  const std::vector<uint8_t> frame = testing::writeFixtureDng(
      options,
      testing::makeSamples(options.width, options.height, 16, testing::SamplePattern::Gradient));
  const std::string path = t.in + "A001_C001_000000.dng";
  writeBytes(path, frame);
  ASSERT_TRUE(giveAnOldTime(path));
  writeText(t.in + "b.txt", "bee");
  JobRecord job{processingSettings()};
  PromptAnswerer answerer(job.state);
  answerer.answerAlways(PromptAnswer::Skip);
  PipelineSizes sizes = pipelineSizesForWorkers(1);
  sizes.mapInputs = false;
  FrameToRewriteAtRead = path;
  FrameToRewriteSize = frame.size();
  RewrittenAtRead.store(false);
  setInputReadHookForTesting(rewriteAtRead);
  const JobRunReport report = runJobAndWait(job.state, t.in, t.out, &sizes);
  setInputReadHookForTesting(nullptr);
  FrameToRewriteAtRead.clear();
  ASSERT_TRUE(RewrittenAtRead.load()) << "the file was never opened";

  expectPoolWhole(report);
  std::vector<SeenPrompt> seen = answerer.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].kind, PromptKind::OpenRead);
  EXPECT_EQ(seen[0].path, path);
  EXPECT_FALSE(exists(t.out + "A001_C001_000000.dng"));
  EXPECT_EQ(readList(t.out),
            (std::map<std::string, uint32_t>{{"b.txt", crcOf(readBytes(t.in + "b.txt"))}}));
  EXPECT_EQ(problemCount(job.state, ProblemKind::SkippedAfterError), 1u);
}

// In place, a file another program puts in the place of an original while the job works on it
// (a copy renamed into place, as rsync does) is not the file the job read: the job's rename must
// not replace it. It stays as it is, unlisted, and the job says so. A frame reached through a
// link is the file it links to, not one put in its place.
TEST(LostInput, InPlaceAFileReplacedWhileItIsWorkedOnIsNotOverwritten) {
  const std::vector<uint8_t> frame = dngFrame(4096, 2160, testing::SamplePattern::Realistic, 1, 12);
  const std::vector<uint8_t> replacement =
      dngFrame(4096, 2160, testing::SamplePattern::Realistic, 2, 12);
  Trees t;
  const std::string path = t.in + "A001_C001_000000.dng";
  const std::string next = t.in + "A001_C001_000001.dng";
  const std::vector<uint8_t> small = dngFrame(64, 32, testing::SamplePattern::Gradient, 3);
  writeBytes(path, frame);
  writeBytes(next, small);
  JobRecord job{processingSettings()};
  job.state.InPlace = 1;
  PromptAnswerer answerer(job.state);
  answerer.answerAlways(PromptAnswer::Skip);
  bool replaced = false;
  // Written beforehand, so that only the rename races the frame's work.
  writeBytes(t.base / "replacement.dng", replacement);
  const JobRunReport report = runActingWhileTheFirstFrameIsWorkedOn(
      job.state, t.in, t.in,
      [&] { return ::rename((t.base / "replacement.dng").c_str(), path.c_str()) == 0; }, replaced);
  ASSERT_TRUE(replaced) << "the frame was never worked on";

  expectPoolWhole(report);
  EXPECT_FALSE(job.state.Abort.load());
  EXPECT_EQ(readBytes(path), replacement);
  EXPECT_EQ(readBytes(next), expectedOutput(small, false));
  EXPECT_EQ(readList(t.in), (std::map<std::string, uint32_t>{
                                {"A001_C001_000001.dng", crcOf(expectedOutput(small, false))}}));
  EXPECT_EQ(totalProblems(job.state), 1u);
  const std::string issues = issuesOf(job);
  EXPECT_NE(issues.find("Not replaced (the file was replaced or changed while it was worked on), "
                        "the file was left as it is: " +
                        path),
            std::string::npos)
      << issues;

  Trees linked;
  writeBytes(linked.base / "elsewhere.dng", small);
  ASSERT_EQ(::symlink((linked.base / "elsewhere.dng").c_str(), (linked.in + "f.dng").c_str()), 0);
  JobRecord linkedJob{processingSettings()};
  linkedJob.state.InPlace = 1;
  runJobAndWait(linkedJob.state, linked.in, linked.in);
  EXPECT_EQ(totalProblems(linkedJob.state), 0u) << issuesOf(linkedJob);
  EXPECT_EQ(readBytes(linked.in + "f.dng"), expectedOutput(small, false));
  EXPECT_EQ(readBytes(linked.base / "elsewhere.dng"), small);
}

// In place, a link to a file is listed as the file it leads to. When that file is a frame the
// same job recompresses, the link's entry (its bytes summed before the frame was replaced)
// would vouch for bytes no longer there: the next verification finds a checksum error in a
// tree the job called done. Whatever the order of the two, every entry must be the file's as
// it stands after the job, or the job must say what it left undone.
TEST(LostInput, InPlaceALinkToAFrameTheJobReplacesIsNotListedWithBytesGone) {
  const std::vector<uint8_t> frame = dngFrame(64, 32, testing::SamplePattern::Gradient, 4);
  struct Case {
    const char* link;    // the link's name, beside the frame or in a folder of its own
    const char* target;  // what it leads to (relative to the link's folder)
  };
  const Case cases[] = {
      {"b.txt", "a.dng"},              // summed after the frame in walk order
      {"0.txt", "a.dng"},              // before it
      {"notes/link.txt", "../a.dng"},  // from another folder
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    Trees t;
    makeFolder(t.in + "notes");
    writeBytes(t.in + "a.dng", frame);
    ASSERT_EQ(::symlink(c.target, (t.in + c.link).c_str()), 0);
    JobRecord job{processingSettings()};
    job.state.InPlace = 1;
    PromptAnswerer answerer(job.state);
    answerer.answerAlways(PromptAnswer::Skip);
    bool acted = false;
    // The frame's work waits long enough for the copier to have summed the link.
    const JobRunReport report = runActingWhileTheFirstFrameIsWorkedOn(
        job.state, t.in, t.in,
        [] {
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          return true;
        },
        acted);
    ASSERT_TRUE(acted) << "the frame was never worked on";
    expectPoolWhole(report);
    EXPECT_FALSE(job.state.Abort.load());
    struct stat linkStatus {};
    ASSERT_EQ(::lstat((t.in + c.link).c_str(), &linkStatus), 0);
    EXPECT_TRUE(S_ISLNK(linkStatus.st_mode));
    for (const std::string& folder : {t.in, t.in + "notes/"}) {
      for (const auto& [name, crc] : readList(folder)) {
        EXPECT_EQ(crcOf(readBytes(folder + name)), crc) << folder << name;
      }
    }
    const std::string issues = issuesOf(job);
    if (readBytes(t.in + "a.dng") == frame) {
      EXPECT_NE(issues.find(t.in + "a.dng"), std::string::npos) << issues;
    }
  }
}

// A frame another program rewrites while the job recompresses it (some bytes, its size
// unchanged) would come out as neither its old nor its new state, and without the self-check
// nothing else would notice: it is not written, and the job says why.
TEST(LostInput, AFrameRewrittenWhileItIsRecompressedIsNotWritten) {
  for (const bool selfCheck : {false, true}) {
    SCOPED_TRACE(selfCheck ? "self-check on" : "self-check off");
    Trees t;
    const std::vector<uint8_t> frame =
        dngFrame(4096, 2160, testing::SamplePattern::Realistic, 1, 12);
    const std::string path = t.in + "A001_C001_000000.dng";
    writeBytes(path, frame);
    // An old time, so that the rewrite changes it however coarse the clock.
    ASSERT_TRUE(giveAnOldTime(path));
    JobRecord job{processingSettings()};
    job.state.SelfCheck = selfCheck;
    PromptAnswerer answerer(job.state);
    answerer.answerAlways(PromptAnswer::Skip);
    bool rewritten = false;
    const JobRunReport report = runActingWhileTheFirstFrameIsWorkedOn(
        job.state, t.in, t.out,
        [&] {
          // Samples late in the frame, which the work reaches last.
          const int fd = ::open(path.c_str(), O_WRONLY);
          const bool ok =
              fd >= 0 && ::pwrite(fd, "\x5a\xa5", 2, static_cast<off_t>(frame.size() - 4096)) == 2;
          if (fd >= 0) ::close(fd);
          return ok;
        },
        rewritten);
    ASSERT_TRUE(rewritten) << "the frame was never worked on";

    expectPoolWhole(report);
    const std::string issues = issuesOf(job);
    EXPECT_FALSE(exists(t.out + "A001_C001_000000.dng"));
    EXPECT_EQ(totalProblems(job.state), 1u) << issues;
    EXPECT_NE(issues.find(
                  "Not written (the file was replaced or changed while it was worked on): " + path),
              std::string::npos)
        << issues;
    EXPECT_TRUE(readList(t.out).empty());
  }
}

// In a job: a frame passed on unchanged (here one compressed some other way) that another
// program cuts short while a writer writes it out is not written, and the job names the input as
// cut short without asking about the output as if it could not be written.
TEST(LostInput, AFramePassedOnThatIsCutShortWhileItIsWrittenIsNotWritten) {
  Trees t;
  testing::FixtureOptions options;
  options.width = 4096;
  options.height = 8192;  // 64 MB: the write takes long enough for the cut to land in it
  options.bitsPerSample = 16;
  options.rawIfdTags.push_back(testing::shortTag(259, {8}));
  const std::vector<uint8_t> frame = testing::writeFixtureDng(
      options,
      testing::makeSamples(options.width, options.height, 16, testing::SamplePattern::Gradient));
  const std::string path = t.in + "A001_C001_000000.dng";
  writeBytes(path, frame);
  JobRecord job{processingSettings()};
  PromptAnswerer answerer(job.state);
  answerer.answerAlways(PromptAnswer::Skip);
  const PipelineSizes sizes = pipelineSizesForWorkers(1);
  std::atomic<bool> finished{false};
  std::atomic<bool> cut{false};
  // The writer's temporary file is the first thing the job puts in the output folder.
  std::thread cutter([&] {
    while (!finished.load()) {
      std::error_code error;
      if (std::filesystem::exists(t.out, error) && !std::filesystem::is_empty(t.out, error)) {
        cut.store(::truncate(path.c_str(), 4096) == 0);
        return;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  const JobRunReport report = runJobAndWait(job.state, t.in, t.out, &sizes);
  finished.store(true);
  cutter.join();
  ASSERT_TRUE(cut.load()) << "no output was ever begun";

  expectPoolWhole(report);
  EXPECT_TRUE(answerer.seen().empty()) << "asked about " << answerer.seen()[0].path;
  const std::string issues = issuesOf(job);
  if (exists(t.out + "A001_C001_000000.dng")) {
    // Only when the cut came after the bytes were written and found unchanged.
    EXPECT_EQ(readBytes(t.out + "A001_C001_000000.dng"), frame);
    EXPECT_EQ(totalProblems(job.state), 0u) << issues;
  } else {
    EXPECT_EQ(totalProblems(job.state), 1u) << issues;
    EXPECT_NE(issues.find("Not written (the file was cut short or changed while it was worked "
                          "on): " +
                          path),
              std::string::npos)
        << issues;
    EXPECT_TRUE(readList(t.out).empty());
  }
}

// A file passed on unchanged is written from its mapping, after the worker summed its bytes.
// Cut short or rewritten by then, what would be written is not what was summed: nothing is
// written, and the input is named as changed (not the output as unwritable).
TEST(LostInput, AMappedFileChangedBeforeItIsWrittenIsNotWritten) {
  struct Case {
    const char* name;
    std::function<bool(const std::string&)> change;
    WriteOutcome expected;
  };
  const std::size_t page = platform::pageSize();
  const std::size_t size = 64 * page;
  const Case cases[] = {
      {"unchanged", [](const std::string&) { return true; }, WriteOutcome::Written},
      {"cut short", [&](const std::string& path) { return ::truncate(path.c_str(), page) == 0; },
       WriteOutcome::InputChanged},
      {"rewritten, same size",
       [](const std::string& path) {
         const int fd = ::open(path.c_str(), O_WRONLY);
         const bool ok = fd >= 0 && ::pwrite(fd, "R", 1, 0) == 1;
         if (fd >= 0) ::close(fd);
         return ok;
       },
       WriteOutcome::InputChanged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Trees t;
    const std::string path = t.in + "frame.dng";
    const std::string target = t.out + "frame.dng";
    std::vector<uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 13 + 5);
    writeBytes(path, bytes);
    ASSERT_TRUE(giveAnOldTime(path));
    OutputMeta meta;
    const int fd = openMeasuredInput(-1, "frame.dng", path.c_str(), meta);
    ASSERT_GE(fd, 0);
    platform::MappedInput input;
    ASSERT_TRUE(platform::mapInputFile(fd, size, input));
    ASSERT_TRUE(c.change(path));
    EXPECT_EQ(writeWholeFile(target.c_str(), input.data, size, &meta, false, false, path.c_str()),
              c.expected);
    if (c.expected == WriteOutcome::Written) {
      EXPECT_EQ(readBytes(target), bytes);
    } else {
      EXPECT_FALSE(exists(target));
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(t.out),
                            std::filesystem::directory_iterator()),
              c.expected == WriteOutcome::Written ? 1 : 0)
        << "a temporary file left behind";
    platform::unmapInputFile(input);
    ::close(fd);
  }
}

}  // namespace
}  // namespace tamzel

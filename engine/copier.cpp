// The copier thread of a processing job: copies along the files the job does not recompress
// (and, in place, sums those it lists as they stand), streamed through one 1 MiB buffer, off the
// walker's thread: while a large clip is copied the walker goes on loading frames and the
// workers stay busy. Tasks are taken in walk order; each is asked about, recorded and counted as
// the walker did it, and settled with its folder like a frame the writers write.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "engine/mhl_job.h"
#include "engine/pipeline.h"
#include "engine/report.h"
#include "engine/shard.h"
#include "integrity/crc32c.h"
#include "integrity/media_hash.h"
#include "platform/platform.h"

namespace tamzel {

namespace {

std::atomic<CopyProgressHook> copyProgressHook{nullptr};

bool ensureCopyBuffer(Pipeline& pipeline) {
  if (pipeline.copyBuffer != nullptr) return true;
  pipeline.copyBuffer = static_cast<uint8_t*>(platform::allocPageAligned(kCopyBufferSize));
  if (pipeline.copyBuffer != nullptr) return true;
  failJob(*pipeline.state, "Not enough memory for the 1 MB copy buffer; the job was stopped.");
  return false;
}

// The same as openMeasuredInput, as a stream. nullptr with errno set on failure.
std::FILE* openInput(const OutputFolder* folder, const char* name, const char* path,
                     OutputMeta& meta) {
  const int fd = openMeasuredInput(folder != nullptr ? folder->inputHeld : -1, name, path, meta);
  if (fd < 0) return nullptr;
  std::FILE* file = fdopen(fd, "rb");
  if (file == nullptr) {
    const int error = errno;
    ::close(fd);
    errno = error;
  }
  return file;
}

// True when the open input `file`, read to its end in `read` bytes, is still as it was opened
// (`meta`): a file cut short, extended or rewritten meanwhile gave bytes of none of its states.
bool unchangedWhileRead(std::FILE* file, const OutputMeta& meta, uint64_t read) {
  platform::FileStatus now;
  return read == meta.size && platform::statOpenFile(fileno(file), now) &&
         sameSizeAndTime(now, meta);
}

// Copies `input` to `output` through a temporary file and the 1 MiB copy buffer. On success
// the copy is in place, has the input's mode and time, and its checksum is in `crc`.
enum class CopyResult : uint8_t { Copied, Skipped, Stop };

CopyResult copyFile(Pipeline& pipeline, const CopyTask& task, uint32_t& crc, uint64_t& copied,
                    std::string& mhlHash) {
  const char* input = task.input.c_str();
  const char* output = task.output.c_str();
  JobState& state = *pipeline.state;
  if (!ensureCopyBuffer(pipeline)) return CopyResult::Stop;
  auto answerToResult = [&](PromptAnswer answer, bool unread) {
    if (answer == PromptAnswer::Abort) return CopyResult::Stop;
    reportProblem(state, ProblemKind::SkippedAfterError,
                  unread ? skippedUnread(input, output) : skippedFile(output));
    return CopyResult::Skipped;
  };
  for (;;) {  // one attempt per turn; Retry starts the whole file again
    OutputMeta meta;
    errno = 0;
    std::FILE* in = openInput(task.folder, task.name.c_str(), input, meta);
    if (in == nullptr) {
      PromptAnswer answer = askUser(input, PromptKind::OpenRead);
      if (answer == PromptAnswer::Retry) continue;
      return answerToResult(answer, true);
    }
    TemporaryOutput out;
    errno = 0;
    if (!beginOutput(output, out, task.folder->outputHeld)) {
      const int error = errno != 0 ? errno : EIO;
      std::fclose(in);
      PromptAnswer answer = askUser(output, PromptKind::OpenWrite, error);
      if (answer == PromptAnswer::Retry) continue;
      return answerToResult(answer, false);
    }
    crc = 0;
    copied = 0;
    std::optional<MediaHasher> hasher;
    if (state.AscMhl) hasher.emplace(static_cast<HashFormat>(state.AscMhlHash));
    const SourceExpectation expected = expectSource(pipeline.sourceMhl, input);
    std::optional<MediaHasher> sourceHasher;
    if (expected.recorded) sourceHasher.emplace(expected.hash.value.format);
    const CopyProgressHook hook = copyProgressHook.load(std::memory_order_acquire);
    int readError = 0;
    int writeError = 0;
    for (;;) {
      errno = 0;
      std::size_t got = std::fread(pipeline.copyBuffer, 1, kCopyBufferSize, in);
      if (got == 0) {
        if (std::ferror(in)) readError = errno != 0 ? errno : EIO;
        break;
      }
      if (!appendOutput(out, pipeline.copyBuffer, got)) {
        writeError = errno != 0 ? errno : EIO;
        break;
      }
      crc = Crc32c(crc, pipeline.copyBuffer, got);
      if (hasher) hasher->update(pipeline.copyBuffer, got);
      if (sourceHasher) sourceHasher->update(pipeline.copyBuffer, got);
      copied += got;
      if (hook != nullptr) hook(input, copied);
    }
    if (readError == 0 && writeError == 0 && !unchangedWhileRead(in, meta, copied)) {
      readError = EIO;
    }
    std::fclose(in);
    if (readError == 0 && writeError == 0 && expected.checked) {
      const std::string found = sourceHasher ? sourceHasher->final() : "";
      const SourceStep step = settleSource(state, *pipeline.sourceMhl, expected, found, input);
      if (step != SourceStep::Go) discardOutput(out);
      if (step == SourceStep::Retry) continue;
      if (step == SourceStep::Skip) return CopyResult::Skipped;
      if (step == SourceStep::Stop) return CopyResult::Stop;
    }
    if (readError == 0 && writeError == 0) {
      errno = 0;
      if (!completeOutput(out, &meta)) {
        writeError = errno != 0 ? errno : EIO;
      } else if (!publishOutput(out, output)) {
        writeError = errno != 0 ? errno : EIO;
        if (out.path[0] == '\0') {  // in place, only its folder not synced
          settleUnsyncedFolder(output, writeError, true);
          return CopyResult::Copied;
        }
      }
    }
    if (readError == 0 && writeError == 0) {
      mhlHash = hasher ? hasher->final() : std::string();
      return CopyResult::Copied;
    }
    discardOutput(out);
    PromptAnswer answer = readError != 0 ? askUser(input, PromptKind::OpenRead, readError)
                                         : askUser(output, PromptKind::Write, writeError);
    if (answer == PromptAnswer::Retry) continue;
    return answerToResult(answer, readError != 0);
  }
}

// The checksum of a file as it stands (in place: files the job does not rewrite are listed
// too). False when the user skipped it or the job is to stop (`stop`).
bool checksumInPlace(Pipeline& pipeline, const CopyTask& task, uint32_t& crc, bool& stop) {
  const char* path = task.input.c_str();
  JobState& state = *pipeline.state;
  stop = false;
  if (!ensureCopyBuffer(pipeline)) {
    stop = true;
    return false;
  }
  for (;;) {
    OutputMeta meta;
    errno = 0;
    std::FILE* in = openInput(task.folder, task.name.c_str(), path, meta);
    int error = in == nullptr ? (errno != 0 ? errno : EIO) : 0;
    const int held = task.folder != nullptr ? task.folder->inputHeld : -1;
    if (in != nullptr && !noteLinkedFile(held >= 0 ? task.name.c_str() : path, held, meta)) {
      std::fclose(in);
      continue;
    }
    crc = 0;
    uint64_t summed = 0;
    while (in != nullptr) {
      errno = 0;
      std::size_t got = std::fread(pipeline.copyBuffer, 1, kCopyBufferSize, in);
      if (got == 0) {
        if (std::ferror(in)) error = errno != 0 ? errno : EIO;
        break;
      }
      crc = Crc32c(crc, pipeline.copyBuffer, got);
      summed += got;
    }
    if (in != nullptr) {
      if (error == 0 && !unchangedWhileRead(in, meta, summed)) error = EIO;
      std::fclose(in);
    }
    if (error == 0) return true;
    PromptAnswer answer = askUser(path, PromptKind::OpenRead, error);
    if (answer == PromptAnswer::Retry) continue;
    stop = answer == PromptAnswer::Abort;
    if (!stop) {
      reportProblem(state, ProblemKind::SkippedAfterError,
                    std::string("Not listed (skipped after a read error): ") + path);
    }
    return false;
  }
}

// The job report's row of a task: the time the job spent on it, its wait in the queue left out.
void taskRow(JobState& state, const CopyTask& task, ReportAction action, std::string reason,
             std::optional<uint64_t> before = {}, std::optional<uint64_t> after = {},
             std::optional<uint32_t> crc = {}) {
  const double seconds = static_cast<double>(task.busyNs + steadyNowNs() - task.startNs) * 1e-9;
  addReportRow(state, task.input, action, std::move(reason), before, after, crc, seconds);
}

// Lists a file as it stands (in place). False when the job is to stop.
bool sumTask(Pipeline& pipeline, const CopyTask& task) {
  JobState& state = *pipeline.state;
  const std::optional<uint64_t> size = regularFileSize(task.input.c_str());
  const ReportAction action = task.dng ? ReportAction::PassedThrough : ReportAction::Skipped;
  const char* reason = task.dng ? kReasonLargeDng : kReasonLeftInPlace;
  uint32_t crc = 0;
  bool stop = false;
  if (checksumInPlace(pipeline, task, crc, stop)) {
    if (unlikeItsEntry(state, previousChecksum(task.folder, task.name), task.input.c_str(), crc)) {
      taskRow(state, task, ReportAction::ChecksumError, kReasonUnlikeItsEntry, size, size, crc);
      return true;
    }
    recordEntry(task.folder, task.name.c_str(), crc);
    taskRow(state, task, action, reason, size, size, crc);
  } else if (!stop) {
    taskRow(state, task, ReportAction::Failed, kReasonSkippedAfterError, size);
  }
  return !stop;
}

// Copies a file along. False when the job is to stop.
bool copyTask(Pipeline& pipeline, const CopyTask& task) {
  JobState& state = *pipeline.state;
  uint32_t crc = 0;
  uint64_t copied = 0;
  std::string mhlHash;
  const char* output = task.output.c_str();
  if (leftOutOfMovedFolder(state, *task.folder, output, task.input,
                           regularFileSize(task.input.c_str()))) {
    return true;
  }
  switch (copyFile(pipeline, task, crc, copied, mhlHash)) {
    case CopyResult::Copied:
      if (state.AscMhl) recordMhlWritten(task.folder, task.name.c_str(), copied, mhlHash.c_str());
      if (task.dng) {
        countPassedThrough(state, kReasonLargeDng);
        state.FramesDone.fetch_add(1);
      } else {
        state.FilesCopied.fetch_add(1);
      }
      recordEntry(task.folder, task.name.c_str(), crc);
      taskRow(state, task, task.dng ? ReportAction::PassedThrough : ReportAction::Copied,
              task.dng ? kReasonLargeDng : "", copied, copied, crc);
      if (state.Outcomes != nullptr) noteMhlHash(state, output, mhlHash.c_str());
      return true;
    case CopyResult::Skipped:
      taskRow(state, task, ReportAction::Failed, kReasonSkippedAfterError,
              regularFileSize(task.input.c_str()));
      return true;
    case CopyResult::Stop:
      return false;
  }
  return true;
}

}  // namespace

void setCopyProgressHookForTesting(CopyProgressHook hook) {
  copyProgressHook.store(hook, std::memory_order_release);
}

int openMeasuredInput(int folder, const char* name, const char* path, OutputMeta& meta) {
  const int fd = platform::openInputDescriptorIn(folder, name, path);
  if (fd < 0) return -1;
  platform::FileStatus status;
  if (!platform::statOpenFile(fd, status)) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  meta.mode = status.mode;
  meta.modified = status.modified;
  meta.device = status.device;
  meta.inode = status.inode;
  meta.size = status.size;
  return fd;
}

std::optional<uint64_t> regularFileSize(const char* path) {
  platform::FileStatus status;
  if (!platform::lookUpPath(path, status) || status.kind != platform::PathKind::RegularFile) {
    return std::nullopt;
  }
  return status.size;
}

std::string skippedFile(const char* path) {
  return std::string("Not written (skipped after an error): ") + path;
}

std::string skippedUnread(const char* input, const char* output) {
  if (std::strcmp(input, output) == 0) {
    return std::string("Not processed (skipped after an error reading it): ") + input;
  }
  return std::string("Not written (skipped after an error reading ") + input + "): " + output;
}

bool copyQueuePush(Pipeline& pipeline, CopyTask&& task) {
  CopyQueue& queue = *pipeline.copies;
  const JobState& state = *pipeline.state;
  std::unique_lock<std::mutex> guard(queue.mutex);
  queue.notFull.wait(guard,
                     [&] { return queue.tasks.size() < queue.capacity || state.Abort.load(); });
  if (state.Abort.load()) {
    guard.unlock();
    wakeAllAfterAbort(queue.mutex, queue.notEmpty);
    return false;
  }
  queue.tasks.push_back(std::move(task));
  guard.unlock();
  queue.notEmpty.notify_one();
  return true;
}

void copyQueueSetWalkFinished(CopyQueue& queue) {
  {
    std::lock_guard<std::mutex> guard(queue.mutex);
    queue.walkFinished = true;
  }
  queue.notEmpty.notify_all();
}

void copierThread(Pipeline& pipeline) {
  ThreadCpuTally tally{pipeline.copierCpuNs};
  CopyQueue& queue = *pipeline.copies;
  JobState& state = *pipeline.state;
  for (;;) {
    waitWhilePaused(state);
    std::unique_lock<std::mutex> guard(queue.mutex);
    queue.notEmpty.wait(
        guard, [&] { return !queue.tasks.empty() || queue.walkFinished || state.Abort.load(); });
    if (state.Abort.load()) {
      guard.unlock();
      wakeAllAfterAbort(queue.mutex, queue.notFull);  // the walker, waiting for room
      return;  // tasks still queued are not taken up; the job driver drops them
    }
    if (queue.tasks.empty()) return;  // the walk is over and everything is copied
    CopyTask task = std::move(queue.tasks.front());
    queue.tasks.pop_front();
    guard.unlock();
    queue.notFull.notify_one();
    // After a stop the walker takes up no file any more; those it had handed on are settled
    // untouched, as files it never reached.
    if (!pipeline.copyStopped.load()) {
      task.startNs = steadyNowNs();
      const bool go = task.sumOnly ? sumTask(pipeline, task) : copyTask(pipeline, task);
      // Every file the counting pass counted ends here, whatever became of it.
      state.BytesDone.fetch_add(task.progressBytes);
      if (!go && !state.Abort.load()) pipeline.copyStopped.store(true);
    }
    resolvePending(state, task.folder);
  }
}

}  // namespace tamzel

// The writer threads: store every file the workers finished, each taking the smallest sequence
// number waiting, each file complete or not at all, and record it in its folder's checksum
// list. Several writers keep several files' syncs in flight on storage that serves them side by
// side, instead of one file's write and syncs at a time.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "dng/dng.h"
#include "engine/pipeline.h"
#include "engine/report.h"
#include "engine/shard.h"
#include "integrity/crc32c.h"
#include "platform/platform.h"

namespace tamzel {

void writeOutputFile(JobState& state, const PipelineItem& item) {
  const std::string inputPath = item.folder->input + item.name;
  // A file passed on unchanged is written from its mapping, which follows the file.
  const bool mapped = item.buffer->mapped.data != nullptr;
  if (leftOutOfMovedFolder(state, *item.folder, item.outputPath, inputPath, item.inputSize)) {
    resolvePending(state, item.folder);
    return;
  }
  // A job that keeps what the output holds keeps an output another program (a second job into
  // the same output) put in place while this one worked on the frame, as if found there.
  const bool keepExisting = state.SkipExisting != 0 && item.outputAbsent;
  WriteOutcome outcome = writeWholeFile(
      item.outputPath, fileBytes(item.buffer), item.size, &item.meta, true, state.InPlace != 0,
      mapped ? inputPath.c_str() : nullptr, keepExisting, item.folder->outputHeld);
  if (outcome == WriteOutcome::AlreadyThere) {
    uint32_t crc = 0;
    std::string reason;
    if (outputMatchesInput(inputPath.c_str(), item.outputPath, true, crc, reason,
                           state.Restore != 0)) {
      recordEntry(item.folder, item.name, crc);
      state.FilesProcessed.fetch_sub(1);
      state.FilesSkipped.fetch_add(1);
      addReportRow(state, inputPath, ReportAction::Skipped, kReasonInOutput, item.inputSize,
                   regularFileSize(item.outputPath), crc, itemSeconds(item));
      resolvePending(state, item.folder);
      return;
    }
    reportMismatchedOutput(state, reason, item.outputPath);
    outcome =
        writeWholeFile(item.outputPath, fileBytes(item.buffer), item.size, &item.meta, true, false,
                       mapped ? inputPath.c_str() : nullptr, false, item.folder->outputHeld);
  }
  if (outcome == WriteOutcome::Written) {
    const ReportAction action = item.recompressed                    ? ReportAction::Recompressed
                                : item.restored || item.decompressed ? ReportAction::Restored
                                                                     : ReportAction::PassedThrough;
    addReportRow(state, inputPath, action, item.decompressed ? kReasonDecompressed : item.reason,
                 item.inputSize, item.size, item.crc, itemSeconds(item));
    state.FramesDone.fetch_add(1);
    if (item.recompressed) {
      state.DngCompressed.fetch_add(1);
      state.BytesBefore.fetch_add(item.inputSize);
      state.BytesAfter.fetch_add(item.size);
      state.RecordBytes.fetch_add(item.recordBytes);
    } else if (item.restored) {
      state.DngRestored.fetch_add(1);
    } else if (item.decompressed) {
      state.DngDecompressed.fetch_add(1);
    } else {
      countPassedThrough(state, item.reason);
    }
    recordEntry(item.folder, item.name, item.crc);
    if (state.AscMhl) recordMhlWritten(item.folder, item.name, item.size, item.mhlHash);
    if (state.Outcomes != nullptr) noteMhlHash(state, item.outputPath, item.mhlHash);
  } else if (outcome == WriteOutcome::Skipped) {
    addReportRow(state, inputPath, ReportAction::Failed, kReasonSkippedAfterError, item.inputSize,
                 std::nullopt, std::nullopt, itemSeconds(item));
    reportProblem(state, ProblemKind::SkippedAfterError,
                  std::string(state.InPlace ? "Not replaced (skipped after an error), the "
                                              "original is unchanged: "
                                            : "Not written (skipped after an error): ") +
                      item.outputPath);
  } else if (outcome == WriteOutcome::LinkedTo) {
    addReportRow(state, inputPath, ReportAction::Failed, kReasonLinkedTo, item.inputSize,
                 std::nullopt, std::nullopt, itemSeconds(item));
    reportProblem(state, ProblemKind::SkippedAfterError,
                  std::string("Not replaced (a link in the folder tree leads to it and was "
                              "listed with its bytes), the file was left as it is: ") +
                      item.outputPath);
  } else if (outcome == WriteOutcome::InputChanged) {
    addReportRow(state, inputPath, ReportAction::Failed, kReasonInputChanged, item.inputSize,
                 std::nullopt, std::nullopt, itemSeconds(item));
    reportProblem(state, ProblemKind::SkippedAfterError,
                  state.InPlace
                      ? std::string("Not replaced (the file was replaced or changed while "
                                    "it was worked on), the file was left as it is: ") +
                            item.outputPath
                      : "Not written (the file was cut short or changed while it was "
                        "worked on): " +
                            inputPath);
  }
  resolvePending(state, item.folder);
}

void outputWriter(Pipeline& pipeline) {
  ThreadCpuTally tally{pipeline.writerCpuNs};
  WriteQueue& queue = *pipeline.write;
  JobState& state = *pipeline.state;
  for (;;) {
    waitWhilePaused(state);
    std::unique_lock<std::mutex> guard(queue.mutex);
    queue.notEmpty.wait(
        guard, [&] { return !queue.heap.empty() || queue.workersFinished || state.Abort.load(); });
    if (state.Abort.load()) {
      guard.unlock();
      wakeAllAfterAbort(queue.mutex, queue.notFull);
      wakeAllAfterAbort(queue.mutex, queue.notEmpty);  // the other writers
      return;  // items still queued are not written; the job driver takes their records back
    }
    if (queue.heap.empty()) return;  // workers finished and everything is written
    PipelineItem item = writeQueuePopLocked(queue);
    guard.unlock();
    item.startNs = steadyNowNs();
    queue.notFull.notify_one();
    writeOutputFile(state, item);
    giveBack(pipeline, item.buffer);
  }
}

namespace {

// Reads the file at `path` whole into the room `roomFor(size, room)` gives for its size (false:
// the file is not read). False when it cannot be read whole, or ends elsewhere than its size said.
template <typename RoomFor>
bool readWhole(const char* path, RoomFor roomFor) {
  std::FILE* file = platform::openInputFile(path);
  if (file == nullptr) return false;
  platform::FileStatus status;
  uint8_t* room = nullptr;
  bool ok = platform::statOpenFile(fileno(file), status) && roomFor(status.size, room);
  if (ok) {
    const auto size = static_cast<std::size_t>(status.size);
    ok = std::fread(room, 1, size, file) == size && std::fgetc(file) == EOF && !std::ferror(file);
  }
  std::fclose(file);
  return ok;
}

bool readWholeFile(const char* path, std::vector<uint8_t>& bytes, uint64_t limit) {
  return readWhole(path, [&](uint64_t size, uint8_t*& room) {
    if (size > limit) return false;
    bytes.resize(static_cast<std::size_t>(size));
    room = bytes.data();
    return true;
  });
}

// Compares two files byte for byte, computing the checksum of the second.
bool sameBytes(const char* a, const char* b, uint32_t& crcOfB) {
  std::FILE* fa = platform::openInputFile(a);
  std::FILE* fb = fa != nullptr ? platform::openInputFile(b) : nullptr;
  bool same = fa != nullptr && fb != nullptr;
  std::vector<uint8_t> bufferA(kCopyBufferSize), bufferB(kCopyBufferSize);
  crcOfB = 0;
  while (same) {
    std::size_t ga = std::fread(bufferA.data(), 1, bufferA.size(), fa);
    std::size_t gb = std::fread(bufferB.data(), 1, bufferB.size(), fb);
    if (ga != gb || std::ferror(fa) || std::ferror(fb) ||
        std::memcmp(bufferA.data(), bufferB.data(), ga) != 0) {
      same = false;
      break;
    }
    if (ga == 0) break;
    crcOfB = Crc32c(crcOfB, bufferB.data(), gb);
  }
  if (fa != nullptr) std::fclose(fa);
  if (fb != nullptr) std::fclose(fb);
  return same;
}

}  // namespace

bool outputMatchesInput(const char* input, const char* output, bool dng, uint32_t& crc,
                        std::string& reason, bool restoring) {
  if (sameBytes(input, output, crc)) return true;
  if (!dng) {
    reason = "not the same bytes";
    return false;
  }
  std::vector<uint8_t> in, out;
  if (!readWholeFile(input, in, kMaxQueuedDngSize) ||
      !readWholeFile(output, out, restoring ? UINT32_MAX : kMaxQueuedDngSize + kBufferSlack)) {
    reason = "could not be read whole";
    return false;
  }
  if (restoring) {
    RestoreWorkspace workspace;
    std::vector<uint8_t> restored(out.size());
    const RestoreResult r =
        restoreDng(in.data(), in.size(), workspace, restored.data(), restored.size(), out.size());
    if ((r.outcome != RestoreOutcome::Restored && r.outcome != RestoreOutcome::Decompressed) ||
        r.length != out.size() || std::memcmp(restored.data(), out.data(), out.size()) != 0) {
      reason = "not what restoring the input gives";
      return false;
    }
    crc = Crc32c(0, out.data(), out.size());
    return true;
  }
  SelfCheckWorkspace workspace;
  if (!selfCheckRecompressed(in.data(), in.size(), out.data(), out.size(), workspace, reason))
    return false;
  crc = Crc32c(0, out.data(), out.size());
  return true;
}

bool existingOutputMatches(const uint8_t* input, std::size_t inputSize, const char* inputPath,
                           const char* output, uint8_t* room, std::size_t roomSize,
                           SelfCheckWorkspace& workspace, uint32_t& crc, std::string& reason) {
  std::size_t length = 0;
  const bool read = readWhole(output, [&](uint64_t size, uint8_t*& into) {
    length = static_cast<std::size_t>(size);
    into = room;
    return size <= roomSize;
  });
  if (!read) return outputMatchesInput(inputPath, output, true, crc, reason);
  if (length == inputSize && std::memcmp(room, input, length) == 0) {
    crc = Crc32c(0, room, length);
    return true;
  }
  // The proofs of the workspace's last recompression are not of a file read from storage.
  workspace.written.ready = false;
  if (!selfCheckRecompressed(input, inputSize, room, length, workspace, reason)) return false;
  crc = Crc32c(0, room, length);
  return true;
}

void reportMismatchedOutput(JobState& state, const std::string& reason, const char* output) {
  reportProblem(
      state, ProblemKind::OutputMismatch,
      "Existing output did not match its input (" + reason + ") and was written again: " + output);
}

}  // namespace tamzel

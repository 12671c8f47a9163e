// Worker threads: each takes DNG files from the work queue, recompresses them into a second
// pool record, proves the result against the input, checksums what is to be written and hands
// it to the writer.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "dng/dng.h"
#include "engine/pipeline.h"
#include "engine/report.h"
#include "integrity/crc32c.h"
#include "integrity/media_hash.h"

namespace tamzel {

namespace {

std::atomic<InputHook> workerTakeUpHook{nullptr};

enum class Outcome : uint8_t { Recompressed, Unchanged, Nothing };

void dropLostInput(Pipeline& pipeline, const PipelineItem& item, const PipelineItem& result,
                   Outcome outcome, bool changed = false);

// The ASC MHL hash of the bytes the writer will write, from the buffer it writes them from.
void hashForMhl(const JobState& state, PipelineItem& item, const uint8_t* data, std::size_t size) {
  item.mhlHash[0] = '\0';
  if (!state.AscMhl) return;
  const std::string text = hashBytes(static_cast<HashFormat>(state.AscMhlHash), data, size);
  const std::size_t length = std::min(text.size(), kMhlHashTextSize - 1);
  std::memcpy(item.mhlHash, text.data(), length);
  item.mhlHash[length] = '\0';
}

struct WorkerScratch {
  RecompressWorkspace recompress;
  SelfCheckWorkspace selfCheck;
  RestoreWorkspace restore;
};

// An output record with room for `size` bytes of file and the output path after them; nullptr
// (the job failed, nothing taken) when none can be had.
SPoolMem* takeOutputRecord(Pipeline& pipeline, uint64_t size) {
  JobState& state = *pipeline.state;
  SPoolMem* out = pipeline.pool->take();
  if (out == nullptr) {
    failJob(state, "Internal error: the buffer pool ran empty.");
    return nullptr;
  }
  if (!reserveRecord(out, size)) {
    giveBack(pipeline, out);
    failJob(state, "Not enough memory for an output file buffer; the job was stopped.");
    return nullptr;
  }
  return out;
}

// The item that takes the `length` bytes of `out` to the writer in place of `item` (whose input
// record the caller gives back once it knows its bytes held); the output path is copied after
// the bytes. `knownCrc`: the bytes' CRC-32C, when the caller has it already.
PipelineItem outputItem(Pipeline& pipeline, const PipelineItem& item, SPoolMem* out,
                        std::size_t length, const uint32_t* knownCrc = nullptr) {
  const std::size_t pathBytes = std::strlen(item.outputPath) + 1;
  const std::size_t pathAt = length + (length & 1);
  const std::size_t nameOffset = static_cast<std::size_t>(item.name - item.outputPath);
  std::memcpy(out->data + pathAt, item.outputPath, pathBytes);
  PipelineItem result = item;
  result.outputPath = reinterpret_cast<const char*>(out->data + pathAt);
  result.name = result.outputPath + nameOffset;
  result.buffer = out;
  result.size = static_cast<uint32_t>(length);
  const bool report = pipeline.state->Report != nullptr;
  const bool summed = item.folder->listing || report;
  result.crc = !summed ? 0 : knownCrc != nullptr ? *knownCrc : Crc32c(0, out->data, length);
  hashForMhl(*pipeline.state, result, out->data, length);
  return result;
}

// The input path of an item (its folder's input folder and its name), for the job report.
std::string inputPathOf(const PipelineItem& item) {
  return item.folder->input + item.name;
}

// What became of an input since it was opened. A mapped input follows its file: changed (its
// size or time, or another file in its place), what was made from it may hold parts of two
// states of the file, which no check of the result can tell. Lost: a page of the mapping failed
// (cut short, unreadable), or the file is still the one opened but now shorter than what was
// read; a cut is told as one whether or not the work touched a page it took away. An input read
// into its record is the job's own copy. One look-up, in the input folder the walk holds.
enum class InputNow : uint8_t { Whole, Lost, Changed };

InputNow inputNow(const PipelineItem& item) {
  if (inputLost(item.buffer)) return InputNow::Lost;
  if (item.buffer->mapped.data == nullptr) return InputNow::Whole;
  const int folder = item.folder->inputHeld;
  const std::string path = folder >= 0 ? std::string(item.name) : inputPathOf(item);
  platform::FileStatus status;
  if (!platform::lookUpTarget(path.c_str(), status, folder) ||
      status.kind != platform::PathKind::RegularFile || status.device != item.meta.device ||
      status.inode != item.meta.inode) {
    return InputNow::Changed;
  }
  if (status.size < item.meta.size) return InputNow::Lost;
  return sameSizeAndTime(status, item.meta) ? InputNow::Whole : InputNow::Changed;
}

// Lost or changed: nothing made from the input may be written or listed.
bool inputGone(const PipelineItem& item) {
  return inputNow(item) != InputNow::Whole;
}

// A DNG file passed on as it is (`reason` says why): in place it stays (listed as it stands)
// and Nothing is left to write; otherwise it goes to the writer unchanged.
Outcome passOn(Pipeline& pipeline, const PipelineItem& item, PipelineItem& result,
               const std::string& reason) {
  JobState& state = *pipeline.state;
  const uint8_t* input = fileBytes(item.buffer);
  const bool listing = item.folder->listing;
  // Summed before it is asked whether the file was lost: a file cut short while it is summed
  // has no checksum to list, and the worker's loop says it was lost.
  const uint32_t crc = state.InPlace ? Crc32c(0, input, item.size) : 0;
  if (state.InPlace && !inputGone(item)) {
    if (listing) recordEntry(item.folder, item.name, crc);
    addReportRow(state, inputPathOf(item), ReportAction::PassedThrough, reason, item.size,
                 item.size, crc, itemSeconds(item));
    countPassedThrough(state, reason);
    state.FramesDone.fetch_add(1);
    giveBack(pipeline, item.buffer);
    resolvePending(state, item.folder);
    return Outcome::Nothing;
  }
  result = item;
  result.recompressed = false;
  result.crc = listing || state.Report != nullptr ? Crc32c(0, input, item.size) : 0;
  const std::size_t length = std::min(reason.size(), kReportReasonSize - 1);
  std::memcpy(result.reason, reason.data(), length);
  result.reason[length] = '\0';
  hashForMhl(state, result, input, item.size);
  return Outcome::Unchanged;
}

// Recompresses one item. On Recompressed `result` describes the output record; on Unchanged it
// is the input item; on Nothing the input record is back in the pool (in place, a file left as
// it is) and the item is settled with its folder. `failed` is set when the job must end (an
// output record could not be had); the item's records are then back in the pool.
Outcome recompressItem(Pipeline& pipeline, WorkerScratch& scratch, const PipelineItem& item,
                       PipelineItem& result, bool& failed) {
  JobState& state = *pipeline.state;
  const uint8_t* input = fileBytes(item.buffer);
  failed = false;

  // A quick look at the structure first, so a file that is passed on never holds two records.
  DngStructure structure;
  RawImageInfo info;
  const DngVerdict verdict = readDngStructure(input, item.size, structure, info);
  bool candidate = verdict == DngVerdict::Recompressible;
  std::string reason = candidate ? std::string() : describeVerdict(verdict, info);

  if (candidate) {
    SPoolMem* out = takeOutputRecord(pipeline, item.size);
    if (out == nullptr) {
      failed = true;
      return Outcome::Nothing;
    }
    const std::size_t pathBytes = std::strlen(item.outputPath) + 1;
    // The output path follows the file in the record, so the file may use the rest only.
    const std::size_t room = out->capacity > pathBytes ? out->capacity - pathBytes : 0;
    const bool premiere = state.PremiereCCCompat != 0;
    const bool widest = state.WidestCompatibility != 0;
    const bool checking = state.SelfCheck || state.InPlace;
    // A checked frame's tiles are proven as they are written, while their input is in the cache,
    // and a record then gets its digest in that same pass over the input, sealed by the check.
    SelfCheckWorkspace* const prove = checking ? &scratch.selfCheck : nullptr;
    RecompressResult recompressed = recompressDng(
        input, item.size, premiere, scratch.recompress, out->data, room, widest,
        state.Restorable != 0, checking ? RecordDigest::LeftToSeal : RecordDigest::Computed, prove);
    uint32_t crc = 0;  // the output's, from its check
    bool accepted = recompressed.verdict == DngVerdict::Recompressible &&
                    recompressed.length + (recompressed.length & 1) + pathBytes <= out->capacity;
    // A frame with a restore record is proven to give its original back from it (its samples
    // and the record). A record that does not give the original back is never written: the
    // frame is recompressed again without one (and its samples checked on their own).
    bool proven = false;
    if (accepted && checking && recompressed.restoreRecordBytes != 0) {
      std::string why;
      proven = sealRestorable(input, item.size, out->data, recompressed.length, scratch.selfCheck,
                              why, &crc);
      std::string samplesWhy;
      // When the samples themselves are wrong, the sample check below says so (once).
      if (!proven && !inputGone(item) &&
          selfCheckRecompressed(input, item.size, out->data, recompressed.length, scratch.selfCheck,
                                samplesWhy)) {
        reportProblem(state, ProblemKind::RestoreRecordFailed,
                      "The restore record did not give the original back (" + why +
                          "); the frame is written without one: " + item.outputPath);
        recompressed = recompressDng(input, item.size, premiere, scratch.recompress, out->data,
                                     room, widest, false, RecordDigest::Computed, prove);
        accepted = recompressed.verdict == DngVerdict::Recompressible &&
                   recompressed.length + (recompressed.length & 1) + pathBytes <= out->capacity;
      }
    }
    if (recompressed.verdict != DngVerdict::Recompressible) {
      reason = describeVerdict(recompressed.verdict, recompressed.info);
    } else if (!accepted) {
      reason = describeVerdict(DngVerdict::OutputTooLarge, recompressed.info);
    }
    if (accepted && checking && !proven) {
      if (!selfCheckRecompressed(input, item.size, out->data, recompressed.length,
                                 scratch.selfCheck, reason, &crc)) {
        accepted = false;
        // An input lost while it was worked on is said once, as that (by the worker's loop).
        if (!inputGone(item))
          reportProblem(state, ProblemKind::SelfCheckFailed,
                        std::string("Internal error: the recompressed frame did not match its "
                                    "input (") +
                            reason + "); " +
                            (state.InPlace ? "the original was left as it is: "
                                           : "the frame was written unchanged: ") +
                            item.outputPath);
        reason = "failed the self-check (" + reason + ")";
      }
    }
    if (accepted) {
      result = outputItem(pipeline, item, out, recompressed.length, checking ? &crc : nullptr);
      result.recompressed = true;
      result.recordBytes = static_cast<uint32_t>(recompressed.restoreRecordBytes);
      return Outcome::Recompressed;
    }
    giveBack(pipeline, out);  // could not be recompressed after all: passed on unchanged
  }
  return passOn(pipeline, item, result, reason);
}

// Restores one item: the original from its record, or an uncompressed DNG from a file without
// one; other files are passed on unchanged. Outcomes and `failed` as for recompressItem. A file
// that cannot be restored is a problem, and nothing is written for it.
Outcome restoreItem(Pipeline& pipeline, WorkerScratch& scratch, const PipelineItem& item,
                    PipelineItem& result, bool& failed) {
  JobState& state = *pipeline.state;
  const uint8_t* input = fileBytes(item.buffer);
  const bool listing = item.folder->listing;
  failed = false;
  const std::size_t pathBytes = std::strlen(item.outputPath) + 1;
  const std::size_t maxLength = UINT32_MAX - kBufferSlack - pathBytes;

  RestoreResult restored = restoreDng(input, item.size, scratch.restore, nullptr, 0, maxLength);
  SPoolMem* out = nullptr;
  if (restored.outcome == RestoreOutcome::NeedsRoom) {
    out = takeOutputRecord(pipeline, restored.length + pathBytes);
    if (out == nullptr) {
      failed = true;
      return Outcome::Nothing;
    }
    const std::size_t room = out->capacity > pathBytes ? out->capacity - pathBytes : 0;
    restored = restoreDng(input, item.size, scratch.restore, out->data, room, maxLength);
  }
  if (restored.outcome == RestoreOutcome::Restored ||
      restored.outcome == RestoreOutcome::Decompressed) {
    result = outputItem(pipeline, item, out, restored.length);
    result.restored = restored.outcome == RestoreOutcome::Restored;
    result.decompressed = !result.restored;
    return Outcome::Recompressed;
  }
  if (out != nullptr) giveBack(pipeline, out);

  if (restored.outcome == RestoreOutcome::Failed || restored.outcome == RestoreOutcome::NeedsRoom) {
    // In place the file stays as it is, and a list names it as it stands; a file cut short
    // meanwhile has no checksum to list, and is said to be lost rather than refused.
    const uint32_t crc = state.InPlace && listing ? Crc32c(0, input, item.size) : 0;
    if (inputLost(item.buffer)) {
      dropLostInput(pipeline, item, item, Outcome::Nothing);
      return Outcome::Nothing;
    }
    reportProblem(state, ProblemKind::RestoreFailed,
                  "Not restored (" +
                      (restored.outcome == RestoreOutcome::Failed ? restored.reason
                                                                  : std::string("no room")) +
                      "); " +
                      (state.InPlace ? "the file was left as it is: " : "nothing written: ") +
                      item.outputPath);
    addReportRow(state, inputPathOf(item), ReportAction::Failed,
                 restored.outcome == RestoreOutcome::Failed ? restored.reason : "no room",
                 item.size, std::nullopt, std::nullopt, itemSeconds(item));
    if (state.InPlace && listing) recordEntry(item.folder, item.name, crc);
    giveBack(pipeline, item.buffer);
    resolvePending(state, item.folder);
    return Outcome::Nothing;
  }
  // Not a lossless-JPEG CFA DNG: passed on unchanged, like any DNG recompression leaves alone.
  return passOn(pipeline, item, result, restored.reason);
}

// An input that was cut short or could not be read while it was mapped, or that `changed`
// (`result` made from it as `outcome` says): nothing is written for it, and the job says so.
void dropLostInput(Pipeline& pipeline, const PipelineItem& item, const PipelineItem& result,
                   Outcome outcome, bool changed) {
  JobState& state = *pipeline.state;
  const std::string path = inputPathOf(item);
  reportProblem(state, ProblemKind::SkippedAfterError,
                std::string(state.InPlace ? "Not replaced" : "Not written") +
                    (!changed        ? " (the file was cut short or could not be read while it was "
                                       "worked on): "
                     : state.InPlace ? " (the file was replaced or changed while it was worked "
                                       "on), the file was left as it is: "
                                     : " (the file was replaced or changed while it was worked "
                                       "on): ") +
                    path);
  addReportRow(state, path, ReportAction::Failed, changed ? kReasonInputChanged : kReasonInputLost,
               item.size, std::nullopt, std::nullopt, itemSeconds(item));
  if (outcome == Outcome::Recompressed) giveBack(pipeline, result.buffer);
  giveBack(pipeline, item.buffer);
  resolvePending(state, item.folder);
}

// In place: a file unlike its entry in the folder's list is left as it is, with its entry,
// rather than recompressed or restored from bytes the list says are damaged. True when it was.
bool leftUnlikeItsEntry(Pipeline& pipeline, const PipelineItem& item) {
  JobState& state = *pipeline.state;
  const std::optional<uint32_t> listed = previousChecksum(item.folder, item.name);
  if (!listed) return false;  // nothing to be unlike
  const uint32_t crc = Crc32c(0, fileBytes(item.buffer), item.size);
  // An input cut short while it was summed is said to be lost, by the worker's loop.
  if (inputLost(item.buffer)) return false;
  if (!unlikeItsEntry(state, listed, item.outputPath, crc)) return false;
  addReportRow(state, inputPathOf(item), ReportAction::ChecksumError, kReasonUnlikeItsEntry,
               item.size, item.size, crc, itemSeconds(item));
  state.FramesDone.fetch_add(1);
  giveBack(pipeline, item.buffer);
  resolvePending(state, item.folder);
  return true;
}

enum class ExistingOutput : uint8_t { Kept, Replace, Lost, Failed };

// An output already in place without an entry in its folder's list: Kept (listed and reported,
// the item settled) when it holds what the job would write for the item's input; else named and
// Replace. Lost: the input was lost or changed meanwhile. Failed: no record to read it into (the
// job failed).
ExistingOutput checkExistingOutput(Pipeline& pipeline, WorkerScratch& scratch,
                                   const PipelineItem& item) {
  JobState& state = *pipeline.state;
  SPoolMem* out = takeOutputRecord(pipeline, item.size);
  if (out == nullptr) return ExistingOutput::Failed;
  const std::string inputPath = inputPathOf(item);
  uint32_t crc = 0;
  std::string reason;
  const bool matches =
      existingOutputMatches(fileBytes(item.buffer), item.size, inputPath.c_str(), item.outputPath,
                            out->data, out->capacity, scratch.selfCheck, crc, reason);
  giveBack(pipeline, out);
  if (inputGone(item)) return ExistingOutput::Lost;
  if (!matches) {
    reportMismatchedOutput(state, reason, item.outputPath);
    return ExistingOutput::Replace;
  }
  recordEntry(item.folder, item.name, crc);
  state.FilesSkipped.fetch_add(1);
  addReportRow(state, inputPath, ReportAction::Skipped, kReasonInOutput, item.size,
               regularFileSize(item.outputPath), crc, itemSeconds(item));
  giveBack(pipeline, item.buffer);
  resolvePending(state, item.folder);
  return ExistingOutput::Kept;
}

}  // namespace

void setWorkerTakeUpHookForTesting(InputHook hook) {
  workerTakeUpHook.store(hook, std::memory_order_release);
}

void workerThread(Pipeline& pipeline) {
  ThreadCpuTally tally{pipeline.workersCpuNs};
  WorkerScratch scratch;
  WorkQueue& work = *pipeline.work;
  WriteQueue& write = *pipeline.write;
  JobState& state = *pipeline.state;
  for (;;) {
    waitWhilePaused(state);
    PipelineItem item;
    PopResult popped = workQueuePop(pipeline, item);
    if (popped == PopResult::Abort) {
      wakeAllAfterAbort(write.mutex, write.notEmpty);
      wakeAllAfterAbort(work.mutex, work.notFull);
      wakeAllAfterAbort(work.mutex, work.notEmpty);
      return;
    }
    if (popped == PopResult::ReaderFinished) {
      work.notEmpty.notify_one();
      return;
    }
    item.startNs = steadyNowNs();
    if (const InputHook hook = workerTakeUpHook.load(std::memory_order_acquire))
      hook(inputPathOf(item).c_str());
    if (state.InPlace && item.folder->listing && leftUnlikeItsEntry(pipeline, item)) continue;
    if (item.checkExisting) {
      const ExistingOutput existing = checkExistingOutput(pipeline, scratch, item);
      if (existing == ExistingOutput::Kept) continue;
      state.FilesProcessed.fetch_add(1);  // not kept: taken up like any other frame
      if (existing == ExistingOutput::Failed) {
        giveBack(pipeline, item.buffer);
        pipeline.recordsDropped.fetch_add(1);
        continue;
      }
      if (existing == ExistingOutput::Lost) {
        dropLostInput(pipeline, item, item, Outcome::Nothing, inputNow(item) != InputNow::Lost);
        continue;
      }
    }
    PipelineItem result;
    bool failed = false;
    Outcome outcome = state.Restore ? restoreItem(pipeline, scratch, item, result, failed)
                                    : recompressItem(pipeline, scratch, item, result, failed);
    if (failed) {
      giveBack(pipeline, item.buffer);
      pipeline.recordsDropped.fetch_add(1);
      continue;  // Abort is set: the next pop ends this worker and wakes the others
    }
    if (outcome == Outcome::Nothing) continue;
    if (const InputNow now = inputNow(item); now != InputNow::Whole) {
      dropLostInput(pipeline, item, result, outcome, now == InputNow::Changed);
      continue;
    }
    if (outcome == Outcome::Recompressed) giveBack(pipeline, item.buffer);
    leaveStage(result, steadyNowNs());
    if (!writeQueuePush(pipeline, result)) {
      giveBack(pipeline, result.buffer);
      pipeline.recordsDropped.fetch_add(1);
    }
  }
}

}  // namespace tamzel

// The folder walk of a processing job (mirror the tree in name order, hand what is not
// recompressed to the copier, load DNG files into pool records for the workers, keep the
// checksum lists true) and the counting pass that precedes every job.
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "dng/dng.h"
#include "engine/engine.h"
#include "engine/mhl_job.h"
#include "engine/pipeline.h"
#include "engine/report.h"
#include "engine/shard.h"
#include "integrity/media_hash.h"
#include "platform/platform.h"

namespace tamzel {

bool isDngName(const char* name) {
  std::size_t length = std::strlen(name);
  if (length < 4) return false;
  const char* tail = name + length - 4;
  return tail[0] == '.' && (tail[1] == 'd' || tail[1] == 'D') &&
         (tail[2] == 'n' || tail[2] == 'N') && (tail[3] == 'g' || tail[3] == 'G');
}

namespace {

std::atomic<InputHook> inputReadHook{nullptr};

bool isDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Names of the program's own files, which a job never copies or lists. The list name is
// matched in either case, as a case-insensitive file system would.
bool isOwnFile(const char* name) {
  return strcasecmp(name, kChecksumListName) == 0 || isOwnFileName(name);
}

struct DirectoryEntry {
  std::string name;
  unsigned char type = DT_UNKNOWN;
};

enum class Step : uint8_t { Next, Stop };

// Turns a prompt's answer into the walk's next step; a Skip is a problem naming `what`.
Step afterAnswer(JobState& state, PromptAnswer answer, ProblemKind kind, const std::string& what) {
  if (answer == PromptAnswer::Abort) return Step::Stop;
  reportProblem(state, kind, what);
  return Step::Next;
}

// Reads the names of a folder, sorted in byte order, before any of them is handled: files the
// job itself creates in that folder never show up as entries of the walk. A folder that cannot
// be read (opendir or readdir failing) is put to the user like any other file-system error.
enum class Listing : uint8_t { Listed, Skipped, Stop };

// A folder left out because it could not be read (`error`): a problem and, with `row`, its row in
// the report, as the dry run foretells it.
void leaveOutUnreadFolder(JobState& state, const char* folder, int error, bool row) {
  reportProblem(state, ProblemKind::FolderSkipped,
                std::string("Folder could not be read and was left out: ") + folder);
  if (row) {
    addReportRow(state, folder, ReportAction::Failed,
                 std::string("folder cannot be read: ") + std::strerror(error), std::nullopt,
                 std::nullopt, std::nullopt, 0.0);
  }
}

Listing listFolder(JobState& state, const char* folder, std::vector<DirectoryEntry>& entries,
                   bool ask, int held = -1, bool row = false) {
  for (;;) {
    entries.clear();
    errno = 0;
    DIR* directory = nullptr;
    if (held < 0) {
      directory = opendir(folder);
    } else if (const int listed = platform::listHeldFolder(held); listed >= 0) {
      directory = fdopendir(listed);
      if (directory == nullptr) {
        const int error = errno;
        ::close(listed);
        errno = error;
      }
    }
    int error = 0;
    if (directory == nullptr) {
      error = errno != 0 ? errno : EIO;
    } else {
      for (;;) {
        errno = 0;
        dirent* entry = readdir(directory);
        if (entry == nullptr) {
          error = errno;
          break;
        }
        if (isDotOrDotDot(entry->d_name)) continue;
        entries.push_back({entry->d_name, entry->d_type});
      }
      closedir(directory);
    }
    if (error == 0) {
      std::sort(entries.begin(), entries.end(),
                [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
      return Listing::Listed;
    }
    if (!ask) return Listing::Skipped;
    PromptAnswer answer = askUser(folder, PromptKind::OpenRead, error);
    if (answer == PromptAnswer::Retry) continue;
    if (answer == PromptAnswer::Abort) return Listing::Stop;
    leaveOutUnreadFolder(state, folder, error, row);
    return Listing::Skipped;
  }
}

// A folder entry is one of type directory, or of unknown type that lstat calls a directory;
// links are never followed into folders.
bool isFolderEntry(const char* path, unsigned char type, bool pathFits) {
  if (type == DT_DIR) return true;
  if (type != DT_UNKNOWN || !pathFits) return false;
  return platform::classifyEntry(path, type) == platform::EntryKind::Folder;
}

// Kind of a non-folder entry; a path that does not fit is reported by the walker as a file.
platform::EntryKind fileKind(const char* path, unsigned char type, bool pathFits) {
  if (!pathFits) return platform::EntryKind::File;
  return platform::classifyEntry(path, type);
}

std::string joined(const char* a, const char* b, const char* c = "") {
  std::string text(a);
  text += b;
  text += c;
  return text;
}

// Asks about a path that does not fit the path buffers, for as long as the user says Retry.
Step askTooLong(JobState& state, const std::string& shown, PromptKind kind, ProblemKind problem,
                const std::string& what) {
  for (;;) {
    PromptAnswer answer = askUser(shown.c_str(), kind, ENAMETOOLONG);
    if (answer == PromptAnswer::Retry) continue;
    return afterAnswer(state, answer, problem, what);
  }
}

struct FolderContext {
  Pipeline& pipeline;
  JobState& state;
  const char* source;
  const char* destination;
  OutputFolder* output;
};

// Reads a DNG file of at most 200,000,000 bytes whole into a pool record and queues it; with
// `checkExisting` the worker first checks the output already there against it.
enum class LoadResult : uint8_t { Queued, Skipped, Copy, Stop };

LoadResult loadDng(FolderContext& folder, const char* input, const char* output, const char* name,
                   int64_t startNs, bool checkExisting, bool outputAbsent) {
  Pipeline& pipeline = folder.pipeline;
  JobState& state = folder.state;
  bool dispatched = false;
  auto skipped = [&](PromptAnswer answer) {
    if (answer == PromptAnswer::Abort) return LoadResult::Stop;
    reportProblem(state, ProblemKind::SkippedAfterError, skippedUnread(input, output));
    return LoadResult::Skipped;
  };
  for (;;) {  // Retry after a short read starts the file again from its size
    OutputMeta meta;
    errno = 0;
    const int file = openMeasuredInput(folder.output->inputHeld, name, input, meta);
    const uint64_t size = meta.size;
    if (file < 0) {
      PromptAnswer answer = askUser(input, PromptKind::OpenRead);
      if (answer == PromptAnswer::Retry) continue;
      return skipped(answer);
    }
    if (!dispatched) {
      state.DngDispatched.fetch_add(1);
      dispatched = true;
    }
    if (size > kMaxQueuedDngSize) {
      ::close(file);
      return LoadResult::Copy;
    }
    SPoolMem* record = pipeline.pool->take();
    if (record == nullptr) {
      ::close(file);
      failJob(state, "Internal error: the buffer pool ran empty.");
      return LoadResult::Stop;
    }
    // The file is mapped rather than copied (the workers read it where the system keeps it),
    // unless its bytes are checked against an ASC MHL history: the bytes checked must be the
    // bytes recompressed, so those are copied into the record. A file that cannot be mapped is
    // read.
    const SourceExpectation expected = expectSource(pipeline.sourceMhl, input);
    const bool mapped = !expected.checked && pipeline.mapInputs &&
                        platform::mapInputFile(file, size, record->mapped);
    if (!reserveRecord(record, mapped ? 0 : size)) {
      ::close(file);
      giveBack(pipeline, record);
      failJob(state, "Not enough memory for a file buffer; the job was stopped.");
      return LoadResult::Stop;
    }
    if (const InputHook hook = inputReadHook.load(std::memory_order_acquire)) hook(input);
    // One byte more than the size must not be there: a file that grew is not the file measured.
    errno = 0;
    platform::ExactRead read = mapped ? platform::fileEndsAt(file, size)
                                      : platform::readExactFile(file, record->data, size);
    const int readError = read == platform::ExactRead::Failed && errno != 0 ? errno : EIO;
    // Bytes read while the file was rewritten are of none of its states. (A mapping follows the
    // file: the workers and writers ask again once they are done with it.)
    platform::FileStatus now;
    if (read == platform::ExactRead::Whole && !mapped &&
        !(platform::statOpenFile(file, now) && sameSizeAndTime(now, meta))) {
      read = platform::ExactRead::Failed;
    }
    ::close(file);
    const std::size_t got = static_cast<std::size_t>(size);
    if (read != platform::ExactRead::Whole) {
      // A frame that is not whole must not go on as if it were.
      giveBack(pipeline, record);
      PromptAnswer answer = askUser(input, PromptKind::OpenRead, readError);
      if (answer == PromptAnswer::Retry) continue;
      return skipped(answer);
    }
    // The input's ASC MHL history, checked on the bytes just read.
    if (expected.checked) {
      const std::string found =
          expected.recorded ? hashBytes(expected.hash.value.format, record->data, got) : "";
      const SourceStep step = settleSource(state, *pipeline.sourceMhl, expected, found, input);
      if (step != SourceStep::Go) giveBack(pipeline, record);
      if (step == SourceStep::Retry) continue;
      if (step == SourceStep::Skip) return LoadResult::Skipped;
      if (step == SourceStep::Stop) return LoadResult::Stop;
    }

    const std::size_t pathAt = mapped ? 0 : got + (got & 1);
    const std::size_t pathBytes = std::strlen(output) + 1;
    std::memcpy(record->data + pathAt, output, pathBytes);
    PipelineItem item;
    item.outputPath = reinterpret_cast<const char*>(record->data + pathAt);
    item.name = item.outputPath + (std::strlen(output) - std::strlen(name));
    item.folder = folder.output;
    item.buffer = record;
    item.size = static_cast<uint32_t>(got);
    item.inputSize = item.size;
    item.sequence = pipeline.nextSequence++;
    item.meta = meta;
    item.checkExisting = checkExisting;
    item.outputAbsent = outputAbsent;
    item.startNs = startNs;
    leaveStage(item, steadyNowNs());
    addPending(folder.output);  // before a worker can see it
    if (!workQueuePush(pipeline, item)) {
      giveBack(pipeline, record);
      resolvePending(state, folder.output);
      pipeline.recordsDropped.fetch_add(1);
      return LoadResult::Stop;
    }
    return LoadResult::Queued;
  }
}

// What stands at an output path before the job writes it. Check: a DNG file's output to be
// checked against its input by the worker that takes the input up.
enum class Existing : uint8_t { Absent, Kept, Check, Replace, Skipped, Stop };

// Whether an existing output without an entry in its folder's list holds what the job would
// write for `input`; listed when it does, a problem when it does not.
bool keptAfterCheck(FolderContext& folder, const char* input, const char* output, const char* name,
                    bool dng) {
  JobState& state = folder.state;
  uint32_t crc = 0;
  std::string reason;
  if (outputMatchesInput(input, output, dng, crc, reason, state.Restore != 0)) {
    recordEntry(folder.output, name, crc);
    return true;
  }
  reportMismatchedOutput(state, reason, output);
  return false;
}

// An output counts as existing only when it is a regular file; anything else in its place is
// put to the user. With the Skip policy an existing file stays; when the job lists, a file
// without an entry in the folder's list is first checked against its input and listed only
// when it passes; one that fails is replaced whatever the policy. A frame the workers take up
// (`checkOnWorker`) is checked there, side by side with the others, not here.
Existing checkExisting(FolderContext& folder, const char* input, const char* output,
                       const char* name, bool dng, bool checkOnWorker) {
  JobState& state = folder.state;
  for (;;) {
    platform::FileStatus status;
    errno = 0;
    if (!platform::lookUpPath(output, status)) {
      PromptAnswer answer = askUser(output, PromptKind::QueryFile);
      if (answer == PromptAnswer::Retry) continue;
      return afterAnswer(state, answer, ProblemKind::SkippedAfterError, skippedFile(output)) ==
                     Step::Stop
                 ? Existing::Stop
                 : Existing::Skipped;
    }
    if (status.kind == platform::PathKind::Absent) return Existing::Absent;
    if (status.kind != platform::PathKind::RegularFile) {
      PromptAnswer answer = askUser(output, PromptKind::OpenWrite,
                                    status.kind == platform::PathKind::Folder ? EISDIR : EEXIST);
      if (answer == PromptAnswer::Retry) continue;
      return afterAnswer(state, answer, ProblemKind::SkippedAfterError, skippedFile(output)) ==
                     Step::Stop
                 ? Existing::Stop
                 : Existing::Skipped;
    }
    // An earlier run of the same shard wrote it: with Overwrite too, what is whole stays.
    if (!state.SkipExisting && !scopeWroteBefore(state, output, status.size))
      return Existing::Replace;
    OutputFolder* out = folder.output;
    if (!out->listing || previousChecksum(out, name).has_value()) return Existing::Kept;
    if (checkOnWorker) return Existing::Check;
    return keptAfterCheck(folder, input, output, name, dng) ? Existing::Kept : Existing::Replace;
  }
}

// The size of a file for the progress counters; 0 when it cannot be read.
uint64_t sizeForProgress(const char* path, bool pathFits) {
  platform::FileStatus status;
  if (!pathFits || !platform::lookUpPath(path, status)) return 0;
  return status.size;
}

// The job report's row for the file `name` of `folder`, taken up at `startNs`.
void fileRow(FolderContext& folder, const char* name, int64_t startNs, ReportAction action,
             std::string reason, std::optional<uint64_t> before = {},
             std::optional<uint64_t> after = {}, std::optional<uint32_t> crc = {}) {
  addReportRow(folder.state, joined(folder.source, name), action, std::move(reason), before, after,
               crc, secondsSince(startNs));
}

// The checksum the list of `folder`'s output gives `name`: this job's entry, else the one of the
// list the job started from.
std::optional<uint32_t> listedChecksum(FolderContext& folder, const char* name) {
  std::lock_guard<std::mutex> guard(folder.output->lock);
  const OutputFolder& out = *folder.output;
  auto found = out.entryByName.find(name);
  if (found != out.entryByName.end()) return found->second;
  found = out.previousByName.find(name);
  if (found != out.previousByName.end()) return found->second;
  return std::nullopt;
}

// Takes up a file the walk processes. A file copied along (or summed in place) is handed on to
// the copier with its share of the progress (`progressBytes`), which then counts it: `handedOn`.
Step takeUpFile(FolderContext& folder, const char* input, const char* name, bool dng,
                bool inputFits, int64_t startNs, uint64_t progressBytes, bool& handedOn);

Step handleFile(FolderContext& folder, const DirectoryEntry& entry, const char* input,
                bool inputFits) {
  JobState& state = folder.state;
  const int64_t startNs = steadyNowNs();
  const char* name = entry.name.c_str();
  const bool inPlace = state.InPlace != 0;
  auto row = [&](auto&&... fields) { fileRow(folder, name, startNs, fields...); };
  if (isOwnFile(name)) {
    if (isTemporaryName(name) && inputFits &&
        fileKind(input, entry.type, inputFits) == platform::EntryKind::File) {
      if (inPlace) {
        // Left by an interrupted run over this very folder, unless another run still writes it.
        platform::removeUnusedTemporaryFile(input);
      } else {
        reportProblem(state, ProblemKind::TemporaryInInput,
                      std::string("Left-over temporary file in the input, not copied: ") + input);
        row(ReportAction::Skipped, kReasonTemporary, regularFileSize(input));
      }
    }
    return Step::Next;
  }
  if (isFinderFileName(name)) return Step::Next;
  // Links are never followed into folders (one may loop, or lead out of the input), but what
  // lies behind one is footage the output would lack without a word: a problem, whatever its
  // name.
  if (fileKind(input, entry.type, inputFits) == platform::EntryKind::FolderLink) {
    reportProblem(
        state, ProblemKind::FolderSkipped,
        std::string("Folder left out (a link to a folder, which is not followed): ") + input);
    row(ReportAction::Failed, kReasonFolderLink);
    return Step::Next;
  }
  const bool dng = isDngName(name);
  const bool listInPlace = inPlace && folder.output->listing;
  if (!dng && !state.CopyAll && !listInPlace) {
    // A copy an earlier run made stays: the row names it, as a kept file's row does. In a folder
    // the job lists, one without an entry is first checked against its input, as a run that
    // copies checks it, and listed only when it matches: a list without it would fail the next
    // verification. One unlike its input is not copied again, nor listed.
    char output[kPathBufferSize];
    const std::optional<uint64_t> kept =
        !inPlace && platform::joinPath(output, sizeof output, folder.destination, name)
            ? regularFileSize(output)
            : std::nullopt;
    std::optional<uint32_t> crc = kept ? listedChecksum(folder, name) : std::nullopt;
    if (kept && !crc && inputFits && folder.output->listing) {
      uint32_t summed = 0;
      std::string reason;
      if (outputMatchesInput(input, output, false, summed, reason, state.Restore != 0)) {
        recordEntry(folder.output, name, summed);
        crc = summed;
      } else {
        reportProblem(state, ProblemKind::OutputMismatch,
                      "Existing output did not match its input (" + reason +
                          ") and was not listed (copying other files is off): " + output);
      }
    }
    row(ReportAction::Skipped, kReasonNotCopied, inputFits ? regularFileSize(input) : std::nullopt,
        kept, crc);
    return Step::Next;
  }
  if (fileKind(input, entry.type, inputFits) == platform::EntryKind::Special) {
    row(ReportAction::Skipped, kReasonNotRegular);
    return Step::Next;
  }

  // Every file the counting pass counted ends here, whatever becomes of it.
  const uint64_t size = sizeForProgress(input, inputFits);
  if (inputFits) state.setCurrentFile(input);
  bool handedOn = false;
  const Step step = takeUpFile(folder, input, name, dng, inputFits, startNs, size, handedOn);
  if (!handedOn) state.BytesDone.fetch_add(size);
  return step;
}

Step takeUpFile(FolderContext& folder, const char* input, const char* name, bool dng,
                bool inputFits, int64_t startNs, uint64_t progressBytes, bool& handedOn) {
  JobState& state = folder.state;
  auto row = [&](auto&&... fields) { fileRow(folder, name, startNs, fields...); };
  const bool inPlace = state.InPlace != 0;
  char output[kPathBufferSize];
  const bool outputFits = platform::joinPath(output, sizeof output, folder.destination, name);
  if (!inputFits) {
    row(ReportAction::Failed, "path too long");
    return askTooLong(state, joined(folder.source, name), PromptKind::OpenRead,
                      ProblemKind::SkippedAfterError,
                      skippedFile(joined(folder.source, name).c_str()));
  }
  if (!outputFits) {
    row(ReportAction::Failed, "output path too long", regularFileSize(input));
    const std::string shown = joined(folder.destination, name);
    return askTooLong(state, shown, PromptKind::OpenWrite, ProblemKind::SkippedAfterError,
                      skippedFile(shown.c_str()));
  }

  // An existing output the job keeps, with the checksum its folder's list gives it.
  auto kept = [&] {
    state.FilesSkipped.fetch_add(1);
    row(ReportAction::Skipped, kReasonInOutput, regularFileSize(input), regularFileSize(output),
        listedChecksum(folder, name));
    return Step::Next;
  };
  // A frame's existing output is checked by the worker that takes the frame up, side by side
  // with the other workers' frames; in a restore job here (an original given back may not fit
  // a worker's record).
  bool checkOnWorker = false;
  bool outputAbsent = false;
  if (!inPlace) {
    switch (checkExisting(folder, input, output, name, dng, dng && !state.Restore)) {
      case Existing::Kept:
        return kept();
      case Existing::Check:
        checkOnWorker = true;
        break;
      case Existing::Skipped:
        row(ReportAction::Failed, kReasonSkippedAfterError, regularFileSize(input));
        return Step::Next;
      case Existing::Stop:
        return Step::Stop;
      case Existing::Absent:
        outputAbsent = true;
        break;
      case Existing::Replace:
        break;
    }
  }
  // A frame whose existing output a worker checks is counted there, as kept or processed.
  if (!checkOnWorker) state.FilesProcessed.fetch_add(1);

  if (dng) {
    const LoadResult loaded =
        loadDng(folder, input, output, name, startNs, checkOnWorker, outputAbsent);
    if (checkOnWorker && loaded != LoadResult::Queued) {
      // Not taken up by a worker after all (too large to queue, say): checked here.
      if (loaded == LoadResult::Copy && keptAfterCheck(folder, input, output, name, dng))
        return kept();
      state.FilesProcessed.fetch_add(1);
    }
    switch (loaded) {
      case LoadResult::Queued:
        return Step::Next;
      case LoadResult::Skipped:
        row(ReportAction::Failed, kReasonSkippedAfterError, regularFileSize(input));
        return Step::Next;
      case LoadResult::Stop:
        return Step::Stop;
      case LoadResult::Copy:
        break;
    }
  }
  if (inPlace) {
    // Nothing is copied onto the input itself; the file is listed as it stands.
    if (dng) {
      countPassedThrough(state, kReasonLargeDng);
      state.FramesDone.fetch_add(1);
    }
    if (!folder.output->listing) {
      const std::optional<uint64_t> size = regularFileSize(input);
      row(dng ? ReportAction::PassedThrough : ReportAction::Skipped,
          dng ? kReasonLargeDng : kReasonLeftInPlace, size, size);
      return Step::Next;
    }
  }
  // Summed or copied by the copier thread, while the walk goes on.
  CopyTask task;
  task.sumOnly = inPlace;
  task.dng = dng;
  task.input = input;
  if (!inPlace) task.output = output;
  task.name = name;
  task.folder = folder.output;
  task.progressBytes = progressBytes;
  task.startNs = startNs;
  task.busyNs = steadyNowNs() - startNs;
  addPending(folder.output);  // before the copier can settle it
  if (!copyQueuePush(folder.pipeline, std::move(task))) {
    resolvePending(state, folder.output);
    return Step::Stop;
  }
  handedOn = true;
  return Step::Next;
}

Step handleSubfolder(FolderContext& folder, const char* name) {
  JobState& state = folder.state;
  if (!state.Recurse) return Step::Next;
  if (isOwnFile(name)) {
    // The program's own records ("ascmhl") are passed over. A folder named like one of its
    // files (the list, a report) cannot stand beside them in the output: footage left out,
    // named by the shard that processes its parent.
    if (folder.output == nullptr) return Step::Next;
    const std::string shown = joined(folder.source, name, "/");
    if (!isOwnFolderName(name)) {
      reportProblem(
          state, ProblemKind::FolderSkipped,
          "Folder left out (its name is one the program keeps for its own files): " + shown);
      addReportRow(state, shown, ReportAction::Failed, kReasonOwnName, std::nullopt, std::nullopt,
                   std::nullopt, 0.0);
      return Step::Next;
    }
    // What is not one of those records is left out with them: named, never dropped silently.
    std::vector<DirectoryEntry> entries;
    switch (listFolder(state, shown.c_str(), entries, true)) {
      case Listing::Listed:
        break;
      case Listing::Skipped:
        return Step::Next;
      case Listing::Stop:
        return Step::Stop;
    }
    for (const DirectoryEntry& entry : entries) {
      if (isOwnFolderRecord(name, entry.name)) continue;
      const bool inner =
          isFolderEntry(joined(shown.c_str(), entry.name.c_str()).c_str(), entry.type, true);
      const std::string path = joined(shown.c_str(), entry.name.c_str(), inner ? "/" : "");
      reportProblem(state, ProblemKind::FolderSkipped,
                    std::string(inner ? "Folder" : "File") + " left out (" + kReasonInOwnFolder +
                        "): " + path);
      addReportRow(state, path, ReportAction::Failed, kReasonInOwnFolder, std::nullopt,
                   std::nullopt, std::nullopt, 0.0);
    }
    return Step::Next;
  }
  char destination[kPathBufferSize];
  char source[kPathBufferSize];
  if (!platform::joinPath(destination, sizeof destination, folder.destination, name, "/") ||
      !platform::joinPath(source, sizeof source, folder.source, name, "/")) {
    const std::string shown = joined(folder.destination, name, "/");
    if (folder.output != nullptr) {
      addReportRow(state, joined(folder.source, name, "/"), ReportAction::Failed, "path too long",
                   std::nullopt, std::nullopt, std::nullopt, 0.0);
    }
    return askTooLong(state, shown, PromptKind::CreateFolder, ProblemKind::FolderSkipped,
                      "Folder left out (path too long): " + shown);
  }
  if (!scopeEnters(state, source)) return Step::Next;  // another shard's
  if (!state.InPlace) {
    std::size_t length = std::strlen(destination);
    destination[length - 1] = '\0';  // created without the trailing "/"
    // Made in the output folder the walk is in, whatever its path leads to meanwhile.
    const int parent = folder.output != nullptr ? folder.output->outputHeld : -1;
    while (!platform::makeFolder(parent >= 0 ? name : destination, parent)) {
      PromptAnswer answer = askUser(destination, PromptKind::CreateFolder);
      if (answer == PromptAnswer::Retry) continue;
      return afterAnswer(
          state, answer, ProblemKind::FolderSkipped,
          std::string("Folder not created, left out with its contents: ") + destination);
    }
    destination[length - 1] = '/';
  }
  return walkFolder(folder.pipeline, source, destination) ? Step::Next : Step::Stop;
}

// Whether the walk takes `entry` of the folder `source` into the output: a folder it enters, a
// file it writes or keeps.
bool makesOutput(const JobState& state, const char* source, const DirectoryEntry& entry) {
  const char* name = entry.name.c_str();
  if (isOwnFile(name) || isFinderFileName(name)) return false;
  char input[kPathBufferSize];
  const bool fits = platform::joinPath(input, sizeof input, source, name);
  if (isFolderEntry(input, entry.type, fits)) return state.Recurse != 0;
  if (!isDngName(name) && !state.CopyAll) return false;
  const platform::EntryKind kind = fileKind(input, entry.type, fits);
  return kind != platform::EntryKind::Special && kind != platform::EntryKind::FolderLink;
}

// For each entry, the index of the earlier entry whose output it would be, because the output
// folder `destination` cannot tell their names apart (they differ only in letter case). Empty
// when there is none; the output folder is probed only when the folder holds such names. A probe
// that fails counts as folding: a file is then left out and named rather than perhaps written
// over another.
std::vector<std::size_t> caseTwinsInOutput(const JobState& state, const char* source,
                                           const char* destination,
                                           const std::vector<DirectoryEntry>& entries) {
  if (state.InPlace) return {};
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (const DirectoryEntry& entry : entries) names.push_back(entry.name);
  std::vector<std::size_t> twins =
      caseTwinsAmong(names, [&](std::size_t i) { return makesOutput(state, source, entries[i]); });
  if (!twins.empty() && platform::folderLetterCase(destination, true) == platform::LetterCase::Told)
    twins.clear();
  return twins;
}

bool isCaseTwin(const std::vector<std::size_t>& twins, std::size_t index) {
  return !twins.empty() && twins[index] != kNoCaseTwin;
}

// Leaves out an entry whose name the output folder cannot tell apart from `first`'s, and names
// it as a problem.
void leaveOutCaseTwin(FolderContext& folder, const DirectoryEntry& entry, const std::string& first,
                      const char* input, bool inputFits) {
  JobState& state = folder.state;
  const bool isFolder = isFolderEntry(input, entry.type, inputFits);
  const std::string shown = joined(folder.source, entry.name.c_str(), isFolder ? "/" : "");
  const std::string reason = caseTwinReason(first);
  reportProblem(state, ProblemKind::CaseTwinLeftOut,
                (isFolder ? "Folder left out (" : "Not written (") + reason + "): " + shown);
  std::optional<uint64_t> size;
  if (!isFolder) {
    size = inputFits ? regularFileSize(input) : std::nullopt;
    state.BytesDone.fetch_add(sizeForProgress(input, inputFits));
  }
  addReportRow(state, shown, ReportAction::Failed, reason, size, std::nullopt, std::nullopt, 0.0);
}

// Whether the walk is to stop: the job was aborted, or the copier was told to stop.
bool walkStops(const Pipeline& pipeline) {
  return pipeline.state->Abort.load() || pipeline.copyStopped.load();
}

// A folder of another shard on the way to this shard's folders: only subfolders are entered,
// less those the shard of this folder leaves out for their names.
bool passFolder(Pipeline& pipeline, const char* source, const char* destination,
                const std::vector<DirectoryEntry>& entries) {
  JobState& state = *pipeline.state;
  FolderContext folder{pipeline, state, source, destination, nullptr};
  const std::vector<std::size_t> twins = caseTwinsInOutput(state, source, destination, entries);
  char input[kPathBufferSize];
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const DirectoryEntry& entry = entries[i];
    waitWhilePaused(state);
    if (walkStops(pipeline)) return false;
    const bool inputFits = platform::joinPath(input, sizeof input, source, entry.name.c_str());
    if (!isFolderEntry(input, entry.type, inputFits) || isCaseTwin(twins, i)) continue;
    if (handleSubfolder(folder, entry.name.c_str()) == Step::Stop) return false;
  }
  return true;
}

// Which folder `path` leads to, following links; nullopt when it leads to no folder.
std::optional<std::pair<uint64_t, uint64_t>> folderIdAt(const char* path) {
  platform::FileStatus status;
  if (!platform::lookUpTarget(path, status) || status.kind != platform::PathKind::Folder)
    return std::nullopt;
  return std::make_pair(status.device, status.inode);
}

// Whether `path` leads to the folder `id`: nullopt when that cannot be looked up (a folder
// without search permission, say), which the walk leaves to the listing to ask about.
std::optional<bool> leadsTo(const char* path, const std::pair<uint64_t, uint64_t>& id) {
  platform::FileStatus status;
  if (!platform::lookUpTarget(path, status)) return std::nullopt;
  return status.kind == platform::PathKind::Folder &&
         std::make_pair(status.device, status.inode) == id;
}

// What the walk finds at `source` (ending in "/") as it enters it.
enum class Entered : uint8_t { Folder, Moved, Unknown };

// Whether `source` is still the folder its parent's listing named: a folder, not a link another
// program put in its place, and reached from the folder the walk came from, not through a
// folder of its path that was replaced by a link meanwhile (either would lead out of the tree).
// The job's input folder itself may be a link. Unknown (it is gone, or cannot be looked up):
// the listing asks about it.
Entered enterFolder(const Pipeline& pipeline, const char* source,
                    std::pair<uint64_t, uint64_t>& id) {
  if (pipeline.walkedFolders.empty()) {
    const auto root = folderIdAt(source);
    if (!root) return Entered::Unknown;
    id = *root;
    return Entered::Folder;
  }
  std::string path(source);
  path.pop_back();
  platform::FileStatus status;
  if (!platform::lookUpPath(path.c_str(), status) || status.kind == platform::PathKind::Absent)
    return Entered::Unknown;
  if (status.kind != platform::PathKind::Folder) return Entered::Moved;
  id = {status.device, status.inode};
  const auto& from = pipeline.walkedFolders.back();
  if (!from) return Entered::Folder;
  const std::optional<bool> fromThere = leadsTo((std::string(source) + "..").c_str(), *from);
  if (!fromThere) return Entered::Unknown;
  return *fromThere ? Entered::Folder : Entered::Moved;
}

// What the walk entered, judged on the folder it opened (`held`): the folder it looked at as
// `entered` (`id`), in the folder the walk came from. Another program may have put a link in its
// place, or in the place of a folder of its path, between the look and the opening; a folder
// the look could not tell about is known from here on.
Entered heldFolderEntered(const Pipeline& pipeline, int held, Entered entered,
                          std::pair<uint64_t, uint64_t>& id) {
  platform::FileStatus status;
  if (!platform::statOpenFile(held, status)) return entered;
  const std::pair<uint64_t, uint64_t> opened{status.device, status.inode};
  if (entered == Entered::Folder && opened != id) return Entered::Moved;
  if (!pipeline.walkedFolders.empty() && pipeline.walkedFolders.back()) {
    if (!platform::statParentOfHeldFolder(held, status)) return entered;
    if (std::make_pair(status.device, status.inode) != *pipeline.walkedFolders.back())
      return Entered::Moved;
  } else if (!pipeline.walkedFolders.empty()) {
    return entered;  // the folder it came from is not known
  }
  id = opened;
  return Entered::Folder;
}

// Whether `source`, the folder the walk is in, still leads to the folder it entered.
bool stillWalked(const Pipeline& pipeline, const char* source) {
  const auto& entered = pipeline.walkedFolders.back();
  return !entered || leadsTo(source, *entered).value_or(true);
}

void leaveOutMovedFolder(JobState& state, const char* source, bool partly) {
  reportProblem(state, ProblemKind::FolderSkipped,
                std::string(partly ? "Folder left out from here on (" : "Folder left out (") +
                    "it was " + kReasonFolderMoved + "): " + source);
  addReportRow(state, source, ReportAction::Failed, kReasonFolderMoved, std::nullopt, std::nullopt,
               std::nullopt, 0.0);
}

bool walkEnteredFolder(Pipeline& pipeline, const char* source, const char* destination,
                       bool processes, int& held);

}  // namespace

bool walkFolder(Pipeline& pipeline, const char* source, const char* destination) {
  JobState& state = *pipeline.state;
  const bool processes = scopeProcesses(state, source);
  std::pair<uint64_t, uint64_t> id{0, 0};
  Entered entered = enterFolder(pipeline, source, id);
  // Held open while the walk is in it, so that the folder keeps its identity (on FUSE file
  // systems a folder looked up again after the kernel forgot it may get a new inode number), and
  // so that its entries are listed and opened in it, whatever becomes of the folders of its path.
  int openError = 0;
  int held = entered == Entered::Moved ? -1 : platform::holdFolder(source, &openError);
  // One that cannot be opened is not listed either (a listing through its path could list
  // another folder put there meanwhile).
  while (held < 0 && openError != 0 && entered != Entered::Moved) {
    const PromptAnswer answer = askUser(source, PromptKind::OpenRead, openError);
    if (answer == PromptAnswer::Abort) return false;
    if (answer != PromptAnswer::Retry) {
      if (processes) state.FoldersProcessed.fetch_add(1);
      leaveOutUnreadFolder(state, source, openError, processes);
      return true;
    }
    entered = enterFolder(pipeline, source, id);
    if (entered != Entered::Moved) held = platform::holdFolder(source, &openError);
  }
  if (held >= 0) entered = heldFolderEntered(pipeline, held, entered, id);
  if (entered == Entered::Moved) {
    platform::releaseHeldFolder(held);
    if (processes) leaveOutMovedFolder(state, source, false);
    return true;
  }
  // Unknown: the walk goes on as before, and sees the folder gone when it lists it.
  pipeline.walkedFolders.push_back(
      entered == Entered::Folder ? std::optional<std::pair<uint64_t, uint64_t>>(id) : std::nullopt);
  pipeline.outputFolders.push_back(-1);
  const bool result = walkEnteredFolder(pipeline, source, destination, processes, held);
  platform::releaseHeldFolder(held);
  pipeline.walkedFolders.pop_back();
  pipeline.outputFolders.pop_back();
  return result;
}

namespace {

bool walkEnteredFolder(Pipeline& pipeline, const char* source, const char* destination,
                       bool processes, int& held) {
  JobState& state = *pipeline.state;
  // An output folder that is a folder of the input (the input lies inside the output, or a link
  // leads back into it) would have originals replaced by other files' outputs.
  if (!state.InPlace && pipeline.inputRoot != nullptr &&
      platform::folderWithin(destination, pipeline.inputRoot)) {
    if (processes) {
      reportProblem(state, ProblemKind::FolderSkipped,
                    std::string("Folder left out, it is a folder of the input: ") + destination);
    }
    return true;
  }
  if (processes) state.FoldersProcessed.fetch_add(1);
  std::vector<DirectoryEntry> entries;
  switch (listFolder(state, source, entries, true, held, processes)) {
    case Listing::Listed:
      break;
    case Listing::Skipped:
      return true;
    case Listing::Stop:
      return false;
  }
  if (!processes) return passFolder(pipeline, source, destination, entries);
  FolderContext folder{pipeline, state, source, destination,
                       openOutputFolder(pipeline, source, destination)};
  // Temporary files an earlier, interrupted job left in the output folder.
  if (!state.InPlace && !folder.output->outsideOutput) removeLeftOverTemporaries(destination);
  // From here the output folder holds the input folder, until it is finished.
  folder.output->inputHeld = held;
  held = -1;
  // Its time waits for the other shards when some of its contents are theirs.
  if (!scopeSetsTime(state, source)) folder.output->haveInputTime = false;

  // Of names the output folder cannot tell apart, only the first is taken up.
  const std::vector<std::size_t> twins = caseTwinsInOutput(state, source, destination, entries);

  char input[kPathBufferSize];
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const DirectoryEntry& entry = entries[i];
    waitWhilePaused(state);
    Step step = Step::Stop;
    // Moved away by another program while the walk is in it, with a link in its place perhaps:
    // what the path leads to now is not this folder's.
    if (!walkStops(pipeline) && !stillWalked(pipeline, source)) {
      leaveOutMovedFolder(state, source, true);
      endWalk(state, folder.output, false);
      return true;
    }
    if (!walkStops(pipeline)) {
      const char* name = entry.name.c_str();
      const bool inputFits = platform::joinPath(input, sizeof input, source, name);
      if (isCaseTwin(twins, i)) {
        leaveOutCaseTwin(folder, entry, entries[twins[i]].name, input, inputFits);
        step = Step::Next;
      } else {
        step = isFolderEntry(input, entry.type, inputFits)
                   ? handleSubfolder(folder, name)
                   : handleFile(folder, entry, input, inputFits);
      }
    }
    if (step == Step::Stop || walkStops(pipeline)) {
      endWalk(state, folder.output, false);
      wakeAllAfterAbort(pipeline.work->mutex, pipeline.work->notEmpty);
      return false;
    }
  }
  endWalk(state, folder.output, true);
  return true;
}

}  // namespace

bool countFolder(JobState& state, const char* folder) {
  const bool processes = scopeProcesses(state, folder);
  char path[kPathBufferSize];
  std::vector<DirectoryEntry> entries;
  if (listFolder(state, folder, entries, false) != Listing::Listed) return true;
  // In place, every file of a folder whose list the job keeps is listed.
  const bool listInPlace = state.InPlace && keepsList(state, folder);
  for (const DirectoryEntry& entry : entries) {
    waitWhilePaused(state);
    if (state.Abort.load()) return false;
    const char* name = entry.name.c_str();
    const bool fits = platform::joinPath(path, sizeof path, folder, name);
    if (isFolderEntry(path, entry.type, fits)) {
      // A verification enters every folder but the program's own (a processing job leaves out
      // those named like its files too).
      if (!state.Recurse || (state.VerifyOnly ? isOwnFolderName(name) : isOwnFile(name))) continue;
      if (!platform::joinPath(path, sizeof path, folder, name, "/")) continue;
      if (!scopeEnters(state, path)) continue;
      if (!countFolder(state, path)) return false;
      continue;
    }
    if (!processes) continue;
    if (state.VerifyOnly) {
      if (!isOwnFile(name)) {
        state.FilesTotal.fetch_add(1);
        state.BytesTotal.fetch_add(sizeForProgress(path, fits));
      }
      continue;
    }
    // A processing job counts exactly the entries the walker will take up.
    if (isOwnFile(name) || isFinderFileName(name)) continue;
    if (!state.CopyAll && !listInPlace && !isDngName(name)) continue;
    const platform::EntryKind kind = fileKind(path, entry.type, fits);
    if (kind == platform::EntryKind::Special || kind == platform::EntryKind::FolderLink) continue;
    state.FilesTotal.fetch_add(1);
    state.BytesTotal.fetch_add(sizeForProgress(path, fits));
  }
  return true;
}

void setInputReadHookForTesting(InputHook hook) {
  inputReadHook.store(hook, std::memory_order_release);
}

}  // namespace tamzel

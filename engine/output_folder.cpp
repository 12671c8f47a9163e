// Output folders of a processing job: the checksum list entries gathered while the folder's
// files are written, and the finishing of a folder once all of them are in place: its list
// (the previous list merged with this job's entries, sorted, written complete-or-absent) and
// its modification time.
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/pipeline.h"
#include "engine/report.h"

namespace tamzel {

namespace {

// The entries of a list found in a folder that the job can build on. The program never lists
// its own files (the list itself can never match an entry for it), nor one name twice: such
// entries come from a list edited by hand or damaged. An entry for an own file is dropped; a
// name listed more than once with different checksums loses all its entries, so that the file
// is checked again rather than vouched for by one of them picked blindly. Each is a problem.
std::vector<ChecksumEntry> trustworthyEntries(JobState& state, const std::string& listPath,
                                              std::vector<ChecksumEntry> entries) {
  std::map<std::string, std::pair<uint32_t, bool>> byName;  // name -> first checksum, conflict
  for (const ChecksumEntry& entry : entries) {
    auto [at, fresh] = byName.try_emplace(entry.name, entry.crc, false);
    if (!fresh && at->second.first != entry.crc) at->second.second = true;
  }
  std::vector<ChecksumEntry> kept;
  kept.reserve(entries.size());
  std::set<std::string> named;
  for (ChecksumEntry& entry : entries) {
    if (isOwnFileName(entry.name) || strcasecmp(entry.name.c_str(), kChecksumListName) == 0) {
      reportProblem(state, ProblemKind::ListDamaged,
                    "Checksum list " + listPath + " names the program's own file " + entry.name +
                        "; the entry was dropped");
      continue;
    }
    if (byName[entry.name].second) {
      if (named.insert(entry.name).second) {
        reportProblem(state, ProblemKind::ListDamaged,
                      "Checksum list " + listPath + " names " + entry.name +
                          " twice with different checksums; those entries were dropped");
      }
      continue;
    }
    kept.push_back(std::move(entry));
  }
  return kept;
}

// Reads the folder's existing list. A list that cannot be read or is damaged is a problem;
// whatever entries could be read are kept (the files without one are checked again).
void readPreviousList(JobState& state, OutputFolder& folder) {
  const std::string path = folder.output + kChecksumListName;
  platform::FileStatus status;
  if (!platform::lookUpPath(path.c_str(), status) || status.kind == platform::PathKind::Absent)
    return;
  if (status.kind != platform::PathKind::RegularFile) {
    // Never one the program wrote: what it names is not taken on trust, and the files are
    // checked again.
    reportProblem(
        state, ProblemKind::ListDamaged,
        "Checksum list " + path + " is not a file (a link, a folder or a device); it was not read");
    return;
  }
  if (status.size > kMaxChecksumListSize) {
    reportProblem(state, ProblemKind::ListDamaged,
                  "Checksum list " + path + " is too large to read; it is written anew");
    return;
  }
  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  bool ok = fd >= 0;
  if (ok) {
    text.resize(static_cast<std::size_t>(status.size));
    std::size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::read(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = n == 0;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    text.resize(done);
    ::close(fd);
  }
  if (!ok) {
    reportProblem(state, ProblemKind::ListDamaged,
                  "Checksum list " + path + " could not be read; it is written anew");
    return;
  }
  ParsedChecksumList parsed = parseChecksumList(text.data(), text.size());
  if (parsed.defect != ListDefect::None) {
    reportProblem(state, ProblemKind::ListDamaged,
                  "Checksum list " + path + " " + describeListDefect(parsed) +
                      "; the files without an entry were checked again");
  }
  folder.previous = trustworthyEntries(state, path, std::move(parsed.entries));
  folder.previousByName.reserve(folder.previous.size());
  for (const ChecksumEntry& entry : folder.previous) {
    folder.previousByName.emplace(entry.name, entry.crc);
  }
}

bool isRegularFile(const std::string& path) {
  platform::FileStatus status;
  return platform::lookUpPath(path.c_str(), status) &&
         status.kind == platform::PathKind::RegularFile;
}

}  // namespace

bool stillTheFolder(const OutputFolder& folder) {
  if (folder.outsideOutput) return false;
  if (!folder.outputId) return true;
  platform::FileStatus status;
  // One that cannot be looked up is left to the list's writing to fail and name.
  if (!platform::lookUpTarget(folder.output.c_str(), status)) return true;
  return status.kind == platform::PathKind::Folder &&
         std::make_pair(status.device, status.inode) == *folder.outputId;
}

bool leftOutOfMovedFolder(JobState& state, const OutputFolder& folder, const char* output,
                          const std::string& rowPath, std::optional<uint64_t> inputSize) {
  if (stillTheFolder(folder)) return false;
  addReportRow(state, rowPath, ReportAction::Failed, kReasonFolderMoved, inputSize, std::nullopt,
               std::nullopt, 0.0);
  reportProblem(state, ProblemKind::SkippedAfterError,
                std::string(state.InPlace ? "Not replaced" : "Not written") +
                    " (its folder was moved or replaced while the job ran): " + output);
  return true;
}

namespace {

// Writes the folder's list and sets its time.
void writeListAndTime(JobState& state, OutputFolder& folder, bool atJobEnd) {
  if (!stillTheFolder(folder)) {
    // Moved away by another program, perhaps with a link in its place: a list or a time given
    // to what the path leads to now would be given to another folder.
    if (folder.listing && (!folder.entries.empty() || !folder.previous.empty())) {
      reportProblem(state, ProblemKind::ListNotWritten,
                    "Checksum list not written (its folder was moved or replaced while the job "
                    "ran): " +
                        folder.output + kChecksumListName);
    }
    return;
  }
  std::vector<ChecksumEntry> entries;
  if (folder.listing) {
    std::set<std::string> fresh;
    for (const ChecksumEntry& entry : folder.entries) fresh.insert(entry.name);
    for (ChecksumEntry& entry : folder.previous) {
      if (fresh.count(entry.name) != 0) continue;
      if (isRegularFile(folder.output + entry.name)) {
        entries.push_back(std::move(entry));
      } else if (!atJobEnd || folder.walkComplete) {
        reportProblem(state, ProblemKind::ListedFileGone,
                      "Listed file no longer in the output, its entry was removed: " +
                          folder.output + entry.name);
      } else {
        // The walk did not get this far: the file may simply not have been written yet, and
        // an entry for a file that is not there would be untrue.
      }
    }
    for (ChecksumEntry& entry : folder.entries) entries.push_back(std::move(entry));
    folder.previous.clear();
    folder.entries.clear();
    folder.previousByName.clear();
    folder.entryByName.clear();
  }
  const std::string listPath = folder.output + kChecksumListName;
  if (folder.listing && !entries.empty()) {
    std::vector<std::string> refused;
    const std::size_t count = entries.size();
    std::string text = formatChecksumList(std::move(entries), &refused);
    for (const std::string& name : refused) {
      reportProblem(state, ProblemKind::NameNotListable,
                    "Not listed: " + unlistableNameReason(name) + ": " + folder.output + name);
    }
    const bool ask = !state.Abort.load();
    WriteOutcome outcome =
        listPath.size() < kPathBufferSize
            ? writeWholeFile(listPath.c_str(), reinterpret_cast<const uint8_t*>(text.data()),
                             text.size(), nullptr, ask, false, nullptr, false, folder.outputHeld)
            : WriteOutcome::Skipped;
    if (outcome == WriteOutcome::WrittenUnsynced) {
      settleUnsyncedFolder(listPath.c_str(), EIO, false);  // no questions any more: a problem
      outcome = WriteOutcome::Written;
    }
    if (outcome == WriteOutcome::Written) {
      state.ListsWritten.fetch_add(1);
      state.FilesListed.fetch_add(static_cast<uint32_t>(count - refused.size()));
    } else {
      reportProblem(state, ProblemKind::ListNotWritten,
                    "Checksum list not written: " + listPath +
                        (listPath.size() < kPathBufferSize ? "" : " (path too long)"));
    }
  } else if (folder.listing && isRegularFile(listPath)) {
    // Nothing left to list: a list that names files no longer there would be untrue.
    if (::unlink(listPath.c_str()) == 0) {
      platform::syncFolder(folder.output.c_str());
    } else {
      reportProblem(state, ProblemKind::ListNotWritten,
                    "Checksum list could not be removed: " + listPath);
    }
  }
  if (folder.haveInputTime && folder.walkComplete && !atJobEnd) {
    platform::setPathTimes(folder.output.c_str(), folder.inputTime);
  }
}

// Called once, by the thread that completed the folder, or at the job end for folders an abort
// left unfinished (`atJobEnd`). The list is written while the folder is still held (into that
// folder), then the folders are let go.
void finishFolder(JobState& state, OutputFolder& folder, bool atJobEnd) {
  writeListAndTime(state, folder, atJobEnd);
  platform::releaseHeldFolder(folder.outputHeld);
  platform::releaseHeldFolder(folder.inputHeld);
}

// Called with the folder's lock held: true when this call is the one to finish the folder.
bool claimFinish(OutputFolder& folder) {
  if (folder.finished || !folder.walkDone || folder.pending != 0) return false;
  folder.finished = true;
  return true;
}

}  // namespace

// A folder that carries a list keeps it true even when the job was not asked for lists: a file
// replaced under an old entry would otherwise be reported damaged by every verification.
bool keepsList(const JobState& state, const std::string& output) {
  return state.GenerateChecks != 0 || isRegularFile(output + kChecksumListName);
}

OutputFolder* openOutputFolder(Pipeline& pipeline, const char* input, const char* output) {
  JobState& state = *pipeline.state;
  auto folder = std::make_unique<OutputFolder>();
  folder->input = input;
  folder->output = output;
  folder->listing = keepsList(state, folder->output);
  platform::FileStatus status;
  folder->outputHeld = platform::holdFolder(output);
  if (folder->outputHeld >= 0 ? platform::statOpenFile(folder->outputHeld, status)
                              : platform::lookUpTarget(output, status)) {
    if (status.kind == platform::PathKind::Folder)
      folder->outputId = std::make_pair(status.device, status.inode);
  }
  // It must be what its name leads to in the output folder the walk came from (through a link the
  // user put there too): a link another program put in the place of a folder of its path leads
  // elsewhere, where nothing may be written, listed or removed.
  const std::size_t depth = pipeline.outputFolders.size();
  if (depth >= 2 && pipeline.outputFolders[depth - 2] >= 0 && folder->outputId) {
    const std::string path = folder->output.substr(0, folder->output.size() - 1);
    const std::string name = path.substr(path.rfind('/') + 1);
    if (platform::lookUpTarget(name.c_str(), status, pipeline.outputFolders[depth - 2]) &&
        std::make_pair(status.device, status.inode) != *folder->outputId) {
      folder->outsideOutput = true;
      folder->listing = false;
    }
  }
  if (depth >= 1) pipeline.outputFolders.back() = folder->outputHeld;
  if (!state.InPlace && platform::lookUpPath(input, status) &&
      status.kind == platform::PathKind::Folder) {
    folder->haveInputTime = true;
    folder->inputTime = status.modified;
  }
  if (folder->listing) {
    readPreviousList(state, *folder);
    // Files this job replaces would be left with their old entries by a job that is killed
    // before the folder is finished: the list goes now and comes back complete at the end.
    const bool replaces = state.InPlace || !state.SkipExisting;
    const std::string listPath = folder->output + kChecksumListName;
    if (replaces && isRegularFile(listPath) &&
        (folder->outputHeld >= 0 ? ::unlinkat(folder->outputHeld, kChecksumListName, 0)
                                 : ::unlink(listPath.c_str())) == 0)
      platform::syncFolder(folder->output.c_str(), folder->outputHeld);
  }
  pipeline.folders.push_back(std::move(folder));
  return pipeline.folders.back().get();
}

std::optional<uint32_t> previousChecksum(OutputFolder* folder, const std::string& name) {
  std::lock_guard<std::mutex> guard(folder->lock);
  const auto found = folder->previousByName.find(name);
  if (found == folder->previousByName.end()) return std::nullopt;
  return found->second;
}

bool unlikeItsEntry(JobState& state, std::optional<uint32_t> listed, const char* path,
                    uint32_t crc) {
  if (!listed || *listed == crc) return false;
  char text[64];
  std::snprintf(text, sizeof text, " (listed %08X, file has %08X)", *listed, crc);
  reportProblem(state, ProblemKind::ChecksumError,
                std::string("Checksum error: ") + path + text + "; left as it is, with its entry");
  return true;
}

void addPending(OutputFolder* folder) {
  std::lock_guard<std::mutex> guard(folder->lock);
  ++folder->pending;
}

void recordEntry(OutputFolder* folder, const char* name, uint32_t crc) {
  if (!folder->listing) return;
  std::lock_guard<std::mutex> guard(folder->lock);
  folder->entries.push_back({name, crc});
  folder->entryByName[name] = crc;
}

void recordMhlWritten(OutputFolder* folder, const char* name, uint64_t size, const char* hash) {
  std::lock_guard<std::mutex> guard(folder->lock);
  folder->mhlWritten.push_back({name, size, hash});
}

void resolvePending(JobState& state, OutputFolder* folder) {
  bool finish = false;
  {
    std::lock_guard<std::mutex> guard(folder->lock);
    if (folder->pending != 0) --folder->pending;
    finish = claimFinish(*folder);
  }
  if (finish) finishFolder(state, *folder, false);
}

void endWalk(JobState& state, OutputFolder* folder, bool complete) {
  bool finish = false;
  {
    std::lock_guard<std::mutex> guard(folder->lock);
    folder->walkDone = true;
    folder->walkComplete = complete;
    finish = claimFinish(*folder);
  }
  if (finish) finishFolder(state, *folder, false);
}

void finishRemainingFolders(Pipeline& pipeline) {
  for (const std::unique_ptr<OutputFolder>& folder : pipeline.folders) {
    bool finish = false;
    {
      std::lock_guard<std::mutex> guard(folder->lock);
      finish = !folder->finished;
      folder->finished = true;
    }
    if (finish) finishFolder(*pipeline.state, *folder, true);
  }
}

}  // namespace tamzel

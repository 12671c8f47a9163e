// The ASC MHL generation of a processing job: the output tree walked in name order, each file
// taking the hash computed as it was written or, for the others, read once and hashed; the
// actions decided against the history; the generation appended.
#include "engine/mhl_job.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/mhl_history.h"
#include "integrity/checksum_list.h"
#include "integrity/media_hash.h"
#include "platform/platform.h"

namespace tamzel {

std::vector<std::string> tamzelMhlIgnorePatterns() {
  return {kChecksumListName, "tamzel-report-*.csv", ".tamzel-shards", ".tamzel-*.tmp",
          "*.tamzel-partial"};
}

namespace {

std::string errorText(int error) {
  return std::strerror(error != 0 ? error : EIO);
}

// The file's bytes through `hasher`; false with errno set when it could not be read.
bool hashFile(const std::string& path, MediaHashSet& hasher, std::vector<uint8_t>& buffer,
              platform::FileStatus& status) {
  std::FILE* file = platform::openInputFile(path.c_str());
  if (file == nullptr) return false;
  bool ok = platform::statOpenFile(fileno(file), status);
  uint64_t size = 0;
  while (ok) {
    errno = 0;
    const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), file);
    hasher.update(buffer.data(), got);
    size += got;
    if (got < buffer.size()) {
      ok = std::ferror(file) == 0;
      break;
    }
  }
  const int error = errno != 0 ? errno : EIO;
  std::fclose(file);
  if (ok && size != status.size) ok = false;  // changed while it was read
  if (!ok) errno = error;
  return ok;
}

}  // namespace

void writeJobMhl(JobState& state, const std::string& destination,
                 const std::vector<std::unique_ptr<OutputFolder>>& folders,
                 const MhlCreatorInfo& creatorInfo) {
  const HashFormat format = static_cast<HashFormat>(state.AscMhlHash);
  std::string root = destination;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  const std::string where = destination + kMhlFolderName + "/";

  // What the job wrote, by path relative to the output.
  std::map<std::string, MhlWritten> written;
  for (const auto& folder : folders) {
    std::lock_guard<std::mutex> guard(folder->lock);
    if (folder->output.compare(0, destination.size(), destination) != 0) continue;
    const std::string relative = folder->output.substr(destination.size());
    for (const MhlWritten& file : folder->mhlWritten) written[relative + file.name] = file;
  }

  // An earlier job stopped between its generation and the chain left nothing to record.
  clearStoppedMhlAppend(root);
  const MhlHistory history = readMhlHistory(root, false);
  for (const std::string& problem : history.problems) {
    reportProblem(state, ProblemKind::MhlDamaged, "ASC MHL history " + where + ": " + problem);
  }
  const MhlHashIndex& index = history.index;
  std::vector<std::string> patterns = tamzelMhlIgnorePatterns();
  for (const MhlHistoryGeneration& generation : history.generations) {
    patterns = mergeMhlIgnorePatterns(patterns, generation.manifest.processInfo.ignorePatterns);
  }
  const std::vector<std::string> allPatterns =
      mergeMhlIgnorePatterns(mhlDefaultIgnorePatterns(), patterns);

  MhlGenerationRequest request;
  request.root = root;
  request.creatorInfo = creatorInfo;
  request.process = MhlProcess::InPlace;
  request.ignorePatterns = patterns;
  request.directoryHashes = true;
  std::set<std::string> seen;
  std::vector<uint8_t> buffer(kCopyBufferSize);
  bool complete = true;

  // The newest recorded hashes of a path, one per format (empty when none is recorded).
  auto recordedOf = [&](const std::string& relative) -> const std::vector<MhlRecordedHash>& {
    static const std::vector<MhlRecordedHash> none;
    auto found = index.find(relative);
    return found == index.end() ? none : found->second;
  };

  auto addFile = [&](const std::string& path, const std::string& relative) {
    seen.insert(relative);
    platform::FileStatus status;
    const std::vector<MhlRecordedHash>& recorded = recordedOf(relative);
    std::vector<MhlHashValue> hashes;
    auto found = written.find(relative);
    if (found != written.end() && platform::lookUpPath(path.c_str(), status) &&
        status.kind == platform::PathKind::RegularFile && status.size == found->second.size &&
        !found->second.hash.empty()) {
      // Written by this job: verified when it is what the history recorded. Other bytes in
      // the place of a recorded file (an overwriting job) break its record for good, as every
      // reader of the history will find: named, and recorded "failed".
      HashAction action = HashAction::Original;
      for (const MhlRecordedHash& r : recorded) {
        if (r.value.format != format) continue;
        if (r.value.value == found->second.hash) {
          action = HashAction::Verified;
          continue;
        }
        action = HashAction::Failed;
        char number[16];
        std::snprintf(number, sizeof number, "%04u", r.sequenceNumber);
        reportProblem(state, ProblemKind::MhlMismatch,
                      "File replaced by other bytes than its ASC MHL record (generation " +
                          std::string(number) + ", " + std::string(hashFormatName(format)) +
                          " recorded " + r.value.value + ", written " + found->second.hash +
                          "): " + path);
      }
      hashes.push_back({format, found->second.hash, action, mhlTimeNow()});
    } else {
      // Read once, in the job's format and in every format the history records for the file:
      // a kept file is checked against its record whichever format the job writes.
      std::vector<HashFormat> formats = {format};
      for (const MhlRecordedHash& r : recorded) {
        if (std::find(formats.begin(), formats.end(), r.value.format) == formats.end())
          formats.push_back(r.value.format);
      }
      MediaHashSet hasher(formats);
      if (!hashFile(path, hasher, buffer, status)) {
        reportProblem(state, ProblemKind::MhlNotWritten,
                      "Not recorded in the ASC MHL generation (could not be read: " +
                          errorText(errno) + "): " + path);
        complete = false;
        return;
      }
      const std::vector<std::string> texts = hasher.final();
      const MhlRecordedHash* mismatch = nullptr;
      std::string mismatchFound;
      for (std::size_t i = 0; i < formats.size(); ++i) {
        for (const MhlRecordedHash& r : recorded) {
          if (r.value.format == formats[i] && r.value.value != texts[i] && mismatch == nullptr) {
            mismatch = &r;
            mismatchFound = texts[i];
          }
        }
      }
      const HashAction action = recorded.empty()      ? HashAction::Original
                                : mismatch != nullptr ? HashAction::Failed
                                                      : HashAction::Verified;
      if (mismatch != nullptr) {
        char number[16];
        std::snprintf(number, sizeof number, "%04u", mismatch->sequenceNumber);
        reportProblem(state, ProblemKind::MhlMismatch,
                      "File unlike its ASC MHL record (generation " + std::string(number) + ", " +
                          std::string(hashFormatName(mismatch->value.format)) + " recorded " +
                          mismatch->value.value + ", found " + mismatchFound + "): " + path);
      }
      const MhlTime now = mhlTimeNow();
      for (std::size_t i = 0; i < formats.size(); ++i)
        hashes.push_back({formats[i], texts[i], action, now});
      std::stable_sort(hashes.begin(), hashes.end(),
                       [](const auto& a, const auto& b) { return a.format < b.format; });
    }
    MhlFileHash record;
    record.path = relative;
    record.size = status.size;
    record.lastModificationDate = mhlLocalTime(status.modified.seconds);
    record.hashes = std::move(hashes);
    request.files.push_back(std::move(record));
  };

  std::function<void(const std::string&, const std::string&)> walk =
      [&](const std::string& folder, const std::string& relative) {
        MhlFolderEntries entries;
        if (!listMhlFolder(folder, entries)) {
          reportProblem(state, ProblemKind::MhlNotWritten,
                        "Folder not recorded in the ASC MHL generation (could not be read: " +
                            errorText(errno) + "): " + folder);
          complete = false;
          return;
        }
        for (const auto& [name, type] : entries) {
          const std::string path = folder + name;
          const std::string child = relative.empty() ? name : relative + "/" + name;
          const platform::EntryKind kind = platform::classifyEntry(path.c_str(), type);
          const bool isFolder = kind == platform::EntryKind::Folder;
          if ((!isFolder && kind != platform::EntryKind::File) ||
              isMhlIgnored(allPatterns, child, isFolder))
            continue;
          if (!isMhlPath(child)) {
            // Bytes that are not UTF-8, or characters XML cannot hold: that one file (or
            // folder, with its contents) is left out of the generation, the others recorded.
            reportProblem(state, ProblemKind::MhlNotWritten,
                          std::string(isFolder ? "Folder not" : "Not") +
                              " recorded in the ASC MHL generation (a manifest cannot hold "
                              "its name): " +
                              path + (isFolder ? "/" : ""));
            complete = false;
            continue;
          }
          if (isFolder) {
            request.directories.push_back(child);
            walk(path + "/", child);
          } else {
            addFile(path, child);
          }
        }
      };
  walk(destination, "");

  for (const auto& [relative, recorded] : index) {
    if (seen.count(relative) != 0 || isMhlIgnored(allPatterns, relative, false)) continue;
    char number[16];
    std::snprintf(number, sizeof number, "%04u",
                  recorded.empty() ? 0u : recorded.front().sequenceNumber);
    reportProblem(state, ProblemKind::MhlFileMissing,
                  "File recorded in ASC MHL generation " + std::string(number) +
                      " is no longer in the output: " + destination + relative);
  }

  // Files this job wrote that are gone from the output now (another program moved or deleted
  // them, or their folder, while the job ran): the output is not what the job made, and the
  // generation cannot record them. One an earlier generation recorded is named above.
  for (const auto& [relative, file] : written) {
    if (seen.count(relative) != 0 || index.count(relative) != 0 ||
        isMhlIgnored(allPatterns, relative, false))
      continue;
    platform::FileStatus status;
    const std::string path = destination + relative;
    if (!platform::lookUpPath(path.c_str(), status) || status.kind != platform::PathKind::Absent)
      continue;  // there, but left out for a reason named already
    reportProblem(state, ProblemKind::MhlNotWritten,
                  "Not recorded in the ASC MHL generation (written by this job, no longer in "
                  "the output): " +
                      path);
  }

  // Directory hashes stand for the whole tree: with a file left out they would be untrue.
  request.directoryHashes = complete;
  const MhlWriteResult result = writeMhlGeneration(request);
  if (!result.ok) {
    reportProblem(state, ProblemKind::MhlNotWritten,
                  "ASC MHL generation not written in " + where + ": " + result.problem);
    return;
  }
  state.MhlGeneration.store(result.sequenceNumber);
  state.MhlFilesRecorded.store(static_cast<uint32_t>(request.files.size()));
}

namespace {

// A folder holds a history when its "ascmhl" folder holds a chain file or a generation (a
// history whose chain is gone is damaged, not absent). An "ascmhl" folder with neither is no
// history (and a tree without lists or history is reported as such).
bool holdsHistory(const std::string& folder) {
  platform::FileStatus status;
  const std::string path = folder + kMhlFolderName + "/" + kMhlChainFileName;
  if (platform::lookUpPath(path.c_str(), status) && status.kind != platform::PathKind::Absent)
    return true;
  return !listMhlGenerationFiles(folder).empty();
}

void findNested(const std::string& folder, std::vector<std::string>& roots) {
  MhlFolderEntries entries;
  if (!listMhlFolder(folder, entries)) return;  // the checksum walk reports unreadable folders
  for (const auto& [name, type] : entries) {
    if (name == kMhlFolderName) continue;
    const std::string path = folder + name;
    if (platform::classifyEntry(path.c_str(), type) != platform::EntryKind::Folder) continue;
    if (holdsHistory(path + "/")) roots.push_back(path + "/");
    findNested(path + "/", roots);
  }
}

// Whether `path` lies in one of `folders` (relative paths, no "/" at either end), at any depth.
bool withinFolders(const std::set<std::string>& folders, const std::string& path) {
  if (folders.empty()) return false;
  for (std::size_t slash = path.find('/'); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    if (folders.count(path.substr(0, slash)) != 0) return true;
  }
  return false;
}

std::string generationNumber(uint32_t sequenceNumber) {
  char number[16];
  std::snprintf(number, sizeof number, "%04u", sequenceNumber);
  return number;
}

// The generation that recorded `value` for `path` (0 when none is found).
uint32_t recordingGeneration(const MhlHashIndex& index, const std::string& path, HashFormat format,
                             const std::string& value) {
  auto found = index.find(path);
  if (found == index.end()) return 0;
  for (const MhlRecordedHash& recorded : found->second) {
    if (recorded.value.format == format && recorded.value.value == value)
      return recorded.sequenceNumber;
  }
  return found->second.empty() ? 0 : found->second.front().sequenceNumber;
}

}  // namespace

std::vector<std::string> findMhlHistories(const std::string& folder, bool recurse) {
  std::vector<std::string> roots;
  if (holdsHistory(folder)) {
    roots.push_back(folder);
  } else {
    // The nearest ancestor with a history covers the folder.
    std::string up = folder;
    while (up.size() > 1) {
      up.pop_back();                       // the trailing "/"
      up.erase(up.find_last_of('/') + 1);  // the last component
      if (up.empty()) break;
      if (holdsHistory(up)) {
        roots.push_back(up);
        break;
      }
    }
  }
  if (recurse) findNested(folder, roots);
  std::sort(roots.begin(), roots.end());
  return roots;
}

std::string inPlaceMhlRefusal(const std::string& folder, bool recurse, bool restoring) {
  if (findMhlHistories(folder, recurse).empty()) return "";
  return std::string("This folder (or a folder in it) carries an ASC MHL history: ") +
         (restoring ? "restoring" : "compressing") +
         " it in place would replace the files it records and break the chain of custody for "
         "good. " +
         (restoring ? "Restore" : "Compress") + " it into a new folder instead.";
}

bool verifyMhlHistories(JobState& state, const std::string& folder,
                        const std::vector<std::string>& roots) {
  for (const std::string& root : roots) {
    if (state.Abort.load()) return false;
    std::string rootPath = root;
    if (rootPath.size() > 1) rootPath.pop_back();
    const MhlHistory history = readMhlHistory(rootPath, false);
    const std::string where = root + kMhlFolderName + "/";
    if (!history.exists) {
      reportProblem(state, ProblemKind::MhlDamaged,
                    "ASC MHL history without a chain file, not verified: " + where);
      continue;
    }
    for (const std::string& problem : history.problems) {
      reportProblem(state, ProblemKind::MhlDamaged, "ASC MHL history " + where + ": " + problem);
    }
    state.MhlHistories.fetch_add(1);
    std::vector<std::string> patterns;
    for (const MhlHistoryGeneration& generation : history.generations) {
      patterns = mergeMhlIgnorePatterns(patterns, generation.manifest.processInfo.ignorePatterns);
    }
    // Nested histories answer for their own folders: looked up by path, not matched as
    // patterns, which every path would be tried against one by one.
    std::set<std::string> nested;
    for (auto other = std::upper_bound(roots.begin(), roots.end(), root);  // in byte order
         other != roots.end() && other->compare(0, root.size(), root) == 0; ++other)
      nested.insert(other->substr(root.size(), other->size() - root.size() - 1));
    const std::vector<std::string> allPatterns =
        mergeMhlIgnorePatterns(mhlDefaultIgnorePatterns(), patterns);
    // An ancestor's history: only the files under the folder are checked.
    const std::string scope =
        folder.size() > root.size() && folder.compare(0, root.size(), root) == 0
            ? folder.substr(root.size())
            : std::string();
    const std::vector<HashFormat> formats = mhlRecordedFormats(history);
    // Without subfolders, only the folder's own files (those of its subfolders are not named).
    const bool recurse = state.Recurse != 0;
    MhlTree tree =
        hashMhlTree(scope.empty() ? rootPath : folder, formats,
                    scope.empty() ? patterns : std::vector<std::string>(), HashAction::Original,
                    recurse, scope.empty() ? nested : std::set<std::string>());
    std::vector<MhlFileHash> files;
    for (MhlFileHash& file : tree.files) {
      file.path = scope + file.path;
      if (scope.empty() ||
          (!isMhlIgnored(allPatterns, file.path, false) && !withinFolders(nested, file.path)))
        files.push_back(std::move(file));
    }
    for (const std::string& problem : tree.problems) {
      reportProblem(state, ProblemKind::Unverifiable,
                    "Not verified against the ASC MHL history of " + root + ": " + scope + problem);
    }
    const MhlHashIndex& index = history.index;
    const MhlVerification verification = verifyMhlRecords(history, files, patterns);
    for (const MhlFileCheck& check : verification.checks) {
      if (check.path.compare(0, scope.size(), scope) != 0 || withinFolders(nested, check.path))
        continue;
      if (!recurse && check.path.find('/', scope.size()) != std::string::npos) continue;
      const std::string path = root + check.path;
      switch (check.outcome) {
        case MhlFileOutcome::Verified:
          state.MhlFilesVerified.fetch_add(1);
          break;
        case MhlFileOutcome::Failed:
          reportProblem(state, ProblemKind::MhlMismatch,
                        "File does not match its ASC MHL record (generation " +
                            generationNumber(recordingGeneration(index, check.path, check.format,
                                                                 check.recorded)) +
                            ", " + std::string(hashFormatName(check.format)) + " expected " +
                            check.recorded + ", found " + check.found + "): " + path);
          break;
        case MhlFileOutcome::New:
          reportProblem(state, ProblemKind::MhlUnrecorded,
                        "File not recorded in the ASC MHL history of " + root + ": " + path);
          break;
        case MhlFileOutcome::Unverifiable:
          reportProblem(state, ProblemKind::Unverifiable,
                        "File recorded in the ASC MHL history of " + root +
                            " only in hash formats not computed: " + path);
          break;
        case MhlFileOutcome::Missing: {
          auto found = index.find(check.path);
          const uint32_t generation = found == index.end() || found->second.empty()
                                          ? 0
                                          : found->second.front().sequenceNumber;
          reportProblem(state, ProblemKind::MhlFileMissing,
                        "File recorded in ASC MHL generation " + generationNumber(generation) +
                            " is missing: " + path);
          break;
        }
      }
    }
  }
  return !state.Abort.load();
}

const SourceHistory* SourceMhl::over(std::string_view path) const {
  // Each folder of the path that ends in "/", deepest first, looked up among the roots (in
  // byte order): never a pass over every history, which a drive of many cards has many of.
  for (std::size_t end = path.size(); end > 0;) {
    const std::size_t slash = path.rfind('/', end - 1);
    if (slash == std::string_view::npos) break;
    const std::string_view folder = path.substr(0, slash + 1);
    auto found = std::lower_bound(
        histories.begin(), histories.end(), folder,
        [](const SourceHistory& history, std::string_view root) { return history.root < root; });
    if (found != histories.end() && found->root == folder) return &*found;
    end = slash;
  }
  return nullptr;
}

std::unique_ptr<SourceMhl> loadSourceMhl(JobState& state, const std::string& source) {
  auto out = std::make_unique<SourceMhl>();
  for (const std::string& root : findMhlHistories(source, state.Recurse != 0)) {
    std::string rootPath = root;
    if (rootPath.size() > 1) rootPath.pop_back();
    MhlHistory history = readMhlHistory(rootPath, false);
    const std::string where = root + kMhlFolderName + "/";
    if (!history.exists) {
      reportProblem(
          state, ProblemKind::MhlDamaged,
          "ASC MHL history without a chain file, the input was not checked against it: " + where);
      continue;
    }
    for (const std::string& problem : history.problems) {
      reportProblem(state, ProblemKind::MhlDamaged, "ASC MHL history " + where + ": " + problem);
    }
    SourceHistory loaded;
    loaded.root = root;
    loaded.index = std::move(history.index);
    loaded.patterns = mhlDefaultIgnorePatterns();
    for (const MhlHistoryGeneration& generation : history.generations) {
      loaded.patterns =
          mergeMhlIgnorePatterns(loaded.patterns, generation.manifest.processInfo.ignorePatterns);
    }
    out->histories.push_back(std::move(loaded));
  }
  if (out->histories.empty()) return nullptr;
  return out;
}

void reportMissingSources(JobState& state, const SourceMhl& histories, const std::string& source) {
  for (const SourceHistory& history : histories.histories) {
    // The input folder relative to the history's root ("" when it is the root or above it).
    std::string scope;
    if (source.compare(0, history.root.size(), history.root) == 0) {
      scope = source.substr(history.root.size());
    } else if (history.root.compare(0, source.size(), source) != 0) {
      continue;
    }
    for (const auto& [relative, recorded] : history.index) {
      if (relative.compare(0, scope.size(), scope) != 0) continue;
      // Without recursion only the input's own history is read: its files directly in `source`.
      if (!state.Recurse && relative.find('/', scope.size()) != std::string::npos) continue;
      if (isMhlIgnored(history.patterns, relative, false)) continue;
      const std::string path = history.root + relative;
      if (histories.over(path) != &history) continue;  // a nested history's business
      platform::FileStatus status;
      if (platform::lookUpPath(path.c_str(), status) && status.kind != platform::PathKind::Absent)
        continue;
      reportProblem(state, ProblemKind::MhlFileMissing,
                    "Source file recorded in ASC MHL generation " +
                        generationNumber(recorded.empty() ? 0 : recorded.front().sequenceNumber) +
                        " is missing from the input: " + path);
    }
  }
}

SourceExpectation expectSource(const SourceMhl* histories, const char* input) {
  SourceExpectation out;
  if (histories == nullptr) return out;
  const std::string path = input;
  const SourceHistory* history = histories->over(path);
  if (history == nullptr) return out;
  const std::string relative = path.substr(history->root.size());
  if (isMhlIgnored(history->patterns, relative, false)) return out;
  out.checked = true;
  out.history = history;
  auto found = history->index.find(relative);
  if (found != history->index.end() && !found->second.empty()) {
    out.recorded = true;
    out.hash = found->second.front();
  }
  return out;
}

SourceStep settleSource(JobState& state, const SourceMhl& /*histories*/,
                        const SourceExpectation& expected, const std::string& found,
                        const char* input) {
  if (!expected.checked) return SourceStep::Go;
  if (!expected.recorded) {
    reportProblem(state, ProblemKind::MhlUnrecorded,
                  "Source file not recorded in the ASC MHL history of " + expected.history->root +
                      " (processed all the same): " + input);
    return SourceStep::Go;
  }
  if (found == expected.hash.value.value) return SourceStep::Go;
  const std::string detail = "Generation " + generationNumber(expected.hash.sequenceNumber) +
                             " records " + std::string(hashFormatName(expected.hash.value.format)) +
                             " " + expected.hash.value.value + "; the bytes read hash to " + found +
                             ".";
  const PromptAnswer answer = askUserAbout(input, PromptKind::SourceMismatch, detail);
  if (answer == PromptAnswer::Retry) return SourceStep::Retry;
  if (answer == PromptAnswer::Abort) return SourceStep::Stop;
  reportProblem(state, ProblemKind::MhlMismatch,
                "Source file does not match its ASC MHL record (generation " +
                    generationNumber(expected.hash.sequenceNumber) + ", " +
                    std::string(hashFormatName(expected.hash.value.format)) + " expected " +
                    expected.hash.value.value + ", found " + found + "): " + input);
  reportProblem(
      state, ProblemKind::SkippedAfterError,
      std::string("Not written (its source does not match its ASC MHL record): ") + input);
  return SourceStep::Skip;
}

}  // namespace tamzel

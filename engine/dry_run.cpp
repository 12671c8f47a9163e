// What a processing or restore job would do, file by file, without doing it: the same walk in
// the same order and by the same rules as the folder walker, with every DNG file worked on in
// memory only. Nothing is written, created or removed.
#include <dirent.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "dng/dng.h"
#include "engine/engine.h"
#include "engine/mhl_job.h"
#include "engine/pipeline.h"
#include "engine/report.h"
#include "integrity/checksum_list.h"
#include "integrity/crc32c.h"
#include "platform/platform.h"

namespace tamzel {

namespace {

struct Entry {
  std::string name;
  unsigned char type = DT_UNKNOWN;
};

bool listNames(const std::string& folder, std::vector<Entry>& entries) {
  entries.clear();
  DIR* directory = opendir(folder.c_str());
  if (directory == nullptr) return false;
  while (dirent* entry = readdir(directory)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back({name, entry->d_type});
  }
  closedir(directory);
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return true;
}

bool readFile(const std::string& path, std::vector<uint8_t>& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

platform::FileStatus statusOf(const std::string& path) {
  platform::FileStatus status;
  if (!platform::lookUpPath(path.c_str(), status)) status.kind = platform::PathKind::Other;
  return status;
}

struct Plan {
  const JobSettings& settings;
  bool inPlace;
  std::string root;
  std::vector<ReportRow> rows;
  std::vector<std::string> problems;
  RecompressWorkspace recompress;
  RestoreWorkspace restore;
  std::vector<uint8_t> input;
  std::vector<uint8_t> output;

  void add(const std::string& path, ReportAction action, std::string reason,
           std::optional<uint64_t> before = {}, std::optional<uint64_t> after = {}) {
    ReportRow row;
    row.path = path.substr(root.size());
    row.action = action;
    row.reason = std::move(reason);
    row.bytesBefore = before;
    row.bytesAfter = after;
    if (row.action == ReportAction::Failed || row.action == ReportAction::ChecksumError ||
        (row.action == ReportAction::Skipped && row.reason == kReasonTemporary)) {
      foresee(path, row.reason);
    }
    rows.push_back(std::move(row));
  }
  void foresee(const std::string& path, const std::string& what) {
    problems.push_back(path.substr(root.size()) + ": " + what);
  }
};

// A DNG file read whole and worked on in memory, as a worker would.
void planDng(Plan& plan, const std::string& input, uint64_t size) {
  if (size > kMaxQueuedDngSize) {
    plan.add(input, ReportAction::PassedThrough, kReasonLargeDng, size, size);
    return;
  }
  if (!readFile(input, plan.input)) {
    plan.add(input, ReportAction::Failed, std::string("cannot be read: ") + std::strerror(errno),
             size);
    return;
  }
  const uint8_t* bytes = plan.input.data();
  const std::size_t length = plan.input.size();
  if (plan.settings.Restore) {
    RestoreResult r = restoreDng(bytes, length, plan.restore, nullptr, 0, UINT32_MAX);
    if (r.outcome == RestoreOutcome::NeedsRoom) {
      plan.output.resize(r.length);
      r = restoreDng(bytes, length, plan.restore, plan.output.data(), plan.output.size(),
                     UINT32_MAX);
    }
    switch (r.outcome) {
      case RestoreOutcome::Restored:
        plan.add(input, ReportAction::Restored, "", length, r.length);
        return;
      case RestoreOutcome::Decompressed:
        plan.add(input, ReportAction::Restored, kReasonDecompressed, length, r.length);
        return;
      case RestoreOutcome::NotRestorable:
        plan.add(input, ReportAction::PassedThrough, r.reason, length, length);
        return;
      case RestoreOutcome::Failed:
      case RestoreOutcome::NeedsRoom:
        plan.add(input, ReportAction::Failed,
                 r.outcome == RestoreOutcome::Failed ? r.reason : "no room", length);
        return;
    }
    return;
  }
  DngStructure structure;
  RawImageInfo info;
  const DngVerdict verdict = readDngStructure(bytes, length, structure, info);
  if (verdict != DngVerdict::Recompressible) {
    plan.add(input, ReportAction::PassedThrough, describeVerdict(verdict, info), length, length);
    return;
  }
  const std::size_t room = length + kBufferSlack;
  plan.output.resize(room);
  RecompressResult r = recompressDng(
      bytes, length, plan.settings.PremiereCCCompat != 0, plan.recompress, plan.output.data(), room,
      plan.settings.WidestCompatibility != 0, plan.settings.Restorable != 0);
  if (r.verdict != DngVerdict::Recompressible) {
    plan.add(input, ReportAction::PassedThrough, describeVerdict(r.verdict, r.info), length,
             length);
    return;
  }
  plan.add(input, ReportAction::Recompressed, "", length, r.length);
}

// Whether the job takes up `entry` (at `input`) into the output: a folder it enters, a file it
// writes or keeps.
bool takesUp(const Plan& plan, const std::string& input, const Entry& entry, bool listing) {
  const platform::EntryKind kind = platform::classifyEntry(input.c_str(), entry.type);
  const char* name = entry.name.c_str();
  if (kind == platform::EntryKind::Folder) {
    return plan.settings.Recurse && strcasecmp(name, kChecksumListName) != 0 &&
           !isOwnFileName(entry.name);
  }
  if (strcasecmp(name, kChecksumListName) == 0 || isOwnFileName(entry.name) ||
      strcasecmp(name, ".DS_Store") == 0) {
    return false;
  }
  if (!isDngName(name) && !plan.settings.CopyAll && !(plan.inPlace && listing)) return false;
  return kind != platform::EntryKind::Special && kind != platform::EntryKind::FolderLink;
}

// In place: whether the file at `input` is unlike its entry in the folder's list (a name listed
// with different checksums has none, as in the job). Such a file the job leaves as it is.
// The checksum each name of a list has: none for a name listed with different checksums.
using ListIndex = std::unordered_map<std::string, std::optional<uint32_t>>;

ListIndex indexOf(const std::vector<ChecksumEntry>& entries) {
  ListIndex index;
  index.reserve(entries.size());
  for (const ChecksumEntry& e : entries) {
    auto [at, fresh] = index.try_emplace(e.name, e.crc);
    if (!fresh && at->second != e.crc) at->second.reset();
  }
  return index;
}

bool differsFromItsEntry(Plan& plan, const ListIndex& previous, const std::string& name,
                         const std::string& input) {
  const auto found = previous.find(name);
  if (found == previous.end() || !found->second || !readFile(input, plan.input)) return false;
  return Crc32c(0, plan.input.data(), plan.input.size()) != *found->second;
}

// The entries of the output folder's list, when the job would keep one there.
std::vector<ChecksumEntry> previousList(const std::string& outputFolder) {
  // As the job: a list that is not a file (a link to one) is not read.
  if (statusOf(outputFolder + kChecksumListName).kind != platform::PathKind::RegularFile) return {};
  std::vector<uint8_t> text;
  if (!readFile(outputFolder + kChecksumListName, text)) return {};
  return parseChecksumList(reinterpret_cast<const char*>(text.data()), text.size()).entries;
}

// Whether the output folder `destination` tells letter case apart, found out without writing:
// from the nearest folder on its way that exists (on the same file system), by looking up a name
// it holds in the other case. Unknown when no such folder holds a name to look up.
platform::LetterCase outputLetterCase(std::string destination) {
  while (destination.size() > 1 && statusOf(destination).kind != platform::PathKind::Folder) {
    destination.pop_back();
    destination.erase(destination.find_last_of('/') + 1);
  }
  const uint64_t device = statusOf(destination).device;
  for (;;) {
    const platform::LetterCase found = platform::folderLetterCase(destination.c_str(), false);
    if (found != platform::LetterCase::Unknown || destination.size() <= 1) return found;
    destination.pop_back();
    destination.erase(destination.find_last_of('/') + 1);
    if (statusOf(destination).device != device) return found;
  }
}

void planFolder(Plan& plan, const std::string& source, const std::string& destination) {
  if (!plan.inPlace && platform::folderWithin(destination.c_str(), plan.root.c_str())) {
    plan.add(source, ReportAction::Failed, "its output folder is a folder of the input");
    return;
  }
  std::vector<Entry> entries;
  if (!listNames(source, entries)) {
    plan.add(source, ReportAction::Failed,
             std::string("folder cannot be read: ") + std::strerror(errno));
    return;
  }
  const JobSettings& s = plan.settings;
  const bool listing = s.GenerateChecks != 0 || statusOf(destination + kChecksumListName).kind ==
                                                    platform::PathKind::RegularFile;
  const ListIndex previous = listing ? indexOf(previousList(destination)) : ListIndex();
  // Names the output folder cannot tell apart: only the first is taken up, as in the job.
  std::vector<std::size_t> twins;
  platform::LetterCase letterCase = platform::LetterCase::Told;
  if (!plan.inPlace) {
    std::vector<std::string> names;
    for (const Entry& entry : entries) names.push_back(entry.name);
    twins = caseTwinsAmong(names, [&](std::size_t i) {
      return takesUp(plan, source + entries[i].name, entries[i], listing);
    });
    if (!twins.empty()) letterCase = outputLetterCase(destination);
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& entry = entries[i];
    const char* name = entry.name.c_str();
    const std::string input = source + entry.name;
    const std::string output = destination + entry.name;
    const platform::EntryKind kind = platform::classifyEntry(input.c_str(), entry.type);
    if (!twins.empty() && twins[i] != kNoCaseTwin && letterCase != platform::LetterCase::Told) {
      const bool known = letterCase == platform::LetterCase::Folded;
      if (kind == platform::EntryKind::Folder) {
        plan.add(input + "/", ReportAction::Failed, caseTwinReason(entries[twins[i]].name, known));
      } else {
        plan.add(input, ReportAction::Failed, caseTwinReason(entries[twins[i]].name, known),
                 statusOf(input).size);
      }
      continue;
    }
    if (kind == platform::EntryKind::Folder) {
      if (!s.Recurse) continue;
      if (strcasecmp(name, kChecksumListName) == 0 || isOwnFileName(entry.name)) {
        // As the walker: a folder named like one of the program's files is left out.
        if (!isOwnFolderName(entry.name)) {
          plan.add(input + "/", ReportAction::Failed, kReasonOwnName);
          continue;
        }
        std::vector<Entry> inside;
        if (!listNames(input + "/", inside)) continue;
        for (const Entry& e : inside) {
          if (isOwnFolderRecord(entry.name, e.name)) continue;
          const std::string path = input + "/" + e.name;
          const bool inner =
              platform::classifyEntry(path.c_str(), e.type) == platform::EntryKind::Folder;
          plan.add(inner ? path + "/" : path, ReportAction::Failed, kReasonInOwnFolder);
        }
        continue;
      }
      // As the walker: a folder path must fit its buffers, with the "/" and the NUL.
      if (input.size() + 1 >= kPathBufferSize || output.size() + 1 >= kPathBufferSize) {
        plan.add(input + "/", ReportAction::Failed, "path too long");
        continue;
      }
      planFolder(plan, input + "/", output + "/");
      continue;
    }
    if (strcasecmp(name, kChecksumListName) == 0 || isOwnFileName(entry.name)) {
      if (isTemporaryName(entry.name) && !plan.inPlace && kind == platform::EntryKind::File) {
        plan.add(input, ReportAction::Skipped, kReasonTemporary, statusOf(input).size);
      }
      continue;
    }
    if (strcasecmp(name, ".DS_Store") == 0) continue;
    if (kind == platform::EntryKind::FolderLink) {
      plan.add(input, ReportAction::Failed, kReasonFolderLink);
      continue;
    }
    const bool dng = isDngName(name);
    const uint64_t size = statusOf(input).size;
    if (!dng && !s.CopyAll && !(plan.inPlace && listing)) {
      // As the job: a copy an earlier run left without an entry is listed only when it matches.
      const auto listed = previous.find(entry.name);
      uint32_t crc = 0;
      std::string reason;
      if (!plan.inPlace && listing && (listed == previous.end() || !listed->second) &&
          statusOf(output).kind == platform::PathKind::RegularFile &&
          !outputMatchesInput(input.c_str(), output.c_str(), false, crc, reason, s.Restore != 0)) {
        plan.foresee(input, "its existing output is unlike it (" + reason +
                                "), and would not be listed (copying other files is off)");
      }
      plan.add(input, ReportAction::Skipped, kReasonNotCopied, size);
      continue;
    }
    if (kind == platform::EntryKind::Special) {
      plan.add(input, ReportAction::Skipped, kReasonNotRegular);
      continue;
    }
    if (input.size() >= kPathBufferSize) {
      plan.add(input, ReportAction::Failed, "path too long");
      continue;
    }
    if (output.size() >= kPathBufferSize) {
      plan.add(input, ReportAction::Failed, "output path too long", size);
      continue;
    }
    if (!plan.inPlace) {
      const platform::FileStatus existing = statusOf(output);
      if (existing.kind != platform::PathKind::Absent &&
          existing.kind != platform::PathKind::RegularFile) {
        plan.add(input, ReportAction::Failed, "something that is not a file stands at its output",
                 size);
        continue;
      }
      if (existing.kind == platform::PathKind::RegularFile && s.SkipExisting) {
        bool kept = !listing;
        // As the job: a name listed with different checksums has no entry.
        const auto listed = previous.find(entry.name);
        kept = kept || (listed != previous.end() && listed->second.has_value());
        uint32_t crc = 0;
        std::string reason;
        if (!kept) {
          kept =
              outputMatchesInput(input.c_str(), output.c_str(), dng, crc, reason, s.Restore != 0);
        }
        if (kept) {
          plan.add(input, ReportAction::Skipped, kReasonInOutput, size, existing.size);
          continue;
        }
        plan.foresee(
            input, "its existing output is unlike it (" + reason + "), and would be written again");
      }
    }
    if (plan.inPlace && listing && differsFromItsEntry(plan, previous, entry.name, input)) {
      plan.add(input, ReportAction::ChecksumError, kReasonUnlikeItsEntry, size, size);
    } else if (dng) {
      planDng(plan, input, size);
    } else if (plan.inPlace) {
      plan.add(input, ReportAction::Skipped, kReasonLeftInPlace, size, size);
    } else if (const int fd = platform::openInputDescriptor(input.c_str()); fd < 0) {
      // As the job's copy: a link to nothing, or a file it may not read.
      plan.add(input, ReportAction::Failed, std::string("cannot be read: ") + std::strerror(errno),
               size);
    } else {
      ::close(fd);
      plan.add(input, ReportAction::Copied, "", size, size);
    }
  }
}

}  // namespace

std::vector<ReportRow> planJob(const std::string& source, const std::string& destination,
                               const JobSettings& settings, bool inPlace,
                               std::vector<std::string>* problems) {
  Plan plan{settings, inPlace, source, {}, {}, {}, {}, {}, {}};
  // The job would be refused before it touched a file.
  const std::string refusal =
      inPlace ? inPlaceMhlRefusal(source, settings.Recurse != 0, settings.Restore != 0) : "";
  if (!refusal.empty()) {
    plan.problems.push_back(refusal);
  } else {
    planFolder(plan, source, destination);
  }
  // A file the job writes or keeps in a folder that gets a list, under a name no list can hold.
  for (const ReportRow& row : plan.rows) {
    const bool listed =
        row.action == ReportAction::Recompressed || row.action == ReportAction::PassedThrough ||
        row.action == ReportAction::Copied || row.action == ReportAction::Restored ||
        (row.action == ReportAction::Skipped &&
         (row.reason == kReasonInOutput || row.reason == kReasonLeftInPlace));
    const std::size_t slash = row.path.find_last_of('/');
    const std::string name = slash == std::string::npos ? row.path : row.path.substr(slash + 1);
    if (!listed || isListableName(name)) continue;
    const std::string folder = destination + row.path.substr(0, slash + 1);
    if (settings.GenerateChecks != 0 ||
        statusOf(folder + kChecksumListName).kind == platform::PathKind::RegularFile) {
      plan.problems.push_back(row.path + ": not listed: " + unlistableNameReason(name));
    }
  }
  if (problems != nullptr) {
    *problems = std::move(plan.problems);
    std::stable_sort(problems->begin(), problems->end());
  }
  std::stable_sort(plan.rows.begin(), plan.rows.end(),
                   [](const ReportRow& a, const ReportRow& b) { return a.path < b.path; });
  return plan.rows;
}

}  // namespace tamzel

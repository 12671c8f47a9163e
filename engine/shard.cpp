// Shards of a planned job: scope, report rows, the shard record, the lock and the finish.
#include "engine/shard.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string_view>

#include "engine/mhl_history.h"
#include "engine/mhl_job.h"
#include "engine/pipeline.h"
#include "engine/report.h"
#include "engine/verification.h"
#include "integrity/checksum_list.h"
#include "integrity/crc32c.h"
#include "platform/platform.h"

namespace tamzel {

namespace {

// First line of every shard record; parseShardRecord rejects any text whose first line differs
// from it.
constexpr char kRecordHeader[] = "tamzel-shard-record 1";

// Everything before the last '/', or empty when there is none: "a/b/c" gives "a/b" and "a" gives
// "". shardScope relies on the empty result to stop climbing at the root.
std::string parentOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The folder's path relative to the scope's input root, without its trailing "/".
bool relativeFolder(const ShardScope& scope, const char* folder, std::string& relative) {
  // A plain prefix test on the raw strings, so the folder must be spelled exactly as the root
  // begins. With inputRoot "/in/", "/in/a/b/" yields "a/b" and "/in/" yields "", the root's own
  // key.
  const std::string path = folder;
  if (path.compare(0, scope.inputRoot.size(), scope.inputRoot) != 0) return false;
  relative = path.substr(scope.inputRoot.size());
  while (!relative.empty() && relative.back() == '/') relative.pop_back();
  return true;
}

// Reads the file's bytes unchanged. It fails only when the file cannot be opened or a read error
// sets badbit; an empty file gives empty text and true.
bool readText(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  text = bytes.str();
  return !in.bad();
}

// True only when writeWholeFile reports Written; any other outcome counts as failure.
bool writeText(const std::string& path, const std::string& text) {
  return writeWholeFile(path.c_str(), reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                        nullptr, false) == WriteOutcome::Written;
}

// Accepts an optional leading '-' followed by digits only, at most 19 characters in all. "", "-",
// "+5" and " 5" are all rejected, so value is set only for a well-formed number.
bool parseInt(const std::string& text, int64_t& value) {
  if (text.empty() || text.size() > 19) return false;
  std::size_t at = text[0] == '-' ? 1 : 0;
  if (at == text.size() || text.find_first_not_of("0123456789", at) != std::string::npos)
    return false;
  value = std::strtoll(text.c_str(), nullptr, 10);
  return true;
}

// One byte of the zeroed buffer is kept back, so the name stays terminated even when gethostname
// truncates it. Failure gives "unknown", which abandoned() then compares like any other name.
std::string hostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "unknown";
  return name;
}

// The four actions after which a file is in the output. shardRecordOf only carries an earlier
// run's row forward when that row has one of these actions.
bool isWrittenAction(ReportAction action) {
  return action == ReportAction::Recompressed || action == ReportAction::PassedThrough ||
         action == ReportAction::Copied || action == ReportAction::Restored;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Scope

ShardScope shardScope(const Plan& plan, uint32_t shard) {
  // Folders assigned to this shard go into processed. Those that spanningFolders marks also go
  // into timesByFinish, so scopeSetsTime leaves their times to finishPlannedJob.
  ShardScope scope;
  scope.inputRoot = plan.input;
  scope.outputRoot = plan.output;
  const std::vector<bool> spanning = spanningFolders(plan);
  for (std::size_t i = 0; i < plan.folders.size(); ++i) {
    const PlanFolder& folder = plan.folders[i];
    if (folder.shard != shard) continue;
    scope.processed.insert(folder.path);
    if (spanning[i]) scope.timesByFinish.insert(folder.path);
  }
  // Every ancestor of a processed folder that this shard does not process goes into passed, so the
  // walk can enter it on the way down. For processed {"a/b"}, "a" and then "" are added; the loop
  // ends once up becomes empty.
  for (const std::string& path : scope.processed) {
    std::string up = path;
    while (!up.empty()) {
      up = parentOf(up);
      if (scope.processed.count(up) == 0) scope.passed.insert(up);
    }
  }
  return scope;
}

// No scope means an unsharded job in which every folder is processed. A folder outside the input
// root is never processed by a shard.
bool scopeProcesses(const JobState& state, const char* folder) {
  if (state.Scope == nullptr) return true;
  std::string relative;
  return relativeFolder(*state.Scope, folder, relative) &&
         state.Scope->processed.count(relative) != 0;
}

// A folder is entered when it is processed or is only passed through on the way to processed
// folders below it.
bool scopeEnters(const JobState& state, const char* folder) {
  if (state.Scope == nullptr) return true;
  std::string relative;
  return relativeFolder(*state.Scope, folder, relative) &&
         (state.Scope->processed.count(relative) != 0 || state.Scope->passed.count(relative) != 0);
}

// Returns false both for this shard's spanning folders and for folders outside the input root.
// Every other folder gets its time set during the shard's run.
bool scopeSetsTime(const JobState& state, const char* folder) {
  if (state.Scope == nullptr) return true;
  std::string relative;
  return relativeFolder(*state.Scope, folder, relative) &&
         state.Scope->timesByFinish.count(relative) == 0;
}

// Matches on the output path relative to the output root and on the exact size, so a file whose
// size changed is not treated as written before. With no scope this is always false.
bool scopeWroteBefore(const JobState& state, const char* output, uint64_t size) {
  if (state.Scope == nullptr) return false;
  const std::string& root = state.Scope->outputRoot;
  const std::string path = output;
  if (path.compare(0, root.size(), root) != 0) return false;
  auto found = state.Scope->writtenBefore.find(path.substr(root.size()));
  return found != state.Scope->writtenBefore.end() && found->second == size;
}

// Recursion is switched off for the loop and restored afterwards, so verifyTree is called once for
// each processed folder that holds a checksum list. The first failing verification ends the loop.
void verifyShardFolders(JobState& state, const std::string& destination) {
  if (state.Scope == nullptr) return;
  const uint8_t recurse = state.Recurse;
  state.Recurse = 0;
  for (const std::string& relative : state.Scope->processed) {
    // The root key "" maps to destination itself, and "a/b" maps to destination + "a/b/".
    const std::string folder = destination + (relative.empty() ? "" : relative + "/");
    if (!platform::pathExists((folder + kChecksumListName).c_str())) continue;
    if (!verifyTree(state, folder.c_str(), nullptr)) break;
  }
  state.Recurse = recurse;
}

// ---------------------------------------------------------------------------------------------
// ASC MHL hashes

void noteMhlHash(JobState& state, const char* outputPath, const char* mhlHash) {
  // Hashes are keyed by the path relative to the output root when the output path starts with that
  // root. Empty or null hashes are ignored. The lock serialises callers that write mhlHashes at
  // the same time.
  FileOutcomes* outcomes = state.Outcomes;
  if (outcomes == nullptr || mhlHash == nullptr || *mhlHash == '\0') return;
  std::string path = outputPath;
  if (path.compare(0, outcomes->outputRoot.size(), outcomes->outputRoot) == 0)
    path.erase(0, outcomes->outputRoot.size());
  std::lock_guard<std::mutex> guard(outcomes->lock);
  outcomes->mhlHashes[path] = mhlHash;
}

// ---------------------------------------------------------------------------------------------
// Record

std::string shardFileName(uint32_t shard, const char* suffix) {
  // The number is zero-padded to at least four digits: shard 7 with "lock" gives
  // "shard-0007.lock", and shard 12345 gives "shard-12345.lock".
  char name[64];
  std::snprintf(name, sizeof name, "shard-%04u.%s", shard, suffix);
  return name;
}

// The output is joined to the folder name without adding a separator, as it is everywhere else in
// this file.
bool makeShardFolder(const std::string& output) {
  return platform::makeFolder((output + kShardFolderName).c_str());
}

// One "key value" line per field. Free text passes through escapeLine, which parseShardRecord
// undoes with unescapeLine. A hash line puts the hash before the path, so the path may hold
// spaces. The "report" line marks where the formatReport text begins.
std::string formatShardRecord(const ShardRecord& record) {
  std::ostringstream text;
  text << kRecordHeader << "\n";
  text << "plan " << record.plan << "\n";
  text << "shard " << record.shard << " " << record.shards << "\n";
  text << "state " << (record.complete ? "complete" : "incomplete") << "\n";
  text << "host " << escapeLine(record.host) << "\n";
  text << "started " << record.started << "\n";
  text << "ended " << record.ended << "\n";
  for (const auto& [name, value] : record.counts) text << "count " << name << " " << value << "\n";
  for (const std::string& line : record.issues) text << "issue " << escapeLine(line) << "\n";
  for (const auto& [path, hash] : record.mhlHashes) {
    text << "hash " << hash << " " << escapeLine(path) << "\n";
  }
  text << "report\n";
  text << formatReport(record.rows, record.summary);
  return text.str();
}

// Header lines are read until the "report" line. An unknown key, a malformed value or a final line
// with no newline ends the loop before "report" is seen, and the record then counts as damaged.
// The record is reset first, so a failed parse leaves no fields from an earlier record.
bool parseShardRecord(const std::string& text, ShardRecord& record, std::string& error) {
  record = ShardRecord{};
  std::size_t at = 0;
  bool first = true;
  bool reportSeen = false;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) break;
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (first) {
      if (line != kRecordHeader) {
        error = "not a shard record";
        return false;
      }
      first = false;
      continue;
    }
    if (line == "report") {
      reportSeen = true;
      break;
    }
    const std::size_t space = line.find(' ');
    const std::string key = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    std::istringstream fields(rest);
    int64_t a = 0, b = 0;
    std::string one, two;
    if (key == "plan") {
      record.plan = rest;
    } else if (key == "shard") {
      // Both numbers must parse; a malformed value ends the loop, and the record is then reported
      // as damaged.
      fields >> one >> two;
      if (!parseInt(one, a) || !parseInt(two, b)) break;
      record.shard = static_cast<uint32_t>(a);
      record.shards = static_cast<uint32_t>(b);
    } else if (key == "state") {
      record.complete = rest == "complete";
    } else if (key == "host") {
      if (!unescapeLine(rest, record.host)) break;
    } else if (key == "started" || key == "ended") {
      // The one parsed value goes to whichever of the two fields the key names.
      if (!parseInt(rest, a)) break;
      (key == "started" ? record.started : record.ended) = a;
    } else if (key == "count") {
      // A count's name is a single token, and negative values are refused before the cast to
      // unsigned.
      fields >> one >> two;
      if (!parseInt(two, b) || b < 0) break;
      record.counts[one] = static_cast<uint64_t>(b);
    } else if (key == "issue") {
      std::string line2;
      if (!unescapeLine(rest, line2)) break;
      record.issues.push_back(line2);
    } else if (key == "hash") {
      // The hash is the first token and the path is the rest after one space. For "hash 1a2b my
      // file.mov" the hash is "1a2b" and the path is unescaped from "my file.mov".
      fields >> one;
      std::string path;
      if (one.empty() || rest.size() <= one.size() ||
          !unescapeLine(rest.substr(one.size() + 1), path))
        break;
      record.mhlHashes[path] = one;
    } else {
      break;
    }
  }
  if (!reportSeen) {
    error = "the record is damaged or not whole";
    return false;
  }
  // Everything after the "report" line is handed to parseReport, which sets error itself on
  // failure.
  std::optional<ParsedReport> report = parseReport(text.substr(at), error);
  if (!report) return false;
  record.rows = std::move(report->rows);
  record.summary = std::move(report->summary);
  return true;
}

bool readShardRecord(const std::string& output, uint32_t shard, ShardRecord& record,
                     std::string& error) {
  // Missing and unreadable records get different errors. finishPlannedJob shows these errors in
  // its not-done lines.
  const std::string path = output + kShardFolderName + "/" + shardFileName(shard, "record");
  std::string text;
  if (!platform::pathExists(path.c_str())) {
    error = "no record";
    return false;
  }
  if (!readText(path, text)) {
    error = "the record could not be read";
    return false;
  }
  return parseShardRecord(text, record, error);
}

// The file name comes from record.shard, so the record must already carry its shard number.
bool writeShardRecord(const std::string& output, const ShardRecord& record) {
  return writeText(output + kShardFolderName + "/" + shardFileName(record.shard, "record"),
                   formatShardRecord(record));
}

// Takes a snapshot of the running job: nonzero problem counters, issue lines, report rows and MHL
// hashes, each copied under its own lock. Plan, shard, host and times are left at their defaults
// here.
ShardRecord shardRecordOf(JobState& state, ReportCollector& rows, FileOutcomes& outcomes,
                          const ShardRecord* previous, const std::string& output) {
  ShardRecord record;
  for (std::size_t kind = 0; kind < kProblemKindCount; ++kind) {
    const uint32_t n = state.Problems[kind].load();
    // Kind 2 with 5 problems becomes "problems-2" with value 5. Kinds with zero problems are
    // omitted, and addShardProblems reads the counts back by this prefix.
    if (n != 0) record.counts["problems-" + std::to_string(kind)] = n;
  }
  std::string issues;
  {
    std::lock_guard<std::mutex> guard(state.IssuesLock);  // the job may still be adding some
    if (state.Issues != nullptr && state.Issues->text != nullptr)
      issues.assign(state.Issues->text, state.Issues->length);
  }
  {
    // The issues text is split at newlines, and blank lines are dropped.
    std::istringstream lines(issues);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) record.issues.push_back(line);
    }
  }
  {
    std::lock_guard<std::mutex> guard(rows.lock);
    record.rows = rows.rows;
  }
  {
    std::lock_guard<std::mutex> guard(outcomes.lock);
    record.mhlHashes = outcomes.mhlHashes;
  }
  if (previous == nullptr) return record;

  // Files an earlier run of this shard wrote and this run kept: the earlier rows stand.
  std::map<std::string, const ReportRow*> before;
  for (const ReportRow& row : previous->rows) before[row.path] = &row;
  // A file this run skipped gets the earlier row back only when the earlier run wrote it and the
  // output file still has that run's bytesAfter size. For example, an earlier Recompressed row
  // with bytesAfter 1000 is restored when the file is 1000 bytes, but size 999 keeps the Skipped
  // row. A missing bytesAfter counts as 0.
  for (ReportRow& row : record.rows) {
    if (row.action != ReportAction::Skipped) continue;
    auto found = before.find(row.path);
    if (found == before.end() || !isWrittenAction(found->second->action)) continue;
    platform::FileStatus status;
    if (!platform::lookUpPath((output + row.path).c_str(), status) ||
        status.size != found->second->bytesAfter.value_or(0))
      continue;
    row = *found->second;
    auto hash = previous->mhlHashes.find(row.path);
    if (hash != previous->mhlHashes.end()) record.mhlHashes[row.path] = hash->second;
  }
  // Rows of files the earlier run finished and this run did not reach (it stopped too).
  std::set<std::string> now;
  // Earlier rows for paths this run has no row for are appended with their hashes, so a run that
  // stops sooner than the one before it keeps that run's work.
  for (const ReportRow& row : record.rows) now.insert(row.path);
  for (const ReportRow& row : previous->rows) {
    if (now.count(row.path) != 0) continue;
    record.rows.push_back(row);
    auto hash = previous->mhlHashes.find(row.path);
    if (hash != previous->mhlHashes.end()) record.mhlHashes[row.path] = hash->second;
  }
  return record;
}

// ---------------------------------------------------------------------------------------------
// Lock

std::string formatShardLock(const ShardLock& lock) {
  // The system and pid-started lines appear only when system is set, so a lock without a process
  // start time is judged by its age alone.
  std::ostringstream text;
  text << "host " << escapeLine(lock.host) << "\n"
       << "pid " << lock.pid << "\n";
  if (!lock.system.empty()) {
    text << "system " << escapeLine(lock.system) << "\n"
         << "pid-started " << lock.pidStarted << "\n";
  }
  text << "started " << lock.started << "\n"
       << "refreshed " << lock.refreshed << "\n"
       << "token " << lock.token << "\n";
  return text.str();
}

// A lock's text is whole when it ends in a newline and has every line, the token last.
bool parseShardLock(const std::string& text, ShardLock& lock) {
  // Requiring a final newline rejects text cut off part way through writing. Each of host, pid,
  // started, refreshed and token sets one bit, and all five are needed for 31. The system and
  // pid-started lines are optional, and unknown keys are accepted without effect. The token must
  // be exactly 16 lowercase hex digits.
  if (text.empty() || text.back() != '\n') return false;
  std::istringstream lines(text);
  unsigned seen = 0;
  for (std::string line; std::getline(lines, line);) {
    const std::size_t space = line.find(' ');
    if (space == std::string::npos) return false;
    const std::string key = line.substr(0, space);
    const std::string value = line.substr(space + 1);
    bool ok = true;
    unsigned bit = 0;
    if (key == "host") {
      ok = unescapeLine(value, lock.host);
      bit = 1;
    } else if (key == "pid") {
      ok = parseInt(value, lock.pid);
      bit = 2;
    } else if (key == "system") {
      ok = unescapeLine(value, lock.system);
    } else if (key == "pid-started") {
      int64_t started = 0;
      ok = parseInt(value, started) && started >= 0;
      lock.pidStarted = static_cast<uint64_t>(started);
    } else if (key == "started") {
      ok = parseInt(value, lock.started);
      bit = 4;
    } else if (key == "refreshed") {
      ok = parseInt(value, lock.refreshed);
      bit = 8;
    } else if (key == "token") {
      ok = value.size() == 16 && value.find_first_not_of("0123456789abcdef") == std::string::npos;
      lock.token = value;
      bit = 16;
    }
    if (!ok) return false;
    seen |= bit;
  }
  return seen == 31;
}

namespace {

// What findShardLock saw at a lock's path.
enum class Found : uint8_t { Absent, Whole, NotWhole, Failed };

// What stands at a lock's path. A file that cannot be read whole is NotWhole, its modification
// time in `lock.refreshed`; Failed (errno set) when not even its status can be read.
Found findShardLock(const std::string& path, ShardLock& lock) {
  // The lock is reset and given the path first, so fields of an earlier lock never mix with the
  // ones parsed now.
  lock = ShardLock{};
  lock.path = path;
  platform::FileStatus status;
  if (!platform::lookUpPath(path.c_str(), status)) return Found::Failed;
  if (status.kind == platform::PathKind::Absent) return Found::Absent;
  std::string text;
  // Whole needs a regular file that reads and parses; anything else gets a second look below.
  if (status.kind == platform::PathKind::RegularFile && readText(path, text) &&
      parseShardLock(text, lock)) {
    return Found::Whole;
  }
  // Gone since it was looked at (released): nothing stands in the way any more.
  if (!platform::lookUpPath(path.c_str(), status)) return Found::Failed;
  if (status.kind == platform::PathKind::Absent) return Found::Absent;
  lock = ShardLock{};
  lock.path = path;
  lock.whole = false;
  // Only the modification time is known about a partial lock, placed in refreshed so fresh() can
  // age it like a whole one.
  lock.refreshed = status.modified.seconds;
  return Found::NotWhole;
}

// Shared by every thread. placeLock never changes it, so each placement starts again with this
// method; only setShardLockPlacementForTesting changes it.
std::atomic<LockPlacement> FirstPlacement{LockPlacement::Link};

// Writes the lock's text whole under a temporary name beside its path.
bool writeLockTemporary(const ShardLock& lock, TemporaryOutput& out) {
  // The temporary is discarded when writing or completing fails. When beginOutput itself fails
  // there is nothing to discard.
  const std::string text = formatShardLock(lock);
  if (!beginOutput(lock.path.c_str(), out)) return false;
  if (!appendOutput(out, text.data(), text.size()) || !completeOutput(out, nullptr)) {
    discardOutput(out);
    return false;
  }
  return true;
}

// Creates the lock's file only when none is there, then writes and syncs it (Create).
platform::NoReplace createLockFile(const ShardLock& lock) {
  // O_EXCL makes creation fail when the path exists, so only one creator gets a descriptor. The
  // file exists before its text is complete, and readers can then find it NotWhole.
  const int fd =
      ::open(lock.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0) return errno == EEXIST ? platform::NoReplace::Exists : platform::NoReplace::Failed;
  const std::string text = formatShardLock(lock);
  TemporaryOutput out;
  out.fd = fd;
  bool ok = appendOutput(out, text.data(), text.size()) && platform::syncFile(fd);
  // errno is kept from the write or sync, because close may overwrite it. A close error replaces
  // it only when everything before close succeeded.
  int error = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    ::unlink(lock.path.c_str());  // this run's own, never whole
    errno = error;
    return platform::NoReplace::Failed;
  }
  return platform::NoReplace::Done;
}

// Puts `lock` in place at `lock.path` only when nothing stands there: Done (with `used`), Exists,
// or Failed (errno set).
platform::NoReplace placeLock(const ShardLock& lock, LockPlacement& used) {
  // The lock's text is written whole to a temporary, then hard-linked to the lock path. If linking
  // is Unsupported, the temporary is renamed there instead; both refuse to replace an existing
  // file. If both are Unsupported, the file is created with O_EXCL. The folder is synced after a
  // success, and used records the method that worked.
  const LockPlacement first = FirstPlacement.load();
  const std::string folder = parentOf(lock.path);
  if (first != LockPlacement::Create) {
    TemporaryOutput out;
    if (!writeLockTemporary(lock, out)) return platform::NoReplace::Failed;
    platform::NoReplace placed = platform::NoReplace::Unsupported;
    if (first == LockPlacement::Link) {
      used = LockPlacement::Link;
      placed = platform::linkWithoutReplacing(out.path, lock.path.c_str());
    }
    if (placed == platform::NoReplace::Unsupported) {
      used = LockPlacement::Rename;
      placed = platform::renameWithoutReplacing(out.path, lock.path.c_str());
      if (placed == platform::NoReplace::Done) out.path[0] = '\0';  // renamed: nothing to remove
    }
    discardOutput(out);  // keeps errno
    // Exists and Failed from linking or renaming are final; only Unsupported from both falls
    // through to creating the file.
    if (placed != platform::NoReplace::Unsupported) {
      if (placed == platform::NoReplace::Done) platform::syncFolder(folder.c_str());
      return placed;
    }
  }
  used = LockPlacement::Create;
  const platform::NoReplace placed = createLockFile(lock);
  if (placed == platform::NoReplace::Done) platform::syncFolder(folder.c_str());
  return placed;
}

// Fresh while less than kShardLockStaleSeconds have passed since refreshed. At exactly that age
// the lock is stale, and a refreshed time in the future stays fresh.
bool fresh(const ShardLock& lock, int64_t now) {
  return now - lock.refreshed < kShardLockStaleSeconds;
}

// Judged only for whole locks that carry a process start time and were written on this host in
// this process space. A gone process, or a running one with another start time (its pid reused),
// abandons the lock. When the process state is unknown, the lock stands until its time makes it
// stale.
bool abandoned(const ShardLock& lock) {
  if (!lock.whole || lock.system.empty() || lock.pidStarted == 0) return false;
  if (lock.host != hostName() || lock.system != platform::processSpace()) return false;
  uint64_t started = 0;
  switch (platform::probeProcess(lock.pid, started)) {
    case platform::ProcessState::Gone:
      return true;
    case platform::ProcessState::Running:
      return started != lock.pidStarted;
    case platform::ProcessState::Unknown:
      break;
  }
  return false;
}

// Takes over a stale lock under a takeover mark that only one run can put in place. Nothing
// when the lock is to be looked at again (the run that was taking it over has just finished).
std::optional<LockOutcome> takeOverShardLock(ShardLock& mine, const std::string& markPath,
                                             int64_t now, ShardLock& holder, std::string& error) {
  // The mark is this run's own lock text placed at the takeover path with the same no-replace
  // rule, so at most one run holds it at a time. used records how it was placed.
  ShardLock mark = mine;
  mark.path = markPath;
  LockPlacement used = LockPlacement::Link;
  switch (placeLock(mark, used)) {
    case platform::NoReplace::Done:
      break;
    case platform::NoReplace::Exists:
      // Another run is taking it over at this moment, or stopped while it did.
      switch (findShardLock(markPath, holder)) {
        case Found::Absent:
          return std::nullopt;
        case Found::Failed:
          error = markPath + ": " + std::strerror(errno);
          return LockOutcome::Failed;
        case Found::Whole:
        case Found::NotWhole:
          return shardLockHeld(holder, now) ? LockOutcome::Held : LockOutcome::Stuck;
      }
      return LockOutcome::Held;
    default:
      error = markPath + ": " + std::strerror(errno);
      return LockOutcome::Failed;
  }
  // Only this run takes over now. The lock may have changed since it was found stale: released,
  // refreshed by its run after all, or taken over by a run that came and went before.
  LockOutcome outcome = LockOutcome::Held;
  // Re-read under the mark, since the stale lock may have changed between the check and placing
  // the mark.
  ShardLock current;
  const Found found = findShardLock(mine.path, current);
  // Still whole and not held: this run's text is written whole and published over the lock's path.
  // Its placement is the one used for the mark, and holder keeps the stale lock that was replaced.
  if (found == Found::Whole && !shardLockHeld(current, now)) {
    holder = current;
    TemporaryOutput out;
    if (writeLockTemporary(mine, out) && publishOutput(out, mine.path.c_str())) {
      mine.placement = used;
      outcome = LockOutcome::TakenOver;
    } else {
      error = mine.path + ": " + std::strerror(errno);
      discardOutput(out);
      outcome = LockOutcome::Failed;
    }
  } else if (found == Found::Absent) {
    switch (placeLock(mine, mine.placement)) {
      case platform::NoReplace::Done:
        outcome = LockOutcome::Taken;
        break;
      case platform::NoReplace::Exists:
        // The holder is filled in as far as the lock can be read; a failed read does not change
        // the Held outcome.
        findShardLock(mine.path, holder);
        outcome = LockOutcome::Held;
        break;
      default:
        error = mine.path + ": " + std::strerror(errno);
        outcome = LockOutcome::Failed;
        break;
    }
  } else if (found == Found::Failed) {
    error = mine.path + ": " + std::strerror(errno);
    outcome = LockOutcome::Failed;
  } else {
    // Either a partial lock or a whole one that is now held again; a partial one is judged by its
    // age alone.
    holder = current;
    outcome = fresh(current, now) ? LockOutcome::Held : LockOutcome::Stuck;
  }
  ::unlink(markPath.c_str());
  platform::syncFolder(parentOf(markPath).c_str());
  return outcome;
}

}  // namespace

// Only a lock that reads and parses whole counts; partial, missing and unreadable locks all give
// false.
bool readShardLock(const std::string& path, ShardLock& lock) {
  return findShardLock(path, lock) == Found::Whole;
}

// A lock refreshed a moment ago still is not held when abandoned() finds its process gone on this
// host.
bool shardLockHeld(const ShardLock& lock, int64_t now) {
  return fresh(lock, now) && !abandoned(lock);
}

void setShardLockPlacementForTesting(LockPlacement first) {
  FirstPlacement.store(first);
}

// Makes the shard folder, builds this run's lock and tries to place it. An existing lock is
// reported as Held or Stuck, or taken over when it is stale or abandoned.
LockOutcome acquireShardLock(const std::string& output, uint32_t shard, int64_t now,
                             ShardLock& mine, ShardLock& holder, std::string& error) {
  if (!makeShardFolder(output)) {
    error = output + kShardFolderName + ": " + std::strerror(errno);
    return LockOutcome::Failed;
  }
  // The token mixes two random draws with the pid. Refreshing and releasing use it to tell this
  // run's lock from any other at the same path.
  std::random_device random;
  const std::string folder = output + kShardFolderName + "/";
  mine = ShardLock{};
  mine.path = folder + shardFileName(shard, "lock");
  mine.host = hostName();
  mine.pid = static_cast<int64_t>(::getpid());
  mine.system = platform::processSpace();
  if (platform::probeProcess(mine.pid, mine.pidStarted) != platform::ProcessState::Running)
    mine.system.clear();  // without its start, the lock is judged by its time alone
  mine.started = now;
  mine.refreshed = now;
  mine.token =
      hex64((static_cast<uint64_t>(random()) << 32) ^ random() ^ static_cast<uint64_t>(mine.pid));
  // At most three rounds. A round repeats when the lock vanishes after a failed placement or when
  // a takeover asks for another look; after three such rounds the acquisition fails.
  for (int attempt = 0; attempt < 3; ++attempt) {
    switch (placeLock(mine, mine.placement)) {
      case platform::NoReplace::Done:
        return LockOutcome::Taken;
      case platform::NoReplace::Exists:
        break;
      default:
        error = mine.path + ": " + std::strerror(errno);
        return LockOutcome::Failed;
    }
    switch (findShardLock(mine.path, holder)) {
      case Found::Absent:
        continue;  // released in between: try again
      case Found::Failed:
        error = mine.path + ": " + std::strerror(errno);
        return LockOutcome::Failed;
      case Found::NotWhole:
        // Being written by a run taking it at this moment, or left so by one that stopped.
        return fresh(holder, now) ? LockOutcome::Held : LockOutcome::Stuck;
      case Found::Whole:
        // A held lock is left alone, and holder describes the run that holds it.
        if (shardLockHeld(holder, now)) return LockOutcome::Held;
        // Stale or abandoned: the run that held it stopped without releasing it.
        if (const std::optional<LockOutcome> outcome = takeOverShardLock(
                mine, folder + shardFileName(shard, "takeover"), now, holder, error)) {
          return *outcome;
        }
        continue;
    }
  }
  error = mine.path + ": the lock could not be taken (it came and went three times)";
  return LockOutcome::Failed;
}

// Returns false only when the lock is no longer this run's: unreadable, or carrying another token.
// The new time is written to a temporary and published. mine is updated only after publishing
// succeeds, so a failed write keeps the old refreshed time for the next attempt.
bool refreshShardLock(ShardLock& mine, int64_t now) {
  ShardLock current;
  if (!readShardLock(mine.path, current) || current.token != mine.token) return false;
  ShardLock next = mine;
  next.refreshed = now;
  TemporaryOutput out;
  if (!writeLockTemporary(next, out)) return true;  // still ours; the next refresh tries again
  if (!publishOutput(out, mine.path.c_str())) {
    discardOutput(out);
    return true;
  }
  mine = next;
  return true;
}

// The file is removed only when it carries this run's token, so a lock another run has taken over
// stays in place.
void releaseShardLock(const ShardLock& mine) {
  ShardLock current;
  if (readShardLock(mine.path, current) && current.token == mine.token) {
    ::unlink(mine.path.c_str());
    platform::syncFolder(parentOf(mine.path).c_str());
  }
}

// ---------------------------------------------------------------------------------------------
// Finish

namespace {

// ".tamzel-shards/finished": the plan and the end of the shard runs the last finish stood for,
// then the report it wrote.
constexpr const char* kFinishedMark = "finished";
// For planId "p1" this gives "plan p1\nshards-ended ". The caller appends the end time and a
// newline, and parseFinishedRuns checks for the same prefix.
std::string finishedStamp(const std::string& planId) {
  return "plan " + planId + "\nshards-ended ";
}

// The problems a shard's run found, counted into the job's.
void addShardProblems(JobState& state, const ShardRecord& record) {
  // A count named "problems-3" is added to kind 3. Kinds outside the known range are ignored, and
  // each value is cast to 32 bits before adding.
  for (const auto& [name, value] : record.counts) {
    if (name.compare(0, 9, "problems-") == 0) {
      const std::size_t kind = std::strtoul(name.c_str() + 9, nullptr, 10);
      if (kind < kProblemKindCount) state.Problems[kind].fetch_add(static_cast<uint32_t>(value));
    }
  }
}

// Decimal megabytes to two places: 1234567 bytes gives "1.23 MB".
std::string megabytes(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f MB", static_cast<double>(bytes) / 1e6);
  return text;
}

}  // namespace

// Zero problems give "Done!", 1 gives "Finished with 1 problem" and 3 give "Finished with 3
// problems".
std::string finishEnding(const JobState& state) {
  const uint32_t problems = totalProblems(state);
  return problems == 0 ? "Done!"
                       : "Finished with " + std::to_string(problems) +
                             (problems == 1 ? " problem" : " problems");
}

// A mark with a runs line matches run marks exactly. A mark without one counts a run as covered
// when it ended at or before the recorded end.
bool FinishedRuns::standsFor(const std::string& mark, int64_t runEnded) const {
  return named ? runs.count(mark) != 0 : runEnded <= ended;
}

// Shard 2 started at 100 and ended at 250 gives "2:100:250:" followed by eight hex digits. The CRC
// covers the whole formatted record, so two runs with the same times but different contents get
// different marks.
std::string shardRunMark(const ShardRecord& record) {
  const std::string text = formatShardRecord(record);
  char crc[16];
  std::snprintf(crc, sizeof crc, "%08x", Crc32c(0, text.data(), text.size()));
  return std::to_string(record.shard) + ":" + std::to_string(record.started) + ":" +
         std::to_string(record.ended) + ":" + crc;
}

// Expected layout: "plan <id>", then "shards-ended <n>", an optional "runs" line of marks, then
// "report <path>". Text for another plan, or with a malformed end time, gives nullopt.
std::optional<FinishedRuns> parseFinishedRuns(const std::string& text, const std::string& planId) {
  const std::string stamp = finishedStamp(planId);
  if (text.compare(0, stamp.size(), stamp) != 0) return std::nullopt;
  FinishedRuns finished;
  const std::size_t end = text.find('\n', stamp.size());
  if (end == std::string::npos ||
      !parseInt(text.substr(stamp.size(), end - stamp.size()), finished.ended))
    return std::nullopt;
  constexpr std::string_view kRuns = "runs";
  if (text.compare(end + 1, kRuns.size(), kRuns) == 0) {
    finished.named = true;
    // The text from after "runs" to the end of that line is split on whitespace, one mark per
    // token.
    std::istringstream runs(
        text.substr(end + 1 + kRuns.size(), text.find('\n', end + 1) - end - 1 - kRuns.size()));
    for (std::string run; runs >> run;) finished.runs.insert(run);
  }
  const std::size_t at = text.find("\nreport ");
  // The 8 skipped characters are "\nreport "; the path runs to the end of that line.
  if (at != std::string::npos)
    finished.report = text.substr(at + 8, text.find('\n', at + 1) - at - 8);
  return finished;
}

// Nothing when the finished mark is missing, unreadable or for another plan.
std::optional<FinishedRuns> planFinishedRuns(const std::string& output, const std::string& planId) {
  std::string text;
  if (!readText(output + kShardFolderName + "/" + kFinishedMark, text)) return std::nullopt;
  return parseFinishedRuns(text, planId);
}

// Checks every shard's record, merges the records into one report and summary, sets the times of
// spanning folders and writes the ASC MHL generation. The finished mark is written only after the
// report is written. A second finish for the same shard runs returns the earlier report.
FinishOutcome finishPlannedJob(JobState& state, const Plan& plan, const std::string& planId,
                               int64_t now) {
  FinishOutcome outcome;
  // Indexed by shard number. A record is accepted only when its shard equals its index, so
  // marks[record.shard] lines up with records.
  std::vector<ShardRecord> records(plan.shards);
  for (uint32_t shard = 0; shard < plan.shards; ++shard) {
    std::string error;
    const std::string name = "Shard " + std::to_string(shard);
    ShardRecord& record = records[shard];
    const bool read = readShardRecord(plan.output, shard, record, error);
    ShardLock lock;
    const bool locked =
        readShardLock(plan.output + kShardFolderName + "/" + shardFileName(shard, "lock"), lock) &&
        shardLockHeld(lock, now);
    const std::string running =
        locked ? " (running on " + lock.host + ", pid " + std::to_string(lock.pid) + ")" : "";
    if (!read) {
      outcome.notDone.push_back(name + ": not done, " + error + running);
    } else if (record.plan != planId || record.shard != shard || record.shards != plan.shards) {
      outcome.notDone.push_back(name + ": not done, its record is of another plan" + running);
    } else if (!record.complete) {
      outcome.notDone.push_back(name + ": incomplete, stopped part way on " + record.host +
                                (locked ? running : "; run it again"));
    }
  }
  // One shard that is not done stops the finish before anything is written.
  if (!outcome.notDone.empty()) return outcome;

  // The shard runs this finish stands for: a scheduler that runs it twice gets one report.
  int64_t lastEnded = 0;
  for (const ShardRecord& record : records) lastEnded = std::max(lastEnded, record.ended);
  // What a finish stopped hard while it wrote its report or its mark left.
  removeLeftOverTemporaries(plan.output);
  removeLeftOverTemporaries(plan.output + kShardFolderName);

  const std::string marker = plan.output + kShardFolderName + "/" + kFinishedMark;
  std::vector<std::string> marks;  // each shard's run, by shardRunMark
  std::string runsLine = "runs";
  for (const ShardRecord& record : records) {
    // Marks are kept in shard order; for two shards the line reads "runs <mark0> <mark1>".
    marks.push_back(shardRunMark(record));
    runsLine += " " + marks.back();
  }
  const std::string stamp =
      finishedStamp(planId) + std::to_string(lastEnded) + "\n" + runsLine + "\n";
  // Runs an earlier finish stood for are in its generation; this one is dated by the runs since.
  const std::optional<FinishedRuns> finishedBefore = planFinishedRuns(plan.output, planId);
  // The same runs were finished before: no new report is written, and the earlier report path is
  // returned. The problems are still added, so the ending reflects them.
  if (finishedBefore &&
      (finishedBefore->named
           ? finishedBefore->runs == std::set<std::string>(marks.begin(), marks.end())
           : finishedBefore->ended == lastEnded)) {
    // Its problems are still the job's: the ending of this finish tells of them too.
    for (const ShardRecord& record : records) addShardProblems(state, record);
    outcome.alreadyFinished = true;
    outcome.reportPath = finishedBefore->report;
    return outcome;
  }
  auto finishedAlready = [&](const ShardRecord& record) {
    return finishedBefore && finishedBefore->standsFor(marks[record.shard], record.ended);
  };

  // The shards' problems are the job's.
  std::vector<ReportRow> rows;
  // The earliest start among runs an earlier finish did not cover. It dates the MHL generation and
  // stays now when every run was covered. For example, with shard 0 (started 100) covered and
  // shard 1 (started 200) new, it is 200.
  int64_t started = now;
  for (const ShardRecord& record : records) {
    addShardProblems(state, record);
    // Each issue is appended under IssuesLock with a leading newline, on a line of its own.
    if (state.Issues != nullptr) {
      std::lock_guard<std::mutex> guard(state.IssuesLock);
      for (const std::string& line : record.issues)
        appendIssue(*state.Issues, ("\n" + line).c_str());
    }
    rows.insert(rows.end(), record.rows.begin(), record.rows.end());
    if (!finishedAlready(record)) started = std::min(started, record.started);
  }

  // Folders whose contents span shards take their input folder's time now that all is written.
  const std::vector<bool> spanning = spanningFolders(plan);
  for (std::size_t i = 0; i < plan.folders.size(); ++i) {
    if (!spanning[i]) continue;
    const std::string relative = plan.folders[i].path.empty() ? "" : plan.folders[i].path + "/";
    platform::FileStatus status;
    if (platform::lookUpPath((plan.input + relative).c_str(), status) &&
        status.kind == platform::PathKind::Folder) {
      platform::setPathTimes((plan.output + relative).c_str(), status.modified);
    }
  }

  std::map<std::string, uint64_t> byAction;
  std::map<std::string, uint64_t> passReasons;  // why DNG files were passed through
  uint64_t before = 0, after = 0;
  // Counts rows by action name. Byte totals are summed only for Recompressed rows, with a missing
  // size counting as 0, and pass reasons are tallied only for PassedThrough rows.
  for (const ReportRow& row : rows) {
    byAction[reportActionName(row.action)] += 1;
    if (row.action == ReportAction::Recompressed) {
      before += row.bytesBefore.value_or(0);
      after += row.bytesAfter.value_or(0);
    } else if (row.action == ReportAction::PassedThrough) {
      tallyPassReason(passReasons, row.reason);
    }
  }
  // Each plan folder's checksum list that can be read counts once, and each newline in it counts
  // as one entry.
  uint64_t lists = 0, entries = 0;
  for (const PlanFolder& folder : plan.folders) {
    std::string text;
    if (readText(plan.output + (folder.path.empty() ? "" : folder.path + "/") + kChecksumListName,
                 text)) {
      lists += 1;
      entries += static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n'));
    }
  }
  outcome.summary.push_back("Shards: " + std::to_string(plan.shards) + " of " +
                            std::to_string(plan.shards) + " complete (plan " + planId + ")");
  // Shards whose runs found problems are named, so that their logs can be looked up.
  for (const ShardRecord& record : records) {
    uint64_t problems = 0;
    for (const auto& [name, value] : record.counts) {
      if (name.compare(0, 9, "problems-") == 0) problems += value;
    }
    if (problems != 0) {
      outcome.summary.push_back("Shard " + std::to_string(record.shard) + " (on " + record.host +
                                "): " + std::to_string(problems) +
                                (problems == 1 ? " problem" : " problems"));
    }
  }
  // Names follow the map's order and the trailing comma is removed; with no rows the line stays
  // "Files:".
  std::string files = "Files:";
  for (const auto& [name, count] : byAction)
    files += " " + name + " " + std::to_string(count) + ",";
  if (files.back() == ',') files.pop_back();
  outcome.summary.push_back(files);
  // Looking up a missing action adds a zero entry to byAction. The Files line is already built by
  // then, so it does not show the zero.
  outcome.summary.push_back("DNG files compressed: " +
                            std::to_string(byAction[reportActionName(ReportAction::Recompressed)]) +
                            ", " + megabytes(before) + " before, " + megabytes(after) + " after");
  if (const auto passed = byAction.find(reportActionName(ReportAction::PassedThrough));
      passed != byAction.end()) {
    outcome.summary.push_back("DNG files passed through unchanged: " +
                              std::to_string(passed->second));
    for (const auto& [reason, count] : passReasons) {
      outcome.summary.push_back("    " + reason + ": " + std::to_string(count));
    }
  }
  if (lists != 0) {
    outcome.summary.push_back("Checksum lists: " + std::to_string(lists) + " with " +
                              std::to_string(entries) + " entries");
  }

  // Hashes are grouped by parent folder, each entry named relative to its folder with its size
  // from the report rows. A path that has no row gets size 0. Runs an earlier finish covered are
  // skipped.
  if (state.AscMhl) {
    // One generation for the whole output, named by the time the first shard began.
    std::map<std::string, std::unique_ptr<OutputFolder>> folders;
    std::map<std::string, uint64_t> sizes;
    for (const ReportRow& row : rows) sizes[row.path] = row.bytesAfter.value_or(0);
    for (const ShardRecord& record : records) {
      if (finishedAlready(record)) continue;  // its files are read as any other kept file
      for (const auto& [path, hash] : record.mhlHashes) {
        const std::string folder = parentOf(path);
        auto& slot = folders[folder];
        if (!slot) {
          slot = std::make_unique<OutputFolder>();
          // Folder "a/b" maps to plan.output + "a/b/", and the root "" maps to plan.output itself.
          slot->output = plan.output + (folder.empty() ? "" : folder + "/");
        }
        slot->mhlWritten.push_back(
            {path.substr(folder.empty() ? 0 : folder.size() + 1), sizes[path], hash});
      }
    }
    std::vector<std::unique_ptr<OutputFolder>> list;
    for (auto& entry : folders) list.push_back(std::move(entry.second));
    writeJobMhl(state, plan.output, list, tamzelMhlCreatorInfo(mhlLocalTime(started)));
    // The generation number is zero-padded to four digits, and the line is added only when a
    // generation was written.
    if (state.MhlGeneration.load() != 0) {
      char number[16];
      std::snprintf(number, sizeof number, "%04u", state.MhlGeneration.load());
      outcome.summary.push_back("ASC MHL generation " + std::string(number) + " written: " +
                                std::to_string(state.MhlFilesRecorded.load()) + " files");
    }
  }
  outcome.summary.push_back(finishEnding(state));

  // The finished mark, holding the stamp and the report path, is written only after the report is,
  // so a failed report leaves the job to be finished again.
  const std::string reportPath = freeReportPath(plan.output, now);
  if (writeText(reportPath, formatReport(rows, outcome.summary))) {
    outcome.reportPath = reportPath;
    writeText(marker, stamp + "report " + reportPath + "\n");
  } else {
    reportProblem(
        state, ProblemKind::ListNotWritten,
        "Job report not written (" + std::string(std::strerror(errno)) + "): " + reportPath);
    outcome.summary.back() = finishEnding(state);  // the ending counts the report's failure
  }
  return outcome;
}

}  // namespace tamzel

// Shards of a planned job (engine/plan.h): what one shard run processes, the hashes of the files
// it writes, the record it leaves in the output, the lock that keeps two runs of one shard
// apart, and the finish that makes one job of the shards again: one report, one summary, the
// times of folders whose contents span shards, one ASC MHL generation.
//
// Everything a shard keeps lives in the output's own folder ".tamzel-shards/" (never copied,
// listed, verified or recorded in a manifest): "shard-0003.record" and "shard-0003.lock" (and, for
// the moment a stale lock is taken over, "shard-0003.takeover").
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/job_state.h"
#include "engine/plan.h"
#include "engine/report.h"

namespace tamzel {

constexpr char kShardFolderName[] = ".tamzel-shards";
constexpr int64_t kShardLockStaleSeconds = 600;  // a lock not refreshed for this long is stale
constexpr int64_t kShardLockRefreshSeconds = 30;

// ---------------------------------------------------------------------------------------------
// What one shard run processes

struct ShardScope {
  std::string inputRoot;                // the job's input folder, ends in "/"
  std::set<std::string> processed;      // folders (relative paths) whose files the run processes
  std::set<std::string> passed;         // their ancestors of other shards: entered, never processed
  std::set<std::string> timesByFinish;  // processed folders whose time the finish sets
  std::string outputRoot;               // the job's output folder, ends in "/"
  // Files an earlier run of this shard (same plan) wrote, by output path relative to the output
  // folder, with their sizes: a run again keeps them even when the plan overwrites.
  std::map<std::string, uint64_t> writtenBefore;
};
ShardScope shardScope(const Plan& plan, uint32_t shard);

// For the walker, with the job's scope (each true when the job has none). `folder` is an input
// folder path ending in "/".
bool scopeProcesses(const JobState& state, const char* folder);
bool scopeEnters(const JobState& state, const char* folder);
bool scopeSetsTime(const JobState& state, const char* folder);
// Whether an earlier run of the shard wrote the file at `output` with this size.
bool scopeWroteBefore(const JobState& state, const char* output, uint64_t size);

// The verification pass of a shard: each of its output folders that carries a list, on its own
// (the other shards' folders may still be in the making).
void verifyShardFolders(JobState& state, const std::string& destination);

// ---------------------------------------------------------------------------------------------
// ASC MHL hashes of the files a shard run writes (its rows are the job report's, collected in
// the ReportCollector the run supplies through JobState::ReportRowsOnly).

// Where a job notes the hash of each file it writes (JobState::Outcomes).
struct FileOutcomes {
  std::string outputRoot;  // ends in "/"
  std::mutex lock;
  std::map<std::string, std::string> mhlHashes;  // path -> ASC MHL hash of the bytes written
};

// Notes the hash of one file written (any engine thread; call only with state.Outcomes set).
// `outputPath` is the file's output path; nothing is noted for a null or empty `mhlHash`.
void noteMhlHash(JobState& state, const char* outputPath, const char* mhlHash);

// ---------------------------------------------------------------------------------------------
// The shard record

struct ShardRecord {
  std::string plan;  // planIdentity of the plan it was made by
  uint32_t shard = 0;
  uint32_t shards = 1;
  bool complete = false;  // the run went through all its folders (problems or not)
  std::string host;
  int64_t started = 0;  // seconds since the epoch
  int64_t ended = 0;
  std::vector<std::string> issues;               // the run's problem lines
  std::map<std::string, uint64_t> counts;        // its problems by kind ("problems-N")
  std::map<std::string, std::string> mhlHashes;  // path -> hash of the bytes written
  std::vector<ReportRow> rows;  // the job report's rows, paths relative to the input folder
  std::vector<std::string> summary;
};

std::string formatShardRecord(const ShardRecord& record);
bool parseShardRecord(const std::string& text, ShardRecord& record, std::string& error);
std::string shardFileName(uint32_t shard, const char* suffix);  // "shard-0003.record"
// OUTPUT/.tamzel-shards/ (created when missing); false with errno set.
bool makeShardFolder(const std::string& output);
// Reads a shard's record; false when there is none or it cannot be read whole.
bool readShardRecord(const std::string& output, uint32_t shard, ShardRecord& record,
                     std::string& error);
// Writes it complete or not at all.
bool writeShardRecord(const std::string& output, const ShardRecord& record);

// The record of a run: its counters, problems, the rows of `rows` and the hashes of `outcomes`
// (both locked while read), merged with the record an earlier run
// of the same shard and plan left (`previous`, may be null): a file this run kept because the
// earlier run wrote it keeps the earlier run's row and hash.
ShardRecord shardRecordOf(JobState& state, ReportCollector& rows, FileOutcomes& outcomes,
                          const ShardRecord* previous, const std::string& output);

// ---------------------------------------------------------------------------------------------
// The lock

// How a lock is put in place so that it never replaces another one. Each is tried in this order
// and the next one taken where the file system does not offer it:
//   Link    the whole lock written under a temporary name, then hard-linked to its name (the
//           link fails when a lock is there);
//   Rename  the same, renamed to its name by a rename that never replaces (file systems without
//           hard links: exFAT, FAT);
//   Create  the lock's name created exclusively (O_CREAT|O_EXCL), then written and synced (where
//           neither is offered: exfat-fuse and other FUSE file systems). Until it is written, the
//           lock is not whole: readers take it for held, never for free.
enum class LockPlacement : uint8_t { Link, Rename, Create };

struct ShardLock {
  std::string path;
  std::string host;
  int64_t pid = 0;
  std::string system;       // the process space `pid` is of (platform::processSpace); "" unknown
  uint64_t pidStarted = 0;  // when process `pid` started (platform::probeProcess); 0 unknown
  int64_t started = 0;
  int64_t refreshed = 0;  // of a lock that is not whole: when its file last changed
  std::string token;      // tells this run's lock from another's
  bool whole = true;      // false: a lock file that cannot be read whole (being written, or left
                          // so by a run that stopped while taking it)
  LockPlacement placement = LockPlacement::Link;  // how this run's lock was put in place
};

enum class LockOutcome : uint8_t { Taken, TakenOver, Held, Stuck, Failed };
// Takes the shard's lock at time `now` (seconds): a lock held by another run and refreshed
// within kShardLockStaleSeconds is Held (`holder` describes it), unless it was taken on this
// machine by a process that is no longer running (killed, crashed: shardLockHeld); an older one
// or an abandoned one is stale and TakenOver (by one run only: the run that takes over a stale lock
// first puts a takeover mark beside it, "shard-K.takeover", the same way as a lock, and others find
// that one Held). A lock that is not whole is Held while its file changed within
// kShardLockStaleSeconds (it is being written); an older one is Stuck (`holder.path` names it): a
// run stopped while taking it, and only the user can tell that no run of the shard goes on and
// remove it. The same for a takeover mark. Failed with `error` when the lock cannot be written.
LockOutcome acquireShardLock(const std::string& output, uint32_t shard, int64_t now,
                             ShardLock& mine, ShardLock& holder, std::string& error);
// Whether a whole lock still stands for a run at time `now`: refreshed within
// kShardLockStaleSeconds and not abandoned. A lock is abandoned when it names this host and this
// system's process space, and its process is gone or the number now belongs to a later process.
// Of another machine only the time tells.
bool shardLockHeld(const ShardLock& lock, int64_t now);
// Writes the refreshed time; false when the lock is no longer this run's.
bool refreshShardLock(ShardLock& mine, int64_t now);
void releaseShardLock(const ShardLock& mine);
// Reads a lock; false when there is none or it is not whole.
bool readShardLock(const std::string& path, ShardLock& lock);
// A lock's text: false when it is not whole (every line, ending in a newline). Sets the fields
// the text holds, not `path`, `whole` or `placement`.
bool parseShardLock(const std::string& text, ShardLock& lock);
std::string formatShardLock(const ShardLock& lock);
// For tests: the placement acquireShardLock tries first (as if the file system did not offer
// the ones before it). Link, the default, tries all three.
void setShardLockPlacementForTesting(LockPlacement first);

// ---------------------------------------------------------------------------------------------
// Finish

struct FinishOutcome {
  std::vector<std::string> notDone;  // one line per shard that did not complete
  bool alreadyFinished = false;      // an earlier finish did it all after these very shard runs
  std::string reportPath;            // the report written ("" when none)
  std::vector<std::string> summary;  // the summary lines (also the report's "# " lines)
};

// The ending line of a finish: "Done!" or "Finished with N problems".
std::string finishEnding(const JobState& state);

// Checks that every shard completed under this plan; when they did, merges their problems into
// `state`, sets the times of folders whose contents span shards, writes the one report into the
// output's top and, when the settings ask for it, the one ASC MHL generation of the whole
// output (files the shards wrote take the hashes computed as they were written). It leaves
// ".tamzel-shards/finished"; a finish run again after the same shard runs writes nothing more
// (no second report or generation), and merges only the counts of the shards' problems.
FinishOutcome finishPlannedJob(JobState& state, const Plan& plan, const std::string& planId,
                               int64_t now);

// The shard runs the last finish of a plan in an output stood for. A run it stood for went into
// that finish's generation: what its files hold now is read again by the next finish, not
// vouched for by the hashes in its record.
struct FinishedRuns {
  int64_t ended = 0;           // the latest end of those runs
  std::set<std::string> runs;  // each run by shardRunMark
  // Marks of older builds name no runs: a run then counts as finished when it ended by `ended`,
  // which a run on a machine whose clock is behind would, new as it is.
  bool named = false;
  std::string report;  // the report that finish wrote ("" when the mark names none)
  // Whether the run of `mark` (shardRunMark), which ended at `ended`, is one of them.
  bool standsFor(const std::string& mark, int64_t ended) const;
};

// A shard run, told apart from every other run of its shard: its times and its record's CRC-32C.
std::string shardRunMark(const ShardRecord& record);

// Nothing when no finish of the plan was written in `output`.
std::optional<FinishedRuns> planFinishedRuns(const std::string& output, const std::string& planId);
// The same from the text of the finish's mark: nothing when it is not a mark of this plan.
std::optional<FinishedRuns> parseFinishedRuns(const std::string& text, const std::string& planId);

}  // namespace tamzel

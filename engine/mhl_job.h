// ASC MHL in the jobs: the generation a processing job adds to its output tree, from the hashes
// computed as the files were written.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/job_state.h"
#include "engine/mhl_history.h"
#include "engine/pipeline.h"
#include "integrity/ascmhl.h"

namespace tamzel {

// The ignore patterns of every generation Tamzel writes: its own files (the checksum lists,
// job reports, shard records, temporary files) besides the format's defaults.
std::vector<std::string> tamzelMhlIgnorePatterns();

// Adds a generation to `destination` (ending in "/"), process "in-place": every file of the
// tree with its size, modification date and hash in the job's format. Files the job wrote
// (recorded in `folders`) take the hash computed on the bytes written; every other file (kept
// from an earlier run, or put there by someone else) is read and hashed. Against the history:
// a file without an earlier hash of the format is "original"; a file read now whose hash
// matches its record is "verified", one that does not is "failed" and a problem; a file written
// now is "verified" when it holds the recorded bytes, "original" when it holds new content. A
// recorded file that is gone is a problem. A generation that cannot be written is a problem.
void writeJobMhl(JobState& state, const std::string& destination,
                 const std::vector<std::unique_ptr<OutputFolder>>& folders,
                 const MhlCreatorInfo& creatorInfo);

// The folders holding an ASC MHL history (an "ascmhl" folder with its chain file or, damaged,
// generations without one) that cover `folder` (ending in "/"): the folder itself, its subfolders
// at any depth (with `recurse`; links never followed, "ascmhl" folders never entered) and, when the
// folder has none, the nearest ancestor that has one. Each ends in "/", in byte order.
std::vector<std::string> findMhlHistories(const std::string& folder, bool recurse);

// Why a job in place over `folder` (ending in "/") is refused: a history covering it
// (findMhlHistories) records the files the job would replace, breaking its chain of custody for
// good. Empty when none covers it. `restoring` words it for a restore job.
std::string inPlaceMhlRefusal(const std::string& folder, bool recurse, bool restoring);

// Checks the files under `folder` against each history of `roots` (findMhlHistories): every
// file is hashed in the formats the history records and compared with its newest record.
// Problems: a hash unlike the record (MhlMismatch, naming the generation and both hashes), a
// recorded file that is gone (MhlFileMissing), a file no generation records (MhlUnrecorded), a
// history that cannot be read whole (MhlDamaged), a file that cannot be read (Unverifiable).
// A history inside another is the nested one's business: the outer one leaves its folder out.
// Counters: MhlHistories, MhlFilesVerified. False when the job must stop.
bool verifyMhlHistories(JobState& state, const std::string& folder,
                        const std::vector<std::string>& roots);

// The ASC MHL histories an input tree carries (its own or its nearest ancestor's, and with
// recursion those in its subfolders), read once per job for the source check. Each file is
// checked against the deepest history over it.
struct SourceHistory {
  std::string root;  // ends in "/"
  MhlHashIndex index;
  std::vector<std::string> patterns;  // the defaults and every generation's
};
struct SourceMhl {
  std::vector<SourceHistory> histories;  // roots in byte order
  // The deepest history whose folder holds `path` (absolute), or nullptr.
  const SourceHistory* over(std::string_view path) const;
};
// nullptr when the input carries none. A history that cannot be read whole is a problem
// (MhlDamaged); what could be read of it is still used.
std::unique_ptr<SourceMhl> loadSourceMhl(JobState& state, const std::string& source);

// After a whole job over `source` (ends in "/"): every file a history records under it (only
// those directly in it when the job does not descend) that is no longer there is named
// (MhlFileMissing), once, by the deepest history over it.
void reportMissingSources(JobState& state, const SourceMhl& histories, const std::string& source);

// What the histories expect of one input file.
struct SourceExpectation {
  bool checked = false;                    // the file is in a history's tree and not ignored by it
  bool recorded = false;                   // a generation records a hash of it
  MhlRecordedHash hash;                    // the newest such hash
  const SourceHistory* history = nullptr;  // the history checking it
};
SourceExpectation expectSource(const SourceMhl* histories, const char* input);

// The verdict on an input file once its bytes were hashed (`found`, in the expectation's
// format) as the job read them: Go when it matches or is not checked; an unrecorded file is an
// MhlUnrecorded problem and goes on; a mismatch is put to the user (SourceMismatch): Retry,
// Skip (MhlMismatch and SkippedAfterError problems: left out of the output) or Stop.
enum class SourceStep : uint8_t { Go, Retry, Skip, Stop };
SourceStep settleSource(JobState& state, const SourceMhl& histories,
                        const SourceExpectation& expected, const std::string& found,
                        const char* input);

}  // namespace tamzel

// The job report: one CSV row per file a job handled (what was done to it, why, what it weighed
// before and after, the output's CRC-32C and the time it took), the job's summary as comment
// lines after the rows. Every processing, restore and verification job writes one unless told
// not to; formatReport and parseReport are exact inverses, so the reports of several runs can
// be read back and merged.
//
// The format (RFC 4180, UTF-8; the path and reason fields as escapeName writes them):
//   path,action,reason,bytes_before,bytes_after,crc32c,seconds
//   <one row per file, sorted by path in byte order>
//   # <summary line>
// A field holding a comma, a quote, CR or LF is quoted, quotes doubled. bytes_before,
// bytes_after and crc32c are empty when there is no such file; crc32c is 8 lower-case hex
// digits; seconds has 3 decimals.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/job_state.h"

namespace tamzel {

enum class ReportAction : uint8_t {
  Recompressed,
  PassedThrough,
  Copied,
  Skipped,
  Failed,
  Restored,
  Verified,
  ChecksumError,
  Missing,
  Unlisted,
};

// "recompressed", "passed through", ... as written in the action column.
const char* reportActionName(ReportAction action);
std::optional<ReportAction> reportActionFromName(const std::string& name);

struct ReportRow {
  std::string path;  // relative to the job's input folder (or the verified folder), "/" separated
  ReportAction action = ReportAction::Copied;
  std::string reason;  // empty, or the short human reason
  std::optional<uint64_t> bytesBefore;
  std::optional<uint64_t> bytesAfter;
  std::optional<uint32_t> crc32c;
  double seconds = 0;

  bool operator==(const ReportRow& other) const = default;
};

// The reasons the walk gives (the pass-through reasons of DNG files are describeVerdict's).
constexpr const char* kReasonLargeDng = "larger than 200000000 bytes";
constexpr const char* kReasonDecompressed = "no restore record: written as an uncompressed DNG";
constexpr const char* kReasonTemporary = "left-over temporary file";
constexpr const char* kReasonNotCopied = "not a DNG file (copying other files is off)";
constexpr const char* kReasonNotRegular = "not a regular file";
constexpr const char* kReasonFolderLink = "a link to a folder, not followed";
constexpr const char* kReasonFolderMoved = "moved or replaced while the job ran";
constexpr const char* kReasonInputChanged = "replaced or changed while it was worked on";
constexpr const char* kReasonLinkedTo = "a link listed as it stands leads to it";
constexpr const char* kReasonInOutput = "already in the output";
constexpr const char* kReasonLeftInPlace = "not a DNG file, left as it is";
constexpr const char* kReasonSkippedAfterError = "skipped after an error";
constexpr const char* kReasonInputLost = "cut short or unreadable while it was worked on";
constexpr const char* kReasonOwnName = "named like the program's own files";
constexpr const char* kReasonInOwnFolder = "in a folder of the program's own records";
constexpr const char* kReasonUnlikeItsEntry = "unlike its checksum list entry, left as it is";
// Why a file or folder is left out whose name differs only in letter case from `first`, an
// earlier one of its folder: the output folder cannot tell them apart (`known`), or a dry run
// could not find out whether it can.
std::string caseTwinReason(const std::string& first, bool known = true);

constexpr const char* kReportHeader = "path,action,reason,bytes_before,bytes_after,crc32c,seconds";

// A name (or a text holding names) as the report and the JSON summary write it, which are UTF-8
// whatever a name holds: a backslash is written "\\" and each byte that is not part of a UTF-8
// character "\xHH" (upper-case hex digits); valid UTF-8 is kept as it is. unescapeName gives
// the bytes back; it refuses (false) a text escapeName would not have written.
std::string escapeName(std::string_view text);
bool unescapeName(std::string_view text, std::string& out);
// Only the bytes that are not part of a UTF-8 character as "\xHH": for texts read by people (the
// problem lines of the JSON summary, which are the error log's).
std::string utf8Text(std::string_view text);

// The report text: the header, the rows sorted by path in byte order (stable, so rows of one
// path keep their order), then one "# " line per summary line. Summary lines must not hold
// line breaks (they are split at them).
std::string formatReport(std::vector<ReportRow> rows, const std::vector<std::string>& summary);

// Reads a report text back: rows and summary lines (without "# "). Seconds are read back with
// their 3 decimals, so formatReport(parseReport(t)) == t for any text formatReport wrote.
// Returns nullopt with `error` set ("line 3: ...") on a text that is not a report.
struct ParsedReport {
  std::vector<ReportRow> rows;
  std::vector<std::string> summary;
};
std::optional<ParsedReport> parseReport(const std::string& text, std::string& error);

// The rows of a running job, filled by every engine thread as files finish. Paths are given
// whole and made relative to `root` (a folder path ending in "/"); a path outside it is kept
// as it is.
struct ReportCollector {
  std::mutex lock;
  std::string root;
  bool rowsForVerified = true;  // false in a processing job's verification pass: only problems
  std::vector<ReportRow> rows;
};

void addReportRow(ReportCollector& collector, const std::string& path, ReportAction action,
                  std::string reason, std::optional<uint64_t> bytesBefore,
                  std::optional<uint64_t> bytesAfter, std::optional<uint32_t> crc32c,
                  double seconds);

// The same for the job of `state`: nothing when the job keeps no report (state.Report null).
void addReportRow(JobState& state, const std::string& path, ReportAction action, std::string reason,
                  std::optional<uint64_t> bytesBefore = std::nullopt,
                  std::optional<uint64_t> bytesAfter = std::nullopt,
                  std::optional<uint32_t> crc32c = std::nullopt, double seconds = 0);
// Seconds since a steady-clock reading in nanoseconds.
double secondsSince(int64_t startNs);

// "tamzel-report-YYYYMMDD-HHMMSS.csv" for the local time `when` (seconds since the epoch),
// with "-2", "-3", ... before ".csv" for `attempt` 2, 3, ...
std::string reportFileName(int64_t when, unsigned attempt);

// A free report path in `folder` (ending in "/"): the name for now, the first of its numbered
// forms no file takes yet.
std::string freeReportPath(const std::string& folder, int64_t when);

// Writes `text` as `path`, complete or not at all (temporary name, sync, rename). Returns "" on
// success, else the reason.
std::string writeReportFile(const std::string& path, const std::string& text);

// Removes from `folder` the temporary files a write stopped hard (killed, the power gone) left
// there, never one another run is still writing. For the folders of the program's own records
// (the user data folder, a planned job's records) that no job walks.
void removeLeftOverTemporaries(const std::string& folder);

// Job end, on the job thread: writes the report of the rows collected (into state.ReportFile,
// or a free name in `defaultFolder`), with `summary` as its comment lines, and records where
// it went (ReportWritten) or why it did not (ReportError and a ReportNotWritten problem).
void writeJobReport(JobState& state, const std::string& defaultFolder,
                    const std::vector<std::string>& summary);

// What a processing or restore job with `settings` would do to each file of `source` (ending
// in "/"), writing into `destination` (ending in "/"; it need not exist), without writing,
// creating or removing anything: the rows its report would hold (a file it would recompress or
// restore is worked on in memory to know). `inPlace` as the job's InPlace. With `problems`, one
// line ("PATH: what") for each problem the job would meet that can be told beforehand: a file or
// folder it would leave out or fail on, a checksum error in place, a left-over temporary file in
// the input, an existing output unlike its input.
std::vector<ReportRow> planJob(const std::string& source, const std::string& destination,
                               const JobSettings& settings, bool inPlace,
                               std::vector<std::string>* problems = nullptr);

}  // namespace tamzel

// Texts of a job for the front ends: progress, processing summary, final summary and the
// error prompt dialogs.

#include "engine/summary.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace tamzel {

namespace {

// Formats with exactly `decimals` digits after the point, through printf's "*" precision:
// fixed(1.666, 2) gives "1.67".
std::string fixed(double value, int decimals) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}

std::string num(uint64_t value) {
  return std::to_string(value);
}

// Appends text to the styled output, joining it onto the last segment when that segment has the
// same colour, so consecutive same-colour pieces stay one segment. Empty text adds nothing, so
// this never pushes an empty segment.
void add(StyledText& out, std::string text, TextColour colour = TextColour::Default) {
  if (text.empty()) return;
  if (!out.empty() && out.back().colour == colour) {
    out.back().text += text;
  } else {
    out.push_back({std::move(text), colour});
  }
}

}  // namespace

// Drops the colours and joins the segment texts in order. The report lines get the same wording as
// the styled summary this way.
std::string plainText(const StyledText& text) {
  std::string out;
  for (const TextSegment& segment : text) out += segment.text;
  return out;
}

std::string formatElapsed(double seconds) {
  // Negative, zero and NaN all fail the comparison and become 0, so the casts below never see a
  // negative value.
  if (!(seconds > 0)) seconds = 0;
  auto whole = static_cast<uint32_t>(seconds);
  uint32_t hours = whole / 3600;
  uint32_t minutes = (whole / 60) % 60;
  // Keeps the fraction: 3725.5 s gives 1 hour, 2 minutes and a rest of 5.5, printed "01h : 02m :
  // 5.50s"; more than 99 hours widens the hours field.
  double rest = seconds - 3600.0 * hours - 60.0 * minutes;
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, "%02dh : %02dm : %0.2fs", static_cast<int>(hours),
                static_cast<int>(minutes), rest);
  return buffer;
}

// Turns the difference of two nanosecond readings into seconds; a later `fromNs` yields a negative
// value, which formatElapsed shows as zero.
double elapsedSeconds(int64_t fromNs, int64_t toNs) {
  return static_cast<double>(toNs - fromNs) * 1e-9;
}

// Reads the job's counters one by one, so the text describes them at the moment of the call.
// performPhaseEnd and buildFinalSummary call it before the counters are cleared.
std::string buildProcessingSummary(const JobState& state) {
  double elapsed = elapsedSeconds(state.StartTime.load(), state.EndTime);
  const bool aborted = state.Abort.load();
  std::string t = std::string(aborted ? "Processing aborted after " : "Processing finished in ") +
                  formatElapsed(elapsed) + "\n";
  uint32_t filesProcessed = state.FilesProcessed.load();
  uint32_t compressed = state.DngCompressed.load();
  t += "Folders processed: " + num(state.FoldersProcessed.load()) +
       "\nFiles processed: " + num(filesProcessed) + "\n";
  // The kept line appears only for a non-zero count, the same pattern that makes most lines below
  // optional.
  if (uint32_t kept = state.FilesSkipped.load()) {
    t += "Files already in the output (kept): " + num(kept) + "\n";
  }
  if (compressed != 0) {
    uint64_t before = state.BytesBefore.load();
    uint64_t after = state.BytesAfter.load();
    // Sizes switch to gigabytes only above 1,000,000,000 bytes: exactly 1e9 bytes shows as
    // "1000.00 MB", 2,500,000,000 as "2.50 GB". Both lines use the unit chosen from the size
    // before compression.
    bool giga = before >= 1000000001ULL;
    double divisor = giga ? 1e9 : 1e6;
    const char* unit = giga ? " GB" : " MB";
    t += "DNG files compressed: " + num(compressed);
    t += "\n    Total size of DNG files before compression: " + fixed(before / divisor, 2) + unit;
    t += "\n    Total size of DNG files after compression: " + fixed(after / divisor, 2) + unit;
    // With nothing before, the ratio is taken as 1 so there is no division by zero; otherwise 100
    // MB down to 60 MB gives "60.0% of the original size" and "1.67:1".
    double ratio = before ? static_cast<double>(after) / static_cast<double>(before) : 1.0;
    t += "\n    Files reduced to " + fixed(100.0 * ratio, 1) +
         "% of the original size, a compression ratio of " + fixed(1.0 / ratio, 2) + ":1\n";
    // The restore records' share is of the compressed output: 3,000 record bytes in 1,000,000
    // output bytes prints "0.300%".
    if (uint64_t record = state.RecordBytes.load()) {
      t +=
          "    Restore records: " + num(record) + " bytes, " +
          fixed(after ? 100.0 * static_cast<double>(record) / static_cast<double>(after) : 0.0, 3) +
          "% of the output\n";
    }
    if (state.WidestCompatibility)
      t += "    Widest compatibility: every tile coded with predictor 1\n";
    // The speed is shown only when every processed file was a compressed DNG, more than 50 of
    // them, with no pause, no error prompt and a positive elapsed time. The frames-per-second
    // figure thus never covers runs that mixed in other files or waited for the user.
    if (compressed == filesProcessed && compressed > 50 && !state.WasPaused &&
        state.ErrorPrompts.load() == 0 && elapsed > 0) {
      t += "    Processing speed: " + fixed(compressed / elapsed, 1) + " fps\n";
    }
  }
  if (uint32_t restored = state.DngRestored.load()) {
    t += "DNG files restored to their originals (digest matched): " + num(restored) + "\n";
  }
  if (uint32_t decompressed = state.DngDecompressed.load()) {
    t += "DNG files without a restore record written uncompressed: " + num(decompressed) + "\n";
  }
  if (uint32_t passed = state.DngPassedThrough.load()) {
    t += std::string(state.InPlace ? "DNG files left unchanged: "
                                   : "DNG files passed through unchanged: ") +
         num(passed) + "\n";
    // The reasons map is read under its mutex, held only while its lines are appended.
    std::lock_guard<std::mutex> guard(state.PassReasonsLock);
    for (const auto& [reason, count] : state.PassReasons) {
      t += "    " + reason + ": " + num(count) + "\n";
    }
  }
  if (uint32_t copied = state.FilesCopied.load()) t += "Other files copied: " + num(copied) + "\n";
  // The lists line shows whenever the settings ask for lists, even when none were written ("0,
  // with 0 entries"), and also when lists were written without that setting.
  if (state.GenerateChecks || state.ListsWritten.load() != 0) {
    t += "Checksum lists written: " + num(state.ListsWritten.load()) + ", with " +
         num(state.FilesListed.load()) + " entries\n";
  }
  if (uint32_t generation = state.MhlGeneration.load()) {
    char number[16];
    // Zero-pads the generation number to four digits: generation 7 is written "0007".
    std::snprintf(number, sizeof number, "%04u", generation);
    t += "ASC MHL generation " + std::string(number) + " written, with " +
         num(state.MhlFilesRecorded.load()) + " files\n";
  }
  return t;
}

// Closes the processing phase. The end time must be set and the summary built before
// clearJobCounters wipes the counts. Restarting the start time makes the verification that follows
// time itself from here. A stored summary is what buildProgressText and buildFinalSummary take as
// the sign that a processing pass ran before verification.
void performPhaseEnd(JobState& state) {
  state.EndTime = steadyNowNs();
  state.setSummary(buildProcessingSummary(state));
  clearJobCounters(state);
  state.StartTime.store(steadyNowNs());
}

StyledText buildProgressText(const JobState& state, int64_t nowNs) {
  std::string p;
  std::string summary = state.summary();
  std::string elapsed =
      "Time elapsed: " + formatElapsed(elapsedSeconds(state.StartTime.load(), nowNs)) + "\n";
  // A stored summary means processing is over and verification is running, so the finished summary
  // is shown above the verifying counts.
  if (!summary.empty()) {
    p = summary + "\nNow verifying output...\n" + elapsed;
  } else {
    p = elapsed;
  }
  uint32_t total = state.FilesTotal.load();
  // Until enumeration is done the total still grows, so only the count found so far is shown, with
  // no percentage.
  if (!state.EnumerationDone.load()) {
    p += "Enumerating files: " + num(total);
  } else {
    bool verifying = state.VerifyOnly || !summary.empty();
    uint32_t processed = state.FilesProcessed.load();
    p += (verifying ? "Files verified: " : "Files processed: ") + num(processed) + " of " +
         num(total) + "\n";
    if (total != 0) {
      // The 64-bit multiply keeps 100 times a large count from overflowing 32 bits, and integer
      // division truncates: 3 of 7 shows "42%". A zero total skips the line.
      p += "Progress: " + num(100ULL * processed / total) + "%";
    }
    if (verifying) {
      p += "\nFolders processed: " + num(state.FoldersProcessed.load()) +
           "\nFiles OK: " + num(state.FilesOk.load()) +
           "\nChecksum errors encountered: " + num(state.ChecksumErrors.load());
      if (uint32_t missing = state.FilesMissing.load()) {
        p += "\nFiles missing: " + num(missing);
      }
    }
  }
  StyledText out;
  add(out, std::move(p));
  // The pause notice is its own blue segment, because add merges only text of the same colour.
  if (state.Pause.load()) {
    add(out, "\n\nProcessing is paused! Click Resume Job to continue.\n", TextColour::Blue);
  }
  return out;
}

// Returns empty when nothing was logged, which callers use to leave the issues block out.
std::string formatIssues(const IssueLog& log, const char* errorLogPath) {
  if (log.count == 0 || log.text == nullptr) return {};
  std::string out = "\nError log:";
  const char* text = log.text;
  std::size_t length = log.length;
  std::size_t end = 0;
  int newlines = 0;
  while (end < length) {
    // Scans to the 21st newline and keeps everything before it. The cut and the note below happen
    // only when text remains after that point, so a log with fewer newlines is shown whole.
    if (text[end] == '\n' && ++newlines == 21) break;
    ++end;
  }
  out.append(text, end);
  if (end < length) {
    out += "\n\nOnly displaying the first 20 issues. ";
    // A null or empty path, as buildFinalSummary passes when saving the log failed, gives the
    // "could not be saved" sentence instead of a path.
    out += errorLogPath != nullptr && errorLogPath[0] != '\0'
               ? "Full error log saved in " + oneLineText(errorLogPath)
               : std::string("The full error log could not be saved.");
  }
  return out;
}

namespace {

// One red line per kind of problem the job met, in the order a user reads them.
std::string problemLines(const JobState& state) {
  // The table's order is the order of the output lines. Kinds with a zero count are left out, so a
  // job without problems gets an empty string.
  static const struct {
    ProblemKind kind;
    const char* label;
  } kLines[] = {
      {ProblemKind::SelfCheckFailed,
       "Internal errors: frames that failed the self-check (left uncompressed)"},
      {ProblemKind::RestoreRecordFailed,
       "Frames written without a restore record (the record did not give the original back)"},
      {ProblemKind::RestoreFailed, "DNG files that could not be restored (nothing written)"},
      {ProblemKind::ChecksumError, "Checksum errors encountered"},
      {ProblemKind::FileMissing, "Files missing"},
      {ProblemKind::FileUnlisted, "Files not in any checksum list"},
      {ProblemKind::ListDamaged, "Damaged checksum lists"},
      {ProblemKind::NoList, "Files or folders no checksum list covers"},
      {ProblemKind::Unverifiable, "Files or lists that could not be verified"},
      {ProblemKind::SkippedAfterError, "Files skipped after errors (not written)"},
      {ProblemKind::FolderSkipped, "Folders left out after errors"},
      {ProblemKind::CaseTwinLeftOut,
       "Files and folders not written (names differing only in letter case from others')"},
      {ProblemKind::ListNotWritten, "Checksum lists not written"},
      {ProblemKind::OutputMismatch, "Existing outputs unlike their inputs (written again)"},
      {ProblemKind::ListedFileGone, "Listed files gone from the output"},
      {ProblemKind::NameNotListable,
       "Files no checksum list can name (a line break in the name, or a TAB first)"},
      {ProblemKind::TemporaryInInput, "Left-over temporary files in the input (not copied)"},
      {ProblemKind::MhlNotWritten, "ASC MHL generations not written"},
      {ProblemKind::ReportNotWritten, "Job report not written"},
      {ProblemKind::ErrorLogNotWritten, "Error log not saved"},
      {ProblemKind::MhlMismatch, "Files unlike their ASC MHL records"},
      {ProblemKind::MhlFileMissing, "Files an ASC MHL history records that are missing"},
      {ProblemKind::MhlUnrecorded, "Files no ASC MHL generation records"},
      {ProblemKind::MhlDamaged, "Damaged ASC MHL histories"},
  };
  std::string out;
  for (const auto& line : kLines) {
    if (uint32_t count = problemCount(state, line.kind)) {
      out += std::string(line.label) + ": " + num(count) + "\n";
    }
  }
  return out;
}

// Adds "s" for every count but 1: plural(0, "problem") gives "0 problems".
std::string plural(uint32_t count, const char* word) {
  return num(count) + " " + word + (count == 1 ? "" : "s");
}

}  // namespace

StyledText buildEndingLine(const JobState& state, const char* errorLogPath) {
  const uint32_t problems = totalProblems(state);
  // Both prefixes are non-empty, so the capitalisation of where[0] below is always in range.
  std::string where = state.ErrorLogNotSaved.load() ? "the error log could not be saved to "
                                                    : "the full list is in ";
  where += oneLineText(errorLogPath != nullptr ? errorLogPath : "");
  std::string line;
  // An abort comes before the problem count. An aborted job with no problems reads only "Job was
  // aborted!"; with 2 problems it reads "Job was aborted! 2 problems; the full list is in <path>."
  if (state.Abort.load()) {
    line = "Job was aborted!";
    if (problems != 0) {
      line += ' ';
      line += plural(problems, "problem");
      line += "; ";
      line += where;
      line += '.';
    }
  } else if (problems != 0) {
    where[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(where[0])));
    line = "Finished with ";
    line += plural(problems, "problem");
    line += ". ";
    line += where;
    line += '.';
  } else {
    line = "Done!";
  }
  line += '\n';
  StyledText out;
  // Red whenever there are problems or an abort; blue only for "Done!".
  add(out, std::move(line),
      problems != 0 || state.Abort.load() ? TextColour::Red : TextColour::Blue);
  return out;
}

namespace {

// The summary's counts: the processing summary `processing` (empty for a verification-only
// job) and, after a verification, its counts; then the red problem lines.
StyledText summaryCounts(const JobState& state, const std::string& processing, bool passRan) {
  // Builds one of three shapes: processing only (neither flag), verification only (VerifyOnly
  // without a pass), or processing, a blank line, then verification (passRan). In the last case
  // the times are the verification phase's, reset by performPhaseEnd.
  std::string s = processing;
  StyledText out;
  if (state.VerifyOnly || passRan) {
    std::string line = "Checksum verification finished in " +
                       formatElapsed(elapsedSeconds(state.StartTime.load(), state.EndTime)) + "\n";
    s = passRan ? s + "\n" + line : line;
    s += "Folders with checksum lists verified: " + num(state.FoldersProcessed.load());
    s += "\nChecksum entries processed: " + num(state.FilesProcessed.load()) + "\n";
    s += "Files OK: " + num(state.FilesOk.load()) + "\n";
    if (uint32_t histories = state.MhlHistories.load()) {
      s += "ASC MHL histories verified: " + num(histories) +
           ", files matching their records: " + num(state.MhlFilesVerified.load()) + "\n";
    }
    if (problemCount(state, ProblemKind::ChecksumError) == 0) {
      s += "No checksum errors encountered.\n";
    }
  }
  add(out, s);
  add(out, problemLines(state), TextColour::Red);
  return out;
}

}  // namespace

// A job that ended without a verification pass has no stored summary yet, so it is built here from
// the still uncleared counters and stored.
StyledText buildFinalSummary(JobState& state, const char* errorLogPath) {
  bool passRan = state.hasSummary();
  if (!state.VerifyOnly && !passRan) state.setSummary(buildProcessingSummary(state));
  StyledText out = summaryCounts(state, state.summary(), passRan);
  if (!state.ReportWritten.empty()) {
    add(out, "Report: " + oneLineText(state.ReportWritten) + "\n");
  } else if (!state.ReportError.empty()) {
    add(out,
        "Report not written to " + oneLineText(state.ReportFile) + ": " + state.ReportError + "\n",
        TextColour::Red);
  }
  if (!state.ErrorLogNote.empty()) add(out, state.ErrorLogNote + "\n");
  // The ending stands above the issues, where it stays in view, and again as the last line.
  StyledText ending = buildEndingLine(state, errorLogPath);
  std::string issues;
  if (state.Issues != nullptr) {
    std::lock_guard<std::mutex> guard(state.IssuesLock);
    // When the error log was not saved, no path is passed, so formatIssues says so instead of
    // naming a file.
    issues = formatIssues(*state.Issues, state.ErrorLogNotSaved.load() ? nullptr : errorLogPath);
  }
  // The ending line comes right after the counts. When issues follow, it is repeated after them so
  // it is also the last line.
  for (const TextSegment& segment : ending) add(out, "\n" + segment.text, segment.colour);
  if (!issues.empty()) {
    add(out, issues + "\n\n");
    for (const TextSegment& segment : ending) add(out, segment.text, segment.colour);
  }
  return out;
}

// Gives the same counts and ending as buildFinalSummary, but leaves state unchanged: a missing
// processing summary is built here but not stored. The result is plain lines with blanks dropped,
// without the report path or the issue list.
std::vector<std::string> reportSummaryLines(const JobState& state, const char* errorLogPath) {
  const bool passRan = state.hasSummary();
  const std::string processing = state.VerifyOnly ? std::string()
                                 : passRan        ? state.summary()
                                                  : buildProcessingSummary(state);
  const std::string text = plainText(summaryCounts(state, processing, passRan)) +
                           plainText(buildEndingLine(state, errorLogPath));
  return nonEmptyLines(text);
}

// Splits on newlines and drops empty pieces: "a\n\nb\n" gives {"a", "b"}.
std::vector<std::string> nonEmptyLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

const char* promptTitle(PromptKind kind) {
  switch (kind) {
    case PromptKind::OpenRead:
      return "Error opening file for reading";
    case PromptKind::OpenWrite:
      return "Error opening file for writing";
    case PromptKind::Write:
      return "Error writing file";
    case PromptKind::CreateFolder:
      return "Error creating folder";
    case PromptKind::QueryFile:
      return "Error querying file";
    case PromptKind::SourceMismatch:
      return "Source file does not match its ASC MHL record";
  }
  // Reached only for a value outside the listed kinds.
  return "Error";
}

const char* promptSkipLabel(PromptKind kind, const char* path) {
  const std::size_t length = path != nullptr ? std::strlen(path) : 0;
  // A path ending in "/" names a folder. A null or empty path counts as a file unless the kind is
  // CreateFolder.
  const bool folder = length != 0 && path[length - 1] == '/';
  return kind == PromptKind::CreateFolder || folder ? "Skip Folder" : "Skip File";
}

std::string promptMessage(PromptKind kind, const char* path, const char* systemText,
                          int32_t errorCode) {
  std::string system;
  if (systemText && *systemText) system = std::string("\n\nThe system reported: ") + systemText;
  std::string where = path ? path : "";
  switch (kind) {
    case PromptKind::OpenRead:
      return "Cannot open file for reading:\n" + where + system;
    case PromptKind::OpenWrite:
      return "Cannot open file for writing:\n" + where + system +
             "\n\nThe file may be opened in another application or you may not have "
             "permissions to write this file.";
    case PromptKind::Write:
      return "Error while attempting to write file:\n" + where + system +
             (errorCode == 28 || errorCode == 12
                  ? "\n\nYou can free some drive space and Retry."
                  : "\n\nYou can attempt to resolve the problem and Retry.");
    case PromptKind::CreateFolder:
      return "Cannot create folder:\n" + where + system +
             "\n\nYou may try to resolve the problem and click Retry or you can Skip this "
             "folder. Skipping will also skip any subfolders of this folder.";
    case PromptKind::QueryFile:
      return "Cannot get file info:\n" + where + system;
    // Here the system text is the mismatch detail itself, placed without the "system reported"
    // lead-in; a null text leaves an empty paragraph.
    case PromptKind::SourceMismatch:
      return "The input file is not what its ASC MHL history records:\n" + where + "\n\n" +
             (systemText ? systemText : "") +
             "\n\nRetry reads it again; Skip File leaves it out of the output.";
  }
  // Reached only for a kind outside the enumeration: the path and the system text alone.
  return where + system;
}

}  // namespace tamzel

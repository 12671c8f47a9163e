// The texts a front end shows: elapsed time, processing summary (units, ratio, speed rule),
// progress text, final summaries with their colours, the 20-issue limit, prompt dialog texts.

#include "engine/summary.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tamzel {
namespace {

// Times in JobState are nanoseconds: elapsedSeconds(kSecond, 3.5 * kSecond) below gives 2.5, so
// this constant turns seconds into clock values.
constexpr int64_t kSecond = 1000000000;

// The formatting is pinned case by case. 3725.5 s is 1 h, 2 min, 5.50 s. 59.999 rounds its seconds
// field to 60.00 without carrying into the minutes. A negative duration prints as zero.
TEST(SummaryTest, ElapsedTime) {
  struct Case {
    double seconds;
    const char* text;
  } cases[] = {
      {3725.5, "01h : 02m : 5.50s"}, {59.999, "00h : 00m : 60.00s"},  {0.0, "00h : 00m : 0.00s"},
      {60.0, "00h : 01m : 0.00s"},   {36061.25, "10h : 01m : 1.25s"}, {-1.0, "00h : 00m : 0.00s"},
  };
  // Streaming the input seconds on failure names the failing case, because the table has no
  // description field.
  for (const Case& c : cases) EXPECT_EQ(formatElapsed(c.seconds), c.text) << c.seconds;
  // elapsedSeconds takes the start first and the end second, so here 3.5 s minus 1 s gives 2.5.
  EXPECT_DOUBLE_EQ(elapsedSeconds(kSecond, 3 * kSecond + kSecond / 2), 2.5);
}

// A processing job of 10 seconds with the given counters.
struct Processing {
  // folders defaults to 1, so even the empty "nothing to do" case prints "Folders processed: 1".
  // Every other counter defaults to zero, and zero-count lines are left out of the summary.
  uint32_t folders = 1, files = 0, skipped = 0, dispatched = 0, compressed = 0, prompts = 0,
           passed = 0;
  uint64_t before = 0, after = 0;
  // widest becomes the integer WidestCompatibility in fill. aborted and paused feed Abort and
  // WasPaused.
  bool aborted = false, paused = false, widest = false;
};

// The start is fixed at 5 s and the end at 15 s, so every summary built from fill reports exactly
// 10.00 s, and the 51-frame case works out to 5.1 fps.
void fill(JobState& s, const Processing& p) {
  s.StartTime.store(5 * kSecond);
  // EndTime and WasPaused are plain fields assigned directly, while the counters are atomics
  // written with store.
  s.EndTime = 15 * kSecond;
  s.FoldersProcessed.store(p.folders);
  s.FilesProcessed.store(p.files);
  s.FilesSkipped.store(p.skipped);
  s.DngDispatched.store(p.dispatched);
  s.DngCompressed.store(p.compressed);
  s.DngPassedThrough.store(p.passed);
  s.ErrorPrompts.store(p.prompts);
  s.BytesBefore.store(p.before);
  s.BytesAfter.store(p.after);
  s.Abort.store(p.aborted);
  s.WasPaused = p.paused;
  s.WidestCompatibility = p.widest ? 1 : 0;
}

// Units are decimal and picked from the size before compression. 1,000,000,000 bytes stays
// "1000.00 MB", while one byte more switches both lines to GB, so 600,000,000 shows as "0.60 GB".
// The percentage is after/before and the ratio is before/after: 6e8/1e9 gives 60.0% and 1.67:1.
TEST(SummaryTest, ProcessingSummary) {
  const std::string head = "Processing finished in 00h : 00m : 10.00s\n";
  struct Case {
    const char* what;
    Processing p;
    std::string text;
  } cases[] = {
      {"nothing to do", {}, head + "Folders processed: 1\nFiles processed: 0\n"},
      {"one billion bytes stay MB",
       {.folders = 2,
        .files = 3,
        .skipped = 1,
        .dispatched = 3,
        .compressed = 2,
        .passed = 1,
        .before = 1000000000,
        .after = 500000000},
       head + "Folders processed: 2\nFiles processed: 3\nFiles already in the output (kept): 1\n"
              "DNG files compressed: 2\n"
              "    Total size of DNG files before compression: 1000.00 MB\n"
              "    Total size of DNG files after compression: 500.00 MB\n"
              "    Files reduced to 50.0% of the original size, a compression ratio of 2.00:1\n"
              "DNG files passed through unchanged: 1\n"},
      {"one more byte is GB",
       {.files = 1, .dispatched = 1, .compressed = 1, .before = 1000000001, .after = 600000000},
       head + "Folders processed: 1\nFiles processed: 1\n"
              "DNG files compressed: 1\n"
              "    Total size of DNG files before compression: 1.00 GB\n"
              "    Total size of DNG files after compression: 0.60 GB\n"
              "    Files reduced to 60.0% of the original size, a compression ratio of 1.67:1\n"},
      {"aborted: no copied line",
       {.files = 4,
        .dispatched = 4,
        .compressed = 2,
        .before = 2000000000,
        .after = 1000000000,
        .aborted = true},
       "Processing aborted after 00h : 00m : 10.00s\nFolders processed: 1\nFiles processed: 4\n"
       "DNG files compressed: 2\n"
       "    Total size of DNG files before compression: 2.00 GB\n"
       "    Total size of DNG files after compression: 1.00 GB\n"
       "    Files reduced to 50.0% of the original size, a compression ratio of 2.00:1\n"},
      {"51 frames show the speed",
       {.files = 51, .dispatched = 51, .compressed = 51, .before = 51000000, .after = 25500000},
       head + "Folders processed: 1\nFiles processed: 51\n"
              "DNG files compressed: 51\n"
              "    Total size of DNG files before compression: 51.00 MB\n"
              "    Total size of DNG files after compression: 25.50 MB\n"
              "    Files reduced to 50.0% of the original size, a compression ratio of 2.00:1\n"
              "    Processing speed: 5.1 fps\n"},
      {"widest compatibility names its mode",
       {.files = 1,
        .dispatched = 1,
        .compressed = 1,
        .before = 1000000,
        .after = 600000,
        .widest = true},
       head + "Folders processed: 1\nFiles processed: 1\n"
              "DNG files compressed: 1\n"
              "    Total size of DNG files before compression: 1.00 MB\n"
              "    Total size of DNG files after compression: 0.60 MB\n"
              "    Files reduced to 60.0% of the original size, a compression ratio of 1.67:1\n"
              "    Widest compatibility: every tile coded with predictor 1\n"},
      {"widest compatibility with nothing compressed says nothing",
       {.files = 1, .dispatched = 1, .passed = 1, .widest = true},
       head + "Folders processed: 1\nFiles processed: 1\n"
              "DNG files passed through unchanged: 1\n"},
  };
  // SCOPED_TRACE labels any failure with the case's description. A fresh JobState per case keeps
  // one case's counters out of the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    JobState s;
    fill(s, c.p);
    EXPECT_EQ(buildProcessingSummary(s), c.text);
  }
}

// Speed is printed only when more than 50 frames were compressed, with no pause, no error prompt,
// and every dispatched frame compressed. Each case breaks exactly one of these. before and after
// are 1 so the size lines never matter here.
TEST(SummaryTest, SpeedOnlyForCleanRunsOfMoreThanFiftyFrames) {
  struct Case {
    const char* what;
    Processing p;
    bool speed;
  } cases[] = {
      {"51 frames",
       {.files = 51, .dispatched = 51, .compressed = 51, .before = 1, .after = 1},
       true},
      {"50 frames",
       {.files = 50, .dispatched = 50, .compressed = 50, .before = 1, .after = 1},
       false},
      {"paused",
       {.files = 60, .dispatched = 60, .compressed = 60, .before = 1, .after = 1, .paused = true},
       false},
      {"a prompt",
       {.files = 60, .dispatched = 60, .compressed = 60, .prompts = 1, .before = 1, .after = 1},
       false},
      {"a file copied",
       {.files = 61, .dispatched = 61, .compressed = 60, .before = 1, .after = 1},
       false},
  };
  // Only the presence of the speed line is checked, not its value, so these cases need no exact
  // expected text.
  for (const Case& c : cases) {
    JobState s;
    fill(s, c.p);
    EXPECT_EQ(buildProcessingSummary(s).find("Processing speed") != std::string::npos, c.speed)
        << c.what;
  }
}

// Before EnumerationDone the text shows FilesTotal as a running enumeration count with no "of" or
// percentage. After it, 3 of 7 gives 42%, so the percentage is truncated, not rounded.
TEST(SummaryTest, ProgressText) {
  JobState s;
  s.StartTime.store(0);
  s.FilesTotal.store(12);
  EXPECT_EQ(plainText(buildProgressText(s, 3725 * kSecond + kSecond / 2)),
            "Time elapsed: 01h : 02m : 5.50s\nEnumerating files: 12");

  s.EnumerationDone.store(true);
  s.FilesTotal.store(7);
  s.FilesProcessed.store(3);
  EXPECT_EQ(plainText(buildProgressText(s, kSecond)),
            "Time elapsed: 00h : 00m : 1.00s\nFiles processed: 3 of 7\nProgress: 42%");

  // With a total of zero the progress line is dropped, but the line feed after the count stays.
  s.FilesTotal.store(0);
  s.FilesProcessed.store(0);
  EXPECT_EQ(plainText(buildProgressText(s, kSecond)),
            "Time elapsed: 00h : 00m : 1.00s\nFiles processed: 0 of 0\n");

  // Large counts: the percentage must not overflow.
  s.FilesTotal.store(4000000000u);
  // 3999999999 × 100 does not fit in 32 bits. The expected 99% is 99.99999 truncated, which would
  // not appear if the product overflowed.
  s.FilesProcessed.store(3999999999u);
  EXPECT_NE(plainText(buildProgressText(s, kSecond)).find("Progress: 99%"), std::string::npos);

  // A verification pass: the processing summary, then the pass's own counts.
  s.setSummary("SUMMARY\n");
  s.FilesTotal.store(4);
  s.FilesProcessed.store(2);
  s.FoldersProcessed.store(1);
  s.FilesOk.store(1);
  s.ChecksumErrors.store(1);
  // FilesMissing at zero prints no line; the later store of 3 makes one appear.
  s.FilesMissing.store(0);
  EXPECT_EQ(plainText(buildProgressText(s, 2 * kSecond)),
            "SUMMARY\n\nNow verifying output...\nTime elapsed: 00h : 00m : 2.00s\n"
            "Files verified: 2 of 4\nProgress: 50%\nFolders processed: 1\nFiles OK: 1\n"
            "Checksum errors encountered: 1");
  s.FilesMissing.store(3);
  // Pausing adds a second, blue segment after the counts. StyledText is a sequence of segments
  // with text and colour, and plainText joins their texts.
  s.Pause.store(true);
  StyledText paused = buildProgressText(s, 2 * kSecond);
  ASSERT_EQ(paused.size(), 2u);
  EXPECT_TRUE(paused[0].text.ends_with("Checksum errors encountered: 1\nFiles missing: 3"));
  EXPECT_EQ(paused[1].text, "\n\nProcessing is paused! Click Resume Job to continue.\n");
  EXPECT_EQ(paused[1].colour, TextColour::Blue);
}

// Builds the expected issue text. Each entry starts with a line feed, matching the messages
// addIssues appends.
std::string issues(int count) {
  std::string text;
  for (int i = 1; i <= count; ++i) text += "\nChecksum error: /out/f" + std::to_string(i);
  return text;
}

// Each test shares a JobState whose Issues points at the fixture's own log. The clock runs from 0
// to 90.25 s, so every heading reads "00h : 01m : 30.25s".
class FinalSummaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s.Issues = &log;
    s.StartTime.store(0);
    s.EndTime = 90 * kSecond + kSecond / 4;
  }
  // Messages are built with a leading line feed, as the formatted log expects. The c_str pointer
  // is used while the temporary string still exists.
  void addIssues(int count) {
    for (int i = 1; i <= count; ++i) {
      appendIssue(log, ("\nChecksum error: /out/f" + std::to_string(i)).c_str());
    }
  }
  JobState s;
  IssueLog log;
};

// A verification-only job with no errors gives two segments: the default-coloured counts with "No
// checksum errors encountered." and a blue "Done!".
TEST_F(FinalSummaryTest, VerificationWithoutErrors) {
  s.VerifyOnly = 1;
  s.FoldersProcessed.store(2);
  s.FilesProcessed.store(5);
  s.FilesOk.store(5);
  StyledText text = buildFinalSummary(s, "/home/u/.Tamzel/TamzelError.log");
  ASSERT_EQ(text.size(), 2u);
  EXPECT_EQ(text[0].colour, TextColour::Default);
  EXPECT_EQ(text[0].text,
            "Checksum verification finished in 00h : 01m : 30.25s\n"
            "Folders with checksum lists verified: 2\nChecksum entries processed: 5\n"
            "Files OK: 5\nNo checksum errors encountered.\n");
  EXPECT_EQ(text[1].text, "\nDone!\n");
  EXPECT_EQ(text[1].colour, TextColour::Blue);
  // Building the final summary for a verification-only job stores no processing summary.
  EXPECT_FALSE(s.hasSummary());  // a verification-only job has no processing summary
}

TEST_F(FinalSummaryTest, VerificationWithProblemsIsRed) {
  s.VerifyOnly = 1;
  s.FoldersProcessed.store(1);
  s.FilesProcessed.store(6);
  s.FilesOk.store(2);
  // reportProblem raises the count for its kind, which feeds lines such as "Checksum errors
  // encountered: 3", and appends the message to the issue log. 3 + 1 + 1 makes the total of 5.
  for (int i = 0; i < 3; ++i) reportProblem(s, ProblemKind::ChecksumError, "Checksum error: x");
  reportProblem(s, ProblemKind::FileMissing, "Missing file: y");
  reportProblem(s, ProblemKind::ListDamaged, "Checksum list z is empty");
  StyledText text = buildFinalSummary(s, "/log");
  ASSERT_EQ(text.size(), 4u);
  EXPECT_EQ(text[0].text,
            "Checksum verification finished in 00h : 01m : 30.25s\n"
            "Folders with checksum lists verified: 1\n"
            "Checksum entries processed: 6\nFiles OK: 2\n");
  // The counts and the ending stand above the issues, in view; the ending is the last line too.
  EXPECT_EQ(text[1].colour, TextColour::Red);
  // The red second segment holds the per-kind counts and the ending line. The issue list follows
  // in the default colour, and the ending is repeated in red as the very last segment.
  EXPECT_EQ(text[1].text,
            "Checksum errors encountered: 3\nFiles missing: 1\nDamaged checksum lists: 1\n"
            "\nFinished with 5 problems. The full list is in /log.\n");
  EXPECT_EQ(text[2].text,
            "\nError log:\nChecksum error: x\nChecksum error: x\nChecksum error: x"
            "\nMissing file: y\nChecksum list z is empty\n\n");
  EXPECT_EQ(text[2].colour, TextColour::Default);
  EXPECT_EQ(text[3].text, "Finished with 5 problems. The full list is in /log.\n");
  EXPECT_EQ(text[3].colour, TextColour::Red);
}

// Every outcome: its problem line, the job's ending (the exit code) and the exact last line with
// its colour. "Done!" only when nothing at all went wrong.
TEST_F(FinalSummaryTest, EndingByOutcome) {
  struct Case {
    const char* what;
    std::vector<ProblemKind> problems;
    bool aborted;
    // A null countLine means no red count line is expected, as in the clean and plain aborted
    // cases.
    const char* countLine;  // red line naming the problems, or nullptr
    JobEnding ending;
    const char* lastLine;
  } cases[] = {
      {"all fine", {}, false, nullptr, JobEnding::Done, "Done!"},
      {"skipped after errors",
       {ProblemKind::SkippedAfterError, ProblemKind::SkippedAfterError},
       false,
       "Files skipped after errors (not written): 2",
       JobEnding::Incomplete,
       "Finished with 2 problems. The full list is in /log."},
      {"unreadable folder",
       {ProblemKind::FolderSkipped},
       false,
       "Folders left out after errors: 1",
       JobEnding::Incomplete,
       "Finished with 1 problem. The full list is in /log."},
      {"list not written",
       {ProblemKind::ListNotWritten},
       false,
       "Checksum lists not written: 1",
       JobEnding::Incomplete,
       "Finished with 1 problem. The full list is in /log."},
      {"checksum errors",
       {ProblemKind::ChecksumError},
       false,
       "Checksum errors encountered: 1",
       JobEnding::Problems,
       "Finished with 1 problem. The full list is in /log."},
      {"missing, unlisted and unverifiable",
       {ProblemKind::FileMissing, ProblemKind::FileUnlisted, ProblemKind::Unverifiable},
       false,
       "Files not in any checksum list: 1",
       JobEnding::Incomplete,
       "Finished with 3 problems. The full list is in /log."},
      {"no list at all",
       {ProblemKind::NoList},
       false,
       "Files or folders no checksum list covers: 1",
       JobEnding::Problems,
       "Finished with 1 problem. The full list is in /log."},
      {"self-check mismatch",
       {ProblemKind::SelfCheckFailed},
       false,
       "Internal errors: frames that failed the self-check (left uncompressed): 1",
       JobEnding::Problems,
       "Finished with 1 problem. The full list is in /log."},
      {"a restore record that did not restore its original",
       {ProblemKind::RestoreRecordFailed},
       false,
       "Frames written without a restore record (the record did not give the original back): 1",
       JobEnding::Problems,
       "Finished with 1 problem. The full list is in /log."},
      {"a file that could not be restored",
       {ProblemKind::RestoreFailed, ProblemKind::RestoreFailed},
       false,
       "DNG files that could not be restored (nothing written): 2",
       JobEnding::Problems,
       "Finished with 2 problems. The full list is in /log."},
      {"aborted", {}, true, nullptr, JobEnding::Incomplete, "Job was aborted!"},
      {"aborted with problems",
       {ProblemKind::ChecksumError},
       true,
       "Checksum errors encountered: 1",
       JobEnding::Incomplete,
       "Job was aborted! 1 problem; the full list is in /log."},
  };
  // Each case gets its own state and log, so problem counts never add up across cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    JobState state;
    IssueLog issues;
    state.Issues = &issues;
    state.VerifyOnly = 1;
    state.Abort.store(c.aborted);
    // Every problem uses the same message; only its kind decides the count line and the ending.
    for (ProblemKind kind : c.problems) reportProblem(state, kind, "problem");
    // jobEnding is checked on its own because it supplies the exit code, apart from the text.
    EXPECT_EQ(jobEnding(state), c.ending);
    StyledText text = buildFinalSummary(state, "/log");
    ASSERT_FALSE(text.empty());
    const TextSegment& last = text.back();
    // The last segment is blue only for Done. Both Incomplete and Problems end in red.
    EXPECT_EQ(last.colour, c.ending == JobEnding::Done ? TextColour::Blue : TextColour::Red);
    std::string all = plainText(text);
    // The line is checked in the joined text and again in the last segment alone, so it must be
    // the final line of the final segment.
    ASSERT_TRUE(all.ends_with(std::string(c.lastLine) + "\n")) << all;
    ASSERT_TRUE(last.text.ends_with(std::string(c.lastLine) + "\n")) << last.text;
    if (c.countLine != nullptr) {
      // In every case with a count line problems were reported with messages, so "Error log:" is
      // present and the comparison is meaningful.
      const std::size_t at = all.find(c.countLine);
      ASSERT_NE(at, std::string::npos) << all;
      // The count is shown above the issues, where a long list cannot scroll it away.
      EXPECT_LT(at, all.find("Error log:"));
    }
  }
}

// Twenty issues are listed in full with no note. Twenty-five are cut to the first 20, followed by
// a note naming where the full log was saved.
TEST_F(FinalSummaryTest, TwentyIssuesShownInFullTwentyFiveCut) {
  for (int count : {20, 25}) {
    SCOPED_TRACE(count);
    // The log is cleared between the two counts so the 25-issue pass does not start with 20 left
    // over.
    resetIssueLog(log);
    addIssues(count);
    std::string expected = "\nError log:" + issues(20);
    if (count > 20) {
      expected +=
          "\n\nOnly displaying the first 20 issues. Full error log saved in /u/TamzelError.log";
    }
    EXPECT_EQ(formatIssues(log, "/u/TamzelError.log"), expected);
  }
  resetIssueLog(log);
  // An empty log formats to an empty string: no "Error log:" heading.
  EXPECT_EQ(formatIssues(log, "/u/TamzelError.log"), "");
}

// A log that could not be saved is never said to be saved where the list of issues is cut.
TEST_F(FinalSummaryTest, TwentyFiveIssuesWithTheLogNotSavedSayItWasNot) {
  addIssues(25);
  // addIssues only fills the log, so the problem count is stored directly into Problems, indexed
  // by the kind's numeric value.
  s.Problems[static_cast<std::size_t>(ProblemKind::ChecksumError)].store(25);
  // When the log could not be saved, the cut note reports that instead of a path. A separate line
  // names the path the save was attempted to.
  s.ErrorLogNotSaved.store(true);
  const std::string all = plainText(buildFinalSummary(s, "/u/TamzelError.log"));
  EXPECT_EQ(all.find("saved in"), std::string::npos) << all;
  EXPECT_NE(all.find("Only displaying the first 20 issues. The full error log could not be saved."),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("The error log could not be saved to /u/TamzelError.log."), std::string::npos)
      << all;
}

// The paths of the job's own files (its error log, its report) are named in the summary as the
// files' names are, on one line of UTF-8: a line feed, a control character or a byte that is not
// part of a UTF-8 character never reaches a terminal or the report's comment lines raw.
TEST(SummaryTest, TheLogAndReportPathsAreNamedOnOneLine) {
  // The raw path holds a line feed, an escape character, a lone byte that is not valid UTF-8, and
  // a backslash. shown is the one-line form expected in the summary.
  const std::string raw = "/u/a\nb\033[2J\xE9\\c";
  // Each character is escaped: the line feed as \n, the escape character and the stray byte as \x
  // followed by two hex digits, and the backslash doubled, so an escaped sequence cannot be
  // confused with a real one.
  const std::string shown = "/u/a\\nb\\x1B[2J\\xE9\\\\c";
  struct Case {
    const char* what;
    bool reportWritten;
    bool logSaved;
    int issues;
    std::vector<std::string> lines;  // each in the summary, with `shown` for the path
  };
  // The lines in each case must appear in the summary with {} replaced by the escaped path. The
  // cases cover a written report, a report that failed with an error, an unsaved log, and a cut
  // list.
  const Case cases[] = {
      {"report written", true, true, 1, {"Report: {}/r.csv", "The full list is in {}/e.log."}},
      {"report not written", false, true, 1, {"Report not written to {}/r.csv: denied"}},
      {"log not saved", true, false, 1, {"The error log could not be saved to {}/e.log."}},
      {"issues cut", true, true, 25, {"Full error log saved in {}/e.log"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    JobState state;
    IssueLog issues;
    state.Issues = &issues;
    for (int i = 0; i < c.issues; ++i) {
      reportProblem(state, ProblemKind::ChecksumError, "Checksum error: x");
    }
    if (c.reportWritten) {
      // A written report is named through ReportWritten. A failed one is named through ReportFile
      // together with ReportError.
      state.ReportWritten = raw + "/r.csv";
    } else {
      state.ReportFile = raw + "/r.csv";
      state.ReportError = "denied";
    }
    state.ErrorLogNotSaved.store(!c.logSaved);
    const std::string logPath = raw + "/e.log";
    const std::string all = plainText(buildFinalSummary(state, logPath.c_str()));
    // Neither the raw path nor any escape character may reach the joined summary.
    EXPECT_EQ(all.find(raw), std::string::npos) << all;
    EXPECT_EQ(all.find('\033'), std::string::npos) << all;
    for (std::string line : c.lines) {
      // Only the first "{}" in each expected line is replaced; each line has exactly one.
      line.replace(line.find("{}"), 2, shown);
      EXPECT_NE(all.find(line), std::string::npos) << line << "\n" << all;
    }
    // The report's summary lines must also be free of escape characters.
    for (const std::string& line : reportSummaryLines(state, logPath.c_str())) {
      EXPECT_EQ(line.find('\033'), std::string::npos) << line;
    }
  }
}

TEST_F(FinalSummaryTest, ProcessingWithVerificationPass) {
  // With a stored processing summary, the final text is that summary, a blank line, the
  // verification block, and "Done!".
  s.setSummary("Processing finished in 00h : 00m : 1.00s\n");
  s.FoldersProcessed.store(1);
  s.FilesProcessed.store(1);
  s.FilesOk.store(1);
  std::string text = plainText(buildFinalSummary(s, "/log"));
  EXPECT_EQ(text,
            "Processing finished in 00h : 00m : 1.00s\n\n"
            "Checksum verification finished in 00h : 01m : 30.25s\n"
            "Folders with checksum lists verified: 1\nChecksum entries processed: 1\n"
            "Files OK: 1\nNo checksum errors encountered.\n\nDone!\n");
}

// Neither VerifyOnly nor a stored summary is set, so buildFinalSummary builds the processing
// summary itself. It uses the aborted heading and omits the DNG lines because those counts are
// zero.
TEST_F(FinalSummaryTest, ProcessingOnlyAndAborted) {
  s.FoldersProcessed.store(3);
  s.FilesProcessed.store(2);
  s.Abort.store(true);
  StyledText text = buildFinalSummary(s, "/log");
  ASSERT_EQ(text.size(), 2u);
  EXPECT_EQ(text[0].text,
            "Processing aborted after 00h : 01m : 30.25s\nFolders processed: 3\n"
            "Files processed: 2\n");
  EXPECT_EQ(text[1].text, "\nJob was aborted!\n");
  EXPECT_EQ(text[1].colour, TextColour::Red);
  // The summary built here is kept in the state.
  EXPECT_TRUE(s.hasSummary());
}

// performPhaseEnd stores the processing summary, then zeroes the per-phase counters, including the
// verification counter ChecksumErrors. It keeps FilesTotal and EnumerationDone and restarts both
// clock values.
TEST(SummaryTest, PhaseEndRestartsCountersAndClock) {
  JobState s;
  Processing p{.files = 2, .dispatched = 2, .compressed = 2, .before = 10, .after = 5};
  fill(s, p);
  s.FilesTotal.store(2);
  s.ChecksumErrors.store(9);
  s.EnumerationDone.store(true);
  // Reading the steady clock before the call gives a lower bound that both the new StartTime and
  // the new EndTime must reach.
  int64_t before = steadyNowNs();
  performPhaseEnd(s);
  EXPECT_TRUE(s.hasSummary());
  EXPECT_NE(s.summary().find("DNG files compressed: 2"), std::string::npos);
  EXPECT_EQ(s.FilesProcessed.load(), 0u);
  EXPECT_EQ(s.DngCompressed.load(), 0u);
  EXPECT_EQ(s.BytesBefore.load(), 0u);
  EXPECT_EQ(s.ChecksumErrors.load(), 0u);
  EXPECT_EQ(s.FilesTotal.load(), 2u);
  EXPECT_TRUE(s.EnumerationDone.load());
  EXPECT_GE(s.StartTime.load(), before);
  EXPECT_GE(s.EndTime, before);
}

// Write errors 28 and 12 add drive-space advice, while 5 gets the general retry advice. OpenRead
// and QueryFile add no advice paragraph. SourceMismatch, with error 0, shows its detail without
// "The system reported:".
TEST(SummaryTest, PromptTexts) {
  struct Case {
    PromptKind kind;
    int32_t error;
    const char* title;
    const char* skip;
    std::string message;
  } cases[] = {
      {PromptKind::OpenRead, 2, "Error opening file for reading", "Skip File",
       "Cannot open file for reading:\n/p\n\nThe system reported: why"},
      {PromptKind::OpenWrite, 13, "Error opening file for writing", "Skip File",
       "Cannot open file for writing:\n/p\n\nThe system reported: why\n\nThe file may be opened "
       "in another application or you may not have permissions to write this file."},
      {PromptKind::Write, 28, "Error writing file", "Skip File",
       "Error while attempting to write file:\n/p\n\nThe system reported: why\n\nYou can free "
       "some drive space and Retry."},
      {PromptKind::Write, 12, "Error writing file", "Skip File",
       "Error while attempting to write file:\n/p\n\nThe system reported: why\n\nYou can free "
       "some drive space and Retry."},
      {PromptKind::Write, 5, "Error writing file", "Skip File",
       "Error while attempting to write file:\n/p\n\nThe system reported: why\n\nYou can "
       "attempt to resolve the problem and Retry."},
      {PromptKind::CreateFolder, 17, "Error creating folder", "Skip Folder",
       "Cannot create folder:\n/p\n\nThe system reported: why\n\nYou may try to resolve the "
       "problem and click Retry or you can Skip this folder. Skipping will also skip any "
       "subfolders of this folder."},
      {PromptKind::QueryFile, 2, "Error querying file", "Skip File",
       "Cannot get file info:\n/p\n\nThe system reported: why"},
      {PromptKind::SourceMismatch, 0, "Source file does not match its ASC MHL record", "Skip File",
       "The input file is not what its ASC MHL history records:\n/p\n\nwhy\n\nRetry reads it "
       "again; Skip File leaves it out of the output."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_STREQ(promptTitle(c.kind), c.title);
    EXPECT_STREQ(promptSkipLabel(c.kind), c.skip);
    EXPECT_EQ(promptMessage(c.kind, "/p", "why", c.error), c.message);
  }
}

// Skipping a folder that cannot be read (or verified) leaves out all it holds: the button says
// so, whatever the kind of the question. Folder paths end in "/".
TEST(SummaryTest, PromptSkipLabelNamesAFolderAsAFolder) {
  struct Case {
    PromptKind kind;
    const char* path;
    const char* skip;
  } cases[] = {
      {PromptKind::OpenRead, "/in/A001/", "Skip Folder"},
      {PromptKind::OpenRead, "/in/A001/a.dng", "Skip File"},
      {PromptKind::QueryFile, "/in/A001/", "Skip Folder"},
      {PromptKind::OpenWrite, "/out/A001/a.dng", "Skip File"},
      {PromptKind::CreateFolder, "/out/A001", "Skip Folder"},
      {PromptKind::OpenRead, nullptr, "Skip File"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path != nullptr ? c.path : "no path");
    EXPECT_STREQ(promptSkipLabel(c.kind, c.path), c.skip);
  }
}

}  // namespace
}  // namespace tamzel

// The one record shared by a front end (GUI or command line) and the engine threads of a job:
// the job's switches, its control flags and progress counters, and the channel through which
// engine threads put Retry/Skip/Abort questions to the user.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace tamzel {

struct ReportCollector;  // engine/report.h

constexpr std::size_t kPathBufferSize = 1024;  // fixed path buffers, NUL included
constexpr std::size_t kErrorTextSize = 1500;   // strerror_r buffer

// ---------------------------------------------------------------------------------------------
// Error prompts

enum class PromptKind : int32_t {
  OpenRead = 1,
  OpenWrite = 2,
  Write = 3,
  CreateFolder = 4,
  QueryFile = 5,
  SourceMismatch = 6,  // an input file unlike its ASC MHL record (the text says how)
};

enum class PromptAnswer : int32_t {
  NoAnswer = 0,
  Retry = 1,
  Abort = 2,
  Skip = 4,
};

// Lives on the stack of the engine thread that asks; valid until that thread has its answer.
struct ErrorPrompt {
  const char* path = nullptr;
  const char* message = nullptr;  // points to text
  int32_t errorCode = 0;
  PromptKind kind = PromptKind::OpenRead;
  int32_t choices = 7;  // Retry | Abort | Skip: every prompt offers all three
  PromptAnswer answer = PromptAnswer::NoAnswer;
  std::mutex lock;
  std::condition_variable answered;
  char text[kErrorTextSize] = {};
};

// First-in first-out queue of waiting prompts, guarded by a mutex (never a spin: the front end
// looks at it while engine threads may hold it, on fewer cores than threads).
struct PromptQueue {
  std::mutex lock;
  std::deque<ErrorPrompt*> prompts;

  void push(ErrorPrompt* prompt);
  ErrorPrompt* pop();  // nullptr when empty
  bool empty();
};

// ---------------------------------------------------------------------------------------------
// Verification issues, saved as the error log after every verification

struct IssueLog {
  char path[kPathBufferSize] = {};
  char* text = nullptr;
  uint32_t capacity = 0;
  uint32_t length = 0;
  uint32_t count = 0;

  IssueLog() = default;
  IssueLog(const IssueLog&) = delete;
  IssueLog& operator=(const IssueLog&) = delete;
  ~IssueLog();
};

// ---------------------------------------------------------------------------------------------
// Job settings and state

struct JobSettings {
  uint8_t Recurse = 1;
  uint8_t SkipExisting = 1;
  uint8_t InPlace = 0;
  uint8_t CopyAll = 1;
  uint8_t PremiereCCCompat = 0;
  uint8_t WidestCompatibility = 0;  // every tile coded with predictor 1
  uint8_t GenerateChecks = 0;
  uint8_t VerificationPass = 0;
  uint8_t VerifyOnly = 0;
  uint8_t SelfCheck = 1;    // every recompressed frame decoded and compared before it is written
  uint8_t Restorable = 1;   // recompressed frames carry a restore record (proven by the self-check)
  uint8_t Restore = 0;      // the job restores the input's DNG files instead of recompressing them
  uint8_t AscMhl = 0;       // a processing job adds an ASC MHL generation to OUTPUT/ascmhl/
  uint8_t AscMhlHash = 5;   // its hash format: a HashFormat value (5: xxh64)
  uint8_t SourceCheck = 1;  // input files checked against an ASC MHL history the input carries
  uint32_t Workers = 0;     // worker threads of a processing job; 0: from the hardware
  uint8_t WriteReport = 1;  // the job writes its report (tamzel-report-*.csv)
};

// ---------------------------------------------------------------------------------------------
// Problems: everything that did not happen as asked, or was found wrong. Each one is a line in
// the issue log and counts towards the job's ending. The kinds before FirstFinding (and
// CaseTwinLeftOut) mean work was left undone (the job ends "incomplete", exit 2); the others are
// findings about files that were handled (exit 1).

enum class ProblemKind : uint8_t {
  SkippedAfterError = 0,  // a file left out after an error the user skipped
  FolderSkipped,          // a folder left out (cannot be read or created)
  ListNotWritten,         // a checksum list that could not be written
  Unverifiable,           // a listed file or a list the verification could not read
  MhlNotWritten,          // an ASC MHL generation the job could not write (or did not, aborted)
  ReportNotWritten,       // the job report could not be written
  ErrorLogNotWritten,     // the error log (this list of problems) could not be saved
  FirstFinding,
  SelfCheckFailed = FirstFinding,  // a recompressed frame that did not decode to its input
  RestoreRecordFailed,             // a restore record that did not restore its original
  RestoreFailed,                   // restore job: a file whose record or tiles failed
  OutputMismatch,                  // an existing output unlike its input (written again)
  ListedFileGone,                  // a list entry whose file is no longer in the folder
  NameNotListable,                 // a name the list format cannot hold (LF or CR)
  TemporaryInInput,                // a left-over temporary file met in the input tree
  ChecksumError,                   // verification: CRC differs
  FileMissing,                     // verification: listed file absent
  FileUnlisted,                    // verification: file no list mentions
  ListDamaged,                     // verification: empty, short, oversized or corrupted list
  NoList,                          // verification: a folder with files but no list, or no list
  MhlMismatch,                     // a file whose hash differs from its ASC MHL record
  MhlFileMissing,                  // a file an ASC MHL history records that is not there
  MhlUnrecorded,                   // a file no ASC MHL generation records
  MhlDamaged,                      // an ASC MHL history that cannot be read whole
  // A file or folder not written because its name differs only in letter case from another's
  // and the output folder cannot tell them apart. Work left undone, though after FirstFinding:
  // the kinds keep the numbers shard records hold them under.
  CaseTwinLeftOut,
  Count
};
constexpr std::size_t kProblemKindCount = static_cast<std::size_t>(ProblemKind::Count);

struct ShardScope;    // engine/shard.h
struct FileOutcomes;  // engine/shard.h

struct JobState : JobSettings {
  std::function<void()> OnPhaseEnd;
  // A shard of a planned job processes only the folders of its scope (nullptr: the whole
  // tree), and notes the ASC MHL hash of each file it writes in Outcomes (nullptr: nowhere).
  // Both are set before the job thread starts and outlive it.
  const ShardScope* Scope = nullptr;
  FileOutcomes* Outcomes = nullptr;
  tamzel::PromptQueue* PromptQueue = nullptr;
  std::atomic<bool> Finished{false};
  // Wakes a front end waiting in waitForJobEvent (the job finished, a prompt was queued).
  std::mutex EventLock;
  std::condition_variable Event;
  std::atomic<bool> Abort{false};
  std::atomic<bool> Pause{false};
  int64_t EndTime = 0;  // steady-clock nanoseconds
  IssueLog* Issues = nullptr;
  std::atomic<bool> EnumerationDone{false};
  std::atomic<uint32_t> FilesTotal{0};
  std::atomic<uint32_t> FoldersProcessed{0};
  std::atomic<uint32_t> FilesProcessed{0};
  std::atomic<uint32_t> DngDispatched{0};
  std::atomic<uint32_t> DngCompressed{0};
  std::atomic<uint64_t> BytesBefore{0};
  std::atomic<uint64_t> BytesAfter{0};
  std::atomic<uint64_t> RecordBytes{0};      // restore records inside the written outputs
  std::atomic<uint32_t> DngRestored{0};      // restore job: originals given back byte for byte
  std::atomic<uint32_t> DngDecompressed{0};  // restore job: files without a record decompressed
  std::atomic<uint32_t> FilesSkipped{0};     // already in the output (Skip policy), not errors
  std::atomic<uint32_t> ErrorPrompts{0};
  std::atomic<uint32_t> FilesOk{0};
  std::atomic<uint32_t> ChecksumErrors{0};
  std::atomic<uint32_t> FilesMissing{0};
  std::atomic<uint32_t> FoldersWithoutLists{0};
  std::atomic<uint32_t> CorruptedLists{0};
  std::atomic<uint32_t> DngPassedThrough{0};  // DNG files written (or left in place) unchanged
  // Why they were (the reasons countPassedThrough was given), each with its number of files, for
  // the summary.
  mutable std::mutex PassReasonsLock;
  std::map<std::string, uint64_t> PassReasons;
  std::atomic<uint32_t> FilesCopied{0};  // other files copied
  std::atomic<uint32_t> FilesListed{0};  // entries in the checksum lists written
  std::atomic<uint32_t> ListsWritten{0};
  std::atomic<uint32_t> FilesUnlisted{0};     // verification: files no list mentions
  std::atomic<uint32_t> MhlGeneration{0};     // the ASC MHL generation the job wrote (0: none)
  std::atomic<uint32_t> MhlFilesRecorded{0};  // files it records
  std::atomic<uint32_t> MhlHistories{0};      // verification: ASC MHL histories checked
  std::atomic<uint32_t> MhlFilesVerified{0};  // verification: files matching their ASC MHL record
  std::atomic<uint32_t> Problems[kProblemKindCount] = {};
  std::atomic<bool> ErrorLogNotSaved{false};  // the issue log could not be written at the end
  std::atomic<bool> WasPaused{false};         // set on the UI thread, read by the phase-end summary
  std::atomic<int64_t> StartTime{0};          // steady-clock nanoseconds
  // The job report (WriteReport): where it goes (set by the front end after resetJobState;
  // empty: the output folder's top, or the user data folder for a verification), the rows the
  // engine threads collect while the job runs (owned by the job thread), and, once Finished is
  // set, where it was written or why it was not.
  std::string ReportFile;
  // A verification's report without a file named goes here (a folder ending in "/") instead of
  // the user data folder (set by the front end after resetJobState; empty: the user data folder).
  std::string ReportFolder;
  ReportCollector* Report = nullptr;
  // Set by a caller that keeps the job's rows itself (before the job thread starts; it outlives
  // the job): the rows are collected there, whatever WriteReport says, and no report file is
  // written.
  ReportCollector* ReportRowsOnly = nullptr;
  std::string ReportWritten;
  // A line the final summary shows after the report's: where the error log went when its usual
  // place lay inside the job's folders (set by the front end after resetJobState).
  std::string ErrorLogNote;
  std::string ReportError;
  // Progress by size, for a bar, speeds and an estimate of the time left. BytesTotal is the
  // size of the files the counting pass found (0 during a verification pass, whose files are
  // the output's); BytesDone grows by each file's size once the walker (or the verification)
  // is done with it; FramesDone counts DNG frames finished (written, passed through or left
  // in place).
  std::atomic<uint64_t> BytesTotal{0};
  std::atomic<uint64_t> BytesDone{0};
  std::atomic<uint32_t> FramesDone{0};

  // The processing summary is built on the job thread while a front end may look at it, so
  // it is handed over under a lock.
  void setSummary(std::string text);
  std::string summary() const;
  bool hasSummary() const;
  void clearSummary();

  // A failure that ended the job by itself (a buffer that could not be allocated, a thread that
  // could not be started): a one-line text for the front end, empty when there was none. The
  // first failure recorded is kept. Set on an engine thread, read by the front end.
  void setFatalError(std::string text);
  std::string fatalError() const;
  bool hasFatalError() const;
  void clearFatalError();

  // The input file the walker (or the verification) has taken up last; empty before the first.
  void setCurrentFile(const char* path);
  std::string currentFile() const;

  // Guards Issues: problems are recorded by the job thread, the workers and the writer.
  std::mutex IssuesLock;

 private:
  mutable std::mutex summaryLock_;
  std::string summary_;
  std::string fatalError_;
  std::string currentFile_;
};

// Records `message` as the job's fatal error and sets Abort (clearing Pause), so every engine
// thread leaves at its next checkpoint.
void failJob(JobState& state, const char* message);

// The process-wide pointer through which engine code reaches the job's state; set by the job
// thread as its first action.
extern JobState* TheJobState;

int64_t steadyNowNs();

// Sets the progress counters (FoldersProcessed onwards) to zero. The problem counts are kept:
// they belong to the whole job, processing and verification pass alike.
void clearJobCounters(JobState& state);

// Counts a DNG file passed through (or left in place) unchanged and the reason it was, which the
// summary names. Any engine thread.
void countPassedThrough(JobState& state, const std::string& reason);
// Adds a file passed through for `reason` to the summary's counts by reason (one line each, as
// in the error log; at most 64 of them, any further reason counted under "other reasons").
void tallyPassReason(std::map<std::string, uint64_t>& reasons, const std::string& reason);

// `text` as one line of UTF-8 whatever the names in it hold, safe to print on a terminal: a line
// feed written \n, a carriage return \r, a backslash \\, any other control character but TAB
// (ESC, BEL, DEL, a C1 control in UTF-8) \xHH for each of its bytes, and so is each byte that is
// not part of a UTF-8 character (the form of the issue log and of the dry run's lines).
// Defined with the report's other escapes.
std::string oneLineText(std::string_view text);

// Records a problem: counts it under `kind` and appends `text` (as oneLineText gives it) to the
// issue log. Any engine thread.
void reportProblem(JobState& state, ProblemKind kind, const std::string& text);

uint32_t problemCount(const JobState& state, ProblemKind kind);
// All problems of the job.
uint32_t totalProblems(const JobState& state);
// Problems that mean work was left undone (kinds before FirstFinding, and CaseTwinLeftOut).
uint32_t incompleteProblems(const JobState& state);

// The job's ending, for the exit code and the last line of the summary: Done (0) only when
// nothing went wrong; Problems (1) when files were found wrong; Incomplete (2) when the job was
// aborted or anything was skipped or not written.
enum class JobEnding : uint8_t { Done = 0, Problems = 1, Incomplete = 2 };
JobEnding jobEnding(const JobState& state);

// Resets the record for a new job (flags, counters, a fresh prompt queue, the issue log emptied
// or created with `errorLogPath` when the job verifies, summary cleared). `settings` are the
// switches read from the front end; InPlace is cleared (the caller sets it after confirmation)
// and VerificationPass is forced off without GenerateChecks.
void resetJobState(JobState& state, const JobSettings& settings, bool verifyOnly,
                   tamzel::PromptQueue*& queueSlot, IssueLog*& issueLogSlot,
                   const char* errorLogPath, std::function<void()> onPhaseEnd);

// Asked by an engine thread: posts a prompt for `path` with the current errno and blocks until
// the user answers. Counts ErrorPrompts.
PromptAnswer askUser(const char* path, PromptKind kind);
// The same with an explicit error number (e.g. ENAMETOOLONG for a path that does not fit).
PromptAnswer askUser(const char* path, PromptKind kind, int errorCode);
// The same with a text of the program's own in place of the system's error text.
PromptAnswer askUserAbout(const char* path, PromptKind kind, const std::string& detail);

// Called by the front end's UI thread while a job runs: answers every queued prompt. `show` is
// called for each prompt unless Abort is already set (then the answer is Abort without asking).
// An Abort answer sets Abort and clears Pause.
void answerPrompts(JobState& state, const std::function<PromptAnswer(const ErrorPrompt&)>& show);

// The job thread's last act: sets Finished and wakes a front end waiting in waitForJobEvent.
void markFinished(JobState& state);
// A front end's pause between two looks at its job: returns true as soon as the job has
// finished or a prompt waits for an answer (at once when either is so already), false when
// `most` has passed without either.
bool waitForJobEvent(JobState& state, std::chrono::milliseconds most);

// Issue log operations. Every job keeps one; it is saved as the error log at the job end.
void appendIssue(IssueLog& log, const char* text);
void resetIssueLog(IssueLog& log);
// Writes the log to its path, complete or not at all. False when it could not be written.
bool saveIssueLog(const IssueLog& log);

}  // namespace tamzel

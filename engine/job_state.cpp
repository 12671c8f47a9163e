// The shared job record, the prompt channel between engine threads and the front end, and the
// issue log of a verification.
#include "engine/job_state.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/pipeline.h"
#include "engine/summary.h"

namespace tamzel {

// Read by ask: while it is null, or the state it points to has no prompt queue, every question an
// engine thread asks is answered Abort without reaching a front end.
JobState* TheJobState = nullptr;

// Nanoseconds from the steady clock's own epoch, so only differences between two readings mean
// anything; EndTime and StartTime hold values of this clock.
int64_t steadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// ---------------------------------------------------------------------------------------------
// Summary and fatal error hand-over

void JobState::setSummary(std::string text) {
  // One mutex guards the summary, the fatal error and the current file alike; each getter returns
  // a copy, so a front end never holds a reference into a string the job thread is replacing.
  std::lock_guard<std::mutex> guard(summaryLock_);
  summary_ = std::move(text);
}

std::string JobState::summary() const {
  std::lock_guard<std::mutex> guard(summaryLock_);
  return summary_;
}

bool JobState::hasSummary() const {
  std::lock_guard<std::mutex> guard(summaryLock_);
  return !summary_.empty();
}

void JobState::clearSummary() {
  std::lock_guard<std::mutex> guard(summaryLock_);
  summary_.clear();
}

void JobState::setFatalError(std::string text) {
  std::lock_guard<std::mutex> guard(summaryLock_);
  if (fatalError_.empty()) fatalError_ = std::move(text);  // the first cause is the one to show
}

std::string JobState::fatalError() const {
  std::lock_guard<std::mutex> guard(summaryLock_);
  return fatalError_;
}

bool JobState::hasFatalError() const {
  std::lock_guard<std::mutex> guard(summaryLock_);
  return !fatalError_.empty();
}

void JobState::clearFatalError() {
  std::lock_guard<std::mutex> guard(summaryLock_);
  fatalError_.clear();
}

void JobState::setCurrentFile(const char* path) {
  std::lock_guard<std::mutex> guard(summaryLock_);
  // `path` must be a NUL-terminated string; clearJobCounters passes "" to empty it.
  currentFile_.assign(path);
}

std::string JobState::currentFile() const {
  std::lock_guard<std::mutex> guard(summaryLock_);
  return currentFile_;
}

void failJob(JobState& state, const char* message) {
  // The cause is stored before Abort is set, so a thread that sees Abort can already read it;
  // Pause is cleared so a paused job does not sit waiting with Abort set.
  state.setFatalError(message);
  state.Abort.exchange(true);
  state.Pause.exchange(false);
}

// ---------------------------------------------------------------------------------------------
// Prompt queue

namespace {

// After the event is there: a waiter that tested for it under the lock and has not begun to
// wait yet cannot miss the notification.
void announceEvent(JobState& state) {
  { std::lock_guard<std::mutex> handshake(state.EventLock); }
  state.Event.notify_all();
}

// strerror_r comes in two flavours (XSI returns int, GNU returns char*); both end up here.
[[maybe_unused]] const char* errorTextResult(int result, char* buffer) {
  // The XSI form returns 0 when it filled the buffer; any other result gives a fixed text rather
  // than a buffer that may hold nothing.
  return result == 0 ? buffer : "Unknown error";
}
[[maybe_unused]] const char* errorTextResult(const char* result, char*) {
  return result;
}

}  // namespace

void PromptQueue::push(ErrorPrompt* prompt) {
  std::lock_guard<std::mutex> guard(lock);
  prompts.push_back(prompt);
}

ErrorPrompt* PromptQueue::pop() {
  std::lock_guard<std::mutex> guard(lock);
  ErrorPrompt* front = nullptr;
  if (!prompts.empty()) {
    front = prompts.front();
    prompts.pop_front();
  }
  return front;
}

bool PromptQueue::empty() {
  std::lock_guard<std::mutex> guard(lock);
  return prompts.empty();
}

PromptAnswer askUser(const char* path, PromptKind kind) {
  // errno is read at the call, so this must come before anything else that could change it.
  return askUser(path, kind, errno);
}

namespace {

PromptAnswer ask(const char* path, PromptKind kind, int errorCode, const char* described) {
  JobState* state = TheJobState;
  if (state == nullptr || state->PromptQueue == nullptr) return PromptAnswer::Abort;
  ErrorPrompt prompt;
  // The text is copied into the prompt's own buffer, truncated to kErrorTextSize - 1 bytes, so
  // `message` stays valid for as long as the prompt does.
  std::snprintf(prompt.text, sizeof prompt.text, "%s", described);
  prompt.path = path;
  prompt.message = prompt.text;
  prompt.errorCode = errorCode;
  prompt.kind = kind;
  // 7 is Retry (1) | Abort (2) | Skip (4), the PromptAnswer values.
  prompt.choices = 7;
  prompt.answer = PromptAnswer::NoAnswer;
  // The queue holds a pointer into this stack frame; ask does not return until the answer is set,
  // so the pointer stays good while answerPrompts uses it.
  state->PromptQueue->push(&prompt);
  // Counted once queued: whoever sees the count can find the prompt in the queue.
  state->ErrorPrompts.fetch_add(1);
  announceEvent(*state);
  std::unique_lock<std::mutex> guard(prompt.lock);
  // The predicate covers an answer set before this thread begins to wait, and spurious wakeups;
  // answerPrompts sets the answer under the same prompt lock.
  prompt.answered.wait(guard, [&] { return prompt.answer != PromptAnswer::NoAnswer; });
  return prompt.answer;
}

}  // namespace

PromptAnswer askUser(const char* path, PromptKind kind, int errorCode) {
  char scratch[kErrorTextSize] = {};
  const char* described = errorTextResult(strerror_r(errorCode, scratch, sizeof scratch), scratch);
  return ask(path, kind, errorCode, described);
}

PromptAnswer askUserAbout(const char* path, PromptKind kind, const std::string& detail) {
  return ask(path, kind, 0, detail.c_str());
}

void answerPrompts(JobState& state, const std::function<PromptAnswer(const ErrorPrompt&)>& show) {
  // Without a queue no prompt can have been pushed, so there is nothing to answer.
  if (state.PromptQueue == nullptr) return;
  for (;;) {
    ErrorPrompt* prompt = state.PromptQueue->pop();
    if (prompt == nullptr) return;
    PromptAnswer answer = PromptAnswer::Abort;
    if (!state.Abort.load()) answer = show(*prompt);
    if (answer != PromptAnswer::Retry && answer != PromptAnswer::Skip &&
        answer != PromptAnswer::Abort)
      answer = PromptAnswer::Abort;  // a front end that cannot tell gives up the job
    // Notify while holding the lock: the asker must not return (and drop the prompt from its
    // stack) before the notification is complete.
    std::lock_guard<std::mutex> guard(prompt->lock);
    prompt->answer = answer;
    if (answer == PromptAnswer::Abort) {
      // The question that ended the job is named where its problems are.
      if (!state.Abort.exchange(true)) {
        std::string line = "Job aborted at: ";
        line += promptTitle(prompt->kind);
        line += ": ";
        if (prompt->path != nullptr) line += prompt->path;
        if (prompt->message != nullptr && *prompt->message != '\0') {
          line += " (";
          line += prompt->message;
          line += ")";
        }
        std::string issue = "\n";
        issue += oneLineText(line);
        std::lock_guard<std::mutex> issues(state.IssuesLock);
        if (state.Issues != nullptr) appendIssue(*state.Issues, issue.c_str());
      }
      state.Pause.exchange(false);
    }
    prompt->answered.notify_one();
  }
}

void markFinished(JobState& state) {
  // Finished is set before the handshake in announceEvent, so a waiter's predicate sees it once
  // woken.
  state.Finished.exchange(true);
  announceEvent(state);
}

bool waitForJobEvent(JobState& state, std::chrono::milliseconds most) {
  std::unique_lock<std::mutex> guard(state.EventLock);
  // With a predicate, wait_for returns at once when the job is already finished or a prompt
  // already waits, and returns the predicate's value when the time runs out.
  return state.Event.wait_for(guard, most, [&] {
    return state.Finished.load() || (state.PromptQueue != nullptr && !state.PromptQueue->empty());
  });
}

// ---------------------------------------------------------------------------------------------
// Issue log

constexpr uint32_t kIssueLogStep = 262144;

IssueLog::~IssueLog() {
  std::free(text);
}

void appendIssue(IssueLog& log, const char* message) {
  std::size_t add = std::strlen(message);
  // The + 1 is the terminating NUL. Example: length 262000 and a 200-byte message need 262201,
  // above 262144, so the loop grows the capacity to 524288.
  std::size_t needed = static_cast<std::size_t>(log.length) + add + 1;
  if (log.text == nullptr) {
    log.text = static_cast<char*>(std::malloc(kIssueLogStep));
    if (log.text == nullptr) return;
    log.capacity = kIssueLogStep;
    log.length = 0;
    log.text[0] = '\0';
  }
  if (log.capacity < needed) {
    // Messages are at most a few thousand bytes, but grow until it fits all the same.
    std::size_t capacity = log.capacity;
    while (capacity < needed) capacity += kIssueLogStep;
    // capacity is held in 32 bits; a log that would pass UINT32_MAX drops the message instead.
    if (capacity > UINT32_MAX) return;
    char* grown = static_cast<char*>(std::realloc(log.text, capacity));
    if (grown == nullptr) return;  // the issue is lost, the log stays consistent
    log.text = grown;
    log.capacity = static_cast<uint32_t>(capacity);
  }
  // The NUL is copied too, so text always ends in one and can be written out as a C string.
  std::memcpy(log.text + log.length, message, add + 1);
  log.length += static_cast<uint32_t>(add);
  // count is the number of messages appended, not of lines: a message may hold several line feeds.
  log.count += 1;
}

void resetIssueLog(IssueLog& log) {
  std::free(log.text);
  log.text = nullptr;
  log.capacity = 0;
  log.length = 0;
  log.count = 0;
}

bool saveIssueLog(const IssueLog& log) {
  // An empty path means no error log was asked for; that counts as saved.
  if (log.path[0] == '\0') return true;
  // Written without questions: the job is over, and a log that cannot be saved is reported.
  return writeWholeFile(log.path,
                        reinterpret_cast<const uint8_t*>(log.text != nullptr ? log.text : ""),
                        log.length, nullptr, false) != WriteOutcome::Skipped;
}

// ---------------------------------------------------------------------------------------------
// Reset for a new job

void clearJobCounters(JobState& state) {
  state.FoldersProcessed.store(0);
  state.FilesProcessed.store(0);
  state.DngDispatched.store(0);
  state.DngCompressed.store(0);
  state.BytesBefore.store(0);
  state.BytesAfter.store(0);
  state.RecordBytes.store(0);
  state.DngRestored.store(0);
  state.DngDecompressed.store(0);
  state.FilesSkipped.store(0);
  state.ErrorPrompts.store(0);
  state.FilesOk.store(0);
  state.ChecksumErrors.store(0);
  state.FilesMissing.store(0);
  state.FoldersWithoutLists.store(0);
  state.CorruptedLists.store(0);
  state.DngPassedThrough.store(0);
  {
    std::lock_guard<std::mutex> guard(state.PassReasonsLock);
    state.PassReasons.clear();
  }
  state.FilesCopied.store(0);
  state.FilesListed.store(0);
  state.ListsWritten.store(0);
  state.FilesUnlisted.store(0);
  state.MhlGeneration.store(0);
  state.MhlFilesRecorded.store(0);
  state.MhlHistories.store(0);
  state.MhlFilesVerified.store(0);
  state.BytesDone.store(0);
  state.FramesDone.store(0);
  // Empties the current file under summaryLock_, like any other change to it.
  state.setCurrentFile("");
}

void tallyPassReason(std::map<std::string, uint64_t>& reasons, const std::string& reason) {
  // A reason holds numbers of its frame at most (a width, a tag's type): a few dozen distinct
  // ones in any job, but they are kept to a bound all the same.
  constexpr std::size_t kMaxReasons = 64;
  // Empty reasons are grouped under one name; the others are escaped as the issue log shows them.
  const std::string text = reason.empty() ? "no reason given" : oneLineText(reason);
  // A reason already in the map is always counted under its own name. Once 64 distinct reasons are
  // held, a new one goes to "other reasons", which is itself a key, so the map can reach 65
  // entries.
  if (reasons.size() < kMaxReasons || reasons.count(text) != 0) {
    ++reasons[text];
  } else {
    ++reasons["other reasons"];
  }
}

void countPassedThrough(JobState& state, const std::string& reason) {
  // The total is counted without the lock; only the map needs PassReasonsLock.
  state.DngPassedThrough.fetch_add(1);
  std::lock_guard<std::mutex> guard(state.PassReasonsLock);
  tallyPassReason(state.PassReasons, reason);
}

void reportProblem(JobState& state, ProblemKind kind, const std::string& text) {
  // The count is kept even when there is no issue log; only the line is lost.
  state.Problems[static_cast<std::size_t>(kind)].fetch_add(1);
  std::lock_guard<std::mutex> guard(state.IssuesLock);
  if (state.Issues == nullptr) return;
  std::string line = "\n";
  line += oneLineText(text);
  appendIssue(*state.Issues, line.c_str());
}

uint32_t problemCount(const JobState& state, ProblemKind kind) {
  return state.Problems[static_cast<std::size_t>(kind)].load();
}

uint32_t totalProblems(const JobState& state) {
  uint32_t total = 0;
  for (const auto& count : state.Problems) total += count.load();
  return total;
}

uint32_t incompleteProblems(const JobState& state) {
  uint32_t total = 0;
  // Kinds 0 to 6 (SkippedAfterError to ErrorLogNotWritten). Example: one ListNotWritten and two
  // ChecksumError give 1 here and 3 in totalProblems, so the job ends Incomplete.
  for (std::size_t i = 0; i < static_cast<std::size_t>(ProblemKind::FirstFinding); ++i) {
    total += state.Problems[i].load();
  }
  return total + problemCount(state, ProblemKind::CaseTwinLeftOut);
}

JobEnding jobEnding(const JobState& state) {
  // An abort ends the job Incomplete even when no problem was counted.
  if (state.Abort.load() || incompleteProblems(state) != 0) return JobEnding::Incomplete;
  return totalProblems(state) != 0 ? JobEnding::Problems : JobEnding::Done;
}

void resetJobState(JobState& state, const JobSettings& settings, bool verifyOnly,
                   tamzel::PromptQueue*& queueSlot, IssueLog*& issueLogSlot,
                   const char* errorLogPath, std::function<void()> onPhaseEnd) {
  state.Finished.exchange(false);
  state.Pause.exchange(false);
  state.WasPaused = false;
  state.ErrorLogNotSaved = false;
  state.Abort.exchange(false);

  state.Recurse = settings.Recurse;
  state.SkipExisting = settings.SkipExisting;
  state.CopyAll = settings.CopyAll;
  state.PremiereCCCompat = settings.PremiereCCCompat;
  state.WidestCompatibility = settings.WidestCompatibility;
  state.GenerateChecks = settings.GenerateChecks;
  // A verification pass checks the lists the job writes, so without GenerateChecks it is switched
  // off.
  state.VerificationPass = settings.GenerateChecks ? settings.VerificationPass : 0;
  // Cleared whatever `settings` holds; the caller sets InPlace after the user confirms.
  state.InPlace = 0;
  state.VerifyOnly = verifyOnly ? 1 : 0;
  state.SelfCheck = settings.SelfCheck;
  state.Restorable = settings.Restorable;
  state.Restore = settings.Restore;
  state.AscMhl = settings.AscMhl;
  state.AscMhlHash = settings.AscMhlHash;
  state.SourceCheck = settings.SourceCheck;
  state.Workers = settings.Workers;
  state.WriteReport = settings.WriteReport;
  state.ReportFile.clear();
  state.ReportFolder.clear();
  state.Report = nullptr;
  state.ReportWritten.clear();
  state.ErrorLogNote.clear();
  state.ReportError.clear();

  // The previous queue is deleted here, so the previous job must have finished, with no engine
  // thread left to push to it, before a reset.
  delete queueSlot;
  queueSlot = new tamzel::PromptQueue();
  state.PromptQueue = queueSlot;

  clearJobCounters(state);
  // Unlike clearJobCounters, a reset for a new job empties the problem counts too.
  for (auto& count : state.Problems) count.store(0);
  state.EnumerationDone.store(false);
  state.FilesTotal.store(0);
  state.BytesTotal.store(0);

  state.OnPhaseEnd = std::move(onPhaseEnd);
  state.clearSummary();
  state.clearFatalError();

  // Every job keeps an issue log: processing problems are saved as well as verification ones.
  if (issueLogSlot == nullptr) issueLogSlot = new IssueLog();
  resetIssueLog(*issueLogSlot);
  // A null `errorLogPath` leaves the path empty, so saveIssueLog writes nothing. A longer path is
  // cut to 1023 bytes.
  std::snprintf(issueLogSlot->path, sizeof issueLogSlot->path, "%s",
                errorLogPath != nullptr ? errorLogPath : "");
  state.Issues = issueLogSlot;
}

}  // namespace tamzel

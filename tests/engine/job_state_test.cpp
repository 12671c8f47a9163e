// The prompt channel between engine threads and the front end, the job reset and the issue log.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "engine_test_support.h"

namespace tamzel {
namespace {

using enginetest::JobRecord;
using enginetest::TempTree;

// Each asker thread is started only after the shared prompt counter has reached its own number, so
// the three prompts are queued in the order of kinds; the callback below hands out answers in call
// order, and the test checks that each thread got back the answer given to its own prompt.
TEST(Prompts, AnswersReachTheAskingThreadsInPostingOrder) {
  JobRecord job{JobSettings{}};
  std::vector<PromptAnswer> got(3, PromptAnswer::NoAnswer);
  std::vector<std::thread> askers;
  const PromptKind kinds[3] = {PromptKind::OpenRead, PromptKind::Write, PromptKind::CreateFolder};
  for (int i = 0; i < 3; ++i) {
    // askUser blocks the asking thread until the prompt is answered; got[i] is written only by
    // thread i and is read only after the joins.
    askers.emplace_back([&, i] { got[i] = askUser("/some/path", kinds[i], ENOSPC); });
    // Wait until this prompt is queued so the posting order is known.
    while (job.state.ErrorPrompts.load() != static_cast<uint32_t>(i + 1)) std::this_thread::yield();
  }
  std::vector<PromptKind> shown;
  std::vector<int32_t> codes;
  std::vector<std::string> texts;
  const PromptAnswer answers[3] = {PromptAnswer::Retry, PromptAnswer::Skip, PromptAnswer::Retry};
  int next = 0;
  // answerPrompts is called until all three answers have been given, so the test does not depend
  // on how many queued prompts a single call handles.
  while (next < 3) {
    answerPrompts(job.state, [&](const ErrorPrompt& prompt) {
      shown.push_back(prompt.kind);
      codes.push_back(prompt.errorCode);
      texts.push_back(prompt.message);
      EXPECT_EQ(prompt.choices, 7);
      EXPECT_STREQ(prompt.path, "/some/path");
      return answers[next++];
    });
  }
  for (auto& t : askers) t.join();
  EXPECT_EQ(shown, (std::vector<PromptKind>{kinds[0], kinds[1], kinds[2]}));
  EXPECT_EQ(got, (std::vector<PromptAnswer>{answers[0], answers[1], answers[2]}));
  for (int32_t code : codes) EXPECT_EQ(code, ENOSPC);
  // The message carries the system text for the error code; all three codes are ENOSPC, so the
  // first text stands for the rest.
  EXPECT_EQ(texts[0], std::strerror(ENOSPC));
  EXPECT_FALSE(job.state.Abort.load());
}

TEST(Prompts, AbortAnswersEveryQueuedAndLaterPromptWithoutShowingIt) {
  JobRecord job{JobSettings{}};
  // Pause is set first so that the end of the test can check that an Abort answer clears it.
  job.state.Pause.store(true);
  std::vector<PromptAnswer> got(3, PromptAnswer::NoAnswer);
  std::vector<std::thread> askers;
  for (int i = 0; i < 2; ++i) {
    askers.emplace_back([&, i] { got[i] = askUser("/p", PromptKind::OpenWrite); });
  }
  while (job.state.ErrorPrompts.load() != 2) std::this_thread::yield();
  int shown = 0;
  // Only the first prompt reaches the callback: once it is answered Abort, the second queued
  // prompt is answered Abort without being shown, so shown stays at 1.
  while (!job.state.PromptQueue->empty() || shown == 0) {
    answerPrompts(job.state, [&](const ErrorPrompt&) {
      ++shown;
      return PromptAnswer::Abort;
    });
  }
  // A prompt posted after the abort is also answered Abort, so the Retry callback below is never
  // called; the counter still reaches 3.
  askers.emplace_back([&] { got[2] = askUser("/p", PromptKind::Write); });
  while (job.state.ErrorPrompts.load() != 3) std::this_thread::yield();
  while (!job.state.PromptQueue->empty()) {
    answerPrompts(job.state, [&](const ErrorPrompt&) {
      ++shown;
      return PromptAnswer::Retry;
    });
  }
  for (auto& t : askers) t.join();
  EXPECT_EQ(shown, 1);
  EXPECT_EQ(got, (std::vector<PromptAnswer>(3, PromptAnswer::Abort)));
  EXPECT_TRUE(job.state.Abort.load());
  EXPECT_FALSE(job.state.Pause.load());
  EXPECT_EQ(job.state.ErrorPrompts.load(), 3u);
}

// A front end pauses between looks at its job (progress, Ctrl-C) but must not sleep through
// the job's end or a question: either wakes it, also when it came before the pause began. The
// pause is far longer than a wake-up takes: a wait that ran its full length slept through the
// event.
TEST(JobEvents, TheEndOfTheJobOrAPromptWakesAFrontEndAtOnce) {
  // A wait that returns well before 30 s shows that the event woke the front end and did not time
  // out.
  constexpr std::chrono::seconds kLongPause{30};
  enum class Event { Finish, Prompt };
  struct Case {
    const char* what;
    Event event;
    bool beforeTheWait;
  };
  const Case cases[] = {
      {"the job finishes while the front end waits", Event::Finish, false},
      {"the job had finished before the wait", Event::Finish, true},
      {"a prompt is asked while the front end waits", Event::Prompt, false},
      {"a prompt was waiting before the wait", Event::Prompt, true},
  };
  for (const Case& c : cases) {
    JobRecord job{JobSettings{}};
    std::thread asker;
    auto happen = [&] {
      if (c.event == Event::Finish) {
        markFinished(job.state);
      } else {
        asker = std::thread([] { askUser("/some/path", PromptKind::OpenRead, EIO); });
      }
    };
    if (c.beforeTheWait) {
      happen();
      // The test waits until the prompt has been counted, so in this case the wait surely begins
      // after the prompt was posted.
      if (c.event == Event::Prompt) {
        while (job.state.ErrorPrompts.load() == 0) std::this_thread::yield();
      }
    }
    std::thread later;
    if (!c.beforeTheWait)
      later = std::thread([&] {
        // The 20 ms delay gives waitForJobEvent time to start waiting before the event happens.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        happen();
      });
    const auto since = std::chrono::steady_clock::now();
    EXPECT_TRUE(waitForJobEvent(job.state, kLongPause)) << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - since, kLongPause) << c.what;
    if (later.joinable()) later.join();
    EXPECT_EQ(job.state.Finished.load(), c.event == Event::Finish) << c.what;
    if (c.event == Event::Prompt) {
      // The asker stays blocked until its prompt is answered; Skip releases it, so the join
      // returns.
      answerPrompts(job.state, [](const ErrorPrompt&) { return PromptAnswer::Skip; });
      asker.join();
    }
  }
}

TEST(JobReset, ClearsEverythingAndReusesTheIssueLog) {
  JobSettings settings;
  settings.GenerateChecks = 0;
  settings.VerificationPass = 1;  // forced off without checksums
  JobRecord job{settings, false, "/tmp/x.log"};
  EXPECT_EQ(job.state.VerificationPass, 0);
  ASSERT_NE(job.issues, nullptr);  // every job keeps one: processing problems are logged too
  EXPECT_STREQ(job.issues->path, "/tmp/x.log");

  job.state.FilesProcessed.store(5);
  job.state.Abort.store(true);
  job.state.setSummary("old");
  job.state.setFatalError("boom");
  IssueLog* first = nullptr;
  // With a null log pointer, the reset creates a log and stores it in first; the third argument
  // true turns this into a verify-only job, which is checked below.
  resetJobState(job.state, settings, true, job.queue, first, "/tmp/x.log", nullptr);
  ASSERT_NE(first, nullptr);
  appendIssue(*first, "\nMissing file: a");
  IssueLog* reused = first;
  // Given an existing log, the reset keeps the same object, empties it and gives it the new path;
  // the caller still owns the log and deletes it at the end.
  resetJobState(job.state, settings, true, job.queue, reused, "/tmp/other.log", nullptr);
  EXPECT_EQ(reused, first);
  EXPECT_EQ(reused->count, 0u);
  EXPECT_STREQ(reused->path, "/tmp/other.log");  // each job names its own log
  EXPECT_EQ(job.state.FilesProcessed.load(), 0u);
  EXPECT_FALSE(job.state.Abort.load());
  EXPECT_FALSE(job.state.hasSummary());
  EXPECT_FALSE(job.state.hasFatalError());
  EXPECT_EQ(job.state.VerifyOnly, 1);
  EXPECT_EQ(job.state.Issues, first);
  delete first;
}

TEST(JobReset, TakesTheSwitchesOfEachKindOfJob) {
  struct Case {
    uint8_t selfCheck, restorable, restore;
  };
  // Each switch takes both 0 and 1 across the cases, and every pair of switches differs in at
  // least one case, so two fields swapped in the reset would fail a check.
  const Case cases[] = {{1, 1, 0}, {0, 0, 0}, {1, 0, 1}, {0, 1, 1}};
  for (const Case& c : cases) {
    JobSettings settings;
    settings.SelfCheck = c.selfCheck;
    settings.Restorable = c.restorable;
    settings.Restore = c.restore;
    JobRecord job{settings, false, "/tmp/x.log"};
    EXPECT_EQ(job.state.SelfCheck, c.selfCheck);
    EXPECT_EQ(job.state.Restorable, c.restorable);
    EXPECT_EQ(job.state.Restore, c.restore);
  }
  EXPECT_EQ(JobSettings{}.Restorable, 1);  // originals restorable unless the user says no
  EXPECT_EQ(JobSettings{}.Restore, 0);
}

TEST(IssueLog, GrowsPastItsFirstBlockAndSavesExactlyItsText) {
  TempTree tree;
  IssueLog log;
  // The path is copied into the log's fixed buffer; snprintf cuts off a path that is too long
  // instead of overrunning the buffer.
  std::snprintf(log.path, sizeof log.path, "%s", (tree / "TamzelError.log").c_str());
  std::string expected;
  // Each message is 17 + 3000 = 3017 bytes, so 100 of them make 301,700 bytes, past 262,144.
  std::string message = "\nChecksum error: " + std::string(3000, 'x');
  for (int i = 0; i < 100; ++i) {  // 300 KB: beyond the first 256 KiB block
    appendIssue(log, message.c_str());
    expected += message;
  }
  EXPECT_EQ(log.count, 100u);
  EXPECT_EQ(log.length, expected.size());
  // The capacity leaves room for a terminating zero after the text.
  EXPECT_GE(log.capacity, log.length + 1);
  saveIssueLog(log);
  EXPECT_EQ(enginetest::readText(log.path), expected);

  // After the reset, the text buffer is gone and the count is zero; saving still creates the file,
  // with nothing in it.
  resetIssueLog(log);
  EXPECT_EQ(log.count, 0u);
  EXPECT_EQ(log.text, nullptr);
  saveIssueLog(log);  // a verification without issues leaves an empty file
  EXPECT_TRUE(enginetest::exists(log.path));
  EXPECT_EQ(enginetest::readText(log.path), "");
}

}  // namespace
}  // namespace tamzel

// The lock of a shard, through each way it can be put in place (a hard link, a rename that never
// replaces, an exclusive create written after: engine/shard.h), forced one by one on the test's
// own file system: two runs taking it at once, free or stale, never both win; a lock in place is
// whole where it is linked or renamed into place; a lock that is not whole is held while it may
// be being written and named to the user, never taken, once it is old.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "engine/shard.h"
#include "platform/platform.h"
#include "support/decoders.h"
#include "support/e2e_helpers.h"

namespace tamzel {
namespace {

namespace fs = std::filesystem;

const char* placementName(LockPlacement placement) {
  switch (placement) {
    case LockPlacement::Link:
      return "Link";
    case LockPlacement::Rename:
      return "Rename";
    case LockPlacement::Create:
      break;
  }
  return "Create";
}

int64_t nowSeconds() {
  return static_cast<int64_t>(std::time(nullptr));
}

void writeLockFile(const std::string& path, const std::string& text, int64_t changed) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
  struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(changed), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

std::string staleLockText(int64_t now) {
  return "host farm-node-7\npid 4242\nstarted " + std::to_string(now - 800) + "\nrefreshed " +
         std::to_string(now - kShardLockStaleSeconds - 60) + "\ntoken 0123456789abcdef\n";
}

struct Taking {
  LockOutcome outcome = LockOutcome::Failed;
  ShardLock mine, holder;
  std::string error;
};

// Two runs take shard 0's lock of `output` at the same moment.
std::vector<Taking> takeAtOnce(const std::string& output, int64_t now) {
  std::vector<Taking> takings(2);
  std::latch start(2);
  std::vector<std::thread> threads;
  for (Taking& taking : takings) {
    threads.emplace_back([&taking, &start, &output, now] {
      start.arrive_and_wait();
      taking.outcome = acquireShardLock(output, 0, now, taking.mine, taking.holder, taking.error);
    });
  }
  for (std::thread& thread : threads) thread.join();
  return takings;
}

// Of two runs, one won with `won` and the other was held off; the lock in place, alone in its
// folder, is the winner's. The winner.
const Taking& expectOneWon(const std::vector<Taking>& takings, LockOutcome won,
                           const std::string& output) {
  const bool firstWon = takings[0].outcome == won;
  const Taking& winner = takings[firstWon ? 0 : 1];
  const Taking& loser = takings[firstWon ? 1 : 0];
  EXPECT_EQ(winner.outcome, won) << winner.error;
  EXPECT_EQ(loser.outcome, LockOutcome::Held) << loser.error;
  // The loser saw the winner's lock (or takeover mark), or one not whole yet.
  if (loser.holder.whole) {
    EXPECT_EQ(loser.holder.token, winner.mine.token);
  }
  ShardLock inPlace;
  EXPECT_TRUE(readShardLock(output + ".tamzel-shards/shard-0000.lock", inPlace));
  EXPECT_EQ(inPlace.token, winner.mine.token);
  EXPECT_EQ(
      std::distance(fs::directory_iterator(output + ".tamzel-shards"), fs::directory_iterator()),
      1);
  return winner;
}

class ShardLockPlacement : public ::testing::TestWithParam<LockPlacement> {
 protected:
  void SetUp() override { setShardLockPlacementForTesting(GetParam()); }
  void TearDown() override { setShardLockPlacementForTesting(LockPlacement::Link); }

  testing::TempDir temp;
  const std::string output = temp.path() + "/out/";
  const std::string lockPath = output + ".tamzel-shards/shard-0000.lock";
};

TEST_P(ShardLockPlacement, TwoRunsTakingAFreeLockAtOnceOneWins) {
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    fs::remove_all(output);
    fs::create_directories(output);
    const std::vector<Taking> takings = takeAtOnce(output, nowSeconds());
    const Taking& winner = expectOneWon(takings, LockOutcome::Taken, output);
    EXPECT_EQ(winner.mine.placement, GetParam()) << placementName(winner.mine.placement);
  }
}

TEST_P(ShardLockPlacement, TwoRunsTakingOverAStaleLockAtOnceOneWins) {
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    fs::remove_all(output);
    const int64_t now = nowSeconds();
    writeLockFile(lockPath, staleLockText(now), now - kShardLockStaleSeconds - 60);
    const std::vector<Taking> takings = takeAtOnce(output, now);
    const Taking& winner = expectOneWon(takings, LockOutcome::TakenOver, output);
    EXPECT_EQ(winner.holder.host, "farm-node-7");
  }
}

TEST_P(ShardLockPlacement, AReaderFindsTheLockAbsentWholeOrHeldNeverFree) {
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    fs::remove_all(output);
    fs::create_directories(output);
    std::atomic<bool> done{false};
    std::vector<std::string> seen;  // the texts the reader found at the lock's name
    std::thread reader([&] {
      while (!done.load()) {
        std::ifstream in(lockPath, std::ios::binary);
        if (in) seen.push_back(std::string(std::istreambuf_iterator<char>(in), {}));
      }
    });
    ShardLock mine, holder;
    std::string error;
    EXPECT_EQ(acquireShardLock(output, 0, nowSeconds(), mine, holder, error), LockOutcome::Taken)
        << error;
    done.store(true);
    reader.join();
    // A linked or renamed lock appears whole; a created one may be seen before it is written,
    // and whatever is seen of it then is not taken for a lock.
    for (const std::string& text : seen) {
      if (GetParam() != LockPlacement::Create) {
        EXPECT_EQ(text, formatShardLock(mine));
      } else if (text != formatShardLock(mine)) {
        writeLockFile(output + "seen.lock", text, nowSeconds());
        ShardLock partial;
        EXPECT_FALSE(readShardLock(output + "seen.lock", partial)) << text;
      }
    }
    releaseShardLock(mine);
    EXPECT_FALSE(fs::exists(lockPath));
  }
}

TEST_P(ShardLockPlacement, ALockNotWholeIsHeldWhileFreshAndStuckOnceOld) {
  const int64_t now = nowSeconds();
  const std::string whole = staleLockText(now);
  struct Case {
    const char* what;
    std::string file;  // relative to the shards' folder
    std::string text;
    int64_t changed;
    LockOutcome outcome;
  };
  const std::vector<Case> cases = {
      {"empty, just created", "shard-0000.lock", "", now, LockOutcome::Held},
      {"cut short in its token, just written", "shard-0000.lock", whole.substr(0, whole.size() - 5),
       now, LockOutcome::Held},
      {"without its last newline", "shard-0000.lock", whole.substr(0, whole.size() - 1), now,
       LockOutcome::Held},
      {"empty, nine minutes old", "shard-0000.lock", "", now - 540, LockOutcome::Held},
      {"empty, eleven minutes old", "shard-0000.lock", "", now - 660, LockOutcome::Stuck},
      {"cut short, eleven minutes old", "shard-0000.lock", whole.substr(0, 20), now - 660,
       LockOutcome::Stuck},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(output);
    const std::string path = output + ".tamzel-shards/" + c.file;
    writeLockFile(path, c.text, c.changed);
    ShardLock mine, holder;
    std::string error;
    EXPECT_EQ(acquireShardLock(output, 0, now, mine, holder, error), c.outcome) << error;
    EXPECT_FALSE(holder.whole);
    EXPECT_EQ(holder.path, path);
    EXPECT_EQ(holder.refreshed, c.changed);
    EXPECT_EQ(testing::readText(path), c.text) << "the lock in the way stays as it was";
  }
}

TEST_P(ShardLockPlacement, ATakeoverLeftPartWayHoldsTheStaleLockThenIsStuck) {
  const int64_t now = nowSeconds();
  const std::string mark = output + ".tamzel-shards/shard-0000.takeover";
  struct Case {
    const char* what;
    std::string text;
    int64_t changed;
    LockOutcome outcome;
  };
  const std::vector<Case> cases = {
      {"a mark being written", "", now, LockOutcome::Held},
      {"a mark of a run taking over now",
       "host farm-node-8\npid 7\nstarted " + std::to_string(now) + "\nrefreshed " +
           std::to_string(now) + "\ntoken fedcba9876543210\n",
       now, LockOutcome::Held},
      {"a mark left eleven minutes ago", "", now - 660, LockOutcome::Stuck},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(output);
    writeLockFile(lockPath, staleLockText(now), now - 700);
    writeLockFile(mark, c.text, c.changed);
    ShardLock mine, holder;
    std::string error;
    EXPECT_EQ(acquireShardLock(output, 0, now, mine, holder, error), c.outcome) << error;
    EXPECT_EQ(holder.path, mark);
    EXPECT_EQ(testing::readText(lockPath), staleLockText(now)) << "the stale lock stays";
    EXPECT_EQ(testing::readText(mark), c.text);
  }
}

// A child process held until `release`, then ended; `reap` waits for it (else it stays a zombie).
struct Child {
  pid_t pid = -1;
  uint64_t started = 0;
  int release = -1;
  Child() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      char byte;
      ::close(fds[1]);
      (void)!::read(fds[0], &byte, 1);
      ::_exit(0);
    }
    ::close(fds[0]);
    release = fds[1];
    platform::probeProcess(pid, started);
  }
  void end(bool reap) {
    ::close(release);
    release = -1;
    if (reap) {
      ::waitpid(pid, nullptr, 0);
      pid = -1;
      return;
    }
    uint64_t ignored;  // until it is a zombie
    for (int i = 0;
         i < 500 && platform::probeProcess(pid, ignored) == platform::ProcessState::Running; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~Child() {
    if (release >= 0) ::close(release);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
};

// A lock refreshed just now is taken over at once when it was taken on this machine by a process
// that is no longer running (killed, crashed), and only then: not when the process runs, not for
// another machine's or another process space's lock, not for a lock that cannot tell.
TEST(ShardLockOfAProcess, IsTakenOverAtOnceOnlyWhenItsProcessOnThisMachineIsGone) {
  const int64_t now = nowSeconds();
  const std::string here = platform::processSpace();
  ASSERT_FALSE(here.empty());
  uint64_t ownStart = 0;
  ASSERT_EQ(platform::probeProcess(::getpid(), ownStart), platform::ProcessState::Running);
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  enum class Ended { Running, Reaped, Zombie };
  struct Case {
    const char* what;
    Ended ended;  // a child's state (Running: this test's own process)
    bool thisHost;
    std::string space;  // "" leaves the lines out
    int64_t startShift;
    LockOutcome outcome;
  };
  const std::vector<Case> cases = {
      {"its process ended and was reaped", Ended::Reaped, true, here, 0, LockOutcome::TakenOver},
      {"its process ended, not reaped yet", Ended::Zombie, true, here, 0, LockOutcome::TakenOver},
      {"its number now a later process's", Ended::Running, true, here, 1, LockOutcome::TakenOver},
      {"its process running", Ended::Running, true, here, 0, LockOutcome::Held},
      {"another machine's", Ended::Reaped, false, here, 0, LockOutcome::Held},
      {"another process space's", Ended::Reaped, true, here + "x", 0, LockOutcome::Held},
      {"without its process space", Ended::Reaped, true, "", 0, LockOutcome::Held},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir temp;
    const std::string output = temp.path() + "/out/";
    Child child;
    ASSERT_GT(child.pid, 0);
    ASSERT_NE(child.started, 0u);
    ShardLock other;
    other.host = c.thisHost ? host : "farm-node-7";
    other.pid = c.ended == Ended::Running ? ::getpid() : child.pid;
    other.system = c.space;
    other.pidStarted = (c.ended == Ended::Running ? ownStart : child.started) + c.startShift;
    other.started = now - 100;
    other.refreshed = now;
    other.token = "0123456789abcdef";
    const std::string lockPath = output + ".tamzel-shards/shard-0000.lock";
    writeLockFile(lockPath, formatShardLock(other), now);
    if (c.ended != Ended::Running) child.end(c.ended == Ended::Reaped);

    ShardLock mine, holder;
    std::string error;
    EXPECT_EQ(acquireShardLock(output, 0, now, mine, holder, error), c.outcome) << error;
    EXPECT_EQ(holder.pid, other.pid);
    EXPECT_EQ(holder.system, other.system);
    EXPECT_EQ(holder.pidStarted, c.space.empty() ? 0u : other.pidStarted);
    EXPECT_EQ(shardLockHeld(holder, now), c.outcome == LockOutcome::Held);
    ShardLock inPlace;
    ASSERT_TRUE(readShardLock(lockPath, inPlace));
    EXPECT_EQ(inPlace.token, c.outcome == LockOutcome::Held ? other.token : mine.token);
    if (c.outcome == LockOutcome::TakenOver) {
      EXPECT_EQ(inPlace.system, here);
      EXPECT_EQ(inPlace.pidStarted, ownStart);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EachWay, ShardLockPlacement,
                         ::testing::Values(LockPlacement::Link, LockPlacement::Rename,
                                           LockPlacement::Create),
                         [](const ::testing::TestParamInfo<LockPlacement>& param) {
                           return std::string(placementName(param.param));
                         });

}  // namespace
}  // namespace tamzel

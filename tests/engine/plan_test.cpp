// Job plans: the balance of the shards over trees of many shapes, the plan text read back as it
// was written (odd names included) and refused when it is not whole, the folders whose contents
// span shards, and the report rows a shard record carries.
#include "engine/plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/report.h"
#include "engine/shard.h"

namespace tamzel {
namespace {

// Builds one folder per size. The first keeps the default empty path, which the plan uses for the
// input folder itself, and the rest are named "F1", "F2" and so on. Every folder counts one file,
// so only bytes tell them apart, and shard is left for assignShards to set.
std::vector<PlanFolder> foldersOfSizes(const std::vector<uint64_t>& bytes) {
  std::vector<PlanFolder> folders;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    PlanFolder folder;
    if (i != 0) folder.path = std::string("F").append(std::to_string(i));
    folder.bytes = bytes[i];
    folder.files = 1;
    folders.push_back(folder);
  }
  return folders;
}

// For each shape, the folders are assigned and then checked against fixed bounds. No shard may
// exceed the ideal share by more than the largest folder, fullest minus emptiest may not exceed
// that folder either, and folders that are all empty must spread evenly. In "one huge folder" the
// total is 900000210 over 3 shards, an ideal of 300000070. The bound is therefore 1200000070, so
// the huge folder fits alone in one shard while the six small ones share the others.
TEST(PlanBalance, NoShardExceedsTheIdealShareByMoreThanTheLargestFolder) {
  struct Case {
    const char* shape;
    std::vector<uint64_t> bytes;
    uint32_t shards;
  };
  // The ramp runs 1 to 40 (total 820). The sawtooth repeats 1000, 1997, 2994, 3991, 4988. The
  // powers run from 1 to 2^19, so each one outweighs all the smaller ones together.
  std::vector<uint64_t> ramp(40), sawtooth(37), powers(20);
  std::iota(ramp.begin(), ramp.end(), 1);
  for (std::size_t i = 0; i < sawtooth.size(); ++i) sawtooth[i] = 1000 + (i % 5) * 997;
  for (std::size_t i = 0; i < powers.size(); ++i) powers[i] = uint64_t{1} << i;
  // The shapes cover shard counts that do not divide the folders, more shards than folders,
  // zero-byte folders mixed with full ones, all-empty trees and a single shard.
  const std::vector<Case> cases = {
      {"equal folders", std::vector<uint64_t>(12, 5000000), 4},
      {"equal folders, shards do not divide them", std::vector<uint64_t>(10, 5000000), 4},
      {"one huge folder", {900000000, 10, 20, 30, 40, 50, 60}, 3},
      {"fewer folders than shards", {300, 200, 100}, 8},
      {"empty folders among full ones", {0, 0, 700, 0, 650, 0, 800, 0, 0}, 3},
      {"only empty folders", std::vector<uint64_t>(9, 0), 4},
      {"a ramp", ramp, 7},
      {"a sawtooth", sawtooth, 5},
      {"powers of two", powers, 4},
      {"one shard", {5, 6, 7}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shape);
    std::vector<PlanFolder> folders = foldersOfSizes(c.bytes);
    assignShards(folders, c.shards);
    const uint64_t total = std::accumulate(c.bytes.begin(), c.bytes.end(), uint64_t{0});
    const uint64_t largest = *std::max_element(c.bytes.begin(), c.bytes.end());
    // The ideal is kept as a double so an uneven share is not truncated. For the ramp it is 820 /
    // 7 ≈ 117.14, so with a largest folder of 40 no shard may carry more than 157.14 bytes.
    const double ideal = static_cast<double>(total) / c.shards;
    for (const PlanFolder& folder : folders) EXPECT_LT(folder.shard, c.shards);
    // shardLoads gives the per-shard byte totals that the two bounds below are checked against.
    const std::vector<uint64_t> loads = shardLoads(folders, c.shards);
    for (uint64_t load : loads) {
      EXPECT_LE(static_cast<double>(load), ideal + static_cast<double>(largest));
    }
    // Nor does the fullest shard hold more than the largest folder beyond the emptiest.
    const auto [least, fullest] = std::minmax_element(loads.begin(), loads.end());
    // The subtraction is unsigned, and it stays in range because the fullest load is never below
    // the least.
    EXPECT_LE(*fullest - *least, largest);
    // Empty folders spread over the shards too, rather than all landing in the first.
    std::vector<uint32_t> count(c.shards, 0);
    // Indexing by folder.shard relies on the bound checked above; a shard at or past c.shards
    // would fall outside count.
    for (const PlanFolder& folder : folders) count[folder.shard] += 1;
    const auto [fewest, most] = std::minmax_element(count.begin(), count.end());
    // The spread of counts is checked only when every folder is empty and there are enough of them
    // to give each shard one. The byte bounds cannot see such folders, since every load is zero.
    // Nine empty folders over 4 shards must come out as 3, 2, 2, 2.
    if (c.bytes.size() >= c.shards && total == 0) {
      EXPECT_LE(*most - *fewest, 1u);
    }
  }
}

// Each folder entry is path, bytes, files and shard, the last matching the order in which the plan
// line writes them ("folder 2 300 2" is Day2). The input holds a space, the output a backslash,
// and one path holds a newline, a tab and backslashes, so every escape of the plan text is
// exercised.
Plan samplePlan() {
  Plan plan;
  plan.input = "/shows/in put/";
  plan.output = "/archive/out\\put/";
  plan.options = {"--checksums", "--mhl", "--mhl-hash=xxh64", "--on-error=skip"};
  plan.shards = 3;
  plan.digest = "0123456789abcdef";
  plan.folders = {{"", 10, 1, 0},
                  {"Day1", 0, 0, 1},
                  {"Day1/A001", 500, 3, 1},
                  {"Day1/A001/sub", 20, 1, 2},
                  {"Day1/odd\nname\twith\\escapes", 7, 2, 0},
                  {"Day2", 300, 2, 2}};
  return plan;
}

// First the plan is read back field by field, then altered copies of the same text are fed to the
// parser. Each altered copy must be refused with an error containing the expected phrase.
TEST(PlanText, ReadsBackWhatWasWrittenAndRefusesWhatIsNotWhole) {
  const Plan plan = samplePlan();
  const std::string text = formatPlan(plan);
  Plan read;
  std::string error;
  ASSERT_TRUE(parsePlan(text, read, error)) << error;
  EXPECT_EQ(read.input, plan.input);
  EXPECT_EQ(read.output, plan.output);
  EXPECT_EQ(read.options, plan.options);
  EXPECT_EQ(read.shards, plan.shards);
  EXPECT_EQ(read.digest, plan.digest);
  ASSERT_EQ(read.folders.size(), plan.folders.size());
  for (std::size_t i = 0; i < plan.folders.size(); ++i) {
    EXPECT_EQ(read.folders[i].path, plan.folders[i].path);
    EXPECT_EQ(read.folders[i].bytes, plan.folders[i].bytes);
    EXPECT_EQ(read.folders[i].files, plan.folders[i].files);
    EXPECT_EQ(read.folders[i].shard, plan.folders[i].shard);
  }

  struct Case {
    const char* what;
    std::string text;
    const char* says;
  };
  // The helper replaces only the first occurrence of from, so each from string is chosen to appear
  // once in the written text. "folder 2 300" is found only on the Day2 line.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string t = text;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  // "cut short" expects the empty phrase, which find locates at position 0, so any error text
  // passes. Without a shards line, every folder's shard is out of range and the same message as a
  // missing shard appears. The value 4294967296 is 2^32, one past the largest 32-bit count.
  const std::vector<Case> cases = {
      {"cut short", text.substr(0, text.size() / 2), ""},
      {"without its end", replaced("end\n", ""), "ends early"},
      {"another program's", "#!/bin/sh\n" + text, "not a Tamzel plan"},
      {"a folder in a shard it lacks", replaced("folder 2 300", "folder 3 300"),
       "a shard the plan does not have"},
      {"a damaged escape", replaced("odd\\nname", "odd\\qname"), "a folder line without a path"},
      {"text after the end", text + "folder 0 1 1 late\n", "after \"end\""},
      {"no shards", replaced("shards 3\n", ""), "a shard the plan does not have"},
      {"a short digest", replaced("0123456789abcdef", "0123"), "16 hex digits"},
      // A second line of one value would leave a shard's folders out of the plan's shards (the
      // finish would call the job done without them) or name another tree or output.
      {"fewer shards after the folders", replaced("end\n", "shards 2\nend\n"), "twice"},
      {"a second input", replaced("end\n", "input /other/\nend\n"), "twice"},
      {"a second output", replaced("end\n", "output /other/\nend\n"), "twice"},
      {"a second tree", replaced("end\n", "tree fedcba9876543210\nend\n"), "twice"},
      // Two shards would process one folder, on two machines at once.
      {"a folder twice", replaced("end\n", "folder 1 300 2 Day2\nend\n"), "twice"},
      {"the input folder twice", replaced("end\n", "folder 1 0 0 .\nend\n"), "twice"},
      {"more files than a count holds", replaced("folder 2 300 2", "folder 2 300 4294967296"),
       "a damaged folder line"},
  };
  // read and error are reused from case to case. Only the refusal and the presence of the phrase
  // are checked, so whatever an earlier parse left in read is never looked at.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(parsePlan(c.text, read, error));
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
}

TEST(PlanText, FoldersSpanShardsWhenADescendantIsInAnotherShard) {
  const Plan plan = samplePlan();
  const std::vector<bool> spanning = spanningFolders(plan);
  // "" holds Day1 (shard 1); Day1 holds A001/sub (shard 2) and the odd one (shard 0); A001 holds
  // sub (shard 2); the leaves span nothing.
  EXPECT_EQ(spanning, (std::vector<bool>{true, true, true, false, false, false}));

  // Shard 2 processes its own folders (sub and Day2) and passes through their ancestors, which
  // belong to other shards. It owns no spanning folder, so its timesByFinish is empty. Shard 1
  // owns Day1 and Day1/A001, which both span, so they appear in its timesByFinish.
  const ShardScope scope = shardScope(plan, 2);
  EXPECT_EQ(scope.processed, (std::set<std::string>{"Day1/A001/sub", "Day2"}));
  EXPECT_EQ(scope.passed, (std::set<std::string>{"", "Day1", "Day1/A001"}));
  EXPECT_TRUE(scope.timesByFinish.empty());
  EXPECT_EQ(shardScope(plan, 1).timesByFinish, (std::set<std::string>{"Day1", "Day1/A001"}));
}

// The record holds text that needs escaping in every part: a host with a space, an issue with a
// comma, an MHL path with a newline, a row path with a comma, a reason with quotes and commas, and
// a failed row whose crc is left empty.
TEST(ShardRecordText, ReadsBackRowsHashesAndProblems) {
  ShardRecord record;
  record.plan = "fedcba9876543210";
  record.shard = 2;
  record.shards = 5;
  record.complete = true;
  record.host = "node 7";
  record.started = 1797000000;
  record.ended = 1797000123;
  record.issues = {"Not written (skipped after an error): /out/a,b.dng"};
  record.counts = {{"problems-0", 1}};
  record.mhlHashes = {{"A/a,b.dng", "00ff00ff00ff00ff"}, {"A/line\nbreak.txt", "1234"}};
  // Row fields follow the same order as ReportRow: path, action, reason, bytes before, bytes
  // after, crc32c, seconds.
  record.rows = {{"A/z.dng", ReportAction::Recompressed, "", 100, 60, 0x0000ABCDu, 0.5},
                 {"A/a,b.dng", ReportAction::Failed, "said \"no\", twice", 100, 0, {}, 0.25},
                 {"A/line\nbreak.txt", ReportAction::Copied, "", 3, 3, 0xDEADBEEFu, 0}};
  record.summary = {"shard 2 of 5 on node 7: complete"};
  ShardRecord read;
  std::string error;
  ASSERT_TRUE(parseShardRecord(formatShardRecord(record), read, error)) << error;
  EXPECT_EQ(read.plan, record.plan);
  EXPECT_EQ(read.shard, 2u);
  EXPECT_EQ(read.shards, 5u);
  EXPECT_TRUE(read.complete);
  EXPECT_EQ(read.host, record.host);
  EXPECT_EQ(read.started, record.started);
  EXPECT_EQ(read.issues, record.issues);
  EXPECT_EQ(read.counts, record.counts);
  EXPECT_EQ(read.mhlHashes, record.mhlHashes);
  EXPECT_EQ(read.summary, record.summary);
  ASSERT_EQ(read.rows.size(), 3u);
  // Rows come back sorted by path, every field as it was.
  EXPECT_EQ(read.rows[0].path, "A/a,b.dng");
  EXPECT_EQ(read.rows[0].reason, "said \"no\", twice");
  EXPECT_EQ(read.rows[1].path, "A/line\nbreak.txt");
  EXPECT_EQ(read.rows[2].crc32c, 0x0000ABCDu);
  EXPECT_EQ(read.rows[2].bytesAfter, 60u);
  EXPECT_DOUBLE_EQ(read.rows[2].seconds, 0.5);

  const std::string whole = formatShardRecord(record);
  // Text cut just before its report section is refused. So is a plan header offered as a shard
  // record.
  EXPECT_FALSE(parseShardRecord(whole.substr(0, whole.find("report\n")), read, error));
  EXPECT_FALSE(parseShardRecord("tamzel-plan 1\n", read, error));
}

// A finish mark belongs to one plan id. With a runs line it names its runs and the report path.
// Without one, named is false and standsFor accepts a run only when the given end time matches
// shards-ended, which is why 7 passes and 8 does not.
TEST(FinishMarkText, ReadsTheRunsAndReportOfThisPlanOnly) {
  const std::string id = "0123456789abcdef";
  const std::string named = "plan " + id + "\nshards-ended 1797200159\nruns 0:1:2:aa 1:3:4:bb\n" +
                            "report /out/tamzel-report.csv\n";
  const std::optional<FinishedRuns> runs = parseFinishedRuns(named, id);
  ASSERT_TRUE(runs);
  EXPECT_EQ(runs->ended, 1797200159);
  EXPECT_TRUE(runs->named);
  EXPECT_EQ(runs->runs, (std::set<std::string>{"0:1:2:aa", "1:3:4:bb"}));
  EXPECT_EQ(runs->report, "/out/tamzel-report.csv");
  const std::optional<FinishedRuns> old =
      parseFinishedRuns("plan " + id + "\nshards-ended 7\n", id);
  ASSERT_TRUE(old);
  EXPECT_FALSE(old->named);
  EXPECT_TRUE(old->standsFor("0:1:2:aa", 7));
  EXPECT_FALSE(old->standsFor("0:1:2:aa", 8));
  EXPECT_EQ(old->report, "");

  struct Case {
    const char* what;
    std::string text;
  };
  // The refused cases are: a different plan id, a missing final newline, an end time with trailing
  // non-digits, and empty text.
  const std::vector<Case> refused = {
      {"another plan's", "plan fedcba9876543210\nshards-ended 7\n"},
      {"cut before its end time", "plan " + id + "\nshards-ended 7"},
      {"an end time that is no number", "plan " + id + "\nshards-ended 7x\n"},
      {"empty", ""},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(parseFinishedRuns(c.text, id));
  }
}

// The lock is written and read back with every field intact, including a tab in the host, which is
// written as the escape "\t".
TEST(ShardLockText, ReadsBackWhatWasWrittenAndRefusesWhatIsNotWhole) {
  ShardLock lock;
  lock.host = "node\t7";
  lock.pid = 4242;
  lock.system = "linux-4026531836";
  lock.pidStarted = 99;
  lock.started = 1797000000;
  lock.refreshed = 1797000030;
  lock.token = "00ff00ff00ff00ff";
  const std::string text = formatShardLock(lock);
  ShardLock read;
  ASSERT_TRUE(parseShardLock(text, read));
  EXPECT_EQ(read.host, lock.host);
  EXPECT_EQ(read.pid, lock.pid);
  EXPECT_EQ(read.system, lock.system);
  EXPECT_EQ(read.pidStarted, lock.pidStarted);
  EXPECT_EQ(read.started, lock.started);
  EXPECT_EQ(read.refreshed, lock.refreshed);
  EXPECT_EQ(read.token, lock.token);

  // The helper erases only the first occurrence of line. "00ff" first appears in the token, so "a
  // short token" leaves it with 12 hex digits.
  auto without = [&](const std::string& line) {
    std::string t = text;
    t.erase(t.find(line), line.size());
    return t;
  };
  struct Case {
    const char* what;
    std::string text;
  };
  // Appending a second pid line whose value is not a number must still make the whole lock
  // unreadable.
  const std::vector<Case> refused = {
      {"cut before its last newline", text.substr(0, text.size() - 1)},
      {"without its token", without("token 00ff00ff00ff00ff\n")},
      {"without its host", without("host node\\t7\n")},
      {"a short token", without("00ff")},
      {"a pid that is no number", text + "pid 12a\n"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(parseShardLock(c.text, read));
  }
}

}  // namespace
}  // namespace tamzel

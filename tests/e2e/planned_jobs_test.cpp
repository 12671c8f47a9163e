// Planned jobs end to end: a tree cut into shards by "tamzel-cli plan", the shards run one by one
// ("compress --plan --shard K") and "finish" give the output one "compress" of the same tree
// gives: every file byte for byte with its time, every list, the report's rows, the ASC MHL
// generation's file records. The refusals (another tree, other options, a held lock), a stale
// lock taken over, a lock not whole held or named, a finish that names the shards not done, a
// finish after a shard run again that records what the output holds then. The
// same into an exFAT drive (no hard links, no permission bits), also one that refuses modes as
// Linux's exfat driver does. The Heavy Slurm tests do the same on a one-node Slurm cluster
// brought up here (scripts/slurm-compress), with a shard cancelled part way and run again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "engine/mhl_history.h"
#include "engine/plan.h"
#include "engine/report.h"
#include "engine/shard.h"
#include "integrity/crc32c.h"
#include "platform/platform.h"
#include "support/decoders.h"
#include "support/dng_writer.h"
#include "support/e2e_helpers.h"
#include "support/exfat_mount.h"

namespace tamzel::testing {
namespace {

namespace fs = std::filesystem;

void writeText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

bool contains(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

int64_t mtimeNs(const std::string& path) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) return -1;
  return static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
}

// The program's own records, which differ between a planned job and a single one by nature.
bool isJobRecord(const std::string& relative) {
  const std::string top = relative.substr(0, relative.find('/'));
  return top == ".tamzel-shards" || top == "ascmhl" ||
         (top.rfind("tamzel-report-", 0) == 0 && relative.find('/') == std::string::npos);
}

// A show's tree: twelve folders, ten of them holding frames, some holding only folders, a few
// other files; frames of different sizes so that shards differ in bytes.
void makeShowTree(const std::string& root, int framesPerFolder) {
  const std::vector<std::string> clips = {
      "Day1/A001C001", "Day1/A001C002",         "Day1/A001C002/extra", "Day1/A001C003",
      "Day2/B001C001", "Day2/B001C002",         "Day2/B001C002/sub",   "Day2/B001C003",
      "Day3/C001C001", "Day3/C001C001/frames2",
  };
  uint32_t seed = 1;
  for (std::size_t c = 0; c < clips.size(); ++c) {
    FixtureOptions frame;
    frame.width = 128 + 32 * static_cast<uint32_t>(c % 3);
    frame.height = 48;
    frame.bitsPerSample = 12;
    fs::create_directories(root + "/" + clips[c]);
    for (int f = 0; f < framesPerFolder; ++f) {
      char name[64];
      std::snprintf(name, sizeof name, "/F_%06d.dng", f);
      writeFile(root + "/" + clips[c] + name,
                writeFixtureDng(frame, makeSamples(frame.width, frame.height, 12,
                                                   SamplePattern::Realistic, seed++)));
    }
  }
  writeText(root + "/Day1/A001C001/slate.txt", "A001C001 take 1\n");
  writeText(root + "/Day2/notes.txt", "day 2\n");
  writeText(root + "/README", "show\n");
}

const std::vector<std::string> kJobOptions = {"--checksums", "--verify", "--mhl", "--on-error=skip",
                                              "--quiet"};

struct Entry {
  bool folder = false;
  std::string bytes;
  int64_t mtime = 0;
};

// Every file and folder of a tree by relative path, the program's own records left out.
std::map<std::string, Entry> snapshot(const std::string& root) {
  std::map<std::string, Entry> tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string relative = fs::relative(it->path(), root).string();
    if (isJobRecord(relative)) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    Entry entry;
    entry.folder = it->is_directory();
    if (!entry.folder) entry.bytes = readText(it->path().string());
    entry.mtime = mtimeNs(it->path().string());
    tree[relative] = std::move(entry);
  }
  return tree;
}

// The output of a planned job against the single job's: the same files with the same bytes and
// times, the same folders with the same times (the top, which the manifest and the report
// change, is not in the snapshot).
void expectSameTree(const std::string& planned, const std::string& single) {
  const auto a = snapshot(planned);
  const auto b = snapshot(single);
  std::set<std::string> names;
  for (const auto& [name, entry] : a) names.insert(name);
  for (const auto& [name, entry] : b) names.insert(name);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(a.count(name) && b.count(name)) << "in one output only";
    EXPECT_EQ(a.at(name).folder, b.at(name).folder);
    EXPECT_TRUE(a.at(name).bytes == b.at(name).bytes) << "bytes differ";
    // A list's time is when it was written; everything else has its input's.
    if (fs::path(name).filename() != "checksum.tz" && !name.empty()) {
      EXPECT_EQ(a.at(name).mtime, b.at(name).mtime) << "times differ";
    }
  }
}

using Row = std::tuple<std::string, std::string, std::string, uint64_t, uint64_t, std::string>;

std::vector<Row> reportRows(const std::string& output) {
  std::vector<std::string> reports;
  for (const auto& entry : fs::directory_iterator(output)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("tamzel-report-", 0) == 0) reports.push_back(name);
  }
  EXPECT_EQ(reports.size(), 1u) << "one report in the output's top";
  if (reports.empty()) return {};
  std::string error;
  const std::optional<ParsedReport> report =
      parseReport(readText(output + "/" + reports.front()), error);
  EXPECT_TRUE(report.has_value()) << error;
  if (!report) return {};
  std::vector<Row> out;
  for (const ReportRow& r : report->rows) {
    char crc[9] = "";
    if (r.crc32c) std::snprintf(crc, sizeof crc, "%08x", *r.crc32c);
    out.emplace_back(r.path, reportActionName(r.action), r.reason, r.bytesBefore.value_or(0),
                     r.bytesAfter.value_or(0), crc);
  }
  return out;
}

// The rows a job that wrote `output` from `input` reports, the time column left out: read from
// the files themselves (a DNG written unchanged is passed through, one that changed recompressed,
// any other file copied).
std::vector<Row> expectedRows(const std::string& input, const std::string& output) {
  std::vector<Row> rows;
  for (const auto& [name, entry] : snapshot(output)) {
    if (entry.folder || fs::path(name).filename() == "checksum.tz") continue;
    const std::string original = readText(input + "/" + name);
    const bool dng = name.size() > 4 && name.substr(name.size() - 4) == ".dng";
    const char* action = !dng                      ? "copied"
                         : original == entry.bytes ? "passed through"
                                                   : "recompressed";
    char crc[9];
    std::snprintf(crc, sizeof crc, "%08x", Crc32c(0, entry.bytes.data(), entry.bytes.size()));
    rows.emplace_back(name, action, "", original.size(), entry.bytes.size(), crc);
  }
  return rows;
}

struct FileRecord {
  uint64_t size = 0;
  std::string hash;
  HashAction action = HashAction::None;
  int64_t modified = 0;
  bool operator==(const FileRecord&) const = default;
};

// The file records of the output's one ASC MHL generation.
std::map<std::string, FileRecord> manifestFiles(const std::string& output) {
  const MhlHistory history = readMhlHistory(output);
  EXPECT_TRUE(history.problems.empty());
  EXPECT_EQ(history.generations.size(), 1u) << "exactly one generation: " << output;
  std::map<std::string, FileRecord> files;
  if (history.generations.empty()) return files;
  for (const MhlFileHash& file : history.generations.front().manifest.files) {
    FileRecord record;
    record.size = file.size.value_or(0);
    if (!file.hashes.empty()) {
      record.hash = file.hashes.front().value;
      record.action = file.hashes.front().action;
    }
    record.modified = file.lastModificationDate ? file.lastModificationDate->seconds : 0;
    files[file.path] = record;
  }
  return files;
}

void expectSameJob(const std::string& input, const std::string& planned,
                   const std::string& single) {
  expectSameTree(planned, single);
  const std::vector<Row> rows = reportRows(planned);
  EXPECT_EQ(rows, reportRows(single)) << "the single job's report, times left out";
  EXPECT_EQ(rows, expectedRows(input, single));
  const auto files = manifestFiles(planned);
  EXPECT_FALSE(files.empty());
  EXPECT_EQ(files, manifestFiles(single));
}

// A tree, a single job's output of it and an empty output for the planned job.
class PlannedJob : public ::testing::Test {
 protected:
  void SetUp() override {
    root = realPathOf(temp.path());
    in = root + "/in";
    out = root + "/out";
    single = root + "/single";
    plan = root + "/show.plan";
    log = root + "/errors.log";
    fs::create_directories(out);
    fs::create_directories(single);
    makeShowTree(in, 2);
  }

  ProcessResult cli(std::vector<std::string> args, bool withJobOptions = false) {
    if (withJobOptions) args.insert(args.end(), kJobOptions.begin(), kJobOptions.end());
    args.insert(args.end(), {"--log", log});
    return runCli(args);
  }

  // Writes the plan of `shards` shards with the job options.
  void makePlan(uint32_t shards, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"plan", in, out, "--shards", std::to_string(shards)};
    args.insert(args.end(), kJobOptions.begin(), kJobOptions.end());
    args.insert(args.end(), extra.begin(), extra.end());
    ProcessResult r = runCli(args);
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    writeText(plan, r.out);
  }

  ProcessResult shard(uint32_t k, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"compress",        "--plan",  plan,    "--shard",
                                     std::to_string(k), "--quiet", "--log", log};
    args.insert(args.end(), extra.begin(), extra.end());
    return runCli(args);
  }

  void compressSingle() {
    ProcessResult r = cli({"compress", in, single}, true);
    ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
  }

  // Three shards run one by one and "finish" give what one job gives; a finish run twice (a
  // scheduler's retry) writes no second report or generation; the shards leave their records
  // and the finish's mark, no lock or temporary file; the output verifies clean.
  void expectThreeShardsGiveOneJob() {
    compressSingle();
    makePlan(3);
    for (uint32_t k = 0; k < 3; ++k) {
      ProcessResult r = shard(k);
      ASSERT_EQ(r.exitStatus, 0) << "shard " << k << ": " << r.out << r.err;
    }
    // What a finish killed while it wrote its report and its mark left; this one clears them.
    writeText(out + "/.tamzel-0a1b2c3d.tmp", "half a report");
    writeText(out + "/.tamzel-shards/.tamzel-4e5f6a7b.tmp", "half a mark");
    ProcessResult finished = runCli({"finish", plan});
    ASSERT_EQ(finished.exitStatus, 0) << finished.out << finished.err;
    EXPECT_TRUE(contains(finished.out, "Shards: 3 of 3 complete")) << finished.out;
    EXPECT_TRUE(contains(finished.out, "\nDone!\n")) << finished.out;
    expectSameJob(in, out, single);
    ProcessResult again = runCli({"finish", plan});
    EXPECT_EQ(again.exitStatus, 0) << again.out;
    EXPECT_TRUE(contains(again.out, "Already finished")) << again.out;
    expectSameJob(in, out, single);
    std::set<std::string> kept;
    for (const auto& entry : fs::directory_iterator(out + "/.tamzel-shards"))
      kept.insert(entry.path().filename().string());
    EXPECT_EQ(kept, (std::set<std::string>{"finished", "shard-0000.record", "shard-0001.record",
                                           "shard-0002.record"}));
    // The shard records are the program's own: the output verifies clean.
    ProcessResult verified = cli({"verify", out});
    EXPECT_EQ(verified.exitStatus, 0) << verified.out << verified.err;
  }

  // The files of the output (paths relative to it) by the shard whose folders hold them, the
  // program's own records left out.
  std::map<uint32_t, std::vector<std::string>> outputFilesByShard() {
    std::map<uint32_t, std::vector<std::string>> files;
    std::istringstream lines(readText(plan));
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("folder ", 0) != 0) continue;
      std::istringstream fields(line.substr(7));
      uint32_t k = 0;
      std::string bytes, count, path;
      fields >> k >> bytes >> count >> path;
      for (const auto& entry : fs::directory_iterator(out + "/" + (path == "." ? "" : path))) {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file() && name != "checksum.tz" && name.rfind("tamzel-", 0) != 0)
          files[k].push_back(fs::relative(entry.path(), out).string());
      }
    }
    return files;
  }

  // Moves the times of the `shards` runs a finish stood for by `seconds`, in their records and in
  // the finish's mark, as if they had run then.
  void shiftFinishedRuns(uint32_t shards, int64_t seconds) {
    std::string error, runs = "runs";
    for (uint32_t k = 0; k < shards; ++k) {
      ShardRecord record;
      ASSERT_TRUE(readShardRecord(out + "/", k, record, error)) << error;
      record.started += seconds;
      record.ended += seconds;
      ASSERT_TRUE(writeShardRecord(out + "/", record));
      runs += " " + shardRunMark(record);
    }
    const std::string marker = out + "/.tamzel-shards/finished";
    std::istringstream lines(readText(marker));
    std::string text, line;
    while (std::getline(lines, line)) {
      if (line.rfind("shards-ended ", 0) == 0)
        line = "shards-ended " + std::to_string(std::stoll(line.substr(13)) + seconds);
      if (line.rfind("runs ", 0) == 0) line = runs;
      text += line + "\n";
    }
    writeText(marker, text);
  }

  TempDir temp;
  std::string root, in, out, single, plan, log;
};

TEST_F(PlannedJob, ShardsRunOneByOneAndFinishGiveWhatOneJobGives) {
  expectThreeShardsGiveOneJob();
}

TEST_F(PlannedJob, FinishNamesTheShardsNotDoneAndWritesNothing) {
  makePlan(3);
  ASSERT_EQ(shard(0).exitStatus, 0);
  ASSERT_EQ(shard(2).exitStatus, 0);
  ProcessResult finished = runCli({"finish", plan});
  EXPECT_EQ(finished.exitStatus, 2) << finished.out;
  EXPECT_TRUE(contains(finished.out, "Shard 1: not done, no record")) << finished.out;
  EXPECT_FALSE(contains(finished.out, "Shard 0")) << finished.out;
  EXPECT_FALSE(fs::exists(out + "/ascmhl"));
  for (const auto& entry : fs::directory_iterator(out)) {
    EXPECT_NE(entry.path().filename().string().rfind("tamzel-report-", 0), 0u);
  }
}

// Frames the shards passed through are counted by reason in the finish's summary, as a single
// job's summary counts them.
TEST_F(PlannedJob, FinishNamesWhyFramesWerePassedThrough) {
  FixtureOptions oddWidth;
  oddWidth.width = 129;
  oddWidth.height = 48;
  oddWidth.bitsPerSample = 8;
  const auto samples = makeSamples(129, 48, 8, SamplePattern::Realistic, 77);
  for (const char* clip : {"/Day1/A001C001", "/Day3/C001C001"}) {
    writeFile(in + clip + "/F_odd.dng", writeFixtureDng(oddWidth, samples));
  }
  makePlan(2);
  for (uint32_t k = 0; k < 2; ++k) ASSERT_EQ(shard(k).exitStatus, 0) << "shard " << k;
  ProcessResult finished = runCli({"finish", plan});
  ASSERT_EQ(finished.exitStatus, 0) << finished.out << finished.err;
  EXPECT_TRUE(contains(finished.out,
                       "DNG files passed through unchanged: 2\n"
                       "    width 129 is odd; tiles need an even width: 2\n"))
      << finished.out;
}

TEST_F(PlannedJob, FinishCountsTheProblemsOfTheShardsAndNamesThem) {
  // A temporary file left in the input is a finding of the shard that meets it.
  writeText(in + "/Day2/B001C002/.tamzel-0123abcd.tmp", "left over");
  makePlan(2);
  Plan parsed;
  std::string error;
  ASSERT_TRUE(parsePlan(readText(plan), parsed, error)) << error;
  uint32_t finder = 0;
  for (const PlanFolder& folder : parsed.folders) {
    if (folder.path == "Day2/B001C002") finder = folder.shard;
  }
  EXPECT_EQ(shard(finder).exitStatus, 1);
  EXPECT_EQ(shard(1 - finder).exitStatus, 0);
  ProcessResult finished = runCli({"finish", plan});
  EXPECT_EQ(finished.exitStatus, 1) << finished.out;
  EXPECT_TRUE(contains(finished.out, "Shard " + std::to_string(finder) + " (on ")) << finished.out;
  EXPECT_TRUE(contains(finished.out, "Left-over temporary file in the input, not copied: " + in +
                                         "/Day2/B001C002/.tamzel-0123abcd.tmp"))
      << finished.out;
  // The problems stand on lines of their own, the ending after them as after a single job.
  EXPECT_TRUE(contains(finished.out, ".tamzel-0123abcd.tmp\n\nFinished with 1 problem\n"))
      << finished.out;
  // A finish run again (a scheduler's retry) writes nothing more, and its exit code still tells
  // of the problems: a script never takes the job for one that went well.
  ProcessResult again = runCli({"finish", plan});
  EXPECT_EQ(again.exitStatus, 1) << again.out;
  EXPECT_TRUE(contains(again.out, "Already finished")) << again.out;
  EXPECT_TRUE(contains(again.out, "\nFinished with 1 problem\n")) << again.out;
}

// More problems than the summary shows: finish saves them all as its error log and names it
// where the summary stops; a log it cannot save is a problem of its own.
TEST_F(PlannedJob, FinishSavesTheShardsProblemsAsItsErrorLog) {
  std::vector<std::string> left;
  for (int i = 0; i < 22; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "/Day2/B001C002/.tamzel-%08x.tmp", 0x1000 + i);
    writeText(in + name, "left over");
    left.push_back(in + name);
  }
  makePlan(1);
  EXPECT_EQ(shard(0).exitStatus, 1);
  struct Case {
    const char* what;
    std::string log;
    int exitStatus;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"saved", root + "/finish.log", 1,
       "Only displaying the first 20 issues. Full error log saved in " + root + "/finish.log\n"},
      {"not saved", root + "/no/such/finish.log", 2,
       "Only displaying the first 20 issues. The full error log could not be saved.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(out + "/.tamzel-shards/finished");
    for (const auto& entry : fs::directory_iterator(out)) {
      if (entry.path().filename().string().rfind("tamzel-report-", 0) == 0)
        fs::remove(entry.path());
    }
    ProcessResult finished = runCli({"finish", plan, "--log", c.log});
    EXPECT_EQ(finished.exitStatus, c.exitStatus) << finished.out << finished.err;
    EXPECT_TRUE(contains(finished.out, c.says)) << finished.out;
    if (c.exitStatus == 1) {
      const std::string saved = readText(c.log);
      for (const std::string& path : left) EXPECT_TRUE(contains(saved, path)) << path;
    } else {
      EXPECT_TRUE(contains(finished.out, "Finished with 23 problems\n")) << finished.out;
    }
  }
}

// A finish on a drive that takes no more than its small error log (a file size limit of 512
// bytes, SIGXFSZ ignored, so that every longer write fails with EFBIG): the report, and with
// --mhl the generation, are problems its ending counts; it never ends "Done!". Run again with
// room, it writes them.
TEST_F(PlannedJob, AFinishWhoseReportCannotBeWrittenDoesNotEndDone) {
  struct Case {
    const char* what;
    std::vector<std::string> options;  // the plan's, beside --checksums --on-error=skip
    std::string ending;
  };
  const std::vector<Case> cases = {
      {"lists only", {}, "Finished with 1 problem"},
      {"with an ASC MHL generation", {"--mhl"}, "Finished with 2 problems"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(out);
    fs::create_directories(out);
    std::vector<std::string> args = {"plan",           in, out, "--shards", "2", "--checksums",
                                     "--on-error=skip"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    ProcessResult planned = runCli(args);
    ASSERT_EQ(planned.exitStatus, 0) << planned.err;
    writeText(plan, planned.out);
    for (uint32_t k = 0; k < 2; ++k) ASSERT_EQ(shard(k).exitStatus, 0) << "shard " << k;
    ProcessResult finished =
        runProcess({"sh", "-c", "trap '' XFSZ; ulimit -f 1; exec \"$0\" \"$@\"", cliPath(),
                    "finish", plan, "--log", log});
    ASSERT_TRUE(finished.started);
    EXPECT_EQ(finished.exitStatus, 2) << finished.out << finished.err;
    EXPECT_TRUE(contains(finished.out, "Job report not written (File too large)")) << finished.out;
    EXPECT_FALSE(contains(finished.out, "Done!")) << finished.out;
    EXPECT_TRUE(contains(finished.out, "\n" + c.ending + "\n")) << finished.out;
    EXPECT_TRUE(finished.out.size() > c.ending.size() + 1 &&
                finished.out.compare(finished.out.size() - c.ending.size() - 1, std::string::npos,
                                     c.ending + "\n") == 0)
        << "the ending is the last line:\n"
        << finished.out;
    for (const auto& entry : fs::directory_iterator(out)) {
      EXPECT_NE(entry.path().filename().string().rfind("tamzel-report-", 0), 0u) << entry.path();
    }
    ProcessResult again = runCli({"finish", plan, "--log", log});
    EXPECT_EQ(again.exitStatus, 0) << again.out << again.err;
    EXPECT_TRUE(contains(again.out, "\nReport: ")) << again.out;
    EXPECT_TRUE(contains(again.out, "\nDone!\n")) << again.out;
  }
}

// What changed in the tree after it was planned, or what the shard run adds to the plan.
TEST_F(PlannedJob, ShardRefusesAnotherTreeOrOtherOptions) {
  struct Case {
    const char* what;
    std::function<void(const std::string& in)> change;
    std::vector<std::string> options;
    int exitStatus;
    const char* says;
  };
  const std::string frame = "/Day1/A001C001/F_000000.dng";
  const std::vector<Case> cases = {
      {"as planned", [](const std::string&) {}, {}, 0, ""},
      {"an option the plan has", [](const std::string&) {}, {"--checksums"}, 0, ""},
      {"an option the plan lacks",
       [](const std::string&) {},
       {"--overwrite"},
       64,
       "--overwrite is not an option of the plan"},
      {"another hash",
       [](const std::string&) {},
       {"--mhl", "--mhl-hash", "md5"},
       64,
       "--mhl-hash=md5 is not an option of the plan"},
      {"a report of its own",
       [](const std::string&) {},
       {"--report", "/tmp/tamzel-shard-report.csv"},
       64,
       "--report has no place in a shard"},
      // A dry run of a shard would be no dry run: refused before anything is written.
      {"a dry run",
       [](const std::string&) {},
       {"--dry-run"},
       64,
       "--dry-run has no place in a shard"},
      {"a frame's time changed",
       [&](const std::string& i) {
         struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
         ::utimensat(AT_FDCWD, (i + frame).c_str(), times, 0);
       },
       {},
       64,
       "is not the tree this plan was made of"},
      {"a file added",
       [](const std::string& i) { writeText(i + "/Day3/new.txt", "new\n"); },
       {},
       64,
       "is not the tree this plan was made of"},
      {"a folder renamed",
       [](const std::string& i) { fs::rename(i + "/Day3/C001C001", i + "/Day3/C001C009"); },
       {},
       64,
       "is not the tree this plan was made of"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(in);
    fs::remove_all(out);
    fs::create_directories(out);
    makeShowTree(in, 1);
    makePlan(2);
    c.change(in);
    ProcessResult r = shard(1, c.options);
    EXPECT_EQ(r.exitStatus, c.exitStatus) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, c.says)) << r.err;
    // A refused shard leaves nothing behind.
    if (c.exitStatus != 0) {
      EXPECT_FALSE(fs::exists(out + "/.tamzel-shards"));
    }
  }
}

// Planning reads the input and writes nothing: a missing OUTPUT is made by the first shard that
// runs; a run's own options are refused, and each planned-job command has its own help.
TEST_F(PlannedJob, PlanningWritesNothingAndEachCommandHasItsHelp) {
  makeShowTree(in, 1);
  const std::string missing = root + "/not-yet";
  ProcessResult planned = runCli({"plan", in, missing, "--shards", "2", "--checksums"});
  EXPECT_EQ(planned.exitStatus, 0) << planned.err;
  EXPECT_FALSE(fs::exists(missing)) << "the plan created its OUTPUT";
  for (const char* option : {"--dry-run", "--json", "--no-report", "--workers=2"}) {
    SCOPED_TRACE(option);
    ProcessResult r = runCli({"plan", in, out, "--shards", "2", option});
    EXPECT_EQ(r.exitStatus, 64) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "belong to a run")) << r.err;
  }
  for (const char* command : {"plan", "finish"}) {
    SCOPED_TRACE(command);
    ProcessResult r = runCli({command, "--help"});
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.out.rfind(std::string("usage: tamzel-cli ") + command + " ", 0), 0u) << r.out;
  }
}

// The lock of shard 1 as another run may have left it: whole (refreshed at some time), or not
// whole (a run taking it on a file system without hard links, where it is created first and
// written after, or one that stopped in between), changed at some time.
void expectTheLockRules(const std::string& out, const std::function<ProcessResult()>& runShard1) {
  const std::string lockPath = out + "/.tamzel-shards/shard-0001.lock";
  const std::string record = out + "/.tamzel-shards/shard-0001.record";
  fs::create_directories(out + "/.tamzel-shards");
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  auto lockText = [](int64_t refreshed) {
    return "host farm-node-7\npid 4242\nstarted " + std::to_string(refreshed - 100) +
           "\nrefreshed " + std::to_string(refreshed) + "\ntoken 0123456789abcdef\n";
  };
  struct Case {
    const char* what;
    std::string text;
    int64_t changed;  // the lock file's modification time
    int exitStatus;
    std::vector<std::string> says;
  };
  const std::string whole = lockText(now);
  // A run on this machine killed a moment ago (its process is gone), its lock refreshed just now.
  ShardLock killed;
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  killed.host = host;
  killed.pid = ::fork();
  if (killed.pid == 0) ::_exit(0);
  ::waitpid(static_cast<pid_t>(killed.pid), nullptr, 0);
  killed.system = platform::processSpace();
  killed.pidStarted = 12345;
  killed.started = now - 100;
  killed.refreshed = now;
  killed.token = "0123456789abcdef";
  const std::vector<Case> cases = {
      {"refreshed just now", whole, now, 75, {"shard 1 is being run on farm-node-7 (pid 4242"}},
      {"refreshed nine minutes ago", lockText(now - 540), now, 75, {"farm-node-7"}},
      {"empty, created just now",
       "",
       now,
       75,
       {"shard 1's lock is being taken by another run", lockPath}},
      {"cut short, written just now",
       whole.substr(0, whole.size() - 7),
       now,
       75,
       {"shard 1's lock is being taken by another run", lockPath}},
      {"empty, left eleven minutes ago",
       "",
       now - 660,
       1,
       {"shard 1's lock is not whole", "a run stopped while taking it",
        "When no run of shard 1 is going on, remove " + lockPath + " and run the shard again"}},
      {"cut short, left eleven minutes ago",
       whole.substr(0, 30),
       now - 660,
       1,
       {"shard 1's lock is not whole", "remove " + lockPath}},
      {"not refreshed for eleven minutes",
       lockText(now - 660),
       now,
       0,
       {"took over a stale lock of farm-node-7"}},
      {"refreshed just now by a run on this machine that was killed",
       formatShardLock(killed),
       now,
       0,
       {"took over the lock of a run that is no longer running on this machine (" + killed.host +
        ", pid " + std::to_string(killed.pid) + ")"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeText(lockPath, c.text);
    // Both times: exfat-fuse sets the modification time to the present when one is left out.
    const struct timespec time = {static_cast<time_t>(c.changed), 0};
    const struct timespec times[2] = {time, time};
    ASSERT_EQ(::utimensat(AT_FDCWD, lockPath.c_str(), times, 0), 0);
    ProcessResult r = runShard1();
    EXPECT_EQ(r.exitStatus, c.exitStatus) << r.out << r.err;
    for (const std::string& words : c.says)
      EXPECT_TRUE(contains(r.err, words)) << words << "\n" << r.err;
    if (c.exitStatus == 0) {
      EXPECT_FALSE(fs::exists(lockPath)) << "released at the end";
      EXPECT_TRUE(fs::exists(record));
    } else {
      EXPECT_EQ(readText(lockPath), c.text) << "the lock in the way stays";
      EXPECT_FALSE(fs::exists(record));
    }
    // Nothing but the lock and the record: no temporary file or takeover left behind.
    for (const auto& entry : fs::directory_iterator(out + "/.tamzel-shards")) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name == "shard-0001.lock" || name == "shard-0001.record") << name;
    }
  }
}

TEST_F(PlannedJob, AHeldLockRefusesAStaleOneIsTakenOver) {
  makePlan(2);
  expectTheLockRules(out, [this] { return shard(1); });
}

uint64_t inode(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0 ? static_cast<uint64_t>(info.st_ino) : 0;
}

TEST_F(PlannedJob, AShardStoppedPartWayIsRunAgainWithoutRedoingWhatIsWhole) {
  // Overwrite: only the shard's own record can tell a file it wrote from one it must replace.
  const std::vector<std::string> overwrite = {"--overwrite"};
  {
    std::vector<std::string> args = {"compress", in, single, "--overwrite", "--log", log};
    args.insert(args.end(), kJobOptions.begin(), kJobOptions.end());
    ProcessResult r = runCli(args);
    ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
  }
  makePlan(2, overwrite);

  // Shard 0, every frame slowed down, is stopped (SIGTERM, as a scheduler's cancel) once it
  // has written a frame.
  const std::string cliPathSeams = std::string(TAMZEL_BIN_DIR) + "/tamzel-cli-seams";
  const std::vector<std::string> argv = {cliPathSeams, "compress", "--plan", plan, "--shard",
                                         "0",          "--quiet",  "--log",  log};
  ::setenv("TAMZEL_TEST_FRAME_DELAY_MS", "300", 1);
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::unsetenv("TAMZEL_TEST_FRAME_DELAY_MS");
  ASSERT_GT(pid, 0);
  std::vector<std::string> written;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (written.empty() && std::chrono::steady_clock::now() < until) {
    std::error_code absent;
    for (auto it = fs::recursive_directory_iterator(out, absent);
         !absent && it != fs::recursive_directory_iterator(); it.increment(absent)) {
      if (it->path().extension() == ".dng") written.push_back(it->path().string());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_FALSE(written.empty()) << "shard 0 never wrote a frame";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
  std::map<std::string, uint64_t> inodes;
  for (const std::string& path : written) inodes[path] = inode(path);

  ASSERT_EQ(shard(1).exitStatus, 0);
  ProcessResult early = runCli({"finish", plan});
  EXPECT_EQ(early.exitStatus, 2) << early.out;
  EXPECT_TRUE(contains(early.out, "Shard 0: incomplete, stopped part way")) << early.out;

  ProcessResult again = shard(0);
  ASSERT_EQ(again.exitStatus, 0) << again.out << again.err;
  for (const auto& [path, number] : inodes) {
    EXPECT_EQ(inode(path), number) << "written again: " << path;
  }
  ProcessResult finished = runCli({"finish", plan});
  ASSERT_EQ(finished.exitStatus, 0) << finished.out;
  expectSameJob(in, out, single);
}

// A finished plan whose output changed since (a frame gone, a byte of two files flipped), one
// shard run again and the plan finished again, as a rerun of a single job would be: the second
// generation vouches only for bytes it wrote or read. A changed file, of the shard run again and
// of one that was not, is named and recorded "failed" with the hash of what it holds now, as the
// reference tool finds it; the frame written again is "verified". The generation is dated by
// the run it stands for, never before the first one.
TEST_F(PlannedJob, AFinishAfterAShardRunAgainRecordsWhatTheOutputHoldsNow) {
  makePlan(3);
  for (uint32_t k = 0; k < 3; ++k) ASSERT_EQ(shard(k).exitStatus, 0) << "shard " << k;
  ASSERT_EQ(runCli({"finish", plan}).exitStatus, 0);
  // The first runs and their finish were an hour ago.
  shiftFinishedRuns(3, -3600);
  // A file of one shard and a file of another, each by the shard that writes it.
  std::map<uint32_t, std::vector<std::string>> files = outputFilesByShard();
  ASSERT_GE(files[0].size(), 2u);
  ASSERT_FALSE(files[1].empty());
  const std::string gone = files[0][0], changedRunAgain = files[0][1], changed = files[1][0];
  fs::remove(out + "/" + gone);
  for (const std::string& relative : {changedRunAgain, changed}) {
    std::fstream file(out + "/" + relative, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(1);
    file.put('~');
  }
  const int64_t rerunStarted = static_cast<int64_t>(std::time(nullptr));
  ProcessResult again = shard(0);
  EXPECT_EQ(again.exitStatus, 1) << "its verification pass finds the changed file: " << again.err;
  ProcessResult finished = runCli({"finish", plan});
  EXPECT_EQ(finished.exitStatus, 1) << finished.out;

  const MhlHistory history = readMhlHistory(out);
  ASSERT_TRUE(history.problems.empty());
  ASSERT_EQ(history.generations.size(), 2u);
  const MhlManifest& second = history.generations[1].manifest;
  EXPECT_GE(second.creatorInfo.creationDate.seconds, rerunStarted)
      << "dated by the first runs an hour ago";
  std::map<std::string, MhlHashValue> recorded;
  for (const MhlFileHash& file : second.files) {
    ASSERT_FALSE(file.hashes.empty()) << file.path;
    recorded[file.path] = file.hashes.front();
  }
  ASSERT_TRUE(recorded.count(gone));
  EXPECT_EQ(recorded[gone].action, HashAction::Verified) << gone;
  for (const std::string& relative : {changedRunAgain, changed}) {
    SCOPED_TRACE(relative);
    ASSERT_TRUE(recorded.count(relative));
    const std::string now = readText(out + "/" + relative);
    EXPECT_EQ(recorded[relative].value, hashBytes(HashFormat::Xxh64, now.data(), now.size()));
    EXPECT_EQ(recorded[relative].action, HashAction::Failed);
    EXPECT_TRUE(contains(finished.out, "unlike its ASC MHL record")) << finished.out;
    EXPECT_TRUE(contains(finished.out, relative)) << finished.out;
  }
  EXPECT_EQ(recorded.size(), files[0].size() + files[1].size() + files[2].size());
}

// A shard run again on a machine whose clock is behind the ones that ran the plan first ends
// "before" the runs the last finish stood for. Its run is still new: the finish after it writes
// a report and a generation of what it wrote, not "Already finished".
TEST_F(PlannedJob, AShardRunAgainOnAClockBehindIsFinishedAllTheSame) {
  makePlan(2);
  for (uint32_t k = 0; k < 2; ++k) ASSERT_EQ(shard(k).exitStatus, 0) << "shard " << k;
  ASSERT_EQ(runCli({"finish", plan}).exitStatus, 0);
  // The first runs and their finish were on machines an hour ahead of this one.
  shiftFinishedRuns(2, 3600);
  // A frame of shard 0 lost from the output: its run again writes it anew.
  std::string lost;
  const std::map<uint32_t, std::vector<std::string>> files = outputFilesByShard();
  for (const std::string& file : files.at(0)) {
    if (lost.empty() && fs::path(file).extension() == ".dng") lost = file;
  }
  ASSERT_FALSE(lost.empty());
  fs::remove(out + "/" + lost);
  ProcessResult again = shard(0);
  ASSERT_EQ(again.exitStatus, 0) << again.out << again.err;
  ASSERT_TRUE(fs::exists(out + "/" + lost));

  ProcessResult finished = runCli({"finish", plan});
  EXPECT_EQ(finished.exitStatus, 0) << finished.out;
  EXPECT_FALSE(contains(finished.out, "Already finished")) << finished.out;
  EXPECT_TRUE(contains(finished.out, "\nDone!\n")) << finished.out;
  const MhlHistory history = readMhlHistory(out);
  ASSERT_TRUE(history.problems.empty());
  ASSERT_EQ(history.generations.size(), 2u);
  bool recorded = false;
  for (const MhlFileHash& file : history.generations[1].manifest.files)
    recorded = recorded || file.path == lost;
  EXPECT_TRUE(recorded) << lost;
  // The finish after that one stands for these runs.
  ProcessResult third = runCli({"finish", plan});
  EXPECT_EQ(third.exitStatus, 0) << third.out;
  EXPECT_TRUE(contains(third.out, "Already finished")) << third.out;
  // A mark an older build wrote names no runs: the latest end of the runs tells, as it did.
  const std::string marker = out + "/.tamzel-shards/finished";
  std::istringstream lines(readText(marker));
  std::string older;
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("runs ", 0) != 0) older += line + "\n";
  writeText(marker, older);
  ProcessResult fourth = runCli({"finish", plan});
  EXPECT_EQ(fourth.exitStatus, 0) << fourth.out;
  EXPECT_TRUE(contains(fourth.out, "Already finished")) << fourth.out;
  EXPECT_EQ(readMhlHistory(out).generations.size(), 2u);
}

// ---------------------------------------------------------------------------------------------
// Into an exFAT drive

// The output (and the single job's) on an exFAT file system (support/exfat_mount.h), as DITs
// carry footage: no hard links, no permission bits, times to the second, letter case folded.
class PlannedJobOnExfat : public PlannedJob {
 protected:
  void SetUp() override {
    PlannedJob::SetUp();
    if (!sharedExfat().missing.empty()) return;  // each test requires it first
    const std::string drive = sharedExfat().exfat.point() + "/" +
                              ::testing::UnitTest::GetInstance()->current_test_info()->name();
    out = drive + "/out";
    single = drive + "/single";
    fs::create_directories(out);
    fs::create_directories(single);
  }
};

TEST_F(PlannedJobOnExfat, ShardsRunOneByOneAndFinishGiveWhatOneJobGives) {
  TAMZEL_REQUIRE_EXFAT();
  expectThreeShardsGiveOneJob();
  // Every file and folder has its input's time, to the second the drive keeps.
  for (const auto& [name, entry] : snapshot(out)) {
    if (fs::path(name).filename() == "checksum.tz") continue;
    EXPECT_EQ(entry.mtime / 1000000000, mtimeNs(in + "/" + name) / 1000000000) << name;
  }
}

TEST_F(PlannedJobOnExfat, AHeldLockRefusesAStaleOneIsTakenOver) {
  TAMZEL_REQUIRE_EXFAT();
  makePlan(2);
  expectTheLockRules(out, [this] { return shard(1); });
}

// Linux's exfat driver refuses a mode other than the ones the mount gives (EPERM) where
// exfat-fuse takes it without a word: the fault shim refuses it the same way.
class RefusedModes {
 public:
  explicit RefusedModes(const std::string& below) {
    ::setenv("LD_PRELOAD", TAMZEL_FAULT_SHIM, 1);
    ::setenv("TAMZEL_FAULTS", ("op=chmod,path=" + below + "/*,errno=1").c_str(), 1);
  }
  ~RefusedModes() {
    ::unsetenv("LD_PRELOAD");
    ::unsetenv("TAMZEL_FAULTS");
  }
};

// The drive keeps the modes of its mount: the files, lists, records, lock, report and ASC MHL
// generation are written all the same.
TEST_F(PlannedJobOnExfat, HeavyADriveThatRefusesPermissionBitsIsWrittenAllTheSame) {
  TAMZEL_REQUIRE_EXFAT();
  RefusedModes refused(sharedExfat().exfat.point());
  ProcessResult one = cli({"compress", in, single}, true);
  ASSERT_EQ(one.exitStatus, 0) << one.out << one.err;
  EXPECT_TRUE(contains(one.err, "fault-shim: chmod " + single)) << one.err;
  makePlan(2);
  for (uint32_t k = 0; k < 2; ++k) {
    ProcessResult r = shard(k);
    ASSERT_EQ(r.exitStatus, 0) << "shard " << k << ": " << r.out << r.err;
  }
  ProcessResult finished = runCli({"finish", plan});
  ASSERT_EQ(finished.exitStatus, 0) << finished.out << finished.err;
  expectSameJob(in, out, single);
}

// Where the file system keeps permission bits, a refused mode would leave a file private (as
// written under its temporary name): it is not written, and said so.
TEST_F(PlannedJob, HeavyARefusedModeWhereModesAreKeptIsAFileNotWritten) {
  RefusedModes refused(out);
  ProcessResult r = cli({"compress", in, out}, true);
  EXPECT_EQ(r.exitStatus, 2) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "Not written (skipped after an error)")) << r.out;
  for (const auto& entry : fs::recursive_directory_iterator(out)) {
    EXPECT_NE(entry.path().extension(), ".dng") << entry.path();
  }
}

// ---------------------------------------------------------------------------------------------
// On Slurm

std::string seamsCli() {
  return std::string(TAMZEL_BIN_DIR) + "/tamzel-cli-seams";
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// A one-node cluster (tests/support/slurm-cluster), up for one test.
class HeavySlurmCluster : public PlannedJob {
 protected:
  void SetUp() override {
    TAMZEL_REQUIRE(::geteuid() == 0, "the Slurm cluster needs root");
    for (const char* program : {"/usr/sbin/munged", "/usr/sbin/slurmctld", "/usr/sbin/slurmd",
                                "/usr/bin/sbatch", "/usr/bin/scontrol"}) {
      TAMZEL_REQUIRE(::access(program, X_OK) == 0,
                     std::string(program) + " missing (Debian slurm-wlm and munge)");
    }
    PlannedJob::SetUp();
    clusterDir = root + "/cluster";
    fs::create_directories(clusterDir);
    ::chmod(root.c_str(), 0755);  // munged runs as the munge user
    ProcessResult up = runProcess(
        {std::string(TAMZEL_SOURCE_DIR) + "/tests/support/slurm-cluster", "start", clusterDir});
    started = true;
    ASSERT_EQ(up.exitStatus, 0) << up.out << up.err;
    ::setenv("SLURM_CONF", trimmed(up.out).c_str(), 1);
    ::setenv("TAMZEL_CLI", seamsCli().c_str(), 1);
  }

  void TearDown() override {
    if (started) {
      runProcess(
          {std::string(TAMZEL_SOURCE_DIR) + "/tests/support/slurm-cluster", "stop", clusterDir});
    }
    ::unsetenv("SLURM_CONF");
    ::unsetenv("TAMZEL_CLI");
    ::unsetenv("TAMZEL_TEST_FRAME_DELAY_MS");
  }

  // scripts/slurm-compress: the ids of the shard array and of the finish job.
  std::pair<std::string, std::string> submit(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {std::string(TAMZEL_SOURCE_DIR) + "/scripts/slurm-compress",
                                     plan};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("--output=" + clusterDir + "/job-%A_%a.out");
    ProcessResult r = runProcess(args, clusterDir);
    EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
    std::istringstream lines(r.out);
    std::string line, array, finish;
    while (std::getline(lines, line)) {
      if (line.rfind("shards: ", 0) == 0) array = line.substr(8);
      if (line.rfind("finish: ", 0) == 0) finish = line.substr(8);
    }
    EXPECT_FALSE(array.empty() || finish.empty()) << r.out;
    return {array, finish};
  }

  // Every task's state of a job ("COMPLETED", "CANCELLED", ...), by array task id (-1: none).
  std::map<int, std::string> states(const std::string& job) {
    ProcessResult r = runProcess({"scontrol", "-o", "show", "job", job});
    std::map<int, std::string> tasks;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      auto field = [&](const std::string& name) {
        const std::size_t at = line.find(" " + name + "=");
        if (at == std::string::npos) return std::string();
        const std::size_t from = at + name.size() + 2;
        return line.substr(from, line.find(' ', from) - from);
      };
      const std::string task = field("ArrayTaskId");
      tasks[task.empty() || task.find_first_not_of("0123456789") != std::string::npos
                ? -1
                : std::stoi(task)] = field("JobState");
    }
    return tasks;
  }

  static bool ended(const std::string& state) {
    return state != "PENDING" && state != "RUNNING" && state != "CONFIGURING" &&
           state != "COMPLETING" && state != "SUSPENDED" && !state.empty();
  }

  // Waits until every task of the jobs has ended; their states.
  std::map<int, std::string> waitFor(const std::string& job, int seconds = 120) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      const auto now = states(job);
      bool all = !now.empty();
      for (const auto& [task, state] : now) all = all && ended(state);
      if (all || std::chrono::steady_clock::now() > until) return now;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }

  void expectAllCompleted(const std::map<int, std::string>& tasks, const std::string& what) {
    EXPECT_FALSE(tasks.empty()) << what;
    for (const auto& [task, state] : tasks) {
      EXPECT_EQ(state, "COMPLETED") << what << " task " << task << "; logs in " << clusterDir;
    }
  }

  // The ASC's reference tool verifies the output's history.
  void verifyWithReferenceTool() {
    const std::string tool = std::string(TAMZEL_SHARED_TOOLS_DIR) + "/ascmhl/run-debug";
    TAMZEL_REQUIRE(::access(tool.c_str(), X_OK) == 0, tool + " missing");
    ProcessResult verified = runProcess({tool, "verify", out});
    EXPECT_EQ(verified.exitStatus, 0) << verified.out << verified.err;
  }

  std::string clusterDir;
  bool started = false;
};

TEST_F(HeavySlurmCluster, HeavyFourShardsAsAJobArrayGiveWhatOneJobGives) {
  const auto began = std::chrono::steady_clock::now();
  compressSingle();
  makePlan(4);
  const auto [array, finish] = submit();
  expectAllCompleted(waitFor(array), "shards");
  expectAllCompleted(waitFor(finish), "finish");
  expectSameJob(in, out, single);

  // The reference tool verifies the one history of the whole output.
  verifyWithReferenceTool();
  std::printf("[ slurm ] four shards and finish on Slurm: %.1f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
}

TEST_F(HeavySlurmCluster, HeavyAShardCancelledPartWayIsNamedThenFinishedByItsNextRun) {
  const auto began = std::chrono::steady_clock::now();
  compressSingle();
  makePlan(4);
  Plan parsed;
  std::string error;
  ASSERT_TRUE(parsePlan(readText(plan), parsed, error)) << error;
  // The shard with the most frames is stopped once it has written its first one.
  std::vector<uint32_t> frames(4, 0);
  for (const PlanFolder& folder : parsed.folders) frames[folder.shard] += folder.files;
  const uint32_t victim =
      static_cast<uint32_t>(std::max_element(frames.begin(), frames.end()) - frames.begin());
  std::vector<std::string> victimFolders;
  for (const PlanFolder& folder : parsed.folders) {
    if (folder.shard == victim && folder.files != 0) victimFolders.push_back(folder.path);
  }

  ::setenv("TAMZEL_TEST_FRAME_DELAY_MS", "700", 1);  // every frame takes its time
  const auto [array, finish] = submit();
  ::unsetenv("TAMZEL_TEST_FRAME_DELAY_MS");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  bool begun = false;
  while (!begun && std::chrono::steady_clock::now() < until) {
    for (const std::string& folder : victimFolders) {
      std::error_code absent;
      for (auto it = fs::directory_iterator(out + "/" + folder, absent);
           !absent && it != fs::directory_iterator(); it.increment(absent)) {
        if (it->path().extension() == ".dng") begun = true;
      }
    }
    if (!begun) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(begun) << "shard " << victim << " never wrote a frame";
  ASSERT_EQ(runProcess({"scancel", array + "_" + std::to_string(victim)}).exitStatus, 0);

  const auto shards = waitFor(array);
  EXPECT_EQ(shards.at(static_cast<int>(victim)), "CANCELLED");
  // The finish waits for shards that ended well, and this one did not: it never runs.
  const auto finishState = states(finish);
  ASSERT_FALSE(finishState.empty());
  EXPECT_TRUE(finishState.begin()->second == "PENDING" ||
              finishState.begin()->second == "CANCELLED")
      << finishState.begin()->second;
  runProcess({"scancel", finish});

  ProcessResult early = runCli({"finish", plan});
  EXPECT_EQ(early.exitStatus, 2) << early.out;
  EXPECT_TRUE(contains(early.out, "Shard " + std::to_string(victim) + ": incomplete")) << early.out;
  EXPECT_FALSE(fs::exists(out + "/ascmhl"));

  // Run again: it keeps what is whole and does the rest; its finish makes one job of all.
  const auto [again, finishAgain] = submit({"--shards=" + std::to_string(victim)});
  expectAllCompleted(waitFor(again), "shard run again");
  expectAllCompleted(waitFor(finishAgain), "finish");
  expectSameJob(in, out, single);
  verifyWithReferenceTool();
  std::printf("[ slurm ] a shard cancelled, named, run again and finished: %.1f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
}

}  // namespace
}  // namespace tamzel::testing

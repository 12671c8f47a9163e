// tamzel-cli's job report, JSON summary, dry run, exit codes and refusals, end to end: every
// action a report can hold, read back with Python's csv module; the JSON summary read by
// Python's json.tool; a dry run that changes nothing and foretells the real run's report.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "dng/dng.h"
#include "integrity/crc32c.h"
#include "support/decoders.h"
#include "support/dng_writer.h"
#include "support/e2e_helpers.h"

namespace tamzel::testing {
namespace {

namespace fs = std::filesystem;

std::string realPath(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

bool contains(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

void writeText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string crcHex(const std::string& path) {
  const std::vector<uint8_t> bytes = readFile(path);
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08x", Crc32c(0, bytes.data(), bytes.size()));
  return hex;
}

// A report row as Python's csv module reads it.
struct Row {
  std::string path, action, reason, before, after, crc, seconds;
};

// The rows of the report at `path`, read by Python's csv module (the comment lines at the end
// left out); fails the test when the file is no CSV it reads. Needs python3.
std::vector<Row> readReport(const std::string& path) {
  ProcessResult r =
      runProcess({"python3", "-c",
                  "import csv, json, sys\n"
                  "rows = list(csv.reader(open(sys.argv[1], newline='', encoding='utf-8')))\n"
                  "print(json.dumps(rows))\n",
                  path});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  std::vector<Row> rows;
  if (r.exitStatus != 0) return rows;
  const nlohmann::json table = nlohmann::json::parse(r.out);
  EXPECT_GE(table.size(), 1u);
  EXPECT_EQ(table[0], nlohmann::json({"path", "action", "reason", "bytes_before", "bytes_after",
                                      "crc32c", "seconds"}));
  for (std::size_t i = 1; i < table.size(); ++i) {
    const auto& f = table[i];
    // The summary's comment lines ("# ..."); a path starting so is written quoted.
    if (f[0].get<std::string>().rfind("# ", 0) == 0) continue;
    EXPECT_EQ(f.size(), 7u) << f.dump();
    if (f.size() != 7) continue;
    rows.push_back({f[0], f[1], f[2], f[3], f[4], f[5], f[6]});
  }
  return rows;
}

// The one report in `folder`'s top.
std::string reportIn(const std::string& folder) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("tamzel-report-", 0) == 0 && name.size() > 4 &&
        name.compare(name.size() - 4, 4, ".csv") == 0) {
      found.push_back(entry.path().string());
    }
  }
  EXPECT_EQ(found.size(), 1u) << folder;
  return found.empty() ? std::string() : found[0];
}

// Every file under `folder` with its bytes and modification time.
std::map<std::string, std::pair<std::string, int64_t>> snapshot(const std::string& folder) {
  std::map<std::string, std::pair<std::string, int64_t>> files;
  if (!fs::exists(folder)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    struct stat st;
    ::lstat(entry.path().c_str(), &st);
    const int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    std::string bytes;
    if (entry.is_regular_file()) {
      const std::vector<uint8_t> b = readFile(entry.path().string());
      bytes.assign(b.begin(), b.end());
    }
    files[entry.path().string()] = {bytes, mtime};
  }
  return files;
}

const char* const kOddName = "notes, \"take 2\" \xC3\xBC\xE6\x97\xA5.txt";  // ü and 日

class CliReport : public ::testing::Test {
 protected:
  void SetUp() override {
    base = realPath(root.path());
    in = base + "/in";
    out = base + "/out";
    frame.width = 128;
    frame.height = 64;
    frame.bitsPerSample = 12;
  }

  void writeFrame(const std::string& path, uint32_t seed) {
    fs::create_directories(fs::path(path).parent_path());
    writeFile(path, writeFixtureDng(frame, makeSamples(frame.width, frame.height, 12,
                                                       SamplePattern::Realistic, seed)));
  }
  void writeTiledFrame(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    writeFile(
        path,
        writeTiledLosslessJpegDng(
            frame, makeSamples(frame.width, frame.height, 12, SamplePattern::Gradient, 9), 64, 32));
  }

  // The input tree of every kind of file a processing job handles differently.
  void writeMixedTree() {
    writeFrame(in + "/A/frame_0001.dng", 1);
    writeTiledFrame(in + "/A/tiled.dng");
    writeText(in + "/A/not_a_tiff.dng", "plain text, named like a frame");
    writeText(in + "/A/" + kOddName, "slate 1, take 2\n");
    writeFrame(in + "/B/kept.dng", 2);
    writeText(out + "/B/kept.dng", "already there");
  }

  TempDir root;
  std::string base, in, out;
  FixtureOptions frame;
};

std::string verdictText(DngVerdict verdict, const std::vector<uint8_t>& bytes) {
  DngStructure structure;
  RawImageInfo info;
  readDngStructure(bytes.data(), bytes.size(), structure, info);
  return describeVerdict(verdict, info);
}

TEST_F(CliReport, EveryActionReachesTheReportAndReadsBackAsCsv) {
  TAMZEL_REQUIRE(haveProgram("python3"), "python3");
  writeMixedTree();
  writeFrame(in + "/B/blocked.dng", 3);
  fs::create_directories(out + "/B/blocked.dng");  // a folder where the output should go
  ProcessResult r =
      runCli({"compress", in, out, "--on-error=skip", "--log", base + "/compress.log"});
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.exitStatus, 2) << r.out << r.err;
  const std::string report = reportIn(out);
  EXPECT_TRUE(contains(r.out, "Report: " + report)) << r.out;

  const std::string tiledReason =
      verdictText(DngVerdict::Compressed, readFile(in + "/A/tiled.dng"));
  const std::string textReason =
      verdictText(DngVerdict::NotTiff, readFile(in + "/A/not_a_tiff.dng"));
  struct Expected {
    std::string path, action, reason;
    bool output;  // the row names the output's size and CRC
  };
  const std::vector<Expected> expected = {
      {"A/frame_0001.dng", "recompressed", "", true},
      {"A/not_a_tiff.dng", "passed through", textReason, true},
      {std::string("A/") + kOddName, "copied", "", true},
      {"A/tiled.dng", "passed through", tiledReason, true},
      {"B/blocked.dng", "failed", "skipped after an error", false},
      {"B/kept.dng", "skipped", "already in the output", false},
  };
  std::vector<Row> rows = readReport(report);
  ASSERT_EQ(rows.size(), expected.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    const Expected& e = expected[i];
    SCOPED_TRACE(e.path);
    EXPECT_EQ(row.path, e.path);
    EXPECT_EQ(row.action, e.action);
    EXPECT_EQ(row.reason, e.reason);
    EXPECT_EQ(row.before, std::to_string(fs::file_size(in + "/" + e.path)));
    if (e.output) {
      EXPECT_EQ(row.after, std::to_string(fs::file_size(out + "/" + e.path)));
      EXPECT_EQ(row.crc, crcHex(out + "/" + e.path));
    }
    EXPECT_EQ(row.seconds.size() - row.seconds.find('.'), 4u) << row.seconds;
  }
  EXPECT_EQ(rows[5].after, "13");  // the kept file's own size
  EXPECT_EQ(rows[4].after, "");
  EXPECT_EQ(rows[4].crc, "");
  EXPECT_LT(std::stoull(rows[0].after), std::stoull(rows[0].before));

  // Restored: the recompressed frame gives back its original, the tiled frame without a
  // record becomes an uncompressed DNG.
  const std::string back = base + "/back";
  fs::remove_all(out + "/B");
  r = runCli({"restore", out, back, "--log", base + "/restore.log"});
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  rows = readReport(reportIn(back));
  std::map<std::string, Row> byPath;
  for (const Row& row : rows) byPath[row.path] = row;
  EXPECT_EQ(rows.size(), 4u);
  EXPECT_EQ(byPath["A/frame_0001.dng"].action, "restored");
  EXPECT_EQ(byPath["A/frame_0001.dng"].reason, "");
  EXPECT_EQ(byPath["A/frame_0001.dng"].crc, crcHex(in + "/A/frame_0001.dng"));
  EXPECT_EQ(byPath["A/tiled.dng"].action, "restored");
  EXPECT_TRUE(contains(byPath["A/tiled.dng"].reason, "no restore record")) << rows.size();
  EXPECT_EQ(byPath[std::string("A/") + kOddName].action, "copied");
  // The first job's report in the input top is the program's own file: never taken up (the
  // output holds the restore's own report only).
  EXPECT_EQ(byPath.count(fs::path(reportIn(out)).filename().string()), 0u);
}

// A run with --no-copy over an output that holds the copies of an earlier run: the copy stays,
// listed, and its row says so with its size and CRC, as a kept frame's row does; a file never
// copied has no output in its row.
TEST_F(CliReport, ACopyKeptByARunThatCopiesNothingIsInItsRow) {
  TAMZEL_REQUIRE(haveProgram("python3"), "python3");
  writeFrame(in + "/A/frame_0001.dng", 1);
  writeText(in + "/A/slate.txt", "slate 1\n");
  const std::string log = base + "/compress.log";
  ProcessResult r = runCli({"compress", in, out, "--checksums", "--no-report", "--log", log});
  ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
  writeText(in + "/A/sound.wav", "never copied");
  r = runCli({"compress", in, out, "--checksums", "--no-copy", "--log", log});
  ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
  std::map<std::string, Row> byPath;
  for (const Row& row : readReport(reportIn(out))) byPath[row.path] = row;
  ASSERT_EQ(byPath.size(), 3u);
  struct Expected {
    const char* path;
    const char* reason;
    bool output;
  } const expected[] = {
      {"A/frame_0001.dng", "already in the output", true},
      {"A/slate.txt", "not a DNG file (copying other files is off)", true},
      {"A/sound.wav", "not a DNG file (copying other files is off)", false},
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.path);
    const Row& row = byPath[e.path];
    EXPECT_EQ(row.action, "skipped");
    EXPECT_EQ(row.reason, e.reason);
    EXPECT_EQ(row.before, std::to_string(fs::file_size(in + "/" + e.path)));
    EXPECT_EQ(row.after, e.output ? std::to_string(fs::file_size(out + "/" + e.path)) : "");
    EXPECT_EQ(row.crc, e.output ? crcHex(out + "/" + e.path) : "");
  }
  EXPECT_TRUE(contains(readText(out + "/A/checksum.tz"), "slate.txt"));
}

// A copy an earlier run made without lists, kept by a run that lists but copies nothing: the
// list the run writes must cover it (checked against its input first, as a run that copies
// checks one), or the next verification fails a tree the run called done. A copy unlike its
// input is not listed, and said to be, by the dry run too.
TEST_F(CliReport, ACopyKeptWithoutAnEntryByARunThatCopiesNothingIsCheckedAndListed) {
  writeFrame(in + "/A/frame_0001.dng", 1);
  writeText(in + "/A/slate.txt", "slate 1\n");
  writeText(in + "/A/sound.wav", "take 2\n");
  const std::string log = base + "/compress.log";
  ProcessResult r = runCli({"compress", in, out, "--no-report", "--log", log});
  ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
  ASSERT_FALSE(fs::exists(out + "/A/checksum.tz"));
  const std::vector<std::string> listing = {"compress",  in,      out, "--checksums",
                                            "--no-copy", "--log", log, "--no-report"};
  for (bool stale : {false, true}) {
    SCOPED_TRACE(stale ? "a copy unlike its input" : "copies like their inputs");
    fs::remove(out + "/A/checksum.tz");
    if (stale) writeText(out + "/A/sound.wav", "take 3\n");
    std::vector<std::string> dry = listing;
    dry.push_back("--dry-run");
    r = runCli(dry);
    EXPECT_EQ(r.exitStatus, stale ? 1 : 0) << r.out << r.err;
    r = runCli(listing);
    EXPECT_EQ(r.exitStatus, stale ? 1 : 0) << r.out << r.err;
    const std::string list = readText(out + "/A/checksum.tz");
    std::string slate = crcHex(out + "/A/slate.txt");
    std::transform(slate.begin(), slate.end(), slate.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    EXPECT_TRUE(contains(list, slate + "\tslate.txt\n")) << list;
    EXPECT_EQ(contains(list, "sound.wav"), !stale) << list;
    ProcessResult v = runCli({"verify", out, "--no-report", "--log", log});
    EXPECT_EQ(v.exitStatus, stale ? 1 : 0) << v.out << v.err;
  }
}

TEST_F(CliReport, VerificationRowsAndItsReportOutsideTheTree) {
  TAMZEL_REQUIRE(haveProgram("python3"), "python3");
  writeText(in + "/ok.txt", "fine");
  writeText(in + "/changed.txt", "before");
  writeText(in + "/gone.txt", "here");
  writeText(in + "/" + kOddName, "odd");
  ProcessResult r = runCli({"compress", in, out, "--checksums", "--no-report", "--quiet", "--log",
                            base + "/compress.log"});
  ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
  for (const auto& entry : fs::directory_iterator(out)) {
    EXPECT_NE(entry.path().filename().string().rfind("tamzel-report-", 0), 0u);
  }
  writeText(out + "/changed.txt", "after!");
  fs::remove(out + "/gone.txt");
  writeText(out + "/new.txt", "unlisted");

  // Without --report: into the user data folder, never into the verified tree.
  const std::string home = base + "/home";
  fs::create_directories(home);
  r = runProcess({"env", "HOME=" + home, cliPath(), "verify", out, "--json"});
  EXPECT_EQ(r.exitStatus, 1) << r.err;
  const nlohmann::json summary = nlohmann::json::parse(r.out);
  const std::string report = summary["report"];
  EXPECT_EQ(report.rfind(home + "/.Tamzel/tamzel-report-", 0), 0u) << report;
  const auto oneRow = [](const std::vector<Row>& rows, const std::string& path) {
    for (const Row& row : rows) {
      if (row.path == path) return row;
    }
    ADD_FAILURE() << "no row for " << path;
    return Row{};
  };
  const std::vector<Row> rows = readReport(report);
  EXPECT_EQ(rows.size(), 5u);
  const Row changed = oneRow(rows, "changed.txt");
  EXPECT_EQ(changed.action, "checksum error");
  EXPECT_EQ(changed.crc, crcHex(out + "/changed.txt"));
  EXPECT_TRUE(contains(changed.reason, "listed ")) << changed.reason;
  EXPECT_EQ(oneRow(rows, "gone.txt").action, "missing");
  EXPECT_EQ(oneRow(rows, "new.txt").action, "unlisted");
  EXPECT_EQ(oneRow(rows, "ok.txt").action, "verified");
  EXPECT_EQ(oneRow(rows, "ok.txt").crc, crcHex(out + "/ok.txt"));
  EXPECT_EQ(oneRow(rows, kOddName).action, "verified");

  // A later verification does not take the report for an unlisted file.
  r = runCli({"compress", in, base + "/out2", "--checksums", "--quiet", "--log", base + "/c2.log"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  r = runCli({"verify", base + "/out2", "--report", base + "/v2.csv", "--log", base + "/v2.log"});
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_EQ(readReport(base + "/v2.csv").size(), 4u);
}

TEST_F(CliReport, JsonSummaryParsesAndCarriesItsFields) {
  TAMZEL_REQUIRE(haveProgram("python3"), "python3");
  writeMixedTree();
  ProcessResult r = runCli({"compress", in, out, "--json", "--log", base + "/c.log"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  writeText(base + "/summary.json", r.out);
  ProcessResult tool = runProcess({"python3", "-m", "json.tool", base + "/summary.json"});
  EXPECT_EQ(tool.exitStatus, 0) << tool.err << r.out;
  const nlohmann::json summary = nlohmann::json::parse(r.out);
  EXPECT_EQ(summary["status"], "done");
  EXPECT_EQ(summary["exitCode"], 0);
  EXPECT_EQ(summary["command"], "compress");
  EXPECT_EQ(summary["counts"]["recompressed"], 1);
  EXPECT_EQ(summary["counts"]["passedThrough"], 2);
  EXPECT_EQ(summary["counts"]["copied"], 1);
  EXPECT_EQ(summary["counts"]["keptInOutput"], 1);
  EXPECT_EQ(summary["problems"]["total"], 0);
  EXPECT_EQ(summary["report"], reportIn(out));
  EXPECT_TRUE(summary["errorLogSaved"].get<bool>());
  // The human texts go to stderr.
  EXPECT_TRUE(contains(r.err, "Done!")) << r.err;

  // A shard of a plan is a compress job: its summary comes in the same form.
  ProcessResult planned = runCli({"plan", in, base + "/sharded", "--shards", "1"});
  ASSERT_EQ(planned.exitStatus, 0) << planned.err;
  writeText(base + "/plan", planned.out);
  r = runCli(
      {"compress", "--plan", base + "/plan", "--shard", "0", "--json", "--log", base + "/s.log"});
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  const nlohmann::json sharded = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_FALSE(sharded.is_discarded()) << r.out;
  EXPECT_EQ(sharded["command"], "compress");
  EXPECT_EQ(sharded["status"], "done");
  EXPECT_EQ(sharded["counts"]["recompressed"], 2);  // the one kept above is written here too
  EXPECT_TRUE(contains(r.err, "Done!")) << r.err;

  // With problems: the issues are listed and the status says so.
  writeText(out + "/A/" + kOddName, "changed");
  r = runCli({"verify", out, "--json", "--report", base + "/v.csv", "--log", base + "/v.log"});
  EXPECT_EQ(r.exitStatus, 1);
  const nlohmann::json verified = nlohmann::json::parse(r.out);
  EXPECT_EQ(verified["status"], "problems");
  EXPECT_EQ(verified["exitCode"], 1);
  EXPECT_EQ(verified["report"], base + "/v.csv");
  EXPECT_GE(verified["problems"]["total"].get<int>(), 1);
  EXPECT_FALSE(verified["problems"]["issues"].empty());

  // A refusal says so in the same form.
  for (const auto& [args, code] : std::vector<std::pair<std::vector<std::string>, int>>{
           {{"compress", base + "/nope", out, "--json"}, 66},
           {{"compress", in, "--json"}, 64},
       }) {
    r = runCli(args);
    EXPECT_EQ(r.exitStatus, code) << r.err;
    const nlohmann::json refused = nlohmann::json::parse(r.out);
    EXPECT_EQ(refused["status"], "refused");
    EXPECT_EQ(refused["exitCode"], code);
    EXPECT_FALSE(refused["message"].get<std::string>().empty());
  }
}

TEST_F(CliReport, RefusalsAndExitCodesInTheCommandLinesWords) {
  writeFrame(in + "/A/frame_0001.dng", 1);
  writeText(base + "/file.txt", "a file");
  writeText(in + "/A/blocked.dng", "x");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int exit;
    std::vector<std::string> words;  // in stderr and stdout together
  };
  const std::string log = base + "/log.txt";
  const std::vector<Case> cases = {
      {"usage", {"compress", in}, 64, {"missing argument", "--help"}},
      {"missing input", {"compress", base + "/nope", out}, 66, {"INPUT not found", "/nope"}},
      {"input is a file",
       {"compress", base + "/file.txt", out},
       66,
       {"INPUT is a file, not a folder", "recompress"}},
      {"verify a file", {"verify", base + "/file.txt"}, 66, {"FOLDER is a file, not a folder"}},
      {"output inside input", {"compress", in, in + "/A/out"}, 73, {"OUTPUT lies inside INPUT"}},
      {"missing parent",
       {"compress", in, base + "/no/such/out"},
       73,
       {base + "/no/such", "does not exist", "mounted"}},
      {"same folder", {"compress", in, in}, 64, {"--in-place --overwrite"}},
      {"output is a file", {"compress", in, base + "/file.txt"}, 73, {"OUTPUT is a file"}},
      // A link to a folder on a drive that is not mounted: nothing to create it in.
      {"output is a link to nothing",
       {"compress", in, base + "/unmounted"},
       73,
       {base + "/unmounted", base + "/volume/out", "does not exist", "mounted"}},
      {"created", {"compress", in, out, "--log", log}, 0, {"Created output folder " + out}},
      {"skipped",
       {"compress", in, base + "/o2", "--log", log, "--on-error=skip", "--overwrite"},
       2,
       {"--on-error=skip", "Files skipped after errors"}},
      {"aborted",
       {"compress", in, base + "/o3", "--log", log, "--on-error=abort"},
       2,
       {"Processing aborted after", "--on-error=retry-then-skip or --on-error=skip"}},
      {"problems",
       {"verify", out, "--log", log, "--report", base + "/v.csv"},
       1,
       {"Finished with"}},
  };
  fs::create_symlink(base + "/volume/out", base + "/unmounted");
  // Obstacles for the skipped and aborted jobs: a folder where an output file goes.
  fs::create_directories(base + "/o2/A/blocked.dng");
  fs::create_directories(base + "/o3/A/blocked.dng");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == "problems") writeText(out + "/A/blocked.dng", "changed");
    ProcessResult r = runCli(c.args);
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exitStatus, c.exit) << r.out << r.err;
    const std::string all = r.out + r.err;
    for (const std::string& w : c.words) EXPECT_TRUE(contains(all, w)) << w << "\n" << all;
    // The window's words have no place here.
    for (const char* window : {"click", "Click", "Folder not found", "policy is set",
                               "Set it to Overwrite", "infinite", "select another"}) {
      EXPECT_FALSE(contains(all, window)) << window << "\n" << all;
    }
  }
  EXPECT_TRUE(fs::is_directory(out));
  EXPECT_FALSE(fs::exists(base + "/no"));
  EXPECT_FALSE(fs::exists(in + "/A/out"));
  EXPECT_FALSE(fs::exists(base + "/volume"));
}

// A job that stopped at a question (answered Abort by --on-error=abort, as by the window's
// Abort) says in its summary and its error log which error it stopped at.
TEST_F(CliReport, AnAbortedJobsLogSaysWhatItStoppedAt) {
  writeFrame(in + "/A/frame_0001.dng", 1);
  writeText(in + "/A/blocked.dng", "x");
  fs::create_directories(out + "/A/blocked.dng");  // a folder where the output file goes
  const std::string log = base + "/log.txt";
  ProcessResult r = runCli({"compress", in, out, "--log", log, "--on-error=abort"});
  EXPECT_EQ(r.exitStatus, 2) << r.out << r.err;
  const std::string line =
      "Job aborted at: Error opening file for writing: " + out + "/A/blocked.dng (";
  EXPECT_TRUE(contains(r.out, "Job was aborted!")) << r.out;
  EXPECT_TRUE(contains(r.out, line)) << r.out;
  EXPECT_TRUE(contains(readText(log), line)) << readText(log);
}

TEST_F(CliReport, UnwritableLogOrReportIsWarnedAndNotDone) {
  writeFrame(in + "/A/frame_0001.dng", 1);
  ProcessResult r = runCli({"compress", in, out, "--log", base + "/no/such/log.txt"});
  EXPECT_EQ(r.exitStatus, 2) << r.out << r.err;
  EXPECT_TRUE(contains(r.err, "warning: --log " + base + "/no/such/log.txt cannot be written"))
      << r.err;
  // The summary agrees with the exit code: a job whose error log is missing is not "Done!".
  EXPECT_TRUE(contains(r.out, "Finished with 1 problem. The error log could not be saved to " +
                                  base + "/no/such/log.txt."))
      << r.out;
  EXPECT_FALSE(contains(r.out, "Done!")) << r.out;
  r = runCli({"compress", in, base + "/o2", "--log", base + "/log.txt", "--report",
              base + "/no/such/r.csv"});
  EXPECT_EQ(r.exitStatus, 2) << r.out << r.err;
  EXPECT_TRUE(contains(r.err, "warning: --report " + base + "/no/such/r.csv")) << r.err;
  EXPECT_TRUE(contains(r.out, "Job report not written")) << r.out;
  EXPECT_TRUE(fs::exists(base + "/o2/A/frame_0001.dng"));
}

// A folder reached through a link is not walked into, and the job says it left it out: in the
// dry run, in the summary and in the exit code, never a silent "Done!".
TEST_F(CliReport, AFolderBehindALinkIsSaidToBeLeftOut) {
  writeFrame(in + "/A/frame_0001.dng", 1);
  writeFrame(base + "/elsewhere/frame_0002.dng", 2);
  fs::create_directory_symlink(base + "/elsewhere", in + "/linked");
  ProcessResult dry = runCli({"compress", in, out, "--dry-run"});
  EXPECT_EQ(dry.exitStatus, 1) << dry.out << dry.err;
  EXPECT_TRUE(contains(dry.out, "failed: linked (a link to a folder, not followed)\n")) << dry.out;
  ProcessResult r = runCli({"compress", in, out, "--checksums", "--log", base + "/log.txt"});
  EXPECT_EQ(r.exitStatus, 2) << r.out << r.err;
  EXPECT_TRUE(contains(
      r.out, "Folder left out (a link to a folder, which is not followed): " + in + "/linked"))
      << r.out;
  EXPECT_FALSE(contains(r.out, "Done!")) << r.out;
  EXPECT_TRUE(fs::exists(out + "/A/frame_0001.dng"));
  EXPECT_FALSE(fs::exists(out + "/linked"));
}

// The dry run's line for a report row.
std::string planLine(const Row& row) {
  std::string line = row.action + ": " + row.path;
  if (!row.reason.empty()) line += " (" + row.reason + ")";
  return line;
}

// A folder that cannot be read, skipped, leaves its footage out of the output: its row says so,
// as the dry run foretold, and as a folder behind a link or moved away gets one. A report
// without it would read as if the tree held no such folder.
TEST_F(CliReport, AFolderThatCannotBeReadHasTheRowTheDryRunForetold) {
  TAMZEL_REQUIRE(haveProgram("python3"), "python3");
  TAMZEL_REQUIRE(haveProgram("setpriv") && ::geteuid() == 0, "setpriv and root");
  writeFrame(in + "/A/frame_0001.dng", 1);
  writeFrame(in + "/B/frame_0002.dng", 2);
  writeFrame(in + "/C/frame_0003.dng", 3);
  ASSERT_EQ(::chmod((in + "/B").c_str(), 0), 0);
  ASSERT_EQ(::chmod(base.c_str(), 0777), 0);  // the unprivileged user writes the output there
  const std::vector<std::string> asNobody = {"setpriv", "--reuid=nobody", "--regid=nogroup",
                                             "--clear-groups", cliPath()};
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), asNobody.begin(), asNobody.end());
    return runProcess(args);
  };
  ProcessResult dry = run({"compress", in, out, "--dry-run", "--on-error=skip"});
  EXPECT_EQ(dry.exitStatus, 1) << dry.out << dry.err;
  ProcessResult r = run({"compress", in, out, "--checksums", "--on-error=skip", "--log",
                         base + "/log.txt", "--report", base + "/report.csv"});
  EXPECT_EQ(r.exitStatus, 2) << r.out << r.err;
  std::string foretold;
  for (const Row& row : readReport(base + "/report.csv")) foretold += planLine(row) + "\n";
  EXPECT_EQ(dry.out.substr(0, dry.out.find("Dry run: ")), foretold);
  EXPECT_TRUE(contains(foretold, "failed: B/ (folder cannot be read: Permission denied)\n"))
      << foretold;
}

TEST_F(CliReport, DryRunWritesNothingAndForetellsTheRealRun) {
  TAMZEL_REQUIRE(haveProgram("python3"), "python3");
  writeMixedTree();
  writeFile(out + "/B/kept.dng", readFile(in + "/B/kept.dng"));  // kept: the very same bytes
  writeFrame(in + "/C/deep/frame_0002.dng", 4);
  writeText(out + "/.tamzel-0123abcd.tmp", "left by a killed job");
  const auto before = snapshot(out);

  ProcessResult dry = runCli({"compress", in, out, "--dry-run", "--checksums", "--log",
                              base + "/dry.log", "--report", base + "/dry.csv"});
  ASSERT_EQ(dry.exitStatus, 0) << dry.err;
  EXPECT_EQ(snapshot(out), before);
  EXPECT_FALSE(fs::exists(base + "/dry.log"));
  EXPECT_FALSE(fs::exists(base + "/dry.csv"));
  EXPECT_TRUE(contains(dry.out, "Dry run: nothing was written")) << dry.out;

  // A missing output folder is not created.
  dry = runCli({"compress", in, base + "/fresh", "--dry-run"});
  EXPECT_EQ(dry.exitStatus, 0) << dry.err;
  EXPECT_FALSE(fs::exists(base + "/fresh"));

  dry = runCli({"compress", in, out, "--dry-run", "--checksums"});
  ASSERT_EQ(dry.exitStatus, 0);
  ProcessResult real = runCli({"compress", in, out, "--checksums", "--log", base + "/r.log"});
  ASSERT_EQ(real.exitStatus, 0) << real.out << real.err;
  std::string foretold;
  for (const Row& row : readReport(reportIn(out))) foretold += planLine(row) + "\n";
  const std::string listed = dry.out.substr(0, dry.out.find("Dry run: "));
  EXPECT_EQ(listed, foretold);
  EXPECT_TRUE(contains(listed, "recompressed: C/deep/frame_0002.dng\n")) << listed;
  EXPECT_TRUE(contains(listed, "skipped: B/kept.dng (already in the output)\n")) << listed;
}

// Python reading the report (CSV, strictly UTF-8) and a --json summary: every path, its "\\" and
// "\xHH" escapes undone, must name one file of the tree, and every file of the tree must be
// named. Prints what is wrong; exits 1 when anything is.
const char* const kNamesBackToFiles = R"(
import csv, json, os, sys
report, summary, tree = sys.argv[1], sys.argv[2], os.fsencode(sys.argv[3])
def unescape(text):
    b, out, i = text.encode('utf-8'), bytearray(), 0
    while i < len(b):
        if b[i] != 0x5C:
            out.append(b[i]); i += 1
        elif b[i + 1] == 0x5C:
            out.append(0x5C); i += 2
        else:
            assert b[i + 1] == ord('x'), text
            out.append(int(b[i + 2:i + 4], 16)); i += 4
    return bytes(out)
files = set()
for folder, _, names in os.walk(tree):
    for name in names:
        files.add(os.path.relpath(os.path.join(folder, name), tree))
rows = [r for r in csv.reader(open(report, newline='', encoding='utf-8')) if r[0][:2] != '# ']
plan = json.load(open(summary, encoding='utf-8'))['plan']
bad = False
for where, paths in (('report', [r[0] for r in rows[1:]]), ('plan', [e['path'] for e in plan])):
    named = [unescape(p) for p in paths]
    for p in sorted(set(named) ^ files):
        print(where, 'names' if p in named else 'leaves out', p); bad = True
    if len(set(named)) != len(named):
        print(where, 'names a file twice'); bad = True
sys.exit(1 if bad else 0)
)";

// The report and the JSON summary are UTF-8 texts: a name that is not UTF-8 (or holds the escape
// character) is written with lossless escapes, never with bytes a UTF-8 reader refuses or a
// replacement character that two names would share.
TEST_F(CliReport, NamesThatAreNotUtf8ComeBackWholeFromTheReportAndTheJsonPlan) {
  TAMZEL_REQUIRE(haveProgram("python3"), "python3");
  writeFrame(in + "/caf\xE9.dng", 1);
  writeFrame(in + "/caf\xE8.dng", 2);
  writeText(in + "/take\xFF.txt", "ff");
  writeText(in + "/cut\xE2\x82", "cut");
  writeText(in + "/back\\slash.txt", "backslash");
  writeText(in + "/caf\\xE9.dng", "a backslash, an x and two digits");
  writeText(in + "/\xC3\xA9t\xC3\xA9 \xF0\x9F\x8E\xAC.txt", "valid UTF-8");
  writeFrame(in + "/d\xE9j\xE0/a.dng", 3);

  ProcessResult dry = runCli({"compress", in, out, "--dry-run", "--json", "--checksums"});
  ASSERT_EQ(dry.exitStatus, 0) << dry.err;
  writeText(base + "/dry.json", dry.out);
  ProcessResult real =
      runCli({"compress", in, out, "--checksums", "--verify", "--json", "--log", base + "/r.log"});
  ASSERT_EQ(real.exitStatus, 0) << real.out << real.err;
  ProcessResult check =
      runProcess({"python3", "-c", kNamesBackToFiles, reportIn(out), base + "/dry.json", in});
  EXPECT_EQ(check.exitStatus, 0) << check.out << check.err;

  // The problem lines show such a byte as its escape too.
  writeText(out + "/take\xFF.txt", "changed");
  ProcessResult verified =
      runCli({"verify", out, "--json", "--no-report", "--log", base + "/v.log"});
  EXPECT_EQ(verified.exitStatus, 1);
  const nlohmann::json summary = nlohmann::json::parse(verified.out);
  ASSERT_EQ(summary["problems"]["issues"].size(), 1u) << verified.out;
  EXPECT_TRUE(contains(summary["problems"]["issues"][0].get<std::string>(), "/take\\xFF.txt"))
      << verified.out;
}

// The dry run's lines are one per file whatever the names hold: line breaks and backslashes in
// a name are written as in the error log.
TEST_F(CliReport, DryRunNamesEachFileOnALineOfItsOwn) {
  writeText(in + "/line\nbreak.txt", "1");
  writeText(in + "/cr\rname.txt", "2");
  writeText(in + "/line\\nbreak.txt", "3");
  writeText(in + "/plain.txt", "4");
  ProcessResult dry = runCli({"compress", in, out, "--dry-run"});
  ASSERT_EQ(dry.exitStatus, 0) << dry.err;
  EXPECT_EQ(dry.out,
            "copied: cr\\rname.txt\n"
            "copied: line\\nbreak.txt\n"
            "copied: line\\\\nbreak.txt\n"
            "copied: plain.txt\n"
            "Dry run: nothing was written (the output folder would be created). 4 files: 4 "
            "copied\n");
}

// Paths too long for the job's path buffers (1023 bytes): a folder whose output path does not
// fit is left out with its contents, a file whose input or output path does not fit is not
// written. The dry run foretells each of them as the real run reports it, rather than promising
// the copies and recompressions that would not be made.
TEST_F(CliReport, DryRunForetellsPathsTooLongForTheJob) {
  TAMZEL_REQUIRE(haveProgram("python3"), "python3");
  const std::string longOut = base + "/out-" + std::string(58, 'o');  // 62 bytes beyond `in`
  const std::size_t extra = longOut.size() - in.size();
  // A folder chain whose output path, with its "/", is 1000 bytes long.
  std::string deep = in;
  while (deep.size() + extra + 1 < 1000) {
    const std::size_t room = 1000 - (deep.size() + extra + 1) - 1;
    deep.push_back('/');
    deep.append(std::min<std::size_t>(60, room), 'd');
  }
  ASSERT_EQ(deep.size() + extra + 1, 1000u);
  const std::string frameName = "frame-" + std::string(30, 'x') + ".dng";  // fits only in INPUT
  writeFrame(deep + "/" + frameName, 1);
  writeText(deep + "/" + std::string(90, 'n') + ".txt", "fits in neither");
  writeText(deep + "/sub" + std::string(20, 'g') + "/x.txt", "its folder fits only in INPUT");
  writeText(deep + "/a.txt", "fits");
  writeText(in + "/top.txt", "fits");

  ProcessResult dry = runCli({"compress", in, longOut, "--dry-run"});
  ASSERT_EQ(dry.exitStatus, 1) << dry.err;
  ProcessResult real =
      runCli({"compress", in, longOut, "--on-error=skip", "--log", base + "/r.log"});
  EXPECT_EQ(real.exitStatus, 2) << real.out << real.err;
  std::string foretold;
  for (const Row& row : readReport(reportIn(longOut))) foretold += planLine(row) + "\n";
  EXPECT_EQ(dry.out.substr(0, dry.out.find("Dry run: ")), foretold);
  const std::string relative = deep.substr(in.size() + 1);
  for (const std::string& line :
       {"failed: " + relative + "/sub" + std::string(20, 'g') + "/ (path too long)",
        "failed: " + relative + "/" + std::string(90, 'n') + ".txt (path too long)",
        "failed: " + relative + "/" + frameName + " (output path too long)",
        "copied: " + relative + "/a.txt", std::string("copied: top.txt")}) {
    EXPECT_TRUE(contains(foretold, line + "\n")) << line << "\n" << foretold;
  }
}

// A folder whose files' paths fit the job's 1023 bytes but whose checksum list's path does not:
// the files are written, and the list's absence is named with its reason.
TEST_F(CliReport, AListWhosePathIsTooLongIsNamedWithItsReason) {
  // An output folder path, with its "/", 1015 bytes long: "a.txt" fits, "checksum.tz" does not.
  std::string deep = in;
  while (deep.size() + (out.size() - in.size()) + 1 < 1015) {
    const std::size_t room = 1015 - (deep.size() + (out.size() - in.size()) + 1) - 1;
    deep.push_back('/');
    deep.append(std::min<std::size_t>(60, room), 'd');
  }
  const std::string outDeep = out + deep.substr(in.size());
  ASSERT_EQ(outDeep.size() + 1, 1015u);
  writeText(deep + "/a.txt", "fits");

  ProcessResult real =
      runCli({"compress", in, out, "--checksums", "--on-error=skip", "--log", base + "/r.log"});
  EXPECT_EQ(real.exitStatus, 2) << real.out << real.err;
  EXPECT_EQ(readText(outDeep + "/a.txt"), "fits");
  const std::string log = readText(base + "/r.log");
  EXPECT_TRUE(
      contains(log, "Checksum list not written: " + outDeep + "/checksum.tz (path too long)"))
      << log;
}

// The folders of the program's own records, "ascmhl" (an ASC MHL history) and ".tamzel-shards"
// (a planned job's shard records), are passed over in the input: the output gets records of
// its own. Anything else in them is no record of the program's: footage left out with them is
// named, by the job and by its dry run, never dropped without a word.
TEST_F(CliReport, FilesInTheFoldersOfTheProgramsRecordsAreNamedWhenLeftOut) {
  TAMZEL_REQUIRE(haveProgram("python3"), "python3");
  writeFrame(in + "/A/frame_0001.dng", 1);
  writeFrame(in + "/ascmhl/frame_0002.dng", 2);
  writeText(in + "/ascmhl/more/clip.wav", "sound");
  writeText(in + "/.tamzel-shards/shard-0000.record", "a record of an earlier planned job\n");
  writeText(in + "/.tamzel-shards/slate.txt", "slate 3");
  writeText(in + "/ascmhl/.DS_Store", "the Finder's, as in any folder it showed");

  ProcessResult dry = runCli({"compress", in, out, "--dry-run", "--checksums"});
  ASSERT_EQ(dry.exitStatus, 1) << dry.err;
  ProcessResult real =
      runCli({"compress", in, out, "--checksums", "--on-error=skip", "--log", base + "/r.log"});
  EXPECT_EQ(real.exitStatus, 2) << real.out << real.err;
  const std::string log = readText(base + "/r.log");
  for (const char* left : {"/ascmhl/frame_0002.dng", "/ascmhl/more/", "/.tamzel-shards/slate.txt"})
    EXPECT_TRUE(contains(log, in + left)) << left << "\n" << log;
  EXPECT_FALSE(contains(log, "shard-0000.record")) << log;
  EXPECT_FALSE(contains(log, ".DS_Store")) << log;
  std::string foretold;
  for (const Row& row : readReport(reportIn(out))) foretold += planLine(row) + "\n";
  EXPECT_EQ(dry.out.substr(0, dry.out.find("Dry run: ")), foretold);
  EXPECT_FALSE(contains(foretold, ".DS_Store")) << foretold;
  for (const char* line : {"failed: .tamzel-shards/slate.txt (", "failed: ascmhl/frame_0002.dng (",
                           "failed: ascmhl/more/ (", "recompressed: A/frame_0001.dng\n"})
    EXPECT_TRUE(contains(foretold, line)) << line << "\n" << foretold;
}

// An output file whose name its folder's list gives two different checksums has no entry the
// job trusts: the job compares it with its input and writes it again when it differs, and the
// dry run foretells that instead of keeping it.
TEST_F(CliReport, DryRunTakesANameListedWithTwoChecksumsAsUnlisted) {
  writeText(in + "/A/notes.txt", "new notes");
  writeText(out + "/A/notes.txt", "old notes");
  writeText(out + "/A/checksum.tz", "00000001\tnotes.txt\n00000002\tnotes.txt\n");
  ProcessResult dry = runCli({"compress", in, out, "--dry-run", "--checksums"});
  ASSERT_EQ(dry.exitStatus, 1) << dry.err;
  ProcessResult real = runCli({"compress", in, out, "--checksums", "--log", base + "/r.log"});
  EXPECT_EQ(real.exitStatus, 1) << real.out << real.err;
  std::string foretold;
  for (const Row& row : readReport(reportIn(out))) foretold += planLine(row) + "\n";
  EXPECT_EQ(dry.out.substr(0, dry.out.find("Dry run: ")), foretold);
  EXPECT_EQ(foretold, "copied: A/notes.txt\n");
  EXPECT_EQ(readFile(out + "/A/notes.txt"), readFile(in + "/A/notes.txt"));
}

// A dry run that foresees problems says so and exits 1, so that a script running it before the
// job learns that the job would not end in "Done!"; one that foresees none exits 0. Each
// foreseen problem is named after the summary line, and its lines are the job's own rows.
TEST_F(CliReport, DryRunExitsWithProblemsWhenItForeseesThem) {
  TAMZEL_REQUIRE(haveProgram("python3"), "python3");
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::vector<std::string> extra;  // options of both runs
    int dryExit;
    int realExit;
    std::string foreseen;  // a line the dry run's problems hold ("" none)
  };
  const std::vector<Case> cases = {
      {"nothing in the way", [] {}, {}, 0, 0, ""},
      {"a file that is a link to nothing",
       [&] { fs::create_symlink(base + "/gone.txt", in + "/A/notes.txt"); },
       {"--on-error=skip"},
       1,
       2,
       "A/notes.txt: cannot be read: No such file or directory"},
      {"an unlisted output unlike its input",
       [&] {
         writeText(in + "/A/notes.txt", "new notes");
         writeText(out + "/A/notes.txt", "old notes");
         writeText(out + "/A/checksum.tz", "");
       },
       {"--checksums"},
       1,
       1,
       "A/notes.txt: its existing output is unlike it ("},
      {"a left-over temporary file in the input",
       [&] { writeText(in + "/A/.tamzel-0123abcd.tmp", "left by a killed job"); },
       {},
       1,
       1,
       "A/.tamzel-0123abcd.tmp: left-over temporary file"},
      {"a name with a line break in a folder that gets a list",
       [&] { writeText(in + "/A/two\nlines.txt", "notes"); },
       {"--checksums"},
       1,
       1,
       "A/two\\nlines.txt: not listed: the name holds a line break, which the checksum list "
       "cannot hold"},
      {"a name beginning with a TAB in a folder that gets a list",
       [&] { writeText(in + "/A/\tnotes.txt", "notes"); },
       {"--checksums"},
       1,
       1,
       "A/\tnotes.txt: not listed: the name begins with a TAB, which the checksum list cannot "
       "hold"},
      {"a name with a line break in a folder without a list",
       [&] { writeText(in + "/A/two\nlines.txt", "notes"); },
       {},
       0,
       0,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(in);
    fs::remove_all(out);
    writeFrame(in + "/A/frame_0001.dng", 1);
    c.arrange();
    std::vector<std::string> dryArgs = {"compress", in, out, "--dry-run", "--json"};
    dryArgs.insert(dryArgs.end(), c.extra.begin(), c.extra.end());
    ProcessResult dry = runCli(dryArgs);
    EXPECT_EQ(dry.exitStatus, c.dryExit) << dry.out << dry.err;
    const nlohmann::json summary = nlohmann::json::parse(dry.out);
    EXPECT_EQ(summary["exitCode"], c.dryExit);
    EXPECT_EQ(summary["problems"]["total"], c.foreseen.empty() ? 0u : 1u) << dry.out;
    if (!c.foreseen.empty()) {
      bool found = false;
      for (const auto& issue : summary["problems"]["issues"])
        found = found || contains(issue.get<std::string>(), c.foreseen);
      EXPECT_TRUE(found) << dry.out;
      EXPECT_TRUE(contains(dry.err, "The job would meet 1 problem:\n  " + c.foreseen)) << dry.err;
    }
    std::vector<std::string> realArgs = {"compress", in, out, "--log", base + "/r.log"};
    realArgs.insert(realArgs.end(), c.extra.begin(), c.extra.end());
    ProcessResult real = runCli(realArgs);
    EXPECT_EQ(real.exitStatus, c.realExit) << real.out << real.err;
    // The same actions on the same files (the job's reason for a file it failed on is the
    // question's answer, "skipped after an error").
    std::string foretold;
    for (const Row& row : readReport(reportIn(out)))
      foretold += row.action + ": " + row.path + "\n";
    std::string listed;
    for (const auto& row : summary["plan"])
      listed += row["action"].get<std::string>() + ": " + row["path"].get<std::string>() + "\n";
    EXPECT_EQ(listed, foretold);
  }
}

}  // namespace
}  // namespace tamzel::testing

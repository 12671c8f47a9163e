// Where tamzel-cli may write the error log and the job report named by --log and --report:
// never inside a folder tree the job reads, writes or verifies, never over a folder, never both
// into one file. Such a command line is refused before anything is read or written.
#include <gtest/gtest.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "engine/pipeline.h"
#include "support/decoders.h"
#include "support/dng_writer.h"
#include "support/e2e_helpers.h"

namespace tamzel::testing {
namespace {

namespace fs = std::filesystem;

bool contains(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

// Every file, folder and link under `folder`, with a hash of its bytes and its modification
// time.
std::map<std::string, std::pair<std::size_t, int64_t>> snapshot(const std::string& folder) {
  std::map<std::string, std::pair<std::size_t, int64_t>> entries;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    struct stat st;
    ::lstat(entry.path().c_str(), &st);
    const int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    std::string bytes;
    if (entry.is_regular_file() && !entry.is_symlink()) bytes = readText(entry.path().string());
    entries[entry.path().string()] = {std::hash<std::string>()(bytes), mtime};
  }
  return entries;
}

class CliLogPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    base = realPathOf(root.path());
    in = base + "/in";
    out = base + "/out";
    fs::create_directories(in + "/A");
    fs::create_directories(in + "/B002");
    fs::create_directories(base + "/logs");
    FixtureOptions frame;  // 64 x 32 samples
    frame.bitsPerSample = 12;
    const std::vector<uint8_t> bytes = writeFixtureDng(
        frame, makeSamples(frame.width, frame.height, 12, SamplePattern::Realistic, 7));
    writeFile(in + "/A/frame_0001.dng", bytes);
    writeFile(in + "/B002/frame_0002.dng", bytes);
  }

  TempDir root;
  std::string base, in, out;
};

TEST_F(CliLogPaths, ALogOrReportInsideAJobsTreeIsRefusedAndNothingWritten) {
  // The output of an earlier run: the frames a misplaced log or report would replace.
  ProcessResult first = runCli({"compress", in, out, "--checksums", "--log", base + "/logs/0.log",
                                "--report", base + "/logs/0.csv"});
  ASSERT_EQ(first.exitStatus, 0) << first.out << first.err;
  fs::create_directory_symlink(out + "/B002", base + "/to-output");
  ProcessResult planned = runCli({"plan", in, base + "/planned", "--shards", "1"});
  ASSERT_EQ(planned.exitStatus, 0) << planned.err;
  std::ofstream(base + "/logs/plan.txt") << planned.out;

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> words;  // in stderr
  };
  const std::string frame = out + "/B002/frame_0002.dng";
  const std::vector<Case> cases = {
      {"a shard's log inside the planned output",
       {"compress", "--plan", base + "/logs/plan.txt", "--shard", "0", "--log",
        base + "/planned/errors.log"},
       {"--log " + base + "/planned/errors.log", "inside", "OUTPUT"}},
      {"log inside input",
       {"compress", in, base + "/o1", "--log", in + "/A/errors.log"},
       {"--log " + in + "/A/errors.log", "inside", "INPUT"}},
      {"log inside output, over a frame",
       {"compress", in, out, "--overwrite", "--log", frame},
       {"--log " + frame, "inside", "OUTPUT"}},
      {"report inside output",
       {"compress", in, out, "--overwrite", "--report", out + "/A/job.csv"},
       {"--report " + out + "/A/job.csv", "inside", "OUTPUT"}},
      {"log inside an output folder still to be created",
       {"compress", in, base + "/fresh", "--log", base + "/fresh/errors.log"},
       {"--log " + base + "/fresh/errors.log", "inside", "OUTPUT"}},
      {"log through a link into the output",
       {"compress", in, out, "--overwrite", "--log", base + "/to-output/frame_0002.dng"},
       {"--log " + base + "/to-output/frame_0002.dng", "inside", "OUTPUT"}},
      {"log in a folder not yet made inside the output",
       {"compress", in, out, "--overwrite", "--log", out + "/new/deeper/errors.log"},
       {"--log " + out + "/new/deeper/errors.log", "inside", "OUTPUT"}},
      {"in place",
       {"compress", in, in, "--in-place", "--overwrite", "--log", in + "/A/frame_0001.dng"},
       {"--log " + in + "/A/frame_0001.dng", "inside", "in place"}},
      {"restore, report inside its input",
       {"restore", out, base + "/back", "--report", out + "/restore.csv"},
       {"--report " + out + "/restore.csv", "inside", "INPUT"}},
      {"verify, report inside the verified folder",
       {"verify", out, "--report", out + "/A/verify.csv"},
       {"--report " + out + "/A/verify.csv", "inside", "FOLDER"}},
      {"verify, log inside the verified folder",
       {"verify", out, "--log", frame},
       {"--log " + frame, "inside", "FOLDER"}},
      {"log and report one file",
       {"compress", in, base + "/o2", "--log", base + "/logs/job.txt", "--report",
        base + "/logs/../logs/job.txt"},
       {"--log and --report", base + "/logs/job.txt", "same file"}},
      {"a folder as the log",
       {"compress", in, base + "/o3", "--log", base + "/logs"},
       {"--log " + base + "/logs", "is a folder"}},
      {"a folder as the report",
       {"verify", out, "--report", base + "/logs/"},
       {"--report " + base + "/logs/", "is a folder"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = snapshot(base);
    ProcessResult r = runCli(c.args);
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exitStatus, 64) << r.out << r.err;
    for (const std::string& w : c.words) EXPECT_TRUE(contains(r.err, w)) << w << "\n" << r.err;
    EXPECT_TRUE(contains(r.err, "Try 'tamzel-cli --help'")) << r.err;
    EXPECT_EQ(snapshot(base), before);
  }
}

TEST_F(CliLogPaths, ALogAndReportBesideTheTreesAreWritten) {
  // A sibling whose name begins with the output's: outside it, whatever its spelling.
  const std::string log = base + "/out-logs/errors.log";
  const std::string report = base + "/out-logs/job.csv";
  fs::create_directories(base + "/out-logs");
  ProcessResult r = runCli({"compress", in, out, "--checksums", "--log", log, "--report", report});
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "Done!")) << r.out;
  EXPECT_TRUE(fs::is_regular_file(log));
  EXPECT_TRUE(fs::is_regular_file(report));
  r = runCli({"verify", out, "--log", log, "--report", base + "/v.csv"});
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_TRUE(fs::is_regular_file(base + "/v.csv"));
}

// The user data folder, where the error log goes by default, inside a tree of the job: the log
// goes into the temporary folder instead, and the job says so. The trees stay as the job leaves
// them: it never writes, walks, copies, lists or hashes its own log.
class Environment {
 public:
  Environment(const std::string& home, const std::string& tmp) {
    for (const char* name : {"HOME", "TMPDIR"}) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name,
                          value != nullptr ? std::optional<std::string>(value) : std::nullopt);
    }
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("TMPDIR", tmp.c_str(), 1);
  }
  ~Environment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(CliLogPaths, TheDefaultLogInsideAJobsTreeGoesIntoTheTemporaryFolder) {
  // An earlier job's log and the settings, in a user data folder inside INPUT.
  fs::create_directories(in + "/user/.Tamzel");
  std::ofstream(in + "/user/.Tamzel/TamzelError.log") << "an earlier job's problems\n";
  std::ofstream(in + "/user/.Tamzel/Tamzel.cfg") << "settings\n";
  const std::string tmp = base + "/tmp";
  fs::create_directories(tmp);
  const std::string movedLog = tmp + "/TamzelError-" + std::to_string(::getuid()) + ".log";
  struct Case {
    std::string name;
    std::string home;
    std::vector<std::string> args;
    std::string role;      // the tree the user data folder lies in
    std::string verified;  // the tree verified afterwards
  };
  const std::vector<Case> cases = {
      {"inside INPUT",
       in + "/user",
       {"compress", in, out, "--checksums", "--verify", "--mhl"},
       "INPUT",
       out},
      {"OUTPUT itself", out, {"compress", in, out, "--checksums", "--overwrite"}, "OUTPUT", out},
      {"inside an OUTPUT folder not yet made",
       base + "/fresh/home",
       {"compress", in, base + "/fresh", "--checksums"},
       "OUTPUT",
       base + "/fresh"},
      {"inside the folder worked in place",
       in + "/user",
       {"compress", in, in, "--in-place", "--overwrite", "--checksums"},
       "the folder worked in place",
       in},
      {"inside the folder verified", out, {"verify", out}, "FOLDER", out},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(movedLog);
    std::vector<std::string> args = c.args;
    args.push_back("--json");
    ProcessResult r;
    {
      Environment environment(c.home, tmp);
      r = runCli(args);
    }
    EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
    EXPECT_TRUE(fs::is_regular_file(movedLog));
    EXPECT_TRUE(contains(r.err, "The error log goes to " + movedLog + ": the user data folder " +
                                    c.home + "/.Tamzel/ lies inside " + c.role))
        << r.err;
    const nlohmann::json summary = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_EQ(summary.value("errorLog", ""), movedLog) << r.out;
    // Nothing of the program's own in a tree: the earlier log stays as it was, no user data
    // folder is made, and what the job wrote verifies clean.
    EXPECT_EQ(readText(in + "/user/.Tamzel/TamzelError.log"), "an earlier job's problems\n");
    if (c.home != in + "/user") {
      EXPECT_FALSE(fs::exists(c.home + "/.Tamzel"));
    }
    ProcessResult verified =
        runCli({"verify", c.verified, "--no-report", "--log", base + "/logs/verify.log"});
    EXPECT_EQ(verified.exitStatus, 0) << verified.out << verified.err;
  }

  // With the temporary folder inside the tree too, the log has no place: refused before anything
  // is read, copied or created (a missing OUTPUT included).
  fs::create_directories(in + "/tmp");
  ProcessResult r;
  {
    Environment environment(in + "/user", in + "/tmp");
    r = runCli({"compress", in, base + "/o4"});
  }
  EXPECT_EQ(r.exitStatus, 64) << r.out << r.err;
  EXPECT_TRUE(contains(r.err, "the error log has no place outside the job's folders")) << r.err;
  EXPECT_TRUE(contains(r.err, "give --log FILE outside them")) << r.err;
  EXPECT_FALSE(fs::exists(base + "/o4"));
  EXPECT_FALSE(contains(r.err, "Created output folder")) << r.err;
}

// The user data folder holds the error logs and the verification reports: what a write killed
// there left is cleared by the next command that writes there, a temporary another command is
// still writing is not.
TEST_F(CliLogPaths, WhatAKilledWriteLeftInTheUserDataFolderIsCleared) {
  const std::string home = base + "/home";
  const std::string data = home + "/.Tamzel/";
  fs::create_directories(data);
  ASSERT_EQ(runCli({"compress", in, out, "--checksums", "--quiet", "--no-report"}).exitStatus, 0);
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"compress", in, out, "--quiet", "--no-report"},
        std::vector<std::string>{"verify", out, "--quiet"}}) {
    SCOPED_TRACE(command[0]);
    std::ofstream(data + ".tamzel-0a1b2c3d.tmp") << "half a log";
    TemporaryOutput other;  // another command's, still being written
    ASSERT_TRUE(beginOutput((data + "TamzelError.log").c_str(), other));
    std::vector<std::string> args = {"env", "HOME=" + home, cliPath()};
    args.insert(args.end(), command.begin(), command.end());
    ProcessResult r = runProcess(args);
    EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
    EXPECT_FALSE(fs::exists(data + ".tamzel-0a1b2c3d.tmp"));
    EXPECT_TRUE(fs::exists(other.path));
    discardOutput(other);
  }
}

// Without HOME (a service started without one, `env -i`), the user data folder is the account's
// home folder, as the password database names it: never a ".Tamzel" made in whatever folder
// the job was started from.
TEST_F(CliLogPaths, WithoutHomeTheUserDataFolderIsTheAccountsHome) {
  ProcessResult first = runCli({"compress", in, out, "--checksums", "--quiet", "--log",
                                base + "/logs/0.log", "--no-report"});
  ASSERT_EQ(first.exitStatus, 0) << first.out << first.err;
  const passwd* account = ::getpwuid(::getuid());
  ASSERT_NE(account, nullptr);
  std::string home = account->pw_dir;
  if (!home.ends_with("/")) home += "/";
  const std::string started = base + "/started-here";
  fs::create_directories(started);
  for (const bool emptyHome : {false, true}) {
    SCOPED_TRACE(emptyHome ? "HOME empty" : "HOME unset");
    std::vector<std::string> args = {"env", "-u", "HOME"};
    if (emptyHome) args.push_back("HOME=");
    for (const std::string& a : {cliPath(), std::string("verify"), out, std::string("--json"),
                                 std::string("--no-report")}) {
      args.push_back(a);
    }
    ProcessResult r = runProcess(args, started);
    const nlohmann::json summary = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_FALSE(summary.is_discarded()) << r.out << r.err;
    EXPECT_EQ(summary["errorLog"], home + ".Tamzel/TamzelError.log") << r.out;
    EXPECT_TRUE(fs::is_empty(started)) << "a .Tamzel folder made where the job was started";
  }
}

}  // namespace
}  // namespace tamzel::testing

// Where tamzel-cli may write the error log and the job report named by --log and --report:
// never inside a folder tree the job reads, writes or verifies, never over a folder, never both
// into one file. Such a command line is refused before anything is read or written.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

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

}  // namespace
}  // namespace tamzel::testing

// Names that differ only in letter case, written into an output that folds letter case: an
// exFAT image mounted through FUSE (support/exfat_mount.h). Only the first name of each such
// group in byte order is written and listed, every other one is a problem named in the summary,
// the error log, the job report and the exit code; the lists and a verification of the output
// agree with what is there. On a case-sensitive output both names are written, as always.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/decoders.h"
#include "support/dng_writer.h"
#include "support/e2e_helpers.h"
#include "support/exfat_mount.h"

namespace tamzel::testing {
namespace {

namespace fs = std::filesystem;

// One file of an input tree: a DNG frame (made from `seed`) or a text.
struct InputFile {
  std::string path;  // relative to the input folder
  uint32_t seed = 0;
  std::string text;  // for a file that is not a frame
};

std::vector<uint8_t> frameBytes(uint32_t seed) {
  FixtureOptions frame;
  frame.width = 128;
  frame.height = 64;
  frame.bitsPerSample = 12;
  return writeFixtureDng(
      frame, makeSamples(frame.width, frame.height, 12, SamplePattern::Realistic, seed));
}

void writeInput(const std::string& root, const InputFile& file) {
  const std::string path = root + "/" + file.path;
  fs::create_directories(fs::path(path).parent_path());
  if (file.text.empty()) {
    writeFile(path, frameBytes(file.seed));
  } else {
    std::ofstream(path, std::ios::binary) << file.text;
  }
}

// The files under `root` (relative paths, "/" separated), the program's own files left out.
std::set<std::string> filesUnder(const std::string& root) {
  std::set<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || name == "checksum.tz" || name.rfind("tamzel-report-", 0) == 0)
      continue;
    files.insert(fs::relative(entry.path(), root).generic_string());
  }
  return files;
}

// The names the checksum list of `folder` lists.
std::set<std::string> listedNames(const std::string& folder) {
  std::set<std::string> names;
  std::ifstream list(folder + "/checksum.tz");
  for (std::string line; std::getline(list, line);) {
    if (line.size() > 9) names.insert(line.substr(9));
  }
  return names;
}

struct Collision {
  const char* label;
  std::vector<InputFile> input;
  // The files written, each with the input file it must hold (for a frame: once restored).
  std::map<std::string, std::string> written;
  // The entries left out, each with the earlier name it differs from only in letter case.
  std::map<std::string, std::string> leftOut;
  bool restoreJob = false;  // a restore job instead of a compression
};

void PrintTo(const Collision& c, std::ostream* os) {
  *os << c.label;
}

class CaseCollision : public ::testing::TestWithParam<Collision> {};

const std::vector<Collision> kCollisions = {
    {"FilePair",
     {{"A001.dng", 1, ""}, {"a001.dng", 2, ""}, {"B001.dng", 3, ""}},
     {{"A001.dng", "A001.dng"}, {"B001.dng", "B001.dng"}},
     {{"a001.dng", "A001.dng"}}},
    {"CopiedPair",
     {{"sound/x.wav", 0, "lower"}, {"sound/X.WAV", 0, "upper"}, {"sound/y.wav", 0, "other"}},
     {{"sound/X.WAV", "sound/X.WAV"}, {"sound/y.wav", "sound/y.wav"}},
     {{"sound/x.wav", "X.WAV"}}},
    {"FolderPair",
     {{"DAY1/a.dng", 4, ""}, {"Day1/a.dng", 5, ""}, {"Day1/b.txt", 0, "only here"}},
     {{"DAY1/a.dng", "DAY1/a.dng"}},
     {{"Day1", "DAY1"}}},
    {"ThreeWay",
     {{"Clip.txt", 0, "one"}, {"CLIP.TXT", 0, "two"}, {"clip.txt", 0, "three"}},
     {{"CLIP.TXT", "CLIP.TXT"}},
     {{"Clip.txt", "CLIP.TXT"}, {"clip.txt", "CLIP.TXT"}}},
    {"FileAndFolder",
     {{"take", 0, "a file"}, {"TAKE/c.dng", 6, ""}},
     {{"TAKE/c.dng", "TAKE/c.dng"}},
     {{"take", "TAKE"}}},
    // exFAT folds the case of every alphabet: "Émile" and "émile" are one name there.
    {"AccentedPair",
     {{"\xc3\x89mile.dng", 7, ""}, {"\xc3\xa9mile.dng", 8, ""}, {"\xc3\xa9t\xc3\xa9.txt", 0, "x"}},
     {{"\xc3\x89mile.dng", "\xc3\x89mile.dng"}, {"\xc3\xa9t\xc3\xa9.txt", "\xc3\xa9t\xc3\xa9.txt"}},
     {{"\xc3\xa9mile.dng", "\xc3\x89mile.dng"}}},
    {"CyrillicFolders",
     {{"\xd0\x94\xd0\x95\xd0\x9d\xd0\xac"
       "1/a.dng",
       9, ""},
      {"\xd0\xb4\xd0\xb5\xd0\xbd\xd1\x8c"
       "1/b.txt",
       0, "only here"}},
     {{"\xd0\x94\xd0\x95\xd0\x9d\xd0\xac"
       "1/a.dng",
       "\xd0\x94\xd0\x95\xd0\x9d\xd0\xac"
       "1/a.dng"}},
     {{"\xd0\xb4\xd0\xb5\xd0\xbd\xd1\x8c"
       "1",
       "\xd0\x94\xd0\x95\xd0\x9d\xd0\xac"
       "1"}}},
    {"RestorePair",
     {{"r/f.txt", 0, "lower"}, {"r/F.TXT", 0, "upper"}},
     {{"r/F.TXT", "r/F.TXT"}},
     {{"r/f.txt", "F.TXT"}},
     true},
};

TEST_P(CaseCollision, OnlyTheFirstNameIsWrittenAndTheOthersAreProblems) {
  TAMZEL_REQUIRE_EXFAT();
  const Collision& c = GetParam();
  TempDir work;
  const std::string base = realPathOf(work.path());
  const std::string in = base + "/in";
  for (const InputFile& file : c.input) writeInput(in, file);
  // The output's parent holds a name already, so that a dry run can find out that it folds
  // letter case without writing anything.
  const std::string drive = sharedExfat().exfat.point() + "/" + c.label;
  fs::create_directories(drive);
  std::ofstream(drive + "/Notes.txt") << "shuttle drive";
  const std::string out = drive + "/out";
  const std::string log = base + "/problems.log";
  const std::string report = base + "/report.csv";

  // What a dry run foresees.
  ProcessResult dry =
      runCli({c.restoreJob ? "restore" : "compress", in, out, "--dry-run", "--json", "--quiet"});
  ASSERT_EQ(dry.exitStatus, 1) << dry.out << dry.err;
  const nlohmann::json foreseen = nlohmann::json::parse(dry.out);
  EXPECT_EQ(foreseen["exitCode"], 1);
  EXPECT_EQ(foreseen["problems"]["total"], c.leftOut.size()) << dry.out;
  const nlohmann::json plan = foreseen["plan"];
  EXPECT_FALSE(fs::exists(out));

  ProcessResult r = runCli({c.restoreJob ? "restore" : "compress", in, out, "--checksums", "--json",
                            "--quiet", "--on-error=skip", "--log", log, "--report", report});
  EXPECT_EQ(r.exitStatus, 2) << r.out << r.err;
  const nlohmann::json summary = nlohmann::json::parse(r.out);
  EXPECT_EQ(summary["problems"]["total"], c.leftOut.size()) << r.out;
  EXPECT_EQ(summary["problems"]["incomplete"], c.leftOut.size()) << r.out;
  const std::string issues = summary["problems"]["issues"].dump();
  const std::string logText = readText(log);
  const std::string reportText = readText(report);
  for (const auto& [name, first] : c.leftOut) {
    const fs::path inputPath = fs::path(in) / name;
    const bool folder = fs::is_directory(inputPath);
    const std::string reason = "its name differs only in letter case from " +
                               fs::path(first).filename().string() +
                               ", which the output folder cannot tell apart";
    const std::string message = std::string(folder ? "Folder left out (" : "Not written (") +
                                reason + "): " + inputPath.string() + (folder ? "/" : "");
    EXPECT_NE(issues.find(message), std::string::npos) << message << "\n" << issues;
    EXPECT_NE(logText.find(message), std::string::npos) << message << "\n" << logText;
    const std::string row = name + (folder ? "/" : "") + ",failed,\"" + reason + "\",";
    EXPECT_NE(reportText.find("\n" + row), std::string::npos) << row << "\n" << reportText;
    bool planned = false;
    for (const auto& line : plan) {
      planned = planned || (line["path"] == name + (folder ? "/" : "") &&
                            line["action"] == "failed" && line["reason"] == reason);
    }
    EXPECT_TRUE(planned) << name << "\n" << plan.dump();
  }

  // The output holds exactly the files written, listed in their folders' lists; each is its own
  // input's (frames restored to their originals first).
  std::set<std::string> expected;
  for (const auto& [path, source] : c.written) expected.insert(path);
  EXPECT_EQ(filesUnder(out), expected);
  std::map<std::string, std::set<std::string>> listed;
  for (const std::string& path : expected) {
    const std::string parent = fs::path(path).parent_path().generic_string();
    listed[parent].insert(fs::path(path).filename().string());
  }
  for (const auto& [parent, names] : listed) {
    EXPECT_EQ(listedNames(out + "/" + parent), names) << parent;
  }
  const std::string back = base + "/back";
  if (!c.restoreJob) {
    ProcessResult restored = runCli({"restore", out, back, "--quiet", "--no-report"});
    EXPECT_EQ(restored.exitStatus, 0) << restored.out << restored.err;
  }
  for (const auto& [path, source] : c.written) {
    const std::string held = c.restoreJob ? out + "/" + path : back + "/" + path;
    EXPECT_EQ(readFile(held), readFile(in + "/" + source)) << path;
  }
  ProcessResult verified = runCli({"verify", out, "--no-report"});
  EXPECT_EQ(verified.exitStatus, 0) << verified.out << verified.err;
}

INSTANTIATE_TEST_SUITE_P(ExfatOutput, CaseCollision, ::testing::ValuesIn(kCollisions),
                         [](const ::testing::TestParamInfo<Collision>& param) {
                           return std::string(param.param.label);
                         });

// A case-sensitive output (the test's own temporary folder) keeps writing both names.
TEST(CaseCollisionSensitiveOutput, BothNamesAreWritten) {
  TempDir work;
  const std::string in = work.path() + "/in";
  const std::vector<InputFile> input = {{"A001.dng", 1, ""},      {"a001.dng", 2, ""},
                                        {"x.wav", 0, "lower"},    {"X.WAV", 0, "upper"},
                                        {"Day1/a.txt", 0, "one"}, {"DAY1/a.txt", 0, "two"}};
  for (const InputFile& file : input) writeInput(in, file);
  const std::string out = work.path() + "/out";
  ProcessResult r = runCli({"compress", in, out, "--checksums", "--quiet", "--no-report", "--log",
                            work.path() + "/problems.log"});
  ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_EQ(filesUnder(out), (std::set<std::string>{"A001.dng", "DAY1/a.txt", "Day1/a.txt", "X.WAV",
                                                    "a001.dng", "x.wav"}));
  EXPECT_EQ(listedNames(out), (std::set<std::string>{"A001.dng", "X.WAV", "a001.dng", "x.wav"}));
  ProcessResult verified = runCli({"verify", out, "--no-report"});
  EXPECT_EQ(verified.exitStatus, 0) << verified.out << verified.err;
}

}  // namespace
}  // namespace tamzel::testing

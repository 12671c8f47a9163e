// ASC MHL in the jobs: the generation a processing job writes from the bytes it writes, the
// verification of the histories a tree carries, the check of an input tree against its history,
// and the refusal to compress or restore such a tree in place, which a dry run foresees.
#include "engine/mhl_job.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/mhl_history.h"
#include "engine/report.h"
#include "engine_job_support.h"

namespace tamzel {
namespace {

using namespace enginetest;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The bytes this process has read through read system calls so far (page cache included).
uint64_t bytesReadByProcess() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  ADD_FAILURE() << "/proc/self/io has no rchar";
  return 0;
}

// in/: three frames in two folders, a sidecar; out/ empty.
struct MhlTrees {
  TempTree base;
  std::string in = base / "in/";
  std::string out = base / "out/";
  std::vector<uint8_t> a = dngFrame(64, 32, testing::SamplePattern::Gradient, 1);
  std::vector<uint8_t> b = dngFrame(128, 16, testing::SamplePattern::Realistic, 2, 12);
  std::vector<uint8_t> c = dngFrame(32, 8, testing::SamplePattern::Noise, 3, 14);
  MhlTrees() {
    makeFolder(in);
    makeFolder(in + "A001");
    makeFolder(in + "B002");
    makeFolder(in + "B002/sub");
    makeFolder(out);
    writeBytes(in + "A001/a.dng", a);
    writeBytes(in + "A001/b.dng", b);
    writeText(in + "A001/notes.txt", "slate 1\n");
    writeBytes(in + "B002/sub/c.dng", c);
  }
};

JobSettings mhlSettings(HashFormat format = HashFormat::Xxh64) {
  JobSettings s = processingSettings();
  s.AscMhl = 1;
  s.AscMhlHash = static_cast<uint8_t>(format);
  return s;
}

// A first generation of `root` as a tool would write it, hashed in place.
void recordHistory(const std::string& root, HashFormat format = HashFormat::Xxh64) {
  MhlTree tree = hashMhlTree(root, {format}, {});
  ASSERT_TRUE(tree.problems.empty());
  MhlGenerationRequest request;
  request.root = root;
  request.creatorInfo = tamzelMhlCreatorInfo(mhlTimeNow());
  request.files = tree.files;
  request.directoryHashes = true;
  request.directories = tree.directories;
  ASSERT_TRUE(writeMhlGeneration(request).ok);
}

TEST(MhlJob, ResetCarriesTheSwitches) {
  for (uint8_t on : {0, 1}) {
    JobSettings s = processingSettings();
    s.AscMhl = on;
    s.AscMhlHash = static_cast<uint8_t>(on ? HashFormat::C4 : HashFormat::Md5);
    s.SourceCheck = on;
    JobRecord job{s};
    EXPECT_EQ(job.state.AscMhl, on);
    EXPECT_EQ(job.state.AscMhlHash, s.AscMhlHash);
    EXPECT_EQ(job.state.SourceCheck, on);
  }
}

TEST(MhlJob, GenerationRecordsEveryOutputFileWithTheHashOfItsWrittenBytes) {
  for (HashFormat format : {HashFormat::Xxh64, HashFormat::Md5, HashFormat::C4}) {
    SCOPED_TRACE(std::string(hashFormatName(format)));
    MhlTrees t;
    JobRecord job{mhlSettings(format)};
    runJobAndWait(job.state, t.in, t.out);
    EXPECT_EQ(totalProblems(job.state), 0u) << issuesOf(job);
    EXPECT_EQ(job.state.MhlGeneration.load(), 1u);
    EXPECT_EQ(job.state.MhlFilesRecorded.load(), 4u);
    const MhlHistory history = readMhlHistory(t.base / "out");
    ASSERT_TRUE(history.problems.empty()) << history.problems.front();
    ASSERT_EQ(history.generations.size(), 1u);
    const MhlManifest& manifest = history.generations[0].manifest;
    EXPECT_EQ(manifest.processInfo.process, MhlProcess::InPlace);
    EXPECT_EQ(manifest.creatorInfo.toolName, "Tamzel");
    std::vector<std::string> paths;
    for (const MhlFileHash& file : manifest.files) {
      paths.push_back(file.path);
      const std::vector<uint8_t> bytes = readBytes(t.out + file.path);
      ASSERT_EQ(file.hashes.size(), 1u);
      EXPECT_EQ(file.hashes[0].format, format);
      EXPECT_EQ(file.hashes[0].value, hashBytes(format, bytes.data(), bytes.size())) << file.path;
      EXPECT_EQ(file.hashes[0].action, HashAction::Original);
      EXPECT_EQ(file.size, bytes.size());
    }
    // checksum.tz is in the tree and stays out of the generation, as the patterns say.
    EXPECT_TRUE(exists(t.out + "A001/checksum.tz"));
    EXPECT_EQ(paths, (std::vector<std::string>{"A001/a.dng", "A001/b.dng", "A001/notes.txt",
                                               "B002/sub/c.dng"}));
    EXPECT_TRUE(manifest.processInfo.rootHash);
  }
}

// A name a manifest cannot hold (bytes that are not UTF-8, control characters XML refuses, a
// line break in a folder's name) costs that file its record, said as a problem; every other
// file of the output is still recorded in the generation.
TEST(MhlJob, ANameNoManifestCanHoldLeavesOutThatFileAlone) {
  const struct {
    const char* label;
    std::string folder;  // "" or a folder holding the file
    std::string name;
    // What the error log names: a line break escaped, another control character or a byte that
    // is not part of a UTF-8 character \xHH.
    std::string shown;
  } cases[] = {
      {"Latin-1 byte", "", "caf\xE9.txt", "caf\\xE9.txt"},
      {"lone 0xFF", "", "take\xFF.dng", "take\\xFF.dng"},
      {"truncated sequence", "", "cut\xE2\x82", "cut\\xE2\\x82"},
      {"carriage return", "", "a\rb.txt", "a\\rb.txt"},
      {"U+FFFE", "", "x\xEF\xBF\xBE.txt", "x\xEF\xBF\xBE.txt"},
      {"control 0x01", "", "ctl\x01.txt", "ctl\\x01.txt"},
      {"line break in a folder", "day\n2/", "d.txt", "day\\n2/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    MhlTrees t;
    if (!c.folder.empty()) makeFolder(t.in + c.folder);
    writeText(t.in + c.folder + c.name, "sidecar");
    JobRecord job{mhlSettings()};
    runJobAndWait(job.state, t.in, t.out);
    EXPECT_EQ(job.state.MhlGeneration.load(), 1u) << issuesOf(job);
    EXPECT_EQ(job.state.MhlFilesRecorded.load(), 4u);
    EXPECT_EQ(problemCount(job.state, ProblemKind::MhlNotWritten), 1u) << issuesOf(job);
    // The folder is named for all it holds.
    const std::string shown = t.out + c.shown;
    EXPECT_TRUE(contains(issuesOf(job),
                         "recorded in the ASC MHL generation (a manifest cannot hold its name)"))
        << issuesOf(job);
    EXPECT_TRUE(contains(issuesOf(job), shown)) << issuesOf(job);
    const MhlHistory history = readMhlHistory(t.base / "out");
    ASSERT_TRUE(history.problems.empty()) << history.problems.front();
    ASSERT_EQ(history.generations.size(), 1u);
    std::vector<std::string> paths;
    for (const MhlFileHash& file : history.generations[0].manifest.files)
      paths.push_back(file.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"A001/a.dng", "A001/b.dng", "A001/notes.txt",
                                               "B002/sub/c.dng"}));
    // Directory hashes would vouch for the file left out.
    EXPECT_FALSE(history.generations[0].manifest.processInfo.rootHash);
  }
}

TEST(MhlJob, AbortedOrInPlaceJobWritesNoGenerationAndSaysSo) {
  {
    MhlTrees t;
    JobRecord job{mhlSettings()};
    PromptAnswerer ui(job.state);
    ui.answerAlways(PromptAnswer::Abort);
    writeText(t.out + "B002", "in the way");  // its prompt is answered Abort
    runJobAndWait(job.state, t.in, t.out);
    EXPECT_FALSE(exists(t.out + "ascmhl"));
    EXPECT_EQ(problemCount(job.state, ProblemKind::MhlNotWritten), 1u);
    EXPECT_TRUE(contains(issuesOf(job), "ASC MHL generation not written: the job was aborted"));
    EXPECT_EQ(jobEnding(job.state), JobEnding::Incomplete);
  }
  {
    MhlTrees t;
    JobSettings s = mhlSettings();
    s.SkipExisting = 0;
    JobRecord job{s};
    job.state.InPlace = 1;
    runJobAndWait(job.state, t.in, t.in);
    EXPECT_FALSE(exists(t.in + "ascmhl"));
    EXPECT_EQ(problemCount(job.state, ProblemKind::MhlNotWritten), 1u);
  }
}

TEST(MhlJob, SecondJobVerifiesKeptFilesAndRecordsNewOnes) {
  MhlTrees t;
  {
    JobRecord job{mhlSettings()};
    job.state.SkipExisting = 1;
    runJobAndWait(job.state, t.in, t.out);
    ASSERT_EQ(totalProblems(job.state), 0u) << issuesOf(job);
  }
  writeText(t.in + "A001/later.txt", "added later\n");
  JobRecord job{mhlSettings()};
  job.state.SkipExisting = 1;
  runJobAndWait(job.state, t.in, t.out);
  EXPECT_EQ(totalProblems(job.state), 0u) << issuesOf(job);
  EXPECT_EQ(job.state.MhlGeneration.load(), 2u);
  const MhlHistory history = readMhlHistory(t.base / "out");
  ASSERT_EQ(history.generations.size(), 2u);
  for (const MhlFileHash& file : history.generations[1].manifest.files) {
    EXPECT_EQ(file.hashes[0].action,
              file.path == "A001/later.txt" ? HashAction::Original : HashAction::Verified)
        << file.path;
  }
}

// The names in out/ascmhl, in byte order.
std::vector<std::string> mhlFolderNames(const std::string& out) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(out + "ascmhl"))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A job stopped hard (killed, the power gone) after its generation reached its name and before
// the chain naming it did: the generation is no part of the history, and with the chain's
// temporary it is what the stopped job left. The next job clears both away and writes its
// generation with that number, and the history is whole again. A generation another tool
// left outside the chain is not ours to take away: it stays, and is named.
TEST(MhlJob, AGenerationAJobStoppedBeforeItsChainLeftIsClearedByTheNextJob) {
  struct Case {
    const char* what;
    int jobsBefore;           // complete jobs before the stopped one
    const char* toolName;     // of the stopped job's generation
    uint32_t nextGeneration;  // the number the next job writes
    uint32_t damage;          // MhlDamaged problems the next job reports
  };
  const std::vector<Case> cases = {
      {"the first generation", 0, kMhlToolName, 1, 0},
      {"a later generation", 1, kMhlToolName, 2, 0},
      {"another tool's generation", 1, "another tool", 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MhlTrees t;
    for (int i = 0; i < c.jobsBefore; ++i) {
      JobRecord job{mhlSettings()};
      runJobAndWait(job.state, t.in, t.out);
      ASSERT_EQ(totalProblems(job.state), 0u) << issuesOf(job);
    }
    const std::string chain = t.out + "ascmhl/ascmhl_chain.xml";
    const std::string chainBefore = exists(chain) ? readText(chain) : "";
    {
      JobRecord job{mhlSettings()};
      runJobAndWait(job.state, t.in, t.out);
      ASSERT_EQ(totalProblems(job.state), 0u) << issuesOf(job);
    }
    // The stopped job's state: the chain as it was, its temporary beside it.
    if (chainBefore.empty()) {
      ASSERT_EQ(::unlink(chain.c_str()), 0);
    } else {
      writeText(chain, chainBefore);
    }
    writeText(t.out + "ascmhl/.tamzel-0badc0de.tmp", "<?xml");
    if (std::strcmp(c.toolName, kMhlToolName) != 0) {
      // The same file as another tool writes it.
      char number[16];
      std::snprintf(number, sizeof number, "%04d_", c.jobsBefore + 1);
      std::string orphan;
      for (const std::string& name : mhlFolderNames(t.out)) {
        if (name.rfind(number, 0) == 0) orphan = t.out + "ascmhl/" + name;
      }
      ASSERT_NE(orphan, "");
      std::string text = readText(orphan);
      const std::string tool = std::string(">") + kMhlToolName + "<";
      ASSERT_NE(text.find(tool), std::string::npos) << text;
      text.replace(text.find(tool), tool.size(), std::string(">") + c.toolName + "<");
      writeText(orphan, text);
    }
    const std::vector<std::string> left = mhlFolderNames(t.out);

    JobRecord job{mhlSettings()};
    runJobAndWait(job.state, t.in, t.out);
    EXPECT_EQ(problemCount(job.state, ProblemKind::MhlDamaged), c.damage) << issuesOf(job);
    EXPECT_EQ(totalProblems(job.state), c.damage) << issuesOf(job);
    EXPECT_EQ(job.state.MhlGeneration.load(), c.nextGeneration);
    const MhlHistory history = readMhlHistory(t.base / "out");
    EXPECT_EQ(history.problems.size(), c.damage);
    EXPECT_EQ(history.generations.size(), c.nextGeneration - c.damage);
    const std::vector<std::string> names = mhlFolderNames(t.out);
    EXPECT_EQ(std::count_if(names.begin(), names.end(),
                            [](const std::string& n) { return n.rfind(".tamzel-", 0) == 0; }),
              0)
        << "the chain's temporary is removed";
    EXPECT_EQ(names.size(), c.nextGeneration + 1u);  // the generations and the chain
    if (c.damage != 0) {
      for (const std::string& name : left) {
        if (name.rfind(".tamzel-", 0) != 0) {
          EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
        }
      }
    }
  }
}

// Files the job wrote that another program moved or deleted before the job's end (a folder of
// the output renamed while the job ran): the generation cannot record them, and the job does
// not end "Done!" as if its output were whole. Each is named once: a file an earlier generation
// recorded as the one that is gone, a file still there not at all.
TEST(MhlJob, AFileTheJobWroteThatIsGoneAtItsEndIsNamed) {
  MhlTrees t;
  makeFolder(t.out + "A001");
  writeText(t.out + "A001/kept.dng", "kept");
  writeText(t.out + "A001/earlier.dng", "earlier");
  recordHistory(t.base / "out");
  ASSERT_EQ(::unlink((t.out + "A001/earlier.dng").c_str()), 0);
  auto written = [](const std::string& name, const std::string& bytes) {
    return MhlWritten{name, bytes.size(), hashBytes(HashFormat::Xxh64, bytes.data(), bytes.size())};
  };
  std::vector<std::unique_ptr<OutputFolder>> folders;
  folders.push_back(std::make_unique<OutputFolder>());
  folders.back()->output = t.out + "A001/";
  folders.back()->mhlWritten = {written("kept.dng", "kept"), written("earlier.dng", "earlier"),
                                written("gone.dng", "gone")};
  folders.push_back(std::make_unique<OutputFolder>());
  folders.back()->output = t.out + "B002/";  // the whole folder gone
  folders.back()->mhlWritten = {written("c.dng", "c")};

  JobRecord job{mhlSettings()};
  writeJobMhl(job.state, t.out, folders, tamzelMhlCreatorInfo(mhlTimeNow()));
  const std::string issues = issuesOf(job);
  EXPECT_EQ(problemCount(job.state, ProblemKind::MhlFileMissing), 1u) << issues;  // earlier
  EXPECT_EQ(problemCount(job.state, ProblemKind::MhlNotWritten), 2u) << issues;
  for (const char* gone : {"A001/gone.dng", "A001/earlier.dng", "B002/c.dng"}) {
    const std::string ending = ": " + t.out + gone;
    int named = 0;
    std::istringstream lines(issues);
    for (std::string line; std::getline(lines, line);) {
      named += line.size() >= ending.size() &&
               line.compare(line.size() - ending.size(), ending.size(), ending) == 0;
    }
    EXPECT_EQ(named, 1) << gone << "\n" << issues;
  }
  EXPECT_FALSE(contains(issues, "kept.dng")) << issues;
  EXPECT_EQ(job.state.MhlGeneration.load(), 2u);
  EXPECT_EQ(job.state.MhlFilesRecorded.load(), 1u);
  EXPECT_NE(jobEnding(job.state), JobEnding::Done);
}

TEST(MhlJob, SecondJobReportsAKeptFileChangedSinceItsRecord) {
  MhlTrees t;
  {
    JobRecord job{mhlSettings()};
    runJobAndWait(job.state, t.in, t.out);
  }
  writeText(t.out + "A001/notes.txt", "slate 2\n");  // kept by the Skip policy: not rewritten
  JobSettings s = mhlSettings();
  s.SkipExisting = 1;
  s.GenerateChecks = 0;
  JobRecord job{s};
  runJobAndWait(job.state, t.in, t.out);
  EXPECT_EQ(problemCount(job.state, ProblemKind::MhlMismatch), 1u);
  const std::string issues = issuesOf(job);
  EXPECT_TRUE(contains(issues, "generation 0001")) << issues;
  EXPECT_TRUE(contains(issues, t.out + "A001/notes.txt")) << issues;
  const MhlHistory history = readMhlHistory(t.base / "out");
  ASSERT_EQ(history.generations.size(), 2u);
  for (const MhlFileHash& file : history.generations[1].manifest.files) {
    EXPECT_EQ(file.hashes[0].action,
              file.path == "A001/notes.txt" ? HashAction::Failed : HashAction::Verified);
  }
}

// A second job in another format still checks each kept file against the hash its history
// records in its own format, and records both.
TEST(MhlJob, SecondJobInAnotherFormatChecksKeptFilesAgainstTheirRecords) {
  struct Case {
    HashFormat first;
    HashFormat second;
    bool changed;
  };
  const std::vector<Case> cases = {
      {HashFormat::Xxh64, HashFormat::Md5, true},
      {HashFormat::Xxh64, HashFormat::Md5, false},
      {HashFormat::C4, HashFormat::Xxh128, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(hashFormatName(c.second)) + (c.changed ? " changed" : " intact"));
    MhlTrees t;
    {
      JobRecord job{mhlSettings(c.first)};
      runJobAndWait(job.state, t.in, t.out);
      ASSERT_EQ(totalProblems(job.state), 0u) << issuesOf(job);
    }
    if (c.changed) writeText(t.out + "A001/notes.txt", "slate 2\n");  // kept, not rewritten
    JobSettings s = mhlSettings(c.second);
    s.SkipExisting = 1;
    JobRecord job{s};
    runJobAndWait(job.state, t.in, t.out);
    const std::string issues = issuesOf(job);
    EXPECT_EQ(problemCount(job.state, ProblemKind::MhlMismatch), c.changed ? 1u : 0u) << issues;
    EXPECT_EQ(totalProblems(job.state), c.changed ? 1u : 0u) << issues;
    if (c.changed) {
      EXPECT_TRUE(contains(issues, "generation 0001")) << issues;
      EXPECT_TRUE(contains(issues, t.out + "A001/notes.txt")) << issues;
    }
    const MhlHistory history = readMhlHistory(t.base / "out");
    ASSERT_EQ(history.generations.size(), 2u);
    for (const MhlFileHash& file : history.generations[1].manifest.files) {
      SCOPED_TRACE(file.path);
      const bool failed = c.changed && file.path == "A001/notes.txt";
      ASSERT_EQ(file.hashes.size(), 2u);
      // The new format's hash is made once the file is verified in the recorded one.
      for (const MhlHashValue& value : file.hashes) {
        EXPECT_TRUE(value.format == c.first || value.format == c.second);
        EXPECT_EQ(value.action, failed ? HashAction::Failed : HashAction::Verified);
      }
    }
  }
}

// The hashes come from the bytes as they were written: a job with ASC MHL reads no more than
// one without it (the history's few small files aside).
TEST(MhlJob, WritingTheGenerationReadsNoFileASecondTime) {
  MhlTrees t;
  const std::vector<uint8_t> big = dngFrame(1024, 512, testing::SamplePattern::Noise, 9);
  writeBytes(t.in + "A001/big.dng", big);
  writeText(t.in + "A001/big.bin", std::string(4 * 1048576, 'b'));
  uint64_t read[2] = {};
  for (int withMhl = 0; withMhl < 2; ++withMhl) {
    const std::string out = t.base / (withMhl ? "with/" : "without/");
    makeFolder(out);
    JobSettings s = processingSettings();
    s.AscMhl = static_cast<uint8_t>(withMhl);
    JobRecord job{s};
    const uint64_t before = bytesReadByProcess();
    runJobAndWait(job.state, t.in, out);
    read[withMhl] = bytesReadByProcess() - before;
    ASSERT_EQ(totalProblems(job.state), 0u) << issuesOf(job);
  }
  // DNG frames are mapped, not read, so the count sees the copied files' bytes (and would see
  // any file read a second time, to hash it).
  const uint64_t copiedBytes = 4 * 1048576;
  EXPECT_GE(read[0], copiedBytes);
  EXPECT_LT(read[1], read[0] + 65536) << "without " << read[0] << ", with " << read[1];
}

// ---------------------------------------------------------------------------------------------
// Verification

// Without checksum lists: the histories alone are checked.
struct VerifiedOutput : MhlTrees {
  VerifiedOutput() {
    JobSettings s = mhlSettings();
    s.GenerateChecks = 0;
    JobRecord job{s};
    runJobAndWait(job.state, in, out);
  }
};

JobSettings verifySettings() {
  JobSettings s;
  s.Recurse = 1;
  return s;
}

// A job that overwrites a recorded output file with other bytes breaks that file's record: it is
// named, recorded "failed" (the history keeps the hash it first recorded, as other tools read
// it), and verify then finds the file unlike its record.
TEST(MhlJob, OverwritingARecordedFileWithOtherBytesIsNamedAndRecordedFailed) {
  MhlTrees t;
  {
    JobRecord job{mhlSettings()};
    runJobAndWait(job.state, t.in, t.out);
    ASSERT_EQ(totalProblems(job.state), 0u) << issuesOf(job);
  }
  writeText(t.in + "A001/notes.txt", "slate 1, corrected\n");
  JobSettings s = mhlSettings();
  s.SkipExisting = 0;
  JobRecord job{s};
  runJobAndWait(job.state, t.in, t.out);
  const std::string issues = issuesOf(job);
  EXPECT_EQ(problemCount(job.state, ProblemKind::MhlMismatch), 1u) << issues;
  EXPECT_EQ(totalProblems(job.state), 1u) << issues;
  EXPECT_TRUE(contains(issues, "generation 0001")) << issues;
  EXPECT_TRUE(contains(issues, t.out + "A001/notes.txt")) << issues;
  const MhlHistory history = readMhlHistory(t.base / "out");
  ASSERT_EQ(history.generations.size(), 2u);
  for (const MhlFileHash& file : history.generations[1].manifest.files) {
    ASSERT_EQ(file.hashes.size(), 1u);
    EXPECT_EQ(file.hashes[0].action,
              file.path == "A001/notes.txt" ? HashAction::Failed : HashAction::Verified)
        << file.path;
  }
  JobRecord verify{verifySettings(), true};
  runJobAndWait(verify.state, t.out, nullptr);
  EXPECT_EQ(problemCount(verify.state, ProblemKind::MhlMismatch), 1u) << issuesOf(verify);
}

TEST(MhlVerify, OutputOfAJobVerifiesAndEveryKindOfTamperingIsNamed) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> tamper;
    ProblemKind kind;
    const char* named;
  };
  const std::vector<Case> cases = {
      {"nothing", [](const std::string&) {}, ProblemKind::Count, ""},
      {"flipped byte",
       [](const std::string& out) {
         std::vector<uint8_t> bytes = readBytes(out + "A001/b.dng");
         bytes[bytes.size() / 2] ^= 0x01;
         writeBytes(out + "A001/b.dng", bytes);
       },
       ProblemKind::MhlMismatch, "A001/b.dng"},
      {"deleted file", [](const std::string& out) { removeTree(out + "B002/sub/c.dng"); },
       ProblemKind::MhlFileMissing, "B002/sub/c.dng"},
      {"added file", [](const std::string& out) { writeText(out + "B002/new.txt", "new"); },
       ProblemKind::MhlUnrecorded, "B002/new.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VerifiedOutput t;
    c.tamper(t.out);
    JobRecord job{verifySettings(), true};
    runJobAndWait(job.state, t.out, nullptr);
    EXPECT_EQ(job.state.MhlHistories.load(), 1u);
    const std::string issues = issuesOf(job);
    if (c.kind == ProblemKind::Count) {
      EXPECT_EQ(totalProblems(job.state), 0u) << issues;
      EXPECT_EQ(job.state.MhlFilesVerified.load(), 4u);
      continue;
    }
    EXPECT_EQ(problemCount(job.state, c.kind), 1u) << issues;
    EXPECT_EQ(totalProblems(job.state), 1u) << issues;
    EXPECT_TRUE(contains(issues, t.out + c.named)) << issues;
    if (c.kind != ProblemKind::MhlUnrecorded) {
      EXPECT_TRUE(contains(issues, "0001")) << issues;
    }
    EXPECT_EQ(jobEnding(job.state), JobEnding::Problems);
  }
}

// Without its subfolders a verification checks against a history only the files of the folder
// itself: what a subfolder holds is neither named nor counted, wherever the history is.
TEST(MhlVerify, WithoutSubfoldersOnlyTheFoldersOwnFilesAreChecked) {
  VerifiedOutput t;
  std::vector<uint8_t> bytes = readBytes(t.out + "A001/b.dng");
  bytes[bytes.size() / 2] ^= 0x01;
  writeBytes(t.out + "A001/b.dng", bytes);  // in A001 itself
  removeTree(t.out + "B002/sub/c.dng");     // in a subfolder of both folders verified
  writeText(t.out + "top.txt", "new");      // in the history's own folder
  const struct {
    std::string folder;
    ProblemKind kind;
    std::string named;
    uint32_t verified;
  } cases[] = {
      {t.out, ProblemKind::MhlUnrecorded, "top.txt", 0},
      {t.out + "A001/", ProblemKind::MhlMismatch, "A001/b.dng", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    JobSettings s = verifySettings();
    s.Recurse = 0;
    JobRecord job{s, true};
    runJobAndWait(job.state, c.folder.c_str(), nullptr);
    const std::string issues = issuesOf(job);
    EXPECT_EQ(problemCount(job.state, c.kind), 1u) << issues;
    EXPECT_EQ(totalProblems(job.state), 1u) << issues;
    EXPECT_TRUE(contains(issues, t.out + c.named)) << issues;
    EXPECT_EQ(job.state.MhlFilesVerified.load(), c.verified) << issues;
  }
}

// A folder with both a checksum list and a history has both checked.
TEST(MhlVerify, ListsAndHistoryAreBothChecked) {
  MhlTrees t;
  {
    JobRecord job{mhlSettings()};  // with checksum lists
    runJobAndWait(job.state, t.in, t.out);
  }
  std::vector<uint8_t> bytes = readBytes(t.out + "A001/a.dng");
  bytes[bytes.size() / 3] ^= 0x20;
  writeBytes(t.out + "A001/a.dng", bytes);
  JobRecord job{verifySettings(), true};
  runJobAndWait(job.state, t.out, nullptr);
  EXPECT_EQ(problemCount(job.state, ProblemKind::ChecksumError), 1u) << issuesOf(job);
  EXPECT_EQ(problemCount(job.state, ProblemKind::MhlMismatch), 1u) << issuesOf(job);
  EXPECT_EQ(totalProblems(job.state), 2u) << issuesOf(job);
  EXPECT_EQ(job.state.MhlFilesVerified.load(), 3u);
}

TEST(MhlVerify, FlippedByteNamesBothHashes) {
  VerifiedOutput t;
  const std::vector<uint8_t> before = readBytes(t.out + "A001/a.dng");
  std::vector<uint8_t> after = before;
  after[after.size() - 1] ^= 0x80;
  writeBytes(t.out + "A001/a.dng", after);
  JobRecord job{verifySettings(), true};
  runJobAndWait(job.state, t.out, nullptr);
  const std::string issues = issuesOf(job);
  EXPECT_TRUE(contains(issues, hashBytes(HashFormat::Xxh64, before.data(), before.size())));
  EXPECT_TRUE(contains(issues, hashBytes(HashFormat::Xxh64, after.data(), after.size())));
}

// Histories found in the folder, in a nested subfolder and in the nearest ancestor; a tree with
// a history and no checksum list is no "no list" problem.
TEST(MhlVerify, HistoriesInSubfoldersAndAncestorsAreFoundAndChecked) {
  TempTree base;
  const std::string root = base / "card/";
  for (const char* folder : {"", "clip", "clip/frames", "roll", "roll/inner"})
    makeFolder(root + folder);
  writeText(root + "clip/frames/f1.bin", "frame one");
  writeText(root + "clip/frames/f2.bin", "frame two");
  writeText(root + "roll/inner/r.bin", "roll");
  recordHistory(root + "roll");
  recordHistory(base / "card");
  writeText(root + "roll/inner/r.bin", "ROLL");  // changed after both histories were made

  struct Case {
    std::string folder;
    uint32_t histories;
    uint32_t mismatches;
  };
  for (const Case& c : std::vector<Case>{{root, 2, 1},
                                         {root + "clip/frames/", 1, 0},
                                         {root + "roll/inner/", 1, 1},
                                         {root + "clip/", 1, 0}}) {
    SCOPED_TRACE(c.folder);
    JobRecord job{verifySettings(), true};
    runJobAndWait(job.state, c.folder, nullptr);
    const std::string issues = issuesOf(job);
    EXPECT_EQ(job.state.MhlHistories.load(), c.histories) << issues;
    EXPECT_EQ(problemCount(job.state, ProblemKind::MhlMismatch), c.mismatches) << issues;
    EXPECT_EQ(totalProblems(job.state), c.mismatches) << issues;
  }
}

// ---------------------------------------------------------------------------------------------
// The source check

struct CheckedInput : MhlTrees {
  std::vector<uint8_t> damaged;
  CheckedInput() {
    recordHistory(base / "in");
    damaged = b;
    damaged[damaged.size() / 2] ^= 0x04;
    writeBytes(in + "A001/b.dng", damaged);
  }
};

TEST(MhlSourceCheck, MismatchIsAskedAboutAndTheAnswerDecides) {
  for (PromptAnswer answer : {PromptAnswer::Skip, PromptAnswer::Abort, PromptAnswer::Retry}) {
    SCOPED_TRACE(static_cast<int>(answer));
    CheckedInput t;
    JobRecord job{processingSettings()};
    PromptAnswerer ui(job.state);
    std::vector<std::string> texts;
    ui.setScript([&](const ErrorPrompt& p) {
      texts.push_back(p.text);
      EXPECT_EQ(p.kind, PromptKind::SourceMismatch);
      EXPECT_EQ(std::string(p.path), t.in + "A001/b.dng");
      if (answer == PromptAnswer::Retry) writeBytes(t.in + "A001/b.dng", t.b);  // repaired
      return answer;
    });
    runJobAndWait(job.state, t.in, t.out);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_TRUE(contains(texts[0], "0001")) << texts[0];
    const std::string issues = issuesOf(job);
    switch (answer) {
      case PromptAnswer::Skip:
        EXPECT_FALSE(exists(t.out + "A001/b.dng"));
        EXPECT_EQ(readBytes(t.out + "A001/a.dng"), expectedOutput(t.a, false));
        EXPECT_EQ(readBytes(t.out + "B002/sub/c.dng"), expectedOutput(t.c, false));
        EXPECT_EQ(problemCount(job.state, ProblemKind::MhlMismatch), 1u);
        EXPECT_EQ(problemCount(job.state, ProblemKind::SkippedAfterError), 1u);
        EXPECT_TRUE(contains(issues, t.in + "A001/b.dng")) << issues;
        EXPECT_EQ(jobEnding(job.state), JobEnding::Incomplete);
        break;
      case PromptAnswer::Abort:
        EXPECT_FALSE(exists(t.out + "A001/b.dng"));
        EXPECT_FALSE(exists(t.out + "B002/sub/c.dng"));
        EXPECT_TRUE(job.state.Abort.load());
        break;
      default:
        EXPECT_EQ(readBytes(t.out + "A001/b.dng"), expectedOutput(t.b, false));
        EXPECT_EQ(totalProblems(job.state), 0u) << issues;
        break;
    }
  }
}

TEST(MhlSourceCheck, CopiedFilesAreCheckedAndUnrecordedFilesNamed) {
  CheckedInput t;
  writeBytes(t.in + "A001/b.dng", t.b);  // intact again
  writeText(t.in + "A001/notes.txt", "slate 9\n");
  writeText(t.in + "B002/unrecorded.txt", "new");
  JobRecord job{processingSettings()};
  PromptAnswerer ui(job.state);
  ui.answerAlways(PromptAnswer::Skip);
  runJobAndWait(job.state, t.in, t.out);
  const std::string issues = issuesOf(job);
  EXPECT_EQ(problemCount(job.state, ProblemKind::MhlMismatch), 1u) << issues;
  EXPECT_FALSE(exists(t.out + "A001/notes.txt"));
  EXPECT_EQ(problemCount(job.state, ProblemKind::MhlUnrecorded), 1u) << issues;
  EXPECT_TRUE(contains(issues, t.in + "B002/unrecorded.txt")) << issues;
  EXPECT_EQ(readText(t.out + "B002/unrecorded.txt"), "new");
}

// A file the input's history records that is gone from the input is named; with the history
// an ancestor's, only the files under the input folder count.
TEST(MhlSourceCheck, RecordedFilesGoneFromTheInputAreNamed) {
  struct Case {
    const char* what;
    std::vector<std::string> removed;  // relative to in/
    std::string input;                 // relative to in/
    std::vector<std::string> named;    // relative to in/
  };
  const std::vector<Case> cases = {
      {"a frame", {"A001/a.dng"}, "", {"A001/a.dng"}},
      {"a sidecar", {"A001/notes.txt"}, "", {"A001/notes.txt"}},
      {"a folder", {"B002/sub/c.dng", "B002/sub"}, "", {"B002/sub/c.dng"}},
      {"under the input folder", {"A001/a.dng", "B002/sub/c.dng"}, "A001/", {"A001/a.dng"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MhlTrees t;
    recordHistory(t.base / "in");
    for (const std::string& path : c.removed) ::remove((t.in + path).c_str());
    JobRecord job{processingSettings()};
    runJobAndWait(job.state, t.in + c.input, t.out);
    const std::string issues = issuesOf(job);
    EXPECT_EQ(problemCount(job.state, ProblemKind::MhlFileMissing), c.named.size()) << issues;
    EXPECT_EQ(totalProblems(job.state), c.named.size()) << issues;
    for (const std::string& path : c.named) EXPECT_TRUE(contains(issues, t.in + path)) << issues;
    EXPECT_EQ(job.state.ErrorPrompts.load(), 0u);
  }
}

// Histories nested in the input's subfolders (one per card, say) check the files of their
// folders, with or without one over the whole input.
TEST(MhlSourceCheck, NestedHistoriesCheckTheFilesOfTheirFolders) {
  struct Case {
    const char* what;
    std::vector<std::string> histories;  // folders of in/ ("" for in/ itself)
    std::vector<std::string> damaged;    // files of in/ changed after the histories were made
    std::vector<std::string> removed;    // files of in/ removed after the histories were made
  };
  const std::vector<Case> cases = {
      {"a history per folder", {"A001", "B002"}, {"A001/b.dng", "B002/sub/c.dng"}, {}},
      {"one nested in another", {"", "A001"}, {"A001/notes.txt"}, {"A001/a.dng"}},
      {"one deep down", {"B002/sub"}, {"B002/sub/c.dng"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MhlTrees t;
    for (const std::string& folder : c.histories) recordHistory(t.in + folder);
    for (const std::string& path : c.damaged) {
      std::vector<uint8_t> bytes = readBytes(t.in + path);
      bytes[bytes.size() / 2] ^= 0x08;
      writeBytes(t.in + path, bytes);
    }
    for (const std::string& path : c.removed) ::remove((t.in + path).c_str());
    JobRecord job{processingSettings()};
    PromptAnswerer ui(job.state);
    ui.answerAlways(PromptAnswer::Skip);
    runJobAndWait(job.state, t.in, t.out);
    const std::string issues = issuesOf(job);
    EXPECT_EQ(problemCount(job.state, ProblemKind::MhlMismatch), c.damaged.size()) << issues;
    EXPECT_EQ(problemCount(job.state, ProblemKind::MhlFileMissing), c.removed.size()) << issues;
    EXPECT_EQ(problemCount(job.state, ProblemKind::MhlUnrecorded), 0u) << issues;
    for (const std::string& path : c.damaged) {
      EXPECT_TRUE(contains(issues, t.in + path)) << issues;
      EXPECT_FALSE(exists(t.out + path));
    }
    for (const std::string& path : c.removed) EXPECT_TRUE(contains(issues, t.in + path)) << issues;
  }
}

TEST(MhlSourceCheck, SwitchedOffNothingIsCheckedOrAsked) {
  CheckedInput t;
  JobSettings s = processingSettings();
  s.SourceCheck = 0;
  JobRecord job{s};
  runJobAndWait(job.state, t.in, t.out);
  EXPECT_EQ(job.state.ErrorPrompts.load(), 0u);
  EXPECT_EQ(totalProblems(job.state), 0u) << issuesOf(job);
  EXPECT_TRUE(exists(t.out + "A001/b.dng"));
}

TEST(MhlSourceCheck, InPlaceJobOverATreeWithAHistoryIsRefused) {
  CheckedInput t;
  JobSettings s = processingSettings();
  s.SkipExisting = 0;
  JobRecord job{s};
  job.state.InPlace = 1;
  runJobAndWait(job.state, t.in, t.in);
  EXPECT_TRUE(job.state.hasFatalError());
  EXPECT_TRUE(contains(job.state.fatalError(), "new folder")) << job.state.fatalError();
  EXPECT_EQ(readBytes(t.in + "A001/a.dng"), t.a);  // untouched
}

TEST(MhlSourceCheck, InPlaceJobOverATreeWithANestedHistoryIsRefused) {
  MhlTrees t;
  recordHistory(t.in + "B002/sub");
  JobSettings s = processingSettings();
  s.SkipExisting = 0;
  JobRecord job{s};
  job.state.InPlace = 1;
  runJobAndWait(job.state, t.in, t.in);
  EXPECT_TRUE(job.state.hasFatalError());
  EXPECT_TRUE(contains(job.state.fatalError(), "new folder")) << job.state.fatalError();
  EXPECT_EQ(readBytes(t.in + "B002/sub/c.dng"), t.c);  // untouched
}

// Restoring such a tree in place would replace the recorded files just the same; a dry run
// foresees the refusal: no file worked on, the refusal its one problem, in the job's own words.
TEST(MhlSourceCheck, InPlaceRefusalIsForeseenByADryRunAndNamesTheJob) {
  struct Case {
    const char* what;
    uint8_t restore;
    const char* words;
  };
  const Case cases[] = {
      {"compress", 0, "compressing it in place would replace the files it records"},
      {"restore", 1, "restoring it in place would replace the files it records"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MhlTrees t;
    recordHistory(t.in + "B002/sub");
    JobSettings s = processingSettings();
    s.SkipExisting = 0;
    s.Restore = c.restore;
    std::vector<std::string> problems;
    EXPECT_TRUE(planJob(t.in, t.in, s, true, &problems).empty());
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_TRUE(contains(problems[0], c.words)) << problems[0];
    JobRecord job{s};
    job.state.InPlace = 1;
    runJobAndWait(job.state, t.in, t.in);
    EXPECT_EQ(job.state.fatalError(), problems[0]);
    EXPECT_EQ(readBytes(t.in + "B002/sub/c.dng"), t.c);  // untouched
  }
}

}  // namespace
}  // namespace tamzel

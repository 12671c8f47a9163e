// tamzel-cli's job commands end to end: compress a small tree with checksum lists and a
// verification pass, check the lists against the files on disk, verify again after a byte was
// changed, errors answered by --on-error, the refusals and usage errors, the default error log
// location, and an output frame decoded by dcraw.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "integrity/crc32c.h"
#include "support/decoders.h"
#include "support/dng_writer.h"
#include "support/e2e_helpers.h"

namespace tamzel::testing {
namespace {

std::string realPath(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void mkdirs(const std::string& path) {
  std::string partial;
  for (char c : path + "/") {
    if (c == '/' && !partial.empty()) ::mkdir(partial.c_str(), 0777);
    partial += c;
  }
}

bool contains(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

// name -> checksum of a checksum.tz text (lines "XXXXXXXX\tname\n")
std::map<std::string, uint32_t> parseList(const std::string& text) {
  std::map<std::string, uint32_t> entries;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_GT(line.size(), 9u);
    EXPECT_EQ(line[8], '\t') << line;
    entries[line.substr(9)] = static_cast<uint32_t>(std::stoul(line.substr(0, 8), nullptr, 16));
  }
  return entries;
}

// An input tree of three recompressible frames and a text file in two folders, and an empty
// output folder.
class CliJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    in = realPath(root.path()) + "/in";
    out = realPath(root.path()) + "/out";
    log = realPath(root.path()) + "/errors.log";
    mkdirs(in + "/A001");
    mkdirs(in + "/B002/sub");
    mkdirs(out);
    frame.width = 720;
    frame.height = 64;
    frame.bitsPerSample = 12;
    const char* frames[] = {"A001/A001_0001.dng", "A001/A001_0002.dng", "B002/sub/B002_0001.DNG"};
    uint32_t seed = 3;
    for (const char* f : frames) {
      samples[f] = makeSamples(frame.width, frame.height, 12, SamplePattern::Realistic, seed++);
      writeFile(in + "/" + f, writeFixtureDng(frame, samples[f]));
    }
    std::ofstream(in + "/A001/notes.txt") << "slate 1, take 2\n";
  }

  ProcessResult compress(std::vector<std::string> extra) {
    std::vector<std::string> args = {"compress", in, out, "--log", log};
    args.insert(args.end(), extra.begin(), extra.end());
    return runCli(args);
  }
  ProcessResult verify(const std::string& folder) {
    return runCli({"verify", folder, "--log", log});
  }

  TempDir root;
  std::string in, out, log;
  FixtureOptions frame;
  std::map<std::string, std::vector<uint16_t>> samples;
};

TEST_F(CliJobs, CompressWithChecksumsAndVerifyThenDetectCorruption) {
  ProcessResult r = compress({"--checksums", "--verify"});
  ASSERT_TRUE(r.started);
  ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "Processing finished in ")) << r.out;
  EXPECT_TRUE(contains(r.out, "DNG files compressed: 3\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "Checksum verification finished in ")) << r.out;
  EXPECT_TRUE(contains(r.out, "Checksum entries processed: 4\nFiles OK: 4\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "\nDone!\n")) << r.out;

  // Every output folder that received files has a list naming exactly its files, with the
  // CRC-32C of the bytes on disk; the top folder and B002 (only a subfolder) have none.
  const std::map<std::string, std::vector<std::string>> folders = {
      {"A001", {"A001_0001.dng", "A001_0002.dng", "notes.txt"}},
      {"B002/sub", {"B002_0001.DNG"}},
  };
  for (const auto& [folder, names] : folders) {
    SCOPED_TRACE(folder);
    std::map<std::string, uint32_t> list = parseList(readAll(out + "/" + folder + "/checksum.tz"));
    ASSERT_EQ(list.size(), names.size());
    for (const std::string& name : names) {
      ASSERT_EQ(list.count(name), 1u) << name;
      std::vector<uint8_t> bytes = readFile(out + "/" + folder + "/" + name);
      EXPECT_EQ(list[name], Crc32c(0, bytes.data(), bytes.size())) << name;
    }
  }
  struct stat st;
  EXPECT_NE(::stat((out + "/checksum.tz").c_str(), &st), 0);
  EXPECT_NE(::stat((out + "/B002/checksum.tz").c_str(), &st), 0);
  EXPECT_EQ(readAll(out + "/A001/notes.txt"), "slate 1, take 2\n");

  r = verify(out);
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "Folders with checksum lists verified: 2\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "No checksum errors encountered.")) << r.out;
  EXPECT_EQ(readAll(log), "");  // a clean verification leaves an empty error log

  // One byte changed in one frame: the error names the listed and the actual checksum.
  const std::string victim = out + "/A001/A001_0002.dng";
  std::vector<uint8_t> bytes = readFile(victim);
  bytes[bytes.size() / 2] ^= 0x01;
  writeFile(victim, bytes);
  char crcs[64];
  std::snprintf(crcs, sizeof crcs, " (listed %08X, file has %08X)",
                parseList(readAll(out + "/A001/checksum.tz"))["A001_0002.dng"],
                Crc32c(0, bytes.data(), bytes.size()));
  r = verify(out);
  EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "Checksum errors encountered: 1\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "\nChecksum error: " + victim + crcs)) << r.out;
  EXPECT_EQ(readAll(log), "\nChecksum error: " + victim + crcs);

  // A listed file removed: missing (M3), still exit 1.
  std::remove((out + "/A001/notes.txt").c_str());
  r = verify(out + "/A001/");
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_TRUE(contains(readAll(log), "\nMissing file: " + out +
                                         "/A001/notes.txt listed in "
                                         "checksum list " +
                                         out + "/A001/checksum.tz"))
      << readAll(log);
}

TEST_F(CliJobs, RecompressedFrameDecodesToTheInputSamples) {
  TAMZEL_REQUIRE(haveProgram("dcraw"), "dcraw not installed");
  ProcessResult r = compress({"--no-copy"});
  ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
  const std::string name = "A001/A001_0001.dng";
  std::vector<uint8_t> output = readFile(out + "/" + name);
  std::vector<uint8_t> input = readFile(in + "/" + name);
  EXPECT_LT(output.size(), input.size());
  RawSamples fromOutput = decodeWithDcraw(out + "/" + name);
  RawSamples fromInput = decodeWithDcraw(in + "/" + name);
  ASSERT_TRUE(fromOutput.ok) << fromOutput.error;
  ASSERT_TRUE(fromInput.ok) << fromInput.error;
  EXPECT_EQ(fromOutput.width, frame.width);
  EXPECT_EQ(fromOutput.height, frame.height);
  EXPECT_TRUE(fromOutput.samples == fromInput.samples);
  EXPECT_TRUE(fromOutput.samples == samples[name]);
  EXPECT_NE(::access((out + "/A001/notes.txt").c_str(), F_OK), 0);  // --no-copy
}

TEST_F(CliJobs, WidestCompatibilityWritesWhatRecompressWritesAndSaysSo) {
  // Each frame as `recompress --widest-compatibility` writes it, and the summary names the mode.
  ProcessResult r = compress({"--no-copy", "--widest-compatibility"});
  ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Widest compatibility: every tile coded with predictor 1"),
            std::string::npos)
      << r.out;
  for (const auto& [name, expected] : samples) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> output = readFile(out + "/" + name);
    EXPECT_EQ(output, recompressBytes(readFile(in + "/" + name), false, true).bytes);
    DngStructure structure;
    RawImageInfo info;
    ASSERT_EQ(readDngStructure(output.data(), output.size(), structure, info),
              DngVerdict::AlreadyTiled);
    CompressedRawInfo compressed;
    ASSERT_TRUE(readCompressedRaw(structure, info, compressed));
    EXPECT_TRUE(onlyPredictorOne(compressed));
    const RawSamples decoded = decodeTiledWithOwnDecoder(output);
    ASSERT_TRUE(decoded.ok) << decoded.error;
    EXPECT_TRUE(decoded.samples == expected);
  }
}

// A regular file where an output folder must go: the CreateFolder prompt is answered by
// --on-error; skipping leaves that subtree out and the job ends with exit 2, aborting too; the
// last line says so (never "Done!" after a folder was left out). The file in the way is in the
// top output folder, which gets no list: the verification pass names it as not covered.
TEST_F(CliJobs, UnwritableOutputFolderAnsweredByOnError) {
  std::ofstream(out + "/A001") << "in the way";
  struct Case {
    std::vector<std::string> options;
    const char* decision;
    const char* ending;
  } cases[] = {
      {{"--on-error=skip"}, "-> Skip Folder", "\nFinished with 2 problems. The full list is in "},
      {{"--on-error", "retry-then-skip"},
       "-> Skip Folder",
       "\nFinished with 2 problems. The full list is in "},
      {{}, "-> Abort Job", "\nJob was aborted!\n"},  // not a terminal: abort by default
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.decision);
    std::vector<std::string> options = {"--checksums", "--verify"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    ProcessResult r = compress(options);
    EXPECT_EQ(r.exitStatus, 2) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "Error creating folder\nCannot create folder:\n" + out + "/A001"))
        << r.err;
    EXPECT_TRUE(contains(r.err, c.decision)) << r.err;
    EXPECT_TRUE(contains(r.out, c.ending)) << r.out;
    EXPECT_FALSE(contains(r.out, "Done!")) << r.out;
    if (c.options.empty()) continue;  // aborted: no verification pass
    EXPECT_TRUE(contains(readAll(log), "\nNo checksum list in " + out + "/: 1 file not covered"))
        << readAll(log);
  }
  // The other folder was processed when the first one was skipped.
  struct stat st;
  EXPECT_EQ(::stat((out + "/B002/sub/B002_0001.DNG").c_str(), &st), 0);
}

TEST_F(CliJobs, RefusalsAndUsageErrorsExitWith64) {
  mkdirs(in + "/A001/inner");
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"compress"}, "missing argument"},
      {{"compress", in}, "missing argument"},
      {{"compress", in, out, "extra"}, "unexpected argument 'extra'"},
      {{"compress", in, out, "--fast"}, "unknown option '--fast'"},
      {{"compress", in, out, "--on-error=sometimes"}, "--on-error: unknown value 'sometimes'"},
      {{"compress", in, out, "--on-error"}, "--on-error needs a value"},
      {{"compress", in, out, "--log"}, "--log needs a file name"},
      {{"compress", in, out, "--verify"}, "--verify needs --checksums"},
      {{"compress", in, out, "--mhl-hash", "xxh64"}, "--mhl-hash needs --mhl"},
      {{"compress", in, out, "--mhl", "--mhl-hash"}, "--mhl-hash needs a value"},
      {{"compress", in, out, "--mhl", "--mhl-hash=crc32"}, "--mhl-hash: unknown value 'crc32'"},
      {{"compress", in, in, "--overwrite", "--in-place", "--mhl"}, "--mhl needs an output folder"},
      {{"verify", out, "--mhl"}, "unknown option '--mhl'"},
      {{"compress", in, in + "/"}, "give --in-place --overwrite"},
      {{"compress", in, in, "--overwrite"}, "give --in-place --overwrite"},
      {{"compress", in, out, "--in-place"}, "--in-place"},
      {{"verify"}, "missing argument"},
      {{"verify", out, out}, "unexpected argument"},
      {{"verify", out, "--checksums"}, "unknown option '--checksums'"},
      {{"verify", out, "--dry-run"}, "unknown option '--dry-run'"},
      {{"compress", in, out, "--report"}, "--report needs a file name"},
      {{"compress", in, out, "--report", log, "--no-report"}, "exclude each other"},
      // An option that takes a value is given once: which of two would count is no guess.
      {{"compress", in, out, "--workers", "2", "--workers=3"}, "--workers given twice"},
      {{"compress", in, out, "--on-error=skip", "--on-error", "abort"}, "--on-error given twice"},
      {{"compress", in, out, "--log", log, "--log", log + "2"}, "--log given twice"},
      {{"compress", in, out, "--report", log, "--report=" + log + "2"}, "--report given twice"},
      {{"compress", in, out, "--mhl", "--mhl-hash", "md5", "--mhl-hash=sha1"},
       "--mhl-hash given twice"},
      {{"restore", in, out, "--workers=1", "--workers=1"}, "--workers given twice"},
      {{"verify", out, "--log", log, "--log=" + log}, "--log given twice"},
      {{"plan", in, out, "--shards", "2", "--shards=3"}, "--shards given twice"},
      {{"compress", "--plan", log, "--plan", log, "--shard", "0"}, "--plan given twice"},
      {{"compress", "--plan", log, "--shard", "0", "--shard=1"}, "--shard given twice"},
      {{"finish", log, "--log", log, "--log", log}, "--log given twice"},
      // verify has no worker threads to set.
      {{"verify", out, "--workers", "2"}, "unknown option '--workers'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ProcessResult r = runCli(c.args);
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exitStatus, 64) << r.err;
    EXPECT_TRUE(contains(r.err, c.message)) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // A sibling whose name only extends the input folder's name is not inside it.
  mkdirs(in + "-compressed");
  ProcessResult r = runCli({"compress", in, in + "-compressed", "--quiet"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
}

// A backslash is a letter like any other in a name on this system, never a separator: a folder
// whose name ends in one is that folder, and a sibling whose name continues the input's after
// one is not inside the input.
TEST_F(CliJobs, ABackslashIsPartOfAFoldersName) {
  const std::string base = realPath(root.path());
  std::filesystem::copy(in, base + "/in\\", std::filesystem::copy_options::recursive);
  std::ofstream(base + "/file") << "a file, beside a folder of its name and a backslash";
  struct Case {
    std::string input, output;
  } cases[] = {
      {in, base + "/in\\out"},
      {base + "/in\\", base + "/o2"},
      {in, base + "/file\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input + " -> " + c.output);
    ProcessResult r = runCli({"compress", c.input, c.output, "--log", log, "--quiet"});
    EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
    EXPECT_TRUE(std::filesystem::is_regular_file(c.output + "/A001/A001_0001.dng"));
  }
  ProcessResult r = runCli({"verify", base + "/file\\", "--log", log, "--no-report"});
  EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;  // no lists, but the folder is found
}

// OUTPUT mounted onto a folder of INPUT (a bind mount, as container volumes are): its path does
// not start with INPUT's, yet every file written into it lands in the input tree, where the walk
// would meet it again (and an original at the same place would be replaced). Refused like an
// OUTPUT whose path lies inside INPUT, before anything is read or written.
TEST_F(CliJobs, OutputMountedOntoAFolderOfTheInputIsRefused) {
  TAMZEL_REQUIRE(::geteuid() == 0, "root, to bind-mount a folder in a mount namespace");
  TAMZEL_REQUIRE(runProcess({"unshare", "-m", "true"}).exitStatus == 0,
                 "unshare -m (a mount namespace of the test's own)");
  // An original where the output of A001's first frame would land.
  mkdirs(in + "/B002/A001");
  writeFile(in + "/B002/A001/A001_0001.dng", readFile(in + "/B002/sub/B002_0001.DNG"));
  const std::string mountPoint = realPath(root.path()) + "/mnt";
  mkdirs(mountPoint);
  const std::map<std::string, std::string> before = treeContents(in);
  struct Case {
    const char* name;
    std::string bound;  // the folder of the input mounted at the output's place
    std::vector<std::string> args;
  } cases[] = {
      {"compress onto a folder of the input",
       in + "/B002",
       {"compress", in, mountPoint, "--checksums", "--on-error=skip"}},
      {"compress onto a deeper folder",
       in + "/B002/sub",
       {"compress", in, mountPoint, "--overwrite", "--on-error=skip"}},
      {"dry run", in + "/A001", {"compress", in, mountPoint, "--dry-run"}},
      {"restore", in + "/A001", {"restore", in, mountPoint, "--on-error=skip"}},
      {"plan", in + "/B002", {"plan", in, mountPoint, "--shards", "2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {"unshare",
                                     "-m",
                                     "sh",
                                     "-c",
                                     "mount --bind \"$1\" \"$2\" && shift 2 && exec \"$@\"",
                                     "sh",
                                     c.bound,
                                     mountPoint,
                                     cliPath()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.insert(argv.end(), {"--log", log});
    ProcessResult r = runProcess(argv);
    EXPECT_EQ(r.exitStatus, 73) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "OUTPUT lies inside INPUT")) << r.err;
    EXPECT_TRUE(treeContents(in) == before) << "the input tree was changed";
  }
}

// In place: same folder, --overwrite and --in-place; DNG frames are replaced by their
// recompressed versions; every file of the folder is listed, so later damage to any of them is
// found.
TEST_F(CliJobs, InPlaceReplacesFrames) {
  std::vector<uint8_t> before = readFile(in + "/A001/A001_0001.dng");
  ProcessResult r = runCli(
      {"compress", in, in, "--overwrite", "--in-place", "--checksums", "--verify", "--log", log});
  ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_EQ(readAll(log), "");
  EXPECT_LT(readFile(in + "/A001/A001_0001.dng").size(), before.size());
  std::map<std::string, uint32_t> list = parseList(readAll(in + "/A001/checksum.tz"));
  EXPECT_EQ(list.size(), 3u);
  EXPECT_EQ(list.count("notes.txt"), 1u);
}

// Lists and verify over names nobody types twice (spaces at either end, a TAB inside or last,
// backslashes, quotes, '#', bytes that are not UTF-8, 255 bytes, list syntax, both Unicode
// normal forms of one word): what compress --checksums writes verifies clean, --json parses,
// and each kind of problem verify finds reaches the summary, the JSON and the exit code. In
// place, a file unlike its entry in the list already there is never listed anew as sound.
TEST_F(CliJobs, ListsOverOddNamesAndEveryKindOfProblem) {
  const std::string odd = realPath(root.path()) + "/odd";
  mkdirs(odd + "/sub");
  const std::vector<std::string> names = {
      " lead",       "trail ",       "tab\tin",     "tab last\t",          "back\\slash",
      "q\"uo'te",    "#hash",        "bad\xff\xfe", std::string(255, 'n'), "0000ABCD\tx",
      "caf\xc3\xa9", "cafe\xcc\x81", " ",           "sub/checksum.tz.txt"};
  for (const std::string& name : names) std::ofstream(odd + "/" + name) << name;
  const std::string checked = realPath(root.path()) + "/checked";
  struct Case {
    const char* what;
    std::vector<std::string> command;
    std::function<void()> before;  // what is done to the tree first
    int exitStatus;
    const char* status;
    std::vector<std::string> issues;  // each the start of one issue line, in order
    const char* countLine;            // a line of the summary, or nullptr
  };
  const std::string vlog = log + ".verify";
  const Case cases[] = {
      {"compress odd names with lists and the verification pass",
       {"compress", odd, checked, "--checksums", "--verify"},
       nullptr,
       0,
       "done",
       {},
       "Files OK: 14"},
      {"verify them again", {"verify", checked}, nullptr, 0, "done", {}, "Files OK: 14"},
      {"a changed byte",
       {"verify", checked},
       [&] { std::ofstream(checked + "/#hash") << "#hasH"; },
       1,
       "problems",
       {"Checksum error: " + checked + "/#hash (listed "},
       "Checksum errors encountered: 1"},
      {"a missing file and an unlisted one",
       {"verify", checked},
       [&] {
         std::ofstream(checked + "/#hash") << "#hash";
         ::rename((checked + "/ lead").c_str(), (checked + "/lead").c_str());
       },
       1,
       "problems",
       {"Missing file: " + checked + "/ lead listed in checksum list " + checked + "/checksum.tz",
        "File not in the checksum list: " + checked + "/lead"},
       "Files missing: 1"},
      {"a damaged list",
       {"verify", checked},
       [&] {
         ::rename((checked + "/lead").c_str(), (checked + "/ lead").c_str());
         std::ofstream(checked + "/sub/checksum.tz", std::ios::app) << "not an entry\n";
       },
       1,
       "problems",
       {"Checksum list " + checked + "/sub/checksum.tz is corrupted at line 2"},
       "Damaged checksum lists: 1"},
      {"a folder without a list",
       {"verify", checked},
       [&] { ::unlink((checked + "/sub/checksum.tz").c_str()); },
       1,
       "problems",
       {"No checksum list in " + checked + "/sub/: 1 file not covered"},
       "Files or folders no checksum list covers: 1"},
      {"in place over a file unlike its entry",
       {"compress", checked, checked, "--in-place", "--overwrite", "--checksums", "--verify"},
       [&] { std::ofstream(checked + "/sub/checksum.tz") << "00000000\tchecksum.tz.txt\n"; },
       1,
       "problems",
       {"Checksum error: " + checked + "/sub/checksum.tz.txt (listed 00000000, file has ",
        "Checksum error: " + checked + "/sub/checksum.tz.txt (listed 00000000, file has "},
       "Checksum errors encountered: 2"},
      {"and the list still says so",
       {"verify", checked},
       nullptr,
       1,
       "problems",
       {"Checksum error: " + checked + "/sub/checksum.tz.txt (listed 00000000, file has "},
       "Checksum errors encountered: 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.before) c.before();
    std::vector<std::string> args = c.command;
    for (const char* extra : {"--json", "--no-report", "--on-error=skip", "--log"})
      args.push_back(extra);
    args.push_back(c.command[0] == "verify" ? vlog : log);
    ProcessResult r = runCli(args);
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exitStatus, c.exitStatus) << r.out << r.err;
    nlohmann::json json = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_FALSE(json.is_discarded()) << r.out;
    EXPECT_EQ(json["status"], c.status);
    EXPECT_EQ(json["exitCode"], c.exitStatus);
    const nlohmann::json& issues = json["problems"]["issues"];
    ASSERT_EQ(issues.size(), c.issues.size()) << issues.dump(1);
    for (std::size_t i = 0; i < c.issues.size(); ++i) {
      EXPECT_EQ(issues[i].get<std::string>().rfind(c.issues[i], 0), 0u)
          << issues[i] << " does not begin with " << c.issues[i];
    }
    EXPECT_EQ(json["problems"]["total"], c.issues.size());
    // The summary names each kind, on stderr beside the JSON.
    if (c.countLine != nullptr) {
      EXPECT_TRUE(contains(r.err, c.countLine)) << r.err;
    }
  }
}

// --quiet and all well: nothing on either stream, though the job created OUTPUT.
TEST_F(CliJobs, QuietJobThatGoesWellPrintsNothing) {
  std::filesystem::remove(out);
  ProcessResult r = compress({"--checksums", "--quiet", "--no-report"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(std::filesystem::is_directory(out));
}

// Without --log the error log goes to the user data folder, created when missing.
TEST_F(CliJobs, DefaultErrorLogInUserDataFolder) {
  ASSERT_EQ(compress({"--checksums", "--quiet"}).exitStatus, 0);
  std::string home = realPath(root.path()) + "/home";
  mkdirs(home);
  ProcessResult r = runProcess({"env", "HOME=" + home, cliPath(), "verify", out, "--quiet"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, "");  // --quiet and all well: nothing printed
  struct stat st;
  EXPECT_EQ(::stat((home + "/.Tamzel/TamzelError.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
}

// Ctrl-C while the job waits for the user's answer at the terminal: the job is aborted cleanly
// (the engine threads stop, the job thread ends, the summary says so) and the exit code is 2.
TEST_F(CliJobs, InterruptAbortsTheJobCleanly) {
  std::ofstream(out + "/A001") << "in the way";
  int input[2], errors[2];
  ASSERT_EQ(::pipe(input), 0);
  ASSERT_EQ(::pipe(errors), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  posix_spawn_file_actions_adddup2(&actions, errors[1], 2);
  posix_spawn_file_actions_addopen(&actions, 1, (root.path() + "/stdout.txt").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::string cli = cliPath();
  std::vector<std::string> args = {cli,          "compress", in,      out, "--checksums",
                                   "--on-error", "ask",      "--log", log};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, cli.c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(input[0]);
  ::close(errors[1]);

  // Wait (at most 30 s) until the question is on the terminal; stdin stays open, unanswered.
  std::string err;
  for (int waited = 0; !contains(err, "[A]bort Job? ") && waited < 300; ++waited) {
    struct pollfd p = {errors[0], POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      char buffer[4096];
      ssize_t n = ::read(errors[0], buffer, sizeof buffer);
      if (n <= 0) break;
      err.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ASSERT_TRUE(contains(err, "Error creating folder")) << err;
  EXPECT_TRUE(contains(err, "\n[R]etry, [S]kip Folder, [A]bort Job? ")) << err;
  ::kill(pid, SIGINT);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(input[1]);
  ::close(errors[0]);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_TRUE(contains(readAll(root.path() + "/stdout.txt"), "\nJob was aborted!\n"));
}

}  // namespace
}  // namespace tamzel::testing

// ASC MHL histories against the reference tool (ascmhl 1.1, run as an oracle, never read): the
// generations this program writes are verified by `ascmhl-debug verify`, listed by `ascmhl info`
// and valid against the ASC's XML schemas (xmllint); the generations the reference tool writes
// (xxh64, md5, c4) are read by this program, their C4 IDs and directory hashes agree, and the
// verification by records finds every file, a flipped byte and a deleted file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/mhl_history.h"
#include "support/decoders.h"
#include "support/dng_writer.h"
#include "support/e2e_helpers.h"

namespace tamzel::testing {
namespace {

namespace fs = std::filesystem;

// Builds the reference tool's folder from the compile-time samples directory. It holds the `run`
// and `run-debug` scripts and the `xsd` schemas that `missingOracle` checks for.
std::string toolDir() {
  return std::string(TAMZEL_SHARED_SAMPLES_DIR) + "/../tools/ascmhl";
}

// Why the oracle cannot run here ("" when it can).
std::string missingOracle() {
  // Each script and schema must be readable. The first one that is not is reported with its full
  // path, so the skip or failure message names it.
  for (const char* file :
       {"/run", "/run-debug", "/xsd/ASCMHL.xsd", "/xsd/ASCMHLDirectory__combined.xsd"}) {
    if (::access((toolDir() + file).c_str(), R_OK) != 0) return toolDir() + file + " missing";
  }
  // Schema checks shell out to `xmllint`, so its absence stops the oracle as surely as a missing
  // script does.
  if (!haveProgram("xmllint")) return "xmllint missing (Debian libxml2-utils)";
  // Imports every Python module the reference tool needs in one interpreter run. A nonzero exit
  // means at least one import failed, and the interpreter's stderr says which.
  ProcessResult modules = runProcess(
      {"/usr/bin/python3", "-c", "import click, lxml, xxhash, pathspec, dateutil, packaging"});
  if (modules.exitStatus != 0)
    return "the reference tool's Python packages are missing (see scripts/install-deps): " +
           modules.err;
  // An empty string is the only value that `REQUIRE_ORACLE` treats as ready.
  return "";
}

// A missing tool or package fails the test on CI and skips it elsewhere.
#define REQUIRE_ORACLE()                         \
  do {                                           \
    const std::string missing = missingOracle(); \
    TAMZEL_REQUIRE(missing.empty(), missing);    \
  } while (false)

// The script name is joined to the tool folder and becomes `argv[0]`. The caller's arguments
// follow it unchanged, so `runTool("run", {"info", root})` runs `<toolDir>/run info <root>`.
ProcessResult runTool(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {toolDir() + "/" + script};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProcess(argv);
}

// Creates any missing parent folders first, so fixture paths several levels deep need no setup.
// The file is opened in binary mode and truncated, so rewriting a file replaces its bytes rather
// than appending.
void writeFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// Deterministic filler: byte i is (i*131 + seed*7) % 253. For seed 1 the first bytes are 7, 138
// and 16 (269 % 253). Values stay in 0..252, and different seeds shift the whole pattern, so
// same-sized files still differ. Tests rebuild the expected bytes by calling this again instead of
// reading the file back.
std::string patternBytes(std::size_t n, unsigned seed) {
  std::string bytes(n, '\0');
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 131 + seed * 7) % 253);
  return bytes;
}

// A card-like tree: frames of a clip, sidecars, an empty file, an empty folder, names with
// spaces and non-ASCII letters, and a .DS_Store the history ignores.
std::size_t makeFixtureTree(const fs::path& root) {
  // Eight regular files. The returned count is this vector's size, which excludes both `.DS_Store`
  // files and the empty folder. Tests compare that count with the number of records a history
  // holds.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"A001C001/A001C001_000000.dng", patternBytes(300000, 1)},
      {"A001C001/A001C001_000001.dng", patternBytes(300001, 2)},
      {"A001C001/A001C001.wav", patternBytes(4096, 3)},
      {"A001C002/frames/F_0001.dng", patternBytes(70000, 4)},
      {"A001C002/frames/Szene \xC3\xA4 1.txt", "take 1\n"},
      {"Reports/card report.csv", "clip,frames\nA001C001,2\n"},
      {"empty.txt", ""},
      {"README", "camera card A001\n"},
  };
  // Structured bindings over the (relative path, content) pairs. `writeFile` creates the
  // subfolders as it goes.
  for (const auto& [path, bytes] : files) writeFile(root / path, bytes);
  // A directory with no files. It exercises directory-hash handling for a folder that contributes
  // only its name.
  fs::create_directories(root / "Empty Folder");
  // Written after the tree so that both the root and a clip folder hold one. The reference tool's
  // generation is expected to leave them out of its file count.
  writeFile(root / ".DS_Store", "finder");
  writeFile(root / "A001C001/.DS_Store", "finder");
  return files.size();
}

// Lists the generation manifests in the `ascmhl` folder, leaving out `ascmhl_chain.xml` and
// anything not ending in `.mhl`.
std::vector<std::string> generationFiles(const fs::path& root) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(root / "ascmhl")) {
    const std::string name = entry.path().filename().string();
    // The length check skips a name that is only `.mhl`, and the substr compares the last four
    // characters.
    if (name.size() > 4 && name.substr(name.size() - 4) == ".mhl") names.push_back(name);
  }
  // Names start with a zero-padded sequence number such as `0001_`, so a lexical sort puts them in
  // generation order. Tests index `[0]`, `[1]` on that order.
  std::sort(names.begin(), names.end());
  return names;
}

// Every manifest is checked against the generation schema, and the chain file against the combined
// directory schema. A failure reports the file name and `xmllint`'s stderr.
void expectSchemaValid(const fs::path& root) {
  for (const std::string& name : generationFiles(root)) {
    ProcessResult r = runProcess({"xmllint", "--noout", "--schema", toolDir() + "/xsd/ASCMHL.xsd",
                                  (root / "ascmhl" / name).string()});
    EXPECT_EQ(r.exitStatus, 0) << name << "\n" << r.err;
  }
  ProcessResult r = runProcess({"xmllint", "--noout", "--schema",
                                toolDir() + "/xsd/ASCMHLDirectory__combined.xsd",
                                (root / "ascmhl" / "ascmhl_chain.xml").string()});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
}

// Hashes the whole tree and appends a generation holding every file and directory.
MhlWriteResult writeWholeTreeGeneration(const fs::path& root,
                                        const std::vector<HashFormat>& formats,
                                        bool verifyAgainstHistory) {
  // The start time is taken before hashing, so the creator info covers the whole run of this
  // helper.
  const MhlTime start = mhlTimeNow();
  // No extra ignore patterns are passed, so only the program's own defaults decide which entries
  // are hashed.
  MhlTree tree = hashMhlTree(root.string(), formats, {});
  // gtest evaluates the streamed message only when the expectation fails, so `front()` is reached
  // only when there is at least one problem.
  EXPECT_TRUE(tree.problems.empty()) << tree.problems.front();
  MhlGenerationRequest request;
  request.root = root.string();
  request.creatorInfo = tamzelMhlCreatorInfo(start);
  request.creatorInfo.comment = "fixture tree hashed in place";
  request.process = MhlProcess::InPlace;
  // The default records are the fresh hashes. For a first generation, `verifyAgainstHistory` is
  // false and these are written as they are.
  request.files = tree.files;
  // For a later generation, the fresh hashes are checked against the history's records. The
  // resulting records then replace `request.files`, which is what makes the second test see each
  // hash marked `Verified`.
  if (verifyAgainstHistory) {
    const MhlVerification verification =
        verifyMhlRecords(readMhlHistory(root.string()), tree.files, {});
    EXPECT_TRUE(verification.ok());
    // Every hashed file must have matched a record. A new or changed file in the tree would make
    // this count fall short of `tree.files.size()`.
    EXPECT_EQ(verification.verified, tree.files.size());
    request.files = verification.records;
  }
  // Directory hashes are requested and fed from the same walk, so they describe exactly the files
  // just recorded.
  request.directoryHashes = true;
  request.directories = tree.directories;
  return writeMhlGeneration(request);
}

// Fixture for every oracle test. It only measures wall time, because each test may spawn Python
// and `xmllint` many times.
class AscMhlOracle : public ::testing::Test {
 protected:
  void SetUp() override { started_ = std::chrono::steady_clock::now(); }
  // Prints the elapsed seconds and also records them as the `oracle_seconds` test property, so
  // they appear in gtest's XML report.
  void TearDown() override {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    std::cout << "[ oracle time ] " << seconds << " s\n";
    RecordProperty("oracle_seconds", std::to_string(seconds));
  }

 private:
  // Set in `SetUp`, before the test body runs, and read once in `TearDown`.
  std::chrono::steady_clock::time_point started_;
};

TEST_F(AscMhlOracle, OurGenerationIsVerifiedListedAndSchemaValid) {
  REQUIRE_ORACLE();
  // Three runs: a single `xxh64`, a single `c4`, and four formats in one generation, which checks
  // that a multi-hash manifest also passes the schema and the tool.
  const std::vector<std::vector<HashFormat>> formatSets = {
      {HashFormat::Xxh64},
      {HashFormat::C4},
      {HashFormat::Md5, HashFormat::Sha1, HashFormat::Xxh3, HashFormat::Xxh128},
  };
  for (const std::vector<HashFormat>& formats : formatSets) {
    // Labels failures with the first format of the set, which is enough to tell the three runs
    // apart.
    SCOPED_TRACE(std::string(hashFormatName(formats.front())));
    // A fresh temporary folder per format, so no run sees a previous run's `ascmhl` folder. Each
    // generation written here is therefore number 1.
    TempDir dir;
    const fs::path root = fs::path(dir.path()) / "A001";
    makeFixtureTree(root);
    const MhlWriteResult written = writeWholeTreeGeneration(root, formats, false);
    ASSERT_TRUE(written.ok) << written.problem;
    EXPECT_EQ(written.sequenceNumber, 1u);
    ASSERT_EQ(generationFiles(root).size(), 1u);
    // The path the writer reports must be the one `.mhl` file actually on disk.
    EXPECT_EQ(fs::path(written.generationPath).filename().string(), generationFiles(root)[0]);
    expectSchemaValid(root);

    // Verification uses the debug script, while listing uses the plain `run` script. Only the exit
    // status of verify decides the result.
    ProcessResult verify = runTool("run-debug", {"verify", root.string()});
    EXPECT_EQ(verify.exitStatus, 0) << verify.out << verify.err;
    ProcessResult info = runTool("run", {"info", root.string()});
    EXPECT_EQ(info.exitStatus, 0) << info.err;
    EXPECT_NE(info.out.find("Generation 1"), std::string::npos) << info.out;

    // The oracle does look: a flipped byte makes it refuse the tree.
    const fs::path frame = root / "A001C001/A001C001_000001.dng";
    // Rebuilds the frame's original 300001 bytes from the same seed and flips the low bit of byte
    // 150000, near the middle. The damaged copy is then written over the recorded file.
    std::string bytes = patternBytes(300001, 2);
    bytes[150000] ^= 0x01;
    writeFile(frame, bytes);
    ProcessResult damaged = runTool("run-debug", {"verify", root.string()});
    // Guards the passing verify above: if the tool accepted a changed frame, its acceptance would
    // prove nothing.
    EXPECT_NE(damaged.exitStatus, 0) << damaged.out;
  }
}

TEST_F(AscMhlOracle, TwoGenerationsInARowAreAcceptedAndExtendedByTheReferenceTool) {
  REQUIRE_ORACLE();
  TempDir dir;
  // The root folder name contains a space. It becomes part of each generation file name, as
  // checked below.
  const fs::path root = fs::path(dir.path()) / "Day 01";
  makeFixtureTree(root);
  // The first generation records `xxh64` only.
  const MhlWriteResult first = writeWholeTreeGeneration(root, {HashFormat::Xxh64}, false);
  ASSERT_TRUE(first.ok) << first.problem;
  // The second generation verifies the first and adds C4.
  const MhlWriteResult second =
      writeWholeTreeGeneration(root, {HashFormat::Xxh64, HashFormat::C4}, true);
  ASSERT_TRUE(second.ok) << second.problem;
  EXPECT_EQ(second.sequenceNumber, 2u);
  const std::vector<std::string> names = generationFiles(root);
  ASSERT_EQ(names.size(), 2u);
  // `0001_` is 5 characters, `Day 01` is 6 and the separator `_` is 1, so 12 characters cover the
  // sequence number and the folder name, and the time-dependent rest is ignored.
  EXPECT_EQ(names[0].substr(0, 12), "0001_Day 01_");
  EXPECT_EQ(names[1].substr(0, 12), "0002_Day 01_");
  expectSchemaValid(root);

  const MhlHistory history = readMhlHistory(root.string());
  ASSERT_TRUE(history.problems.empty()) << history.problems.front();
  ASSERT_EQ(history.generations.size(), 2u);
  // In the second generation each file carries two hashes, `xxh64` and `c4`, and the test expects
  // both to be marked `Verified`.
  for (const MhlFileHash& file : history.generations[1].manifest.files) {
    ASSERT_EQ(file.hashes.size(), 2u) << file.path;
    for (const MhlHashValue& value : file.hashes)
      EXPECT_EQ(value.action, HashAction::Verified) << file.path;
  }

  ProcessResult verify = runTool("run-debug", {"verify", root.string()});
  EXPECT_EQ(verify.exitStatus, 0) << verify.out << verify.err;
  ProcessResult info = runTool("run", {"info", root.string()});
  EXPECT_NE(info.out.find("Generation 2"), std::string::npos) << info.out;
  // The reference tool appends a third generation on top of ours, verifying every file.
  ProcessResult create = runTool("run", {"create", root.string(), "-h", "xxh64"});
  EXPECT_EQ(create.exitStatus, 0) << create.out << create.err;
  EXPECT_EQ(generationFiles(root).size(), 3u);
  // Re-reading the history after the tool's append checks that this program parses a chain mixing
  // its own generations with the tool's.
  const MhlHistory extended = readMhlHistory(root.string());
  EXPECT_TRUE(extended.problems.empty());
  ASSERT_EQ(extended.generations.size(), 3u);
  // Index 2 is the third generation, the one the reference tool just wrote.
  EXPECT_EQ(extended.generations[2].manifest.creatorInfo.toolName, "ascmhl");
}

TEST_F(AscMhlOracle, ReferenceGenerationsAreReadAndVerifiedByRecords) {
  REQUIRE_ORACLE();
  // One run per format the reference tool writes. The format string also serves as the expected
  // `hashFormatName`.
  for (const char* format : {"xxh64", "md5", "c4"}) {
    SCOPED_TRACE(format);
    TempDir dir;
    const fs::path root = fs::path(dir.path()) / "A002";
    const std::size_t fileCount = makeFixtureTree(root);
    // The tool writes the first and only generation of a fresh tree with the given hash format.
    ProcessResult create = runTool("run", {"create", root.string(), "-h", format});
    ASSERT_EQ(create.exitStatus, 0) << create.out << create.err;

    // Read, every generation matching the C4 ID the chain gives it.
    const MhlHistory history = readMhlHistory(root.string());
    // `exists` is checked before `problems`, so a history that was not found at all fails here
    // first.
    ASSERT_TRUE(history.exists);
    ASSERT_TRUE(history.problems.empty()) << history.problems.front();
    ASSERT_EQ(history.generations.size(), 1u);
    const MhlManifest& manifest = history.generations[0].manifest;
    // The reference tool must have recorded the eight fixture files and skipped both `.DS_Store`
    // files.
    EXPECT_EQ(manifest.files.size(), fileCount);
    // The formats are taken from what the history recorded, not from the loop variable. Hashing
    // with them keeps the comparison exact, for example md5 against md5.
    const std::vector<HashFormat> formats = mhlRecordedFormats(history);
    ASSERT_EQ(formats.size(), 1u);
    EXPECT_EQ(hashFormatName(formats[0]), format);

    // Our hashes and directory hashes of the tree are the reference tool's.
    MhlTree tree = hashMhlTree(root.string(), formats, manifest.processInfo.ignorePatterns);
    ASSERT_TRUE(tree.problems.empty());
    // Directory hashes computed here from the fresh walk, to be compared entry by entry with the
    // tool's.
    const std::vector<MhlDirectoryHash> ours =
        computeMhlDirectoryHashes(tree.files, tree.directories);
    // One more than the manifest's directory list: the extra entry is the root, which the manifest
    // keeps in `processInfo.rootHash`. The checks below read it as the last element.
    ASSERT_EQ(ours.size(), manifest.directories.size() + 1);
    // Each recorded directory is looked up by path in the computed list, so the test does not
    // depend on the two lists sharing an order.
    for (const MhlDirectoryHash& recorded : manifest.directories) {
      const auto mine = std::find_if(ours.begin(), ours.end(),
                                     [&](const auto& d) { return d.path == recorded.path; });
      ASSERT_NE(mine, ours.end()) << recorded.path;
      // Only the first content hash and the first structure hash are compared. The manifest holds
      // one format here.
      EXPECT_EQ(mine->content[0].value, recorded.content[0].value) << recorded.path;
      EXPECT_EQ(mine->structure[0].value, recorded.structure[0].value) << recorded.path;
    }
    ASSERT_TRUE(manifest.processInfo.rootHash);
    // Root content and structure hashes must equal the tool's, which covers every file name and
    // byte in the tree.
    EXPECT_EQ(ours.back().content[0].value, manifest.processInfo.rootHash->content[0].value);
    EXPECT_EQ(ours.back().structure[0].value, manifest.processInfo.rootHash->structure[0].value);

    // An empty options list. The intact tree must verify every one of the eight records.
    MhlVerification whole = verifyMhlRecords(history, tree.files, {});
    EXPECT_TRUE(whole.ok());
    EXPECT_EQ(whole.verified, fileCount);
    ASSERT_FALSE(latestMhlHashes(history, "A001C002/frames/F_0001.dng").empty());
    // The latest recorded hash of this frame must equal a direct hash of its original 70000
    // pattern bytes, in the recorded format.
    EXPECT_EQ(latestMhlHashes(history, "A001C002/frames/F_0001.dng")[0].value.value,
              hashBytes(formats[0], patternBytes(70000, 4).data(), 70000));

    // A flipped byte: that file fails, the rest verify.
    std::string bytes = patternBytes(70000, 4);
    // Flips the high bit of the last byte, at index 69999 of 70000. This checks that the final
    // byte is covered.
    bytes[69999] ^= 0x80;
    writeFile(root / "A001C002/frames/F_0001.dng", bytes);
    // The same pass also removes a file, so one verification must report a failed and a missing
    // file together.
    fs::remove(root / "README");
    tree = hashMhlTree(root.string(), formats, manifest.processInfo.ignorePatterns);
    MhlVerification damaged = verifyMhlRecords(history, tree.files, {});
    EXPECT_FALSE(damaged.ok());
    // Of 8 records, the changed frame fails and README is missing, leaving 6 verified.
    EXPECT_EQ(damaged.verified, fileCount - 2);
    EXPECT_EQ(damaged.failed, 1u);
    EXPECT_EQ(damaged.missing, 1u);
    // Every other check must still be `Verified`. Otherwise one bad file would be spoiling its
    // neighbours.
    for (const MhlFileCheck& check : damaged.checks) {
      if (check.path == "A001C002/frames/F_0001.dng") {
        EXPECT_EQ(check.outcome, MhlFileOutcome::Failed);
        EXPECT_NE(check.recorded, check.found);
      } else if (check.path == "README") {
        EXPECT_EQ(check.outcome, MhlFileOutcome::Missing);
      } else {
        EXPECT_EQ(check.outcome, MhlFileOutcome::Verified) << check.path;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Jobs writing ASC MHL: a compress job with --mhl leaves a generation of the output tree.

// An input tree of recompressible frames, a sidecar and a nested folder.
void makeJobInput(const fs::path& in) {
  // Small 12-bit frames keep the compress job fast while still giving it real raw data to
  // recompress.
  FixtureOptions frame;
  frame.width = 256;
  frame.height = 32;
  frame.bitsPerSample = 12;
  // Incremented for each frame, so the three frames use seeds 11, 12 and 13 and differ in content.
  uint32_t seed = 11;
  for (const char* name : {"A001/A001_0001.dng", "A001/A001_0002.dng", "B002/sub/B002_0001.dng"}) {
    fs::create_directories((in / name).parent_path());
    tamzel::testing::writeFile(
        (in / name).string(),
        writeFixtureDng(
            frame, makeSamples(frame.width, frame.height, 12, SamplePattern::Realistic, seed++)));
  }
  // A non-image sidecar in the same folder as two frames. Together with the three frames, it makes
  // the four files a generation is expected to hold.
  writeFile(in / "A001/notes.txt", "slate 1, take 2\n");
}

ProcessResult compressWithMhl(const fs::path& in, const fs::path& out,
                              std::vector<std::string> extra) {
  // The error log goes into the output's parent folder, outside the tree the generation covers.
  std::vector<std::string> args = {"compress",   in.string(),
                                   out.string(), "--mhl",
                                   "--log",      (out.parent_path() / "errors.log").string()};
  // Appended after `--mhl`, so each test can add checksum or hash-format options.
  args.insert(args.end(), extra.begin(), extra.end());
  return runCli(args);
}

TEST_F(AscMhlOracle, CompressJobWritesAGenerationTheReferenceToolVerifies) {
  REQUIRE_ORACLE();
  for (const char* format : {"xxh64", "md5", "c4"}) {
    SCOPED_TRACE(format);
    TempDir dir;
    const fs::path in = fs::path(dir.path()) / "in";
    const fs::path out = fs::path(dir.path()) / "Roll 1";
    makeJobInput(in);
    fs::create_directories(out);
    // `--checksums` is passed too. The check at 355 expects `checksum.tz` in the manifest's ignore
    // patterns.
    ProcessResult job = compressWithMhl(in, out, {"--checksums", "--mhl-hash", format});
    ASSERT_EQ(job.exitStatus, 0) << job.out << job.err;
    // Four files: three frames and `notes.txt`.
    EXPECT_NE(job.out.find("ASC MHL generation 0001 written, with 4 files"), std::string::npos)
        << job.out;
    ASSERT_EQ(generationFiles(out).size(), 1u);
    // The prefix embeds the output folder's name, which has a space, as at 204.
    EXPECT_EQ(generationFiles(out)[0].substr(0, 12), "0001_Roll 1_");
    expectSchemaValid(out);

    const MhlHistory history = readMhlHistory(out.string());
    ASSERT_TRUE(history.problems.empty()) << history.problems.front();
    ASSERT_EQ(history.generations.size(), 1u);
    const MhlManifest& manifest = history.generations[0].manifest;
    EXPECT_EQ(manifest.creatorInfo.toolName, "Tamzel");
    EXPECT_FALSE(manifest.creatorInfo.hostName.empty());
    EXPECT_EQ(manifest.processInfo.process, MhlProcess::InPlace);
    EXPECT_TRUE(manifest.processInfo.rootHash);
    const auto& patterns = manifest.processInfo.ignorePatterns;
    // The program's own output files appear as ignore patterns, so a verifier does not treat them
    // as new files in the tree.
    for (const char* own : {"checksum.tz", "tamzel-report-*.csv", ".tamzel-*.tmp"}) {
      EXPECT_NE(std::find(patterns.begin(), patterns.end(), own), patterns.end()) << own;
    }
    ASSERT_EQ(manifest.files.size(), 4u);
    for (const MhlFileHash& file : manifest.files) {
      ASSERT_EQ(file.hashes.size(), 1u) << file.path;
      EXPECT_EQ(hashFormatName(file.hashes[0].format), format);
      // A first generation records every hash as `Original`, since no earlier record exists to
      // verify against.
      EXPECT_EQ(file.hashes[0].action, HashAction::Original) << file.path;
      // The hash is of the bytes that are in the output.
      const std::vector<uint8_t> bytes = readFile((out / file.path).string());
      EXPECT_EQ(file.hashes[0].value, hashBytes(file.hashes[0].format, bytes.data(), bytes.size()))
          << file.path;
      EXPECT_EQ(file.size, bytes.size()) << file.path;
    }

    ProcessResult verify = runTool("run-debug", {"verify", out.string()});
    EXPECT_EQ(verify.exitStatus, 0) << verify.out << verify.err;
    ProcessResult info = runTool("run", {"info", "-v", out.string()});
    EXPECT_EQ(info.exitStatus, 0) << info.err;
    EXPECT_NE(info.out.find("Generation 1"), std::string::npos) << info.out;
    // String-literal concatenation, so `TAMZEL_VERSION` must expand to a string literal. The
    // verbose listing must name this program and its version.
    EXPECT_NE(info.out.find("Tamzel " TAMZEL_VERSION), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("ProcessInfo: in-place"), std::string::npos) << info.out;
  }
}

// Names the manifest holds (markup characters, spaces around or alone, a TAB, decomposed and
// four-byte characters, a backslash) are recorded so that the reference tool finds each file
// and names the one whose byte is changed; a name no manifest holds (Latin-1) costs only that
// file its record, which the tool then finds as a new file.
TEST_F(AscMhlOracle, OddNamesAreRecordedSoThatTheReferenceToolFindsEachFile) {
  REQUIRE_ORACLE();
  // Each name is written into `odd/` with content `"file " + name`. None of these files is empty,
  // so index 0 exists below.
  const std::vector<std::string> names = {"a&b<c>\"d\"'e'.txt",
                                          " lead.txt",
                                          "trail.txt ",
                                          "   ",
                                          "tab\tin.txt",
                                          "e\xCC\x81t\xC3\xA9.txt",
                                          "\xF0\x9F\x8E\xAC.txt",
                                          "back\\slash.txt",
                                          "#hash.txt"};
  TempDir dir;
  const fs::path in = fs::path(dir.path()) / "in";
  const fs::path out = fs::path(dir.path()) / "out";
  makeJobInput(in);
  for (const std::string& name : names) writeFile(in / "odd" / name, "file " + name);
  // The Latin-1 name from the comment above. It is the one file that cannot be recorded.
  writeFile(in / "odd/caf\xE9.txt", "Latin-1");
  fs::create_directories(out);
  ProcessResult job = compressWithMhl(in, out, {});
  // The test expects exit status 2, not 0: the job completes, but one file was left out of the
  // generation.
  EXPECT_EQ(job.exitStatus, 2) << job.out << job.err;
  // The summary must name the unrecorded file with its byte escaped, as shown in the literal.
  EXPECT_NE(job.out.find("Not recorded in the ASC MHL generation (a manifest cannot hold its "
                         "name): " +
                         out.string() + "/odd/caf\\xE9.txt"),  // as the summary escapes it
            std::string::npos)
      << job.out;
  expectSchemaValid(out);
  ProcessResult verify = runTool("run-debug", {"verify", out.string()});
  // The tool rejects the tree because of the unrecorded file, so the non-zero exit alone is not
  // enough to show what it found.
  EXPECT_NE(verify.exitStatus, 0);
  // Only the ASCII prefix of the name is matched, since that is what can be compared reliably. The
  // tool reports it as a new file.
  EXPECT_NE((verify.out + verify.err).find("new file odd/caf"), std::string::npos)
      << verify.out << verify.err;
  // No recorded file may be reported missing. That proves each odd name in the manifest resolves
  // to its file on disk.
  EXPECT_EQ((verify.out + verify.err).find("missing"), std::string::npos)
      << verify.out << verify.err;
  // With the unrecorded file gone, the tree must verify cleanly. This is the baseline for the
  // per-name damage checks below.
  fs::remove(out / "odd/caf\xE9.txt");
  verify = runTool("run-debug", {"verify", out.string()});
  ASSERT_EQ(verify.exitStatus, 0) << verify.out << verify.err;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const fs::path file = out / "odd" / name;
    const std::vector<uint8_t> bytes = readFile(file.string());
    std::vector<uint8_t> changed = bytes;
    // Flips the low bit of the first byte of this one file only.
    changed[0] ^= 0x01;
    tamzel::testing::writeFile(file.string(), changed);
    verify = runTool("run-debug", {"verify", out.string()});
    EXPECT_NE(verify.exitStatus, 0);
    EXPECT_NE((verify.out + verify.err).find("hash mismatch"), std::string::npos) << verify.out;
    // The tool's mismatch line quotes the path between ` odd/` and ` old `. Matching it with the
    // exact name shows that the tool maps the record back to the right file.
    EXPECT_NE((verify.out + verify.err).find(" odd/" + name + " old "), std::string::npos)
        << verify.out << verify.err;
    // Restores the original bytes, so the next name's check sees only its own damage.
    tamzel::testing::writeFile(file.string(), bytes);
  }
}

// A flipped byte, a deleted file and an added file in the output: the reference tool refuses
// the tree.
TEST_F(AscMhlOracle, TamperedJobOutputIsRefusedByTheReferenceTool) {
  REQUIRE_ORACLE();
  // Each entry pairs a trace label with a function that damages a finished output tree in one way.
  const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> tamperings = {
      {"flipped byte",
       [](const fs::path& out) {
         const fs::path frame = out / "A001/A001_0002.dng";
         std::vector<uint8_t> bytes = readFile(frame.string());
         // Flips one bit in the middle byte of a compressed frame.
         bytes[bytes.size() / 2] ^= 0x10;
         tamzel::testing::writeFile(frame.string(), bytes);
       }},
      {"deleted file", [](const fs::path& out) { fs::remove(out / "B002/sub/B002_0001.dng"); }},
      {"added file", [](const fs::path& out) { writeFile(out / "A001/stranger.txt", "new\n"); }},
  };
  // A fresh input, output and job for each tampering, so the damages never add up.
  for (const auto& [what, tamper] : tamperings) {
    SCOPED_TRACE(what);
    TempDir dir;
    const fs::path in = fs::path(dir.path()) / "in";
    const fs::path out = fs::path(dir.path()) / "out";
    makeJobInput(in);
    fs::create_directories(out);
    ProcessResult job = compressWithMhl(in, out, {});
    ASSERT_EQ(job.exitStatus, 0) << job.out << job.err;
    tamper(out);
    ProcessResult verify = runTool("run-debug", {"verify", out.string()});
    EXPECT_NE(verify.exitStatus, 0) << verify.out << verify.err;
    // Tamzel's verify fails the same way.
    ProcessResult ours =
        runCli({"verify", out.string(), "--log", (fs::path(dir.path()) / "v.log").string()});
    // Exit status 1 is expected from this program's own verify for each of the three kinds of
    // damage.
    EXPECT_EQ(ours.exitStatus, 1) << ours.out << ours.err;
  }
}

// The other way round: histories the reference tool wrote are verified by tamzel-cli verify,
// and a tampered file is caught, named with its generation.
TEST_F(AscMhlOracle, ReferenceHistoriesAreVerifiedByTamzel) {
  REQUIRE_ORACLE();
  for (const char* format : {"xxh64", "md5", "c4"}) {
    SCOPED_TRACE(format);
    TempDir dir;
    const fs::path root = fs::path(dir.path()) / "A003";
    // `fileCount` is 8, and the clean run's summary must report exactly that many files matching.
    const std::size_t fileCount = makeFixtureTree(root);
    ProcessResult create = runTool("run", {"create", root.string(), "-h", format});
    ASSERT_EQ(create.exitStatus, 0) << create.out << create.err;
    const std::string log = (fs::path(dir.path()) / "v.log").string();
    // The log path sits in the temp folder, outside the verified root.
    ProcessResult clean = runCli({"verify", root.string(), "--log", log});
    EXPECT_EQ(clean.exitStatus, 0) << clean.out << clean.err;
    EXPECT_NE(clean.out.find("ASC MHL histories verified: 1, files matching their records: " +
                             std::to_string(fileCount)),
              std::string::npos)
        << clean.out;

    std::string bytes = patternBytes(300000, 1);
    // Flips one bit at byte 1234 of the first frame, again rebuilding its expected bytes from seed
    // 1.
    bytes[1234] ^= 0x02;
    writeFile(root / "A001C001/A001C001_000000.dng", bytes);
    ProcessResult tampered = runCli({"verify", root.string(), "--log", log});
    EXPECT_EQ(tampered.exitStatus, 1) << tampered.out;
    std::ifstream logFile(log);
    // Reads the whole log into a string, because the issue text is checked in the log rather than
    // on stdout.
    const std::string issues((std::istreambuf_iterator<char>(logFile)),
                             std::istreambuf_iterator<char>());
    EXPECT_NE(
        issues.find("does not match its ASC MHL record (generation 0001, " + std::string(format)),
        std::string::npos)
        << issues;
    EXPECT_NE(issues.find("A001C001/A001C001_000000.dng"), std::string::npos) << issues;
  }
}

// The source check against a reference-tool history: one corrupted frame is named and asked
// about; the other frames are processed; Skip leaves it out, Abort ends the job.
TEST_F(AscMhlOracle, SourceCheckAgainstAReferenceHistoryNamesTheCorruptedFrame) {
  REQUIRE_ORACLE();
  // Both answers see the same damage. They differ only in what reaches the output afterwards.
  for (const char* answer : {"skip", "abort"}) {
    SCOPED_TRACE(answer);
    TempDir dir;
    const fs::path in = fs::path(dir.path()) / "card";
    const fs::path out = fs::path(dir.path()) / "out";
    makeJobInput(in);
    fs::create_directories(out);
    // The history is written on the input card, so the compress job's source check has records to
    // compare against.
    ProcessResult create = runTool("run", {"create", in.string(), "-h", "xxh64"});
    ASSERT_EQ(create.exitStatus, 0) << create.out << create.err;
    const fs::path victim = in / "A001/A001_0001.dng";
    std::vector<uint8_t> bytes = readFile(victim.string());
    // Flips a bit 7 bytes before the end of the frame, after the history recorded it.
    bytes[bytes.size() - 7] ^= 0x01;
    tamzel::testing::writeFile(victim.string(), bytes);

    ProcessResult job = runCli({"compress", in.string(), out.string(), "--on-error", answer,
                                "--log", (fs::path(dir.path()) / "e.log").string()});
    // The test expects exit status 2 for both `skip` and `abort`.
    EXPECT_EQ(job.exitStatus, 2) << job.out << job.err;
    EXPECT_NE(job.err.find("Source file does not match its ASC MHL record"), std::string::npos)
        << job.err;
    EXPECT_NE(job.err.find(victim.string()), std::string::npos) << job.err;
    // With either answer, the corrupted source must not be compressed into the output.
    EXPECT_FALSE(fs::exists(out / "A001/A001_0001.dng"));
    if (std::string(answer) == "skip") {
      EXPECT_TRUE(fs::exists(out / "A001/A001_0002.dng"));
      EXPECT_TRUE(fs::exists(out / "B002/sub/B002_0001.dng"));
      EXPECT_NE(job.out.find("Files unlike their ASC MHL records: 1"), std::string::npos)
          << job.out;
    } else {
      // With `abort`, the job stops before the frame in the other folder is written.
      EXPECT_FALSE(fs::exists(out / "B002/sub/B002_0001.dng"));
    }
  }
}

// Two jobs into one output: generations 0001 and 0002, the second recording the files the
// second job kept as verified (read again and hashed) and the reference tool accepting both.
TEST_F(AscMhlOracle, TwoJobsIntoOneOutputGiveTwoGenerations) {
  REQUIRE_ORACLE();
  TempDir dir;
  const fs::path in = fs::path(dir.path()) / "in";
  const fs::path out = fs::path(dir.path()) / "out";
  makeJobInput(in);
  fs::create_directories(out);
  // The first job writes generation 0001 over the three frames and the sidecar.
  ProcessResult first = compressWithMhl(in, out, {"--checksums"});
  ASSERT_EQ(first.exitStatus, 0) << first.out << first.err;
  // A new frame for the second job; the others are kept.
  FixtureOptions frame;
  frame.width = 256;
  frame.height = 32;
  frame.bitsPerSample = 12;
  // Seed 40 differs from the 11..13 used by `makeJobInput`, so the new frame's content is new.
  tamzel::testing::writeFile(
      (in / "A001/A001_0003.dng").string(),
      writeFixtureDng(frame, makeSamples(256, 32, 12, SamplePattern::Realistic, 40)));
  ProcessResult second = compressWithMhl(in, out, {"--checksums"});
  ASSERT_EQ(second.exitStatus, 0) << second.out << second.err;
  // Five files: the four from the first job plus the new frame.
  EXPECT_NE(second.out.find("ASC MHL generation 0002 written, with 5 files"), std::string::npos)
      << second.out;

  const std::vector<std::string> names = generationFiles(out);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0].substr(0, 5), "0001_");
  EXPECT_EQ(names[1].substr(0, 5), "0002_");
  expectSchemaValid(out);
  const MhlHistory history = readMhlHistory(out.string());
  ASSERT_TRUE(history.problems.empty()) << history.problems.front();
  ASSERT_EQ(history.generations.size(), 2u);
  for (const MhlFileHash& file : history.generations[1].manifest.files) {
    ASSERT_EQ(file.hashes.size(), 1u);
    // Files that survive from generation 0001 are re-hashed and marked `Verified`. Only the frame
    // added for this job is `Original`.
    EXPECT_EQ(file.hashes[0].action,
              file.path == "A001/A001_0003.dng" ? HashAction::Original : HashAction::Verified)
        << file.path;
  }
  ProcessResult verify = runTool("run-debug", {"verify", out.string()});
  EXPECT_EQ(verify.exitStatus, 0) << verify.out << verify.err;
  ProcessResult info = runTool("run", {"info", out.string()});
  EXPECT_NE(info.out.find("Generation 2"), std::string::npos) << info.out;
}

// A second job writing another hash format: a kept file is still checked against the hash the
// first generation recorded. Intact, the reference tool accepts both generations; damaged, it
// refuses the tree and Tamzel's job names the file.
TEST_F(AscMhlOracle, SecondJobInAnotherFormatAgreesWithTheReferenceTool) {
  REQUIRE_ORACLE();
  // The same two jobs run twice, once untouched and once with a kept output frame damaged between
  // the jobs.
  for (const bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "damaged" : "intact");
    TempDir dir;
    const fs::path in = fs::path(dir.path()) / "in";
    const fs::path out = fs::path(dir.path()) / "out";
    makeJobInput(in);
    fs::create_directories(out);
    ProcessResult first = compressWithMhl(in, out, {"--mhl-hash", "xxh64"});
    ASSERT_EQ(first.exitStatus, 0) << first.out << first.err;
    const fs::path kept = out / "A001/A001_0002.dng";
    if (damaged) {
      std::vector<uint8_t> bytes = readFile(kept.string());
      // Flips a bit about a third of the way into the kept output frame, after generation 0001
      // recorded it.
      bytes[bytes.size() / 3] ^= 0x20;
      tamzel::testing::writeFile(kept.string(), bytes);
    }
    ProcessResult second = compressWithMhl(in, out, {"--mhl-hash", "md5"});
    // Checked before the exit status: even when it reports the damage, the second job still writes
    // generation 0002.
    ASSERT_EQ(generationFiles(out).size(), 2u) << second.out << second.err;
    expectSchemaValid(out);
    ProcessResult verify = runTool("run-debug", {"verify", out.string()});
    if (damaged) {
      EXPECT_NE(second.exitStatus, 0) << second.out;
      // The second job hashes in md5, but the damage is reported against the `xxh64` record from
      // generation 0001.
      EXPECT_NE(second.out.find("File unlike its ASC MHL record (generation 0001, xxh64"),
                std::string::npos)
          << second.out;
      EXPECT_NE(second.out.find(kept.string()), std::string::npos) << second.out;
      EXPECT_NE(verify.exitStatus, 0) << verify.out;
    } else {
      EXPECT_EQ(second.exitStatus, 0) << second.out << second.err;
      EXPECT_EQ(verify.exitStatus, 0) << verify.out << verify.err;
    }
  }
}

// Cards offloaded with the reference tool, each with its own history, in one day folder: the
// source check reads each card's history, names a frame damaged since and one that is gone.
TEST_F(AscMhlOracle, SourceCheckReadsTheHistoryOfEachCard) {
  REQUIRE_ORACLE();
  TempDir dir;
  const fs::path day = fs::path(dir.path()) / "Day 01";
  const fs::path out = fs::path(dir.path()) / "out";
  // Each card gets its own reference-tool history. The job is then run on the day folder that
  // holds both cards.
  for (const char* card : {"A001", "B002"}) {
    makeJobInput(day / card);
    ProcessResult create = runTool("run", {"create", (day / card).string(), "-h", "xxh64"});
    ASSERT_EQ(create.exitStatus, 0) << create.out << create.err;
  }
  // Card B002's inner `A001` folder. `makeJobInput` builds the same layout on both cards, so the
  // path is what separates the victim from its intact twin.
  const fs::path victim = day / "B002/A001/A001_0002.dng";
  std::vector<uint8_t> bytes = readFile(victim.string());
  bytes[bytes.size() - 9] ^= 0x01;
  tamzel::testing::writeFile(victim.string(), bytes);
  // Card A001's nested frame, removed after its history was written.
  const fs::path gone = day / "A001/B002/sub/B002_0001.dng";
  fs::remove(gone);
  fs::create_directories(out);
  ProcessResult job = runCli({"compress", day.string(), out.string(), "--on-error", "skip", "--log",
                              (fs::path(dir.path()) / "e.log").string()});
  EXPECT_EQ(job.exitStatus, 2) << job.out << job.err;
  EXPECT_NE(job.out.find("Source file does not match its ASC MHL record"), std::string::npos)
      << job.out;
  EXPECT_NE(job.out.find(victim.string()), std::string::npos) << job.out;
  EXPECT_NE(job.out.find("is missing from the input: " + gone.string()), std::string::npos)
      << job.out;
  // Every input file belongs to one of the two cards' histories, so no file may be reported as
  // unrecorded.
  EXPECT_EQ(job.out.find("not recorded in the ASC MHL history"), std::string::npos) << job.out;
  EXPECT_FALSE(fs::exists(out / "B002/A001/A001_0002.dng"));
  // The same-named frame on card A001 is intact and must still be compressed.
  EXPECT_TRUE(fs::exists(out / "A001/A001/A001_0002.dng"));
}

}  // namespace
}  // namespace tamzel::testing

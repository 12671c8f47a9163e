// ASC MHL histories on disk: generations numbered on from the chain, a damaged chain never
// written over, a damaged generation reported and its records not used, the newest usable hash
// of a path through renames and failures, what the tree walk hashes and leaves out, and the
// outcomes of checking records against a history.
#include "engine/mhl_history.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/job_harness.h"

namespace tamzel {
namespace {

namespace fs = std::filesystem;

// Creates the parent folder first, so a file can be written at any depth (under ascmhl/ or a
// nested folder) of a fresh temporary folder.
void writeFile(const fs::path& path, const std::string& bytes) {
  test::makeFolder(path.parent_path().string());
  test::writeText(path.string(), bytes);
}

std::string readFile(const fs::path& path) {
  return test::readText(path.string());
}

// Returns the names of the folder's direct entries sorted, so comparisons with an expected list do
// not depend on the order the directory is iterated in.
std::vector<std::string> folderNames(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Builds one file record holding a single hash of `content` in `format`; its size is the content's
// byte count, so "1" gives size 1.
MhlFileHash record(const std::string& path, const std::string& content, HashAction action,
                   HashFormat format = HashFormat::Xxh64) {
  MhlFileHash file;
  file.path = path;
  file.size = content.size();
  file.hashes.push_back({format, hashBytes(format, content.data(), content.size()), action});
  return file;
}

// Writes one generation of `files` under `root`, stamped with the creator info of now; the result
// carries ok, problem, sequenceNumber and generationPath.
MhlWriteResult append(const fs::path& root, std::vector<MhlFileHash> files) {
  MhlGenerationRequest request;
  request.root = root.string();
  request.creatorInfo = tamzelMhlCreatorInfo(mhlTimeNow());
  request.files = std::move(files);
  return writeMhlGeneration(request);
}

TEST(MhlHistory, GenerationsNumberedOnWithTheChainNamingEach) {
  test::TempDir dir;
  const fs::path root = fs::path(dir.path()) / "Card";
  fs::create_directories(root);
  // Before the first append the folder has no ascmhl history at all.
  EXPECT_FALSE(readMhlHistory(root.string()).exists);
  // Each append numbers on from the last one written: 1, then 2, then 3.
  for (uint32_t n = 1; n <= 3; ++n) {
    const MhlWriteResult written = append(root, {record("a", "1", HashAction::Original)});
    ASSERT_TRUE(written.ok) << written.problem;
    EXPECT_EQ(written.sequenceNumber, n);
  }
  const MhlHistory history = readMhlHistory(root.string());
  EXPECT_TRUE(history.exists);
  EXPECT_TRUE(history.problems.empty());
  ASSERT_EQ(history.generations.size(), 3u);
  EXPECT_EQ(history.lastSequenceNumber, 3u);
  for (uint32_t n = 1; n <= 3; ++n) {
    const MhlChainEntry& entry = history.generations[n - 1].entry;
    EXPECT_EQ(entry.sequenceNumber, n);
    // The generation's file name parses back to its own number and to the root folder's name, here
    // "Card".
    const std::optional<MhlGenerationFileName> name = parseMhlGenerationFileName(entry.path);
    ASSERT_TRUE(name) << entry.path;
    EXPECT_EQ(name->sequenceNumber, n);
    EXPECT_EQ(name->folderName, "Card");
    const std::string bytes = readFile(root / "ascmhl" / entry.path);
    // The chain's C4 ID of each generation is the C4 hash of that generation file's bytes as they
    // are on disk.
    EXPECT_EQ(entry.c4, hashBytes(HashFormat::C4, bytes.data(), bytes.size()));
  }
  // Nothing but the generations and the chain: no temporary file is left.
  EXPECT_EQ(folderNames(root / "ascmhl").size(), 4u);
}

TEST(MhlHistory, AnUnreadableChainIsNeverWrittenOver) {
  // Three chains that cannot be used: XML cut off, an empty file, and a well-formed root naming no
  // generation.
  const std::vector<std::pair<std::string, std::string>> chains = {
      {"not XML", "<ascmhldirectory"},
      {"empty", ""},
      {"no generations", "<ascmhldirectory xmlns=\"urn:ASC:MHL:DIRECTORY:v2.0\"/>"},
  };
  for (const auto& [what, text] : chains) {
    test::TempDir dir;
    const fs::path root = fs::path(dir.path()) / "Card";
    // Only the chain exists: no generation file is written beside it.
    writeFile(root / "ascmhl" / "ascmhl_chain.xml", text);
    const MhlHistory history = readMhlHistory(root.string());
    EXPECT_TRUE(history.exists) << what;
    EXPECT_FALSE(history.problems.empty()) << what;
    const MhlWriteResult written = append(root, {record("a", "1", HashAction::Original)});
    EXPECT_FALSE(written.ok) << what;
    EXPECT_NE(written.problem, "") << what;
    // A refused append leaves the chain's bytes as they were and adds no file to the folder.
    EXPECT_EQ(readFile(root / "ascmhl" / "ascmhl_chain.xml"), text) << what;
    EXPECT_EQ(folderNames(root / "ascmhl"), std::vector<std::string>{"ascmhl_chain.xml"}) << what;
  }
}

// Generation files the chain does not name: without any chain the history is damaged, not
// absent, and is never started over; with a chain that leaves one out, the file is reported and
// its number is not given again.
TEST(MhlHistory, GenerationFilesTheChainDoesNotNameAreReportedAndNotNumberedOver) {
  // Each damage is applied after two good generations, once by removing the chain, once by cutting
  // generation 2 out of it.
  const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> damages = {
      {"chain file removed",
       [](const fs::path& folder) { fs::remove(folder / "ascmhl_chain.xml"); }},
      {"chain leaves the newest out",
       [](const fs::path& folder) {
         std::string chain = readFile(folder / "ascmhl_chain.xml");
         // The search starts at generation 2's own hashlist element, so generation 1's entry stays
         // in the chain.
         const std::size_t from = chain.find("<hashlist sequencenr=\"2\"");
         ASSERT_NE(from, std::string::npos) << chain;
         // `to` is the position just past the closing tag, so the erase removes the whole element,
         // tags included.
         const std::size_t to = chain.find("</hashlist>", from) + std::strlen("</hashlist>");
         chain.erase(from, to - from);
         writeFile(folder / "ascmhl_chain.xml", chain);
       }},
  };
  for (const auto& [what, damage] : damages) {
    SCOPED_TRACE(what);
    test::TempDir dir;
    const fs::path root = fs::path(dir.path()) / "Card";
    fs::create_directories(root);
    ASSERT_TRUE(append(root, {record("a", "1", HashAction::Original)}).ok);
    const MhlWriteResult second = append(root, {record("b", "2", HashAction::Original)});
    ASSERT_TRUE(second.ok) << second.problem;
    damage(root / "ascmhl");
    const std::vector<std::string> before = folderNames(root / "ascmhl");

    const MhlHistory history = readMhlHistory(root.string());
    EXPECT_TRUE(history.exists);
    ASSERT_FALSE(history.problems.empty());
    // The last problem names generation 2's file, which the chain no longer names.
    EXPECT_NE(history.problems.back().find(fs::path(second.generationPath).filename().string()),
              std::string::npos)
        << history.problems.back();
    // The highest number is taken from the files on disk as well, so it stays 2 even with the
    // chain naming only generation 1 or none.
    EXPECT_EQ(history.lastSequenceNumber, 2u);

    const MhlWriteResult third = append(root, {record("c", "3", HashAction::Original)});
    // Either outcome is accepted: the third generation is numbered 3, or the append is refused and
    // the folder is left exactly as it was.
    if (third.ok) {
      EXPECT_EQ(third.sequenceNumber, 3u);
    } else {
      EXPECT_EQ(folderNames(root / "ascmhl"), before);
    }
    // No number is given to two generation files.
    std::map<std::string, int> numbers;
    // Generation names begin with their zero-padded number and an underscore ("0001_"), so two
    // files sharing these five characters would share a number; the chain file adds "ascmh" once.
    for (const std::string& name : folderNames(root / "ascmhl")) ++numbers[name.substr(0, 5)];
    for (const auto& [number, count] : numbers) EXPECT_EQ(count, 1) << number;
  }
}

// The generation of a folder whose name fills a file name is still written, and read back.
TEST(MhlHistory, AFolderWithALongNameGetsItsGenerations) {
  test::TempDir dir;
  // A generation's file name holds the folder's name, so a 250-character folder name leaves that
  // name little room for the rest.
  const fs::path root = fs::path(dir.path()) / std::string(250, 'R');
  fs::create_directories(root);
  for (uint32_t n = 1; n <= 2; ++n) {
    const MhlWriteResult written = append(root, {record("a", "1", HashAction::Original)});
    ASSERT_TRUE(written.ok) << written.problem;
    EXPECT_EQ(written.sequenceNumber, n);
  }
  const MhlHistory history = readMhlHistory(root.string());
  EXPECT_TRUE(history.problems.empty()) << history.problems.front();
  EXPECT_EQ(history.generations.size(), 2u);
}

TEST(MhlHistory, ADamagedGenerationIsReportedAndItsRecordsNotUsed) {
  test::TempDir dir;
  const fs::path root = fs::path(dir.path()) / "Card";
  fs::create_directories(root);
  ASSERT_TRUE(append(root, {record("a", "1", HashAction::Original)}).ok);
  const MhlWriteResult second = append(root, {record("b", "2", HashAction::Original)});
  ASSERT_TRUE(second.ok);
  std::string bytes = readFile(second.generationPath);
  // Offset 10 is the length of "<hostname>", so this flips the low bit of the first character of
  // the host name: the XML still parses, but its C4 no longer matches the chain's.
  bytes[bytes.find("<hostname>") + 10] ^= 0x01;
  writeFile(second.generationPath, bytes);
  const MhlHistory history = readMhlHistory(root.string());
  ASSERT_EQ(history.problems.size(), 1u);
  EXPECT_NE(history.problems[0].find("C4"), std::string::npos) << history.problems[0];
  // Generation 1 is intact, so its record of "a" is still used; "b" is recorded only in the
  // damaged generation, so it has no usable hash.
  EXPECT_FALSE(latestMhlHashes(history, "a").empty());
  EXPECT_TRUE(latestMhlHashes(history, "b").empty());
  // Appending goes on: the chain keeps the damaged generation's true C4 ID.
  const MhlWriteResult third = append(root, {record("c", "3", HashAction::Original)});
  ASSERT_TRUE(third.ok) << third.problem;
  EXPECT_EQ(third.sequenceNumber, 3u);
  // The rewritten chain keeps the ID generation 2 had when it was recorded, not the C4 of its
  // damaged bytes.
  EXPECT_EQ(readMhlHistory(root.string()).generations[1].entry.c4, history.generations[1].entry.c4);
}

TEST(MhlHistory, LatestUsableHashFollowsRenamesAndPassesOverFailures) {
  test::TempDir dir;
  const fs::path root = fs::path(dir.path()) / "Card";
  fs::create_directories(root);
  // Generation 1: both files recorded as original Xxh64 hashes.
  ASSERT_TRUE(append(root, {record("old.dng", "frame", HashAction::Original),
                            record("x.dng", "x", HashAction::Original)})
                  .ok);
  // Generation 2: old.dng renamed to new.dng with its bytes unchanged, and x.dng verified in C4.
  MhlFileHash renamed = record("new.dng", "frame", HashAction::Verified);
  renamed.previousPath = "old.dng";
  MhlFileHash withC4 = record("x.dng", "x", HashAction::Verified, HashFormat::C4);
  ASSERT_TRUE(append(root, {renamed, withC4}).ok);
  // Generation 3: new.dng fails with other bytes; x.dng is verified again in Xxh64.
  ASSERT_TRUE(append(root, {record("new.dng", "changed", HashAction::Failed),
                            record("x.dng", "x", HashAction::Verified)})
                  .ok);
  const MhlHistory history = readMhlHistory(root.string());
  // After the rename the old path has no hash of its own.
  EXPECT_TRUE(latestMhlHashes(history, "old.dng").empty());
  const std::vector<MhlRecordedHash> frame = latestMhlHashes(history, "new.dng");
  ASSERT_EQ(frame.size(), 1u);
  // Generation 3's failed hash is passed over, so generation 2's verified hash of "frame" is the
  // newest usable one.
  EXPECT_EQ(frame[0].value.value, hashBytes(HashFormat::Xxh64, "frame", 5));
  EXPECT_EQ(frame[0].sequenceNumber, 2u);
  // Newest first, one per format.
  const std::vector<MhlRecordedHash> x = latestMhlHashes(history, "x.dng");
  // Generation 3's Xxh64 hides generation 1's, and generation 2's C4 is kept as the only one in
  // its format.
  ASSERT_EQ(x.size(), 2u);
  EXPECT_EQ(x[0].value.format, HashFormat::Xxh64);
  EXPECT_EQ(x[0].sequenceNumber, 3u);
  EXPECT_EQ(x[1].value.format, HashFormat::C4);
  EXPECT_EQ(x[1].sequenceNumber, 2u);
  EXPECT_EQ(mhlRecordedFormats(history),
            (std::vector<HashFormat>{HashFormat::C4, HashFormat::Xxh64}));
}

TEST(MhlHistory, TreeWalkHashesFilesAndLeavesOutWhatIsNotRecorded) {
  test::TempDir dir;
  const fs::path root = fs::path(dir.path()) / "Card";
  writeFile(root / "b/frame.dng", "frame bytes");
  writeFile(root / "a.txt", "a");
  writeFile(root / "clip.RMD", "sidecar edits");
  writeFile(root / ".DS_Store", "finder");
  // A half-written temporary of this program's naming, an ascmhl folder and a Temp folder are all
  // in the tree but must stay out of the result.
  writeFile(root / ".tamzel-0123abcd.tmp", "half written");
  writeFile(root / "ascmhl/ascmhl_chain.xml", "not a file of the tree");
  writeFile(root / "Temp/x", "ignored folder");
  fs::create_directories(root / "empty");
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  fs::create_directory_symlink(root / "b", root / "link-to-b");
  // "*.RMD" leaves out clip.RMD and "Temp/" the Temp folder with what it holds.
  const MhlTree tree =
      hashMhlTree(root.string(), {HashFormat::Md5, HashFormat::Xxh64}, {"*.RMD", "Temp/"});
  EXPECT_TRUE(tree.problems.empty());
  std::vector<std::string> paths;
  for (const MhlFileHash& file : tree.files) paths.push_back(file.path);
  // Only the two regular files remain, in path order: the Finder file, the temporary, ascmhl,
  // Temp, the RMD sidecar, the pipe and the link are all left out.
  EXPECT_EQ(paths, (std::vector<std::string>{"a.txt", "b/frame.dng"}));
  // Folders are listed even when empty; the symlink to b, Temp and ascmhl are not.
  EXPECT_EQ(tree.directories, (std::vector<std::string>{"b", "empty"}));
  const MhlFileHash& frame = tree.files[1];
  EXPECT_EQ(frame.size, 11u);
  ASSERT_EQ(frame.hashes.size(), 2u);
  // Hashes come in the order the formats were asked for, Md5 before Xxh64, each marked original.
  EXPECT_EQ(frame.hashes[0].format, HashFormat::Md5);
  EXPECT_EQ(frame.hashes[0].value, hashBytes(HashFormat::Md5, "frame bytes", 11));
  EXPECT_EQ(frame.hashes[1].value, hashBytes(HashFormat::Xxh64, "frame bytes", 11));
  EXPECT_EQ(frame.hashes[1].action, HashAction::Original);
  struct stat st {};
  ASSERT_EQ(::stat((root / "b/frame.dng").c_str(), &st), 0);
  ASSERT_TRUE(frame.lastModificationDate);
  // The record keeps the file's modification time to the second.
  EXPECT_EQ(frame.lastModificationDate->seconds, st.st_mtime);
}

TEST(MhlHistory, RecordsCheckedAgainstTheHistory) {
  test::TempDir dir;
  const fs::path root = fs::path(dir.path()) / "Card";
  fs::create_directories(root);
  // "md5 only" is recorded only in Md5 while its current record is Xxh64, so no format is shared;
  // "gone.RMD" will be absent but matches the ignore pattern, so it is not counted missing.
  ASSERT_TRUE(append(root, {record("same", "1", HashAction::Original),
                            record("changed", "2", HashAction::Original),
                            record("md5 only", "3", HashAction::Original, HashFormat::Md5),
                            record("gone", "4", HashAction::Original),
                            record("gone.RMD", "5", HashAction::Original)})
                  .ok);
  const std::vector<MhlFileHash> now = {
      record("same", "1", HashAction::Original), record("changed", "X", HashAction::Original),
      record("md5 only", "3", HashAction::Original), record("new", "6", HashAction::Original)};
  const MhlVerification v = verifyMhlRecords(readMhlHistory(root.string()), now, {"*.RMD"});
  EXPECT_FALSE(v.ok());
  EXPECT_EQ(v.verified, 1u);
  EXPECT_EQ(v.failed, 1u);
  EXPECT_EQ(v.unverifiable, 1u);
  EXPECT_EQ(v.added, 1u);
  EXPECT_EQ(v.missing, 1u);
  // Checks follow the current records in their order, and the recorded files that are missing come
  // after them.
  const std::vector<std::pair<std::string, MhlFileOutcome>> expected = {
      {"same", MhlFileOutcome::Verified},
      {"changed", MhlFileOutcome::Failed},
      {"md5 only", MhlFileOutcome::Unverifiable},
      {"new", MhlFileOutcome::New},
      {"gone", MhlFileOutcome::Missing}};
  ASSERT_EQ(v.checks.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(v.checks[i].path, expected[i].first);
    EXPECT_EQ(v.checks[i].outcome, expected[i].second) << expected[i].first;
  }
  // The failed check carries both hashes: the one recorded in the history and the one found now.
  EXPECT_EQ(v.checks[1].recorded, hashBytes(HashFormat::Xxh64, "2", 1));
  EXPECT_EQ(v.checks[1].found, hashBytes(HashFormat::Xxh64, "X", 1));
  // The next generation's records: verified, failed and original; the unverifiable left out.
  ASSERT_EQ(v.records.size(), 3u);
  EXPECT_EQ(v.records[0].hashes[0].action, HashAction::Verified);
  EXPECT_EQ(v.records[1].hashes[0].action, HashAction::Failed);
  EXPECT_EQ(v.records[2].path, "new");
  EXPECT_EQ(v.records[2].hashes[0].action, HashAction::Original);
}

}  // namespace
}  // namespace tamzel

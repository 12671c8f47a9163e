// Verification of a tree against its checksum lists: for each list text and tree state the
// counters, the problems by kind and the exact issue lines; damaged, oversized and unreadable
// lists; files the lists do not mention; folders and trees without lists; the mirror rule of the
// verification pass; unreadable files and special files through prompts; links, long paths and
// the abort checkpoint.

#include "engine/verification.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "integrity/checksum_list.h"
#include "integrity/crc32c.h"
#include "support/job_harness.h"

namespace tamzel {
namespace {

using test::JobHarness;
using test::TempDir;

struct Counts {
  uint32_t lists = 0, without = 0, entries = 0, ok = 0, errors = 0, missing = 0, unlisted = 0,
           corrupted = 0, skipped = 0;
  bool operator==(const Counts&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Counts& c) {
  return out << "{lists " << c.lists << ", without " << c.without << ", entries " << c.entries
             << ", ok " << c.ok << ", errors " << c.errors << ", missing " << c.missing
             << ", unlisted " << c.unlisted << ", corrupted " << c.corrupted << ", skipped "
             << c.skipped << "}";
}

Counts countsOf(const JobState& s) {
  return {s.FoldersProcessed.load(), s.FoldersWithoutLists.load(), s.FilesProcessed.load(),
          s.FilesOk.load(),          s.ChecksumErrors.load(),      s.FilesMissing.load(),
          s.FilesUnlisted.load(),    s.CorruptedLists.load(),      s.FilesSkipped.load()};
}

const char* kindName(ProblemKind kind) {
  switch (kind) {
    case ProblemKind::SkippedAfterError:
      return "SkippedAfterError";
    case ProblemKind::FolderSkipped:
      return "FolderSkipped";
    case ProblemKind::ListNotWritten:
      return "ListNotWritten";
    case ProblemKind::Unverifiable:
      return "Unverifiable";
    case ProblemKind::ErrorLogNotWritten:
      return "ErrorLogNotWritten";
    case ProblemKind::SelfCheckFailed:
      return "SelfCheckFailed";
    case ProblemKind::RestoreRecordFailed:
      return "RestoreRecordFailed";
    case ProblemKind::RestoreFailed:
      return "RestoreFailed";
    case ProblemKind::OutputMismatch:
      return "OutputMismatch";
    case ProblemKind::ListedFileGone:
      return "ListedFileGone";
    case ProblemKind::NameNotListable:
      return "NameNotListable";
    case ProblemKind::TemporaryInInput:
      return "TemporaryInInput";
    case ProblemKind::ChecksumError:
      return "ChecksumError";
    case ProblemKind::FileMissing:
      return "FileMissing";
    case ProblemKind::FileUnlisted:
      return "FileUnlisted";
    case ProblemKind::ListDamaged:
      return "ListDamaged";
    case ProblemKind::NoList:
      return "NoList";
    case ProblemKind::MhlNotWritten:
      return "MhlNotWritten";
    case ProblemKind::ReportNotWritten:
      return "ReportNotWritten";
    case ProblemKind::MhlMismatch:
      return "MhlMismatch";
    case ProblemKind::MhlFileMissing:
      return "MhlFileMissing";
    case ProblemKind::MhlUnrecorded:
      return "MhlUnrecorded";
    case ProblemKind::MhlDamaged:
      return "MhlDamaged";
    case ProblemKind::CaseTwinLeftOut:
      return "CaseTwinLeftOut";
    case ProblemKind::Count:
      break;
  }
  return "?";
}

// The problems recorded, as "Kind count" in the order of the kinds; "" for none.
std::string problemsOf(const JobState& s) {
  std::string out;
  for (std::size_t i = 0; i < kProblemKindCount; ++i) {
    const uint32_t n = problemCount(s, static_cast<ProblemKind>(i));
    if (n == 0) continue;
    if (!out.empty()) out += ", ";
    out += std::string(kindName(static_cast<ProblemKind>(i))) + " " + std::to_string(n);
  }
  return out;
}

std::string hex(uint32_t v) {
  char b[9];
  std::snprintf(b, sizeof b, "%08X", v);
  return b;
}

std::string crcOf(const std::string& bytes) {
  return hex(Crc32c(0, bytes.data(), bytes.size()));
}

const std::string kAbc = "abc";      // a.dng
const std::string kHello = "hello";  // b.txt

// Replaces "{D}" by the folder, "{L}" by its list path, "{A}" and "{B}" by the checksums of
// a.dng and b.txt.
std::string expand(std::string text, const std::string& folder) {
  const std::pair<std::string, std::string> keys[] = {{"{L}", folder + "checksum.tz"},
                                                      {"{D}", folder},
                                                      {"{A}", crcOf(kAbc)},
                                                      {"{B}", crcOf(kHello)}};
  for (const auto& [key, value] : keys) {
    for (std::size_t at = 0; (at = text.find(key, at)) != std::string::npos; at += value.size()) {
      text.replace(at, key.size(), value);
    }
  }
  return text;
}

std::string lines(const std::vector<std::string>& issues, const std::string& folder) {
  std::string out;
  for (const std::string& issue : issues) {
    out += '\n';
    out += expand(issue, folder);
  }
  return out;
}

class VerificationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    harness.state().Recurse = 1;
    harness.answerAlways(PromptAnswer::Skip);
  }
  void TearDown() override { releaseVerificationBuffers(); }
  void reset() {
    JobState& s = harness.state();
    clearJobCounters(s);
    for (auto& count : s.Problems) count.store(0);
    s.Abort.store(false);
    resetIssueLog(harness.issues());
  }
  // The one prompt asked so far: OpenRead on `path` with `errorCode`.
  void expectOneOpenReadPrompt(const std::string& path, int errorCode) {
    std::vector<test::SeenPrompt> seen = harness.prompts();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].kind, PromptKind::OpenRead);
    EXPECT_EQ(seen[0].path, path);
    EXPECT_EQ(seen[0].errorCode, errorCode);
  }
  bool verify(const std::string& folder, const std::string* mirror = nullptr) {
    return verifyTree(harness.state(), folder.c_str(), mirror ? mirror->c_str() : nullptr);
  }
  JobHarness harness;
  TempDir dir;
};

// One folder with a.dng ("abc") and b.txt ("hello") unless a case says otherwise, and the list
// text of the case ("-" for no list).
TEST_F(VerificationTest, ListTextsAndFolderStates) {
  const std::string zeros(4096, '\0');
  const std::vector<std::pair<std::string, std::string>> ab = {{"a.dng", kAbc}, {"b.txt", kHello}};
  struct Case {
    const char* what;
    std::string list;
    std::vector<std::pair<std::string, std::string>> files;
    Counts counts;
    std::string problems;
    std::vector<std::string> issues;
  } cases[] = {
      {"plain list", expand("{A}\ta.dng\n{B}\tb.txt\n", ""), ab, {1, 0, 2, 2}, "", {}},
      {"byte order mark, lower-case hex, CR LF, several TABs, blank lines, no final LF",
       "\xEF\xBB\xBF" + expand("{A}\t\ta.dng\r\n\r\n\n", "") + "9a71bb4c\tb.txt",
       ab,
       {1, 0, 2, 2},
       "",
       {}},
      {"no list at all",
       "-",
       ab,
       {0, 1, 0, 0},
       "NoList 2",
       {"No checksum list in {D}: 2 files not covered",
        "No checksum list found in {D} or its subfolders"}},
      {"empty list",
       "",
       ab,
       {1, 0, 0, 0, 0, 0, 2, 1},
       "FileUnlisted 2, ListDamaged 1",
       {"Checksum list {L} is empty", "File not in the checksum list: {D}a.dng",
        "File not in the checksum list: {D}b.txt"}},
      {"5-byte list",
       expand("{A}", "").substr(0, 5),
       ab,
       {1, 0, 0, 0, 0, 0, 2, 1},
       "FileUnlisted 2, ListDamaged 1",
       {"Checksum list {L} is too short to hold an entry",
        "File not in the checksum list: {D}a.dng", "File not in the checksum list: {D}b.txt"}},
      {"zero-filled block in the middle: the entries after it are unchecked",
       expand("{A}\ta.dng\n", "") + zeros + expand("{B}\tb.txt\n", ""),
       ab,
       {1, 0, 1, 1, 0, 0, 1, 1},
       "FileUnlisted 1, ListDamaged 1",
       {"Checksum list {L} holds zero bytes from line 2 on (byte 15); the entries after them are "
        "lost",
        "File not in the checksum list: {D}b.txt"}},
      {"corrupted line: the entries before it are checked",
       expand("{B}\ta.dng\nnot an entry\n{B}\tb.txt\n", ""),
       ab,
       {1, 0, 1, 0, 1, 0, 1, 1},
       "ChecksumError 1, FileUnlisted 1, ListDamaged 1",
       {"Checksum list {L} is corrupted at line 2; the entries from there on could not be read",
        "Checksum error: {D}a.dng (listed {B}, file has {A})",
        "File not in the checksum list: {D}b.txt"}},
      {"a name leaving the folder",
       expand("{B}\t../b.txt\n", ""),
       ab,
       {1, 0, 0, 0, 0, 0, 2, 1},
       "FileUnlisted 2, ListDamaged 1",
       {"Checksum list {L} is corrupted at line 1; the entries from there on could not be read",
        "File not in the checksum list: {D}a.dng", "File not in the checksum list: {D}b.txt"}},
      {"unlisted file",
       expand("{A}\ta.dng\n", ""),
       ab,
       {1, 0, 1, 1, 0, 0, 1},
       "FileUnlisted 1",
       {"File not in the checksum list: {D}b.txt"}},
      {"unlisted special files and links, never a folder",
       expand("{A}\ta.dng\n", ""),
       {{"a.dng", kAbc}, {"pipe=fifo", ""}, {"up=link", ".."}, {"sub=folder", ""}},
       {1, 0, 1, 1, 0, 0, 2},
       "FileUnlisted 2",
       {"File not in the checksum list: {D}pipe", "File not in the checksum list: {D}up"}},
      {"the program's own files are never reported",
       expand("{A}\ta.dng\n", ""),
       {{"a.dng", kAbc},
        {".tamzel-0123ABCD.tmp", "x"},
        {"a.dng.tamzel-partial", "x"},
        {"tamzel-report-1.csv", "x"},
        {"ascmhl=folder", ""},
        {"ascmhl/x.mhl", "x"}},
       {1, 0, 1, 1},
       "",
       {}},
      // The Finder leaves one in every folder it shows; a job never copies or lists it.
      {"Finder's .DS_Store needs no entry, nor a list in a folder of its own",
       expand("{A}\ta.dng\n", ""),
       {{"a.dng", kAbc},
        {".DS_Store", "finder"},
        {"sub=folder", ""},
        {"sub/.ds_store", "finder"},
        {"sub/shot=folder", ""},
        {"sub/shot/a.dng", kAbc},
        {"sub/shot/.DS_Store", "finder"},
        {"sub/shot/checksum.tz", expand("{A}\ta.dng\n", "")}},
       {2, 0, 2, 2},
       "",
       {}},
      {"what is not a record in the program's own folders is named, never passed over",
       expand("{A}\ta.dng\n", ""),
       {{"a.dng", kAbc},
        {"ascmhl=folder", ""},
        {"ascmhl/x.mhl", "x"},
        {"ascmhl/A001.dng", kAbc},
        {"ascmhl/.DS_Store", "finder"},
        {".tamzel-shards=folder", ""},
        {".tamzel-shards/shard-0.lock", "x"},
        {".tamzel-shards/clip=folder", ""},
        {".tamzel-shards/clip/b.txt", kHello}},
       {1, 0, 1, 1, 0, 0, 2},
       "FileUnlisted 2",
       {"Folder not verified (in a folder of the program's own records): {D}.tamzel-shards/clip/",
        "File not verified (in a folder of the program's own records): {D}ascmhl/A001.dng"}},
      // Only "ascmhl" and ".tamzel-shards" are the program's folders: a folder named like one of
      // its files is the user's, and what it holds is checked like any other folder's.
      {"folders named like the program's files are verified",
       expand("{A}\ta.dng\n", ""),
       {{"a.dng", kAbc},
        {"tamzel-shard-1=folder", ""},
        {"tamzel-shard-1/a.dng", kAbc},
        {"tamzel-shard-1/checksum.tz", "00000000\ta.dng\n"},
        {"x.tamzel-partial=folder", ""},
        {"x.tamzel-partial/b.txt", kHello}},
       {2, 1, 2, 1, 1},
       "ChecksumError 1, NoList 1",
       {"Checksum error: {D}tamzel-shard-1/a.dng (listed 00000000, file has {A})",
        "No checksum list in {D}x.tamzel-partial/: 1 file not covered"}},
      {"own files alone need no list",
       "-",
       {{".tamzel-0123ABCD.tmp", "x"},
        {"sub=folder", ""},
        {"sub/checksum.tz", "00000000\tx\n"},
        {"sub/x", ""}},
       {1, 0, 1, 1},
       "",
       {}},
      // The Finder puts one into every folder it shows; a job never copies or lists them.
      {"the Finder's .DS_Store files are never reported",
       expand("{A}\ta.dng\n", ""),
       {{"a.dng", kAbc}, {".DS_Store", "finder"}, {".ds_store", "finder"}},
       {1, 0, 1, 1},
       "",
       {}},
      {".DS_Store files alone need no list",
       "-",
       {{".DS_Store", "finder"},
        {"sub=folder", ""},
        {"sub/checksum.tz", "00000000\tx\n"},
        {"sub/x", ""}},
       {1, 0, 1, 1},
       "",
       {}},
      {"checksum error names both checksums",
       expand("{B}\ta.dng\n{B}\tb.txt\n", ""),
       ab,
       {1, 0, 2, 1, 1},
       "ChecksumError 1",
       {"Checksum error: {D}a.dng (listed {B}, file has {A})"}},
      {"missing file",
       expand("{A}\ta.dng\n{B}\tb.txt\n{B}\tgone.txt\n", ""),
       ab,
       {1, 0, 3, 2, 0, 1},
       "FileMissing 1",
       {"Missing file: {D}gone.txt listed in checksum list {L}"}},
      {"a name listed twice with one checksum is one entry, its file read and counted once",
       expand("{A}\ta.dng\n{B}\tb.txt\n{A}\ta.dng\n", ""),
       ab,
       {1, 0, 2, 2},
       "",
       {}},
      {"of a name listed with two checksums, the same entry again is left out",
       expand("{A}\ta.dng\n{B}\ta.dng\n{A}\ta.dng\n{B}\tb.txt\n", ""),
       ab,
       {1, 0, 3, 2, 1},
       "ChecksumError 1",
       {"Checksum error: {D}a.dng (listed {B}, file has {A})"}},
      {"every entry of a name listed twice is checked",
       expand("{A}\ta.dng\n{B}\ta.dng\n{B}\tb.txt\n", ""),
       ab,
       {1, 0, 3, 2, 1},
       "ChecksumError 1",
       {"Checksum error: {D}a.dng (listed {B}, file has {A})"}},
      {"a listed folder is not a file",
       expand("{A}\ta.dng\n{B}\tb.txt\n00000000\tsub\n", ""),
       {{"a.dng", kAbc}, {"b.txt", kHello}, {"sub=folder", ""}},
       {1, 0, 3, 2, 0, 0, 0, 0, 1},
       "Unverifiable 1",
       {"Not verified, the file could not be read (skipped by user): {D}sub"}},
      {"a folder named like the list",
       "-",
       {{"a.dng", kAbc}, {"b.txt", kHello}, {"checksum.tz=folder", ""}},
       {0, 0, 0, 0},
       "Unverifiable 1",
       {"Not verified, the checksum list could not be read (skipped by user): {L}; 2 files not "
        "checked"}},
      // No file can have a name longer than the file system allows (255 bytes): such an entry
      // names a file that is not there, never one that could not be read.
      {"a listed name longer than any file name can be",
       expand("{A}\ta.dng\n{B}\tb.txt\n", "") + "00000000\t" + std::string(256, 'n') + "\n",
       ab,
       {1, 0, 3, 2, 0, 1},
       "FileMissing 1",
       {"Missing file: {D}" + std::string(256, 'n') + " listed in checksum list {L}"}},
      {"line breaks in a name are shown escaped",
       expand("{A}\ta.dng\n", ""),
       {{"a.dng", kAbc}, {"line\nbreak", "x"}},
       {1, 0, 1, 1, 0, 0, 1},
       "FileUnlisted 1",
       {"File not in the checksum list: {D}line\\nbreak"}},
      {"a backslash in a name is shown escaped, told apart from a line break",
       expand("{A}\ta.dng\n", ""),
       {{"a.dng", kAbc}, {"line\nbreak", "x"}, {"line\\nbreak", "y"}},
       {1, 0, 1, 1, 0, 0, 2},
       "FileUnlisted 2",
       {"File not in the checksum list: {D}line\\nbreak",
        "File not in the checksum list: {D}line\\\\nbreak"}},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    const std::string folder = dir / ("case" + std::to_string(++number) + "/");
    test::makeFolder(folder);
    for (const auto& [entry, content] : c.files) {
      const std::size_t eq = entry.find('=');
      const std::string path = folder + entry.substr(0, eq);
      const std::string type = eq == std::string::npos ? "" : entry.substr(eq + 1);
      if (type == "folder") {
        test::makeFolder(path);
      } else if (type == "fifo") {
        ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
      } else if (type == "link") {
        ASSERT_EQ(::symlink(content.c_str(), path.c_str()), 0);
      } else {
        test::writeText(path, content);
      }
    }
    if (c.list != "-") test::writeText(folder + "checksum.tz", c.list);
    EXPECT_TRUE(verify(folder));
    EXPECT_EQ(countsOf(harness.state()), c.counts);
    EXPECT_EQ(problemsOf(harness.state()), c.problems);
    EXPECT_EQ(harness.issueText(), lines(c.issues, folder));
  }
}

// A list over the size limit is not read (a sparse file: no 300 MB written); every file of its
// folder is then unchecked.
TEST_F(VerificationTest, OversizedListIsNotRead) {
  test::writeText(dir / "a.dng", kAbc);
  const std::string list = dir / "checksum.tz";
  int fd = ::open(list.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "364B3FB7\ta.dng\n", 15), 15);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxChecksumListSize) + 1), 0);
  ::close(fd);
  EXPECT_TRUE(verify(dir.path()));
  EXPECT_EQ(countsOf(harness.state()), (Counts{0, 0, 0, 0, 0, 0, 1, 1}));
  EXPECT_EQ(problemsOf(harness.state()), "FileUnlisted 1, ListDamaged 1");
  EXPECT_EQ(harness.issueText(),
            lines({"Checksum list {L} is larger than 300000000 bytes and was not read",
                   "File not in the checksum list: {D}a.dng"},
                  dir.path()));
}

TEST_F(VerificationTest, FileLargerThanReadBufferIsChecksummedWhole) {
  std::string big(3 * 1048576 + 12345, '\0');
  std::mt19937 random(7);
  for (char& c : big) c = static_cast<char>(random());
  test::writeText(dir / "big.bin", big);
  test::writeText(dir / "empty.bin", "");
  test::writeText(dir / "checksum.tz", crcOf(big) + "\tbig.bin\n" + "00000000\tempty.bin\n");
  EXPECT_TRUE(verify(dir.path()));
  EXPECT_EQ(countsOf(harness.state()), (Counts{1, 0, 2, 2}));
  EXPECT_EQ(problemsOf(harness.state()), "");
}

// Trees: lists found only in subfolders, folders holding only subfolders, no list anywhere,
// subfolders not visited without Recurse.
TEST_F(VerificationTest, TreesAndFoldersWithoutLists) {
  const std::string a = crcOf(kAbc);
  test::makeFolder(dir / "only-subfolders/with-list");
  test::makeFolder(dir / "only-subfolders/empty");
  test::writeText(dir / "only-subfolders/with-list/a.dng", kAbc);
  test::writeText(dir / "only-subfolders/with-list/checksum.tz", a + "\ta.dng\n");
  test::makeFolder(dir / "files-no-list/inner");
  test::writeText(dir / "files-no-list/x.txt", "x");
  test::makeFolder(dir / "nothing/empty");
  struct Case {
    const char* what;
    std::string folder;
    bool recurse;
    Counts counts;
    std::string problems;
    std::vector<std::string> issues;
  } cases[] = {
      {"list in a subfolder only", "only-subfolders/", true, {1, 0, 1, 1}, "", {}},
      {"a folder with files and no list among listed ones",
       "",
       true,
       {1, 1, 1, 1},
       "NoList 1",
       {"No checksum list in {D}files-no-list/: 1 file not covered"}},
      {"no list in the whole tree, no file either",
       "nothing/",
       true,
       {0, 0, 0, 0},
       "NoList 1",
       {"No checksum list found in {D}nothing/ or its subfolders"}},
      {"no list in the tree",
       "files-no-list/",
       true,
       {0, 1, 0, 0},
       "NoList 2",
       {"No checksum list in {D}files-no-list/: 1 file not covered",
        "No checksum list found in {D}files-no-list/ or its subfolders"}},
      {"subfolders not visited",
       "only-subfolders/",
       false,
       {0, 0, 0, 0},
       "NoList 1",
       {"No checksum list found in {D}only-subfolders/ (subfolders not verified)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    harness.state().Recurse = c.recurse ? 1 : 0;
    EXPECT_TRUE(verify(dir / c.folder));
    EXPECT_EQ(countsOf(harness.state()), c.counts);
    EXPECT_EQ(problemsOf(harness.state()), c.problems);
    EXPECT_EQ(harness.issueText(), lines(c.issues, dir.path()));
  }
}

// The verification pass: only output subfolders that also exist as folders under the input are
// entered; the top folder's list is always examined; the program's own folder never (what in it
// is not one of its records is named).
TEST_F(VerificationTest, MirrorFolderRule) {
  TempDir input;
  const std::string good = crcOf(kAbc) + "\ta.dng\n", bad = "00000000\ta.dng\n";
  test::writeText(dir / "a.dng", kAbc);
  test::writeText(dir / "checksum.tz", bad);
  for (const char* sub : {"shot1", "stray", "file-in-input", "ascmhl"}) {
    test::makeFolder(dir / sub);
    test::writeText(dir / sub + "/a.dng", kAbc);
    test::writeText(dir / sub + "/checksum.tz", bad);
  }
  test::writeText(dir / "shot1/checksum.tz", good);
  test::makeFolder(input / "shot1");
  test::makeFolder(input / "ascmhl");
  test::writeText(input / "file-in-input", "not a folder");

  const std::string mirror = input.path();
  EXPECT_TRUE(verify(dir.path(), &mirror));
  EXPECT_EQ(countsOf(harness.state()), (Counts{2, 0, 2, 1, 1, 0, 2}));
  EXPECT_EQ(problemsOf(harness.state()), "ChecksumError 1, FileUnlisted 2");
  EXPECT_EQ(harness.issueText(),
            lines({"Checksum error: {D}a.dng (listed 00000000, file has {A})",
                   "File not verified (in a folder of the program's own records): {D}ascmhl/a.dng",
                   "File not verified (in a folder of the program's own records): "
                   "{D}ascmhl/checksum.tz"},
                  dir.path()));

  reset();  // without a mirror every subfolder but the program's own is entered
  EXPECT_TRUE(verify(dir.path()));
  EXPECT_EQ(countsOf(harness.state()), (Counts{4, 0, 4, 1, 3, 0, 2}));
  EXPECT_EQ(problemsOf(harness.state()), "ChecksumError 3, FileUnlisted 2");
}

// A list that cannot be read (every read of /proc/self/mem at offset 0 fails with EIO; tests
// run as root, so permission bits would not stop the reading): an OpenRead prompt on the list
// path; Skip leaves the folder's files unverified as one problem and goes on with the
// subfolders, Abort stops.
TEST_F(VerificationTest, UnreadableListAsksOpenRead) {
  ASSERT_EQ(::symlink("/proc/self/mem", (dir / "checksum.tz").c_str()), 0);
  test::writeText(dir / "x.txt", "x");
  test::writeText(dir / "y.txt", "y");
  test::makeFolder(dir / "sub");
  test::writeText(dir / "sub/a.dng", kAbc);
  test::writeText(dir / "sub/checksum.tz", crcOf(kAbc) + "\ta.dng\n");
  const std::string list = dir / "checksum.tz";

  EXPECT_TRUE(verify(dir.path()));
  EXPECT_EQ(countsOf(harness.state()), (Counts{1, 0, 1, 1}));
  EXPECT_EQ(problemsOf(harness.state()), "Unverifiable 1");
  EXPECT_EQ(harness.issueText(),
            lines({"Not verified, the checksum list could not be read (skipped by user): {L}; 2 "
                   "files not checked"},
                  dir.path()));
  expectOneOpenReadPrompt(list, EIO);

  reset();
  harness.answerAlways(PromptAnswer::Abort);
  EXPECT_FALSE(verify(dir.path()));
  EXPECT_EQ(countsOf(harness.state()), (Counts{0, 0, 0, 0}));
  EXPECT_TRUE(harness.state().Abort.load());
}

// A file that opens but cannot be read is a read problem put to the user, never a checksum
// error; Skip leaves it unverified, Abort stops the verification.
TEST_F(VerificationTest, UnreadableFileSkippedIsUnverifiable) {
  ASSERT_EQ(::symlink("/proc/self/mem", (dir / "mem").c_str()), 0);
  test::writeText(dir / "a.dng", kAbc);
  test::writeText(dir / "checksum.tz", crcOf(kAbc) + "\ta.dng\n00000000\tmem\n");
  EXPECT_TRUE(verify(dir.path()));
  EXPECT_EQ(countsOf(harness.state()), (Counts{1, 0, 2, 1, 0, 0, 0, 0, 1}));
  EXPECT_EQ(problemsOf(harness.state()), "Unverifiable 1");
  EXPECT_EQ(
      harness.issueText(),
      lines({"Not verified, the file could not be read (skipped by user): {D}mem"}, dir.path()));
  expectOneOpenReadPrompt(dir / "mem", EIO);

  reset();
  harness.answerAlways(PromptAnswer::Abort);
  EXPECT_FALSE(verify(dir.path()));
  EXPECT_EQ(countsOf(harness.state()), (Counts{1, 0, 2, 1}));
  EXPECT_TRUE(harness.state().Abort.load());
}

// The prompts go to the job given, whatever job the process-wide pointer named before.
TEST_F(VerificationTest, PromptsReachTheJobGiven) {
  ASSERT_EQ(::symlink("/proc/self/mem", (dir / "mem").c_str()), 0);
  test::writeText(dir / "checksum.tz", "00000000\tmem\n");
  TheJobState = nullptr;
  EXPECT_TRUE(verify(dir.path()));
  EXPECT_EQ(TheJobState, &harness.state());
  expectOneOpenReadPrompt(dir / "mem", EIO);
  EXPECT_EQ(problemsOf(harness.state()), "Unverifiable 1");
}

// Listed names that are not regular files (a folder, a FIFO, a link to a folder, a device)
// are never opened as files: no hang, one OpenRead prompt each.
TEST_F(VerificationTest, ListedSpecialFilesAreNotReadAsFiles) {
  test::makeFolder(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0666), 0);
  ASSERT_EQ(::symlink(dir.path().c_str(), (dir / "loop").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", (dir / "zero").c_str()), 0);
  test::writeText(dir / "checksum.tz",
                  "00000000\tfifo\n00000000\tfolder\n00000000\tloop\n00000000\tzero\n");
  EXPECT_TRUE(verify(dir.path()));
  EXPECT_EQ(countsOf(harness.state()), (Counts{1, 0, 4, 0, 0, 0, 0, 0, 4}));
  EXPECT_EQ(problemsOf(harness.state()), "Unverifiable 4");
  std::vector<std::string> expected;
  for (const char* name : {"fifo", "folder", "loop", "zero"}) {
    expected.push_back(std::string("Not verified, the file could not be read (skipped by user): "
                                   "{D}") +
                       name);
  }
  EXPECT_EQ(harness.issueText(), lines(expected, dir.path()));
  std::vector<test::SeenPrompt> seen = harness.prompts();
  ASSERT_EQ(seen.size(), 4u);
  for (const test::SeenPrompt& p : seen) EXPECT_EQ(p.kind, PromptKind::OpenRead);

  reset();
  harness.answerAlways(PromptAnswer::Abort);
  EXPECT_FALSE(verify(dir.path()));
  EXPECT_EQ(countsOf(harness.state()), (Counts{1, 0, 1}));
  EXPECT_EQ(problemsOf(harness.state()), "");
}

// Retry opens again: the user replaced the obstacle by the real file meanwhile.
TEST_F(VerificationTest, RetryAfterTheProblemWasResolved) {
  ASSERT_EQ(::mkfifo((dir / "a.dng").c_str(), 0666), 0);
  test::writeText(dir / "checksum.tz", crcOf(kAbc) + "\ta.dng\n");
  std::string file = dir / "a.dng";
  harness.setScript([&](const ErrorPrompt&) {
    std::remove(file.c_str());
    test::writeText(file, kAbc);
    return PromptAnswer::Retry;
  });
  EXPECT_TRUE(verify(dir.path()));
  EXPECT_EQ(countsOf(harness.state()), (Counts{1, 0, 1, 1}));
  EXPECT_EQ(problemsOf(harness.state()), "");
  EXPECT_EQ(harness.prompts().size(), 1u);
}

// A folder that cannot be read (here a file where the folder was expected) is put to the user;
// Skip leaves it out as a problem, never as a clean result.
TEST_F(VerificationTest, UnreadableFolderIsAskedAndSkippedAsAProblem) {
  test::writeText(dir / "gone", "a file now");
  const std::string folder = dir / "gone/";
  EXPECT_TRUE(verify(folder));
  EXPECT_EQ(problemsOf(harness.state()), "FolderSkipped 1");
  EXPECT_EQ(harness.issueText(),
            lines({"Not verified, the folder could not be read (skipped by user): {D}gone/"},
                  dir.path()));
  expectOneOpenReadPrompt(folder, ENOTDIR);
}

// Links to folders met in the tree are not followed (no endless descent); they are entries of
// their folder like files.
TEST_F(VerificationTest, LinksToFoldersAreNotDescended) {
  test::makeFolder(dir / "sub");
  test::writeText(dir / "sub/a.dng", kAbc);
  test::writeText(dir / "sub/checksum.tz", crcOf(kAbc) + "\ta.dng\n");
  ASSERT_EQ(::symlink("..", (dir / "sub/up").c_str()), 0);
  ASSERT_EQ(::symlink(dir.path().c_str(), (dir / "top").c_str()), 0);
  EXPECT_TRUE(verify(dir.path()));
  EXPECT_EQ(countsOf(harness.state()), (Counts{1, 1, 1, 1, 0, 0, 1}));
  EXPECT_EQ(harness.issueText(), lines({"No checksum list in {D}: 1 file not covered",
                                        "File not in the checksum list: {D}sub/up"},
                                       dir.path()));
}

// Paths that would not fit the 1024-byte buffers are reported, never overflowed or cut short.
TEST_F(VerificationTest, PathsTooLongForTheBuffersAreReported) {
  std::string deep = dir.path();
  while (deep.size() < 900) deep += std::string(60, 'd') + "/";
  test::makeFolder(deep);
  std::string name(200, 'n');
  test::writeText(deep + name, kAbc);
  test::makeFolder(deep + name + "_folder");
  test::writeText(deep + "checksum.tz", crcOf(kAbc) + "\t" + name + "\n");
  ASSERT_GT(deep.size() + name.size(), kPathBufferSize);
  EXPECT_TRUE(verify(deep));
  EXPECT_EQ(countsOf(harness.state()), (Counts{1, 0, 1, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(problemsOf(harness.state()), "FolderSkipped 1, Unverifiable 1");
  EXPECT_EQ(harness.issueText(), "\nPath too long to check: " + deep + name +
                                     " listed in checksum list " + deep + "checksum.tz" +
                                     "\nPath too long, folder not verified: " + deep + name +
                                     "_folder/");

  reset();
  std::string tooLong(kPathBufferSize + 10, 'x');
  EXPECT_TRUE(verify("/" + tooLong + "/"));
  EXPECT_EQ(problemsOf(harness.state()), "FolderSkipped 1");
  EXPECT_EQ(harness.issueText(), "\nPath too long, folder not verified: /" + tooLong + "/");
}

TEST_F(VerificationTest, AbortStopsBeforeTheNextEntry) {
  test::writeText(dir / "a.dng", kAbc);
  test::writeText(dir / "checksum.tz", crcOf(kAbc) + "\ta.dng\n");
  harness.state().Abort.store(true);
  EXPECT_FALSE(verify(dir.path()));
  EXPECT_EQ(harness.state().FilesProcessed.load(), 0u);
  EXPECT_EQ(problemsOf(harness.state()), "");  // a stopped walk claims nothing about the tree
}

}  // namespace
}  // namespace tamzel

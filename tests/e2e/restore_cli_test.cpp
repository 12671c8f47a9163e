// tamzel-cli restore end to end: a tree of every arrangement of original, compressed with
// checksum lists and restored with checksum lists, comes back byte for byte (cmp); a damaged
// record or tile is caught, nothing is written for the file and the job ends in red with exit
// 1; a file without a record becomes an uncompressed DNG whose raw samples dcraw, LibRaw and
// dng_validate read as they read the original's.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "dng/dng.h"
#include "support/arrangements.h"
#include "support/decoders.h"
#include "support/dng_writer.h"
#include "support/e2e_helpers.h"

namespace tamzel::testing {
namespace {

// A missing oracle or sample fails the test on CI and skips it elsewhere.
#define REQUIRE_TOOL(present, what) TAMZEL_REQUIRE(present, std::string(what) + " missing")

// TAMZEL_SHARED_SAMPLES_DIR is a compile-time macro; the result is only a path, and callers check
// with exists before relying on it.
std::string sharedSample(const std::string& name) {
  return std::string(TAMZEL_SHARED_SAMPLES_DIR) + "/" + name;
}

std::string dngValidatePath() {
  // dng_validate is located relative to the shared-samples directory: in a tools folder beside it.
  return std::string(TAMZEL_SHARED_SAMPLES_DIR) + "/../tools/dng_validate/dng_validate";
}

// A plain substring test on collected output.
bool contains(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

bool exists(const std::string& path) {
  // stat succeeds for any kind of entry, so this reports a directory as existing too.
  struct stat info;
  // Calls the global ::stat, so this helper does not resolve to itself.
  return ::stat(path.c_str(), &info) == 0;
}

// Every single-file test uses a 320 x 180 frame; only the depth and the flag change.
FixtureOptions base(uint16_t bits, bool big) {
  return frameOptions(320, 180, bits, big);
}

// The same arrangements at the same size feed both the tree test and the no-record test.
std::vector<Arrangement> originals() {
  return everyArrangement(320, 180, false);
}

std::vector<uint8_t> makeOriginal(const Arrangement& a) {
  // Every original comes from writeArrangement with the argument 11; the corruption test rebuilds
  // b.dng this way and expects the bytes it wrote before.
  return writeArrangement(a, 11);
}

// Calls the global ::mkdir explicitly, because an unqualified call inside this function would call
// the function itself.
void mkdir(const std::string& path) {
  ::mkdir(path.c_str(), 0777);
}

// The input tree: every fixture in "clip/", the real-sensor frame and a text file at the top.
std::vector<std::string> writeTree(const std::string& root) {
  // clip/ must exist before the arrangement files are written into it.
  mkdir(root + "/clip");
  std::vector<std::string> files;
  for (const Arrangement& o : originals()) {
    writeFile(root + "/clip/" + o.name + ".dng", makeOriginal(o));
    files.push_back("clip/" + o.name + ".dng");
  }
  // The real-sensor frame is read from the shared samples; an empty read is reported but does not
  // stop the tree being built.
  const std::vector<uint8_t> real = readFile(sharedSample("real-sensor-subifd-16bit-digest.dng"));
  EXPECT_FALSE(real.empty());
  writeFile(root + "/real.dng", real);
  files.push_back("real.dng");
  // A non-DNG file in the tree: it has no restore record and is expected back unchanged.
  writeFile(root + "/notes.txt", std::vector<uint8_t>{'t', 'a', 'k', 'e', ' ', '1', '\n'});
  files.push_back("notes.txt");
  // Paths are relative to root, so each one can be joined to the in, mid and back directories
  // alike.
  return files;
}

// Round trip: compress with checksum lists and verification, check each DNG got a record, restore,
// compare every file with cmp, then verify the restored tree.
TEST(RestoreCli, HeavyTreeComesBackByteForByteWithItsChecksumLists) {
  REQUIRE_TOOL(exists(sharedSample("real-sensor-subifd-16bit-digest.dng")), "real-sensor sample");
  REQUIRE_TOOL(haveProgram("cmp"), "cmp");
  TempDir dir;
  const std::string in = dir.file("in"), mid = dir.file("mid"), back = dir.file("back");
  mkdir(in);
  mkdir(mid);
  mkdir(back);
  const std::vector<std::string> files = writeTree(in);
  const std::string log = dir.file("errors.log");

  // Every run writes to the same log file in the temp dir.
  ProcessResult compress = runCli({"compress", in, mid, "--checksums", "--verify", "--log", log});
  ASSERT_EQ(compress.exitStatus, 0) << compress.out << compress.err;
  EXPECT_TRUE(contains(compress.out, "Restore records: ")) << compress.out;
  for (const std::string& f : files) {
    // notes.txt is skipped: it is not a DNG and so carries no restore record.
    if (f == "notes.txt") continue;
    const std::vector<uint8_t> output = readFile(mid + "/" + f);
    uint64_t at = 0, length = 0;
    // findRestoreRecord reports where the record lies; here only its presence is checked.
    EXPECT_TRUE(findRestoreRecord(output.data(), output.size(), at, length)) << f;
  }

  ProcessResult restore = runCli({"restore", mid, back, "--checksums", "--verify", "--log", log});
  ASSERT_EQ(restore.exitStatus, 0) << restore.out << restore.err;
  // The count excludes only notes.txt: with N arrangements, files holds N + 2 entries, so N + 1
  // DNGs must be restored by digest.
  EXPECT_TRUE(contains(restore.out, "DNG files restored to their originals (digest matched): " +
                                        std::to_string(files.size() - 1)))
      << restore.out;
  EXPECT_TRUE(contains(restore.out, "Done!")) << restore.out;
  for (const std::string& f : files) {
    // cmp exits 0 only when both files are identical byte for byte.
    ProcessResult same = runProcess({"cmp", in + "/" + f, back + "/" + f});
    EXPECT_EQ(same.exitStatus, 0) << f << ": " << same.out << same.err;
  }
  // A checksum list is expected in each restored directory: the top one and clip/.
  EXPECT_TRUE(exists(back + "/checksum.tz"));
  EXPECT_TRUE(exists(back + "/clip/checksum.tz"));
  // The verify command reads the checksum lists just written and must find every file matching
  // them.
  ProcessResult verify = runCli({"verify", back, "--log", log});
  EXPECT_EQ(verify.exitStatus, 0) << verify.out << verify.err;

  // Run again: every restored file is recognised as what restoring gives, and kept.
  ProcessResult again = runCli({"restore", mid, back, "--checksums", "--log", log});
  EXPECT_EQ(again.exitStatus, 0) << again.out << again.err;
  EXPECT_TRUE(contains(again.out, "Files already in the output (kept): ")) << again.out;
}

// The single-file forms: restore a recompressed file, copy an original that has nothing to
// restore, and restore a file in place.
TEST(RestoreCli, SingleFilesComeBackAndOtherFilesAreCopiedWithTheirReason) {
  TempDir dir;
  const Arrangement o{"plain", base(12, true)};
  const std::vector<uint8_t> original = makeOriginal(o);
  writeFile(dir.file("orig.dng"), original);
  ProcessResult r = runCli({"recompress", dir.file("orig.dng"), dir.file("small.dng")});
  ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
  // recompress must report that it wrote a restore record, since the restore below depends on it.
  EXPECT_TRUE(contains(r.out, "restore record of ")) << r.out;
  r = runCli({"restore", dir.file("small.dng"), dir.file("back.dng")});
  ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "restored to the original")) << r.out;
  EXPECT_TRUE(readFile(dir.file("back.dng")) == original);
  // The original is plain uncompressed data, so restore copies it and states why.
  r = runCli({"restore", dir.file("orig.dng"), dir.file("copy.dng")});
  ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "copied unchanged: not a lossless-JPEG CFA DNG")) << r.out;
  EXPECT_TRUE(readFile(dir.file("copy.dng")) == original);
  // In place, through a temporary file.
  r = runCli({"restore", dir.file("small.dng"), dir.file("small.dng")});
  ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_TRUE(readFile(dir.file("small.dng")) == original);
}

// A file whose name begins with a dash is named after "--", as for any command.
TEST(RestoreCli, AFileNamedWithALeadingDashIsRestoredAfterDoubleDash) {
  TempDir dir;
  const Arrangement o{"plain", base(12, true)};
  const std::vector<uint8_t> original = makeOriginal(o);
  writeFile(dir.file("-orig.dng"), original);
  // recompress runs first because restore reads the -small.dng it writes.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"recompress", "--", "-orig.dng", "-small.dng"},
        std::vector<std::string>{"restore", "--", "-small.dng", "-back.dng"}}) {
    SCOPED_TRACE(args[0]);
    // In sh -c, $0 takes the directory and "$@" the CLI path plus its arguments; exec replaces the
    // shell, so the exit status is the CLI's own.
    std::vector<std::string> argv = {"sh", "-c", "cd \"$0\" && exec \"$@\"", dir.path(), cliPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessResult r = runProcess(argv);
    EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  }
  EXPECT_TRUE(readFile(dir.file("-back.dng")) == original);
}

// Each entry names one place to flip a byte in a compressed file; the test loop runs the same
// checks for every place.
struct Corruption {
  const char* name;
  // The byte to flip, from where the record lies and the file's size.
  uint64_t (*where)(uint64_t recordAt, uint64_t recordLength, uint64_t fileSize);
};

TEST(RestoreCli, ACorruptedRecordOrTileIsARedProblemWithNothingWritten) {
  const Corruption corruptions[] = {
      {"stored bytes",
       [](uint64_t at, uint64_t length, uint64_t) {
         // The midpoint of the bytes stored after the record's header, so the flip falls inside
         // the record's stored bytes.
         return at + kRestoreRecordHeaderBytes + (length - kRestoreRecordHeaderBytes) / 2;
       }},
      {"digest", [](uint64_t at, uint64_t, uint64_t) { return at + 50; }},
      {"tile",
       [](uint64_t at, uint64_t length, uint64_t size) {
         // The tile bytes start where the record ends, plus one padding byte when the length is
         // odd. For example, at = 100 and length = 31 give tiles = 132; with a 1000-byte file the
         // flip lands at 132 + 434 = 566.
         const uint64_t tiles = at + length + (length & 1);
         return tiles + (size - tiles) / 2;
       }},
  };
  for (const Corruption& c : corruptions) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string in = dir.file("in"), mid = dir.file("mid"), back = dir.file("back");
    mkdir(in);
    mkdir(mid);
    mkdir(back);
    // Two files in the tree: a.dng is damaged, and b.dng shows that the other file is still
    // restored.
    const Arrangement o{"frame", base(14, false)};
    writeFile(in + "/a.dng", makeOriginal(o));
    writeFile(in + "/b.dng", makeOriginal(Arrangement{"other", base(16, true)}));
    const std::string log = dir.file("errors.log");
    ProcessResult r = runCli({"compress", in, mid, "--log", log});
    ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
    std::vector<uint8_t> damaged = readFile(mid + "/a.dng");
    uint64_t at = 0, length = 0;
    ASSERT_TRUE(findRestoreRecord(damaged.data(), damaged.size(), at, length));
    // XOR with 0x20 flips exactly one bit, so the file keeps its size and layout.
    damaged[c.where(at, length, damaged.size())] ^= 0x20;
    writeFile(mid + "/a.dng", damaged);

    // The tree run must end with exit 1, write nothing for a.dng and still restore b.dng.
    r = runCli({"restore", mid, back, "--checksums", "--log", log});
    EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
    EXPECT_FALSE(exists(back + "/a.dng"));
    // b.dng is compared with a freshly rebuilt original.
    EXPECT_TRUE(readFile(back + "/b.dng") == makeOriginal(Arrangement{"other", base(16, true)}));
    EXPECT_TRUE(contains(r.out, "DNG files that could not be restored (nothing written): 1"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "Finished with 1 problem.")) << r.out;
    // A run with a problem must not end with the success line.
    EXPECT_FALSE(contains(r.out, "Done!")) << r.out;

    // The single-file form must also refuse and leave no output file behind.
    r = runCli({"restore", mid + "/a.dng", dir.file("single.dng")});
    EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "nothing written")) << r.err;
    EXPECT_FALSE(exists(dir.file("single.dng")));
  }
}

// A recompressed frame cut short (an interrupted copy) still carries its record: the job
// reports it, never copies it along as another writer's file and ends "Done!".
TEST(RestoreCli, AFrameCutShortIsAProblemNotAFileCopiedAlong) {
  // A cut-short frame must be reported as a failed restore, not copied through as a file without a
  // record.
  TempDir dir;
  const std::string in = dir.file("in"), mid = dir.file("mid"), back = dir.file("back");
  mkdir(in);
  mkdir(mid);
  writeFile(in + "/a.dng", makeOriginal(Arrangement{"frame", base(12, true)}));
  ProcessResult r = runCli({"compress", in, mid, "--no-report"});
  ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
  std::vector<uint8_t> cut = readFile(mid + "/a.dng");
  // Dropping the last 100 bytes keeps the record but cuts the data after it.
  cut.resize(cut.size() - 100);
  writeFile(mid + "/a.dng", cut);

  // --no-report is used for both runs here.
  r = runCli({"restore", mid, back, "--no-report"});
  EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
  EXPECT_FALSE(exists(back + "/a.dng"));
  EXPECT_TRUE(contains(r.out, "DNG files that could not be restored (nothing written): 1"))
      << r.out;
  EXPECT_FALSE(contains(r.out, "Done!")) << r.out;

  // The single-file form must also exit 1 and write nothing.
  r = runCli({"restore", mid + "/a.dng", dir.file("single.dng")});
  EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
  EXPECT_TRUE(contains(r.err, "nothing written")) << r.err;
  EXPECT_FALSE(exists(dir.file("single.dng")));
}

// `dng_validate -1` writes the raw image as dng_validate reads it (its stage 1) as a TIFF, and
// prints its complaints as "*** ... ***".
struct Validated {
  // The stage 1 TIFF bytes, compared between two files to show dng_validate read the same raw
  // image from each.
  std::vector<uint8_t> stage1;
  // A multiset, so a complaint repeated n times counts n times.
  std::multiset<std::string> problems;
};

// stage1 is a path prefix; dng_validate's -1 output is read back from that prefix plus ".tif".
Validated validate(const std::string& path, const std::string& stage1) {
  Validated v;
  ProcessResult r = runProcess({dngValidatePath(), "-1", stage1, path});
  EXPECT_EQ(r.exitStatus, 0) << path << r.out << r.err;
  // Complaints are collected from stdout and stderr together.
  const std::string text = r.out + "\n" + r.err;
  // Matches "*** Warning ... ***" or "*** Error ... ***" with no asterisk inside; static, so it is
  // compiled once.
  static const std::regex kProblem(R"(\*\*\* (Warning|Error)[^*]*\*\*\*)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), kProblem);
       it != std::sregex_iterator(); ++it) {
    v.problems.insert(it->str());
  }
  v.stage1 = readFile(stage1 + ".tif");
  return v;
}

// The two files count as the same raw image when dcraw, LibRaw and dng_validate's stage 1 all
// agree and the restored file shows no complaint more often than the original.
void expectSameRawImage(const std::string& originalPath, const std::string& restoredPath,
                        const std::string& scratch) {
  const RawSamples d1 = decodeWithDcraw(originalPath), d2 = decodeWithDcraw(restoredPath);
  ASSERT_TRUE(d1.ok && d2.ok) << d1.error << d2.error;
  EXPECT_EQ(d1.width, d2.width);
  EXPECT_EQ(d1.height, d2.height);
  // dcraw's samples must match value for value, not only in size.
  EXPECT_TRUE(d1.samples == d2.samples) << "dcraw reads other samples";
  const RawSamples l1 = decodeWithLibRaw(originalPath), l2 = decodeWithLibRaw(restoredPath);
  ASSERT_TRUE(l1.ok && l2.ok) << l1.error << l2.error;
  EXPECT_TRUE(l1.samples == l2.samples) << "LibRaw reads other samples";
  // Different suffixes keep the two stage 1 files from overwriting each other.
  const Validated v1 = validate(originalPath, scratch + "_a");
  const Validated v2 = validate(restoredPath, scratch + "_b");
  ASSERT_FALSE(v1.stage1.empty());
  EXPECT_TRUE(v1.stage1 == v2.stage1) << "dng_validate's stage 1 differs";
  // Only complaints of the restored file are compared, so one that appears only for the original
  // does not fail.
  for (const std::string& p : v2.problems) {
    EXPECT_EQ(v2.problems.count(p), v1.problems.count(p)) << "new: " << p;
  }
}

// Recompress without a record, then restore: every arrangement and the real frame must become an
// uncompressed DNG that the three decoders read as the original.
TEST(RestoreCli, HeavyWithoutARecordEveryFileBecomesAnUncompressedDngTheDecodersReadAlike) {
  REQUIRE_TOOL(haveProgram("dcraw"), "dcraw");
  REQUIRE_TOOL(haveProgram("unprocessed_raw"), "LibRaw's unprocessed_raw");
  REQUIRE_TOOL(::access(dngValidatePath().c_str(), X_OK) == 0, "dng_validate");
  REQUIRE_TOOL(exists(sharedSample("real-sensor-subifd-16bit-digest.dng")), "real-sensor sample");
  TempDir dir;
  std::vector<std::pair<std::string, std::vector<uint8_t>>> inputs;
  for (const Arrangement& o : originals()) {
    inputs.push_back({o.name, makeOriginal(o)});
  }
  inputs.push_back({"real", readFile(sharedSample("real-sensor-subifd-16bit-digest.dng"))});
  for (const auto& [name, bytes] : inputs) {
    SCOPED_TRACE(name);
    const std::string original = dir.file(name + ".dng");
    const std::string compressed = dir.file(name + "_c.dng");
    const std::string restored = dir.file(name + "_u.dng");
    writeFile(original, bytes);
    // --no-restorable leaves out the record, which forces restore's uncompressed path.
    ProcessResult r = runCli({"recompress", original, compressed, "--no-restorable"});
    ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
    r = runCli({"restore", compressed, restored});
    ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "no restore record; written as an uncompressed DNG")) << r.out;
    expectSameRawImage(original, restored, dir.file(name + "_stage1"));
  }
}

// For arrangements whose names start with "metadata", adding a restore record must change neither
// dng_validate's complaints nor its stage 1 image.
TEST(RestoreCli, OutputsWithARecordShowDngValidateNothingNew) {
  REQUIRE_TOOL(::access(dngValidatePath().c_str(), X_OK) == 0, "dng_validate");
  TempDir dir;
  for (const Arrangement& o : originals()) {
    // rfind(..., 0) matches only at the start, so this keeps just the names beginning with
    // "metadata".
    if (o.name.rfind("metadata", 0) != 0) continue;
    SCOPED_TRACE(o.name);
    const std::string original = dir.file(o.name + ".dng");
    const std::string with = dir.file(o.name + "_r.dng");
    const std::string without = dir.file(o.name + "_n.dng");
    writeFile(original, makeOriginal(o));
    ASSERT_EQ(runCli({"recompress", original, with}).exitStatus, 0);
    ASSERT_EQ(runCli({"recompress", original, without, "--no-restorable"}).exitStatus, 0);
    const Validated a = validate(with, dir.file(o.name + "_ra"));
    const Validated b = validate(without, dir.file(o.name + "_na"));
    // Complaints are compared as multisets, so their counts must match too.
    EXPECT_TRUE(a.problems == b.problems);
    EXPECT_TRUE(a.stage1 == b.stage1);
  }
}

}  // namespace
}  // namespace tamzel::testing

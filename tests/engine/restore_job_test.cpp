// The restore record in a processing job and the restore job: a record that would not give its
// original back is never written (the frame goes out without one and is named); a restore job,
// to another folder or in place, gives every original back with lists that hold what is on
// disk, and a file that cannot be restored is a problem with nothing written.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine_job_support.h"

namespace tamzel::enginetest {
namespace {

// Each test builds its own temporary base with three sibling folders (in/, out/, back/), so runs
// share no disk state. The three paths depend on base being declared first, because members are
// initialised in declaration order.
struct Trees {
  TempTree base;
  std::string in = base / "in/";
  std::string out = base / "out/";
  std::string back = base / "back/";
  Trees() {
    makeFolder(in);
    makeFolder(out);
    makeFolder(back);
  }
};

// Damages the stored bytes of the record, when the output carries one.
void flipAByteOfTheRecord(uint8_t* output, std::size_t length) {
  // This is installed as the recompress output hook. When findRestoreRecord finds a record, it
  // flips the low bit of the third byte from the record's end; for example, a record at 1000 of
  // size 200 changes byte 1197. Output without a record is left untouched.
  uint64_t at = 0, size = 0;
  if (findRestoreRecord(output, length, at, size)) output[at + size - 3] ^= 0x01;
}

TEST(RestoreRecord, ARecordThatWouldNotRestoreItsOriginalIsNeverWritten) {
  // There are four runs: 12 and 16 bits, each written to another folder and in place.
  for (uint16_t bits : {12, 16}) {
    for (bool inPlace : {false, true}) {
      SCOPED_TRACE(::testing::Message() << bits << " bits" << (inPlace ? ", in place" : ""));
      Trees t;
      const std::vector<uint8_t> frame =
          dngFrame(128, 64, testing::SamplePattern::Realistic, bits, bits);
      writeBytes(t.in + "f.dng", frame);
      JobRecord job{processingSettings()};
      job.state.InPlace = inPlace ? 1 : 0;
      const std::string out = inPlace ? t.in : t.out;
      // The hook is cleared right after the job, so the later tests in this process run with
      // undamaged records.
      setRecompressOutputHookForTesting(flipAByteOfTheRecord);
      runJobAndWait(job.state, t.in, out);
      setRecompressOutputHookForTesting(nullptr);
      // Expected output is built with the record turned off. The frame still goes out compressed,
      // which is why DngCompressed is 1 while RecordBytes stays 0.
      const std::vector<uint8_t> withoutRecord = expectedOutput(frame, false, false, false);
      EXPECT_EQ(readBytes(out + "f.dng"), withoutRecord);
      EXPECT_EQ(problemCount(job.state, ProblemKind::RestoreRecordFailed), 1u);
      EXPECT_EQ(problemCount(job.state, ProblemKind::SelfCheckFailed), 0u);
      EXPECT_EQ(job.state.DngCompressed.load(), 1u);
      EXPECT_EQ(job.state.RecordBytes.load(), 0u);
      EXPECT_NE(issuesOf(job).find(out + "f.dng"), std::string::npos);
      // The list must hold the checksum of the record-less bytes that are actually on disk, not of
      // what the damaged record would have produced.
      EXPECT_EQ(readList(out), (std::map<std::string, uint32_t>{{"f.dng", crcOf(withoutRecord)}}));
      EXPECT_EQ(jobEnding(job.state), JobEnding::Problems);
    }
  }
}

TEST(RestoreRecord, TheJobCountsWhatTheRecordsCost) {
  Trees t;
  const std::vector<uint8_t> frame = dngFrame(128, 64, testing::SamplePattern::Realistic, 3, 14);
  writeBytes(t.in + "a.dng", frame);
  writeBytes(t.in + "b.dng", frame);
  // Both settings run over the same two identical inputs, first with records and then without.
  for (uint8_t restorable : {1, 0}) {
    SCOPED_TRACE(::testing::Message() << "restorable " << int{restorable});
    JobSettings settings = processingSettings();
    settings.Restorable = restorable;
    JobRecord job{settings};
    runJobAndWait(job.state, t.in, t.out);
    const std::vector<uint8_t> expected = expectedOutput(frame, false, false, restorable != 0);
    EXPECT_EQ(readBytes(t.out + "a.dng"), expected);
    RecompressWorkspace ws;
    std::vector<uint8_t> scratch(recompressCapacity(frame.size()));
    // Recompressing one frame directly gives the record's size for that frame. Two identical files
    // make the job's total twice that size, and the same holds for BytesAfter.
    const RecompressResult r = recompressDng(frame.data(), frame.size(), false, ws, scratch.data(),
                                             scratch.size(), false, restorable != 0);
    EXPECT_EQ(job.state.RecordBytes.load(), 2 * r.restoreRecordBytes);
    EXPECT_EQ(job.state.BytesAfter.load(), 2 * expected.size());
    EXPECT_EQ(totalProblems(job.state), 0u) << issuesOf(job);
  }
}

// These are the processing settings with Restore set, and every RestoreJob test starts from them.
JobSettings restoreSettings() {
  JobSettings s = processingSettings();
  s.Restore = 1;
  return s;
}

TEST(RestoreJob, GivesEveryOriginalBackToAnotherFolderAndInPlace) {
  for (bool inPlace : {false, true}) {
    SCOPED_TRACE(inPlace ? "in place" : "to another folder");
    Trees t;
    std::map<std::string, std::vector<uint8_t>> originals;
    // Each frame gets its own seed, and the names follow the bit depth: f8.dng, f12.dng, f14.dng,
    // f16.dng.
    uint32_t seed = 1;
    for (uint16_t bits : {8, 12, 14, 16}) {
      std::string name = "f";
      name += std::to_string(bits);
      name += ".dng";
      originals[name] = dngFrame(96, 48, testing::SamplePattern::Realistic, seed++, bits);
    }
    // A non-DNG file and a ".dng" that is not a DNG must also come back byte for byte. The
    // compress job counts only the four real frames as compressed.
    originals["notes.txt"] = {'h', 'i'};
    originals["junk.dng"] = {'n', 'o', 't', ' ', 'a', ' ', 'D', 'N', 'G'};
    for (const auto& [name, bytes] : originals) writeBytes(t.in + name, bytes);
    {
      JobRecord compress{processingSettings()};
      runJobAndWait(compress.state, t.in, t.out);
      ASSERT_EQ(totalProblems(compress.state), 0u) << issuesOf(compress);
      ASSERT_EQ(compress.state.DngCompressed.load(), 4u);
    }
    // In place, out/ is restored over itself; otherwise the originals go to back/.
    const std::string to = inPlace ? t.out : t.back;
    JobRecord job{restoreSettings()};
    job.state.InPlace = inPlace ? 1 : 0;
    runJobAndWait(job.state, t.out, to);
    EXPECT_EQ(totalProblems(job.state), 0u) << issuesOf(job);
    EXPECT_EQ(job.state.DngRestored.load(), 4u);
    EXPECT_EQ(job.state.DngCompressed.load(), 0u);
    std::map<std::string, uint32_t> list;
    for (const auto& [name, bytes] : originals) {
      EXPECT_EQ(readBytes(to + name), bytes) << name;
      list[name] = crcOf(bytes);
    }
    // The list names all six files, each with the checksum of its original.
    EXPECT_EQ(readList(to), list);
    EXPECT_EQ(jobEnding(job.state), JobEnding::Done);
  }
}

TEST(RestoreJob, AFileWithoutARecordIsWrittenUncompressed) {
  Trees t;
  const std::vector<uint8_t> frame = dngFrame(96, 48, testing::SamplePattern::Realistic, 5, 12);
  // This output is written without a restore record, so the restore job can only decompress it.
  // That counts as DngDecompressed and is not a problem.
  writeBytes(t.out + "f.dng", expectedOutput(frame, false, false, false));
  JobRecord job{restoreSettings()};
  runJobAndWait(job.state, t.out, t.back);
  EXPECT_EQ(totalProblems(job.state), 0u) << issuesOf(job);
  EXPECT_EQ(job.state.DngDecompressed.load(), 1u);
  const std::vector<uint8_t> uncompressed = readBytes(t.back + "f.dng");
  DngStructure s;
  RawImageInfo info;
  // readDngStructure must accept the written file with the Recompressible verdict.
  ASSERT_EQ(readDngStructure(uncompressed.data(), uncompressed.size(), s, info),
            DngVerdict::Recompressible);
  // Compressed again, it is the same frame.
  EXPECT_EQ(expectedOutput(uncompressed, false, false, false),
            expectedOutput(frame, false, false, false));
}

TEST(RestoreJob, AFileThatCannotBeRestoredIsAProblemWithNothingWritten) {
  for (bool inPlace : {false, true}) {
    SCOPED_TRACE(inPlace ? "in place" : "to another folder");
    Trees t;
    const std::vector<uint8_t> frame = dngFrame(96, 48, testing::SamplePattern::Realistic, 9, 14);
    // Flipping the high bit of byte 52 in the record damages its digest, and the test then expects
    // the reported problem to mention "digest".
    std::vector<uint8_t> damaged = expectedOutput(frame, false, false, true);
    uint64_t at = 0, size = 0;
    ASSERT_TRUE(findRestoreRecord(damaged.data(), damaged.size(), at, size));
    damaged[at + 52] ^= 0x80;  // the digest
    writeBytes(t.out + "f.dng", damaged);
    // g.dng carries an intact record, which shows that one failed restore does not stop the
    // others.
    writeBytes(t.out + "g.dng", expectedOutput(frame, false, false, true));
    const std::string to = inPlace ? t.out : t.back;
    JobRecord job{restoreSettings()};
    job.state.InPlace = inPlace ? 1 : 0;
    runJobAndWait(job.state, t.out, to);
    EXPECT_EQ(problemCount(job.state, ProblemKind::RestoreFailed), 1u);
    EXPECT_EQ(totalProblems(job.state), 1u);
    EXPECT_NE(issuesOf(job).find("digest"), std::string::npos) << issuesOf(job);
    EXPECT_EQ(jobEnding(job.state), JobEnding::Problems);
    EXPECT_EQ(readBytes(to + "g.dng"), frame);
    // In place, the damaged f.dng stays and is listed with its own checksum. Written elsewhere, no
    // f.dng appears and it is not listed.
    if (inPlace) {
      EXPECT_EQ(readBytes(to + "f.dng"), damaged);  // left as it is, and listed as it stands
      EXPECT_EQ(readList(to), (std::map<std::string, uint32_t>{{"f.dng", crcOf(damaged)},
                                                               {"g.dng", crcOf(frame)}}));
    } else {
      EXPECT_FALSE(exists(to + "f.dng"));
      EXPECT_EQ(readList(to), (std::map<std::string, uint32_t>{{"g.dng", crcOf(frame)}}));
    }
  }
}

}  // namespace
}  // namespace tamzel::enginetest

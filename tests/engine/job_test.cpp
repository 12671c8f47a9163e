// Whole processing jobs on temporary trees: the mirrored tree, what is copied, skipped,
// overwritten, recompressed in place, the counting pass, and the file-system faults the walk
// and the writer turn into prompts.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "engine/summary.h"
#include "engine_job_support.h"

namespace tamzel {
namespace {

using namespace enginetest;

// in/: a.dng (recompressible), b.txt, junk.dng (not a DNG inside), .DS_Store, checksum.tz,
//      sub/c.DNG, sub/e.bin, sub/deeper/d.dng, empty/
struct SampleTree : Trees {
  std::vector<uint8_t> a = dngFrame(64, 32, testing::SamplePattern::Gradient, 1);
  std::vector<uint8_t> c = dngFrame(128, 16, testing::SamplePattern::Realistic, 2, 12);
  std::vector<uint8_t> d = dngFrame(32, 8, testing::SamplePattern::Noise, 3, 14);
  std::vector<uint8_t> junk = std::vector<uint8_t>(777, 0x5A);
  SampleTree() {
    writeBytes(in + "a.dng", a);
    writeText(in + "b.txt", "hello");
    writeBytes(in + "junk.dng", junk);
    writeText(in + ".DS_Store", "finder");
    writeText(in + "checksum.tz", "00000000\told\n");
    makeFolder(in + "sub");
    makeFolder(in + "sub/deeper");
    makeFolder(in + "empty");
    writeBytes(in + "sub/c.DNG", c);
    writeText(in + "sub/e.bin", std::string(3 * 1048576 + 5, 'e'));  // several copy chunks
    writeBytes(in + "sub/deeper/d.dng", d);
  }
};

TEST(ProcessingJob, MirrorsTheTreeRecompressesCopiesAndListsEveryFile) {
  SampleTree t;
  JobRecord job{processingSettings()};
  JobRunReport report = runJobAndWait(job.state, t.in, t.out);
  expectPoolWhole(report);
  EXPECT_FALSE(job.state.Abort.load());
  EXPECT_EQ(job.state.ErrorPrompts.load(), 0u);

  const std::vector<uint8_t> a = expectedOutput(t.a, false);
  const std::vector<uint8_t> c = expectedOutput(t.c, false);
  const std::vector<uint8_t> d = expectedOutput(t.d, false);
  ASSERT_NE(a, t.a);  // the fixture really is recompressed
  EXPECT_EQ(readBytes(t.out + "a.dng"), a);
  EXPECT_EQ(readBytes(t.out + "sub/c.DNG"), c);
  EXPECT_EQ(readBytes(t.out + "sub/deeper/d.dng"), d);
  EXPECT_EQ(readBytes(t.out + "junk.dng"), t.junk);  // passed through byte for byte
  EXPECT_EQ(readText(t.out + "b.txt"), "hello");
  EXPECT_EQ(readText(t.out + "sub/e.bin"), readText(t.in + "sub/e.bin"));
  EXPECT_FALSE(exists(t.out + ".DS_Store"));
  EXPECT_TRUE(isFolder(t.out + "empty"));
  EXPECT_FALSE(exists(t.out + "empty/checksum.tz"));  // nothing in it, no list

  std::map<std::string, uint32_t> top = readList(t.out);
  EXPECT_EQ(top, (std::map<std::string, uint32_t>{{"a.dng", crcOf(a)},
                                                  {"b.txt", crcOf(readBytes(t.in + "b.txt"))},
                                                  {"junk.dng", crcOf(t.junk)}}));
  EXPECT_EQ(readList(t.out + "sub/"),
            (std::map<std::string, uint32_t>{{"c.DNG", crcOf(c)},
                                             {"e.bin", crcOf(readBytes(t.in + "sub/e.bin"))}}));
  EXPECT_EQ(readList(t.out + "sub/deeper/"),
            (std::map<std::string, uint32_t>{{"d.dng", crcOf(d)}}));

  JobState& s = job.state;
  EXPECT_EQ(s.FilesTotal.load(), 6u);  // .DS_Store and the old list are not counted
  EXPECT_EQ(s.FilesProcessed.load(), 6u);
  EXPECT_EQ(s.FoldersProcessed.load(), 4u);
  EXPECT_EQ(s.DngDispatched.load(), 4u);
  EXPECT_EQ(s.DngCompressed.load() + (d == t.d ? 1u : 0u), 3u);
  EXPECT_EQ(s.BytesBefore.load(), t.a.size() + t.c.size() + (d == t.d ? 0 : t.d.size()));
  EXPECT_EQ(s.BytesAfter.load(), a.size() + c.size() + (d == t.d ? 0 : d.size()));
  EXPECT_EQ(report.foldersUnfinished, 0u);
}

TEST(ProcessingJob, VerificationPassFindsEveryListedFileIntact) {
  SampleTree t;
  JobSettings settings = processingSettings();
  settings.VerificationPass = 1;
  JobRecord job{settings, false, t.base / "TamzelError.log"};
  bool phaseEnded = false;
  job.state.OnPhaseEnd = [&] {
    phaseEnded = true;
    performPhaseEnd(job.state);
  };
  runJobAndWait(job.state, t.in, t.out);
  EXPECT_TRUE(phaseEnded);
  EXPECT_TRUE(job.state.hasSummary());
  EXPECT_EQ(job.state.FilesTotal.load(), 6u);
  EXPECT_EQ(job.state.FilesProcessed.load(), 6u);  // list entries checked
  EXPECT_EQ(job.state.FilesOk.load(), 6u);
  EXPECT_EQ(job.state.ChecksumErrors.load(), 0u);
  EXPECT_EQ(job.state.FilesMissing.load(), 0u);
  EXPECT_TRUE(exists(t.base / "TamzelError.log"));
  EXPECT_EQ(readText(t.base / "TamzelError.log"), "");
}

// A job that put no file into its output has nothing for a list to cover: its verification pass
// finds nothing wrong, as the same job without the pass ends "Done!".
TEST(ProcessingJob, VerificationPassOverAnOutputWithoutFilesFindsNoProblem) {
  struct Case {
    const char* name;
    std::vector<std::string> folders, files;
    uint8_t copyAll;
  };
  const Case cases[] = {
      {"empty input", {}, {}, 1},
      {"only empty subfolders", {"A001", "A001/deeper", "B002"}, {}, 1},
      {"only files that are not copied", {"sub"}, {"notes.txt", "sub/audio.wav"}, 0},
      {"only own and Finder files", {}, {".DS_Store", "checksum.tz"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Trees t;
    for (const std::string& folder : c.folders) makeFolder(t.in + folder);
    for (const std::string& file : c.files) writeText(t.in + file, "00000000\tx\n");
    JobSettings settings = processingSettings();
    settings.CopyAll = c.copyAll;
    settings.VerificationPass = 1;
    JobRecord job{settings, false, t.base / "TamzelError.log"};
    bool phaseEnded = false;
    job.state.OnPhaseEnd = [&] { phaseEnded = true; };
    runJobAndWait(job.state, t.in, t.out);
    EXPECT_TRUE(phaseEnded);  // the pass ran
    EXPECT_EQ(issuesOf(job), "");
    EXPECT_EQ(totalProblems(job.state), 0u);
    EXPECT_EQ(job.state.FoldersWithoutLists.load(), 0u);
    EXPECT_EQ(readText(t.base / "TamzelError.log"), "");
    EXPECT_EQ(jobEnding(job.state), JobEnding::Done);
  }
}

TEST(ProcessingJob, NoVerificationPassWithoutChecksumsOrAfterAnAbort) {
  for (bool abortFirst : {false, true}) {
    SampleTree t;
    JobSettings settings = processingSettings();
    settings.GenerateChecks = abortFirst ? 1 : 0;
    JobRecord job{settings, false, t.base / "TamzelError.log"};
    job.state.VerificationPass = 1;  // set behind the reset's back
    bool phaseEnded = false;
    job.state.OnPhaseEnd = [&] { phaseEnded = true; };
    PromptAnswerer ui(job.state);
    if (abortFirst) {
      writeText(t.out + "sub", "in the way");  // the prompt for it is answered Abort
      ui.answerAlways(PromptAnswer::Abort);
    }
    runJobAndWait(job.state, t.in, t.out);
    EXPECT_FALSE(phaseEnded);
    // The log of the job is written all the same: it holds the processing problems.
    EXPECT_TRUE(exists(t.base / "TamzelError.log"));
    EXPECT_EQ(job.state.Abort.load(), abortFirst);
  }
}

// Which files a job takes up, by the two switches that decide it.
TEST(ProcessingJob, CopySwitchAndChecksumSwitchDecideWhatIsCountedAndCopied) {
  struct Case {
    uint8_t copyAll, checks;
    uint32_t total;
    bool txtCopied, oldListCopied;
  };
  const Case cases[] = {
      {1, 1, 6, true, false},  // the old list is replaced, not copied
      // Without checksums it is not copied either: it describes the input's files, and would
      // call every recompressed frame damaged.
      {1, 0, 6, true, false},
      {0, 1, 4, false, false},  // only DNG names
      {0, 0, 4, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "CopyAll " << int(c.copyAll) << " GenerateChecks " << int(c.checks));
    SampleTree t;
    JobSettings settings = processingSettings();
    settings.CopyAll = c.copyAll;
    settings.GenerateChecks = c.checks;
    JobRecord job{settings};
    runJobAndWait(job.state, t.in, t.out);
    EXPECT_EQ(job.state.FilesTotal.load(), c.total);
    EXPECT_EQ(job.state.FilesProcessed.load(), c.total);
    EXPECT_EQ(exists(t.out + "b.txt"), c.txtCopied);
    EXPECT_EQ(exists(t.out + "sub/e.bin"), c.txtCopied);
    EXPECT_TRUE(exists(t.out + "junk.dng"));
    EXPECT_FALSE(exists(t.out + ".DS_Store"));
    if (c.checks) {
      EXPECT_EQ(readList(t.out).count("checksum.tz"), 0u);
      EXPECT_EQ(readList(t.out).size(), c.copyAll ? 3u : 2u);
    } else {
      EXPECT_EQ(exists(t.out + "checksum.tz"), c.oldListCopied);
      if (c.oldListCopied) {
        EXPECT_EQ(readText(t.out + "checksum.tz"), "00000000\told\n");
      }
    }
  }
}

TEST(ProcessingJob, WithoutRecurseOnlyTheTopFolderIsHandled) {
  SampleTree t;
  JobSettings settings = processingSettings();
  settings.Recurse = 0;
  JobRecord job{settings};
  runJobAndWait(job.state, t.in, t.out);
  EXPECT_EQ(job.state.FoldersProcessed.load(), 1u);
  EXPECT_EQ(job.state.FilesTotal.load(), 3u);
  EXPECT_EQ(job.state.FilesProcessed.load(), 3u);
  EXPECT_FALSE(exists(t.out + "sub"));
}

// What the existing files policy does with outputs already there, with and without lists: a
// file is only kept as it is when it is the right file or nobody asked for a list to vouch for
// it; a listed folder never keeps an output unlike its input.
TEST(ProcessingJob, SkipPolicyKeepsOnlyOutputsThatCanBeVouchedFor) {
  struct Case {
    const char* what;
    uint8_t skip, checks;
    bool existingAreRight;
    bool keptAsTheyWere;
    uint32_t skipped, processed, mismatches;
  } cases[] = {
      {"Skip, no lists: kept whatever they hold", 1, 0, false, true, 2, 4, 0},
      {"Skip, lists: wrong outputs are written again", 1, 1, false, false, 0, 6, 2},
      {"Skip, lists: right outputs are kept and listed", 1, 1, true, true, 2, 4, 0},
      {"Overwrite: replaced", 0, 1, false, false, 0, 6, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SampleTree t;
    std::string bigJunk(20000, 'j');  // longer than what replaces it
    const std::vector<uint8_t> rightA = expectedOutput(t.a, false);
    if (c.existingAreRight) {
      writeBytes(t.out + "a.dng", rightA);
      writeText(t.out + "b.txt", "hello");
    } else {
      writeText(t.out + "a.dng", bigJunk);
      writeText(t.out + "b.txt", bigJunk);
    }
    makeFolder(t.out + "sub");  // an existing output folder is walked all the same
    JobSettings settings = processingSettings();
    settings.SkipExisting = c.skip;
    settings.GenerateChecks = c.checks;
    JobRecord job{settings};
    runJobAndWait(job.state, t.in, t.out);
    EXPECT_EQ(job.state.FilesTotal.load(), 6u);
    EXPECT_EQ(job.state.FilesSkipped.load(), c.skipped);
    EXPECT_EQ(job.state.FilesProcessed.load(), c.processed);  // below the total when kept
    EXPECT_EQ(problemCount(job.state, ProblemKind::OutputMismatch), c.mismatches);
    if (c.keptAsTheyWere && !c.existingAreRight) {
      EXPECT_EQ(readText(t.out + "a.dng"), bigJunk);
      EXPECT_EQ(readText(t.out + "b.txt"), bigJunk);
    } else {
      EXPECT_EQ(readBytes(t.out + "a.dng"), rightA);
      EXPECT_EQ(readText(t.out + "b.txt"), "hello");
    }
    if (c.checks) {
      // Every file of the folder is listed with the checksum of what is on disk.
      EXPECT_EQ(readList(t.out),
                (std::map<std::string, uint32_t>{{"a.dng", crcOf(rightA)},
                                                 {"b.txt", crcOf(readBytes(t.in + "b.txt"))},
                                                 {"junk.dng", crcOf(t.junk)}}));
    }
    EXPECT_TRUE(exists(t.out + "sub/deeper/d.dng"));
  }
}

// Unlisted outputs already in place, checked by the workers that take their frames up: one is
// kept (and listed as it is) only when it is the frame or holds the frame's samples, whatever
// else it holds; every other is named and written again.
TEST(ProcessingJob, UnlistedExistingFramesAreKeptOnlyWhenTheyHoldTheirFrame) {
  const std::vector<uint8_t> frame = dngFrame(64, 32, testing::SamplePattern::Realistic, 1);
  const std::vector<uint8_t> right = expectedOutput(frame, false);
  std::vector<uint8_t> cut = right;
  cut.resize(cut.size() - 100);
  std::vector<uint8_t> flipped = right;
  flipped[flipped.size() / 2] ^= 0x10;
  struct Case {
    const char* what;
    std::vector<uint8_t> existing;
    bool kept;
  } cases[] = {
      {"its recompression", right, true},
      {"its recompression without a restore record", expectedOutput(frame, false, false, false),
       true},
      {"its recompression for Premiere", expectedOutput(frame, true), true},
      {"the frame itself", frame, true},
      {"another frame's recompression",
       expectedOutput(dngFrame(64, 32, testing::SamplePattern::Realistic, 2), false), false},
      {"its recompression cut short", cut, false},
      {"its recompression with a bit flipped", flipped, false},
      {"an empty file", {}, false},
      {"larger than any output the job writes for it",
       std::vector<uint8_t>(frame.size() + 2 * 1048576, 'j'), false},
  };
  constexpr int kFrames = 6;
  auto frameName = [](int i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%d.dng", i);
    return std::string(name);
  };
  const PipelineSizes sizes = pipelineSizesForWorkers(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Trees t;
    for (int i = 0; i < kFrames; ++i) {
      const std::string name = frameName(i);
      writeBytes(t.in + name, frame);
      writeBytes(t.out + name, c.existing);
    }
    JobSettings settings = processingSettings();
    settings.SkipExisting = 1;
    JobRecord job{settings};
    const JobRunReport report = runJobAndWait(job.state, t.in, t.out, &sizes);
    expectPoolWhole(report);
    EXPECT_EQ(job.state.FilesSkipped.load(), c.kept ? kFrames : 0u);
    EXPECT_EQ(job.state.FilesProcessed.load(), c.kept ? 0u : kFrames);
    EXPECT_EQ(problemCount(job.state, ProblemKind::OutputMismatch), c.kept ? 0u : kFrames);
    const std::vector<uint8_t> onDisk = c.kept ? c.existing : right;
    std::map<std::string, uint32_t> listed;
    for (int i = 0; i < kFrames; ++i) {
      const std::string name = frameName(i);
      EXPECT_EQ(readBytes(t.out + name), onDisk) << name;
      listed[name] = crcOf(onDisk);
    }
    EXPECT_EQ(readList(t.out), listed);
  }
}

// A list entry whose file is gone is dropped and named; entries of kept files stay.
TEST(ProcessingJob, ExistingListKeepsEntriesOfKeptFilesAndDropsGoneOnes) {
  Trees t;
  std::vector<uint8_t> frame = dngFrame();
  writeBytes(t.in + "a.dng", frame);
  writeBytes(t.in + "b.dng", frame);
  writeText(t.out + "a.dng", "x");  // listed below: the list vouches for it
  writeText(t.out + "checksum.tz", "11111111\tgone.dng\n0A0B0C0D\ta.dng\n");
  JobSettings settings = processingSettings();
  settings.SkipExisting = 1;
  JobRecord job{settings};
  runJobAndWait(job.state, t.in, t.out);
  const std::vector<uint8_t> b = expectedOutput(frame, false);
  EXPECT_EQ(readText(t.out + "a.dng"), "x");
  EXPECT_EQ(readList(t.out),
            (std::map<std::string, uint32_t>{{"a.dng", 0x0A0B0C0Du}, {"b.dng", crcOf(b)}}));
  EXPECT_EQ(problemCount(job.state, ProblemKind::ListedFileGone), 1u);
  EXPECT_NE(std::string(job.issues->text).find(t.out + "gone.dng"), std::string::npos);
}

TEST(ProcessingJob, InPlaceReplacesRecompressibleFramesWhole) {
  Trees t;
  std::vector<uint8_t> frame = dngFrame(64, 32, testing::SamplePattern::Realistic, 7, 12);
  std::vector<uint8_t> junk(999, 0x33);
  writeBytes(t.in + "f.dng", frame);
  writeBytes(t.in + "junk.dng", junk);
  writeText(t.in + "notes.txt", "keep me");
  makeFolder(t.in + "sub");
  writeBytes(t.in + "sub/g.dng", frame);
  chmod((t.in + "f.dng").c_str(), 0640);
  // Old timestamps, so that any rewrite would show.
  struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  for (const char* name : {"junk.dng", "notes.txt"})
    utimensat(AT_FDCWD, (t.in + name).c_str(), old, 0);

  JobSettings settings = processingSettings();
  JobRecord job{settings};
  job.state.InPlace = 1;
  JobRunReport report = runJobAndWait(job.state, t.in, t.in);
  expectPoolWhole(report);
  EXPECT_EQ(job.state.ErrorPrompts.load(), 0u);

  const std::vector<uint8_t> recompressed = expectedOutput(frame, false);
  ASSERT_NE(recompressed, frame);
  EXPECT_EQ(readBytes(t.in + "f.dng"), recompressed);
  EXPECT_EQ(readBytes(t.in + "sub/g.dng"), recompressed);
  EXPECT_EQ(readBytes(t.in + "junk.dng"), junk);
  struct stat st;
  ASSERT_EQ(stat((t.in + "f.dng").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // the replacement keeps the original's permissions
  for (const char* name : {"junk.dng", "notes.txt"}) {
    ASSERT_EQ(stat((t.in + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1000000000) << name;
  }
  // Nothing else appeared: no temporaries, no copies.
  std::vector<std::string> names;
  for (const char* folder : {"", "sub/"}) {
    DIR* dir = opendir((t.in + folder).c_str());
    while (dirent* e = readdir(dir)) names.push_back(std::string(folder) + e->d_name);
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  // The job report goes into the top folder, in place as well.
  const std::string reportName = job.state.ReportWritten.substr(t.in.size());
  EXPECT_EQ(reportName.rfind("tamzel-report-", 0), 0u) << job.state.ReportWritten;
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "checksum.tz", "f.dng", "junk.dng",
                                             "notes.txt", "sub", "sub/.", "sub/..",
                                             "sub/checksum.tz", "sub/g.dng", reportName}));
  // The list holds every file of the folder, with the checksums of what is on disk now.
  EXPECT_EQ(readList(t.in),
            (std::map<std::string, uint32_t>{{"f.dng", crcOf(recompressed)},
                                             {"junk.dng", crcOf(junk)},
                                             {"notes.txt", crcOf(readBytes(t.in + "notes.txt"))}}));
  EXPECT_EQ(job.state.FilesProcessed.load(), 4u);  // notes.txt counted, left alone
  EXPECT_EQ(job.state.DngCompressed.load(), 2u);
}

// A card browsed in the Finder holds .DS_Store files; in place they stay, unlisted, and the
// job's own verification pass does not call them problems.
TEST(ProcessingJob, InPlaceVerificationPassPassesOverTheFindersFiles) {
  Trees t;
  writeBytes(t.in + "f.dng", dngFrame(64, 32, testing::SamplePattern::Realistic, 7, 12));
  writeText(t.in + ".DS_Store", "finder");
  makeFolder(t.in + "sub");
  writeText(t.in + "sub/.DS_Store", "finder");
  makeFolder(t.in + "only-finder");
  writeText(t.in + "only-finder/.DS_Store", "finder");
  JobSettings settings = processingSettings();
  settings.VerificationPass = 1;
  JobRecord job{settings, false, t.base / "TamzelError.log"};
  job.state.InPlace = 1;
  runJobAndWait(job.state, t.in, t.in);
  EXPECT_EQ(readList(t.in).count(".DS_Store"), 0u);
  EXPECT_EQ(readText(t.in + ".DS_Store"), "finder");
  EXPECT_EQ(job.state.FilesOk.load(), 1u);
  EXPECT_EQ(issuesOf(job), "");
  EXPECT_EQ(jobEnding(job.state), JobEnding::Done);
}

// In place, a frame replaces its original only in one rename; when the rename is refused (an
// immutable original) the user is asked, Skip leaves the original whole and no temporary
// behind, Retry after the obstacle is gone replaces it.
TEST(ProcessingJob, InPlaceRenameFailureIsAWritePromptAndNeverHalfReplaces) {
  for (PromptAnswer answer : {PromptAnswer::Skip, PromptAnswer::Retry}) {
    SCOPED_TRACE(answer == PromptAnswer::Skip ? "Skip" : "Retry");
    Trees t;
    std::vector<uint8_t> frame = dngFrame(64, 32, testing::SamplePattern::Gradient, 11);
    const std::string path = t.in + "f.dng";
    writeBytes(path, frame);
    const std::string lock = "chattr +i '" + path + "' 2>/dev/null";
    const std::string unlock = "chattr -i '" + path + "' 2>/dev/null";
    TAMZEL_REQUIRE(std::system(lock.c_str()) == 0,
                   "immutable files (chattr +i) in the temporary folder");
    JobRecord job{processingSettings()};
    job.state.InPlace = 1;
    PromptAnswerer ui(job.state);
    ui.setScript([&](const ErrorPrompt& p) {
      EXPECT_EQ(p.kind, PromptKind::Write);
      EXPECT_EQ(std::string(p.path), path);
      EXPECT_EQ(p.errorCode, EPERM);
      if (answer == PromptAnswer::Retry) {
        EXPECT_EQ(std::system(unlock.c_str()), 0);
      }
      return answer;
    });
    JobRunReport report = runJobAndWait(job.state, t.in, t.in);
    std::system(unlock.c_str());
    expectPoolWhole(report);
    EXPECT_EQ(ui.seen().size(), 1u);
    EXPECT_EQ(readBytes(path), answer == PromptAnswer::Skip ? frame : expectedOutput(frame, false));
    EXPECT_FALSE(exists(path + ".tamzel-partial"));
  }
}

TEST(ProcessingJob, PremiereLayoutReachesTheOutput) {
  Trees t;
  // Tall enough that the ordinary grid has more than one tile row.
  std::vector<uint8_t> frame = dngFrame(512, 512, testing::SamplePattern::Gradient, 4, 12);
  writeBytes(t.in + "p.dng", frame);
  const std::vector<uint8_t> premiere = expectedOutput(frame, true);
  const std::vector<uint8_t> ordinary = expectedOutput(frame, false);
  ASSERT_NE(premiere, frame);
  for (uint8_t compat : {1, 0}) {
    removeTree(t.out + "p.dng");
    JobSettings settings = processingSettings();
    settings.PremiereCCCompat = compat;
    JobRecord job{settings};
    runJobAndWait(job.state, t.in, t.out);
    EXPECT_EQ(readBytes(t.out + "p.dng"), compat ? premiere : ordinary);
  }
  TileLayout tall = computeTileLayout(512, 512, 12, true);
  EXPECT_EQ(tall.tilesDown, 1u);
  if (computeTileLayout(512, 512, 12, false).tilesDown != 1u) {
    EXPECT_NE(premiere, ordinary);
  }
}

TEST(ProcessingJob, WidestCompatibilityReachesTheOutputAndTheSummary) {
  Trees t;
  std::vector<uint8_t> frame = dngFrame(720, 256, testing::SamplePattern::Realistic, 5, 12);
  writeBytes(t.in + "w.dng", frame);
  const std::vector<uint8_t> widest = expectedOutput(frame, false, true);
  const std::vector<uint8_t> ordinary = expectedOutput(frame, false);
  ASSERT_NE(widest, ordinary) << "the frame must need a predictor other than 1 somewhere";
  for (uint8_t mode : {1, 0}) {
    SCOPED_TRACE(static_cast<int>(mode));
    removeTree(t.out + "w.dng");
    JobSettings settings = processingSettings();
    settings.WidestCompatibility = mode;
    JobRecord job{settings};
    runJobAndWait(job.state, t.in, t.out);
    EXPECT_EQ(readBytes(t.out + "w.dng"), mode ? widest : ordinary);
    const std::string summary = buildProcessingSummary(job.state);
    EXPECT_EQ(summary.find("Widest compatibility") != std::string::npos, mode == 1) << summary;
  }
}

// The size limit: a DNG name over 200,000,000 bytes is copied by the walker (sparse files keep
// the disk use small), one of exactly 200,000,000 bytes is loaded for the workers.
TEST(ProcessingJob, DngFilesOverTheSizeLimitAreCopiedNotQueued) {
  struct Case {
    off_t size;
    bool queued;
  };
  for (const Case& c : {Case{200000001, false}, Case{200000000, true}}) {
    SCOPED_TRACE(c.size);
    Trees t(true);
    int fd = open((t.in + "huge.dng").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, c.size), 0);
    ASSERT_EQ(pwrite(fd, "II*\0", 4, 0), 4);  // not a valid DNG: passed through either way
    close(fd);
    JobSettings settings = processingSettings();
    settings.CopyAll = 0;
    JobRecord job{settings};
    JobRunReport report = runJobAndWait(job.state, t.in, t.out);
    expectPoolWhole(report);
    struct stat st;
    ASSERT_EQ(stat((t.out + "huge.dng").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, c.size);
    EXPECT_EQ(job.state.DngDispatched.load(), 1u);
    EXPECT_EQ(job.state.DngCompressed.load(), 0u);
    EXPECT_EQ(job.state.FilesProcessed.load(), 1u);
    EXPECT_EQ(readList(t.out).size(), 1u);
    removeTree(t.out + "huge.dng");
    removeTree(t.in + "huge.dng");
  }
}

TEST(ProcessingJob, AbortDuringTheCountingPassBuildsNoPipeline) {
  SampleTree t;
  JobRecord job{processingSettings()};
  job.state.Pause.store(true);  // the count waits at its first entry
  JobRunReport report;
  std::thread runner([&] { runJob(t.in.c_str(), t.out.c_str(), job.state, nullptr, &report); });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  job.state.Abort.store(true);
  job.state.Pause.store(false);
  runner.join();
  EXPECT_TRUE(job.state.Finished.load());
  EXPECT_TRUE(job.state.EnumerationDone.load());
  EXPECT_FALSE(report.pipelineBuilt);
  EXPECT_EQ(job.state.FilesProcessed.load(), 0u);
  EXPECT_EQ(job.state.FoldersProcessed.load(), 0u);
  EXPECT_FALSE(exists(t.out + "a.dng"));
}

// The way a front end runs a job: the folder texts may go away as soon as the thread is started.
TEST(JobThread, StartsWithCopiesOfTheFolderTextsAndEndsWithFinished) {
  SampleTree t;
  JobRecord job{processingSettings()};
  // Given without the trailing "/" a folder path normally has.
  std::string* source = new std::string(t.in.substr(0, t.in.size() - 1));
  std::string* destination = new std::string(t.out.substr(0, t.out.size() - 1));
  std::thread thread = startJobThread(source->c_str(), destination->c_str(), job.state);
  delete source;
  delete destination;
  ASSERT_TRUE(thread.joinable());
  while (!job.state.Finished.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  thread.join();
  EXPECT_FALSE(job.state.hasFatalError());
  EXPECT_EQ(job.state.FilesProcessed.load(), 6u);
  EXPECT_TRUE(exists(t.out + "sub/deeper/d.dng"));
  EXPECT_GT(job.state.EndTime, 0);
}

TEST(VerifyOnlyJob, CountsEveryFileButTheProgramsOwn) {
  Trees t;
  writeText(t.in + "checksum.tz", "00000000\tx\n");
  writeText(t.in + "x", "");
  writeText(t.in + ".DS_Store", "");
  makeFolder(t.in + "nolist");
  writeText(t.in + "nolist/y", "");
  JobSettings settings = processingSettings();
  JobRecord job{settings, true, t.base / "err.log"};
  runJobAndWait(job.state, t.in, nullptr);
  // x, .DS_Store and nolist/y: a file of a folder without a list is checked too (it is a
  // problem); the list itself is not counted.
  EXPECT_EQ(job.state.FilesTotal.load(), 3u);
}

// The count covers the folders the verification enters: one named like the program's files is
// the user's and is counted; the program's own folders are not.
TEST(VerifyOnlyJob, CountsTheFoldersItEnters) {
  Trees t;
  for (const char* folder :
       {"tamzel-shard-1/", "x.tamzel-partial/", "ascmhl/", ".tamzel-shards/"}) {
    makeFolder(t.in + folder);
    writeText(t.in + folder + "checksum.tz", "00000000\tx\n");
    writeText(t.in + folder + "x", "");
  }
  JobSettings settings = processingSettings();
  JobRecord job{settings, true, t.base / "err.log"};
  runJobAndWait(job.state, t.in, nullptr);
  EXPECT_EQ(job.state.FilesTotal.load(), 2u);
  EXPECT_EQ(job.state.FilesProcessed.load(), 2u);
}

// ---------------------------------------------------------------------------------------------
// File-system faults

TEST(WalkerFaults, AFileInTheWayOfAnOutputFolderAsksAndSkipFolderLeavesTheSubtreeOut) {
  for (PromptAnswer answer : {PromptAnswer::Skip, PromptAnswer::Retry, PromptAnswer::Abort}) {
    SCOPED_TRACE(static_cast<int>(answer));
    SampleTree t;
    writeText(t.out + "sub", "in the way");
    JobRecord job{processingSettings()};
    PromptAnswerer ui(job.state);
    ui.setScript([&](const ErrorPrompt& p) {
      if (answer == PromptAnswer::Retry) removeTree(t.out + "sub");  // the user made room
      EXPECT_EQ(p.kind, PromptKind::CreateFolder);
      EXPECT_EQ(std::string(p.path), t.out + "sub");
      EXPECT_EQ(p.errorCode, ENOTDIR);
      return answer;
    });
    JobRunReport report = runJobAndWait(job.state, t.in, t.out);
    expectPoolWhole(report);
    EXPECT_EQ(ui.seen().size(), 1u);
    if (answer == PromptAnswer::Skip) {
      EXPECT_EQ(readText(t.out + "sub"), "in the way");
      EXPECT_EQ(job.state.FoldersProcessed.load(), 2u);  // top and empty/
      EXPECT_TRUE(exists(t.out + "a.dng"));
      EXPECT_EQ(readList(t.out).size(), 3u);
    } else if (answer == PromptAnswer::Retry) {
      EXPECT_TRUE(exists(t.out + "sub/deeper/d.dng"));
      EXPECT_EQ(job.state.FoldersProcessed.load(), 4u);
    } else {
      EXPECT_TRUE(job.state.Abort.load());
      // Whatever was written before the abort is listed, and nothing else.
      for (const auto& [name, crc] : readList(t.out)) {
        EXPECT_EQ(crcOf(readBytes(t.out + name)), crc) << name;
      }
    }
  }
}

// FIFOs, sockets, links to folders (one of them a loop back to the top) and link loops: the
// count and the walk neither hang nor recurse, special files are left alone, links to folders are
// not followed but said to leave their folder out, broken links are reported and can be skipped.
TEST(WalkerFaults, SpecialFilesNeitherHangNorLoopTheJob) {
  Trees t;
  writeBytes(t.in + "a.dng", dngFrame());
  writeText(t.in + "real.txt", "real");
  ASSERT_EQ(mkfifo((t.in + "pipe.dng").c_str(), 0644), 0);
  ASSERT_EQ(mkfifo((t.in + "pipe.txt").c_str(), 0644), 0);
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", (t.in + "sock.txt").c_str());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  makeFolder(t.in + "sub");
  writeText(t.in + "sub/inner.txt", "inner");
  ASSERT_EQ(symlink("..", (t.in + "sub/up").c_str()), 0);             // loop to the top
  ASSERT_EQ(symlink("../sub", (t.in + "sub/again.dng").c_str()), 0);  // folder link, DNG name
  ASSERT_EQ(symlink("loopB.dng", (t.in + "loopA.dng").c_str()), 0);
  ASSERT_EQ(symlink("loopA.dng", (t.in + "loopB.dng").c_str()), 0);
  ASSERT_EQ(symlink("real.txt", (t.in + "link.txt").c_str()), 0);   // a link to a file is a file
  ASSERT_EQ(symlink("/dev/null", (t.in + "null.dng").c_str()), 0);  // a device

  JobRecord job{processingSettings()};
  PromptAnswerer ui(job.state);
  ui.answerAlways(PromptAnswer::Skip);
  JobRunReport report = runJobAndWait(job.state, t.in, t.out);
  close(sock);
  expectPoolWhole(report);

  // The two link-loop names are DNG names that cannot be opened: asked and skipped.
  std::vector<SeenPrompt> seen = ui.seen();
  ASSERT_EQ(seen.size(), 2u);
  for (const SeenPrompt& p : seen) {
    EXPECT_EQ(p.kind, PromptKind::OpenRead);
    EXPECT_EQ(p.errorCode, ELOOP);
  }
  EXPECT_EQ(problemCount(job.state, ProblemKind::SkippedAfterError), 2u);
  EXPECT_EQ(problemCount(job.state, ProblemKind::FolderSkipped), 2u);
  const std::string issues = issuesOf(job);
  for (const char* name : {"sub/up", "sub/again.dng"}) {
    EXPECT_NE(issues.find(std::string("Folder left out (a link to a folder, which is not "
                                      "followed): ") +
                          t.in + name),
              std::string::npos)
        << name << "\n"
        << issues;
  }
  EXPECT_EQ(job.state.FilesSkipped.load(), 0u);
  EXPECT_TRUE(exists(t.out + "a.dng"));
  EXPECT_EQ(readText(t.out + "link.txt"), "real");
  EXPECT_EQ(readText(t.out + "sub/inner.txt"), "inner");
  for (const char* name :
       {"pipe.dng", "pipe.txt", "sock.txt", "null.dng", "sub/up", "sub/again.dng"})
    EXPECT_FALSE(exists(t.out + name)) << name;
  EXPECT_EQ(job.state.FoldersProcessed.load(), 2u);
  // What the count expected is what the walk took up.
  EXPECT_EQ(job.state.FilesTotal.load(), 6u);  // a.dng real.txt link.txt loopA loopB inner.txt
  EXPECT_EQ(job.state.FilesProcessed.load(), 6u);
  EXPECT_EQ(readList(t.out).size(), 3u);
}

// A read error in the middle of a copy, and a DNG that yields fewer bytes than its size, are
// reported on the input; Skip leaves the file out of the list and the list still completes.
TEST(WalkerFaults, ReadErrorsAreReportedAndSkippedFilesAreNotListed) {
  struct stat st;
  const char* shortFile = "/sys/kernel/mm/transparent_hugepage/enabled";  // size 4096, less to read
  TAMZEL_REQUIRE(
      stat("/proc/self/mem", &st) == 0 && stat(shortFile, &st) == 0 && st.st_size == 4096,
      "pseudo files to produce read errors with (/proc/self/mem, " + std::string(shortFile) + ")");
  Trees t;
  writeBytes(t.in + "a.dng", dngFrame());
  writeText(t.in + "b.txt", "bee");
  ASSERT_EQ(symlink("/proc/self/mem", (t.in + "mem.bin").c_str()), 0);  // every read fails (EIO)
  ASSERT_EQ(symlink(shortFile, (t.in + "short.dng").c_str()), 0);

  for (bool retryFirst : {false, true}) {
    SCOPED_TRACE(retryFirst ? "Retry, then Skip" : "Skip");
    removeTree(t.out);
    makeFolder(t.out);
    JobRecord job{processingSettings()};
    PromptAnswerer ui(job.state);
    std::map<std::string, int> asked;
    ui.setScript([&](const ErrorPrompt& p) {
      int n = ++asked[p.path];
      return retryFirst && n == 1 ? PromptAnswer::Retry : PromptAnswer::Skip;
    });
    JobRunReport report = runJobAndWait(job.state, t.in, t.out);
    expectPoolWhole(report);
    std::vector<SeenPrompt> seen = ui.seen();
    ASSERT_EQ(seen.size(), retryFirst ? 4u : 2u);
    for (const SeenPrompt& p : seen) {
      EXPECT_EQ(p.kind, PromptKind::OpenRead);
      EXPECT_TRUE(p.path == t.in + "mem.bin" || p.path == t.in + "short.dng") << p.path;
    }
    EXPECT_EQ(readList(t.out),
              (std::map<std::string, uint32_t>{{"a.dng", crcOf(readBytes(t.out + "a.dng"))},
                                               {"b.txt", crcOf(readBytes(t.in + "b.txt"))}}));
    EXPECT_FALSE(exists(t.out + "short.dng"));
    // Both are problems that leave the job incomplete; neither counts as already there.
    EXPECT_EQ(problemCount(job.state, ProblemKind::SkippedAfterError), 2u);
    EXPECT_EQ(job.state.FilesSkipped.load(), 0u);
    EXPECT_EQ(jobEnding(job.state), JobEnding::Incomplete);
    EXPECT_EQ(report.foldersUnfinished, 0u);
  }
}

// A file copied along (or, in place, summed for the list) that yields fewer or more bytes than
// its size had when it was opened changed while it was read: the bytes taken are neither what
// was measured nor what the file holds now. It is asked about like a read error and, skipped,
// is neither written nor listed: never a "copied" file that is cut short. Pseudo files stand in
// for the file another program cuts short (size 4096, less to read) or extends (size 0, bytes
// to read).
TEST(WalkerFaults, AFileThatChangesSizeWhileItIsCopiedIsNotTakenAsWhole) {
  const char* shorter = "/sys/kernel/mm/transparent_hugepage/enabled";
  const char* longer = "/proc/self/status";
  struct stat st;
  TAMZEL_REQUIRE(stat(shorter, &st) == 0 && st.st_size == 4096,
                 "a pseudo file shorter than its size (" + std::string(shorter) + ")");
  TAMZEL_REQUIRE(stat(longer, &st) == 0 && st.st_size == 0,
                 "a pseudo file longer than its size (" + std::string(longer) + ")");
  struct Case {
    const char* name;
    const char* target;
    bool inPlace;
  };
  const Case cases[] = {
      {"cut short, copied", shorter, false},
      {"extended, copied", longer, false},
      {"cut short, in place", shorter, true},
      {"extended, in place", longer, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Trees t;
    writeText(t.in + "b.txt", "bee");
    ASSERT_EQ(symlink(c.target, (t.in + "changing.txt").c_str()), 0);
    const std::string folder = c.inPlace ? t.in : t.out;
    JobRecord job{processingSettings()};
    job.state.InPlace = c.inPlace ? 1 : 0;
    PromptAnswerer ui(job.state);
    ui.answerAlways(PromptAnswer::Skip);
    JobRunReport report = runJobAndWait(job.state, t.in, folder);
    expectPoolWhole(report);
    std::vector<SeenPrompt> seen = ui.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].kind, PromptKind::OpenRead);
    EXPECT_EQ(seen[0].path, t.in + "changing.txt");
    if (!c.inPlace) {
      EXPECT_FALSE(exists(t.out + "changing.txt"));
    }
    EXPECT_EQ(readList(folder),
              (std::map<std::string, uint32_t>{{"b.txt", crcOf(readBytes(t.in + "b.txt"))}}));
    EXPECT_EQ(problemCount(job.state, ProblemKind::SkippedAfterError), 1u);
    EXPECT_NE(issuesOf(job).find(t.in + "changing.txt"), std::string::npos) << issuesOf(job);
    EXPECT_EQ(jobEnding(job.state), JobEnding::Incomplete);
  }
}

// Paths that would not fit the 1024-byte buffers are reported, never overflowed.
TEST(WalkerFaults, PathsBeyondTheBuffersAreReportedAsTooLong) {
  Trees t;
  // Output base longer than the input base, so the input side fits where the output does not.
  std::string outBase = t.base / (std::string(200, 'o') + "/");
  makeFolder(outBase);
  std::string name(240, 'n');
  std::string longFile = std::string(100, 'f') + ".txt";
  std::string longFrame = std::string(100, 'g') + ".dng";
  std::string folder = t.in;
  std::string outFolder = outBase;
  std::vector<std::string> fitting;  // output paths that fit and must exist afterwards
  for (;;) {
    writeText(folder + longFile, "deep");
    writeBytes(folder + longFrame, dngFrame());
    if (outFolder.size() + longFile.size() < 1024) fitting.push_back(outFolder + longFile);
    if (folder.size() + name.size() + 1 >= 1000) break;
    folder += name + "/";
    outFolder += name + "/";
    makeFolder(folder);
  }
  JobRecord job{processingSettings()};
  PromptAnswerer ui(job.state);
  ui.answerAlways(PromptAnswer::Skip);
  JobRunReport report = runJobAndWait(job.state, t.in, outBase);
  expectPoolWhole(report);
  std::set<PromptKind> kinds;
  for (const SeenPrompt& p : ui.seen()) {
    EXPECT_EQ(p.errorCode, ENAMETOOLONG) << p.path;
    kinds.insert(p.kind);
  }
  // A folder that cannot be made and files that cannot be written, each asked about.
  EXPECT_EQ(kinds, (std::set<PromptKind>{PromptKind::CreateFolder, PromptKind::OpenWrite}));
  ASSERT_GE(fitting.size(), 2u);
  for (const std::string& path : fitting) EXPECT_EQ(readText(path), "deep") << path.size();
  EXPECT_FALSE(job.state.Abort.load());
}

// An allocation that fails ends the job with a message instead of a crash. (Address-space
// limits do not mix with the sanitizers' shadow memory: the test is built without them only.)
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TAMZEL_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TAMZEL_SANITIZED 1
#endif
#endif
#ifndef TAMZEL_SANITIZED
TEST(WalkerFaults, ABufferThatCannotBeAllocatedStopsTheJobWithAMessage) {
  Trees t;
  int fd = open((t.in + "big.dng").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 190000000), 0);
  close(fd);
  writeBytes(t.in + "small.dng", dngFrame());
  JobSettings settings = processingSettings();
  JobRecord job{settings};
  PipelineSizes sizes = pipelineSizesForWorkers(1);
  // Room for the job's threads but not for a 190 MB record.
  long pages = 0;
  {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fscanf(f, "%ld", &pages), 1);
    std::fclose(f);
  }
  rlimit saved;
  getrlimit(RLIMIT_AS, &saved);
  rlimit limited = saved;
  limited.rlim_cur = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + 150u * 1048576u;
  ASSERT_EQ(setrlimit(RLIMIT_AS, &limited), 0);
  JobRunReport report = runJobAndWait(job.state, t.in, t.out, &sizes);
  setrlimit(RLIMIT_AS, &saved);
  EXPECT_TRUE(job.state.Abort.load());
  EXPECT_TRUE(job.state.hasFatalError());
  EXPECT_NE(job.state.fatalError().find("memory"), std::string::npos) << job.state.fatalError();
  EXPECT_TRUE(report.poolConsistent);
  EXPECT_EQ(report.recordsInPool, report.recordsCreated);
}
#endif

}  // namespace
}  // namespace tamzel

namespace tamzel {
namespace {

// The worker count a job is given (the command line's --workers) decides W, and Q and N follow
// from it as for any W; 0 leaves it to the hardware rule.
// The output folder mounted onto a folder of the input (a bind mount): no path tells it, yet
// each output written there lands in the input tree, where it could replace an original and
// where the walk meets it again. The job stops before it writes anything, whatever front end
// started it. Run in a child process with a mount namespace of its own.
TEST(ProcessingJob, AnOutputFolderMountedOntoAFolderOfTheInputStopsTheJob) {
  TAMZEL_REQUIRE(::geteuid() == 0, "root, to bind-mount a folder in a mount namespace");
  SampleTree t;
  // An original where the output of sub/c.DNG would land when out/ is in/sub/deeper/.
  makeFolder(t.in + "sub/deeper/sub");
  writeBytes(t.in + "sub/deeper/sub/c.DNG", t.d);
  const std::map<std::string, std::string> before = testing::treeContents(t.in);
  for (const char* bound : {"sub/deeper", "empty"}) {
    SCOPED_TRACE(bound);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // 3: no mount namespace here; 4: the job wrote or did not stop; 0: refused in time.
      if (::unshare(CLONE_NEWNS) != 0 ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount((t.in + bound).c_str(), t.out.c_str(), nullptr, MS_BIND, nullptr) != 0)
        ::_exit(3);
      JobRecord job{processingSettings()};
      runJobAndWait(job.state, t.in, t.out);
      const bool refused = job.state.hasFatalError() &&
                           job.state.fatalError().find("folder of the input") != std::string::npos;
      ::_exit(refused && job.state.FilesProcessed.load() == 0 ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    TAMZEL_REQUIRE(WEXITSTATUS(status) != 3, "a mount namespace of the test's own (unshare)");
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the job did not stop before its first file";
    const std::map<std::string, std::string> after = testing::treeContents(t.in);
    for (const auto& [path, contents] : after) {
      EXPECT_TRUE(before.count(path) != 0 && before.at(path) == contents) << "written: " << path;
    }
    EXPECT_EQ(after.size(), before.size());
  }
}

TEST(JobWorkers, TheGivenCountBuildsThePipeline) {
  for (uint32_t workers : {0u, 1u, 3u}) {
    Trees t;
    writeBytes(t.in + "a.dng", dngFrame());
    JobSettings settings = processingSettings();
    settings.Workers = workers;
    JobRecord job{settings};
    const JobRunReport report = runJobAndWait(job.state, t.in, t.out);
    const PipelineSizes expected = workers == 0
                                       ? computePipelineSizes(std::thread::hardware_concurrency())
                                       : pipelineSizesForWorkers(workers);
    EXPECT_EQ(report.sizes.workers, expected.workers) << workers;
    EXPECT_EQ(report.sizes.poolSize, expected.poolSize) << workers;
    EXPECT_EQ(report.workersStarted, expected.workers) << workers;
    EXPECT_TRUE(exists(t.out + "a.dng")) << workers;
  }
}

}  // namespace
}  // namespace tamzel

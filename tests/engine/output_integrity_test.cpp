// What a processing job promises about its outputs: each file complete or absent and carrying
// its input's mode and time, only regular files count as existing, left-over temporary files
// handled, lists that never name a file that is not there, names a list cannot hold refused,
// folders that cannot be read asked about, and frames proven before they are written.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "engine/report.h"
#include "engine_job_support.h"
#include "integrity/checksum_list.h"

namespace tamzel {
namespace {

using namespace enginetest;

struct timespec modified(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mtim;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

void setTimeAndMode(const std::string& path, long seconds, long nanoseconds, mode_t mode) {
  struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (dirent* e = readdir(dir)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      names.push_back(e->d_name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// Every output file gets its input's modification time (to the nanosecond) and permission
// bits, every output folder its input folder's time; in place a recompressed frame keeps the
// original's time and mode.
TEST(OutputMeta, FilesAndFoldersTakeTheirInputsTimeAndMode) {
  for (bool inPlace : {false, true}) {
    SCOPED_TRACE(inPlace ? "in place" : "mirrored");
    Trees t;
    makeFolder(t.in + "clip");
    writeBytes(t.in + "clip/a.dng", dngFrame(64, 32, testing::SamplePattern::Realistic, 3, 12));
    writeBytes(t.in + "clip/junk.dng", std::vector<uint8_t>(500, 7));
    writeText(t.in + "clip/notes.txt", "notes");
    setTimeAndMode(t.in + "clip/a.dng", 1500000000, 123456789, 0640);
    setTimeAndMode(t.in + "clip/junk.dng", 1400000000, 5, 0600);
    setTimeAndMode(t.in + "clip/notes.txt", 1300000000, 999999999, 0444);
    setTimeAndMode(t.in + "clip", 1200000000, 42, 0750);
    const std::string out = inPlace ? t.in : t.out;
    JobSettings settings = processingSettings();
    JobRecord job{settings};
    job.state.InPlace = inPlace ? 1 : 0;
    runJobAndWait(job.state, t.in, out);
    EXPECT_EQ(totalProblems(job.state), 0u) << issuesOf(job);
    EXPECT_EQ(job.state.DngCompressed.load(), 1u);
    struct Expected {
      const char* name;
      long seconds, nanoseconds;
      mode_t mode;
    } files[] = {{"clip/a.dng", 1500000000, 123456789, 0640},
                 {"clip/junk.dng", 1400000000, 5, 0600},
                 {"clip/notes.txt", 1300000000, 999999999, 0444}};
    for (const Expected& e : files) {
      struct timespec m = modified(out + e.name);
      EXPECT_EQ(m.tv_sec, e.seconds) << e.name;
      EXPECT_EQ(m.tv_nsec, e.nanoseconds) << e.name;
      EXPECT_EQ(modeOf(out + e.name), e.mode) << e.name;
    }
    if (!inPlace) {
      // Set after the folder's list was written into it.
      EXPECT_TRUE(exists(out + "clip/checksum.tz"));
      EXPECT_EQ(modified(out + "clip").tv_sec, 1200000000);
      EXPECT_EQ(modified(out + "clip").tv_nsec, 42);
    }
  }
}

// Only a regular file counts as an existing output. A folder, a FIFO or a dangling link in its
// place is asked about; Skip leaves the frame unwritten and is a problem, never "done"; Retry
// after the user cleared the way writes the frame.
TEST(ExistingOutputs, OnlyARegularFileCountsAsExisting) {
  struct Case {
    const char* what;
    void (*makeObstacle)(const std::string& path);
    int errorCode;
  } cases[] = {
      {"folder", [](const std::string& p) { makeFolder(p); }, EISDIR},
      {"fifo", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }, EEXIST},
      {"dangling link",
       [](const std::string& p) { ASSERT_EQ(symlink("nowhere.dng", p.c_str()), 0); }, EEXIST},
  };
  for (const Case& c : cases) {
    for (PromptAnswer answer : {PromptAnswer::Skip, PromptAnswer::Retry}) {
      SCOPED_TRACE(::testing::Message() << c.what << " answered " << static_cast<int>(answer));
      Trees t;
      const std::vector<uint8_t> frame = dngFrame();
      writeBytes(t.in + "A001_C001_000000.dng", frame);
      c.makeObstacle(t.out + "A001_C001_000000.dng");
      JobSettings settings = processingSettings();
      settings.SkipExisting = 1;  // the default policy: an obstacle must still not count
      JobRecord job{settings};
      PromptAnswerer ui(job.state);
      ui.setScript([&](const ErrorPrompt& p) {
        EXPECT_EQ(p.kind, PromptKind::OpenWrite);
        EXPECT_EQ(p.errorCode, c.errorCode);
        if (answer == PromptAnswer::Retry) removeTree(t.out + "A001_C001_000000.dng");
        return answer;
      });
      runJobAndWait(job.state, t.in, t.out);
      EXPECT_EQ(ui.seen().size(), 1u);
      if (answer == PromptAnswer::Skip) {
        EXPECT_EQ(problemCount(job.state, ProblemKind::SkippedAfterError), 1u);
        EXPECT_EQ(jobEnding(job.state), JobEnding::Incomplete);
        EXPECT_EQ(job.state.FilesSkipped.load(), 0u);
        EXPECT_FALSE(exists(t.out + "checksum.tz"));  // nothing of the folder is true to list
      } else {
        EXPECT_EQ(jobEnding(job.state), JobEnding::Done);
        EXPECT_EQ(readBytes(t.out + "A001_C001_000000.dng"), expectedOutput(frame, false));
      }
    }
  }
}

// Temporary files: those an interrupted job left in the output are removed; met in the input
// they are neither copied nor listed and are named (a normal job never deletes from its
// input); an in-place job removes them from the folder it works in.
TEST(TemporaryFiles, LeftOversAreRemovedFromOutputsAndNamedInInputs) {
  const char* leftOvers[] = {".tamzel-0a1b2c3d.tmp", "A001.dng.tamzel-partial"};
  for (bool inPlace : {false, true}) {
    SCOPED_TRACE(inPlace ? "in place" : "mirrored");
    Trees t;
    writeBytes(t.in + "A001.dng", dngFrame());
    for (const char* name : leftOvers) {
      writeText(t.in + name, "half a frame");
      writeText(t.out + name, "half a frame");
    }
    JobRecord job{processingSettings()};
    job.state.InPlace = inPlace ? 1 : 0;
    const std::string out = inPlace ? t.in : t.out;
    runJobAndWait(job.state, t.in, out);
    const std::string report = job.state.ReportWritten.substr(out.size());
    EXPECT_EQ(report.rfind("tamzel-report-", 0), 0u) << job.state.ReportWritten;
    EXPECT_EQ(namesIn(out), (std::vector<std::string>{"A001.dng", "checksum.tz", report}));
    EXPECT_EQ(readList(out).size(), 1u);
    if (inPlace) {
      EXPECT_EQ(totalProblems(job.state), 0u) << issuesOf(job);
    } else {
      EXPECT_EQ(problemCount(job.state, ProblemKind::TemporaryInInput), 2u);
      for (const char* name : leftOvers) {
        EXPECT_TRUE(exists(t.in + name)) << name;
        EXPECT_NE(issuesOf(job).find(t.in + name), std::string::npos) << issuesOf(job);
      }
    }
  }
}

// A name holding a line break cannot be written in the list's line format: the file is still
// processed, its name is refused with a problem, and the rest of the folder's list stays
// readable.
TEST(ChecksumLists, NamesWithLineBreaksAreRefusedNotWrittenBroken) {
  Trees t;
  writeText(t.in + "one\nline.txt", "a");
  writeText(t.in + "trailing\r", "b");
  writeText(t.in + "plain.txt", "c");
  JobRecord job{processingSettings()};
  runJobAndWait(job.state, t.in, t.out);
  EXPECT_EQ(readText(t.out + "one\nline.txt"), "a");
  EXPECT_EQ(readText(t.out + "trailing\r"), "b");
  const std::string text = readText(t.out + "checksum.tz");
  ParsedChecksumList parsed = parseChecksumList(text.data(), text.size());
  EXPECT_EQ(parsed.defect, ListDefect::None);
  ASSERT_EQ(parsed.entries.size(), 1u);
  EXPECT_EQ(parsed.entries[0].name, "plain.txt");
  EXPECT_EQ(problemCount(job.state, ProblemKind::NameNotListable), 2u);
  EXPECT_EQ(jobEnding(job.state), JobEnding::Problems);
}

// Lists are sorted by name, and a rerun that adds a file keeps every earlier entry.
TEST(ChecksumLists, IncrementalRunKeepsEarlierEntriesSorted) {
  Trees t;
  writeText(t.in + "b.txt", "b");
  writeText(t.in + "a.txt", "a");
  JobSettings settings = processingSettings();
  settings.SkipExisting = 1;
  {
    JobRecord job{settings};
    runJobAndWait(job.state, t.in, t.out);
  }
  writeText(t.in + "c.txt", "c");
  JobRecord job{settings};
  runJobAndWait(job.state, t.in, t.out);
  EXPECT_EQ(job.state.FilesSkipped.load(), 2u);
  EXPECT_EQ(totalProblems(job.state), 0u) << issuesOf(job);
  const std::string text = readText(t.out + "checksum.tz");
  ParsedChecksumList parsed = parseChecksumList(text.data(), text.size());
  ASSERT_EQ(parsed.entries.size(), 3u);
  EXPECT_EQ(parsed.entries[0].name, "a.txt");
  EXPECT_EQ(parsed.entries[1].name, "b.txt");
  EXPECT_EQ(parsed.entries[2].name, "c.txt");
}

// A job without --checksums that replaces files under an existing list keeps that list true.
TEST(ChecksumLists, AnExistingListIsKeptTrueWithoutBeingAsked) {
  Trees t;
  writeText(t.in + "a.txt", "new");
  writeText(t.out + "a.txt", "old");
  writeText(t.out + "checksum.tz", "00000000\ta.txt\n");
  JobSettings settings = processingSettings();
  settings.GenerateChecks = 0;
  settings.SkipExisting = 0;
  JobRecord job{settings};
  runJobAndWait(job.state, t.in, t.out);
  EXPECT_EQ(readList(t.out),
            (std::map<std::string, uint32_t>{{"a.txt", crcOf(readBytes(t.out + "a.txt"))}}));
}

// An existing list is never trusted blindly, nor left saying what it cannot vouch for. In place,
// a file unlike its entry is a checksum error: it is left as it is (a frame is not recompressed)
// and keeps its entry, so that the job never lists damage as sound and every later verification
// still names it. A name listed twice with different checksums, or an entry for one of the
// program's own files (the list itself, a report), makes the list damaged: those entries go, the
// files are checked again against their inputs, and the list written verifies clean. Entries
// that hold, and the same entry twice, are merged without a word.
TEST(ChecksumLists, AnExistingListIsNeverTrustedBlindly) {
  const std::vector<uint8_t> frame = dngFrame(64, 32, testing::SamplePattern::Realistic, 7, 12);
  const std::vector<uint8_t> recompressed = expectedOutput(frame, false);
  ASSERT_NE(recompressed, frame);
  const std::string notes = "notes";
  const uint32_t notesCrc = Crc32c(0, notes.data(), notes.size());
  const uint32_t frameCrc = crcOf(frame), outputCrc = crcOf(recompressed);
  auto hex = [](uint32_t v) {
    char text[9];
    std::snprintf(text, sizeof text, "%08X", v);
    return std::string(text);
  };
  struct Case {
    const char* what;
    bool inPlace;
    std::string list;    // found in the folder the job writes ("link:" first: a link to it)
    bool notesInOutput;  // out of place: notes.txt is in the output already
    std::vector<std::pair<ProblemKind, uint32_t>> problems;
    std::vector<std::string> issues;
    std::map<std::string, uint32_t> listAfter;
    bool frameReplaced;  // f.dng written recompressed (in place: replaced)
  } cases[] = {
      {"in place, entries that hold",
       true,
       hex(frameCrc) + "\tf.dng\n" + hex(notesCrc) + "\tnotes.txt\n",
       false,
       {},
       {},
       {{"f.dng", outputCrc}, {"notes.txt", notesCrc}},
       true},
      {"in place, a frame and a file unlike their entries",
       true,
       "00000001\tf.dng\n00000002\tnotes.txt\n",
       false,
       {{ProblemKind::ChecksumError, 2}},
       {"Checksum error: {D}f.dng (listed 00000001, file has " + hex(frameCrc) +
            "); left as it is, with its entry",
        "Checksum error: {D}notes.txt (listed 00000002, file has " + hex(notesCrc) +
            "); left as it is, with its entry"},
       {{"f.dng", 1}, {"notes.txt", 2}},
       false},
      {"in place, a frame listed twice with different checksums",
       true,
       hex(frameCrc) + "\tf.dng\n00000001\tf.dng\n" + hex(notesCrc) + "\tnotes.txt\n",
       false,
       {{ProblemKind::ListDamaged, 1}},
       {"Checksum list {D}checksum.tz names f.dng twice with different checksums; those entries "
        "were dropped"},
       {{"f.dng", outputCrc}, {"notes.txt", notesCrc}},
       true},
      {"kept file listed twice with different checksums, the right one first",
       false,
       hex(notesCrc) + "\tnotes.txt\n00000002\tnotes.txt\n",
       true,
       {{ProblemKind::ListDamaged, 1}},
       {"Checksum list {D}checksum.tz names notes.txt twice with different checksums; those "
        "entries were dropped"},
       {{"f.dng", outputCrc}, {"notes.txt", notesCrc}},
       true},
      {"kept file listed twice with different checksums, the right one last",
       false,
       "00000002\tnotes.txt\n" + hex(notesCrc) + "\tnotes.txt\n",
       true,
       {{ProblemKind::ListDamaged, 1}},
       {"Checksum list {D}checksum.tz names notes.txt twice with different checksums; those "
        "entries were dropped"},
       {{"f.dng", outputCrc}, {"notes.txt", notesCrc}},
       true},
      {"the same entry twice",
       false,
       hex(notesCrc) + "\tnotes.txt\n" + hex(notesCrc) + "\tnotes.txt\n",
       true,
       {},
       {},
       {{"f.dng", outputCrc}, {"notes.txt", notesCrc}},
       true},
      // Never a list the program wrote: one it would not write over in place of a file either.
      {"in place, the list is a link to another",
       true,
       "link:00000001\tf.dng\n00000002\tnotes.txt\n",
       false,
       {{ProblemKind::ListDamaged, 1}},
       {"Checksum list {D}checksum.tz is not a file (a link, a folder or a device); it was not "
        "read"},
       {{"f.dng", outputCrc}, {"notes.txt", notesCrc}},
       true},
      {"entries for the program's own files",
       false,
       "00000000\tchecksum.tz\n" + hex(notesCrc) + "\tnotes.txt\n00000000\ttamzel-report-1.csv\n",
       true,
       {{ProblemKind::ListDamaged, 2}},
       {"Checksum list {D}checksum.tz names the program's own file checksum.tz; the entry was "
        "dropped",
        "Checksum list {D}checksum.tz names the program's own file tamzel-report-1.csv; the "
        "entry was dropped"},
       {{"f.dng", outputCrc}, {"notes.txt", notesCrc}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Trees t;
    writeBytes(t.in + "f.dng", frame);
    writeText(t.in + "notes.txt", notes);
    const std::string folder = c.inPlace ? t.in : t.out;
    if (c.notesInOutput) writeText(t.out + "notes.txt", notes);
    writeText(t.out + "tamzel-report-1.csv", "a report");
    if (c.list.rfind("link:", 0) == 0) {
      writeText(t.base / "elsewhere.tz", c.list.substr(5));
      ASSERT_EQ(symlink((t.base / "elsewhere.tz").c_str(), (folder + "checksum.tz").c_str()), 0);
    } else {
      writeText(folder + "checksum.tz", c.list);
    }
    JobSettings settings = processingSettings();
    settings.SkipExisting = c.inPlace ? 0 : 1;
    // The dry run names the same files unlike their entries.
    std::vector<std::string> planned, unlike;
    for (const ReportRow& row : planJob(t.in, folder, settings, c.inPlace)) {
      if (row.action == ReportAction::ChecksumError) planned.push_back(row.path);
    }
    for (const auto& [kind, count] : c.problems) {
      if (kind == ProblemKind::ChecksumError) unlike = {"f.dng", "notes.txt"};
    }
    EXPECT_EQ(planned, unlike);
    JobRecord job{settings};
    job.state.InPlace = c.inPlace ? 1 : 0;
    job.state.WriteReport = 0;
    runJobAndWait(job.state, t.in, folder);
    // The walker and the workers report side by side: the lines in any order.
    std::vector<std::string> expected, issues;
    for (std::string line : c.issues) {
      for (std::size_t at; (at = line.find("{D}")) != std::string::npos;)
        line.replace(at, 3, folder);
      expected.push_back(line);
    }
    std::istringstream text(issuesOf(job));
    for (std::string line; std::getline(text, line);) {
      if (!line.empty()) issues.push_back(line);
    }
    std::sort(expected.begin(), expected.end());
    std::sort(issues.begin(), issues.end());
    EXPECT_EQ(issues, expected);
    uint32_t total = 0;
    for (const auto& [kind, count] : c.problems) {
      EXPECT_EQ(problemCount(job.state, kind), count) << static_cast<int>(kind);
      total += count;
    }
    EXPECT_EQ(totalProblems(job.state), total);
    EXPECT_EQ(readList(folder), c.listAfter);
    EXPECT_EQ(readBytes(folder + "f.dng"), c.frameReplaced ? recompressed : frame);
    EXPECT_EQ(readText(folder + "notes.txt"), notes);
    // The list written verifies clean whenever the files are what it names.
    if (c.problems.empty() || !c.inPlace) {
      JobSettings verifySettings;
      verifySettings.Recurse = 1;
      JobRecord check{verifySettings, true};
      runJobAndWait(check.state, folder, nullptr);
      EXPECT_EQ(jobEnding(check.state), JobEnding::Done) << issuesOf(check);
    }
  }
}

// Names the list format cannot hold are refused, each with its own reason.
TEST(ChecksumLists, RefusedNamesAreNamedWithTheirReason) {
  Trees t;
  writeText(t.in + "one\nline.txt", "a");
  writeText(t.in + "\tleading tab.txt", "b");
  writeText(t.in + "plain.txt", "c");
  JobRecord job{processingSettings()};
  job.state.WriteReport = 0;
  runJobAndWait(job.state, t.in, t.out);
  EXPECT_EQ(issuesOf(job),
            "\nNot listed: the name begins with a TAB, which the checksum list cannot hold: " +
                t.out + "\tleading tab.txt" +
                "\nNot listed: the name holds a line break, which the checksum list cannot hold: " +
                t.out + "one\\nline.txt");
  EXPECT_EQ(problemCount(job.state, ProblemKind::NameNotListable), 2u);
}

// A folder of the input named like one of the program's files (the list, in any letter case, a
// report, a temporary file) cannot stand beside them in the output: it is left out and named,
// never dropped without a word; the dry run says the same. The program's own folder ("ascmhl",
// the input's history) is not footage and is passed over.
TEST(OwnNames, InputFoldersNamedLikeTheProgramsFilesAreLeftOutAsProblems) {
  Trees t;
  const char* named[] = {"CHECKSUM.TZ", "checksum.tz", "tamzel-report-1.csv"};
  for (const char* name : named) {
    makeFolder(t.in + name);
    writeText(t.in + name + "/clip.txt", "footage");
  }
  makeFolder(t.in + "ascmhl");
  writeText(t.in + "plain.txt", "c");
  JobSettings settings = processingSettings();
  const std::vector<ReportRow> plan = planJob(t.in, t.out, settings, false);
  JobRecord job{settings};
  job.state.WriteReport = 0;
  runJobAndWait(job.state, t.in, t.out);
  std::string expected;
  for (const char* name : named) {
    expected += "\nFolder left out (its name is one the program keeps for its own files): " + t.in +
                name + "/";
  }
  EXPECT_EQ(issuesOf(job), expected);
  EXPECT_EQ(problemCount(job.state, ProblemKind::FolderSkipped), 3u);
  EXPECT_EQ(jobEnding(job.state), JobEnding::Incomplete);
  std::vector<std::string> planned;
  for (const ReportRow& row : plan) {
    if (row.action == ReportAction::Failed) planned.push_back(row.path + " " + row.reason);
  }
  EXPECT_EQ(planned,
            (std::vector<std::string>{"CHECKSUM.TZ/ named like the program's own files",
                                      "checksum.tz/ named like the program's own files",
                                      "tamzel-report-1.csv/ named like the program's own files"}));
}

// Files whose names only resemble the program's are the user's: copied, listed and verified
// like any other, never left out without a word.
TEST(OwnNames, FilesNamedLikeNoFileTheProgramWritesAreCopiedAndListed) {
  Trees t;
  const char* names[] = {"tamzel-shard-notes.txt", "tamzel-shard-1", "tamzel-report.txt",
                         "ascmhl.txt"};
  for (const char* name : names) writeText(t.in + name, name);
  JobSettings settings = processingSettings();
  settings.VerificationPass = 1;
  JobRecord job{settings};
  runJobAndWait(job.state, t.in, t.out);
  std::map<std::string, uint32_t> listed;
  for (const char* name : names) {
    EXPECT_TRUE(exists(t.out + name)) << name;
    listed[name] = Crc32c(0, reinterpret_cast<const uint8_t*>(name), std::strlen(name));
  }
  EXPECT_EQ(readList(t.out), listed);
  EXPECT_EQ(issuesOf(job), "");
  EXPECT_EQ(jobEnding(job.state), JobEnding::Done);
}

// A folder that cannot be read is asked about like any file-system error; Skip leaves it out
// as a problem, never as an empty folder that went well.
TEST(UnreadableFolders, AreAskedAboutAndSkippingIsAProblem) {
  for (PromptAnswer answer : {PromptAnswer::Skip, PromptAnswer::Abort}) {
    Trees t;
    const std::string notAFolder = "/proc/self/mem/";  // opendir fails (ENOTDIR)
    JobRecord job{processingSettings()};
    PromptAnswerer ui(job.state);
    ui.answerAlways(answer);
    runJobAndWait(job.state, notAFolder, t.out);
    std::vector<SeenPrompt> seen = ui.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].kind, PromptKind::OpenRead);
    EXPECT_EQ(seen[0].path, notAFolder);
    EXPECT_EQ(seen[0].errorCode, ENOTDIR);
    EXPECT_EQ(jobEnding(job.state), JobEnding::Incomplete);
    if (answer == PromptAnswer::Skip) {
      EXPECT_EQ(problemCount(job.state, ProblemKind::FolderSkipped), 1u);
      EXPECT_NE(issuesOf(job).find(notAFolder), std::string::npos);
    }
  }
}

// Every path in a tree, relative to it, links not followed.
std::vector<std::string> treeNames(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
    names.push_back(e.path().lexically_relative(folder).string());
  std::sort(names.begin(), names.end());
  return names;
}

// An output folder that turns out to be a folder of the input tree (the input lies inside the
// output and has a subfolder of its own name, or an output subfolder is a link into the input)
// is never written into: its originals would be replaced by other files' outputs. It is left
// out as a problem naming it; the input is unchanged and the other folders are done.
TEST(OutputInsideInput, AnOutputFolderThatIsAnInputFolderIsNeverWrittenInto) {
  struct Case {
    const char* name;
    const char* input;     // below the base folder
    const char* output;    // below the base folder
    const char* link;      // an output subfolder made a link, or nullptr
    const char* linkedTo;  // what it links to
    const char* leftOut;   // the output folder left out, below the base folder
  };
  const Case cases[] = {
      {"the input inside the output, a subfolder of its name", "out/in/", "out/", nullptr, nullptr,
       "out/in/"},
      {"an output subfolder linked to its own input folder", "in/", "out/", "out/A", "../in/A",
       "out/A/"},
      {"an output subfolder linked to another input folder", "in/", "out/", "out/A", "../in/B",
       "out/A/"},
  };
  const std::vector<uint8_t> frameA = dngFrame(64, 32, testing::SamplePattern::Gradient, 1);
  const std::vector<uint8_t> frameB = dngFrame(64, 32, testing::SamplePattern::Noise, 2);
  for (bool overwrite : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (overwrite ? ", overwriting" : ""));
      TempTree base;
      const std::string in = base / c.input;
      const std::string out = base / c.output;
      makeFolder(base / "in/");
      makeFolder(base / "out/");
      makeFolder(in);
      // Files of the same names with other contents in the input's folders.
      const bool nested = c.link == nullptr;
      const std::string a = nested ? in + "in/" : in + "A/";
      makeFolder(a);
      makeFolder(in + "B/");
      writeBytes(a + "f.dng", frameA);
      writeText(a + "notes.txt", "notes of A");
      writeBytes(in + (nested ? "f.dng" : "B/f.dng"), frameB);
      writeText(in + (nested ? "notes.txt" : "B/notes.txt"), "notes of B");
      writeBytes(in + "C.dng", frameA);
      if (c.link != nullptr) {
        ASSERT_EQ(symlink(c.linkedTo, (base / c.link).c_str()), 0);
      }
      const std::map<std::string, std::vector<uint8_t>> before = {
          {a + "f.dng", frameA},
          {in + (nested ? "f.dng" : "B/f.dng"), frameB},
          {in + "C.dng", frameA}};
      const std::vector<std::string> inputNames = treeNames(in);

      JobSettings settings = processingSettings();
      settings.SkipExisting = overwrite ? 0 : 1;
      // A dry run says so too.
      const std::string leftOutInput = nested ? "in/" : "A/";
      bool planned = false;
      for (const ReportRow& row : planJob(in, out, settings, false)) {
        if (row.path == leftOutInput) {
          planned = row.action == ReportAction::Failed;
        } else {
          EXPECT_NE(row.path.rfind(leftOutInput, 0), 0u) << row.path;  // none of its files
        }
      }
      EXPECT_TRUE(planned);
      JobRecord job{settings};
      PromptAnswerer ui(job.state);
      ui.answerAlways(PromptAnswer::Skip);
      JobRunReport report = runJobAndWait(job.state, in, out);
      expectPoolWhole(report);

      for (const auto& [path, bytes] : before) EXPECT_EQ(readBytes(path), bytes) << path;
      EXPECT_EQ(readText(a + "notes.txt"), "notes of A");
      EXPECT_EQ(readText(in + (nested ? "notes.txt" : "B/notes.txt")), "notes of B");
      EXPECT_EQ(treeNames(in), inputNames);
      EXPECT_EQ(readBytes(out + "C.dng"), expectedOutput(frameA, false));
      EXPECT_EQ(problemCount(job.state, ProblemKind::FolderSkipped), 1u);
      EXPECT_NE(
          issuesOf(job).find("Folder left out, it is a folder of the input: " + (base / c.leftOut)),
          std::string::npos)
          << issuesOf(job);
      EXPECT_EQ(jobEnding(job.state), JobEnding::Incomplete);
    }
  }
}

// The self-check catches an encoder output that does not decode to its input, at every bit
// depth: the frame is written unchanged (in place: left as it is), listed with the checksum
// of what is on disk, and named as an internal error.
void flipAByteInTheMiddle(uint8_t* output, std::size_t length) {
  output[length / 2] ^= 0x10;
}

TEST(SelfCheck, ACorruptedEncoderOutputNeverReachesTheDisk) {
  for (uint16_t bits : {8, 10, 12, 14, 16}) {
    for (bool inPlace : {false, true}) {
      SCOPED_TRACE(::testing::Message() << bits << " bits" << (inPlace ? ", in place" : ""));
      Trees t;
      const std::vector<uint8_t> frame =
          dngFrame(128, 64, testing::SamplePattern::Realistic, bits, bits);
      writeBytes(t.in + "f.dng", frame);
      const bool recompressible = expectedOutput(frame, false) != frame;
      JobSettings settings = processingSettings();
      JobRecord job{settings};
      job.state.InPlace = inPlace ? 1 : 0;
      const std::string out = inPlace ? t.in : t.out;
      setRecompressOutputHookForTesting(flipAByteInTheMiddle);
      runJobAndWait(job.state, t.in, out);
      setRecompressOutputHookForTesting(nullptr);
      EXPECT_EQ(readBytes(out + "f.dng"), frame);
      if (!recompressible) continue;  // passed through anyway: nothing to catch
      EXPECT_EQ(problemCount(job.state, ProblemKind::SelfCheckFailed), 1u);
      EXPECT_EQ(job.state.DngCompressed.load(), 0u);
      EXPECT_NE(issuesOf(job).find(out + "f.dng"), std::string::npos);
      EXPECT_EQ(readList(out), (std::map<std::string, uint32_t>{{"f.dng", crcOf(frame)}}));
      EXPECT_EQ(jobEnding(job.state), JobEnding::Problems);
    }
  }
}

}  // namespace
}  // namespace tamzel

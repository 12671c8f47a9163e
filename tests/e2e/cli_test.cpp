// The tamzel-cli binary as a user meets it: usage errors, help and version, files that cannot
// be read or written, replacing a file in place, and what inspect prints.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "support/decoders.h"
#include "support/dng_writer.h"
#include "support/e2e_helpers.h"

namespace tamzel::testing {
namespace {

// Collects the names in a folder except "." and "..", sorted so that tests can compare them with a
// fixed vector. A folder that cannot be opened gives an empty list.
std::vector<std::string> folderEntries(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* d = opendir(path.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// True when stat succeeds. stat follows links, so a dangling link counts as absent.
bool exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// A small recompressible frame on disk.
struct Frame {
  TempDir dir;
  FixtureOptions options;
  std::vector<uint16_t> samples;
  std::vector<uint8_t> bytes;
  std::string path;

  // Builds a 720 x 64 frame of 12-bit realistic samples with seed 2 and writes it as frame.dng.
  // The bytes stay in memory so that tests can compare the CLI's output with recompressBytes on
  // the same input.
  Frame() {
    options.width = 720;  // three tile columns
    options.height = 64;
    options.bitsPerSample = 12;
    samples = makeSamples(options.width, options.height, 12, SamplePattern::Realistic, 2);
    bytes = writeFixtureDng(options, samples);
    path = dir.file("frame.dng");
    writeFile(path, bytes);
  }
};

// --- Usage ----------------------------------------------------------------------------------

TEST(CliUsage, BadCommandLinesExitWith64AndSayWhy) {
  struct Case {
    std::vector<std::string> args;
    const char* message;  // expected in stderr
  };
  // Each command line is missing, has too many or names something unknown; every one must exit 64
  // and name the problem on stderr.
  const Case cases[] = {
      {{}, "usage: tamzel-cli"},
      {{"frobnicate"}, "unknown command 'frobnicate'"},
      {{"--frobnicate"}, "unknown option '--frobnicate'"},
      {{"recompress"}, "missing argument"},
      {{"recompress", "a.dng"}, "missing argument"},
      {{"recompress", "a.dng", "b.dng", "c.dng"}, "unexpected argument 'c.dng'"},
      {{"recompress", "a.dng", "b.dng", "--fast"}, "unknown option '--fast'"},
      {{"inspect"}, "missing argument"},
      {{"inspect", "a.dng", "--premiere"}, "unknown option '--premiere'"},
  };
  for (const Case& c : cases) {
    // A case with no arguments has no args[0], so it gets its own label.
    SCOPED_TRACE(c.args.empty() ? std::string("(no arguments)") : c.args[0]);
    ProcessResult r = runCli(c.args);
    // If the binary could not be started, every later check would fail for an unrelated reason, so
    // the test stops here.
    ASSERT_TRUE(r.started) << r.err;
    EXPECT_EQ(r.exitStatus, 64);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // Usage errors go only to stderr; stdout stays empty.
    EXPECT_EQ(r.out, "");
  }
}

TEST(CliUsage, HelpListsEveryCommandAndTheExitCodes) {
  // The three spellings of help must print the same full listing and exit 0.
  for (const char* flag : {"--help", "-h", "help"}) {
    ProcessResult r = runCli({flag});
    EXPECT_EQ(r.exitStatus, 0) << flag;
    // The two spaces after 75 stop a 75 inside other text, such as 1750, from counting as the
    // exit-code entry.
    for (const char* text : {"recompress IN.dng OUT.dng [--premiere]", "inspect FILE.dng",
                             "Exit codes:", "64", "75  ", "--version"}) {
      EXPECT_NE(r.out.find(text), std::string::npos) << flag << " lacks " << text;
    }
  }
  // Help for a single command starts with that command's own usage line and names its option.
  ProcessResult command = runCli({"recompress", "--help"});
  EXPECT_EQ(command.exitStatus, 0);
  EXPECT_NE(command.out.find("usage: tamzel-cli recompress IN.dng OUT.dng [--premiere]"),
            std::string::npos)
      << command.out;
  EXPECT_NE(command.out.find("--premiere"), std::string::npos);
}

// Help is wrapped at word boundaries, never cut: the command listing and every command's usage
// lines fit 80 columns, its option descriptions 100, and each one-line summary is there whole.
TEST(CliUsage, HelpLinesAreWrappedNeverCut) {
  // Turns every run of spaces and line feeds into one space and drops leading ones, so a wrapped
  // summary still matches as one string. For example, "a\n   b" becomes "a b". Wrapping cannot
  // break a match, but a summary cut short still fails.
  const auto collapsed = [](const std::string& text) {
    std::string out;
    for (char c : text) {
      if (c == ' ' || c == '\n') {
        if (!out.empty() && out.back() != ' ') out += ' ';
      } else {
        out += c;
      }
    }
    return out;
  };
  ProcessResult help = runCli({"--help"});
  ASSERT_EQ(help.exitStatus, 0);
  std::istringstream lines(help.out);
  // size() counts bytes, so a line with multi-byte characters must be shorter than 80 visible
  // columns.
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
  const std::string listing = collapsed(help.out);
  // The exit-code entries such as "66 INPUT" match only in the collapsed text, because their
  // columns may be padded or wrapped in the raw output.
  for (const char* summary :
       {"recompress one DNG file losslessly, or copy it unchanged when it cannot be recompressed",
        "compress INPUT OUTPUT [--no-recurse]", "[--json] [--dry-run] [--quiet]",
        "verify FOLDER [--no-recurse]", "64 usage error", "66 INPUT", "73 OUTPUT"}) {
    EXPECT_NE(listing.find(summary), std::string::npos) << summary << "\n" << help.out;
  }
  for (const char* command : {"recompress", "inspect", "compress", "verify", "restore"}) {
    SCOPED_TRACE(command);
    ProcessResult r = runCli({command, "--help"});
    ASSERT_EQ(r.exitStatus, 0);
    std::istringstream text(r.out);
    for (std::string line; std::getline(text, line);) {
      // Usage lines are those starting "usage: " and their continuations, which begin with nine
      // spaces and "["; they must fit 80 columns. Other lines, the option descriptions, may reach
      // 100.
      const bool usage = line.rfind("usage: ", 0) == 0 || line.rfind("         [", 0) == 0;
      EXPECT_LE(line.size(), usage ? 80u : 100u) << line;
    }
    // rfind(x, 0) == 0 is a starts-with test: the command's help must open with its usage line.
    EXPECT_EQ(r.out.rfind(std::string("usage: tamzel-cli ") + command, 0), 0u) << r.out;
  }
}

TEST(CliUsage, VersionIsTheProjectVersion) {
  ProcessResult r = runCli({"--version"});
  EXPECT_EQ(r.exitStatus, 0);
  // TAMZEL_VERSION is a string macro joined at compile time, so the output must be exactly this
  // one line.
  EXPECT_EQ(r.out, "tamzel-cli " TAMZEL_VERSION "\n");
}

// --- Files that cannot be read or written ------------------------------------------------------

TEST(CliFiles, UnreadableInputExitsWith1AndWritesNothing) {
  TempDir dir;
  const std::string out = dir.file("out.dng");
  struct Case {
    std::string input;
    const char* reason;
  };
  // Pseudo files stand in for a file cut short (size 4096, less to read) and one extended (size 0,
  // bytes to read) while it is read.
  const char* shorter = "/sys/kernel/mm/transparent_hugepage/enabled";
  const char* longer = "/proc/self/status";
  struct stat st {};
  // The two cut-short and extended cases depend on these sizes, so they are checked before any
  // case runs.
  TAMZEL_REQUIRE(stat(shorter, &st) == 0 && st.st_size == 4096,
                 "a pseudo file shorter than its size (" + std::string(shorter) + ")");
  TAMZEL_REQUIRE(stat(longer, &st) == 0 && st.st_size == 0,
                 "a pseudo file longer than its size (" + std::string(longer) + ")");
  // A missing file, a folder, and the two pseudo files whose read length differs from their stat
  // size.
  const Case cases[] = {
      {dir.file("missing.dng"), "No such file or directory"},
      {dir.path(), "Is a directory"},
      {shorter, "changed size while it was read"},
      {longer, "changed size while it was read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // Both commands read the input the same way. recompress also gets an output path that must
    // never come into being.
    for (const char* command : {"recompress", "inspect"}) {
      std::vector<std::string> args = {command, c.input};
      if (std::string(command) == "recompress") args.push_back(out);
      ProcessResult r = runCli(args);
      EXPECT_EQ(r.exitStatus, 1) << command;
      EXPECT_NE(r.err.find(c.input), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
      // No output file is created when the input could not be read.
      EXPECT_FALSE(exists(out));
    }
  }
}

TEST(CliFiles, UnwritableOutputExitsWith1) {
  Frame frame;
  struct Case {
    std::string output;
    const char* reason;
  };
  // A missing parent folder, a folder in the output's place, and /dev/full, where every write
  // fails with ENOSPC.
  const Case cases[] = {
      {frame.dir.file("no-such-folder/out.dng"), "No such file or directory"},
      {frame.dir.path(), "Is a directory"},
      {"/dev/full", "No space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    ProcessResult r = runCli({"recompress", frame.path, c.output});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_NE(r.err.find(c.output), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    // After a failed write, no success line is printed.
    EXPECT_EQ(r.out, "") << "no success line after a failed write";
  }
  // A file that is passed through unchanged meets the same checks on its copy.
  TempDir other;
  // 1000 bytes of 0x5A are no DNG, so recompress takes the copy-unchanged path; that path must
  // report the write failure too.
  writeFile(other.file("garbage.dng"), std::vector<uint8_t>(1000, 0x5A));
  ProcessResult r = runCli({"recompress", other.file("garbage.dng"), "/dev/full"});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
  // Nothing but the input is left in the folder: no temporary files.
  EXPECT_EQ(folderEntries(frame.dir.path()), std::vector<std::string>{"frame.dng"});
}

TEST(CliFiles, AWriteThatFailsHalfwayLeavesTheOldOutputIntact) {
  Frame frame;
  const std::string out = frame.dir.file("out.dng");
  // 100 bytes of 7: any write reaching out.dng would change it, so the comparison below proves it
  // was left alone.
  const std::vector<uint8_t> old(100, 7);
  writeFile(out, old);
  // The shell limits the size of files the program may write to 8 KiB and ignores SIGXFSZ, so
  // the write past the limit fails with EFBIG instead of killing the program.
  ProcessResult r = runProcess({"sh", "-c", "trap '' XFSZ; ulimit -f 16; exec \"$0\" \"$@\"",
                                cliPath(), "recompress", frame.path, out});
  // Inside sh -c, the word after the script becomes $0, so exec runs cliPath() with recompress and
  // its two paths as "$@".
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
  // The message names the output path and the system's text for EFBIG.
  EXPECT_NE(r.err.find("cannot write " + out + ": File too large"), std::string::npos) << r.err;
  EXPECT_EQ(readFile(out), old) << "a failed write must not touch the existing output";
  // The temporary that received the partial write is gone, leaving only the input and the old
  // output.
  EXPECT_EQ(folderEntries(frame.dir.path()), (std::vector<std::string>{"frame.dng", "out.dng"}))
      << "the temporary file must be removed";
}

TEST(CliFiles, ExistingOutputIsReplacedWholeWithoutLeftovers) {
  Frame frame;
  const std::string out = frame.dir.file("out.dng");
  // 5,000,000 bytes is longer than the new output, so a file only overwritten from the start would
  // keep a tail and fail the byte comparison.
  writeFile(out, std::vector<uint8_t>(5000000, 1));  // longer than the new file
  // A mode other than the default shows that the replaced file takes the old file's permissions.
  chmod(out.c_str(), 0640);
  ProcessResult r = runCli({"recompress", frame.path, out});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  // The CLI's output must equal the library's recompression of the same bytes.
  EXPECT_EQ(readFile(out), recompressBytes(frame.bytes, false).bytes);
  struct stat st {};
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "the replaced file keeps its permissions";
  EXPECT_EQ(folderEntries(frame.dir.path()), (std::vector<std::string>{"frame.dng", "out.dng"}));
}

TEST(CliFiles, RecompressingAFileOntoItselfReplacesItOnceThenLeavesItAlone) {
  Frame frame;
  // The same file under another spelling of its path.
  const std::string samePath = frame.dir.path() + "/./frame.dng";
  ProcessResult first = runCli({"recompress", frame.path, samePath});
  ASSERT_EQ(first.exitStatus, 0) << first.err;
  // The first run recompresses the frame and replaces the file in place.
  ASSERT_NE(first.out.find(": recompressed "), std::string::npos) << first.out;
  const std::vector<uint8_t> once = readFile(frame.path);
  EXPECT_EQ(once, recompressBytes(frame.bytes, false).bytes);
  expectSameRawSamples(frame.path, frame.path, frame.samples, frame.options.width,
                       frame.options.height, {true, true});

  // The inode and modification time are recorded before the second run, which gets an already
  // recompressed file.
  struct stat before {};
  ASSERT_EQ(stat(frame.path.c_str(), &before), 0);
  ProcessResult second = runCli({"recompress", frame.path, frame.path});
  ASSERT_EQ(second.exitStatus, 0) << second.err;
  EXPECT_NE(second.out.find(": passed through unchanged: "), std::string::npos) << second.out;
  struct stat after {};
  ASSERT_EQ(stat(frame.path.c_str(), &after), 0);
  // An unchanged inode and a modification time equal to the nanosecond show that nothing was
  // written, not even a temporary renamed over the file.
  EXPECT_EQ(after.st_ino, before.st_ino) << "a file passed through in place is not rewritten";
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(readFile(frame.path), once);
  // No temporary is left beside the file after either run.
  EXPECT_EQ(folderEntries(frame.dir.path()), std::vector<std::string>{"frame.dng"});
}

// --- inspect ----------------------------------------------------------------------------------

TEST(CliInspect, DescribesTreeRawImageGridsAndVerdict) {
  // A big-endian frame whose raw image sits in a SubIFD, with one preview SubIFD. FixtureLayout
  // receives the offsets the writer chose, which the expected lines quote.
  FixtureOptions options;
  options.width = 1280;
  options.height = 720;
  options.bitsPerSample = 12;
  options.bigEndian = true;
  options.rawInSubIfd = true;
  options.previewSubIfds = 1;
  TempDir dir;
  FixtureLayout layout;
  const auto samples = makeSamples(options.width, options.height, 12, SamplePattern::Gradient);
  writeFile(dir.file("x.dng"), writeFixtureDng(options, samples, layout));
  ProcessResult r = runCli({"inspect", dir.file("x.dng")});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  // Three IFDs: IFD0, the raw SubIFD and the preview. IFD0 sits at offset 8, right after the TIFF
  // header. The grid is 1280 / 256 = 5 columns by 720 / 240 = 3 rows; with --premiere, one row of
  // tiles takes the full 720-row height.
  const std::string lines[] = {
      "Byte order: big-endian (MM)",
      "IFDs: 3",
      "IFD 0 at offset 8: NewSubfileType 1",
      "IFD 1 at offset " + std::to_string(layout.rawIfdOffset) + ": NewSubfileType 0",
      "main image, raw image",
      "Raw image: IFD 1 (a SubIFD behind IFD0)",
      "width 1280, height 720, 12 bits per sample",
      "compression 1, photometric interpretation 32803, samples per pixel 1",
      "first strip at offset " + std::to_string(layout.firstStripOffset) + ", " +
          std::to_string(layout.stripBytes) + " strip bytes",
      "Tile grid: 5 x 3 tiles of 256 x 240",
      "Tile grid with --premiere: 5 x 1 tiles of 256 x 720",
      "Verdict: recompressible",
  };
  // Each line may appear anywhere in the output; their order is not checked.
  for (const std::string& line : lines) {
    EXPECT_NE(r.out.find(line), std::string::npos) << "missing '" << line << "' in\n" << r.out;
  }
}

TEST(CliInspect, ExplainsATileGridTheImageDoesNotSuit) {
  // 14-bit samples are read in groups of four. 1500 columns: not six tile columns of 250, which
  // would cut groups, but five of 300. 1002 columns: no grid suits rows that end inside a group.
  struct Case {
    uint32_t width;
    const char* grid;
    const char* verdict;
  };
  // 1500 = 5 x 300, and 300 is a multiple of 4. 1002 / 4 = 250.5, so its rows end inside a group;
  // its 40 rows still get a grid of two tile rows of 20.
  const Case cases[] = {
      {1500, "Tile grid: 5 x 1 tiles of 300 x 40", "Verdict: recompressible"},
      {1002, "Tile grid: 1 x 2 tiles of 1002 x 20",
       "Verdict: not recompressible: width 1002 is not a multiple of 4; 14-bit rows are read in "
       "groups of 4 samples"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    FixtureOptions options;
    options.width = c.width;
    options.height = 40;
    options.bitsPerSample = 14;
    TempDir dir;
    const auto input =
        writeFixtureDng(options, makeSamples(c.width, 40, 14, SamplePattern::Gradient));
    writeFile(dir.file("x.dng"), input);
    ProcessResult r = runCli({"inspect", dir.file("x.dng")});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    // The library's verdict on the same bytes is the reference for the CLI's wording.
    Recompressed lib = recompressBytes(input, false);
    EXPECT_NE(r.out.find(c.grid), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.verdict), std::string::npos) << r.out;
    // When the library refuses the frame, the CLI's verdict line must carry the library's own
    // description word for word.
    if (lib.result.verdict != DngVerdict::Recompressible) {
      EXPECT_NE(r.out.find("Verdict: not recompressible: " +
                           describeVerdict(lib.result.verdict, lib.result.info)),
                std::string::npos)
          << r.out;
    }
  }
}

TEST(CliInspect, GarbageGetsAVerdictNotACrash) {
  TempDir dir;
  // Empty, a bare byte-order mark, IFD0 outside the file, an entry count larger than the file, and
  // 4096 bytes of one value.
  std::vector<std::vector<uint8_t>> files = {
      {},
      {'I', 'I'},
      {'I', 'I', 42, 0, 0xFF, 0xFF, 0xFF, 0x7F},  // IFD0 far outside the file
      {'M', 'M', 0, 42, 0, 0, 0, 8, 0xFF, 0xFF},  // 65535 entries that are not there
      std::vector<uint8_t>(4096, 0xA5),
  };
  // Each file is written over the same g.dng, so every round inspects only its own bytes.
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(i);
    writeFile(dir.file("g.dng"), files[i]);
    ProcessResult r = runCli({"inspect", dir.file("g.dng")});
    // inspect reports on a file it cannot use; it does not fail on one.
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_NE(r.out.find("Verdict: not recompressible: "), std::string::npos) << r.out;
    // recompress copies a file it cannot use and still exits 0.
    ProcessResult copy = runCli({"recompress", dir.file("g.dng"), dir.file("copy.dng")});
    EXPECT_EQ(copy.exitStatus, 0) << copy.err;
    // The copy must be byte for byte the input, the empty file included.
    EXPECT_EQ(readFile(dir.file("copy.dng")), files[i]);
  }
}

}  // namespace
}  // namespace tamzel::testing

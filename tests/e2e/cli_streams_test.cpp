// tamzel-cli when its own streams fail: stdout on a full drive, closed or a pipe whose reader
// quit, stderr likewise, stdin closed. A script reads the exit code and the JSON object on
// stdout, so a run whose summary could not be written never exits 0; a job never dies half way
// for a text it could not print, and its tree stays by the rules (no temporaries, lists true).
// Names holding control characters reach no terminal raw; the program's own files take the
// umask.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/decoders.h"
#include "support/dng_writer.h"
#include "support/e2e_helpers.h"

namespace tamzel::testing {
namespace {

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> smallFrame(uint32_t seed) {
  FixtureOptions options;
  options.width = 64;
  options.height = 32;
  options.bitsPerSample = 12;
  return writeFixtureDng(options, makeSamples(64, 32, 12, SamplePattern::Realistic, seed));
}

// A small input tree (two folders, frames and a text file) and room for outputs beside it.
struct Tree {
  TempDir dir;
  std::string in = dir.path() + "/in";
  std::string out = dir.path() + "/out";
  std::string log = dir.path() + "/err.log";
  Tree() {
    for (const char* folder : {"", "/A001", "/B002"}) ::mkdir((in + folder).c_str(), 0755);
    for (int i = 0; i < 2; ++i) {
      writeFile(in + "/A001/A001_000" + std::to_string(i) + ".dng", smallFrame(i + 1));
      writeFile(in + "/B002/B002_000" + std::to_string(i) + ".dng", smallFrame(i + 7));
    }
    writeFile(in + "/A001/notes.txt", {'n', 'o', 't', 'e', 's'});
  }
};

// The program's temporary files and locks left anywhere under `folder`.
std::vector<std::string> leftovers(const std::string& folder) {
  std::vector<std::string> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if ((name.starts_with(".tamzel-") && name.ends_with(".tmp")) || name.ends_with(".lock")) {
      found.push_back(entry.path().string());
    }
  }
  return found;
}

// `args` run with the shell redirection `redirect` applied to tamzel-cli alone.
ProcessResult runRedirected(const std::string& redirect, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"sh", "-c", "exec \"$0\" \"$@\" " + redirect, cliPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProcess(argv);
}

// The outputs a job left verify against their lists.
void expectOutputVerifies(const std::string& out) {
  ProcessResult r = runCli({"verify", out, "--no-report", "--quiet", "--log", out + ".vlog"});
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
}

struct Command {
  const char* what;
  // The command line; may prepare the tree first (an earlier job, a plan).
  std::function<std::vector<std::string>(Tree&)> args;
  bool job;  // leaves outputs in t.out to check afterwards
};

std::vector<std::string> compressArgs(Tree& t, std::vector<std::string> extra) {
  std::vector<std::string> args = {"compress", t.in, t.out, "--checksums", "--log", t.log};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

void compressFirst(Tree& t) {
  ProcessResult r = runCli(compressArgs(t, {"--quiet"}));
  ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
}

std::string planOf(Tree& t) {
  ProcessResult r = runCli({"plan", t.in, t.out, "--shards", "2", "--checksums"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  const std::string plan = t.dir.file("plan.txt");
  std::ofstream(plan) << r.out;
  return plan;
}

const Command kCommands[] = {
    {"--help", [](Tree&) { return std::vector<std::string>{"--help"}; }, false},
    {"--version", [](Tree&) { return std::vector<std::string>{"--version"}; }, false},
    {"compress --help",
     [](Tree&) {
       return std::vector<std::string>{"compress", "--help"};
     },
     false},
    {"inspect",
     [](Tree& t) {
       return std::vector<std::string>{"inspect", t.in + "/A001/A001_0000.dng"};
     },
     false},
    {"compress", [](Tree& t) { return compressArgs(t, {}); }, true},
    {"compress --json",
     [](Tree& t) {
       return compressArgs(t, {"--json", "--mhl"});
     },
     true},
    {"compress --dry-run --json",
     [](Tree& t) {
       return compressArgs(t, {"--dry-run", "--json"});
     },
     false},
    {"verify --json",
     [](Tree& t) {
       compressFirst(t);
       return std::vector<std::string>{"verify", t.out, "--json", "--no-report", "--log", t.log};
     },
     true},
    {"restore --json",
     [](Tree& t) {
       compressFirst(t);
       const std::string back = t.dir.file("back");
       return std::vector<std::string>{"restore", t.out, back, "--json", "--log", t.log};
     },
     true},
    {"plan",
     [](Tree& t) {
       return std::vector<std::string>{"plan", t.in, t.out, "--shards", "2"};
     },
     false},
    {"compress --plan --shard --json",
     [](Tree& t) {
       return std::vector<std::string>{"compress", "--plan", planOf(t), "--shard", "0", "--json"};
     },
     true},
    {"finish",
     [](Tree& t) {
       const std::string plan = planOf(t);
       for (const char* shard : {"0", "1"}) {
         ProcessResult r = runCli({"compress", "--plan", plan, "--shard", shard, "--quiet"});
         EXPECT_EQ(r.exitStatus, 0) << r.err;
       }
       return std::vector<std::string>{"finish", plan};
     },
     true},
};

TEST(CliStreams, UnwritableStdoutNeverEndsInSuccess) {
  for (const char* redirect : {">/dev/full", ">&-"}) {
    for (const Command& c : kCommands) {
      SCOPED_TRACE(std::string(c.what) + " " + redirect);
      Tree t;
      const std::vector<std::string> args = c.args(t);
      ProcessResult r = runRedirected(redirect, args);
      ASSERT_TRUE(r.started);
      // An ending of its own choosing, not a signal, and never success.
      EXPECT_TRUE(r.exitStatus > 0 && r.exitStatus < 128) << r.exitStatus << r.err;
      EXPECT_NE(r.err.find("could not be written to stdout"), std::string::npos) << r.err;
      if (c.job) {
        EXPECT_EQ(leftovers(t.dir.path()), std::vector<std::string>{});
        expectOutputVerifies(t.out);
      }
    }
  }
}

// A closed stdin or stderr is no reason to fail: the summary on stdout is whole, and no text of
// the program lands in a file it writes (the closed stream's number is not handed to one).
TEST(CliStreams, ClosedStdinOrStderrLeavesAWholeJob) {
  for (const char* redirect : {"2>&-", "<&-", "<&- 2>&-"}) {
    SCOPED_TRACE(redirect);
    Tree t;
    ProcessResult r = runRedirected(redirect, compressArgs(t, {"--json", "--mhl"}));
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
    const nlohmann::json summary = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_FALSE(summary.is_discarded()) << r.out;
    EXPECT_EQ(summary["status"], "done");
    EXPECT_EQ(leftovers(t.dir.path()), std::vector<std::string>{});
    expectOutputVerifies(t.out);
  }
}

// The files the program makes of its own (lists, the report, the ASC MHL manifests and chain)
// take the umask as any new file does: private under umask 077, group-writable under 002.
TEST(CliStreams, ProgramFilesFollowTheUmask) {
  for (const unsigned umask : {077u, 002u, 022u}) {
    SCOPED_TRACE(umask);
    Tree t;
    char line[64];
    std::snprintf(line, sizeof line, "umask %03o; exec \"$0\" \"$@\"", umask);
    std::vector<std::string> args = {"sh", "-c", line, cliPath()};
    for (const std::string& a : compressArgs(t, {"--mhl", "--quiet"})) args.push_back(a);
    ProcessResult r = runProcess(args);
    ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
    std::vector<std::string> files = {t.out + "/A001/checksum.tz"};
    for (const auto& entry : std::filesystem::directory_iterator(t.out + "/ascmhl"))
      files.push_back(entry.path().string());
    for (const auto& entry : std::filesystem::directory_iterator(t.out)) {
      if (entry.path().filename().string().starts_with("tamzel-report-"))
        files.push_back(entry.path().string());
    }
    ASSERT_EQ(files.size(), 4u);
    for (const std::string& file : files) {
      struct stat st {};
      ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
      EXPECT_EQ(st.st_mode & 0777, 0666 & ~umask) << file;
    }
  }
}

// A run of `program` (tamzel-cli or its seams build) started in the background: stdin
// /dev/null, stdout into `outFile`, stderr onto `errFd`; SIGPIPE as a shell leaves it, and
// `ignored` ignored from the start, as `nohup` or a script's background job leave SIGHUP and
// SIGINT.
struct Started {
  pid_t pid = -1;
  std::string outFile;
};
Started startCli(const std::string& program, const std::vector<std::string>& args,
                 const std::string& outFile, int errFd, int ignored = 0) {
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> pointers;
  for (std::string& a : argv) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    ::sigprocmask(SIG_UNBLOCK, &pipeSignal, nullptr);
    for (const int caught : {SIGINT, SIGTERM, SIGHUP}) ::signal(caught, SIG_DFL);
    if (ignored != 0) ::signal(ignored, SIG_IGN);
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0) ::_exit(127);
    ::dup2(in, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(errFd, STDERR_FILENO);
    ::execv(pointers[0], pointers.data());
    ::_exit(127);
  }
  return {pid, outFile};
}

// Its exit code (128 + the signal that ended it) and its stdout.
struct Ended {
  int exitStatus = -1;
  std::string out;
};
Ended waitFor(const Started& run) {
  Ended ended;
  int status = 0;
  if (run.pid < 0 || ::waitpid(run.pid, &status, 0) != run.pid) return ended;
  ended.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  ended.out = readText(run.outFile);
  return ended;
}

// tamzel-cli with stderr a pipe whose reader is gone (as under `2>&1 | head -1` once head quit).
Ended runWithStderrPipeClosed(const std::vector<std::string>& args, const std::string& outFile) {
  int ends[2];
  if (::pipe(ends) != 0) return {};
  ::close(ends[0]);
  const Started run = startCli(cliPath(), args, outFile, ends[1]);
  ::close(ends[1]);
  return waitFor(run);
}

TEST(CliStreams, StderrReaderGoneDoesNotStopTheJob) {
  struct Case {
    const char* what;
    std::vector<std::string> extra;
    bool fileInTheWay;  // a question asked (and answered by --on-error) mid-job
    int exitStatus;
    const char* status;  // of the JSON summary
  };
  const Case cases[] = {
      {"a clean job", {"--json"}, false, 0, "done"},
      {"a question answered", {"--json", "--on-error=skip"}, true, 2, "incomplete"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Tree t;
    if (c.fileInTheWay) {
      ::mkdir(t.out.c_str(), 0755);
      ::mkdir((t.out + "/A001").c_str(), 0755);
      ::mkdir((t.out + "/A001/A001_0000.dng").c_str(), 0755);
    }
    Ended r = runWithStderrPipeClosed(compressArgs(t, c.extra), t.dir.file("out.json"));
    EXPECT_EQ(r.exitStatus, c.exitStatus) << r.out;
    const nlohmann::json summary = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_FALSE(summary.is_discarded()) << r.out;
    EXPECT_EQ(summary["status"], c.status);
    // Every other file went through, and the lists hold them.
    EXPECT_TRUE(std::filesystem::is_regular_file(t.out + "/B002/B002_0001.dng"));
    EXPECT_TRUE(std::filesystem::is_regular_file(t.out + "/B002/checksum.tz"));
    EXPECT_EQ(leftovers(t.dir.path()), std::vector<std::string>{});
  }
}

// Whether the job of process `pid` has begun: its handlers are in place (SIGTERM caught).
bool jobBegun(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("SigCgt:"))
      return (std::stoull(line.substr(7), nullptr, 16) & (1ULL << (SIGTERM - 1))) != 0;
  }
  return false;
}

// A hang-up or interrupt the program was started with ignored (`nohup tamzel-cli ...`, a
// background job of a script) stays ignored: the job goes on to its end when the ssh session
// that started it drops. One that is not ignored aborts the job cleanly, as ever.
TEST(CliStreams, SignalIgnoredAtStartStaysIgnored) {
  struct Case {
    const char* what;
    int ignored;  // at start
    int sent;
    int exitStatus;
    const char* status;
  };
  const Case cases[] = {
      {"nohup, then a hang-up", SIGHUP, SIGHUP, 0, "done"},
      {"a script's background job, then an interrupt", SIGINT, SIGINT, 0, "done"},
      {"a hang-up not ignored", 0, SIGHUP, 2, "aborted"},
  };
  const std::string seams = std::string(TAMZEL_BIN_DIR) + "/tamzel-cli-seams";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Tree t;
    const int devNull = ::open("/dev/null", O_WRONLY);
    ASSERT_GE(devNull, 0);
    // Every frame slowed down, so that the signal lands while the job runs.
    ::setenv("TAMZEL_TEST_FRAME_DELAY_MS", "60", 1);
    const Started run = startCli(seams, compressArgs(t, {"--json", "--workers", "1"}),
                                 t.dir.file("out.json"), devNull, c.ignored);
    ::unsetenv("TAMZEL_TEST_FRAME_DELAY_MS");
    ::close(devNull);
    for (int i = 0; i < 500 && !jobBegun(run.pid); ++i) ::usleep(10000);
    EXPECT_TRUE(jobBegun(run.pid));
    ::kill(run.pid, c.sent);
    const Ended r = waitFor(run);
    EXPECT_EQ(r.exitStatus, c.exitStatus) << r.out;
    const nlohmann::json summary = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_FALSE(summary.is_discarded()) << r.out;
    EXPECT_EQ(summary["status"], c.status);
    EXPECT_EQ(leftovers(t.dir.path()), std::vector<std::string>{});
  }
}

// On a terminal (a pseudo-terminal made by util-linux's `script`), the refreshing progress line
// and the colours are escape sequences; a terminal that knows none (TERM=dumb, or no TERM) gets
// neither, only plain lines.
TEST(CliStreams, DumbTerminalGetsNoEscapeSequences) {
  TAMZEL_REQUIRE(haveProgram("script"), "script (util-linux) is needed for a terminal");
  struct Case {
    const char* term;  // nullptr: TERM unset
    bool escapes;
  };
  const Case cases[] = {{"xterm", true}, {"dumb", false}, {nullptr, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.term != nullptr ? c.term : "(unset)");
    Tree t;
    // The command line for the shell `script` starts (the test's paths hold no quote).
    std::string line = "exec '" + cliPath() + "'";
    for (const std::string& a : compressArgs(t, {})) line += " '" + a + "'";
    std::vector<std::string> args = {"env", "-u", "TERM", "-u", "NO_COLOR", "-u", "CLICOLOR_FORCE"};
    if (c.term != nullptr) args.push_back(std::string("TERM=") + c.term);
    for (const std::string& a :
         {std::string("script"), std::string("-qfec"), line, std::string("/dev/null")}) {
      args.push_back(a);
    }
    ProcessResult r = runProcess(args);
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Done!"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\033') != std::string::npos, c.escapes) << r.out;
  }
}

// Where `text` holds a control byte other than a line feed or TAB, or a byte of 0x7F or above
// ("@INDEX" each); empty when there is none.
std::string controlBytes(const std::string& text) {
  std::string found;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte < 0x20 && byte != '\n' && byte != '\t') || byte >= 0x7F) {
      found += '@';
      found += std::to_string(i);
    }
  }
  return found;
}

// A name holding ESC, BEL, DEL or a C1 control (CSI, U+009B, or a lone byte 0x9B, which a
// terminal in an 8-bit character set takes for CSI) is printed escaped in the prompt, the
// summary, the dry run's lines and the error log: with colours off, no control byte but line
// feeds (and TAB) reaches the terminal, nor any byte that is not part of a UTF-8 character.
TEST(CliStreams, ControlCharactersInNamesNeverReachTheTerminalRaw) {
  struct Case {
    std::string name;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"A\033[2J\a\x7F\xC2\x9B"
       "31mB.dng",
       "A\\x1B[2J\\x07\\x7F\\xC2\\x9B31mB.dng"},
      {"C\x9B"
       "2JD\xE9\xC3.dng",
       "C\\x9B2JD\\xE9\\xC3.dng"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    Tree t;
    writeFile(t.in + "/A001/" + c.name, smallFrame(3));
    ::mkdir(t.out.c_str(), 0755);
    ::mkdir((t.out + "/A001").c_str(), 0755);
    ::mkdir((t.out + "/A001/" + c.name).c_str(), 0755);  // a folder in the way: a question
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{"--on-error=skip"}, std::vector<std::string>{"--dry-run"}}) {
      SCOPED_TRACE(extra[0]);
      std::vector<std::string> args = {"env", "NO_COLOR=1", cliPath()};
      for (const std::string& a : compressArgs(t, extra)) args.push_back(a);
      ProcessResult r = runProcess(args);
      EXPECT_EQ(r.exitStatus, extra[0] == "--dry-run" ? 1 : 2) << r.out << r.err;
      EXPECT_EQ(controlBytes(r.out), "") << r.out;
      EXPECT_EQ(controlBytes(r.err), "") << r.err;
      EXPECT_NE((r.out + r.err).find(c.shown), std::string::npos) << r.out << r.err;
    }
    const std::string logged = readText(t.log);
    EXPECT_EQ(controlBytes(logged), "") << logged;
    EXPECT_NE(logged.find(c.shown), std::string::npos) << logged;
  }
}

// The paths a user gives the job itself (OUTPUT, --log, --report, a missing INPUT, an unknown
// option) are named on stderr and in the summary as the files' names are: "Created output
// folder", the warnings about a log or report that cannot be written, the summary's "Report"
// lines and its ending, and every refusal.
TEST(CliStreams, ControlCharactersInTheJobsOwnPathsNeverReachTheTerminalRaw) {
  const std::string raw = "x\033[2J\a\xE9";
  const std::string shown = "x\\x1B[2J\\x07\\xE9";
  struct Case {
    const char* what;
    std::vector<std::string> extra;  // after "compress IN", with {} for the odd name's folder
    int exit;
  };
  const std::vector<Case> cases = {
      {"output created", {"{}/out"}, 0},
      {"log and report written", {"out", "--log", "{}/e.log", "--report", "{}/r.csv"}, 0},
      {"report not writable", {"out", "--report", "{}/none/r.csv"}, 2},
      {"log not writable", {"out", "--log", "{}/none/e.log"}, 2},
      {"input missing", {"{}/none", "out"}, 66},
      {"output is a file", {"{}/file", "--dry-run"}, 73},
      {"unknown option", {"out", "--{}"}, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Tree t;
    const std::string folder = t.dir.path() + "/" + raw;
    ::mkdir(folder.c_str(), 0755);
    writeFile(folder + "/file", {'x'});
    std::vector<std::string> args = {"env", "NO_COLOR=1", cliPath(), "compress"};
    if (c.exit != 66) args.push_back(t.in);
    for (std::string a : c.extra) {
      if (const std::size_t at = a.find("{}"); at != std::string::npos) {
        a.replace(at, 2, a.rfind("--", 0) == 0 ? raw : folder);
      } else if (a == "out") {
        a = t.out;
      }
      args.push_back(a);
    }
    if (std::find(c.extra.begin(), c.extra.end(), "--log") == c.extra.end()) {
      args.insert(args.end(), {"--log", t.log});
    }
    ProcessResult r = runProcess(args);
    EXPECT_EQ(r.exitStatus, c.exit) << r.out << r.err;
    EXPECT_EQ(controlBytes(r.out), "") << r.out;
    EXPECT_EQ(controlBytes(r.err), "") << r.err;
    EXPECT_NE((r.out + r.err).find(shown), std::string::npos) << r.out << r.err;
  }
}

// A finish names the report it wrote, and the one an earlier finish wrote, as the summary of a
// single job does.
TEST(CliStreams, AFinishNamesItsReportOnOneLine) {
  Tree t;
  const std::string out = t.dir.path() + "/out\033[2J";
  ProcessResult r = runCli({"plan", t.in, out, "--shards", "1"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  const std::string plan = t.dir.file("plan.txt");
  std::ofstream(plan) << r.out;
  r = runCli({"compress", "--plan", plan, "--shard", "0", "--quiet", "--log", t.log});
  ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
  for (const char* run : {"first", "again"}) {
    SCOPED_TRACE(run);
    r = runCli({"finish", plan, "--log", t.log});
    EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
    EXPECT_EQ(controlBytes(r.out), "") << r.out;
    EXPECT_NE(r.out.find("Report: " + t.dir.path() + "/out\\x1B[2J/tamzel-report-"),
              std::string::npos)
        << r.out;
  }
}

}  // namespace
}  // namespace tamzel::testing

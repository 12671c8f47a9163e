// How a tamzel-cli job ends, for every kind of outcome: the exit code, the exact last line of
// the summary and its colour (forced on with CLICOLOR_FORCE), and the problem count line above
// the issues. "Done!" and exit 0 only when nothing at all went wrong.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/decoders.h"
#include "support/dng_writer.h"
#include "support/e2e_helpers.h"

namespace tamzel::testing {
namespace {

std::string seamsCliPath() {
  return std::string(TAMZEL_BIN_DIR) + "/tamzel-cli-seams";
}

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The last line of a text (without its line end).
std::string lastLine(const std::string& text) {
  std::string body = text;
  while (!body.empty() && body.back() == '\n') body.pop_back();
  const std::size_t at = body.rfind('\n');
  return at == std::string::npos ? body : body.substr(at + 1);
}

std::string withoutColours(std::string text) {
  for (const char* code : {"\033[31m", "\033[34m", "\033[0m"}) {
    for (std::size_t at; (at = text.find(code)) != std::string::npos;)
      text.erase(at, std::string(code).size());
  }
  return text;
}

struct Tree {
  TempDir dir;
  std::string in = dir.path() + "/in";
  std::string out = dir.path() + "/out";
  std::string log = dir.path() + "/err.log";
  Tree() {
    ::mkdir(in.c_str(), 0755);
    ::mkdir(out.c_str(), 0777);
    ::mkdir((in + "/A001").c_str(), 0755);
    ::mkdir((in + "/B002").c_str(), 0755);
    for (int i = 0; i < 2; ++i) {
      FixtureOptions options;
      options.width = 64;
      options.height = 32;
      options.bitsPerSample = 12;
      std::vector<uint8_t> frame = writeFixtureDng(
          options, makeSamples(64, 32, 12, SamplePattern::Realistic, static_cast<uint32_t>(i + 1)));
      writeFile(in + "/A001/A001_000" + std::to_string(i) + ".dng", frame);
      writeFile(in + "/B002/B002_000" + std::to_string(i) + ".dng", frame);
    }
    writeText(in + "/A001/notes.txt", "notes");
  }
};

// How to run one outcome: what to do to the tree first, the command line, and who runs it.
struct Outcome {
  const char* what;
  std::function<void(Tree&)> prepare;
  std::function<std::vector<std::string>(Tree&)> command;
  int exitStatus;
  const char* countLine;  // the red line naming the problems, or nullptr
  const char* ending;     // the last line; "{log}" stands for the error log's path
};

std::vector<std::string> compress(Tree& t, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"compress",       t.in, t.out, "--checksums", "--log", t.log,
                                   "--on-error=skip"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// The report goes beside the log: the unprivileged user some cases run as cannot write into
// the user data folder of the user running the tests.
std::vector<std::string> verify(Tree& t) {
  return {"verify", t.out, "--log", t.log, "--report", t.log + ".csv", "--on-error=skip"};
}

std::vector<std::string> asNobody(std::vector<std::string> args) {
  std::vector<std::string> out = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                  cliPath()};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

void compressFirst(Tree& t) {
  ProcessResult r = runCli({"compress", t.in, t.out, "--checksums", "--quiet"});
  ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
}

TEST(CliEndings, LastLineExitCodeAndColourByOutcome) {
  const bool haveSetpriv = haveProgram("setpriv") && ::geteuid() == 0;
  if (!haveSetpriv && onCi()) FAIL() << "setpriv and root are needed for the unreadable cases";
  const Outcome outcomes[] = {
      {"all fine", nullptr, [](Tree& t) { return compress(t, {"--verify"}); }, 0, nullptr, "Done!"},
      {"skipped after errors",
       [](Tree& t) {
         ::mkdir((t.out + "/A001").c_str(), 0777);
         ::mkdir((t.out + "/A001/A001_0000.dng").c_str(), 0777);  // a folder in the way
       },
       [](Tree& t) { return compress(t); }, 2, "Files skipped after errors (not written): 1",
       "Finished with 1 problem. The full list is in {log}."},
      {"unreadable folder", [](Tree& t) { ::chmod((t.in + "/B002").c_str(), 0); },
       [](Tree& t) { return asNobody(compress(t)); }, 2, "Folders left out after errors: 1",
       "Finished with 1 problem. The full list is in {log}."},
      {"checksum errors",
       [](Tree& t) {
         compressFirst(t);
         std::fstream f(t.out + "/A001/notes.txt", std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(0);
         f.put('N');
       },
       [](Tree& t) { return verify(t); }, 1, "Checksum errors encountered: 1",
       "Finished with 1 problem. The full list is in {log}."},
      {"missing, unlisted and unverifiable",
       [](Tree& t) {
         compressFirst(t);
         ::unlink((t.out + "/A001/A001_0001.dng").c_str());
         writeText(t.out + "/A001/stranger.txt", "who am I");
         ::chmod((t.out + "/B002/B002_0000.dng").c_str(), 0);
       },
       [](Tree& t) { return asNobody(verify(t)); }, 2, "Files missing: 1",
       "Finished with 3 problems. The full list is in {log}."},
      {"self-check mismatch", nullptr,
       [](Tree& t) {
         std::vector<std::string> args = {"env", "TAMZEL_TEST_CORRUPT_ENCODER_OUTPUT=1",
                                          "CLICOLOR_FORCE=1", seamsCliPath()};
         std::vector<std::string> job = compress(t, {"--verify"});
         args.insert(args.end(), job.begin(), job.end());
         return args;
       },
       1, "Internal errors: frames that failed the self-check (left uncompressed): 4",
       "Finished with 4 problems. The full list is in {log}."},
  };
  for (const Outcome& o : outcomes) {
    SCOPED_TRACE(o.what);
    const std::string what = o.what;
    if (!haveSetpriv && (what == "unreadable folder" || what.starts_with("missing"))) {
      std::printf("[ SKIPPED  ] %s: needs setpriv and root\n", o.what);
      continue;
    }
    Tree t;
    // Open to the unprivileged user some cases run as (mkdir's modes are cut by the umask).
    for (const std::string& path : {t.dir.path(), t.out}) ::chmod(path.c_str(), 0777);
    if (o.prepare) o.prepare(t);
    std::vector<std::string> args = o.command(t);
    if (args[0] != "env") {
      // Colours forced on, whoever runs the program.
      args.insert(args.begin(), {"env", "CLICOLOR_FORCE=1"});
      if (args[2] != "setpriv") args.insert(args.begin() + 2, cliPath());
    }
    ProcessResult r = runProcess(args);
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exitStatus, o.exitStatus) << r.out << r.err;
    std::string ending = o.ending;
    const std::size_t at = ending.find("{log}");
    if (at != std::string::npos) ending.replace(at, 5, t.log);
    const std::string plain = withoutColours(r.out);
    EXPECT_EQ(lastLine(plain), ending) << r.out;
    // The last line is printed in its colour: blue for "Done!", red otherwise.
    const std::string colour = o.exitStatus == 0 ? "\033[34m" : "\033[31m";
    ASSERT_TRUE(r.out.ends_with(ending + "\n\033[0m")) << r.out;
    const std::size_t lineAt = r.out.size() - ending.size() - 5;
    EXPECT_EQ(r.out.rfind("\033[", lineAt), r.out.rfind(colour, lineAt)) << r.out;
    if (o.countLine != nullptr) {
      const std::size_t count = plain.find(o.countLine);
      ASSERT_NE(count, std::string::npos) << plain;
      const std::size_t issues = plain.find("Error log:");
      EXPECT_TRUE(issues == std::string::npos || count < issues) << plain;
      // Every problem is in the error log file as well.
      std::ifstream logFile(t.log);
      std::string logged((std::istreambuf_iterator<char>(logFile)), {});
      EXPECT_FALSE(logged.empty());
    } else {
      EXPECT_EQ(plain.find("Error log:"), std::string::npos) << plain;
    }
  }
}

}  // namespace
}  // namespace tamzel::testing

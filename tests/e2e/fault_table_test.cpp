// The fault table: tamzel-cli jobs on small trees of CinemaDNG frames, each case with one fault
// put in its way (a SIGKILL, SIGINT, SIGTERM or SIGHUP at a random moment, a file size limit, a
// really full disk in a private tmpfs, file-system calls made to fail through libfiu or the
// LD_PRELOAD shim tests/support/fault_shim.c, an unreadable folder, an obstacle with an
// output's name, damaged checksum lists, odd names, temporaries of an earlier run) and every
// --on-error answer where the fault asks a question. After every run one checker looks at the
// whole tree: every output either absent or complete, no temporary left unless the process was
// killed, every list entry matching its file, every file of a folder listed, the exit code and
// the last line of the summary agreeing with each other and with what happened, the inputs
// untouched. Cases that call for it end with a default rerun that must say "Done!" and leave a
// tree that `tamzel-cli verify` passes.
//
// The random moments come from one seed, printed by every case; TAMZEL_FAULT_SEED=N repeats
// them. Under CI=true a missing tool or privilege fails a case instead of skipping it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "integrity/checksum_list.h"
#include "integrity/crc32c.h"
#include "support/decoders.h"
#include "support/dng_writer.h"
#include "support/e2e_helpers.h"

namespace tamzel::testing {
namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Small file helpers

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

bool contains(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

std::string realPath(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

void setTimes(const std::string& path, time_t seconds, long nanoseconds) {
  struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// CRC-32C and size of a file read in pieces (the sparse 200 MB frame is never held whole).
bool fileCrc(const std::string& path, uint32_t& crc, uint64_t& size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  std::vector<char> buffer(1 << 20);
  crc = 0;
  size = 0;
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    crc = Crc32c(crc, buffer.data(), static_cast<uint64_t>(n));
    size += static_cast<uint64_t>(n);
  }
  ::close(fd);
  return true;
}

// Copies a tree with the modes and times of its files and folders.
void copyTree(const std::string& from, const std::string& to) {
  struct stat st;
  ::lstat(from.c_str(), &st);
  ::mkdir(to.c_str(), 0700);
  for (const fs::directory_entry& e : fs::directory_iterator(from)) {
    const std::string name = e.path().filename().string();
    const std::string source = from + "/" + name, target = to + "/" + name;
    if (e.is_directory()) {
      copyTree(source, target);
    } else {
      fs::copy_file(source, target);
      struct stat fileInfo;
      ::lstat(source.c_str(), &fileInfo);
      ::chmod(target.c_str(), fileInfo.st_mode & 07777);
      setTimes(target, fileInfo.st_mtim.tv_sec, fileInfo.st_mtim.tv_nsec);
    }
  }
  ::chmod(to.c_str(), st.st_mode & 07777);
  setTimes(to, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

// The entries below `root` (relative paths, folders included), not following links.
std::vector<std::string> walkTree(const std::string& root) {
  std::vector<std::string> out;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    out.push_back(it->path().lexically_relative(root).string());  // links not resolved
  }
  return out;
}

std::string baseName(const std::string& rel) {
  const std::size_t slash = rel.rfind('/');
  return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

// Names the program never mirrors: its own files and the Finder's.
bool isMirrored(const std::string& name) {
  return !isOwnFileName(name) && !isFinderFileName(name);
}

// ---------------------------------------------------------------------------------------------
// The seed

uint64_t baseSeed() {
  static const uint64_t seed = [] {
    if (const char* text = std::getenv("TAMZEL_FAULT_SEED")) {
      return static_cast<uint64_t>(std::stoull(text));
    }
    return static_cast<uint64_t>(std::random_device{}()) << 32 ^ std::random_device{}();
  }();
  return seed;
}

uint64_t caseSeed(const std::string& name) {
  uint64_t h = baseSeed();
  for (char c : name) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  return h;
}

// ---------------------------------------------------------------------------------------------
// Tools and privileges: under CI=true a missing one fails the case, elsewhere it is skipped.

std::string missingNeed(const std::vector<std::string>& tools, bool root) {
  for (const std::string& tool : tools) {
    if (!haveProgram(tool)) return tool + " is not installed";
  }
  if (root && ::geteuid() != 0) return "needs root";
  return {};
}

// ---------------------------------------------------------------------------------------------
// Running tamzel-cli

// The program under test: the build's tamzel-cli, or TAMZEL_FAULT_CLI (to hold another build of
// it to the same table).
std::string tableCli() {
  const char* other = std::getenv("TAMZEL_FAULT_CLI");
  return other != nullptr && *other != '\0' ? std::string(other) : cliPath();
}

struct Launch {
  std::vector<std::string> argv;
  std::vector<std::string> env;  // "NAME=value" added to the environment
  long fileSizeLimit = -1;       // RLIMIT_FSIZE in bytes
  int signal = 0;                // sent after `delay` once the program handles SIGINT
  double delay = 0;
  double again = -1;  // when >= 0: the signal once more, this many seconds after the first
};

struct Outcome {
  bool started = false;
  bool signalled = false;  // ended by a signal
  int signal = 0;
  int exit = -1;
  std::string out, err;
  double seconds = 0;
  double ready = 0;  // when a signal was to be sent: seconds until the program handled SIGINT
  std::string describe() const {
    std::string head =
        signalled ? "killed by signal " + std::to_string(signal) : "exit " + std::to_string(exit);
    return head + "\n--- stdout ---\n" + out + "--- stderr (end) ---\n" +
           (err.size() > 3000 ? "..." + err.substr(err.size() - 3000) : err);
  }
};

// True once the process has a handler for SIGINT (or has ended).
bool handlesInterrupt(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigCgt:", 0) == 0) {
      const uint64_t mask = std::stoull(line.substr(7), nullptr, 16);
      return (mask >> (SIGINT - 1)) & 1;
    }
  }
  return true;
}

Outcome launch(const Launch& l, const std::string& scratch) {
  Outcome o;
  const std::string outPath = scratch + "/stdout.txt", errPath = scratch + "/stderr.txt";
  std::vector<char*> argv;
  for (const std::string& a : l.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // The signals the cases send are taken as from a terminal, even when the test itself runs
    // with them ignored (a background job of a script): tamzel-cli keeps ignoring those it was
    // started with ignored.
    for (const int caught : {SIGINT, SIGTERM, SIGHUP}) ::signal(caught, SIG_DFL);
    for (const std::string& e : l.env) ::putenv(const_cast<char*>(e.c_str()));
    if (l.fileSizeLimit >= 0) {
      struct rlimit limit = {static_cast<rlim_t>(l.fileSizeLimit),
                             static_cast<rlim_t>(l.fileSizeLimit)};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  if (pid < 0) return o;
  o.started = true;
  int status = 0;
  bool done = false;
  auto poll = [&] {
    if (!done && ::waitpid(pid, &status, WNOHANG) == pid) done = true;
    return done;
  };
  if (l.signal != 0) {
    for (int i = 0; i < 3000 && !poll() && !handlesInterrupt(pid); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    o.ready = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto fire = std::chrono::steady_clock::now() + std::chrono::duration<double>(l.delay);
    while (!poll() && std::chrono::steady_clock::now() < fire) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (!done) ::kill(pid, l.signal);
    if (l.again >= 0) {
      const auto second = std::chrono::steady_clock::now() + std::chrono::duration<double>(l.again);
      while (!poll() && std::chrono::steady_clock::now() < second) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      if (!done) ::kill(pid, l.signal);
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
  while (!poll()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      done = true;
      ADD_FAILURE() << "tamzel-cli did not end within 240 s: " << l.argv[0];
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (WIFSIGNALED(status)) {
    o.signalled = true;
    o.signal = WTERMSIG(status);
  } else {
    o.exit = WEXITSTATUS(status);
  }
  o.out = readAll(outPath);
  o.err = readAll(errPath);
  return o;
}

// ---------------------------------------------------------------------------------------------
// The fixture tree, made once per test program

struct FrameExpect {
  std::vector<uint16_t> samples;
  uint32_t width = 0, height = 0;
};

constexpr uint32_t kWidth = 256, kHeight = 128;

struct Master {
  TempDir dir;
  std::string in;
  std::map<std::string, std::shared_ptr<const FrameExpect>> frames;  // recompressible ones
};

std::shared_ptr<const FrameExpect> addFrame(const std::string& root, const std::string& rel,
                                            SamplePattern pattern, uint32_t seed,
                                            FixtureOptions options = {}) {
  auto expect = std::make_shared<FrameExpect>();
  options.width = kWidth;
  options.height = kHeight;
  options.bitsPerSample = 12;
  expect->width = kWidth;
  expect->height = kHeight;
  expect->samples = makeSamples(kWidth, kHeight, 12, pattern, seed);
  writeFile(root + "/" + rel, writeFixtureDng(options, expect->samples));
  return expect;
}

// in/
//   A001/ 12 frames, notes.txt, sub/ (2 frames, readme.txt)
//   B002/ 8 frames, broken.dng (passed through), clip.wav
//   info.xml
const Master& master() {
  static Master* m = [] {
    auto* made = new Master;
    made->in = realPath(made->dir.path()) + "/in";
    for (const char* folder : {"", "/A001", "/A001/sub", "/B002"}) {
      ::mkdir((made->in + folder).c_str(), 0755);
    }
    uint32_t seed = 100;
    char name[64];
    for (int i = 0; i < 12; ++i) {
      std::snprintf(name, sizeof name, "A001/A001_C001_%06d.dng", i);
      made->frames[name] = addFrame(
          made->in, name, i % 3 == 0 ? SamplePattern::Noise : SamplePattern::Realistic, seed++);
    }
    for (int i = 0; i < 2; ++i) {
      std::snprintf(name, sizeof name, "A001/sub/A001_S001_%06d.dng", i);
      made->frames[name] = addFrame(made->in, name, SamplePattern::Noise, seed++);
    }
    for (int i = 0; i < 8; ++i) {
      std::snprintf(name, sizeof name, "B002/B002_C002_%06d.dng", i);
      made->frames[name] = addFrame(made->in, name, SamplePattern::Realistic, seed++);
    }
    writeText(made->in + "/A001/notes.txt", "slate 1, take 2\n");
    ::chmod((made->in + "/A001/notes.txt").c_str(), 0600);
    writeText(made->in + "/A001/sub/readme.txt", "nested\n");
    writeText(made->in + "/B002/broken.dng", "not a DNG at all, passed through unchanged\n");
    std::string wave(7000, '\0');
    std::mt19937 noise(5);
    for (char& c : wave) c = static_cast<char>(noise());
    writeText(made->in + "/B002/clip.wav", wave);
    ::chmod((made->in + "/B002/clip.wav").c_str(), 0640);
    writeText(made->in + "/info.xml", "<clip/>\n");
    // Distinct old times, nanoseconds included, so that a copied time is told from a new one.
    time_t t = 1500000000;
    for (const std::string& rel : walkTree(made->in)) {
      setTimes(made->in + "/" + rel, t, 123456789);
      t += 3600;
    }
    setTimes(made->in, t, 987654321);
    for (const char* folder : {"/A001/sub", "/A001", "/B002"}) {
      setTimes(made->in + folder, t += 7, 5000);
    }
    return made;
  }();
  return *m;
}

// ---------------------------------------------------------------------------------------------
// The table's vocabulary

enum class Mode : uint8_t { Normal, InPlace };
enum class Fault : uint8_t {
  None,             // the run itself is the case (incremental runs, odd names, temporaries)
  Kill,             // SIGKILL at a random moment
  Interrupt,        // SIGINT at a random moment
  Terminate,        // SIGTERM at a random moment
  HangUp,           // SIGHUP at a random moment
  DoubleInterrupt,  // SIGINT twice, the second at once: the program ends at once, as if killed
  FileSizeLimit,    // RLIMIT_FSIZE below the size of a frame (ulimit -f)
  FullDisk,         // output folder on a private tmpfs that fills up; freed before the rerun
  Shim,             // fault_shim.c rules
  Fiu,              // fiu-run -x with libfiu commands
  Nobody,           // run as nobody (setpriv), so that a folder with mode 000 cannot be read
  Verify,           // the run is `tamzel-cli verify OUTPUT` of a tree made and then damaged
};
enum class Answer : uint8_t { Skip, RetryThenSkip, Abort, None };

struct Trial;

struct FaultCase {
  const char* name;
  Mode mode = Mode::Normal;
  Fault fault = Fault::None;
  Answer answer = Answer::None;
  int trials = 1;
  std::vector<int> exits;  // exit codes the faulted run may end with; empty: any
  std::string injection;   // shim rules, or libfiu commands separated by ';'
  void (*setup)(Trial&) = nullptr;
  void (*fix)(Trial&) = nullptr;             // before the rerun
  bool rerun = false;                        // a default rerun must then end with "Done!"
  std::vector<std::string> absent;           // outputs that must not exist after the faulted run
  std::vector<std::string> listlessFolders;  // output folders that may lack a list after it
  std::vector<std::string> logNames;         // pieces of paths its error log must name
  void (*extra)(Trial&, const Outcome&) = nullptr;  // more checks of the faulted run
};

struct FileState {
  bool folder = false;
  bool regular = false;
  mode_t mode = 0;
  struct timespec mtime = {};
  uint64_t size = 0;
  uint32_t crc = 0;
};

struct Trial {
  const FaultCase* c = nullptr;
  std::string root;  // holds in/, out/, logs/ and the scratch files
  std::string in, out, log;
  std::map<std::string, std::shared_ptr<const FrameExpect>> frames;
  std::set<std::string> planted;            // obstacles the case put into the output
  std::map<std::string, FileState> before;  // the input tree as the faulted run found it
  std::string label;

  std::string outputRoot() const { return c->mode == Mode::InPlace ? in : out; }
};

std::map<std::string, FileState> snapshot(const std::string& root) {
  std::map<std::string, FileState> states;
  for (const std::string& rel : walkTree(root)) {
    const std::string path = root + "/" + rel;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    FileState s;
    s.folder = S_ISDIR(st.st_mode);
    s.regular = S_ISREG(st.st_mode);
    s.mode = st.st_mode;
    s.mtime = st.st_mtim;
    if (s.regular) fileCrc(path, s.crc, s.size);
    states[rel] = s;
  }
  return states;
}

// ---------------------------------------------------------------------------------------------
// The checker

struct RunKind {
  std::string what;       // for messages: "faulted run", "rerun", ...
  bool killed = false;    // ended by SIGKILL / SIGXFSZ: temporaries and unlisted files may stay
  bool checksums = true;  // the job was asked for lists
  std::set<int> exits;    // allowed exit codes; empty: any
  std::vector<std::string> absent;
  std::set<std::string> listlessFolders;
};

// What a check found; missing times and permissions are summed up after everything else, so
// that they do not hide the findings of the case.
class Findings {
 public:
  void add(const std::string& text) {
    if (lines_.size() < 25) lines_.push_back(text);
    ++count_;
  }
  void addMetadata(const std::string& text) {
    if (metadata_.size() < 3) metadata_.push_back(text);
    ++metadataCount_;
  }
  bool empty() const { return count_ == 0 && metadataCount_ == 0; }
  std::string text() const {
    std::string t;
    for (const std::string& l : lines_) t += "  " + l + "\n";
    if (count_ > lines_.size()) {
      t += "  ... and " + std::to_string(count_ - lines_.size()) + " more\n";
    }
    if (metadataCount_ != 0) {
      t += "  " + std::to_string(metadataCount_) + " output(s) without their input's time or " +
           "permissions, e.g.:\n";
      for (const std::string& l : metadata_) t += "    " + l + "\n";
    }
    return t;
  }

 private:
  std::vector<std::string> lines_, metadata_;
  std::size_t count_ = 0, metadataCount_ = 0;
};

std::string lastLine(const std::string& out) {
  std::size_t end = out.size();
  while (end > 0 && (out[end - 1] == '\n' || out[end - 1] == '\r')) --end;
  const std::size_t start = out.rfind('\n', end == 0 ? 0 : end - 1);
  return out.substr(start == std::string::npos || end == 0 ? 0 : start + 1,
                    end - (start == std::string::npos || end == 0 ? 0 : start + 1));
}

std::size_t logLines(const std::string& log) {
  std::size_t n = 0;
  std::istringstream lines(readAll(log));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) ++n;
  }
  return n;
}

// The exit code, the summary's last line and the error log agree with each other.
void checkEnding(const Outcome& o, const std::string& log, const std::set<int>& exits,
                 const std::vector<std::string>& roots, Findings& f) {
  if (!o.started) {
    f.add("the program did not start");
    return;
  }
  if (o.signalled) {
    f.add("ended by signal " + std::to_string(o.signal) + " instead of exiting");
    return;
  }
  if (!exits.empty() && !exits.count(o.exit)) {
    std::string allowed;
    for (int e : exits) allowed += (allowed.empty() ? "" : " or ") + std::to_string(e);
    f.add("exit " + std::to_string(o.exit) + ", expected " + allowed);
  }
  const std::string last = lastLine(o.out);
  // When the error log itself cannot be written (every rename or sync failing), the honest
  // ending says so instead of pointing at it.
  static const std::regex finished(
      R"(Finished with ([0-9]+) problems?\. (?:The full list is in|(The error log could not be saved to)) (.+)\.)");
  static const std::regex aborted(
      R"(Job was aborted!(?: ([0-9]+) problems?; the (?:full list is in|(error log could not be saved to)) (.+)\.)?)");
  std::smatch m;
  std::size_t problems = 0;
  std::string listedIn;
  bool grammar = true;
  bool logSaved = true;
  if (std::regex_match(last, m, finished)) {
    problems = std::stoul(m[1].str());
    logSaved = !m[2].matched;
    listedIn = m[3].str();
    grammar = (problems == 1) == !contains(last, "problems");
  } else if (std::regex_match(last, m, aborted) && m[1].matched) {
    problems = std::stoul(m[1].str());
    logSaved = !m[2].matched;
    listedIn = m[3].str();
    grammar = (problems == 1) == !contains(last, "problems");
  }
  const bool done = last == "Done!";
  const bool isFinished = std::regex_match(last, finished);
  const bool isAborted = std::regex_match(last, aborted);
  switch (o.exit) {
    case 0:
      if (!done) f.add("exit 0 but the last line is \"" + last + "\", not \"Done!\"");
      if (logLines(log) != 0) f.add("exit 0 but the error log holds: " + readAll(log));
      break;
    case 1:
      if (!isFinished) f.add("exit 1 but the last line is \"" + last + "\"");
      break;
    case 2:
      if (!isFinished && !isAborted) f.add("exit 2 but the last line is \"" + last + "\"");
      break;
    default:
      f.add("exit code " + std::to_string(o.exit) + " is none of 0, 1, 2");
  }
  if (o.exit != 0 && done) f.add("\"Done!\" with exit " + std::to_string(o.exit));
  if (!grammar) f.add("problem count and wording disagree: \"" + last + "\"");
  if (problems != 0) {
    if (listedIn != log) f.add("the summary names the list " + listedIn + ", not " + log);
    // A job stopped at a question names that question in its log too, besides its problems.
    const std::size_t lines = logLines(log);
    const std::size_t stoppedAt = contains(o.err, "-> Abort Job") ? 1 : 0;
    if (logSaved && lines != problems + stoppedAt) {
      f.add("the summary counts " + std::to_string(problems) + " problem(s), the error log holds " +
            std::to_string(lines) + " line(s)");
    }
  }
  if (isFinished && problems == 0) f.add("\"Finished with 0 problems\"");
  // Every question answered with Skip left something undone: a problem the log names, by the
  // path asked about or by the same path in the other tree (the output of an unreadable input).
  // The path of a question is the last absolute path printed before its answer.
  if (logSaved) {
    const std::string logText = readAll(log);
    std::istringstream lines(o.err);
    std::string path;
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line[0] == '/') path = line;
      if (line.rfind("-> Skip", 0) != 0 || path.empty()) continue;
      std::string asked = path;
      while (asked.size() > 1 && asked.back() == '/') asked.pop_back();
      bool named = contains(logText, asked);
      for (const std::string& root : roots) {
        if (!named && asked.rfind(root + "/", 0) == 0) {
          named = contains(logText, asked.substr(root.size()));
        }
      }
      if (!named) f.add("skipped, yet not in the error log: " + path);
    }
  }
  // What happened: a skipped question means exit 2; an abort says so.
  if (contains(o.err, "-> Skip") && o.exit != 2)
    f.add("a question was skipped, yet exit " + std::to_string(o.exit));
  if (contains(o.err, "-> Abort Job") && !isAborted)
    f.add("the job was aborted, yet the last line is \"" + last + "\"");
}

// True when `log` names the file `rel` (as a path ending in it) or one of its folders below
// `roots` (the input and output folders, themselves included).
bool namesFileOrFolder(const std::string& log, const std::vector<std::string>& roots,
                       const std::string& rel) {
  if (contains(log, "/" + rel)) return true;
  for (std::size_t slash = 0; slash != std::string::npos; slash = rel.find('/', slash + 1)) {
    const std::string folder = slash == 0 ? std::string() : "/" + rel.substr(0, slash);
    for (const std::string& root : roots) {
      const std::string piece = root + folder;
      for (std::size_t at = log.find(piece); at != std::string::npos;
           at = log.find(piece, at + 1)) {
        const std::size_t end = at + piece.size();
        const char next = end < log.size() ? log[end] : '\n';
        const char after = end + 1 < log.size() ? log[end + 1] : '\n';
        if (next != '/' || after == '\n' || after == ' ' || after == ':') return true;
      }
    }
  }
  return false;
}

bool decodesTo(const std::vector<uint8_t>& bytes, const FrameExpect& e) {
  RawSamples s = decodeTiledWithOwnDecoder(bytes);
  return s.ok && s.width == e.width && s.height == e.height && s.samples == e.samples;
}

Outcome runVerify(Trial& t, const std::string& what);

// Every invariant of the tree after one run.
void checkTree(Trial& t, const Outcome& o, const RunKind& kind) {
  Findings f;
  const bool inPlace = t.c->mode == Mode::InPlace;
  const std::string outRoot = t.outputRoot();
  if (!kind.killed) checkEnding(o, t.log, kind.exits, {t.in, t.out}, f);
  const bool ended = !kind.killed && !o.signalled;
  const bool complete = ended && (o.exit == 0 || o.exit == 1);

  // Inputs untouched (in place: each file the original or its complete recompressed frame).
  if (!inPlace) {
    std::map<std::string, FileState> now = snapshot(t.in);
    for (const auto& [rel, s] : t.before) {
      auto it = now.find(rel);
      if (it == now.end()) {
        f.add("input changed: " + rel + " is gone");
      } else if (it->second.regular != s.regular || it->second.folder != s.folder ||
                 it->second.size != s.size || it->second.crc != s.crc ||
                 it->second.mode != s.mode || it->second.mtime.tv_sec != s.mtime.tv_sec ||
                 it->second.mtime.tv_nsec != s.mtime.tv_nsec) {
        f.add("input changed: " + rel);
      }
    }
    for (const auto& [rel, s] : now) {
      if (!t.before.count(rel)) f.add("input changed: " + rel + " appeared");
    }
  }

  // Every output file absent or complete, with its input's mode and time.
  std::set<std::string> present;
  for (const std::string& rel : walkTree(outRoot)) {
    const std::string path = outRoot + "/" + rel, name = baseName(rel);
    bool plantedBelow = false;
    for (const std::string& p : t.planted)
      plantedBelow = plantedBelow || rel == p || rel.rfind(p + "/", 0) == 0;
    if (plantedBelow) continue;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      auto in = t.before.find(rel);
      if (in == t.before.end() || !in->second.folder) {
        if (!inPlace) f.add("output folder without an input folder: " + rel);
      } else if (!inPlace && complete &&
                 (st.st_mtim.tv_sec != in->second.mtime.tv_sec ||
                  st.st_mtim.tv_nsec != in->second.mtime.tv_nsec)) {
        f.addMetadata("output folder " + rel + " lacks its input folder's time");
      }
      continue;
    }
    if (isTemporaryName(name)) {
      if (ended) f.add("temporary left after the run: " + rel);
      continue;
    }
    if (name == kChecksumListName) continue;
    // The job report in the output's top (in place as well): the program's own file.
    if (rel == name && name.rfind("tamzel-report-", 0) == 0 && isOwnFileName(name)) continue;
    if (!S_ISREG(st.st_mode)) {
      f.add("not a regular file in the output: " + rel);
      continue;
    }
    auto in = t.before.find(rel);
    if (in == t.before.end() || !in->second.regular || !isMirrored(name)) {
      f.add("output file without an input: " + rel);
      continue;
    }
    present.insert(rel);
    const FileState& original = in->second;
    uint32_t crc = 0;
    uint64_t size = 0;
    fileCrc(path, crc, size);
    const bool same = size == original.size && crc == original.crc;
    auto frame = t.frames.find(rel);
    if (frame != t.frames.end()) {
      const bool recompressed = decodesTo(readFile(path), *frame->second);
      if (!recompressed && !(inPlace && same)) {
        f.add("frame incomplete or wrong: " + rel + " (" + std::to_string(size) + " bytes)");
      } else if (inPlace && complete && same) {
        f.add("frame left uncompressed by a job that ended with exit " + std::to_string(o.exit) +
              ": " + rel);
      }
    } else if (!same) {
      f.add("copy differs from its input: " + rel + " (" + std::to_string(size) + " of " +
            std::to_string(original.size) + " bytes)");
    }
    if ((st.st_mode & 07777) != (original.mode & 07777)) {
      char modes[64];
      std::snprintf(modes, sizeof modes, " (mode %04o, input %04o)", st.st_mode & 07777,
                    original.mode & 07777);
      f.addMetadata("output " + rel + " lacks its input's permissions" + modes);
    }
    if (!inPlace && (st.st_mtim.tv_sec != original.mtime.tv_sec ||
                     st.st_mtim.tv_nsec != original.mtime.tv_nsec)) {
      f.addMetadata("output " + rel + " lacks its input's modification time");
    }
  }
  for (const std::string& rel : kind.absent) {
    struct stat st;
    if (::lstat((outRoot + "/" + rel).c_str(), &st) == 0) {
      if (!inPlace) f.add("written although its write failed: " + rel);
    }
  }
  auto untouched = [&](const std::string& rel) {
    auto it = t.before.find(rel);
    uint32_t crc = 0;
    uint64_t size = 0;
    return it != t.before.end() && fileCrc(outRoot + "/" + rel, crc, size) &&
           crc == it->second.crc && size == it->second.size;
  };
  // A job that finished with problems names in its error log every file it left out, or the
  // folder that held it.
  const std::string last = ended ? lastLine(o.out) : std::string();
  if (ended && o.exit == 2 && last.rfind("Finished with", 0) == 0 &&
      !contains(last, "could not be saved")) {
    const std::string log = readAll(t.log);
    for (const auto& [rel, s] : t.before) {
      if (!s.regular || !isMirrored(baseName(rel))) continue;
      const bool leftOut = inPlace ? t.frames.count(rel) && untouched(rel) : !present.count(rel);
      if (leftOut && !namesFileOrFolder(log, {t.in, outRoot}, rel)) {
        f.add("left out without a word in the error log: " + rel);
      }
    }
  }
  // A job that was neither aborted nor skipped anything left nothing out.
  if (complete) {
    for (const auto& [rel, s] : t.before) {
      if (s.regular && isMirrored(baseName(rel)) && !present.count(rel)) {
        f.add("exit " + std::to_string(o.exit) + " but no output for " + rel);
      }
    }
  }

  // Lists: whole, sorted, every entry matching its file, every file listed. After a kill the
  // lists may lag behind the files, and after an in-place job that was aborted or skipped a file
  // the originals it never reached may be unlisted: the verification must then report them.
  const bool originalsMayLack = inPlace && ended && o.exit == 2;
  std::vector<std::string> unlisted;
  std::set<std::string> folders = {""};
  for (const std::string& rel : walkTree(outRoot)) {
    struct stat st;
    if (::lstat((outRoot + "/" + rel).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      folders.insert(rel);
  }
  for (const std::string& folder : folders) {
    if (t.planted.count(folder)) continue;
    const std::string dir = folder.empty() ? outRoot : outRoot + "/" + folder;
    const std::string prefix = folder.empty() ? "" : folder + "/";
    std::set<std::string> files;
    for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      if (!fs::is_regular_file(fs::symlink_status(e.path()))) continue;
      if (!isMirrored(name) || t.planted.count(prefix + name)) continue;
      if (!isListableName(name)) continue;
      files.insert(name);
    }
    const std::string listPath = dir + "/" + kChecksumListName;
    struct stat st;
    if (::lstat(listPath.c_str(), &st) != 0) {
      if (!files.empty() && kind.checksums && !kind.listlessFolders.count(folder)) {
        bool allOriginal = true;
        for (const std::string& name : files) allOriginal = allOriginal && untouched(prefix + name);
        if (kind.killed || (originalsMayLack && allOriginal)) {
          unlisted.push_back(prefix + "*");
        } else {
          f.add("folder holds files but has no list: " + (folder.empty() ? "." : folder));
        }
      }
      continue;
    }
    const std::string text = readAll(listPath);
    ParsedChecksumList list = parseChecksumList(text.data(), text.size());
    if (list.defect != ListDefect::None) {
      f.add("list of " + prefix + " " + describeListDefect(list));
    }
    std::string previous;
    bool sorted = true;
    std::set<std::string> listed;
    for (const ChecksumEntry& entry : list.entries) {
      if (sorted && !previous.empty() && !(previous < entry.name)) {
        f.add("list of " + prefix + " not sorted by name: " + entry.name + " after " + previous);
        sorted = false;
      }
      previous = entry.name;
      listed.insert(entry.name);
      uint32_t crc = 0;
      uint64_t size = 0;
      const std::string path = dir + "/" + entry.name;
      struct stat fileInfo;
      if (::lstat(path.c_str(), &fileInfo) != 0 || !S_ISREG(fileInfo.st_mode)) {
        f.add("listed but not on disk: " + prefix + entry.name);
      } else if (!fileCrc(path, crc, size) || crc != entry.crc) {
        char numbers[64];
        std::snprintf(numbers, sizeof numbers, " (listed %08X, on disk %08X)", entry.crc, crc);
        f.add("list entry does not match the file: " + prefix + entry.name + numbers);
      }
    }
    for (const std::string& name : files) {
      if (listed.count(name)) continue;
      if (kind.killed || (originalsMayLack && untouched(prefix + name))) {
        unlisted.push_back(prefix + name);
      } else {
        f.add("file not listed: " + prefix + name);
      }
    }
  }
  if (!unlisted.empty()) {
    Outcome v = runVerify(t, "verify of the unlisted files");
    if (!v.started || v.signalled || v.exit == 0 || v.exit == 64) {
      std::string names;
      for (std::size_t i = 0; i < unlisted.size() && i < 4; ++i) names += " " + unlisted[i];
      f.add("files are not listed (" + std::to_string(unlisted.size()) + ":" + names +
            (unlisted.size() > 4 ? " ..." : "") + "), yet verify ended with " +
            (v.signalled ? "a signal" : "exit " + std::to_string(v.exit)) + ", saying:\n" + v.out);
    }
  }
  if (!f.empty()) {
    ADD_FAILURE() << t.label << ", " << kind.what << ":\n"
                  << f.text() << o.describe() << "\n--- error log ---\n"
                  << readAll(t.log);
  }
}

// ---------------------------------------------------------------------------------------------
// Runs of a trial

std::vector<std::string> jobArgs(const Trial& t) {
  if (t.c->mode == Mode::InPlace) {
    return {tableCli(),   "compress",    t.in,    t.in, "--overwrite",
            "--in-place", "--checksums", "--log", t.log};
  }
  return {tableCli(), "compress", t.in, t.out, "--checksums", "--log", t.log};
}

std::string answerOption(Answer a) {
  switch (a) {
    case Answer::Skip:
      return "--on-error=skip";
    case Answer::RetryThenSkip:
      return "--on-error=retry-then-skip";
    case Answer::Abort:
      return "--on-error=abort";
    case Answer::None:
      break;
  }
  return {};
}

Outcome runPlain(Trial& t, std::vector<std::string> argv) {
  std::remove(t.log.c_str());
  Launch l;
  l.argv = std::move(argv);
  return launch(l, t.root);
}

Outcome runVerify(Trial& t, const std::string& what) {
  Outcome v = runPlain(t, {tableCli(), "verify", t.outputRoot(), "--log", t.log});
  (void)what;
  return v;
}

// The default rerun: the same job without the fault and without --on-error; then verify.
void rerunAndVerify(Trial& t) {
  if (t.c->fix) t.c->fix(t);
  if (t.c->mode == Mode::Normal) t.before = snapshot(t.in);
  Outcome r = runPlain(t, jobArgs(t));
  RunKind kind;
  kind.what = "default rerun";
  kind.exits = {0};
  checkTree(t, r, kind);
  Outcome v = runVerify(t, "verify");
  if (v.exit != 0 || lastLine(v.out) != "Done!") {
    ADD_FAILURE() << t.label << ", verify after the rerun:\n"
                  << v.describe() << "\n--- error log ---\n"
                  << readAll(t.log);
  }
  // One frame of the finished tree read by dcraw as well, a decoder nobody here wrote.
  if (!haveProgram("dcraw")) {
    if (onCi()) ADD_FAILURE() << "dcraw is not installed";
    return;
  }
  for (const auto& [rel, expect] : t.frames) {
    RawSamples decoded = decodeWithDcraw(t.outputRoot() + "/" + rel);
    EXPECT_TRUE(decoded.ok && decoded.samples == expect->samples)
        << t.label << ": dcraw does not read the input's samples from " << rel << " "
        << decoded.error;
    break;
  }
}

// A scratch run of the same job: how long an undisturbed run goes on once it handles SIGINT.
double undisturbedSeconds(Trial& t) {
  const std::string scratch = t.root + "/probe";
  fs::remove_all(scratch);
  copyTree(t.in, scratch + "-in");
  ::mkdir(scratch.c_str(), 0755);
  std::vector<std::string> argv;
  if (t.c->mode == Mode::InPlace) {
    argv = {tableCli(),   "compress",    scratch + "-in", scratch + "-in",      "--overwrite",
            "--in-place", "--checksums", "--log",         t.root + "/probe.log"};
  } else {
    argv = {tableCli(),    "compress", scratch + "-in",      scratch,
            "--checksums", "--log",    t.root + "/probe.log"};
  }
  Launch l;
  l.argv = argv;
  l.signal = SIGCONT;  // harmless: only the moment the program is ready is wanted
  l.delay = 3600;
  Outcome o = launch(l, t.root);
  fs::remove_all(scratch);
  fs::remove_all(scratch + "-in");
  return o.seconds - o.ready;
}

int signalOf(Fault f) {
  switch (f) {
    case Fault::Kill:
      return SIGKILL;
    case Fault::Interrupt:
    case Fault::DoubleInterrupt:
      return SIGINT;
    case Fault::Terminate:
      return SIGTERM;
    case Fault::HangUp:
      return SIGHUP;
    default:
      return 0;
  }
}

// ---------------------------------------------------------------------------------------------
// Setups, fixes and extra checks of the cases

const char* const kFirstFrame = "A001/A001_C001_000000.dng";

void plantFolder(Trial& t) {
  ::mkdir((t.out + "/A001").c_str(), 0755);
  ::mkdir((t.out + "/" + kFirstFrame).c_str(), 0755);
  t.planted.insert(kFirstFrame);
}
void plantFifo(Trial& t) {
  ::mkdir((t.out + "/A001").c_str(), 0755);
  ::mkfifo((t.out + "/" + kFirstFrame).c_str(), 0644);
  t.planted.insert(kFirstFrame);
}
void plantDanglingLink(Trial& t) {
  ::mkdir((t.out + "/A001").c_str(), 0755);
  if (::symlink("nowhere/at/all.dng", (t.out + "/" + kFirstFrame).c_str()) != 0) {
    ADD_FAILURE() << "symlink failed";
  }
  t.planted.insert(kFirstFrame);
}
// An output folder that is a link into the input, to another of its folders.
void plantLinkIntoInput(Trial& t) {
  if (::symlink((t.in + "/A001").c_str(), (t.out + "/B002").c_str()) != 0) {
    ADD_FAILURE() << "symlink failed";
  }
  t.planted.insert("B002");
}
void removeLinkIntoInput(Trial& t) {
  ::unlink((t.out + "/B002").c_str());
  t.planted.clear();
}
void removeObstacle(Trial& t) {
  fs::remove_all(t.out + "/" + kFirstFrame);
  t.planted.clear();
  // The planted folder A001 got no time from the input: leave that to the rerun.
}

// A first complete run, so that the case's run is an incremental one.
void completeRun(Trial& t) {
  Outcome o = runPlain(t, jobArgs(t));
  if (o.exit != 0) ADD_FAILURE() << t.label << ", first run:\n" << o.describe();
}

void addFrameAfterRun(Trial& t) {
  completeRun(t);
  const std::string rel = "A001/A001_C001_000012.dng";
  t.frames[rel] = addFrame(t.in, rel, SamplePattern::Realistic, 999);
  writeText(t.in + "/B002/added.txt", "added later\n");
}

void damageUnlistedOutputs(Trial& t) {
  completeRun(t);
  std::remove((t.out + "/A001/checksum.tz").c_str());
  const std::string flipped = t.out + "/A001/A001_C001_000003.dng";
  std::vector<uint8_t> bytes = readFile(flipped);
  bytes[bytes.size() - 100] ^= 0x10;
  writeFile(flipped, bytes);
  const std::string cut = t.out + "/A001/A001_C001_000005.dng";
  bytes = readFile(cut);
  bytes.resize(bytes.size() / 2);
  writeFile(cut, bytes);
}

void makeUnreadableFolder(Trial& t) {
  ::chmod(t.root.c_str(), 0755);
  ::chmod((t.in + "/A001/notes.txt").c_str(), 0644);
  ::chmod((t.in + "/B002/clip.wav").c_str(), 0644);
  ::chmod(t.out.c_str(), 0777);
  ::chmod((t.root + "/logs").c_str(), 0777);
  ::chmod((t.in + "/B002").c_str(), 0);
}
void makeFolderReadable(Trial& t) {
  ::chmod((t.in + "/B002").c_str(), 0755);
}

void addOddNames(Trial& t) {
  writeText(t.in + "/A001/line\nfeed.txt", "a name with a line feed\n");
  writeText(t.in + "/B002/carriage return\r", "a name ending in a carriage return\n");
}

void plantInputTemporaries(Trial& t) {
  writeText(t.in + "/A001/.tamzel-0123abcd.tmp", "left by a killed in-place run");
  writeFile(t.in + "/B002/B002_C002_000003.dng.tamzel-partial", std::vector<uint8_t>(3000, 0x49));
}

void addLongName(Trial& t) {
  std::string name = "A001/" + std::string(247, 'L') + ".dng";  // 251 bytes
  t.frames[name] = addFrame(t.in, name, SamplePattern::Realistic, 777);
}

void addHugeFile(Trial& t) {
  const std::string path = t.in + "/B002/huge.dng";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, "II*\0", 4, 0), 4);
  ASSERT_EQ(::ftruncate(fd, 200000001), 0);
  ::close(fd);
}

void addEightByteImageLength(Trial& t) {
  // ImageLength as RATIONAL 128/1 and as DOUBLE 128.0: either way the frame is passed on as it is.
  FixtureOptions rational;
  rational.rawIfdTags.push_back(rationalTag(257, {kHeight, 1}));
  addFrame(t.in, "A001/A001_R001_000000.dng", SamplePattern::Realistic, 31, rational);
  FixtureOptions dbl;
  ExtraTag length;
  length.tag = 257;
  length.type = 12;
  double value = kHeight;
  length.raw.resize(8);
  std::memcpy(length.raw.data(), &value, 8);  // the fixture is little-endian
  length.count = 1;
  dbl.rawIfdTags.push_back(length);
  addFrame(t.in, "A001/A001_R001_000001.dng", SamplePattern::Realistic, 32, dbl);
}

// Verification cases: a complete tree first, then the damage.
void treeThen(Trial& t, const std::function<void(Trial&)>& damage) {
  completeRun(t);
  damage(t);
}
void listTooLarge(Trial& t) {
  treeThen(t, [](Trial& tr) {
    ASSERT_EQ(::truncate((tr.out + "/B002/checksum.tz").c_str(), 300000001), 0);
  });
}
void listTooShort(Trial& t) {
  treeThen(t, [](Trial& tr) { writeText(tr.out + "/B002/checksum.tz", "C0FFEE\n"); });
}
void listWithZeroBlock(Trial& t) {
  treeThen(t, [](Trial& tr) {
    const std::string path = tr.out + "/B002/checksum.tz";
    std::string text = readAll(path);
    const std::size_t half = text.find('\n', text.size() / 2) + 1;
    writeText(path, text.substr(0, half) + std::string(512, '\0') + text.substr(half));
  });
}
void noListAtAll(Trial& t) {
  Outcome o = runPlain(t, {tableCli(), "compress", t.in, t.out, "--log", t.log});
  if (o.exit != 0) ADD_FAILURE() << t.label << ", first run:\n" << o.describe();
}
void fileNotListed(Trial& t) {
  treeThen(t, [](Trial& tr) { writeText(tr.out + "/B002/extra.bin", "not in the list"); });
}
uint32_t ExpectedCrc = 0, ActualCrc = 0;
void flipOneByte(Trial& t) {
  treeThen(t, [](Trial& tr) {
    const std::string path = tr.out + "/A001/A001_C001_000001.dng";
    uint64_t size = 0;
    fileCrc(path, ExpectedCrc, size);
    std::vector<uint8_t> bytes = readFile(path);
    bytes[bytes.size() / 2] ^= 0x01;
    writeFile(path, bytes);
    fileCrc(path, ActualCrc, size);
  });
}
void namesBothCrcs(Trial& t, const Outcome&) {
  const std::string log = readAll(t.log);
  char expected[16], actual[16];
  std::snprintf(expected, sizeof expected, "%08X", ExpectedCrc);
  std::snprintf(actual, sizeof actual, "%08X", ActualCrc);
  std::string upper = log;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(contains(upper, expected) && contains(upper, actual))
      << t.label << ": the checksum error names neither or only one of the listed CRC " << expected
      << " and the actual CRC " << actual << ":\n"
      << log;
}

// The sync rule must have been reached, or the case tested nothing.
// The shim's rule must have been reached and the failure put as a question, answered by
// --on-error, or the case tested nothing.
void faultReached(Trial& t, const Outcome& o) {
  EXPECT_TRUE(contains(o.err, "fault-shim:"))
      << t.label << ": the injected fault was never reached\n"
      << o.describe();
  if (t.c->answer != Answer::None) {
    EXPECT_TRUE(contains(o.err, "\n-> ")) << t.label << ": no question was asked and answered\n"
                                          << o.describe();
  }
}

// ---------------------------------------------------------------------------------------------
// The table

const std::vector<std::string> kSubFrames = {"A001/sub/A001_S001_000000.dng",
                                             "A001/sub/A001_S001_000001.dng"};
const std::string kSyncSub = "op=sync,path=*/out/A001/sub/*,kind=dng,errno=5";
const std::string kSyncSubList = "op=sync,path=*/out/A001/sub/*,kind=list,errno=5";

std::vector<FaultCase> table() {
  std::vector<FaultCase> t;
  auto add = [&t](FaultCase c) { t.push_back(std::move(c)); };

  // Killed and interrupted at random moments, then a default rerun.
  add({.name = "KilledMidJob", .fault = Fault::Kill, .trials = 20, .rerun = true});
  add({.name = "KilledInPlace",
       .mode = Mode::InPlace,
       .fault = Fault::Kill,
       .trials = 20,
       .rerun = true});
  add({.name = "InterruptedMidJob",
       .fault = Fault::Interrupt,
       .trials = 20,
       .exits = {0, 2},
       .rerun = true});
  add({.name = "InterruptedInPlace",
       .mode = Mode::InPlace,
       .fault = Fault::Interrupt,
       .trials = 20,
       .exits = {0, 2},
       .rerun = true});
  add({.name = "TerminatedMidJob",
       .fault = Fault::Terminate,
       .trials = 5,
       .exits = {0, 2},
       .rerun = true});
  add({.name = "HungUpMidJob",
       .fault = Fault::HangUp,
       .trials = 5,
       .exits = {0, 2},
       .rerun = true});
  add({.name = "InterruptedTwice", .fault = Fault::DoubleInterrupt, .trials = 10, .rerun = true});
  add({.name = "FileSizeLimitCutsAFrame",
       .fault = Fault::FileSizeLimit,
       .exits = {2},
       .rerun = true});

  // A really full disk; space freed before the rerun.
  for (Answer a : {Answer::Skip, Answer::RetryThenSkip, Answer::Abort}) {
    add({.name = "FullDisk",
         .fault = Fault::FullDisk,
         .answer = a,
         .exits = {2},
         .rerun = true,
         .listlessFolders = {"", "A001", "A001/sub", "B002"}});
  }
  // fdatasync/fsync failing on the frames of one folder, and on its list.
  for (Answer a : {Answer::Skip, Answer::RetryThenSkip, Answer::Abort}) {
    add({.name = "FrameSyncFails",
         .fault = Fault::Shim,
         .answer = a,
         .exits = {2},
         .injection = kSyncSub,
         .rerun = true,
         .absent = a == Answer::Abort ? std::vector<std::string>{kSubFrames[0]} : kSubFrames,
         .extra = faultReached});
    add({.name = "ListSyncFails",
         .fault = Fault::Shim,
         .answer = a,
         .exits = {2},
         .injection = kSyncSubList,
         .rerun = true,
         .listlessFolders = {"A001/sub"},
         .extra = faultReached});
  }
  // The sync of the folder after a rename into it failing: what reached its name must then be
  // listed, or taken away again.
  for (Answer a : {Answer::Skip, Answer::Abort}) {
    add({.name = "FolderSyncFails",
         .fault = Fault::Shim,
         .answer = a,
         .exits = {2},
         .injection = "op=sync,path=*/out/A001/sub,errno=5",
         .rerun = true,
         .listlessFolders = {"A001/sub"},
         .extra = faultReached});
  }
  // The same through libfiu: every fdatasync and fsync of the process fails.
  for (Answer a : {Answer::Skip, Answer::Abort}) {
    add({.name = "EverySyncFailsLibfiu",
         .fault = Fault::Fiu,
         .answer = a,
         .exits = {2},
         .injection = "enable name=posix/io/sync/*,failinfo=5",
         .rerun = true,
         .listlessFolders = {"", "A001", "A001/sub", "B002"}});
  }
  // A write and a read failing part way.
  for (Answer a : {Answer::Skip, Answer::Abort}) {
    add({.name = "FrameWriteFails",
         .fault = Fault::Shim,
         .answer = a,
         .exits = {2},
         .injection = "op=write,path=*/out/B002/*,kind=dng,errno=5",
         .rerun = true,
         .absent = {"B002/B002_C002_000000.dng"},
         .extra = faultReached});
  }
  add({.name = "CopyReadFails",
       .fault = Fault::Shim,
       .answer = Answer::Skip,
       .exits = {2},
       .injection = "op=read,path=*/in/B002/clip.wav,errno=5",
       .rerun = true,
       .absent = {"B002/clip.wav"},
       .extra = faultReached});
  // The rename into place failing.
  for (Answer a : {Answer::Skip, Answer::Abort}) {
    add({.name = "RenameFails",
         .fault = Fault::Shim,
         .answer = a,
         .exits = {2},
         .injection = "op=rename,path=*/out/A001/A001_C001_000004.dng,errno=5",
         .rerun = true,
         .absent = {"A001/A001_C001_000004.dng"},
         .extra = faultReached});
  }
  add({.name = "InPlaceRenameFails",
       .mode = Mode::InPlace,
       .fault = Fault::Shim,
       .answer = Answer::Skip,
       .exits = {2},
       .injection = "op=rename,path=*/in/A001/A001_C001_000004.dng,errno=5",
       .rerun = true,
       .extra = faultReached});
  add({.name = "InPlaceLongName",
       .mode = Mode::InPlace,
       .answer = Answer::Skip,
       .setup = addLongName});

  // Something other than a regular file under an output's name.
  for (Answer a : {Answer::Skip, Answer::RetryThenSkip, Answer::Abort}) {
    add({.name = "FolderInTheWay",
         .answer = a,
         .exits = {2},
         .setup = plantFolder,
         .fix = removeObstacle,
         .rerun = true});
  }
  add({.name = "FifoInTheWay",
       .answer = Answer::Skip,
       .exits = {2},
       .setup = plantFifo,
       .fix = removeObstacle,
       .rerun = true});
  // An output folder that leads back into the input: never written into.
  add({.name = "OutputFolderLinkedIntoInput",
       .exits = {2},
       .setup = plantLinkIntoInput,
       .fix = removeLinkIntoInput,
       .rerun = true,
       .logNames = {"/out/B002/"}});
  add({.name = "DanglingLinkInTheWay",
       .answer = Answer::Skip,
       .exits = {2},
       .setup = plantDanglingLink,
       .fix = removeObstacle,
       .rerun = true});

  // Incremental runs keep the lists whole.
  add({.name = "FrameAddedThenRerun", .exits = {0}, .setup = addFrameAfterRun});
  add({.name = "UnlistedOutputsChecked",
       .exits = {1},
       .setup = damageUnlistedOutputs,
       .logNames = {"/A001/A001_C001_000003.dng", "/A001/A001_C001_000005.dng"}});

  // Folders and files that cannot be read.
  for (Answer a : {Answer::Skip, Answer::Abort}) {
    add({.name = "FolderUnreadableAsNobody",
         .fault = Fault::Nobody,
         .answer = a,
         .exits = {2},
         .setup = makeUnreadableFolder,
         .fix = makeFolderReadable,
         .rerun = true,
         .logNames = {"/in/B002"}});
  }
  for (Answer a : {Answer::Skip, Answer::RetryThenSkip, Answer::Abort}) {
    add({.name = "OpendirFailsLibfiu",
         .fault = Fault::Fiu,
         .answer = a,
         .exits = {2},
         .injection = "enable name=posix/io/dir/opendir,failinfo=5;"
                      "enable name=posix/io/dir/fdopendir,failinfo=5",
         .rerun = true});
  }
  add({.name = "ReaddirFails",
       .fault = Fault::Shim,
       .answer = Answer::Skip,
       .exits = {2},
       .injection = "op=readdir,path=*/in/B002,after=2,errno=5",
       .rerun = true,
       .extra = faultReached});
  add({.name = "OpenEinval",
       .fault = Fault::Shim,
       .answer = Answer::Skip,
       .exits = {2},
       .injection = "op=open,path=*/in/A001/A001_C001_000002.dng,errno=22",
       .rerun = true,
       .absent = {"A001/A001_C001_000002.dng"},
       .extra = faultReached});
  // Every rename failing (rename, renameat and renameat2: libfiu knows only the first).
  for (Answer a : {Answer::Skip, Answer::Abort}) {
    add({.name = "EveryRenameFails",
         .fault = Fault::Shim,
         .answer = a,
         .exits = {2},
         .injection = "op=rename,path=*,errno=5",
         .rerun = true,
         .listlessFolders = {"", "A001", "A001/sub", "B002"}});
  }
  // Every readdir failing, through libfiu.
  add({.name = "EveryReaddirFailsLibfiu",
       .fault = Fault::Fiu,
       .answer = Answer::Skip,
       .exits = {2},
       .injection = "enable name=posix/io/dir/readdir,failinfo=5",
       .rerun = true});
  // Random faults of open, read, write, sync, rename and the folder calls through libfiu.
  for (Answer a : {Answer::Skip, Answer::RetryThenSkip, Answer::Abort}) {
    add({.name = "RandomFaultsLibfiu",
         .fault = Fault::Fiu,
         .answer = a,
         .trials = a == Answer::RetryThenSkip ? 2 : 6,
         .exits = {0, 1, 2},
         .injection = "enable_random name=posix/io/oc/open,probability=0.03;"
                      "enable_random name=posix/io/rw/*,probability=0.01;"
                      "enable_random name=posix/io/sync/*,probability=0.1;"
                      "enable_random name=posix/io/dir/opendir,probability=0.05;"
                      "enable_random name=posix/io/dir/fdopendir,probability=0.05;"
                      "enable_random name=posix/io/dir/readdir,probability=0.05;"
                      "enable_random name=posix/io/dir/rename,probability=0.05",
         .rerun = true,
         .listlessFolders = {"", "A001", "A001/sub", "B002"}});
  }
  // The same for the calls libfiu does not know: opens and renames in a folder held open
  // (openat, renameat2), folders opened to be held or listed.
  for (Answer a : {Answer::Skip, Answer::RetryThenSkip, Answer::Abort}) {
    add({.name = "RandomFaultsShim",
         .fault = Fault::Shim,
         .answer = a,
         .trials = a == Answer::RetryThenSkip ? 2 : 6,
         .exits = {0, 1, 2},
         .injection = "op=open,path=*,probability=0.03;"
                      "op=opendir,path=*,probability=0.05;"
                      "op=rename,path=*,probability=0.05",
         .rerun = true,
         .listlessFolders = {"", "A001", "A001/sub", "B002"}});
  }

  // Verification of damaged trees.
  add({.name = "VerifyListTooLarge",
       .fault = Fault::Verify,
       .exits = {1},
       .setup = listTooLarge,
       .logNames = {"/out/B002/checksum.tz"}});
  add({.name = "VerifyListTooShort",
       .fault = Fault::Verify,
       .exits = {1},
       .setup = listTooShort,
       .logNames = {"/out/B002/checksum.tz"}});
  add({.name = "VerifyListZeroBlock",
       .fault = Fault::Verify,
       .exits = {1},
       .setup = listWithZeroBlock,
       .logNames = {"/out/B002/checksum.tz"}});
  add({.name = "VerifyNoListAtAll", .fault = Fault::Verify, .exits = {1}, .setup = noListAtAll});
  add({.name = "VerifyFileNotListed",
       .fault = Fault::Verify,
       .exits = {1},
       .setup = fileNotListed,
       .logNames = {"/out/B002/extra.bin"}});
  add({.name = "VerifyChecksumErrorNamesCrcs",
       .fault = Fault::Verify,
       .exits = {1},
       .setup = flipOneByte,
       .logNames = {"/out/A001/A001_C001_000001.dng"},
       .extra = namesBothCrcs});

  // Names a list cannot hold, temporaries of earlier runs, in-place lists.
  add({.name = "NamesWithLineBreaks", .exits = {1}, .setup = addOddNames});
  add({.name = "TemporariesInTheInput",
       .exits = {1},
       .setup = plantInputTemporaries,
       .logNames = {"/in/A001/.tamzel-0123abcd.tmp",
                    "/in/B002/B002_C002_000003.dng.tamzel-partial"}});
  add({.name = "InPlaceRemovesTemporaries",
       .mode = Mode::InPlace,
       .exits = {0, 1},
       .setup = plantInputTemporaries});
  add({.name = "InPlaceListsEveryFile", .mode = Mode::InPlace, .exits = {0}, .setup = addHugeFile});
  add({.name = "InPlaceEightByteImageLength",
       .mode = Mode::InPlace,
       .setup = addEightByteImageLength});
  return t;
}

std::string answerName(Answer a) {
  switch (a) {
    case Answer::Skip:
      return "Skip";
    case Answer::RetryThenSkip:
      return "RetryThenSkip";
    case Answer::Abort:
      return "Abort";
    case Answer::None:
      break;
  }
  return "";
}

// The case's name stands for it in test listings.
void PrintTo(const FaultCase& c, std::ostream* out) {
  *out << c.name << answerName(c.answer);
}

// ---------------------------------------------------------------------------------------------
// One case

constexpr const char* kTmpfsVariable = "TAMZEL_FAULT_TMPFS";

class FaultTable : public ::testing::TestWithParam<FaultCase> {};

std::vector<std::string> needsOf(const FaultCase& c, bool& root) {
  root = false;
  switch (c.fault) {
    case Fault::Fiu:
      return {"fiu-run"};
    case Fault::Nobody:
      root = true;
      return {"setpriv"};
    case Fault::FullDisk:
      root = true;
      return {"unshare", "mount"};
    default:
      return {};
  }
}

// What the case cannot do on this machine although its tools are there: run as nobody, or
// mount a tmpfs in a mount namespace of its own. Empty when it can.
std::string privilegeMissing(const FaultCase& c) {
  if (c.fault == Fault::Nobody) {
    ProcessResult r =
        runProcess({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "true"});
    if (r.exitStatus != 0) return "cannot run as nobody with setpriv: " + r.err;
  }
  if (c.fault == Fault::FullDisk && std::getenv(kTmpfsVariable) == nullptr) {
    TempDir mountPoint;
    ProcessResult r = runProcess({"unshare", "-m", "sh", "-c",
                                  "mount -t tmpfs -o size=1m none '" + mountPoint.path() + "'"});
    if (r.exitStatus != 0) return "cannot mount a private tmpfs (unshare -m): " + r.err;
  }
  return {};
}

// Mirrors the trial's fresh input and output; applies the case's setup.
void prepare(Trial& t, const FaultCase& c, const std::string& base, int trial) {
  t.c = &c;
  t.root = base + "/t" + std::to_string(trial);
  fs::remove_all(t.root);
  ::mkdir(t.root.c_str(), 0700);
  t.in = t.root + "/in";
  t.out = c.fault == Fault::FullDisk ? std::string(std::getenv(kTmpfsVariable)) : t.root + "/out";
  ::mkdir((t.root + "/logs").c_str(), 0700);
  t.log = t.root + "/logs/errors.log";
  copyTree(master().in, t.in);
  if (c.fault != Fault::FullDisk) ::mkdir(t.out.c_str(), 0755);
  t.frames = master().frames;
  t.planted.clear();
  if (c.setup) c.setup(t);
  t.before = snapshot(t.in);
}

// Fills the file system of `folder` until `leave` bytes are free.
void fillUp(Trial& t, uint64_t leave) {
  struct statvfs info;
  ASSERT_EQ(::statvfs(t.out.c_str(), &info), 0);
  const uint64_t available = static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
  ASSERT_GT(available, leave);
  writeFile(t.out + "/filler", std::vector<uint8_t>(available - leave, 0xFF));
  t.planted.insert("filler");
}

void runCase(const FaultCase& c) {
  const auto started = std::chrono::steady_clock::now();
  const std::string base = realPath(::testing::TempDir()) + "/tamzel-fault-" +
                           std::to_string(::getpid()) + "-" + c.name + answerName(c.answer);
  fs::remove_all(base);
  fs::create_directories(base);
  std::mt19937_64 rng(caseSeed(std::string(c.name) + answerName(c.answer)));
  std::printf("[ fault    ] %s%s: seed %llu (set TAMZEL_FAULT_SEED to it to repeat)\n", c.name,
              answerName(c.answer).c_str(), static_cast<unsigned long long>(baseSeed()));
  double typical = 0;
  std::map<std::string, int> endings;  // how the faulted runs ended
  for (int trial = 0; trial < c.trials && !::testing::Test::HasFatalFailure(); ++trial) {
    Trial t;
    prepare(t, c, base, trial);
    t.label = std::string(c.name) + answerName(c.answer) + " trial " + std::to_string(trial) +
              " (seed " + std::to_string(baseSeed()) + ")";
    Launch l;
    RunKind kind;
    kind.what = "faulted run";
    kind.exits = std::set<int>(c.exits.begin(), c.exits.end());
    kind.absent = c.absent;
    kind.listlessFolders =
        std::set<std::string>(c.listlessFolders.begin(), c.listlessFolders.end());
    if (c.fault == Fault::Verify) {
      l.argv = {tableCli(), "verify", t.out, "--log", t.log};
      kind.checksums = true;
    } else {
      l.argv = jobArgs(t);
      if (c.answer != Answer::None) l.argv.push_back(answerOption(c.answer));
    }
    switch (c.fault) {
      case Fault::Kill:
      case Fault::Interrupt:
      case Fault::Terminate:
      case Fault::HangUp:
      case Fault::DoubleInterrupt: {
        if (typical == 0) {
          // The shortest of three, so that most moments fall inside the job.
          typical = std::min({undisturbedSeconds(t), undisturbedSeconds(t), undisturbedSeconds(t)});
        }
        l.signal = signalOf(c.fault);
        // The moment is drawn over the undisturbed run from its readiness to its end.
        l.delay = std::uniform_real_distribution<double>(0, typical)(rng);
        if (c.fault == Fault::DoubleInterrupt) l.again = 0.002;
        break;
      }
      case Fault::FileSizeLimit:
        l.fileSizeLimit = 20000;  // below every recompressed frame
        break;
      case Fault::FullDisk: {
        // About two thirds of what the output needs fit.
        const uint64_t leave = c.answer == Answer::RetryThenSkip ? 700000 : 500000;
        fillUp(t, leave);
        break;
      }
      case Fault::Shim:
        l.env = {std::string("LD_PRELOAD=") + TAMZEL_FAULT_SHIM, "TAMZEL_FAULTS=" + c.injection};
        break;
      case Fault::Fiu: {
        std::vector<std::string> prefix = {"fiu-run", "-x", "-f", ""};
        std::stringstream commands(c.injection);
        for (std::string command; std::getline(commands, command, ';');) {
          prefix.push_back("-c");
          prefix.push_back(command);
        }
        l.argv.insert(l.argv.begin(), prefix.begin(), prefix.end());
        break;
      }
      case Fault::Nobody: {
        std::vector<std::string> prefix = {"setpriv", "--reuid=nobody", "--regid=nogroup",
                                           "--clear-groups"};
        l.argv.insert(l.argv.begin(), prefix.begin(), prefix.end());
        break;
      }
      case Fault::None:
      case Fault::Verify:
        break;
    }
    std::remove(t.log.c_str());
    Outcome o = launch(l, t.root);
    if (c.fault == Fault::FileSizeLimit && o.signalled && o.signal == SIGXFSZ) {
      kind.killed = true;  // killed by the limit part way through a write
    }
    if (o.signalled && o.signal == SIGKILL && c.fault == Fault::Kill) kind.killed = true;
    // The second Ctrl-C ends the program at once, with none of the endings of a job.
    if (c.fault == Fault::DoubleInterrupt && (o.signalled || o.exit > 2)) kind.killed = true;
    ++endings[o.signalled ? "signal " + std::to_string(o.signal)
                          : "exit " + std::to_string(o.exit)];
    if (c.fault == Fault::Verify) {
      // The damage is the case: only the ending and the log are judged.
      Findings f;
      checkEnding(o, t.log, kind.exits, {t.in, t.out}, f);
      if (!f.empty()) {
        ADD_FAILURE() << t.label << ", verify:\n"
                      << f.text() << o.describe() << "\n--- error log ---\n"
                      << readAll(t.log);
      }
    } else {
      checkTree(t, o, kind);
    }
    if (!kind.killed && o.started && !o.signalled && c.answer != Answer::Abort) {
      const std::string log = readAll(t.log);
      for (const std::string& name : c.logNames) {
        EXPECT_TRUE(contains(log, name))
            << t.label << ": the error log does not name " << name << ":\n"
            << log << "\n"
            << o.describe();
      }
    }
    if (c.extra) c.extra(t, o);
    if (c.rerun) {
      if (c.fault == Fault::FullDisk) {
        std::remove((t.out + "/filler").c_str());
        t.planted.erase("filler");
      }
      rerunAndVerify(t);
    }
    if (c.fault == Fault::FullDisk) {
      for (const fs::directory_entry& e : fs::directory_iterator(t.out)) fs::remove_all(e.path());
    }
    fs::remove_all(t.root);
  }
  fs::remove_all(base);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::string tally;
  for (const auto& [ending, count] : endings) {
    tally += (tally.empty() ? "" : ", ") + ending + ": " + std::to_string(count);
  }
  std::printf("[ fault    ] %s%s: %d trial(s) in %.2f s (%s)\n", c.name,
              answerName(c.answer).c_str(), c.trials, seconds, tally.c_str());
}

// Runs the case again inside a private mount namespace with a 4 MB tmpfs as output folder.
// True in the child (go on), false in the parent (done).
bool inPrivateTmpfs() {
  if (std::getenv(kTmpfsVariable) != nullptr) return true;
  const std::string dir =
      realPath(::testing::TempDir()) + "/tamzel-fault-tmpfs-" + std::to_string(::getpid());
  fs::create_directories(dir);
  char self[PATH_MAX] = {};
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) {
    ADD_FAILURE() << "cannot find the test program";
    return false;
  }
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  const std::string command = "unshare -m sh -c 'mount -t tmpfs -o size=4m none " + dir +
                              " && TAMZEL_FAULT_SEED=" + std::to_string(baseSeed()) + " " +
                              kTmpfsVariable + "=" + dir + " exec " + self +
                              " --gtest_filter=" + filter + " >" + dir + ".log 2>&1'";
  const int status = std::system(command.c_str());
  const std::string log = readAll(dir + ".log");
  std::remove((dir + ".log").c_str());
  fs::remove_all(dir);
  std::printf("%s", log.c_str());
  EXPECT_EQ(status, 0) << command;
  if (!contains(log, "[  PASSED  ] 1 test"))
    ADD_FAILURE() << "the case failed in its tmpfs (above)";
  return false;
}

TEST_P(FaultTable, Case) {
  const FaultCase& c = GetParam();
  bool root = false;
  std::vector<std::string> tools = needsOf(c, root);
  const std::string missing = missingNeed(tools, root);
  std::string unable = missing.empty() ? privilegeMissing(c) : missing;
  TAMZEL_REQUIRE(unable.empty(), unable);
  if (c.fault == Fault::FullDisk && !inPrivateTmpfs()) return;
  runCase(c);
}

// The time of the whole table, printed at the end.
class TableClock : public ::testing::Environment {
 public:
  void SetUp() override { start_ = std::chrono::steady_clock::now(); }
  void TearDown() override {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    std::printf("[ fault    ] the table took %.1f s (seed %llu)\n", seconds,
                static_cast<unsigned long long>(baseSeed()));
  }

 private:
  std::chrono::steady_clock::time_point start_;
};
const auto* const kTableClock = ::testing::AddGlobalTestEnvironment(new TableClock);

INSTANTIATE_TEST_SUITE_P(Faults, FaultTable, ::testing::ValuesIn(table()),
                         [](const ::testing::TestParamInfo<FaultCase>& param) {
                           return std::string(param.param.name) + answerName(param.param.answer);
                         });

}  // namespace
}  // namespace tamzel::testing

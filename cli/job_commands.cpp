// The job commands of tamzel-cli: "compress" runs a processing job over a folder tree and
// "verify" checks a tree against its checksum lists. Both drive the same engine as the desktop
// window: a JobState reset for the job, the job thread, and this (main) thread playing the
// window's part: it answers the engine's error prompts, shows progress and prints the same
// summary texts at the end.
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cli/cli.h"
#include "cli/jobs.h"
#include "engine/engine.h"
#include "engine/job_state.h"
#include "engine/report.h"
#include "engine/summary.h"
#include "integrity/media_hash.h"
#include "platform/platform.h"

namespace tamzel::cli {

namespace {

// Where the human texts go: stdout, or stderr when stdout carries the JSON summary.
std::FILE* humanOut(const JobOptions& options) {
  return options.json ? stderr : stdout;
}

// The value of an option given as "--name VALUE" or "--name=VALUE" at args[i]; false when it
// is not this option. `error` is set for a missing or empty value, or a second one.
bool optionValue(const std::vector<std::string>& args, std::size_t& i, const std::string& name,
                 std::string& value, std::string& error, const char* what) {
  const std::string& a = args[i];
  if ((a == name || a.rfind(name + "=", 0) == 0) && !value.empty()) {
    error = name + " given twice";
    return true;
  }
  if (a == name) {
    if (i + 1 >= args.size() || args[i + 1].empty()) {
      error = name + " needs " + what;
      return true;
    }
    value = args[++i];
    return true;
  }
  if (a.rfind(name + "=", 0) != 0) return false;
  value = a.substr(name.size() + 1);
  if (value.empty()) error = name + " needs " + what;
  return true;
}

// Options common to the job commands; `flags` are the plain switches the command accepts, and
// "--workers" among them when it takes that. An option that takes a value is given once.
bool parseJobArgs(const std::vector<std::string>& args, const std::vector<std::string>& flags,
                  std::size_t positionalCount, JobOptions& options, std::vector<std::string>& given,
                  std::string& error) {
  options.onError = isatty(STDIN_FILENO) ? OnError::Ask : OnError::Abort;
  const bool takesWorkers = std::find(flags.begin(), flags.end(), "--workers") != flags.end();
  bool workersGiven = false;
  bool optionsEnded = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (optionsEnded || a.size() < 2 || a[0] != '-') {
      options.positionals.push_back(a);
      continue;
    }
    if (a == "--") {
      optionsEnded = true;
    } else if (a == "-h" || a == "--help") {
      options.helpAsked = true;
      return true;
    } else if (a == "--quiet" || a == "-q") {
      options.quiet = true;
    } else if (a.rfind("--on-error", 0) == 0) {
      std::string value;
      if (a == "--on-error") {
        if (i + 1 >= args.size()) {
          error = "--on-error needs a value: ask, retry-then-skip, skip or abort";
          return false;
        }
        value = args[++i];
      } else if (a[10] == '=') {
        value = a.substr(11);
      } else {
        error = "unknown option '" + a + "'";
        return false;
      }
      if (options.onErrorGiven) {
        error = "--on-error given twice";
        return false;
      }
      options.onErrorGiven = true;
      if (value == "ask") {
        options.onError = OnError::Ask;
      } else if (value == "retry-then-skip") {
        options.onError = OnError::RetryThenSkip;
      } else if (value == "skip") {
        options.onError = OnError::Skip;
      } else if (value == "abort") {
        options.onError = OnError::Abort;
      } else {
        error = "--on-error: unknown value '" + value + "' (ask, retry-then-skip, skip or abort)";
        return false;
      }
    } else if (takesWorkers && (a == "--workers" || a.rfind("--workers=", 0) == 0)) {
      if (workersGiven) {
        error = "--workers given twice";
        return false;
      }
      workersGiven = true;
      std::string value;
      if (a == "--workers") {
        if (i + 1 >= args.size()) {
          error = "--workers needs a number from 1 to 256";
          return false;
        }
        value = args[++i];
      } else {
        value = a.substr(10);
      }
      const bool digits = !value.empty() && value.size() <= 3 &&
                          value.find_first_not_of("0123456789") == std::string::npos;
      const unsigned long n = digits ? std::stoul(value) : 0;
      if (n < 1 || n > 256) {
        error = "--workers needs a number from 1 to 256, not '" + value + "'";
        return false;
      }
      options.settings.Workers = static_cast<uint32_t>(n);
    } else if (optionValue(args, i, "--log", options.logPath, error, "a file name") ||
               optionValue(args, i, "--report", options.reportPath, error, "a file name")) {
      if (!error.empty()) return false;
    } else if (a == "--no-report") {
      options.noReport = true;
    } else if (a == "--json") {
      options.json = true;
    } else {
      bool known = false;
      for (const std::string& f : flags) known = known || f == a;
      if (!known) {
        error = "unknown option '" + a + "'";
        return false;
      }
      given.push_back(a);
    }
  }
  if (options.positionals.size() < positionalCount) {
    error = "missing argument";
    return false;
  }
  if (options.positionals.size() > positionalCount) {
    error = "unexpected argument '" + options.positionals[positionalCount] + "'";
    return false;
  }
  if (options.noReport && !options.reportPath.empty()) {
    error = "--report and --no-report exclude each other";
    return false;
  }
  return true;
}

bool has(const std::vector<std::string>& given, const char* flag) {
  for (const std::string& g : given) {
    if (g == flag) return true;
  }
  return false;
}

const Command* findCommand(const char* name) {
  for (const Command& c : commands()) {
    if (std::strcmp(c.name, name) == 0) return &c;
  }
  return nullptr;
}

int showHelp(const char* name) {
  if (const Command* c = findCommand(name)) printCommandHelp(*c);
  return kExitOk;
}

// "tamzel-cli: warning: TEXT" on stderr, on one line as fail() writes its message.
void warn(const std::string& text) {
  std::fprintf(stderr, "tamzel-cli: warning: %s\n", oneLineText(text).c_str());
}

// The JSON summary: one object on stdout.
void printJson(const nlohmann::json& object) {
  std::fputs(object.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// A refusal before any job starts: "tamzel-cli: MESSAGE" on stderr (a usage error with the
// help hint) and, with --json, an object saying so on stdout.
int refuse(const JobOptions& options, int code, const std::string& message) {
  if (code == kExitUsage) {
    usageError(message);
  } else {
    fail(code, message);
  }
  if (options.json) {
    printJson({{"status", "refused"},
               {"exitCode", code},
               {"message", oneLineText(message)},
               {"counts", nlohmann::json::object()},
               {"problems", {{"total", 0}, {"issues", nlohmann::json::array()}}},
               {"report", nullptr}});
  }
  return code;
}

// Whether "--json" stands among the options of a command line that could not be parsed whole.
bool wantsJson(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a == "--") return false;
    if (a == "--json") return true;
  }
  return false;
}

// 0 when `path` is an existing folder; otherwise says what it is and returns 66. `role` names
// the argument ("INPUT", "FOLDER").
int checkInputFolder(const JobOptions& options, const std::string& path, const char* role) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) {
    const int error = errno;
    return refuse(options, kExitNoInput,
                  std::string(role) + " not found: " + path + " (" + std::strerror(error) +
                      "; if it is on an external drive, is the drive mounted?)");
  }
  if (!S_ISDIR(info.st_mode)) {
    return refuse(options, kExitNoInput,
                  std::string(role) + " is a file, not a folder: " + path +
                      (std::strcmp(role, "INPUT") == 0
                           ? " (for one file use 'tamzel-cli recompress' or 'restore' with files)"
                           : ""));
  }
  return 0;
}

std::string canonical(const std::string& path);

// The output folder as it stands: 0 when it is a folder or can be made in an existing parent
// (`missing` set then, and `real` its resolved path to be), else the refusal's exit code.
int checkOutputFolder(const JobOptions& options, const std::string& output, bool& missing,
                      std::string& real) {
  missing = false;
  struct stat info;
  if (::stat(output.c_str(), &info) == 0) {
    if (!S_ISDIR(info.st_mode)) {
      return refuse(options, kExitCantCreate, "OUTPUT is a file, not a folder: " + output);
    }
    real = canonical(output);
    return 0;
  }
  if (errno != ENOENT) {
    const int error = errno;
    return refuse(options, kExitCantCreate,
                  "cannot use the output folder " + output + ": " + std::strerror(error));
  }
  // A link to a folder that is not there (on a drive that is not mounted, say): a folder made
  // in its place would not be the one it names, and none can be made through it.
  if (::lstat(output.c_str(), &info) == 0) {
    char target[PATH_MAX] = {};
    const ssize_t length = ::readlink(output.c_str(), target, sizeof target - 1);
    return refuse(options, kExitCantCreate,
                  "cannot create the output folder " + output + ": it is a link to " +
                      std::string(target, length > 0 ? static_cast<std::size_t>(length) : 0) +
                      ", which does not exist (if it is on an external drive, is the drive "
                      "mounted?)");
  }
  const std::string parent = platform::folderOf(output);
  if (::stat(parent.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return refuse(options, kExitCantCreate,
                  "cannot create the output folder " + output + ": its parent folder " + parent +
                      " does not exist (if it is on an external drive, is the drive mounted?)");
  }
  missing = true;
  const std::string base = output.substr(output.find_last_of('/') + 1);
  const std::string parentReal = canonical(parent);
  real = parentReal == "/" ? "/" + base : parentReal + "/" + base;
  return 0;
}

// The window's same-folder test: device, inode, size and modification time all equal.
bool sameFolder(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino && sa.st_size == sb.st_size &&
         sa.st_mtime == sb.st_mtime;
}

// The output folder lies below the input folder: the input path, then a separator, then more.
bool insideFolder(const std::string& input, const std::string& output) {
  if (output.size() <= input.size() || output.compare(0, input.size(), input) != 0) return false;
  char next = output[input.size()];
  return next == '/' || input == "/";
}

std::string canonical(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return path;
  return resolved;
}

// --------------------------------------------------------------------------------------------
// Where --log and --report may write. Both files are written under a temporary name in their
// folder and renamed into place, so the folder decides where they land (a link at the file's
// own name is replaced, never followed).

bool isFolder(const std::string& path) {
  platform::FileStatus status;
  return platform::lookUpTarget(path.c_str(), status) && status.kind == platform::PathKind::Folder;
}

// The last name of a path without trailing separators.
std::string nameOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A folder argument as the window's label would hold it: without trailing slashes (the root
// stays "/"). A backslash is part of a name here, never a separator.
std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Names compared as a case-insensitive file system (macOS's by default) compares them, in ASCII:
// where the file system tells case apart, the stricter test only refuses more.
bool sameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Where a file named on the command line lands: the nearest existing folder on the way up from
// it (its own folder when that exists), and its path below that folder, e.g. "new/errors.log"
// when the folder new/ is still to be made.
struct Landing {
  std::string folder;
  std::string below;
};

Landing landingOf(const std::string& file) {
  const std::string path = withoutTrailingSlashes(file);
  Landing landing{withoutTrailingSlashes(platform::folderOf(path)), nameOf(path)};
  while (!isFolder(landing.folder)) {
    const std::string up = withoutTrailingSlashes(platform::folderOf(landing.folder));
    if (up == landing.folder) break;  // nothing above left to try
    landing.below = nameOf(landing.folder) + "/" + landing.below;
    landing.folder = up;
  }
  return landing;
}

// A folder tree of the job that --log and --report must stay out of.
struct JobTree {
  std::string folder;    // resolved
  const char* role;      // "INPUT", "OUTPUT", ...
  const char* why;       // what a file written into it would do
  bool missing = false;  // the output folder, still to be created by the job
};

bool landsIn(const Landing& landing, const JobTree& tree) {
  if (!tree.missing) return platform::folderWithin(landing.folder.c_str(), tree.folder.c_str());
  // Inside a folder still to be made: the way down from its existing parent goes through it.
  return sameName(landing.below.substr(0, landing.below.find('/')), nameOf(tree.folder)) &&
         platform::sameFileSystemObject(landing.folder.c_str(),
                                        platform::folderOf(tree.folder).c_str());
}

// Refuses (64) a --log or --report file inside one of the job's trees, one that is a folder,
// and the two naming one file; -1 when they may be used. Nothing is read or written.
int checkLogAndReport(const JobOptions& options, const std::vector<JobTree>& trees) {
  const std::pair<const char*, const std::string*> files[] = {{"--log", &options.logPath},
                                                              {"--report", &options.reportPath}};
  for (const auto& [option, path] : files) {
    if (path->empty()) continue;
    const std::string named = std::string(option) + " " + *path;
    if (isFolder(*path)) {
      return refuse(options, kExitUsage, named + " is a folder: give the name of a file");
    }
    const Landing landing = landingOf(*path);
    for (const JobTree& tree : trees) {
      if (landsIn(landing, tree)) {
        return refuse(options, kExitUsage,
                      named + " lies inside " + tree.role + " (" + tree.folder + "): " + tree.why +
                          "; choose a file outside it");
      }
    }
  }
  if (!options.logPath.empty() && !options.reportPath.empty()) {
    const Landing log = landingOf(options.logPath);
    const Landing report = landingOf(options.reportPath);
    if (sameName(log.below, report.below) &&
        platform::sameFileSystemObject(log.folder.c_str(), report.folder.c_str())) {
      return refuse(options, kExitUsage,
                    "--log and --report name the same file (" + options.logPath + ", " +
                        options.reportPath + "): one would replace the other; give each its own");
    }
  }
  return -1;
}

// The job folder text: the path with "/" appended, checked against the 1024-byte buffers.
bool jobFolder(const std::string& path, std::string& folder) {
  folder = path;
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder.size() < kPathBufferSize;
}

// --------------------------------------------------------------------------------------------
// Ctrl-C: the first one asks the job to abort (the engine threads stop at their next
// checkpoint and the job thread still cleans up), a second one ends the process at once.

volatile sig_atomic_t InterruptCount = 0;

extern "C" void onInterrupt(int) {
  InterruptCount = InterruptCount + 1;
  if (InterruptCount >= 2) {
    static const char kBye[] = "\ntamzel-cli: interrupted\n";
    ssize_t ignored = ::write(STDERR_FILENO, kBye, sizeof kBye - 1);
    (void)ignored;
    ::_exit(130);
  }
}

// Reads one line of the user's reply from standard input. Ctrl-C may land on any of the job's
// threads, so a blocking read would not be interrupted by it: wait in short polls and look at
// the interrupt count between them. False on end of input or Ctrl-C.
bool readReplyLine(std::string& line) {
  static std::string pending;  // bytes read past the last newline
  for (;;) {
    const std::size_t newline = pending.find('\n');
    if (newline != std::string::npos) {
      line = pending.substr(0, newline);
      pending.erase(0, newline + 1);
      return true;
    }
    if (InterruptCount > 0) return false;
    struct pollfd p = {STDIN_FILENO, POLLIN, 0};
    const int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) continue;
    char buffer[256];
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    if (n == 0) {  // end of input: a last line without its newline still counts
      if (pending.empty()) return false;
      line.swap(pending);
      pending.clear();
      return true;
    }
    pending.append(buffer, static_cast<std::size_t>(n));
  }
}

void installInterruptHandler() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a pending terminal read returns, and the job aborts
  // A terminal closing, a service manager stopping the program and Ctrl-C all end the job the
  // same clean way: files in flight are finished or removed, lists hold what was written. One
  // the program was started with ignored stays ignored, as a shell leaves it: `nohup` ignores
  // SIGHUP so that the job outlives the ssh session, and a script's background job SIGINT.
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction before;
    if (::sigaction(signal, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
    ::sigaction(signal, &action, nullptr);
  }
  // A write beyond the file size limit is a write error to report, not the end of the process.
  ::signal(SIGXFSZ, SIG_IGN);
}

// --------------------------------------------------------------------------------------------
// The terminal: progress line, prompts, summary.

// A terminal that knows no escape sequences: TERM=dumb (an editor's shell buffer, a serial
// console), or no TERM at all.
bool dumbTerminal() {
  const char* term = std::getenv("TERM");
  return term == nullptr || *term == '\0' || std::strcmp(term, "dumb") == 0;
}

// Colours on a terminal that shows them; NO_COLOR turns them off, CLICOLOR_FORCE on wherever
// the output goes.
bool wantColours(int fd) {
  const char* never = std::getenv("NO_COLOR");
  if (never != nullptr && *never != '\0') return false;
  const char* force = std::getenv("CLICOLOR_FORCE");
  if (force != nullptr && *force != '\0' && std::strcmp(force, "0") != 0) return true;
  return isatty(fd) != 0 && !dumbTerminal();
}

class Console {
 public:
  Console(const JobOptions& options, JobState& state)
      : options_(options),
        state_(state),
        // The refreshing line is redrawn by escape sequences; a dumb terminal gets a line
        // every few seconds, as a log file does.
        progressIsLive_(isatty(STDERR_FILENO) != 0 && !dumbTerminal()),
        colours_(wantColours(options.json ? STDERR_FILENO : STDOUT_FILENO)),
        lastShown_(progressIsLive_ ? 0 : steadyNowNs()) {}

  void clearProgressLine() {
    if (lineShown_) {
      std::fputs("\r\033[K", stderr);
      std::fflush(stderr);
      lineShown_ = false;
    }
  }

  // Called about ten times a second.
  void showProgress(bool force) {
    if (options_.quiet) return;
    int64_t now = steadyNowNs();
    int64_t interval = progressIsLive_ ? 200000000LL : 5000000000LL;
    if (!force && now - lastShown_ < interval) return;
    lastShown_ = now;
    std::string line = progressLine(now);
    if (progressIsLive_) {
      // One line only: a line wider than the terminal would wrap, and the next refresh could
      // no longer clear it.
      struct winsize size;
      if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 &&
          line.size() >= size.ws_col) {
        line.resize(size.ws_col - 1u);
      }
      std::fprintf(stderr, "\r\033[K%s", line.c_str());
      lineShown_ = true;
    } else {
      std::fprintf(stderr, "%s\n", line.c_str());
    }
    std::fflush(stderr);
  }

  PromptAnswer answer(const ErrorPrompt& prompt) {
    clearProgressLine();
    // The window's text less its advice about the dialog's buttons: here the answers are the
    // letters below, or --on-error's. The path as the error log gives it: a name holding a
    // line break or an escape sequence is neither cut nor obeyed by the terminal.
    const std::string path = oneLineText(prompt.path != nullptr ? prompt.path : "");
    std::string message =
        promptMessage(prompt.kind, prompt.path != nullptr ? path.c_str() : nullptr, prompt.message,
                      prompt.errorCode);
    if (prompt.kind == PromptKind::Write || prompt.kind == PromptKind::CreateFolder ||
        prompt.kind == PromptKind::SourceMismatch) {
      message.erase(message.rfind("\n\n"));
    }
    const char* skip = promptSkipLabel(prompt.kind, prompt.path);
    std::fprintf(stderr, "\n%s\n%s\n", promptTitle(prompt.kind), message.c_str());
    PromptAnswer answer = PromptAnswer::Abort;
    switch (options_.onError) {
      case OnError::Ask:
        answer = askTerminal(skip);
        break;
      case OnError::Skip:
        answer = PromptAnswer::Skip;
        break;
      case OnError::Abort:
        answer = PromptAnswer::Abort;
        break;
      case OnError::RetryThenSkip: {
        std::string key =
            std::to_string(static_cast<int>(prompt.kind)) + ":" + (prompt.path ? prompt.path : "");
        int& retries = retries_[key];
        if (retries < kRetries) {
          ++retries;
          std::this_thread::sleep_for(std::chrono::milliseconds(500));
          answer = PromptAnswer::Retry;
        } else {
          answer = PromptAnswer::Skip;
        }
        break;
      }
    }
    if (options_.onError != OnError::Ask) {
      static const char* const kModes[] = {"ask", "retry-then-skip", "skip", "abort"};
      std::fprintf(stderr, "-> %s (--on-error=%s)%s\n",
                   answer == PromptAnswer::Retry  ? "Retry"
                   : answer == PromptAnswer::Skip ? skip
                                                  : "Abort Job",
                   kModes[static_cast<int>(options_.onError)],
                   options_.onError == OnError::Abort
                       ? "; --on-error=retry-then-skip or --on-error=skip would go on past it"
                       : "");
    }
    if (answer == PromptAnswer::Skip) skipped_ = true;
    std::fflush(stderr);
    return answer;
  }

  void printSummary(const StyledText& text) {
    clearProgressLine();
    std::FILE* to = humanOut(options_);
    for (const TextSegment& segment : text) {
      const char* on = segment.colour == TextColour::Red    ? "\033[31m"
                       : segment.colour == TextColour::Blue ? "\033[34m"
                                                            : nullptr;
      if (colours_ && on) std::fputs(on, to);
      std::fputs(segment.text.c_str(), to);
      if (colours_ && on) std::fputs("\033[0m", to);
    }
    std::fflush(to);
  }

  bool skippedAfterError() const { return skipped_; }

 private:
  static constexpr int kRetries = 2;

  PromptAnswer askTerminal(const char* skip) {
    for (;;) {
      // "[R]etry, [S]kip File, [A]bort Job? " with the dialog's button labels.
      std::fprintf(stderr, "[R]etry, [S]%s, [A]bort Job? ", skip + 1);
      std::fflush(stderr);
      std::string reply;
      if (!readReplyLine(reply)) {
        // End of input or Ctrl-C: give up the job.
        std::fputc('\n', stderr);
        return PromptAnswer::Abort;
      }
      switch (reply.empty() ? '\0' : reply[0]) {
        case 'r':
        case 'R':
          return PromptAnswer::Retry;
        case 's':
        case 'S':
          return PromptAnswer::Skip;
        case 'a':
        case 'A':
          return PromptAnswer::Abort;
        default:
          break;
      }
    }
  }

  std::string progressLine(int64_t now) {
    char buffer[256];
    double elapsed = elapsedSeconds(state_.StartTime.load(), now);
    std::string time = formatElapsed(elapsed);
    if (!state_.EnumerationDone.load()) {
      std::snprintf(buffer, sizeof buffer, "%s  Enumerating files: %u", time.c_str(),
                    state_.FilesTotal.load());
      return buffer;
    }
    bool verifying = state_.VerifyOnly || state_.hasSummary();
    uint32_t done = state_.FilesProcessed.load();
    uint32_t total = state_.FilesTotal.load();
    unsigned percent = total ? static_cast<unsigned>(100ULL * done / total) : 0;
    if (verifying) {
      std::snprintf(buffer, sizeof buffer,
                    "%s  Files verified: %u of %u (%u%%)  OK: %u  errors: %u  missing: %u",
                    time.c_str(), done, total, percent, state_.FilesOk.load(),
                    state_.ChecksumErrors.load(), state_.FilesMissing.load());
    } else {
      double seconds = elapsed > 0 ? elapsed : 1e-9;
      std::snprintf(buffer, sizeof buffer,
                    "%s  Files processed: %u of %u (%u%%)  %.1f frames/s  %.1f MB/s", time.c_str(),
                    done, total, percent, state_.DngCompressed.load() / seconds,
                    static_cast<double>(state_.BytesBefore.load()) / 1e6 / seconds);
    }
    return buffer;
  }

  const JobOptions& options_;
  JobState& state_;
  bool progressIsLive_;
  bool colours_;
  bool lineShown_ = false;
  bool skipped_ = false;
  int64_t lastShown_;
  std::map<std::string, int> retries_;
};

// The trees of a job that its own error log must stay out of.
std::vector<JobTree> jobTrees(const std::string& source, const std::string* destination,
                              bool inPlace) {
  const std::string input = withoutTrailingSlashes(source);
  if (destination == nullptr) return {{input, "FOLDER", "it would be verified"}};
  if (inPlace) return {{input, "the folder worked in place", "it would be listed"}};
  return {{input, "INPUT", "it would be copied"},
          {withoutTrailingSlashes(*destination), "OUTPUT", "it would be listed"}};
}

// The tree of the job a file at `path` would land in, or null.
const JobTree* treeHolding(const std::string& path, const std::vector<JobTree>& trees) {
  const Landing landing = landingOf(path);
  for (const JobTree& tree : trees) {
    if (landsIn(landing, tree)) return &tree;
  }
  return nullptr;
}

// Where the job's error log goes: --log, else TamzelError.log in the user data folder (made when
// missing). When that folder lies inside a tree of the job (`tamzel-cli compress ~ /mnt/out`, or
// in place over the home folder), the job would walk, copy, list or hash its own log, and write
// it where an earlier job's log is the user's file: the log goes into the temporary folder
// instead, and `moved` says so. Empty (with `moved` the refusal) when that lies inside a tree
// too. Only with `prepare` is the user data folder made and cleared of left-over temporaries.
std::string errorLogPath(const JobOptions& options, const std::vector<JobTree>& trees,
                         std::string& moved, bool prepare = true) {
  moved.clear();
  if (!options.logPath.empty()) return options.logPath;
  const std::string dir = platform::userDataDir("Tamzel");
  const JobTree* holder = treeHolding(dir + "TamzelError.log", trees);
  if (holder == nullptr && !prepare) return dir + "TamzelError.log";
  if (holder == nullptr) {
    // Create the folder (and its parents) when missing.
    for (std::size_t at = 1; at < dir.size(); ++at) {
      if (dir[at] == '/') ::mkdir(dir.substr(0, at).c_str(), 0777);
    }
    removeLeftOverTemporaries(dir);
    return dir + "TamzelError.log";
  }
  const std::string path = temporaryErrorLogPath();
  const std::string temporary = platform::folderOf(path);
  const std::string where =
      "the user data folder " + dir + " lies inside " + holder->role + " (" + holder->folder + ")";
  if (const JobTree* also = treeHolding(path, trees)) {
    moved = "the error log has no place outside the job's folders: " + where +
            ", and the temporary folder " + temporary + " inside " + also->role +
            "; give --log FILE outside them";
    return "";
  }
  moved = "The error log goes to " + path + ": " + where + ", where " + holder->why;
  return path;
}

// Why a file cannot be written at `path` ("" when it looks writable): its folder is missing,
// not a folder or not writable, or a folder stands at the path itself.
std::string unwritableReason(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return "it is a folder";
  const std::string folder = platform::folderOf(withoutTrailingSlashes(path));
  if (::stat(folder.c_str(), &info) != 0) return folder + ": " + std::strerror(errno);
  if (!S_ISDIR(info.st_mode)) return folder + " is not a folder";
  if (::access(folder.c_str(), W_OK) != 0) return folder + ": " + std::strerror(errno);
  return "";
}

// The processing counts of a job, taken before a verification pass clears them.
nlohmann::json processingCounts(const JobState& state) {
  return {
      {"foldersProcessed", state.FoldersProcessed.load()},
      {"filesProcessed", state.FilesProcessed.load()},
      {"recompressed", state.DngCompressed.load()},
      {"passedThrough", state.DngPassedThrough.load()},
      {"copied", state.FilesCopied.load()},
      {"keptInOutput", state.FilesSkipped.load()},
      {"restored", state.DngRestored.load()},
      {"decompressed", state.DngDecompressed.load()},
      {"bytesBefore", state.BytesBefore.load()},
      {"bytesAfter", state.BytesAfter.load()},
      {"listsWritten", state.ListsWritten.load()},
      {"filesListed", state.FilesListed.load()},
      {"errorPrompts", state.ErrorPrompts.load()},
  };
}

// The issue log's lines.
nlohmann::json issueLines(JobState& state) {
  nlohmann::json lines = nlohmann::json::array();
  std::lock_guard<std::mutex> guard(state.IssuesLock);
  if (state.Issues == nullptr || state.Issues->text == nullptr) return lines;
  for (std::string& line : nonEmptyLines(std::string(state.Issues->text, state.Issues->length))) {
    lines.push_back(utf8Text(line));
  }
  return lines;
}

}  // namespace

std::string jobErrorLogPath(const JobOptions& options, const std::string& source,
                            const std::string* destination, std::string& moved) {
  return errorLogPath(options, jobTrees(source, destination, options.inPlace), moved);
}

int runJobToEnd(const std::string& source, const std::string* destination,
                const JobOptions& options, const char* command, const JobHooks* hooks) {
  std::string logMoved;
  const std::string logPath =
      errorLogPath(options, jobTrees(source, destination, options.inPlace), logMoved);
  if (logPath.empty()) return refuse(options, kExitUsage, logMoved);
  if (logPath.size() >= kPathBufferSize)
    return refuse(options, kExitUsage, "--log: the path is too long");
  if (!logMoved.empty()) std::fprintf(stderr, "%s\n", oneLineText(logMoved).c_str());
  // A log or report that cannot be written is said at once; the job still runs, and its exit
  // code tells a script that not all it asked for was done.
  if (!options.logPath.empty()) {
    const std::string why = unwritableReason(options.logPath);
    if (!why.empty()) {
      warn("--log " + options.logPath + " cannot be written (" + why + ")");
    }
  }
  if (!options.reportPath.empty()) {
    const std::string why = unwritableReason(options.reportPath);
    if (!why.empty()) {
      warn("--report " + options.reportPath + " cannot be written (" + why + ")");
    }
  }

  JobState state;
  PromptQueue* queue = nullptr;
  IssueLog* issues = nullptr;
  nlohmann::json counts;
  bool passRan = false;
  resetJobState(state, options.settings, destination == nullptr, queue, issues, logPath.c_str(),
                [&state, &counts, &passRan] {
                  counts = processingCounts(state);
                  passRan = true;
                  performPhaseEnd(state);
                });
  state.InPlace = options.inPlace ? 1 : 0;
  state.WriteReport = options.noReport ? 0 : 1;
  state.ReportFile = options.reportPath;
  // A verification's report goes where the error log went.
  if (!logMoved.empty()) state.ReportFolder = platform::folderOf(logPath) + "/";
  TheJobState = &state;
  if (hooks != nullptr && hooks->beforeStart) hooks->beforeStart(state);

  Console console(options, state);
  installInterruptHandler();
  const int64_t startNs = steadyNowNs();
  state.StartTime.store(startNs);
  std::thread job =
      startJobThread(source.c_str(), destination ? destination->c_str() : nullptr, state);
  bool abortAnnounced = false;
  while (!state.Finished.load()) {
    if (InterruptCount > 0 && !abortAnnounced) {
      abortAnnounced = true;
      state.Abort.exchange(true);
      state.Pause.exchange(false);
      console.clearProgressLine();
      std::fputs("\nAborting the job... (press Ctrl-C again to quit at once)\n", stderr);
    }
    answerPrompts(state, [&console](const ErrorPrompt& p) { return console.answer(p); });
    if (hooks != nullptr && hooks->whileRunning) hooks->whileRunning(state);
    console.showProgress(false);
    // Progress and Ctrl-C are looked at every 100 ms; the job's end or a question at once.
    waitForJobEvent(state, std::chrono::milliseconds(100));
  }
  if (job.joinable()) job.join();
  console.clearProgressLine();

  StyledText summary = buildFinalSummary(state, logPath.c_str());
  if (!logMoved.empty()) {
    summary.insert(summary.begin(), TextSegment{oneLineText(logMoved) + ".\n"});
  }
  JobEnding ending = jobEnding(state);
  int code = ending == JobEnding::Incomplete || console.skippedAfterError() ? kExitIncomplete
             : ending == JobEnding::Problems                                ? kExitProblems
                                                                            : kExitOk;
  if (hooks != nullptr && hooks->afterEnd) code = hooks->afterEnd(state, code);
  if (!options.quiet || code != kExitOk) console.printSummary(summary);
  if (state.hasFatalError()) fail(code, state.fatalError());
  if (state.ErrorLogNotSaved.load()) warn("the error log could not be written to " + logPath);
  if (!state.ReportError.empty()) {
    warn("the report could not be written to " + state.ReportFile + ": " + state.ReportError);
  }
  if (options.json) {
    if (destination == nullptr) {
      counts = nlohmann::json::object();
      counts["foldersVerified"] = state.FoldersProcessed.load();
      counts["filesProcessed"] = state.FilesProcessed.load();
    } else if (!passRan) {
      counts = processingCounts(state);
    }
    if (destination == nullptr || passRan) {
      counts["filesOk"] = state.FilesOk.load();
      counts["checksumErrors"] = state.ChecksumErrors.load();
      counts["filesMissing"] = state.FilesMissing.load();
      counts["filesUnlisted"] = state.FilesUnlisted.load();
    }
    const char* status = state.Abort.load()        ? "aborted"
                         : code == kExitIncomplete ? "incomplete"
                         : code == kExitProblems   ? "problems"
                                                   : "done";
    nlohmann::json object = {
        {"command", command},
        {"status", status},
        {"exitCode", code},
        {"input", utf8Text(source)},
        {"output",
         destination != nullptr ? nlohmann::json(utf8Text(*destination)) : nlohmann::json()},
        {"seconds", elapsedSeconds(startNs, steadyNowNs())},
        {"counts", counts},
        {"problems",
         {{"total", totalProblems(state)},
          {"incomplete", incompleteProblems(state)},
          {"issues", issueLines(state)}}},
        {"report", state.ReportWritten.empty() ? nlohmann::json()
                                               : nlohmann::json(utf8Text(state.ReportWritten))},
        {"reportError",
         state.ReportError.empty() ? nlohmann::json() : nlohmann::json(state.ReportError)},
        {"errorLog", utf8Text(logPath)},
        {"errorLogSaved", !state.ErrorLogNotSaved.load()},
        {"fatalError",
         state.hasFatalError() ? nlohmann::json(utf8Text(state.fatalError())) : nlohmann::json()},
    };
    printJson(object);
  }
  TheJobState = nullptr;
  delete queue;
  delete issues;
  return code;
}

namespace {

// Takes "--mhl-hash FORMAT" (or "--mhl-hash=FORMAT") out of `args`; false with `error` set for
// a missing or unknown format.
bool takeMhlHash(std::vector<std::string>& args, std::optional<HashFormat>& format,
                 std::string& error) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--") break;
    std::string value;
    std::size_t taken = 1;
    if (format && (args[i] == "--mhl-hash" || args[i].rfind("--mhl-hash=", 0) == 0)) {
      error = "--mhl-hash given twice";
      return false;
    }
    if (args[i] == "--mhl-hash") {
      if (i + 1 >= args.size()) {
        error = "--mhl-hash needs a value: xxh64, xxh3, xxh128, md5, sha1 or c4";
        return false;
      }
      value = args[i + 1];
      taken = 2;
    } else if (args[i].rfind("--mhl-hash=", 0) == 0) {
      value = args[i].substr(11);
    } else {
      continue;
    }
    format = hashFormatFromName(value);
    if (!format) {
      error = "--mhl-hash: unknown value '" + value + "' (xxh64, xxh3, xxh128, md5, sha1 or c4)";
      return false;
    }
    args.erase(args.begin() + static_cast<std::ptrdiff_t>(i),
               args.begin() + static_cast<std::ptrdiff_t>(i + taken));
    --i;
  }
  return true;
}

// --dry-run: what the job would do to each file, one line each ("ACTION: PATH (REASON)"), and
// nothing written, created or removed.
std::string planLine(const ReportRow& row) {
  std::string line = std::string(reportActionName(row.action)) + ": " + oneLineText(row.path);
  if (!row.reason.empty()) line += " (" + oneLineText(row.reason) + ")";
  return line;
}

int runDryRun(const std::string& source, const std::string& destination, const JobOptions& options,
              const char* command, bool outputMissing) {
  std::vector<std::string> problems;
  const std::vector<ReportRow> rows =
      planJob(source, destination, options.settings, options.inPlace, &problems);
  std::FILE* to = humanOut(options);
  std::map<std::string, unsigned> counts;
  nlohmann::json plan = nlohmann::json::array();
  for (const ReportRow& row : rows) {
    std::fprintf(to, "%s\n", planLine(row).c_str());
    ++counts[reportActionName(row.action)];
    plan.push_back({{"path", escapeName(row.path)},
                    {"action", reportActionName(row.action)},
                    {"reason", escapeName(row.reason)}});
  }
  std::string tally;
  for (const auto& [action, count] : counts) {
    tally += (tally.empty() ? "" : ", ") + std::to_string(count) + " " + action;
  }
  std::fprintf(to, "Dry run: nothing was written%s. %zu %s%s%s\n",
               outputMissing ? " (the output folder would be created)" : "", rows.size(),
               rows.size() == 1 ? "file" : "files", tally.empty() ? "" : ": ", tally.c_str());
  // A script that runs the dry run first learns from its exit code that the job would not end
  // in "Done!".
  if (!problems.empty()) {
    std::fprintf(to, "The job would meet %zu %s:\n", problems.size(),
                 problems.size() == 1 ? "problem" : "problems");
    for (const std::string& problem : problems)
      std::fprintf(to, "  %s\n", oneLineText(problem).c_str());
  }
  nlohmann::json issues = nlohmann::json::array();
  for (const std::string& problem : problems) issues.push_back(utf8Text(oneLineText(problem)));
  const int exitCode = problems.empty() ? kExitOk : kExitProblems;
  if (options.json) {
    printJson({{"command", command},
               {"status", "dry run"},
               {"exitCode", exitCode},
               {"input", utf8Text(source)},
               {"output", utf8Text(destination)},
               {"counts", counts},
               {"problems", {{"total", problems.size()}, {"issues", issues}}},
               {"report", nullptr},
               {"plan", plan}});
  }
  return exitCode;
}

}  // namespace

int parseProcessingArgs(const std::vector<std::string>& givenArgs, bool restoring,
                        std::size_t positionalCount, JobOptions& options,
                        std::vector<std::string>& given) {
  std::string error;
  std::vector<std::string> args = givenArgs;
  std::optional<HashFormat> mhlHash;
  if (!takeMhlHash(args, mhlHash, error)) {
    options.json = wantsJson(args);
    return refuse(options, kExitUsage, error);
  }
  std::vector<std::string> flags = {
      "--no-recurse", "--no-copy", "--overwrite",       "--checksums", "--verify",
      "--in-place",   "--mhl",     "--no-source-check", "--dry-run",   "--workers"};
  if (!restoring) {
    for (const char* f :
         {"--premiere", "--widest-compatibility", "--no-self-check", "--no-restorable"}) {
      flags.push_back(f);
    }
  }
  if (!parseJobArgs(args, flags, positionalCount, options, given, error)) {
    options.json = wantsJson(args);
    return refuse(options, kExitUsage, error);
  }
  if (options.helpAsked) return showHelp(restoring ? "restore" : "compress");
  options.dryRun = has(given, "--dry-run");
  JobSettings& s = options.settings;
  s.Restore = restoring ? 1 : 0;
  s.Restorable = has(given, "--no-restorable") ? 0 : 1;
  s.Recurse = has(given, "--no-recurse") ? 0 : 1;
  s.CopyAll = has(given, "--no-copy") ? 0 : 1;
  s.SkipExisting = has(given, "--overwrite") ? 0 : 1;
  s.PremiereCCCompat = has(given, "--premiere") ? 1 : 0;
  s.WidestCompatibility = has(given, "--widest-compatibility") ? 1 : 0;
  s.GenerateChecks = has(given, "--checksums") ? 1 : 0;
  s.VerificationPass = has(given, "--verify") ? 1 : 0;
  s.SelfCheck = has(given, "--no-self-check") ? 0 : 1;  // always on in place
  s.AscMhl = has(given, "--mhl") ? 1 : 0;
  s.SourceCheck = has(given, "--no-source-check") ? 0 : 1;
  s.AscMhlHash = static_cast<uint8_t>(mhlHash.value_or(HashFormat::Xxh64));
  if (mhlHash && !s.AscMhl) return refuse(options, kExitUsage, "--mhl-hash needs --mhl");
  if (s.VerificationPass && !s.GenerateChecks) {
    return refuse(options, kExitUsage,
                  "--verify needs --checksums (the verification pass checks the new lists)");
  }
  return -1;
}

int checkProcessingFolders(const std::string& inputArg, const std::string& outputArg,
                           bool restoring, const std::vector<std::string>& given,
                           JobOptions& options, std::string& source, std::string& destination) {
  const JobSettings& s = options.settings;
  std::string input = withoutTrailingSlashes(inputArg);
  std::string output = withoutTrailingSlashes(outputArg);
  if (int refused = checkInputFolder(options, input, "INPUT")) return refused;
  bool outputMissing = false;
  std::string outputReal;
  if (int refused = checkOutputFolder(options, output, outputMissing, outputReal)) return refused;
  std::string inputReal = canonical(input);
  if (!outputMissing && sameFolder(inputReal, outputReal)) {
    if (s.SkipExisting || !has(given, "--in-place")) {
      return refuse(options, kExitUsage,
                    std::string("INPUT and OUTPUT are the same folder: working in place "
                                "replaces every ") +
                        (restoring ? "compressed file by its restored original"
                                   : "original by its compressed form") +
                        "; give --in-place --overwrite to do that, or choose another OUTPUT");
    }
    if (s.AscMhl) {
      return refuse(options, kExitUsage,
                    "--mhl needs an output folder: the generation records a new output tree");
    }
    options.inPlace = true;
  } else {
    if (has(given, "--in-place")) {
      return refuse(options, kExitUsage,
                    "--in-place: the input and output folders are not the same folder");
    }
    // Also an OUTPUT whose path tells nothing of it: a folder of INPUT mounted elsewhere.
    if (insideFolder(inputReal, outputReal) ||
        (!outputMissing && platform::folderBelow(inputReal.c_str(), outputReal.c_str()))) {
      return refuse(options, kExitCantCreate,
                    "OUTPUT lies inside INPUT: the job would take up its own output as input; "
                    "choose an OUTPUT outside " +
                        input);
    }
  }
  if (!jobFolder(inputReal, source) || !jobFolder(outputReal, destination)) {
    return refuse(options, kExitUsage, "folder path too long");
  }
  const std::vector<JobTree> trees =
      options.inPlace
          ? std::vector<JobTree>{{inputReal, "the folder worked in place",
                                  "the file could replace an original"}}
          : std::vector<JobTree>{
                {inputReal, "INPUT", "the file could replace one the job reads"},
                {outputReal, "OUTPUT", "the file could replace one the job writes", outputMissing}};
  if (int refused = checkLogAndReport(options, trees); refused >= 0) return refused;
  options.outputMissing = outputMissing;
  if (!options.dryRun) {
    // A job whose error log has no place is refused before it creates anything.
    std::string moved;
    if (errorLogPath(options, jobTrees(source, &destination, options.inPlace), moved, false)
            .empty()) {
      return refuse(options, kExitUsage, moved);
    }
  }
  // A dry run creates nothing; any other job creates a missing OUTPUT in its existing parent.
  if (outputMissing && !options.dryRun) {
    if (::mkdir(outputReal.c_str(), 0777) != 0 && errno != EEXIST) {
      const int failure = errno;
      return refuse(options, kExitCantCreate,
                    "cannot create the output folder " + output + ": " + std::strerror(failure));
    }
    if (!options.quiet) {
      std::fprintf(stderr, "Created output folder %s\n", oneLineText(output).c_str());
    }
  }
  return -1;
}

namespace {

// A processing job: "compress", or "restore" over folders (the same job restoring instead of
// recompressing).
int runProcessing(const std::vector<std::string>& args, bool restoring) {
  JobOptions options;
  std::vector<std::string> given;
  int code = parseProcessingArgs(args, restoring, 2, options, given);
  if (code >= 0) return code;
  std::string source, destination;
  code = checkProcessingFolders(options.positionals[0], options.positionals[1], restoring, given,
                                options, source, destination);
  if (code >= 0) return code;
  const char* command = restoring ? "restore" : "compress";
  if (options.dryRun) {
    return runDryRun(source, destination, options, command, options.outputMissing);
  }
  return runJobToEnd(source, &destination, options, command);
}

}  // namespace

int runCompress(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a == "--") break;
    if (a == "--plan" || a.rfind("--plan=", 0) == 0) return runPlannedShard(args);
  }
  return runProcessing(args, false);
}

// A file restores as one file (codec_commands.cpp); a folder as a job.
int restoreFile(const std::string& in, const std::string& out);

int runRestore(const std::vector<std::string>& args) {
  std::vector<std::string> positionals;
  bool optionsEnded = false;
  for (const std::string& a : args) {
    if (optionsEnded || a.size() < 2 || a[0] != '-') {
      positionals.push_back(a);
    } else if (a == "--") {
      optionsEnded = true;
    }
  }
  struct stat info;
  if (positionals.size() == 2 && ::stat(positionals[0].c_str(), &info) == 0 &&
      !S_ISDIR(info.st_mode)) {
    for (const std::string& a : args) {
      if (a == "--") break;  // names after it may begin with a dash
      if (a.size() >= 2 && a[0] == '-') {
        return usageError("restore: options apply to folders only, not to '" + a + "'");
      }
    }
    return restoreFile(positionals[0], positionals[1]);
  }
  return runProcessing(args, true);
}

int runVerify(const std::vector<std::string>& args) {
  JobOptions options;
  std::vector<std::string> given;
  std::string error;
  if (!parseJobArgs(args, {"--no-recurse"}, 1, options, given, error)) {
    options.json = wantsJson(args);
    return refuse(options, kExitUsage, error);
  }
  if (options.helpAsked) return showHelp("verify");
  options.settings.Recurse = has(given, "--no-recurse") ? 0 : 1;
  std::string folder = withoutTrailingSlashes(options.positionals[0]);
  if (int refused = checkInputFolder(options, folder, "FOLDER")) return refused;
  std::string source;
  if (!jobFolder(canonical(folder), source))
    return refuse(options, kExitUsage, "folder path too long");
  const JobTree verified = {canonical(folder), "FOLDER",
                            "the file would be an unlisted file of the tree verified, or replace "
                            "a listed one"};
  if (int refused = checkLogAndReport(options, {verified}); refused >= 0) return refused;
  return runJobToEnd(source, nullptr, options, "verify");
}

}  // namespace tamzel::cli

// tamzel-cli: the command-line front end. This file holds the command table and the dispatch;
// each command lives in a *_commands.cpp file of its own group. Adding a command means writing
// its run function, declaring it below and adding one line to the table.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "engine/job_state.h"

namespace tamzel::cli {

// Defined in codec_commands.cpp.
int runRecompress(const std::vector<std::string>& args);
int runInspect(const std::vector<std::string>& args);
// Defined in job_commands.cpp.
int runCompress(const std::vector<std::string>& args);
int runVerify(const std::vector<std::string>& args);
int runRestore(const std::vector<std::string>& args);
// Defined in plan_commands.cpp.
int runPlan(const std::vector<std::string>& args);
int runFinish(const std::vector<std::string>& args);

// Returns a function-local static table, built once on the first call and shared by every later
// call. Its order is the order in which printUsage lists the commands. It is also the order in
// which main searches them, so with two entries of one name the first would win.
const std::vector<Command>& commands() {
  static const std::vector<Command> table = {
      {"recompress",
       "recompress IN.dng OUT.dng [--premiere] [--widest-compatibility] [--no-restorable]",
       "recompress one DNG file losslessly, or copy it unchanged when it cannot be recompressed",
       "  Writes OUT.dng as a tiled lossless-JPEG DNG holding the same raw samples, or as a\n"
       "  byte-identical copy of IN.dng when the file cannot be recompressed, and prints which\n"
       "  and why. OUT.dng is complete or untouched: it is written under a temporary name and\n"
       "  renamed. OUT.dng may be IN.dng itself: a recompressed file replaces it, a file that\n"
       "  cannot be recompressed is left alone.\n"
       "  --premiere      one tile row spanning the image height, the layout Premiere CC\n"
       "                  expects\n"
       "  --widest-compatibility\n"
       "                  every tile coded with predictor 1, as Adobe's writer does: about 1%\n"
       "                  larger, read also by darktable and other rawspeed-based programs;\n"
       "                  a 16-bit frame that would need a difference of 32768, which FFmpeg\n"
       "                  misreads, is left uncompressed\n"
       "  --no-restorable no restore record: 'restore' can then give back an uncompressed DNG\n"
       "                  with the same raw samples, but not the original file\n",
       runRecompress},
      {"inspect", "inspect FILE.dng",
       "print a DNG file's IFD tree, raw image, tile grid and whether it is recompressible",
       nullptr, runInspect},
      {"compress",
       "compress INPUT OUTPUT [--no-recurse] [--no-copy] [--overwrite] [--premiere] "
       "[--widest-compatibility] [--checksums] [--verify] [--mhl [--mhl-hash FORMAT]] "
       "[--no-source-check] [--in-place] [--no-self-check] [--no-restorable] [--workers N] "
       "[--on-error=MODE] [--log FILE] [--report FILE | --no-report] [--json] [--dry-run] "
       "[--quiet]",
       "recompress a folder tree of DNG frames into a mirrored output folder",
       "  Mirrors INPUT into OUTPUT: DNG frames are recompressed, other files copied, exactly\n"
       "  as the desktop application's Start Job does. A missing OUTPUT is created when its\n"
       "  parent folder exists.\n"
       "  --no-recurse    only the files of INPUT itself, no subfolders\n"
       "  --no-copy       do not copy files that are not DNG images\n"
       "  --overwrite     replace existing output files (default: skip them)\n"
       "  --premiere      one tile row, the layout Premiere CC expects\n"
       "  --widest-compatibility\n"
       "                  every tile coded with predictor 1, as Adobe's writer does: about 1%\n"
       "                  larger, read also by darktable and other rawspeed-based programs;\n"
       "                  a 16-bit frame that would need a difference of 32768, which FFmpeg\n"
       "                  misreads, is left uncompressed\n"
       "  --checksums     write a checksum list (checksum.tz) into every output folder\n"
       "  --verify        verify the output against the new lists afterwards (needs --checksums)\n"
       "  --mhl           add an ASC MHL generation for the output tree to OUTPUT/ascmhl/, with\n"
       "                  the hashes of the bytes as they were written\n"
       "  --mhl-hash FORMAT\n"
       "                  its hash format: xxh64 (the default), xxh3, xxh128, md5, sha1 or c4\n"
       "  --no-source-check\n"
       "                  do not check the input files against the ASC MHL history the input\n"
       "                  carries (by default each file read is hashed and compared with its\n"
       "                  record: a mismatch is asked about, an unrecorded file reported)\n"
       "  --no-self-check do not decode each recompressed frame and compare it with its input\n"
       "                  before writing it (always done with --in-place)\n"
       "  --no-restorable no restore record in the frames (by default each frame carries one,\n"
       "                  proven by the self-check, from which 'restore' gives back the\n"
       "                  original file byte for byte)\n"
       "  --in-place      confirms that INPUT and OUTPUT are the same folder: the originals are\n"
       "                  overwritten by the recompressed files (needs --overwrite)\n"
       "  --workers N     recompress on N threads (1 to 256; default: from the processor count)\n"
       "  --on-error=MODE what to do when a file cannot be read or written: ask (the default on\n"
       "                  a terminal), retry-then-skip, skip, or abort (the default otherwise)\n"
       "  --log FILE      where the job's error log goes (default: TamzelError.log in the user\n"
       "                  data folder); one that cannot be written is warned about at the\n"
       "                  start and makes the exit code at least 2\n"
       "  --report FILE   where the job report goes (default: tamzel-report-DATE-TIME.csv in\n"
       "                  the top of OUTPUT): one CSV row per file, what was done and why;\n"
       "                  a FILE of --log or --report inside INPUT or OUTPUT, a folder, or\n"
       "                  the same file for both is refused (64) before anything is done\n"
       "  --no-report     no job report\n"
       "  --json          the summary as one JSON object on stdout, the texts on stderr\n"
       "  --dry-run       list what the job would do to each file, and why a DNG file would\n"
       "                  pass through unchanged, without writing, creating or removing\n"
       "                  anything\n"
       "  --quiet         no progress; the summary only when something went wrong\n"
       "  Ctrl-C, SIGTERM or SIGHUP abort the job cleanly; a second one quits at once.\n"
       "  Exit codes: 0 all went well (the summary ends in \"Done!\"), 1 problems were found\n"
       "  (verification, self-check, outputs unlike their inputs, names no list can hold),\n"
       "  2 the job was aborted or anything was skipped or not written (the report, the\n"
       "  error log or the summary on stdout among them), 64 usage error (also INPUT and\n"
       "  OUTPUT the same folder without --in-place --overwrite), 66 INPUT missing or not a\n"
       "  folder, 73 OUTPUT cannot be created (its parent is missing) or lies inside INPUT.\n"
       "  compress --plan PLAN [--shard K] runs shard K (from 0; default: SLURM_ARRAY_TASK_ID)\n"
       "  of a plan (see 'plan') with the plan's folders and options; options given besides\n"
       "  must be the plan's. It leaves its record in OUTPUT/.tamzel-shards/, and a run of it\n"
       "  again finishes what an interrupted run left. Refused (64) when the input tree is not\n"
       "  the planned one; 75 while another run of the shard holds its lock.\n",
       runCompress},
      {"plan", "plan INPUT OUTPUT --shards N [compress options] > PLAN",
       "cut a compress job into N shards that separate machines run",
       "  Walks INPUT once and prints a plan: the folders assigned to N shards balanced by\n"
       "  bytes, the job options (every shard runs with them), and a digest of the names,\n"
       "  sizes and times of the tree. Run each shard with 'compress --plan PLAN --shard K'\n"
       "  (in any order, on any machine that sees both folders), then 'finish PLAN'.\n",
       runPlan},
      {"finish", "finish PLAN [--quiet] [--log FILE]",
       "make one job of a plan's shards: one report, one summary, one ASC MHL generation",
       "  Checks that every shard of PLAN completed, sets the times of folders whose contents\n"
       "  span shards, writes one report (tamzel-report-YYYYMMDD-HHMMSS.csv) into OUTPUT and,\n"
       "  when the plan has --mhl, one ASC MHL generation of the whole output. The shards'\n"
       "  problems are saved as the error log (--log FILE, default TamzelError.log in the user\n"
       "  data folder).\n"
       "  Exit codes: 0 all went well, 1 problems were found, 2 shards missing, incomplete or\n"
       "  with files left out (each named), 64 usage error or a plan that cannot be read.\n",
       runFinish},
      {"verify",
       "verify FOLDER [--no-recurse] [--on-error=MODE] [--log FILE] [--report FILE | --no-report] "
       "[--json] [--quiet]",
       "check a folder tree against the checksum lists and ASC MHL histories in it",
       "  Checks every file named in every checksum.tz of FOLDER (and its subfolders unless\n"
       "  --no-recurse) and writes the problems found to the error log. The ASC MHL histories\n"
       "  in FOLDER, in its subfolders and in its nearest ancestor are checked too: every file\n"
       "  they record is hashed and compared; changed, missing and unrecorded files are\n"
       "  problems. The job report (one row per file checked) goes into the user data\n"
       "  folder, never into FOLDER, unless --report names another place.\n"
       "  --no-recurse, --on-error, --log, --report, --no-report, --json, --quiet: as for\n"
       "  'compress' (a --log or --report FILE inside FOLDER is refused).\n"
       "  Exit codes: 0 no problems, 1 checksum errors, missing or unlisted files, damaged\n"
       "  or missing lists, 2 aborted or files skipped after errors, 64 usage error, 66\n"
       "  FOLDER missing or not a folder.\n",
       runVerify},
      {"restore",
       "restore INPUT OUTPUT [--no-recurse] [--no-copy] [--overwrite] [--checksums] [--verify] "
       "[--mhl [--mhl-hash FORMAT]] [--no-source-check] [--in-place] [--workers N] "
       "[--on-error=MODE] [--log FILE] [--report FILE | --no-report] [--json] [--dry-run] "
       "[--quiet]",
       "give back the original of every recompressed frame, or an uncompressed DNG",
       "  INPUT and OUTPUT are two files or two folders. A file carrying a restore record\n"
       "  becomes its original byte for byte (its digest is checked before it is written); a\n"
       "  lossless-JPEG DNG without one becomes a standard uncompressed DNG with one strip;\n"
       "  any other file is copied unchanged. A file that cannot be restored is an error and\n"
       "  nothing is written for it. Folders are mirrored as 'compress' does, with the same\n"
       "  options, prompts, summary and exit codes.\n",
       runRestore},
  };
  return table;
}

namespace {

// `text` broken at spaces into lines of at most 80 columns, the first starting with `first`,
// the others with `next`; every line ends in "\n". Nothing is cut: a word longer than a line
// stands on a line of its own.
std::string wrapped(const std::string& text, const std::string& first, const std::string& next) {
  // The width counts the prefix too, since each line starts with `first` or `next` before any word
  // is added.
  constexpr std::size_t kWidth = 80;
  std::string out;
  std::string line = first;
  bool lineEmpty = true;
  // `at` is the start of the next word; the loop cuts `text` at each single space.
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(at, end - at);
    // Steps past the space. At the last word `end` is text.size(), so `at` goes one past the end
    // and the loop stops.
    at = end + 1;
    // Two spaces in a row, or a leading or trailing space, give an empty word here. Skipping it
    // collapses runs of spaces to one, so the source text's spacing is not kept.
    if (word.empty()) continue;
    // An option's value stays with its option: "[--log FILE]" is one piece.
    if (!lineEmpty && line.size() + 1 + word.size() > kWidth) {
      out += line + "\n";
      line = next;
      lineEmpty = true;
    }
    // The first word after a prefix gets no separating space; the prefix supplies the indent.
    line += (lineEmpty ? "" : " ") + word;
    lineEmpty = false;
  }
  // The last line is always added. An empty `text` therefore still yields `first` followed by
  // "\n".
  return out + line + "\n";
}

// Writes to `to`: main passes stderr when no command is given (a usage error) and stdout for
// --help, whose success then depends on stdoutWritten.
void printUsage(std::FILE* to) {
  std::fprintf(to,
               "usage: tamzel-cli COMMAND [ARGUMENTS]\n"
               "       tamzel-cli COMMAND --help\n"
               "       tamzel-cli --help | --version\n"
               "\n"
               "Recompresses uncompressed CinemaDNG/DNG raw frames losslessly into tiled\n"
               "lossless-JPEG DNG files.\n"
               "\n"
               "Commands:\n");
  for (const Command& c : commands()) {
    // Each command becomes a synopsis indented by two spaces, with continuation lines at six, and
    // then its summary, all indented by six. The details are left out here and shown only by
    // printCommandHelp.
    std::fprintf(to, "%s%s", wrapped(c.synopsis, "  ", "      ").c_str(),
                 wrapped(c.summary, "      ", "      ").c_str());
  }
  std::fprintf(to,
               "\n"
               "Exit codes:\n"
               "  0   success (a file recompressed or passed through unchanged; a job: \"Done!\")\n"
               "  1   a file could not be read or written; a job found problems\n"
               "  2   a job was aborted, or something was skipped or not written\n"
               "  64  usage error: unknown command or option, missing or extra arguments\n"
               "  66  INPUT (or FOLDER) missing or not a folder\n"
               "  73  OUTPUT cannot be created, or lies inside INPUT\n"
               "  75  a shard's lock is held by another run (compress --plan)\n"
               "See 'tamzel-cli COMMAND --help' for each command's own.\n");
}

// A standard stream the program was started without (`>&-`, `2>&-`, `<&-`) would be the first
// file it opens: an output frame, a list or the log would then receive the summary, the
// progress or the prompts. Each closed one is held by /dev/null opened for reading: stdin reads
// as empty, and a write to stdout or stderr fails as it would on the closed stream.
void holdClosedStandardStreams() {
  // Runs over descriptors 0, 1 and 2 in ascending order, so each lower one is already open, or has
  // just been held, by the time a higher one is looked at.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    // fcntl fails with EBADF only for a descriptor that is not open. Any other result, including
    // another error, leaves that descriptor as it is.
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open returns the lowest free descriptor, which here is normally `fd` itself, so nothing more
    // is needed. If open fails the stream stays closed.
    const int held = ::open("/dev/null", O_RDONLY);
    if (held >= 0 && held != fd) {
      ::dup2(held, fd);
      ::close(held);
    }
  }
}

// Whether everything the command wrote to stdout reached it. A write that failed earlier (a
// full drive, a closed stream, a reader that quit) marks the stream; the flush covers the rest.
bool stdoutWritten() {
  // The flush has to come first: data still buffered is written by it, and its failure marks the
  // stream before the error flag is read.
  const bool flushed = std::fflush(stdout) == 0;
  return flushed && std::ferror(stdout) == 0;
}

// The commands that write trees and end in a summary (or a JSON object) for scripts to read.
bool isJob(const std::string& command) {
  // Only these names get SIGPIPE ignored in main and the stronger exit code when stdout fails. Any
  // other name, "--help" and "--version" among them, counts as a plain command.
  return command == "compress" || command == "restore" || command == "verify" ||
         command == "finish";
}

// The exit code of a run whose stdout could not be written whole: never success. A job says
// "not all was written", at least 2; the other commands that their output failed, 1.
int withUnwrittenStdout(const std::string& command, int code) {
  std::fprintf(stderr, "tamzel-cli: the output could not be written to stdout\n");
  // For a job, success or any code below kExitIncomplete (such as "problems found") is raised to
  // kExitIncomplete, while a code at or above it, such as a usage error, is kept.
  if (isJob(command)) return code >= kExitOk && code < kExitIncomplete ? kExitIncomplete : code;
  // For a plain command only success is turned into kExitFile; any failure code it already had is
  // kept, so the most specific reason survives.
  return code == kExitOk ? kExitFile : code;
}

}  // namespace

// Always returns kExitUsage, so a caller can write `return usageError(...)`. The message goes to
// stderr as a single line with a pointer to the general help.
int usageError(const std::string& message) {
  std::fprintf(stderr, "tamzel-cli: %s\nTry 'tamzel-cli --help' for more information.\n",
               oneLineText(message).c_str());
  return kExitUsage;
}

// Prints the message to stderr as a single line and hands `code` back unchanged, so a refusal and
// its exit code fit in one return statement.
int fail(int code, const std::string& message) {
  std::fprintf(stderr, "tamzel-cli: %s\n", oneLineText(message).c_str());
  return code;
}

// Goes to stdout, so main's stdoutWritten check covers it. The synopsis and summary are wrapped,
// but the details are printed as written with their own line breaks. A command without details,
// such as "inspect", prints nothing after its summary.
void printCommandHelp(const Command& command) {
  std::printf("%s%s", wrapped(command.synopsis, "usage: tamzel-cli ", "         ").c_str(),
              wrapped(command.summary, "  ", "  ").c_str());
  if (command.details != nullptr) std::printf("%s", command.details);
}

// Linear search over the flags seen so far; the parser also uses it to store each flag once.
bool ParsedArgs::has(const std::string& flag) const {
  for (const std::string& f : flags) {
    if (f == flag) return true;
  }
  return false;
}

// A flag is accepted only when it is spelled exactly as one of `knownFlags`, so "--log=FILE" forms
// need their own entries. Two positional counts are checked, too few and too many, and `error` is
// set only when false is returned.
bool parseArgs(const std::vector<std::string>& args, const std::vector<std::string>& knownFlags,
               std::size_t positionalCount, ParsedArgs& parsed, std::string& error) {
  bool optionsEnded = false;
  for (const std::string& a : args) {
    // After "--" every argument, even one starting with '-', is taken as a positional.
    if (!optionsEnded && a == "--") {
      optionsEnded = true;
    } else if (!optionsEnded && (a == "-h" || a == "--help")) {
      parsed.helpAsked = true;
      return true;
    } else if (!optionsEnded && a.size() > 1 && a[0] == '-') {
      bool known = false;
      for (const std::string& k : knownFlags) known = known || k == a;
      if (!known) {
        error = "unknown option '" + a + "'";
        return false;
      }
      // A repeated flag is kept once, so giving it twice is not an error.
      if (!parsed.has(a)) parsed.flags.push_back(a);
    } else {
      parsed.positionals.push_back(a);
    }
  }
  if (parsed.positionals.size() < positionalCount) {
    error = "missing argument";
    return false;
  }
  if (parsed.positionals.size() > positionalCount) {
    // Names the first surplus argument. Example: with two positionals expected, "a b c" gives
    // "unexpected argument 'c'".
    error = "unexpected argument '" + parsed.positionals[positionalCount] + "'";
    return false;
  }
  return true;
}

}  // namespace tamzel::cli

int main(int argc, char** argv) {
  using namespace tamzel::cli;
  // Must run before anything opens a file, so that no output file can take descriptor 0, 1 or 2.
  holdClosedStandardStreams();
  if (argc < 2) {
    printUsage(stderr);
    return kExitUsage;
  }
  const std::string first = argv[1];
  // "help" as a word is accepted like the options, but "help COMMAND" ignores COMMAND and prints
  // the general usage.
  if (first == "--help" || first == "-h" || first == "help") {
    printUsage(stdout);
    // `first` is not a job name, so an unwritten stdout turns this success into kExitFile.
    return stdoutWritten() ? kExitOk : withUnwrittenStdout(first, kExitOk);
  }
  if (first == "--version" || first == "-V") {
    // TAMZEL_VERSION has to be a string literal, joined to the format at compile time.
    std::printf("tamzel-cli " TAMZEL_VERSION "\n");
    return stdoutWritten() ? kExitOk : withUnwrittenStdout(first, kExitOk);
  }
  // Exact, case-sensitive match of the first argument against the table's names.
  for (const Command& c : commands()) {
    if (first == c.name) {
      // A job is not ended half way by a text it could not print to a pipe whose reader quit
      // (`2>&1 | head -1`): the write fails, the job goes on to its end and leaves its tree
      // whole, and a summary it could not print makes the exit code say so.
      if (isJob(first)) ::signal(SIGPIPE, SIG_IGN);
      // The command's run function sees only the arguments after the command name.
      std::vector<std::string> args(argv + 2, argv + argc);
      const int code = c.run(args);
      // Anything written to stdout must have reached it, or the run did not succeed.
      return stdoutWritten() ? code : withUnwrittenStdout(first, code);
    }
  }
  // Any first argument that starts with '-' and is longer than one character is reported as an
  // unknown option; anything else, "-" included, as an unknown command.
  if (first.size() > 1 && first[0] == '-') return usageError("unknown option '" + first + "'");
  return usageError("unknown command '" + first + "'");
}

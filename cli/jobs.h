// The processing jobs of tamzel-cli shared by "compress" (job_commands.cpp) and the planned jobs
// ("plan", "compress --plan", "finish": plan_commands.cpp): the options, their checks and the
// run of one job to its end.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "engine/job_state.h"

namespace tamzel::cli {

enum class OnError { Ask, RetryThenSkip, Skip, Abort };

struct JobOptions {
  JobSettings settings;
  bool inPlace = false;
  bool quiet = false;
  OnError onError = OnError::Abort;
  bool onErrorGiven = false;  // --on-error was on the command line
  std::string logPath;        // empty: the user data folder's TamzelError.log
  std::string reportPath;     // empty: the job's default place
  bool noReport = false;
  bool json = false;    // the summary as one JSON object on stdout, the human texts on stderr
  bool dryRun = false;  // --dry-run: say what the job would do, write nothing
  bool outputMissing = false;  // OUTPUT did not exist (created unless a dry run)
  std::vector<std::string> positionals;
  bool helpAsked = false;
};

// Parses the arguments of "compress" (or "restore") with `positionalCount` positionals into
// `options`; `given` receives the plain switches given. -1 when the job may go on, else the
// exit code (a usage error, or 0 after --help).
int parseProcessingArgs(const std::vector<std::string>& args, bool restoring,
                        std::size_t positionalCount, JobOptions& options,
                        std::vector<std::string>& given);

// The folder checks of a processing job (the input exists, the output exists or can be created
// in its existing parent, same folder only in place, the output not inside the input, the
// --log and --report files outside both, neither a folder, not one file). -1 when
// the job may go on, with `source` and `destination` the canonical folders ending in "/" and a
// missing output created (not for a dry run); else the exit code, the refusal printed.
int checkProcessingFolders(const std::string& input, const std::string& output, bool restoring,
                           const std::vector<std::string>& given, JobOptions& options,
                           std::string& source, std::string& destination);

// What a caller adds to a job run: before the job thread starts, about ten times a second while
// it runs, and after its end (given the exit code, returning the one to use).
struct JobHooks {
  std::function<void(JobState&)> beforeStart;
  std::function<void(JobState&)> whileRunning;
  std::function<int(JobState&, int)> afterEnd;
};

// Runs one job to its end on a job thread, answering prompts and showing progress and the
// summary; returns the exit code.
int runJobToEnd(const std::string& source, const std::string* destination,
                const JobOptions& options, const char* command, const JobHooks* hooks = nullptr);

// Where a job over `source` (into `destination`, null for a verification) keeps its error log:
// --log, else TamzelError.log in the user data folder, or in the temporary folder when that lies
// inside a tree of the job (`moved` then says so). Empty when there is no place for it (`moved`
// says why).
std::string jobErrorLogPath(const JobOptions& options, const std::string& source,
                            const std::string* destination, std::string& moved);

// "compress --plan PLAN [--shard K]" (plan_commands.cpp).
int runPlannedShard(const std::vector<std::string>& args);

}  // namespace tamzel::cli

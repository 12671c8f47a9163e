// The planned jobs of tamzel-cli: "plan" cuts a job into shards, "compress --plan PLAN --shard K"
// runs one shard (on any machine that sees the input and output), "finish PLAN" makes one job
// of the shards again. A scheduler runs the shards as an array job and the finish after them
// (scripts/slurm-compress for Slurm).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/jobs.h"
#include "engine/job_state.h"
#include "engine/plan.h"
#include "engine/shard.h"
#include "engine/summary.h"
#include "integrity/media_hash.h"

namespace tamzel::cli {

namespace {

constexpr int kExitLocked = 75;  // the shard runs elsewhere (as EX_TEMPFAIL: try again later)

int64_t secondsNow() {
  return static_cast<int64_t>(std::time(nullptr));
}

// Takes "NAME VALUE" or "NAME=VALUE" out of `args`. False with `error` set when it has no value
// or is given twice.
bool takeValue(std::vector<std::string>& args, const std::string& name,
               std::optional<std::string>& value, std::string& error) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--") break;
    std::size_t taken = 1;
    if (value && (args[i] == name || args[i].rfind(name + "=", 0) == 0)) {
      error = name + " given twice";
      return false;
    }
    if (args[i] == name) {
      if (i + 1 >= args.size()) {
        error = name + " needs a value";
        return false;
      }
      value = args[i + 1];
      taken = 2;
    } else if (args[i].rfind(name + "=", 0) == 0) {
      value = args[i].substr(name.size() + 1);
    } else {
      continue;
    }
    args.erase(args.begin() + static_cast<std::ptrdiff_t>(i),
               args.begin() + static_cast<std::ptrdiff_t>(i + taken));
    --i;
  }
  return true;
}

bool parseCount(const std::string& text, uint32_t limit, uint32_t& value) {
  if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const unsigned long n = std::strtoul(text.c_str(), nullptr, 10);
  if (n > limit) return false;
  value = static_cast<uint32_t>(n);
  return true;
}

const char* onErrorName(OnError mode) {
  switch (mode) {
    case OnError::Ask:
      return "ask";
    case OnError::RetryThenSkip:
      return "retry-then-skip";
    case OnError::Skip:
      return "skip";
    case OnError::Abort:
      break;
  }
  return "abort";
}

// The job options as a plan keeps them: one switch per entry, in one order, values joined by "=".
std::vector<std::string> planOptions(const JobOptions& options) {
  const JobSettings& s = options.settings;
  std::vector<std::string> out;
  if (!s.Recurse) out.push_back("--no-recurse");
  if (!s.CopyAll) out.push_back("--no-copy");
  if (!s.SkipExisting) out.push_back("--overwrite");
  if (s.PremiereCCCompat) out.push_back("--premiere");
  if (s.WidestCompatibility) out.push_back("--widest-compatibility");
  if (s.GenerateChecks) out.push_back("--checksums");
  if (s.VerificationPass) out.push_back("--verify");
  if (s.AscMhl) {
    out.push_back("--mhl");
    out.push_back("--mhl-hash=" +
                  std::string(hashFormatName(static_cast<HashFormat>(s.AscMhlHash))));
  }
  if (!s.SourceCheck) out.push_back("--no-source-check");
  if (!s.SelfCheck) out.push_back("--no-self-check");
  if (!s.Restorable) out.push_back("--no-restorable");
  if (options.onErrorGiven)
    out.push_back(std::string("--on-error=") + onErrorName(options.onError));
  return out;
}

bool readPlanFile(const std::string& path, Plan& plan, std::string& text, std::string& error) {
  FileBytes bytes = readWholeFile(path);
  if (!bytes.ok) {
    error = bytes.error;
    return false;
  }
  text.assign(bytes.bytes.begin(), bytes.bytes.end());
  if (!parsePlan(text, plan, error)) {
    error = path + ": " + error;
    return false;
  }
  return true;
}

// The plan's settings, checked against the tree and folders as they are now. -1 when the run
// may go on (with `options`, `source` and `destination`), else the exit code.
int loadPlannedJob(const Plan& plan, JobOptions& options, std::string& source,
                   std::string& destination) {
  std::vector<std::string> given;
  const bool quiet = options.quiet;  // the run's own, which the plan's options never hold
  const int code = parseProcessingArgs(plan.options, false, 0, options, given);
  if (code >= 0) return code == 0 ? kExitUsage : code;
  options.quiet = options.quiet || quiet;
  const int refused =
      checkProcessingFolders(plan.input, plan.output, false, given, options, source, destination);
  if (refused >= 0) return refused;
  if (source != plan.input || destination != plan.output) {
    return fail(kExitUsage, "the plan's folders are not where it was made (now " + source +
                                " and " + destination + ", planned " + plan.input + " and " +
                                plan.output + ")");
  }
  return -1;
}

}  // namespace

namespace {

// Prints the help of the command `name` and returns kExitOk.
int showCommandHelp(const char* name) {
  for (const Command& c : commands()) {
    if (std::string(c.name) == name) printCommandHelp(c);
  }
  return kExitOk;
}

}  // namespace

int runPlan(const std::vector<std::string>& givenArgs) {
  std::vector<std::string> args = givenArgs;
  std::optional<std::string> shardsText;
  std::string error;
  for (const std::string& a : args) {
    if (a == "--") break;
    if (a == "-h" || a == "--help") return showCommandHelp("plan");
  }
  if (!takeValue(args, "--shards", shardsText, error)) return usageError(error);
  JobOptions options;
  std::vector<std::string> given;
  int code = parseProcessingArgs(args, false, 2, options, given);
  if (code >= 0) return code;
  // Each shard's run takes these on its own machine; the plan would leave them out unsaid.
  // (--log is taken: planning has no problems to log.)
  if (options.dryRun || options.json || options.noReport || !options.reportPath.empty() ||
      options.settings.Workers != 0) {
    return usageError(
        "plan takes the job's options only (--dry-run, --json, --report, --no-report and "
        "--workers belong to a run)");
  }
  uint32_t shards = 0;
  if (!shardsText || !parseCount(*shardsText, 100000, shards) || shards == 0) {
    return usageError("plan needs --shards N, a number from 1 to 100000");
  }
  for (const std::string& g : given) {
    if (g == "--in-place") return usageError("a plan cannot run in place: shards need an output");
  }
  std::string source, destination;
  options.dryRun = true;  // planning writes nothing: a missing OUTPUT is made by the first shard
  code = checkProcessingFolders(options.positionals[0], options.positionals[1], false, given,
                                options, source, destination);
  if (code >= 0) return code;
  options.dryRun = false;

  PlanTree tree = scanPlanTree(source, options.settings);
  if (!tree.error.empty())
    return fail(kExitFile, "the input could not be read whole: " + tree.error);
  Plan plan;
  plan.input = source;
  plan.output = destination;
  plan.options = planOptions(options);
  plan.shards = shards;
  plan.digest = tree.digest;
  plan.folders = std::move(tree.folders);
  assignShards(plan.folders, shards);
  const std::string text = formatPlan(plan);
  std::fwrite(text.data(), 1, text.size(), stdout);

  uint64_t total = 0, files = 0, largest = 0;
  for (const PlanFolder& folder : plan.folders) {
    total += folder.bytes;
    files += folder.files;
  }
  for (uint64_t load : shardLoads(plan.folders, shards)) largest = std::max(largest, load);
  if (!options.quiet) {
    std::fprintf(
        stderr, "Plan %s: %zu folders, %llu files, %.2f MB in %u shards (the largest %.2f MB)\n",
        planIdentity(text).c_str(), plan.folders.size(), static_cast<unsigned long long>(files),
        static_cast<double>(total) / 1e6, shards, static_cast<double>(largest) / 1e6);
  }
  return kExitOk;
}

int runPlannedShard(const std::vector<std::string>& givenArgs) {
  std::vector<std::string> args = givenArgs;
  std::optional<std::string> planPath, shardText;
  std::string error;
  if (!takeValue(args, "--plan", planPath, error) || !takeValue(args, "--shard", shardText, error))
    return usageError(error);
  if (!shardText) {
    if (const char* task = std::getenv("SLURM_ARRAY_TASK_ID")) shardText = task;
  }
  // Options given with --plan must be the plan's own: a shard never runs other settings.
  JobOptions run;
  std::vector<std::string> given;
  int code = parseProcessingArgs(args, false, 0, run, given);
  if (code >= 0) return code;
  if (!planPath) return usageError("--plan needs a file");
  // A report asked for here would never be written: the shard's rows go into its record.
  if (!run.reportPath.empty()) {
    return fail(kExitUsage,
                "refused: --report has no place in a shard: 'finish' writes the one report of the "
                "whole job");
  }
  // A shard is never a dry run: `compress INPUT OUTPUT --dry-run` with the plan's options
  // foresees the whole job.
  if (run.dryRun) {
    return fail(kExitUsage,
                "refused: --dry-run has no place in a shard: a dry run of the whole job is "
                "'compress INPUT OUTPUT --dry-run' with the plan's options");
  }
  if (!shardText) return usageError("--plan needs --shard K (or SLURM_ARRAY_TASK_ID)");

  Plan plan;
  std::string planText;
  if (!readPlanFile(*planPath, plan, planText, error)) return fail(kExitUsage, error);
  uint32_t shard = 0;
  if (!parseCount(*shardText, 100000, shard) || shard >= plan.shards) {
    return usageError("--shard must be a number from 0 to " + std::to_string(plan.shards - 1) +
                      ", not '" + *shardText + "'");
  }
  for (const std::string& option : planOptions(run)) {
    bool planned = false;
    for (const std::string& p : plan.options) planned = planned || p == option;
    if (!planned) {
      std::string all;
      for (const std::string& p : plan.options) all += " " + p;
      return fail(kExitUsage, "refused: " + option +
                                  " is not an option of the plan, whose shards all run with the "
                                  "plan's options:" +
                                  (all.empty() ? " (none)" : all));
    }
  }
  JobOptions options;
  // Given before the folders are checked, which refuse a log inside them.
  options.logPath = run.logPath;
  options.quiet = run.quiet;
  std::string source, destination;
  code = loadPlannedJob(plan, options, source, destination);
  if (code >= 0) return code;
  options.quiet = run.quiet;
  options.json = run.json;
  options.settings.Workers = run.settings.Workers;
  if (!options.onErrorGiven) options.onError = run.onError;
  // A shard's rows go into its record; 'finish' writes the one report of the whole job.
  options.noReport = true;

  const PlanTree tree = scanPlanTree(source, options.settings);
  if (!tree.error.empty() || tree.digest != plan.digest) {
    return fail(kExitUsage, "refused: " + source +
                                " is not the tree this plan was made of (names, sizes or times "
                                "changed since it was planned" +
                                (tree.error.empty() ? "" : "; " + tree.error) +
                                "); make a new plan");
  }

  ShardLock lock, holder;
  const std::string named = "shard " + std::to_string(shard);
  switch (acquireShardLock(destination, shard, secondsNow(), lock, holder, error)) {
    case LockOutcome::Held:
      if (!holder.whole) {
        return fail(kExitLocked, "refused: " + named +
                                     "'s lock is being taken by another run at this moment (it "
                                     "is not whole yet); try again shortly: " +
                                     holder.path);
      }
      return fail(kExitLocked, "refused: " + named + " is being run on " + holder.host + " (pid " +
                                   std::to_string(holder.pid) + ", last sign of life " +
                                   std::to_string(secondsNow() - holder.refreshed) +
                                   " s ago; a lock not refreshed for ten minutes, or left on this "
                                   "machine by a process that is "
                                   "no longer running, is stale): " +
                                   holder.path);
    case LockOutcome::Stuck: {
      // Left by a run that stopped while it put the file in place: only the user can tell that
      // no run of the shard goes on any more.
      const bool mark = holder.path.size() > 9 &&
                        holder.path.compare(holder.path.size() - 9, 9, ".takeover") == 0;
      return fail(
          kExitFile,
          "refused: " + named + (mark ? " was being taken over from a stale lock" : "'s lock") +
              (holder.whole ? ""
               : mark       ? ", its mark not whole"
                            : " is not whole (empty or cut short)") +
              ", unchanged for " + std::to_string(secondsNow() - holder.refreshed) +
              " s: a run stopped while taking it" + (mark ? " over" : "") + ". When no run of " +
              named + " is going on, remove " + holder.path + " and run the shard again");
    }
    case LockOutcome::Failed:
      return fail(kExitFile, "the shard's lock could not be written: " + error);
    case LockOutcome::TakenOver: {
      const int64_t age = secondsNow() - holder.refreshed;
      if (age < kShardLockStaleSeconds) {
        std::fprintf(stderr,
                     "tamzel-cli: shard %u: took over the lock of a run that is no longer "
                     "running on this machine (%s, pid %lld)\n",
                     shard, holder.host.c_str(), static_cast<long long>(holder.pid));
      } else {
        std::fprintf(stderr,
                     "tamzel-cli: shard %u: took over a stale lock of %s (pid %lld), not "
                     "refreshed for %lld s\n",
                     shard, holder.host.c_str(), static_cast<long long>(holder.pid),
                     static_cast<long long>(age));
      }
      break;
    }
    case LockOutcome::Taken:
      break;
  }

  const std::string planId = planIdentity(planText);
  ShardRecord previous;
  std::string ignored;
  const bool havePrevious = readShardRecord(destination, shard, previous, ignored) &&
                            previous.plan == planId && previous.shard == shard;
  // A record a finish stood for: the hashes in it went into that finish's generation, and the
  // files this run keeps are read by the next finish, as a single job run again reads them.
  const std::optional<FinishedRuns> finished = planFinishedRuns(destination, planId);
  const bool previousFinished =
      havePrevious && finished && finished->standsFor(shardRunMark(previous), previous.ended);
  if (previousFinished) previous.mhlHashes.clear();
  ShardScope scope = shardScope(plan, shard);
  if (havePrevious) {
    for (const ReportRow& row : previous.rows) {
      if (row.action == ReportAction::Recompressed || row.action == ReportAction::PassedThrough ||
          row.action == ReportAction::Copied)
        scope.writtenBefore[row.path] = row.bytesAfter.value_or(0);
    }
  }
  // The run's rows: collected as a job report's, kept for the record, never written as a file.
  ReportCollector rows;
  FileOutcomes outcomes;
  outcomes.outputRoot = destination;
  const int64_t started = secondsNow();
  int64_t lastRefresh = started;
  bool lockLost = false;

  auto recordNow = [&](JobState& state, bool complete) {
    ShardRecord record =
        shardRecordOf(state, rows, outcomes, havePrevious ? &previous : nullptr, destination);
    record.plan = planId;
    record.shard = shard;
    record.shards = plan.shards;
    record.complete = complete;
    record.host = lock.host;
    record.started = havePrevious && !previousFinished ? previous.started : started;
    record.ended = secondsNow();
    record.summary.push_back("shard " + std::to_string(shard) + " of " +
                             std::to_string(plan.shards) + " on " + lock.host + ": " +
                             (complete ? "complete" : "incomplete"));
    return writeShardRecord(destination, record);
  };

  JobHooks hooks;
  hooks.beforeStart = [&](JobState& state) {
    state.Scope = &scope;
    state.Outcomes = &outcomes;
    state.ReportRowsOnly = &rows;
  };
  hooks.whileRunning = [&](JobState& state) {
    const int64_t now = secondsNow();
    if (now - lastRefresh < kShardLockRefreshSeconds || lockLost) return;
    lastRefresh = now;
    if (!refreshShardLock(lock, now)) {
      // Another run took the lock over (this one was stopped for ten minutes): it does the work.
      lockLost = true;
      failJob(state, "Another run took over this shard's lock; this run stopped.");
      return;
    }
    recordNow(state, false);  // what is done so far survives a hard stop
  };
  hooks.afterEnd = [&](JobState& state, int exitCode) {
    if (lockLost) return kExitIncomplete;
    const bool complete = !state.Abort.load();
    if (!recordNow(state, complete)) {
      fail(kExitIncomplete,
           "the shard record could not be written in " + destination + kShardFolderName);
      exitCode = kExitIncomplete;
    }
    return exitCode;
  };
  code = runJobToEnd(source, &destination, options, "compress", &hooks);
  if (!lockLost) releaseShardLock(lock);
  return code;
}

namespace {

int endingExitCode(const JobState& state) {
  const JobEnding ending = jobEnding(state);
  return ending == JobEnding::Incomplete ? kExitIncomplete
         : ending == JobEnding::Problems ? kExitProblems
                                         : kExitOk;
}

}  // namespace

int runFinish(const std::vector<std::string>& givenArgs) {
  ParsedArgs parsed;
  std::string error;
  // --log FILE: where the problems of the shards are saved whole.
  std::vector<std::string> args;
  std::string logPath;
  for (std::size_t i = 0; i < givenArgs.size(); ++i) {
    if (givenArgs[i] == "--") {
      args.insert(args.end(), givenArgs.begin() + static_cast<std::ptrdiff_t>(i), givenArgs.end());
      break;
    }
    if (givenArgs[i] != "--log") {
      args.push_back(givenArgs[i]);
    } else if (i + 1 == givenArgs.size() || givenArgs[i + 1].empty()) {
      return usageError("--log needs a file name");
    } else if (!logPath.empty()) {
      return usageError("--log given twice");
    } else {
      logPath = givenArgs[++i];
    }
  }
  if (!parseArgs(args, {"--quiet", "-q"}, 1, parsed, error)) return usageError(error);
  if (parsed.helpAsked) return showCommandHelp("finish");
  Plan plan;
  std::string planText;
  if (!readPlanFile(parsed.positionals[0], plan, planText, error)) return fail(kExitUsage, error);
  JobOptions options;
  options.quiet = parsed.has("--quiet") || parsed.has("-q");
  std::string source, destination;
  const int code = loadPlannedJob(plan, options, source, destination);
  if (code >= 0) return code;

  options.logPath = logPath;
  std::string logMoved;
  const std::string errorLog = jobErrorLogPath(options, source, &destination, logMoved);
  if (errorLog.empty()) return usageError(logMoved);
  if (errorLog.size() >= kPathBufferSize) return usageError("--log: the path is too long");
  if (!logMoved.empty()) std::fprintf(stderr, "%s\n", oneLineText(logMoved).c_str());

  JobState state;
  PromptQueue* queue = nullptr;
  IssueLog* issues = nullptr;
  resetJobState(state, options.settings, false, queue, issues, errorLog.c_str(), nullptr);
  TheJobState = &state;
  FinishOutcome outcome = finishPlannedJob(state, plan, planIdentity(planText), secondsNow());
  // Saved whenever the shards were merged, an empty log too: an older one is not this finish's.
  const bool merged = outcome.notDone.empty() && !outcome.alreadyFinished;
  const bool logSaved = !merged || issues == nullptr || saveIssueLog(*issues);
  if (!logSaved) {
    reportProblem(state, ProblemKind::ErrorLogNotWritten,
                  "The error log could not be saved: " + errorLog);
    outcome.summary.back() = finishEnding(state);
  }
  int exitCode = kExitOk;
  if (!outcome.notDone.empty()) {
    std::printf("Not finished: %zu of %u shards are not done.\n", outcome.notDone.size(),
                plan.shards);
    for (const std::string& line : outcome.notDone) std::printf("%s\n", line.c_str());
    exitCode = kExitIncomplete;
  } else if (outcome.alreadyFinished) {
    std::printf("Already finished after these shard runs; nothing written. Report: %s\n",
                oneLineText(outcome.reportPath).c_str());
    // The job's ending as the first finish told it: never success for a job with problems.
    exitCode = endingExitCode(state);
    if (exitCode != kExitOk) std::printf("%s\n", finishEnding(state).c_str());
  } else {
    const bool quiet = parsed.has("--quiet") || parsed.has("-q");
    exitCode = endingExitCode(state);
    if (!quiet || exitCode != kExitOk) {
      for (std::size_t i = 0; i + 1 < outcome.summary.size(); ++i) {
        std::printf("%s\n", outcome.summary[i].c_str());
      }
      if (!outcome.reportPath.empty()) {
        std::printf("Report: %s\n", oneLineText(outcome.reportPath).c_str());
      }
      // The issues end without a line break; a blank line parts them from the ending.
      if (issues != nullptr && issues->count != 0) {
        std::printf("%s\n\n", formatIssues(*issues, logSaved ? errorLog.c_str() : nullptr).c_str());
      }
      std::printf("%s\n", outcome.summary.back().c_str());
    }
  }
  TheJobState = nullptr;
  delete queue;
  delete issues;
  return exitCode;
}

}  // namespace tamzel::cli

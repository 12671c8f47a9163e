// The job engine's public face for the front ends: start a job thread, size the pipeline.
//
// A front end resets its JobState (resetJobState), sets InPlace when the user agreed, sets
// StartTime and calls startJobThread. From then on it only sets Pause/Abort, answers prompts
// (answerPrompts) and reads counters, until it sees Finished and joins the thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/job_state.h"

namespace tamzel {

// The error log's place for a job over `folders` (its input and output folders, or the folder
// it verifies). Its usual place, unless that lies inside one of them: the job would then walk,
// copy, list or verify its own log, and write it where an earlier job's log is a file of the
// user's. It then goes to temporaryErrorLogPath(), or nowhere (`path` empty) when that lies
// inside one of them too; `moved` and `holder` (the folder that holds the usual place) say so.
struct ErrorLogPlace {
  std::string path;
  bool moved = false;
  std::string holder;
};
ErrorLogPlace errorLogOutside(const std::string& usual, const std::vector<std::string>& folders);
// TamzelError-UID.log in the temporary folder ($TMPDIR, else /tmp).
std::string temporaryErrorLogPath();

// Worker count W, queue capacity Q and pool size N of a processing job.
struct PipelineSizes {
  uint32_t workers = 1;        // W: one per hardware thread, at least 1
  uint32_t queueCapacity = 3;  // Q: W * 1.5 (single precision, truncated), at least 3
  uint32_t writers = 1;        // K: threads storing the finished files
  uint32_t poolSize = 10;      // N: 2Q + 2W + K + 1
  bool mapInputs = true;       // false: every input is read into its record (tests)
};

// The sizes for a machine reporting `hardwareThreads` (0 = unknown, treated as 1).
PipelineSizes computePipelineSizes(unsigned hardwareThreads);
// The sizes for a given worker count (W forced, Q, K and N derived from it as usual).
PipelineSizes pipelineSizesForWorkers(uint32_t workers);
// The writer count (K) that goes with `workers` workers.
uint32_t writersForWorkers(uint32_t workers);

// What the job thread saw of its own pipeline, for tests and benchmarks.
struct JobRunReport {
  PipelineSizes sizes;
  bool pipelineBuilt = false;  // a processing job got as far as building the pipeline
  uint32_t workersStarted = 0;
  uint32_t writersStarted = 0;
  uint32_t recordsCreated = 0;     // pool records built (N)
  uint32_t recordsInPool = 0;      // free in the pool once every thread had ended
  uint32_t recordsDropped = 0;     // items an abort left in a queue or in a worker's hands
  bool poolConsistent = false;     // the pool held every record exactly once at the end
  uint32_t foldersUnfinished = 0;  // output folders an abort left unfinished
  // Where the processor time went (thread CPU time, ns) and how long the workers waited: for
  // an empty work queue while the walk went on, and for room in the write queue.
  int64_t walkerCpuNs = 0;
  int64_t workersCpuNs = 0;  // all workers together
  int64_t writerCpuNs = 0;   // all writers together
  int64_t copierCpuNs = 0;   // the copier: the files copied along, summed in place
  uint32_t workQueueEmptyWaits = 0;
  int64_t workQueueEmptyNs = 0;
  uint32_t writeQueueFullWaits = 0;
  int64_t writeQueueFullNs = 0;
};

// The body of the job thread. `source` is the input folder (processing) or the folder to
// verify; `destinationOrNull` is the output folder, or nullptr for a verification-only job.
// Both end in "/" and fit a 1024-byte buffer (longer ones end the job with a fatal error).
// Returns when the job is over; Finished is set as its last action.
void runJob(const char* source, const char* destinationOrNull, JobState& state);

// The same with the pipeline sizes given (nullptr: from the hardware) and a report of what the
// job thread built; for tests and benchmarks.
void runJob(const char* source, const char* destinationOrNull, JobState& state,
            const PipelineSizes* sizes, JobRunReport* report);

// Starts the job thread. The folder texts are copied before the thread starts. When the thread
// cannot be created the job is failed (fatal error "Could not start the job thread.", Abort and
// Finished set) and the returned thread is not joinable.
std::thread startJobThread(const char* source, const char* destinationOrNull, JobState& state);

// For tests only: a function the job calls each time it has copied one more piece (at most
// 1 MiB) of a file it copies along, with the input's path and the bytes copied so far, before
// the copy is complete; a test can hold a copy part way with it. Null (the default) calls
// nothing. Set it while no job runs.
using CopyProgressHook = void (*)(const char* input, uint64_t copied);
void setCopyProgressHookForTesting(CopyProgressHook hook);

// For tests only: a function a worker calls as it takes up a file the walker has read in, with
// the input's path, before the worker reads any of it; a test can change the file at that
// moment. Null (the default) calls nothing. Set it while no job runs.
using InputHook = void (*)(const char* input);
void setWorkerTakeUpHookForTesting(InputHook hook);

// For tests only: a function the walker calls with a DNG file's path once it has opened and
// measured the file, before it reads it in; a test can change the file at that moment. Null
// (the default) calls nothing. Set it while no job runs.
void setInputReadHookForTesting(InputHook hook);

// The DNG name rule: at least 4 characters, ending in "." and d, n, g in either case.
bool isDngName(const char* name);

// Names that differ only in the case of their ASCII letters ("A001.dng", "a001.dng") become one
// file on an output that folds letter case. For each of `names`, the index of the first name
// before it that equals it so, or kNoCaseTwin when there is none.
constexpr std::size_t kNoCaseTwin = static_cast<std::size_t>(-1);
std::vector<std::size_t> caseTwinsOf(const std::vector<std::string>& names);
// The same among the names of a folder that `makesOutput` (asked only about names that have a
// twin at all) says the job would write or enter: the others can collide with nothing. Empty
// when no two such names are twins, which is the common case and costs no question.
std::vector<std::size_t> caseTwinsAmong(const std::vector<std::string>& names,
                                        const std::function<bool(std::size_t)>& makesOutput);

}  // namespace tamzel

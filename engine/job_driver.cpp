// The job thread: counting pass, then a verification-only job or a processing job with its
// pipeline (pool, queues, workers, writers, copier, the walk on this thread), orderly shutdown,
// the optional verification pass and the error log.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "engine/engine.h"
#include "engine/mhl_history.h"
#include "engine/mhl_job.h"
#include "engine/pipeline.h"
#include "engine/report.h"
#include "engine/shard.h"
#include "engine/summary.h"
#include "engine/verification.h"
#include "platform/platform.h"

namespace tamzel {

PipelineSizes pipelineSizesForWorkers(uint32_t workers) {
  PipelineSizes sizes;
  sizes.workers = workers < 1 ? 1 : workers;
  const float scaled = static_cast<float>(sizes.workers) * 1.5f;
  uint32_t queue = static_cast<uint32_t>(scaled);
  sizes.queueCapacity = queue < 3 ? 3 : queue;
  sizes.writers = writersForWorkers(sizes.workers);
  sizes.poolSize = 2 * sizes.queueCapacity + 2 * sizes.workers + sizes.writers + 1;
  return sizes;
}

// Half as many writers as workers, at least 2 and at most 16. A writer spends most of a file's
// time waiting: for storage to take the bytes and for the syncs of the file and its folder,
// which on disks with a volatile cache each wait for a cache flush. With one writer those waits
// are in series and bound the job whatever the worker count: measured on a 2-core machine with
// a virtual disk, 200 already-compressed 1280x720 frames passed through (the workers only
// checksum them), 2 workers: 0.25-0.26 s with one writer, 0.15-0.20 s with two, 0.14-0.15 s
// with four. A 4K frame's work (23 ms on one thread) against the writers' processor time for
// its output (2.6 ms on a tmpfs, below) leaves room for several workers per writer; waits on
// real storage take more, hence one writer per two workers.
uint32_t writersForWorkers(uint32_t workers) {
  return std::clamp<uint32_t>(workers / 2, 2, 16);
}

// One worker per hardware thread. The walker and the writers spend their time waiting for the
// file system and take little processor time (their copies of a frame's bytes, from the page
// cache and to the output), so a thread kept back for them idles a core. Measured on a 2-core
// machine, 30 4K 12-bit frames in the page cache, outputs on a tmpfs, with checksum lists, six
// interleaved runs of each (medians; a shared host, so single runs spread by +-25%): the frame's
// work took 23 ms on one thread; in a job at W = 2 the walker took 0.8 ms of processor time a
// frame, the writers 2.6 ms and the workers 24.7 ms. W = 1 gave 0.70x (in the process) and 0.88x
// (tamzel-cli) the single-thread rate, W = 2 1.58x and 1.63x, W = 3 1.44x and 1.57x.
PipelineSizes computePipelineSizes(unsigned hardwareThreads) {
  return pipelineSizesForWorkers(hardwareThreads > 1 ? hardwareThreads : 1);
}

namespace {

// Starts a thread, reporting instead of throwing when the system refuses one.
template <typename Body>
bool spawn(std::thread& thread, Body body) {
  try {
    thread = std::thread(std::move(body));
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void runProcessing(const char* source, const char* destination, JobState& state,
                   const PipelineSizes& sizes, JobRunReport& report) {
  // The generation is named and dated by the time the operation began.
  const MhlCreatorInfo creatorInfo = tamzelMhlCreatorInfo(mhlTimeNow());
  const uint32_t n = sizes.poolSize;
  std::vector<SPoolMem> records(n);
  std::vector<SPoolMem*> freeList(n);
  for (uint32_t i = 0; i < n; ++i) freeList[i] = &records[i];
  BufferPool pool(freeList.data(), static_cast<int32_t>(n), false);
  WorkQueue work(static_cast<int32_t>(sizes.queueCapacity));
  WriteQueue write(static_cast<int32_t>(sizes.queueCapacity));
  CopyQueue copies;

  Pipeline pipeline;
  pipeline.state = &state;
  pipeline.pool = &pool;
  pipeline.work = &work;
  pipeline.write = &write;
  pipeline.copies = &copies;
  std::unique_ptr<SourceMhl> sourceMhl;
  if (state.SourceCheck) sourceMhl = loadSourceMhl(state, source);
  pipeline.sourceMhl = sourceMhl.get();
  pipeline.inputRoot = source;
  pipeline.mapInputs = sizes.mapInputs;
  report.pipelineBuilt = true;
  report.recordsCreated = n;

  std::vector<std::thread> workers(sizes.workers);
  uint32_t started = 0;
  for (; started < sizes.workers; ++started) {
    if (!spawn(workers[started], [&pipeline] {
          platform::nameThisThread("tamzel-worker");
          workerThread(pipeline);
        })) {
      failJob(state, "Could not start a worker thread; the job was stopped.");
      break;
    }
  }
  std::vector<std::thread> writers(sizes.writers);
  uint32_t writersStarted = 0;
  for (; writersStarted < sizes.writers && !state.Abort.load(); ++writersStarted) {
    if (!spawn(writers[writersStarted], [&pipeline] {
          platform::nameThisThread("tamzel-writer");
          outputWriter(pipeline);
        })) {
      failJob(state, "Could not start a writer thread; the job was stopped.");
      break;
    }
  }
  // One copier: the files copied along go one after another, as the walk meets them, beside the
  // frames' writes rather than in the writers' place.
  std::thread copier;
  const bool copierStarted = !state.Abort.load() && spawn(copier, [&pipeline] {
    platform::nameThisThread("tamzel-copier");
    copierThread(pipeline);
  });
  if (!copierStarted && !state.Abort.load())
    failJob(state, "Could not start the copier thread; the job was stopped.");
  report.workersStarted = started;
  report.writersStarted = writersStarted;

  const int64_t walkStart = platform::threadCpuNs();
  if (!state.Abort.load()) walkFolder(pipeline, source, destination);
  report.walkerCpuNs = platform::threadCpuNs() - walkStart;

  copyQueueSetWalkFinished(copies);
  workQueueSetReaderFinished(work);
  if (state.Abort.load()) {
    // Workers blocked on a full write queue with no writer to wake them, or never started:
    // make sure every wait sees the abort.
    wakeAllAfterAbort(work.mutex, work.notFull);
    wakeAllAfterAbort(work.mutex, work.notEmpty);
    wakeAllAfterAbort(write.mutex, write.notFull);
    wakeAllAfterAbort(write.mutex, write.notEmpty);
    wakeAllAfterAbort(copies.mutex, copies.notEmpty);
  }
  for (uint32_t i = 0; i < started; ++i) workers[i].join();
  writeQueueSetWorkersFinished(write);
  for (uint32_t i = 0; i < writersStarted; ++i) writers[i].join();
  if (copierStarted) copier.join();
  // An abort leaves files the copier did not take up: neither copied nor counted as done.
  copies.tasks.clear();

  // An abort leaves items in the queues; their records come back here.
  uint32_t dropped = pipeline.recordsDropped.load();
  for (uint32_t i = 0; i < work.count; ++i) {
    pool.give(work.ring[(work.head + i) % work.ring.size()].buffer);
    ++dropped;
  }
  work.count = 0;
  for (const PipelineItem& item : write.heap) {
    pool.give(item.buffer);
    ++dropped;
  }
  write.heap.clear();
  report.recordsDropped = dropped;
  report.workersCpuNs = pipeline.workersCpuNs.load();
  report.writerCpuNs = pipeline.writerCpuNs.load();
  report.copierCpuNs = pipeline.copierCpuNs.load();
  report.workQueueEmptyWaits = pipeline.workQueueEmptyWaits.load();
  report.workQueueEmptyNs = pipeline.workQueueEmptyNs.load();
  report.writeQueueFullWaits = pipeline.writeQueueFullWaits.load();
  report.writeQueueFullNs = pipeline.writeQueueFullNs.load();
  report.recordsInPool = static_cast<uint32_t>(pool.freeCount());
  std::vector<SPoolMem*> held(pool.freeItems(), pool.freeItems() + pool.freeCount());
  std::sort(held.begin(), held.end());
  report.poolConsistent =
      held.size() == n && std::adjacent_find(held.begin(), held.end()) == held.end();

  // Folders an abort left unfinished get lists of what was written.
  report.foldersUnfinished = 0;
  for (const auto& folder : pipeline.folders) report.foldersUnfinished += folder->finished ? 0 : 1;
  finishRemainingFolders(pipeline);

  // Recorded input files that are gone: only a whole job (not a shard of a plan) has looked
  // at the whole input.
  if (sourceMhl != nullptr && !state.Abort.load() && state.Scope == nullptr)
    reportMissingSources(state, *sourceMhl, source);

  // The generation stands for a finished job's output: after an abort the tree is partly
  // written, and nothing is recorded.
  if (state.AscMhl) {
    if (state.InPlace) {
      reportProblem(state, ProblemKind::MhlNotWritten,
                    std::string("ASC MHL generation not written: an in-place job leaves no new "
                                "output tree to record; compress into a new folder: ") +
                        destination);
    } else if (state.Abort.load()) {
      reportProblem(state, ProblemKind::MhlNotWritten,
                    std::string("ASC MHL generation not written: the job was aborted: ") +
                        destination + kMhlFolderName + "/");
    } else if (state.Scope != nullptr) {
      // A shard: the finish writes one generation for the whole output.
    } else {
      writeJobMhl(state, destination, pipeline.folders, creatorInfo);
    }
  }

  for (SPoolMem& record : records) {
    platform::unmapInputFile(record.mapped);  // records an abort left in the queues
    releaseRecord(&record);
  }
  platform::freePageAligned(pipeline.copyBuffer);
}

}  // namespace

void runJob(const char* source, const char* destinationOrNull, JobState& state) {
  runJob(source, destinationOrNull, state, nullptr, nullptr);
}

void runJob(const char* sourceArg, const char* destinationArg, JobState& state,
            const PipelineSizes* forcedSizes, JobRunReport* reportOut) {
  JobRunReport report;
  report.sizes = forcedSizes != nullptr ? *forcedSizes
                 : state.Workers != 0   ? pipelineSizesForWorkers(state.Workers)
                                        : computePipelineSizes(std::thread::hardware_concurrency());
  TheJobState = &state;
  forgetLinkedFiles();

  char source[kPathBufferSize] = {};
  char destination[kPathBufferSize] = {};
  const bool processing = destinationArg != nullptr && !state.VerifyOnly;
  // Folder paths end in "/"; one is added to a path given without it.
  auto copyFolder = [](char* out, const char* in) {
    std::size_t length = std::strlen(in);
    const bool slash = length != 0 && in[length - 1] == '/';
    return platform::joinPath(out, kPathBufferSize, in, slash ? nullptr : "/");
  };
  bool pathsFit = copyFolder(source, sourceArg);
  if (processing) pathsFit = pathsFit && copyFolder(destination, destinationArg);
  if (!pathsFit) failJob(state, "The folder path is too long.");

  // Replacing files a history records would break its chain of custody for good.
  if (processing && state.InPlace && !state.Abort.load()) {
    const std::string refusal = inPlaceMhlRefusal(source, state.Recurse != 0, state.Restore != 0);
    if (!refusal.empty()) failJob(state, refusal.c_str());
  }
  // An output folder that is a folder of the input under another path (mounted there): every
  // file written would land in the input tree, perhaps over an original, and be walked again.
  const bool outputInInput = processing && !state.InPlace && !state.Abort.load() &&
                             platform::folderBelow(source, destination);
  if (outputInInput) {
    failJob(state,
            "The output folder is a folder of the input (mounted at another path): the job "
            "would write into its own input. Choose an output folder outside the input.");
  }
  // The job report's rows: paths relative to the input folder (or the folder verified).
  ReportCollector ownRows;
  ReportCollector& rows = state.ReportRowsOnly != nullptr ? *state.ReportRowsOnly : ownRows;
  {
    std::lock_guard<std::mutex> guard(rows.lock);
    rows.root = source;
  }
  // No report either: it would go into the output folder, that is into the input.
  if ((state.WriteReport || state.ReportRowsOnly != nullptr) && !outputInInput)
    state.Report = &rows;
  if (!state.Abort.load()) countFolder(state, source);
  state.EnumerationDone.store(true);

  if (!state.Abort.load()) {
    if (!processing) {
      verifyTree(state, source, nullptr);
      releaseVerificationBuffers();
    } else {
      runProcessing(source, destination, state, report.sizes, report);
      if (state.GenerateChecks && state.VerificationPass && !state.Abort.load()) {
        state.FilesTotal.exchange(state.FilesProcessed.load() + state.FilesSkipped.load());
        state.BytesTotal.store(0);  // the pass reads the output, whose size was not counted
        if (state.OnPhaseEnd) state.OnPhaseEnd();
        {
          // The files have their rows already; the pass adds the problems it finds.
          std::lock_guard<std::mutex> guard(rows.lock);
          rows.root = destination;
          rows.rowsForVerified = false;
        }
        if (state.Scope != nullptr) {
          verifyShardFolders(state, destination);
        } else {
          verifyTree(state, destination, source);
        }
        releaseVerificationBuffers();
      }
    }
  }
  if (state.ReportRowsOnly != nullptr) {
    state.Report = nullptr;  // the caller has the rows; no report file
  } else if (state.Report != nullptr) {
    // A processing job's report goes into the output folder's top, where it is one of the
    // program's own files; a verification's never into the tree it verified.
    std::string folder = processing                    ? std::string(destination)
                         : !state.ReportFolder.empty() ? state.ReportFolder
                                                       : platform::userDataDir("Tamzel");
    if (!processing) {
      for (std::size_t at = 1; at < folder.size(); ++at) {
        if (folder[at] == '/') platform::makeFolder(folder.substr(0, at).c_str());
      }
      if (state.ReportFolder.empty()) removeLeftOverTemporaries(folder);
    }
    state.EndTime = steadyNowNs();
    writeJobReport(state, folder,
                   reportSummaryLines(state, state.Issues != nullptr ? state.Issues->path : ""));
    state.Report = nullptr;
  }
  if (state.Issues != nullptr && !saveIssueLog(*state.Issues)) {
    // A problem of its own: a job whose record of problems is missing did not end "Done!",
    // even when that record would have been empty (an older log would be taken for it).
    state.ErrorLogNotSaved.store(true);
    reportProblem(state, ProblemKind::ErrorLogNotWritten,
                  std::string("The error log could not be saved: ") + state.Issues->path);
  }

  if (reportOut != nullptr) *reportOut = report;
  state.EndTime = steadyNowNs();
  markFinished(state);  // the last act: a front end may read everything from here on
}

std::thread startJobThread(const char* source, const char* destinationOrNull, JobState& state) {
  std::string sourceCopy = source != nullptr ? source : "";
  bool hasDestination = destinationOrNull != nullptr;
  std::string destinationCopy = hasDestination ? destinationOrNull : "";
  std::thread thread;
  bool started = spawn(thread, [sourceCopy, destinationCopy, hasDestination, &state] {
    platform::nameThisThread("tamzel-job");
    runJob(sourceCopy.c_str(), hasDestination ? destinationCopy.c_str() : nullptr, state);
  });
  if (!started) {
    failJob(state, "Could not start the job thread.");
    state.EndTime = steadyNowNs();
    markFinished(state);
  }
  return thread;
}

}  // namespace tamzel

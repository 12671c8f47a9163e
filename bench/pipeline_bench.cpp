// Throughput of the whole processing pipeline over a folder of 4K 12-bit frames (walker, W
// workers, writer, checksum lists), in this process and through tamzel-cli, against the
// single-thread rate of the same frames' work and against a plain copy of the same folder
// through 1 MiB buffers; and the same job with a large non-DNG clip among the frames (copied
// along), against the frames alone and the clip alone.
//
// The frames (TAMZEL_BENCH_FRAMES x 4096 x 2160, 12-bit, realistic content) are made once per run
// in a temporary folder on the same file system as the outputs: under TAMZEL_BENCH_DIR when it is
// set (a tmpfs such as /dev/shm keeps the disk out of the measurement), else under /tmp.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "dng/dng.h"
#include "engine/engine.h"
#include "engine/job_state.h"
#include "engine/mhl_history.h"
#include "engine/pipeline.h"
#include "integrity/checksum_list.h"
#include "integrity/crc32c.h"
#include "platform/platform.h"
#include "support/dng_writer.h"

extern char** environ;

namespace {

using namespace tamzel;

// The number of frames in the job's folder: TAMZEL_BENCH_FRAMES, default 8. A job's start
// (counting, the pool's first touch of its buffers) and end (lists, syncs) weigh on a few frames;
// more frames show the steady rate.
int frameCount() {
  static const int count = [] {
    const char* text = std::getenv("TAMZEL_BENCH_FRAMES");
    const int n = text != nullptr ? std::atoi(text) : 0;
    return n > 0 && n <= 1000 ? n : 8;
  }();
  return count;
}
constexpr uint32_t kWidth = 4096;
constexpr uint32_t kHeight = 2160;

int removeOne(const char* path, const struct stat*, int, struct FTW*) {
  return ::remove(path);
}

// Removes what `folder` holds, keeping the folder. A job's outputs are removed between its runs
// with the clock stopped: each run writes into an empty output folder, as a job usually does,
// instead of timing the file system's freeing of the last run's outputs as they are replaced.
int removeBelow(const char* path, const struct stat*, int, struct FTW* where) {
  return where->level > 0 ? ::remove(path) : 0;
}
void emptyFolder(benchmark::State& state, const std::string& folder) {
  state.PauseTiming();
  nftw(folder.c_str(), removeBelow, 16, FTW_DEPTH | FTW_PHYS);
  state.ResumeTiming();
}

struct FrameFolder {
  std::string base;
  std::string input;
  std::string output;
  std::vector<std::vector<uint8_t>> frames;
  uint64_t totalBytes = 0;

  FrameFolder() {
    const char* dir = std::getenv("TAMZEL_BENCH_DIR");
    std::string pattern =
        std::string(dir != nullptr && *dir != 0 ? dir : "/tmp") + "/tamzel-pipeline-bench-XXXXXX";
    base = std::string(mkdtemp(pattern.data())) + "/";
    input = base + "in/";
    output = base + "out/";
    mkdir(input.c_str(), 0777);
    mkdir(output.c_str(), 0777);
    testing::FixtureOptions options;
    options.width = kWidth;
    options.height = kHeight;
    options.bitsPerSample = 12;
    for (int i = 0; i < frameCount(); ++i) {
      std::vector<uint16_t> samples =
          testing::makeSamples(kWidth, kHeight, 12, testing::SamplePattern::Realistic, 1 + i);
      frames.push_back(testing::writeFixtureDng(options, samples));
      char name[64];
      std::snprintf(name, sizeof name, "A001_C001_%06d.dng", i);
      testing::writeFile(input + name, frames.back());
      totalBytes += frames.back().size();
    }
  }
  ~FrameFolder() { nftw(base.c_str(), removeOne, 16, FTW_DEPTH | FTW_PHYS); }
};

FrameFolder& folder() {
  static FrameFolder* made = new FrameFolder();  // kept for the whole run, removed at exit
  static struct Cleanup {
    ~Cleanup() { delete made; }
  } cleanup;
  return *made;
}

// The size of the clip in the clip benchmarks' folders: TAMZEL_BENCH_CLIP_MB MiB, default 256
// (on a tmpfs about as long to copy as the default frames take to recompress with two workers).
uint64_t clipBytes() {
  static const uint64_t bytes = [] {
    const char* text = std::getenv("TAMZEL_BENCH_CLIP_MB");
    const long n = text != nullptr ? std::atol(text) : 0;
    return static_cast<uint64_t>(n > 0 && n <= 65536 ? n : 256) << 20;
  }();
  return bytes;
}

// Beside the frame folder: "clip_in/", the same frames (hard links) with a clip of
// clipBytes() first in walk order ("A001_C001.mov", as a camera's audio or proxy clip beside its
// frames), and "clip_only_in/", the clip alone; each with an output folder of its own.
struct ClipFolders {
  std::string withFrames;
  std::string withFramesOut;
  std::string clipOnly;
  std::string clipOnlyOut;

  explicit ClipFolders(const FrameFolder& f) {
    withFrames = f.base + "clip_in/";
    withFramesOut = f.base + "clip_out/";
    clipOnly = f.base + "clip_only_in/";
    clipOnlyOut = f.base + "clip_only_out/";
    for (const std::string& d : {withFrames, withFramesOut, clipOnly, clipOnlyOut})
      mkdir(d.c_str(), 0777);
    const std::string clip = withFrames + "A001_C001.mov";
    std::FILE* out = std::fopen(clip.c_str(), "wb");
    std::vector<uint8_t> piece(1048576);
    for (uint64_t done = 0; out != nullptr && done < clipBytes(); done += piece.size()) {
      for (std::size_t i = 0; i < piece.size(); i += 64) piece[i] = static_cast<uint8_t>(done + i);
      std::fwrite(piece.data(), 1, std::min<uint64_t>(piece.size(), clipBytes() - done), out);
    }
    if (out != nullptr) std::fclose(out);
    link(clip.c_str(), (clipOnly + "A001_C001.mov").c_str());
    for (int i = 0; i < frameCount(); ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "A001_C001_%06d.dng", i);
      link((f.input + name).c_str(), (withFrames + name).c_str());
    }
  }
};

ClipFolders& clipFolders() {
  static ClipFolders* made = new ClipFolders(folder());  // removed with the frame folder
  return *made;
}

void reportRates(benchmark::State& state, uint64_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["frames/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * frameCount()), benchmark::Counter::kIsRate);
}

// The codec alone on one thread: what one worker can do.
void BM_SingleThreadEncode(benchmark::State& state) {
  FrameFolder& f = folder();
  RecompressWorkspace workspace;
  std::vector<uint8_t> out(recompressCapacity(f.frames[0].size()));
  uint64_t written = 0;
  for (auto _ : state) {
    for (const std::vector<uint8_t>& frame : f.frames) {
      RecompressResult r =
          recompressDng(frame.data(), frame.size(), false, workspace, out.data(), out.size());
      if (r.verdict != DngVerdict::Recompressible) state.SkipWithError("frame not recompressible");
      written += r.length;
    }
  }
  reportRates(state, f.totalBytes);
  state.counters["ratio"] =
      static_cast<double>(written) / static_cast<double>(state.iterations() * f.totalBytes);
}
BENCHMARK(BM_SingleThreadEncode)->Unit(benchmark::kMillisecond)->UseRealTime();

// What one worker does per frame in a job with the default settings and checksum lists:
// recompress with a restore record, proving the tiles as they are written, prove the samples
// and the record and take the output's checksum from that proof; on one thread, the rate W
// workers are measured against.
void BM_SingleThreadFrameWork(benchmark::State& state) {
  FrameFolder& f = folder();
  RecompressWorkspace workspace;
  SelfCheckWorkspace checkWorkspace;
  std::string reason;
  std::vector<uint8_t> out(recompressCapacity(f.frames[0].size()));
  uint32_t crc = 0;
  for (auto _ : state) {
    for (const std::vector<uint8_t>& frame : f.frames) {
      RecompressResult r =
          recompressDng(frame.data(), frame.size(), false, workspace, out.data(), out.size(), false,
                        true, RecordDigest::LeftToSeal, &checkWorkspace);
      uint32_t sum = 0;
      if (r.verdict != DngVerdict::Recompressible ||
          !sealRestorable(frame.data(), frame.size(), out.data(), r.length, checkWorkspace, reason,
                          &sum)) {
        state.SkipWithError("frame not recompressed and proven");
        break;
      }
      crc ^= sum;
    }
  }
  benchmark::DoNotOptimize(crc);
  reportRates(state, f.totalBytes);
}
BENCHMARK(BM_SingleThreadFrameWork)->Unit(benchmark::kMillisecond)->UseRealTime();

// The input and output a job does around each frame's work, on one thread: the input mapped and
// brought into memory as the walker does, and the frame's recompressed output written as the
// writer does (temporary file, sync, rename) into an empty folder. With the single-thread rate
// of the work it bounds what W workers can reach on C cores: C / (1 + work time / this time).
void BM_FrameInputOutput(benchmark::State& state) {
  FrameFolder& f = folder();
  RecompressWorkspace workspace;
  std::vector<std::vector<uint8_t>> outputs;
  for (const std::vector<uint8_t>& frame : f.frames) {
    std::vector<uint8_t> out(recompressCapacity(frame.size()));
    const RecompressResult r =
        recompressDng(frame.data(), frame.size(), false, workspace, out.data(), out.size());
    out.resize(r.length);
    outputs.push_back(std::move(out));
  }
  const std::string output = f.base + "io_out/";
  mkdir(output.c_str(), 0777);
  uint64_t sum = 0;
  // The first pass untimed: memory the system has not handed out for a while can take far
  // longer to give than memory freed a moment ago (a virtual machine's host takes freed memory
  // back), and a job's writer reuses what its own last outputs freed.
  bool warm = false;
  for (auto _ : state) {
    if (!warm) {
      state.PauseTiming();
      warm = true;
      for (int i = 0; i < frameCount(); ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "warm_%06d.dng", i);
        writeWholeFile((output + name).c_str(), outputs[i].data(), outputs[i].size(), nullptr,
                       false);
      }
      state.ResumeTiming();
    }
    emptyFolder(state, output);
    for (int i = 0; i < frameCount(); ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "A001_C001_%06d.dng", i);
      const int fd = ::open((f.input + name).c_str(), O_RDONLY | O_CLOEXEC);
      platform::MappedInput mapped;
      if (fd < 0 || !platform::mapInputFile(fd, f.frames[i].size(), mapped)) {
        state.SkipWithError("the frame could not be mapped");
        break;
      }
      sum += mapped.data[mapped.size / 2];
      platform::unmapInputFile(mapped);
      ::close(fd);
      if (writeWholeFile((output + name).c_str(), outputs[i].data(), outputs[i].size(), nullptr,
                         false) != WriteOutcome::Written) {
        state.SkipWithError("the output could not be written");
        break;
      }
    }
  }
  benchmark::DoNotOptimize(sum);
  reportRates(state, f.totalBytes);
}
BENCHMARK(BM_FrameInputOutput)->Unit(benchmark::kMillisecond)->UseRealTime();

// A job state the benchmarks run jobs in, one after another. Nothing should ask: a question is
// answered Abort, and the run is void.
struct BenchJob {
  JobState job;
  PromptQueue* queue = nullptr;
  IssueLog* issues = nullptr;
  BenchJob() = default;
  BenchJob(const BenchJob&) = delete;
  BenchJob& operator=(const BenchJob&) = delete;
  ~BenchJob() {
    delete queue;
    delete issues;
  }

  // One job from `input` to `output` (none for a verification); false when it asked or aborted.
  bool run(const JobSettings& settings, const std::string& input, const std::string& output,
           const PipelineSizes* sizes, JobRunReport* report) {
    resetJobState(job, settings, false, queue, issues, "", nullptr);
    std::atomic<bool> done{false};
    std::thread ui([&] {
      while (!done.load()) {
        answerPrompts(job, [&](const ErrorPrompt&) { return PromptAnswer::Abort; });
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    runJob(input.c_str(), output.empty() ? nullptr : output.c_str(), job, sizes, report);
    done.store(true);
    ui.join();
    return job.ErrorPrompts.load() == 0 && !job.Abort.load();
  }
};

void runPipelineJobs(benchmark::State& state, const std::string& input, const std::string& output,
                     uint32_t workers, uint32_t frames) {
  const PipelineSizes sizes = pipelineSizesForWorkers(workers);
  BenchJob bench;
  JobSettings settings;
  settings.Recurse = 1;
  settings.SkipExisting = 0;
  settings.CopyAll = 1;
  settings.GenerateChecks = 1;
  uint32_t compressed = 0;
  JobRunReport total;
  for (auto _ : state) {
    emptyFolder(state, output);
    JobRunReport report;
    if (!bench.run(settings, input, output, &sizes, &report))
      state.SkipWithError("the job asked or aborted");
    total.walkerCpuNs += report.walkerCpuNs;
    total.workersCpuNs += report.workersCpuNs;
    total.writerCpuNs += report.writerCpuNs;
    total.workQueueEmptyWaits += report.workQueueEmptyWaits;
    total.workQueueEmptyNs += report.workQueueEmptyNs;
    total.writeQueueFullWaits += report.writeQueueFullWaits;
    total.writeQueueFullNs += report.writeQueueFullNs;
    compressed = bench.job.DngCompressed.load();
  }
  state.counters["compressed"] = compressed;
  const double jobs = static_cast<double>(state.iterations());
  const double perFrame = jobs * (frames != 0 ? frames : 1);
  state.counters["walker_ms/frame"] = static_cast<double>(total.walkerCpuNs) / 1e6 / perFrame;
  state.counters["workers_ms/frame"] = static_cast<double>(total.workersCpuNs) / 1e6 / perFrame;
  state.counters["writer_ms/frame"] = static_cast<double>(total.writerCpuNs) / 1e6 / perFrame;
  state.counters["empty_waits/job"] = total.workQueueEmptyWaits / jobs;
  state.counters["empty_ms/job"] = static_cast<double>(total.workQueueEmptyNs) / 1e6 / jobs;
  state.counters["full_waits/job"] = total.writeQueueFullWaits / jobs;
  state.counters["full_ms/job"] = static_cast<double>(total.writeQueueFullNs) / 1e6 / jobs;
}

// The whole job: count, walk, W workers, writer, checksum lists; into an empty output folder.
// Besides the rate: the processor time per frame of the walker (its reads), the workers and the
// writer (thread CPU time, ms), and the workers' waits per job for an empty work queue and for
// room in the write queue (count and ms).
void BM_Pipeline(benchmark::State& state) {
  FrameFolder& f = folder();
  runPipelineJobs(state, f.input, f.output, static_cast<uint32_t>(state.range(0)), frameCount());
  reportRates(state, f.totalBytes);
}

void pipelineArguments(benchmark::internal::Benchmark* b) {
  unsigned threads = std::thread::hardware_concurrency();
  if (threads == 0) threads = 1;
  // One more than the threads, for the default worker count's choice.
  for (unsigned w = 1; w <= threads + 1; ++w) b->Arg(w);
}
BENCHMARK(BM_Pipeline)->Apply(pipelineArguments)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same job with a clip of clipBytes() first among the frames, copied along: ideally no
// longer than the longer of BM_Pipeline (the frames alone) and BM_PipelineClipOnly (the clip
// alone), not their sum. frames/s counts the frames; bytes/s the frames' bytes and the clip's.
void BM_PipelineWithClip(benchmark::State& state) {
  FrameFolder& f = folder();
  ClipFolders& c = clipFolders();
  runPipelineJobs(state, c.withFrames, c.withFramesOut, static_cast<uint32_t>(state.range(0)),
                  frameCount());
  reportRates(state, f.totalBytes + clipBytes());
}
BENCHMARK(BM_PipelineWithClip)
    ->Apply(pipelineArguments)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A job over the clip alone: the time its copy takes in a job.
void BM_PipelineClipOnly(benchmark::State& state) {
  ClipFolders& c = clipFolders();
  runPipelineJobs(state, c.clipOnly, c.clipOnlyOut, static_cast<uint32_t>(state.range(0)), 0);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * clipBytes()));
}
BENCHMARK(BM_PipelineClipOnly)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same job as a user runs it: tamzel-cli compress in a process of its own (start, the job
// with its defaults and checksum lists, the front end noticing the end, exit), W workers, no
// report; into an empty output folder.
void BM_CliJob(benchmark::State& state) {
#ifdef TAMZEL_BIN_DIR
  FrameFolder& f = folder();
  const std::string cli = std::string(TAMZEL_BIN_DIR) + "/tamzel-cli";
  const std::string workers = std::to_string(state.range(0));
  std::vector<std::string> args = {cli,           "compress", f.input,       f.output,
                                   "--checksums", "--quiet",  "--overwrite", "--no-report",
                                   "--workers",   workers};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto _ : state) {
    emptyFolder(state, f.output);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, cli.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (spawned != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      state.SkipWithError("tamzel-cli did not end its job with exit code 0");
      break;
    }
  }
  reportRates(state, f.totalBytes);
#else
  state.SkipWithError("built without the path of tamzel-cli");
#endif
}
BENCHMARK(BM_CliJob)->Apply(pipelineArguments)->Unit(benchmark::kMillisecond)->UseRealTime();

// A job run again over a folder of N small files it has listed already: every file is kept and
// named in the report with its listed checksum. The time a file (s/file) should not grow
// with N.
void BM_RerunKeptFiles(benchmark::State& state) {
  const auto count = static_cast<uint32_t>(state.range(0));
  const std::string base = folder().base + "kept_" + std::to_string(count) + "/";
  const std::string input = base + "in/", output = base + "out/";
  mkdir(base.c_str(), 0777);
  mkdir(input.c_str(), 0777);
  mkdir((input + "clip").c_str(), 0777);
  mkdir(output.c_str(), 0777);
  for (uint32_t i = 0; i < count; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "clip/note_%06u.txt", i);
    testing::writeFile(input + name, std::vector<uint8_t>(64, static_cast<uint8_t>(i)));
  }
  JobSettings settings;
  settings.Recurse = 1;
  settings.SkipExisting = 1;
  settings.CopyAll = 1;
  settings.GenerateChecks = 1;
  BenchJob bench;
  auto run = [&] { return bench.run(settings, input, output, nullptr, nullptr); };
  bool ok = run();  // the first run writes and lists every file
  for (auto _ : state) ok = ok && run();
  if (!ok || bench.job.FilesSkipped.load() != count)
    state.SkipWithError("the files were not all kept");
  state.counters["s/file"] = benchmark::Counter(
      count, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RerunKeptFiles)->Arg(2000)->Arg(16000)->Unit(benchmark::kMillisecond)->UseRealTime();

// A folder holding an ASC MHL history over N card folders of 5 small files, each card carrying
// its own history as well (a shuttle drive's cards, say); false when one was not written.
bool writeNestedHistories(const std::string& top, uint32_t cards) {
  mkdir(top.c_str(), 0777);
  std::vector<std::string> roots = {top};
  for (uint32_t c = 0; c < cards; ++c) {
    char name[64];
    std::snprintf(name, sizeof name, "/card_%05u", c);
    roots.push_back(top + name);
    mkdir(roots.back().c_str(), 0777);
    for (uint32_t i = 0; i < 5; ++i) {
      testing::writeFile(roots.back() + "/clip_" + std::to_string(i) + ".mov",
                         std::vector<uint8_t>(64, static_cast<uint8_t>(c + i)));
    }
  }
  // The drive's history first, then each card's (each one records only its own files).
  bool ok = true;
  for (const std::string& root : roots) {
    MhlGenerationRequest request;
    request.root = root;
    request.creatorInfo = tamzelMhlCreatorInfo(mhlTimeNow());
    request.files = hashMhlTree(root, {HashFormat::Xxh64}, {}).files;
    ok = ok && writeMhlGeneration(request).ok;
  }
  return ok;
}

// A job over such a drive: its verification (second argument 0), or a job copying it (1),
// each file checked against the history of its card. The cards answer for their own files: the
// time a card (s/card) should not grow with N.
void BM_NestedHistories(benchmark::State& state) {
  const auto cards = static_cast<uint32_t>(state.range(0));
  const bool verifies = state.range(1) == 0;
  const std::string top =
      folder().base + "nested_" + std::to_string(state.range(1)) + "_" + std::to_string(cards);
  const std::string output = verifies ? "" : top + "_out/";
  bool ok = writeNestedHistories(top, cards);
  JobSettings settings;  // recursing and copying every file, as by default
  settings.VerifyOnly = verifies ? 1 : 0;
  settings.SkipExisting = 0;
  settings.WriteReport = 0;
  BenchJob bench;
  for (auto _ : state) {
    if (!verifies) {
      state.PauseTiming();
      nftw(output.c_str(), removeOne, 16, FTW_DEPTH | FTW_PHYS);
      ok = ok && mkdir(output.c_str(), 0777) == 0;
      state.ResumeTiming();
    }
    ok = ok && bench.run(settings, top + "/", output, nullptr, nullptr) &&
         totalProblems(bench.job) == 0 &&
         (!verifies || bench.job.MhlFilesVerified.load() == cards * 5);
  }
  if (!ok) state.SkipWithError("the job over the drive did not go without problems");
  state.counters["s/card"] = benchmark::Counter(
      cards, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_NestedHistories)
    ->Args({500, 0})
    ->Args({2000, 0})
    ->Args({1000, 1})
    ->Args({4000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A job run again over the frames' outputs after an interruption left their folder without its
// checksum list: every output is checked against its frame before it is kept and listed. With W
// workers the frames are checked side by side: frames/s should grow with W as a first run's do.
void BM_RerunUnlistedFrames(benchmark::State& state) {
  FrameFolder& f = folder();
  const std::string output = f.base + "rerun_out/";
  mkdir(output.c_str(), 0777);
  const PipelineSizes sizes = pipelineSizesForWorkers(static_cast<uint32_t>(state.range(0)));
  JobSettings settings;
  settings.Recurse = 1;
  settings.SkipExisting = 1;
  settings.CopyAll = 1;
  settings.GenerateChecks = 1;
  BenchJob bench;
  auto run = [&] { return bench.run(settings, f.input, output, &sizes, nullptr); };
  bool ok = run();  // writes the outputs, once
  for (auto _ : state) {
    state.PauseTiming();
    ::remove((output + kChecksumListName).c_str());
    state.ResumeTiming();
    ok = ok && run() && bench.job.FilesSkipped.load() == static_cast<uint32_t>(frameCount());
  }
  if (!ok) state.SkipWithError("the outputs were not all checked and kept");
  reportRates(state, f.totalBytes);
}
BENCHMARK(BM_RerunUnlistedFrames)
    ->Apply(pipelineArguments)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A plain copy of the same folder through one 1 MiB buffer, each output brought to storage
// as the job's writer does (flush, sync and cache drop).
void BM_PlainCopy(benchmark::State& state) {
  FrameFolder& f = folder();
  void* buffer = platform::allocPageAligned(1048576);
  for (auto _ : state) {
    DIR* dir = opendir(f.input.c_str());
    while (dirent* e = readdir(dir)) {
      if (e->d_type != DT_REG) continue;
      std::FILE* in = std::fopen((f.input + e->d_name).c_str(), "rb");
      std::FILE* out = platform::openOutputFile((f.output + "copy_" + e->d_name).c_str());
      if (in == nullptr || out == nullptr) {
        state.SkipWithError("cannot open");
        break;
      }
      std::size_t got;
      while ((got = std::fread(buffer, 1, 1048576, in)) > 0) std::fwrite(buffer, 1, got, out);
      std::fclose(in);
      platform::finishOutputFile(out);
    }
    closedir(dir);
  }
  platform::freePageAligned(buffer);
  reportRates(state, f.totalBytes);
}
BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

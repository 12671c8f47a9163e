// Inside the job engine: the pooled file buffers, the bounded queues between the walker, the
// workers, the writers and the copier, and the entry points of the threads that share them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "engine/job_state.h"
#include "integrity/checksum_list.h"
#include "platform/platform.h"

namespace tamzel {

constexpr uint64_t kMaxQueuedDngSize = 200000000;  // larger DNG files are copied, not queued
constexpr uint32_t kBufferSlack = 1048576;         // room beyond the file bytes in a record
constexpr std::size_t kCopyBufferSize = 1048576;
// Files the walker may have handed to the copier and the copier not taken up yet. Each waiting
// file is a few hundred bytes (its paths), so the walk can pass many small files (sidecars, say)
// queued behind a large copy and go on feeding the workers.
constexpr std::size_t kCopyQueueCapacity = 64;
constexpr std::size_t kMhlHashTextSize = 96;
constexpr std::size_t kReportReasonSize =
    160;  // a pass-through reason and its NUL  // the longest hash text (a C4 ID, 90) and a NUL

// One page-aligned file buffer. A record that brings an input file to the workers may hold the
// file mapped instead of copied into `data` (which then holds only the output path).
struct SPoolMem {
  uint32_t capacity = 0;
  uint8_t* data = nullptr;
  platform::MappedInput mapped;
};

// The file bytes a record carries: its mapping's, or its own.
inline const uint8_t* fileBytes(const SPoolMem* record) {
  return record->mapped.data != nullptr ? record->mapped.data : record->data;
}

// True when a record's mapped input lost bytes while it was mapped (cut short, unreadable):
// nothing made from it may be written.
inline bool inputLost(const SPoolMem* record) {
  return platform::mappedInputFailed(record->mapped);
}

// Makes sure the record holds at least `size` + 1 MiB bytes; when it does not, its memory is
// replaced by exactly that much. Returns false (record left empty) when the memory cannot be
// had or the size is beyond what a record can describe.
bool reserveRecord(SPoolMem* record, uint64_t size);
void releaseRecord(SPoolMem* record);

// A stack of free items shared by several threads, never waiting for an item: the sizing of
// the pipeline guarantees that a take always finds one. A mutex guards it, never a spin: with
// more threads than cores, a thread spinning for a holder that was preempted would burn the
// processor time the holder needs.
template <typename T>
class CCoopPool {
 public:
  CCoopPool(T* items, int32_t count, bool ownsItems)
      : items_(items), count_(count), capacity_(count), ownsItems_(ownsItems) {}
  CCoopPool(const CCoopPool&) = delete;
  CCoopPool& operator=(const CCoopPool&) = delete;
  virtual ~CCoopPool() {
    if (ownsItems_) delete[] items_;
  }

  // The most recently given item; T{} when the pool is empty, which the sizing rule excludes
  // (callers treat it as a broken invariant).
  T take() {
    std::lock_guard<std::mutex> guard(mutex_);
    T item{};
    if (count_ > 0) item = items_[--count_];
    return item;
  }

  // Returns false (and keeps nothing) when the pool is already full: a broken invariant.
  bool give(T item) {
    std::lock_guard<std::mutex> guard(mutex_);
    bool fits = count_ < capacity_;
    if (fits) items_[count_++] = item;
    return fits;
  }

  int32_t freeCount() {
    std::lock_guard<std::mutex> guard(mutex_);
    return count_;
  }
  int32_t capacity() const { return capacity_; }
  // The free items; only while no other thread uses the pool.
  const T* freeItems() const { return items_; }

 private:
  std::mutex mutex_;
  T* items_;
  int32_t count_;
  int32_t capacity_;
  bool ownsItems_;
};

using BufferPool = CCoopPool<SPoolMem*>;

// ---------------------------------------------------------------------------------------------
// Output files: complete or absent. A file is written under a temporary name in its folder,
// synced, given its mode and time, and renamed into place; the folder is synced after that.

constexpr std::size_t kTemporaryPathSize = kPathBufferSize + platform::kTemporaryNameLength + 1;

struct TemporaryOutput {
  int fd = -1;
  int held = -1;  // keeps the file locked as in use from its creation until it has its name
  // The target's folder held open (holdFolder), in which the file is made, named and synced
  // whatever its path leads to meanwhile; -1: by paths.
  int folder = -1;
  char path[kTemporaryPathSize] = {};
};

// The mode and time an output file takes over from its input.
struct OutputMeta {
  uint32_t mode = 0644;
  platform::FileTimes modified;
  // Which file the input was and its size when it was opened: in place, the file replaced must
  // still be that one.
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
};

// True when `now` has the size and modification time `meta` was taken with.
inline bool sameSizeAndTime(const platform::FileStatus& now, const OutputMeta& meta) {
  return now.size == meta.size && now.modified.seconds == meta.modified.seconds &&
         now.modified.nanoseconds == meta.modified.nanoseconds;
}

// Each returns false with errno set on failure. beginOutput creates the temporary file in the
// folder of `target`; completeOutput syncs it, sets `meta` (when given) and closes it;
// publishOutput renames it to `target` and syncs the folder (with `keepExisting`, only when
// nothing stands at `target`: EEXIST otherwise); discardOutput closes and removes whatever is left
// of it. With `folder`, the folder of `target` held open (holdFolder), everything happens in it.
bool beginOutput(const char* target, TemporaryOutput& out, int folder = -1);
bool appendOutput(TemporaryOutput& out, const void* data, std::size_t size);
bool completeOutput(TemporaryOutput& out, const OutputMeta* meta);
bool publishOutput(TemporaryOutput& out, const char* target, bool keepExisting = false);
void discardOutput(TemporaryOutput& out);

// WrittenUnsynced: only without questions, the file is whole and in place but its folder could
// not be synced.
// InputChanged: in place, the file to be replaced is no longer the input that was read (another
// program replaced or changed it); nothing was written.
// AlreadyThere: only with `keepExisting`, something was put at the target meanwhile; nothing
// was written.
// LinkedTo: in place, a link the job listed leads to the file to be replaced (its entry holds
// that file's bytes); nothing was written.
enum class WriteOutcome : uint8_t {
  Written,
  WrittenUnsynced,
  Skipped,
  Aborted,
  InputChanged,
  AlreadyThere,
  LinkedTo
};

// After a rename into place whose folder could not be synced (`error`): asks (Write) while the
// user says Retry and the sync still fails. The file stays in place in every case; a Skip (or
// `ask` false) is a problem naming it, an Abort sets the job's Abort.
void settleUnsyncedFolder(const char* target, int error, bool ask);

// In place, a file reached through a link (`path`, with `held` a name in the folder held so) is
// listed with the bytes it holds when it is summed, and a frame the job would replace later is
// then left as it is (writeWholeFile's LinkedTo). Called once the file is open as `meta`: false
// when the link no longer leads to that file (a frame the job replaced meanwhile), which is then
// opened again. forgetLinkedFiles starts a job with none.
bool noteLinkedFile(const char* path, int held, const OutputMeta& meta);
void forgetLinkedFiles();

// True when the file at `path` (through a link, the file it leads to, as the input was opened) is
// still the one `meta` was taken from: the same file, size and modification time. With `folder`
// (a folder held open), `path` is a name in it.
bool stillTheInput(const char* path, const OutputMeta& meta, int folder = -1);

// Writes a whole buffer as `target`, asking the user about every failure (OpenWrite for the
// temporary file, Write for writing, syncing and renaming). Skip and Abort leave no temporary
// file and `target` as it was. With `ask` false a failure is final at once (Skipped). With
// `replacesInput` (in place) `target` is the input that `meta` describes, and is checked to be
// that file still right before it is replaced (InputChanged when it is not), and not one a link
// the job listed leads to (LinkedTo, see noteLinkedFile). With `source`,
// `data` is that input's mapping, which `meta` describes: cut short or changed before its bytes
// are in the temporary file (what would be written is then not what was checked and summed),
// nothing is written and the answer is InputChanged, without asking. With `folder`, the folder
// of `target` held open, the file is written and named in it (see beginOutput).
WriteOutcome writeWholeFile(const char* target, const uint8_t* data, std::size_t size,
                            const OutputMeta* meta, bool ask, bool replacesInput = false,
                            const char* source = nullptr, bool keepExisting = false,
                            int folder = -1);

// The folder part of `path` (up to and including the last "/"), into `out`.
bool folderOf(const char* path, char* out, std::size_t capacity);

// ---------------------------------------------------------------------------------------------
// Output folders: the entries of a folder's checksum list are collected while its files are
// written; the folder is finished (list written, folder time set) once the walker has left it
// and every file it queued has been written or given up.

// A file written by the job with its ASC MHL hash, computed on the bytes written.
struct MhlWritten {
  std::string name;
  uint64_t size = 0;
  std::string hash;
};

struct OutputFolder {
  std::string output;  // ends in "/"
  std::string input;   // ends in "/"
  // The folder `output` led to when the walk opened it (device, inode); its list is written only
  // while it still leads there.
  std::optional<std::pair<uint64_t, uint64_t>> outputId;
  int outputHeld = -1;  // the folder held open until it is finished, so that it keeps its identity
  // Not the folder of its name in the output folder the walk made it in (another program put a
  // link in the place of a folder of its path): nothing is written into it.
  bool outsideOutput = false;
  // The input folder, held from the walk's entering it until this folder is finished: its files
  // are opened in it, never through a path another program may meanwhile lead elsewhere.
  int inputHeld = -1;
  bool listing = false;
  bool haveInputTime = false;
  platform::FileTimes inputTime;
  std::mutex lock;                      // guards everything below
  std::vector<ChecksumEntry> previous;  // the list found in the folder when the job came
  std::vector<ChecksumEntry> entries;   // files written or kept by this job
  // The checksum of each name: its first entry in `previous`, its last in `entries` (a folder
  // may hold many thousands of frames; a look-up must not read every entry).
  std::unordered_map<std::string, uint32_t> previousByName;
  std::unordered_map<std::string, uint32_t> entryByName;
  std::vector<MhlWritten> mhlWritten;  // files written by this job, hashed as written (AscMhl)
  uint32_t pending = 0;                // files queued and not yet written or given up
  bool walkDone = false;
  bool walkComplete = false;  // the walk saw every entry (no abort, no skipped listing)
  bool finished = false;
};

// ---------------------------------------------------------------------------------------------
// One file in flight.
struct PipelineItem {
  const char* outputPath = nullptr;  // inside the buffer, after the data
  const char* name = nullptr;        // file-name part of outputPath
  OutputFolder* folder = nullptr;
  SPoolMem* buffer = nullptr;
  uint32_t size = 0;       // bytes of the file in `buffer`
  uint32_t inputSize = 0;  // bytes of the input file
  uint32_t sequence = 0;
  uint32_t crc = 0;  // of the bytes in `buffer`, when the folder is listed
  bool recompressed = false;
  bool restored = false;                // restore job: the original given back
  bool decompressed = false;            // restore job: a file without a record written uncompressed
  uint32_t recordBytes = 0;             // the restore record inside a recompressed output
  bool checkExisting = false;           // an output already there, unlisted: kept if it matches
  bool outputAbsent = false;            // no output was there when the walk came (not in place)
  OutputMeta meta;                      // the input's mode and time
  char mhlHash[kMhlHashTextSize] = {};  // of the bytes in `buffer`, when the job writes ASC MHL
  int64_t startNs = 0;  // when the stage that holds the item took it up (steady clock, ns)
  int64_t busyNs = 0;   // time the earlier stages spent on it, waits in the queues left out
  char reason[kReportReasonSize] = {};  // why a file goes on unchanged (for the job report)
};

// The time the job spent on `item` so far, its waits in the queues left out (for the job report).
double itemSeconds(const PipelineItem& item);
// `item` leaves its stage for a queue: the stage's time joins the busy time.
inline void leaveStage(PipelineItem& item, int64_t nowNs) {
  item.busyNs += nowNs - item.startNs;
}

// Walker -> workers: first in, first out, at most `capacity` items.
struct WorkQueue {
  std::mutex mutex;
  std::condition_variable notEmpty;
  std::condition_variable notFull;
  std::vector<PipelineItem> ring;  // capacity slots, allocated once
  uint32_t head = 0;
  uint32_t count = 0;
  int32_t capacity = 3;
  bool readerFinished = false;  // under mutex

  explicit WorkQueue(int32_t queueCapacity);
};

// Workers -> writers: the smallest sequence number first, at most `capacity` items.
struct WriteQueue {
  std::mutex mutex;
  std::condition_variable notEmpty;
  std::condition_variable notFull;
  std::vector<PipelineItem> heap;  // reserved for capacity items once
  int32_t capacity = 3;
  bool workersFinished = false;  // under mutex

  explicit WriteQueue(int32_t queueCapacity);
};

// Walker -> copier: the files the job copies along as they are (every file but the DNG files it
// reads in, a DNG file over the size limit too) or, in place, sums for the folder's list as they
// stand. The copier thread streams them through its 1 MiB copy buffer, one after another in walk
// order, while the walker goes on loading frames for the workers: a multi-gigabyte clip in a
// frame folder no longer stalls the frames after it.
struct CopyTask {
  bool sumOnly = false;  // in place: nothing is copied, the file is listed as it stands
  bool dng = false;      // a DNG file passed through (over kMaxQueuedDngSize)
  std::string input;
  std::string output;  // the copy's target (not for sumOnly)
  std::string name;    // the file-name part of both
  OutputFolder* folder = nullptr;
  uint64_t progressBytes = 0;  // its share of BytesDone, added once it is settled
  int64_t startNs = 0;         // when the stage that holds the task took it up (steady clock, ns)
  int64_t busyNs = 0;          // the walker's time on it, its wait in the queue left out
};

// First in, first out, at most kCopyQueueCapacity tasks.
struct CopyQueue {
  std::mutex mutex;
  std::condition_variable notEmpty;
  std::condition_variable notFull;
  std::deque<CopyTask> tasks;
  std::size_t capacity = kCopyQueueCapacity;
  bool walkFinished = false;  // under mutex
};

struct SourceMhl;           // engine/mhl_job.h
struct SelfCheckWorkspace;  // dng/dng.h

// Everything the threads of one processing job share besides JobState.
struct Pipeline {
  JobState* state = nullptr;
  BufferPool* pool = nullptr;
  WorkQueue* work = nullptr;
  WriteQueue* write = nullptr;
  CopyQueue* copies = nullptr;
  uint32_t nextSequence = 0;      // walker only
  uint8_t* copyBuffer = nullptr;  // copier only, 1 MiB page-aligned, made on demand
  // The copier was told to stop (an Abort answer) while the job's Abort is not set (no front
  // end to ask): the walk stops as it did when the walker copied, and the copier settles the
  // files still queued without copying them.
  std::atomic<bool> copyStopped{false};
  std::atomic<uint32_t> recordsDropped{0};             // items given up because of an abort
  std::vector<std::unique_ptr<OutputFolder>> folders;  // walker only (the objects are shared)
  const SourceMhl* sourceMhl = nullptr;  // the input's ASC MHL history, when it is checked
  const char* inputRoot = nullptr;       // the job's input folder
  // Walker only: the folders the walk is in, the input folder first, each as the device and
  // inode it was entered as (nullopt: it could not be looked up).
  std::vector<std::optional<std::pair<uint64_t, uint64_t>>> walkedFolders;
  // Walker only: the output folders of the folders in `walkedFolders`, as held open (-1: none).
  std::vector<int> outputFolders;
  bool mapInputs = true;  // inputs may be mapped instead of read
  // Processor time of the threads that have ended and the workers' waits (JobRunReport).
  std::atomic<int64_t> workersCpuNs{0};
  std::atomic<int64_t> writerCpuNs{0};  // all writers together
  std::atomic<int64_t> copierCpuNs{0};
  std::atomic<uint32_t> workQueueEmptyWaits{0};
  std::atomic<int64_t> workQueueEmptyNs{0};
  std::atomic<uint32_t> writeQueueFullWaits{0};
  std::atomic<int64_t> writeQueueFullNs{0};
};

// Output folder operations. openOutputFolder (walker) reads the folder's list when the job
// lists; addPending before an item of the folder is queued; recordEntry for every file written
// or kept; resolvePending when a queued item is written or given up; endWalk when the walker
// leaves the folder. Whichever call completes the folder finishes it.
OutputFolder* openOutputFolder(Pipeline& pipeline, const char* input, const char* output);
// Whether the job keeps the list of the output folder `output` (ending in "/") true: it was
// asked for lists, or the folder carries one already.
bool keepsList(const JobState& state, const std::string& output);
void addPending(OutputFolder* folder);
void recordEntry(OutputFolder* folder, const char* name, uint32_t crc);
// For every file written (AscMhl): its size and the hash of the bytes written.
void recordMhlWritten(OutputFolder* folder, const char* name, uint64_t size, const char* hash);
void resolvePending(JobState& state, OutputFolder* folder);
void endWalk(JobState& state, OutputFolder* folder, bool complete);
// Whether the folder's path still leads to the folder the walk opened (one moved away, perhaps
// with a link in its place, does not).
bool stillTheFolder(const OutputFolder& folder);
// A file about to be written into `folder` when the folder was moved away meanwhile: not written
// (through a link in its place it would land outside the output), named, with its report row.
bool leftOutOfMovedFolder(JobState& state, const OutputFolder& folder, const char* output,
                          const std::string& rowPath, std::optional<uint64_t> inputSize);
// Job end, after every thread has joined: finishes the folders an abort left unfinished
// (their lists hold the files that were written; folder times are left alone).
void finishRemainingFolders(Pipeline& pipeline);
// The checksum the folder's previous list gives `name`, if it has an entry.
std::optional<uint32_t> previousChecksum(OutputFolder* folder, const std::string& name);
// In place: whether a file whose checksum as it stands is `crc` is unlike its entry `listed`
// in its folder's previous list. Such a file is a checksum error, reported here naming `path`:
// the job leaves it as it is and it keeps its entry, so that the list never vouches for the
// damage and every later verification still names it.
bool unlikeItsEntry(JobState& state, std::optional<uint32_t> listed, const char* path,
                    uint32_t crc);

// Wakes every waiter of `condition` after an abort. The mutex is taken and dropped first: Abort
// is set without it, so a waiter that has just tested Abort under the mutex and not yet begun
// to wait would otherwise miss the notification.
inline void wakeAllAfterAbort(std::mutex& mutex, std::condition_variable& condition) {
  { std::lock_guard<std::mutex> handshake(mutex); }
  condition.notify_all();
}

// Pausing checkpoint shared by every engine loop: sleeps 100 ms at a time while Pause is set.
void waitWhilePaused(const JobState& state);

// Gives a record back to the pool (a full pool is a broken invariant and ends the job).
void giveBack(Pipeline& pipeline, SPoolMem* record);

// WorkQueue operations. Push waits for room; returns false without pushing when Abort is set
// (having notified one not-empty waiter). Pop waits for an item; see PopResult.
bool workQueuePush(Pipeline& pipeline, const PipelineItem& item);
enum class PopResult : uint8_t { Item, Abort, ReaderFinished };
PopResult workQueuePop(Pipeline& pipeline, PipelineItem& item);
void workQueueSetReaderFinished(WorkQueue& queue);

// WriteQueue push (workers): waits for room; returns false without pushing when Abort is set.
bool writeQueuePush(Pipeline& pipeline, const PipelineItem& item);
void writeQueueSetWorkersFinished(WriteQueue& queue);
// Pops the smallest sequence number; the caller holds the mutex and the heap is not empty.
PipelineItem writeQueuePopLocked(WriteQueue& queue);

// Adds the processor time its thread has used since it began to `total` when it goes out of
// scope (at the end of a thread body).
struct ThreadCpuTally {
  std::atomic<int64_t>& total;
  ~ThreadCpuTally() { total.fetch_add(platform::threadCpuNs(), std::memory_order_relaxed); }
};

// CopyQueue operations. Push (walker) waits for room; returns false without pushing when Abort
// is set. SetWalkFinished: the copier ends once the queue is empty.
bool copyQueuePush(Pipeline& pipeline, CopyTask&& task);
void copyQueueSetWalkFinished(CopyQueue& queue);

// Thread bodies.
void workerThread(Pipeline& pipeline);
void outputWriter(Pipeline& pipeline);
// Copies (or sums) every task the walker queues, asking the user about failures as the walker
// did, records each in its folder and the job's counters, and settles it with its folder.
void copierThread(Pipeline& pipeline);

// Shared by the walker and the copier. An input file opened for reading (a regular file only,
// never blocking on a FIFO) with its mode, time and size in `meta`: a descriptor, -1 with errno
// set on failure. The file is the entry `name` of the input folder held as `folder` (see
// OutputFolder::inputHeld), or, with none held (-1), what `path` leads to.
int openMeasuredInput(int folder, const char* name, const char* path, OutputMeta& meta);
// The size of a regular file, when it can be had.
std::optional<uint64_t> regularFileSize(const char* path);
// The problem texts of a file skipped after an error writing `path`, and after an error reading
// `input` (both places named when they differ).
std::string skippedFile(const char* path);
std::string skippedUnread(const char* input, const char* output);

// Writes one finished item to its output path (in place: over the original) through a
// temporary file, asking the user about failures, and records it in its folder. The record is
// not given back here.
void writeOutputFile(JobState& state, const PipelineItem& item);

// The folder walk of a processing job. Returns false when the job is to stop.
bool walkFolder(Pipeline& pipeline, const char* source, const char* destination);

// Whether an existing output holds what the job would write for `input`: the same bytes, or a
// recompressed frame whose samples are the input's. `crc` receives the output's checksum.
// In a restore job (`restoring`) a DNG output matches when it is what restoring the input
// gives.
bool outputMatchesInput(const char* input, const char* output, bool dng, uint32_t& crc,
                        std::string& reason, bool restoring = false);

// Whether the existing output at `output` holds what a job recompressing `inputPath` would write
// (see outputMatchesInput), the input's `inputSize` bytes being at `input`. The output is read
// into `room` (`roomSize` bytes); one larger than that is read on its own. `crc` receives the
// output's checksum.
bool existingOutputMatches(const uint8_t* input, std::size_t inputSize, const char* inputPath,
                           const char* output, uint8_t* room, std::size_t roomSize,
                           SelfCheckWorkspace& workspace, uint32_t& crc, std::string& reason);
// The problem of an existing output unlike its input (`reason`), written again.
void reportMismatchedOutput(JobState& state, const std::string& reason, const char* output);

// The counting pass over `folder` (ending in "/"). Returns false on Abort.
bool countFolder(JobState& state, const char* folder);

}  // namespace tamzel

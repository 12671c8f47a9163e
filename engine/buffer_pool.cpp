// Pool records: page-aligned buffers that only grow during a job.
#include <chrono>
#include <thread>

#include "engine/pipeline.h"
#include "platform/platform.h"

namespace tamzel {

// Keeps the buffer when it already holds size plus kBufferSlack; otherwise frees it first, so
// after a false return the record has no buffer and a capacity of zero.
bool reserveRecord(SPoolMem* record, uint64_t size) {
  uint64_t wanted = size + kBufferSlack;
  if (record->data != nullptr && record->capacity >= wanted) return true;
  releaseRecord(record);
  // The capacity field is 32-bit, so a wanted size above UINT32_MAX fails instead of being cut
  // short.
  if (wanted > UINT32_MAX) return false;
  record->data =
      static_cast<uint8_t*>(platform::allocPageAligned(static_cast<std::size_t>(wanted)));
  if (record->data == nullptr) return false;
  record->capacity = static_cast<uint32_t>(wanted);
  return true;
}

void releaseRecord(SPoolMem* record) {
  platform::freePageAligned(record->data);
  record->data = nullptr;
  record->capacity = 0;
}

void giveBack(Pipeline& pipeline, SPoolMem* record) {
  if (record == nullptr) return;
  platform::unmapInputFile(record->mapped);
  // The record's mapped input is unmapped before it goes back; a refused give counts as a second
  // return and fails the job.
  if (!pipeline.pool->give(record))
    failJob(*pipeline.state, "Internal error: a file buffer was returned twice.");
}

// Checks Pause every 100 ms and returns only once it is clear.
void waitWhilePaused(const JobState& state) {
  while (state.Pause.load()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

}  // namespace tamzel

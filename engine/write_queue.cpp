// The bounded priority queue from the workers to the writers: each writer takes the smallest
// sequence number present.
#include "engine/pipeline.h"

namespace tamzel {

// Any capacity of zero or less becomes one, so a push can always go ahead once the heap empties.
WriteQueue::WriteQueue(int32_t queueCapacity) : capacity(queueCapacity > 0 ? queueCapacity : 1) {
  heap.reserve(static_cast<std::size_t>(capacity));
}

bool writeQueuePush(Pipeline& pipeline, const PipelineItem& item) {
  WriteQueue& queue = *pipeline.write;
  const JobState& state = *pipeline.state;
  std::unique_lock<std::mutex> guard(queue.mutex);
  auto room = [&] {
    return static_cast<int32_t>(queue.heap.size()) < queue.capacity || state.Abort.load();
  };
  // The wait ends on an Abort as well as on room, so no worker stays blocked after the job stops;
  // wait count and time are tallied only when it actually blocked.
  if (!room()) {
    const int64_t since = steadyNowNs();
    queue.notFull.wait(guard, room);
    pipeline.writeQueueFullWaits.fetch_add(1, std::memory_order_relaxed);
    pipeline.writeQueueFullNs.fetch_add(steadyNowNs() - since, std::memory_order_relaxed);
  }
  // On Abort the item is not queued and false is returned, leaving its buffer to the caller.
  if (state.Abort.load()) {
    guard.unlock();
    wakeAllAfterAbort(queue.mutex, queue.notFull);  // the other blocked workers must see it too
    return false;
  }
  std::vector<PipelineItem>& heap = queue.heap;
  heap.push_back(item);
  std::size_t at = heap.size() - 1;
  // Sift-up keeps the smallest sequence at the front: pushing 3 below a parent of 7 swaps it up.
  while (at > 0) {
    std::size_t parent = (at - 1) / 2;
    if (heap[parent].sequence <= heap[at].sequence) break;
    std::swap(heap[parent], heap[at]);
    at = parent;
  }
  guard.unlock();
  queue.notEmpty.notify_one();
  return true;
}

// The caller holds the mutex and the heap is not empty; sift-down stops on equal sequences.
PipelineItem writeQueuePopLocked(WriteQueue& queue) {
  std::vector<PipelineItem>& heap = queue.heap;
  PipelineItem root = heap.front();
  heap.front() = heap.back();
  heap.pop_back();
  std::size_t at = 0;
  const std::size_t n = heap.size();
  for (;;) {
    std::size_t left = 2 * at + 1;
    if (left >= n) break;
    std::size_t smaller = left;
    if (left + 1 < n && heap[left + 1].sequence < heap[left].sequence) smaller = left + 1;
    if (heap[smaller].sequence >= heap[at].sequence) break;
    std::swap(heap[smaller], heap[at]);
    at = smaller;
  }
  return root;
}

void writeQueueSetWorkersFinished(WriteQueue& queue) {
  {
    std::lock_guard<std::mutex> guard(queue.mutex);
    // Set under the mutex, so a writer checking it while locked cannot miss the wake-up.
    queue.workersFinished = true;
  }
  queue.notEmpty.notify_all();  // every writer ends once the queue is empty
}

}  // namespace tamzel

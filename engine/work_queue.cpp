// The bounded first-in first-out queue from the walker to the workers.
#include "engine/pipeline.h"

namespace tamzel {

// A capacity of zero or less becomes one, so the ring always has at least one slot; for example,
// -5 gives a one-slot queue.
WorkQueue::WorkQueue(int32_t queueCapacity)
    : ring(static_cast<std::size_t>(queueCapacity > 0 ? queueCapacity : 1)),
      capacity(queueCapacity > 0 ? queueCapacity : 1) {}

bool workQueuePush(Pipeline& pipeline, const PipelineItem& item) {
  WorkQueue& queue = *pipeline.work;
  const JobState& state = *pipeline.state;
  std::unique_lock<std::mutex> guard(queue.mutex);
  // Abort is part of the wait condition, so a walker blocked on a full queue wakes and stops.
  queue.notFull.wait(guard, [&] {
    return static_cast<int32_t>(queue.count) < queue.capacity || state.Abort.load();
  });
  // On abort the item is dropped, and the lock is released before the waiters on notEmpty are
  // woken.
  if (state.Abort.load()) {
    guard.unlock();
    wakeAllAfterAbort(queue.mutex, queue.notEmpty);
    return false;
  }
  // The free slot is the head plus the count, wrapped; for example, head 3, count 2 and size 4
  // give slot 1.
  queue.ring[(queue.head + queue.count) % queue.ring.size()] = item;
  queue.count += 1;
  guard.unlock();
  queue.notEmpty.notify_one();
  return true;
}

PopResult workQueuePop(Pipeline& pipeline, PipelineItem& item) {
  WorkQueue& queue = *pipeline.work;
  const JobState& state = *pipeline.state;
  std::unique_lock<std::mutex> guard(queue.mutex);
  auto ready = [&] { return queue.count != 0 || queue.readerFinished || state.Abort.load(); };
  // Only pops that actually waited add to the empty-queue wait count and time.
  if (!ready()) {
    const int64_t since = steadyNowNs();
    queue.notEmpty.wait(guard, ready);
    pipeline.workQueueEmptyWaits.fetch_add(1, std::memory_order_relaxed);
    pipeline.workQueueEmptyNs.fetch_add(steadyNowNs() - since, std::memory_order_relaxed);
  }
  // Abort wins even while items remain queued.
  if (state.Abort.load()) return PopResult::Abort;
  // Being empty here means the reader finished; items queued before that are all handed out first.
  if (queue.count == 0) return PopResult::ReaderFinished;
  item = queue.ring[queue.head];
  queue.head = static_cast<uint32_t>((queue.head + 1) % queue.ring.size());
  queue.count -= 1;
  guard.unlock();
  queue.notFull.notify_one();
  return PopResult::Item;
}

void workQueueSetReaderFinished(WorkQueue& queue) {
  {
    // The flag is set under the mutex so that a popper checking its wait condition cannot miss it.
    std::lock_guard<std::mutex> guard(queue.mutex);
    queue.readerFinished = true;
  }
  queue.notEmpty.notify_one();
}

}  // namespace tamzel

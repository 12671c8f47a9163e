// Input files mapped into memory. A mapped file can lose pages while it is mapped: another
// program truncates it, or the storage behind it fails. Touching such a page raises SIGBUS,
// which would end the program with every file still in flight. The handler here puts zero
// pages in place of what is gone, marks the mapping as failed and lets the program go on;
// whoever used the mapping asks `mappedInputFailed` before trusting anything made from it.
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>

#include "platform/platform.h"

namespace tamzel::platform {

namespace {

// More mappings than a job has buffers in flight; when all are taken, files are read instead.
constexpr int32_t kGuardSlots = 1024;

struct GuardSlot {
  std::atomic<uintptr_t> begin{0};
  std::atomic<uintptr_t> end{0};  // page-rounded
  std::atomic<bool> failed{false};
  std::atomic<bool> taken{false};
};

GuardSlot Slots[kGuardSlots];
struct sigaction PreviousBusHandler {};
uintptr_t PageBytes = 4096;
std::once_flag HandlerInstalled;
bool HandlerReady = false;

static_assert(std::atomic<uintptr_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the signal handler needs lock-free atomics");

void handOn(int signal, siginfo_t* info, void* context) {
  if ((PreviousBusHandler.sa_flags & SA_SIGINFO) != 0 &&
      PreviousBusHandler.sa_sigaction != nullptr) {
    PreviousBusHandler.sa_sigaction(signal, info, context);
    return;
  }
  if (PreviousBusHandler.sa_handler != SIG_DFL && PreviousBusHandler.sa_handler != SIG_IGN) {
    PreviousBusHandler.sa_handler(signal);
    return;
  }
  // The default action: for a fault, returning repeats the access, which then ends the program.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal, &fallback, nullptr);
  if (info == nullptr || info->si_code <= 0) raise(signal);  // sent, not a fault
}

void onBusError(int signal, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  if (info != nullptr && info->si_code > 0) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(info->si_addr);
    for (GuardSlot& slot : Slots) {
      const uintptr_t begin = slot.begin.load(std::memory_order_acquire);
      const uintptr_t end = slot.end.load(std::memory_order_acquire);
      if (begin == 0 || at < begin || at >= end) continue;
      slot.failed.store(true, std::memory_order_release);
      // Zeros from the failed page to the end of the mapping, in one step.
      const uintptr_t page = at & ~(PageBytes - 1);
      void* zeros = mmap(reinterpret_cast<void*>(page), end - page, PROT_READ,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
      errno = savedErrno;
      if (zeros != MAP_FAILED) return;
      break;
    }
  }
  errno = savedErrno;
  handOn(signal, info, context);
}

void installHandler() {
  const long page = sysconf(_SC_PAGESIZE);
  if (page > 0) PageBytes = static_cast<uintptr_t>(page);
  struct sigaction action {};
  action.sa_sigaction = onBusError;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  HandlerReady = sigaction(SIGBUS, &action, &PreviousBusHandler) == 0;
}

int32_t takeSlot() {
  for (int32_t i = 0; i < kGuardSlots; ++i) {
    bool expected = false;
    if (Slots[i].taken.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return i;
  }
  return -1;
}

// The slot forgets its range before the range is unmapped, so that a fault in whatever is
// mapped there next is never taken for one of ours.
void unmapGuarded(int32_t i, void* at, std::size_t bytes) {
  Slots[i].begin.store(0, std::memory_order_release);
  Slots[i].end.store(0, std::memory_order_release);
  if (at != nullptr) munmap(at, bytes);
  Slots[i].failed.store(false, std::memory_order_release);
  Slots[i].taken.store(false, std::memory_order_release);
}

}  // namespace

bool mapInputFile(int fd, uint64_t size, MappedInput& input) {
  input = MappedInput{};
  std::call_once(HandlerInstalled, installHandler);
  if (!HandlerReady) return false;  // errno from sigaction
  if (size == 0 || size > SIZE_MAX / 2) {
    errno = EINVAL;
    return false;
  }
  const int32_t slot = takeSlot();
  if (slot < 0) {
    errno = EMFILE;
    return false;
  }
  const std::size_t bytes = static_cast<std::size_t>(size);
  void* at = mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, 0);
  if (at == MAP_FAILED) {
    const int error = errno;
    unmapGuarded(slot, nullptr, 0);
    errno = error;
    return false;
  }
  const uintptr_t begin = reinterpret_cast<uintptr_t>(at);
  Slots[slot].end.store(begin + ((bytes + PageBytes - 1) & ~(PageBytes - 1)),
                        std::memory_order_release);
  Slots[slot].begin.store(begin, std::memory_order_release);
  // Read in now, so that a file that cannot be read fails here, where a read would have.
#if defined(MADV_POPULATE_READ)
  if (madvise(at, bytes, MADV_POPULATE_READ) != 0 && errno != EINVAL) {
    const int error = errno;
    unmapGuarded(slot, at, bytes);
    errno = error;
    return false;
  }
#else
  madvise(at, bytes, MADV_WILLNEED);
#endif
  input.data = static_cast<const uint8_t*>(at);
  input.size = bytes;
  input.slot = slot;
  return true;
}

void unmapInputFile(MappedInput& input) {
  if (input.data == nullptr) return;
  unmapGuarded(input.slot, const_cast<uint8_t*>(input.data), input.size);
  input = MappedInput{};
}

bool mappedInputFailed(const MappedInput& input) {
  return input.slot >= 0 && Slots[input.slot].failed.load(std::memory_order_acquire);
}

}  // namespace tamzel::platform

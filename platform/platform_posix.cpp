#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <vector>

#if defined(__APPLE__)
#include <sys/sysctl.h>
#include <sys/time.h>
#endif

#include "platform/platform.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace tamzel::platform {

std::size_t pageSize() {
  static const std::size_t size = [] {
    long v = sysconf(_SC_PAGESIZE);
    return v > 0 ? static_cast<std::size_t>(v) : std::size_t{4096};
  }();
  return size;
}

void* allocPageAligned(std::size_t bytes) {
  if (bytes == 0) bytes = 1;
  void* p = nullptr;
  if (posix_memalign(&p, pageSize(), bytes) != 0) return nullptr;
  return p;
}

void freePageAligned(void* p) {
  std::free(p);
}

void noCacheOpen(int fd) {
  if (fd < 0) return;
#if defined(__APPLE__)
  fcntl(fd, F_NOCACHE, 1);
#elif defined(POSIX_FADV_DONTNEED)
  // Drop whatever of this file is cached already, so a read really comes from the disk.
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
#endif
}

bool noCacheDone(int fd) {
  if (fd < 0) return true;
#if !defined(__APPLE__) && defined(POSIX_FADV_DONTNEED)
  // Pages still dirty are not dropped by the hint, so get them to storage first. Files that
  // cannot be synced at all (devices, some pseudo file systems) are not a write failure.
  if (fdatasync(fd) != 0 && errno != EINVAL && errno != EROFS) return false;
#endif
  dropSyncedFromCache(fd);
  return true;
}

void dropSyncedFromCache(int fd) {
#if !defined(__APPLE__) && defined(POSIX_FADV_DONTNEED)
  if (fd >= 0) posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
#else
  (void)fd;
#endif
}

int64_t threadCpuNs() {
  struct timespec now {};
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0) return 0;
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void nameThisThread(const char* name) {
  char shortName[16];
  std::snprintf(shortName, sizeof shortName, "%s", name);
#if defined(__APPLE__)
  pthread_setname_np(shortName);
#else
  pthread_setname_np(pthread_self(), shortName);
#endif
}

bool cpuHasSse42() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid_count(1, 0, &eax, &ebx, &ecx, &edx)) return false;
  return (ecx & (1u << 20)) != 0;
#else
  return false;
#endif
}

#if defined(__APPLE__)

std::string processSpace() {
  struct timeval boot {};
  std::size_t size = sizeof boot;
  int name[2] = {CTL_KERN, KERN_BOOTTIME};
  if (sysctl(name, 2, &boot, &size, nullptr, 0) != 0 || boot.tv_sec == 0) return {};
  return "boot " + std::to_string(boot.tv_sec) + "." + std::to_string(boot.tv_usec);
}

ProcessState probeProcess(int64_t pid, uint64_t& started) {
  started = 0;
  if (pid <= 0 || pid > INT32_MAX) return ProcessState::Unknown;
  struct kinfo_proc info {};
  std::size_t size = sizeof info;
  int name[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, static_cast<int>(pid)};
  if (sysctl(name, 4, &info, &size, nullptr, 0) != 0) return ProcessState::Unknown;
  if (size == 0 || info.kp_proc.p_stat == SZOMB) return ProcessState::Gone;
  const struct timeval& at = info.kp_proc.p_starttime;
  started = static_cast<uint64_t>(at.tv_sec) * 1000000 + static_cast<uint64_t>(at.tv_usec);
  return started != 0 ? ProcessState::Running : ProcessState::Unknown;
}

#else

std::string processSpace() {
  std::ifstream bootFile("/proc/sys/kernel/random/boot_id");
  std::string boot;
  struct stat space {};
  if (!std::getline(bootFile, boot) || boot.empty() || ::stat("/proc/self/ns/pid", &space) != 0)
    return {};
  return boot + "/" + std::to_string(static_cast<uint64_t>(space.st_ino));
}

ProcessState probeProcess(int64_t pid, uint64_t& started) {
  started = 0;
  if (pid <= 0 || pid > INT32_MAX) return ProcessState::Unknown;
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // No such process, as long as this system shows its processes at all.
    return errno == ENOENT && ::access("/proc/self/stat", R_OK) == 0 ? ProcessState::Gone
                                                                     : ProcessState::Unknown;
  }
  char buffer[1024];
  const ssize_t got = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (got <= 0) return ProcessState::Unknown;
  const std::string text(buffer, static_cast<std::size_t>(got));
  // "pid (name) state ppid ... starttime": the name may hold anything, so the fields are read
  // from after its last ')'; the state is the 3rd field and the start time the 22nd.
  const std::size_t nameEnd = text.rfind(')');
  if (nameEnd == std::string::npos) return ProcessState::Unknown;
  std::istringstream fields(text.substr(nameEnd + 1));
  std::string state, field;
  fields >> state;
  for (int n = 4; n <= 22 && fields >> field; ++n) {
    if (n == 22) started = std::strtoull(field.c_str(), nullptr, 10);
  }
  if (state == "Z" || state == "X" || state == "x") return ProcessState::Gone;
  return started != 0 ? ProcessState::Running : ProcessState::Unknown;
}

#endif

namespace {

// The home folder the password database names for the user running the program (a service
// started without HOME, `env -i`), or "." when it names none.
std::string accountHome() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry;
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return found->pw_dir;
  }
  return ".";
}

}  // namespace

std::string userDataDir(const char* appName) {
  const char* home = std::getenv("HOME");
  std::string dir = home && *home ? home : accountHome();
  if (dir.back() != '/') dir += '/';
#if defined(__APPLE__)
  dir += "Library/Application Support/";
  dir += appName;
#else
  dir += '.';
  dir += appName;
#endif
  dir += '/';
  return dir;
}

}  // namespace tamzel::platform

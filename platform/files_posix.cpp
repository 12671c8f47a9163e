// File system helpers shared by the folder walk, the counting pass and the writer.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace tamzel::platform {

namespace {

EntryKind kindFromLink(const char* path) {
  struct stat target;
  if (stat(path, &target) != 0) return EntryKind::Broken;
  if (S_ISREG(target.st_mode)) return EntryKind::File;
  return S_ISDIR(target.st_mode) ? EntryKind::FolderLink : EntryKind::Special;
}

}  // namespace

EntryKind classifyEntry(const char* path, unsigned char direntType) {
  switch (direntType) {
    case DT_DIR:
      return EntryKind::Folder;
    case DT_REG:
      return EntryKind::File;
    case DT_FIFO:
    case DT_SOCK:
    case DT_CHR:
    case DT_BLK:
      return EntryKind::Special;
    case DT_LNK:
      return kindFromLink(path);
    default:
      break;
  }
  struct stat own;
  if (lstat(path, &own) != 0) return EntryKind::Broken;
  if (S_ISDIR(own.st_mode)) return EntryKind::Folder;
  if (S_ISREG(own.st_mode)) return EntryKind::File;
  if (S_ISLNK(own.st_mode)) return kindFromLink(path);
  return EntryKind::Special;
}

bool pathExists(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0;
}

bool queryFile(const char* path, uint64_t& size, bool& regular) {
  struct stat st;
  if (stat(path, &st) != 0) return false;
  regular = S_ISREG(st.st_mode);
  size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  return true;
}

namespace {

// A descriptor just opened for reading: kept only when it is a regular file, in blocking mode.
int keepRegularFile(int fd) {
  if (fd < 0) return -1;
  struct stat st;
  int error = 0;
  if (fstat(fd, &st) != 0)
    error = errno;
  else if (!S_ISREG(st.st_mode))
    error = EINVAL;
  if (error != 0) {
    close(fd);
    errno = error;
    return -1;
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// O_NONBLOCK so that a FIFO that took a file's place cannot hang the open; cleared again for
// the regular file it must turn out to be.
constexpr int kInputFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

}  // namespace

int openInputDescriptor(const char* path) {
  return keepRegularFile(open(path, kInputFlags));
}

int openInputDescriptorIn(int folder, const char* name, const char* path) {
  if (folder < 0) return openInputDescriptor(path);
  return keepRegularFile(openat(folder, name, kInputFlags));
}

std::FILE* openInputFile(const char* path) {
  int fd = openInputDescriptor(path);
  if (fd < 0) return nullptr;
  std::FILE* file = fdopen(fd, "rb");
  if (file == nullptr) {
    int error = errno;
    close(fd);
    errno = error;
  }
  return file;
}

ExactRead fileEndsAt(int fd, uint64_t size) {
  for (;;) {
    uint8_t more = 0;
    const ssize_t got = pread(fd, &more, 1, static_cast<off_t>(size));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return ExactRead::Failed;
    return got == 0 ? ExactRead::Whole : ExactRead::Longer;
  }
}

ExactRead readExactFile(int fd, void* buffer, uint64_t size) {
  uint8_t* at = static_cast<uint8_t*>(buffer);
  uint64_t done = 0;
  while (done < size) {
    // One call may move at most SSIZE_MAX bytes; Linux moves at most about 2 GiB.
    const uint64_t left = size - done;
    const std::size_t ask = static_cast<std::size_t>(left < 0x40000000u ? left : 0x40000000u);
    const ssize_t got = pread(fd, at + done, ask, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return ExactRead::Failed;
    if (got == 0) return ExactRead::Shorter;
    done += static_cast<uint64_t>(got);
  }
  return fileEndsAt(fd, size);
}

std::FILE* openOutputFile(const char* path) {
  int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0 || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
    close(fd);
    errno = EINVAL;
    return nullptr;
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  std::FILE* file = fdopen(fd, "w+b");
  if (file == nullptr) {
    int error = errno;
    close(fd);
    errno = error;
    return nullptr;
  }
  noCacheOpen(fd);
  return file;
}

bool finishOutputFile(std::FILE* file) {
  int error = 0;
  if (std::fflush(file) != 0) error = errno;
  if (error == 0 && std::ferror(file)) error = EIO;
  if (error == 0 && !noCacheDone(fileno(file))) error = errno;
  if (std::fclose(file) != 0 && error == 0) error = errno;
  if (error != 0) {
    errno = error;
    return false;
  }
  return true;
}

void copyPermissions(const char* from, std::FILE* to) {
  struct stat st;
  if (stat(from, &st) == 0) fchmod(fileno(to), st.st_mode & 07777);
}

bool replaceFile(const char* from, const char* to) {
  return std::rename(from, to) == 0;
}

namespace {

// Errors of a call the file system (or the system) does not offer at all.
bool notOffered(int error) {
  return error == EPERM || error == ENOTSUP || error == EOPNOTSUPP || error == ENOSYS;
}

}  // namespace

NoReplace linkWithoutReplacing(const char* from, const char* to) {
  if (link(from, to) == 0) return NoReplace::Done;
  if (errno == EEXIST) return NoReplace::Exists;
  return notOffered(errno) ? NoReplace::Unsupported : NoReplace::Failed;
}

NoReplace renameWithoutReplacing(const char* from, const char* to, int held) {
  const int at = held >= 0 ? held : AT_FDCWD;
#if defined(__APPLE__)
  if (renameatx_np(at, from, at, to, RENAME_EXCL) == 0) return NoReplace::Done;
#elif defined(RENAME_NOREPLACE)
  if (renameat2(at, from, at, to, RENAME_NOREPLACE) == 0) return NoReplace::Done;
#elif defined(SYS_renameat2)
  if (syscall(SYS_renameat2, at, from, at, to, 1u /* RENAME_NOREPLACE */) == 0)
    return NoReplace::Done;
#else
  errno = ENOSYS;
#endif
  if (errno == EEXIST) return NoReplace::Exists;
  // EINVAL: a file system that does not know the flag (FUSE ones, among them exfat-fuse).
  return errno == EINVAL || notOffered(errno) ? NoReplace::Unsupported : NoReplace::Failed;
}

bool renameFile(const char* from, const char* to, int held) {
  const int at = held >= 0 ? held : AT_FDCWD;
  return renameat(at, from, at, to) == 0;
}

void removeFile(const char* path, int held) {
  unlinkat(held >= 0 ? held : AT_FDCWD, path, 0);
}

bool makeFolder(const char* path, int held) {
  const int at = held >= 0 ? held : AT_FDCWD;
  if (mkdirat(at, path, 0777) == 0) return true;
  if (errno != EEXIST) return false;
  struct stat st;
  if (fstatat(at, path, &st, 0) == 0 && S_ISDIR(st.st_mode)) return true;
  errno = ENOTDIR;  // a file (or a link to one) is in the way
  return false;
}

namespace {

std::atomic<int64_t> heldFolders{0};

int64_t heldFolderShare() {
  static const int64_t share = [] {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
      return int64_t{1} << 20;
    return static_cast<int64_t>(limit.rlim_cur / 4);
  }();
  return share;
}

}  // namespace

int holdFolder(const char* path, int* openError) {
  if (openError != nullptr) *openError = 0;
  if (heldFolders.fetch_add(1) >= heldFolderShare()) {
    heldFolders.fetch_sub(1);
    return -1;
  }
  const int saved = errno;
  const int held = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (held < 0 && openError != nullptr) *openError = errno != 0 ? errno : EIO;
  errno = saved;
  if (held < 0) heldFolders.fetch_sub(1);
  return held;
}

void releaseHeldFolder(int& held) {
  if (held < 0) return;
  close(held);
  held = -1;
  heldFolders.fetch_sub(1);
}

int listHeldFolder(int held) {
  return openat(held, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

bool sameFileSystemObject(const char* a, const char* b) {
  struct stat sa, sb;
  if (stat(a, &sa) != 0 || stat(b, &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool folderWithin(const char* folder, const char* root) {
#ifdef O_PATH
  const int flags = O_PATH | O_DIRECTORY | O_CLOEXEC;  // no read permission needed
#else
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif
  struct stat top;
  if (stat(root, &top) != 0) return false;
  int fd = open(folder, flags);
  if (fd < 0) return false;
  // From the folder itself up through its parents ("..", links resolved) to the top.
  bool within = false;
  for (;;) {
    struct stat here;
    if (fstat(fd, &here) != 0) break;
    if (here.st_dev == top.st_dev && here.st_ino == top.st_ino) {
      within = true;
      break;
    }
    const int parent = openat(fd, "..", flags);
    if (parent < 0) break;
    struct stat up;
    const bool atTop =
        fstat(parent, &up) != 0 || (up.st_dev == here.st_dev && up.st_ino == here.st_ino);
    close(fd);
    fd = parent;
    if (atTop) break;
  }
  close(fd);
  return within;
}

bool folderBelow(const char* root, const char* folder) {
  struct stat target;
  if (stat(folder, &target) != 0 || !S_ISDIR(target.st_mode)) return false;
  struct stat top;
  if (stat(root, &top) != 0) return false;
  // Depth first, one folder open at a time; a folder met twice (a mount of a folder above it)
  // is not entered again.
  std::vector<std::string> pending{root};
  std::set<std::pair<dev_t, ino_t>> seen{{top.st_dev, top.st_ino}};
  while (!pending.empty()) {
    const std::string here = std::move(pending.back());
    pending.pop_back();
    DIR* directory = opendir(here.c_str());
    if (directory == nullptr) continue;
    std::vector<std::string> subfolders;
    while (dirent* entry = readdir(directory)) {
      const char* name = entry->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) continue;
      struct stat status;
      if (fstatat(dirfd(directory), name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISDIR(status.st_mode))
        continue;
      if (status.st_dev == target.st_dev && status.st_ino == target.st_ino) {
        closedir(directory);
        return true;
      }
      if (seen.insert({status.st_dev, status.st_ino}).second)
        subfolders.push_back(here + (here.back() == '/' ? "" : "/") + name);
    }
    closedir(directory);
    std::move(subfolders.begin(), subfolders.end(), std::back_inserter(pending));
  }
  return false;
}

std::string folderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool joinPath(char* out, std::size_t capacity, const char* a, const char* b, const char* c) {
  std::size_t la = std::strlen(a);
  std::size_t lb = b != nullptr ? std::strlen(b) : 0;
  std::size_t lc = c != nullptr ? std::strlen(c) : 0;
  if (capacity == 0) return false;
  if (la + lb + lc >= capacity) {
    out[0] = '\0';
    return false;
  }
  // The pieces may not overlap `out` except `a` being `out` itself.
  if (a != out) std::memmove(out, a, la);
  if (lb != 0) std::memcpy(out + la, b, lb);
  if (lc != 0) std::memcpy(out + la + lb, c, lc);
  out[la + lb + lc] = '\0';
  return true;
}

}  // namespace tamzel::platform

namespace tamzel::platform {

namespace {

FileTimes modifiedTime(const struct stat& st) {
#if defined(__APPLE__)
  return {static_cast<int64_t>(st.st_mtimespec.tv_sec),
          static_cast<int64_t>(st.st_mtimespec.tv_nsec)};
#else
  return {static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_mtim.tv_nsec)};
#endif
}

void fillStatus(const struct stat& st, FileStatus& status) {
  status.kind = S_ISREG(st.st_mode)   ? PathKind::RegularFile
                : S_ISDIR(st.st_mode) ? PathKind::Folder
                                      : PathKind::Other;
  status.size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  status.mode = static_cast<uint32_t>(st.st_mode & 07777);
  status.modified = modifiedTime(st);
  status.device = static_cast<uint64_t>(st.st_dev);
  status.inode = static_cast<uint64_t>(st.st_ino);
}

// The process's file creation mask, read once before any thread runs (reading it means setting
// it for a moment).
const mode_t ProcessUmask = [] {
  mode_t mask = umask(0);
  umask(mask);
  return mask;
}();

struct timespec accessTime(const struct stat& st) {
#if defined(__APPLE__)
  return st.st_atimespec;
#else
  return st.st_atim;
#endif
}

struct timespec toTimespec(const FileTimes& times) {
  struct timespec t {};
  t.tv_sec = static_cast<time_t>(times.seconds);
  t.tv_nsec = static_cast<long>(times.nanoseconds);
  return t;
}

}  // namespace

bool lookUpPath(const char* path, FileStatus& status, int held) {
  status = FileStatus{};
  struct stat st;
  if (fstatat(held >= 0 ? held : AT_FDCWD, path, &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT || errno == ENOTDIR;
  fillStatus(st, status);
  return true;
}

bool lookUpTarget(const char* path, FileStatus& status, int held) {
  status = FileStatus{};
  struct stat st;
  if (fstatat(held >= 0 ? held : AT_FDCWD, path, &st, 0) != 0)
    return errno == ENOENT || errno == ENOTDIR;
  fillStatus(st, status);
  return true;
}

bool statOpenFile(int fd, FileStatus& status) {
  status = FileStatus{};
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  fillStatus(st, status);
  return true;
}

bool statParentOfHeldFolder(int held, FileStatus& status) {
  status = FileStatus{};
  struct stat st;
  if (fstatat(held, "..", &st, 0) != 0) return false;
  fillStatus(st, status);
  return true;
}

bool syncFile(int fd) {
#if defined(__APPLE__)
  if (fcntl(fd, F_FULLFSYNC) == 0) return true;
  return fsync(fd) == 0;  // file systems without F_FULLFSYNC
#else
  if (fdatasync(fd) == 0) return true;
  // Files that cannot be synced at all (some pseudo file systems) are not a write failure.
  return errno == EINVAL || errno == EROFS;
#endif
}

bool syncFolder(const char* path, int held) {
  const int fd = held >= 0 ? held : open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = fsync(fd) == 0 || errno == EINVAL || errno == EROFS;
  if (fd != held) {
    const int error = errno;
    close(fd);
    errno = error;
  }
  return ok;
}

// The access time is given as it is rather than left out (UTIME_OMIT): exfat-fuse sets the
// modification time to the present when the access time is left out.
bool setFileTimes(int fd, const FileTimes& modified) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  struct timespec times[2];
  times[0] = accessTime(st);
  times[1] = toTimespec(modified);
  return futimens(fd, times) == 0;
}

bool setPathTimes(const char* path, const FileTimes& modified) {
  struct stat st;
  if (lstat(path, &st) != 0) return false;
  struct timespec times[2];
  times[0] = accessTime(st);
  times[1] = toTimespec(modified);
  return utimensat(AT_FDCWD, path, times, AT_SYMLINK_NOFOLLOW) == 0;
}

uint32_t newFileMode() {
  return static_cast<uint32_t>(0666 & ~ProcessUmask);
}

bool setFileMode(int fd, uint32_t mode) {
  if (fchmod(fd, static_cast<mode_t>(mode & 07777)) == 0) return true;
  const int error = errno;
  struct stat st;
  // Refused: on a file system without permission bits of its own the file never had the private
  // mode it was created with, but the mount's.
  if (notOffered(error) && fstat(fd, &st) == 0 && (st.st_mode & 07777) != (0600 & ~ProcessUmask)) {
    return true;
  }
  errno = error;
  return false;
}

int createTemporaryFile(const char* folder, char* path, std::size_t capacity, int held) {
  static std::atomic<uint32_t> counter{0};
  static const uint32_t seed = [] {
    std::random_device device;
    return device() ^ static_cast<uint32_t>(getpid()) * 2654435761u;
  }();
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint32_t value = seed + 0x9E3779B9u * counter.fetch_add(1);
    value ^= value >> 15;
    value *= 0x2C1B3C6Du;
    value ^= value >> 12;
    char name[kTemporaryNameLength + 1];
    std::snprintf(name, sizeof name, ".tamzel-%08x.tmp", value);
    if (!joinPath(path, capacity, folder, name)) {
      errno = ENAMETOOLONG;
      return -1;
    }
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC;
    int fd = held >= 0 ? openat(held, name, flags, 0600) : open(path, flags, 0600);
    if (fd < 0) {
      if (errno != EEXIST) return -1;
      continue;
    }
    // Locked as in use. Another run may have taken the new file for a left-over and removed it
    // before the lock was there: then it is made again under another name. (A file system
    // without locks: the file goes unlocked.)
    struct stat st;
    while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    if (fstat(fd, &st) == 0 && st.st_nlink == 0) {
      close(fd);
      continue;
    }
    return fd;
  }
  errno = EEXIST;
  return -1;
}

int holdTemporaryFile(int fd) {
  return fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

bool removeUnusedTemporaryFile(const char* path) {
  // Opened for writing, as an exclusive lock over NFS needs (for reading when its mode, given
  // before a rename a killed run never made, is read-only).
  const int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = open(path, O_RDWR | flags);
  if (fd < 0 && errno == EACCES) fd = open(path, O_RDONLY | flags);
  if (fd < 0) return false;
  int locked = flock(fd, LOCK_EX | LOCK_NB);
  while (locked != 0 && errno == EINTR) locked = flock(fd, LOCK_EX | LOCK_NB);
  const bool inUse = locked != 0 && errno == EWOULDBLOCK;
  // Removed while the lock is held: a run taking the file up waits for it, then sees it gone.
  const bool removed = !inUse && unlink(path) == 0;
  close(fd);
  return removed;
}

namespace {

// `name` with every ASCII letter in the other case.
std::string otherCase(const char* name) {
  std::string other(name);
  for (char& c : other) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return other;
}

// The names of a folder (without "." and ".."); false when it cannot be read.
bool folderNames(const char* folder, std::vector<std::string>& names) {
  DIR* directory = opendir(folder);
  if (directory == nullptr) return false;
  errno = 0;
  while (dirent* entry = readdir(directory)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) names.emplace_back(name);
    errno = 0;
  }
  const bool read = errno == 0;
  closedir(directory);
  return read;
}

bool holds(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Looks up `other`, a name in the other case of a file the folder holds: a name the folder does
// not hold that still leads to a file means the folder folds letter case. (The file's identity
// is not compared: some FUSE file systems give each name looked up an inode number of its own.)
// `names` are the folder's names, read here when empty.
LetterCase lookUpOtherCase(const char* folder, const std::string& other,
                           std::vector<std::string>& names) {
  char path[4096];
  if (!joinPath(path, sizeof path, folder, other.c_str())) return LetterCase::Unknown;
  struct stat st;
  if (lstat(path, &st) != 0) return errno == ENOENT ? LetterCase::Told : LetterCase::Unknown;
  if (names.empty() && !folderNames(folder, names)) return LetterCase::Unknown;
  return holds(names, other) ? LetterCase::Told : LetterCase::Folded;
}

bool hasLetter(const std::string& name) {
  return std::any_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

}  // namespace

LetterCase folderLetterCase(const char* folder, bool mayCreate) {
#ifdef __APPLE__
  errno = 0;
  const long sensitive = pathconf(folder, _PC_CASE_SENSITIVE);
  if (sensitive == 1) return LetterCase::Told;
  if (sensitive == 0) return LetterCase::Folded;
#endif
  std::vector<std::string> names;
  if (!mayCreate) {
    if (!folderNames(folder, names)) return LetterCase::Unknown;
    for (const std::string& name : names) {
      const std::string other = otherCase(name.c_str());
      if (!hasLetter(name) || holds(names, other)) continue;
      return lookUpOtherCase(folder, other, names);
    }
    return LetterCase::Unknown;
  }
  char probe[4096];
  const int fd = createTemporaryFile(folder, probe, sizeof probe);
  if (fd < 0) return LetterCase::Unknown;
  ::close(fd);
  const char* name = std::strrchr(probe, '/') + 1;
  const LetterCase result = lookUpOtherCase(folder, otherCase(name), names);
  ::unlink(probe);
  return result;
}

}  // namespace tamzel::platform

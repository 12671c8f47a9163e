// Verification of a folder tree against its checksum lists.

#include "engine/verification.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "engine/mhl_job.h"
#include "engine/report.h"
#include "integrity/checksum_list.h"
#include "integrity/crc32c.h"
#include "platform/platform.h"

namespace tamzel {

namespace {

constexpr std::size_t kMinListBuffer = 2000000;
constexpr std::size_t kReadBufferSize = 1048576;

// Working storage of the job thread, kept from one folder to the next.
char* ListBuffer = nullptr;
std::size_t ListBufferSize = 0;
unsigned char* ReadBuffer = nullptr;

// One walk over a tree.
struct Walk {
  JobState& state;
  bool listFound = false;             // a "checksum.tz" was met in a folder of the tree
  bool leftOut = false;               // a folder of the tree could not be verified
  bool fileFound = false;             // a file a list must cover was met in a folder of the tree
  std::vector<std::string> mhlRoots;  // the ASC MHL histories covering the tree
};

// Whether an ASC MHL history covers `folder`: such a folder needs no checksum list.
bool coveredByMhl(const Walk& walk, const char* folder) {
  // The folder or one of its ancestors is a root (the roots in byte order).
  const std::string_view path(folder);
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos;
       slash = path.find('/', slash + 1)) {
    if (std::binary_search(walk.mhlRoots.begin(), walk.mhlRoots.end(), path.substr(0, slash + 1)))
      return true;
  }
  return false;
}

struct FolderEntry {
  std::string name;
  bool folder = false;  // a real folder, never a link to one
};

std::string hex8(uint32_t value) {
  char text[9];
  std::snprintf(text, sizeof text, "%08X", value);
  return text;
}

std::string fileCount(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " file" : " files");
}

// Checkpoint at the top of every loop: waits while paused; false when the job is to stop.
bool checkpoint(JobState& state) {
  while (state.Pause.load() && !state.Abort.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return !state.Abort.load();
}

// The user answered Abort: the job stops (a front end without prompts answers Abort without
// setting the flag).
bool stopJob(JobState& state) {
  state.Abort.store(true);
  return false;
}

// out = a + b + c into a path buffer; false (out untouched) when it would not fit.
bool joinPath(char (&out)[kPathBufferSize], const char* a, const char* b, const char* c = "") {
  std::size_t la = std::strlen(a), lb = std::strlen(b), lc = std::strlen(c);
  if (la + lb + lc + 1 > kPathBufferSize) return false;
  std::memcpy(out, a, la);
  std::memcpy(out + la, b, lb);
  std::memcpy(out + la + lb, c, lc + 1);
  return true;
}

// Opens `path` for reading only if it is a regular file, without ever blocking on a FIFO or a
// device that took its place. Returns the descriptor and fills `info`, or -1 with errno set
// (EISDIR for a folder, ENXIO for any other special file).
int openRegularFile(const char* path, struct stat& info) {
  int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  if (::fstat(fd, &info) != 0) {
    const int code = errno;
    ::close(fd);
    errno = code;
    return -1;
  }
  if (!S_ISREG(info.st_mode)) {
    int code = S_ISDIR(info.st_mode) ? EISDIR : ENXIO;
    ::close(fd);
    errno = code;
    return -1;
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// Reads up to `size` bytes; stops at the end of the file or at a read error, which clears
// `ok` and leaves errno set.
std::size_t readUpTo(int fd, void* buffer, std::size_t size, bool& ok) {
  std::size_t done = 0;
  ok = true;
  while (done < size) {
    ssize_t n = ::read(fd, static_cast<char*>(buffer) + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// The checksum of a whole open file; false (errno set) when a read fails part way.
bool checksumFile(int fd, uint32_t& crc) {
  crc = 0;
  for (;;) {
    bool ok = true;
    const std::size_t n = readUpTo(fd, ReadBuffer, kReadBufferSize, ok);
    if (!ok) return false;
    if (n == 0) return true;
    crc = Crc32c(crc, ReadBuffer, n);
    if (n < kReadBufferSize) return true;
  }
}

// Makes the list buffer at least `needed` bytes, keeping what it holds.
bool growListBuffer(std::size_t needed) {
  if (ListBuffer && ListBufferSize >= needed) return true;
  std::size_t size = needed < kMinListBuffer ? kMinListBuffer : needed;
  char* fresh = static_cast<char*>(std::realloc(ListBuffer, size));
  if (!fresh) return false;
  ListBuffer = fresh;
  ListBufferSize = size;
  return true;
}

enum class ListRead { Read, TooLarge, Skipped, Stop };

// Reads the whole list at `listPath` into ListBuffer (`length` bytes). A list over the size
// limit is not read. Opening or reading failures are put to the user; Retry reads again from
// the start.
ListRead readList(JobState& state, const char* listPath, std::size_t& length) {
  constexpr std::size_t kLimit = static_cast<std::size_t>(kMaxChecksumListSize);
  for (;;) {
    length = 0;
    struct stat info;
    int fd = openRegularFile(listPath, info);
    if (fd >= 0) {
      if (static_cast<uint64_t>(info.st_size) > kMaxChecksumListSize) {
        ::close(fd);
        return ListRead::TooLarge;
      }
      // Read to the end whatever the size said: the list may have grown since.
      bool ok = true;
      bool fits = growListBuffer(static_cast<std::size_t>(info.st_size) + 1);
      while (fits) {
        length += readUpTo(fd, ListBuffer + length, ListBufferSize - length, ok);
        if (!ok || length < ListBufferSize) break;
        if (length > kLimit) {
          ::close(fd);
          return ListRead::TooLarge;
        }
        fits = growListBuffer(std::min(2 * ListBufferSize, kLimit + 1));
      }
      const int code = errno;
      ::close(fd);
      if (!fits) {
        failJob(state, "Out of memory: the checksum list could not be read.");
        return ListRead::Stop;
      }
      if (ok) return ListRead::Read;
      errno = code;
    }
    PromptAnswer answer = askUser(listPath, PromptKind::OpenRead);
    if (answer == PromptAnswer::Skip) return ListRead::Skipped;
    if (answer == PromptAnswer::Abort) {
      stopJob(state);
      return ListRead::Stop;
    }
  }
}

enum class Step { Next, Stop };

// Checks one listed file against its listed checksum.
Step checkEntry(JobState& state, const char* folder, const char* listPath,
                const ChecksumEntry& entry) {
  state.FilesProcessed.fetch_add(1);
  const int64_t startNs = steadyNowNs();
  char filePath[kPathBufferSize];
  if (!joinPath(filePath, folder, entry.name.c_str())) {
    state.FilesSkipped.fetch_add(1);
    reportProblem(state, ProblemKind::Unverifiable,
                  "Path too long to check: " + std::string(folder) + entry.name +
                      " listed in checksum list " + std::string(listPath));
    return Step::Next;
  }
  struct stat info {};
  // A name longer than the file system allows (ENAMETOOLONG) cannot be there either.
  if (::stat(filePath, &info) != 0 &&
      (errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG)) {
    state.FilesMissing.fetch_add(1);
    addReportRow(state, filePath, ReportAction::Missing, "listed, not found");
    reportProblem(state, ProblemKind::FileMissing,
                  "Missing file: " + std::string(filePath) + " listed in checksum list " +
                      std::string(listPath));
    return Step::Next;
  }
  // A file that cannot be opened as a regular file, or whose reading fails part way, is put to
  // the user; Retry starts the file again.
  state.setCurrentFile(filePath);
  state.BytesDone.fetch_add(static_cast<uint64_t>(info.st_size));
  uint32_t crc = 0;
  for (;;) {
    int fd = openRegularFile(filePath, info);
    if (fd >= 0) {
      platform::noCacheOpen(fd);
      const bool read = checksumFile(fd, crc);
      const int code = errno;
      ::close(fd);
      if (read) break;
      errno = code;
    }
    PromptAnswer answer = askUser(filePath, PromptKind::OpenRead);
    if (answer == PromptAnswer::Skip) {
      state.FilesSkipped.fetch_add(1);
      addReportRow(state, filePath, ReportAction::Failed, "could not be read", std::nullopt,
                   std::nullopt, std::nullopt, secondsSince(startNs));
      reportProblem(
          state, ProblemKind::Unverifiable,
          "Not verified, the file could not be read (skipped by user): " + std::string(filePath));
      return Step::Next;
    }
    if (answer == PromptAnswer::Abort) {
      stopJob(state);
      return Step::Stop;
    }
  }
  const uint64_t size = static_cast<uint64_t>(info.st_size);
  if (crc == entry.crc) {
    state.FilesOk.fetch_add(1);
    addReportRow(state, filePath, ReportAction::Verified, "", std::nullopt, size, crc,
                 secondsSince(startNs));
  } else {
    state.ChecksumErrors.fetch_add(1);
    addReportRow(state, filePath, ReportAction::ChecksumError, "listed " + hex8(entry.crc),
                 std::nullopt, size, crc, secondsSince(startNs));
    reportProblem(state, ProblemKind::ChecksumError,
                  "Checksum error: " + std::string(filePath) + " (listed " + hex8(entry.crc) +
                      ", file has " + hex8(crc) + ")");
  }
  return Step::Next;
}

// The names in `folder`, sorted in byte order, each marked as a folder or not. False (errno
// set) when the folder cannot be opened or read to its end.
bool listFolder(const char* folder, std::vector<FolderEntry>& entries) {
  entries.clear();
  DIR* dir = ::opendir(folder);
  if (!dir) return false;
  for (;;) {
    errno = 0;
    const struct dirent* entry = ::readdir(dir);
    if (!entry) break;
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    bool isFolder = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat info;
      isFolder =
          ::fstatat(::dirfd(dir), name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
    }
    entries.push_back({name, isFolder});
  }
  const int code = errno;
  ::closedir(dir);
  if (code != 0) {
    errno = code;
    return false;
  }
  std::sort(entries.begin(), entries.end(),
            [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  return true;
}

// Entries that are neither folders nor the program's own files nor the Finder's: what a list
// must cover.
bool mustBeListed(const FolderEntry& entry) {
  return !entry.folder && !isOwnFileName(entry.name) && !isFinderFileName(entry.name);
}

// The folder's list and its entries, then every file the list does not mention.
Step checkListedFolder(Walk& walk, const char* folder, const std::vector<FolderEntry>& entries) {
  JobState& state = walk.state;
  char listPath[kPathBufferSize];
  const std::size_t toCover =
      static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(), mustBeListed));
  if (!joinPath(listPath, folder, kChecksumListName)) {
    reportProblem(state, ProblemKind::Unverifiable,
                  "Path too long to check: " + std::string(folder) + kChecksumListName + "; " +
                      fileCount(toCover) + " not checked");
    return Step::Next;
  }
  std::size_t length = 0;
  ParsedChecksumList list;
  switch (readList(state, listPath, length)) {
    case ListRead::Stop:
      return Step::Stop;
    case ListRead::Skipped:
      reportProblem(state, ProblemKind::Unverifiable,
                    "Not verified, the checksum list could not be read (skipped by user): " +
                        std::string(listPath) + "; " + fileCount(toCover) + " not checked");
      return Step::Next;
    case ListRead::TooLarge:
      list.defect = ListDefect::TooLarge;
      break;
    case ListRead::Read:
      state.FoldersProcessed.fetch_add(1);
      list = parseChecksumList(ListBuffer, length);
      break;
  }
  if (list.defect != ListDefect::None) {
    state.CorruptedLists.fetch_add(1);
    reportProblem(state, ProblemKind::ListDamaged,
                  "Checksum list " + std::string(listPath) + " " + describeListDefect(list));
  }

  // Stable: of a name listed with two checksums each is checked, in the list's order; an entry
  // the same as an earlier one (name and checksum) says nothing new and is left out.
  std::stable_sort(list.entries.begin(), list.entries.end(),
                   [](const ChecksumEntry& a, const ChecksumEntry& b) { return a.name < b.name; });
  {
    // Within each name's run of entries: the checksums with their places, sorted, show which
    // entries repeat an earlier one.
    std::vector<bool> repeated(list.entries.size(), false);
    std::vector<std::pair<uint32_t, std::size_t>> run;
    for (std::size_t first = 0; first < list.entries.size();) {
      std::size_t end = first + 1;
      while (end < list.entries.size() && list.entries[end].name == list.entries[first].name) {
        ++end;
      }
      run.clear();
      for (std::size_t i = first; i < end; ++i) run.push_back({list.entries[i].crc, i});
      std::sort(run.begin(), run.end());
      for (std::size_t k = 1; k < run.size(); ++k) {
        if (run[k].first == run[k - 1].first) repeated[run[k].second] = true;
      }
      first = end;
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < list.entries.size(); ++i) {
      if (repeated[i]) continue;
      if (kept != i) list.entries[kept] = std::move(list.entries[i]);
      ++kept;
    }
    list.entries.resize(kept);
  }
  for (const ChecksumEntry& entry : list.entries) {
    if (!checkpoint(state)) return Step::Stop;
    if (checkEntry(state, folder, listPath, entry) == Step::Stop) return Step::Stop;
  }

  for (const FolderEntry& entry : entries) {
    if (!mustBeListed(entry)) continue;
    const auto at = std::lower_bound(
        list.entries.begin(), list.entries.end(), entry.name,
        [](const ChecksumEntry& listed, const std::string& name) { return listed.name < name; });
    if (at != list.entries.end() && at->name == entry.name) continue;
    state.FilesUnlisted.fetch_add(1);
    addReportRow(state, std::string(folder) + entry.name, ReportAction::Unlisted,
                 "not in the checksum list");
    reportProblem(state, ProblemKind::FileUnlisted,
                  "File not in the checksum list: " + std::string(folder) + entry.name);
  }
  return Step::Next;
}

// The program's own folder `name` in `folder` ("ascmhl", the shard records) holds its records
// only: anything else there is checked by no list, and is named (as the walker names it when it
// leaves it out of a job's output). The records themselves are the ASC MHL verification's.
void nameWhatIsNotARecord(JobState& state, const char* folder, const std::string& name) {
  const std::string own = std::string(folder) + name + "/";
  std::vector<FolderEntry> inside;
  if (!listFolder(own.c_str(), inside)) return;
  for (const FolderEntry& entry : inside) {
    if (isOwnFolderRecord(name, entry.name)) continue;
    const std::string path = own + entry.name + (entry.folder ? "/" : "");
    state.FilesUnlisted.fetch_add(1);
    addReportRow(state, path, ReportAction::Unlisted, kReasonInOwnFolder);
    reportProblem(state, ProblemKind::FileUnlisted,
                  std::string(entry.folder ? "Folder" : "File") + " not verified (" +
                      kReasonInOwnFolder + "): " + path);
  }
}

// A subfolder (not one of the program's own) is entered unless, with a mirror, the mirror holds
// no folder of that name. A folder named like one of the program's files is the user's, and its
// files are checked like any other's.
bool entersSubfolder(const char* mirrorFolder, const std::string& name,
                     char (&childMirror)[kPathBufferSize]) {
  if (!mirrorFolder) return true;
  if (!joinPath(childMirror, mirrorFolder, name.c_str(), "/")) return false;  // cannot exist
  struct stat info {};
  if (::stat(childMirror, &info) != 0) return errno != ENOENT && errno != ENOTDIR;
  return S_ISDIR(info.st_mode);
}

bool verifyFolder(Walk& walk, const char* folder, const char* mirrorFolder) {
  JobState& state = walk.state;
  if (!checkpoint(state)) return false;
  std::vector<FolderEntry> entries;
  while (!listFolder(folder, entries)) {
    PromptAnswer answer = askUser(folder, PromptKind::OpenRead);
    if (answer == PromptAnswer::Abort) return stopJob(state);
    if (answer == PromptAnswer::Skip) {
      walk.leftOut = true;
      reportProblem(
          state, ProblemKind::FolderSkipped,
          "Not verified, the folder could not be read (skipped by user): " + std::string(folder));
      return true;
    }
  }

  // The folder's own files.
  if (std::any_of(entries.begin(), entries.end(), mustBeListed)) walk.fileFound = true;
  const bool hasList = std::binary_search(
      entries.begin(), entries.end(), FolderEntry{kChecksumListName},
      [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  if (hasList) {
    walk.listFound = true;
    if (checkListedFolder(walk, folder, entries) == Step::Stop) return false;
  } else if (coveredByMhl(walk, folder)) {
    // The history's verification checks these files.
  } else if (const auto count = std::count_if(entries.begin(), entries.end(), mustBeListed)) {
    state.FoldersWithoutLists.fetch_add(1);
    reportProblem(state, ProblemKind::NoList,
                  "No checksum list in " + std::string(folder) + ": " +
                      fileCount(static_cast<std::size_t>(count)) + " not covered");
  }

  // Subfolders.
  if (!state.Recurse) return true;
  for (const FolderEntry& entry : entries) {
    if (!entry.folder) continue;
    if (!checkpoint(state)) return false;
    if (isOwnFolderName(entry.name)) {
      nameWhatIsNotARecord(state, folder, entry.name);
      continue;
    }
    char childMirror[kPathBufferSize];
    if (!entersSubfolder(mirrorFolder, entry.name, childMirror)) continue;
    char child[kPathBufferSize];
    if (!joinPath(child, folder, entry.name.c_str(), "/")) {
      walk.leftOut = true;
      reportProblem(
          state, ProblemKind::FolderSkipped,
          "Path too long, folder not verified: " + std::string(folder) + entry.name + "/");
      continue;
    }
    if (!verifyFolder(walk, child, mirrorFolder ? childMirror : nullptr)) return false;
  }
  return true;
}

}  // namespace

bool verifyTree(JobState& state, const char* folder, const char* mirrorFolder) {
  TheJobState = &state;  // askUser puts its prompts to this job
  if (std::strlen(folder) >= kPathBufferSize) {
    reportProblem(state, ProblemKind::FolderSkipped,
                  "Path too long, folder not verified: " + std::string(folder));
    return true;
  }
  if (!ReadBuffer) {
    ReadBuffer = static_cast<unsigned char*>(platform::allocPageAligned(kReadBufferSize));
    if (!ReadBuffer) {
      failJob(state, "Out of memory: the verification could not start.");
      return false;
    }
  }
  Walk walk{state};
  walk.mhlRoots = findMhlHistories(folder, state.Recurse != 0);
  if (!verifyFolder(walk, folder, mirrorFolder)) return stopJob(state);
  if (!verifyMhlHistories(state, folder, walk.mhlRoots)) return stopJob(state);
  // A processing job's pass over an output it put no file into finds nothing a list must cover.
  const bool filesToCover = walk.fileFound || mirrorFolder == nullptr;
  if (!walk.listFound && !walk.leftOut && walk.mhlRoots.empty() && filesToCover) {
    reportProblem(state, ProblemKind::NoList,
                  "No checksum list found in " + std::string(folder) +
                      (state.Recurse ? " or its subfolders" : " (subfolders not verified)"));
  }
  return true;
}

void releaseVerificationBuffers() {
  std::free(ListBuffer);
  ListBuffer = nullptr;
  ListBufferSize = 0;
  platform::freePageAligned(ReadBuffer);
  ReadBuffer = nullptr;
}

}  // namespace tamzel

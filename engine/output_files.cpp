// Complete-or-absent output files: a temporary name in the target's folder, one write, a sync,
// the input's mode and time, a rename into place and a sync of the folder.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <utility>

#include "engine/pipeline.h"
#include "engine/report.h"
#include "integrity/checksum_list.h"

namespace tamzel {

namespace {

int currentError() {
  return errno != 0 ? errno : EIO;
}

}  // namespace

bool folderOf(const char* path, char* out, std::size_t capacity) {
  const char* slash = std::strrchr(path, '/');
  std::size_t length = slash != nullptr ? static_cast<std::size_t>(slash - path) + 1 : 0;
  if (length + 1 > capacity) return false;
  std::memcpy(out, path, length);
  out[length] = '\0';
  if (length == 0 && capacity >= 3) std::memcpy(out, "./", 3);
  return true;
}

bool beginOutput(const char* target, TemporaryOutput& out, int folder) {
  out = TemporaryOutput{};
  out.folder = folder;
  char folderPath[kPathBufferSize];
  if (!folderOf(target, folderPath, sizeof folderPath)) {
    errno = ENAMETOOLONG;
    return false;
  }
  out.fd = platform::createTemporaryFile(folderPath, out.path, sizeof out.path, folder);
  if (out.fd < 0) {
    out.path[0] = '\0';
    return false;
  }
  out.held = platform::holdTemporaryFile(out.fd);
  return true;
}

namespace {

void releaseHold(TemporaryOutput& out) {
  if (out.held >= 0) ::close(out.held);
  out.held = -1;
}

// A path as the calls on `out` take it: in its held folder, the file's name.
const char* inFolder(const TemporaryOutput& out, const char* path) {
  if (out.folder < 0) return path;
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

}  // namespace

bool appendOutput(TemporaryOutput& out, const void* data, std::size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size != 0) {
    errno = 0;
    ssize_t n = ::write(out.fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool completeOutput(TemporaryOutput& out, const OutputMeta* meta) {
  errno = 0;
  bool ok = platform::syncFile(out.fd);
  if (ok && meta != nullptr) {
    ok =
        platform::setFileMode(out.fd, meta->mode) && platform::setFileTimes(out.fd, meta->modified);
  } else if (ok) {
    // The temporary file was made private; the file itself is an ordinary new file.
    ok = platform::setFileMode(out.fd, platform::newFileMode());
  }
  if (ok) platform::dropSyncedFromCache(out.fd);  // the data are on storage
  const int error = currentError();
  if (::close(out.fd) != 0 && ok) {
    ok = false;
  } else {
    errno = error;
  }
  out.fd = -1;
  return ok;
}

bool publishOutput(TemporaryOutput& out, const char* target, bool keepExisting) {
  const char* from = inFolder(out, out.path);
  const char* to = inFolder(out, target);
  if (keepExisting) {
    switch (platform::renameWithoutReplacing(from, to, out.folder)) {
      case platform::NoReplace::Done:
        break;
      case platform::NoReplace::Exists:
        errno = EEXIST;
        return false;
      case platform::NoReplace::Failed:
        return false;
      case platform::NoReplace::Unsupported: {
        // As late as can be, where the file system cannot rename without replacing.
        platform::FileStatus status;
        if (!platform::lookUpPath(to, status, out.folder)) return false;
        if (status.kind != platform::PathKind::Absent) {
          errno = EEXIST;
          return false;
        }
        if (!platform::renameFile(from, to, out.folder)) return false;
        break;
      }
    }
  } else if (!platform::renameFile(from, to, out.folder)) {
    return false;
  }
  out.path[0] = '\0';
  releaseHold(out);
  if (out.folder >= 0) return platform::syncFolder(nullptr, out.folder);
  char folder[kPathBufferSize];
  if (!folderOf(target, folder, sizeof folder)) return true;
  return platform::syncFolder(folder);
}

void discardOutput(TemporaryOutput& out) {
  const int saved = errno;
  if (out.fd >= 0) ::close(out.fd);
  out.fd = -1;
  if (out.path[0] != '\0') platform::removeFile(inFolder(out, out.path), out.folder);
  out.path[0] = '\0';
  releaseHold(out);
  errno = saved;
}

void settleUnsyncedFolder(const char* target, int error, bool ask) {
  char folder[kPathBufferSize];
  if (!folderOf(target, folder, sizeof folder)) return;
  for (;;) {
    PromptAnswer answer = ask ? askUser(target, PromptKind::Write, error) : PromptAnswer::Skip;
    if (answer == PromptAnswer::Retry) {
      if (platform::syncFolder(folder)) return;
      error = currentError();
      continue;
    }
    // The file stays: it is whole, and removing it could take the only copy with it (in place
    // it replaced the original). What is not sure is that its name survives a power cut.
    if (TheJobState != nullptr) {
      reportProblem(*TheJobState, ProblemKind::SkippedAfterError,
                    std::string("Written, but its folder could not be synced, so it may not "
                                "survive a power cut: ") +
                        target);
    }
    return;
  }
}

namespace {

// In place: the files (device, inode) that links the job listed lead to. A frame whose original
// is one of them is not replaced, since a link's entry holds the original's bytes. Writers hold
// the lock shared while they check and rename, the copier exclusively while it adds a link's
// file: a link is listed either before its file is replaced, which then is not, or after, with
// the new bytes.
std::shared_mutex linkedFilesLock;
std::set<std::pair<uint64_t, uint64_t>> linkedFiles;

// True when `path` is a file (not a link) that a link listed by this job leads to. The caller
// holds linkedFilesLock.
bool listedThroughALink(const char* path, int folder) {
  if (linkedFiles.empty()) return false;
  platform::FileStatus status;
  return platform::lookUpPath(path, status, folder) &&
         status.kind == platform::PathKind::RegularFile &&
         linkedFiles.count({status.device, status.inode}) != 0;
}

}  // namespace

void forgetLinkedFiles() {
  std::unique_lock<std::shared_mutex> guard(linkedFilesLock);
  linkedFiles.clear();
}

bool noteLinkedFile(const char* path, int held, const OutputMeta& meta) {
  platform::FileStatus status;
  if (!platform::lookUpPath(path, status, held) || status.kind != platform::PathKind::Other)
    return true;  // not a link
  std::unique_lock<std::shared_mutex> guard(linkedFilesLock);
  if (!platform::lookUpTarget(path, status, held) || status.device != meta.device ||
      status.inode != meta.inode)
    return false;
  linkedFiles.insert({meta.device, meta.inode});
  return true;
}

bool stillTheInput(const char* path, const OutputMeta& meta, int folder) {
  platform::FileStatus status;
  return platform::lookUpTarget(path, status, folder) &&
         status.kind == platform::PathKind::RegularFile && status.device == meta.device &&
         status.inode == meta.inode && sameSizeAndTime(status, meta);
}

WriteOutcome writeWholeFile(const char* target, const uint8_t* data, std::size_t size,
                            const OutputMeta* meta, bool ask, bool replacesInput,
                            const char* source, bool keepExisting, int folder) {
  for (;;) {
    TemporaryOutput out;
    errno = 0;
    PromptKind kind = PromptKind::OpenWrite;
    bool ok = beginOutput(target, out, folder);
    if (ok) {
      kind = PromptKind::Write;
      ok = appendOutput(out, data, size);
      if (source != nullptr && meta != nullptr) {
        // The kernel's read of a mapping whose file was cut short faults (EFAULT); a file still
        // whole but changed would have been written as it is now, not as it was summed.
        const bool lost = !ok ? currentError() == EFAULT : !stillTheInput(source, *meta);
        if (lost) {
          discardOutput(out);
          return WriteOutcome::InputChanged;
        }
      }
      ok = ok && completeOutput(out, meta);
    }
    // As late as can be: another program may have put a new file in its place meanwhile.
    if (ok && replacesInput && meta != nullptr &&
        !stillTheInput(inFolder(out, target), *meta, folder)) {
      discardOutput(out);
      return WriteOutcome::InputChanged;
    }
    // A link this job listed leads to the original: its entry holds the original's bytes, so the
    // original stays. Held until the rename is done, so that no link is listed meanwhile.
    std::shared_lock<std::shared_mutex> linked;
    if (ok && replacesInput) {
      linked = std::shared_lock<std::shared_mutex>(linkedFilesLock);
      if (listedThroughALink(inFolder(out, target), folder)) {
        discardOutput(out);
        return WriteOutcome::LinkedTo;
      }
    }
    bool renamed = false;
    if (ok) {
      ok = publishOutput(out, target, keepExisting);
      renamed = out.path[0] == '\0';
    }
    if (linked.owns_lock()) linked.unlock();
    if (ok) return WriteOutcome::Written;
    const int error = currentError();
    discardOutput(out);
    if (!renamed && keepExisting && error == EEXIST) return WriteOutcome::AlreadyThere;
    if (renamed) {
      if (!ask) return WriteOutcome::WrittenUnsynced;  // the caller decides what that means
      settleUnsyncedFolder(target, error, true);
      return WriteOutcome::Written;
    }
    if (!ask) return WriteOutcome::Skipped;
    PromptAnswer answer = askUser(target, kind, error);
    if (answer == PromptAnswer::Retry) continue;
    return answer == PromptAnswer::Abort ? WriteOutcome::Aborted : WriteOutcome::Skipped;
  }
}

void removeLeftOverTemporaries(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      if (isTemporaryName(entry->d_name)) names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
  }
  bool removed = false;
  for (const std::string& name : names) {
    const std::string path = folder + (folder.ends_with('/') ? "" : "/") + name;
    platform::FileStatus status;
    if (platform::lookUpPath(path.c_str(), status) &&
        status.kind == platform::PathKind::RegularFile) {
      removed = platform::removeUnusedTemporaryFile(path.c_str()) || removed;
    }
  }
  if (removed) platform::syncFolder(folder.c_str());
}

}  // namespace tamzel

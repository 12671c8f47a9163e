// Thin layer over the operating system: everything that differs between macOS and Linux lives
// behind these functions, so the rest of the program stays portable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace tamzel::platform {

// Page-aligned allocation for large file buffers. Returns nullptr when the memory cannot be had.
void* allocPageAligned(std::size_t bytes);
void freePageAligned(void* p);
std::size_t pageSize();

// Tells the OS not to keep this file's data in its cache. Call once right after opening a file
// that the program will read once (verification) or has written (output files).
void noCacheOpen(int fd);
// Called after the data of an open output file have been written and flushed: on Linux this
// syncs the range and drops it from the page cache; on macOS F_NOCACHE set at open suffices.
// Returns false (errno set) when the data could not be brought to storage, which means the
// file is not safely written; callers that ignore the result lose nothing else.
bool noCacheDone(int fd);
// For a file whose data were synced already: drops them from the page cache (Linux; nothing
// on macOS, where F_NOCACHE set at open suffices).
void dropSyncedFromCache(int fd);
inline void noCacheOpen(std::FILE* f) {
  noCacheOpen(fileno(f));
}
inline bool noCacheDone(std::FILE* f) {
  return noCacheDone(fileno(f));
}

// ---------------------------------------------------------------------------------------------
// File system helpers for the folder walk and the writer

// What a directory entry is, decided from the entry type the directory listing gives and, only
// when that is not enough, from lstat/stat. A symbolic link to a folder is a FolderLink, never
// followed: folders are only ever entered through real directory entries, so a link can never
// make a walk loop.
enum class EntryKind : uint8_t {
  Folder,      // a real folder (never a link)
  File,        // a regular file, possibly reached through a link
  Special,     // FIFO, socket, device, or a link to one: never opened
  FolderLink,  // a link to a folder: never followed
  Broken,      // its status cannot be read (dangling link, link loop, ...); errno says why
};
// `direntType` is the dirent d_type value (DT_UNKNOWN when the file system gives none).
EntryKind classifyEntry(const char* path, unsigned char direntType);

// True when something (of any kind, a dangling link included) exists at `path`.
bool pathExists(const char* path);

// Size of the file at `path` (links followed). False with errno set when it cannot be read;
// `regular` tells whether it is a regular file.
bool queryFile(const char* path, uint64_t& size, bool& regular);

// Opens an input file for binary reading without ever blocking on a FIFO or device: returns
// nullptr with errno set on failure, and nullptr with errno = EINVAL when the path is not a
// regular file.
std::FILE* openInputFile(const char* path);
// The same as a descriptor (-1 with errno set on failure).
int openInputDescriptor(const char* path);
// The same for the entry `name` of the folder held open as `folder` (holdFolder): whatever
// another program does meanwhile to the folders of its path, the file is the folder's own.
// With no folder held (-1), `path` is opened.
int openInputDescriptorIn(int folder, const char* name, const char* path);

// How a whole-file read went: every byte measured and nothing after them, the file ended
// early (it shrank), a byte followed them (it grew), or a read failed (errno set).
enum class ExactRead : uint8_t { Whole, Shorter, Longer, Failed };
// Reads the `size` bytes of the open file `fd` from its start into `buffer` with plain reads
// (no stream buffer between), then asks for one byte more to be sure the file ends there.
ExactRead readExactFile(int fd, void* buffer, uint64_t size);

// Checks that the open file `fd` has no byte at offset `size`: Whole when it ends there, Longer
// when it grew past it, Failed (errno set) when that cannot be read.
ExactRead fileEndsAt(int fd, uint64_t size);

// A read-only mapping of a whole input file, used instead of a copy. While it is mapped, bytes
// the system can no longer give (another program cut the file short, its storage failed) read
// as zeros instead of stopping the program, and `mappedInputFailed` tells from then on that
// what was read from it cannot be trusted.
struct MappedInput {
  const uint8_t* data = nullptr;
  std::size_t size = 0;
  int32_t slot = -1;
};
// Maps the `size` bytes of the open regular file `fd` and brings them into memory. False
// (errno set, nothing mapped) when that cannot be done; the caller then reads the file instead.
bool mapInputFile(int fd, uint64_t size, MappedInput& input);
void unmapInputFile(MappedInput& input);
bool mappedInputFailed(const MappedInput& input);

// Creates (or truncates) an output file opened "w+b", without blocking on a FIFO in the way
// (refused with errno = EINVAL). Sets the no-cache hint. nullptr with errno set on failure.
std::FILE* openOutputFile(const char* path);

// Flushes, brings to storage (noCacheDone) and closes an output file. The file is closed in
// every case; returns false with errno of the first failure.
bool finishOutputFile(std::FILE* file);

// Gives the open file `to` the permission bits of the file at `from` (nothing if it has none).
void copyPermissions(const char* from, std::FILE* to);
// Moves `from` over `to` in one step (rename). False with errno set on failure.
bool replaceFile(const char* from, const char* to);

// How a call that must never replace what stands at its target went: done, refused because
// something stands there (nothing changed), not possible on this file system or system (errno
// says why; nothing changed), or failed otherwise (errno set).
enum class NoReplace : uint8_t { Done, Exists, Unsupported, Failed };
// Gives the file `from` the further name `to` (a hard link), only when nothing stands at `to`.
// Unsupported on file systems without hard links (exFAT and FAT refuse with EPERM, others with
// ENOTSUP, EOPNOTSUPP or ENOSYS).
NoReplace linkWithoutReplacing(const char* from, const char* to);
// Renames `from` to `to` in one step, only when nothing stands at `to` (Linux: renameat2 with
// RENAME_NOREPLACE; macOS: renamex_np with RENAME_EXCL). Unsupported where the file system or
// the kernel cannot (EINVAL from FUSE file systems such as exfat-fuse, ENOSYS, ENOTSUP).
// With a folder held open as `held` (holdFolder), `from` and `to` are names in it.
NoReplace renameWithoutReplacing(const char* from, const char* to, int held = -1);
// rename; with `held`, of names in that folder. False with errno set on failure.
bool renameFile(const char* from, const char* to, int held = -1);
// Removes a file (with `held`, the name in that folder); failures are ignored.
void removeFile(const char* path, int held = -1);

// mkdir with 0777; an existing folder is success, anything else in the way fails (ENOTDIR).
// With `held`, `path` is a name in the folder held open so (holdFolder).
bool makeFolder(const char* path, int held = -1);

// A folder opened only to be held while a job works in it (so that it keeps its identity), or
// -1. Held folders take at most a quarter of the descriptors the process may open: beyond that
// share (a deep tree under a small limit), or when it cannot be opened, none is held and the
// job works on without. With `openError`, why it could not be opened (0 when it was, or when
// none is held for the share). releaseHeldFolder closes one and sets it to -1.
int holdFolder(const char* path, int* openError = nullptr);
void releaseHeldFolder(int& held);
// A descriptor from which the held folder `held` can be listed from its start (fdopendir), or
// -1 with errno set.
int listHeldFolder(int held);

// True when both paths name the same file system object (device and inode).
bool sameFileSystemObject(const char* a, const char* b);

// True when the folder `folder`, its links resolved, is the folder `root` or lies inside it.
// False when either cannot be resolved.
bool folderWithin(const char* folder, const char* root);

// True when the folder `folder`, its links resolved, is one of the subfolders of `root` at any
// depth, as a walk of `root` that follows no links meets them: also one mounted elsewhere (a
// bind mount), whose path tells nothing of it. Folders that cannot be read are not entered.
bool folderBelow(const char* root, const char* folder);

// The folder part of a path without its last separator: "." for a bare name, "/" for a name in
// the root.
std::string folderOf(const std::string& path);

// Joins up to three pieces into `out` (capacity bytes, NUL included). Returns false, leaving
// `out` an empty string, when the result would not fit.
bool joinPath(char* out, std::size_t capacity, const char* a, const char* b,
              const char* c = nullptr);

// ---------------------------------------------------------------------------------------------
// Status, times, syncs and temporary files for complete-or-absent outputs

struct FileTimes {
  int64_t seconds = 0;
  int64_t nanoseconds = 0;
};

// What stands at a path, without following a link at the path itself.
enum class PathKind : uint8_t { Absent, RegularFile, Folder, Other };

struct FileStatus {
  PathKind kind = PathKind::Absent;
  uint64_t size = 0;
  uint32_t mode = 0;  // permission bits
  FileTimes modified;
  uint64_t device = 0;  // with `inode`, which file it is
  uint64_t inode = 0;
};

// lstat: false with errno set when the status cannot be read for another reason than the path
// being absent (then `status.kind` is Absent and the result true).
// With `held`, `path` is a name in the folder held so.
bool lookUpPath(const char* path, FileStatus& status, int held = -1);
// The same for an open file.
bool statOpenFile(int fd, FileStatus& status);
// The status of the folder that holds the folder held open as `held` (holdFolder), where it
// stands now. False with errno set when it cannot be read.
bool statParentOfHeldFolder(int held, FileStatus& status);
// The same as lookUpPath, but of the file a link at `path` leads to (stat).
bool lookUpTarget(const char* path, FileStatus& status, int held = -1);

// Brings a file's data to storage (on macOS a full sync through the drive's cache). False with
// errno set when that failed: the file is then not safely written.
bool syncFile(int fd);
// Brings a folder's entries (names created, renamed or removed) to storage: the folder held
// open as `held`, or else the one at `path`.
bool syncFolder(const char* path, int held = -1);

// Sets the modification time (the access time is left as it is).
bool setFileTimes(int fd, const FileTimes& modified);
bool setPathTimes(const char* path, const FileTimes& modified);
// Sets the permission bits of a file createTemporaryFile made (created private, 0600). A file
// system that keeps no permission bits (exFAT, FAT: every file has the modes the mount gives it,
// not the private ones it was created with) may refuse the mode, as Linux's exfat and vfat drivers
// do (EPERM): that is no failure, the file keeps the mount's modes. False with errno set
// otherwise, and when the refused file would stay private.
bool setFileMode(int fd, uint32_t mode);
// The permission bits a new file gets from open() with 0666 under the process's umask.
uint32_t newFileMode();

// The length of the temporary name createTemporaryFile uses: ".tamzel-" + 8 hex digits + ".tmp".
constexpr std::size_t kTemporaryNameLength = 20;
// Creates a new, empty, private (0600) file with a fresh temporary name in `folder` (ending in
// "/") and opens it for writing. `path` receives the file's path (capacity bytes). Returns the
// descriptor, or -1 with errno set. The file is locked (flock) as in use for as long as the
// descriptor, or a descriptor holdTemporaryFile made of it, stays open: another run's
// removeUnusedTemporaryFile leaves it alone. With `held`, the file is made in the folder held open
// so (holdFolder), whatever `folder` leads to now; `path` still names it by `folder`.
int createTemporaryFile(const char* folder, char* path, std::size_t capacity, int held = -1);
// A second descriptor of a temporary file that keeps it locked as in use after `fd` is closed
// (until the file has its final name); -1 when none could be made.
int holdTemporaryFile(int fd);
// Removes the temporary file at `path` unless a run is still writing it (it is locked as in use).
// True when it was removed. On a file system without locks every temporary file is taken as a
// left-over.
bool removeUnusedTemporaryFile(const char* path);

// Whether a folder tells apart names that differ only in letter case ("A001.dng", "a001.dng"):
// Told on a case-sensitive file system, Folded when both names lead to one file (exFAT, FAT,
// APFS and HFS+ as formatted by default), Unknown when that could not be found out.
enum class LetterCase : uint8_t { Told, Folded, Unknown };
// Probes the folder `folder` (ending in "/"). On macOS the file system says so itself; else,
// with `mayCreate`, a temporary file with lower-case letters in its name is created there, its
// upper-case name looked up and the file removed again; without it (nothing may be written),
// only a name the folder holds already is looked up in the other case.
LetterCase folderLetterCase(const char* folder, bool mayCreate);

// The processor time the calling thread has used so far, in nanoseconds (0 when it cannot be
// read).
int64_t threadCpuNs();

// Names the calling thread for the system's tools (top -H, perf, a debugger); at most 15
// characters are kept. Nothing happens where threads cannot be named.
void nameThisThread(const char* name);

// The running system and the calling process's space of process numbers (on Linux the boot's
// id and the pid namespace; on macOS the boot time): two processes seen with the same pid in
// the same space are one process while it runs. Empty when it cannot be told.
std::string processSpace();

enum class ProcessState : uint8_t { Running, Gone, Unknown };
// Whether process `pid` of the caller's process space is running (a zombie is Gone), with
// `started` telling it from a later process given the same number (an opaque, non-zero value).
ProcessState probeProcess(int64_t pid, uint64_t& started);

// CPU features, probed once.
bool cpuHasSse42();

// The per-user folder the application keeps its settings and error log in, without the
// toolkit ("~/Library/Application Support/Tamzel" on macOS, "~/.Tamzel" on Linux). Ends in "/".
std::string userDataDir(const char* appName);

}  // namespace tamzel::platform

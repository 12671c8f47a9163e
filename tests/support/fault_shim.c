/* An LD_PRELOAD library for the fault-table test: makes chosen file-system calls of the
 * program under test fail with a chosen errno, only for the paths a rule names.
 *
 * TAMZEL_FAULTS holds rules separated by ';', each a list of key=value pairs separated by ',':
 *   op=open|read|write|sync|rename|opendir|readdir|times|chmod
 *   path=GLOB    fnmatch pattern (no FNM_PATHNAME) for the path the call works on: the named
 *                path (open, opendir, either side of a rename) or the path an open descriptor
 *                stands for (read, write, sync, readdir, times), read from /proc/self/fd
 *   errno=N      the error to report (default EIO)
 *   kind=dng|list|any  for descriptor calls: only files that start like a TIFF file, or like a
 *                checksum list ("8 hex digits, TAB"); judged from the file's first bytes, or
 *                from the data being written when the file is still shorter than that
 *   after=N      let the first N matching calls through (default 0)
 *   times=N      fail at most N calls, then let them through (default 0: no limit)
 *   probability=P  fail each matching call only with probability P (0 < P <= 1; default 1)
 * Every injected failure is noted on stderr as "fault-shim: OP PATH -> errno N", so that a test
 * can tell whether its fault was reached.
 *
 * op=open covers open/openat/creat/fopen (and the fortified variants); op=opendir covers
 * opendir, fdopendir and opens with O_DIRECTORY; op=read covers read, pread, readv, fread,
 * and the input side of copy_file_range and sendfile; op=write covers write, pwrite, writev,
 * fwrite (the stream's error indicator set too), ftruncate and the output side of copy_file_range
 * and sendfile; op=sync covers fsync, fdatasync and sync_file_range; op=rename covers rename,
 * renameat, renameat2, link and linkat; op=times covers futimens and utimensat; op=chmod covers
 * fchmod, chmod and fchmodat. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

enum Op {
  OP_OPEN,
  OP_READ,
  OP_WRITE,
  OP_SYNC,
  OP_RENAME,
  OP_OPENDIR,
  OP_READDIR,
  OP_TIMES,
  OP_CHMOD
};
enum Kind { KIND_ANY, KIND_DNG, KIND_LIST };

struct Rule {
  enum Op op;
  char path[512];
  int error;
  enum Kind kind;
  long after;
  long times;
  double probability; /* of a matching call failing */
  long seen;          /* matching calls so far */
  long failed;        /* failures injected so far */
};

#define MAX_RULES 16
static struct Rule rules[MAX_RULES];
static int ruleCount = -1;

static const char* opName(enum Op op) {
  static const char* const names[] = {"open",    "read",    "write", "sync", "rename",
                                      "opendir", "readdir", "times", "chmod"};
  return names[op];
}

static int parseOp(const char* text, enum Op* op) {
  for (int i = OP_OPEN; i <= OP_CHMOD; ++i) {
    if (strcmp(text, opName((enum Op)i)) == 0) {
      *op = (enum Op)i;
      return 1;
    }
  }
  return 0;
}

static void parseRules(void) {
  ruleCount = 0;
  const char* env = getenv("TAMZEL_FAULTS");
  if (env == NULL) return;
  char* copy = strdup(env);
  if (copy == NULL) return;
  char* ruleSave = NULL;
  for (char* text = strtok_r(copy, ";", &ruleSave); text && ruleCount < MAX_RULES;
       text = strtok_r(NULL, ";", &ruleSave)) {
    struct Rule r;
    memset(&r, 0, sizeof r);
    r.error = EIO;
    r.kind = KIND_ANY;
    r.probability = 1.0;
    int valid = 0;
    char* pairSave = NULL;
    for (char* pair = strtok_r(text, ",", &pairSave); pair; pair = strtok_r(NULL, ",", &pairSave)) {
      char* eq = strchr(pair, '=');
      if (eq == NULL) continue;
      *eq = '\0';
      const char* key = pair;
      const char* value = eq + 1;
      if (strcmp(key, "op") == 0) {
        valid = parseOp(value, &r.op);
      } else if (strcmp(key, "path") == 0) {
        snprintf(r.path, sizeof r.path, "%s", value);
      } else if (strcmp(key, "errno") == 0) {
        r.error = atoi(value);
      } else if (strcmp(key, "kind") == 0) {
        r.kind = strcmp(value, "dng") == 0    ? KIND_DNG
                 : strcmp(value, "list") == 0 ? KIND_LIST
                                              : KIND_ANY;
      } else if (strcmp(key, "after") == 0) {
        r.after = atol(value);
      } else if (strcmp(key, "times") == 0) {
        r.times = atol(value);
      } else if (strcmp(key, "probability") == 0) {
        r.probability = atof(value);
      }
    }
    if (valid && r.path[0] != '\0') rules[ruleCount++] = r;
  }
  free(copy);
}

static void ensureRules(void) {
  if (ruleCount < 0) parseRules();
}

/* The next definition of a function; ISO C has no conversion from dlsym's object pointer, so
 * the pointer is copied into a generic function pointer, which converts to any other. */
typedef void (*AnyFunction)(void);
static AnyFunction nextSymbol(const char* name) {
  void* symbol = dlsym(RTLD_NEXT, name);
  AnyFunction function;
  memcpy(&function, &symbol, sizeof function);
  return function;
}

/* The path an open descriptor stands for; empty when unknown. */
static void fdPath(int fd, char* out, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, out, size - 1);
  out[n > 0 ? (size_t)n : 0] = '\0';
}

/* `name` resolved against the folder of `dirfd` when relative. */
static void atPath(int dirfd, const char* name, char* out, size_t size) {
  if (name == NULL) {
    out[0] = '\0';
    return;
  }
  if (name[0] == '/' || dirfd == AT_FDCWD) {
    if (name[0] == '/') {
      snprintf(out, size, "%s", name);
    } else {
      char cwd[4096];
      if (getcwd(cwd, sizeof cwd) == NULL) cwd[0] = '\0';
      snprintf(out, size, "%s/%s", cwd, name);
    }
    return;
  }
  fdPath(dirfd, out, size);
  size_t length = strlen(out);
  size_t nameLength = strlen(name);
  if (length + 1 + nameLength >= size) return; /* too long: the folder alone is matched */
  out[length] = '/';
  memcpy(out + length + 1, name, nameLength + 1);
}

/* Trailing slashes dropped, so that a folder matches with or without them. */
static void trimSlashes(char* path) {
  size_t n = strlen(path);
  while (n > 1 && path[n - 1] == '/') path[--n] = '\0';
}

static int isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

static enum Kind kindOfBytes(const unsigned char* b, size_t n) {
  if (n >= 4 && ((b[0] == 'I' && b[1] == 'I' && b[2] == 42 && b[3] == 0) ||
                 (b[0] == 'M' && b[1] == 'M' && b[2] == 0 && b[3] == 42))) {
    return KIND_DNG;
  }
  if (n >= 9 && b[8] == '\t') {
    int hex = 1;
    for (int i = 0; i < 8; ++i) hex = hex && isHex((char)b[i]);
    if (hex) return KIND_LIST;
  }
  return KIND_ANY;
}

typedef ssize_t (*PreadFn)(int, void*, size_t, off_t);

static enum Kind kindOfFd(int fd, const void* pending, size_t pendingSize) {
  static PreadFn realPread = NULL;
  if (realPread == NULL) realPread = (PreadFn)nextSymbol("pread");
  typedef int (*PlainOpenFn)(const char*, int, ...);
  static PlainOpenFn realOpen = NULL;
  if (realOpen == NULL) realOpen = (PlainOpenFn)nextSymbol("open");
  unsigned char head[9];
  ssize_t n = realPread != NULL ? realPread(fd, head, sizeof head, 0) : -1;
  if (n < 0 && realOpen != NULL) {
    /* A descriptor open for writing only: read the file through a descriptor of its own. */
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    int reader = realOpen(link, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (reader >= 0) {
      n = realPread(reader, head, sizeof head, 0);
      close(reader);
    }
  }
  if (n == (ssize_t)sizeof head) return kindOfBytes(head, sizeof head);
  if (pending != NULL) {
    return kindOfBytes((const unsigned char*)pending, pendingSize < 9 ? pendingSize : 9);
  }
  return n > 0 ? kindOfBytes(head, (size_t)n) : KIND_ANY;
}

/* A fraction in [0, 1) from a generator seeded once per process (the process id and the time):
 * each trial of a random rule meets other faults. */
static double randomFraction(void) {
  static unsigned long long state = 0;
  unsigned long long s = __atomic_load_n(&state, __ATOMIC_RELAXED);
  if (s == 0) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    s = ((unsigned long long)getpid() << 32) ^ (unsigned long long)now.tv_nsec ^
        0x9E3779B97F4A7C15ull;
  }
  /* xorshift64*; a lost update between threads only repeats a draw */
  s ^= s >> 12;
  s ^= s << 25;
  s ^= s >> 27;
  __atomic_store_n(&state, s, __ATOMIC_RELAXED);
  return (double)((s * 2685821657736338717ull) >> 11) / 9007199254740992.0;
}

/* True (errno set) when a rule makes this call fail. `fd` >= 0 for descriptor calls. */
static int inject(enum Op op, const char* path, const char* otherPath, int fd, const void* data,
                  size_t dataSize) {
  ensureRules();
  for (int i = 0; i < ruleCount; ++i) {
    struct Rule* r = &rules[i];
    if (r->op != op) continue;
    char a[4096], b[4096];
    snprintf(a, sizeof a, "%s", path ? path : "");
    snprintf(b, sizeof b, "%s", otherPath ? otherPath : "");
    trimSlashes(a);
    trimSlashes(b);
    int matched = fnmatch(r->path, a, 0) == 0 || (b[0] != '\0' && fnmatch(r->path, b, 0) == 0);
    if (!matched) continue;
    if (r->kind != KIND_ANY && (fd < 0 || kindOfFd(fd, data, dataSize) != r->kind)) continue;
    long seen = __atomic_fetch_add(&r->seen, 1, __ATOMIC_SEQ_CST);
    if (seen < r->after) continue;
    if (r->probability < 1.0 && randomFraction() >= r->probability) continue;
    if (r->times > 0 && __atomic_fetch_add(&r->failed, 1, __ATOMIC_SEQ_CST) >= r->times) continue;
    char note[4400];
    int length =
        snprintf(note, sizeof note, "fault-shim: %s %s -> errno %d\n", opName(op), a, r->error);
    if (length > 0) {
      ssize_t ignored = write(STDERR_FILENO, note,
                              (size_t)length < sizeof note ? (size_t)length : sizeof note - 1);
      (void)ignored;
    }
    errno = r->error;
    return 1;
  }
  return 0;
}

static int injectFd(enum Op op, int fd, const void* data, size_t dataSize) {
  ensureRules();
  if (ruleCount == 0) return 0;
  char path[4096];
  fdPath(fd, path, sizeof path);
  if (path[0] == '\0') return 0;
  return inject(op, path, NULL, fd, data, dataSize);
}

static int injectOpen(int dirfd, const char* name, int flags) {
  ensureRules();
  if (ruleCount == 0) return 0;
  char path[4096];
  atPath(dirfd, name, path, sizeof path);
  if ((flags & O_DIRECTORY) && inject(OP_OPENDIR, path, NULL, -1, NULL, 0)) return 1;
  return inject(OP_OPEN, path, NULL, -1, NULL, 0);
}

#define REAL(type, name) ((type)nextSymbol(name))

/* ---- open ---------------------------------------------------------------------------------- */

static mode_t modeArgument(int flags, va_list args) {
  return (flags & (O_CREAT | __O_TMPFILE)) ? (mode_t)va_arg(args, int) : 0;
}

typedef int (*OpenFn)(const char*, int, ...);
typedef int (*OpenAtFn)(int, const char*, int, ...);

#define DEFINE_OPEN(name)                             \
  int name(const char* path, int flags, ...) {        \
    va_list args;                                     \
    va_start(args, flags);                            \
    mode_t mode = modeArgument(flags, args);          \
    va_end(args);                                     \
    if (injectOpen(AT_FDCWD, path, flags)) return -1; \
    return REAL(OpenFn, #name)(path, flags, mode);    \
  }
DEFINE_OPEN(open)
DEFINE_OPEN(open64)

#define DEFINE_OPENAT(name)                                 \
  int name(int dirfd, const char* path, int flags, ...) {   \
    va_list args;                                           \
    va_start(args, flags);                                  \
    mode_t mode = modeArgument(flags, args);                \
    va_end(args);                                           \
    if (injectOpen(dirfd, path, flags)) return -1;          \
    return REAL(OpenAtFn, #name)(dirfd, path, flags, mode); \
  }
DEFINE_OPENAT(openat)
DEFINE_OPENAT(openat64)

typedef int (*Open2Fn)(const char*, int);
typedef int (*OpenAt2Fn)(int, const char*, int);
int __open_2(const char* path, int flags) {
  if (injectOpen(AT_FDCWD, path, flags)) return -1;
  return REAL(Open2Fn, "__open_2")(path, flags);
}
int __open64_2(const char* path, int flags) {
  if (injectOpen(AT_FDCWD, path, flags)) return -1;
  return REAL(Open2Fn, "__open64_2")(path, flags);
}
int __openat_2(int dirfd, const char* path, int flags) {
  if (injectOpen(dirfd, path, flags)) return -1;
  return REAL(OpenAt2Fn, "__openat_2")(dirfd, path, flags);
}
int __openat64_2(int dirfd, const char* path, int flags) {
  if (injectOpen(dirfd, path, flags)) return -1;
  return REAL(OpenAt2Fn, "__openat64_2")(dirfd, path, flags);
}

typedef int (*CreatFn)(const char*, mode_t);
int creat(const char* path, mode_t mode) {
  if (injectOpen(AT_FDCWD, path, 0)) return -1;
  return REAL(CreatFn, "creat")(path, mode);
}
int creat64(const char* path, mode_t mode) {
  if (injectOpen(AT_FDCWD, path, 0)) return -1;
  return REAL(CreatFn, "creat64")(path, mode);
}

typedef FILE* (*FopenFn)(const char*, const char*);
FILE* fopen(const char* path, const char* mode) {
  if (injectOpen(AT_FDCWD, path, 0)) return NULL;
  return REAL(FopenFn, "fopen")(path, mode);
}
FILE* fopen64(const char* path, const char* mode) {
  if (injectOpen(AT_FDCWD, path, 0)) return NULL;
  return REAL(FopenFn, "fopen64")(path, mode);
}

/* ---- read and write ------------------------------------------------------------------------ */

typedef ssize_t (*ReadFn)(int, void*, size_t);
typedef ssize_t (*WriteFn)(int, const void*, size_t);
typedef ssize_t (*PwriteFn)(int, const void*, size_t, off_t);
typedef ssize_t (*VecFn)(int, const struct iovec*, int);
typedef size_t (*FreadFn)(void*, size_t, size_t, FILE*);
typedef size_t (*FwriteFn)(const void*, size_t, size_t, FILE*);

ssize_t read(int fd, void* buffer, size_t size) {
  if (injectFd(OP_READ, fd, NULL, 0)) return -1;
  return REAL(ReadFn, "read")(fd, buffer, size);
}
ssize_t pread(int fd, void* buffer, size_t size, off_t offset) {
  if (injectFd(OP_READ, fd, NULL, 0)) return -1;
  return REAL(PreadFn, "pread")(fd, buffer, size, offset);
}
ssize_t pread64(int fd, void* buffer, size_t size, off_t offset) {
  if (injectFd(OP_READ, fd, NULL, 0)) return -1;
  return REAL(PreadFn, "pread64")(fd, buffer, size, offset);
}
ssize_t readv(int fd, const struct iovec* vector, int count) {
  if (injectFd(OP_READ, fd, NULL, 0)) return -1;
  return REAL(VecFn, "readv")(fd, vector, count);
}
/* A stdio call that is to fail runs with a descriptor that fails in its place (a folder for a
 * read, a read-only descriptor for a write), so that the stream's error indicator is set just as
 * a real error would set it; then the error the rule names is reported. */
static int swapDescriptor(int fd, int forWrite) {
  static OpenFn realOpen = NULL;
  if (realOpen == NULL) realOpen = (OpenFn)nextSymbol("open");
  int saved = dup(fd);
  int failing = realOpen(forWrite ? "/dev/null" : "/", O_RDONLY | O_CLOEXEC);
  if (saved < 0 || failing < 0 || dup2(failing, fd) < 0) {
    if (saved >= 0) close(saved);
    saved = -1;
  }
  if (failing >= 0) close(failing);
  return saved;
}
static void restoreDescriptor(int fd, int saved) {
  if (saved < 0) return;
  dup2(saved, fd);
  close(saved);
}

size_t fread(void* buffer, size_t size, size_t count, FILE* stream) {
  int fd = fileno(stream);
  if (injectFd(OP_READ, fd, NULL, 0)) {
    int error = errno;
    int saved = swapDescriptor(fd, 0);
    size_t done = REAL(FreadFn, "fread")(buffer, size, count, stream);
    restoreDescriptor(fd, saved);
    errno = error;
    return done;
  }
  return REAL(FreadFn, "fread")(buffer, size, count, stream);
}

ssize_t write(int fd, const void* buffer, size_t size) {
  if (fd > STDERR_FILENO && injectFd(OP_WRITE, fd, buffer, size)) return -1;
  return REAL(WriteFn, "write")(fd, buffer, size);
}
ssize_t pwrite(int fd, const void* buffer, size_t size, off_t offset) {
  if (injectFd(OP_WRITE, fd, buffer, size)) return -1;
  return REAL(PwriteFn, "pwrite")(fd, buffer, size, offset);
}
ssize_t pwrite64(int fd, const void* buffer, size_t size, off_t offset) {
  if (injectFd(OP_WRITE, fd, buffer, size)) return -1;
  return REAL(PwriteFn, "pwrite64")(fd, buffer, size, offset);
}
ssize_t writev(int fd, const struct iovec* vector, int count) {
  const void* first = count > 0 ? vector[0].iov_base : NULL;
  size_t firstSize = count > 0 ? vector[0].iov_len : 0;
  if (fd > STDERR_FILENO && injectFd(OP_WRITE, fd, first, firstSize)) return -1;
  return REAL(VecFn, "writev")(fd, vector, count);
}
size_t fwrite(const void* buffer, size_t size, size_t count, FILE* stream) {
  int fd = fileno(stream);
  if (fd > STDERR_FILENO && injectFd(OP_WRITE, fd, buffer, size * count)) {
    int error = errno;
    int saved = swapDescriptor(fd, 1);
    size_t done = REAL(FwriteFn, "fwrite")(buffer, size, count, stream);
    fflush(stream);
    restoreDescriptor(fd, saved);
    errno = error;
    return done;
  }
  return REAL(FwriteFn, "fwrite")(buffer, size, count, stream);
}

typedef int (*TruncateFn)(int, off_t);
int ftruncate(int fd, off_t length) {
  if (injectFd(OP_WRITE, fd, NULL, 0)) return -1;
  return REAL(TruncateFn, "ftruncate")(fd, length);
}
int ftruncate64(int fd, off_t length) {
  if (injectFd(OP_WRITE, fd, NULL, 0)) return -1;
  return REAL(TruncateFn, "ftruncate64")(fd, length);
}

typedef ssize_t (*CopyRangeFn)(int, off_t*, int, off_t*, size_t, unsigned int);
ssize_t copy_file_range(int in, off_t* inOffset, int out, off_t* outOffset, size_t size,
                        unsigned int flags) {
  if (injectFd(OP_READ, in, NULL, 0) || injectFd(OP_WRITE, out, NULL, 0)) return -1;
  return REAL(CopyRangeFn, "copy_file_range")(in, inOffset, out, outOffset, size, flags);
}
typedef ssize_t (*SendfileFn)(int, int, off_t*, size_t);
ssize_t sendfile(int out, int in, off_t* offset, size_t size) {
  if (injectFd(OP_READ, in, NULL, 0) || injectFd(OP_WRITE, out, NULL, 0)) return -1;
  return REAL(SendfileFn, "sendfile")(out, in, offset, size);
}
ssize_t sendfile64(int out, int in, off_t* offset, size_t size) {
  if (injectFd(OP_READ, in, NULL, 0) || injectFd(OP_WRITE, out, NULL, 0)) return -1;
  return REAL(SendfileFn, "sendfile64")(out, in, offset, size);
}

/* ---- sync ---------------------------------------------------------------------------------- */

typedef int (*SyncFn)(int);
int fsync(int fd) {
  if (injectFd(OP_SYNC, fd, NULL, 0)) return -1;
  return REAL(SyncFn, "fsync")(fd);
}
int fdatasync(int fd) {
  if (injectFd(OP_SYNC, fd, NULL, 0)) return -1;
  return REAL(SyncFn, "fdatasync")(fd);
}
typedef int (*SyncRangeFn)(int, off_t, off_t, unsigned int);
int sync_file_range(int fd, off_t offset, off_t size, unsigned int flags) {
  if (injectFd(OP_SYNC, fd, NULL, 0)) return -1;
  return REAL(SyncRangeFn, "sync_file_range")(fd, offset, size, flags);
}

/* ---- rename -------------------------------------------------------------------------------- */

typedef int (*RenameFn)(const char*, const char*);
typedef int (*RenameAtFn)(int, const char*, int, const char*);
typedef int (*RenameAt2Fn)(int, const char*, int, const char*, unsigned int);

static int injectRename(int fromDir, const char* from, int toDir, const char* to) {
  ensureRules();
  if (ruleCount == 0) return 0;
  char a[4096], b[4096];
  atPath(fromDir, from, a, sizeof a);
  atPath(toDir, to, b, sizeof b);
  return inject(OP_RENAME, a, b, -1, NULL, 0);
}
int rename(const char* from, const char* to) {
  if (injectRename(AT_FDCWD, from, AT_FDCWD, to)) return -1;
  return REAL(RenameFn, "rename")(from, to);
}
int renameat(int fromDir, const char* from, int toDir, const char* to) {
  if (injectRename(fromDir, from, toDir, to)) return -1;
  return REAL(RenameAtFn, "renameat")(fromDir, from, toDir, to);
}
int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) {
  if (injectRename(fromDir, from, toDir, to)) return -1;
  return REAL(RenameAt2Fn, "renameat2")(fromDir, from, toDir, to, flags);
}
/* A file can also be put in place by a hard link (never replacing what is there). */
typedef int (*LinkFn)(const char*, const char*);
typedef int (*LinkAtFn)(int, const char*, int, const char*, int);
int link(const char* from, const char* to) {
  if (injectRename(AT_FDCWD, from, AT_FDCWD, to)) return -1;
  return REAL(LinkFn, "link")(from, to);
}
int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
  if (injectRename(fromDir, from, toDir, to)) return -1;
  return REAL(LinkAtFn, "linkat")(fromDir, from, toDir, to, flags);
}

/* ---- folders ------------------------------------------------------------------------------- */

typedef DIR* (*OpendirFn)(const char*);
typedef DIR* (*FdopendirFn)(int);
typedef struct dirent* (*ReaddirFn)(DIR*);
typedef struct dirent64* (*Readdir64Fn)(DIR*);

DIR* opendir(const char* path) {
  ensureRules();
  if (ruleCount > 0) {
    char full[4096];
    atPath(AT_FDCWD, path, full, sizeof full);
    if (inject(OP_OPENDIR, full, NULL, -1, NULL, 0)) return NULL;
  }
  return REAL(OpendirFn, "opendir")(path);
}
DIR* fdopendir(int fd) {
  if (injectFd(OP_OPENDIR, fd, NULL, 0)) return NULL;
  return REAL(FdopendirFn, "fdopendir")(fd);
}
struct dirent* readdir(DIR* dir) {
  if (injectFd(OP_READDIR, dirfd(dir), NULL, 0)) return NULL;
  return REAL(ReaddirFn, "readdir")(dir);
}
struct dirent64* readdir64(DIR* dir) {
  if (injectFd(OP_READDIR, dirfd(dir), NULL, 0)) return NULL;
  return REAL(Readdir64Fn, "readdir64")(dir);
}

/* ---- times --------------------------------------------------------------------------------- */

typedef int (*FutimensFn)(int, const struct timespec*);
typedef int (*UtimensatFn)(int, const char*, const struct timespec*, int);
int futimens(int fd, const struct timespec times[2]) {
  if (injectFd(OP_TIMES, fd, NULL, 0)) return -1;
  return REAL(FutimensFn, "futimens")(fd, times);
}
int utimensat(int dirfd, const char* path, const struct timespec times[2], int flags) {
  ensureRules();
  if (ruleCount > 0) {
    char full[4096];
    const char* given; /* glibc marks the path non-null, yet Linux takes NULL for `dirfd` itself */
    memcpy(&given, &path, sizeof given);
    if (given == NULL) {
      fdPath(dirfd, full, sizeof full);
    } else {
      atPath(dirfd, path, full, sizeof full);
    }
    if (inject(OP_TIMES, full, NULL, -1, NULL, 0)) return -1;
  }
  return REAL(UtimensatFn, "utimensat")(dirfd, path, times, flags);
}

/* ---- permission bits ----------------------------------------------------------------------- */

typedef int (*FchmodFn)(int, mode_t);
typedef int (*ChmodFn)(const char*, mode_t);
typedef int (*FchmodatFn)(int, const char*, mode_t, int);
int fchmod(int fd, mode_t mode) {
  if (injectFd(OP_CHMOD, fd, NULL, 0)) return -1;
  return REAL(FchmodFn, "fchmod")(fd, mode);
}
int chmod(const char* path, mode_t mode) {
  ensureRules();
  char full[4096];
  atPath(AT_FDCWD, path, full, sizeof full);
  if (ruleCount > 0 && inject(OP_CHMOD, full, NULL, -1, NULL, 0)) return -1;
  return REAL(ChmodFn, "chmod")(path, mode);
}
int fchmodat(int dirfd, const char* path, mode_t mode, int flags) {
  ensureRules();
  char full[4096];
  atPath(dirfd, path, full, sizeof full);
  if (ruleCount > 0 && inject(OP_CHMOD, full, NULL, -1, NULL, 0)) return -1;
  return REAL(FchmodatFn, "fchmodat")(dirfd, path, mode, flags);
}

// The platform seam: the table every call of the layers (shareio, bbsdata
// and the zarn program) to the kernel goes through, the few services of the
// C library that are Linux's own, and the helpers every caller of the
// table shares (the one loop that resumes an interrupted call, the one
// builder of a lock request, the one reader of the kernel's small files).
// Not installed: the layers of this tree and their tests, benchmarks and
// fuzz targets reach it through the shareio_internal target. A board tool
// replaces the retry pause with setRetryPause (zarn/waits.h) instead.
//
// Production code uses the table as it is; tests replace single entries to
// count pauses instead of sleeping, to inject EIO, ENOSPC, EINTR, EAGAIN or
// short transfers, and to watch which regions are locked. Outside it stay,
// by design: what a signal handler calls (a test's replacement need not be
// safe there) and the signal dispositions; the C and C++ runtime (the heap,
// threads and their locks, stdio, the time of day, the environment, the
// user and group databases); and the terminal, which src/cli drives for
// the programs (it calls neither library). CONTRIBUTING.md says what a port
// to another system would touch.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

namespace zarn {

struct CacheRange;
struct CacheCounts;

struct SystemCalls {
  int (*open)(const char* path, int flags, mode_t mode);
  int (*close)(int fd);
  ssize_t (*pread)(int fd, void* buffer, size_t size, off_t offset);
  ssize_t (*pwrite)(int fd, const void* buffer, size_t size, off_t offset);
  // fcntl for the lock commands only (F_OFD_SETLK, F_OFD_GETLK, and F_SETLK
  // for the lock probe of detectShare).
  int (*fcntlLock)(int fd, int command, struct flock* lock);
  // fcntl for the flags only: the file status flags (F_GETFL, whose third
  // argument is ignored, and F_SETFL), so that an open made with
  // O_NONBLOCK, that a FIFO or a device cannot hold it up, clears the flag
  // once the file is known to be a regular one; and F_GETFD, whether a
  // standard descriptor is open.
  int (*fcntlFlags)(int fd, int command, int flags);
  int (*fstat)(int fd, struct stat* status);
  int (*ftruncate)(int fd, off_t length);
  int (*fsync)(int fd);
  int (*futimens)(int fd, const struct timespec times[2]);
  int (*fchmod)(int fd, mode_t mode);
  int (*rename)(const char* from, const char* to);
  int (*unlink)(const char* path);
  // The look-ups and the owner change of the atomic replace of a file
  // (zarn/atomicfile.h) at its target.
  int (*stat)(const char* path, struct stat* status);
  int (*lstat)(const char* path, struct stat* status);
  ssize_t (*readlink)(const char* path, char* buffer, size_t size);
  int (*access)(const char* path, int mode);
  int (*fchown)(int fd, uid_t owner, gid_t group);
  // The calls of an emulator's sharing protocol beside the data files:
  // flock on a lock directory or a lock file (never on a data file), the
  // making and mode of a lock directory's entries, and reading a
  // directory (getdents64: a lock directory's entries, or /proc when the
  // holder of a lock is looked for).
  int (*flock)(int fd, int operation);
  int (*mkdir)(const char* path, mode_t mode);
  int (*rmdir)(const char* path);
  int (*chmod)(const char* path, mode_t mode);
  ssize_t (*getdents)(int fd, void* buffer, size_t size);
  // Waits the given number of milliseconds. Every retry pause and every
  // whole-second pause of the program goes through here.
  void (*pause)(unsigned milliseconds);

  // --- Paths and descriptors beside the data files ---
  // The current directory (the drive inference, a shown path), a path with
  // its links resolved (a drive's directory, the program's checks of the
  // board's directories), and access(2) by the effective ids (the
  // program's explanation of a report that cannot be written).
  char* (*getcwd)(char* buffer, size_t size);
  char* (*realpath)(const char* path, char* resolved);
  int (*faccessat)(int directory, const char* path, int mode, int flags);
  // A standard descriptor put on /dev/null (openStandardDescriptors).
  int (*dup2)(int from, int to);
  // fcntl for the marks of the atomic replace's temporary files only
  // (F_OFD_SETLK and F_OFD_GETLK on their first byte): apart from
  // fcntlLock, where tests watch, count and refuse the locks on the
  // board's data, so that a mark is never counted among them.
  int (*fcntlMark)(int fd, int command, struct flock* lock);
  // The anonymous file the lock probe of detectShare locks.
  int (*memfdCreate)(const char* name, unsigned flags);
  // The report's write-back hint (SYNC_FILE_RANGE_WRITE).
  int (*syncFileRange)(int fd, off_t offset, off_t length, unsigned flags);
  // How many pages of `range` of the file are in the page cache
  // (cachestat(2), Linux 6.5): -1 with ENOSYS where the kernel, or this
  // build's architecture, does not have it.
  int (*cachestat)(int fd, const struct CacheRange* range, struct CacheCounts* counts,
                   unsigned flags);

  // --- The process ---
  pid_t (*getpid)();
  uid_t (*geteuid)();
  gid_t (*getegid)();
  int (*getgroups)(int size, gid_t list[]);
  // kill with signal 0 only: whether a process is there (ESRCH: it is not).
  int (*kill)(pid_t pid, int signal);
  // The program's change to the board user's rights when started as root,
  // and its check that the change holds.
  int (*setgroups)(size_t size, const gid_t* list);
  int (*setresgid)(gid_t real, gid_t effective, gid_t saved);
  int (*setresuid)(uid_t real, uid_t effective, uid_t saved);
  int (*getresgid)(gid_t* real, gid_t* effective, gid_t* saved);
  int (*getresuid)(uid_t* real, uid_t* effective, uid_t* saved);
  int (*setuid)(uid_t user);
  int (*getrlimit)(int resource, struct rlimit* limit);
  // The processors this process may run on (the scan's thread rule).
  int (*schedGetaffinity)(pid_t pid, size_t size, cpu_set_t* set);
  // The calling thread's signal mask (pthread_sigmask; 0 or the error).
  int (*signalMask)(int how, const sigset_t* set, sigset_t* old);
  // Memory for the scans' window buffers.
  void* (*mmap)(void* address, size_t length, int protection, int flags, int fd, off_t offset);
  int (*munmap)(void* address, size_t length);
  int (*madvise)(void* address, size_t length, int advice);
  // The monotonic clock (the program's elapsed time, the lock files'
  // unique names).
  int (*clockGettime)(clockid_t clock, struct timespec* now);
  // A sleep shorter than any pause, never counted as one: a scan worker's
  // tenth of a millisecond between its tries for a window's lock.
  int (*nanosleep)(const struct timespec* time, struct timespec* left);
};

// cachestat(2)'s range and counts, as the kernel has them.
struct CacheRange {
  std::uint64_t offset, length;
};
struct CacheCounts {
  std::uint64_t cached, dirty, writeback, evicted, recentlyEvicted;
};

// The table in use. Tests may overwrite entries; restore them afterwards
// (defaultSystemCalls() holds the originals).
SystemCalls& systemCalls();
const SystemCalls& defaultSystemCalls();

// Shorthand for systemCalls().pause(milliseconds).
void pauseMilliseconds(unsigned milliseconds);

// The C library's services that are Linux's (glibc's) own: the short name
// of the running program ("zarn"), and the symbolic name of an errno value
// ("EINVAL"; null for a number that names none).
const char* programName();
const char* errorName(int error);

}  // namespace zarn

namespace zarn::detail {

// Calls `call` again for as long as it fails with EINTR, and returns its
// last result: the one place where an interrupted system call is resumed.
// `call` returns a value below 0 on failure with errno set (open, pread,
// pwrite, fcntl, ftruncate, getdents). close is never passed here: on
// Linux its descriptor is gone whatever it returns.
template <typename Call>
auto retryInterrupted(Call call) {
  for (;;) {
    auto result = call();
    if (result >= 0 || errno != EINTR) return result;
  }
}

// A byte-range lock request of `type` (F_RDLCK, F_WRLCK or F_UNLCK) on
// `length` bytes from `start`, counted from the start of the file, with
// l_pid 0 as the open-file-description commands need it (the classic ones
// ignore it). Every request the layers make is built here.
inline struct flock lockRequest(short type, std::int64_t start, std::int64_t length) {
  struct flock request {};
  request.l_type = type;
  request.l_whence = SEEK_SET;
  request.l_start = static_cast<off_t>(start);
  request.l_len = static_cast<off_t>(length);
  request.l_pid = 0;
  return request;
}

// The whole of one of the kernel's small files (/proc/PID/comm, a
// process's fdinfo, /proc/loadavg, a control group's cpu.max ...) read
// through the table into `text`, at most `limit` bytes. False, with what
// was read so far, when the file cannot be opened or read, or is longer.
bool readSmallFile(const std::string& path, std::string& text, std::size_t limit);

}  // namespace zarn::detail

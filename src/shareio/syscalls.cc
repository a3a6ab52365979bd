// The system-call table. Each entry starts as the plain Linux call; the
// wrappers exist only because some of these are variadic, overloaded, or
// not in the C library under their own name.
#include "syscalls_internal.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zarn/waits.h"

namespace zarn {
namespace {

// Gives the layers one replaceable table of function pointers through which they reach the kernel.
// A constant table holds the plain calls, and a writable copy of it is what systemCalls() hands
// out by reference, so an entry overwritten there takes effect on the next call made through it.
// The retry pause can be swapped and put back on its own. The small-file reader at the end goes
// through the same table, so replaced entries govern it too.
int sysOpen(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
// Fills two entries, fcntlLock and fcntlMark, which can therefore be replaced independently
// although both start as the same call.
int sysFcntlLock(int fd, int command, struct flock* lock) { return ::fcntl(fd, command, lock); }
int sysFcntlFlags(int fd, int command, int flags) { return ::fcntl(fd, command, flags); }
ssize_t sysGetdents(int fd, void* buffer, size_t size) { return ::getdents64(fd, buffer, size); }
int sysMemfdCreate(const char* name, unsigned flags) { return ::memfd_create(name, flags); }
int sysSyncFileRange(int fd, off_t offset, off_t length, unsigned flags) {
  return ::sync_file_range(fd, offset, length, flags);
}
int sysKill(pid_t pid, int signal) { return ::kill(pid, signal); }
int sysSchedGetaffinity(pid_t pid, size_t size, cpu_set_t* set) {
  return ::sched_getaffinity(pid, size, set);
}
// With GNU extensions on, glibc declares the resource parameter as an enumeration in C++, and an
// int does not convert to that without the cast.
int sysGetrlimit(int resource, struct rlimit* limit) {
  return ::getrlimit(static_cast<__rlimit_resource_t>(resource), limit);
}

// By the call's number on x86-64 (the C library's headers may not have it
// yet); where the kernel is older, ENOSYS, as on any other architecture.
int sysCachestat(int fd, const CacheRange* range, CacheCounts* counts, unsigned flags) {
#if defined(__x86_64__)
  constexpr long kCachestat = 451;
  return static_cast<int>(::syscall(kCachestat, fd, range, counts, flags));
#else
  static_cast<void>(fd);
  static_cast<void>(range);
  static_cast<void>(counts);
  static_cast<void>(flags);
  errno = ENOSYS;
  return -1;
#endif
}

// Splits the time because nanosleep rejects a tv_nsec of a full second or more: 2500 ms become 2 s
// and 500,000,000 ns.
void sysPause(unsigned milliseconds) {
  struct timespec left;
  left.tv_sec = milliseconds / 1000;
  left.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  // An interrupted nanosleep writes the unslept time back into `left`, so the next round sleeps
  // only the remainder. Any other error ends the wait.
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// Designated initializers must follow the order in which SystemCalls declares its members, so a
// new entry goes at the same place in both.
const SystemCalls kDefaults = {
    .open = sysOpen,
    .close = ::close,
    .pread = ::pread,
    .pwrite = ::pwrite,
    .fcntlLock = sysFcntlLock,
    .fcntlFlags = sysFcntlFlags,
    .fstat = ::fstat,
    .ftruncate = ::ftruncate,
    .fsync = ::fsync,
    .futimens = ::futimens,
    .fchmod = ::fchmod,
    .rename = ::rename,
    .unlink = ::unlink,
    .stat = ::stat,
    .lstat = ::lstat,
    .readlink = ::readlink,
    .access = ::access,
    .fchown = ::fchown,
    .flock = ::flock,
    .mkdir = ::mkdir,
    .rmdir = ::rmdir,
    .chmod = ::chmod,
    .getdents = sysGetdents,
    .pause = sysPause,
    .getcwd = ::getcwd,
    .realpath = ::realpath,
    .faccessat = ::faccessat,
    .dup2 = ::dup2,
    .fcntlMark = sysFcntlLock,
    .memfdCreate = sysMemfdCreate,
    .syncFileRange = sysSyncFileRange,
    .cachestat = sysCachestat,
    .getpid = ::getpid,
    .geteuid = ::geteuid,
    .getegid = ::getegid,
    .getgroups = ::getgroups,
    .kill = sysKill,
    .setgroups = ::setgroups,
    .setresgid = ::setresgid,
    .setresuid = ::setresuid,
    .getresgid = ::getresgid,
    .getresuid = ::getresuid,
    .setuid = ::setuid,
    .getrlimit = sysGetrlimit,
    .schedGetaffinity = sysSchedGetaffinity,
    .signalMask = ::pthread_sigmask,
    .mmap = ::mmap,
    .munmap = ::munmap,
    .madvise = ::madvise,
    .clockGettime = ::clock_gettime,
    .nanosleep = ::nanosleep,
};

SystemCalls live = kDefaults;

}  // namespace

SystemCalls& systemCalls() { return live; }

// Returns the pause that was in force, so a caller can restore it later; null brings back the
// default one.
RetryPause setRetryPause(RetryPause pause) {
  const RetryPause before = live.pause;
  live.pause = pause != nullptr ? pause : kDefaults.pause;
  return before;
}

const SystemCalls& defaultSystemCalls() { return kDefaults; }
void pauseMilliseconds(unsigned milliseconds) { live.pause(milliseconds); }

const char* programName() { return program_invocation_short_name; }
const char* errorName(int error) { return ::strerrorname_np(error); }

namespace detail {

// Reads until pread returns 0 and does not ask for the size first, since files under /proc usually
// report a size of 0.
bool readSmallFile(const std::string& path, std::string& text, std::size_t limit) {
  text.clear();
  const SystemCalls& calls = systemCalls();
  const int descriptor = retryInterrupted(
      [&] { return calls.open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY, 0); });
  if (descriptor < 0) return false;
  char chunk[4096];
  bool ok = true;
  for (;;) {
    const ssize_t n = retryInterrupted([&] {
      // The bytes gathered so far double as the file offset, so a short read simply continues
      // where it stopped.
      return calls.pread(descriptor, chunk, sizeof chunk, static_cast<off_t>(text.size()));
    });
    if (n < 0) ok = false;
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
    // The comparison is strict: with a limit of 100, a file of exactly 100 bytes succeeds and one
    // of 101 fails.
    if (text.size() > limit) {
      ok = false;
      break;
    }
  }
  calls.close(descriptor);
  return ok;
}

}  // namespace detail
}  // namespace zarn

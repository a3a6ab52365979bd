// The system-call table. Each entry starts as the plain POSIX call; the
// wrappers exist only because some of these are variadic or overloaded.
#include "syscalls_internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "zarn/waits.h"

namespace zarn {
namespace {

int sysOpen(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int sysFcntlLock(int fd, int command, struct flock* lock) { return ::fcntl(fd, command, lock); }
int sysFcntlFlags(int fd, int command, int flags) { return ::fcntl(fd, command, flags); }
ssize_t sysGetdents(int fd, void* buffer, size_t size) { return ::getdents64(fd, buffer, size); }

void sysPause(unsigned milliseconds) {
  struct timespec left;
  left.tv_sec = milliseconds / 1000;
  left.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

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
};

SystemCalls live = kDefaults;

}  // namespace

SystemCalls& systemCalls() { return live; }

RetryPause setRetryPause(RetryPause pause) {
  const RetryPause before = live.pause;
  live.pause = pause != nullptr ? pause : kDefaults.pause;
  return before;
}
const SystemCalls& defaultSystemCalls() { return kDefaults; }
void pauseMilliseconds(unsigned milliseconds) { live.pause(milliseconds); }

}  // namespace zarn

// The platform seam: the table every call of the layers to the kernel goes
// through, and its helpers (the one loop that resumes an interrupted call,
// the one builder of a lock request). Not installed: the layers of this
// tree and their tests, benchmarks and fuzz targets reach it through the
// shareio_internal target. A board tool replaces the retry pause with
// setRetryPause (zarn/waits.h) instead.
//
// Production code uses the table as it is; tests replace single entries to
// count pauses instead of sleeping, to inject EIO, ENOSPC, EINTR, EAGAIN or
// short transfers, and to watch which regions are locked.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace zarn {

struct SystemCalls {
  int (*open)(const char* path, int flags, mode_t mode);
  int (*close)(int fd);
  ssize_t (*pread)(int fd, void* buffer, size_t size, off_t offset);
  ssize_t (*pwrite)(int fd, const void* buffer, size_t size, off_t offset);
  // fcntl for the lock commands only (F_OFD_SETLK, F_OFD_GETLK, and F_SETLK
  // for the lock probe of detectShare).
  int (*fcntlLock)(int fd, int command, struct flock* lock);
  // fcntl for the file status flags only (F_GETFL, whose third argument is
  // ignored, and F_SETFL): an open made with O_NONBLOCK, so that a FIFO or a
  // device cannot hold it up, clears the flag once the file is known to be
  // a regular one.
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
};

// The table in use. Tests may overwrite entries; restore them afterwards
// (defaultSystemCalls() holds the originals).
SystemCalls& systemCalls();
const SystemCalls& defaultSystemCalls();

// Shorthand for systemCalls().pause(milliseconds).
void pauseMilliseconds(unsigned milliseconds);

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

}  // namespace zarn::detail

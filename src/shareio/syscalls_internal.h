// The platform seam's helpers for the layers that call the kernel: the one
// loop that resumes an interrupted call, and the one builder of a lock
// request. Not installed.
#pragma once

#include <fcntl.h>

#include <cerrno>
#include <cstdint>

#include "zarn/syscalls.h"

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

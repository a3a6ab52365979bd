// A fault plan laid over the system-call seam: the N-th call of the kinds a
// fault applies to fails (once, or from then on), the way the kernel fails
// it, and everything else goes through to the real call.
//
// The faults, and the calls each one hits:
//   eio            open, close, pread, pwrite, fstat, ftruncate, fsync,
//                  futimens, fchmod, rename, unlink, stat, fchown
//   eacces         stat (a directory on the way that may not be searched)
//   eperm          fchown (root in a user namespace, a group the user is
//                  not in)
//   einval         fchown (an owner the user namespace does not map)
//   enospc         pwrite, ftruncate, fsync
//   eintr          open, pread, pwrite and every fcntl lock request; "from
//                  then on" interrupts every other call, since a call that is
//                  always interrupted would never end in any program
//   eagain         fcntl requests that take a lock (F_OFD_SETLK other than an
//                  unlock): another holder has the bytes
//   shortTransfer  pread and pwrite of 2 bytes or more move half of them
//
// A failed close still closes the descriptor (Linux does), so a close
// failure that the code ignores leaks nothing. A failed pwrite writes
// nothing: short writes are the shortTransfer fault.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "syscalls_internal.h"

namespace zarn::test {

enum class Fault { eio, eacces, eperm, einval, enospc, eintr, eagain, shortTransfer };

inline const char* faultName(Fault fault) {
  switch (fault) {
    case Fault::eio:
      return "EIO";
    case Fault::eacces:
      return "EACCES";
    case Fault::eperm:
      return "EPERM";
    case Fault::einval:
      return "EINVAL";
    case Fault::enospc:
      return "ENOSPC";
    case Fault::eintr:
      return "EINTR";
    case Fault::eagain:
      return "EAGAIN";
    case Fault::shortTransfer:
      return "short";
  }
  return "?";
}

// The calls, as bits of FaultSeam::injectedCalls().
enum Call : unsigned {
  kOpen = 1u << 0,
  kClose = 1u << 1,
  kPread = 1u << 2,
  kPwrite = 1u << 3,
  kLock = 1u << 4,
  kFstat = 1u << 5,
  kFtruncate = 1u << 6,
  kFsync = 1u << 7,
  kFutimens = 1u << 8,
  kFchmod = 1u << 9,
  kRename = 1u << 10,
  kUnlink = 1u << 11,
  kStat = 1u << 12,
  kFchown = 1u << 13,
};

inline unsigned callsHitBy(Fault fault) {
  switch (fault) {
    case Fault::eio:
      return kOpen | kClose | kPread | kPwrite | kFstat | kFtruncate | kFsync | kFutimens |
             kFchmod | kRename | kUnlink | kStat | kFchown;
    case Fault::eacces:
      return kStat;
    case Fault::eperm:
    case Fault::einval:
      return kFchown;
    case Fault::enospc:
      return kPwrite | kFtruncate | kFsync;
    case Fault::eintr:
      return kOpen | kPread | kPwrite | kLock;
    case Fault::eagain:
      return kLock;
    case Fault::shortTransfer:
      return kPread | kPwrite;
  }
  return 0;
}

struct FaultPlan {
  Fault fault = Fault::eio;
  long failAt = 0;          // the counted call that fails first, from 1; 0 for none
  bool persistent = false;  // every later counted call fails too
};

inline std::string describe(const FaultPlan& plan) {
  return std::string(faultName(plan.fault)) + (plan.persistent ? " from call " : " at call ") +
         std::to_string(plan.failAt);
}

namespace faultDetail {

struct SeamState {
  FaultPlan plan;
  long counted = 0;
  long injected = 0;
  unsigned injectedCalls = 0;
};

inline SeamState& seamState() {
  static SeamState state;
  return state;
}

inline int errorFor(Fault fault) {
  switch (fault) {
    case Fault::eio:
      return EIO;
    case Fault::eacces:
      return EACCES;
    case Fault::eperm:
      return EPERM;
    case Fault::einval:
      return EINVAL;
    case Fault::enospc:
      return ENOSPC;
    case Fault::eintr:
      return EINTR;
    case Fault::eagain:
      return EAGAIN;
    case Fault::shortTransfer:
      return 0;
  }
  return EIO;
}

// Counts a call of kind `call` and tells whether this one fails.
inline bool fails(Call call) {
  SeamState& s = seamState();
  if ((callsHitBy(s.plan.fault) & call) == 0 || s.plan.failAt <= 0) return false;
  const long n = ++s.counted;
  bool hit;
  if (!s.plan.persistent) {
    hit = n == s.plan.failAt;
  } else if (s.plan.fault == Fault::eintr) {
    hit = n >= s.plan.failAt && (n - s.plan.failAt) % 2 == 0;
  } else {
    hit = n >= s.plan.failAt;
  }
  if (hit) {
    ++s.injected;
    s.injectedCalls |= call;
  }
  return hit;
}

inline int failWith() {
  errno = errorFor(seamState().plan.fault);
  return -1;
}

inline const SystemCalls& real() { return defaultSystemCalls(); }

inline int faultyOpen(const char* path, int flags, mode_t mode) {
  if (fails(kOpen)) return failWith();
  return real().open(path, flags, mode);
}
inline int faultyClose(int fd) {
  if (fails(kClose)) {
    real().close(fd);
    return failWith();
  }
  return real().close(fd);
}
inline ssize_t faultyPread(int fd, void* buffer, size_t size, off_t offset) {
  if (fails(kPread)) {
    if (seamState().plan.fault != Fault::shortTransfer) return failWith();
    if (size >= 2) size /= 2;
  }
  return real().pread(fd, buffer, size, offset);
}
inline ssize_t faultyPwrite(int fd, const void* buffer, size_t size, off_t offset) {
  if (fails(kPwrite)) {
    if (seamState().plan.fault != Fault::shortTransfer) return failWith();
    if (size >= 2) size /= 2;
  }
  return real().pwrite(fd, buffer, size, offset);
}
inline int faultyFcntlLock(int fd, int command, struct flock* lock) {
  const bool takes = command == F_OFD_SETLK && lock->l_type != F_UNLCK;
  const Fault fault = seamState().plan.fault;
  if ((fault == Fault::eintr || (fault == Fault::eagain && takes)) && fails(kLock)) {
    return failWith();
  }
  return real().fcntlLock(fd, command, lock);
}
inline int faultyFstat(int fd, struct stat* status) {
  if (fails(kFstat)) return failWith();
  return real().fstat(fd, status);
}
inline int faultyFtruncate(int fd, off_t length) {
  if (fails(kFtruncate)) return failWith();
  return real().ftruncate(fd, length);
}
inline int faultyFsync(int fd) {
  if (fails(kFsync)) return failWith();
  return real().fsync(fd);
}
inline int faultyFutimens(int fd, const struct timespec times[2]) {
  if (fails(kFutimens)) return failWith();
  return real().futimens(fd, times);
}
inline int faultyFchmod(int fd, mode_t mode) {
  if (fails(kFchmod)) return failWith();
  return real().fchmod(fd, mode);
}
inline int faultyRename(const char* from, const char* to) {
  if (fails(kRename)) return failWith();
  return real().rename(from, to);
}
inline int faultyUnlink(const char* path) {
  if (fails(kUnlink)) return failWith();
  return real().unlink(path);
}
inline int faultyStat(const char* path, struct stat* status) {
  if (fails(kStat)) return failWith();
  return real().stat(path, status);
}
inline int faultyFchown(int fd, uid_t owner, gid_t group) {
  if (fails(kFchown)) return failWith();
  return real().fchown(fd, owner, group);
}

}  // namespace faultDetail

// Lays the plan over systemCalls() for its lifetime; the pause entry is left
// as it is (a PauseCounter owns it).
class FaultSeam {
 public:
  explicit FaultSeam(const FaultPlan& plan) : saved_(systemCalls()) {
    faultDetail::seamState() = faultDetail::SeamState{};
    faultDetail::seamState().plan = plan;
    SystemCalls& calls = systemCalls();
    calls.open = faultDetail::faultyOpen;
    calls.close = faultDetail::faultyClose;
    calls.pread = faultDetail::faultyPread;
    calls.pwrite = faultDetail::faultyPwrite;
    calls.fcntlLock = faultDetail::faultyFcntlLock;
    calls.fstat = faultDetail::faultyFstat;
    calls.ftruncate = faultDetail::faultyFtruncate;
    calls.fsync = faultDetail::faultyFsync;
    calls.futimens = faultDetail::faultyFutimens;
    calls.fchmod = faultDetail::faultyFchmod;
    calls.rename = faultDetail::faultyRename;
    calls.unlink = faultDetail::faultyUnlink;
    calls.stat = faultDetail::faultyStat;
    calls.fchown = faultDetail::faultyFchown;
  }
  ~FaultSeam() { lift(); }
  FaultSeam(const FaultSeam&) = delete;
  FaultSeam& operator=(const FaultSeam&) = delete;

  // Puts the real calls back (keeping the pause as it is now), so that the
  // checks after a run see the files as they are.
  void lift() {
    if (lifted_) return;
    auto pause = systemCalls().pause;
    systemCalls() = saved_;
    systemCalls().pause = pause;
    lifted_ = true;
  }

  static long counted() { return faultDetail::seamState().counted; }
  static long injected() { return faultDetail::seamState().injected; }
  static unsigned injectedCalls() { return faultDetail::seamState().injectedCalls; }

 private:
  SystemCalls saved_;
  bool lifted_ = false;
};

}  // namespace zarn::test

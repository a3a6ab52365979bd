// A spy on the lock entry of the system-call table: it records every lock
// request as made, refuses the ones a test names (as a node's lock or a file
// system without locks would), and lets a test act on a request once the
// kernel has answered it. (The child that holds a real lock on part of a
// file, holdRegion, is in testutil.h.)
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "syscalls_internal.h"
#include "testutil.h"
#include "zarn/shareio.h"

namespace zarn::test {

// One request through the lock entry, whether the kernel granted it or not.
// `command` is F_OFD_SETLK unless said otherwise: F_OFD_GETLK for a query,
// F_SETLK for the classic lock of the lock probe.
struct LockCall {
  int descriptor;
  short type;  // F_RDLCK, F_WRLCK or F_UNLCK
  std::int64_t start;
  std::int64_t length;
  int command = F_OFD_SETLK;
  bool operator==(const LockCall&) const = default;
};

inline LockCall locked(short type, std::int64_t start, std::int64_t length) {
  return {0, type, start, length};
}

// The requests a LockSpy refuses: F_OFD_SETLK lock requests (never an
// unlock) that match every condition given, and the F_OFD_GETLK queries
// too when `queries` is set.
struct SpyRefusal {
  int error = EAGAIN;          // the errno of a refused request
  int times = -1;              // how many to refuse; -1: every one
  std::int64_t start = -1;     // only a request from this offset; -1: any
  const char* file = nullptr;  // only on a descriptor of a file of this name
  bool records = true;         // requests on the file's bytes
  bool marks = true;           // requests on the sharing marks above 4 GiB
  bool queries = false;        // a file system that refuses locks refuses these too
};

// Installs itself in the system-call table for its lifetime and restores
// the table after. Safe for the scan's worker threads; one spy at a time
// (a second one stands in for the first until it goes).
class LockSpy {
 public:
  // Runs after every call, outside the spy's own lock, with the request (a
  // query's answer in it), the kernel's result and its errno kept.
  using Hook = std::function<void(int descriptor, int command, struct flock& lock, int result)>;

  LockSpy() : outer_(active()) {
    calls_.reserve(1024);  // so that recording allocates nothing in most tests
    active() = this;
    systemCalls().fcntlLock = spyFcntlLock;
  }
  explicit LockSpy(const SpyRefusal& refusal) : LockSpy() { refuse(refusal); }
  ~LockSpy() { active() = outer_; }
  LockSpy(const LockSpy&) = delete;
  LockSpy& operator=(const LockSpy&) = delete;

  // From now on, in place of any refusal before.
  void refuse(const SpyRefusal& refusal) {
    const std::lock_guard<std::mutex> hold(mutex_);
    refusal_ = refusal;
    refusing_ = true;
  }
  void refuseNothing() {
    const std::lock_guard<std::mutex> hold(mutex_);
    refusing_ = false;
  }
  // Requests refused so far.
  int refused() const {
    const std::lock_guard<std::mutex> hold(mutex_);
    return refused_;
  }
  void afterEach(Hook hook) { hook_ = std::move(hook); }

  // The F_OFD_SETLK requests on file bytes (the sharing marks left out),
  // locks and unlocks, in order.
  std::vector<LockCall> calls() const {
    std::vector<LockCall> out;
    for (const LockCall& call : allCalls()) {
      if (call.command == F_OFD_SETLK && call.start < kDenyWriteSentinel) out.push_back(call);
    }
    return out;
  }
  // The same without the descriptors, to compare with locked(...).
  std::vector<LockCall> regions() const {
    std::vector<LockCall> out = calls();
    for (LockCall& call : out) call.descriptor = 0;
    return out;
  }
  // regions() without the unlocks.
  std::vector<LockCall> locks() const {
    std::vector<LockCall> out;
    for (const LockCall& call : regions()) {
      if (call.type != F_UNLCK) out.push_back(call);
    }
    return out;
  }
  // Every call: queries, sharing marks and classic locks too.
  std::vector<LockCall> allCalls() const {
    const std::lock_guard<std::mutex> hold(mutex_);
    return calls_;
  }
  void clear() {
    const std::lock_guard<std::mutex> hold(mutex_);
    calls_.clear();
  }

 private:
  static LockSpy*& active() {
    static LockSpy* spy = nullptr;
    return spy;
  }

  // Whether the descriptor is open on a file of the name (its path from
  // /proc ends in "/" + name).
  static bool onFile(int descriptor, const char* name) {
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", descriptor);
    const ssize_t length = ::readlink(link, target, sizeof target - 1);
    if (length <= 0) return false;
    const std::string path(target, static_cast<std::size_t>(length));
    return path.ends_with(std::string("/") + name);
  }

  // Called with mutex_ held.
  bool refuses(int descriptor, int command, const struct flock& lock) {
    if (!refusing_ || refusal_.times == 0) return false;
    if (command != F_OFD_SETLK && !(command == F_OFD_GETLK && refusal_.queries)) return false;
    if (lock.l_type == F_UNLCK) return false;
    const bool mark = lock.l_start >= kDenyWriteSentinel;
    if (!(mark ? refusal_.marks : refusal_.records)) return false;
    if (refusal_.start >= 0 && lock.l_start != refusal_.start) return false;
    if (refusal_.file != nullptr && !onFile(descriptor, refusal_.file)) return false;
    if (refusal_.times > 0) --refusal_.times;
    ++refused_;
    return true;
  }

  static int spyFcntlLock(int descriptor, int command, struct flock* lock) {
    LockSpy& spy = *active();
    int refusedWith = 0;
    {
      const std::lock_guard<std::mutex> hold(spy.mutex_);
      spy.calls_.push_back({descriptor, lock->l_type, lock->l_start, lock->l_len, command});
      if (spy.refuses(descriptor, command, *lock)) refusedWith = spy.refusal_.error;
    }
    int result = -1;
    if (refusedWith != 0) {
      errno = refusedWith;
    } else {
      result = defaultSystemCalls().fcntlLock(descriptor, command, lock);
    }
    if (spy.hook_) {
      const int error = errno;
      spy.hook_(descriptor, command, *lock, result);
      errno = error;
    }
    return result;
  }

  ScopedSystemCalls restore_;
  LockSpy* outer_;
  mutable std::mutex mutex_;
  std::vector<LockCall> calls_;
  SpyRefusal refusal_;
  bool refusing_ = false;
  int refused_ = 0;
  Hook hook_;
};

}  // namespace zarn::test

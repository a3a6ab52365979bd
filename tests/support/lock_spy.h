// Fixtures shared by the stream, reader and copy tests: a spy on the lock
// calls below the sharing marks. (The child that holds a lock on part of a
// file, holdRegion, is in testutil.h.)
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "testutil.h"
#include "zarn/shareio.h"
#include "zarn/syscalls.h"

namespace zarn::test {

// One F_OFD_SETLK request on file bytes (the sharing marks above 4 GiB are
// left out), as made, whether the kernel granted it or not.
struct LockCall {
  int descriptor;
  short type;  // F_RDLCK, F_WRLCK or F_UNLCK
  std::int64_t start;
  std::int64_t length;
  bool operator==(const LockCall&) const = default;
};

inline std::vector<LockCall>& lockCalls() {
  static std::vector<LockCall> calls;
  return calls;
}

inline int spyFcntlLock(int descriptor, int command, struct flock* lock) {
  if (command == F_OFD_SETLK && lock->l_start < kDenyWriteSentinel) {
    lockCalls().push_back({descriptor, lock->l_type, lock->l_start, lock->l_len});
  }
  return defaultSystemCalls().fcntlLock(descriptor, command, lock);
}

// Records the lock requests for its lifetime (and restores the table).
class LockSpy {
 public:
  LockSpy() {
    lockCalls().clear();
    systemCalls().fcntlLock = spyFcntlLock;
  }
  const std::vector<LockCall>& calls() const { return lockCalls(); }
  // Only the requests that lock or unlock, with their type and region.
  std::vector<LockCall> regions() const {
    std::vector<LockCall> out = lockCalls();
    for (LockCall& call : out) call.descriptor = 0;
    return out;
  }

 private:
  ScopedSystemCalls restore_;
};

inline LockCall locked(short type, std::int64_t start, std::int64_t length) {
  return {0, type, start, length};
}

}  // namespace zarn::test

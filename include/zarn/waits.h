// Waits: what the retry loops of the shared-file access layer and of the
// data set above it tell an observer before each of their pauses. Part of
// zarn/shareio.h.
#pragma once

#include <cstdint>

namespace zarn {

// openShared and RegionLock's retry rule, and the data set's record
// operations above them, tell a process-wide wait observer what they are
// waiting for, before each of their pauses. There is no observer by default
// and nothing here ever prints: a program that wants to show its waits
// installs one. The observer runs on the thread that waits, inside the retry
// loop; it must not call back into the layer that is waiting.

// What the operation above the retry loops is doing, set for the calling
// thread while it runs (the data set sets one for every record operation),
// so that an observer can name the wait: "USERS.SUP record 5000, attempt 1
// of 10".
struct WaitContext {
  char name[16] = {};            // the file's board name, "USERS.SUP"
  std::int64_t firstRecord = 0;  // the operation's first record (from 1); 0: none
  std::int64_t records = 0;      // records it moves
  std::int64_t recordSize = 0;   // bytes per record
  std::int64_t firstOffset = 0;  // file offset of firstRecord
  int attempt = 0;               // the attempt in progress, from 1
  int attempts = 0;              // the bound on attempts
  // Why the last attempt failed: its errno (EAGAIN or EACCES: the lock was
  // not had), or endOfFile when the file gave fewer bytes than asked.
  int lastError = 0;
  bool endOfFile = false;
  // Set by the retry loops when they paused while this context was current.
  bool waited = false;
};

enum class WaitKind {
  open,      // openShared: a try failed and the pause before the next follows
  lock,      // a lock taken with the retry rule: the same for a lock
  attempt,   // an operation's attempt failed; the pause before the next follows
  finished,  // a wait is over: the operation that waited has completed
};

// What another open of a file holds that refuses an open (a sharing
// violation), as far as it can be seen.
enum class SharingHold : std::uint8_t {
  unknown,        // a conflicting sharing mode, which one not seen
  denyWrite,      // deny-write: refuses an open with write access
  denyRead,       // deny-read: refuses an open for reading
  denyAll,        // deny-all: refuses every other open
  denyReadOrAll,  // deny-read or deny-all: DOSBox-X marks the two alike
  writer,         // open with write access: refuses a deny-write open
  compatibility,  // dosemu2's compatibility mode with a writer: refuses a
                  // reading open in a sharing mode
};

struct WaitEvent {
  WaitKind kind = WaitKind::open;
  const char* path = "";    // open: the path as given; lock: the stream's host path
  std::int64_t offset = 0;  // lock: the region
  std::uint64_t length = 0;
  // lock: the first conflicting lock found on the region (F_OFD_GETLK):
  // its offset (-1: none found) and its holder's pid: a classic lock's
  // from the kernel, an open-file-description lock's (conflictOfd) from
  // /proc/PID/fdinfo, which shows another user's descriptors only to root;
  // 0 when the holder cannot be seen.
  // open, a sharing violation: the holder of what refused the open, as far
  // as it was seen (the same rules; a dosemu2 node's from its lock file).
  std::int64_t conflictOffset = -1;
  int conflictPid = 0;
  bool conflictOfd = false;
  SharingHold sharingHold = SharingHold::unknown;  // open: what refused it
  int error = 0;                                   // the failed try's errno
  int tryNumber = 0;                     // open, lock: the try that failed; attempt: the attempt
  int tries = 0;                         // the bound on them
  unsigned pauseMilliseconds = 0;        // the pause about to be made
  bool succeeded = false;                // finished: whether the operation succeeded
  const WaitContext* context = nullptr;  // the calling thread's context, or null
};

using WaitObserver = void (*)(const WaitEvent& event);

// Installs `observer` (null: none) for the whole process and returns the one
// it replaces.
WaitObserver setWaitObserver(WaitObserver observer);

// The calling thread's wait context: the one the operation running on it
// set (the data set sets one for every record operation), or null. An
// observer is given the same one in WaitEvent::context.
WaitContext* currentWaitContext();

// The pause of every retry rule: the 1000 ms between two tries of an open
// or a lock (kRetryPauseMilliseconds) and before each attempt of a record
// operation after the first. By default it sleeps, resumed after a signal
// until the whole time has passed.
using RetryPause = void (*)(unsigned milliseconds);

// Puts `pause` in place of the library's own for every later retry pause of
// the process (null: the library's own again), and returns the one it
// replaces. For a tool's tests, which count the retries instead of waiting
// them out (a pause that returns at once), and for a tool that does
// something of its own while it waits. The waits are told to the observer
// as before, with the same pauseMilliseconds. Set it before any thread
// may pause, not while one does.
RetryPause setRetryPause(RetryPause pause);

}  // namespace zarn

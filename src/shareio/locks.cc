// Byte-range locks, the sharing-service check, the retried open and the
// locked record transfers.
//
// POSIX lock pitfalls, and why every lock here is an open-file-description
// (OFD) lock taken with F_OFD_SETLK:
//
//  * Classic fcntl locks (F_SETLK) belong to the process. Closing ANY
//    descriptor of a file drops ALL of the process's classic locks on it, so
//    opening and closing a second stream of a data file (counting records,
//    a copy) would silently drop the lock a first stream holds. And classic
//    locks never conflict within one process, so two streams of ours could
//    not exclude each other. OFD locks belong to the open file description
//    and have neither fault.
//  * OFD locks and classic locks of other processes do conflict with each
//    other, so a DOS emulator that maps the nodes' locks onto classic fcntl
//    locks and ZARN exclude each other.
//  * An OFD lock is shared by every descriptor of the same open file
//    description: dup'ed descriptors, and descriptors a forked child
//    inherits. Such a child holds our locks and sharing marks until it closes
//    its copy; every descriptor is O_CLOEXEC so at least exec drops them.
//  * A length of 0 means "to the end of the file, however far it grows", so
//    a region of length 0 is never passed to the kernel.
//  * l_pid must be 0 for the OFD commands or the kernel refuses them.
//  * F_OFD_SETLKW (the waiting form) is never used: the waiting is our own
//    60 attempts with their pauses, so a stuck holder costs a minute, not a
//    hang. flock is never used on a data file: emulators hold flock around
//    their own checks and would stall.
//  * A write lock needs a descriptor open for writing and a read lock one
//    open for reading: read-only streams lock with F_RDLCK, which still
//    conflicts with every write lock of another holder.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <string>

#include "holders_internal.h"
#include "locks_internal.h"
#include "stream_internal.h"
#include "syscalls_internal.h"
#include "waits_internal.h"
#include "zarn/shareio.h"

namespace zarn {

std::int16_t shareInstalled = kShareNotDetected;

namespace {

// Whether shareInstalled holds a detected (or a caller's) value, so that
// locksInUse may read it without the mutex: it is written before this flag
// is set, and read only after the flag was seen set. The mutex makes the
// first callers on several threads wait for one detection.
std::atomic<bool> shareKnown{false};
std::mutex shareDetection;

constexpr std::int64_t kMaxOffset = std::numeric_limits<off_t>::max();

// A region the kernel can be asked about: offset not negative, length not 0,
// offset + length - 1 within off_t, and no byte of it on the sharing marks
// (kDenyWriteSentinel .. kWriterSentinel). A record lock over a mark would
// turn the stream's own mark into a record lock, and its unlock would then
// take the mark away while the stream is still open.
bool validRegion(std::int64_t offset, std::uint64_t length) {
  if (offset < 0 || length == 0 || length > static_cast<std::uint64_t>(kMaxOffset - offset) + 1) {
    return false;
  }
  const std::uint64_t last = static_cast<std::uint64_t>(offset) + (length - 1);
  return offset > kWriterSentinel || last < static_cast<std::uint64_t>(kDenyWriteSentinel);
}

short lockTypeFor(const Stream* stream) {
  return static_cast<short>(stream->writable ? F_WRLCK : F_RDLCK);
}

// A private file to try a lock on, on the host's temporary directory: an
// unnamed O_TMPFILE where the file system has it, else a named file removed
// at once. Used only where an anonymous memory file cannot be had.
int openProbeFile() {
  std::string directories[2];
  const char* tmp = std::getenv("TMPDIR");
  directories[0] = tmp && *tmp ? tmp : "/tmp";
  directories[1] = "/tmp";
  for (const std::string& directory : directories) {
    int descriptor = systemCalls().open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (descriptor >= 0) return descriptor;
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = directories[0] + "/.zarn-share-" + std::to_string(systemCalls().getpid()) +
                       "-" + std::to_string(attempt);
    int descriptor = systemCalls().open(name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    if (descriptor >= 0) {
      systemCalls().unlink(name.c_str());
      return descriptor;
    }
    if (errno != EEXIST) break;
  }
  return -1;
}

// Whether a classic process-owned lock can be had on the probe file (and
// is given back at once): tells a kernel that lacks open-file-description
// locks from a file system that refuses locks altogether.
bool classicLockWorks(int descriptor) {
  struct flock lock = detail::lockRequest(F_WRLCK, 0, 1);
  if (systemCalls().fcntlLock(descriptor, F_SETLK, &lock) != 0) return false;
  lock.l_type = F_UNLCK;
  systemCalls().fcntlLock(descriptor, F_SETLK, &lock);
  return true;
}

WaitObserver waitObserver = nullptr;
thread_local WaitContext* threadWaitContext = nullptr;

// The first lock of another holder that conflicts with ours on the region,
// into the event: its start and its holder's pid, the kernel's for a
// classic lock; an open-file-description lock reports -1, and its holder
// is looked for in /proc (0 when it cannot be seen).
void findConflict(const Stream* stream, std::int64_t offset, std::uint64_t length,
                  WaitEvent& event) {
  if (length == 0) return;
  struct flock lock =
      detail::lockRequest(lockTypeFor(stream), offset, static_cast<std::int64_t>(length));
  if (systemCalls().fcntlLock(stream->descriptor, F_OFD_GETLK, &lock) != 0) return;
  if (lock.l_type == F_UNLCK) return;
  event.conflictOffset = lock.l_start > offset ? lock.l_start : offset;
  event.conflictPid = lock.l_pid > 0 ? static_cast<int>(lock.l_pid) : 0;
  event.conflictOfd = lock.l_pid < 0;
  if (event.conflictOfd) {
    event.conflictPid =
        detail::ofdLockHolder(stream->descriptor, lock.l_start, lock.l_len, lock.l_type);
  }
}

// The pause after failed try `attempt` of an open or a lock (the retry
// rule), told to the wait observer first with the try's error.
void pauseAfterTry(WaitEvent& event, int attempt, int error) {
  event.error = error;
  event.tryNumber = attempt;
  event.tries = kRetryAttempts;
  event.pauseMilliseconds = kRetryPauseMilliseconds;
  notifyWait(event);
  pauseMilliseconds(kRetryPauseMilliseconds);
}

// The edge between the layer's inner convention (0 or an errno value) and
// its public one: true, or false with errno set.
bool succeeded(int error) {
  if (error == 0) return true;
  errno = error;
  return false;
}

// One non-waiting attempt to lock the region: 0 or the errno of the failure.
// A length of 0 succeeds without a kernel call.
int tryLock(Stream* stream, std::int64_t offset, std::uint64_t length) {
  if (!stream) return EBADF;
  if (length == 0) return 0;
  if (!validRegion(offset, length)) return EINVAL;
  const int error = detail::setRegionLock(stream->descriptor, lockTypeFor(stream), offset,
                                          static_cast<std::int64_t>(length));
  return error == 0 ? 0 : detail::lockFailure(error);
}

int unlock(Stream* stream, std::int64_t offset, std::uint64_t length) {
  if (!stream || length == 0 || !validRegion(offset, length)) return 0;
  return detail::setRegionLock(stream->descriptor, F_UNLCK, offset,
                               static_cast<std::int64_t>(length));
}

}  // namespace

namespace detail {

thread_local LockRefusal threadLockRefusal;

int lockFailure(int error) {
  if (error != EINVAL && error != ENOLCK && error != EOPNOTSUPP) return error;
  threadLockRefusal = LockRefusal{error, false};
  return kLocksRefused;
}

void noteMarksRefused(int descriptor) {
  struct flock probe = lockRequest(F_RDLCK, 0, 1);
  threadLockRefusal.marksOnly = retryInterrupted([&] {
                                  return systemCalls().fcntlLock(descriptor, F_OFD_GETLK, &probe);
                                }) == 0;
}

int setRegionLock(int descriptor, short type, std::int64_t offset, std::int64_t length) {
  struct flock lock = lockRequest(type, offset, length);
  if (retryInterrupted([&] { return systemCalls().fcntlLock(descriptor, F_OFD_SETLK, &lock); }) ==
      0) {
    return 0;
  }
  return errno;
}

}  // namespace detail

bool locksInUse() {
  // The flag is read only once the detection is known to be over, so a
  // thread that finds it set never reads it while another writes it. A
  // caller that put kShareNotDetected back since has it detected again.
  if (!shareKnown.load(std::memory_order_acquire) || shareInstalled == kShareNotDetected) {
    const std::lock_guard<std::mutex> hold(shareDetection);
    if (shareInstalled == kShareNotDetected) detectShare();
    shareKnown.store(true, std::memory_order_release);
  }
  return shareInstalled == 1;
}

void forgetShareDetection() {
  const std::lock_guard<std::mutex> hold(shareDetection);
  shareKnown.store(false, std::memory_order_release);
  shareInstalled = kShareNotDetected;
}

void detectShare() {
  // The DOS question "is the sharing service installed" becomes "does this
  // kernel accept OFD lock requests", asked at the sentinel offset, so that
  // 64-bit lock offsets are known to work too. It is asked on an anonymous
  // memory file, which needs no file system: a read-only or full /tmp must
  // never switch the locks off. Only the kernel's own refusal gives 0. When
  // no probe can be had at all the answer is 1: the board's files then say
  // for themselves whether they take locks (kLocksRefused), and a run never
  // goes on without them because a probe could not be made.
  shareInstalled = 1;
  bool anonymous = true;
  int descriptor = systemCalls().memfdCreate("zarn-share-probe", MFD_CLOEXEC);
  if (descriptor < 0) {
    anonymous = false;
    descriptor = openProbeFile();
    if (descriptor < 0) return;
  }
  const int refused = detail::setRegionLock(descriptor, F_WRLCK, kDenyWriteSentinel, 1);
  if (refused == 0) {
    detail::setRegionLock(descriptor, F_UNLCK, kDenyWriteSentinel, 1);
  } else if (anonymous ? refused == EINVAL : classicLockWorks(descriptor)) {
    // The kernel does not know the request (a probe file that takes classic
    // locks but not OFD ones says the same; one that takes neither only
    // speaks for its own file system).
    shareInstalled = 0;
  }
  systemCalls().close(descriptor);
}

bool tryLockRegion(Stream* stream, std::int64_t offset, std::uint64_t length) {
  return succeeded(tryLock(stream, offset, length));
}

std::uint64_t lockableLength(std::int64_t offset, std::uint64_t length) {
  if (offset < 0 || offset >= kDenyWriteSentinel) return 0;
  const auto room = static_cast<std::uint64_t>(kDenyWriteSentinel - offset);
  return length < room ? length : room;
}

void unlockRegion(Stream* stream, std::int64_t offset, std::uint64_t length) {
  unlock(stream, offset, length);
}

WaitObserver setWaitObserver(WaitObserver observer) {
  WaitObserver previous = waitObserver;
  waitObserver = observer;
  return previous;
}

WaitContext* currentWaitContext() { return threadWaitContext; }

WaitContext* setWaitContext(WaitContext* context) {
  WaitContext* previous = threadWaitContext;
  threadWaitContext = context;
  return previous;
}

void notifyWait(WaitEvent event) {
  WaitContext* context = threadWaitContext;
  if (context) context->waited = true;
  event.context = context;
  if (WaitObserver observer = waitObserver) {
    const int saved = errno;
    observer(event);
    errno = saved;
  }
}

void notifyWaitFinished(const char* path, bool succeeded) {
  if (threadWaitContext) return;  // its owner ends the wait
  WaitEvent event;
  event.kind = WaitKind::finished;
  event.path = path ? path : "";
  event.succeeded = succeeded;
  notifyWait(event);
}

const LockRefusal& lastLockRefusal() { return detail::threadLockRefusal; }

namespace {

// The retry rule of a lock: up to kRetryAttempts tries with a pause after
// every failed one, each pause told to the wait observer first. 0 or the
// errno of the last try.
int lockWithRetry(Stream* stream, std::int64_t offset, std::uint64_t length) {
  // A region no kernel call can express fails at once: waiting cannot mend
  // it, and neither can a stream whose descriptor closeAllStreams closed.
  if (!stream || stream->descriptor < 0) return EBADF;
  if (length != 0 && !validRegion(offset, length)) return EINVAL;
  bool paused = false;
  int last = 0;
  for (int attempt = 1; attempt <= kRetryAttempts; ++attempt) {
    const int error = tryLock(stream, offset, length);
    if (error == 0) {
      if (paused) notifyWaitFinished(stream->path.c_str(), true);
      return 0;
    }
    if (error == kLocksRefused) {
      if (paused) notifyWaitFinished(stream->path.c_str(), false);
      return error;
    }
    WaitEvent event;
    event.kind = WaitKind::lock;
    event.path = stream->path.c_str();
    event.offset = offset;
    event.length = length;
    // Who holds the region is asked only for an observer: the question is a
    // system call of its own.
    if (waitObserver) findConflict(stream, offset, length, event);
    pauseAfterTry(event, attempt, error);
    paused = true;
    last = error;
  }
  notifyWaitFinished(stream->path.c_str(), false);
  return last;
}

}  // namespace

bool lockRegionWithRetry(Stream* stream, std::int64_t offset, std::uint64_t length) {
  return succeeded(lockWithRetry(stream, offset, length));
}

Stream* openShared(const char* path, const char* mode, Sharing sharing) {
  // A mode text that is not one cannot become one by waiting: null at once.
  detail::OpenMode parsed;
  if (!path || !detail::parseOpenMode(mode, parsed) ||
      (sharing != Sharing::denyNone && sharing != Sharing::denyWrite)) {
    errno = EINVAL;
    return nullptr;
  }
  bool paused = false;
  int error = 0;
  for (int attempt = 1; attempt <= kRetryAttempts; ++attempt) {
    Stream* stream = nullptr;
    error = detail::openOnce(path, mode, sharing, stream);
    if (stream) {
      if (paused) notifyWaitFinished(path, true);
      return stream;
    }
    // Waiting mends none of these: a missing file, a directory, FIFO or
    // device, a file system without locks, an exclusive create of a file
    // that exists, a file this user may not open in this mode, a read-only
    // file system, a loop of symbolic links or a name the kernel refuses.
    // (A sharing conflict is kSharingViolation, never EACCES, so it is
    // still tried again.)
    if (error == ENOENT || error == EISDIR || error == kNotRegularFile || error == kLocksRefused ||
        error == EEXIST || error == EACCES || error == EPERM || error == EROFS || error == ELOOP ||
        error == ENOTDIR || error == ENAMETOOLONG) {
      break;
    }
    WaitEvent event;
    event.kind = WaitKind::open;
    event.path = path;
    if (error == kSharingViolation) {
      const detail::SharingConflict& conflict = detail::lastSharingConflict();
      event.sharingHold = conflict.hold;
      event.conflictPid = conflict.pid;
      event.conflictOfd = conflict.ofd;
    }
    pauseAfterTry(event, attempt, error);
    paused = true;
  }
  if (paused) notifyWaitFinished(path, false);
  errno = error;
  return nullptr;
}

// --- The region lock -------------------------------------------------------

RegionLock::RegionLock(Stream* stream, std::int64_t offset, std::uint64_t length, Reach reach,
                       Wait wait)
    : stream_(stream), offset_(offset), length_(length) {
  if (!locksInUse()) return;
  if (reach == Reach::belowMarks) length_ = lockableLength(offset, length);
  if (length_ == 0) return;
  if (wait == Wait::once) {
    lockOnce();
    return;
  }
  error_ = lockWithRetry(stream, offset_, length_);
  held_ = error_ == 0;
  if (!held_) errno = error_;
}

RegionLock::RegionLock(Stream* stream, WholeFile) : stream_(stream), offset_(0), length_(0) {
  if (!locksInUse()) return;
  const std::int64_t measured = streamLength(stream);
  if (measured < 0) {
    error_ = errno;
    return;
  }
  // Never onto the sharing marks at 4 GiB: a larger file is locked up to
  // them, which is every byte a DOS node can lock.
  length_ = lockableLength(0, static_cast<std::uint64_t>(measured));
  if (length_ == 0) return;
  error_ = lockWithRetry(stream, 0, length_);
  held_ = error_ == 0;
  if (!held_) errno = error_;
}

RegionLock::RegionLock(Stream* stream, AtEnd, std::uint64_t length)
    : stream_(stream), offset_(-1), length_(length) {
  if (!stream) {
    error_ = errno = EBADF;
    return;
  }
  if (length == 0 || !locksInUse()) return;
  for (int attempt = 1; attempt <= kRetryAttempts; ++attempt) {
    const std::int64_t before = streamLength(stream);
    if (before < 0) {
      error_ = errno;
      return;
    }
    // Beyond the largest offset, or onto the sharing marks: no lock can
    // ever be had there.
    if (!validRegion(before, length)) {
      error_ = errno = EINVAL;
      return;
    }
    error_ = tryLock(stream, before, length);
    if (error_ == 0) {
      // Another process may have appended between the measure and the
      // lock; then these bytes are no longer the end, and the round starts
      // again at once (it made progress, so there is nothing to wait for).
      const std::int64_t after = streamLength(stream);
      if (after == before) {
        offset_ = before;
        held_ = true;
        return;
      }
      error_ = after < 0 ? errno : 0;
      unlock(stream, before, length);
      if (error_ != 0) {
        errno = error_;
        return;
      }
      continue;
    }
    if (error_ == kLocksRefused) {
      errno = error_;
      return;
    }
    pauseMilliseconds(kRetryPauseMilliseconds);
  }
  // Every try was refused: error_ holds the last one's errno; a run of
  // rounds in which the end kept moving has none of its own.
  if (error_ == 0) error_ = EAGAIN;
  errno = error_;
}

RegionLock::~RegionLock() {
  if (!held_) return;
  const int saved = errno;
  unlock(stream_, offset_, length_);
  errno = saved;
}

void RegionLock::lockOnce() {
  error_ = tryLock(stream_, offset_, length_);
  held_ = error_ == 0;
  if (!held_) errno = error_;
}

bool RegionLock::tryAgain() {
  if (ok()) return true;
  lockOnce();
  return ok();
}

// --- Locked transfers ------------------------------------------------------

namespace detail {

int writeAtEndLocked(const void* bytes, std::size_t total, Stream* stream, std::size_t& written) {
  written = 0;
  RegionLock lock(stream, RegionLock::AtEnd{}, total);
  if (!lock.ok()) return lock.error();
  if (total == 0) return 0;
  if (!lock.held()) {
    written = streamWrite(bytes, 1, total, stream);
    return 0;
  }
  // Exactly the locked bytes: the write goes at the lock's offset itself,
  // not at an end measured once more by the stream's own append rule.
  stream->append = false;
  stream->position = lock.offset();
  written = streamWrite(bytes, 1, total, stream);
  stream->append = true;
  return 0;
}

}  // namespace detail

namespace {

enum class Direction { read, write };

// The locked transfer beneath lockedRead and lockedWrite, in 64 bits: lock
// exactly the size x count bytes of the transfer from the current position
// (from the end of the file on an append stream), transfer, unlock the same
// region. Returns the whole items moved; 0 without touching the stream or
// the buffer when the lock was not had.
std::size_t lockedTransfer(Direction direction, void* buffer, std::uint64_t size,
                           std::uint64_t count, Stream* stream) {
  if (!stream) {
    errno = EBADF;
    return 0;
  }
  if (direction == Direction::write && stream->append) {
    std::size_t written = 0;
    if (!succeeded(detail::writeAtEndLocked(buffer, size * count, stream, written))) return 0;
    return size != 0 ? written / size : 0;
  }
  RegionLock lock(stream, stream->position, size * count);
  if (!lock.ok()) return 0;
  return direction == Direction::read ? streamRead(buffer, size, count, stream)
                                      : streamWrite(buffer, size, count, stream);
}

}  // namespace

namespace {

// The whole range or false: `size` bytes under a lock on exactly them, as
// lockedTransfer moves them, and the position put back when not every
// byte moved.
bool wholeTransfer(Direction direction, void* buffer, std::size_t size, Stream* stream) {
  if (!stream) {
    errno = EBADF;
    return false;
  }
  if (size == 0) return true;
  if (direction == Direction::write && stream->append) {
    std::size_t written = 0;
    if (!succeeded(detail::writeAtEndLocked(buffer, size, stream, written))) return false;
    if (written == size) return true;
    if (errno == 0) errno = ENOSPC;
    return false;
  }
  const std::int64_t start = stream->position;
  RegionLock lock(stream, start, size);
  if (!lock.ok()) return false;  // errno says why; the stream is untouched
  errno = 0;
  const std::size_t moved = direction == Direction::read ? streamRead(buffer, 1, size, stream)
                                                         : streamWrite(buffer, 1, size, stream);
  if (moved == size) return true;
  // A read that found no error came short at the end of the file; a write
  // that moved nothing more says ENOSPC itself.
  const int error = errno != 0 ? errno : (direction == Direction::read ? kPastEndOfFile : ENOSPC);
  stream->position = start;
  errno = error;  // kept across the unlock
  return false;
}

}  // namespace

bool lockedRead(void* buffer, std::size_t size, Stream* stream) {
  return wholeTransfer(Direction::read, buffer, size, stream);
}

bool lockedWrite(const void* buffer, std::size_t size, Stream* stream) {
  return wholeTransfer(Direction::write, const_cast<void*>(buffer), size, stream);
}

std::uint16_t lockedRead(void* buffer, std::uint16_t size, std::uint16_t count, Stream* stream) {
  // Widened before the multiply: 65535 x 65535 fits in 32 bits, and nothing
  // wraps at 16.
  return static_cast<std::uint16_t>(lockedTransfer(Direction::read, buffer, size, count, stream));
}

std::uint16_t lockedWrite(const void* buffer, std::uint16_t size, std::uint16_t count,
                          Stream* stream) {
  // An append stream writes at the end of the file: the end as it is once
  // the lock on the bytes there is held.
  return static_cast<std::uint16_t>(
      lockedTransfer(Direction::write, const_cast<void*>(buffer), size, count, stream));
}

}  // namespace zarn

// Byte-range locks on shared files: the sharing service's flag, the frame
// of every locked transfer (RegionLock) and the locked transfers of items.
//
// Everything here reports failure through results and prints nothing. Part
// of zarn/shareio.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>

#include "zarn/stream.h"

namespace zarn {

// shareInstalled before the sharing service has been detected.
inline constexpr std::int16_t kShareNotDetected = -1;

// Whether byte-range locks and sharing checks are made: 1 when the kernel
// accepts open-file-description locks, 0 when it does not (or when a tool
// or a test sets 0 to turn them off), kShareNotDetected at the start of the
// process. While it is 0 no lock and no sharing check is made anywhere.
//
// Nothing needs to call detectShare first: the first operation that needs
// to know (an open through openStream or openShared, a RegionLock, a locked
// transfer, a locked stream operation, a text reader's load) finds the
// flag still kShareNotDetected and detects the service itself, once per
// process, also when several threads get there at once. A tool that only
// appends to a shared log through the stream layer thus takes its locks
// like the data set does.
extern std::int16_t shareInstalled;

// Sets shareInstalled by trying an open-file-description lock request on an
// anonymous memory file, so no file system (a read-only or full /tmp) has a
// say: 0 only when the kernel itself refuses the request. When no probe can
// be made at all it is 1, and each board file's own lock requests decide
// (kLocksRefused). Called on one thread (loadDataSet calls it); the
// detection the other operations make when the flag is kShareNotDetected
// may run on any thread.
void detectShare();

// Whether locks are taken: detects the service first when shareInstalled is
// still kShareNotDetected (see above), then shareInstalled == 1. Safe to
// call from several threads at once.
bool locksInUse();

// The kernel's own answer behind the last kLocksRefused of this thread: its
// errno (EINVAL, ENOLCK or EOPNOTSUPP) and whether only the sharing marks
// above 4 GiB were refused while a lock on the file's first byte can be
// asked about (a file system whose locks stop at 32-bit offsets).
struct LockRefusal {
  int error = 0;
  bool marksOnly = false;
};
const LockRefusal& lastLockRefusal();

// The length of the part of a region that lies below the sharing marks
// (kDenyWriteSentinel to kWriterSentinel): `length`, or less when the
// region reaches 0x100000000, 0 when it starts there or above. A lock of
// "all of it" (a whole file, a copy chunk) locks this part; no DOS node
// reaches beyond it.
std::uint64_t lockableLength(std::int64_t offset, std::uint64_t length);

// The frame of every locked transfer: a byte-range lock held for the life
// of the object and released by its destructor, exactly the region that was
// locked, whatever the transfer in between did (errno is kept across the
// unlock). It owns the rules that every such frame follows: nothing is
// locked while shareInstalled is not 1 (locksInUse, which detects the
// service first when it is still kShareNotDetected), a region of length 0
// is never locked, a whole-file or chunk lock stops below the sharing marks
// (lockableLength), and the lock is taken with the retry rule (kRetryAttempts
// tries, a kRetryPauseMilliseconds pause after every failed one) and its
// wait notifications unless a single try is asked for.
//
// The lock is an open-file-description lock (F_OFD_SETLK, never the
// waiting form): a write lock on a stream with write access, a read lock on
// a read-only one. A negative offset, a region that ends beyond the largest
// file offset, or one with any byte on the sharing marks (kDenyWriteSentinel
// to kWriterSentinel: a lock there would replace the stream's own mark, and
// its unlock would remove it) is refused at once with EINVAL, without a
// kernel call or a pause; a lock request that the file's file system refuses
// fails at once with kLocksRefused.
//
//   RegionLock lock(stream, offset, length);
//   if (!lock.ok()) return fail();        // errno says why
//   streamRead(buffer, length, 1, stream);  // unlocked at the end of scope
//
// A lock that is not needed (no sharing service, nothing to lock) is ok()
// without being held(). Board tools use it as the data layer does.
class RegionLock {
 public:
  // How far the region reaches: `length` bytes as given (a region over the
  // sharing marks then fails with EINVAL), or only its part below the marks.
  enum class Reach : std::uint8_t { exact, belowMarks };
  // How the lock is waited for: the retry rule, or one non-waiting try
  // (tryAgain makes the next one).
  enum class Wait : std::uint8_t { retry, once };
  // The whole file from offset 0, its length measured once from the open
  // file before the lock (a length that cannot be measured fails), below
  // the marks.
  struct WholeFile {};
  // `length` bytes at the end of the file, the end measured once the lock is
  // held (lockedWrite's rule for "a" streams); offset() tells where it is.
  struct AtEnd {};

  RegionLock(Stream* stream, std::int64_t offset, std::uint64_t length, Reach reach = Reach::exact,
             Wait wait = Wait::retry);
  RegionLock(Stream* stream, WholeFile);
  RegionLock(Stream* stream, AtEnd, std::uint64_t length);
  ~RegionLock();
  RegionLock(const RegionLock&) = delete;
  RegionLock& operator=(const RegionLock&) = delete;

  // True when the transfer may go ahead: the lock is held or none was
  // needed. Otherwise error() (and errno after the constructor or tryAgain)
  // is the reason: EAGAIN / EACCES for another holder, kLocksRefused,
  // EINVAL for a region no lock can express, EBADF.
  bool ok() const { return error_ == 0; }
  int error() const { return error_; }
  // Whether a lock is held (and will be released).
  bool held() const { return held_; }
  // The start of the region: with AtEnd, the end of the file where the lock
  // was had (-1 when no lock was needed).
  std::int64_t offset() const { return offset_; }
  // For Wait::once: one more non-waiting try while not ok(); true once ok().
  bool tryAgain();

 private:
  void lockOnce();

  Stream* stream_;
  std::int64_t offset_;
  std::uint64_t length_;
  int error_ = 0;
  bool held_ = false;
};

// Transfers `count` items of `size` bytes at the stream's position under a
// lock on exactly those size x count bytes (computed in 64 bits), taken with
// the retry rule when shareInstalled is 1 and the length is not 0, and
// released after the transfer whatever its outcome. Returns the number of
// whole items moved; 0 without touching the stream or the buffer when the
// lock was not had; lockedRead and lockedWrite of a region on the sharing
// marks therefore fail (0).
//
// On a stream opened in an "a" mode, lockedWrite writes at the end of the
// file as it is once the lock is held: it measures the end, locks the bytes
// from there, and measures again (starting over when another process
// appended meanwhile), so the lock covers exactly the bytes written and two
// appenders that lock never write over each other. The stream's position is
// then just after them.
std::uint16_t lockedRead(void* buffer, std::uint16_t size, std::uint16_t count, Stream* stream);
std::uint16_t lockedWrite(const void* buffer, std::uint16_t size, std::uint16_t count,
                          Stream* stream);

// The same transfer of any number of bytes, whole or not at all said done:
// `size` bytes (any size_t; nothing is cut to 16 bits) at the stream's
// position, under a lock on exactly those bytes by the rules above (at the
// end of the file on an "a" stream). True only when every byte moved, and
// then the position is just after them. False otherwise, with errno saying
// why: the lock's error (EAGAIN or EACCES for another holder after the
// retry rule, kLocksRefused, EINVAL for a region no lock can express),
// kPastEndOfFile when the file ended before the range did (a read; the
// end-of-file flag is set too), or the transfer's own (EIO, ENOSPC, ...).
// After false the position is where it was, so the same range can be tried
// again; a failed read may have filled part of the buffer, a failed write
// put part of the range on the file. A size of 0 moves nothing and is
// true.
bool lockedRead(void* buffer, std::size_t size, Stream* stream);
bool lockedWrite(const void* buffer, std::size_t size, Stream* stream);

// The same for a span of items of a trivially copyable type (bytes, a
// record type of the data set, a table of them), and for a text.
template <typename T, std::size_t N>
requires(std::is_trivially_copyable_v<T> &&
         !std::is_const_v<T>) bool lockedRead(std::span<T, N> items, Stream* stream) {
  return lockedRead(static_cast<void*>(items.data()), items.size_bytes(), stream);
}
template <typename T, std::size_t N>
requires std::is_trivially_copyable_v<T>
bool lockedWrite(std::span<T, N> items, Stream* stream) {
  return lockedWrite(static_cast<const void*>(items.data()), items.size_bytes(), stream);
}
inline bool lockedWrite(std::string_view text, Stream* stream) {
  return lockedWrite(static_cast<const void*>(text.data()), text.size(), stream);
}

}  // namespace zarn

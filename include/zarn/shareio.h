// Shared-file access: streams, sharing modes, byte-range locks and board
// paths, so that ZARN can use the board's files while its nodes use them.
//
// Everything here reports failure through results (0, -1, null, false) and
// prints nothing; the layers above decide what a failure means.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zarn {

// ---------------------------------------------------------------------------
// Standard descriptors. A tool started with descriptor 0, 1 or 2 closed (a
// cron wrapper's ">&-", a daemon) would get that number for the first file it
// opens, and its console text or fatal message would be written into a board
// file. Called first thing in main, before any file is opened: every one of
// the three that is not open is opened on /dev/null. False when /dev/null
// cannot be opened; the tool must then end without opening anything.
bool openStandardDescriptors();

// ---------------------------------------------------------------------------
// Sharing modes: the sharing field of the DOS open-mode byte.
enum class Sharing : std::uint8_t {
  denyNone = 0x40,   // others may open the file for reading and writing
  denyWrite = 0x20,  // others may open the file for reading only
};

// The error an open reports when another open holds the file in a
// conflicting sharing mode. It is not ENOENT, so openShared retries it.
inline constexpr int kSharingViolation = EBUSY;

// The error of an open or a lock on a file whose file system refuses
// byte-range lock requests (the kernel answered EINVAL, ENOLCK or
// EOPNOTSUPP). Waiting cannot mend it: openShared and lockRegionWithRetry
// give up at once, and no file is ever used without its locks because of it.
inline constexpr int kLocksRefused = ENOLCK;

// The kernel's own answer behind the last kLocksRefused of this thread: its
// errno (EINVAL, ENOLCK or EOPNOTSUPP) and whether only the sharing marks
// above 4 GiB were refused while a lock on the file's first byte can be
// asked about (a file system whose locks stop at 32-bit offsets).
struct LockRefusal {
  int error = 0;
  bool marksOnly = false;
};
const LockRefusal& lastLockRefusal();

// The error of an open of a FIFO, device or socket: only regular files are
// opened as streams (a directory gives EISDIR). The open never waits on such
// a file, and openShared does not try it again.
inline constexpr int kNotRegularFile = ENXIO;

// The retry rule of opens and locks: at most 60 attempts, with a pause of
// 1000 ms after every failed attempt, the last one included.
inline constexpr int kRetryAttempts = 60;
inline constexpr unsigned kRetryPauseMilliseconds = 1000;

// Sentinel bytes that mark sharing modes as 1-byte read locks above 4 GiB,
// where no DOS file offset reaches.
inline constexpr std::int64_t kDenyWriteSentinel = 0x100000000LL;
inline constexpr std::int64_t kWriterSentinel = 0x100000100LL;

// ---------------------------------------------------------------------------
// Streams. A Stream is an unbuffered handle on a file descriptor with a
// current position, end-of-file and error flags and 64-bit offsets. Reads and
// writes are positioned (pread/pwrite) and go straight to the file, so bytes
// moved under a lock come from, or reach, the file while the lock is held.
// Every open stream is kept in a process-wide registry.
struct Stream;

// One attempt to open `path` (a board path or a host path, see
// resolveHostPath) with a C mode text ("rb", "r+b", "wb", "w+b", and the
// forms without "b"; "a" modes and C11's final "x" are accepted too) in the
// given sharing mode. On failure returns null and
// sets *error (when not null) to the errno of the failure: ENOENT when the
// file or a directory of its path does not exist, kSharingViolation for a
// sharing conflict, EINVAL for a mode that is not a mode text, EISDIR or
// kNotRegularFile when the path names a directory or a FIFO, device or
// socket (only regular files are opened, and such an open never waits),
// kLocksRefused when the file's file system refuses the sharing marks, and
// EEXIST for "x" on an existing file. "wb" and "w+b" empty an existing file
// only after the sharing checks have passed. A name that is a dangling
// symbolic link counts as missing: nothing is created through it.
Stream* openStream(const char* path, const char* mode, Sharing sharing, int* error = nullptr);

// Closes the stream (its locks and sentinels go with it) and frees it.
// Returns 0, or -1 when the close failed. A null stream returns -1. A
// stream whose descriptor closeAllStreams closed is freed and gives 0.
int closeStream(Stream* stream);

// Closes the descriptor of every stream in the registry, for the end of a
// process: their locks and sharing marks go. The Streams themselves stay
// with their owners, marked closed: any later transfer on one fails (EBADF,
// error flag set) and closeStream still frees it, so no owner is left
// holding a freed stream. The standard streams are not Streams and are
// never touched.
void closeAllStreams();

// The number of streams open now (for leak checks); streams closed by
// closeAllStreams and not yet given back with closeStream are not counted.
std::size_t openStreamCount();

// Position: seek with SEEK_SET, SEEK_CUR or SEEK_END; 0 on success, -1 on a
// negative result or a bad whence. A successful seek clears end-of-file.
int streamSeek(Stream* stream, std::int64_t offset, int whence);
std::int64_t streamTell(const Stream* stream);

// fread / fwrite semantics at the current position: returns the number of
// whole items moved; the position advances by every byte moved; end of file
// and errors set the flags. Interrupted calls are resumed, short transfers
// continued until done or until the file gives no more.
std::size_t streamRead(void* buffer, std::size_t size, std::size_t count, Stream* stream);
std::size_t streamWrite(const void* buffer, std::size_t size, std::size_t count, Stream* stream);

// fgetc / fputc semantics: the byte as 0..255, or -1 at end of file or error.
int streamGetChar(Stream* stream);
int streamPutChar(int c, Stream* stream);

// Nothing is buffered, so a flush only reports the error flag: 0 or -1.
int streamFlush(Stream* stream);

// The length of the open file (fstat), or -1 when it cannot be determined.
std::int64_t streamLength(const Stream* stream);

bool streamEof(const Stream* stream);
bool streamError(const Stream* stream);
void streamClearError(Stream* stream);
bool streamWritable(const Stream* stream);
int streamDescriptor(const Stream* stream);
// The host path the stream was opened on.
const std::string& streamPath(const Stream* stream);

// ---------------------------------------------------------------------------
// Byte-range locks: open-file-description locks (F_OFD_SETLK, never the
// waiting form), a write lock on a stream with write access and a read lock
// on a read-only one.

// 1 when the kernel accepts open-file-description locks, else 0. It is 0
// until detectShare() runs; while it is 0 no lock and no sharing check is
// made anywhere.
extern std::int16_t shareInstalled;

// Sets shareInstalled by trying an open-file-description lock request on an
// anonymous memory file, so no file system (a read-only or full /tmp) has a
// say: 0 only when the kernel itself refuses the request. When no probe can
// be made at all it is 1, and each board file's own lock requests decide
// (kLocksRefused).
void detectShare();

// These three primitives do not look at shareInstalled: a caller that
// follows the flag checks it first, or holds a RegionLock (below), which
// does, as lockedRead / lockedWrite do.
//
// One non-waiting attempt to lock `length` bytes from `offset`. A length of
// 0 is never passed to the kernel; it succeeds without a lock. A negative
// offset, or a region that ends beyond the largest file offset, fails with
// EINVAL without a kernel call.
bool tryLockRegion(Stream* stream, std::int64_t offset, std::uint64_t length);
// tryLockRegion, unlockRegion and lockRegionWithRetry also refuse at once
// (EINVAL) a region with any byte on the sharing marks (kDenyWriteSentinel
// to kWriterSentinel): a lock there would replace the stream's own mark,
// and its unlock would remove it. lockedRead and lockedWrite of such a
// region therefore fail (0). A lock request that the file's file system
// refuses fails at once with kLocksRefused.
//
// The length of the part of a region that lies below the sharing marks:
// `length`, or less when the region reaches 0x100000000, 0 when it starts
// there or above. A lock of "all of it" (a whole file, a copy chunk) locks
// this part; no DOS node reaches beyond it.
std::uint64_t lockableLength(std::int64_t offset, std::uint64_t length);
// Unlocks exactly the region given; the result is ignored by every caller.
void unlockRegion(Stream* stream, std::int64_t offset, std::uint64_t length);
// Up to kRetryAttempts attempts with a kRetryPauseMilliseconds pause after
// every failed one. True when the lock was had. A region tryLockRegion
// refuses without a kernel call fails at once, without a pause.
bool lockRegionWithRetry(Stream* stream, std::int64_t offset, std::uint64_t length);

// The frame of every locked transfer: a byte-range lock held for the life
// of the object and released by its destructor, exactly the region that was
// locked, whatever the transfer in between did (errno is kept across the
// unlock). It owns the rules that every such frame follows: nothing is
// locked while shareInstalled is not 1, a region of length 0 is never
// locked, a whole-file or chunk lock stops below the sharing marks
// (lockableLength), and the lock is taken with the retry rule and its wait
// notifications (lockRegionWithRetry) unless a single try is asked for.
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

// Opens with the retry rule: returns the stream at the first successful
// attempt; null at once (no pause) when waiting cannot mend the failure: the
// file or a directory of its path does not exist (ENOENT, a dangling link
// included), the mode is not a mode text (EINVAL), the path names a
// directory, FIFO or device (EISDIR, kNotRegularFile), the file system
// refuses locks (kLocksRefused), "x" finds the file (EEXIST), this user
// may not open the file in that mode (EACCES, EPERM), the file system is
// read-only (EROFS), or the path loops or cannot be a path (ELOOP, ENOTDIR,
// ENAMETOOLONG). Otherwise (a sharing conflict, too many open files, an
// I/O error) pauses and tries again, null after the 60th failure and its
// pause. errno holds the error of the last attempt.
Stream* openShared(const char* path, const char* mode, Sharing sharing);

// Transfers `count` items of `size` bytes at the stream's position under a
// lock on exactly those size x count bytes (computed in 64 bits), taken with
// the retry rule when shareInstalled is 1 and the length is not 0, and
// released after the transfer whatever its outcome. Returns the number of
// whole items moved; 0 without touching the stream or the buffer when the
// lock was not had.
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

// ---------------------------------------------------------------------------
// Waits. openShared and lockRegionWithRetry, and the data set's record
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
  lock,      // lockRegionWithRetry: the same for a lock
  attempt,   // an operation's attempt failed; the pause before the next follows
  finished,  // a wait is over: the operation that waited has completed
};

struct WaitEvent {
  WaitKind kind = WaitKind::open;
  const char* path = "";    // open: the path as given; lock: the stream's host path
  std::int64_t offset = 0;  // lock: the region
  std::uint64_t length = 0;
  // lock: the first conflicting lock found on the region (F_OFD_GETLK):
  // its offset (-1: none found) and, for a classic lock, its holder's pid
  // (0 otherwise).
  std::int64_t conflictOffset = -1;
  int conflictPid = 0;
  int error = 0;                         // the failed try's errno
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

// The calling thread's wait context; setWaitContext returns the one it
// replaces, which the caller puts back when its operation ends.
WaitContext* currentWaitContext();
WaitContext* setWaitContext(WaitContext* context);

// Passes `event` to the observer, if any, with the calling thread's context
// filled in, and marks that context as having waited. For retry loops of the
// layers above; shareio's own loops call it themselves.
void notifyWait(WaitEvent event);

// Ends a wait: a retry loop that paused, once its operation completed, calls
// this with the outcome. With a context current, the context's owner ends
// the wait instead (the loop only marks the context), so an operation that
// waits in several loops ends its wait once.
void notifyWaitFinished(const char* path, bool succeeded);

// ---------------------------------------------------------------------------
// The last open that openShared gave up on (for messages that explain a
// failure): the path as given, the host path it resolved to (empty when it
// did not resolve) and the error. Per thread; overwritten by the next
// failure.
// Names in one directory that differ only in case, so that a name matching
// them ignoring case (and neither exactly) names no one entry: the
// directory as a host path, the name looked for and the entries it matches.
// Empty `entries` when there was no such clash.
struct CaseClash {
  std::string directory;
  std::string name;
  std::vector<std::string> entries;
};

struct OpenFailure {
  std::string path;
  std::string hostPath;
  int error = 0;
  CaseClash clash;  // why the path did not resolve, when that was the reason
};
const OpenFailure& lastOpenFailure();

// ---------------------------------------------------------------------------
// Board paths. Turns a path that the board's data produces into a host path:
// "\" becomes "/", a drive "X:" maps through ZARN_DRIVE_X or through the
// nearest ancestor of the current directory under which the path's
// directories exist (found once per drive, then kept), a leading "\" starts
// at the current drive's root, and each component falls back to the one
// directory entry that matches ignoring ASCII case. Host paths are used as
// given, with the same fallback. A last component that does not exist keeps
// the name as given (so a new file gets that name). A directory found under
// an absolute path is kept with the name it was found by, so that later
// paths through it are not looked up again; a path that misses a name after
// going through kept directories is looked up again from scratch (one of
// them may have been renamed or removed meanwhile).
//
// Returns false with errno ENOENT when the path cannot be resolved: a drive
// with no directory, a directory that does not exist, or several entries
// that match ignoring case (lastCaseClash then names them).
bool resolveHostPath(const char* boardPath, std::string& hostPath);

// The clash of names that made the last resolveHostPath of this thread
// fail; empty after one that succeeded or failed for another reason.
const CaseClash& lastCaseClash();

// How a drive letter maps to a host directory, for messages: from the
// ZARN_DRIVE_X variable, or kept after it was found by looking upwards from
// the current directory, or not mapped (yet).
struct DriveMapping {
  enum class Source { variable, inferred, none };
  Source source = Source::none;
  std::string directory;
};
DriveMapping driveMapping(char drive);

// Forgets the drive directories kept so far, and the directories found on
// the way to earlier paths (for tests that change the current directory or
// the environment).
void resetDriveMap();

}  // namespace zarn

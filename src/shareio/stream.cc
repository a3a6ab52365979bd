// Streams: unbuffered, positioned handles on a descriptor, the registry of
// open streams, and the open itself with its sharing-mode checks.
//
// Nothing is buffered in user space. Every read is a pread and every write a
// pwrite at the stream's own position, so the bytes of a transfer made under
// a byte-range lock come from the file, or reach it, while the lock is held,
// and another process never sees a stale copy of ours.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <mutex>
#include <vector>

#include "holders_internal.h"
#include "paths_internal.h"
#include "stream_internal.h"
#include "syscalls_internal.h"
#include "zarn/shareio.h"

namespace zarn {
namespace {

constexpr std::int64_t kMaxOffset = std::numeric_limits<off_t>::max();

// The most bytes one read or write moves on Linux, whatever is asked: 2 GiB
// less a page (the kernel's MAX_RW_COUNT). A transfer asks for no more than
// this in one call: the kernel would move no more anyway, and a size above
// SSIZE_MAX is one that POSIX leaves undefined.
constexpr std::size_t kMostBytesPerCall = 0x7ffff000;

// Allocated once and never destroyed: handlers run at exit (the data set's
// release) may still close streams after static destructors have started.
std::vector<Stream*>& registry() {
  static auto* streams = new std::vector<Stream*>;
  return *streams;
}

// Takes the stream out of the registry; false when it was not there (a
// stream closed before, which must not be freed twice).
bool forget(Stream* stream) {
  auto& streams = registry();
  auto found = std::find(streams.begin(), streams.end(), stream);
  if (found == streams.end()) return false;
  streams.erase(found);
  return true;
}

// Closes a descriptor we are giving up on, keeping the errno that explains
// why. close is never retried after EINTR: on Linux the descriptor is gone
// whatever close returns, and a retry could close someone else's.
void discardDescriptor(int descriptor) {
  int saved = errno;
  systemCalls().close(descriptor);
  errno = saved;
}

// What refused the last open of this thread.
thread_local detail::SharingConflict threadConflict;

// F_OFD_GETLK for a write lock on `length` bytes from `byte`: 0 with the
// first conflicting lock of another holder in `found` (l_type F_UNLCK:
// none), or -1 with errno.
int askMark(int descriptor, std::int64_t byte, std::int64_t length, struct flock& found) {
  found = detail::lockRequest(F_WRLCK, byte, length);
  return detail::retryInterrupted(
      [&] { return systemCalls().fcntlLock(descriptor, F_OFD_GETLK, &found); });
}

// Fills threadConflict from a conflicting mark: its holder's pid, from the
// kernel for a classic lock, looked for in /proc for an open file
// description's.
void noteConflict(int descriptor, const struct flock& found, SharingHold hold) {
  threadConflict.hold = hold;
  threadConflict.ofd = found.l_pid < 0;
  threadConflict.pid = found.l_pid > 0 ? static_cast<int>(found.l_pid) : 0;
  if (threadConflict.ofd) {
    threadConflict.pid =
        detail::ofdLockHolder(descriptor, found.l_start, found.l_len, found.l_type);
  }
}

// The bytes above kDenyWriteSentinel where dosemu2 before June 2023 kept
// its sharing modes, as open-file-description read locks of its own.
constexpr std::int64_t kOldDosemuMarks = 5;

// A reading open's look at the marks: refused (kSharingViolation) while
// another holder has a write lock that starts on byte kDenyWriteSentinel.
// One question covers the byte and the old dosemu2 marks above it; only
// when it finds one of those is the byte asked about alone.
int readerRefusedByMark(int descriptor) {
  struct flock found;
  if (askMark(descriptor, kDenyWriteSentinel, 1 + kOldDosemuMarks, found) != 0) {
    const int failure = detail::lockFailure(errno);
    if (failure == kLocksRefused) detail::noteMarksRefused(descriptor);
    return failure;
  }
  if (found.l_type != F_UNLCK && found.l_start > kDenyWriteSentinel) {
    detail::addSharingNotice(
        "a dosemu2 of a version before June 2023 has a board file open (its sharing marks above "
        "4 GiB): its nodes' sharing modes are not seen");
    if (askMark(descriptor, kDenyWriteSentinel, 1, found) != 0) return 0;
  }
  if (found.l_type == F_WRLCK && found.l_start == kDenyWriteSentinel) {
    noteConflict(descriptor, found, SharingHold::denyReadOrAll);
    return kSharingViolation;
  }
  return 0;
}

// The sharing-mode marks. Linux has no deny modes, so an open states its mode
// with 1-byte read locks above 4 GiB, where no DOS offset reaches: byte
// kDenyWriteSentinel for "deny write", byte kWriterSentinel for "a writer is
// present". Read locks never conflict with each other, so any number of
// opens can hold the same mark; F_OFD_GETLK with F_WRLCK on a byte then
// reports whether any other open file description holds it. Our own
// description never conflicts with itself, so a stream does not see its own
// marks, but a second stream of this process (its own description) does.
//
// The marks are taken before the look: two conflicting opens racing each
// other then see each other's mark and may both fail, but can never both
// succeed; openShared's retry settles the race.
//
// Returns 0, kSharingViolation, kLocksRefused when the file system refuses
// the lock requests, or the errno of another failed request. A sharing
// violation leaves what refused the open in threadConflict.
//
// A reading open (read-only, deny-none) takes no mark and is refused by
// none of ours, but DOSBox-X marks a node's deny-read and deny-all opens
// with a write lock on byte kDenyWriteSentinel and refuses every other open
// while it is there: such a lock refuses a reading open too. (A lock that
// starts below the byte and runs over it, such as a whole-file lock, is a
// record lock: the reads wait for it.)
int takeSharingMarks(int descriptor, bool writer, Sharing sharing) {
  const bool denyWrite = sharing == Sharing::denyWrite;
  threadConflict = detail::SharingConflict{};
  // A write lock on the mark (not ours) also means the mode is refused. A
  // file system that refuses the lock request itself refuses it for good.
  auto markFailure = [descriptor](int error, std::int64_t byte) {
    if (error == EAGAIN || error == EACCES) {
      struct flock found;
      if (askMark(descriptor, byte, 1, found) == 0 && found.l_type != F_UNLCK) {
        noteConflict(
            descriptor, found,
            byte == kDenyWriteSentinel ? SharingHold::denyReadOrAll : SharingHold::unknown);
      }
      return kSharingViolation;
    }
    const int failure = detail::lockFailure(error);
    if (failure == kLocksRefused) detail::noteMarksRefused(descriptor);
    return failure;
  };
  if (denyWrite) {
    if (const int error = detail::setRegionLock(descriptor, F_RDLCK, kDenyWriteSentinel, 1)) {
      return markFailure(error, kDenyWriteSentinel);
    }
  }
  if (writer) {
    if (const int error = detail::setRegionLock(descriptor, F_RDLCK, kWriterSentinel, 1)) {
      return markFailure(error, kWriterSentinel);
    }
  }
  // Whether another open holds a lock on the byte: its type in `found`, or
  // the failure of the question.
  auto heldElsewhere = [descriptor](std::int64_t byte, int& failure, struct flock& found) {
    if (askMark(descriptor, byte, 1, found) != 0) {
      failure = detail::lockFailure(errno);
      if (failure == kLocksRefused) detail::noteMarksRefused(descriptor);
      return true;
    }
    return found.l_type != F_UNLCK;
  };
  int failure = 0;
  struct flock found;
  // A writer is refused while another open denies writing (a read lock
  // there), or reading and writing (DOSBox-X's write lock).
  if (writer && heldElsewhere(kDenyWriteSentinel, failure, found)) {
    if (failure) return failure;
    noteConflict(descriptor, found,
                 found.l_type == F_WRLCK ? SharingHold::denyReadOrAll : SharingHold::denyWrite);
    return kSharingViolation;
  }
  // Denying writes is refused while another open may write.
  if (denyWrite && heldElsewhere(kWriterSentinel, failure, found)) {
    if (failure) return failure;
    noteConflict(descriptor, found, SharingHold::writer);
    return kSharingViolation;
  }
  if (!writer && !denyWrite) return readerRefusedByMark(descriptor);
  return 0;
}

// Gives back the marks after a refused open. Closing the descriptor would do
// it too, but only if no other descriptor shares the open file description;
// unlocking says exactly what we mean.
void dropSharingMarks(int descriptor) {
  int saved = errno;
  detail::setRegionLock(descriptor, F_UNLCK, kDenyWriteSentinel, 1);
  detail::setRegionLock(descriptor, F_UNLCK, kWriterSentinel, 1);
  errno = saved;
}

// size * count bytes from the stream's position, in `total`. False, with the
// stream's error set and EOVERFLOW, when they do not fit between the position
// and the largest offset: then neither the product nor position + total
// would be representable.
bool transferTotal(Stream* stream, std::size_t size, std::size_t count, std::size_t& total) {
  if (__builtin_mul_overflow(size, count, &total) ||
      total > static_cast<std::uint64_t>(kMaxOffset - stream->position)) {
    stream->error = true;
    errno = EOVERFLOW;
    return false;
  }
  return true;
}

// The loop of a read or a write: `total` bytes from the stream's position,
// `move(moved, chunk)` (a pread or a pwrite of at most `chunk` bytes at the
// position, `moved` bytes in) resumed after EINTR and continued after a short
// transfer. A failure sets the error flag; a read that moves nothing is the
// end of the file, a write that moves nothing would loop for ever and is
// called a full disk. The position advances by every byte moved; returns
// their number.
template <typename Move>
std::size_t positionedTransfer(Stream* stream, bool writing, std::size_t total, Move move) {
  std::size_t done = 0;
  while (done < total) {
    const std::size_t chunk = std::min<std::size_t>(total - done, kMostBytesPerCall);
    const ssize_t n = detail::retryInterrupted([&] { return move(done, chunk); });
    if (n < 0) {
      stream->error = true;
      break;
    }
    if (n == 0) {
      if (writing) {
        errno = ENOSPC;
        stream->error = true;
      } else {
        stream->eof = true;
      }
      break;
    }
    done += static_cast<std::size_t>(n);
    stream->position += n;
  }
  return done;
}

}  // namespace

namespace detail {

bool parseOpenMode(const char* text, OpenMode& mode) {
  if (!text) return false;
  mode = OpenMode{};
  switch (text[0]) {
    case 'r':
      mode.read = true;
      break;
    case 'w':
      mode.write = mode.create = mode.truncate = true;
      break;
    case 'a':
      mode.write = mode.create = mode.append = true;
      break;
    default:
      return false;
  }
  bool plus = false, binary = false;
  for (const char* p = text + 1; *p; ++p) {
    if (*p == '+' && !plus) {
      plus = true;
    } else if (*p == 'b' && !binary) {
      binary = true;
    } else if (*p == 'x' && text[0] == 'w' && p[1] == '\0') {
      mode.exclusive = true;
    } else {
      return false;
    }
  }
  if (plus) mode.read = mode.write = true;
  return true;
}

}  // namespace detail

Stream* openStream(const char* path, const char* mode, Sharing sharing, int* error) {
  Stream* stream = nullptr;
  const int failure = detail::openOnce(path, mode, sharing, stream);
  if (error) *error = failure;
  if (failure != 0) errno = failure;
  return stream;
}

namespace detail {

namespace {

// The descriptor of an open by `parsed` of the board path `path`, resolved
// into `hostPath`, or -1 with errno; `created` says whether this call
// created the file. The name as given is opened first; only when it is
// missing is its directory searched for it ignoring case (and its
// directories found anew when one was renamed since it was kept). A file
// that is there costs no lookup of its own besides the open.
//
// Any write access opens read-write: a read lock (our sharing marks, and
// the record lock of a read-only caller) needs a readable descriptor, and
// a write lock a writable one. "w" never passes O_TRUNC: the file is
// emptied only after the sharing checks have passed, so a refused open
// leaves another process's file as it was. O_NONBLOCK keeps the open of a
// FIFO or a device from waiting for a peer; it is cleared once the file is
// known to be a regular one.
int openDescriptor(const char* path, const OpenMode& parsed, std::string& hostPath, bool& created) {
  created = false;
  const bool nameAsGiven = !parsed.exclusive;
  if (!(nameAsGiven ? resolveHostDirectories(path, hostPath) : resolveHostPath(path, hostPath))) {
    if (errno == 0) errno = ENOENT;
    return -1;
  }
  const int access = (parsed.write ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  auto openAs = [&](int flags, mode_t mode) {
    return retryInterrupted([&] { return systemCalls().open(hostPath.c_str(), flags, mode); });
  };
  int descriptor = -1;
  // Whether the plain open of the first round below was made already.
  bool openedPlain = false;
  if (nameAsGiven) {
    descriptor = openAs(access, 0);
    if (descriptor >= 0) return descriptor;
    if (errno != ENOENT) return -1;
    const std::string given = hostPath;
    if (!resolveHostPath(path, hostPath)) {
      if (errno == 0) errno = ENOENT;
      return -1;
    }
    openedPlain = hostPath == given;
    if (openedPlain && !parsed.create) {
      errno = ENOENT;
      return -1;
    }
  }
  // Two rounds settle a create race with another process. A name that still
  // answers "missing" to a plain open and "exists" to an exclusive create is
  // a dangling symbolic link: nothing is created through it, wherever it
  // points, and the open fails as for a missing file.
  for (int round = 0; round < 2 && descriptor < 0; ++round) {
    if (!parsed.exclusive && !(round == 0 && openedPlain)) {
      descriptor = openAs(access, 0);
      if (descriptor >= 0 || errno != ENOENT || !parsed.create) break;
    }
    // Missing and ours to create. O_EXCL tells us that this call created it,
    // so a refused open can remove exactly what it made and nothing else.
    descriptor = openAs(access | O_CREAT | O_EXCL, 0666);
    if (descriptor >= 0) {
      created = true;
      break;
    }
    if (errno != EEXIST || parsed.exclusive) break;
    // Someone else created it between our two opens: open theirs. Still
    // "missing" in the second round: a dangling link, and no file.
    if (round == 1) errno = ENOENT;
  }
  return descriptor;
}

// Only a regular file is a data file: a directory, FIFO, device or socket
// is refused at once, before any lock is asked of it. 0 with the file's
// `status` and O_NONBLOCK off, or the failure.
int checkRegularFile(int descriptor, struct stat& status) {
  if (systemCalls().fstat(descriptor, &status) != 0) return errno;
  if (S_ISDIR(status.st_mode)) return EISDIR;
  if (!S_ISREG(status.st_mode)) return kNotRegularFile;
  // O_NONBLOCK off. It is the only flag of the open that F_SETFL sets (the
  // access mode, O_CLOEXEC and O_NOCTTY are not its to change), so no
  // F_GETFL is needed to keep the others.
  if (systemCalls().fcntlFlags(descriptor, F_SETFL, 0) != 0) return errno;
  return 0;
}

// The open's part in the sharing modes, when locks are in use: its marks
// and, for a reading open, its states in dosemu2's sharing directories
// (into `dosemu`; nothing where none exist). 0, or why the open is
// refused.
int enterSharing(int descriptor, const struct stat& status, const OpenMode& parsed, Sharing sharing,
                 std::unique_ptr<DosemuShare>& dosemu) {
  if (!locksInUse()) return 0;
  if (const int failure = takeSharingMarks(descriptor, parsed.write, sharing)) return failure;
  if (parsed.write) return 0;
  DosemuShare entered;
  if (const int failure = dosemuAdmitReader(descriptor, status, sharing, entered, threadConflict)) {
    return failure;
  }
  if (!entered.locks.empty()) dosemu = std::make_unique<DosemuShare>(std::move(entered));
  return 0;
}

}  // namespace

int openOnce(const char* path, const char* mode, Sharing sharing, Stream*& stream) {
  stream = nullptr;
  OpenMode parsed;
  if (!path || !parseOpenMode(mode, parsed) ||
      (sharing != Sharing::denyNone && sharing != Sharing::denyWrite)) {
    return EINVAL;
  }
  std::string hostPath;
  bool created = false;
  const int descriptor = openDescriptor(path, parsed, hostPath, created);
  if (descriptor < 0) return errno;

  // A refused open closes its descriptor, and a refused create leaves no
  // file behind. (Another open can only have refused us by opening the
  // new, empty file in the instant since we created it; it keeps its
  // descriptor on the unnamed file.)
  auto refuse = [&](int why, bool marked) {
    if (marked) dropSharingMarks(descriptor);
    errno = why;
    discardDescriptor(descriptor);
    if (created) systemCalls().unlink(hostPath.c_str());
    return why;
  };
  struct stat status;
  if (const int failure = checkRegularFile(descriptor, status)) return refuse(failure, false);
  std::unique_ptr<DosemuShare> dosemu;
  if (const int failure = enterSharing(descriptor, status, parsed, sharing, dosemu)) {
    return refuse(failure, true);
  }
  if (parsed.truncate && !created &&
      retryInterrupted([&] { return systemCalls().ftruncate(descriptor, 0); }) != 0) {
    return refuse(errno, true);
  }

  stream = new Stream;
  stream->descriptor = descriptor;
  stream->path = std::move(hostPath);
  stream->readable = parsed.read;
  stream->writable = parsed.write;
  stream->append = parsed.append;
  stream->dosemu = std::move(dosemu);
  registry().push_back(stream);
  return 0;
}

const SharingConflict& lastSharingConflict() { return threadConflict; }

// The lines of sharingNotices, for every thread (the scan's threads open
// streams too). Never destroyed: a stream may be opened during the exit.
std::mutex noticesLock;
std::vector<std::string>& notices() {
  static auto* lines = new std::vector<std::string>;
  return *lines;
}

void addSharingNotice(const std::string& line) {
  std::lock_guard<std::mutex> hold(noticesLock);
  auto& lines = notices();
  if (std::find(lines.begin(), lines.end(), line) == lines.end()) lines.push_back(line);
}

}  // namespace detail

int closeStream(Stream* stream) {
  if (!stream) {
    errno = EBADF;
    return -1;
  }
  if (!forget(stream)) {
    errno = EBADF;
    return -1;
  }
  // The descriptor's open file description carries the stream's locks and
  // sharing marks; they go when its last descriptor closes. (A child forked
  // while the stream was open shares the description and keeps them.)
  const int result = stream->descriptor >= 0 ? systemCalls().close(stream->descriptor) : 0;
  if (stream->dosemu) detail::dosemuRelease(*stream->dosemu);
  delete stream;
  return result == 0 ? 0 : -1;
}

void closeAllStreams() {
  // Only the descriptors: each Stream belongs to whoever opened it (the data
  // set, a text reader, a tool), who may still close it, and must find it
  // there. A closed stream stays in the registry, so it is neither freed
  // nor lost, until its owner's closeStream.
  for (Stream* stream : registry()) {
    if (stream->descriptor < 0) continue;
    systemCalls().close(stream->descriptor);
    stream->descriptor = -1;
    if (stream->dosemu) detail::dosemuRelease(*stream->dosemu);
  }
}

std::vector<std::string> sharingNotices() {
  std::lock_guard<std::mutex> hold(detail::noticesLock);
  return detail::notices();
}

std::size_t openStreamCount() {
  const auto& streams = registry();
  return static_cast<std::size_t>(
      std::count_if(streams.begin(), streams.end(),
                    [](const Stream* stream) { return stream->descriptor >= 0; }));
}

int streamSeek(Stream* stream, std::int64_t offset, int whence) {
  if (!stream) {
    errno = EBADF;
    return -1;
  }
  std::int64_t base;
  switch (whence) {
    case SEEK_SET:
      base = 0;
      break;
    case SEEK_CUR:
      base = stream->position;
      break;
    case SEEK_END:
      base = streamLength(stream);
      if (base < 0) return -1;
      break;
    default:
      errno = EINVAL;
      return -1;
  }
  if ((offset > 0 && base > kMaxOffset - offset) || base + offset < 0) {
    errno = offset > 0 ? EOVERFLOW : EINVAL;
    return -1;
  }
  stream->position = base + offset;
  stream->eof = false;
  return 0;
}

std::int64_t streamTell(const Stream* stream) {
  if (!stream) {
    errno = EBADF;
    return -1;
  }
  return stream->position;
}

std::size_t streamRead(void* buffer, std::size_t size, std::size_t count, Stream* stream) {
  if (!stream || size == 0 || count == 0) return 0;
  if (!stream->readable) {
    stream->error = true;
    errno = EBADF;
    return 0;
  }
  std::size_t total;
  if (!transferTotal(stream, size, count, total)) return 0;
  auto* bytes = static_cast<unsigned char*>(buffer);
  const std::size_t done =
      positionedTransfer(stream, false, total, [&](std::size_t moved, std::size_t chunk) {
        return systemCalls().pread(stream->descriptor, bytes + moved, chunk,
                                   static_cast<off_t>(stream->position));
      });
  return done / size;
}

std::size_t streamWrite(const void* buffer, std::size_t size, std::size_t count, Stream* stream) {
  if (!stream || size == 0 || count == 0) return 0;
  if (!stream->writable) {
    stream->error = true;
    errno = EBADF;
    return 0;
  }
  if (stream->append) {
    std::int64_t end = streamLength(stream);
    if (end < 0) {
      stream->error = true;
      return 0;
    }
    stream->position = end;
  }
  std::size_t total;
  if (!transferTotal(stream, size, count, total)) return 0;
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  const std::size_t done =
      positionedTransfer(stream, true, total, [&](std::size_t moved, std::size_t chunk) {
        return systemCalls().pwrite(stream->descriptor, bytes + moved, chunk,
                                    static_cast<off_t>(stream->position));
      });
  return done / size;
}

int streamGetChar(Stream* stream) {
  unsigned char c;
  return streamRead(&c, 1, 1, stream) == 1 ? c : -1;
}

int streamPutChar(int c, Stream* stream) {
  unsigned char byte = static_cast<unsigned char>(c);
  return streamWrite(&byte, 1, 1, stream) == 1 ? byte : -1;
}

int streamFlush(Stream* stream) {
  if (!stream) {
    errno = EBADF;
    return -1;
  }
  return stream->error ? -1 : 0;
}

std::int64_t streamLength(const Stream* stream) {
  if (!stream) {
    errno = EBADF;
    return -1;
  }
  struct stat status;
  if (systemCalls().fstat(stream->descriptor, &status) != 0) return -1;
  return static_cast<std::int64_t>(status.st_size);
}

bool streamEof(const Stream* stream) { return stream && stream->eof; }
bool streamError(const Stream* stream) { return stream && stream->error; }
void streamClearError(Stream* stream) {
  if (stream) stream->eof = stream->error = false;
}
bool streamWritable(const Stream* stream) { return stream && stream->writable; }
int streamDescriptor(const Stream* stream) { return stream ? stream->descriptor : -1; }

const std::string& streamPath(const Stream* stream) {
  static const std::string none;
  return stream ? stream->path : none;
}

}  // namespace zarn

// zarn-emulator-peer: a stand-in for a DOS node under one of the emulators
// the board runs in, doing on the host exactly what that emulator does for
// its DOS program's file calls, so that the tests can put zarn beside each
// one (CI cannot build the emulators themselves).
//
//   zarn-emulator-peer dosbox|dosbox-x|dosemu2 [--lock-dir DIR]
//
// It reads one command a line from standard input and answers each with
// one line on standard output, "ok ..." or "error XX" (XX the DOS error
// code in hex), so a test steps it and knows when each call is done:
//
//   open PATH ACCESS SHARING   3Dh; ACCESS r|w|rw; SHARING compat|deny-all|
//                              deny-write|deny-read|deny-none -> "ok H"
//   close H                    3Eh
//   lock H OFFSET LENGTH       5Ch AL=0 (OFFSET, LENGTH decimal or 0x hex)
//   unlock H OFFSET LENGTH     5Ch AL=1
//   read H OFFSET LENGTH       42h to OFFSET, then 3Fh -> "ok N HEX"
//   write H OFFSET HEX         42h to OFFSET, then 40h -> "ok N"
//   commit H                   68h
//   io H read|write OFFSET SIZE COUNT [PASSES]
//                              a node's plain (unlocked) reads, or writes of
//                              the bytes each record held when the loop
//                              began, of COUNT records of SIZE bytes from
//                              OFFSET, over and over: PASSES passes, or
//                              without PASSES until the next line arrives
//                              (it must be "stop") -> "ok OPS FAILED PARTIAL"
//                              (calls made, calls refused with 05h, calls
//                              that moved fewer bytes than asked)
//   rewrite H OFFSET HEXA HEXB [ROUNDS]
//                              a node changing a record as it should: lock
//                              the record's bytes, write HEXB (HEXA in every
//                              second round) as a program writes two fields,
//                              its first half and then its second, each
//                              after its own seek (42h, 40h), commit,
//                              unlock, over and over a millisecond apart:
//                              ROUNDS rounds, or without ROUNDS until the
//                              next line ("stop") -> "ok ROUNDS REFUSED"
//                              (rounds made, locks refused: the round is
//                              then skipped; where 5Ch answers 01h, no SHARE,
//                              it writes unlocked, as a DOS program does)
//   pid                        -> "ok PID"
//   quit
//
// What each emulator does on the host (read from their public sources):
//
//  * dosbox (0.74): no sharing and no locks. Every handle is a stdio
//    stream over a plain open(2), whatever its sharing mode; 5Ch answers
//    01h. A handle's writes wait in the stream's buffer and reach the file
//    at the handle's next seek or at its close; a commit (68h) writes
//    nothing. So the first of two writes of a change is in the file, the
//    second not, until the handle seeks again.
//  * dosbox-x (internal SHARE on): every handle is a stdio stream over an
//    open(2) of the file. An open looks (F_GETLK, write lock) at byte
//    0x100000000 and refuses (05h) a writer while anyone holds a read lock
//    there and a reader while anyone holds a write lock there; then per
//    sharing mode: deny-write takes a read lock on the byte (none for a
//    write-only handle), deny-read a write lock (none for a read-only
//    handle), deny-all a write lock (a read lock on a read-only handle),
//    compat and deny-none take nothing; deny-read is refused by a read lock
//    there, deny-all by any lock, deny-write and compat by a write lock.
//    Record locks are classic process-owned fcntl locks (F_SETLK), a write
//    lock on a handle with write access and a read lock otherwise, the
//    length taken modulo 64 KiB (65536 becomes 0: to the end of the file);
//    a refused lock is 21h. Closing any handle of a file drops every lock
//    the process holds on it. Writes reach the file when the stdio buffer
//    is flushed: at the handle's next seek, read, commit or close.
//  * dosemu2 (with the fdpp kernel): sharing modes live in its lock
//    directory (/tmp/dosemu2_<uid>, or --lock-dir), never on the file: see
//    the sharing protocol below. Record locks are open-file-description
//    locks (write lock on a handle with write access, read lock otherwise),
//    each change made under flock(LOCK_EX) of the data file, an unlock
//    after an fsync; a refused lock is 21h. Locks are mandatory: a read or
//    write of bytes this handle does not hold locked itself first takes
//    flock(LOCK_EX) of the file and asks (F_OFD_GETLK, as a writer, even
//    for a read) whether another holder has a lock there; when one covers
//    the first byte the call fails with 05h, when one starts later the call
//    moves only the bytes before it; the flock is held over the transfer.
//
// dosemu2's sharing protocol: every sharing state of a file (compat,
// noncompat, denyR, denyW, R, W) is a directory
// LOCKDIR/dosemu2_sh/NAME.STATE, NAME the file's host path with "/" as
// "\", held with a shared flock by each process in that state, each with a
// file LCK..PID_XXXXXX of its own in it under an exclusive flock. A
// directory is made by renaming a temporary one (LOCKDIR/NAME.XXXXXX, mode
// 0770, with the LCK file in it) to its name, or by moving the LCK file
// into it when it exists. Leaving: the LCK file removed, the directory
// removed (fails while another's file is in it), its flock dropped, the
// parent removed when empty. A state is held when an exclusive flock of its
// directory cannot be had. An open takes LOCKDIR/dosemu2_ex/NAME exclusive
// (waiting), checks (compat: refused by noncompat; a sharing mode: refused
// by compat, a reader by denyR, a writer by denyW, deny-read by R,
// deny-write by W; a read-only open that is not deny-read goes ahead
// anyway, entering no state, beside compat while no W is held, and so does
// a read-only compat open while neither denyR nor W is held), enters its
// states (compat or noncompat, R when it reads, W when it writes, denyR,
// denyW), then holds LOCKDIR/dosemu2_sh/NAME (the file is open) and lets
// the exclusion lock go. A refused open is 20h.
//
// This is a test helper: it trusts its input and reports what the calls
// return, nothing more.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

enum class Emulator { dosbox, dosboxX, dosemu2 };
enum class Access { read, write, readWrite };
enum class Share { compat, denyAll, denyWrite, denyRead, denyNone };

constexpr int kAccessDenied = 0x05;
constexpr int kFileNotFound = 0x02;
constexpr int kFunctionInvalid = 0x01;
constexpr int kSharingViolation = 0x20;
constexpr int kLockViolation = 0x21;

constexpr long long kShareByte = 0x100000000LL;

// The answer to a call that failed with DOS error `code`: "error 05".
std::string dosError(int code) {
  char text[16];
  std::snprintf(text, sizeof text, "error %02x", code);
  return text;
}

Emulator emulator = Emulator::dosemu2;
std::string lockDirectory;

std::string hex(const unsigned char* bytes, std::size_t count) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

std::vector<unsigned char> unhex(const std::string& text) {
  std::vector<unsigned char> bytes;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    bytes.push_back(static_cast<unsigned char>(std::stoul(text.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

long long number(const std::string& text) { return std::stoll(text, nullptr, 0); }

// --- dosemu2's lock-directory protocol -------------------------------------

struct ShLock {
  std::string file, directory, parent;
  int fileFd = -1, dirFd = -1;
};

std::string randomTail() {
  static unsigned long long state = static_cast<unsigned long long>(::getpid()) * 2654435761ULL;
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string tail;
  for (int i = 0; i < 6; ++i) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    tail += alphabet[(state >> 33) % 62];
  }
  return tail;
}

void shClose(ShLock* lock) {
  if (!lock) return;
  ::unlink(lock->file.c_str());
  ::close(lock->fileFd);
  ::rmdir(lock->directory.c_str());
  ::close(lock->dirFd);
  ::rmdir(lock->parent.c_str());
  delete lock;
}

// Removes the LCK files of processes that are gone (nobody holds their
// flock), as an entering process does.
void collectGarbage(const std::string& directory) {
  std::vector<std::string> names;
  if (auto* dir = ::opendir(directory.c_str())) {
    while (auto* entry = ::readdir(dir)) {
      if (std::strncmp(entry->d_name, "LCK..", 5) == 0) names.push_back(entry->d_name);
    }
    ::closedir(dir);
  }
  for (const std::string& name : names) {
    const std::string path = directory + "/" + name;
    int file = ::open(path.c_str(), O_RDONLY);
    if (file < 0) continue;
    if (::flock(file, LOCK_SH | LOCK_NB) == 0) ::unlink(path.c_str());
    ::close(file);
  }
}

ShLock* shOpen(const char* group, const std::string& name, bool exclusive, bool wait) {
  auto* lock = new ShLock;
  lock->parent = lockDirectory + "/" + group;
  lock->directory = lock->parent + "/" + name;
  std::string temporary = lockDirectory + "/" + name + "." + randomTail();
  if (::mkdir(temporary.c_str(), 0700) != 0) {
    delete lock;
    return nullptr;
  }
  ::chmod(temporary.c_str(), 0770);
  const std::string base = "LCK.." + std::to_string(::getpid()) + "_" + randomTail();
  std::string temporaryFile = temporary + "/" + base;
  lock->file = lock->directory + "/" + base;
  lock->fileFd = ::open(temporaryFile.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (lock->fileFd < 0 || ::flock(lock->fileFd, LOCK_EX) != 0) {
    ::unlink(temporaryFile.c_str());
    ::rmdir(temporary.c_str());
    if (lock->fileFd >= 0) ::close(lock->fileFd);
    delete lock;
    return nullptr;
  }
  for (;;) {
    if (::mkdir(lock->parent.c_str(), 0775) != 0 && errno != EEXIST) break;
    if (::rename(temporary.c_str(), lock->directory.c_str()) == 0) break;
    if (errno == ENOENT) continue;
    if (errno != EEXIST && errno != ENOTEMPTY) break;
    if (::rename(temporaryFile.c_str(), lock->file.c_str()) != 0) {
      if (errno == ENOENT) continue;
      break;
    }
    ::rmdir(temporary.c_str());
    break;
  }
  collectGarbage(lock->directory);
  lock->dirFd = ::open(lock->directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lock->dirFd < 0 ||
      ::flock(lock->dirFd, (exclusive ? LOCK_EX : LOCK_SH) | (wait ? 0 : LOCK_NB)) != 0) {
    shClose(lock);
    return nullptr;
  }
  return lock;
}

enum State { kCompat, kNoncompat, kDenyR, kDenyW, kR, kW, kStates };
const char* const kStateName[] = {"compat", "noncompat", "denyR", "denyW", "R", "W"};

std::string shName(const std::string& path) {
  char real[4096];
  std::string name = ::realpath(path.c_str(), real) ? real : path;
  for (char& c : name) {
    if (c == '/') c = '\\';
  }
  return name;
}

// A state is held when its exclusive form cannot be had at once (entered
// and left again, as the emulator asks).
bool stateHeld(const std::string& name, State state) {
  ShLock* probe = shOpen("dosemu2_sh", name + "." + kStateName[state], true, false);
  if (!probe) return true;
  shClose(probe);
  return false;
}

// --- Handles -----------------------------------------------------------------

struct Handle {
  std::string path;
  int fd = -1;
  FILE* stream = nullptr;  // DOSBox's and DOSBox-X's stdio stream over fd
  Access access = Access::read;
  Share share = Share::denyNone;
  ShLock* opened = nullptr;  // dosemu2
  ShLock* states[kStates] = {};
  // dosemu2 without the kernel's F_UNLCK query: the regions this handle
  // holds locked, kept by hand.
  std::vector<std::pair<long long, long long>> ownLocks;
};

std::map<int, std::unique_ptr<Handle>> handles;
int nextHandle = 5;

bool writable(const Handle& h) { return h.access != Access::read; }
bool readable(const Handle& h) { return h.access != Access::write; }

int openFlags(Access access) {
  switch (access) {
    case Access::read:
      return O_RDONLY;
    case Access::write:
      return O_WRONLY;
    case Access::readWrite:
      return O_RDWR;
  }
  return O_RDONLY;
}

// DOSBox-X's share(): false refuses the open.
bool dosboxXShare(int fd, Access access, Share share) {
  struct flock lock;
  std::memset(&lock, 0, sizeof lock);
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = kShareByte;
  lock.l_len = 1;
  if (::fcntl(fd, F_GETLK, &lock) != 0) return true;
  const int mode = openFlags(access);
  if ((lock.l_type == F_RDLCK && mode != O_RDONLY) ||
      (lock.l_type == F_WRLCK && mode != O_WRONLY)) {
    return false;
  }
  short type = F_UNLCK;
  switch (share) {
    case Share::compat:
      if (lock.l_type == F_WRLCK) return false;
      return true;
    case Share::denyNone:
      return true;
    case Share::denyWrite:
      if (lock.l_type == F_WRLCK) return false;
      if (mode == O_WRONLY) return true;
      type = F_RDLCK;
      break;
    case Share::denyRead:
      if (lock.l_type == F_RDLCK) return false;
      if (mode == O_RDONLY) return true;
      type = F_WRLCK;
      break;
    case Share::denyAll:
      if (lock.l_type == F_WRLCK || lock.l_type == F_RDLCK) return false;
      type = mode == O_RDONLY ? F_RDLCK : F_WRLCK;
      break;
  }
  std::memset(&lock, 0, sizeof lock);
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = kShareByte;
  lock.l_len = 1;
  ::fcntl(fd, F_SETLK, &lock);
  return true;
}

// dosemu2's checks and claims of an open (under its exclusion lock).
bool dosemuShare(Handle& h, const std::string& name) {
  const bool reads = readable(h), writes = writable(h);
  if (h.share == Share::compat) {
    bool refused = stateHeld(name, kNoncompat);
    if (refused && !writes && !stateHeld(name, kDenyR) && !stateHeld(name, kW)) return true;
    if (refused) return false;
    h.states[kCompat] = shOpen("dosemu2_sh", name + ".compat", false, true);
    if (reads) h.states[kR] = shOpen("dosemu2_sh", name + ".R", false, true);
    if (writes) h.states[kW] = shOpen("dosemu2_sh", name + ".W", false, true);
    return true;
  }
  const bool denyRead = h.share == Share::denyRead || h.share == Share::denyAll;
  const bool denyWrite = h.share == Share::denyWrite || h.share == Share::denyAll;
  bool refused = stateHeld(name, kCompat) || (reads && stateHeld(name, kDenyR)) ||
                 (writes && stateHeld(name, kDenyW)) || (denyRead && stateHeld(name, kR)) ||
                 (denyWrite && stateHeld(name, kW));
  if (refused && !writes && !denyRead && stateHeld(name, kCompat) && !stateHeld(name, kW)) {
    return true;
  }
  if (refused) return false;
  h.states[kNoncompat] = shOpen("dosemu2_sh", name + ".noncompat", false, true);
  if (reads) h.states[kR] = shOpen("dosemu2_sh", name + ".R", false, true);
  if (writes) h.states[kW] = shOpen("dosemu2_sh", name + ".W", false, true);
  if (denyRead) h.states[kDenyR] = shOpen("dosemu2_sh", name + ".denyR", false, true);
  if (denyWrite) h.states[kDenyW] = shOpen("dosemu2_sh", name + ".denyW", false, true);
  return true;
}

std::string doOpen(const std::string& path, Access access, Share share) {
  auto h = std::make_unique<Handle>();
  h->path = path;
  h->access = access;
  h->share = share;
  const int flags = openFlags(access) | O_CLOEXEC;
  if (emulator == Emulator::dosbox || emulator == Emulator::dosboxX) {
    h->fd = ::open(path.c_str(), flags);
    if (h->fd < 0) return errno == ENOENT ? dosError(kFileNotFound) : dosError(kAccessDenied);
    if (emulator == Emulator::dosboxX && !dosboxXShare(h->fd, access, share)) {
      ::close(h->fd);
      return dosError(kAccessDenied);
    }
    h->stream = ::fdopen(h->fd, access == Access::read    ? "rb"
                                : access == Access::write ? "wb"
                                                          : "rb+");
  } else {
    const std::string name = shName(path);
    ShLock* exclusion = shOpen("dosemu2_ex", name, true, true);
    if (!exclusion) return dosError(kAccessDenied);
    h->fd = ::open(path.c_str(), flags);
    if (h->fd < 0) {
      shClose(exclusion);
      return errno == ENOENT ? dosError(kFileNotFound) : dosError(kAccessDenied);
    }
    if (!dosemuShare(*h, name)) {
      ::close(h->fd);
      shClose(exclusion);
      return dosError(kSharingViolation);
    }
    h->opened = shOpen("dosemu2_sh", name, false, true);
    shClose(exclusion);
    if (!h->opened) {
      for (ShLock*& state : h->states) shClose(state), state = nullptr;
      ::close(h->fd);
      return dosError(kSharingViolation);
    }
  }
  const int number = nextHandle++;
  handles[number] = std::move(h);
  return "ok " + std::to_string(number);
}

void doClose(Handle& h) {
  if (emulator == Emulator::dosbox || emulator == Emulator::dosboxX) {
    // What the buffer holds is written now; what cannot be is lost without
    // a word.
    std::fclose(h.stream);
  } else {
    ::close(h.fd);
    shClose(h.opened);
    for (ShLock* state : h.states) shClose(state);
  }
}

// --- dosemu2's record locks ----------------------------------------------------

bool kernelAnswersOwnLocks = true;

// Whether this handle holds [offset, offset+length) locked itself (enough
// for a write: a write lock).
bool fullyOwned(Handle& h, long long offset, long long length, bool forWrite) {
  if (kernelAnswersOwnLocks) {
    struct flock lock;
    std::memset(&lock, 0, sizeof lock);
    lock.l_type = F_UNLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = offset;
    lock.l_len = length;
    if (::fcntl(h.fd, F_OFD_GETLK, &lock) == 0) {
      if (lock.l_type == F_UNLCK) return false;
      if (forWrite && lock.l_type == F_RDLCK) return false;
      return lock.l_start <= offset && lock.l_start + lock.l_len >= offset + length;
    }
    if (errno != EINVAL) return false;
    kernelAnswersOwnLocks = false;
  }
  for (auto& [start, len] : h.ownLocks) {
    if (start <= offset && (len == 0 || start + len >= offset + length)) return true;
  }
  return false;
}

// The bytes of [offset, offset+length) a plain transfer may move, with the
// file's flock held (to be given back after the transfer) when not 0.
long long mayMove(Handle& h, long long offset, long long length) {
  if (::flock(h.fd, LOCK_EX) != 0) return -1;
  struct flock lock;
  std::memset(&lock, 0, sizeof lock);
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = offset;
  lock.l_len = length;
  if (::fcntl(h.fd, F_OFD_GETLK, &lock) != 0) lock.l_type = F_UNLCK;
  if (lock.l_type == F_UNLCK) return length;
  if (lock.l_start > offset) return lock.l_start - offset;
  ::flock(h.fd, LOCK_UN);
  return 0;
}

// A plain read (3Fh) or write (40h) at `offset`; the bytes moved, or -1
// for 05h.
long long transfer(Handle& h, bool write, long long offset, unsigned char* bytes,
                   long long length) {
  if (write ? !writable(h) : !readable(h)) return -1;
  if (emulator == Emulator::dosbox || emulator == Emulator::dosboxX) {
    // The seek (42h) writes out what the buffer holds.
    std::fseek(h.stream, static_cast<long>(offset), SEEK_SET);
    const std::size_t n = write ? std::fwrite(bytes, 1, static_cast<size_t>(length), h.stream)
                                : std::fread(bytes, 1, static_cast<size_t>(length), h.stream);
    return static_cast<long long>(n);
  }
  long long allowed = length;
  bool locked = false;
  if (length > 0 && !fullyOwned(h, offset, length, write) && offset <= 0xFFFFFFFFLL &&
      offset + length <= 0xFFFFFFFFLL) {
    allowed = mayMove(h, offset, length);
    if (allowed > 0) locked = true;
  }
  if (allowed == 0) return -1;
  if (allowed < 0) allowed = length;
  const ssize_t n = write ? ::pwrite(h.fd, bytes, static_cast<size_t>(allowed), offset)
                          : ::pread(h.fd, bytes, static_cast<size_t>(allowed), offset);
  if (locked) ::flock(h.fd, LOCK_UN);
  return n < 0 ? -1 : n;
}

std::string doLock(Handle& h, bool lock, long long offset, long long length) {
  if (emulator == Emulator::dosbox) return dosError(kFunctionInvalid);
  struct flock request;
  std::memset(&request, 0, sizeof request);
  request.l_whence = SEEK_SET;
  if (emulator == Emulator::dosboxX) {
    request.l_type = static_cast<short>(lock ? (writable(h) ? F_WRLCK : F_RDLCK) : F_UNLCK);
    request.l_start = static_cast<std::uint32_t>(offset);
    request.l_len = static_cast<std::uint16_t>(length);
    if (::fcntl(h.fd, F_SETLK, &request) == 0) return "ok";
    return errno == EAGAIN || errno == EACCES || errno == EINTR || errno == ENOLCK
               ? dosError(kLockViolation)
               : dosError(kFunctionInvalid);
  }
  const std::uint32_t mask = 0xC0000000u;
  if (length > 0 && offset + length > 0xFFFFFFFFLL) return dosError(kAccessDenied);
  long long start = offset;
  if ((start & mask) != 0) start = (start & ~static_cast<long long>(mask)) | ((start & mask) >> 2);
  const long long len = length & ~static_cast<long long>(mask);
  if (!lock) ::fsync(h.fd);
  request.l_type = static_cast<short>(lock ? (writable(h) ? F_WRLCK : F_RDLCK) : F_UNLCK);
  request.l_start = start;
  request.l_len = len;
  if (::flock(h.fd, LOCK_EX) != 0) return dosError(kLockViolation);
  const int result = ::fcntl(h.fd, F_OFD_SETLK, &request);
  ::flock(h.fd, LOCK_UN);
  if (result != 0) return dosError(kLockViolation);
  if (lock) {
    h.ownLocks.emplace_back(start, len);
  } else {
    std::erase_if(h.ownLocks, [&](auto& region) { return region.first == start; });
  }
  return "ok";
}

// 68h: DOSBox-X writes out the handle's buffer; dosemu2 fsyncs (its writes
// are in the file already); DOSBox 0.74 does nothing.
void commit(Handle& h) {
  if (emulator == Emulator::dosboxX) std::fflush(h.stream);
  if (emulator == Emulator::dosemu2) ::fsync(h.fd);
}

// --- The io loop ---------------------------------------------------------------

bool lineWaiting() {
  struct pollfd in = {0, POLLIN, 0};
  return ::poll(&in, 1, 0) > 0;
}

std::string doIo(Handle& h, bool write, long long offset, long long size, long long count,
                 long long passes) {
  std::vector<std::vector<unsigned char>> original(static_cast<std::size_t>(count));
  if (write) {
    for (long long i = 0; i < count; ++i) {
      original[static_cast<std::size_t>(i)].resize(static_cast<std::size_t>(size));
      // What a short or failed read leaves out is written back as zeros.
      const ssize_t got = ::pread(h.fd, original[static_cast<std::size_t>(i)].data(),
                                  static_cast<size_t>(size), offset + i * size);
      static_cast<void>(got);
    }
  }
  std::vector<unsigned char> buffer(static_cast<std::size_t>(size));
  long long ops = 0, failed = 0, partial = 0;
  for (long long pass = 0; passes <= 0 ? !lineWaiting() : pass < passes; ++pass) {
    for (long long i = 0; i < count; ++i) {
      unsigned char* bytes = write ? original[static_cast<std::size_t>(i)].data() : buffer.data();
      const long long moved = transfer(h, write, offset + i * size, bytes, size);
      ++ops;
      if (moved < 0) {
        ++failed;
      } else if (moved < size) {
        ++partial;
      }
    }
  }
  if (passes <= 0) {
    std::string stop;
    std::getline(std::cin, stop);
  }
  return "ok " + std::to_string(ops) + " " + std::to_string(failed) + " " + std::to_string(partial);
}

std::string doRewrite(Handle& h, long long offset, const std::string& first,
                      const std::string& second, long long rounds) {
  const std::vector<unsigned char> versions[2] = {unhex(second), unhex(first)};
  const long long length = static_cast<long long>(versions[0].size());
  long long made = 0, refused = 0;
  for (long long round = 0; rounds <= 0 ? !lineWaiting() : round < rounds; ++round) {
    // Without SHARE (01h) a DOS program writes unlocked; a refused lock
    // (21h) skips the round.
    const std::string locked = doLock(h, true, offset, length);
    if (locked != "ok" && locked != dosError(kFunctionInvalid)) {
      ++refused;
      continue;
    }
    std::vector<unsigned char> bytes = versions[round % 2];
    const long long half = length / 2;
    transfer(h, true, offset, bytes.data(), half);
    transfer(h, true, offset + half, bytes.data() + half, length - half);
    commit(h);
    if (locked == "ok") doLock(h, false, offset, length);
    ++made;
    ::usleep(1000);  // a node's next change comes a while later
  }
  if (rounds <= 0) {
    std::string stop;
    std::getline(std::cin, stop);
  }
  return "ok " + std::to_string(made) + " " + std::to_string(refused);
}

// --- Commands ------------------------------------------------------------------

bool parseAccess(const std::string& text, Access& access) {
  if (text == "r")
    access = Access::read;
  else if (text == "w")
    access = Access::write;
  else if (text == "rw")
    access = Access::readWrite;
  else
    return false;
  return true;
}

bool parseShare(const std::string& text, Share& share) {
  if (text == "compat")
    share = Share::compat;
  else if (text == "deny-all")
    share = Share::denyAll;
  else if (text == "deny-write")
    share = Share::denyWrite;
  else if (text == "deny-read")
    share = Share::denyRead;
  else if (text == "deny-none")
    share = Share::denyNone;
  else
    return false;
  return true;
}

std::string run(const std::string& line) {
  std::istringstream in(line);
  std::string command;
  in >> command;
  if (command == "pid") return "ok " + std::to_string(::getpid());
  if (command == "open") {
    std::string path, accessText, shareText;
    Access access;
    Share share;
    in >> path >> accessText >> shareText;
    if (!parseAccess(accessText, access) || !parseShare(shareText, share))
      return dosError(0x0c);  // invalid access code
    return doOpen(path, access, share);
  }
  int handleNumber = -1;
  in >> handleNumber;
  auto found = handles.find(handleNumber);
  if (found == handles.end()) return dosError(0x06);  // invalid handle
  Handle& h = *found->second;
  if (command == "close") {
    doClose(h);
    handles.erase(found);
    return "ok";
  }
  if (command == "lock" || command == "unlock") {
    std::string offset, length;
    in >> offset >> length;
    return doLock(h, command == "lock", number(offset), number(length));
  }
  if (command == "read") {
    std::string offset, length;
    in >> offset >> length;
    std::vector<unsigned char> bytes(static_cast<std::size_t>(number(length)));
    const long long n = transfer(h, false, number(offset), bytes.data(), number(length));
    if (n < 0) return dosError(kAccessDenied);
    return "ok " + std::to_string(n) + " " + hex(bytes.data(), static_cast<std::size_t>(n));
  }
  if (command == "write") {
    std::string offset, text;
    in >> offset >> text;
    std::vector<unsigned char> bytes = unhex(text);
    const long long n =
        transfer(h, true, number(offset), bytes.data(), static_cast<long long>(bytes.size()));
    if (n < 0) return dosError(kAccessDenied);
    return "ok " + std::to_string(n);
  }
  if (command == "commit") {
    commit(h);
    return "ok";
  }
  if (command == "rewrite") {
    std::string offset, first, second, rounds;
    in >> offset >> first >> second >> rounds;
    return doRewrite(h, number(offset), first, second, rounds.empty() ? 0 : number(rounds));
  }
  if (command == "io") {
    std::string direction, offset, size, count, passes;
    in >> direction >> offset >> size >> count >> passes;
    return doIo(h, direction == "write", number(offset), number(size), number(count),
                passes.empty() ? 0 : number(passes));
  }
  return dosError(kFunctionInvalid);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s dosbox|dosbox-x|dosemu2 [--lock-dir DIR]\n", argv[0]);
    return 2;
  }
  const std::string name = argv[1];
  if (name == "dosbox") {
    emulator = Emulator::dosbox;
  } else if (name == "dosbox-x") {
    emulator = Emulator::dosboxX;
  } else if (name == "dosemu2") {
    emulator = Emulator::dosemu2;
  } else {
    std::fprintf(stderr, "%s: unknown emulator '%s'\n", argv[0], argv[1]);
    return 2;
  }
  lockDirectory = "/tmp/dosemu2_" + std::to_string(::getuid());
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--lock-dir") == 0) lockDirectory = argv[i + 1];
  }
  if (emulator == Emulator::dosemu2) ::mkdir(lockDirectory.c_str(), 0755);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "quit") break;
    if (line.empty()) continue;
    std::cout << run(line) << std::endl;
  }
  for (auto& [number, handle] : handles) doClose(*handle);
  return 0;
}

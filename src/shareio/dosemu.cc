// dosemu2's sharing directories on the host (see dosemu_internal.h for the
// layout): looking whether a node has a file open, and a reading open of
// ours entering the states a dosemu2 reader enters.
//
// How a lock of the protocol is had, and why this way: a state's directory
// must never exist empty, or a process leaving the state could remove it
// under a newcomer. So a newcomer builds a temporary directory
// <lock directory>/<name>.XXXXXX with its LCK.. file in it (held with an
// exclusive flock before anyone can see it) and renames the directory to
// the state's name; when the state's directory exists already, it moves
// its LCK.. file alone into it and removes the temporary one. Then it opens
// the state's directory and holds a flock on it: shared for a state,
// exclusive for the exclusion lock. Leaving is the reverse: the LCK.. file
// removed, the state's directory removed (which fails while another
// holder's file is in it), its flock dropped with the descriptor, the
// parent removed when empty. A state is held by another process when an
// exclusive flock of its directory cannot be had.
//
// What may be left behind: a process killed while it holds a state leaves
// its LCK.. file, no longer flocked, which dosemu2 removes the next time
// one of its processes enters that state, as it does its own.
#include "dosemu_internal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "directory_internal.h"
#include "stream_internal.h"
#include "zarn/syscalls.h"

namespace zarn {
namespace {

constexpr const char* kSharingDirectory = "dosemu2_sh";
constexpr const char* kExclusionDirectory = "dosemu2_ex";
constexpr const char* kLockFilePrefix = "LCK..";

// dosemu2's sharing states, as its directories' suffixes name them.
enum State : std::uint8_t { kCompat, kNoncompat, kDenyRead, kDenyWrite, kRead, kWrite };
constexpr const char* kStateSuffix[] = {".compat", ".noncompat", ".denyR", ".denyW", ".R", ".W"};

// The exclusion lock is tried this often, a millisecond apart, before the
// open counts as refused for this try: a node holds it only while its own
// open checks and claims.
constexpr int kExclusionTries = 20;
constexpr unsigned kExclusionPauseMilliseconds = 1;

// The most rounds of the make-and-rename loop: another process removing
// the parent directory in between sends it round again, and a bound keeps
// a hostile lock directory from holding the open for ever.
constexpr int kMakeRounds = 64;

int flockOnce(int descriptor, int operation) {
  return detail::retryInterrupted([&] { return systemCalls().flock(descriptor, operation); });
}

void closeKeepingErrno(int descriptor) {
  if (descriptor < 0) return;
  const int saved = errno;
  systemCalls().close(descriptor);
  errno = saved;
}

// Six characters of a temporary name, as mkstemp's XXXXXX: different in
// every call of the process, and unlikely to meet another process's.
std::string uniqueSuffix() {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static std::atomic<std::uint64_t> counter{0};
  struct timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  std::uint64_t x = (counter.fetch_add(1) + 1) * 0x9E3779B97F4A7C15ULL;
  x ^= static_cast<std::uint64_t>(::getpid()) << 40;
  x ^= static_cast<std::uint64_t>(now.tv_nsec) * 0xBF58476D1CE4E5B9ULL;
  x ^= x >> 31;
  std::string suffix(6, 'X');
  for (char& c : suffix) {
    c = kAlphabet[x % (sizeof kAlphabet - 1)];
    x /= sizeof kAlphabet - 1;
  }
  return suffix;
}

// The canonical path of the file open on `descriptor`, as the kernel names
// it (every symbolic link resolved); empty when it cannot be had.
std::string canonicalPathOf(int descriptor) {
  const std::string link = "/proc/self/fd/" + std::to_string(descriptor);
  char buffer[4096];
  const ssize_t n = systemCalls().readlink(link.c_str(), buffer, sizeof buffer);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer || buffer[0] != '/') return "";
  return std::string(buffer, static_cast<std::size_t>(n));
}

// The lock directory for files of `owner`, when it exists as a directory:
// its path and status. False (nothing to look at) when it does not, or
// when it is not a directory; `error` is then 0 for "no dosemu2 here" and
// the errno when it exists but cannot be looked at.
//
// The default directory, /tmp/dosemu2_<owner>, counts only when it belongs
// to that user: anyone may make a name in /tmp, and a directory of another
// user's there is no dosemu2's of these nodes (it would let that user hold
// the board's files "deny-all" against every reader). One line for
// sharingNotices says so. A directory the setting names is taken as it is.
bool findLockDirectory(uid_t owner, std::string& directory, struct stat& status, int& error) {
  error = 0;
  directory = dosemuLockDirectory(owner);
  if (directory.empty()) return false;
  if (systemCalls().stat(directory.c_str(), &status) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) error = errno;
    return false;
  }
  if (!S_ISDIR(status.st_mode)) return false;
  if (!std::getenv("ZARN_DOSEMU_LOCKS") && status.st_uid != owner) {
    detail::addSharingNotice(directory + " belongs to uid " + std::to_string(status.st_uid) +
                             ", not to uid " + std::to_string(owner) +
                             " whose dosemu2 would keep it: not taken as the lock directory of "
                             "dosemu2 nodes (ZARN_DOSEMU_LOCKS names one)");
    return false;
  }
  return true;
}

// Whether another process holds the directory `path` with a flock (a
// state, or the file's "open" directory): an exclusive flock of it cannot
// be had without waiting. The flock, when had, is given back at once.
// False when the directory does not exist; `error` is set when it exists
// but cannot be opened (another user's, without read permission).
bool heldByAnother(const std::string& path, int& error) {
  error = 0;
  const int descriptor = detail::retryInterrupted([&] {
    return systemCalls().open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW, 0);
  });
  if (descriptor < 0) {
    if (errno != ENOENT && errno != ENOTDIR) error = errno;
    return false;
  }
  bool held = false;
  if (flockOnce(descriptor, LOCK_EX | LOCK_NB) == 0) {
    flockOnce(descriptor, LOCK_UN);
  } else if (errno == EWOULDBLOCK) {
    held = true;
  } else {
    error = errno;
  }
  systemCalls().close(descriptor);
  return held;
}

// A holder of the state directory `path` other than this process, by the
// pid in its LCK..<pid>_XXXXXX file's name; 0 when none can be read. Asked
// only when a state refused an open.
int holderIn(const std::string& path) {
  const int descriptor = detail::retryInterrupted([&] {
    return systemCalls().open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW, 0);
  });
  if (descriptor < 0) return 0;
  const std::size_t prefix = std::strlen(kLockFilePrefix);
  const long self = ::getpid();
  int found = 0;
  detail::forEachDirectoryEntry(descriptor, [&](const char* name, unsigned char) {
    if (std::strncmp(name, kLockFilePrefix, prefix) != 0) return true;
    char* end = nullptr;
    const long pid = std::strtol(name + prefix, &end, 10);
    if (end == name + prefix || *end != '_' || pid <= 0 || pid == self) return true;
    found = static_cast<int>(pid);
    return false;
  });
  systemCalls().close(descriptor);
  return found;
}

// Who is in the directory `path` (a state, or the file's "open"
// directory) by its LCK..<pid>_XXXXXX files: whether this process is (a
// reading open of ours), and whether another process is that still holds
// its file (an exclusive flock of it cannot be had: a file a killed
// process left holds nothing). A file that cannot be opened or flocked
// counts as another's live one: what cannot be told counts as a node.
struct LockFiles {
  bool own = false;
  bool otherLive = false;
};
LockFiles lockFilesIn(const std::string& path) {
  LockFiles found;
  const int descriptor = detail::retryInterrupted([&] {
    return systemCalls().open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW, 0);
  });
  if (descriptor < 0) {
    found.otherLive = true;
    return found;
  }
  const std::size_t prefix = std::strlen(kLockFilePrefix);
  const long self = ::getpid();
  detail::forEachDirectoryEntry(descriptor, [&](const char* name, unsigned char) {
    if (std::strncmp(name, kLockFilePrefix, prefix) != 0) return true;
    char* end = nullptr;
    const long pid = std::strtol(name + prefix, &end, 10);
    if (end == name + prefix || *end != '_' || pid <= 0) return true;
    if (pid == self) {
      found.own = true;
      return true;
    }
    const std::string file = path + "/" + name;
    const int lockFile = detail::retryInterrupted(
        [&] { return systemCalls().open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0); });
    if (lockFile < 0) {
      found.otherLive = errno != ENOENT;  // gone meanwhile: its holder left
    } else {
      if (flockOnce(lockFile, LOCK_EX | LOCK_NB) == 0) {
        flockOnce(lockFile, LOCK_UN);
      } else {
        found.otherLive = true;
      }
      systemCalls().close(lockFile);
    }
    return !found.otherLive;
  });
  systemCalls().close(descriptor);
  return found;
}

// Leaves one lock: the reverse of takeLock. No allocation.
void leave(detail::DosemuLock& lock) {
  if (lock.fileDescriptor < 0 && lock.directoryDescriptor < 0) return;
  const int saved = errno;
  systemCalls().unlink(lock.file.c_str());
  closeKeepingErrno(lock.fileDescriptor);
  systemCalls().rmdir(lock.directory.c_str());  // fails while another holder's file is in it
  closeKeepingErrno(lock.directoryDescriptor);  // drops the directory's flock
  systemCalls().rmdir(lock.parent.c_str());     // fails while anything is in it
  lock.fileDescriptor = lock.directoryDescriptor = -1;
  errno = saved;
}

// One lock of the protocol: `name` in the group directory `group` of
// `lockDirectory`, with a shared flock (a state) or an exclusive one (the
// exclusion lock), never waited for. 0 with `lock` filled; EWOULDBLOCK when
// another process holds the exclusive form; otherwise the errno of the step
// that failed, with everything made so far removed again.
int takeLock(const std::string& lockDirectory, const char* group, const std::string& name,
             bool exclusive, detail::DosemuLock& lock) {
  lock = detail::DosemuLock{};
  lock.parent = lockDirectory + "/" + group;
  lock.directory = lock.parent + "/" + name;

  // The temporary directory, group-accessible as dosemu2 makes it.
  std::string temporary;
  for (int attempt = 0;; ++attempt) {
    temporary = lockDirectory + "/" + name + "." + uniqueSuffix();
    if (systemCalls().mkdir(temporary.c_str(), 0700) == 0) break;
    if (errno != EEXIST || attempt >= 100) return errno;
  }
  auto removeTemporary = [&] {
    const int saved = errno;
    systemCalls().rmdir(temporary.c_str());
    errno = saved;
  };
  if (systemCalls().chmod(temporary.c_str(), 0770) != 0) {
    const int error = errno;
    removeTemporary();
    return error;
  }
  const std::string fileName =
      std::string(kLockFilePrefix) + std::to_string(::getpid()) + "_" + uniqueSuffix();
  std::string temporaryFile = temporary + "/" + fileName;
  lock.file = lock.directory + "/" + fileName;
  lock.fileDescriptor = detail::retryInterrupted([&] {
    return systemCalls().open(temporaryFile.c_str(),
                              O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  });
  if (lock.fileDescriptor < 0) {
    const int error = errno;
    removeTemporary();
    return error;
  }
  // Held before anyone can see it: a file whose flock can be had belongs to
  // a process that is gone.
  if (flockOnce(lock.fileDescriptor, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    systemCalls().unlink(temporaryFile.c_str());
    closeKeepingErrno(lock.fileDescriptor);
    removeTemporary();
    lock.fileDescriptor = -1;
    return error;
  }

  bool placed = false;
  int error = 0;
  for (int round = 0; round < kMakeRounds && !placed && error == 0; ++round) {
    if (systemCalls().mkdir(lock.parent.c_str(), 0775) != 0 && errno != EEXIST) {
      error = errno;
      break;
    }
    // The whole temporary directory becomes the state's: it is never empty.
    if (systemCalls().rename(temporary.c_str(), lock.directory.c_str()) == 0) {
      placed = true;
      break;
    }
    if (errno == ENOENT) continue;  // the parent was removed meanwhile
    if (errno != EEXIST && errno != ENOTEMPTY) {
      error = errno;
      break;
    }
    // The state's directory exists: move the LCK.. file alone into it.
    if (systemCalls().rename(temporaryFile.c_str(), lock.file.c_str()) != 0) {
      if (errno == ENOENT) continue;  // it was removed meanwhile
      error = errno;
      break;
    }
    temporaryFile = lock.file;
    systemCalls().rmdir(temporary.c_str());
    placed = true;
  }
  if (!placed) {
    if (error == 0) error = EAGAIN;
    systemCalls().unlink(temporaryFile.c_str());
    closeKeepingErrno(lock.fileDescriptor);
    removeTemporary();
    lock.fileDescriptor = -1;
    return error;
  }

  lock.directoryDescriptor = detail::retryInterrupted([&] {
    return systemCalls().open(lock.directory.c_str(),
                              O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW, 0);
  });
  if (lock.directoryDescriptor < 0 ||
      flockOnce(lock.directoryDescriptor, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
    error = errno;
    leave(lock);
    return error;
  }
  return 0;
}

// Whether the layouts of dosemu2 before July 2024 are in use on this host
// (their sharing directories directly under /tmp, or under /var/lock): one
// line for sharingNotices, looked for once per process.
std::atomic<bool> layoutChecked{false};

void noticeOlderLayouts(uid_t owner) {
  if (layoutChecked.exchange(true)) return;
  const std::string candidates[] = {
      "/tmp/dosemu2_sh",
      "/tmp/dosemu2_sh_" + std::to_string(owner),
      "/var/lock/dosemu2_sh",
  };
  for (const std::string& candidate : candidates) {
    struct stat status;
    if (systemCalls().lstat(candidate.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
      detail::addSharingNotice("dosemu2's sharing directories of a version before July 2024 (" +
                               candidate +
                               ") are not read: those nodes' sharing modes are not seen, and "
                               "they do not see this process's opens");
      return;
    }
  }
}

}  // namespace

std::string dosemuLockDirectory(uid_t owner) {
  if (const char* set = std::getenv("ZARN_DOSEMU_LOCKS")) return set;
  return "/tmp/dosemu2_" + std::to_string(owner);
}

std::string dosemuLockName(const std::string& canonicalPath) {
  std::string name = canonicalPath;
  for (char& c : name) {
    if (c == '/') c = '\\';
  }
  return name;
}

namespace {

DosemuPresence presenceOf(int descriptor, uid_t owner) {
  std::string directory;
  struct stat status;
  int error = 0;
  if (!findLockDirectory(owner, directory, status, error)) {
    return error != 0 ? DosemuPresence::unseen : DosemuPresence::none;
  }
  const std::string canonical = canonicalPathOf(descriptor);
  if (canonical.empty()) return DosemuPresence::unseen;
  const std::string open = directory + "/" + kSharingDirectory + "/" + dosemuLockName(canonical);
  const bool held = heldByAnother(open, error);
  if (held) {
    // A reading open of this process holds the directory too: then only
    // another process's lock file in it that its owner still holds tells
    // that a node has the file open.
    const LockFiles in = lockFilesIn(open);
    if (!in.own || in.otherLive) return DosemuPresence::open;
    return DosemuPresence::none;
  }
  return error != 0 ? DosemuPresence::unseen : DosemuPresence::none;
}

}  // namespace

DosemuPresence dosemuNodeHasOpen(const std::string& hostPath) {
  const char* set = std::getenv("ZARN_DOSEMU_LOCKS");
  if (set && *set == '\0') return DosemuPresence::none;
  const int descriptor = detail::retryInterrupted(
      [&] { return systemCalls().open(hostPath.c_str(), O_PATH | O_CLOEXEC, 0); });
  if (descriptor < 0) return DosemuPresence::none;
  struct stat status;
  DosemuPresence presence = DosemuPresence::none;
  if (systemCalls().fstat(descriptor, &status) == 0)
    presence = presenceOf(descriptor, status.st_uid);
  systemCalls().close(descriptor);
  return presence;
}

DosemuPresence dosemuNodeHasOpen(const Stream* stream) {
  if (!stream || stream->descriptor < 0) return DosemuPresence::none;
  const char* set = std::getenv("ZARN_DOSEMU_LOCKS");
  if (set && *set == '\0') return DosemuPresence::none;
  struct stat status;
  if (systemCalls().fstat(stream->descriptor, &status) != 0) return DosemuPresence::none;
  return presenceOf(stream->descriptor, status.st_uid);
}

namespace detail {

void resetDosemuLayoutCheck() { layoutChecked = false; }

void dosemuRelease(DosemuShare& share) {
  // The file's "open" directory was entered last; it is left first, as
  // dosemu2 closes the file before it leaves its states.
  for (auto it = share.locks.rbegin(); it != share.locks.rend(); ++it) leave(*it);
}

int dosemuAdmitReader(int descriptor, const struct stat& status, Sharing sharing,
                      DosemuShare& share, SharingConflict& conflict) {
  std::string directory;
  struct stat lockStatus;
  int error = 0;
  noticeOlderLayouts(status.st_uid);
  if (!findLockDirectory(status.st_uid, directory, lockStatus, error)) {
    if (error != 0) {
      addSharingNotice("dosemu2's lock directory " + dosemuLockDirectory(status.st_uid) +
                       " cannot be looked at (" + std::strerror(error) +
                       "): its nodes' sharing modes are not seen");
    }
    return 0;
  }
  const std::string canonical = canonicalPathOf(descriptor);
  if (canonical.empty()) return 0;
  const std::string name = dosemuLockName(canonical);
  const std::string states = directory + "/" + kSharingDirectory + "/" + name;

  // Only the lock directory's own user takes part: what another user made
  // there (root's directories above all) could keep the nodes out of their
  // own states. Another user looks, and says so once.
  const bool takesPart = ::geteuid() == lockStatus.st_uid;
  auto cannotTakePart = [&](const std::string& why) {
    addSharingNotice("dosemu2's sharing directories in " + directory + " are not entered (" + why +
                     "): a dosemu2 node's deny-read or deny-all open of a file read here is not "
                     "refused");
  };

  DosemuLock exclusion;
  bool excluded = false;
  if (takesPart) {
    for (int attempt = 1; attempt <= kExclusionTries; ++attempt) {
      error = takeLock(directory, kExclusionDirectory, name, true, exclusion);
      if (error != EWOULDBLOCK) break;
      if (attempt < kExclusionTries) pauseMilliseconds(kExclusionPauseMilliseconds);
    }
    if (error == EWOULDBLOCK) {
      // A node's open of the file is checking and claiming right now.
      conflict = SharingConflict{};
      return kSharingViolation;
    }
    if (error != 0) {
      cannotTakePart(std::strerror(error));
    } else {
      excluded = true;
    }
  } else {
    cannotTakePart("they belong to uid " + std::to_string(lockStatus.st_uid) +
                   ", this process runs as uid " + std::to_string(::geteuid()));
  }

  bool seen[6] = {};
  bool looked[6] = {};
  auto held = [&](State state) {
    if (!looked[state]) {
      int why = 0;
      seen[state] = heldByAnother(states + kStateSuffix[state], why);
      looked[state] = true;
      if (why != 0) {
        addSharingNotice("dosemu2's sharing directories in " + directory + " cannot be read (" +
                         std::strerror(why) + "): its nodes' sharing modes are not seen");
      }
    }
    return seen[state];
  };
  // dosemu2's rules for an open in a sharing mode with read access only.
  State refusing = kCompat;
  bool refused = false;
  if (held(kCompat)) {
    refused = true;
  } else if (held(kDenyRead)) {
    refusing = kDenyRead;
    refused = true;
  } else if (sharing == Sharing::denyWrite && held(kWrite)) {
    refusing = kWrite;
    refused = true;
  }
  // Its exception: a read-only open that denies no reading goes ahead
  // beside compatibility-mode opens while nobody writes, entering no state.
  bool entersStates = true;
  if (refused && held(kCompat) && !held(kWrite)) {
    refused = false;
    entersStates = false;
  }
  if (refused) {
    conflict = SharingConflict{};
    switch (refusing) {
      case kDenyRead:
        conflict.hold = held(kDenyWrite) ? SharingHold::denyAll : SharingHold::denyRead;
        break;
      case kWrite:
        conflict.hold = SharingHold::writer;
        break;
      default:
        conflict.hold = SharingHold::compatibility;
        break;
    }
    conflict.pid = holderIn(states + kStateSuffix[refusing]);
    if (excluded) leave(exclusion);
    return kSharingViolation;
  }

  if (excluded) {
    auto enter = [&](const std::string& stateName) {
      DosemuLock lock;
      const int failure = takeLock(directory, kSharingDirectory, stateName, false, lock);
      if (failure != 0) return failure;
      share.locks.push_back(std::move(lock));
      return 0;
    };
    int failure = 0;
    if (entersStates) {
      failure = enter(name + kStateSuffix[kNoncompat]);
      if (failure == 0) failure = enter(name + kStateSuffix[kRead]);
      if (failure == 0 && sharing == Sharing::denyWrite)
        failure = enter(name + kStateSuffix[kDenyWrite]);
    }
    // The file's "open" directory, as every open of dosemu2 holds it.
    if (failure == 0) failure = enter(name);
    if (failure != 0) {
      dosemuRelease(share);
      share.locks.clear();
      cannotTakePart(std::strerror(failure));
    }
    leave(exclusion);
  }
  return 0;
}

}  // namespace detail
}  // namespace zarn

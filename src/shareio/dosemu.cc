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

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "directory_internal.h"
#include "stream_internal.h"
#include "syscalls_internal.h"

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
  struct timespec now {};
  systemCalls().clockGettime(CLOCK_MONOTONIC, &now);
  std::uint64_t x = (counter.fetch_add(1) + 1) * 0x9E3779B97F4A7C15ULL;
  x ^= static_cast<std::uint64_t>(systemCalls().getpid()) << 40;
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

// A lock directory that counts for a board file: its path and status, and
// the user whose dosemu2 processes make its sharing states (the only user
// who may enter them).
struct LockDirectory {
  std::string path;
  struct stat status;
  uid_t statesUser = 0;
  bool setuid = false;  // /tmp/dosemu2_<uid>_<suid>: a dosemu2 installed setuid
};

// A user id in decimal at `at`, which it moves past it: false when there
// are no digits or the number is too large for a uid.
bool parseId(const char*& at, long long& value) {
  if (*at < '0' || *at > '9') return false;
  value = 0;
  for (; *at >= '0' && *at <= '9'; ++at) {
    value = value * 10 + (*at - '0');
    if (value > 0xFFFFFFFFLL) return false;
  }
  return true;
}

// The ids in a lock directory's name: "dosemu2_<uid>" (suid -1) or
// "dosemu2_<uid>_<suid>"; false for any other name.
bool parseLockDirectoryName(const char* name, long long& uid, long long& suid) {
  constexpr const char* kPrefix = "dosemu2_";
  if (std::strncmp(name, kPrefix, std::strlen(kPrefix)) != 0) return false;
  const char* at = name + std::strlen(kPrefix);
  if (!parseId(at, uid)) return false;
  suid = -1;
  if (*at == '\0') return true;
  if (*at != '_') return false;
  ++at;
  return parseId(at, suid) && *at == '\0';
}

constexpr const char* kTmp = "/tmp";

// The user a setuid install of dosemu2 runs its nodes as: its make install
// makes the emulator setuid to the user it is built for, dosemu2 unless
// built otherwise, a system user of /etc/passwd. (dosemu2 counts itself
// setuid only for a user other than root.) The file is read once per
// process, through the seam: a few calls, where reading /tmp for every
// dosemu2_<uid>_<suid> would cost a run time that grows with /tmp.
constexpr const char* kSetuidUserName = "dosemu2";
std::mutex setuidUserLock;
bool setuidUserLooked = false;
long long setuidUserId = -1;  // -1: none
std::string& userFile() {
  static auto* path = new std::string("/etc/passwd");  // never destroyed: opens may come at exit
  return *path;
}

// The uid in a user file's line "name:password:uid:...", when the line is
// kSetuidUserName's: -1 for another user's line, -2 for a line of that
// name without a uid.
long long uidOfSetuidUser(const std::string& line) {
  const std::size_t name = std::strlen(kSetuidUserName);
  if (line.size() <= name || line.compare(0, name, kSetuidUserName) != 0 || line[name] != ':')
    return -1;
  const std::size_t password = line.find(':', name + 1);
  if (password == std::string::npos) return -2;
  const char* at = line.c_str() + password + 1;
  long long uid = 0;
  return parseId(at, uid) && (*at == ':' || *at == '\0') ? uid : -2;
}

// The uid of kSetuidUserName in the user file, or -1: the file read in
// pieces until that user's line (a line is looked at up to 4 KiB).
long long readSetuidUser() {
  const std::string& path = userFile();
  const int descriptor = detail::retryInterrupted(
      [&] { return systemCalls().open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY, 0); });
  if (descriptor < 0) return -1;
  long long found = -1;
  std::string line;
  char buffer[4096];
  off_t offset = 0;
  for (;;) {
    const ssize_t got = detail::retryInterrupted(
        [&] { return systemCalls().pread(descriptor, buffer, sizeof buffer, offset); });
    if (got <= 0) {
      found = uidOfSetuidUser(line);
      break;
    }
    offset += got;
    for (ssize_t i = 0; i < got && found == -1; ++i) {
      if (buffer[i] == '\n') {
        found = uidOfSetuidUser(line);
        line.clear();
      } else if (line.size() < sizeof buffer) {
        line += buffer[i];
      }
    }
    if (found != -1) break;
  }
  systemCalls().close(descriptor);
  // Root is never dosemu2's setuid user: it counts itself setuid only for
  // another.
  return found > 0 ? found : -1;
}

long long setuidUser() {
  const std::lock_guard<std::mutex> hold(setuidUserLock);
  if (!setuidUserLooked) {
    setuidUserId = readSetuidUser();
    setuidUserLooked = true;
  }
  return setuidUserId;
}

// The user file is read again at the next look.
void forgetSetuidUser() {
  const std::lock_guard<std::mutex> hold(setuidUserLock);
  setuidUserLooked = false;
}

// Whether `path`, where it exists, belongs to one of `users`; names the
// owner it has otherwise.
bool ownedByOneOf(const std::string& path, uid_t first, uid_t second, uid_t& owner) {
  struct stat status;
  if (systemCalls().lstat(path.c_str(), &status) != 0) return true;  // not there (yet)
  owner = status.st_uid;
  return status.st_uid == first || status.st_uid == second;
}

// The lock directories that count for files of `owner`, each an existing
// directory: the one ZARN_DOSEMU_LOCKS names, or those of /tmp. `error` is
// 0, or the errno of a directory that exists but cannot be looked at.
//
// In /tmp, anyone may make a name, so a directory there counts only when
// it belongs to the users dosemu2 would have made it as: /tmp/dosemu2_<uid>
// to the file's owner (the user its nodes run as); /tmp/dosemu2_<uid>_<suid>
// of a setuid install (suid the setuid user's, from /etc/passwd) to the
// file's owner as well (dosemu2 makes it as the node's user and gives the
// setuid user its ACL), with its dosemu2_sh and dosemu2_ex, where they
// exist, the setuid user's (who makes them) or the owner's. A directory of
// another user's would let that user hold the board's files "deny-all"
// against every reader; one line for sharingNotices says so. A directory
// the setting names is taken as it is.
std::vector<LockDirectory> lockDirectoriesOf(uid_t owner, int& error) {
  error = 0;
  std::vector<LockDirectory> directories;
  auto consider = [&](const std::string& path, long long suid, bool checkOwners) {
    LockDirectory directory;
    directory.path = path;
    if (systemCalls().stat(path.c_str(), &directory.status) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return;
      error = errno;
      detail::addSharingNotice("dosemu2's lock directory " + path + " cannot be looked at (" +
                               std::strerror(error) + "): its nodes' sharing modes are not seen");
      return;
    }
    if (!S_ISDIR(directory.status.st_mode)) return;
    directory.setuid = suid >= 0;
    directory.statesUser = directory.setuid ? static_cast<uid_t>(suid) : directory.status.st_uid;
    if (checkOwners) {
      if (directory.status.st_uid != owner) {
        detail::addSharingNotice(path + " belongs to uid " +
                                 std::to_string(directory.status.st_uid) + ", not to uid " +
                                 std::to_string(owner) +
                                 " whose dosemu2 would keep it: not taken as the lock directory "
                                 "of dosemu2 nodes (ZARN_DOSEMU_LOCKS names one)");
        return;
      }
      if (directory.setuid) {
        for (const char* group : {kSharingDirectory, kExclusionDirectory}) {
          const std::string inside = path + "/" + group;
          uid_t found = 0;
          if (!ownedByOneOf(inside, directory.statesUser, owner, found)) {
            detail::addSharingNotice(
                inside + " belongs to uid " + std::to_string(found) + ", neither to uid " +
                std::to_string(owner) + " nor to uid " + std::to_string(suid) +
                " whose setuid dosemu2 would make it: not taken as the lock directory of dosemu2 "
                "nodes (ZARN_DOSEMU_LOCKS names one)");
            return;
          }
        }
      }
    }
    directories.push_back(std::move(directory));
  };

  if (const char* set = std::getenv("ZARN_DOSEMU_LOCKS")) {
    if (*set == '\0') return directories;
    // A setting that names a setuid install's directory: its states are
    // the setuid user's.
    const char* base = std::strrchr(set, '/');
    long long uid = 0, suid = -1;
    if (!parseLockDirectoryName(base ? base + 1 : set, uid, suid)) suid = -1;
    consider(set, suid, false);
    return directories;
  }
  consider(std::string(kTmp) + "/dosemu2_" + std::to_string(owner), -1, true);
  if (const long long suid = setuidUser(); suid >= 0) {
    consider(std::string(kTmp) + "/dosemu2_" + std::to_string(owner) + "_" + std::to_string(suid),
             suid, true);
  }
  return directories;
}

// The state of `path` (a directory in a lock directory) that kept this
// process out: the deepest of it and its parents up to the lock directory
// that can be looked at, with its mode and owners against this process's.
std::string deniedBy(const std::string& lockDirectory, std::string path) {
  struct stat status;
  for (;;) {
    if (systemCalls().stat(path.c_str(), &status) == 0) break;
    const std::size_t slash = path.rfind('/');
    if (path.size() <= lockDirectory.size() || slash == std::string::npos) return path;
    path.erase(slash);
  }
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
  bool inGroup = status.st_gid == systemCalls().getegid();
  if (!inGroup) {
    const int count = systemCalls().getgroups(0, nullptr);
    if (count > 0) {
      std::vector<gid_t> groups(static_cast<std::size_t>(count));
      const int got = systemCalls().getgroups(count, groups.data());
      for (int i = 0; i < got && !inGroup; ++i)
        inGroup = groups[static_cast<std::size_t>(i)] == status.st_gid;
    }
  }
  return path + " is mode " + mode + " of uid " + std::to_string(status.st_uid) + " and gid " +
         std::to_string(status.st_gid) + ", this process runs as uid " +
         std::to_string(systemCalls().geteuid()) + (inGroup ? " in" : " outside") + " that group";
}

// One line for sharingNotices, once for each lock directory: the sharing
// states of its nodes cannot be seen, with what refused this process.
std::mutex unseenLock;
std::vector<std::string>& unseenNoticed() {
  static auto* directories = new std::vector<std::string>;  // never destroyed, as userFile
  return *directories;
}

void noticeUnseen(const std::string& lockDirectory, const std::string& path, int error) {
  {
    const std::lock_guard<std::mutex> hold(unseenLock);
    auto& noticed = unseenNoticed();
    if (std::find(noticed.begin(), noticed.end(), lockDirectory) != noticed.end()) return;
    noticed.push_back(lockDirectory);
  }
  const std::string why =
      error == EACCES || error == EPERM
          ? std::string(std::strerror(error)) + ": " + deniedBy(lockDirectory, path)
          : std::string(std::strerror(error));
  detail::addSharingNotice("dosemu2's sharing directories in " + lockDirectory +
                           " cannot be read (" + why + "): its nodes' sharing modes are not seen");
}

void forgetUnseenNotices() {
  const std::lock_guard<std::mutex> hold(unseenLock);
  unseenNoticed().clear();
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
  const long self = systemCalls().getpid();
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
  const long self = systemCalls().getpid();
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

// Removes the temporary directory of a lock not placed, keeping errno.
void removeTemporary(const std::string& temporary) {
  const int saved = errno;
  systemCalls().rmdir(temporary.c_str());
  errno = saved;
}

// The first step of takeLock: a temporary directory beside the group
// directories, group-accessible as dosemu2 makes it, holding the lock's
// LCK.. file (`lock.fileDescriptor`), flocked before anyone can see it: a
// file whose flock can be had belongs to a process that is gone. 0 with
// `temporary` and `temporaryFile` named, or the errno of the step that
// failed, with nothing left behind.
int makeHeldTemporary(const std::string& lockDirectory, const std::string& name,
                      detail::DosemuLock& lock, std::string& temporary,
                      std::string& temporaryFile) {
  for (int attempt = 0;; ++attempt) {
    temporary = lockDirectory + "/" + name + "." + uniqueSuffix();
    if (systemCalls().mkdir(temporary.c_str(), 0700) == 0) break;
    if (errno != EEXIST || attempt >= 100) return errno;
  }
  if (systemCalls().chmod(temporary.c_str(), 0770) != 0) {
    const int error = errno;
    removeTemporary(temporary);
    return error;
  }
  const std::string fileName =
      std::string(kLockFilePrefix) + std::to_string(systemCalls().getpid()) + "_" + uniqueSuffix();
  temporaryFile = temporary + "/" + fileName;
  lock.file = lock.directory + "/" + fileName;
  lock.fileDescriptor = detail::retryInterrupted([&] {
    return systemCalls().open(temporaryFile.c_str(),
                              O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  });
  if (lock.fileDescriptor < 0) {
    const int error = errno;
    removeTemporary(temporary);
    return error;
  }
  if (flockOnce(lock.fileDescriptor, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    systemCalls().unlink(temporaryFile.c_str());
    closeKeepingErrno(lock.fileDescriptor);
    removeTemporary(temporary);
    lock.fileDescriptor = -1;
    return error;
  }
  return 0;
}

// The second step: the temporary directory renamed into the group
// directory as the state's (it is never empty), or, where the state's
// directory exists, the LCK.. file alone moved into it. 0, or the errno of
// the step that failed (EAGAIN when the rounds ran out), with the lock's
// file removed and closed again.
int placeTemporary(const std::string& temporary, const std::string& temporaryFile,
                   detail::DosemuLock& lock) {
  int error = 0;
  for (int round = 0; round < kMakeRounds && error == 0; ++round) {
    if (systemCalls().mkdir(lock.parent.c_str(), 0775) != 0 && errno != EEXIST) {
      error = errno;
      break;
    }
    if (systemCalls().rename(temporary.c_str(), lock.directory.c_str()) == 0) return 0;
    if (errno == ENOENT) continue;  // the parent was removed meanwhile
    if (errno != EEXIST && errno != ENOTEMPTY) {
      error = errno;
      break;
    }
    if (systemCalls().rename(temporaryFile.c_str(), lock.file.c_str()) != 0) {
      if (errno == ENOENT) continue;  // it was removed meanwhile
      error = errno;
      break;
    }
    systemCalls().rmdir(temporary.c_str());
    return 0;
  }
  if (error == 0) error = EAGAIN;
  systemCalls().unlink(temporaryFile.c_str());
  closeKeepingErrno(lock.fileDescriptor);
  removeTemporary(temporary);
  lock.fileDescriptor = -1;
  return error;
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
  std::string temporary, temporaryFile;
  if (const int error = makeHeldTemporary(lockDirectory, name, lock, temporary, temporaryFile)) {
    return error;
  }
  if (const int error = placeTemporary(temporary, temporaryFile, lock)) return error;
  lock.directoryDescriptor = detail::retryInterrupted([&] {
    return systemCalls().open(lock.directory.c_str(),
                              O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW, 0);
  });
  if (lock.directoryDescriptor < 0 ||
      flockOnce(lock.directoryDescriptor, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
    const int error = errno;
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

// What refused an open: filled while a reading open checks a lock
// directory.
struct Refusal {
  bool refused = false;
  detail::SharingConflict conflict;
};

// The one line that says a lock directory's states are not entered, and
// why.
void noticeNotEntered(const LockDirectory& directory, const std::string& why) {
  detail::addSharingNotice("dosemu2's sharing directories in " + directory.path +
                           " are not entered (" + why +
                           "): a dosemu2 node's deny-read or deny-all open of a file read here "
                           "is not refused");
}

// The file's exclusion lock in `directory`, for the time a reading open
// checks and enters its states. Only the user whose dosemu2 makes the
// directory's states takes part: what another user made there (root's
// directories above all, or the node user's beside a setuid install, whose
// emulator runs as another user) could keep the nodes out of their own
// states. Another user looks, and says so once. 0 with `excluded` telling
// whether the lock is held, or kSharingViolation while a node's open of
// the file is checking and claiming.
int takeExclusion(const LockDirectory& directory, const std::string& name,
                  detail::DosemuLock& exclusion, bool& excluded) {
  excluded = false;
  if (systemCalls().geteuid() != directory.statesUser) {
    noticeNotEntered(directory, "they belong to uid " + std::to_string(directory.statesUser) +
                                    ", this process runs as uid " +
                                    std::to_string(systemCalls().geteuid()));
    return 0;
  }
  int error = 0;
  for (int attempt = 1; attempt <= kExclusionTries; ++attempt) {
    error = takeLock(directory.path, kExclusionDirectory, name, true, exclusion);
    if (error != EWOULDBLOCK) break;
    if (attempt < kExclusionTries) pauseMilliseconds(kExclusionPauseMilliseconds);
  }
  if (error == EWOULDBLOCK) return kSharingViolation;
  if (error != 0) {
    noticeNotEntered(directory, std::strerror(error));
  } else {
    excluded = true;
  }
  return 0;
}

// The states of one file in a lock directory, each looked at once, when it
// is first asked about.
class StatesSeen {
 public:
  StatesSeen(const LockDirectory& directory, const std::string& states)
      : directory_(directory), states_(states) {}
  bool held(State state) {
    if (!looked_[state]) {
      int why = 0;
      seen_[state] = heldByAnother(states_ + kStateSuffix[state], why);
      looked_[state] = true;
      if (why != 0) noticeUnseen(directory_.path, states_ + kStateSuffix[state], why);
    }
    return seen_[state];
  }
  const std::string& states() const { return states_; }

 private:
  const LockDirectory& directory_;
  const std::string& states_;
  bool seen_[6] = {};
  bool looked_[6] = {};
};

// dosemu2's rules for an open in a sharing mode with read access only:
// whether the states held refuse it, and by which (into `refusing`), and
// whether it enters states of its own.
struct ReaderVerdict {
  bool refused = false;
  State refusing = kCompat;
  bool entersStates = true;
};
ReaderVerdict readerVerdict(StatesSeen& seen, Sharing sharing) {
  ReaderVerdict verdict;
  if (seen.held(kCompat)) {
    verdict.refused = true;
  } else if (seen.held(kDenyRead)) {
    verdict.refusing = kDenyRead;
    verdict.refused = true;
  } else if (sharing == Sharing::denyWrite && seen.held(kWrite)) {
    verdict.refusing = kWrite;
    verdict.refused = true;
  }
  // Its exception: a read-only open that denies no reading goes ahead
  // beside compatibility-mode opens while nobody writes, entering no state.
  if (verdict.refused && seen.held(kCompat) && !seen.held(kWrite)) {
    verdict.refused = false;
    verdict.entersStates = false;
  }
  return verdict;
}

// What refused the open, and who holds it.
detail::SharingConflict refusalBy(StatesSeen& seen, State refusing) {
  detail::SharingConflict conflict;
  switch (refusing) {
    case kDenyRead:
      conflict.hold = seen.held(kDenyWrite) ? SharingHold::denyAll : SharingHold::denyRead;
      break;
    case kWrite:
      conflict.hold = SharingHold::writer;
      break;
    default:
      conflict.hold = SharingHold::compatibility;
      break;
  }
  conflict.pid = holderIn(seen.states() + kStateSuffix[refusing]);
  return conflict;
}

// The states a dosemu2 reader enters (with `entersStates`: non-compat, read
// and, for deny-write, deny-write) and the file's "open" directory, as
// every open of dosemu2 holds it, into `share`. On a failure what was
// entered here is left again (other directories' stay) and a line says so.
void enterReaderStates(const LockDirectory& directory, const std::string& name, Sharing sharing,
                       bool entersStates, detail::DosemuShare& share) {
  const std::size_t before = share.locks.size();
  auto enter = [&](const std::string& stateName) {
    detail::DosemuLock lock;
    const int failure = takeLock(directory.path, kSharingDirectory, stateName, false, lock);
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
  if (failure == 0) failure = enter(name);
  if (failure == 0) return;
  for (std::size_t i = share.locks.size(); i > before; --i) leave(share.locks[i - 1]);
  share.locks.resize(before);
  noticeNotEntered(directory, std::strerror(failure));
}

// A reading open's part in one lock directory `directory`: refuses it on a
// state held there by dosemu2's rules (`refusal` filled, and nothing
// entered), else enters the states a dosemu2 reader enters, in `share`,
// where this process may. Returns 0, or kSharingViolation while a node's
// open holds the file's exclusion lock there.
int admitIn(const LockDirectory& directory, const std::string& name, Sharing sharing,
            detail::DosemuShare& share, Refusal& refusal) {
  detail::DosemuLock exclusion;
  bool excluded = false;
  if (takeExclusion(directory, name, exclusion, excluded) != 0) return kSharingViolation;
  const std::string states = directory.path + "/" + kSharingDirectory + "/" + name;
  StatesSeen seen(directory, states);
  const ReaderVerdict verdict = readerVerdict(seen, sharing);
  if (verdict.refused) {
    refusal.refused = true;
    refusal.conflict = refusalBy(seen, verdict.refusing);
  } else if (excluded) {
    enterReaderStates(directory, name, sharing, verdict.entersStates, share);
  }
  if (excluded) leave(exclusion);
  return 0;
}

DosemuPresence presenceOf(int descriptor, uid_t owner) {
  int error = 0;
  const std::vector<LockDirectory> directories = lockDirectoriesOf(owner, error);
  DosemuPresence presence = error != 0 ? DosemuPresence::unseen : DosemuPresence::none;
  if (directories.empty()) return presence;
  const std::string canonical = canonicalPathOf(descriptor);
  if (canonical.empty()) return DosemuPresence::unseen;
  const std::string name = dosemuLockName(canonical);
  for (const LockDirectory& directory : directories) {
    const std::string open = directory.path + "/" + kSharingDirectory + "/" + name;
    if (heldByAnother(open, error)) {
      // A reading open of this process holds the directory too: then only
      // another process's lock file in it that its owner still holds tells
      // that a node has the file open.
      const LockFiles in = lockFilesIn(open);
      if (!in.own || in.otherLive) return DosemuPresence::open;
    } else if (error != 0) {
      noticeUnseen(directory.path, open, error);
      presence = DosemuPresence::unseen;
    }
  }
  return presence;
}

}  // namespace

std::vector<std::string> dosemuLockDirectories(uid_t owner) {
  int error = 0;
  std::vector<std::string> paths;
  for (const LockDirectory& directory : lockDirectoriesOf(owner, error))
    paths.push_back(directory.path);
  return paths;
}

std::string dosemuLockName(const std::string& canonicalPath) {
  std::string name = canonicalPath;
  for (char& c : name) {
    if (c == '/') c = '\\';
  }
  return name;
}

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

void setDosemuUserFile(const std::string& path) {
  {
    const std::lock_guard<std::mutex> hold(setuidUserLock);
    userFile() = path;
  }
  forgetSetuidUser();
}

void resetDosemuLayoutCheck() {
  layoutChecked = false;
  forgetSetuidUser();
  forgetUnseenNotices();
}

void dosemuRelease(DosemuShare& share) {
  // The file's "open" directory was entered last; it is left first, as
  // dosemu2 closes the file before it leaves its states.
  for (auto it = share.locks.rbegin(); it != share.locks.rend(); ++it) leave(*it);
}

int dosemuAdmitReader(int descriptor, const struct stat& status, Sharing sharing,
                      DosemuShare& share, SharingConflict& conflict) {
  noticeOlderLayouts(status.st_uid);
  int error = 0;
  const std::vector<LockDirectory> directories = lockDirectoriesOf(status.st_uid, error);
  if (directories.empty()) return 0;
  const std::string canonical = canonicalPathOf(descriptor);
  if (canonical.empty()) return 0;
  const std::string name = dosemuLockName(canonical);
  // Nodes of several installs (one setuid, one not) may share the board:
  // the open takes part in each lock directory, and one that refuses it
  // refuses it in all.
  for (const LockDirectory& directory : directories) {
    Refusal refusal;
    const int failure = admitIn(directory, name, sharing, share, refusal);
    if (failure != 0 || refusal.refused) {
      dosemuRelease(share);
      share.locks.clear();
      conflict = refusal.refused ? refusal.conflict : SharingConflict{};
      return kSharingViolation;
    }
  }
  return 0;
}

}  // namespace detail
}  // namespace zarn

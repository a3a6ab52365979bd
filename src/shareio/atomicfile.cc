// Replacing a file as a whole: the new contents go to a temporary file
// beside the target, which is synced and renamed over the target only when
// complete.
#include "zarn/atomicfile.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "directory_internal.h"
#include "paths_internal.h"
#include "syscalls_internal.h"

namespace zarn {
namespace {

constexpr int kMostLinks = 40;  // as the kernel's own limit on nested links

// The temporary files' names for the signal handlers (a few files may be
// written at once, such as a report and its counts): heap copies made when a file is
// created, read with nothing but unlink(2).
constexpr int kPendingSlots = 4;
char* volatile pendingTempPaths[kPendingSlots] = {};

char* heapCopy(const std::string& path) {
  char* copy = static_cast<char*>(std::malloc(path.size() + 1));
  if (copy) std::memcpy(copy, path.c_str(), path.size() + 1);
  return copy;
}

// Gives `copy` a free slot for the signal handlers, without allocating.
void registerPendingTempPath(char* copy) {
  for (int slot = 0; slot < kPendingSlots; ++slot) {
    if (!pendingTempPaths[slot]) {
      pendingTempPaths[slot] = copy;
      return;
    }
  }
  std::free(copy);  // more files than slots: a signal leaves this one behind
}

// The slot is found by the file's name, which no other file being written
// has (each is created exclusively), so a copy of an AtomicFile that is
// discarded after its original finds nothing and leaves another file's
// registration alone.
void clearPendingTempPath(const AtomicFile& file) {
  if (file.tempPath.empty()) return;
  for (int slot = 0; slot < kPendingSlots; ++slot) {
    char* path = pendingTempPaths[slot];
    if (path && file.tempPath == path) {
      pendingTempPaths[slot] = nullptr;
      std::free(path);
      return;
    }
  }
}

// The temporary file of attempt `attempt` of process `pid`:
// "DIRECTORY/.BASE.PID-ATTEMPT.new", BASE being tempBase of the target's
// name.
constexpr int kTempAttempts = 100;

// What a temporary name adds to BASE at most: the dots, a pid of up to 10
// digits, the dash, an attempt of up to 2 digits and ".new".
constexpr std::size_t kTempNameExtra = 1 + 1 + 10 + 1 + 2 + 4;
// A shortened BASE ends in '~' and 8 hex digits of a hash of the whole name.
constexpr std::size_t kTempHashPart = 1 + 8;

// The target's name as its temporary files carry it: the name itself, or,
// when that would make a temporary name longer than a file name may be
// (NAME_MAX), its first bytes (whole UTF-8 characters) and a hash of the
// whole name, so that two long names with the same beginning still have
// temporary files of their own.
std::string tempBase(const std::string& base) {
  if (base.size() + kTempNameExtra <= NAME_MAX) return base;
  std::size_t keep = NAME_MAX - kTempNameExtra - kTempHashPart;
  while (keep > 0 && (static_cast<unsigned char>(base[keep]) & 0xc0) == 0x80) --keep;
  std::uint32_t hash = 2166136261u;  // FNV-1a
  for (char c : base) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619u;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string shortened = base.substr(0, keep) + "~";
  for (int shift = 28; shift >= 0; shift -= 4) shortened.push_back(kHex[(hash >> shift) & 15]);
  return shortened;
}

// ".BASE." before the pid of every temporary name, built by appending:
// g++ 12 warns falsely (-Wrestrict, at -O3) of the insert at the front that
// "." + std::string makes.
std::string tempPrefix(const std::string& base) {
  std::string prefix(1, '.');
  prefix += tempBase(base);
  prefix += '.';
  return prefix;
}

std::string tempName(const std::string& base, pid_t pid, int attempt) {
  return tempPrefix(base) + std::to_string(pid) + "-" + std::to_string(attempt) + ".new";
}

// A decimal number written as std::to_string writes it (no sign, no leading
// zero), below `limit`; -1 for anything else.
long long canonicalNumber(std::string_view digits, long long limit) {
  if (digits.empty() || digits.size() > 18 || (digits[0] == '0' && digits.size() > 1)) return -1;
  long long value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value < limit ? value : -1;
}

// The process that left `name`, when it is exactly a temporary file of some
// target (tempName of a non-empty base, some pid and attempt); else -1.
pid_t tempOwner(std::string_view name) {
  constexpr std::string_view kSuffix = ".new";
  if (name.size() <= 1 + kSuffix.size() || name[0] != '.' ||
      name.substr(name.size() - kSuffix.size()) != kSuffix) {
    return -1;
  }
  // ".BASE.PID-ATTEMPT": the attempt after the last dash, the pid after the
  // last dot before it; BASE (which may hold dots and dashes) is the rest.
  const std::string_view stem = name.substr(1, name.size() - 1 - kSuffix.size());
  const std::size_t dash = stem.rfind('-');
  if (dash == std::string_view::npos) return -1;
  const std::size_t dot = stem.rfind('.', dash);
  if (dot == std::string_view::npos || dot == 0) return -1;
  const long long pid = canonicalNumber(stem.substr(dot + 1, dash - dot - 1), INT_MAX);
  if (pid <= 0 || canonicalNumber(stem.substr(dash + 1), kTempAttempts) < 0) return -1;
  return static_cast<pid_t>(pid);
}

// The mark of a temporary file that its run is writing: a write lock on
// its first byte, held by the file's own open file description, so it goes
// when the run closes the file or ends in any way. A run that cannot see the
// writer's process (one in another PID namespace, such as a container
// sharing the node directory, or on another host over a network file
// system) sees the mark where the name's pid tells it nothing. Where the file
// system takes no locks there is no mark, and the name's pid alone decides.
//
// The mark and its probe go through the seam's own entry for marks
// (fcntlMark), not its lock entry: that is where tests watch, count and
// refuse the locks on the board's data, and the mark is no such lock (the
// tests that record the locks of a run would count it, and a fault plan's
// EAGAIN would silently take it away).
void markTempFile(int fd) {
  struct flock lock = detail::lockRequest(F_WRLCK, 0, 1);
  detail::retryInterrupted([&] { return systemCalls().fcntlMark(fd, F_OFD_SETLK, &lock); });
}

// Whether another open file description holds a temporary file's mark
// (a lock of any kind on its first byte): its run is alive, wherever it is.
// A file this user may not open to look (another user's, created with the
// permissions of a report only its owner may read) counts as marked: what
// cannot be looked at is left to its owner's runs.
bool tempFileMarked(const std::string& path) {
  const SystemCalls& calls = systemCalls();
  const int fd = detail::retryInterrupted([&] {
    return calls.open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
  });
  if (fd < 0) return errno == EACCES || errno == EPERM;
  struct flock probe = detail::lockRequest(F_WRLCK, 0, 1);
  const bool marked =
      detail::retryInterrupted([&] { return calls.fcntlMark(fd, F_OFD_GETLK, &probe); }) == 0 &&
      probe.l_type != F_UNLCK;
  calls.close(fd);
  return marked;
}

// Removes what runs that died (SIGKILL, a crash, a power cut) left in this
// directory: regular files named exactly as temporary files are, of this
// target or of any other (a report whose name was changed since, or one
// refused before a run killed in its pause), whose process no longer exists
// and that no run holds marked. A name of a live process (or of one that
// this user may not signal, so alive), a marked file, a near miss of the
// pattern, or anything but a regular file stays, so a run beside this one,
// of the same target or another, keeps its file.
void removeStaleTempFiles(const std::string& directory) {
  const SystemCalls& calls = systemCalls();
  const int dir = detail::retryInterrupted(
      [&] { return calls.open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0); });
  if (dir < 0) return;  // the create that follows reports what is wrong
  const pid_t self = calls.getpid();
  detail::forEachDirectoryEntry(dir, [&](const char* name, unsigned char) {
    const pid_t pid = tempOwner(name);
    if (pid <= 0 || pid == self) return true;
    if (calls.kill(pid, 0) == 0 || errno != ESRCH) return true;
    const std::string path = directory + "/" + name;
    struct stat status;
    if (calls.lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return true;
    if (!tempFileMarked(path)) calls.unlink(path.c_str());
    return true;
  });
  calls.close(dir);
}

// Blocks the signals whose handlers remove the temporary file, so that
// none can come between its create and its registration for removal.
class BlockedSignals {
 public:
  BlockedSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&set, signal);
    systemCalls().signalMask(SIG_BLOCK, &set, &saved_);
  }
  ~BlockedSignals() { systemCalls().signalMask(SIG_SETMASK, &saved_, nullptr); }
  BlockedSignals(const BlockedSignals&) = delete;
  BlockedSignals& operator=(const BlockedSignals&) = delete;

 private:
  sigset_t saved_;
};

// Follows symbolic links from `path` to the file they end at (which need
// not exist yet), so the rename replaces that file and not the link.
bool followLinks(std::string path, std::string& target) {
  for (int depth = 0; depth <= kMostLinks; ++depth) {
    struct stat status;
    if (systemCalls().lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
      target = path;
      return true;
    }
    std::string link(static_cast<std::size_t>(status.st_size > 0 ? status.st_size : PATH_MAX),
                     '\0');
    for (;;) {
      ssize_t n = systemCalls().readlink(path.c_str(), link.data(), link.size());
      if (n < 0) return false;
      if (static_cast<std::size_t>(n) < link.size()) {
        link.resize(static_cast<std::size_t>(n));
        break;
      }
      link.resize(link.size() * 2);
    }
    if (link.empty()) {
      errno = ENOENT;
      return false;
    }
    path = link[0] == '/' ? link : detail::splitPath(path).folder + "/" + link;
  }
  errno = ELOOP;
  return false;
}

// A buffer for the re-entrant user and group look-ups, grown while they ask
// for more (ERANGE).
template <typename Entry, typename Key, typename Lookup>
bool lookUp(Lookup lookup, Key key, Entry& entry, std::vector<char>& buffer) {
  buffer.resize(16384);
  for (;;) {
    Entry* found = nullptr;
    const int error = lookup(key, &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < (std::size_t{1} << 24)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    return error == 0 && found != nullptr;
  }
}

// Whether the user `uid` is a member of the group `gid`: its primary group,
// or one that lists it, as the user and group databases say. False for a uid
// that names nobody.
bool memberOf(uid_t uid, gid_t gid) {
  struct passwd user {};
  std::vector<char> userBuffer;
  if (!lookUp(::getpwuid_r, uid, user, userBuffer)) return false;
  if (user.pw_gid == gid) return true;
  struct group members {};
  std::vector<char> groupBuffer;
  if (!lookUp(::getgrgid_r, gid, members, groupBuffer)) return false;
  for (char** name = members.gr_mem; name != nullptr && *name != nullptr; ++name) {
    if (std::strcmp(*name, user.pw_name) == 0) return true;
  }
  return false;
}

// Whether someone who could read the old file could not read the new one,
// which has the old file's permissions `mode` but the owner and group of
// `now`. The old owner now reads by the new group's permissions (when a
// member of it) or the others'; the old group's members by the others' (or
// the new group's, for those in both, which cannot be told apart here, so
// both must allow it); whoever read by the others' and is in the new group
// reads by its permissions. The new owner is this user.
bool readersLose(const struct stat& old, const struct stat& now, mode_t mode) {
  if (now.st_uid != old.st_uid && (mode & S_IRUSR) != 0) {
    const mode_t needed = memberOf(old.st_uid, now.st_gid) ? S_IRGRP : S_IROTH;
    if ((mode & needed) == 0) return true;
  }
  if (now.st_gid != old.st_gid && ((mode & S_IRGRP) != 0) != ((mode & S_IROTH) != 0)) return true;
  return false;
}

// Gives the new file the owner, group and permissions of the file it
// replaces, so that whoever could read the old file (the board's nodes may
// run as another user) can read the new one; see commitAtomicFile for what
// is kept, by whom, and when the old file stays instead. A new file keeps
// what the create gave it (0666 less the umask); so does one whose old file
// went meanwhile.
bool takeOverAttributes(AtomicFile& file) {
  file.ownership = AtomicOwnership{};
  struct stat old, created;
  if (systemCalls().stat(file.targetPath.c_str(), &old) != 0) {
    if (errno == ENOENT) return true;
    file.failedStep = AtomicStep::readOld;
    return false;
  }
  if (!S_ISREG(old.st_mode)) {
    // Something else was put in the old file's place meanwhile: nothing
    // that is not a file is replaced by one.
    file.failedStep = AtomicStep::rename;
    errno = S_ISDIR(old.st_mode) ? EISDIR : EINVAL;
    return false;
  }
  if (systemCalls().fstat(file.fd, &created) != 0) {
    file.failedStep = AtomicStep::write;
    return false;
  }
  const bool root = systemCalls().geteuid() == 0;
  const mode_t mode = old.st_mode & 07777;
  AtomicOwnership& own = file.ownership;
  own.oldOwner = old.st_uid;
  own.oldGroup = old.st_gid;
  own.mode = mode;
  // Root gives the file its old owner; anyone else keeps it and asks only
  // for the group, which a member of it may give.
  const uid_t owner = root ? old.st_uid : created.st_uid;
  if (created.st_uid != owner || created.st_gid != old.st_gid) {
    if (systemCalls().fchown(file.fd, root ? old.st_uid : static_cast<uid_t>(-1), old.st_gid) !=
        0) {
      own.ownerError = errno;
    }
    if (systemCalls().fstat(file.fd, &created) != 0) {
      file.failedStep = AtomicStep::write;
      return false;
    }
  }
  own.newOwner = created.st_uid;
  own.newGroup = created.st_gid;
  own.known = true;
  if (own.changed() && (root || readersLose(old, created, mode))) {
    file.failedStep = AtomicStep::keepOwner;
    errno = own.ownerError != 0 ? own.ownerError : EPERM;
    return false;
  }
  if ((created.st_mode & 07777) != mode && systemCalls().fchmod(file.fd, mode) != 0) {
    file.failedStep = AtomicStep::keepMode;
    return false;
  }
  return true;
}

}  // namespace

bool openAtomicFile(const std::string& hostPath, AtomicFile& file) {
  return prepareAtomicFile(hostPath, file) && createAtomicFile(file);
}

bool prepareAtomicFile(const std::string& hostPath, AtomicFile& file) {
  discardAtomicFile(file);
  file = AtomicFile{};
  if (hostPath.empty()) {
    errno = ENOENT;
    return false;
  }
  if (!followLinks(hostPath, file.targetPath)) return false;

  file.shownPath = file.targetPath;
  if (!file.shownPath.empty() && file.shownPath[0] != '/') {
    const std::string here = detail::currentDirectory();
    if (!here.empty()) file.shownPath = here + "/" + file.shownPath;
  }
  struct stat status;
  if (systemCalls().stat(file.targetPath.c_str(), &status) == 0) {
    if (S_ISDIR(status.st_mode)) {
      errno = EISDIR;
      return false;
    }
    // A device, a FIFO or a socket is not replaced by a file (as root that
    // would put a plain file where /dev/null was).
    if (!S_ISREG(status.st_mode)) {
      errno = EINVAL;
      return false;
    }
    file.replacesExisting = true;
    file.createMode = status.st_mode & 0666;
  } else if (errno != ENOENT) {
    return false;
  }
  // The rename needs the directory alone: a new entry in it, and the old
  // one replaced. Whether this user may write the old file does not matter.
  return systemCalls().access(detail::splitPath(file.targetPath).folder.c_str(), W_OK | X_OK) == 0;
}

bool createAtomicFile(AtomicFile& file) {
  if (file.targetPath.empty()) {
    errno = ENOENT;
    return false;
  }
  if (file.fd >= 0) return true;
  const auto [directory, base] = detail::splitPath(file.targetPath);
  removeStaleTempFiles(directory);
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    std::string candidate = directory + "/" + tempName(base, systemCalls().getpid(), attempt);
    // The signal handlers' copy of the name is made first, and the file is
    // created and registered with the signals held back: a signal in
    // between would leave the file behind.
    char* copy = heapCopy(candidate);
    if (!copy) {
      errno = ENOMEM;
      return false;
    }
    int fd;
    {
      const BlockedSignals blocked;
      fd = systemCalls().open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                              file.createMode);
      if (fd >= 0) {
        markTempFile(fd);
        registerPendingTempPath(copy);
        file.fd = fd;
        file.tempPath = std::move(candidate);  // no allocation here
      }
    }
    if (fd >= 0) return true;
    const int saved = errno;
    std::free(copy);
    errno = saved;
    if (errno != EEXIST && errno != EINTR) return false;
  }
  return false;
}

bool commitAtomicFile(AtomicFile& file) {
  file.failedStep = AtomicStep::none;
  if (file.fd < 0) {
    file.failedStep = AtomicStep::write;
    errno = EBADF;
    return false;
  }
  bool ok = takeOverAttributes(file);
  if (ok && systemCalls().fsync(file.fd) != 0) {
    ok = false;
    file.failedStep = AtomicStep::write;
  }
  int saved = ok ? 0 : errno;
  if (systemCalls().close(file.fd) != 0 && ok) {
    ok = false;
    saved = errno;
    file.failedStep = AtomicStep::write;
  }
  file.fd = -1;
  if (ok && systemCalls().rename(file.tempPath.c_str(), file.targetPath.c_str()) != 0) {
    ok = false;
    saved = errno;
    file.failedStep = AtomicStep::rename;
  }
  if (!ok) {
    systemCalls().unlink(file.tempPath.c_str());
    clearPendingTempPath(file);
    file.tempPath.clear();
    errno = saved;
    return false;
  }
  clearPendingTempPath(file);
  file.tempPath.clear();
  // The rename reaches the disk with the directory; a failure here loses
  // nothing that a crash before it would not.
  int directory = systemCalls().open(detail::splitPath(file.targetPath).folder.c_str(),
                                     O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (directory >= 0) {
    systemCalls().fsync(directory);
    systemCalls().close(directory);
  }
  return true;
}

bool sameAtomicTarget(const AtomicFile& a, const AtomicFile& b) {
  if (a.targetPath == b.targetPath) return true;
  struct stat first, second;
  if (systemCalls().stat(a.targetPath.c_str(), &first) == 0 &&
      systemCalls().stat(b.targetPath.c_str(), &second) == 0) {
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
  }
  // A file not there yet: the same name in the same directory.
  const detail::PathParts inA = detail::splitPath(a.targetPath);
  const detail::PathParts inB = detail::splitPath(b.targetPath);
  if (inA.name != inB.name) return false;
  return systemCalls().stat(inA.folder.c_str(), &first) == 0 &&
         systemCalls().stat(inB.folder.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

void discardAtomicFile(AtomicFile& file) {
  if (file.fd >= 0) {
    systemCalls().close(file.fd);
    file.fd = -1;
  }
  if (!file.tempPath.empty()) {
    systemCalls().unlink(file.tempPath.c_str());
    clearPendingTempPath(file);
    file.tempPath.clear();
  }
}

void discardAtomicFilesFromSignal() {
  // unlink(2) itself, not the seam's entry: a test's replacement need not be
  // safe to call from a signal handler.
  for (int slot = 0; slot < kPendingSlots; ++slot) {
    char* path = pendingTempPaths[slot];
    if (path) ::unlink(path);
  }
}

}  // namespace zarn

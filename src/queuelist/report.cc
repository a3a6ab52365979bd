// Writing the Queue List report: a temporary file beside the target, renamed
// over it once complete.
#include "report.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "zarn/shareio.h"
#include "zarn/syscalls.h"

namespace zarn {
namespace {

// A line of the board's 80-column screen, and the spaces before a centred
// text of no characters.
constexpr std::size_t kLineWidth = 80;
constexpr std::size_t kCentreSpaces = kLineWidth / 2 - 1;

// The buffer goes to the file whenever it holds this much, and the kernel is
// asked at once to start writing that part to the disk, so that the sync at
// the commit finds most of a large report on the disk already.
constexpr std::size_t kWriteChunk = std::size_t{256} * 1024;
constexpr int kMostLinks = 40;  // as the kernel's own limit on nested links
constexpr char kLineEnd[] = "\r\n";

// The temporary files' names for the signal handlers (the report and the
// JSON counts may be written at once): heap copies made when a file is
// created, read with nothing but unlink(2).
constexpr int kPendingSlots = 4;
char* volatile pendingTempPaths[kPendingSlots] = {};

char* heapCopy(const std::string& path) {
  char* copy = static_cast<char*>(std::malloc(path.size() + 1));
  if (copy) std::memcpy(copy, path.c_str(), path.size() + 1);
  return copy;
}

// Gives `copy` a free slot for the signal handlers, without allocating.
void registerPendingTempPath(ReportFile& report, char* copy) {
  for (int slot = 0; slot < kPendingSlots; ++slot) {
    if (!pendingTempPaths[slot]) {
      pendingTempPaths[slot] = copy;
      report.pendingSlot = slot;
      return;
    }
  }
  std::free(copy);  // more files than slots: a signal leaves this one behind
}

void clearPendingTempPath(ReportFile& report) {
  if (report.pendingSlot < 0) return;
  char* old = pendingTempPaths[report.pendingSlot];
  pendingTempPaths[report.pendingSlot] = nullptr;
  report.pendingSlot = -1;
  std::free(old);
}

std::string directoryOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The temporary report of attempt `attempt` of process `pid`:
// "DIRECTORY/.BASE.PID-ATTEMPT.new".
constexpr int kTempAttempts = 100;

std::string tempName(const std::string& base, pid_t pid, int attempt) {
  return "." + base + "." + std::to_string(pid) + "-" + std::to_string(attempt) + ".new";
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

// The process that left `name`, when it is exactly a temporary report of
// `base` (tempName of some pid and attempt); else -1.
pid_t tempOwner(std::string_view name, const std::string& base) {
  const std::string prefix = "." + base + ".";
  constexpr std::string_view kSuffix = ".new";
  if (name.size() <= prefix.size() + kSuffix.size() || name.substr(0, prefix.size()) != prefix ||
      name.substr(name.size() - kSuffix.size()) != kSuffix) {
    return -1;
  }
  const std::string_view middle =
      name.substr(prefix.size(), name.size() - prefix.size() - kSuffix.size());
  const std::size_t dash = middle.find('-');
  if (dash == std::string_view::npos) return -1;
  const long long pid = canonicalNumber(middle.substr(0, dash), INT_MAX);
  if (pid <= 0 || canonicalNumber(middle.substr(dash + 1), kTempAttempts) < 0) return -1;
  return static_cast<pid_t>(pid);
}

// The mark of a temporary report that its run is writing: a write lock on
// its first byte, held by the file's own open file description, so it goes
// when the run closes the file or ends in any way. A run that cannot see the
// writer's process (one in another PID namespace, such as a container
// sharing the node directory, or on another host over a network file
// system) sees the mark where the name's pid tells it nothing. Where the file
// system takes no locks there is no mark, and the name's pid alone decides.
void markTempReport(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  lock.l_pid = 0;
  while (::fcntl(fd, F_OFD_SETLK, &lock) != 0 && errno == EINTR) {
  }
}

// Whether another open file description holds a temporary report's mark
// (a lock of any kind on its first byte): its run is alive, wherever it is.
bool tempReportMarked(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = 0;
  probe.l_len = 1;
  probe.l_pid = 0;
  const bool marked = ::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
  ::close(fd);
  return marked;
}

// Removes what runs that died (SIGKILL, a crash, a power cut) left of this
// report: regular files named exactly as this report's temporary files whose
// process no longer exists and that no run holds marked. A name of a live
// process (or of one that this user may not signal, so alive), a marked
// file, a name of another report, or anything but a regular file stays.
void removeStaleTempReports(const std::string& directory, const std::string& base) {
  DIR* dir = ::opendir(directory.c_str());
  if (!dir) return;  // the create that follows reports what is wrong
  while (const struct dirent* entry = ::readdir(dir)) {
    const pid_t pid = tempOwner(entry->d_name, base);
    if (pid <= 0 || pid == ::getpid()) continue;
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
    const std::string path = directory + "/" + entry->d_name;
    struct stat status;
    if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
    if (tempReportMarked(path)) continue;
    systemCalls().unlink(path.c_str());
  }
  ::closedir(dir);
}

// Blocks the signals whose handlers remove the temporary report, so that
// none can come between its create and its registration for removal.
class BlockedSignals {
 public:
  BlockedSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&set, signal);
    ::sigprocmask(SIG_BLOCK, &set, &saved_);
  }
  ~BlockedSignals() { ::sigprocmask(SIG_SETMASK, &saved_, nullptr); }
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
    if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
      target = path;
      return true;
    }
    std::string link(static_cast<std::size_t>(status.st_size > 0 ? status.st_size : PATH_MAX),
                     '\0');
    for (;;) {
      ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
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
    path = link[0] == '/' ? link : directoryOf(path) + "/" + link;
  }
  errno = ELOOP;
  return false;
}

bool writeOut(ReportFile& report) {
  const char* data = report.buffer.data();
  std::size_t left = report.buffer.size();
  while (left > 0) {
    ssize_t n = systemCalls().pwrite(report.fd, data, left, report.offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      report.failed = true;
      return false;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
    report.offset += n;
  }
  report.buffer.clear();
  return true;
}

// Writes the buffer out and starts the disk write of what it held. The start
// is a hint: where it fails (a file system without it), the sync at the
// commit writes everything, as it would anyway.
void writeOutAndStartSync(ReportFile& report) {
  const off_t from = report.offset;
  if (writeOut(report) && report.offset > from) {
    static_cast<void>(
        ::sync_file_range(report.fd, from, report.offset - from, SYNC_FILE_RANGE_WRITE));
  }
}

// Gives the new report the owner, group and permissions of the report it
// replaces, so that whoever could read the old list (the board's nodes may
// run as another user) can read the new one. A new report keeps what the
// create gave it: 0666 less the umask. The owner can only be kept by root
// and the group only by one of its members; the permissions always.
bool takeOverAttributes(const ReportFile& report) {
  struct stat old, created;
  if (::stat(report.targetPath.c_str(), &old) != 0) return true;  // a first report
  if (systemCalls().fstat(report.fd, &created) != 0) return false;
  if (created.st_uid != old.st_uid || created.st_gid != old.st_gid) {
    // Best effort: an owner or a group this user may not give stays as
    // created.
    static_cast<void>(
        ::fchown(report.fd, ::geteuid() == 0 ? old.st_uid : static_cast<uid_t>(-1), old.st_gid));
    if (systemCalls().fstat(report.fd, &created) != 0) return false;
  }
  const mode_t mode = old.st_mode & 07777;
  return (created.st_mode & 07777) == mode || systemCalls().fchmod(report.fd, mode) == 0;
}

}  // namespace

bool openReport(const char* outputName, ReportFile& report) {
  discardReport(report);
  report = ReportFile{};
  if (!outputName || !*outputName) {
    errno = ENOENT;
    return false;
  }
  std::string host;
  if (!resolveHostPath(outputName, host)) return false;
  return openReplacement(host, report);
}

bool openReplacement(const std::string& hostPath, ReportFile& report) {
  discardReport(report);
  report = ReportFile{};
  if (hostPath.empty()) {
    errno = ENOENT;
    return false;
  }
  if (!followLinks(hostPath, report.targetPath)) return false;

  report.shownPath = report.targetPath;
  if (!report.shownPath.empty() && report.shownPath[0] != '/') {
    std::string here(PATH_MAX, '\0');
    if (::getcwd(here.data(), here.size())) {
      here.resize(std::strlen(here.c_str()));
      report.shownPath = here + "/" + report.shownPath;
    }
  }
  struct stat status;
  if (::stat(report.targetPath.c_str(), &status) == 0) {
    report.replacesExisting = S_ISREG(status.st_mode);
    // The target exists: it must be a file this user may write, as an open
    // for writing in place would require.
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
    if (::access(report.targetPath.c_str(), W_OK) != 0) return false;
  } else if (errno != ENOENT) {
    return false;
  }

  std::string directory = directoryOf(report.targetPath);
  std::string base = baseOf(report.targetPath);
  removeStaleTempReports(directory, base);
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    std::string candidate = directory + "/" + tempName(base, ::getpid(), attempt);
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
      fd = systemCalls().open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd >= 0) {
        markTempReport(fd);
        registerPendingTempPath(report, copy);
        report.fd = fd;
        report.tempPath = std::move(candidate);  // no allocation here
      }
    }
    if (fd >= 0) {
      // Room for a chunk and the row that fills it: no growing while rows go in.
      report.buffer.reserve(kWriteChunk + 4096);
      return true;
    }
    const int saved = errno;
    std::free(copy);
    errno = saved;
    if (errno != EEXIST && errno != EINTR) return false;
  }
  return false;
}

void reportWrite(ReportFile& report, std::string_view bytes) {
  report.buffer.append(bytes.data(), bytes.size());
  if (report.buffer.size() >= kWriteChunk && !report.failed) writeOutAndStartSync(report);
}

bool commitReport(ReportFile& report) {
  if (report.fd < 0) return false;
  bool ok = !report.failed && writeOut(report);
  ok = ok && takeOverAttributes(report);
  ok = ok && systemCalls().fsync(report.fd) == 0;
  int saved = ok ? 0 : errno;
  if (systemCalls().close(report.fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  report.fd = -1;
  if (ok && systemCalls().rename(report.tempPath.c_str(), report.targetPath.c_str()) != 0) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    systemCalls().unlink(report.tempPath.c_str());
    clearPendingTempPath(report);
    report.tempPath.clear();
    errno = saved;
    return false;
  }
  clearPendingTempPath(report);
  report.tempPath.clear();
  // The rename reaches the disk with the directory; a failure here loses
  // nothing that a crash before it would not.
  int directory = systemCalls().open(directoryOf(report.targetPath).c_str(),
                                     O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (directory >= 0) {
    systemCalls().fsync(directory);
    systemCalls().close(directory);
  }
  return true;
}

bool sameTarget(const ReportFile& a, const ReportFile& b) {
  if (a.targetPath == b.targetPath) return true;
  struct stat first, second;
  if (::stat(a.targetPath.c_str(), &first) == 0 && ::stat(b.targetPath.c_str(), &second) == 0) {
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
  }
  // A file not there yet: the same name in the same directory.
  if (baseOf(a.targetPath) != baseOf(b.targetPath)) return false;
  return ::stat(directoryOf(a.targetPath).c_str(), &first) == 0 &&
         ::stat(directoryOf(b.targetPath).c_str(), &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

void discardReport(ReportFile& report) {
  if (report.fd >= 0) {
    systemCalls().close(report.fd);
    report.fd = -1;
  }
  if (!report.tempPath.empty()) {
    systemCalls().unlink(report.tempPath.c_str());
    report.tempPath.clear();
  }
  clearPendingTempPath(report);
  report.buffer.clear();
}

void discardReportFromSignal() {
  for (int slot = 0; slot < kPendingSlots; ++slot) {
    char* path = pendingTempPaths[slot];
    if (path) ::unlink(path);
  }
}

void writeCentred(const char* text, ReportFile& report) {
  std::size_t length = std::strlen(text);
  std::size_t spaces = length / 2 <= kCentreSpaces ? kCentreSpaces - length / 2 : 0;
  report.buffer.append(spaces, ' ');
  reportWrite(report, text);
  reportWrite(report, kLineEnd);
}

void writeHeading(const ReportSettings& s, bool configGiven, ReportFile& report) {
  if (configGiven) {
    reportWrite(report, s.clearCode);
    reportWrite(report, kLineEnd);
    reportWrite(report, s.colourCode(1));
  }
  writeCentred("Queue List", report);
  if (configGiven) {
    reportWrite(report, s.colourCode(2));
    writeCentred("for", report);
    reportWrite(report, s.colourCode(3));
    writeCentred(s.title, report);
  }
  reportWrite(report, kLineEnd);
  reportWrite(report, " ");
  reportWrite(report, s.colourCode(5));
  reportWrite(report, "Conf #     ");
  reportWrite(report, s.colourCode(6));
  reportWrite(report, "Conference                               ");
  reportWrite(report, s.colourCode(7));
  reportWrite(report, "Network            ");
  reportWrite(report, s.colourCode(8));
  reportWrite(report, "# Users");
  reportWrite(report, kLineEnd);
  reportWrite(report, s.colourCode(4));
  report.buffer.append(kLineWidth, '-');
  reportWrite(report, kLineEnd);
}

ConferenceRows::ConferenceRows(const ReportSettings& s)
    : lead_(std::string("  ") + s.colourCode(5)),
      afterNumber_(std::string("    ") + s.colourCode(6)),
      afterName_(std::string(" ") + s.colourCode(7)),
      afterNetwork_(std::string(" ") + s.colourCode(8)) {
  // The row of fields that fit their columns, all of them blank.
  blank_ = lead_ + std::string(kNumberWidth, ' ') + afterNumber_;
  nameAt_ = blank_.size();
  blank_ += std::string(kNameWidth, ' ') + afterName_;
  networkAt_ = blank_.size();
  blank_ += std::string(kNetworkWidth, ' ') + afterNetwork_;
  countAt_ = blank_.size();
  blank_ += std::string(kCountWidth, ' ') + kLineEnd;
}

void ConferenceRows::write(std::int32_t number, std::string_view name, std::string_view network,
                           std::uint32_t count, ReportFile& report) const {
  // to_chars, not snprintf: two numbers on each of up to 32767 rows.
  char numberDigits[16], countDigits[16];
  const std::string_view numberText(
      numberDigits,
      static_cast<std::size_t>(
          std::to_chars(numberDigits, numberDigits + sizeof numberDigits, number).ptr -
          numberDigits));
  const std::string_view countText(
      countDigits,
      static_cast<std::size_t>(
          std::to_chars(countDigits, countDigits + sizeof countDigits, count).ptr - countDigits));
  std::string& out = report.buffer;
  const std::size_t at = out.size();
  if (numberText.size() <= kNumberWidth && name.size() <= kNameWidth &&
      network.size() <= kNetworkWidth && countText.size() <= kCountWidth) {
    // Every field fits its column (nearly every row): the blank row, then
    // each field over its blanks.
    out.append(blank_);
    char* row = out.data() + at;
    std::memcpy(row + lead_.size(), numberText.data(), numberText.size());
    std::memcpy(row + nameAt_, name.data(), name.size());
    std::memcpy(row + networkAt_, network.data(), network.size());
    std::memcpy(row + countAt_, countText.data(), countText.size());
    if (out.size() >= kWriteChunk && !report.failed) writeOutAndStartSync(report);
    return;
  }
  auto width = [](std::string_view text, std::size_t least) {
    return text.size() > least ? text.size() : least;
  };
  const std::size_t length = lead_.size() + width(numberText, kNumberWidth) + afterNumber_.size() +
                             width(name, kNameWidth) + afterName_.size() +
                             width(network, kNetworkWidth) + afterNetwork_.size() +
                             width(countText, kCountWidth) + 2;
  // A longer field pushes the rest of the row right. The row goes straight
  // into the buffer, which is grown once to hold it.
  out.resize(at + length);
  char* p = out.data() + at;
  auto put = [&p](std::string_view text, std::size_t least) {
    std::memcpy(p, text.data(), text.size());
    p += text.size();
    if (text.size() < least) {
      std::memset(p, ' ', least - text.size());
      p += least - text.size();
    }
  };
  put(lead_, 0);
  put(numberText, kNumberWidth);
  put(afterNumber_, 0);
  put(name, kNameWidth);
  put(afterName_, 0);
  put(network, kNetworkWidth);
  put(afterNetwork_, 0);
  put(countText, kCountWidth);
  put(kLineEnd, 0);
  if (out.size() >= kWriteChunk && !report.failed) writeOutAndStartSync(report);
}

void writeConferenceRow(const ReportSettings& s, std::int32_t number, std::string_view name,
                        std::string_view network, std::uint32_t count, ReportFile& report) {
  ConferenceRows(s).write(number, name, network, count, report);
}

void writeTrailer(const ReportSettings& s, bool configGiven, ReportFile& report) {
  reportWrite(report, kLineEnd);
  reportWrite(report, kLineEnd);
  if (configGiven) reportWrite(report, s.pauseCode);
}

}  // namespace zarn

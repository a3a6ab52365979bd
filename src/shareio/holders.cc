// Finding the process behind an open-file-description lock through
// /proc/PID/fdinfo (see holders_internal.h).
//
// A descriptor's fdinfo lists the locks of its open file description, one
// line each, in /proc/locks' form:
//     lock:	2: OFDLCK ADVISORY  WRITE -1 fe:00:10958011 10 29
// (kind, mandatory or advisory, type, pid, the device as major:minor in
// hex, the inode, the first and last byte or EOF). Only descriptors on the
// same file are read: /proc/PID/fd/N is stat'ed first, which gives the
// file's device and inode without opening it.
#include "holders_internal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "directory_internal.h"
#include "stream_internal.h"
#include "syscalls_internal.h"

namespace zarn::detail {
namespace {

// The last answer, for the same lock.
struct Kept {
  bool valid = false;
  dev_t device = 0;
  ino_t inode = 0;
  std::int64_t start = 0;
  std::int64_t length = 0;
  short type = 0;
  int pid = 0;
};
thread_local Kept kept;

// The number a /proc entry's name is (a pid, a descriptor), or -1 when it
// is not one.
long numberOf(const char* text) {
  if (*text < '0' || *text > '9') return -1;
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  return *end == '\0' && errno == 0 ? value : -1;
}

// The fields of one lock line, "lock:\t2: OFDLCK ADVISORY  WRITE -1
// fe:00:10958011 10 29", split at blanks after "lock:".
std::vector<std::string> fieldsOf(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t at = line.find(':');
  if (at == std::string::npos) return fields;
  for (++at; at < line.size();) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    const std::size_t end = line.find_first_of(" \t", at);
    if (at < line.size())
      fields.push_back(line.substr(at, end == std::string::npos ? end : end - at));
    at = end == std::string::npos ? line.size() : end;
  }
  return fields;
}

// Whether the fdinfo text lists the open-file-description lock.
bool listsLock(const std::string& text, dev_t device, ino_t inode, std::int64_t start,
               std::int64_t length, short type) {
  char file[64];
  std::snprintf(file, sizeof file, "%02x:%02x:%llu", major(device), minor(device),
                static_cast<unsigned long long>(inode));
  const char* wantedType = type == F_WRLCK ? "WRITE" : "READ";
  std::string last = "EOF";
  if (length > 0) last = std::to_string(start + length - 1);
  const std::string first = std::to_string(start);
  std::size_t at = 0;
  while ((at = text.find("lock:", at)) != std::string::npos) {
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end == std::string::npos ? end : end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    // lock: ID: KIND MODE TYPE PID FILE FIRST LAST
    const std::vector<std::string> fields = fieldsOf(line);
    if (fields.size() != 8) continue;
    if (fields[1] == "OFDLCK" && fields[3] == wantedType && fields[5] == file &&
        fields[6] == first && fields[7] == last) {
      return true;
    }
  }
  return false;
}

// A process's fdinfo: a few lines, however many locks it lists.
constexpr std::size_t kMostFdinfoBytes = std::size_t{1} << 20;

// Whether process `pid` has a descriptor (other than `skip` of this
// process) whose fdinfo lists the lock.
bool holds(long pid, int skip, dev_t device, ino_t inode, std::int64_t start, std::int64_t length,
           short type) {
  const std::string base = "/proc/" + std::to_string(pid);
  const std::string fdDirectory = base + "/fd";
  const int descriptor = retryInterrupted([&] {
    return systemCalls().open(fdDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  });
  if (descriptor < 0) return false;  // gone, or another user's
  const bool self = pid == systemCalls().getpid();
  bool found = false;
  forEachDirectoryEntry(descriptor, [&](const char* name, unsigned char) {
    const long number = numberOf(name);
    if (number < 0 || (self && number == skip)) return true;
    struct stat status;
    const std::string link = fdDirectory + "/" + name;
    if (systemCalls().stat(link.c_str(), &status) != 0) return true;
    if (status.st_dev != device || status.st_ino != inode) return true;
    std::string fdinfo;
    readSmallFile(base + "/fdinfo/" + name, fdinfo, kMostFdinfoBytes);
    if (listsLock(fdinfo, device, inode, start, length, type)) {
      found = true;
      return false;
    }
    return true;
  });
  systemCalls().close(descriptor);
  return found;
}

}  // namespace

int ofdLockHolder(int descriptor, std::int64_t start, std::int64_t length, short type) {
  struct stat status;
  if (systemCalls().fstat(descriptor, &status) != 0) return 0;
  if (kept.valid && kept.device == status.st_dev && kept.inode == status.st_ino &&
      kept.start == start && kept.length == length && kept.type == type &&
      (kept.pid == 0 || systemCalls().kill(kept.pid, 0) == 0 || errno == EPERM)) {
    return kept.pid;
  }
  int holder = 0;
  const int proc = retryInterrupted(
      [&] { return systemCalls().open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0); });
  if (proc >= 0) {
    forEachDirectoryEntry(proc, [&](const char* name, unsigned char) {
      const long pid = numberOf(name);
      if (pid <= 0) return true;
      if (holds(pid, descriptor, status.st_dev, status.st_ino, start, length, type)) {
        holder = static_cast<int>(pid);
        return false;
      }
      return true;
    });
    systemCalls().close(proc);
  }
  kept = Kept{true, status.st_dev, status.st_ino, start, length, type, holder};
  return holder;
}

void forgetOfdLockHolder() { kept = Kept{}; }

}  // namespace zarn::detail

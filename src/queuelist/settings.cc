// Reading the configuration file.
#include "settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "syscalls_internal.h"
#include "zarn/shareio.h"

namespace zarn {
namespace {

// A configuration file is a few hundred bytes. Reading stops after this many
// bytes, as though the file ended there, so that a name such as /dev/zero
// ends the reading instead of running forever.
constexpr std::size_t kMostBytesRead = 16u << 20;

constexpr int kEndOfFile = -1;
constexpr int kCtrlZ = 26;

// Byte-wise reading of the configuration file through a small buffer. Only
// a regular file is read, so the reads are positioned (pread, the seam's
// read), from an offset the reader keeps.
struct ConfigReader {
  int fd = -1;
  unsigned char buffer[4096];
  std::size_t position = 0;
  std::size_t length = 0;
  std::size_t consumed = 0;
  off_t offset = 0;  // of the file, where the next buffer load starts
  bool ended = false;

  int error = 0;  // the errno of a read that failed

  // The next byte, or kEndOfFile at the end of the file, at a Ctrl-Z, after
  // a read error (`error` set), or once kMostBytesRead bytes have been
  // taken.
  int next() {
    if (ended) return kEndOfFile;
    if (position == length) {
      ssize_t n;
      do {
        n = systemCalls().pread(fd, buffer, sizeof buffer, offset);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) {
        if (n < 0) error = errno;
        ended = true;
        return kEndOfFile;
      }
      position = 0;
      length = static_cast<std::size_t>(n);
      offset += n;
    }
    if (++consumed > kMostBytesRead) {
      ended = true;
      return kEndOfFile;
    }
    int c = buffer[position++];
    if (c == kCtrlZ) {
      ended = true;
      return kEndOfFile;
    }
    return c;
  }
};

// Reads one line into `field` (of `size` bytes): its first size - 1
// characters, the rest of the field NUL. CR bytes are dropped, the LF ends
// the line and is not kept, and characters beyond the field's share are read
// and skipped. Returns false, leaving the field untouched, when the file has
// no more line to give.
// The longest field of the settings: the line read holds the share of any.
constexpr std::size_t kLongestField =
    std::max({sizeof(ReportSettings::title), sizeof(ReportSettings::outputName),
              sizeof(ReportSettings::clearCode), sizeof(ReportSettings::pauseCode),
              sizeof(ReportSettings::colourCodes[0])});

bool readLineInto(ConfigReader& reader, char* field, std::size_t size) {
  char line[kLongestField];
  const std::size_t limit = std::min(size, sizeof line) - 1;
  std::size_t kept = 0;
  bool any = false;
  for (;;) {
    int c = reader.next();
    if (c == kEndOfFile) break;
    if (c == '\r') continue;
    any = true;
    if (c == '\n') break;
    if (kept < limit) line[kept++] = static_cast<char>(c);
  }
  if (!any) return false;
  std::memcpy(field, line, kept);
  std::memset(field + kept, 0, size - kept);
  return true;
}

}  // namespace

SettingsRead readSettings(const char* configName, ReportSettings& settings) {
  SettingsRead result;
  // The name is usually a host path from the shell; a board path (drive,
  // backslashes, upper-case names the emulator created in lower case)
  // resolves too. A name that does not resolve is tried as given.
  if (!resolveHostPath(configName, result.hostPath)) {
    result.hostPath = configName;
    result.clash = lastCaseClash();
  }
  const std::string& path = result.hostPath;
  auto unreadable = [&result](int error, const char* kind = nullptr) {
    result.outcome = SettingsRead::Outcome::unreadable;
    result.error = error;
    result.kind = kind;
    return result;
  };
  // O_NONBLOCK: a FIFO or a device named as the configuration must not
  // hold the run up waiting for a peer.
  const SystemCalls& calls = systemCalls();
  int fd;
  do {
    fd = calls.open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) {
      result.outcome = SettingsRead::Outcome::missing;
      result.error = error;
      return result;
    }
    // A socket, for one, cannot be opened at all: name what it is.
    struct stat status;
    const bool other = calls.stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode);
    return unreadable(
        error, other ? S_ISSOCK(status.st_mode) ? "a socket" : "not a regular file" : nullptr);
  }
  // Only a regular file is read: a directory opens for reading on Linux but
  // has no lines, and a device such as /dev/zero would never end.
  struct stat status;
  if (calls.fstat(fd, &status) != 0) {
    const int error = errno;
    calls.close(fd);
    return unreadable(error);
  }
  if (!S_ISREG(status.st_mode)) {
    calls.close(fd);
    return unreadable(0, S_ISDIR(status.st_mode)    ? "a directory"
                         : S_ISFIFO(status.st_mode) ? "a FIFO"
                         : S_ISSOCK(status.st_mode) ? "a socket"
                                                    : "a device");
  }
  // O_NONBLOCK off: the only flag of the open that F_SETFL sets.
  if (calls.fcntlFlags(fd, F_SETFL, 0) != 0) {
    const int error = errno;
    calls.close(fd);
    return unreadable(error);
  }

  // Into a copy: the settings change only once the whole file was read.
  ReportSettings read = settings;
  ConfigReader reader;
  reader.fd = fd;
  struct Field {
    char* text;
    std::size_t size;
  };
  const Field fields[12] = {
      {read.title, sizeof read.title},
      {read.outputName, sizeof read.outputName},
      {read.clearCode, sizeof read.clearCode},
      {read.pauseCode, sizeof read.pauseCode},
      {read.colourCodes[0], sizeof read.colourCodes[0]},
      {read.colourCodes[1], sizeof read.colourCodes[1]},
      {read.colourCodes[2], sizeof read.colourCodes[2]},
      {read.colourCodes[3], sizeof read.colourCodes[3]},
      {read.colourCodes[4], sizeof read.colourCodes[4]},
      {read.colourCodes[5], sizeof read.colourCodes[5]},
      {read.colourCodes[6], sizeof read.colourCodes[6]},
      {read.colourCodes[7], sizeof read.colourCodes[7]},
  };
  for (const Field& field : fields) {
    if (!readLineInto(reader, field.text, field.size)) break;
  }
  // A failed close of a file only read loses nothing.
  calls.close(fd);
  if (reader.error != 0) return unreadable(reader.error);
  settings = read;
  return result;
}

}  // namespace zarn

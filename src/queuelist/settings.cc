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
      const ssize_t n = detail::retryInterrupted(
          [this] { return systemCalls().pread(fd, buffer, sizeof buffer, offset); });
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

// `result` as a file that is there but cannot be read: `error`, and what
// it is when it is no file (`kind`).
void unreadable(SettingsRead& result, int error, const char* kind = nullptr) {
  result.outcome = SettingsRead::Outcome::unreadable;
  result.error = error;
  result.kind = kind;
}

// What a file of this mode is, when it is not a regular file.
const char* kindOf(mode_t mode) {
  return S_ISDIR(mode)    ? "a directory"
         : S_ISFIFO(mode) ? "a FIFO"
         : S_ISSOCK(mode) ? "a socket"
                          : "a device";
}

// Whether the open configuration `fd` is read: 0 for a regular file, made
// to block again; else the errno of the step that failed, or 0 with `kind`
// saying what the file is instead.
int readableAsFile(int fd, const char*& kind) {
  const SystemCalls& calls = systemCalls();
  struct stat status;
  if (calls.fstat(fd, &status) != 0) return errno;
  if (!S_ISREG(status.st_mode)) {
    kind = kindOf(status.st_mode);
    return 0;
  }
  // O_NONBLOCK off: the only flag of the open that F_SETFL sets.
  if (calls.fcntlFlags(fd, F_SETFL, 0) != 0) return errno;
  return 0;
}

// Opens the configuration at `result.hostPath` for reading, or says in
// `result` why it is missing or cannot be read (-1). Only a regular file
// is read: a directory opens for reading on Linux but has no lines, and a
// device such as /dev/zero would never end.
int openConfiguration(SettingsRead& result) {
  const std::string& path = result.hostPath;
  // O_NONBLOCK: a FIFO or a device named as the configuration must not
  // hold the run up waiting for a peer.
  const SystemCalls& calls = systemCalls();
  const int fd = detail::retryInterrupted(
      [&] { return calls.open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0); });
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) {
      result.outcome = SettingsRead::Outcome::missing;
      result.error = error;
      return -1;
    }
    // A socket, for one, cannot be opened at all: name what it is.
    struct stat status;
    const bool other = calls.stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode);
    unreadable(result, error,
               other ? S_ISSOCK(status.st_mode) ? "a socket" : "not a regular file" : nullptr);
    return -1;
  }
  const char* kind = nullptr;
  const int error = readableAsFile(fd, kind);
  if (error == 0 && kind == nullptr) return fd;
  calls.close(fd);
  unreadable(result, error, kind);
  return -1;
}

// The twelve lines of the open configuration into `settings`, in file
// order; fields whose lines are missing keep what they had. 0, or the
// errno of a read that failed, which leaves `settings` as it was.
int readFields(int fd, ReportSettings& settings) {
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
  if (reader.error == 0) settings = read;
  return reader.error;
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
  const int fd = openConfiguration(result);
  if (fd < 0) return result;
  const int error = readFields(fd, settings);
  // A failed close of a file only read loses nothing.
  systemCalls().close(fd);
  if (error != 0) unreadable(result, error);
  return result;
}

}  // namespace zarn

// Reading the configuration file.
#include "settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "zarn/shareio.h"
#include "zarn/syscalls.h"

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

  // The next byte, or kEndOfFile at the end of the file, at a Ctrl-Z, after
  // a read error, or once kMostBytesRead bytes have been taken.
  int next() {
    if (ended) return kEndOfFile;
    if (position == length) {
      ssize_t n;
      do {
        n = systemCalls().pread(fd, buffer, sizeof buffer, offset);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) {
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

void dropLastCharacter(char* text) {
  std::size_t length = std::strlen(text);
  if (length > 0) text[length - 1] = '\0';
}

bool loadSettings(const char* configName, ReportSettings& settings) {
  // The name is usually a host path from the shell; a board path (drive,
  // backslashes, upper-case names the emulator created in lower case)
  // resolves too. A name that does not resolve is tried as given.
  std::string path;
  if (!resolveHostPath(configName, path)) path = configName;
  // O_NONBLOCK: a FIFO or a device named as the configuration must not
  // hold the run up waiting for a peer. Only a regular file is read (a
  // directory opens for reading on Linux but has no lines; it is a name that
  // cannot be opened as a file, as it is on the board's own system).
  const SystemCalls& calls = systemCalls();
  const int fd = calls.open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0);
  if (fd < 0) return false;
  ConfigReader reader;
  reader.fd = fd;
  struct stat status;
  const int flags = calls.fstat(reader.fd, &status) == 0 && S_ISREG(status.st_mode)
                        ? calls.fcntlFlags(reader.fd, F_GETFL, 0)
                        : -1;
  if (flags < 0 || calls.fcntlFlags(reader.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    calls.close(reader.fd);
    return false;
  }

  struct Field {
    char* text;
    std::size_t size;
  };
  const Field fields[12] = {
      {settings.title, sizeof settings.title},
      {settings.outputName, sizeof settings.outputName},
      {settings.clearCode, sizeof settings.clearCode},
      {settings.pauseCode, sizeof settings.pauseCode},
      {settings.colourCodes[0], sizeof settings.colourCodes[0]},
      {settings.colourCodes[1], sizeof settings.colourCodes[1]},
      {settings.colourCodes[2], sizeof settings.colourCodes[2]},
      {settings.colourCodes[3], sizeof settings.colourCodes[3]},
      {settings.colourCodes[4], sizeof settings.colourCodes[4]},
      {settings.colourCodes[5], sizeof settings.colourCodes[5]},
      {settings.colourCodes[6], sizeof settings.colourCodes[6]},
      {settings.colourCodes[7], sizeof settings.colourCodes[7]},
  };
  for (const Field& field : fields) {
    if (!readLineInto(reader, field.text, field.size)) break;
  }
  calls.close(reader.fd);
  return true;
}

}  // namespace zarn

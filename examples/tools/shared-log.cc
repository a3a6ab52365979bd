// shared-log: appends lines to a log file that the board's nodes and other
// tools append to as well.
//
//   shared-log [--count N] LOG TEXT [NODE-DIRECTORY]
//
// LOG is a file name in the board's home directory (CALLERS.LOG), found from
// SYSDAT2.DAT in NODE-DIRECTORY (default: the current directory), or a path
// of its own (a board path such as C:\BBS\LOGS\A.LOG, or a host path). The
// tool appends "TEXT" and a CR LF, or with --count N the N lines "TEXT 1"
// to "TEXT N", each with one locked call: the end of the file is taken
// only once the bytes there are locked, so lines of any number of writers
// never overwrite or cut into one another. The log is created when missing.
//
// Exit status: 0, 1 when the log cannot be opened or a line not written
// (after the board's minute of tries for its lock), 2 for a usage error.
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "zarn/bbsdata.h"
#include "zarn/lockedstream.h"

namespace {

int usage() {
  std::fputs("usage: shared-log [--count N] LOG TEXT [NODE-DIRECTORY]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (!zarn::openStandardDescriptors()) return 1;
  std::int32_t count = 0;  // 0: TEXT alone
  int first = 1;
  if (first + 1 < argc && std::strcmp(argv[first], "--count") == 0) {
    const std::string_view text = argv[first + 1];
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
    if (error != std::errc() || end != text.data() + text.size() || count < 1) return usage();
    first += 2;
  }
  if (argc - first < 2 || argc - first > 3 || argv[first][0] == '-') return usage();
  const std::string_view log = argv[first];
  const char* text = argv[first + 1];
  const char* node = argc - first == 3 ? argv[first + 2] : ".";
  if (::chdir(node) != 0) {
    std::perror(node);
    return 1;
  }

  // A bare name lives in the board's home directory: SYSDAT2.DAT names it.
  // The board's data set is read read-only, so a failure to read it ends
  // the tool with its message and reason on standard error.
  std::string path(log);
  if (log.find_first_of("/\\:") == std::string_view::npos) {
    zarn::fatalHandler = zarn::fatalToStderr;
    zarn::setDataSetAccess(zarn::Access::readOnly);
    zarn::readSysDat2();
    zarn::dataSet.homePath = zarn::dataSet.sysDat2Record.homePath();
    path = zarn::homeBoardPath(log);  // "C:\BBS" and "CALLERS.LOG": "C:\BBS\CALLERS.LOG"
  }

  // Appends go at the end as it is once locked; nothing else is needed to
  // turn the locks on: the first open detects the sharing service itself.
  zarn::Stream* file = zarn::openShared(path.c_str(), "ab", zarn::Sharing::denyNone);
  if (file == nullptr) {
    std::fprintf(stderr, "shared-log: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
    return 1;
  }
  for (std::int32_t line = count == 0 ? 0 : 1; line <= count; ++line) {
    const int written = count == 0 ? zarn::lockedPrintf(file, "%s\r\n", text)
                                   : zarn::lockedPrintf(file, "%s %d\r\n", text, line);
    if (written < 0) {
      std::fprintf(stderr, "shared-log: a line was not written to %s: %s\n",
                   zarn::streamPath(file).c_str(), std::strerror(errno));
      zarn::closeStream(file);
      return 1;
    }
  }
  return zarn::closeStream(file) == 0 ? 0 : 1;
}

// counter-raise: raises a user's counters, found by the user's key, while
// the board is on line.
//
//   counter-raise [--times N] [--show] KEY CONFERENCE [NODE-DIRECTORY]
//
// KEY is the user's key in the board's user index (USERS.IDX, or ALIAS.IDX
// when the board has aliases): an unsigned 32-bit number that the board's
// own programs chose for the user when they wrote the index. CONFERENCE is
// a conference number from 1. The tool raises, N times (default 1), the
// user's userCounter in USERS.DAT and the user's counter of CONFERENCE in
// USERS.SUP, then prints both. With --show it raises nothing and only
// prints them. NODE-DIRECTORY (default: the current directory) holds
// SYSDAT2.DAT.
//
// Each raise reads the record, adds 1 and writes it back under one
// byte-range lock held from the read through the write, so any number of
// these tools, and nodes that lock by the same rule, can raise the same
// counters at once without losing one. A conference counter stays within
// 0..32767; userCounter counts modulo 2^32.
//
// Exit status: 0, 1 when the key or the conference is not on the board or
// the data set failed (its message and reason on standard error), 2 for a
// usage error.
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "zarn/bbsdata.h"
#include "zarn/lookup.h"

namespace {

// A whole decimal number of the type asked, or false.
template <typename Number>
bool parse(std::string_view text, Number& number) {
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, number);
  return error == std::errc() && stop == end && !text.empty();
}

int usage() {
  std::fputs("usage: counter-raise [--times N] [--show] KEY CONFERENCE [NODE-DIRECTORY]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (!zarn::openStandardDescriptors()) return 1;
  std::int32_t times = 1;
  bool show = false;
  int first = 1;
  for (; first < argc && argv[first][0] == '-'; ++first) {
    if (std::strcmp(argv[first], "--show") == 0) {
      show = true;
    } else if (std::strcmp(argv[first], "--times") == 0 && first + 1 < argc &&
               parse(argv[first + 1], times) && times >= 0) {
      ++first;
    } else {
      return usage();
    }
  }
  std::uint32_t key = 0;
  std::int32_t conference = 0;
  if (argc - first < 2 || argc - first > 3 || !parse(argv[first], key) ||
      !parse(argv[first + 1], conference)) {
    return usage();
  }
  const char* node = argc - first == 3 ? argv[first + 2] : ".";
  if (::chdir(node) != 0) {
    std::perror(node);
    return 1;
  }

  // A failure of the data set ends the tool: "counter-raise: MESSAGE" and
  // its reason on standard error, exit code 1.
  zarn::fatalHandler = zarn::fatalToStderr;
  // Read and write: the records are locked with write locks, and no file
  // the board lacks is created.
  zarn::readSysDat2();
  zarn::dataSet.homePath = zarn::dataSet.sysDat2Record.homePath();
  zarn::LoadOptions options;
  options.createMissingFiles = false;
  zarn::loadDataSetWith(options);

  const std::int32_t user = zarn::findUser(key);  // the index, in memory
  if (user == -1 || conference < 1 || conference > zarn::dataSet.conferenceCount) {
    std::fprintf(stderr, "counter-raise: no user with key %u, or no conference %d, on this board\n",
                 key, conference);
    return 1;
  }
  for (std::int32_t k = 0; k < (show ? 0 : times); ++k) {
    zarn::incrementCounters(key, key, conference);  // both counters, each under its lock
  }
  // What the files hold now (another process may raise them meanwhile).
  zarn::readUsers(user);
  zarn::readUserSup(user);
  std::printf("user %d: userCounter %u, conference %d counter %d\n", user,
              zarn::dataSet.userRecord.userCounter(), conference,
              zarn::dataSet.conferenceEntry(conference).counter());
  return 0;
}

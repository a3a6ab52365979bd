// boardtool: a small board tool built on the ZARN library.
//
//   boardtool [-k KEY] [-c CONFERENCE] [-t TEXTFILE] BOARD
//   boardtool --help
//
// BOARD is the directory the board's nodes run in, the one holding
// SYSDAT2.DAT. The tool loads the board's data set there and, while the
// nodes may be on line:
//   1. looks up the user with KEY (default: the first key of USERS.IDX) and
//      raises that user's call counter and conference counter;
//   2. searches the message index of CONFERENCE (default 1);
//   3. prints TEXTFILE (a board path such as C:\BBS\NEWS.TXT, or a host
//      path; relative to BOARD) with the buffered text reader.
// It exits 0, or 1 after a fatal error in the data set.
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "zarn/bbsdata.h"
#include "zarn/lookup.h"
#include "zarn/msgindex.h"
#include "zarn/textreader.h"

namespace {

// The data set ends the process through fatalHandler when a file cannot be
// opened or a transfer keeps failing. The default handler prints the bare
// message to standard output; a tool puts its own in place to say who is
// talking. A handler must not return.
// NOLINTNEXTLINE(cert-dcl50-cpp): FatalHandler is printf-style by contract.
[[noreturn]] void boardtoolFatal(const char* format, ...) {
  std::fputs("boardtool: ", stderr);
  va_list arguments;
  va_start(arguments, format);
  std::vfprintf(stderr, format, arguments);
  va_end(arguments);
  std::fputc('\n', stderr);
  std::exit(1);  // runs releaseDataSet, which loadDataSet registered
}

constexpr char kUsage[] = "usage: boardtool [-k KEY] [-c CONFERENCE] [-t TEXTFILE] BOARD\n";

// A usage error: the usage line on standard error, exit 2.
void usage() {
  std::fputs(kUsage, stderr);
  std::exit(2);
}

// --help (or -h): what the tool does, on standard output, exit 0.
void help() {
  std::fputs(kUsage, stdout);
  std::fputs(
      "\n"
      "Loads the board's data set in BOARD (the directory its nodes run in, with\n"
      "SYSDAT2.DAT) and, beside the live nodes:\n"
      "  1. looks up the user with KEY (default: the first key of USERS.IDX) and\n"
      "     raises that user's call counter and conference counter;\n"
      "  2. searches the message index of CONFERENCE (default 1);\n"
      "  3. prints TEXTFILE (a board or host path, relative to BOARD) with the\n"
      "     buffered text reader.\n"
      "\n"
      "  -h, --help  show this help and exit\n"
      "\n"
      "Exit status: 0 when done, 1 after a fatal error in the data set, 2 for a\n"
      "usage error.\n",
      stdout);
  std::exit(0);
}

// Step 1: a user by key, then both of the user's counters raised.
void raiseCounters(std::uint32_t key, std::int16_t conference) {
  std::int16_t user = zarn::findUser(key);
  if (user == -1) {
    std::printf("no user with key %lu\n", static_cast<unsigned long>(key));
    return;
  }
  // Reads land in the data set's one buffer per record type, so what is
  // wanted from a record is copied out before the next read of its type.
  zarn::readUsers(user);
  std::uint32_t calls = zarn::dataSet.userRecord.userCounter();
  zarn::readUserSup(user);
  int before = zarn::dataSet.conferenceTable[conference - 1].counter();

  // Each update holds the record's lock from its read through its write, so
  // a node updating the same record at the same time loses nothing. The
  // buffers hold the updated records afterwards.
  if (zarn::incrementCounters(key, key, conference) == -1) {
    std::printf("user %d: conference %d refused\n", user, conference);
    return;
  }
  std::printf("counter raised: user %d, calls %lu -> %lu, conference %d %d -> %d\n", user,
              static_cast<unsigned long>(calls),
              static_cast<unsigned long>(zarn::dataSet.userRecord.userCounter()), conference,
              before, zarn::dataSet.conferenceTable[conference - 1].counter());
}

// Step 2: the conference's message index, searched on the file.
void searchIndex(std::int16_t conference) {
  zarn::openMessageIndex(conference);  // creates an empty index when there is none
  std::int32_t count = zarn::countMessageIndex();
  if (count == 0) {
    std::printf("conference %d: message index empty\n", conference);
    return;
  }
  // Records read land in dataSet.messageIndexRecord, one at a time.
  zarn::readMessageIndex(1);
  std::int32_t firstKey = zarn::dataSet.messageIndexRecord.key();
  zarn::readMessageIndex(count);
  std::int32_t lastKey = zarn::dataSet.messageIndexRecord.key();
  std::printf("conference %d: %ld index records, keys %ld to %ld; key %ld is record %ld",
              conference, static_cast<long>(count), static_cast<long>(firstKey),
              static_cast<long>(lastKey), static_cast<long>(lastKey),
              static_cast<long>(zarn::searchMessageIndex(lastKey)));
  // The first record at or after a key that need not be in the index.
  std::int32_t middle = firstKey + (lastKey - firstKey) / 2;
  std::printf(", first at or after %ld is record %ld\n", static_cast<long>(middle),
              static_cast<long>(zarn::searchMessageIndexAtOrAfter(middle)));
}

// Step 3: a text shared with the nodes, chunk by chunk under locks.
void printText(const char* path) {
  zarn::TextReader* reader = zarn::openTextReader(path);
  if (reader == nullptr) {
    std::printf("cannot read %s\n", path);
    return;
  }
  char line[256];
  while (zarn::readerGetLine(line, static_cast<std::int16_t>(sizeof line), reader) != nullptr)
    std::fputs(line, stdout);
  zarn::closeTextReader(reader);
}

}  // namespace

int main(int argc, char** argv) {
  const char* keyText = nullptr;
  const char* textFile = nullptr;
  long conference = 1;
  for (int i = 1; i < argc && std::string(argv[i]) != "--"; ++i) {
    if (std::string(argv[i]) == "--help") help();
  }
  for (int option; (option = getopt(argc, argv, "hk:c:t:")) != -1;) {
    switch (option) {
      case 'h':
        help();
        break;
      case 'k':
        keyText = optarg;
        break;
      case 'c':
        conference = std::strtol(optarg, nullptr, 10);
        break;
      case 't':
        textFile = optarg;
        break;
      default:
        usage();
    }
  }
  if (optind != argc - 1) usage();
  if (chdir(argv[optind]) != 0) {
    std::perror(argv[optind]);
    return 1;
  }

  zarn::fatalHandler = boardtoolFatal;

  // SYSDAT2.DAT in the current directory names the board's home; every other
  // file is found from there. loadDataSet runs once per process.
  zarn::readSysDat2();
  zarn::dataSet.homePath = zarn::dataSet.sysDat2Record.homePath();
  zarn::loadDataSet();
  std::printf("board %s: %d conferences, %d users, locks %s\n", zarn::dataSet.homePath.c_str(),
              zarn::dataSet.conferenceCount, zarn::dataSet.userCount,
              zarn::shareInstalled ? "on" : "off");

  if (conference < 1 || conference > zarn::dataSet.conferenceCount) {
    std::printf("no conference %ld\n", conference);
    return 1;
  }
  std::int16_t number = static_cast<std::int16_t>(conference);

  if (keyText != nullptr) {
    raiseCounters(static_cast<std::uint32_t>(std::strtoul(keyText, nullptr, 10)), number);
  } else if (zarn::dataSet.userCount > 0) {
    raiseCounters(zarn::dataSet.userIndex[0].key(), number);
  }
  searchIndex(number);
  if (textFile != nullptr) printText(textFile);
  return 0;  // releaseDataSet runs at exit
}

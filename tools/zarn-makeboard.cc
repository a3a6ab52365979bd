// zarn-makeboard: writes a realistic sample board for the demo, the tests and
// the benchmarks.
//
//   OUT/BBS/                home directory: SYSDAT1.DAT
//   OUT/BBS/MWORK/          MCONF.DAT FAREA.DAT USERS.DAT USERS.SUP USERS.IDX
//                           ALIAS.IDX, and M####.IDX/PTR/TXT with --messages
//   OUT/BBS/NODE1/          SYSDAT2.DAT (home path "C:\BBS"), NODE.DAT, DOORS.TMP
//
// Every record goes through the library's own write operations, so the
// generator also exercises them. Everything comes from one seeded generator:
// the same options and seed give the same bytes. Bytes whose meaning the
// library does not know are filled with seeded garbage, so that a round trip
// that loses them shows.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "cmdline.h"
#include "zarn/bbsdata.h"

namespace {

namespace fs = std::filesystem;
using namespace zarn;

// Kept by hand apart from optionTable and Options, so a changed default, limit or option has to be
// changed here too.
const char kUsage[] =
    "Usage: zarn-makeboard [OPTION]... [--] OUT\n"
    "\n"
    "Writes a sample board under the directory OUT (created when missing):\n"
    "  OUT/BBS              home directory, with SYSDAT1.DAT\n"
    "  OUT/BBS/MWORK        MCONF.DAT, FAREA.DAT, USERS.DAT, USERS.SUP, USERS.IDX,\n"
    "                       ALIAS.IDX (with aliases) and M####.IDX/.PTR/.TXT\n"
    "                       (with --messages)\n"
    "  OUT/BBS/NODE1        the node directory: SYSDAT2.DAT, NODE.DAT, DOORS.TMP\n"
    "Board files already there are replaced. Run zarn in the node directory.\n"
    "\n"
    "Options:\n"
    "  --users N          users in USERS.DAT, USERS.SUP and the indexes\n"
    "                     (default 100; 0 to 32767)\n"
    "  --conferences N    conferences in MCONF.DAT (default 40; 0 to 32767)\n"
    "  --file-areas N     file areas in FAREA.DAT (default 12; 0 to 32767)\n"
    "  --aliases          set aliasesEnabled in SYSDAT1.DAT and write ALIAS.IDX\n"
    "                     (the default)\n"
    "  --no-aliases       clear aliasesEnabled and write no ALIAS.IDX\n"
    "  --queued PERCENT   share of USERS.SUP entries whose queued word is 1\n"
    "                     (default 25; 0 to 100). About 1 in 200 of the other\n"
    "                     entries holds another non-zero word (2, 3, 0x0100,\n"
    "                     0xFFFF), which does not count as queued\n"
    "  --messages N       messages per conference: writes M####.IDX, M####.PTR\n"
    "                     and M####.TXT for every conference (default 0: none)\n"
    "  --long-names       give a few conferences a name of 41 characters with no\n"
    "                     NUL before the network field, and a network longer\n"
    "                     than its 19 report columns\n"
    "  --node NAME        name of the node directory under OUT/BBS (default NODE1)\n"
    "  --home-path PATH   home path written to SYSDAT2.DAT (default C:\\BBS, which\n"
    "                     the node directory resolves by drive inference)\n"
    "  --host-home        write the home directory's absolute host path to\n"
    "                     SYSDAT2.DAT instead\n"
    "  --seed N           seed of the generator (default 1); the same options and\n"
    "                     seed give byte-identical boards\n"
    "  --quiet            print nothing on success\n"
    "  -h, --help         show this text and exit\n"
    "  --version          show the version and exit\n"
    "  --                 ends the options; an OUT after it may begin with '-'\n"
    "\n"
    "An option's value may also be given as --option=VALUE. Exit status: 0 when\n"
    "the board is written, 1 when it cannot be, 2 for a usage error (nothing is\n"
    "written).\n";

// The initial values are the defaults that apply when an option is absent. The numeric counts are
// plain long members so that countOption can reach any of them through a member pointer.
struct Options {
  long users = 100;
  long conferences = 40;
  long fileAreas = 12;
  bool aliases = true;
  // A fraction is allowed, so 0.5 asks for one entry in two hundred.
  double queuedPercent = 25.0;
  long messages = 0;
  bool longNames = false;
  std::string node = "NODE1";
  std::string homePath = "C:\\BBS";
  bool hostHome = false;
  unsigned long long seed = 1;
  bool quiet = false;
  // Empty means that no operand has been taken yet; takeOut and parseOptions both test for that.
  std::string out;
};

// Ends the process through std::exit, so callers need no error path, but locals of the calling
// functions are not destroyed and whatever was already written to the board stays on disk.
[[noreturn]] void failure(const std::string& message) {
  std::fprintf(stderr, "zarn-makeboard: %s\n", message.c_str());
  std::exit(1);
}

// A count option's `apply`: its value, 0 to kMaxRecords, into `kField`;
// `kName` names the option in the message of any other.
template <long Options::*kField, const char* kName>
CommandAction setCount(Options& options, std::string_view value, std::string& error) {
  const std::string text(value);
  char* end = nullptr;
  errno = 0;
  const long number = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != '\0' || number < 0 || number > kMaxRecords) {
    error = "bad value for " + quotedArgument(kName) + ": " + quotedArgument(text) + " (0 to " +
            std::to_string(kMaxRecords) + ")";
    return CommandAction::usageError;
  }
  options.*kField = number;
  return CommandAction::run;
}
constexpr char kUsersOption[] = "--users";
constexpr char kConferencesOption[] = "--conferences";
constexpr char kFileAreasOption[] = "--file-areas";
constexpr char kMessagesOption[] = "--messages";

// --queued PERCENT: a share from 0 to 100.
CommandAction setQueued(Options& options, std::string_view value, std::string& error) {
  const std::string text(value);
  char* end = nullptr;
  const double percent = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || *end != '\0' || !(percent >= 0.0 && percent <= 100.0)) {
    error = "bad value for '--queued': " + quotedArgument(text) + " (0 to 100)";
    return CommandAction::usageError;
  }
  options.queuedPercent = percent;
  return CommandAction::run;
}

// --node NAME: a directory's name, no path.
CommandAction setNode(Options& options, std::string_view value, std::string& error) {
  if (value.find('/') != std::string_view::npos) {
    error = "option '--node' takes a plain directory name";
    return CommandAction::usageError;
  }
  options.node = std::string(value);
  return CommandAction::run;
}

// --home-path PATH: at most the 80 characters of SYSDAT2.DAT's field.
CommandAction setHomePath(Options& options, std::string_view value, std::string& error) {
  if (value.size() > 80) {
    error = "option '--home-path' holds at most 80 characters";
    return CommandAction::usageError;
  }
  options.homePath = std::string(value);
  return CommandAction::run;
}

// --seed N: a whole number from 0 up.
CommandAction setSeed(Options& options, std::string_view value, std::string& error) {
  const std::string text(value);
  char* end = nullptr;
  errno = 0;
  options.seed = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != '\0' || text[0] == '-') {
    error = "bad value for '--seed': " + quotedArgument(text);
    return CommandAction::usageError;
  }
  return CommandAction::run;
}

// The options, taken by the suite's parser; the --help text (kUsage) lists
// them in its own words.
const std::vector<BasicOption<Options>>& optionTable() {
  static const std::vector<BasicOption<Options>> table = {
      {"users", '\0', "NUMBER", "", setCount<&Options::users, kUsersOption>},
      {"conferences", '\0', "NUMBER", "", setCount<&Options::conferences, kConferencesOption>},
      {"file-areas", '\0', "NUMBER", "", setCount<&Options::fileAreas, kFileAreasOption>},
      {"aliases", '\0', nullptr, "", setFlag<Options, &Options::aliases>},
      {"no-aliases", '\0', nullptr, "", setFlag<Options, &Options::aliases, false>},
      {"queued", '\0', "PERCENT", "", setQueued},
      {"messages", '\0', "NUMBER", "", setCount<&Options::messages, kMessagesOption>},
      {"long-names", '\0', nullptr, "", setFlag<Options, &Options::longNames>},
      {"node", '\0', "NAME", "", setNode},
      {"home-path", '\0', "PATH", "", setHomePath},
      {"host-home", '\0', nullptr, "", setFlag<Options, &Options::hostHome>},
      {"seed", '\0', "NUMBER", "", setSeed},
      {"quiet", '\0', nullptr, "", setFlag<Options, &Options::quiet>},
      helpOption<Options>(""),
      versionOption<Options>(""),
  };
  return table;
}

// The one operand, the directory the board goes under.
std::string takeOut(Options& options, std::string_view argument) {
  // The returned string is the error message, and an empty one means success. Because out is
  // filled by the first operand, a second one is refused here.
  if (!options.out.empty()) return "more than one output directory";
  options.out = std::string(argument);
  return "";
}

// The options of the command line; a usage error, --help and --version end
// the process here.
Options parseOptions(int argc, char** argv) {
  auto parsed = parseArguments("zarn-makeboard", optionTable(), takeOut, argc, argv);
  if (parsed.action == CommandAction::run && parsed.options.out.empty()) {
    parsed.action = CommandAction::usageError;
    parsed.error = "zarn-makeboard: no output directory given; try 'zarn-makeboard --help'";
  }
  switch (parsed.action) {
    case CommandAction::help:
      std::exit(printText("zarn-makeboard", kUsage));
    case CommandAction::version:
      std::exit(printText("zarn-makeboard", "zarn-makeboard " ZARN_VERSION "\n"));
    case CommandAction::usageError:
      std::fprintf(stderr, "%s\n", parsed.error.c_str());
      std::exit(kUsageErrorExitCode);
    case CommandAction::run:
      break;
  }
  return parsed.options;
}

// ---------------------------------------------------------------------------
// Seeded randomness: splitmix64, small and fast enough for the largest
// boards (docs/performance.md has the time of one).
class Random {
 public:
  // The seed is the whole starting state, and each call to next moves it by one step. The board's
  // bytes therefore depend on the number and order of draws: adding, removing or moving one
  // changes everything generated after it for the same seed.
  explicit Random(unsigned long long seed) : state_(seed) {}
  std::uint64_t next() {
    // The state is a plain counter advanced by a fixed odd constant; the shifts and
    // multiplications below only scramble the copy in z and never feed back into it. Unsigned
    // overflow wraps and is intended.
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Uniform in 0..bound-1 (bound > 0); the tiny bias does not matter here.
  std::uint32_t below(std::uint32_t bound) {
    // Scales the upper 32 bits of a draw instead of taking a remainder. With bound 4 and upper
    // bits 0xC0000000 the product is 0x300000000, and its upper half is 3. Both factors are below
    // 2^32, so the product fits in 64 bits.
    return static_cast<std::uint32_t>(((next() >> 32) * bound) >> 32);
  }
  // Uses one draw for eight bytes and one more for a shorter tail, so 10 bytes cost two draws and
  // 0 bytes none. memcpy is used because the target need not be aligned for a 64-bit store.
  void fill(std::uint8_t* bytes, std::size_t size) {
    while (size >= 8) {
      std::uint64_t r = next();
      std::memcpy(bytes, &r, 8);
      bytes += 8;
      size -= 8;
    }
    if (size > 0) {
      std::uint64_t r = next();
      std::memcpy(bytes, &r, size);
    }
  }
  template <typename T, std::size_t N>
  const T& pick(const T (&items)[N]) {
    // The array is passed by reference so that N is its real length. Since the draw is scaled by
    // N, adding an entry to a table changes which entries a given seed picks.
    return items[below(static_cast<std::uint32_t>(N))];
  }

 private:
  std::uint64_t state_;
};

// A text field written as the board writes it: the text, one NUL, and the
// bytes after it left as they were (garbage that nobody reads).
void putText(std::uint8_t* record, std::size_t offset, const std::string& text) {
  // Nothing is checked here: the caller must know that the text and its NUL fit the field. Call it
  // after the record has been filled with random bytes, or the fill would overwrite the text.
  std::memcpy(record + offset, text.data(), text.size());
  record[offset + text.size()] = 0;
}

// ---------------------------------------------------------------------------
// Names.
const char* const kTopics[] = {
    "General",       "Sysop",           "Programming", "C and C++",       "Pascal",
    "Assembly",      "Ham Radio",       "Astronomy",   "Cooking",         "Movies",
    "Music",         "Books",           "Games",       "Adventure Games", "Chess",
    "Politics",      "Science",         "Genealogy",   "Photography",     "Aviation",
    "Model Trains",  "Gardening",       "Hardware",    "Modems",          "Graphics",
    "Sound Cards",   "Jokes",           "For Sale",    "Wanted",          "Job Listings",
    "Local Events",  "Sports",          "Football",    "Baseball",        "Hockey",
    "Fishing",       "Hiking",          "Cars",        "Motorcycles",     "Pets",
    "Health",        "Legal Advice",    "Tax Help",    "Education",       "Kids Corner",
    "Teen Talk",     "Seniors",         "Philosophy",  "Humor",           "Poetry",
    "Writers Guild", "Science Fiction", "Trivia",      "Door Games",      "BBS Ads",
    "New Users",     "Help Desk",       "Shareware",   "Networking",      "Electronics",
};
// The empty entry leaves some conferences with the bare topic as their name.
const char* const kQualifiers[] = {"",       " Echo", " Discussion", " Q&A",      " Talk",
                                   " Forum", " Chat", " Tips",       " Exchange", " Corner"};
const char* const kNetworks[] = {"",
                                 "Local",
                                 "ZetNet",
                                 "OrbitNet",
                                 "PolarLink",
                                 "KestrelNet",
                                 "Cobalt Relay",
                                 "Lakeside Net",
                                 "Harbor Mail Network"};  // the last one fills all 19 columns
// With 60 first and 60 last names there are 3600 plain pairs. The 26 middle initials raise that to
// 97200 combinations, which leaves room for the largest number of users.
const char* const kFirstNames[] = {
    "JOHN",    "MARY",      "JAMES",   "PATRICIA", "ROBERT",  "LINDA",   "MICHAEL", "BARBARA",
    "WILLIAM", "ELIZABETH", "DAVID",   "JENNIFER", "RICHARD", "MARIA",   "CHARLES", "SUSAN",
    "JOSEPH",  "MARGARET",  "THOMAS",  "DOROTHY",  "CHRIS",   "LISA",    "DANIEL",  "NANCY",
    "PAUL",    "KAREN",     "MARK",    "BETTY",    "DONALD",  "HELEN",   "GEORGE",  "SANDRA",
    "KENNETH", "DONNA",     "STEVEN",  "CAROL",    "EDWARD",  "RUTH",    "BRIAN",   "SHARON",
    "RONALD",  "MICHELLE",  "ANTHONY", "LAURA",    "KEVIN",   "SARAH",   "JASON",   "KIMBERLY",
    "MATTHEW", "DEBORAH",   "GARY",    "JESSICA",  "TIMOTHY", "SHIRLEY", "JOSE",    "CYNTHIA",
    "LARRY",   "ANGELA",    "JEFFREY", "MELISSA",
};
const char* const kLastNames[] = {
    "SMITH",     "JOHNSON", "WILLIAMS", "BROWN",    "JONES",   "MILLER",  "DAVIS",     "GARCIA",
    "RODRIGUEZ", "WILSON",  "MARTINEZ", "ANDERSON", "TAYLOR",  "THOMAS",  "HERNANDEZ", "MOORE",
    "MARTIN",    "JACKSON", "THOMPSON", "WHITE",    "LOPEZ",   "LEE",     "GONZALEZ",  "HARRIS",
    "CLARK",     "LEWIS",   "ROBINSON", "WALKER",   "PEREZ",   "HALL",    "YOUNG",     "ALLEN",
    "SANCHEZ",   "WRIGHT",  "KING",     "SCOTT",    "GREEN",   "BAKER",   "ADAMS",     "NELSON",
    "HILL",      "RAMIREZ", "CAMPBELL", "MITCHELL", "ROBERTS", "CARTER",  "PHILLIPS",  "EVANS",
    "TURNER",    "TORRES",  "PARKER",   "COLLINS",  "EDWARDS", "STEWART", "FLORES",    "MORRIS",
    "NGUYEN",    "MURPHY",  "RIVERA",   "COOK",
};
// Two parts out of 24 give at most 576 different aliases, so larger boards depend on the digits
// that makeBoard appends after a clash.
const char* const kHandleParts[] = {"DARK",   "STAR",   "CODE",  "MONK",  "BYTE",  "WOLF",
                                    "NIGHT",  "HAWK",   "PIXEL", "GHOST", "IRON",  "FOX",
                                    "BLUE",   "DRAGON", "ZERO",  "COOL",  "RADIO", "WAVE",
                                    "SILVER", "TIGER",  "NEON",  "RIDER", "MAGIC", "BARON"};

// The key under which the board indexes a name: the CRC-32 of its text.
std::uint32_t nameKey(const std::string& name) {
  // The usual reflected CRC-32: it starts with all bits set and is complemented at the end, so
  // "123456789" gives 0xCBF43926. Going through unsigned char keeps a byte above 127 from being
  // sign-extended into the upper bits.
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : name) {
    crc ^= c;
    // 0 - (crc & 1) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // applied only for a set bit, without a branch.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// The rules are tried in order and the long-name rule comes last, so it overrides the others:
// number 391, which is 17 times 23, gets 41 characters when longNames is set and 40 when it is
// not. Number 1 returns before any draw is made.
std::string conferenceName(Random& random, long number, bool longNames) {
  if (number == 1) return "Main Board";
  std::string name = std::string(random.pick(kTopics)) + random.pick(kQualifiers);
  if (number % 17 == 0) {
    // Exactly 40 characters: the widest name the report's column holds.
    name += " - the conference for everything about it";
    // The suffix alone is 41 characters, so this call only cuts and never pads the name with NULs.
    name.resize(40);
  } else if (number > 60) {
    // There are 60 topics, so repeats become likely on larger boards; the number tells them apart,
    // as in "Chess Talk 61".
    name += " " + std::to_string(number);
  }
  // With the present tables the longest name here is 32 characters, so this is a guard for longer
  // entries. A 41st character would select the copy without a NUL in makeBoard.
  if (name.size() > 40) name.resize(40);
  if (longNames && number % 23 == 0) {
    // 41 characters, running up to the network field with no NUL between.
    name = std::string(random.pick(kTopics)) + " - a name too wide for its report column";
    // The suffix is 40 characters and the shortest topic 4, so the text is cut to 41. The dots
    // would matter only if a shorter topic or suffix left a gap.
    name.resize(41, '.');
  }
  return name;
}

std::string networkName(Random& random, long number, bool longNames) {
  // This text is 30 characters. It is returned without a draw, so setting longNames also shifts
  // the random bytes that follow.
  if (longNames && number % 29 == 0) return "Northern Lights Relay Exchange";
  return random.pick(kNetworks);
}

// ---------------------------------------------------------------------------
// Writing.

void createEmpty(const std::string& path) {
  // Opening with "w+b" creates the file or cuts an existing one to zero length. It is closed again
  // at once, which leaves an empty file for the library's write call to fill.
  Stream* stream = openShared(path.c_str(), "w+b", Sharing::denyNone);
  if (stream == nullptr) failure("cannot create " + path);
  closeStream(stream);
}

// Takes the pointer by reference so that the member of dataSet is cleared along with the close and
// no stale stream stays behind in the shared data.
void closeFamily(Stream*& stream) {
  closeStream(stream);
  stream = nullptr;
}

// The board's folders as this board lays them out: the folder of a data
// file's line of ZARN_DATA_FILES, the node directory for the files of the
// current directory and for DOORS.TMP, which the board writes there.
struct Folders {
  fs::path home, work, node;
};

// Whether `name` (the board's name of a file, boardFileName's) is that of a
// data file whose line of ZARN_DATA_FILES puts it in `folder`.
bool livesIn(const std::string& name, const fs::path& folder, const Folders& folders) {
  const std::string extension = name.substr(name.find('.') + 1);
  auto matches = [&](const char* fixed, const char* messageExtension, const fs::path& place) {
    if (place != folder) return false;
    return fixed != nullptr ? name == fixed : extension == messageExtension;
  };
  const fs::path& home = folders.home;
  const fs::path& work = folders.work;
  const fs::path& current = folders.node;
  const fs::path& caller = folders.node;
#define ZARN_MAKEBOARD_FILE(file, fixed, messageExtension, place, ...) \
  if (matches(fixed, messageExtension, place)) return true;
  ZARN_DATA_FILES(ZARN_MAKEBOARD_FILE, ZARN_MAKEBOARD_FILE)
#undef ZARN_MAKEBOARD_FILE
  return false;
}

// Removes the board files a previous run left, so none is left longer than
// this run writes it: in each folder, whatever boardFileName takes, in any
// case, for a data file of that folder.
void removeOldFiles(const Folders& folders) {
  std::error_code ignored;
  for (const fs::path& folder : {folders.home, folders.work, folders.node}) {
    for (const auto& entry : fs::directory_iterator(folder, ignored)) {
      const std::string name = boardFileName(entry.path().filename().string());
      if (!name.empty() && livesIn(name, folder, folders)) fs::remove(entry.path(), ignored);
    }
  }
}

// The entries come by value, so sorting them here leaves the caller's list in user order. Each
// pair holds the key first and the user number second, which makes the default pair comparison
// sort by key.
void writeIndex(const char* name, std::vector<std::pair<std::uint32_t, std::int16_t>> entries) {
  // Ascending order of the key taken without sign, as the halving search
  // expects.
  std::sort(entries.begin(), entries.end());
  std::vector<UserIndexEntry> table(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i)
    table[i].set(entries[i].first, entries[i].second);
  const std::string path = workBoardPath(name);
  Stream* stream = openShared(path.c_str(), "w+b", Sharing::denyNone);
  if (stream == nullptr) failure(std::string("cannot create ") + name);
  // An empty table is not written at all; the open above has already made the empty file. The
  // count fits 16 bits because there are at most as many entries as users, and a smaller count
  // returned by lockedWrite is treated as a failed write.
  if (!table.empty() &&
      lockedWrite(table.data(), UserIndexEntry::kSize, static_cast<std::uint16_t>(table.size()),
                  stream) != table.size()) {
    failure(std::string("cannot write ") + name);
  }
  closeStream(stream);
}

// One queued word: 1 for the requested share, now and then another non-zero
// word that a reader counting "non-zero" instead of "== 1" would miscount.
std::uint16_t queuedWord(Random& random, std::uint32_t queuedThreshold) {
  // One draw serves all three decisions, so each entry costs the same number of draws whatever the
  // outcome: the lower 32 bits decide the queued share, and the upper 32 decide the rare words.
  const std::uint64_t r = random.next();
  if (static_cast<std::uint32_t>(r) < queuedThreshold) return 1;
  if (((r >> 32) % 200) == 0) {
    static const std::uint16_t kOthers[] = {2, 3, 0x0100, 0xFFFF};
    // These are bits 8 and 9 of the upper half, which still vary among multiples of 200: 0, 400,
    // 600 and 800 select indexes 0, 1, 2 and 3.
    return kOthers[(r >> 40) & 3];
  }
  return 0;
}

// Expects the home directory to be current and dataSet to be set up. Each conference opens its
// three files and closes them before the next, so the number of open files does not grow with the
// number of conferences.
void writeMessages(Random& random, long conferences, long messages) {
  for (long c = 1; c <= conferences; ++c) {
    const auto conference = static_cast<std::int16_t>(c);
    openMessageIndex(conference);
    openMessagePointers(conference);
    openMessageText(conference);
    // The first key is 1 to 1000 and each later one is 1 to 3 higher, so keys rise strictly but
    // with gaps and differ from the record number m. Even 32767 messages stay below 100000.
    std::int32_t key = static_cast<std::int32_t>(random.below(1000)) + 1;
    for (long m = 1; m <= messages; ++m) {
      MessageIndexRecord& index = dataSet.messageIndexRecord;
      random.fill(index.bytes, MessageIndexRecord::kSize);
      // Has to follow the fill, which covers the whole record including the key.
      index.setKey(key);
      writeMessageIndex(static_cast<std::int32_t>(m));
      key += static_cast<std::int32_t>(random.below(3)) + 1;

      // No field is set here, so the pointer record is random throughout and does not describe the
      // text written below.
      random.fill(dataSet.messagePointerRecord.bytes, MessagePointerRecord::kSize);
      writeMessagePointers(static_cast<std::int32_t>(m));

      std::string text = "Msg " + std::to_string(m) + " in conference " + std::to_string(c) +
                         "\r\nFrom: " + random.pick(kFirstNames) + " " + random.pick(kLastNames) +
                         "\r\nSubject: " + random.pick(kTopics) + "\r\n\r\n";
      const int lines = 1 + static_cast<int>(random.below(5));
      for (int line = 0; line < lines; ++line) {
        text += std::string("Just a line about ") + random.pick(kTopics) + ".\r\n";
      }
      // Written as items of one byte, so the returned count can be compared with the text length.
      // At most five short lines follow the header, far below the 16-bit limit of the count.
      if (lockedWrite(text.data(), 1, static_cast<std::uint16_t>(text.size()),
                      dataSet.messageTextFile) != text.size()) {
        failure("cannot write " + streamPath(dataSet.messageTextFile));
      }
    }
    closeFamily(dataSet.messageIndexFile);
    closeFamily(dataSet.messagePointersFile);
    closeFamily(dataSet.messageTextFile);
  }
}

// The board's folders under OUT, made where missing and cleared of the
// board files a previous run left.
Folders makeFolders(const Options& options) {
  const fs::path out = fs::absolute(options.out);
  Folders folders;
  folders.home = out / "BBS";
  folders.work = folders.home / "MWORK";
  folders.node = folders.home / options.node;
  std::error_code error;
  for (const fs::path& folder : {folders.work, folders.node}) {
    fs::create_directories(folder, error);
    if (error) failure("cannot create " + folder.string() + ": " + error.message());
  }
  removeOldFiles(folders);
  return folders;
}

// MCONF.DAT: the conferences' names and networks among seeded bytes.
void writeConferenceRecords(Random& random, const Options& options) {
  openConferences();
  for (long c = 1; c <= options.conferences; ++c) {
    ConferenceRecord& record = dataSet.conferenceRecord;
    random.fill(record.bytes, ConferenceRecord::kSize);
    const std::string name = conferenceName(random, c, options.longNames);
    if (name.size() > 40) {
      std::memcpy(record.bytes + ConferenceRecord::kNameOffset, name.data(), 41);
    } else {
      putText(record.bytes, ConferenceRecord::kNameOffset, name);
    }
    putText(record.bytes, ConferenceRecord::kNetworkOffset,
            networkName(random, c, options.longNames));
    writeConference(static_cast<std::int32_t>(c));
  }
  closeFamily(dataSet.conferencesFile);
}

// FAREA.DAT: seeded bytes alone.
void writeFileAreaRecords(Random& random, const Options& options) {
  openFileAreas();
  for (long a = 1; a <= options.fileAreas; ++a) {
    random.fill(dataSet.fileAreaRecord.bytes, FileAreaRecord::kSize);
    writeFileAreas(static_cast<std::int32_t>(a));
  }
  closeFamily(dataSet.fileAreasFile);
}

using IndexEntries = std::vector<std::pair<std::uint32_t, std::int16_t>>;

// USERS.DAT: users with distinct names and distinct keys (kept in `keys`);
// their index entries.
IndexEntries writeUserRecords(Random& random, const Options& options,
                              std::set<std::uint32_t>& keys) {
  std::set<std::string> names;
  IndexEntries entries;
  openUsers();
  for (long u = 1; u <= options.users; ++u) {
    std::string name;
    std::uint32_t key = 0;
    for (int tries = 0;; ++tries) {
      name = std::string(random.pick(kFirstNames)) + " ";
      if (tries > 0 || random.below(4) == 0) name += static_cast<char>('A' + random.below(26));
      if (name.back() != ' ') name += ". ";
      name += random.pick(kLastNames);
      if (tries > 8) name += " " + std::to_string(u);
      key = nameKey(name);
      if (!names.count(name) && !keys.count(key)) break;
    }
    names.insert(name);
    keys.insert(key);
    entries.emplace_back(key, static_cast<std::int16_t>(u));

    UserRecord& record = dataSet.userRecord;
    random.fill(record.bytes, UserRecord::kSize);
    putText(record.bytes, 0, name);
    record.setUserCounter(random.below(5000));
    writeUsers(static_cast<std::int32_t>(u));
  }
  closeFamily(dataSet.usersFile);
  return entries;
}

// An alias for every user, with keys distinct from every user's key and
// from each other's; their index entries.
IndexEntries aliasEntries(Random& random, const Options& options, std::set<std::uint32_t>& keys) {
  IndexEntries entries;
  for (long u = 1; u <= options.users; ++u) {
    std::uint32_t key = 0;
    for (int tries = 0;; ++tries) {
      std::string alias = std::string(random.pick(kHandleParts)) + random.pick(kHandleParts);
      if (tries > 0) alias += std::to_string(random.below(10000));
      key = nameKey(alias);
      if (!keys.count(key)) break;
    }
    keys.insert(key);
    entries.emplace_back(key, static_cast<std::int16_t>(u));
  }
  return entries;
}

// USERS.SUP through the loaded data set: the load sizes the tables from
// MCONF.DAT and FAREA.DAT, and each user's record is one writeUserSup.
void writeUserSupRecords(Random& random, const Options& options) {
  loadDataSet();
  const std::uint32_t queuedThreshold = static_cast<std::uint32_t>(
      std::min(4294967295.0, std::floor(options.queuedPercent / 100.0 * 4294967296.0)));
  const std::size_t conferences = static_cast<std::size_t>(dataSet.conferenceCount);
  const std::size_t fileAreas = static_cast<std::size_t>(dataSet.fileAreaCount);
  for (long u = 1; u <= options.users; ++u) {
    ConferenceEntry* entries = dataSet.conferenceTable.get();
    if (conferences != 0) {
      random.fill(reinterpret_cast<std::uint8_t*>(entries), conferences * ConferenceEntry::kSize);
      for (std::size_t c = 0; c < conferences; ++c) {
        entries[c].setQueued(queuedWord(random, queuedThreshold));
      }
    }
    if (fileAreas != 0) {
      random.fill(reinterpret_cast<std::uint8_t*>(dataSet.fileAreaTable.get()),
                  fileAreas * FileAreaWord::kSize);
    }
    writeUserSup(static_cast<std::int32_t>(u));
  }
}

// The node directory: SYSDAT2.DAT names the home directory, NODE.DAT and
// DOORS.TMP hold seeded bytes.
void writeNodeFiles(Random& random, const Options& options, const Folders& folders) {
  if (::chdir(folders.node.c_str()) != 0) failure("cannot enter " + folders.node.string());
  createEmpty("SYSDAT2.DAT");
  createEmpty("NODE.DAT");
  createEmpty(".\\DOORS.TMP");
  SysDat2Record& sysDat2 = dataSet.sysDat2Record;
  random.fill(sysDat2.bytes, SysDat2Record::kSize);
  const std::string homeText = options.hostHome ? folders.home.string() : options.homePath;
  if (homeText.size() > 80) failure("the home directory's path is longer than 80 characters");
  putText(sysDat2.bytes, 0, homeText);
  writeSysDat2();
  random.fill(dataSet.nodeRecord.bytes, NodeRecord::kSize);
  writeNode();
  random.fill(dataSet.doorsRecord.bytes, DoorsRecord::kSize);
  writeDoors(".");
}

// Every file of the board, from one generator in a fixed order: the same
// options and seed give the same bytes.
void makeBoard(const Options& options) {
  const Folders folders = makeFolders(options);
  Random random(options.seed);

  // The files are written from the home directory, with "." as the home
  // path, so that every path the library forms is a plain board path.
  if (::chdir(folders.home.c_str()) != 0) failure("cannot enter " + folders.home.string());
  dataSet.homePath = ".";

  // SYSDAT1.DAT: single-record files are never created by the library.
  createEmpty(".\\SYSDAT1.DAT");
  random.fill(dataSet.sysDat1Record.bytes, SysDat1Record::kSize);
  dataSet.sysDat1Record.setAliasesEnabled(options.aliases ? 1 : 0);
  writeSysDat1();

  writeConferenceRecords(random, options);
  writeFileAreaRecords(random, options);
  std::set<std::uint32_t> keys;
  const IndexEntries users = writeUserRecords(random, options, keys);
  const IndexEntries aliases =
      options.aliases ? aliasEntries(random, options, keys) : IndexEntries{};
  writeIndex("USERS.IDX", users);
  if (options.aliases) writeIndex("ALIAS.IDX", aliases);
  writeUserSupRecords(random, options);
  if (options.messages > 0) writeMessages(random, options.conferences, options.messages);
  writeNodeFiles(random, options, folders);

  if (!options.quiet) {
    std::printf(
        "zarn-makeboard: %s: %ld users, %ld conferences, %ld file areas, aliases %s, "
        "%g%% queued, %ld messages per conference, seed %llu\n",
        folders.home.c_str(), options.users, options.conferences, options.fileAreas,
        options.aliases ? "on" : "off", options.queuedPercent, options.messages, options.seed);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // No board file may be opened as descriptor 0, 1 or 2.
  if (!openStandardDescriptors()) return 1;
  // Catches what the standard library throws. Errors reported through failure end the process
  // directly and never arrive here.
  try {
    const Options options = parseOptions(argc, argv);
    makeBoard(options);
  } catch (const std::exception& e) {
    // Out of memory or a file-system error while preparing the directories.
    std::fprintf(stderr, "zarn-makeboard: %s\n", e.what());
    return 1;
  }
  return 0;
}

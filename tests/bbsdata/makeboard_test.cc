// The sample-board generator: the files it writes, their shape, the indexes'
// order, the queued words, determinism, and boards that the library loads
// the way a node's directory names them.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "board.h"
#include "paths_internal.h"

namespace zarn::test {
namespace {

namespace fs = std::filesystem;

// The output directory goes after the options, so an option passed last without the value it needs
// would take the directory as that value. Callers that care about argument order, or want no
// directory at all, build the argument list themselves.
RunResult makeBoard(const std::string& out, std::vector<std::string> options) {
  std::vector<std::string> argv = {ZARN_MAKEBOARD_EXE};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(out);
  return runProgram(argv, "");
}

// Every file under a directory, by relative path.
std::map<std::string, std::string> allFiles(const std::string& root) {
  // Keys are relative to the root, so boards written under two different temporary directories
  // compare equal with one == when names and contents agree. Directories are not entered, so a
  // stray empty one goes unnoticed.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) {
      files[fs::relative(entry.path(), root).string()] = readFile(entry.path().string());
    }
  }
  return files;
}

// The raw bytes are laid straight over the entries, which works only while an entry is exactly
// kSize bytes in memory. The division drops a partial entry at the end, so callers check the
// number of entries, not that the file length is a whole multiple.
std::vector<UserIndexEntry> indexOf(const std::string& bytes) {
  std::vector<UserIndexEntry> entries(bytes.size() / UserIndexEntry::kSize);
  std::copy(bytes.begin(), bytes.begin() + entries.size() * UserIndexEntry::kSize,
            reinterpret_cast<char*>(entries.data()));
  return entries;
}

// Record numbers count from 1: for a 16-byte record, n = 2 copies bytes 16 to 31. Nothing checks
// the range, so the bytes must hold at least n whole records and n must not be 0.
template <typename Record>
Record recordAt(const std::string& bytes, std::size_t n) {
  Record record;
  std::copy_n(bytes.begin() + (n - 1) * sizeof record.bytes, sizeof record.bytes,
              reinterpret_cast<char*>(record.bytes));
  return record;
}

TEST(MakeBoard, WritesEveryFileOfTheBoardInItsShape) {
  TempDir out;
  RunResult result = makeBoard(
      out.path(), {"--users", "30", "--conferences", "12", "--file-areas", "3", "--seed", "5"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  const std::string home = out.path() + "/BBS", work = home + "/MWORK", node = home + "/NODE1";
  // A USERS.SUP record has 10 bytes for each conference and 2 for each file area: here 12 * 10 + 3
  // * 2 = 126 bytes, times 30 users. The other sizes are a record count times a fixed record size.
  const std::map<std::string, std::size_t> sizes = {
      {work + "/MCONF.DAT", 12 * 256}, {work + "/FAREA.DAT", 3 * 1280},
      {work + "/USERS.DAT", 30 * 256}, {work + "/USERS.SUP", 30 * (12 * 10 + 3 * 2)},
      {work + "/USERS.IDX", 30 * 6},   {work + "/ALIAS.IDX", 30 * 6},
      {home + "/SYSDAT1.DAT", 256},    {node + "/SYSDAT2.DAT", 256},
      {node + "/NODE.DAT", 256},       {node + "/DOORS.TMP", 256},
  };
  for (const auto& [path, size] : sizes) EXPECT_EQ(readFile(path).size(), size) << path;
  // The sizes above catch a missing or misshapen file; the equal count catches an extra one.
  EXPECT_EQ(allFiles(out.path()).size(), sizes.size());  // no message files without --messages

  EXPECT_EQ(recordAt<SysDat2Record>(readFile(node + "/SYSDAT2.DAT"), 1).homePath(), "C:\\BBS");
  EXPECT_EQ(recordAt<SysDat1Record>(readFile(home + "/SYSDAT1.DAT"), 1).aliasesEnabled(), 1);
  // Opaque bytes are garbage, not zeros: a round trip that loses them shows.
  const std::string sup = readFile(work + "/USERS.SUP");
  int nonZeroOpaque = 0;
  // The first 120 bytes are user 1's twelve conference entries, and this looks at the byte at
  // offset 4 of each. A garbage byte may happen to be 0, so more than half being non-zero is
  // enough.
  for (std::size_t entry = 0; entry < 12; ++entry) nonZeroOpaque += sup[entry * 10 + 4] != 0;
  EXPECT_GT(nonZeroOpaque, 6);
}

TEST(MakeBoard, SameSeedGivesTheSameBytesAndAnotherSeedOthers) {
  TempDir first, second, third;
  const std::vector<std::string> options = {"--users",    "40", "--conferences", "20",
                                            "--messages", "3",  "--seed",        "77"};
  ASSERT_EQ(makeBoard(first.path(), options).exitCode, 0);
  ASSERT_EQ(makeBoard(second.path(), options).exitCode, 0);
  std::vector<std::string> other = options;
  // This replaces the value of --seed, which works only while the seed is the last option in the
  // list.
  other.back() = "78";
  ASSERT_EQ(makeBoard(third.path(), other).exitCode, 0);
  const auto a = allFiles(first.path()), b = allFiles(second.path()), c = allFiles(third.path());
  EXPECT_EQ(a, b);
  // Another seed changes what the files contain, not which files there are.
  ASSERT_EQ(a.size(), c.size());
  EXPECT_NE(a.at("BBS/MWORK/USERS.SUP"), c.at("BBS/MWORK/USERS.SUP"));
  EXPECT_NE(a.at("BBS/MWORK/MCONF.DAT"), c.at("BBS/MWORK/MCONF.DAT"));
}

TEST(MakeBoard, IndexesAreSortedWithoutSignDistinctAndCoverEveryUser) {
  TempDir out;
  ASSERT_EQ(makeBoard(out.path(), {"--users", "3000", "--conferences", "1"}).exitCode, 0);
  const auto users = indexOf(readFile(out.path() + "/BBS/MWORK/USERS.IDX"));
  const auto aliases = indexOf(readFile(out.path() + "/BBS/MWORK/ALIAS.IDX"));
  ASSERT_EQ(users.size(), 3000u);
  ASSERT_EQ(aliases.size(), 3000u);
  // This set lives across both tables while the set of record numbers starts afresh for each,
  // because a user appears once in each index but a key may appear only once in the two together.
  std::set<std::uint32_t> keys;
  for (const auto* table : {&users, &aliases}) {
    std::set<std::int16_t> records;
    for (std::size_t i = 0; i < table->size(); ++i) {
      if (i > 0) {
        // Strictly less, so this proves both the order and that no key repeats within the table.
        EXPECT_LT((*table)[i - 1].key(), (*table)[i].key()) << "entry " << i;
      }
      keys.insert((*table)[i].key());
      records.insert((*table)[i].recordNumber());
    }
    // With 3000 distinct numbers, the smallest 1 and the largest 3000, the table must name each
    // record from 1 to 3000 exactly once.
    EXPECT_EQ(records.size(), 3000u);
    EXPECT_EQ(*records.begin(), 1);
    EXPECT_EQ(*records.rbegin(), 3000);
    // Keys on both sides of 2^31, so that a signed comparison would misorder.
    EXPECT_LT(table->front().key(), 0x80000000u);
    EXPECT_GE(table->back().key(), 0x80000000u);
  }
  EXPECT_EQ(keys.size(), 6000u);  // no alias shares a key with a user or another alias
}

TEST(MakeBoard, QueuedShareIsOfOnesWithOtherNonZeroWordsBeside) {
  struct Case {
    const char* percent;
    double low, high;
  };
  for (const Case c : {Case{"30", 0.27, 0.33}, Case{"0", 0.0, 0.0}, Case{"100", 1.0, 1.0}}) {
    SCOPED_TRACE(c.percent);
    TempDir out;
    // Without file areas USERS.SUP is nothing but 10-byte conference entries, so a step of 10
    // lands on the first word of each one across record boundaries.
    ASSERT_EQ(makeBoard(out.path(), {"--users", "100", "--conferences", "100", "--file-areas", "0",
                                     "--queued", c.percent})
                  .exitCode,
              0);
    const std::string sup = readFile(out.path() + "/BBS/MWORK/USERS.SUP");
    ASSERT_EQ(sup.size(), 100u * 100 * 10);
    int ones = 0, others = 0;
    std::set<std::uint16_t> otherValues;
    for (std::size_t at = 0; at < sup.size(); at += 10) {
      const std::uint16_t word = loadLe16(reinterpret_cast<const std::uint8_t*>(sup.data() + at));
      if (word == 1) ++ones;
      // Words that are neither 0 nor 1 are counted apart, since code that tests for non-zero
      // instead of for 1 would take them for queued.
      if (word != 0 && word != 1) {
        ++others;
        otherValues.insert(word);
      }
    }
    // 100 users times 100 conferences give 10000 words, so for 30 percent anything from 2700 to
    // 3300 ones passes, while 0 and 100 percent must be met exactly.
    const double share = ones / 10000.0;
    EXPECT_GE(share, c.low);
    EXPECT_LE(share, c.high);
    // At 100 percent each word is a one and leaves no room for others. At 0 percent the others
    // must still appear.
    if (c.high < 1.0) {
      EXPECT_GT(others, 10);
      EXPECT_LT(others, 200);
      for (std::uint16_t v : otherValues) {
        // 0x0100 is a 1 with its two bytes swapped, so a reader with the wrong byte order would
        // mistake it for a queued word.
        EXPECT_TRUE(v == 2 || v == 3 || v == 0x0100 || v == 0xFFFF) << v;
      }
    }
  }
}

TEST(MakeBoard, ConferenceNamesFillTheirFieldAndLongNamesOverflowIt) {
  TempDir plain, wide;
  ASSERT_EQ(makeBoard(plain.path(), {"--conferences", "70"}).exitCode, 0);
  ASSERT_EQ(makeBoard(wide.path(), {"--conferences", "70", "--long-names"}).exitCode, 0);
  const std::string plainConferences = readFile(plain.path() + "/BBS/MWORK/MCONF.DAT");
  const std::string wideConferences = readFile(wide.path() + "/BBS/MWORK/MCONF.DAT");
  std::size_t longest = 0, widest = 0, longestNetwork = 0, widestNetwork = 0;
  for (std::size_t n = 1; n <= 70; ++n) {
    const auto a = recordAt<ConferenceRecord>(plainConferences, n);
    const auto b = recordAt<ConferenceRecord>(wideConferences, n);
    EXPECT_FALSE(a.name().empty());
    longest = std::max(longest, a.name().size());
    widest = std::max(widest, b.name().size());
    longestNetwork = std::max(longestNetwork, a.network().size());
    widestNetwork = std::max(widestNetwork, b.network().size());
  }
  EXPECT_EQ(recordAt<ConferenceRecord>(plainConferences, 1).name(), "Main Board");
  // Equality, not a limit: some name must reach 40 characters, and no name may pass it.
  EXPECT_EQ(longest, 40u);
  EXPECT_EQ(longestNetwork, 19u);
  EXPECT_GT(widest, 41u);  // fills its field with no NUL, so it runs on into the network
  EXPECT_GT(widestNetwork, 19u);
}

TEST(MakeBoard, WritesMessageFilesForEveryConference) {
  TempDir out;
  ASSERT_EQ(makeBoard(out.path(), {"--conferences", "3", "--messages", "6"}).exitCode, 0);
  for (const char* number : {"0001", "0002", "0003"}) {
    SCOPED_TRACE(number);
    const std::string base = out.path() + "/BBS/MWORK/M" + number;
    const std::string index = readFile(base + ".IDX");
    ASSERT_EQ(index.size(), 6u * 16);
    // Starts at 2 because each record is compared with the one before. Keys must rise strictly, as
    // the halving search of the message index relies on their order.
    for (std::size_t n = 2; n <= 6; ++n) {
      EXPECT_LT(recordAt<MessageIndexRecord>(index, n - 1).key(),
                recordAt<MessageIndexRecord>(index, n).key());
    }
    EXPECT_EQ(readFile(base + ".PTR").size(), 6u * 239);
    EXPECT_NE(readFile(base + ".TXT").find("Subject: "), std::string::npos);
  }
}

TEST(MakeBoard, WithoutAliasesClearsTheFlagAndWritesNoAliasIndex) {
  TempDir out;
  ASSERT_EQ(makeBoard(out.path(), {"--no-aliases"}).exitCode, 0);
  EXPECT_FALSE(fileExists(out.path() + "/BBS/MWORK/ALIAS.IDX"));
  EXPECT_EQ(recordAt<SysDat1Record>(readFile(out.path() + "/BBS/SYSDAT1.DAT"), 1).aliasesEnabled(),
            0);
}

// The second board has fewer users and neither messages nor aliases, so leftovers of the first
// would show as extra files or longer ones. Comparing with a fresh directory works because both
// runs use the same default seed.
TEST(MakeBoard, ReplacesABoardWrittenBeforeWithoutLeavingStaleFiles) {
  TempDir out;
  ASSERT_EQ(makeBoard(out.path(), {"--users", "50", "--messages", "2"}).exitCode, 0);
  ASSERT_EQ(makeBoard(out.path(), {"--users", "10", "--no-aliases"}).exitCode, 0);
  TempDir fresh;
  ASSERT_EQ(makeBoard(fresh.path(), {"--users", "10", "--no-aliases"}).exitCode, 0);
  EXPECT_EQ(allFiles(out.path()), allFiles(fresh.path()));
}

TEST(MakeBoard, HelpDescribesEveryOptionAndBadUsageExitsWith2) {
  RunResult help = runProgram({ZARN_MAKEBOARD_EXE, "--help"}, "");
  EXPECT_EQ(help.exitCode, 0);
  for (const char* option :
       {"--users", "--conferences", "--file-areas", "--aliases", "--no-aliases", "--queued",
        "--messages", "--seed", "--long-names", "--node", "--home-path", "--host-home", "--help",
        "--version", "--  "}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  }
  RunResult version = runProgram({ZARN_MAKEBOARD_EXE, "--version"}, "");
  EXPECT_EQ(version.exitCode, 0);
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(version.out.rfind("zarn-makeboard ", 0), 0u) << version.out;
  TempDir out;
  // Every usage error is one line in the form of the suite's other programs.
  const struct {
    // The directory is part of each case, because its place among the arguments, or its absence,
    // is what some cases are about.
    std::vector<std::string> arguments;
    const char* message;
  } bad[] = {
      {{"--users", "32768", out.path()}, "bad value for '--users': '32768' (0 to 32767)"},
      {{"--users", "-1", out.path()}, "bad value for '--users': '-1' (0 to 32767)"},
      {{"--queued=101", out.path()}, "bad value for '--queued': '101' (0 to 100)"},
      {{"--conferences", "x", out.path()}, "bad value for '--conferences': 'x' (0 to 32767)"},
      {{"--frobnicate", out.path()}, "unknown option '--frobnicate'"},
      {{"--no-aliases=1", out.path()}, "option '--no-aliases' takes no value"},
      {{out.path(), "--seed"}, "option '--seed' needs a NUMBER"},
      {{out.path(), "second"}, "more than one output directory"},
      // The first error in the order of the arguments wins, and a value
      // given twice is refused rather than silently replaced.
      {{"--users", "32768", "--frobnicate", out.path()},
       "bad value for '--users': '32768' (0 to 32767)"},
      {{"--seed", "1", "--seed", "2", out.path()}, "option '--seed' given twice"},
      {{}, "no output directory given"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> argv = {ZARN_MAKEBOARD_EXE};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    RunResult result = runProgram(argv, "");
    EXPECT_EQ(result.exitCode, 2);
    // The whole of the error output is compared, so a second message or a usage text after the
    // first would fail.
    EXPECT_EQ(result.err,
              std::string("zarn-makeboard: ") + c.message + "; try 'zarn-makeboard --help'\n");
  }
  // None of the refused calls may have begun to write, even those that named a valid directory.
  EXPECT_FALSE(fileExists(out.path() + "/BBS"));
  // "--" ends the options: a directory whose name begins with a dash, and
  // --name=VALUE gives a value.
  RunResult dashed =
      runProgram({ZARN_MAKEBOARD_EXE, "--quiet", "--users=3", "--", "-board"}, out.path());
  EXPECT_EQ(dashed.exitCode, 0) << dashed.err;
  // The second argument of runProgram is the directory the program runs in, so the relative name
  // "-board" ends up below it.
  EXPECT_TRUE(fileExists(out.path() + "/-board/BBS/NODE1/SYSDAT2.DAT"));
}

// The library loads a generated board from its node directory, through the
// home path that SYSDAT2.DAT names: the DOS path by drive inference, or the
// host path.
using MakeBoardLoad = BoardTest;

TEST_F(MakeBoardLoad, LoadsFromTheNodeDirectoryThroughTheHomePathOfSysDat2) {
  for (const char* homeOption : {"", "--host-home"}) {
    SCOPED_TRACE(*homeOption ? homeOption : "C:\\BBS");
    TempDir out;
    std::vector<std::string> options = {"--users", "25", "--conferences", "9", "--file-areas", "4"};
    if (*homeOption) options.push_back(homeOption);
    ASSERT_EQ(makeBoard(out.path(), options).exitCode, 0);
    // readSysDat2 is given no path and finds the file in the current directory, as a node does
    // when started in its own directory.
    ASSERT_EQ(::chdir((out.path() + "/BBS/NODE1").c_str()), 0);
    // Each pass has its own temporary directory, so a drive mapping or tables kept from the pass
    // before would point at the wrong board.
    resetDriveMap();
    releaseDataSet();
    readSysDat2();
    // The home path has to be set between the two reads: it comes out of SYSDAT2.DAT, and
    // loadDataSet finds the remaining files through it.
    dataSet.homePath = dataSet.sysDat2Record.homePath();
    if (*homeOption) {
      EXPECT_EQ(dataSet.homePath, out.path() + "/BBS");
    }
    loadDataSet();
    EXPECT_EQ(dataSet.conferenceCount, 9);
    EXPECT_EQ(dataSet.fileAreaCount, 4);
    EXPECT_EQ(dataSet.userCount, 25);
    EXPECT_NE(dataSet.aliasIndex, nullptr);
    // Reads each user's record with the counts just loaded, 9 * 10 + 4 * 2 = 98 bytes apiece, up
    // to the last record of the file.
    for (std::int32_t n = 1; n <= dataSet.userCount; ++n) readUserSup(n);
    // Released inside the loop, while the temporary directory of this pass still exists.
    releaseDataSet();
  }
}

}  // namespace
}  // namespace zarn::test

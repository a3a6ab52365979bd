// Reading the configuration file into ReportSettings.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <random>
#include <string>

#include "settings.h"
#include "syscalls_internal.h"
#include "testutil.h"

namespace zarn::test {
namespace {

// Whether readSettings took the file: read to its end, the settings filled.
bool readWhole(const char* configName, ReportSettings& settings) {
  return readSettings(configName, settings).outcome == SettingsRead::Outcome::read;
}

// The twelve fields in file order, as texts.
std::array<std::string, 12> fieldsOf(const ReportSettings& s) {
  std::array<std::string, 12> f;
  f[0] = s.title;
  f[1] = s.outputName;
  f[2] = s.clearCode;
  f[3] = s.pauseCode;
  for (int k = 0; k < 8; ++k) f[4 + k] = s.colourCodes[k];
  return f;
}

// Every field must end within its storage, whatever the input.
void expectTerminated(const ReportSettings& s) {
  EXPECT_NE(std::memchr(s.title, 0, sizeof s.title), nullptr);
  EXPECT_NE(std::memchr(s.outputName, 0, sizeof s.outputName), nullptr);
  EXPECT_NE(std::memchr(s.clearCode, 0, sizeof s.clearCode), nullptr);
  EXPECT_NE(std::memchr(s.pauseCode, 0, sizeof s.pauseCode), nullptr);
  for (const auto& code : s.colourCodes) EXPECT_NE(std::memchr(code, 0, sizeof code), nullptr);
}

// A configuration that sets every field: its lines, and the fields they give.
constexpr const char* kTwelveLines[12] = {"My Board", "OUT.LST", "[cls]", "[pause]", "c1", "c2",
                                          "c3",       "c4",      "c5",    "c6",      "c7", "c8"};

std::string twelveLines(const char* end) {
  std::string text;
  for (const char* line : kTwelveLines) text += std::string(line) + end;
  return text;
}

std::map<int, std::string> twelveFields() {
  std::map<int, std::string> fields;
  for (int k = 0; k < 12; ++k) fields[k] = kTwelveLines[k];
  return fields;
}

TEST(ReportSettingsDefaults, AreThoseOfARunWithoutConfiguration) {
  ReportSettings s;
  std::array<std::string, 12> expected = {"", "QUEUE.LST", "@CLS@", "@PAUSE@"};
  EXPECT_EQ(fieldsOf(s), expected);
}

struct ConfigCase {
  const char* behaviour;
  std::string file;
  // Fields (by index 0..11) that differ from the defaults.
  std::map<int, std::string> fields;
};

TEST(LoadSettings, ReadsEachLineIntoItsFieldByTheReadingRules) {
  const std::string x50(50, 'x'), x79(79, 'n'), x200(200, 'n');
  const ConfigCase cases[] = {
      {"twelve LF lines fill every field", twelveLines("\n"), twelveFields()},
      {"CR LF line ends give the same settings as LF", twelveLines("\r\n"), twelveFields()},
      {"empty lines give empty fields and are not skipped",
       "T\n\n\nP\n",
       {{0, "T"}, {1, ""}, {2, ""}, {3, "P"}}},
      {"a title of 50 characters keeps its first 39",
       x50 + "\nR\n",
       {{0, std::string(39, 'x')}, {1, "R"}}},
      {"a colour code of six characters keeps its first four",
       "\n\n\n\n123456\nab\n",
       {{0, ""}, {1, ""}, {2, ""}, {3, ""}, {4, "1234"}, {5, "ab"}}},
      {"a last line without a line end keeps its last character",
       "t\no\nc\np\n1\n2\n3\n4\n5\n6\n7\n{Z8}",
       {{0, "t"},
        {1, "o"},
        {2, "c"},
        {3, "p"},
        {4, "1"},
        {5, "2"},
        {6, "3"},
        {7, "4"},
        {8, "5"},
        {9, "6"},
        {10, "7"},
        {11, "{Z8}"}}},
      {"a report name of 79 characters is taken whole and shifts nothing",
       "T\n" + x79 + "\nC\nP\n",
       {{0, "T"}, {1, x79}, {2, "C"}, {3, "P"}}},
      {"an over-long line gives its field its share and the rest is skipped",
       "T\n" + x200 + "\nC\n" + x200 + "\n" + x200 + "\n6\n",
       {{0, "T"},
        {1, std::string(80, 'n')},
        {2, "C"},
        {3, std::string(80, 'n')},
        {4, "nnnn"},
        {5, "6"}}},
      {"a CR inside a line is dropped and its neighbours stand side by side",
       "a\rb\r\r\n\rX\r\n",
       {{0, "ab"}, {1, "X"}}},
      {"Ctrl-Z ends the file, mid-line",
       "T\nOUT\nC\nPA\x1aUSE\nc1\n",
       {{0, "T"}, {1, "OUT"}, {2, "C"}, {3, "PA"}}},
      {"missing lines at the end keep their defaults", "Only a title\n", {{0, "Only a title"}}},
      {"an empty file leaves every default", "", {}},
      {"a percent sign stays as it is",
       "100%\n%s%n.LST\n%d\n%%\n%s\n",
       {{0, "100%"}, {1, "%s%n.LST"}, {2, "%d"}, {3, "%%"}, {4, "%s"}}},
      {"a NUL byte ends the field's text but not the line",
       std::string("ab\0cd\nNEXT\n", 11),
       {{0, "ab"}, {1, "NEXT"}}},
      {"lines after the twelfth are never read", twelveLines("\n") + "thirteen\n", twelveFields()},
      {"a line longer than any one read of the file ends at its own LF",
       std::string(10000, 'x') + "\nR\n" + std::string(5000, 'y') + "\nP\n",
       {{0, std::string(39, 'x')}, {1, "R"}, {2, std::string(80, 'y')}, {3, "P"}}},
  };
  TempDir dir;
  for (const ConfigCase& c : cases) {
    SCOPED_TRACE(c.behaviour);
    writeFile(dir.file("ZARN.CFG"), c.file);
    ReportSettings s;
    ASSERT_TRUE(readWhole(dir.file("ZARN.CFG").c_str(), s));
    std::array<std::string, 12> expected = fieldsOf(ReportSettings{});
    for (const auto& [index, value] : c.fields) expected[static_cast<std::size_t>(index)] = value;
    EXPECT_EQ(fieldsOf(s), expected);
    expectTerminated(s);
  }
}

TEST(LoadSettings, LeavesSettingsUntouchedWhenTheFileCannotBeOpened) {
  TempDir dir;
  ReportSettings s;
  std::strcpy(s.title, "kept");
  std::strcpy(s.outputName, "KEPT.LST");
  const std::array<std::string, 12> before = fieldsOf(s);

  EXPECT_FALSE(readWhole(dir.file("MISSING.CFG").c_str(), s));
  EXPECT_FALSE(readWhole("", s));
  // A directory is not a configuration file, nor is a FIFO (which would
  // wait for a writer for ever) or a device; refused at once.
  EXPECT_FALSE(readWhole(dir.path().c_str(), s));
  ASSERT_EQ(::mkfifo(dir.file("FIFO.CFG").c_str(), 0600), 0);
  const int status = runInChild([&] {
    ::alarm(10);
    ReportSettings scratch;
    ::_exit(readWhole(dir.file("FIFO.CFG").c_str(), scratch) ? 1 : 0);
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(readWhole("/dev/null", s));
  if (::geteuid() != 0) {
    writeFile(dir.file("LOCKED.CFG"), "title\n");
    ::chmod(dir.file("LOCKED.CFG").c_str(), 0);
    EXPECT_FALSE(readWhole(dir.file("LOCKED.CFG").c_str(), s));
  }
  EXPECT_EQ(fieldsOf(s), before);
}

// The configuration's open and reads go through the system-call seam: an
// interrupted open or read is made again; a read that fails makes the file
// one that cannot be read, and the settings stay as they were (the lines
// before the failure are not taken either).
struct ReadFault {
  int error = 0;        // EINTR: every odd-numbered read; otherwise only
  int failingRead = 0;  // this one (from 1)
  int reads = 0;
  int interruptedOpens = 0;  // the first opens fail with EINTR
};
ReadFault readFault;
ssize_t faultyConfigurationRead(int fd, void* buffer, size_t size, off_t offset) {
  const int number = ++readFault.reads;
  const bool fails = readFault.error == EINTR ? number % 2 == 1 : number == readFault.failingRead;
  if (!fails) return defaultSystemCalls().pread(fd, buffer, size, offset);
  errno = readFault.error;
  return -1;
}
int interruptedConfigurationOpen(const char* path, int flags, mode_t mode) {
  if (readFault.interruptedOpens > 0) {
    --readFault.interruptedOpens;
    errno = EINTR;
    return -1;
  }
  return defaultSystemCalls().open(path, flags, mode);
}

TEST(ReadSettings, InterruptedCallsAreMadeAgainAndAFailedReadLeavesTheSettings) {
  // The title's line fills more than the first read; the rest follows it.
  const std::string file = std::string(6000, 't') + "\n" + twelveLines("\n").substr(9);
  std::map<int, std::string> whole = twelveFields();
  whole[0] = std::string(39, 't');
  const struct Case {
    const char* behaviour;
    ReadFault fault;
    SettingsRead::Outcome outcome;
    int error;
    std::map<int, std::string> fields;
  } cases[] = {
      {"every other read interrupted", {.error = EINTR}, SettingsRead::Outcome::read, 0, whole},
      {"the open interrupted twice",
       {.interruptedOpens = 2},
       SettingsRead::Outcome::read,
       0,
       whole},
      {"the second read fails",
       {.error = EIO, .failingRead = 2},
       SettingsRead::Outcome::unreadable,
       EIO,
       {}},
      {"the first read fails",
       {.error = EIO, .failingRead = 1},
       SettingsRead::Outcome::unreadable,
       EIO,
       {}},
  };
  TempDir dir;
  writeFile(dir.file("ZARN.CFG"), file);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.behaviour);
    ReportSettings s;
    std::strcpy(s.title, "kept");
    SettingsRead read;
    {
      ScopedSystemCalls restore;
      readFault = c.fault;
      systemCalls().pread = faultyConfigurationRead;
      systemCalls().open = interruptedConfigurationOpen;
      read = readSettings(dir.file("ZARN.CFG").c_str(), s);
    }
    EXPECT_EQ(read.outcome, c.outcome);
    EXPECT_EQ(read.error, c.error);
    EXPECT_EQ(read.hostPath, dir.file("ZARN.CFG"));
    ReportSettings start;
    std::strcpy(start.title, "kept");
    std::array<std::string, 12> expected = fieldsOf(start);
    for (const auto& [index, value] : c.fields) expected[static_cast<std::size_t>(index)] = value;
    EXPECT_EQ(fieldsOf(s), expected);
  }
}

// Only a name with no file behind it is missing; what is there but is no
// regular file, or cannot be opened, is a file that cannot be read, with
// what it is instead.
TEST(ReadSettings, TellsAMissingFileFromOneThatCannotBeRead) {
  TempDir dir;
  writeFile(dir.file("PLAIN"), "x\n");
  ASSERT_EQ(::mkfifo(dir.file("FIFO.CFG").c_str(), 0600), 0);
  const struct {
    std::string name;
    SettingsRead::Outcome outcome;
    int error;
    const char* kind;
  } cases[] = {
      {dir.file("MISSING.CFG"), SettingsRead::Outcome::missing, ENOENT, nullptr},
      {dir.file("PLAIN/ZARN.CFG"), SettingsRead::Outcome::missing, ENOTDIR, nullptr},
      {"", SettingsRead::Outcome::missing, ENOENT, nullptr},
      {dir.path(), SettingsRead::Outcome::unreadable, 0, "a directory"},
      {dir.file("FIFO.CFG"), SettingsRead::Outcome::unreadable, 0, "a FIFO"},
      {"/dev/null", SettingsRead::Outcome::unreadable, 0, "a device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReportSettings s;
    const SettingsRead read = readSettings(c.name.c_str(), s);
    EXPECT_EQ(read.outcome, c.outcome);
    EXPECT_EQ(read.error, c.error);
    EXPECT_STREQ(read.kind, c.kind);
  }
  // A file this user may not read (as root, the child gives up root first).
  writeFile(dir.file("LOCKED.CFG"), "title\n");
  ASSERT_EQ(::chmod(dir.file("LOCKED.CFG").c_str(), 0), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const int status = runInChild([&] {
    if (::geteuid() == 0 && !dropPrivileges(65534, 65534)) ::_exit(3);
    ReportSettings scratch;
    const SettingsRead read = readSettings(dir.file("LOCKED.CFG").c_str(), scratch);
    ::_exit(read.outcome == SettingsRead::Outcome::unreadable && read.error == EACCES ? 0 : 1);
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(LoadSettings, AcceptsANameOfAnyLength) {
  TempDir dir;
  std::string deep = dir.path() + "/" + std::string(100, 'd');
  ASSERT_EQ(::mkdir(deep.c_str(), 0777), 0);
  std::string name = deep + "/a-configuration-file-with-a-long-name.cfg";
  writeFile(name, "Long\n");
  ReportSettings s;
  ASSERT_TRUE(readWhole(name.c_str(), s));
  EXPECT_STREQ(s.title, "Long");
}

TEST(LoadSettings, GarbageNeverOverrunsAFieldOrHangs) {
  TempDir dir;
  std::mt19937 random(7);
  for (int round = 0; round < 200; ++round) {
    std::string bytes(static_cast<std::size_t>(random() % 3000), '\0');
    // Mostly binary, sometimes line ends, rarely a Ctrl-Z.
    for (char& b : bytes) {
      unsigned r = random() % 100;
      b = r < 5 ? '\n' : r < 8 ? '\r' : static_cast<char>(random() % 256);
    }
    writeFile(dir.file("GARBAGE.CFG"), bytes);
    ReportSettings s;
    ASSERT_TRUE(readWhole(dir.file("GARBAGE.CFG").c_str(), s));
    expectTerminated(s);
  }
  // A device that never ends is not a configuration file: refused at once,
  // and the settings keep their defaults.
  ReportSettings s;
  EXPECT_FALSE(readWhole("/dev/zero", s));
  EXPECT_STREQ(s.title, "");
  EXPECT_STREQ(s.outputName, "QUEUE.LST");
}

}  // namespace
}  // namespace zarn::test

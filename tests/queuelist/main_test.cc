// The built zarn program on boards from the sample-board generator, and its
// informational options.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "expected_report.h"
#include "sanitizers.h"
#include "testutil.h"

namespace zarn::test {
namespace {

TEST(ZarnProgram, HelpAndVersionPrintAndTouchNoFile) {
  struct {
    const char* argument;
    const char* expected;
  } cases[] = {{"--help", "Usage: zarn [OPTION]... [--] [CONFIG-FILE]\n"},
               {"-h", "Usage: zarn [OPTION]... [--] [CONFIG-FILE]\n"},
               {"--version", "zarn "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    TempDir dir;  // no board, no configuration: nothing to touch
    auto result = runProgram({ZARN_EXE, c.argument}, dir.path());
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out.find(c.expected), 0u) << result.out;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(entriesOf(dir.path()).empty());
  }
}

TEST(ZarnProgram, MistypedOptionExitsTwoWithOneLineAndTouchesNoFile) {
  TempDir dir;
  for (const char* argument : {"-V", "--frobnicate"}) {
    SCOPED_TRACE(argument);
    auto result = runProgram({ZARN_EXE, argument}, dir.path());
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              std::string("zarn: unknown option '") + argument + "'; try 'zarn --help'\n");
    EXPECT_TRUE(entriesOf(dir.path()).empty());
  }
}

void makeBoard(const std::string& root, const std::vector<std::string>& options) {
  std::vector<std::string> argv = {ZARN_MAKEBOARD_EXE, "--quiet"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(root);
  auto result = runProgram(argv, "");
  ASSERT_EQ(result.exitCode, 0) << result.err;
}

TEST(ZarnProgram, GeneratedBoardsGiveTheOraclesReport) {
  struct {
    const char* behaviour;
    std::vector<std::string> options;
  } cases[] = {
      {"the generator's default board, names filling their field", {"--long-names", "--seed", "3"}},
      {"no aliases, many queued", {"--no-aliases", "--queued", "90", "--users", "300"}},
      {"more than 9999 conferences",
       {"--conferences", "10020", "--users", "12", "--file-areas", "3", "--seed", "5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour);
    TempDir dir;
    makeBoard(dir.path(), c.options);
    const std::string node = dir.file("BBS/NODE1");
    writeFile(node + "/ZARN.CFG",
              "Our Board\r\nQUEUE.LST\r\n@CLS@\r\n@PAUSE@\r\n@X0F\r\n@X0E\r\n@X0B\r\n"
              "@X0A\r\n@X07\r\n@X0C\r\n@X0D\r\n@X09\r\n");
    // The board's home path is C:\BBS, found from the node directory.
    auto result = runProgram({ZARN_EXE, "ZARN.CFG"}, node);
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    Codes codes;
    codes.title = "Our Board";
    const char* colours[9] = {"", "@X0F", "@X0E", "@X0B", "@X0A", "@X07", "@X0C", "@X0D", "@X09"};
    for (int k = 1; k <= 8; ++k) codes.colour[k] = colours[k];
    EXPECT_TRUE(
        sameBytes(readFile(node + "/QUEUE.LST"), expectedReport(dir.file("BBS"), true, codes)));
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.find('\x1b'), std::string::npos);
  }
}

TEST(ZarnProgram, ShortIndexEndsWithTheFatalMessageAndKeepsThePreviousReport) {
  TempDir dir;
  makeBoard(dir.path(), {"--users", "20"});
  const std::string index = dir.file("BBS/MWORK/USERS.IDX");
  writeFile(index, readFile(index).substr(0, 6 * 19));
  const std::string node = dir.file("BBS/NODE1");
  writeFile(node + "/QUEUE.LST", "previous\r\n");
  const auto before = entriesOf(node);
  auto result = runProgram({ZARN_EXE, "NONE.CFG"}, node);
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.out, "Disk read error: USERS.IDX\n");
  EXPECT_EQ(readFile(node + "/QUEUE.LST"), "previous\r\n");
  EXPECT_EQ(entriesOf(node), before);
}

// Runs a program in `directory` with the descriptors in `closed` closed, as
// a cron wrapper's ">&- 2>&-" starts it.
int runWithClosedDescriptors(const std::vector<std::string>& argv, const std::string& directory,
                             const std::set<int>& closed) {
  ProgramStart how;
  how.closed = closed;
  return waitForProgram(startProgram(argv, directory, how));
}

// Every file under `root` with its bytes, by path relative to `root`.
std::map<std::string, std::string> filesUnder(const std::string& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    files[std::filesystem::relative(entry.path(), root).string()] = readFile(entry.path().string());
  }
  return files;
}

// `zarn --json -` in a pipeline: the counts, and nothing else, reach the
// next program, which reads them with python's json module; /dev/stdout
// names the same pipe. A failed run sends nothing down the pipe.
TEST(ZarnProgram, CountsOnStandardOutputGoThroughAPipeIntoPythonsJsonModule) {
  if (runProgram({"/usr/bin/env", "python3", "-c", ""}, "").exitCode != 0) {
    GTEST_SKIP() << "python3 is not installed";
  }
  TempDir dir;
  makeBoard(dir.path(), {"--users", "120", "--conferences", "7", "--seed", "11"});
  const std::string node = dir.file("BBS/NODE1");
  writeFile(node + "/ZARN.CFG", "Title\nQUEUE.LST\n");
  const std::string reader =
      "python3 -c 'import json,sys; d=json.load(sys.stdin); "
      "print(d[\"users\"], len(d[\"conferences\"]), sum(c[\"queued\"] for c in "
      "d[\"conferences\"]) > 0)'";
  for (const char* target : {"-", "/dev/stdout"}) {
    SCOPED_TRACE(target);
    auto result = runProgram({"/bin/bash", "-c",
                              "set -o pipefail; '" ZARN_EXE "' --json " + std::string(target) +
                                  " ZARN.CFG 2>'" + dir.file("err") + "' | " + reader},
                             node);
    EXPECT_EQ(result.exitCode, 0) << readFile(dir.file("err"));
    EXPECT_EQ(result.out, "120 7 True\n");
    const std::string err = readFile(dir.file("err"));
    EXPECT_NE(err.find(" and the counts to standard output: 120 users, 7 conferences, "),
              std::string::npos)
        << err;
    EXPECT_FALSE(fileExists(node + "/-"));
  }
  const std::string index = dir.file("BBS/MWORK/USERS.IDX");
  writeFile(index, readFile(index).substr(0, 6 * 19));
  auto failed = runProgram({"/bin/bash", "-c",
                            "'" ZARN_EXE "' --json - ZARN.CFG 2>'" + dir.file("err") +
                                "' | od -c; exit ${PIPESTATUS[0]}"},
                           node);
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_EQ(failed.out, "0000000\n");  // not one byte
  EXPECT_NE(readFile(dir.file("err")).find("\nDisk read error: USERS.IDX\n"), std::string::npos);
}

// --help and --version into an output that refuses the text (a full disk)
// end with exit code 1 and the reason, in every program of the suite; a
// caller never takes a lost text for a printed one. Written, every line of
// the text fits an 80-column terminal without wrapping.
TEST(SuitePrograms, HelpAndVersionThatCannotBeWrittenExitOneWithTheReason) {
  const struct {
    const char* program;
    const char* name;
  } programs[] = {
      {ZARN_EXE, "zarn"}, {ZARN_VIEW_EXE, "zarn-view"}, {ZARN_MAKEBOARD_EXE, "zarn-makeboard"}};
  for (const auto& p : programs) {
    for (const char* option : {"--help", "--version"}) {
      SCOPED_TRACE(std::string(p.name) + " " + option);
      TempDir dir;
      ProgramStart how;
      how.out = "/dev/full";
      how.err = dir.file("err");
      EXPECT_EQ(waitForProgram(startProgram({p.program, option}, dir.path(), how)), 1);
      EXPECT_EQ(readFile(dir.file("err")),
                std::string(p.name) + ": write error: No space left on device\n");
      EXPECT_EQ(entriesOf(dir.path()), std::set<std::string>{"err"});
      // Into a file that takes it, the same text exits 0.
      how.out = dir.file("out");
      EXPECT_EQ(waitForProgram(startProgram({p.program, option}, dir.path(), how)), 0);
      EXPECT_EQ(readFile(dir.file("err")), "");
      const std::string text = readFile(dir.file("out"));
      EXPECT_NE(text, "");
      for (std::size_t at = 0, end; at < text.size(); at = end + 1) {
        end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        EXPECT_LE(end - at, 79u) << text.substr(at, end - at);
      }
    }
  }
}

TEST(ZarnProgram, ClosedStandardDescriptorsNeverBecomeABoardFile) {
  const std::set<int> closedSets[] = {{2}, {1, 2}, {0, 1, 2}, {0}, {1}};
  for (const auto& closed : closedSets) {
    std::string which;
    for (int fd : closed) which += std::to_string(fd) + " ";
    SCOPED_TRACE("closed: " + which);
    {
      // A run: the board as it was, the report as the oracle has it.
      TempDir dir;
      makeBoard(dir.path(), {"--users", "120", "--conferences", "7", "--seed", "11"});
      const std::string node = dir.file("BBS/NODE1");
      const auto board = filesUnder(dir.file("BBS"));
      auto entries = entriesOf(node);
      entries.insert("QUEUE.LST");
      ASSERT_EQ(runWithClosedDescriptors({ZARN_EXE, "NONE.CFG"}, node, closed), 0);
      auto after = filesUnder(dir.file("BBS"));
      ASSERT_EQ(after.erase("NODE1/QUEUE.LST"), 1u);
      EXPECT_TRUE(after == board) << "a board file changed";
      EXPECT_TRUE(
          sameBytes(readFile(node + "/QUEUE.LST"), expectedReport(dir.file("BBS"), true, Codes{})));
      EXPECT_EQ(entriesOf(node), entries);
    }
    {
      // A fatal end: its message goes nowhere, never into USERS.DAT.
      TempDir dir;
      makeBoard(dir.path(), {"--users", "20", "--conferences", "3"});
      const std::string index = dir.file("BBS/MWORK/USERS.IDX");
      writeFile(index, readFile(index).substr(0, 6 * 19));
      const std::string node = dir.file("BBS/NODE1");
      writeFile(node + "/QUEUE.LST", "previous\r\n");
      const auto board = filesUnder(dir.file("BBS"));
      EXPECT_EQ(runWithClosedDescriptors({ZARN_EXE, "NONE.CFG"}, node, closed), 1);
      EXPECT_TRUE(filesUnder(dir.file("BBS")) == board) << "a board file changed";
    }
  }
}

TEST(ZarnProgram, UnderEveryAddressSpaceLimitEndsWithTheReportOrNotEnoughMemory) {
#if defined(ZARN_ADDRESS_SANITIZER) || defined(ZARN_THREAD_SANITIZER)
  // Both sanitizers map their shadow memory, terabytes of it at fixed
  // addresses, as the program starts: under any limit here the sanitized
  // zarn never reaches main().
  GTEST_SKIP() << "the sanitizer's shadow memory needs more address space than any limit here";
#endif
  // Records of 200 KB, so the scan's window (about 1 MiB) is by far the
  // largest allocation of the run.
  TempDir dir, capture;
  makeBoard(dir.path(), {"--users", "60", "--conferences", "20000", "--file-areas", "3"});
  const std::string node = dir.file("BBS/NODE1");
  writeFile(node + "/QUEUE.LST", "previous\r\n");
  const auto before = entriesOf(node);
  const std::string expected = expectedReport(dir.file("BBS"), true, Codes{});
  ProgramStart how;
  how.out = capture.file("out");
  how.err = capture.file("err");
  how.limited = RLIMIT_AS;
  int reports = 0, outOfMemory = 0;
  for (rlim_t quarterMiB = 12; quarterMiB <= 120 && reports == 0; ++quarterMiB) {
    how.limit = quarterMiB * 256 * 1024;
    SCOPED_TRACE("limit " + std::to_string(how.limit / 1024) + " KiB");
    const int code = waitForProgram(startProgram({ZARN_EXE, "NONE.CFG"}, node, how));
    const std::string out = readFile(how.out), err = readFile(how.err);
    // Too little for the dynamic loader to start the program at all: it
    // ends with 127 and its own message, which depends on what it could not
    // map (a library, or the first thread's TLS under clang's runtime).
    if (code == 127 && (err.find("error while loading shared libraries") != std::string::npos ||
                        err.find("cannot allocate TLS") != std::string::npos)) {
      continue;
    }
    if (code == 0) {
      ++reports;
      EXPECT_TRUE(sameBytes(readFile(node + "/QUEUE.LST"), expected));
      continue;
    }
    ++outOfMemory;
    EXPECT_EQ(code, 1);
    EXPECT_EQ(out, "Not enough memory!\n");
    EXPECT_EQ(readFile(node + "/QUEUE.LST"), "previous\r\n");
    EXPECT_EQ(entriesOf(node), before);
  }
  EXPECT_GT(outOfMemory, 0);
  EXPECT_EQ(reports, 1);
}

// A run killed outright leaves its temporary report; the next run of the
// same report removes it.
TEST(ZarnProgram, TheNextRunRemovesTheTemporaryReportOfARunKilledOutright) {
  TempDir dir;
  makeBoard(dir.path(), {"--users", "20", "--conferences", "3"});
  const std::string node = dir.file("BBS/NODE1");
  writeFile(node + "/QUEUE.LST", "previous\r\n");
  const auto before = entriesOf(node);
  // A node holds the first USERS.SUP record, so the run waits at its scan,
  // its temporary report open.
  auto holder = holdRegion(dir.file("BBS/MWORK/USERS.SUP"), 0, 1, LockKind::ofd);
  const pid_t run = startProgram({ZARN_EXE, "NONE.CFG"}, node, ProgramStart{});
  const std::string temp = "." + std::string("QUEUE.LST.") + std::to_string(run) + "-0.new";
  for (int wait = 0; wait < 500 && !entriesOf(node).count(temp); ++wait) ::usleep(10'000);
  ASSERT_EQ(entriesOf(node).count(temp), 1u);
  ::kill(run, SIGKILL);
  EXPECT_EQ(waitForProgram(run), 128 + SIGKILL);
  EXPECT_EQ(entriesOf(node).count(temp), 1u);  // nothing could remove it
  holder->release();

  auto result = runProgram({ZARN_EXE, "NONE.CFG"}, node);
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
  EXPECT_TRUE(
      sameBytes(readFile(node + "/QUEUE.LST"), expectedReport(dir.file("BBS"), true, Codes{})));
  EXPECT_EQ(entriesOf(node), before);
}

TEST(ZarnMakeboard, ClosedStandardDescriptorsNeverBecomeABoardFile) {
  // Its progress lines (no --quiet) would otherwise be written into the
  // first file it creates.
  TempDir plain, closed;
  const std::vector<std::string> options = {"--users", "30", "--conferences", "4", "--seed", "2"};
  std::vector<std::string> argv = {ZARN_MAKEBOARD_EXE};
  argv.insert(argv.end(), options.begin(), options.end());
  auto made = argv;
  made.push_back(plain.path());
  ASSERT_EQ(runProgram(made, "").exitCode, 0);
  made.back() = closed.path();
  ASSERT_EQ(runWithClosedDescriptors(made, "", {0, 1, 2}), 0);
  EXPECT_TRUE(filesUnder(closed.path()) == filesUnder(plain.path()));
}

}  // namespace
}  // namespace zarn::test

// The whole Queue List run on small boards: every report compared byte for
// byte with the oracle's, the console's plain transcript, pauses, exit codes
// and what a failed run leaves behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "board.h"
#include "expected_report.h"
#include "run_zarn.h"
#include "syscalls_internal.h"
#include "testutil.h"
#include "zarn/shareio.h"

namespace zarn::test {
namespace {

TEST(QueueListRun, WithoutArgumentShowsUsagePausesOneSecondAndWritesTheShortReport) {
  TempDir dir;
  std::string node = Board(dir.path()).putLayout(smallBoard());
  auto result = runZarnHere({"zarn"}, node);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.pauses, std::vector<unsigned>{1000});
  const std::string report = readFile(node + "/QUEUE.LST");
  EXPECT_TRUE(sameBytes(report, expectedReport(dir.file("BBS"), false, Codes{})));
  EXPECT_EQ(report.size(), 215u + 80u * 3);
  // Standard error is a file here: plain lines, ending in the summary.
  EXPECT_EQ(withoutSeconds(result.err),
            "Queue List\n"
            "ZARN <config file>\n\n"
            "Where <config file> is the configuration file you want to run ZARN with.\n\n"
            "It is not neccessary to use a config file.  If no config file is used,\n"
            "the program will create the lise as QUEUE.LST\n\n"
            "\n"
            "QUEUE.LST created, ZARN will write the list into it.\n\n"
            "Scanning User 5\n\n"
            "Writing queue list\n\n"
            "zarn: queue list written to " +
                realPath(node) + "/QUEUE.LST: 5 users, 3 conferences, T s\n");
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(entriesOf(node), (std::set<std::string>{"QUEUE.LST", "SYSDAT2.DAT"}));
}

// Only a configuration file that is not there gives the defaults: the
// board's words, and a line naming the file looked for and where the list
// goes. The list still has the lines a configuration argument asks for.
// A run returns as the process's end would leave the board: whether it
// succeeds, aborts or meets the data layer's fatal end, no descriptor, stream
// or lock of it is left, and the data set is as at the start, so that the
// same process can run again, or load the board for writing.
TEST(QueueListRun, ARunReturnsWithNothingOfTheBoardHeld) {
  const struct {
    const char* ending;
    std::string configuration;  // ZARN.CFG's lines
    int exitCode;
    bool cutIndex;  // USERS.IDX cut short: "Disk read error: USERS.IDX"
  } cases[] = {
      {"the report written", "Title\r\nQUEUE.LST\r\n", 0, false},
      {"the report cannot be created", "Title\r\nNO/SUCH/Q.LST\r\n", 1, false},
      {"the data layer's fatal end", "Title\r\nQUEUE.LST\r\n", 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ending);
    TempDir dir;
    Board board(dir.path());
    const std::string node = board.putLayout(smallBoard());
    writeFile(node + "/ZARN.CFG", c.configuration);
    if (c.cutIndex) {
      const std::string index = dir.file("BBS/MWORK/USERS.IDX");
      writeFile(index, readFile(index).substr(0, 19));
    }
    const std::vector<int> descriptors = openDescriptors();
    for (int round = 0; round < 2; ++round) {
      const RunResult result = runZarnHere({"zarn", "ZARN.CFG"}, node);
      EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
      EXPECT_EQ(openDescriptors(), descriptors);
      EXPECT_EQ(openStreamCount(), 0u);
      EXPECT_EQ(dataSet.homePath, "");
      EXPECT_EQ(dataSet.userCount, 0);
      EXPECT_EQ(dataSet.access, Access::readWrite);
      EXPECT_EQ(lockSeenFromChild(dir.file("BBS/MWORK/USERS.SUP"), 0, 1LL << 40), F_UNLCK);
    }
    // The board loads for writing in this process right after.
    if (c.cutIndex) continue;
    board.load();
    EXPECT_EQ(dataSet.userCount, 5);
    releaseDataSet();
  }
}

TEST(QueueListRun, MissingConfigurationGivesDefaultsWithTheOptionalLinesAndSaysWhere) {
  TempDir dir;
  std::string node = Board(dir.path()).putLayout(smallBoard());
  writeFile(node + "/PLAIN", "a file, not a directory\n");
  writeFile(node + "/twin.cfg", "Title\nOUT.LST\n");
  writeFile(node + "/TWIN.CFG", "Title\nOUT.LST\n");
  for (const char* name : {"NOSUCH.CFG", "PLAIN/ZARN.CFG", "Twin.Cfg"}) {
    SCOPED_TRACE(name);
    auto result = runZarnHere({"zarn", name}, node);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_TRUE(result.pauses.empty());
    const std::string given = name;
    const std::string reason = given == "NOSUCH.CFG" ? "No such file or directory"
                               : given == "PLAIN/ZARN.CFG"
                                   ? "Not a directory"
                                   : realPath(node) +
                                         " holds TWIN.CFG and twin.cfg, which differ from Twin.Cfg "
                                         "only in case, so it names none of them; rename or remove "
                                         "all but one";
    EXPECT_EQ(result.err.find("Queue List\nUnable to open ZARN.CFG, will use defaults\n"
                              "zarn: no configuration file " +
                              realPath(node) + "/" + name + " (" + reason +
                              "), so the defaults hold and the report goes to " + realPath(node) +
                              "/QUEUE.LST\n\n"
                              "QUEUE.LST created, ZARN will write the list into it.\n\n"),
              0u)
        << result.err;
    const std::string report = readFile(node + "/QUEUE.LST");
    EXPECT_TRUE(sameBytes(report, expectedReport(dir.file("BBS"), true, Codes{})));
    EXPECT_EQ(report.substr(0, 7), "@CLS@\r\n");
    EXPECT_NE(report.find("\r\n" + std::string(39, ' ') + "\r\n"), std::string::npos);
    EXPECT_EQ(report.substr(report.size() - 11), "\r\n\r\n@PAUSE@");
  }
}

// A configuration file that is there but cannot be read is a failed run:
// with the defaults the list would go under another name, over whatever
// stands there. Nothing is written, and the reason names the host path.
TEST(QueueListRun, ConfigurationThatCannotBeReadEndsTheRunAndWritesNothing) {
  const std::string configuration = "Title\nOUT.LST\n";
  struct {
    const char* behaviour;
    const char* name;
    std::function<void(const std::string& node)> make;
    std::function<void()> fault;  // in the child, before the run
    const char* reason;
  } cases[] = {
      {"a read that fails with EIO", "ZARN.CFG",
       [&](const std::string& node) { writeFile(node + "/ZARN.CFG", configuration); },
       [] {
         systemCalls().pread = [](int, void*, size_t, off_t) -> ssize_t {
           errno = EIO;
           return -1;
         };
       },
       "Input/output error"},
      {"a directory", "CFGDIR",
       [](const std::string& node) { ::mkdir((node + "/CFGDIR").c_str(), 0755); }, nullptr,
       "a directory, not a file"},
      {"a FIFO", "FIFO.CFG",
       [](const std::string& node) { ::mkfifo((node + "/FIFO.CFG").c_str(), 0600); }, nullptr,
       "a FIFO, not a file"},
      {"a device", "/dev/null", [](const std::string&) {}, nullptr, "a device, not a file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour);
    TempDir dir;
    std::string node = Board(dir.path()).putLayout(smallBoard());
    c.make(node);
    writeFile(node + "/QUEUE.LST", "the previous list\r\n");
    const auto before = entriesOf(node);
    RunResult result;
    {
      ScopedSystemCalls restore;
      if (c.fault) c.fault();
      result = runZarnHere({"zarn", c.name}, node);
    }
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.pauses, std::vector<unsigned>{3000});
    const std::string host = c.name[0] == '/' ? c.name : realPath(node) + "/" + c.name;
    EXPECT_EQ(result.err, std::string("Queue List\nUnable to read ") + c.name +
                              "\nAborting program\n\n"
                              "zarn: cannot read the configuration file " +
                              host + ": " + c.reason +
                              "; no report was written\n"
                              "zarn: failed: Unable to read " +
                              c.name + "; no queue list was written\n");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(readFile(node + "/QUEUE.LST"), "the previous list\r\n");
    EXPECT_EQ(entriesOf(node), before);
  }
}

// An open of the configuration that a signal interrupts is made again: the
// run takes the file's settings, not the defaults.
int configurationOpensInterrupted = 0;
int interruptConfigurationOpen(const char* path, int flags, mode_t mode) {
  const std::string name = path;
  if (name.size() >= 8 && name.substr(name.size() - 8) == "ZARN.CFG" &&
      configurationOpensInterrupted++ < 2) {
    errno = EINTR;
    return -1;
  }
  return defaultSystemCalls().open(path, flags, mode);
}

TEST(QueueListRun, InterruptedOpenOfTheConfigurationIsMadeAgain) {
  TempDir dir;
  std::string node = Board(dir.path()).putLayout(smallBoard());
  writeFile(node + "/ZARN.CFG", "Title\nOUT.LST\n");
  RunResult result;
  {
    ScopedSystemCalls restore;
    systemCalls().open = interruptConfigurationOpen;
    result = runZarnHere({"zarn", "ZARN.CFG"}, node);
  }
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_TRUE(fileExists(node + "/OUT.LST"));
  EXPECT_FALSE(fileExists(node + "/QUEUE.LST"));
  EXPECT_EQ(result.err.find("Unable to"), std::string::npos) << result.err;
}

// A thread setting that the scan does not take as it stands is one line
// where it arises, and the run goes on.
TEST(QueueListRun, ThreadSettingOutOfRangeIsOneWarningLine) {
  TempDir dir;
  std::string node = Board(dir.path()).putLayout(smallBoard());
  writeFile(node + "/ZARN.CFG", "Title\nQUEUE.LST\n");
  for (const char* value : {"0", "12", "lots"}) {
    SCOPED_TRACE(value);
    auto result =
        runZarnHere({"zarn", "ZARN.CFG"}, node, {}, {std::string("ZARN_SCAN_THREADS=") + value});
    EXPECT_EQ(result.exitCode, 0);
    const std::string line = std::string("\nzarn: ZARN_SCAN_THREADS=") + value + " is ";
    const std::size_t at = result.err.find(line);
    EXPECT_EQ(at, std::string("Queue List").size()) << result.err;
    EXPECT_EQ(result.err.find(line, at + 1), std::string::npos) << result.err;
  }
  auto result = runZarnHere({"zarn", "ZARN.CFG"}, node, {}, {"ZARN_SCAN_THREADS=3"});
  EXPECT_EQ(result.err.find("ZARN_SCAN_THREADS"), std::string::npos) << result.err;
}

// The lock setting likewise: one line for a value not taken, none for one
// that is, and the same report either way.
TEST(QueueListRun, LockSettingNotTakenIsOneWarningLine) {
  TempDir dir;
  std::string node = Board(dir.path()).putLayout(smallBoard());
  writeFile(node + "/ZARN.CFG", "Title\nQUEUE.LST\n");
  auto result = runZarnHere({"zarn", "ZARN.CFG"}, node);
  ASSERT_EQ(result.exitCode, 0) << result.err;
  const std::string report = readFile(node + "/QUEUE.LST");
  result = runZarnHere({"zarn", "ZARN.CFG"}, node, {}, {"ZARN_LOCKS=records"});
  EXPECT_EQ(result.exitCode, 0);
  const std::string line = "\nzarn: ZARN_LOCKS=records is neither record nor window;";
  EXPECT_EQ(result.err.find(line), std::string("Queue List").size()) << result.err;
  EXPECT_EQ(readFile(node + "/QUEUE.LST"), report);
  result = runZarnHere({"zarn", "ZARN.CFG"}, node, {}, {"ZARN_LOCKS=record"});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.err.find("ZARN_LOCKS"), std::string::npos) << result.err;
  EXPECT_EQ(readFile(node + "/QUEUE.LST"), report);
}

TEST(QueueListRun, ConfigurationPutsEveryLineInItsPlaceAndPercentSignsStay) {
  TempDir dir;
  std::string node = Board(dir.path()).putLayout(smallBoard());
  ASSERT_EQ(::mkdir((node + "/lists").c_str(), 0777), 0);
  // Line 2 is a board path: a backslash, and a directory whose case differs.
  writeFile(node + "/ZARN.CFG",
            "Board of %s and %n\r\nLISTS\\Q%d.LST\r\n@CLS%s@\r\n%n@PAUSE@\r\n"
            "@X1@\r\n%s2\r\n@X3\r\n%%4\r\n%d5\r\n@6\r\n@X7\r\n%n8");
  auto result = runZarnHere({"zarn", "ZARN.CFG"}, node);
  EXPECT_EQ(result.exitCode, 0);
  Codes codes;
  codes.title = "Board of %s and %n";
  codes.clear = "@CLS%s@";
  codes.pause = "%n@PAUSE@";
  const char* colours[9] = {"", "@X1@", "%s2", "@X3", "%%4", "%d5", "@6", "@X7", "%n8"};
  for (int k = 1; k <= 8; ++k) codes.colour[k] = colours[k];
  EXPECT_TRUE(
      sameBytes(readFile(node + "/lists/Q%d.LST"), expectedReport(dir.file("BBS"), true, codes)));
  EXPECT_NE(result.err.find("\nLISTS\\Q%d.LST created, ZARN will write the list into it.\n"),
            std::string::npos);
}

TEST(QueueListRun, ReportThatCannotBeCreatedAbortsWithExitOneAndTouchesNoBoardFile) {
  struct {
    const char* behaviour;
    const char* config;
    const char* shownName;
    const char* explanation;
  } cases[] = {
      {"empty line 2", "Title\n\n", "", "line 2 of ZARN.CFG is empty, so the report has no name"},
      {"directory that does not exist", "Title\nNOWHERE\\QUEUE.LST\n", "NOWHERE\\QUEUE.LST",
       "cannot create the report NOWHERE\\QUEUE.LST: the directory @DIR@/NOWHERE does not "
       "exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour);
    // No board at all: the run must not reach for one.
    TempDir dir;
    writeFile(dir.file("ZARN.CFG"), c.config);
    auto result = runZarnHere({"zarn", "ZARN.CFG"}, dir.path());
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.pauses, std::vector<unsigned>{3000});
    std::string explanation = c.explanation;
    if (explanation.find("@DIR@") != std::string::npos) {
      explanation.replace(explanation.find("@DIR@"), 5, realPath(dir.path()));
    }
    EXPECT_EQ(result.err, std::string("Queue List\nUnable to open ") + c.shownName +
                              "\nAborting program\n\n" + "zarn: " + explanation +
                              "\nzarn: failed: Unable to open " + c.shownName +
                              "; no queue list was written\n");
    EXPECT_EQ(result.out, "");  // no fatal message: SYSDAT2.DAT was never looked for
    EXPECT_EQ(entriesOf(dir.path()), std::set<std::string>{"ZARN.CFG"});
  }
}

// A quiet run (cron): nothing on either stream when it succeeds, no screen
// and no pauses; warnings and failures still on standard error, a failure
// ending with the summary line.
TEST(QueueListQuiet, SaysNothingOnSuccessAndStillTellsWarningsAndFailures) {
  const struct {
    const char* behaviour;
    std::vector<std::string> args;
    const char* config;  // ZARN.CFG, or null for none
    int indexEntries;    // -1: a sound board
    int exitCode;
    std::string out, err;  // "@NODE@": the node directory
  } cases[] = {
      {"a sound run", {"-q", "ZARN.CFG"}, "Title\nQUEUE.LST\n", -1, 0, "", ""},
      {"no configuration argument: no usage text, no pause", {"--quiet"}, nullptr, -1, 0, "", ""},
      {"a missing configuration is a warning",
       {"-q", "NONE.CFG"},
       nullptr,
       -1,
       0,
       "",
       "Unable to open ZARN.CFG, will use defaults\n"
       "zarn: no configuration file @NODE@/NONE.CFG (No such file or directory), so the defaults "
       "hold and the report goes to @NODE@/QUEUE.LST\n"},
      {"an ignored argument is a warning",
       {"-q", "ZARN.CFG", "3"},
       "Title\nQUEUE.LST\n",
       -1,
       0,
       "",
       "zarn: ignored the argument '3': only the first names the configuration file\n"},
      {"a fatal end",
       {"-q", "ZARN.CFG"},
       "Title\nQUEUE.LST\n",
       2,
       1,
       "Disk read error: USERS.IDX\n",
       "zarn: @NODE@/../BBS/MWORK/USERS.IDX holds 2 entries, fewer than the 5 users of USERS.DAT\n"
       "zarn: failed: Disk read error: USERS.IDX; the previous queue list in @NODE@/QUEUE.LST "
       "was kept\n"},
      {"an abort, without its pause",
       {"-q", "ZARN.CFG"},
       "Title\n\n",
       -1,
       1,
       "",
       "zarn: line 2 of ZARN.CFG is empty, so the report has no name\n"
       "zarn: failed: Unable to open ; no queue list was written\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour);
    TempDir dir;
    BoardLayout layout = smallBoard();
    layout.indexEntries = c.indexEntries;
    std::string node = Board(dir.path()).putLayout(layout);
    if (c.config) writeFile(node + "/ZARN.CFG", c.config);
    writeFile(node + "/QUEUE.LST", "the previous list\r\n");
    std::vector<std::string> args = {"zarn"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto result = runZarnHere(args, node);
    EXPECT_EQ(result.exitCode, c.exitCode);
    EXPECT_TRUE(result.pauses.empty());
    EXPECT_EQ(result.out, c.out);
    std::string err = c.err;
    for (const auto& [token, path] :
         {std::pair<std::string, std::string>{"@NODE@/../BBS", realPath(dir.path()) + "/BBS"},
          std::pair<std::string, std::string>{"@NODE@", realPath(node)}}) {
      for (std::size_t at; (at = err.find(token)) != std::string::npos;) {
        err.replace(at, token.size(), path);
      }
    }
    EXPECT_EQ(result.err, err);
    EXPECT_EQ(readFile(node + "/QUEUE.LST") != "the previous list\r\n", c.exitCode == 0);
  }
}

// Not on a terminal every run ends with one summary line: where the list
// went (and the counts), how many users and conferences were counted and
// how long it took.
TEST(QueueListSummary, NamesWhereTheListWentAndWhatWasCounted) {
  const struct {
    const char* behaviour;
    int users;
    int conferences;
    std::vector<std::string> options;
    std::string tail;  // after "zarn: queue list written to NODE/QUEUE.LST"
  } cases[] = {
      {"one of each", 1, 1, {}, ": 1 user, 1 conference, "},
      {"none of either", 0, 0, {}, ": 0 users, 0 conferences, "},
      {"with the counts in a file",
       5,
       3,
       {"--json", "C.JSON"},
       " and the counts to @NODE@/C.JSON: 5 users, 3 conferences, "},
      {"with the counts on standard output",
       5,
       3,
       {"--json", "-"},
       " and the counts to standard output: 5 users, 3 conferences, "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour);
    TempDir dir;
    BoardLayout layout = smallBoard();
    layout.names.resize(static_cast<std::size_t>(c.conferences));
    layout.networks.resize(static_cast<std::size_t>(c.conferences));
    layout.users = c.users;
    std::string node = Board(dir.path()).putLayout(layout);
    writeFile(node + "/ZARN.CFG", "Title\nQUEUE.LST\n");
    std::vector<std::string> args = {"zarn"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back("ZARN.CFG");
    auto result = runZarnHere(args, node);
    EXPECT_EQ(result.exitCode, 0);
    std::string tail = c.tail;
    if (tail.find("@NODE@") != std::string::npos) {
      tail.replace(tail.find("@NODE@"), 6, realPath(node));
    }
    const std::string line =
        "\nzarn: queue list written to " + realPath(node) + "/QUEUE.LST" + tail + "T s\n";
    const std::string err = withoutSeconds(result.err);
    ASSERT_GE(err.size(), line.size()) << result.err;
    EXPECT_EQ(err.substr(err.size() - line.size()), line) << result.err;
    EXPECT_EQ(err.find("Queue list written"), std::string::npos) << result.err;
  }
}

// With --json - the counts go to standard output once the report is in
// place, and nothing else does: a fatal message goes to standard error
// alone.
TEST(QueueListRun, CountsOnStandardOutputComeOnlyAfterTheReportAndAreAllThere) {
  TempDir dir;
  std::string node = Board(dir.path()).putLayout(smallBoard());
  writeFile(node + "/ZARN.CFG", "Title\nQUEUE.LST\n");
  auto toFile = runZarnHere({"zarn", "--json", dir.file("c.json"), "ZARN.CFG"}, node);
  ASSERT_EQ(toFile.exitCode, 0);
  auto toOutput = runZarnHere({"zarn", "--json=-", "ZARN.CFG"}, node);
  ASSERT_EQ(toOutput.exitCode, 0) << toOutput.err;
  // The same counts, but for the time of the run.
  auto withoutTime = [](std::string json) {
    const std::size_t at = json.find("\"time\": \"");
    return at == std::string::npos ? json : json.erase(at, 9 + 25);
  };
  EXPECT_EQ(withoutTime(toOutput.out), withoutTime(readFile(dir.file("c.json"))));
  EXPECT_FALSE(fileExists(node + "/-"));
  // A run that fails writes nothing to standard output.
  ::unlink((dir.path() + "/BBS/MWORK/USERS.IDX").c_str());
  auto failed = runZarnHere({"zarn", "--json", "-", "ZARN.CFG"}, node);
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_NE(failed.err.find("\nUnable to open: USERS.IDX\n"), std::string::npos) << failed.err;
}

// Counts that cannot be put in place after the report was: exit code 1,
// their host path and reason, and a summary saying the list itself was
// written.
int failCountsRename(const char* from, const char* to) {
  const std::string target = to;
  if (target.size() >= 6 && target.substr(target.size() - 6) == "C.JSON") {
    errno = EIO;
    return -1;
  }
  return defaultSystemCalls().rename(from, to);
}

TEST(QueueListRun, CountsThatCannotBeWrittenAfterTheReportEndTheRunSayingTheListWasWritten) {
  TempDir dir;
  std::string node = Board(dir.path()).putLayout(smallBoard());
  writeFile(node + "/ZARN.CFG", "Title\nQUEUE.LST\n");
  writeFile(node + "/C.JSON", "previous counts\n");
  RunResult result;
  {
    ScopedSystemCalls restore;
    systemCalls().rename = failCountsRename;
    result = runZarnHere({"zarn", "--json", "C.JSON", "ZARN.CFG"}, node);
  }
  EXPECT_EQ(result.exitCode, 1);
  Codes codes;
  codes.title = "Title";
  EXPECT_TRUE(
      sameBytes(readFile(node + "/QUEUE.LST"), expectedReport(dir.file("BBS"), true, codes)));
  EXPECT_EQ(readFile(node + "/C.JSON"), "previous counts\n");
  const std::string tail =
      "Unable to write C.JSON\nAborting program\n\n"
      "zarn: cannot write the counts to " +
      realPath(node) +
      "/C.JSON: Input/output error\n"
      "zarn: failed: Unable to write C.JSON; the queue list was written to " +
      realPath(node) + "/QUEUE.LST\n";
  ASSERT_GE(result.err.size(), tail.size()) << result.err;
  EXPECT_EQ(result.err.substr(result.err.size() - tail.size()), tail) << result.err;
}

// Ctrl-C during the pause of an abort still gives the explanation and what
// became of the previous list.
TEST(QueueListRun, SignalDuringTheAbortPauseStillSaysWhyAndWhatWasKept) {
  TempDir dir;
  std::string node = Board(dir.path()).putLayout(smallBoard());
  writeFile(node + "/ZARN.CFG", "Title\nREPORT.LST\n");
  writeFile(node + "/REPORT.LST", "the previous list\r\n");
  auto result =
      runZarn({"zarn", "--json", "NO/SUCH/c.json", "ZARN.CFG"}, node, [](int) { ::raise(SIGINT); });
  EXPECT_EQ(result.signal, SIGINT);
  EXPECT_EQ(result.pauses, std::vector<unsigned>{3000});
  const std::string tail =
      "Aborting program\n\nzarn: cannot create the counts' file "
      "NO/SUCH/c.json: the directory " +
      realPath(node) +
      "/NO/SUCH does not exist\n"
      "zarn: ended by SIGINT; the previous queue list in " +
      realPath(node) + "/REPORT.LST was kept\n";
  ASSERT_GE(result.err.size(), tail.size()) << result.err;
  EXPECT_EQ(result.err.substr(result.err.size() - tail.size()), tail) << result.err;
  EXPECT_EQ(readFile(node + "/REPORT.LST"), "the previous list\r\n");
}

TEST(QueueListRun, CountsOnlyQueuedWordsOfExactlyOne) {
  TempDir dir;
  BoardLayout layout;
  layout.names = {"Ones", "Twos", "Mixed", "None"};
  layout.users = 4;
  layout.queued = [](int user, int conference) -> std::uint16_t {
    switch (conference) {
      case 1:
        return 1;
      case 2:
        return 2;
      case 3: {
        const std::uint16_t values[] = {0xFFFF, 1, 0x0101, 1};
        return values[user - 1];
      }
      default:
        return 0;
    }
  };
  std::string node = Board(dir.path()).putLayout(layout);
  auto result = runZarnHere({"zarn"}, node);
  ASSERT_EQ(result.exitCode, 0);
  const std::string report = readFile(node + "/QUEUE.LST");
  EXPECT_TRUE(sameBytes(report, expectedReport(dir.file("BBS"), false, Codes{})));
  EXPECT_NE(report.find("  1         Ones" + std::string(36, ' ') + " " + std::string(19, ' ') +
                        " 4    \r\n"),
            std::string::npos);
  EXPECT_NE(report.find("Twos" + std::string(36, ' ') + " " + std::string(19, ' ') + " 0    "),
            std::string::npos);
  EXPECT_NE(report.find("Mixed" + std::string(35, ' ') + " " + std::string(19, ' ') + " 2    "),
            std::string::npos);
}

TEST(QueueListRun, BoardsAtTheEdgesGiveTheOraclesReport) {
  struct {
    const char* behaviour;
    BoardLayout layout;
    const char* progress;  // the scan's line on the console
  } cases[] = {
      {"no conferences: heading and trailer only, every user still read",
       [] {
         BoardLayout s;
         s.users = 4;
         return s;
       }(),
       "Scanning User 4\n"},
      {"no users: no number after the scan's text, every count 0",
       [] {
         BoardLayout s = smallBoard();
         s.users = 0;
         return s;
       }(),
       "Scanning User \n"},
      {"no file areas",
       [] {
         BoardLayout s = smallBoard();
         s.fileAreas = 0;
         return s;
       }(),
       "Scanning User 5\n"},
      {"a 45-character name is written whole and shifts its row",
       [] {
         BoardLayout s = smallBoard();
         s.names[1] = std::string(45, 'L');
         s.networks[1] = "Hidden";
         return s;
       }(),
       "Scanning User 5\n"},
      {"more than 9999 conferences are all counted",
       [] {
         BoardLayout s;
         for (int i = 1; i <= 10003; ++i) s.names.push_back("Conf " + std::to_string(i));
         s.users = 3;
         s.fileAreas = 1;
         s.queued = [](int user, int conference) -> std::uint16_t {
           return conference > 9999 && conference - 9999 >= user ? 1 : 0;
         };
         return s;
       }(),
       "Scanning User 3\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour);
    TempDir dir;
    std::string node = Board(dir.path()).putLayout(c.layout);
    auto result = runZarnHere({"zarn", "NONE.CFG"}, node);
    ASSERT_EQ(result.exitCode, 0) << result.out;
    const std::string report = readFile(node + "/QUEUE.LST");
    EXPECT_TRUE(sameBytes(report, expectedReport(dir.file("BBS"), true, Codes{})));
    EXPECT_NE(result.err.find(c.progress), std::string::npos) << result.err;
  }
}

TEST(QueueListRun, LongNameRowAndLargeConferenceRowsLookAsTheBoardShowsThem) {
  // Spot checks of the oracle itself on the two shifting cases.
  TempDir dir;
  BoardLayout layout = smallBoard();
  layout.names[0] = std::string(45, 'L');
  layout.networks[0] = "Hidden";
  std::string node = Board(dir.path()).putLayout(layout);
  ASSERT_EQ(runZarnHere({"zarn"}, node).exitCode, 0);
  const std::string report = readFile(node + "/QUEUE.LST");
  // The name runs on over the network's bytes, which then show its tail.
  const std::string row =
      "  1         " + std::string(45, 'L') + " LLLL" + std::string(15, ' ') + " ";
  EXPECT_NE(report.find(row), std::string::npos);
}

TEST(QueueListRun, FailureWhileLoadingLeavesThePreviousReportAndNoTemporaryFile) {
  struct {
    const char* behaviour;
    std::function<void(BoardLayout&)> change;
    std::function<void(const std::string& root)> damage;
    std::string message;
    bool pausesExpected;
  } cases[] = {
      {"a short USERS.IDX", [](BoardLayout& s) { s.indexEntries = 2; }, nullptr,
       "Disk read error: USERS.IDX", false},
      // Records that are not there end the run at once, without attempts.
      {"a USERS.SUP shorter than USERS.DAT", [](BoardLayout& s) { s.userSupRecords = 3; }, nullptr,
       "Disk read error: USERS.SUP", false},
      {"no SYSDAT2.DAT", nullptr,
       [](const std::string& root) { ::unlink((root + "/NODE/SYSDAT2.DAT").c_str()); },
       "Unable to open: SYSDAT2.DAT", false},
      {"no SYSDAT1.DAT", nullptr,
       [](const std::string& root) { ::unlink((root + "/BBS/SYSDAT1.DAT").c_str()); },
       "Unable to open: SYSDAT1.DAT", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour);
    TempDir dir;
    BoardLayout layout = smallBoard();
    if (c.change) c.change(layout);
    std::string node = Board(dir.path()).putLayout(layout);
    if (c.damage) c.damage(dir.path());
    writeFile(node + "/QUEUE.LST", "the previous list\r\n");
    auto before = entriesOf(node);
    auto result = runZarnHere({"zarn", "NONE.CFG"}, node);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, c.message + "\n");
    EXPECT_EQ(!result.pauses.empty(), c.pausesExpected);
    EXPECT_EQ(readFile(node + "/QUEUE.LST"), "the previous list\r\n");
    EXPECT_EQ(entriesOf(node), before);
    // Standard error is another file: the message is there too, on a line
    // of its own, and the summary, last, says that the previous list was
    // kept.
    EXPECT_NE(result.err.find("\n" + c.message + "\n"), std::string::npos) << result.err;
    const std::string kept = "\nzarn: failed: " + c.message + "; the previous queue list in " +
                             realPath(node) + "/QUEUE.LST was kept\n";
    ASSERT_GE(result.err.size(), kept.size());
    EXPECT_EQ(result.err.substr(result.err.size() - kept.size()), kept) << result.err;
  }
}

// A board file that can never be used ends the run at once, with the
// board's message and one line on standard error giving the host path and
// the reason; nothing is created, also not where a dangling link points.
// Two names in one directory that differ only in case, neither of them the
// name looked for, name no file: the line after the message says so and
// names both, for a board file and for the report's directory.
TEST(QueueListRun, NamesThatDifferOnlyInCaseAreNamedAsSuch) {
  TempDir dir;
  std::string node = Board(dir.path()).putLayout(smallBoard());
  const std::string work = realPath(dir.path()) + "/BBS/MWORK";
  {
    SCOPED_TRACE("a board file");
    const std::string users = readFile(work + "/USERS.DAT");
    ASSERT_EQ(::rename((work + "/USERS.DAT").c_str(), (work + "/users.dat").c_str()), 0);
    writeFile(work + "/Users.Dat", users);
    auto result = runZarnHere({"zarn", "NONE.CFG"}, node);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "Unable to open: USERS.DAT\n");
    const std::string clash = ": " + work +
                              " holds Users.Dat and users.dat, which differ from USERS.DAT only "
                              "in case, so it names none of them; rename or remove all but one\n";
    EXPECT_NE(result.err.find("\nzarn: cannot open USERS.DAT at "), std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find(clash), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("does not exist"), std::string::npos) << result.err;
    ::unlink((work + "/Users.Dat").c_str());
    ASSERT_EQ(::rename((work + "/users.dat").c_str(), (work + "/USERS.DAT").c_str()), 0);
  }
  {
    SCOPED_TRACE("the report's directory");
    ASSERT_EQ(::mkdir((node + "/lists").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((node + "/LISTS").c_str(), 0755), 0);
    writeFile(node + "/ZARN.CFG", "Title\nLists\\Q.LST\n");
    auto result = runZarnHere({"zarn", "ZARN.CFG"}, node);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find("\nzarn: cannot create the report Lists\\Q.LST: " + realPath(node) +
                              " holds LISTS and lists, which differ from Lists only in case, so "
                              "it names none of them; rename or remove all but one\n"),
              std::string::npos)
        << result.err;
  }
}

TEST(QueueListRun, BoardFileThatCanNeverBeUsedEndsAtOnceWithItsReason) {
  struct {
    const char* behaviour;
    const char* file;  // under BBS/MWORK
    std::function<void(const std::string& path, const std::string& root)> replace;
    const char* reason;
  } cases[] = {
      {"USERS.DAT is a FIFO", "USERS.DAT",
       [](const std::string& path, const std::string&) { ::mkfifo(path.c_str(), 0600); },
       "not a regular file"},
      {"MCONF.DAT is a directory", "MCONF.DAT",
       [](const std::string& path, const std::string&) { ::mkdir(path.c_str(), 0700); },
       "not a regular file"},
      {"USERS.SUP is a dangling link", "USERS.SUP",
       [](const std::string& path, const std::string& root) {
         EXPECT_EQ(::symlink((root + "/ELSEWHERE").c_str(), path.c_str()), 0);
       },
       "a symbolic link to a missing file; no file is created through it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour);
    TempDir dir;
    std::string node = Board(dir.path()).putLayout(smallBoard());
    const std::string path = dir.path() + "/BBS/MWORK/" + c.file;
    ASSERT_EQ(::unlink(path.c_str()), 0);
    c.replace(path, dir.path());
    writeFile(node + "/QUEUE.LST", "the previous list\r\n");
    const auto before = entriesOf(dir.path() + "/BBS/MWORK");
    auto result = runZarnHere({"zarn", "NONE.CFG"}, node);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, std::string("Unable to open: ") + c.file + "\n");
    EXPECT_TRUE(result.pauses.empty());
    const std::string line =
        "zarn: " + realPath(dir.path()) + "/BBS/MWORK/" + c.file + ": " + c.reason + " (";
    const std::size_t at = result.err.find(line);
    EXPECT_NE(at, std::string::npos) << result.err;
    EXPECT_EQ(result.err.find(line, at + 1), std::string::npos) << "said twice: " << result.err;
    EXPECT_EQ(readFile(node + "/QUEUE.LST"), "the previous list\r\n");
    EXPECT_EQ(entriesOf(dir.path() + "/BBS/MWORK"), before);
    EXPECT_FALSE(fileExists(dir.path() + "/ELSEWHERE"));
  }
}

TEST(QueueListRun, ReportThatCannotBeWrittenOutEndsWithExitOneAndKeepsThePreviousOne) {
  TempDir dir;
  std::string node = Board(dir.path()).putLayout(smallBoard());
  writeFile(node + "/QUEUE.LST", "the previous list\r\n");
  RunResult result;
  {
    // The child inherits the table: its fsync of the finished report fails.
    ScopedSystemCalls restore;
    systemCalls().fsync = [](int) {
      errno = ENOSPC;
      return -1;
    };
    result = runZarnHere({"zarn", "NONE.CFG"}, node);
  }
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.pauses, std::vector<unsigned>{3000});
  EXPECT_NE(result.err.find("Writing queue list\n\nUnable to write QUEUE.LST\nAborting program\n"),
            std::string::npos)
      << result.err;
  EXPECT_EQ(readFile(node + "/QUEUE.LST"), "the previous list\r\n");
  EXPECT_EQ(entriesOf(node), (std::set<std::string>{"QUEUE.LST", "SYSDAT2.DAT"}));
}

// A stack that may not grow as far as a run needs ends the run before it
// starts with "Not enough memory!" and the reason, exit 1, nothing
// touched, where it died by SIGSEGV without a word (the terminal's
// description alone takes about 100 KiB). A limit with room runs as ever.
// (At 16 KiB the dynamic loader itself fails a few starts in a hundred,
// before any of the program runs, as it does for any program: the limits
// here are above that.)
TEST(QueueListRun, AStackLimitTooSmallForARunSaysNotEnoughMemory) {
  const struct {
    rlim_t kib;
    int exitCode;
  } cases[] = {{32, 1}, {128, 1}, {4096, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kib);
    TempDir dir;
    std::string node = Board(dir.path()).putLayout(smallBoard());
    writeFile(node + "/QUEUE.LST", "the previous list\r\n");
    const auto before = treeOf(dir.path());
    const RunResult result = runProgram({ZARN_EXE, "NONE.CFG"}, node, {}, [&c] {
      struct rlimit limit {};
      limit.rlim_cur = limit.rlim_max = c.kib * 1024;
      return ::setrlimit(RLIMIT_STACK, &limit) == 0;
    });
    EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
    if (c.exitCode == 0) {
      EXPECT_TRUE(
          sameBytes(readFile(node + "/QUEUE.LST"), expectedReport(dir.file("BBS"), true, Codes{})));
      continue;
    }
    EXPECT_EQ(result.out, "Not enough memory!\n");
    EXPECT_EQ(
        result.err.rfind("Not enough memory!\nzarn: the stack may grow to " +
                             std::to_string(c.kib) + " KiB only (ulimit -s), and a run needs ",
                         0),
        0u)
        << result.err;
    const std::string summary = "zarn: failed: Not enough memory!; no queue list was written\n";
    ASSERT_GE(result.err.size(), summary.size());
    EXPECT_EQ(result.err.substr(result.err.size() - summary.size()), summary);
    EXPECT_EQ(treeOf(dir.path()), before);
  }
}

TEST(QueueListRun, ReportBeyondTheFileSizeLimitIsAFailedWrite) {
  TempDir dir;
  BoardLayout layout = smallBoard();
  layout.names.assign(200, "A conference");  // a report of about 20 KB
  layout.networks.assign(200, "");
  std::string node = Board(dir.path()).putLayout(layout);
  writeFile(node + "/QUEUE.LST", "the previous list\r\n");
  RunResult result;
  {
    // As under "ulimit -f 8": the child inherits the limit.
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit limited = saved;
    limited.rlim_cur = 8192;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    result = runZarn({"zarn", "NONE.CFG"}, node);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  }
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_NE(result.err.find("Writing queue list\n\nUnable to write QUEUE.LST\nAborting program\n"),
            std::string::npos)
      << result.err;
  EXPECT_EQ(readFile(node + "/QUEUE.LST"), "the previous list\r\n");
  EXPECT_EQ(entriesOf(node), (std::set<std::string>{"QUEUE.LST", "SYSDAT2.DAT"}));
}

// A signal while the report is being written: the previous report stays,
// the temporary file goes, and the signal ends the process.
TEST(QueueListRun, SignalDuringTheScanRemovesTheTemporaryReport) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    TempDir dir;
    std::string node = Board(dir.path()).putLayout(smallBoard());
    writeFile(node + "/QUEUE.LST", "the previous list\r\n");
    const std::string sup = dir.file("BBS/MWORK/USERS.SUP");
    // Another process holds user 2's record, so the run waits on its lock,
    // pause by pause; at the first pause the signal arrives.
    const std::size_t recordSize = 3 * 10 + 2 * 2;
    Holder holder([&] {
      int fd = ::open(sup.c_str(), O_RDWR);
      struct flock lock {};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      lock.l_start = static_cast<off_t>(recordSize);
      lock.l_len = static_cast<off_t>(recordSize);
      ::fcntl(fd, F_OFD_SETLK, &lock);
    });
    const pid_t holderPid = holder.pid();
    auto result = runZarn({"zarn", "NONE.CFG"}, node, [signal](int) { ::raise(signal); });
    holder.release();
    EXPECT_EQ(result.signal, signal);
    EXPECT_EQ(readFile(node + "/QUEUE.LST"), "the previous list\r\n");
    EXPECT_EQ(entriesOf(node), (std::set<std::string>{"QUEUE.LST", "SYSDAT2.DAT"}));
    // The count shows the record waited for.
    EXPECT_NE(result.err.find("Scanning User 2\n"), std::string::npos) << result.err;
    // What it was waiting for, and who held it, on the summary line: the
    // holder of an open-file-description lock, found in /proc (a fork of
    // this test, with its command name).
    std::string command = readFile("/proc/self/comm");
    if (!command.empty()) command.pop_back();
    const std::string kept = std::string("\nzarn: ended by SIG") + sigabbrev_np(signal) +
                             " while waiting for USERS.SUP record 2, locked by process " +
                             std::to_string(holderPid) + " (" + command + ")" +
                             "; the previous queue list in " + realPath(node) +
                             "/QUEUE.LST was kept\n";
    ASSERT_GE(result.err.size(), kept.size());
    EXPECT_EQ(result.err.substr(result.err.size() - kept.size()), kept) << result.err;
  }
}

// The open of MCONF.DAT for the writing pass raises SIGTERM: the scan's
// count is on the console, and the line end after it is still held back.
int mconfOpens = 0;
int openRaisingAtTheWritingPass(const char* path, int flags, mode_t mode) {
  const std::string name = path;
  if (name.size() >= 9 && name.compare(name.size() - 9, 9, "MCONF.DAT") == 0 && ++mconfOpens == 2) {
    ::raise(SIGTERM);
  }
  return defaultSystemCalls().open(path, flags, mode);
}

// Every "zarn:" line, the summary's above all, starts a line of its own,
// also when a signal ends the run right after a line's text has gone out
// and before its line end has (before: "Scanning User 5zarn: ended by
// SIGTERM").
TEST(QueueListRun, TheSummaryOfASignalStartsALineOfItsOwn) {
  TempDir dir;
  std::string node = Board(dir.path()).putLayout(smallBoard());
  RunResult result;
  {
    ScopedSystemCalls restore;
    mconfOpens = 0;
    systemCalls().open = openRaisingAtTheWritingPass;
    result = runZarn({"zarn", "NONE.CFG"}, node);
  }
  EXPECT_EQ(result.signal, SIGTERM);
  EXPECT_NE(result.err.find("\nScanning User 5\nzarn: ended by SIGTERM; no queue list was "
                            "written\n"),
            std::string::npos)
      << result.err;
  for (std::size_t at = 0; (at = result.err.find("zarn:", at)) != std::string::npos; ++at) {
    EXPECT_TRUE(at == 0 || result.err[at - 1] == '\n') << result.err;
  }
}

// A run has one summary line, and the exit code it tells: an ending signal
// that comes once the last lines are on their way (here, from an exit
// handler of the process's own, after the run's) is held back and lost with
// the process. Before, a SIGTERM just after "queue list written" wrote a
// second summary and ended the run with 143.
TEST(QueueListRun, ASignalAfterTheLastLineLeavesOneSummaryAndItsExitCode) {
  const struct {
    const char* ending;
    const char* config;
    bool withoutIndex;  // USERS.IDX removed: the data set's fatal end
    int exitCode;
  } cases[] = {
      {"written", "NONE.CFG", false, 0},
      {"aborted: a configuration that cannot be read", "CFGDIR", false, 1},
      {"fatal: an index that is not there", "NONE.CFG", true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ending);
    TempDir dir;
    std::string node = Board(dir.path()).putLayout(smallBoard());
    ASSERT_EQ(::mkdir((node + "/CFGDIR").c_str(), 0755), 0);
    if (c.withoutIndex) ::unlink(dir.file("BBS/MWORK/USERS.IDX").c_str());
    const RunResult result = runZarn({"zarn", c.config}, node, {}, {},
                                     [] { return std::atexit([] { ::raise(SIGTERM); }) == 0; });
    EXPECT_EQ(result.signal, 0) << result.err;
    EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
    std::size_t summaries = 0;
    for (std::size_t at = 0; (at = result.err.find("zarn: ", at)) != std::string::npos; ++at) {
      const std::string line = result.err.substr(at, result.err.find('\n', at) - at);
      if (line.rfind("zarn: queue list written", 0) == 0 || line.rfind("zarn: failed", 0) == 0 ||
          line.rfind("zarn: ended by", 0) == 0) {
        ++summaries;
      }
    }
    EXPECT_EQ(summaries, 1u) << result.err;
  }
}

// The signal that the open of the temporary report raises, just after the
// file is created and before the run could register it.
int signalAtCreate = 0;
int openRaisingAtCreate(const char* path, int flags, mode_t mode) {
  const int fd = defaultSystemCalls().open(path, flags, mode);
  const std::string name = path;
  if (fd >= 0 && name.size() > 4 && name.compare(name.size() - 4, 4, ".new") == 0) {
    ::raise(signalAtCreate);
  }
  return fd;
}

TEST(QueueListRun, SignalBetweenTheTemporaryReportsCreateAndItsRegistrationRemovesIt) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    TempDir dir;
    std::string node = Board(dir.path()).putLayout(smallBoard());
    writeFile(node + "/QUEUE.LST", "the previous list\r\n");
    RunResult result;
    {
      ScopedSystemCalls restore;
      signalAtCreate = signal;
      systemCalls().open = openRaisingAtCreate;
      result = runZarn({"zarn", "NONE.CFG"}, node);
    }
    EXPECT_EQ(result.signal, signal);
    EXPECT_EQ(readFile(node + "/QUEUE.LST"), "the previous list\r\n");
    EXPECT_EQ(entriesOf(node), (std::set<std::string>{"QUEUE.LST", "SYSDAT2.DAT"}));
  }
}

// What runs that died left in the report's directory goes: a temporary
// file of any target, named exactly as the run's own are, whose process is
// gone. A live run's, a near miss of the pattern, a directory or a link of
// the pattern, and any other file stay.
TEST(QueueListRun, StaleTemporaryReportsOfRunsThatAreGoneAreRemovedAndNothingElse) {
  TempDir dir;
  std::string node = Board(dir.path()).putLayout(smallBoard());
  // A process that has ended, and one that is alive.
  std::fflush(nullptr);
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  Holder alive([] {});
  const std::string g = std::to_string(gone), a = std::to_string(alive.pid());
  // Every target's: one of the report as it is named, one of the name it
  // had before, one of a name that was refused (a board file's).
  const std::set<std::string> stale = {".QUEUE.LST." + g + "-0.new", ".QUEUE.LST." + g + "-17.new",
                                       ".queue.lst." + g + "-0.new", ".OTHER.LST." + g + "-0.new",
                                       ".DOORS.TMP." + g + "-3.new", ".A-B.C." + g + "-0.new"};
  const std::set<std::string> kept = {
      ".QUEUE.LST." + a + "-0.new",    // its run is still writing
      ".OTHER.LST." + a + "-0.new",    // a run beside it, of another report
      ".QUEUE.LST.1-0.new",            // init: alive (or not ours to signal)
      ".QUEUE.LST." + g + "-0.new.x",  // not the pattern, each one
      ".QUEUE.LST." + g + "-0.NEW",
      "QUEUE.LST." + g + "-0.new",
      ".." + g + "-0.new",
      "." + g + "-0.new",
      ".QUEUE.LST.0" + g + "-0.new",
      ".QUEUE.LST." + g + "-00.new",
      ".QUEUE.LST." + g + "-100.new",
      ".QUEUE.LST." + g + ".new",
      ".QUEUE.LST." + g + "-0-1.new",
      ".QUEUE.LST.-" + g + "-0.new",
      ".QUEUE.LST." + g + "-1.new",  // a directory
      ".QUEUE.LST." + g + "-2.new",  // a symbolic link
      "target",
  };
  for (const std::string& name : stale) writeFile(node + "/" + name, "left by a killed run");
  for (const std::string& name : kept) {
    if (name == ".QUEUE.LST." + g + "-1.new") {
      ASSERT_EQ(::mkdir((node + "/" + name).c_str(), 0777), 0);
    } else if (name == ".QUEUE.LST." + g + "-2.new") {
      ASSERT_EQ(::symlink("target", (node + "/" + name).c_str()), 0);
    } else {
      writeFile(node + "/" + name, "not a stale report");
    }
  }
  auto result = runZarnHere({"zarn", "NONE.CFG"}, node);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_TRUE(
      sameBytes(readFile(node + "/QUEUE.LST"), expectedReport(dir.file("BBS"), true, Codes{})));
  std::set<std::string> expected = kept;
  expected.insert({"QUEUE.LST", "SYSDAT2.DAT"});
  EXPECT_EQ(entriesOf(node), expected);
  EXPECT_EQ(readFile(node + "/target"), "not a stale report");
}

// A run whose process this one cannot see (one in another PID namespace, a
// container sharing the node directory, or one on another host over a
// network file system) has a name whose pid names no process here, or
// another process. Its temporary report is still its own while it holds the
// file's mark, and stays; without the mark the name's pid decides.
TEST(QueueListRun, TemporaryReportOfARunAliveElsewhereIsKeptByItsMark) {
  TempDir dir;
  std::string node = Board(dir.path()).putLayout(smallBoard());
  std::fflush(nullptr);
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::string marked = ".QUEUE.LST." + std::to_string(gone) + "-0.new";
  const std::string unmarked = ".QUEUE.LST." + std::to_string(gone) + "-1.new";
  writeFile(node + "/" + marked, "being written elsewhere");
  writeFile(node + "/" + unmarked, "left by a killed run");
  for (LockKind kind : {LockKind::ofd, LockKind::classic}) {
    SCOPED_TRACE(lockKindName(kind));
    auto holder = holdRegion(node + "/" + marked, 0, 1, kind);
    auto result = runZarnHere({"zarn", "NONE.CFG"}, node);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(readFile(node + "/" + marked), "being written elsewhere");
    EXPECT_EQ(entriesOf(node), (std::set<std::string>{marked, "QUEUE.LST", "SYSDAT2.DAT"}));
  }
}

TEST(QueueListRun, ControlBytesOfASettingReachTheConsoleOnlyAsVisibleCharacters) {
  // Line 2 would retitle a terminal and clear it; line 1 goes to the report.
  const std::string hostile = "Q\x1b]0;pwned\x07\x1b[2J.LST";
  const std::string missing = "gone\x1b[2J/Q.LST";  // its directory does not exist
  struct Case {
    const char* what;
    std::string name;
    bool terminal;
    std::string shown;
  };
  const Case cases[] = {
      {"created, on a terminal", hostile, true,
       "Q\u2190]0;pwned\u2022\u2190[2J.LST created, ZARN will write the list into it."},
      {"created, plain", hostile, false, "Q?]0;pwned??[2J.LST created, ZARN will write the list"},
      {"cannot be opened, on a terminal", missing, true, "Unable to open gone\u2190[2J/Q.LST"},
      {"cannot be opened, plain", missing, false, "Unable to open gone?[2J/Q.LST\nAborting"},
      {"upper half, on a terminal",
       "Q\x9b"
       "31m\x84.LST",
       true,
       "Q\u00a2"
       "31m\u00e4.LST created"},
      {"upper half, plain",
       "Q\x9b"
       "31m\x84.LST",
       false, "Q?31m?.LST created"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string node = Board(dir.path()).putLayout(smallBoard());
    writeFile(node + "/ZARN.CFG", "Red \x1b[31mtitle\r\n" + c.name + "\r\n");
    std::string console;
    if (c.terminal) {
      console = runOnTerminal({"zarn", "ZARN.CFG"}, node).output;
    } else {
      console = runZarnHere({"zarn", "ZARN.CFG"}, node).err;
    }
    EXPECT_NE(console.find(c.shown), std::string::npos) << ::testing::PrintToString(console);
    // No byte of the setting went out as a control code.
    for (const char* control : {"\x1b]", "\x07", "\x1b[2J.", "\x1b[2J/", "\x9b"}) {
      EXPECT_EQ(console.find(control), std::string::npos) << ::testing::PrintToString(control);
    }
    if (c.name == hostile) {
      // The report is named, and keeps its title, byte for byte.
      EXPECT_NE(readFile(node + "/" + c.name).find("Red \x1b[31mtitle\r\n"), std::string::npos);
    }
  }
}

TEST(QueueListRun, SignalIgnoredByTheCallerStaysIgnored) {
  TempDir dir;
  std::string node = Board(dir.path()).putLayout(smallBoard());
  ::signal(SIGHUP, SIG_IGN);  // inherited by the child, as under nohup
  auto result = runZarn({"zarn"}, node, [](int) { ::raise(SIGHUP); });
  ::signal(SIGHUP, SIG_DFL);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_TRUE(
      sameBytes(readFile(node + "/QUEUE.LST"), expectedReport(dir.file("BBS"), false, Codes{})));
}

TEST(QueueListRun, ReplacedReportKeepsItsPermissions) {
  TempDir dir;
  std::string node = Board(dir.path()).putLayout(smallBoard());
  writeFile(node + "/QUEUE.LST", "old\r\n");
  ::chmod((node + "/QUEUE.LST").c_str(), 0664);
  ASSERT_EQ(runZarnHere({"zarn", "NONE.CFG"}, node).exitCode, 0);
  struct stat status {};
  ::stat((node + "/QUEUE.LST").c_str(), &status);
  EXPECT_EQ(status.st_mode & 07777, 0664u);
}

TEST(QueueListRun, GarbageConfigurationNeverBreaksTheReport) {
  TempDir dir;
  std::string node = Board(dir.path()).putLayout(smallBoard());
  std::string garbage;
  for (int i = 0; i < 5000; ++i) garbage.push_back(static_cast<char>((i * 37 + 11) % 256));
  // No line end before the Ctrl-Z at byte 26 + k: line 1 only.
  writeFile(node + "/ZARN.CFG", std::string(100000, 'A') + "\n" + garbage);
  auto result = runZarnHere({"zarn", "ZARN.CFG"}, node);
  // Whatever line 2 became, the run ends with a defined code and either a
  // whole report or none at all.
  EXPECT_TRUE(result.exitCode == 0 || result.exitCode == 1);
  for (const std::string& name : entriesOf(node)) EXPECT_NE(name[0], '.') << name;
}

}  // namespace
}  // namespace zarn::test

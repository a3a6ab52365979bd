// Fatal conditions as real process exits: the message on standard output
// with no line end, exit code 1, and releaseDataSet run at exit once a load
// has completed (and not before). Every case runs in a child process; this
// process never loads a data set itself, so each child starts with no exit
// handler of the data set registered.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "bbsdata_board.h"

namespace zarn::test {
namespace {

PauseCounter* childPauses = nullptr;

// Registered in the child before anything is loaded, so it runs after a
// registered releaseDataSet. The release is what empties homePath.
void reportAtExit() {
  std::printf("[%s, %d pauses]", dataSet.homePath.empty() ? "released" : "not released",
              childPauses ? childPauses->count() : -1);
  std::fflush(stdout);
}

struct Outcome {
  int exitCode;
  std::string output;
};

// Runs `body` in a child whose current directory is the board's root, with
// homePath "BBS", counted pauses and reportAtExit registered.
Outcome runOnBoard(const Board& board, const std::function<void()>& body) {
  Outcome outcome;
  outcome.exitCode = runInChildCapturingStdout(
      [&] {
        if (::chdir(board.root().c_str()) != 0) ::_exit(99);
        static PauseCounter pauses;
        childPauses = &pauses;
        std::atexit(reportAtExit);
        dataSet.homePath = "BBS";
        body();
        std::printf("(returned)");
        std::exit(0);
      },
      &outcome.output);
  return outcome;
}

void putLoadableBoard(const Board& board, int conferences, int fileAreas, int users,
                      std::uint16_t aliases) {
  board.putHome("SYSDAT1.DAT", sysDat1Bytes(aliases));
  board.putWork("MCONF.DAT", patternRecords(conferences, 256));
  board.putWork("FAREA.DAT", patternRecords(fileAreas, 1280));
  board.putWork("USERS.DAT", patternRecords(users, 256));
  std::string index;
  for (int u = 1; u <= users; ++u) index += indexBytes({{static_cast<std::uint32_t>(u), 1}});
  board.putWork("USERS.IDX", index);
  if (aliases) board.putWork("ALIAS.IDX", index);
  board.putWork("USERS.SUP", patternRecords(users, conferences * 10u + fileAreas * 2u));
}

TEST(FatalExit, EndsTheProcessWithTheMessageAndCode1) {
  struct Case {
    const char* what;
    std::function<void(const Board&)> setUp;
    std::function<void()> body;
    const char* output;
    std::function<void(const Board&)> check;
  };
  const auto nothing = [](const Board&) {};
  const Case cases[] = {
      {"missing SYSDAT1.DAT: at once, before anything else is opened",
       [](const Board& b) { b.putWork("USERS.DAT", patternRecords(1, 256)); }, loadDataSet,
       "Unable to open: SYSDAT1.DAT[not released, 0 pauses]",
       [](const Board& b) {
         EXPECT_FALSE(fileExists(b.homeFile("SYSDAT1.DAT")));
         EXPECT_FALSE(fileExists(b.workFile("MCONF.DAT")));
       }},
      {"USERS.IDX shorter than USERS.DAT",
       [](const Board& b) {
         putLoadableBoard(b, 2, 1, 3, 0);
         b.putWork("USERS.IDX", indexBytes({{1, 1}, {2, 2}}));
       },
       loadDataSet, "Disk read error: USERS.IDX[not released, 0 pauses]", nothing},
      {"missing USERS.IDX while USERS.DAT holds records",
       [](const Board& b) {
         putLoadableBoard(b, 2, 1, 3, 0);
         ::unlink(b.workFile("USERS.IDX").c_str());
       },
       loadDataSet, "Disk read error: USERS.IDX[not released, 0 pauses]",
       [](const Board& b) { EXPECT_EQ(b.work("USERS.IDX"), ""); }},
      {"ALIAS.IDX shorter than USERS.DAT",
       [](const Board& b) {
         putLoadableBoard(b, 2, 1, 3, 1);
         b.putWork("ALIAS.IDX", "short");
       },
       loadDataSet, "Disk read error: ALIAS.IDX[not released, 0 pauses]", nothing},
      {"more than 32767 users",
       [](const Board& b) {
         putLoadableBoard(b, 1, 1, 0, 0);
         b.sparseWork("USERS.DAT", 32768 * 256);
       },
       loadDataSet, "Too many records: USERS.DAT[not released, 0 pauses]", nothing},
      {"USERS.SUP shorter than USERS.DAT, after the load",
       [](const Board& b) {
         putLoadableBoard(b, 3, 2, 3, 0);
         b.putWork("USERS.SUP", patternRecords(2, 34));
       },
       [] {
         loadDataSet();
         for (std::int32_t n = 1; n <= dataSet.userCount; ++n) readUserSup(n);
       },
       "Disk read error: USERS.SUP[released, 9 pauses]", nothing},
      {"missing SYSDAT2.DAT, after the load",
       [](const Board& b) { putLoadableBoard(b, 1, 1, 1, 0); },
       [] {
         loadDataSet();
         readSysDat2();
       },
       "Unable to open: SYSDAT2.DAT[released, 0 pauses]", nothing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Board board;
    c.setUp(board);
    const Outcome outcome = runOnBoard(board, c.body);
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_EQ(outcome.output, c.output);
    c.check(board);
  }
}

TEST(FatalExit, NormalExitAfterALoadRunsTheRelease) {
  Board board;
  putLoadableBoard(board, 2, 2, 2, 1);
  const Outcome outcome = runOnBoard(board, [] { loadDataSet(); });
  EXPECT_EQ(outcome.exitCode, 0);
  EXPECT_EQ(outcome.output, "(returned)[released, 0 pauses]");
}

// fstat fails on the descriptors of one file once they hold a lock (the
// open's sharing marks), so that the open itself passes and the length
// check after it meets the fault: `faults` times, or for ever when -1.
struct LengthFault {
  std::string name;  // "/MWORK/MCONF.DAT"
  int error = EIO;
  int faults = -1;
  std::map<int, bool> descriptors;  // of the file: whether a lock was seen
};
LengthFault* lengthFault = nullptr;

bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

int trackingOpen(const char* path, int flags, mode_t mode) {
  const int fd = defaultSystemCalls().open(path, flags, mode);
  if (fd >= 0 && endsWith(path, lengthFault->name)) lengthFault->descriptors[fd] = false;
  return fd;
}
int trackingClose(int fd) {
  lengthFault->descriptors.erase(fd);
  return defaultSystemCalls().close(fd);
}
int trackingLock(int fd, int command, struct flock* lock) {
  auto it = lengthFault->descriptors.find(fd);
  if (it != lengthFault->descriptors.end()) it->second = true;
  return defaultSystemCalls().fcntlLock(fd, command, lock);
}
int failingFstat(int fd, struct stat* status) {
  auto it = lengthFault->descriptors.find(fd);
  if (it != lengthFault->descriptors.end() && it->second && lengthFault->faults != 0) {
    if (lengthFault->faults > 0) --lengthFault->faults;
    errno = lengthFault->error;
    return -1;
  }
  return defaultSystemCalls().fstat(fd, status);
}

TEST(FatalExit, ALengthThatCannotBeReadIsAFailedReadNeverACountOf0) {
  const char* names[] = {"MCONF.DAT", "FAREA.DAT", "USERS.DAT"};
  const int errors[] = {EIO, ENOENT, EACCES};
  for (const char* name : names) {
    for (int error : errors) {
      for (int faults : {-1, 1}) {
        SCOPED_TRACE(std::string(name) + ", " + std::strerror(error) +
                     (faults < 0 ? ", every time" : ", once"));
        Board board;
        putLoadableBoard(board, 3, 2, 4, 0);
        const Outcome outcome = runOnBoard(board, [&] {
          static LengthFault fault;
          fault = LengthFault{std::string("/MWORK/") + name, error, faults, {}};
          lengthFault = &fault;
          systemCalls().open = trackingOpen;
          systemCalls().close = trackingClose;
          systemCalls().fcntlLock = trackingLock;
          systemCalls().fstat = failingFstat;
          loadDataSet();
          std::printf("%d %d %d", dataSet.conferenceCount, dataSet.fileAreaCount,
                      dataSet.userCount);
        });
        if (faults < 0) {
          // Every attempt of the rule, the pause before each but the first.
          EXPECT_EQ(outcome.exitCode, 1);
          EXPECT_EQ(outcome.output,
                    std::string("Disk read error: ") + name + "[not released, 9 pauses]");
        } else {
          // The second attempt, on a fresh open, reads the length.
          EXPECT_EQ(outcome.exitCode, 0);
          EXPECT_EQ(outcome.output, "3 2 4(returned)[released, 1 pauses]");
        }
      }
    }
  }
}

TEST(DefaultFatal, FormatsByPrintfRulesAndWritesTheTextOnce) {
  std::string output;
  int code = runInChildCapturingStdout([] { defaultFatal("%s=%d%% of %s", "queued", 7, "100%s"); },
                                       &output);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(output, "queued=7% of 100%s");
}

TEST(DefaultFatal, CutsAMessageToTheBufferAndStillExitsWith1) {
  const std::string huge(5000, 'x');
  std::string output;
  int code = runInChildCapturingStdout([&] { defaultFatal("%s<end>", huge.c_str()); }, &output);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(output, std::string(1023, 'x'));
}

void returningHandler(const char*, ...) { std::printf("handler returned"); }

TEST(FatalHandler, AHandlerThatReturnsAbortsInsteadOfGoingOn) {
  Board board;  // no SYSDAT1.DAT
  std::string output;
  int code = runInChildCapturingStdout(
      [&] {
        if (::chdir(board.root().c_str()) != 0) ::_exit(99);
        fatalHandler = returningHandler;
        dataSet.homePath = "BBS";
        loadDataSet();
        std::printf("; the load went on");
      },
      &output);
  EXPECT_EQ(code, 128 + SIGABRT);
  EXPECT_EQ(output.find("went on"), std::string::npos);
  EXPECT_FALSE(fileExists(board.workFile("MCONF.DAT")));
}

}  // namespace
}  // namespace zarn::test

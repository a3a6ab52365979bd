// Fatal conditions as real process exits: the message on standard output
// with no line end, exit code 1, and releaseDataSet run at exit once a load
// has completed (and not before). Every case runs in a child process; this
// process never loads a data set itself, so each child starts with no exit
// handler of the data set registered.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "board.h"
#include "lock_spy.h"
#include "syscalls_internal.h"
#include "zarn/lookup.h"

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

// A board at the limits, 32767 users and 13108 conferences (sparse files,
// nothing written): USERS.SUP is over 4 GiB, and its record 32766 spans the
// sharing marks at 0x100000000 and 0x100000100.
constexpr std::int32_t kRecordAcross4GiB = 32766;
void putBoardOver4GiB(const Board& board) {
  board.putHome("SYSDAT1.DAT", sysDat1Bytes(0));
  board.sparseWork("MCONF.DAT", 13108 * 256);
  board.putWork("FAREA.DAT", patternRecords(1, 1280));
  board.sparseWork("USERS.DAT", 32767 * 256);
  board.sparseWork("USERS.IDX", 32767 * 6);
  const off_t record = 13108 * 10 + 2;
  ASSERT_LT((kRecordAcross4GiB - 1) * record, kDenyWriteSentinel);
  ASSERT_GT(kRecordAcross4GiB * record, kWriterSentinel);
  board.sparseWork("USERS.SUP", 32767 * record);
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
       [](const Board& b) { EXPECT_EQ(b.readWork("USERS.IDX"), ""); }},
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
       // No attempt can read a record beyond the end: the end comes at once.
       "Disk read error: USERS.SUP[released, 0 pauses]", nothing},
      {"a USERS.SUP record that reaches the sharing marks at 4 GiB", putBoardOver4GiB,
       [] {
         loadDataSet();
         readUserSup(kRecordAcross4GiB);
       },
       "Disk read error: USERS.SUP[released, 9 pauses]", nothing},
      {"a USERS.SUP window that reaches the sharing marks at 4 GiB", putBoardOver4GiB,
       [] {
         loadDataSet();
         std::vector<std::uint8_t> window(2 * static_cast<std::size_t>(dataSet.userSupRecordSize));
         readUserSupWindow(kRecordAcross4GiB - 1, 2, window.data());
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

// A board file that can never be used: one that is not a regular file, a
// dangling link in its place, or a file system that refuses the locks. The
// run ends at once (no minute of retries, no 10 attempts) with the file's
// own message on standard output and a line on standard error that names
// the file and the reason; no file is made anywhere.
TEST(FatalExit, ABoardFileThatCanNeverBeUsedEndsAtOnceNamingTheFileAndTheReason) {
  struct Case {
    const char* what;
    std::function<void(const Board&)> setUp;
    std::function<void()> body;
    const char* output;
    const char* reason;  // on standard error, after the file's host path
  };
  // The file system of the file `name` refuses the lock requests and the
  // lock queries, on the sharing marks or not, on the records or not. In
  // the child, which ends without unwinding: the spy stays.
  const auto refuse = [](const char* name, bool marks, int error, bool records = true) {
    return [=] {
      static LockSpy& spy = *new LockSpy;
      spy.refuse(
          {.error = error, .file = name, .records = records, .marks = marks, .queries = true});
    };
  };
  const Case cases[] = {
      {"USERS.DAT is a FIFO",
       [](const Board& b) {
         putLoadableBoard(b, 2, 1, 3, 0);
         ::unlink(b.workFile("USERS.DAT").c_str());
         ASSERT_EQ(::mkfifo(b.workFile("USERS.DAT").c_str(), 0600), 0);
       },
       loadDataSet, "Unable to open: USERS.DAT[not released, 0 pauses]",
       "BBS/MWORK/USERS.DAT: not a regular file (a FIFO)"},
      {"MCONF.DAT is a directory",
       [](const Board& b) {
         putLoadableBoard(b, 2, 1, 3, 0);
         ::unlink(b.workFile("MCONF.DAT").c_str());
         ASSERT_EQ(::mkdir(b.workFile("MCONF.DAT").c_str(), 0700), 0);
       },
       loadDataSet, "Unable to open: MCONF.DAT[not released, 0 pauses]",
       "BBS/MWORK/MCONF.DAT: not a regular file (a directory)"},
      {"SYSDAT1.DAT is /dev/null by a link",
       [](const Board& b) {
         putLoadableBoard(b, 2, 1, 3, 0);
         ::unlink(b.homeFile("SYSDAT1.DAT").c_str());
         ASSERT_EQ(::symlink("/dev/null", b.homeFile("SYSDAT1.DAT").c_str()), 0);
       },
       loadDataSet, "Unable to open: SYSDAT1.DAT[not released, 0 pauses]",
       "BBS/SYSDAT1.DAT: not a regular file (a device)"},
      {"USERS.SUP is a dangling link",
       [](const Board& b) {
         putLoadableBoard(b, 2, 1, 3, 0);
         ::unlink(b.workFile("USERS.SUP").c_str());
         ASSERT_EQ(
             ::symlink((b.root() + "/ELSEWHERE.SUP").c_str(), b.workFile("USERS.SUP").c_str()), 0);
       },
       loadDataSet, "Unable to open: USERS.SUP[not released, 0 pauses]",
       "BBS/MWORK/USERS.SUP: a symbolic link to a missing file"},
      {"USERS.DAT's file system refuses locks (ENOLCK)",
       [](const Board& b) { putLoadableBoard(b, 2, 1, 3, 0); },
       [=] {
         refuse("USERS.DAT", true, ENOLCK)();
         loadDataSet();
       },
       "Unable to open: USERS.DAT[not released, 0 pauses]",
       "BBS/MWORK/USERS.DAT: its file system refuses byte-range locks (the kernel answered "
       "ENOLCK: No locks available), and"},
      {"USERS.DAT's file system refuses only the sharing marks above 4 GiB (EINVAL)",
       [](const Board& b) { putLoadableBoard(b, 2, 1, 3, 0); },
       [=] {
         refuse("USERS.DAT", true, EINVAL, false)();
         loadDataSet();
       },
       "Unable to open: USERS.DAT[not released, 0 pauses]",
       "BBS/MWORK/USERS.DAT: its file system takes record locks but refuses the sharing marks "
       "above 4 GiB (the kernel answered EINVAL: Invalid argument), and"},
      {"SYSDAT1.DAT's file system refuses locks (EINVAL)",
       [](const Board& b) { putLoadableBoard(b, 2, 1, 3, 0); },
       [=] {
         refuse("SYSDAT1.DAT", true, EINVAL)();
         loadDataSet();
       },
       "Unable to open: SYSDAT1.DAT[not released, 0 pauses]",
       "BBS/SYSDAT1.DAT: its file system refuses byte-range locks (the kernel answered EINVAL: "
       "Invalid argument)"},
      {"USERS.SUP refuses record locks only (EOPNOTSUPP)",
       [](const Board& b) { putLoadableBoard(b, 2, 1, 3, 0); },
       [=] {
         loadDataSet();
         refuse("USERS.SUP", false, EOPNOTSUPP)();
         readUserSup(1);
       },
       "Disk read error: USERS.SUP[released, 0 pauses]",
       "BBS/MWORK/USERS.SUP: its file system refuses byte-range locks (the kernel answered "
       "EOPNOTSUPP: Operation not supported)"},
      {"USERS.SUP refuses a counter update's lock",
       [](const Board& b) { putLoadableBoard(b, 2, 1, 3, 0); },
       [=] {
         loadDataSet();
         refuse("USERS.SUP", false, ENOLCK)();
         adjustConferenceCounter(1, 1, 1);
       },
       "Disk read error: USERS.SUP[released, 0 pauses]",
       "BBS/MWORK/USERS.SUP: its file system refuses byte-range locks"},
      {"USERS.SUP refuses the window's lock",
       [](const Board& b) { putLoadableBoard(b, 2, 1, 3, 0); },
       [=] {
         loadDataSet();
         refuse("USERS.SUP", false, ENOLCK)();
         std::uint8_t window[3 * 24];
         readUserSupWindow(1, 3, window);
       },
       "Disk read error: USERS.SUP[released, 0 pauses]",
       "BBS/MWORK/USERS.SUP: its file system refuses byte-range locks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Board board;
    c.setUp(board);
    const std::set<std::string> before = entriesOf(board.root());
    const std::string errors = board.root() + "/stderr.txt";
    const Outcome outcome = runOnBoard(board, [&] {
      const int fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) ::_exit(98);
      ::close(fd);
      ::alarm(20);  // a hang ends the child, not the suite
      c.body();
    });
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_EQ(outcome.output, c.output);
    const std::string said = readFile(errors);
    EXPECT_NE(said.find(c.reason), std::string::npos) << said;
    EXPECT_EQ(said.back(), '\n');
    ::unlink(errors.c_str());
    EXPECT_EQ(entriesOf(board.root()), before);
    EXPECT_FALSE(fileExists(board.root() + "/ELSEWHERE.SUP"));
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
void noteLock(int fd, int, struct flock&, int) {
  auto it = lengthFault->descriptors.find(fd);
  if (it != lengthFault->descriptors.end()) it->second = true;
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
          static LockSpy& spy = *new LockSpy;  // the child ends without unwinding
          spy.afterEach(noteLock);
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

void sayReturned(const char*) { std::printf("handler returned"); }

TEST(FatalHandler, AHandlerThatReturnsAbortsInsteadOfGoingOn) {
  Board board;  // no SYSDAT1.DAT
  std::string output;
  int code = runInChildCapturingStdout(
      [&] {
        if (::chdir(board.root().c_str()) != 0) ::_exit(99);
        fatalHandler = formattingFatal<sayReturned>;
        dataSet.homePath = "BBS";
        loadDataSet();
        std::printf("; the load went on");
      },
      &output);
  EXPECT_EQ(code, 128 + SIGABRT);
  EXPECT_EQ(output.find("went on"), std::string::npos);
  EXPECT_FALSE(fileExists(board.workFile("MCONF.DAT")));
}

// --- The failure record ------------------------------------------------------

// A failure record and the message it came with, as one line to compare.
std::string describe(const std::string& message, const Failure& f) {
  return message + " | kind " + std::to_string(static_cast<int>(f.kind)) + ", file " +
         std::to_string(static_cast<int>(f.file)) + " " + f.fileName + " (" + f.name + ") at " +
         f.boardPath + " = " + (f.hostPath.empty() ? "(none)" : f.hostPath) + ", error " +
         (f.error == 0 ? "0" : std::to_string(f.error)) + ", cause " +
         std::to_string(static_cast<int>(f.cause)) + (f.reason.empty() ? "" : ": " + f.reason);
}

Failure record(FailureKind kind, DataFile file, const char* fileName, const char* boardPath,
               const char* hostPath, int error, FailureCause cause = FailureCause::none,
               const char* reason = "", const char* name = nullptr) {
  Failure f;
  f.kind = kind;
  f.file = file;
  f.fileName = fileName;
  f.name = name ? name : fileName;
  f.boardPath = boardPath;
  f.hostPath = hostPath;
  f.error = error;
  f.cause = cause;
  f.reason = reason;
  return f;
}

// Every fatal end leaves the record it was formed from: what failed, on
// which file, where on the board and on the host, with the last try's
// errno. The message is the board's own, formed from the same record.
TEST(FailureRecord, TellsWhatFailedWhereAndWhy) {
  struct Case {
    const char* what;
    std::function<void(const Board&)> setUp;
    std::function<void()> body;
    std::string message;
    Failure failure;
    const char* atExit;  // reportAtExit's line
  };
  const auto loadable = [](const Board& b) { putLoadableBoard(b, 2, 1, 3, 0); };
  const Case cases[] = {
      {"no SYSDAT2.DAT in the current directory", loadable, readSysDat2,
       "Unable to open: SYSDAT2.DAT",
       record(FailureKind::open, DataFile::sysDat2, "SYSDAT2.DAT", "SYSDAT2.DAT", "SYSDAT2.DAT",
              ENOENT),
       "[not released, 0 pauses]"},
      {"a home directory that does not exist", loadable,
       [] {
         dataSet.homePath = "NOWHERE";
         loadDataSet();
       },
       "Unable to open: SYSDAT1.DAT",
       record(FailureKind::open, DataFile::sysDat1, "SYSDAT1.DAT", "NOWHERE\\SYSDAT1.DAT", "",
              ENOENT),
       "[not released, 0 pauses]"},
      {"a message file that is a directory: the message names its kind",
       [](const Board& b) {
         putLoadableBoard(b, 2, 1, 3, 0);
         ASSERT_EQ(::mkdir(b.workFile("M0007.PTR").c_str(), 0700), 0);
       },
       [] {
         loadDataSet();
         openMessagePointers(7);
       },
       "Unable to open: Conference PTR file",
       record(FailureKind::open, DataFile::messagePointers, "M0007.PTR", "BBS\\MWORK\\M0007.PTR",
              "BBS/MWORK/M0007.PTR", EISDIR, FailureCause::notRegularFile,
              "BBS/MWORK/M0007.PTR: not a regular file (a directory)", "Conference PTR file"),
       "[released, 0 pauses]"},
      {"USERS.IDX shorter than USERS.DAT",
       [](const Board& b) {
         putLoadableBoard(b, 2, 1, 3, 0);
         b.putWork("USERS.IDX", indexBytes({{1, 1}}));
       },
       loadDataSet, "Disk read error: USERS.IDX",
       record(FailureKind::read, DataFile::userIndex, "USERS.IDX", "BBS\\MWORK\\USERS.IDX",
              "BBS/MWORK/USERS.IDX", 0),
       "[not released, 0 pauses]"},
      {"a record beyond the end of the file, at once", loadable,
       [] {
         loadDataSet();
         readUsers(9);
       },
       "Disk read error: USERS.DAT",
       record(FailureKind::read, DataFile::users, "USERS.DAT", "BBS\\MWORK\\USERS.DAT",
              "BBS/MWORK/USERS.DAT", kPastEndOfFile, FailureCause::beyondEnd,
              "BBS/MWORK/USERS.DAT: record 9 lies beyond the end of the file, which holds 3 "
              "records of 256 bytes"),
       "[released, 0 pauses]"},
      {"a write asked of a read-only data set", loadable,
       [] {
         LoadOptions options;
         options.access = Access::readOnly;
         loadDataSetWith(options);
         writeUserSup(1);
       },
       "Disk write error: USERS.SUP",
       record(FailureKind::write, DataFile::userSup, "USERS.SUP", "BBS\\MWORK\\USERS.SUP",
              "BBS/MWORK/USERS.SUP", 0, FailureCause::readOnly,
              "USERS.SUP: not written: the data set was loaded for reading only"),
       "[released, 0 pauses]"},
      {"more conferences than the counts hold",
       [](const Board& b) {
         putLoadableBoard(b, 2, 1, 3, 0);
         b.sparseWork("MCONF.DAT", (kMaxRecords + 1) * 256);
       },
       loadDataSet, "Too many records: MCONF.DAT",
       record(FailureKind::tooManyRecords, DataFile::conferences, "MCONF.DAT",
              "BBS\\MWORK\\MCONF.DAT", "BBS/MWORK/MCONF.DAT", 0),
       "[not released, 0 pauses]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Board board;
    c.setUp(board);
    const Outcome outcome = runOnBoard(board, [&] {
      fatalHandler = throwingFatal;
      try {
        c.body();
      } catch (const FatalError& end) {
        std::printf("%s", describe(end.what(), lastFailure()).c_str());
        // The reason goes with its end; the record stays.
        std::printf("%s", fatalReason().empty() ? "" : " (reason after the end)");
        std::exit(0);
      }
    });
    EXPECT_EQ(outcome.output, describe(c.message, c.failure) + c.atExit);
  }
}

// A lock another process holds for the whole bound: the record keeps the
// errno of the last attempt's lock, the one the message does not tell.
TEST(FailureRecord, KeepsTheErrnoOfALockHeldForTheWholeBound) {
  Board board;
  putLoadableBoard(board, 2, 1, 3, 0);
  const auto node = holdRegion(board.workFile("USERS.DAT"), 256, 256, LockKind::ofd);
  const Outcome outcome = runOnBoard(board, [] {
    fatalHandler = throwingFatal;
    loadDataSet();
    try {
      readUsers(2);
    } catch (const FatalError& end) {
      const Failure failure = lastFailure();
      std::printf("%s: %s", end.what(),
                  failure.error == EAGAIN || failure.error == EACCES ? "locked" : "other");
      std::exit(0);
    }
  });
  EXPECT_EQ(outcome.output, "Disk read error: USERS.DAT: locked[released, 609 pauses]");
}

// Two threads that fail at the same time: each handler reads the failure
// of its own message, for as long as it runs, because the second end waits
// for the first to be over.
std::atomic<int> doorsOpens{0};
int countingOpen(const char* path, int flags, mode_t mode) {
  if (std::strstr(path, "DOORS.TMP") != nullptr) ++doorsOpens;
  return defaultSystemCalls().open(path, flags, mode);
}

[[noreturn]] void checkEnd(const char* message) {
  const std::string first = lastFailure().boardPath;
  // Time for the other thread to open and fail: without the wait for this
  // end, it would set its record meanwhile.
  for (int k = 0; k < 2000 && doorsOpens.load() < 2; ++k) ::usleep(1000);
  ::usleep(50000);
  const std::string second = lastFailure().boardPath;
  throw FatalError(std::string(message) + " " + first + " " + second);
}

TEST(FailureRecord, IsTheFailingThreadsOwnWhileItsHandlerRuns) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("A").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(dir.file("B").c_str(), 0700), 0);
  const int code = runInChild([&] {
    if (::chdir(dir.path().c_str()) != 0) ::_exit(99);
    systemCalls().open = countingOpen;
    fatalHandler = formattingFatal<checkEnd>;
    std::string seen[2];
    auto fail = [&](int k, const char* directory) {
      try {
        readDoors(directory);
      } catch (const FatalError& end) {
        seen[k] = end.what();
      }
    };
    std::thread a(fail, 0, "A"), b(fail, 1, "B");
    a.join();
    b.join();
    const bool right = seen[0] == "Unable to open: DOORS.TMP A\\DOORS.TMP A\\DOORS.TMP" &&
                       seen[1] == "Unable to open: DOORS.TMP B\\DOORS.TMP B\\DOORS.TMP";
    if (!right) std::fprintf(stderr, "[%s] [%s]\n", seen[0].c_str(), seen[1].c_str());
    ::_exit(right ? 0 : 1);
  });
  EXPECT_TRUE(WIFEXITED(code) && WEXITSTATUS(code) == 0) << code;
}
}  // namespace
}  // namespace zarn::test

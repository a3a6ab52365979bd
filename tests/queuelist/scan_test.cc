// The program's count of USERS.SUP on one thread and on several: the same
// counts whatever the windows and the threads, whole records against real
// writers, the windows a worker cannot read left to the scanning thread with
// the data layer's attempts and messages, and a signal during a parallel
// scan. (How many threads the data layer plans is tested with its scans, in
// tests/bbsdata/recordscan_test.cc.)
#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "board.h"
#include "expected_report.h"
#include "lock_spy.h"
#include "recordscan_internal.h"
#include "run_zarn.h"
#include "scan.h"
#include "syscalls_internal.h"

namespace zarn::test {
namespace {

// The queued word of `conference` (from 1) for `user`: 1 for about a third
// of the entries, and words that are not exactly 1 (2, 0x0100, 0x0101,
// 0xFFFF) for others.
std::uint16_t queuedWord(int user, int conference) {
  static const std::uint16_t kNotOne[] = {0, 2, 0x0100, 0x0101, 0xFFFF};
  const int mix = (user * 7 + conference * 3) % 6;
  return mix < 2 ? std::uint16_t{1} : kNotOne[(user + conference) % 5];
}

class Scan : public BoardTest {
 protected:
  // A loadable board whose USERS.SUP holds queuedWord's words; returns the
  // counts they must give.
  std::vector<std::uint16_t> putScanBoard(int users, int conferences, int fileAreas) {
    board_.putPatterned(conferences, fileAreas, users);
    const std::size_t size =
        static_cast<std::size_t>(UserSupRecord::sizeFor(conferences, fileAreas));
    std::string sup = patternRecords(users, size, 5);
    std::vector<std::uint16_t> expected(static_cast<std::size_t>(conferences), 0);
    for (int u = 1; u <= users; ++u) {
      for (int c = 1; c <= conferences; ++c) {
        const std::uint16_t word = queuedWord(u, c);
        const std::size_t at = (static_cast<std::size_t>(u) - 1) * size + 10u * (c - 1);
        sup[at] = static_cast<char>(word & 0xFF);
        sup[at + 1] = static_cast<char>(word >> 8);
        if (word == 1) ++expected[static_cast<std::size_t>(c) - 1];
      }
    }
    board_.putWork("USERS.SUP", sup);
    return expected;
  }

  // Loads the board and scans it with the windows and threads given.
  std::vector<std::uint16_t> scan(std::int32_t usersPerWindow, int threads) {
    if (dataSet.userSupFile == nullptr) loadDataSet();
    ScanPlan plan = planScan();
    plan.usersPerWindow = usersPerWindow;
    plan.threads = threads;
    std::vector<std::uint16_t> counts(static_cast<std::size_t>(dataSet.conferenceCount), 0);
    const std::size_t streams = openStreamCount();
    scanUserSup(plan, counts.data(), [this](std::int32_t done) { lastProgress_ = done; });
    EXPECT_EQ(openStreamCount(), streams) << "a worker's stream was left open";
    return counts;
  }

  std::int32_t lastProgress_ = 0;
};

// Windows that split unevenly among the threads, a last window shorter than
// the others, more threads than windows, tables whose length leaves tails
// in the count loops, no file areas and no conferences; windows under one
// lock and read record by record (ZARN_LOCKS).
TEST_F(Scan, EveryThreadCountGivesTheCountsOfTheOneThreadScan) {
  struct Case {
    int users, conferences, fileAreas;
    std::int32_t usersPerWindow;
    int threads;
  };
  const Case cases[] = {
      {1, 7, 2, 1, 2},   {37, 13, 3, 5, 3},  {100, 50, 10, 7, 8},
      {64, 9, 0, 16, 4}, {33, 0, 5, 4, 3},   {250, 301, 1, 9, 8},
      {5, 40, 2, 1, 8},  {97, 17, 4, 96, 2}, {40, 6553, 20, 3, 5},
  };
  for (const char* locks : {"window", "record"}) {
    ScopedEnvironment setting("ZARN_LOCKS", locks);
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message()
                   << c.users << " users, " << c.conferences << " conferences, " << c.fileAreas
                   << " file areas, " << c.usersPerWindow << " per window, " << c.threads
                   << " threads, ZARN_LOCKS=" << locks);
      releaseDataSet();
      dataSet.homePath = homePath();
      const std::vector<std::uint16_t> expected = putScanBoard(c.users, c.conferences, c.fileAreas);
      const std::vector<std::uint16_t> one = scan(c.usersPerWindow, 1);
      EXPECT_EQ(one, expected);
      EXPECT_EQ(lastProgress_, c.users);
      EXPECT_EQ(scan(c.usersPerWindow, c.threads), expected);
    }
  }
}

// --- The hand-off of a window a worker cannot read ---------------------

// Comes short once on a read from `shortStart`.
std::atomic<off_t> shortStart{-1};
std::atomic<int> shortReads{0};

ssize_t shortOncePread(int fd, void* buffer, size_t size, off_t offset) {
  off_t expected = offset;
  if (offset == shortStart.load() && shortStart.compare_exchange_strong(expected, -1)) {
    shortReads.fetch_add(1);
    return defaultSystemCalls().pread(fd, buffer, size / 2, offset);
  }
  return defaultSystemCalls().pread(fd, buffer, size, offset);
}

// Read record by record (ZARN_LOCKS=record), the lock refused is that of
// the window's first record, and the scanning thread reads the window again
// record by record.
TEST_F(Scan, WindowWhoseLockAWorkerCannotHaveIsReadByTheScanningThreadWithItsPauses) {
  const std::vector<std::uint16_t> expected = putScanBoard(60, 31, 2);
  loadDataSet();
  const std::int64_t recordSize = dataSet.userSupRecordSize;
  for (const char* locks : {"window", "record"}) {
    SCOPED_TRACE(::testing::Message() << "ZARN_LOCKS=" << locks);
    ScopedEnvironment setting("ZARN_LOCKS", locks);
    // The third window of seven users: every worker try fails, then the
    // scanning thread's first two tries; the third is had after two pauses.
    LockSpy spy({.times = kWorkerLockTries + 2, .start = 2 * 7 * recordSize});
    PauseCounter pauses;
    EXPECT_EQ(scan(7, 4), expected);
    EXPECT_EQ(spy.refused(), kWorkerLockTries + 2);
    EXPECT_EQ(pauses.count(), 2);
    EXPECT_EQ(pauses.totalMilliseconds(), 2000u);
  }
}

TEST_F(Scan, ShortReadOfAWorkerIsReadAgainByTheScanningThread) {
  const std::vector<std::uint16_t> expected = putScanBoard(45, 23, 3);
  loadDataSet();
  ScopedSystemCalls restore;
  systemCalls().pread = shortOncePread;
  PauseCounter pauses;
  shortStart = static_cast<off_t>(4 * 6 * dataSet.userSupRecordSize);
  shortReads = 0;
  EXPECT_EQ(scan(6, 3), expected);
  EXPECT_EQ(shortReads.load(), 1);
  EXPECT_EQ(pauses.count(), 0);  // the scanning thread's first attempt reads it
}

// A lock a node never gives up: the parallel scan ends as the one-thread
// scan does, after the same attempts and pauses, with the same message, and
// no worker is left running or holding a stream.
TEST_F(Scan, WindowThatCanNeverBeReadEndsWithTheOneThreadScansAttemptsAndMessage) {
  putScanBoard(30, 11, 1);
  loadDataSet();
  const std::int64_t recordSize = dataSet.userSupRecordSize;
  LockSpy spy;
  std::vector<int> pausesBy;
  for (const auto& [threads, locks] :
       {std::pair{1, "window"}, {4, "window"}, {1, "record"}, {4, "record"}}) {
    SCOPED_TRACE(::testing::Message() << threads << " threads, ZARN_LOCKS=" << locks);
    ScopedEnvironment setting("ZARN_LOCKS", locks);
    PauseCounter pauses;
    spy.refuse({.start = 5 * recordSize});
    const std::size_t streams = openStreamCount();
    std::vector<std::uint16_t> counts(11, 0);
    ScanPlan plan = planScan();
    plan.usersPerWindow = 5;
    plan.threads = threads;
    try {
      scanUserSup(plan, counts.data(), {});
      ADD_FAILURE() << "the scan came back";
    } catch (const FatalError& error) {
      EXPECT_STREQ(error.what(), "Disk read error: USERS.SUP");
    }
    EXPECT_EQ(openStreamCount(), streams);
    pausesBy.push_back(pauses.count());
  }
  EXPECT_EQ(pausesBy[0], kRecordAttempts * kRetryAttempts + (kRecordAttempts - 1));
  for (int pauses : pausesBy) EXPECT_EQ(pauses, pausesBy[0]);
}

// --- Against real writers ------------------------------------------------

// Writer processes rewrite whole records under a classic fcntl lock of the
// record, as a DOS emulator takes for its nodes, and in two halves with a
// pause between, so a read that is not excluded by the lock would see half
// of one version and half of another: windows under one lock and read
// record by record alike. Every version sets every queued word
// of the record to the same value, 0 or 1: a record read whole adds one to
// every conference's count or to none.
TEST_F(Scan, ParallelScanAgainstWritersSeesNoTornRecord) {
  constexpr int kUsers = 48, kConferences = 300, kFileAreas = 4;
  putScanBoard(kUsers, kConferences, kFileAreas);
  const auto size = static_cast<std::size_t>(UserSupRecord::sizeFor(kConferences, kFileAreas));
  // Every record starts as a version of its own: no queued word set.
  board_.putWork("USERS.SUP", std::string(size * kUsers, '\0'));
  loadDataSet();
  const std::string path = board_.workFile("USERS.SUP");
  std::vector<pid_t> writers;
  for (int w = 0; w < 3; ++w) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int fd = ::open(path.c_str(), O_RDWR);
      std::string record(size, '\0');
      for (unsigned round = 0;; ++round) {
        const int user = static_cast<int>((round * 7 + static_cast<unsigned>(w) * 16) % kUsers);
        const char value = static_cast<char>((round / 3 + static_cast<unsigned>(w)) % 2);
        for (std::size_t at = 0; at < size; ++at) record[at] = static_cast<char>(round + at);
        for (int c = 0; c < kConferences; ++c) {
          record[10u * c] = value;
          record[10u * c + 1] = 0;
        }
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = static_cast<off_t>(size) * user;
        lock.l_len = static_cast<off_t>(size);
        if (::fcntl(fd, F_SETLKW, &lock) != 0) ::_exit(3);
        const std::size_t half = size / 2;
        if (::pwrite(fd, record.data(), half, lock.l_start) != static_cast<ssize_t>(half)) {
          ::_exit(4);
        }
        struct timespec nap = {0, 20'000};
        ::nanosleep(&nap, nullptr);
        if (::pwrite(fd, record.data() + half, size - half,
                     lock.l_start + static_cast<off_t>(half)) !=
            static_cast<ssize_t>(size - half)) {
          ::_exit(4);
        }
        lock.l_type = F_UNLCK;
        ::fcntl(fd, F_SETLK, &lock);
      }
    }
    writers.push_back(pid);
  }
  // The scanning thread's waits are real but short, so the writers go on.
  PauseCounter pauses([](int) {
    struct timespec nap = {0, 1'000'000};
    ::nanosleep(&nap, nullptr);
  });
  int torn = 0;
  for (const char* locks : {"window", "record"}) {
    ScopedEnvironment setting("ZARN_LOCKS", locks);
    for (int round = 0; round < 40; ++round) {
      const std::vector<std::uint16_t> counts = scan(round % 2 ? 3 : 5, 2 + round % 7);
      if (std::set<std::uint16_t>(counts.begin(), counts.end()).size() != 1) ++torn;
    }
  }
  for (pid_t pid : writers) ::kill(pid, SIGKILL);
  for (pid_t pid : writers) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status)) << "a writer failed: " << WEXITSTATUS(status);
  }
  EXPECT_EQ(torn, 0);
}

// --- The whole program ---------------------------------------------------

BoardLayout wideBoard() {
  // 6553 conferences: records of 65530 bytes, 16 to a window, so 40 users
  // are three windows of 16, 16 and 8.
  BoardLayout layout;
  for (int c = 1; c <= 6553; ++c) layout.names.push_back("Conference " + std::to_string(c));
  layout.fileAreas = 0;
  layout.users = 40;
  layout.queued = [](int user, int conference) { return queuedWord(user, conference); };
  return layout;
}

TEST(ScanProgram, ParallelRunWritesTheReportOfTheOneThreadRun) {
  TempDir dir;
  const std::string node = Board(dir.path()).putLayout(wideBoard());
  const std::string expected = expectedReport(dir.file("BBS"), true, Codes{});
  for (const char* threads : {"ZARN_SCAN_THREADS=1", "ZARN_SCAN_THREADS=3"}) {
    for (const char* locks : {"ZARN_LOCKS=window", "ZARN_LOCKS=record"}) {
      SCOPED_TRACE(::testing::Message() << threads << ", " << locks);
      auto result = runZarnHere({"zarn", "NONE.CFG"}, node, {}, {threads, locks});
      EXPECT_EQ(result.exitCode, 0) << result.err;
      EXPECT_TRUE(sameBytes(readFile(node + "/QUEUE.LST"), expected));
      EXPECT_NE(result.err.find("Scanning User 40\n"), std::string::npos) << result.err;
    }
  }
}

// A signal while workers read: it reaches the scanning thread (the workers
// block every signal), whose handler removes the temporary report and
// restores the console; the signal ends the process. Sent by a worker's
// read, so a run that scanned on one thread alone would not see it.
ssize_t signallingPread(int fd, void* buffer, size_t size, off_t offset) {
  if (::gettid() != ::getpid()) {
    ::kill(::getpid(), SIGINT);
    struct timespec nap = {0, 200'000'000};
    ::nanosleep(&nap, nullptr);
  }
  return defaultSystemCalls().pread(fd, buffer, size, offset);
}

TEST(ScanProgram, SignalDuringAParallelScanEndsTheRunCleanly) {
  TempDir dir;
  const std::string node = Board(dir.path()).putLayout(wideBoard());
  writeFile(node + "/QUEUE.LST", "the previous list\r\n");
  RunResult result;
  {
    ScopedSystemCalls restore;  // the child inherits the table
    systemCalls().pread = signallingPread;
    result = runZarn({"zarn", "NONE.CFG"}, node, {}, {"ZARN_SCAN_THREADS=3"});
  }
  EXPECT_EQ(result.signal, SIGINT);
  EXPECT_EQ(readFile(node + "/QUEUE.LST"), "the previous list\r\n");
  EXPECT_EQ(entriesOf(node), (std::set<std::string>{"QUEUE.LST", "SYSDAT2.DAT"}));
  EXPECT_NE(result.err.find("Scanning User \n"), std::string::npos) << result.err;
  const std::string kept = "zarn: ended by SIGINT; the previous queue list in " + realPath(node) +
                           "/QUEUE.LST was kept\n";
  ASSERT_GE(result.err.size(), kept.size());
  EXPECT_EQ(result.err.substr(result.err.size() - kept.size()), kept);
}

}  // namespace
}  // namespace zarn::test

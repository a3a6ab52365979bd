// Many processes updating the same two records at once, beside a process
// that reads the records the way the Queue List scan does: with the record
// locked from the read through the write no update is lost; with each
// transfer locked on its own, updates are lost.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "board.h"
#include "lock_spy.h"
#include "syscalls_internal.h"
#include "testutil.h"
#include "zarn/bbsdata.h"
#include "zarn/lookup.h"

namespace zarn::test {
namespace {

constexpr int kWriters = 8;
constexpr int kUpdatesEach = 2000;
constexpr std::uint32_t kFirstKey = 100;   // user 1: its userCounter
constexpr std::uint32_t kSecondKey = 200;  // user 2: its counter of conference 2
constexpr std::int16_t kConference = 2;
constexpr std::int16_t kCounterBefore = 100;
constexpr int kUsers = 4;

BoardShape twoUsersOfInterest() {
  BoardShape shape;
  shape.conferences = 3;
  shape.fileAreas = 2;
  shape.users = kUsers;
  shape.userIndex = {{kFirstKey, 1}, {kSecondKey, 2}, {300, 3}, {400, 4}};
  return shape;
}

// ---------------------------------------------------------------------------
// The pause of the test processes. A board's real pause is a second, long
// enough for any holder to finish its transfer, after which the retry finds
// the region free. A pause that merely yielded would not stand for that: the
// waiting processes would burn through their bounded tries while the holder
// waits for a CPU (or takes the record again at once), and end in the fatal
// hook on a host with few cores. So a pause after a lock try that failed
// waits, with the kernel's waiting lock, until the region is free and takes
// it on the same open file description; the retry then succeeds at once on
// the lock it already holds. The wait is for the holder's unlock, never for
// a clock, and every pause is still counted by PauseCounter. A process holds
// no lock while it pauses (no operation nests locks), so the waits cannot
// deadlock.
struct FailedTry {
  bool pending = false;
  int fd = -1;
  struct flock region {};
};
FailedTry failedTry;

void noteFailedTry(int fd, int command, struct flock& lock, int result) {
  if (result != 0 && command == F_OFD_SETLK && lock.l_type != F_UNLCK) {
    failedTry = {true, fd, lock};
  }
}

void waitForTheHolder(int) {
  if (!failedTry.pending) return;
  failedTry.pending = false;
  while (::fcntl(failedTry.fd, F_OFD_SETLKW, &failedTry.region) < 0 && errno == EINTR) {
  }
}

// ---------------------------------------------------------------------------
// The update as the board's own design makes it: read, change, write, each
// transfer locked on its own. The yield stands for a node losing the CPU
// between the two transfers, which a busy host does now and then; here it
// happens every time, so the loss shows on any number of cores.
void incrementWithoutHeldLock() {
  readUsers(1);
  sched_yield();
  dataSet.userRecord.setUserCounter(dataSet.userRecord.userCounter() + 1);
  writeUsers(1);
  readUserSup(2);
  sched_yield();
  ConferenceEntry& entry = dataSet.conferenceTable[kConference - 1];
  entry.setCounter(static_cast<std::int16_t>(entry.counter() + 1));
  writeUserSup(2);
}

// Whether the USERS.SUP record in the tables has every byte as written,
// apart from the counter that the writers change.
bool userSupIntact(const Board& board, int user) {
  std::string expected = board.originalUserSupRecord(user);
  std::string seen(reinterpret_cast<const char*>(dataSet.conferenceTable.get()),
                   static_cast<std::size_t>(dataSet.conferenceCount) * 10);
  seen.append(reinterpret_cast<const char*>(dataSet.fileAreaTable.get()),
              static_cast<std::size_t>(dataSet.fileAreaCount) * 2);
  if (user == 2) {
    const std::size_t counter = (kConference - 1) * 10 + 8;
    seen.replace(counter, 2, expected, counter, 2);
  }
  return seen == expected;
}

// The reader: every user's USERS.SUP record and every conference record,
// round after round, until the stop pipe closes. Exits 3 when a record it
// read was not intact.
[[noreturn]] void readLikeTheScan(const Board& board, int stop) {
  for (long round = 0; round < 1000000; ++round) {
    for (int n = 1; n <= dataSet.userCount; ++n) {
      readUserSup(n);
      if (!userSupIntact(board, n)) ::_exit(3);
    }
    openConferences();
    for (int n = 1; n <= dataSet.conferenceCount; ++n) readConference(n);
    closeStream(dataSet.conferencesFile);
    dataSet.conferencesFile = nullptr;
    struct pollfd told = {stop, POLLIN, 0};
    if (::poll(&told, 1, 0) > 0) break;
  }
  ::_exit(0);
}

struct ConcurrentRun {
  std::vector<int> exitCodes;  // the writers', then the reader's
  std::uint32_t userCounterGain = 0;
  int conferenceCounterGain = 0;
};

// Forks the writers and the reader. Each loads the board itself, after the
// fork: a child would otherwise share its parent's open file descriptions,
// and with them their locks. All start together once every one is loaded.
ConcurrentRun runConcurrently(const Board& board, bool holdLock) {
  const std::uint32_t userCounterBefore = Board::userCounterOf(board.userRecord(1));
  int ready[2], start[2], stop[2];
  EXPECT_EQ(::pipe(ready), 0);
  EXPECT_EQ(::pipe(start), 0);
  EXPECT_EQ(::pipe(stop), 0);
  std::vector<pid_t> children;
  for (int i = 0; i <= kWriters; ++i) {
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(start[1]);
      ::close(stop[1]);
      board.load();
      PauseCounter pauses(waitForTheHolder);
      // Kept for the child's lifetime: it ends without unwinding.
      static LockSpy& spy = *new LockSpy;
      spy.afterEach(noteFailedTry);
      char byte = 'r';
      if (::write(ready[1], &byte, 1) != 1) ::_exit(4);
      while (::read(start[0], &byte, 1) < 0 && errno == EINTR) {
      }
      if (i == kWriters) readLikeTheScan(board, stop[0]);
      for (int u = 0; u < kUpdatesEach; ++u) {
        if (holdLock) {
          if (incrementCounters(kFirstKey, kSecondKey, kConference) != 0) ::_exit(2);
        } else {
          incrementWithoutHeldLock();
        }
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (int i = 0; i <= kWriters; ++i) {
    char byte;
    EXPECT_EQ(::read(ready[0], &byte, 1), 1);
  }
  ::close(start[1]);  // all go
  ConcurrentRun run;
  for (int i = 0; i < kWriters; ++i) run.exitCodes.push_back(waitForProgram(children[i]));
  ::close(stop[1]);  // the reader stops after its round
  run.exitCodes.push_back(waitForProgram(children[kWriters]));
  for (int fd : {ready[0], ready[1], start[0], stop[0]}) ::close(fd);

  run.userCounterGain = Board::userCounterOf(board.userRecord(1)) - userCounterBefore;
  run.conferenceCounterGain =
      Board::conferenceCounterOf(board.userSupRecord(2), kConference) - kCounterBefore;
  return run;
}

// Every byte of the two records but the two counters is as written, and the
// other users' records are untouched altogether.
void expectOnlyTheCountersChanged(const Board& board) {
  std::string user1 = board.userRecord(1);
  std::string expected1 = board.originalUserRecord(1);
  user1.replace(181, 4, expected1, 181, 4);
  EXPECT_EQ(user1, expected1);
  std::string sup2 = board.userSupRecord(2);
  std::string expected2 = board.originalUserSupRecord(2);
  const std::size_t counter = (kConference - 1) * 10 + 8;
  sup2.replace(counter, 2, expected2, counter, 2);
  EXPECT_EQ(sup2, expected2);
  for (int n = 2; n <= kUsers; ++n) {
    EXPECT_EQ(board.userRecord(n), board.originalUserRecord(n)) << n;
  }
  for (int n = 1; n <= kUsers; ++n) {
    if (n == 2) continue;
    EXPECT_EQ(board.userSupRecord(n), board.originalUserSupRecord(n)) << n;
  }
}

TEST(ConcurrentCounterUpdates, LoseNoUpdateWhileTheRecordLockIsHeldAcrossReadAndWrite) {
  Board board(twoUsersOfInterest());
  board.setConferenceCounter(2, kConference, kCounterBefore);
  ConcurrentRun run = runConcurrently(board, /*holdLock=*/true);
  EXPECT_EQ(run.exitCodes, std::vector<int>(kWriters + 1, 0));
  EXPECT_EQ(run.userCounterGain, std::uint32_t{kWriters * kUpdatesEach});
  EXPECT_EQ(run.conferenceCounterGain, kWriters * kUpdatesEach);
  expectOnlyTheCountersChanged(board);
}

TEST(ConcurrentCounterUpdates, LoseUpdatesWhenEachTransferIsLockedOnItsOwn) {
  // The same run with the naive update: the check above is able to fail.
  Board board(twoUsersOfInterest());
  board.setConferenceCounter(2, kConference, kCounterBefore);
  ConcurrentRun run = runConcurrently(board, /*holdLock=*/false);
  EXPECT_EQ(run.exitCodes, std::vector<int>(kWriters + 1, 0));
  EXPECT_LT(run.userCounterGain, std::uint32_t{kWriters * kUpdatesEach});
  EXPECT_LT(run.conferenceCounterGain, kWriters * kUpdatesEach);
  expectOnlyTheCountersChanged(board);
}

}  // namespace
}  // namespace zarn::test

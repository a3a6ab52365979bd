// The counter updates on a small board written by hand: what they change in
// USERS.DAT and USERS.SUP (and nothing else), what they refuse, how long
// they hold the record's lock, and how they end when a record cannot be had.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "board.h"
#include "locks_internal.h"
#include "syscalls_internal.h"
#include "testutil.h"
#include "zarn/bbsdata.h"
#include "zarn/lookup.h"

namespace zarn::test {
namespace {

// Four users; keys 100..400 name users 1..4, alias keys 150 and 250 users 4
// and 1.
BoardShape fourUsers() {
  BoardShape shape;
  shape.conferences = 3;
  shape.fileAreas = 2;
  shape.users = 4;
  shape.aliases = true;
  shape.userIndex = {{100, 1}, {200, 2}, {300, 3}, {400, 4}};
  shape.aliasIndex = {{150, 4}, {250, 1}, {0x80000000u, 2}, {0xFFFFFFFFu, 3}};
  return shape;
}

// The files as they should be: the originals with the given changes.
struct Expected {
  std::string users, userSup;
  explicit Expected(const Board& board, int users) {
    for (int n = 1; n <= users; ++n) {
      this->users += board.originalUserRecord(n);
      userSup += board.originalUserSupRecord(n);
    }
  }
  void addUserCounter(int user, std::uint32_t delta) {
    auto* p = reinterpret_cast<std::uint8_t*>(&users[(user - 1) * 256 + 181]);
    storeLe32(p, loadLe32(p) + delta);
  }
  void setConferenceCounter(const Board& board, int user, int conference, std::int16_t value) {
    auto* p = reinterpret_cast<std::uint8_t*>(
        &userSup[(user - 1) * board.supSize() + (conference - 1) * 10 + 8]);
    storeLe16(p, static_cast<std::uint16_t>(value));
  }
  std::int16_t conferenceCounter(const Board& board, int user, int conference) const {
    return Board::conferenceCounterOf(userSup.substr((user - 1) * board.supSize()), conference);
  }
};

std::string bufferedUserSup() {
  std::string bytes(reinterpret_cast<const char*>(dataSet.conferenceTable.get()),
                    static_cast<std::size_t>(dataSet.conferenceCount) * 10);
  bytes.append(reinterpret_cast<const char*>(dataSet.fileAreaTable.get()),
               static_cast<std::size_t>(dataSet.fileAreaCount) * 2);
  return bytes;
}

std::string bufferedUserRecord() {
  return std::string(reinterpret_cast<const char*>(dataSet.userRecord.bytes), 256);
}

TEST(IncrementCounters, ChangesExactlyTheCountersOfTheUsersFound) {
  struct Case {
    const char* name;
    std::uint32_t firstKey, secondKey;
    std::int16_t result;
    int firstUser, secondUser;  // 0: not found
  };
  const Case cases[] = {
      {"both found", 100, 200, 0, 1, 2},
      {"first not found", 999, 200, 0, 0, 2},
      {"second not found", 100, 999, -1, 1, 0},
      {"neither found", 999, 998, -1, 0, 0},
      {"one key as both", 300, 300, 0, 3, 3},
      {"keys from the alias index", 250, 0x80000000u, 0, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board board(fourUsers());
    board.load();
    // A record of another user in the buffers beforehand, to see them
    // replaced by the records written.
    readUsers(4);
    readUserSup(4);
    EXPECT_EQ(incrementCounters(c.firstKey, c.secondKey, 2), c.result);

    Expected expected(board, 4);
    if (c.firstUser) expected.addUserCounter(c.firstUser, 1);
    if (c.secondUser) {
      expected.setConferenceCounter(
          board, c.secondUser, 2,
          static_cast<std::int16_t>(expected.conferenceCounter(board, c.secondUser, 2) + 1));
    }
    EXPECT_EQ(readFile(board.workFile("USERS.DAT")), expected.users);
    EXPECT_EQ(readFile(board.workFile("USERS.SUP")), expected.userSup);
    if (c.firstUser) {
      EXPECT_EQ(bufferedUserRecord(), expected.users.substr((c.firstUser - 1) * 256, 256));
    }
    if (c.secondUser) {
      EXPECT_EQ(bufferedUserSup(),
                expected.userSup.substr((c.secondUser - 1) * board.supSize(), board.supSize()));
    }
  }
}

// The conference counter follows the one rule of both updates (the exact
// sum, kept within 0..32767): an increment gives what an adjustment of 1
// gives, at both limits and for a counter another program left negative.
// The user counter wraps modulo 2^32.
TEST(IncrementCounters, AgreesWithAnAdjustmentOfOneAtTheLimitsAndUserCounterWraps) {
  struct Case {
    std::int16_t before, after;
  };
  const Case cases[] = {{0, 1},         {-1, 0},        {-5, 0},   {-32768, 0},
                        {32766, 32767}, {32767, 32767}, {100, 101}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    for (const bool increment : {true, false}) {
      Board board(fourUsers());
      board.setConferenceCounter(2, 3, c.before);
      board.load();
      EXPECT_EQ(increment ? incrementCounters(999, 200, 3) : adjustConferenceCounter(200, 3, 1), 0);
      EXPECT_EQ(Board::conferenceCounterOf(board.userSupRecord(2), 3), c.after)
          << (increment ? "incrementCounters" : "adjustConferenceCounter");
    }
  }

  Board board(fourUsers());
  board.load();
  readUsers(1);
  dataSet.userRecord.setUserCounter(0xFFFFFFFFu);
  writeUsers(1);
  EXPECT_EQ(incrementCounters(100, 999, 1), -1);
  EXPECT_EQ(Board::userCounterOf(board.userRecord(1)), 0u);
}

TEST(AdjustConferenceCounter, KeepsTheExactSumWithinZeroTo32767) {
  struct Case {
    std::int16_t before;
    std::int32_t delta;
    std::int16_t after;
  };
  const Case cases[] = {
      {3, -5, 0},
      {3, -3, 0},
      {3, 4, 7},
      {-5, 2, 0},
      {-5, 10, 5},
      {32760, 10, 32767},
      {32767, 0, 32767},
      {0, 32767, 32767},
      {-32768, -32768, 0},
      {-32768, 32767, 0},
      {32767, -32768, 0},
      {100, -1, 99},
      // A delta of any 32-bit value: the sum is still exact.
      {100, 2147483647, 32767},
      {100, -2147483647 - 1, 0},
      {-5, 70000, 32767},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.before << " + " << c.delta);
    Board board(fourUsers());
    board.setConferenceCounter(3, 1, c.before);
    board.load();
    EXPECT_EQ(adjustConferenceCounter(300, 1, c.delta), 0);

    Expected expected(board, 4);
    expected.setConferenceCounter(board, 3, 1, c.after);
    EXPECT_EQ(readFile(board.workFile("USERS.SUP")), expected.userSup);
    EXPECT_EQ(readFile(board.workFile("USERS.DAT")), expected.users);
    EXPECT_EQ(bufferedUserSup(), expected.userSup.substr(2 * board.supSize(), board.supSize()));
  }
}

TEST(AdjustConferenceCounter, UnknownKeyChangesNothing) {
  Board board(fourUsers());
  board.load();
  EXPECT_EQ(adjustConferenceCounter(999, 1, 5), -1);
  Expected expected(board, 4);
  EXPECT_EQ(readFile(board.workFile("USERS.SUP")), expected.userSup);
}

// Counts the transfers made on the data files while a test runs.
int transfers = 0;
ssize_t countingPread(int fd, void* buffer, size_t size, off_t offset) {
  ++transfers;
  return defaultSystemCalls().pread(fd, buffer, size, offset);
}
ssize_t countingPwrite(int fd, const void* buffer, size_t size, off_t offset) {
  ++transfers;
  return defaultSystemCalls().pwrite(fd, buffer, size, offset);
}

TEST(CounterUpdates, RefuseAConferenceOutsideTheBoardBeforeAnyTransfer) {
  for (int conferences : {3, 0}) {
    SCOPED_TRACE(conferences);
    BoardShape shape = fourUsers();
    shape.conferences = conferences;
    Board board(shape);
    board.load();
    ScopedSystemCalls restore;
    systemCalls().pread = countingPread;
    systemCalls().pwrite = countingPwrite;
    transfers = 0;
    for (std::int32_t conference : {0, -1, 4, 32767, -32768, 32768, -2147483647 - 1}) {
      if (conference <= conferences && conference >= 1) continue;
      EXPECT_EQ(incrementCounters(100, 200, conference), -1) << conference;
      EXPECT_EQ(adjustConferenceCounter(200, conference, 1), -1) << conference;
    }
    EXPECT_EQ(transfers, 0);
    Expected expected(board, 4);
    EXPECT_EQ(readFile(board.workFile("USERS.DAT")), expected.users);
    EXPECT_EQ(readFile(board.workFile("USERS.SUP")), expected.userSup);
  }
}

// What another process sees of the record locks at the moment of each
// transfer of an update.
struct LockWatch {
  const Board* board = nullptr;
  std::vector<std::string> seen;
};
LockWatch watch;

const char* lockName(int type) {
  return type == F_WRLCK ? "W" : type == F_RDLCK ? "R" : type == F_UNLCK ? "-" : "?";
}

// At every transfer: USERS.DAT record 1 (whole, and the byte after it) and
// USERS.SUP record 2's first byte, last byte and the bytes just outside it.
void recordLocks(const char* what) {
  const Board& board = *watch.board;
  const auto sup = static_cast<std::int64_t>(board.supSize());
  std::string line = what;
  line += " dat:";
  line += lockName(lockSeenFromChild(board.workFile("USERS.DAT"), 0, 256));
  line += lockName(lockSeenFromChild(board.workFile("USERS.DAT"), 256, 1));
  line += " sup:";
  line += lockName(lockSeenFromChild(board.workFile("USERS.SUP"), sup - 1, 1));
  line += lockName(lockSeenFromChild(board.workFile("USERS.SUP"), sup, 1));
  line += lockName(lockSeenFromChild(board.workFile("USERS.SUP"), 2 * sup - 1, 1));
  line += lockName(lockSeenFromChild(board.workFile("USERS.SUP"), 2 * sup, 1));
  watch.seen.push_back(line);
}

ssize_t watchingPread(int fd, void* buffer, size_t size, off_t offset) {
  recordLocks(size == 256 ? "read 256" : size == 30 ? "read conferences" : "read areas");
  return defaultSystemCalls().pread(fd, buffer, size, offset);
}
ssize_t watchingPwrite(int fd, const void* buffer, size_t size, off_t offset) {
  recordLocks(size == 256 ? "write 256" : size == 30 ? "write conferences" : "write areas");
  return defaultSystemCalls().pwrite(fd, buffer, size, offset);
}

TEST(CounterUpdates, HoldTheWholeRecordLockedFromTheReadThroughTheWrite) {
  Board board(fourUsers());
  board.load();
  ASSERT_EQ(shareInstalled, 1);
  watch = LockWatch{&board, {}};
  {
    ScopedSystemCalls restore;
    systemCalls().pread = watchingPread;
    systemCalls().pwrite = watchingPwrite;
    ASSERT_EQ(incrementCounters(100, 200, 1), 0);
  }
  // USERS.DAT record 1 is locked for both of its transfers, then USERS.SUP
  // record 2 (bytes sup..2*sup-1) for all four of its own, and no byte
  // around either record is.
  const std::vector<std::string> expected = {
      "read 256 dat:W- sup:----",          "write 256 dat:W- sup:----",
      "read conferences dat:-- sup:-WW-",  "read areas dat:-- sup:-WW-",
      "write conferences dat:-- sup:-WW-", "write areas dat:-- sup:-WW-",
  };
  EXPECT_EQ(watch.seen, expected);
  const auto sup = static_cast<std::int64_t>(board.supSize());
  EXPECT_EQ(lockSeenFromChild(board.workFile("USERS.DAT"), 0, 256), F_UNLCK);
  EXPECT_EQ(lockSeenFromChild(board.workFile("USERS.SUP"), sup, sup), F_UNLCK);
}

TEST(CounterUpdates, WaitPauseByPauseWhileAnotherProcessHoldsTheRecord) {
  Board board(fourUsers());
  board.load();
  // Another node has the last byte of user 2's USERS.SUP record locked and
  // lets go after the third pause.
  auto holder =
      std::make_unique<Holder>([path = board.workFile("USERS.SUP"),
                                offset = static_cast<std::int64_t>(2 * board.supSize() - 1)] {
        Stream* stream = openStream(path.c_str(), "r+b", Sharing::denyNone);
        if (stream == nullptr || !tryLockRegion(stream, offset, 1)) ::_exit(3);
      });
  PauseCounter pauses([&](int n) {
    if (n == 3) holder->release();
  });
  EXPECT_EQ(adjustConferenceCounter(200, 2, 5), 0);
  EXPECT_EQ(pauses.count(), 3);
  EXPECT_EQ(pauses.totalMilliseconds(), 3000u);
  Expected expected(board, 4);
  expected.setConferenceCounter(
      board, 2, 2, static_cast<std::int16_t>(expected.conferenceCounter(board, 2, 2) + 5));
  EXPECT_EQ(readFile(board.workFile("USERS.SUP")), expected.userSup);
}

// Fails the first `failingWrites` writes of `failingSize` bytes (a whole
// USERS.DAT record, or a part of a USERS.SUP record), as a disk that
// refuses them would.
int failingWrites = 0;
std::size_t failingSize = 256;
ssize_t failingPwrite(int fd, const void* buffer, size_t size, off_t offset) {
  if (size == failingSize && failingWrites > 0) {
    --failingWrites;
    errno = EIO;
    return -1;
  }
  return defaultSystemCalls().pwrite(fd, buffer, size, offset);
}

TEST(CounterUpdates, AFailedWriteIsWrittenAgainAndTheChangeMadeOnce) {
  // A failing file-area part comes after the conference part, with its
  // changed counter, has reached the file: reading the record again and
  // changing it anew would count twice.
  for (std::size_t size : {std::size_t{256}, std::size_t{4}}) {
    SCOPED_TRACE(size);
    Board board(fourUsers());
    board.load();
    ScopedSystemCalls restore;
    PauseCounter pauses;
    systemCalls().pwrite = failingPwrite;
    failingSize = size;
    failingWrites = 2;
    EXPECT_EQ(incrementCounters(300, 200, 1), 0);
    EXPECT_EQ(pauses.count(), 2);
    Expected expected(board, 4);
    expected.addUserCounter(3, 1);
    expected.setConferenceCounter(
        board, 2, 1, static_cast<std::int16_t>(expected.conferenceCounter(board, 2, 1) + 1));
    EXPECT_EQ(readFile(board.workFile("USERS.DAT")), expected.users);
    EXPECT_EQ(readFile(board.workFile("USERS.SUP")), expected.userSup);
  }
  failingSize = 256;
}

// In a child process: load the board, run `update` with pauses counted and a
// fatal handler that reports the message and the pauses made; returns what
// the child printed and its exit code.
PauseCounter* childPauses = nullptr;
[[noreturn]] void reportEnd(const char* message) {
  std::printf("%s after %d pauses", message, childPauses ? childPauses->count() : -1);
  std::fflush(stdout);
  ::_exit(1);
}

std::string fatalEndOf(const Board& board, const std::function<void()>& update, int* exitCode) {
  std::string output;
  *exitCode = runInChildCapturingStdout(
      [&] {
        board.load();
        PauseCounter pauses;
        childPauses = &pauses;
        fatalHandler = formattingFatal<reportEnd>;
        update();
        std::printf("returned");
      },
      &output);
  return output;
}

TEST(CounterUpdates, EndThroughTheFatalHookWhenTheRecordCannotBeHad) {
  BoardShape shape = fourUsers();
  // Record numbers beyond USERS.DAT, 0 and negative; user 4 has no
  // USERS.SUP record (the file is cut short below).
  shape.aliases = false;
  shape.userIndex = {{100, 99}, {200, 0}, {300, -5}, {400, 4}};
  Board board(shape);
  writeFile(board.workFile("USERS.SUP"),
            readFile(board.workFile("USERS.SUP")).substr(0, 3 * board.supSize()));
  struct Case {
    const char* name;
    std::function<void()> update;
    const char* message;
  };
  // At once: no attempt could reach a record that is not there.
  const Case cases[] = {
      {"beyond USERS.DAT", [] { incrementCounters(100, 400, 1); },
       "Disk read error: USERS.DAT after 0 pauses"},
      {"record 0", [] { incrementCounters(200, 400, 1); },
       "Disk read error: USERS.DAT after 0 pauses"},
      {"negative record", [] { adjustConferenceCounter(300, 1, 1); },
       "Disk read error: USERS.SUP after 0 pauses"},
      {"beyond USERS.SUP", [] { adjustConferenceCounter(400, 1, 1); },
       "Disk read error: USERS.SUP after 0 pauses"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int exitCode = 0;
    EXPECT_EQ(fatalEndOf(board, c.update, &exitCode), c.message);
    EXPECT_EQ(exitCode, 1);
  }
}

TEST(CounterUpdates, AWriteThatNeverSucceedsEndsWithTheWriteError) {
  Board board(fourUsers());
  int exitCode = 0;
  EXPECT_EQ(fatalEndOf(
                board,
                [] {
                  failingWrites = 1000;
                  systemCalls().pwrite = failingPwrite;
                  incrementCounters(100, 999, 1);
                },
                &exitCode),
            "Disk write error: USERS.DAT after 9 pauses");
  EXPECT_EQ(exitCode, 1);
  // Nothing of the failed update reached the file.
  EXPECT_EQ(board.userRecord(1), board.originalUserRecord(1));
}

TEST(CounterUpdates, ALockHeldForEverEndsWithTheReadErrorAfterBoundedAttempts) {
  Board board(fourUsers());
  Holder holder([path = board.workFile("USERS.DAT")] {
    Stream* stream = openStream(path.c_str(), "r+b", Sharing::denyNone);
    if (stream == nullptr || !tryLockRegion(stream, 181, 4)) ::_exit(3);
  });
  int exitCode = 0;
  // 10 attempts of 60 lock tries, each failed try followed by a pause, and
  // a pause before each attempt but the first.
  EXPECT_EQ(fatalEndOf(
                board, [] { incrementCounters(100, 200, 1); }, &exitCode),
            "Disk read error: USERS.DAT after 609 pauses");
  EXPECT_EQ(exitCode, 1);
}

}  // namespace
}  // namespace zarn::test

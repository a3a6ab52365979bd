// Windows of whole records for scans: each window brings the same bytes the
// record operations bring, is one locked transfer of exactly its region, and
// fails, waits and retries by the families' rules.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "board.h"
#include "lock_spy.h"
#include "paths_internal.h"
#include "recordscan_internal.h"
#include "syscalls_internal.h"

namespace zarn::test {
namespace {

using ScanWindow = BoardTest;

// The lock requests (a spy's) and the positioned reads (counted) for its
// lifetime.
int preadCount = 0;
ssize_t countingPread(int fd, void* buffer, size_t size, off_t offset) {
  ++preadCount;
  return defaultSystemCalls().pread(fd, buffer, size, offset);
}

class Recording {
 public:
  Recording() {
    preadCount = 0;
    systemCalls().pread = countingPread;
  }
  int preads() const { return preadCount; }
  std::vector<LockCall> locks() const { return spy_.regions(); }

 private:
  ScopedSystemCalls restore_;
  LockSpy spy_;
};

std::string bytesOf(const std::uint8_t* bytes, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(bytes), size);
}

// USERS.SUP record n as readUserSup brings it: its two tables one after
// the other.
std::string userSupViaRecordRead(std::int32_t n) {
  readUserSup(n);
  std::string record;
  if (dataSet.conferenceCount > 0) {
    record += bytesOf(reinterpret_cast<const std::uint8_t*>(dataSet.conferenceTable.get()),
                      static_cast<std::size_t>(dataSet.conferenceCount) * ConferenceEntry::kSize);
  }
  if (dataSet.fileAreaCount > 0) {
    record += bytesOf(reinterpret_cast<const std::uint8_t*>(dataSet.fileAreaTable.get()),
                      static_cast<std::size_t>(dataSet.fileAreaCount) * FileAreaWord::kSize);
  }
  return record;
}

// A USERS.SUP of `users` large records (6553 conferences and 20 file areas,
// 65570 bytes each, as at the board's limit) set up without loading.
std::string putLargeUserSup(const Board& board, int users) {
  constexpr std::int16_t kConferences = 6553, kFileAreas = 20;
  dataSet.conferenceCount = kConferences;
  dataSet.fileAreaCount = kFileAreas;
  dataSet.userSupRecordSize = UserSupRecord::sizeFor(kConferences, kFileAreas);
  const std::string records =
      patternRecords(users, static_cast<std::size_t>(dataSet.userSupRecordSize));
  board.putWork("USERS.SUP", records);
  openUserSup();
  return records;
}

TEST_F(ScanWindow, GivesTheRecordsTheRecordOperationsGive) {
  TempDir out;
  RunResult made = runProgram({ZARN_MAKEBOARD_EXE, "--quiet", "--users", "41", "--conferences",
                                   "37", "--file-areas", "5", "--seed", "11", out.path()},
                                  "");
  ASSERT_EQ(made.exitCode, 0) << made.err;
  ASSERT_EQ(::chdir((out.path() + "/BBS/NODE1").c_str()), 0);
  resetDriveMap();
  readSysDat2();
  dataSet.homePath = dataSet.sysDat2Record.homePath();
  loadDataSet();
  openConferences();
  ASSERT_EQ(dataSet.userCount, 41);
  ASSERT_EQ(dataSet.conferenceCount, 37);
  const auto size = static_cast<std::size_t>(dataSet.userSupRecordSize);
  ASSERT_EQ(size, 37u * 10 + 5 * 2);

  // Windows of one record, of a few that do not divide the count, of the
  // scan's own size and of the whole file.
  for (std::int32_t perWindow : {1, 3, 16, scanWindowRecords(dataSet.userSupRecordSize), 41}) {
    SCOPED_TRACE(std::to_string(perWindow) + " records per window");
    std::vector<std::uint8_t> window(size * static_cast<std::size_t>(perWindow));
    for (std::int32_t first = 1; first <= dataSet.userCount; first += perWindow) {
      const std::int32_t records = std::min(perWindow, dataSet.userCount - first + 1);
      readUserSupWindow(first, records, window.data());
      for (std::int32_t k = 0; k < records; ++k) {
        EXPECT_EQ(bytesOf(window.data() + size * static_cast<std::size_t>(k), size),
                  userSupViaRecordRead(first + k))
            << "user " << first + k;
      }
    }
    std::vector<std::uint8_t> conferences(ConferenceRecord::kSize *
                                          static_cast<std::size_t>(perWindow));
    for (std::int32_t first = 1; first <= dataSet.conferenceCount; first += perWindow) {
      const std::int32_t records = std::min(perWindow, dataSet.conferenceCount - first + 1);
      readConferenceWindow(first, records, conferences.data());
      for (std::int32_t k = 0; k < records; ++k) {
        readConference(first + k);
        EXPECT_EQ(
            bytesOf(conferences.data() + ConferenceRecord::kSize * k, ConferenceRecord::kSize),
            bytesOf(dataSet.conferenceRecord.bytes, ConferenceRecord::kSize))
            << "conference " << first + k;
      }
    }
  }
}

// Four 65570-byte records are one lock, one read and one unlock of exactly
// their 262280 bytes, more than a 16-bit size and count could name; without
// the sharing service the same read takes no lock at all.
TEST_F(ScanWindow, IsOneLockOneReadAndOneUnlockOfExactlyItsBytes) {
  const std::string records = putLargeUserSup(board_, 6);
  const auto size = static_cast<std::size_t>(dataSet.userSupRecordSize);
  board_.putWork("MCONF.DAT", patternRecords(100, ConferenceRecord::kSize, 5));
  openConferences();
  std::vector<std::uint8_t> window(4 * size);

  for (std::int16_t share : {1, 0}) {
    SCOPED_TRACE(share ? "sharing service" : "no sharing service");
    detectShare();
    ASSERT_EQ(shareInstalled, 1) << "open-file-description locks are needed here";
    shareInstalled = share;
    {
      Recording recording;
      readUserSupWindow(2, 4, window.data());
      EXPECT_EQ(bytesOf(window.data(), 4 * size), records.substr(size, 4 * size));
      const auto offset = static_cast<off_t>(size), length = static_cast<off_t>(4 * size);
      const std::vector<LockCall> expected = {locked(F_WRLCK, offset, length),
                                              locked(F_UNLCK, offset, length)};
      EXPECT_EQ(recording.locks(), share ? expected : std::vector<LockCall>{});
      EXPECT_EQ(recording.preads(), 1);
    }
    {
      Recording recording;
      readConferenceWindow(33, 64, window.data());
      EXPECT_EQ(bytesOf(window.data(), 64 * ConferenceRecord::kSize),
                patternRecords(100, ConferenceRecord::kSize, 5).substr(32 * 256, 64 * 256));
      const std::vector<LockCall> expected = {locked(F_WRLCK, 32 * 256, 64 * 256),
                                              locked(F_UNLCK, 32 * 256, 64 * 256)};
      EXPECT_EQ(recording.locks(), share ? expected : std::vector<LockCall>{});
      EXPECT_EQ(recording.preads(), 1);
    }
  }
}

// Where the nodes' locks are mandatory (ZARN_LOCKS=record here), a window is
// read record by record: each record's own lock, one read and its unlock
// before the next record is locked, so no lock covers more than one record.
// ZARN_LOCKS is taken only as exactly "record" or "window"; without it (and
// with no dosemu2 node) a window is one lock. Without the sharing service
// nothing is locked and a window is one read whatever the setting.
TEST_F(ScanWindow, UnderRecordLocksEachRecordIsLockedReadAndUnlockedInTurn) {
  const std::string records = putLargeUserSup(board_, 6);
  const auto size = static_cast<std::size_t>(dataSet.userSupRecordSize);
  const std::string conferences = patternRecords(100, ConferenceRecord::kSize, 5);
  board_.putWork("MCONF.DAT", conferences);
  openConferences();
  detectShare();
  ASSERT_EQ(shareInstalled, 1) << "open-file-description locks are needed here";
  // Each record of a window of `count` from `first`, locked alone, or the
  // whole window under one lock.
  auto expectedLocks = [](bool perRecord, off_t recordSize, std::int32_t first,
                          std::int32_t count) {
    std::vector<LockCall> calls;
    const off_t start = recordSize * (first - 1);
    if (!perRecord) {
      calls = {locked(F_WRLCK, start, recordSize * count),
               locked(F_UNLCK, start, recordSize * count)};
      return calls;
    }
    for (std::int32_t k = 0; k < count; ++k) {
      calls.push_back(locked(F_WRLCK, start + k * recordSize, recordSize));
      calls.push_back(locked(F_UNLCK, start + k * recordSize, recordSize));
    }
    return calls;
  };
  const struct Case {
    const char* setting;  // ZARN_LOCKS; null: unset
    std::int16_t share;
    bool perRecord;
  } cases[] = {
      {"record", 1, true},   {"window", 1, false}, {nullptr, 1, false},  {"Record", 1, false},
      {"record ", 1, false}, {"", 1, false},       {"record", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "ZARN_LOCKS=" << (c.setting ? c.setting : "(unset)")
                                      << (c.share ? "" : ", no sharing service"));
    ScopedEnvironment setting("ZARN_LOCKS", c.setting);
    shareInstalled = c.share;
    EXPECT_EQ(windowLocksFor(DataFile::userSup),
              c.perRecord ? WindowLocks::record : WindowLocks::window);
    std::vector<std::uint8_t> window(4 * size);
    {
      Recording recording;
      readUserSupWindow(2, 4, window.data());
      EXPECT_EQ(bytesOf(window.data(), 4 * size), records.substr(size, 4 * size));
      EXPECT_EQ(recording.locks(), c.share
                                       ? expectedLocks(c.perRecord, static_cast<off_t>(size), 2, 4)
                                       : std::vector<LockCall>{});
      EXPECT_EQ(recording.preads(), c.perRecord ? 4 : 1);
    }
    {
      Recording recording;
      readConferenceWindow(33, 5, window.data());
      EXPECT_EQ(bytesOf(window.data(), 5 * ConferenceRecord::kSize),
                conferences.substr(32 * ConferenceRecord::kSize, 5 * ConferenceRecord::kSize));
      EXPECT_EQ(recording.locks(), c.share
                                       ? expectedLocks(c.perRecord, ConferenceRecord::kSize, 33, 5)
                                       : std::vector<LockCall>{});
      EXPECT_EQ(recording.preads(), c.perRecord ? 5 : 1);
    }
  }
  shareInstalled = 1;
}

// A window that can never be read ends through the real fatal path, in a
// child process: its message on standard output and exit code 1. A window
// of records that are not there ends so at once; one with a record that a
// node keeps locked after the bounded attempts, each attempt after the
// first behind one counted pause (a "." each here), each attempt costing
// the lock's 60 pauses as well.
TEST_F(ScanWindow, ThatCannotBeReadEndsInDiskReadErrorAtOnceOrAfterTheBoundedAttempts) {
  constexpr int kUsers = 3;
  putLargeUserSup(board_, kUsers);
  board_.putWork("MCONF.DAT", patternRecords(10, ConferenceRecord::kSize));
  openConferences();
  detectShare();
  const std::string betweenAttempts(kRecordAttempts - 1, '.');
  const std::string lockHeld(static_cast<std::size_t>(kRecordAttempts) * kRetryAttempts, '.');

  std::vector<std::uint8_t> buffer(kUsers * static_cast<std::size_t>(dataSet.userSupRecordSize));
  std::uint8_t* const into = buffer.data();
  std::unique_ptr<Holder> node;
  struct Case {
    const char* what;
    std::function<void()> read;
    std::string output;
    bool holdUserTwo = false;
  };
  const Case cases[] = {
      {"a window past the end of USERS.SUP", [into] { readUserSupWindow(2, kUsers, into); },
       "Disk read error: USERS.SUP"},
      {"a window that starts at record 0", [into] { readUserSupWindow(0, 1, into); },
       "Disk read error: USERS.SUP"},
      {"a window past the end of MCONF.DAT", [into] { readConferenceWindow(8, 4, into); },
       "Disk read error: MCONF.DAT"},
      {"a window with a record a node never unlocks", [into] { readUserSupWindow(1, 3, into); },
       lockHeld + betweenAttempts + "Disk read error: USERS.SUP", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.holdUserTwo) {
      const std::string path = board_.workFile("USERS.SUP");
      const off_t size = static_cast<off_t>(dataSet.userSupRecordSize);
      node = holdRegion(path, size + 100, 1, LockKind::ofd);
    }
    std::string output;
    const int exitCode = runInChildCapturingStdout(
        [&] {
          fatalHandler = defaultFatal;
          PauseCounter pauses([](int) { std::fputs(".", stdout); });
          c.read();
        },
        &output);
    EXPECT_EQ(exitCode, 1);
    EXPECT_EQ(output, c.output);
    node.reset();
  }
}

// A node holds a lock on one byte of a window's last record; the window
// waits for it pause by pause, reads it once the node lets go and takes no
// second attempt. As one window: every try is of the whole window, which is
// read once. Record by record: the records before it are read at once and
// unlocked again (none stays locked while zarn waits), only the node's
// record is tried again, and the wait names that record alone.
TEST_F(ScanWindow, WaitsPauseByPauseForARecordAnotherProcessHolds) {
  const std::string records = putLargeUserSup(board_, 5);
  const auto size = static_cast<std::size_t>(dataSet.userSupRecordSize);
  const auto recordSize = static_cast<off_t>(size);
  detectShare();
  const std::string path = board_.workFile("USERS.SUP");
  for (const bool perRecord : {false, true}) {
    SCOPED_TRACE(perRecord ? "record by record" : "one window");
    ScopedEnvironment setting("ZARN_LOCKS", perRecord ? "record" : "window");
    auto node = holdRegion(path, static_cast<std::int64_t>(3 * size + 7), 1, LockKind::ofd);
    ASSERT_EQ(lockSeenFromChild(path, static_cast<std::int64_t>(3 * size + 7), 1), F_WRLCK);

    std::vector<WaitContext> waitedFor;
    PauseCounter pauses([&](int n) {
      if (const WaitContext* wait = currentWaitContext()) waitedFor.push_back(*wait);
      if (n == 3) node->release();
    });
    Recording recording;
    std::vector<std::uint8_t> window(3 * size);
    readUserSupWindow(2, 3, window.data());
    EXPECT_EQ(bytesOf(window.data(), 3 * size), records.substr(size, 3 * size));
    EXPECT_EQ(pauses.count(), 3);
    EXPECT_EQ(pauses.totalMilliseconds(), 3 * kRetryPauseMilliseconds);
    EXPECT_EQ(recording.preads(), perRecord ? 3 : 1);
    // Three refused tries and the one that got it.
    const LockCall tried = perRecord ? locked(F_WRLCK, 3 * recordSize, recordSize)
                                     : locked(F_WRLCK, recordSize, 3 * recordSize);
    std::vector<LockCall> expected;
    if (perRecord) {
      for (off_t k : {1, 2}) {
        expected.push_back(locked(F_WRLCK, k * recordSize, recordSize));
        expected.push_back(locked(F_UNLCK, k * recordSize, recordSize));
      }
    }
    for (int k = 0; k < 4; ++k) expected.push_back(tried);
    expected.push_back(locked(F_UNLCK, tried.start, tried.length));
    EXPECT_EQ(recording.locks(), expected);
    ASSERT_EQ(waitedFor.size(), 3u);
    EXPECT_EQ(waitedFor[0].firstRecord, perRecord ? 4 : 2);
    EXPECT_EQ(waitedFor[0].records, perRecord ? 1 : 3);
  }
}

}  // namespace
}  // namespace zarn::test

// The record-file families, USERS.SUP and the single-record files: where
// each record lives, what is created and what never is, how failed
// transfers are retried and where the retries end.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <tuple>
#include <vector>

#include "board.h"
#include "lock_spy.h"
#include "syscalls_internal.h"

// Counts every allocation of the test process, so a test can show that a
// record transfer allocates nothing.
namespace {
// Tests use only the difference between two readings, so allocations made before a test starts do
// not matter.
std::atomic<long> allocations{0};
}
// The count goes up before the attempt, so a failed allocation counts too. malloc(0) may return
// null, which would look like a failure here, so a size of 0 asks for one byte.
void* operator new(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// The array form goes through the single form, so an array allocation is counted once.
void* operator new[](std::size_t size) { return ::operator new(size); }
// This form reports failure by returning null, as its callers expect, and must not throw.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  ++allocations;
  return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return ::operator new(size, std::nothrow);
}
// g++ takes the free() of these replacements for a mismatch with the new
// above; they are the matching pair, both on malloc.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
// free() needs no size. The sized forms are replaced as well so that every delete here ends in the
// same free().
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace zarn::test {
namespace {

// --- System-call tracing ----------------------------------------------------

struct Trace {
  // These count calls, not successes: each is raised before the real call is made. failingPwrite
  // does not raise pwrites.
  int opens = 0;
  int preads = 0;
  int pwrites = 0;
};
// The system-call entries are plain functions that cannot carry an object, so they find their
// counters here. It is set only while a Tracing lives, and the traced functions use it without a
// check, so two Tracing objects must not overlap.
Trace* trace = nullptr;

// The call still goes to the default implementation, so files are really opened and moved while
// they are counted.
int tracedOpen(const char* path, int flags, mode_t mode) {
  ++trace->opens;
  return defaultSystemCalls().open(path, flags, mode);
}
ssize_t tracedPread(int fd, void* buffer, size_t size, off_t offset) {
  ++trace->preads;
  return defaultSystemCalls().pread(fd, buffer, size, offset);
}
ssize_t tracedPwrite(int fd, const void* buffer, size_t size, off_t offset) {
  ++trace->pwrites;
  return defaultSystemCalls().pwrite(fd, buffer, size, offset);
}
// Reports failure the way pwrite does, with -1 and errno set, and leaves the file untouched. Put
// in place of the traced entry, it makes every attempt at a write fail.
ssize_t failingPwrite(int, const void*, size_t, off_t) {
  errno = EIO;
  return -1;
}

// Installs the tracing entries and a lock spy for its lifetime; neither
// allocates while it traces.
class Tracing {
 public:
  // The counters are connected before the entries that use them are installed. Opens made before
  // this point are not counted, so tests open their files first when they want to count only
  // reopens.
  Tracing() {
    trace = &trace_;
    systemCalls().open = tracedOpen;
    systemCalls().pread = tracedPread;
    systemCalls().pwrite = tracedPwrite;
  }
  ~Tracing() { trace = nullptr; }
  Trace& operator*() { return trace_; }
  Trace* operator->() { return &trace_; }
  // Data regions locked (the sharing marks above 4 GiB left out): start,
  // length.
  std::vector<std::pair<off_t, off_t>> locks() const {
    // This builds a new vector and therefore allocates; a test that counts allocations must take
    // its difference before calling it.
    std::vector<std::pair<off_t, off_t>> out;
    for (const LockCall& call : spy_.locks()) out.emplace_back(call.start, call.length);
    return out;
  }
  // Forgets the locks only. The counters of opens, reads and writes run on.
  void clearLocks() { spy_.clear(); }

 private:
  // Declared first, so it is constructed before the spy and before the constructor's body changes
  // the entries, and is destroyed after both the spy and the counters.
  ScopedSystemCalls restore_;
  LockSpy spy_;
  Trace trace_;
};

std::string slice(const std::string& bytes, std::size_t offset, std::size_t size) {
  return bytes.substr(offset, size);
}
template <typename Record>
std::string bytesOf(const Record& record) {
  return std::string(reinterpret_cast<const char*>(record.bytes), sizeof record.bytes);
}

// The families with records, as a table.
struct RecordFamily {
  // The file's name in MWORK, with the size of one record in bytes. Tests work out each offset
  // from that size, record n beginning at (n - 1) * size.
  const char* file;
  std::size_t size;
  std::function<void()> open;
  std::function<void(std::int32_t)> read, write;
  std::function<std::int32_t()> count;
  // Returns a copy of the data set's record buffer, so a later read or mark does not change what a
  // test has already taken.
  std::function<std::string()> buffer;
  std::function<void(char)> mark;  // changes the buffer's first byte
};

// The message files are bound to conference 7, which is why their names are M0007. The size is
// written out as a number and not taken from the record types, so a changed layout shows up as a
// failed test.
std::vector<RecordFamily> recordFamilies() {
  return {
      {"MCONF.DAT", 256, openConferences, readConference, writeConference, countConferences,
       [] { return bytesOf(dataSet.conferenceRecord); },
       [](char c) { dataSet.conferenceRecord.bytes[0] = static_cast<std::uint8_t>(c); }},
      {"M0007.PTR", 239, [] { openMessagePointers(7); }, readMessagePointers, writeMessagePointers,
       countMessagePointers, [] { return bytesOf(dataSet.messagePointerRecord); },
       [](char c) { dataSet.messagePointerRecord.bytes[0] = static_cast<std::uint8_t>(c); }},
      {"M0007.IDX", 16, [] { openMessageIndex(7); }, readMessageIndex, writeMessageIndex,
       countMessageIndex, [] { return bytesOf(dataSet.messageIndexRecord); },
       [](char c) { dataSet.messageIndexRecord.bytes[0] = static_cast<std::uint8_t>(c); }},
      {"FAREA.DAT", 1280, openFileAreas, readFileAreas, writeFileAreas, countFileAreas,
       [] { return bytesOf(dataSet.fileAreaRecord); },
       [](char c) { dataSet.fileAreaRecord.bytes[0] = static_cast<std::uint8_t>(c); }},
      {"USERS.DAT", 256, openUsers, readUsers, writeUsers, countUsers,
       [] { return bytesOf(dataSet.userRecord); },
       [](char c) { dataSet.userRecord.bytes[0] = static_cast<std::uint8_t>(c); }},
  };
}

using FamilyOpen = BoardTest;
using RecordTransfer = BoardTest;
using UserSupTransfer = BoardTest;
using SingleRecord = BoardTest;

// --- Opening ----------------------------------------------------------------

TEST_F(FamilyOpen, CreatesAMissingFileEmptyAndKeepsAnExistingOneWhole) {
  struct Case {
    const char* file;
    std::function<void()> open;
    // A pointer to the member, so that one loop can check, close and clear the stream of whichever
    // family it is on.
    Stream* DataSet::*stream;
  };
  const Case cases[] = {
      {"MCONF.DAT", openConferences, &DataSet::conferencesFile},
      {"M0007.PTR", [] { openMessagePointers(7); }, &DataSet::messagePointersFile},
      {"M0007.IDX", [] { openMessageIndex(7); }, &DataSet::messageIndexFile},
      {"M0007.TXT", [] { openMessageText(7); }, &DataSet::messageTextFile},
      {"FAREA.DAT", openFileAreas, &DataSet::fileAreasFile},
      {"USERS.DAT", openUsers, &DataSet::usersFile},
      {"USERS.SUP", openUserSup, &DataSet::userSupFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // The first open finds no file and has to create it with no bytes. The second, below, finds
    // one with contents, which an open that emptied the file would lose.
    c.open();
    ASSERT_NE(dataSet.*c.stream, nullptr);
    EXPECT_TRUE(streamWritable(dataSet.*c.stream));
    EXPECT_TRUE(fileExists(board_.workFile(c.file)));
    EXPECT_EQ(board_.readWork(c.file), "");
    closeStream(dataSet.*c.stream);
    // closeStream is given the stream itself and cannot clear the data set's member, so the test
    // clears it before the next open.
    dataSet.*c.stream = nullptr;

    board_.putWork(c.file, "kept bytes");
    c.open();
    ASSERT_NE(dataSet.*c.stream, nullptr);
    closeStream(dataSet.*c.stream);
    dataSet.*c.stream = nullptr;
    EXPECT_EQ(board_.readWork(c.file), "kept bytes");
  }
}

TEST_F(FamilyOpen, NamesMessageFilesWithAtLeastFourDigitsAndKeepsTheConference) {
  // The number is padded to four digits and never cut: 7 gives M0007, 999 gives M0999, and 12345
  // keeps all five digits.
  openMessagePointers(7);
  EXPECT_EQ(dataSet.messagePointersConference, 7);
  EXPECT_TRUE(fileExists(board_.workFile("M0007.PTR")));
  openMessageIndex(12345);
  EXPECT_EQ(dataSet.messageIndexConference, 12345);
  EXPECT_TRUE(fileExists(board_.workFile("M12345.IDX")));
  openMessageText(999);
  EXPECT_TRUE(fileExists(board_.workFile("M0999.TXT")));
  EXPECT_EQ(streamPath(dataSet.messageTextFile), "BBS/MWORK/M0999.TXT");
}

TEST_F(FamilyOpen, EndsWithTheFamilysMessageWhenTheFileCannotBeHad) {
  // rmdir removes only an empty directory, so this must come before anything is put into MWORK.
  ASSERT_EQ(::rmdir(board_.work().c_str()), 0);  // no MWORK: neither open nor create works
  const std::pair<std::function<void()>, const char*> cases[] = {
      {openConferences, "Unable to open: MCONF.DAT"},
      {[] { openMessagePointers(3); }, "Unable to open: Conference PTR file"},
      {[] { openMessageIndex(3); }, "Unable to open: Conference IDX file"},
      {[] { openMessageText(3); }, "Unable to open: Conference TXT file"},
      {openFileAreas, "Unable to open: FAREA.DAT"},
      {openUsers, "Unable to open: USERS.DAT"},
      {openUserSup, "Unable to open: USERS.SUP"},
  };
  PauseCounter pauses;
  for (const auto& [open, message] : cases) {
    try {
      open();
      // A non-fatal failure, so the remaining families are still tried.
      ADD_FAILURE() << "no fatal condition for " << message;
    } catch (const FatalError& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
  EXPECT_EQ(pauses.count(), 0);  // a missing directory is not waited for
  // Seven failed opens must not leave a stream behind.
  EXPECT_EQ(openStreamCount(), 0u);
}

TEST_F(FamilyOpen, NeverEmptiesAnExistingFileItCannotOpenForUpdate) {
  // Three whole records, so that a file emptied or shortened by the refused open differs from what
  // was put there.
  const std::string records = patternRecords(3, ConferenceRecord::kSize);
  board_.putWork("MCONF.DAT", records);
  detectShare();
  ASSERT_EQ(shareInstalled, 1);
  const std::string path = board_.workFile("MCONF.DAT");
  // The holder keeps the file open and denies writing, so an open for update is refused although
  // the file exists. Taking that refusal for a missing file and creating it would empty the
  // records. The exit code is used only if the holder's own open fails.
  Holder node([&] {
    if (!openShared(path.c_str(), "rb", Sharing::denyWrite)) ::_exit(3);
  });
  PauseCounter pauses;
  // The inner catch checks the message and throws again, so that the outer check still sees the
  // exception and its type.
  EXPECT_THROW(
      {
        try {
          openConferences();
        } catch (const FatalError& e) {
          EXPECT_STREQ(e.what(), "Unable to open: MCONF.DAT");
          throw;
        }
      },
      FatalError);
  // A sharing refusal may pass, so it is waited for through every attempt, unlike a missing
  // directory.
  EXPECT_EQ(pauses.count(), kRetryAttempts);
  node.release();
  EXPECT_EQ(board_.readWork("MCONF.DAT"), records);
}

// --- Counting -----------------------------------------------------------------

TEST_F(RecordTransfer, CountsWholeRecordsOfTheFileLength) {
  for (const RecordFamily& family : recordFamilies()) {
    // The lengths lie on both sides of a record boundary. For 256-byte records they are 0, 255,
    // 256, 300 and 1023, giving 0, 0, 1, 1 and 3 records. For the 16-byte index the fourth is 60
    // bytes, which holds 3.
    for (std::size_t length : {std::size_t{0}, family.size - 1, family.size, family.size + 44,
                               3 * family.size + family.size - 1}) {
      SCOPED_TRACE(std::string(family.file) + " of " + std::to_string(length) + " bytes");
      board_.putWork(family.file, std::string(length, 'x'));
      family.open();
      EXPECT_EQ(family.count(), static_cast<std::int32_t>(length / family.size));
      releaseDataSet();
      // The next open forms its path from the home path, so it is set again after each release.
      dataSet.homePath = homePath();
    }
  }
  board_.putWork("MCONF.DAT", std::string(300, 'x'));
  openConferences();
  EXPECT_EQ(countConferences(), 1);
}

TEST_F(RecordTransfer, CountsNothingWithoutAnOpenStream) {
  // A null stream counts as 0 records and does not end in a fatal condition.
  EXPECT_EQ(countConferences(), 0);
  EXPECT_EQ(countUsers(), 0);
}

// --- Reading and writing --------------------------------------------------------

TEST_F(RecordTransfer, ReadsAndWritesRecordNAtItsOffsetOnly) {
  for (const RecordFamily& family : recordFamilies()) {
    SCOPED_TRACE(family.file);
    const std::string records = patternRecords(5, family.size);
    board_.putWork(family.file, records);
    family.open();
    // A record in the middle, then the last one: with 256-byte records they begin at bytes 512 and
    // 1024.
    family.read(3);
    EXPECT_EQ(family.buffer(), slice(records, 2 * family.size, family.size));
    family.read(5);
    EXPECT_EQ(family.buffer(), slice(records, 4 * family.size, family.size));

    // The buffer still holds record 5, now with another first byte. Writing it as record 2 gives
    // that record contents unlike its old ones, so a write that went nowhere would be noticed.
    family.mark('#');
    family.write(2);
    std::string expected = records;
    expected.replace(family.size, family.size, family.buffer());
    EXPECT_EQ(board_.readWork(family.file), expected);

    // Record count + 1 is appended.
    family.mark('+');
    // With five records in the file this writes record 6, which begins exactly at the old end. The
    // count then has to follow the new length.
    family.write(family.count() + 1);
    EXPECT_EQ(family.count(), 6);
    expected += family.buffer();
    EXPECT_EQ(board_.readWork(family.file), expected);
    releaseDataSet();
    dataSet.homePath = homePath();
  }
}

TEST_F(RecordTransfer, LockTimeoutClosesReopensAndReadsTheRecord) {
  const std::string records = patternRecords(3, ConferenceRecord::kSize);
  board_.putWork("MCONF.DAT", records);
  detectShare();
  ASSERT_EQ(shareInstalled, 1);
  // Bytes 256 to 511 are record 2, the one read below, so the lock of that read cannot be had
  // until the holder lets go.
  auto node = holdRegion(board_.workFile("MCONF.DAT"), 256, 256, LockKind::ofd);
  openConferences();
  // Starts after openConferences, so the first open is not counted and the one open expected below
  // can only be the reopen.
  Tracing tracing;
  // The node lets go once the locked read has spent all its attempts.
  PauseCounter pauses([&](int n) {
    if (n == kRetryAttempts) node->release();
  });
  readConference(2);
  EXPECT_EQ(bytesOf(dataSet.conferenceRecord), slice(records, 256, 256));
  // 60 pauses inside the locked read, then one before the second attempt.
  EXPECT_EQ(pauses.count(), kRetryAttempts + 1);
  EXPECT_EQ(tracing->opens, 1);  // the reopen
  // The reopen takes the place of the old stream; two here would mean that the old one was not
  // closed.
  EXPECT_EQ(openStreamCount(), 1u);
}

TEST_F(RecordTransfer, LockReleasedDuringTheAttemptsIsReadWithoutReopening) {
  const std::string records = patternRecords(3, UserRecord::kSize);
  board_.putWork("USERS.DAT", records);
  detectShare();
  // One locked byte is enough: it overlaps the range of record 1, so the whole record's lock is
  // refused.
  auto node = holdRegion(board_.workFile("USERS.DAT"), 0, 1, LockKind::ofd);
  openUsers();
  Tracing tracing;
  PauseCounter pauses([&](int n) {
    // The holder lets go in the fourth pause, well within the attempts of one locked read. That
    // read then succeeds, with four pauses and the same stream.
    if (n == 4) node->release();
  });
  readUsers(1);
  EXPECT_EQ(bytesOf(dataSet.userRecord), slice(records, 0, 256));
  EXPECT_EQ(pauses.count(), 4);
  EXPECT_EQ(tracing->opens, 0);
}

// Transfers that fail on every attempt end through the fatal hook after
// kRecordAttempts attempts, reopening the file before each attempt after the
// first and pausing kRetryPauseMilliseconds before it. A record that cannot
// be there at all (beyond the end of the file, below record 1, in a file
// shorter than its one record) ends the same way at once: no attempt could
// mend it, and the failure's reason says why.
TEST_F(RecordTransfer, GivesUpAfterBoundedAttemptsOrAtOnceWithTheFilesName) {
  struct Case {
    const char* what;
    // Runs before the tracing starts, so the open it makes does not add to the opens expected.
    std::function<void(const Board&)> setUp;
    std::function<void()> operation;
    const char* message;
    // When set, every pwrite fails with an I/O error, which a further attempt might mend, so the
    // attempts run to their limit.
    bool failWrites;
    // The failure's reason when no attempt could succeed (the end comes at
    // once, with no pause, no reopen); empty for the bounded attempts.
    const char* reason;
    int opens;  // a family reopens before attempts 2..10, a single file opens for each
  };
  // Returns a set-up for a USERS.SUP of the given number of users. The counts, the record size and
  // both tables are filled in by hand, as no data set is loaded here. They must agree: 4
  // conferences of 10 bytes and 2 file areas of 2 bytes make 44.
  const auto sup = [](int users) {
    return [users](const Board& board) {
      board.putWork("USERS.SUP", patternRecords(users, 4 * 10 + 2 * 2));
      dataSet.conferenceCount = 4;
      dataSet.fileAreaCount = 2;
      dataSet.userSupRecordSize = 44;
      dataSet.conferenceTable.reset(new ConferenceEntry[4]);
      dataSet.fileAreaTable.reset(new FileAreaWord[2]);
      openUserSup();
    };
  };
  const auto conferences = [](const Board& b) {
    b.putWork("MCONF.DAT", patternRecords(3, 256));
    openConferences();
  };
  const int reopens = kRecordAttempts - 1;
  const Case cases[] = {
      {"conference beyond the end", conferences, [] { readConference(4); },
       "Disk read error: MCONF.DAT", false,
       "BBS/MWORK/MCONF.DAT: record 4 lies beyond the end of the file, which holds 3 records of "
       "256 bytes",
       0},
      {"conference number 0", conferences, [] { readConference(0); }, "Disk read error: MCONF.DAT",
       false, "BBS/MWORK/MCONF.DAT: no record 0: records count from 1", 0},
      {"partial last user record",
       [](const Board& b) {
         // The file is 2 * 256 + 7 = 519 bytes long. Record 3 has a beginning but is not whole, so
         // the file holds 2 records and record 3 counts as beyond the end.
         b.putWork("USERS.DAT", patternRecords(2, 256) + "partial");
         openUsers();
       },
       [] { readUsers(3); }, "Disk read error: USERS.DAT", false,
       "BBS/MWORK/USERS.DAT: record 3 lies beyond the end of the file, which holds 2 records of "
       "256 bytes",
       0},
      {"file area of a negative number", [](const Board&) { openFileAreas(); },
       [] { readFileAreas(-1); }, "Disk read error: FAREA.DAT", false,
       "BBS/MWORK/FAREA.DAT: no record -1: records count from 1", 0},
      {"message pointers beyond the end",
       [](const Board& b) {
         b.putWork("M0007.PTR", patternRecords(2, 239));
         openMessagePointers(7);
       },
       [] { readMessagePointers(3); }, "Disk read error: M0007.PTR", false,
       "BBS/MWORK/M0007.PTR: record 3 lies beyond the end of the file, which holds 2 records of "
       "239 bytes",
       0},
      {"empty message index", [](const Board&) { openMessageIndex(12345); },
       [] { readMessageIndex(1); }, "Disk read error: M12345.IDX", false,
       "BBS/MWORK/M12345.IDX: record 1 lies beyond the end of the file, which holds 0 records of "
       "16 bytes",
       0},
      {"USERS.SUP shorter than USERS.DAT", sup(2), [] { readUserSup(3); },
       "Disk read error: USERS.SUP", false,
       "BBS/MWORK/USERS.SUP: record 3 lies beyond the end of the file, which holds 2 records of "
       "44 bytes",
       0},
      {"SYSDAT1.DAT of 100 bytes",
       [](const Board& b) { b.putHome("SYSDAT1.DAT", std::string(100, 's')); }, readSysDat1,
       "Disk read error: SYSDAT1.DAT", false,
       "BBS/SYSDAT1.DAT: holds 100 bytes, less than its one record of 256", 1},
      {"conference write fails",
       [](const Board& b) {
         b.putWork("MCONF.DAT", patternRecords(1, 256));
         openConferences();
       },
       [] { writeConference(1); }, "Disk write error: MCONF.DAT", true, "", reopens},
      {"USERS.SUP write fails", sup(1), [] { writeUserSup(1); }, "Disk write error: USERS.SUP",
       true, "", reopens},
      {"DOORS.TMP write fails",
       [](const Board& b) { b.putHome("DOORS.TMP", std::string(256, 'd')); },
       [] { writeDoors(dataSet.homePath.c_str()); }, "Disk write error: DOORS.TMP", true, "",
       kRecordAttempts},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    detectShare();
    c.setUp(board_);
    Tracing tracing;
    // Must follow the construction of Tracing, which installs its own pwrite. Tracing's end puts
    // the entry back before the next case.
    if (c.failWrites) systemCalls().pwrite = failingPwrite;
    PauseCounter pauses;
    try {
      c.operation();
      ADD_FAILURE() << "the operation returned";
    } catch (const FatalError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    // The reason decides which of the two endings is expected: a text means the end at once, an
    // empty one means that all attempts are spent.
    const bool atOnce = *c.reason != '\0';
    const int attempts = atOnce ? 1 : kRecordAttempts;
    // No pause follows the last attempt, so ten attempts make nine pauses and a single attempt
    // makes none.
    EXPECT_EQ(pauses.count(), attempts - 1);
    EXPECT_EQ(pauses.totalMilliseconds(), (attempts - 1) * kRetryPauseMilliseconds);
    EXPECT_EQ(tracing->opens, c.opens);
    const Failure failure = lastFailure();
    // Spent attempts leave no cause and an empty reason. Only the end at once records beyondEnd,
    // with its own error code.
    EXPECT_EQ(failure.cause, atOnce ? FailureCause::beyondEnd : FailureCause::none);
    EXPECT_EQ(failure.reason, c.reason);
    if (atOnce) {
      EXPECT_EQ(failure.error, kPastEndOfFile);
    }
    // Closes what the case opened and drops its tables and counts, so that the next case starts
    // afresh.
    releaseDataSet();
    dataSet.homePath = homePath();
  }
}

// --- USERS.SUP ------------------------------------------------------------------

// 6553 conferences and 20 file areas: a 65570-byte record, beyond 16 bits.
TEST_F(UserSupTransfer, LocksAndMovesEachPartOnceAtExactOffsets) {
  constexpr int kConferences = 6553, kFileAreas = 20, kUsers = 3;
  // 6553 * 10 + 20 * 2 = 65530 + 40 = 65570. Kept in 16 bits this would become 34, and record 3
  // would be looked for at byte 68 instead of 131140.
  constexpr std::int64_t kRecord = kConferences * 10 + kFileAreas * 2;
  static_assert(kRecord == 65570);
  const std::string records = patternRecords(kUsers, kRecord);
  board_.putWork("USERS.SUP", records);
  dataSet.conferenceCount = kConferences;
  dataSet.fileAreaCount = kFileAreas;
  dataSet.userSupRecordSize = kRecord;
  // The transfer moves bytes straight into and out of these tables, so they must exist with as
  // many entries as the counts say before a record is read.
  dataSet.conferenceTable.reset(new ConferenceEntry[kConferences]);
  dataSet.fileAreaTable.reset(new FileAreaWord[kFileAreas]);
  detectShare();
  openUserSup();

  Tracing tracing;
  // Record 3 begins at 131140. Its conference part is 65530 bytes long, so its file-area part
  // begins at 196670 and its 40 bytes end at 196710, the end of the file.
  readUserSup(3);
  const std::string conferencePart(reinterpret_cast<const char*>(dataSet.conferenceTable.get()),
                                   kConferences * 10);
  const std::string fileAreaPart(reinterpret_cast<const char*>(dataSet.fileAreaTable.get()),
                                 kFileAreas * 2);
  EXPECT_EQ(conferencePart, slice(records, 2 * kRecord, kConferences * 10));
  EXPECT_EQ(fileAreaPart, slice(records, 2 * kRecord + kConferences * 10, kFileAreas * 2));
  // One read for each part, so even 65530 bytes are moved in one call.
  EXPECT_EQ(tracing->preads, 2);
  const std::vector<std::pair<off_t, off_t>> expected = {
      {2 * kRecord, kConferences * 10}, {2 * kRecord + kConferences * 10, kFileAreas * 2}};
  // The locks cover exactly the bytes moved, part by part and in the same order, and do not reach
  // into a neighbouring record.
  EXPECT_EQ(tracing.locks(), expected);

  // Written back changed, record 2 changes and nothing else does.
  dataSet.conferenceTable[6552].setQueued(0xBEEF);
  // The second byte of the last of the 20 words, which is byte 39 of the file-area part. A write
  // that stopped short would miss it.
  dataSet.fileAreaTable[19].bytes[1] = 0x5A;
  // Leaves only the locks of the write in the list compared below.
  tracing.clearLocks();
  // The tables hold record 3 with two changes, and they are written as record 2. The expected
  // record 2 is therefore built from the parts read above.
  writeUserSup(2);
  EXPECT_EQ(tracing->pwrites, 2);
  const std::vector<std::pair<off_t, off_t>> written = {
      {kRecord, kConferences * 10}, {kRecord + kConferences * 10, kFileAreas * 2}};
  EXPECT_EQ(tracing.locks(), written);
  std::string expectedFile = records;
  expectedFile.replace(kRecord, kConferences * 10, conferencePart);
  // The last conference begins 65520 bytes into the record, so at byte 131090 of the file. 0xBEEF
  // is stored with its low byte first: EF, then BE.
  expectedFile[kRecord + 6552 * 10] = static_cast<char>(0xEF);
  expectedFile[kRecord + 6552 * 10 + 1] = static_cast<char>(0xBE);
  expectedFile.replace(kRecord + kConferences * 10, kFileAreas * 2, fileAreaPart);
  expectedFile[kRecord + kConferences * 10 + 39] = 0x5A;
  EXPECT_EQ(board_.readWork("USERS.SUP"), expectedFile);
}

TEST_F(UserSupTransfer, SkipsAPartWhoseCountIsZero) {
  struct Case {
    std::int16_t conferences, fileAreas;
    int transfers;
  };
  // The records are 6, 40 and 0 bytes long. In the last case the file is empty, yet reading record
  // 2 must succeed without a transfer or a pause, and must not be taken for a record beyond the
  // end.
  for (const Case c : {Case{0, 3, 1}, Case{4, 0, 1}, Case{0, 0, 0}}) {
    SCOPED_TRACE(std::to_string(c.conferences) + " conferences, " + std::to_string(c.fileAreas) +
                 " file areas");
    const std::int64_t size = UserSupRecord::sizeFor(c.conferences, c.fileAreas);
    const std::string records = patternRecords(2, static_cast<std::size_t>(size));
    board_.putWork("USERS.SUP", records);
    dataSet.conferenceCount = c.conferences;
    dataSet.fileAreaCount = c.fileAreas;
    dataSet.userSupRecordSize = size;
    // The table of a part with a count of zero is not allocated, so the transfer has to pass that
    // part by without needing its table.
    if (c.conferences) dataSet.conferenceTable.reset(new ConferenceEntry[c.conferences]);
    if (c.fileAreas) dataSet.fileAreaTable.reset(new FileAreaWord[c.fileAreas]);
    openUserSup();
    Tracing tracing;
    PauseCounter pauses;
    readUserSup(2);
    EXPECT_EQ(tracing->preads, c.transfers);
    EXPECT_EQ(pauses.count(), 0);
    if (c.conferences) {
      // With only one part present, that part is the whole record, and record 2 begins at an
      // offset equal to the size.
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(dataSet.conferenceTable.get()), size),
                slice(records, size, size));
    }
    if (c.fileAreas) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(dataSet.fileAreaTable.get()), size),
                slice(records, size, size));
    }
    writeUserSup(1);
    EXPECT_EQ(tracing->pwrites, c.transfers);
    releaseDataSet();
    dataSet.homePath = homePath();
  }
}

// Reading a record costs one positioned read, with its lock and unlock, and
// no allocation, however many records are read.
TEST_F(RecordTransfer, ReadingRecordsAllocatesNothing) {
  board_.putPatterned(4, 2, 5);
  loadDataSet();
  openConferences();
  Tracing tracing;
  // Read after the loading, the opening and the set-up of the tracing, all of which may allocate.
  // Nothing between here and the difference below may allocate apart from the reads themselves.
  const long before = allocations;
  for (int round = 0; round < 3; ++round) {
    for (std::int32_t n = 1; n <= dataSet.userCount; ++n) readUserSup(n);
    for (std::int32_t n = 1; n <= dataSet.conferenceCount; ++n) readConference(n);
    readUsers(2);
  }
  EXPECT_EQ(allocations - before, 0);
  // Each round makes two reads for each of 5 users, one for each of 4 conferences and one of
  // USERS.DAT: 15 a round, 45 in all.
  EXPECT_EQ(tracing->preads, 3 * (5 * 2 + 4 + 1));
  // One lock for each read. This comes after the allocation check because locks() itself
  // allocates.
  EXPECT_EQ(tracing.locks().size(), static_cast<std::size_t>(3 * (5 * 2 + 4 + 1)));
}

// --- Single-record files ---------------------------------------------------------

struct SingleFile {
  const char* name;
  std::function<std::string(const Board&)> path;
  std::function<void()> read, write;
  // Points into the data set's own record, so a test sees what a read brought and can change what
  // the next write sends.
  std::uint8_t* buffer;
  const char* openMessage;
};

// SYSDAT2.DAT and NODE.DAT lie in the board's root, where their bare names lead; SYSDAT1.DAT and
// DOORS.TMP lie in the home directory. The doors calls are given their directory by the caller,
// here BBS.
std::vector<SingleFile> singleFiles() {
  return {
      {"SYSDAT1.DAT", [](const Board& b) { return b.homeFile("SYSDAT1.DAT"); }, readSysDat1,
       writeSysDat1, dataSet.sysDat1Record.bytes, "Unable to open: SYSDAT1.DAT"},
      {"SYSDAT2.DAT", [](const Board& b) { return b.root() + "/SYSDAT2.DAT"; }, readSysDat2,
       writeSysDat2, dataSet.sysDat2Record.bytes, "Unable to open: SYSDAT2.DAT"},
      {"NODE.DAT", [](const Board& b) { return b.root() + "/NODE.DAT"; }, readNode, writeNode,
       dataSet.nodeRecord.bytes, "Unable to open: NODE.DAT"},
      {"DOORS.TMP", [](const Board& b) { return b.homeFile("DOORS.TMP"); },
       [] { readDoors("BBS"); }, [] { writeDoors("BBS"); }, dataSet.doorsRecord.bytes,
       "Unable to open: DOORS.TMP"},
  };
}

TEST_F(SingleRecord, ReadsAndWritesTheRecordInPlaceAndKeepsNothingOpen) {
  for (const SingleFile& file : singleFiles()) {
    SCOPED_TRACE(file.name);
    const std::string record = patternRecords(1, 256, 5);
    // The file is longer than its one record. That is accepted, unlike a file shorter than the
    // record, and the extra bytes must outlast the write.
    writeFile(file.path(board_), record + "trailing bytes stay");
    file.read();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(file.buffer), 256), record);
    EXPECT_EQ(openStreamCount(), 0u);
    // The last byte of the record: the write must reach byte 255 and stop there, just before the
    // trailing bytes.
    file.buffer[255] = '!';
    file.write();
    EXPECT_EQ(openStreamCount(), 0u);
    EXPECT_EQ(readFile(file.path(board_)), record.substr(0, 255) + "!trailing bytes stay");
  }
}

TEST_F(SingleRecord, MissingFileEndsWithItsMessageAndIsNotCreated) {
  PauseCounter pauses;
  for (const SingleFile& file : singleFiles()) {
    // The write is tried on a missing file too. Unlike the families, which create their file on
    // opening, it has to fail and leave nothing behind.
    for (const auto& operation : {file.read, file.write}) {
      SCOPED_TRACE(file.name);
      try {
        operation();
        ADD_FAILURE() << "returned";
      } catch (const FatalError& e) {
        EXPECT_STREQ(e.what(), file.openMessage);
      }
      EXPECT_FALSE(fileExists(file.path(board_)));
    }
  }
  // Eight failed operations without one pause: a missing file is not waited for.
  EXPECT_EQ(pauses.count(), 0);
}

}  // namespace
}  // namespace zarn::test

// Whole-file-locked stream operations: their results, the region they lock,
// and how they wait for (or give up on) a lock held by another process.
#include "zarn/lockedstream.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "lock_spy.h"
#include "locks_internal.h"
#include "syscalls_internal.h"
#include "testutil.h"
#include "zarn/shareio.h"

namespace zarn::test {
namespace {

// Runs the locked stream operations on a small temporary file and checks three things: what each
// returns, which lock calls it makes, and how often it pauses while another process holds a lock.
// Tests open the stream first and create the LockSpy afterwards, so that its record holds the
// operation's calls and not those of the opening. The sharing switch shareInstalled is global, as
// are the replaceable systemCalls() entries, so SetUp turns sharing on and TearDown turns it off
// again around each test.
class LockedStream : public ::testing::Test {
 protected:
  // With shareInstalled at 0 the operations take no locks, and tests that expect lock calls would
  // fail for the wrong reason. A failed assertion here keeps the test body from running.
  void SetUp() override {
    detectShare();
    ASSERT_EQ(shareInstalled, 1);
    path_ = dir_.file("TEXT.TXT");
  }
  // Several tests leave their stream open and rely on this close. It runs before dir_ is
  // destroyed, so no stream is still open when the directory object goes.
  void TearDown() override {
    closeAllStreams();
    shareInstalled = 0;
  }
  // Rewrites the file on each call, so a loop can reuse path_ with fresh bytes at position 0. The
  // null check is an EXPECT because a fatal assertion can't be used in a function that returns a
  // value; the null then goes on to the caller.
  Stream* openWith(const std::string& bytes, const char* mode = "r+b") {
    writeFile(path_, bytes);
    Stream* stream = openShared(path_.c_str(), mode, Sharing::denyNone);
    EXPECT_NE(stream, nullptr);
    return stream;
  }
  // Reads by path and not through the stream, so a check made before closeStream sees just the
  // bytes that have already left the stream's buffer.
  std::string contents() const { return readFile(path_); }

  TempDir dir_;
  std::string path_;
};

// Each operation run once, its result rendered as text: a number for the
// int results, the string or "null" for the line, and "TEXT@N" (what was
// stored, and how far past the buffer the result points) for the string.
struct Operation {
  const char* name;
  std::function<std::string(Stream*)> run;
  std::string success;  // on "hello\nworld" at position 0
  std::string failure;  // when the lock is not had
  // The whole file, not the part written: writes at position 0 overwrite, so the length stays 11,
  // as in "HEYlo\nworld".
  std::string fileAfterSuccess;
};

// A std::string must not be built from a null pointer, so a null result becomes a word that can be
// compared like the other results.
std::string lineResult(const char* result) { return result ? std::string(result) : "null"; }

// One table serves the success, waiting and failure tests. The numbers follow from the arguments:
// getChar gives 'h' = 104, putChar gives 'X' = 88, putString gives its last character 'Y' = 89,
// and printf gives the length of "42!" = 3.
std::vector<Operation> operations() {
  return {
      {"getChar", [](Stream* s) { return std::to_string(lockedGetChar(s)); }, "104", "-1",
       "hello\nworld"},
      {"putChar", [](Stream* s) { return std::to_string(lockedPutChar('X', s)); }, "88", "-1",
       "Xello\nworld"},
      {"getLine",
       [](Stream* s) {
         char line[32];
         return lineResult(lockedGetLine(line, sizeof line, s));
       },
       "hello\n", "null", "hello\nworld"},
      {"putString", [](Stream* s) { return std::to_string(lockedPutString("HEY", s)); }, "89", "-1",
       "HEYlo\nworld"},
      {"printf", [](Stream* s) { return std::to_string(lockedPrintf(s, "%d!", 42)); }, "3", "-1",
       "42!lo\nworld"},
      {"getString",
       [](Stream* s) {
         char buffer[8];
         // After this fill, the NUL that ends the text must come from the operation. That holds
         // for the failure result "@0" too: even without the lock, an empty string is stored and
         // its start returned.
         std::memset(buffer, '#', sizeof buffer);
         char* end = lockedGetString(buffer, 3, s);
         return std::string(buffer) + "@" + std::to_string(end - buffer);
       },
       "hel@3", "@0", "hello\nworld"},
  };
}

// "hello\nworld" is 5 + 1 + 5 = 11 bytes, so the region is 0 to 11 even for an operation that
// touches one byte. The exact list also rules out a second lock or a missing unlock.
TEST_F(LockedStream, EachOperationLocksTheWholeFileAndUnlocksTheSameRegion) {
  for (const Operation& op : operations()) {
    SCOPED_TRACE(op.name);
    Stream* stream = openWith("hello\nworld");
    LockSpy spy;
    EXPECT_EQ(op.run(stream), op.success);
    EXPECT_EQ(spy.regions(),
              (std::vector<LockCall>{locked(F_WRLCK, 0, 11), locked(F_UNLCK, 0, 11)}));
    EXPECT_EQ(contents(), op.fileAfterSuccess);
    closeStream(stream);
  }
}

// fcntl refuses a write lock on a descriptor that is not open for writing, so a stream opened "rb"
// has to ask for a read lock.
TEST_F(LockedStream, ReadOnlyStreamTakesAReadLockOnTheWholeFile) {
  Stream* stream = openWith("abc", "rb");
  LockSpy spy;
  EXPECT_EQ(lockedGetChar(stream), 'a');
  EXPECT_EQ(spy.regions(), (std::vector<LockCall>{locked(F_RDLCK, 0, 3), locked(F_UNLCK, 0, 3)}));
}

// The printf adds 5000 + 2 brackets = 5002 bytes, so the file is 5012 long when the unlock is
// made. The unlock must still name the 10 bytes measured before, to match the region that was
// locked.
TEST_F(LockedStream, GrowingTheFileUnlocksTheLengthMeasuredOnEntry) {
  Stream* stream = openWith("0123456789");
  ASSERT_EQ(streamSeek(stream, 0, SEEK_END), 0);
  const std::string longText(5000, 'z');  // far beyond any formatting buffer
  LockSpy spy;
  EXPECT_EQ(lockedPrintf(stream, "[%s]", longText.c_str()), 5002);
  EXPECT_EQ(spy.regions(), (std::vector<LockCall>{locked(F_WRLCK, 0, 10), locked(F_UNLCK, 0, 10)}));
  EXPECT_EQ(contents(), "0123456789[" + longText + "]");
}

// The bytes of a write are on the file when the unlock is made: the spy
// reads the file through its own descriptor at the moment of the unlock.
std::string seenAtUnlock;
// The spy's hook captures nothing, so the path goes in and the bytes seen come out through these
// two variables.
std::string spiedPath;

TEST_F(LockedStream, WrittenBytesReachTheFileBeforeTheUnlock) {
  struct Case {
    const char* name;
    std::function<void(Stream*)> write;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"putChar", [](Stream* s) { lockedPutChar('!', s); }, "0123!"},
      {"putString", [](Stream* s) { lockedPutString("abc", s); }, "0123abc"},
      {"printf", [](Stream* s) { lockedPrintf(s, "<%03d>", 7); }, "0123<007>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stream* stream = openWith("0123");
    ASSERT_EQ(streamSeek(stream, 0, SEEK_END), 0);
    spiedPath = path_;
    // Without this, an operation that made no unlock could be judged by what the case before it
    // left behind.
    seenAtUnlock.clear();
    LockSpy spy;
    spy.afterEach([](int, int command, struct flock& lock, int) {
      // Picks out the unlock of the whole-file region, which starts at byte 0. Bytes still
      // buffered at that moment would show up as a plain "0123".
      if (command == F_OFD_SETLK && lock.l_type == F_UNLCK && lock.l_start == 0) {
        seenAtUnlock = readFile(spiedPath);
      }
    });
    c.write(stream);
    // Checked before closeStream, because closing could write out buffered bytes and hide a late
    // flush.
    EXPECT_EQ(seenAtUnlock, c.expected);
    closeStream(stream);
  }
}

// A length of 0 means "to the end, however far the file grows" to fcntl, so passing on the
// measured length of an empty file would lock everything and collide with the holder. The
// operations must skip the lock instead.
TEST_F(LockedStream, EmptyFileIsNeverLockedEvenWhileAnotherProcessLocksItsRange) {
  // The child's lock covers bytes 0..99 of the empty file: any lock attempt
  // there would fail and pause.
  const std::vector<std::pair<const char*, std::function<void(Stream*)>>> writes = {
      {"putChar", [](Stream* s) { EXPECT_EQ(lockedPutChar('a', s), 'a'); }},
      {"putString", [](Stream* s) { EXPECT_EQ(lockedPutString("a", s), 'a'); }},
      {"printf", [](Stream* s) { EXPECT_EQ(lockedPrintf(s, "%c", 'a'), 1); }},
      {"getChar",
       [](Stream* s) {
         // The read finds nothing and leaves the file empty, so the write after it must also go
         // without a lock. It also makes this case end with the "a" that the shared check expects.
         EXPECT_EQ(lockedGetChar(s), -1);
         EXPECT_EQ(lockedPutChar('a', s), 'a');
       }},
  };
  for (const auto& [name, write] : writes) {
    SCOPED_TRACE(name);
    Stream* stream = openWith("");
    auto holder = holdRegion(path_, 0, 100, LockKind::ofd);
    LockSpy spy;
    PauseCounter pauses;
    write(stream);
    EXPECT_EQ(pauses.count(), 0);
    EXPECT_TRUE(spy.calls().empty());
    EXPECT_EQ(contents(), "a");
    closeStream(stream);
  }
}

// The first three attempts fail, the third pause releases the holder and the fourth attempt
// succeeds: 3 pauses of 1000 ms make 3000. The holder has only bytes 3 and 4, which is enough to
// block a whole-file lock, and both kinds of lock must conflict with the stream's.
TEST_F(LockedStream, WaitsPauseByPauseUntilTheHolderUnlocksThenRuns) {
  for (LockKind kind : {LockKind::ofd, LockKind::classic}) {
    for (const Operation& op : operations()) {
      SCOPED_TRACE(std::string(op.name) + " " + lockKindName(kind));
      Stream* stream = openWith("hello\nworld");
      auto holder = holdRegion(path_, 3, 2, kind);
      PauseCounter pauses([&](int n) {
        if (n == 3) holder->release();
      });
      EXPECT_EQ(op.run(stream), op.success);
      EXPECT_EQ(pauses.count(), 3);
      EXPECT_EQ(pauses.totalMilliseconds(), 3000u);
      EXPECT_EQ(contents(), op.fileAfterSuccess);
      closeStream(stream);
    }
  }
}

// One holder and one file serve all the operations, since a failed operation must change nothing.
// A position still at 0 shows that giving up comes before any reading or writing.
TEST_F(LockedStream, LockHeldForGoodGivesTheFailureResultAfterSixtyPausesAndLeavesTheStream) {
  writeFile(path_, "hello\nworld");
  auto holder = holdRegion(path_, 5, 1, LockKind::ofd);
  for (const Operation& op : operations()) {
    SCOPED_TRACE(op.name);
    Stream* stream = openShared(path_.c_str(), "r+b", Sharing::denyNone);
    ASSERT_NE(stream, nullptr);
    PauseCounter pauses;
    EXPECT_EQ(op.run(stream), op.failure);
    EXPECT_EQ(pauses.count(), 60);
    EXPECT_EQ(streamTell(stream), 0);
    EXPECT_EQ(contents(), "hello\nworld");
    closeStream(stream);
  }
}

TEST_F(LockedStream, WithoutSharingServiceNothingIsLockedAndNothingWaits) {
  Stream* stream = openWith("hello\nworld");
  auto holder = holdRegion(path_, 0, 11, LockKind::ofd);
  // Cleared only after the stream is open, so the test covers the operations alone. The holder
  // covers all 11 bytes, and any lock attempt would meet it.
  shareInstalled = 0;
  LockSpy spy;
  PauseCounter pauses;
  char line[16];
  EXPECT_STREQ(lockedGetLine(line, sizeof line, stream), "hello\n");
  // The line read took 6 bytes, so this write lands on the 'w' of "world".
  EXPECT_EQ(lockedPutString("W", stream), 'W');
  EXPECT_EQ(pauses.count(), 0);
  EXPECT_TRUE(spy.calls().empty());
  EXPECT_EQ(contents(), "hello\nWorld");
}

// The region depends on the file's length, not on what is left to read: at position 1 of a 1-byte
// file the lock is still taken.
TEST_F(LockedStream, GetCharAtEndOfFileLocksUnlocksAndReturnsMinusOne) {
  Stream* stream = openWith("a");
  ASSERT_EQ(lockedGetChar(stream), 'a');
  LockSpy spy;
  EXPECT_EQ(lockedGetChar(stream), -1);
  EXPECT_TRUE(streamEof(stream));
  EXPECT_EQ(spy.regions(), (std::vector<LockCall>{locked(F_WRLCK, 0, 1), locked(F_UNLCK, 0, 1)}));
}

// By a 16-bit count as the C library's fgets takes it, and by a span of any
// size (the line longer than a 16-bit count can say comes whole only so).
TEST_F(LockedStream, GetLineFollowsFgets) {
  struct Case {
    std::string file;
    int n;
    std::vector<std::string> lines;  // results of successive calls until "null"
  };
  const std::vector<Case> cases = {
      {"abc\ndef", 20, {"abc\n", "def", "null"}},
      {"abc\n", 20, {"abc\n", "null"}},
      {"abcdefg\n", 5, {"abcd", "efg\n", "null"}},
      {"ab\n", 3, {"ab", "\n", "null"}},
      {"a\r\nb", 20, {"a\r\n", "b", "null"}},  // no translation
      {"", 20, {"null"}},
      {"\n\n", 20, {"\n", "\n", "null"}},
      {std::string(1500, 'x') + "\nend", 2000, {std::string(1500, 'x') + "\n", "end", "null"}},
      {std::string("a\0b\n", 4), 20, {std::string("a\0b\n", 4), "null"}},
      {std::string(40000, 'y') + "\nend", 40002, {std::string(40000, 'y') + "\n", "end", "null"}},
  };
  for (const bool bySpan : {false, true}) {
    for (const Case& c : cases) {
      if (!bySpan && c.n > std::numeric_limits<std::int16_t>::max()) continue;
      SCOPED_TRACE(testing::PrintToString(c.file.substr(0, 20)) + " n " + std::to_string(c.n) +
                   (bySpan ? " by a span" : ""));
      Stream* stream = openWith(c.file);
      // The end-of-file flag after each call, beside the C library's own
      // after each fgets on the same bytes: set only by a read that found
      // nothing, not by a line that happens to end the file.
      std::vector<bool> eofFlags, fgetsEofFlags;
      // And which of its calls found nothing, as the case says of ours.
      std::vector<bool> fgetsNothing, expectedNothing;
      FILE* reference = std::fopen(path_.c_str(), "rb");
      ASSERT_NE(reference, nullptr);
      for (std::size_t call = 0; call < c.lines.size(); ++call) {
        std::vector<char> line(static_cast<std::size_t>(c.n) + 1);
        fgetsNothing.push_back(std::fgets(line.data(), c.n, reference) == nullptr);
        fgetsEofFlags.push_back(std::feof(reference) != 0);
        expectedNothing.push_back(c.lines[call] == "null");
      }
      std::fclose(reference);
      EXPECT_EQ(fgetsNothing, expectedNothing);
      std::vector<std::string> got;
      for (;;) {
        std::vector<char> line(static_cast<std::size_t>(c.n) + 1, '#');
        const char* result =
            bySpan
                ? lockedGetLine(std::span<char>(line.data(), static_cast<std::size_t>(c.n)), stream)
                : lockedGetLine(line.data(), static_cast<std::int16_t>(c.n), stream);
        eofFlags.push_back(streamEof(stream));
        if (result == nullptr) {
          got.push_back("null");
          break;
        }
        // The line may hold a NUL byte of the file, so its end is found as
        // the terminator just before the first byte not written ('#').
        const std::size_t written = std::string(line.data(), line.size()).find('#');
        ASSERT_NE(written, std::string::npos);
        ASSERT_EQ(line[written - 1], '\0');
        got.emplace_back(line.data(), written - 1);
        if (got.size() > c.lines.size()) break;
      }
      EXPECT_EQ(got, c.lines);
      EXPECT_EQ(eofFlags, fgetsEofFlags);
      closeStream(stream);
    }
  }
}

// The size is signed, so zero and negative values are possible and give null, while 1 gives an
// empty line. The last getChar still returns 'a', which shows that none of the three calls moved
// the stream.
TEST_F(LockedStream, GetLineWithRoomForOnlyTheNulReadsNothing) {
  Stream* stream = openWith("abc");
  char line[4] = "###";
  EXPECT_EQ(lockedGetLine(line, 1, stream), line);
  EXPECT_STREQ(line, "");
  EXPECT_EQ(streamTell(stream), 0);
  EXPECT_EQ(lockedGetLine(line, 0, stream), nullptr);
  EXPECT_EQ(lockedGetLine(line, -5, stream), nullptr);
  EXPECT_EQ(lockedGetChar(stream), 'a');
}

TEST_F(LockedStream, GetLineLeavesTheStreamJustAfterTheLine) {
  Stream* stream = openWith("one\ntwo\nthree");
  char line[32];
  ASSERT_NE(lockedGetLine(line, sizeof line, stream), nullptr);
  // "one\n" is 4 bytes. The position must be the reader's own, even if more of the file was read
  // ahead into a buffer.
  EXPECT_EQ(streamTell(stream), 4);
  EXPECT_FALSE(streamEof(stream));
  EXPECT_EQ(lockedGetChar(stream), 't');
}

ssize_t failingPread(int, void*, size_t, off_t) {
  errno = EIO;
  return -1;
}

// Each of the two calls must lock and unlock the 4 bytes although its read fails; a lock left
// behind would block other processes while the stream stays open.
TEST_F(LockedStream, ReadErrorsGiveTheErrorResultAndStillUnlock) {
  Stream* stream = openWith("abc\n");
  LockSpy spy;
  systemCalls().pread = failingPread;
  char line[16];
  EXPECT_EQ(lockedGetLine(line, sizeof line, stream), nullptr);
  EXPECT_EQ(lockedGetChar(stream), -1);
  EXPECT_TRUE(streamError(stream));
  const std::vector<LockCall> once = {locked(F_WRLCK, 0, 4), locked(F_UNLCK, 0, 4)};
  std::vector<LockCall> twice = once;
  // Copies from a second vector because inserting a vector's own range into itself is not allowed.
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(spy.regions(), twice);
}

ssize_t failingPwrite(int, const void*, size_t, off_t) {
  errno = ENOSPC;
  return -1;
}

// Getting -1 from the call itself means the bytes are written out before it returns; a write left
// in the buffer would look like success. Three operations make 3 locks + 3 unlocks = 6 calls, and
// the last region is still 3 bytes because nothing was added.
TEST_F(LockedStream, WriteErrorsGiveMinusOneAndStillUnlock) {
  Stream* stream = openWith("abc");
  LockSpy spy;
  systemCalls().pwrite = failingPwrite;
  EXPECT_EQ(lockedPutChar('x', stream), -1);
  EXPECT_EQ(lockedPutString("xy", stream), -1);
  EXPECT_EQ(lockedPrintf(stream, "%d", 12), -1);
  EXPECT_EQ(spy.regions().size(), 6u);
  EXPECT_EQ(spy.regions().back(), locked(F_UNLCK, 0, 3));
}

TEST_F(LockedStream, PutStringAndPrintfOfEmptyTextWriteNothing) {
  Stream* stream = openWith("abc");
  // There is no last character to return, so the result is 0, which differs from the -1 of a
  // failure.
  EXPECT_EQ(lockedPutString("", stream), 0);
  EXPECT_EQ(lockedPrintf(stream, "%s", ""), 0);
  EXPECT_EQ(contents(), "abc");
  EXPECT_EQ(streamTell(stream), 0);
}

TEST_F(LockedStream, PutCharWritesTheLowByteAndReturnsIt) {
  Stream* stream = openWith("abc");
  // 0x1E9 loses its high bits and becomes 0xE9, returned as the positive 233 and so not to be
  // confused with -1.
  EXPECT_EQ(lockedPutChar(0x1E9, stream), 0xE9);
  // The literal is split because 'b' and 'c' are hexadecimal digits and would otherwise be taken
  // into the \x escape.
  EXPECT_EQ(contents(),
            "\xE9"
            "bc");
}

TEST_F(LockedStream, GetStringStopsAtNulAtEndOfFileOrAfterNCharacters) {
  struct Case {
    std::string file;
    std::uint16_t n;
    std::string stored;
    std::string leftInStream;
  };
  const std::vector<Case> cases = {
      {std::string("ab\0cd", 5), 10, "ab", "cd"},  // the NUL is consumed
      {"abcdef", 3, "abc", "def"},
      {"ab", 10, "ab", ""},
      {"abc", 0, "", "abc"},
      {"", 5, "", ""},
      {std::string("\0x", 2), 5, "", "x"},
      {std::string(2000, 'q') + std::string("\0z", 2), 3000, std::string(2000, 'q'), "z"},
  };
  for (const bool bySpan : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::PrintToString(c.file.substr(0, 12)) + " n " + std::to_string(c.n) +
                   (bySpan ? " by a span" : ""));
      Stream* stream = openWith(c.file);
      std::vector<char> buffer(static_cast<std::size_t>(c.n) + 1, '#');
      char* end = bySpan ? lockedGetString(std::span<char>(buffer), stream)
                         : lockedGetString(buffer.data(), c.n, stream);
      EXPECT_EQ(end, buffer.data() + c.stored.size());
      EXPECT_EQ(*end, '\0');
      EXPECT_EQ(std::string(buffer.data()), c.stored);
      std::string rest;
      for (int ch; (ch = streamGetChar(stream)) != -1;) rest.push_back(static_cast<char>(ch));
      EXPECT_EQ(rest, c.leftInStream);
      closeStream(stream);
    }
  }
  // A span with no room for the NUL is refused, and reads nothing.
  Stream* stream = openWith("abc");
  EXPECT_EQ(lockedGetString(std::span<char>(), stream), nullptr);
  EXPECT_EQ(lockedGetLine(std::span<char>(), stream), nullptr);
  EXPECT_EQ(lockedGetChar(stream), 'a');
}

// A file over 4 GiB (sparse): the whole-file lock stops below the sharing
// marks, so it neither replaces nor, with its unlock, removes the stream's
// own mark.
TEST_F(LockedStream, WholeFileLockOfAFileOver4GiBStopsBelowTheSharingMarks) {
  Stream* stream = openWith("line\n");
  // Extends the file past both sharing marks without writing data, so its true length would take
  // the lock over them.
  ASSERT_EQ(::truncate(path_.c_str(), kWriterSentinel + 0x1000), 0);
  // Establishes that the stream's mark is in force beforehand; otherwise the same check at the end
  // would prove nothing.
  ASSERT_TRUE(denyWriteOpenRefusedFromChild(path_));
  LockSpy spy;
  char line[16];
  ASSERT_NE(lockedGetLine(line, sizeof line, stream), nullptr);
  EXPECT_STREQ(line, "line\n");
  EXPECT_EQ(lockedPutString("more", stream), 'e');
  EXPECT_EQ(lockedPrintf(stream, "%d", 42), 2);
  // The length equals kDenyWriteSentinel, so the last byte locked is the one just before that
  // mark, whatever the file's real size.
  const std::vector<LockCall> expected = {
      locked(F_WRLCK, 0, kDenyWriteSentinel), locked(F_UNLCK, 0, kDenyWriteSentinel),
      locked(F_WRLCK, 0, kDenyWriteSentinel), locked(F_UNLCK, 0, kDenyWriteSentinel),
      locked(F_WRLCK, 0, kDenyWriteSentinel), locked(F_UNLCK, 0, kDenyWriteSentinel)};
  EXPECT_EQ(spy.regions(), expected);
  EXPECT_TRUE(denyWriteOpenRefusedFromChild(path_));
}

// Appends from many processes at once, by the pattern the docs show: open
// in an "a" mode and write each line with one locked call. Every line
// arrives once and whole. The pause is a real but short sleep here, so the
// children really contend.
// Eight processes append `lines` lines each to one file at once, through
// the three writing calls in turn, each call whole or (its lock not had)
// not at all. With `detectFirst` false the children never call
// detectShare: each starts with the flag as a fresh process has it, and
// its first open must detect the service itself.
void appendFromEightProcesses(const std::string& path, int lines, bool detectFirst) {
  constexpr int kProcesses = 8;
  writeFile(path, "");
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(gate[1]);
      char go;
      if (::read(gate[0], &go, 1) != 0) ::_exit(90);  // runs when the gate closes
      systemCalls().pause = [](unsigned) { ::usleep(500); };
      forgetShareDetection();  // as a fresh process starts
      if (detectFirst) detectShare();
      Stream* log = openShared(path.c_str(), p % 2 ? "ab" : "a+b", Sharing::denyNone);
      if (log == nullptr) ::_exit(91);
      for (int l = 0; l < lines; ++l) {
        char text[32];
        std::snprintf(text, sizeof text, "process %d line %04d ok\n", p, l);
        // A call whose lock was not had wrote nothing: the caller tries
        // again.
        for (;;) {
          bool done = false;
          switch (l % 3) {
            case 0:
              done = lockedPrintf(log, "process %d line %04d ok\n", p, l) > 0;
              break;
            case 1:
              done = lockedPutString(text, log) >= 0;
              break;
            default:
              done = lockedWrite(text, static_cast<std::uint16_t>(std::strlen(text)), 1, log) == 1;
              break;
          }
          if (done) break;
        }
      }
      ::_exit(closeStream(log) == 0 ? 0 : 92);
    }
    children.push_back(child);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  const std::string file = readFile(path);
  const std::size_t lineSize = std::strlen("process 0 line 0000 ok\n");
  std::set<std::pair<int, int>> seen;
  int torn = 0, duplicated = 0;
  std::size_t start = 0;
  while (start < file.size()) {
    std::size_t end = file.find('\n', start);
    if (end == std::string::npos) end = file.size();
    const std::string line = file.substr(start, end - start);
    int p = -1, l = -1;
    char tail[8] = {};
    if (std::sscanf(line.c_str(), "process %d line %d %7s", &p, &l, tail) != 3 ||
        std::string(tail) != "ok" || line.size() + 1 != lineSize) {
      ++torn;
    } else if (!seen.emplace(p, l).second) {
      ++duplicated;
    }
    start = end + 1;
  }
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(duplicated, 0);
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kProcesses * lines));
  EXPECT_EQ(file.size(), static_cast<std::size_t>(kProcesses * lines) * lineSize);
}

TEST_F(LockedStream, EightProcessesAppendingAtOnceLoseAndTearNothing) {
  appendFromEightProcesses(path_, 300, true);
}

// A tool of the stream layer alone, which never calls detectShare, still
// appends under its locks: without them most of these lines were lost or
// torn.
TEST_F(LockedStream, EightProcessesThatNeverDetectTheServiceLoseAndTearNothing) {
  appendFromEightProcesses(path_, 2000, false);
}

}  // namespace
}  // namespace zarn::test

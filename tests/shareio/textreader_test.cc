// The buffered text reader: its loads, the CR LF folding wherever chunk
// boundaries fall (checked against a plain rendering of the rule), Ctrl-Z,
// lines, the slot table, waiting for locks, and the path join.
#include "zarn/textreader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "lock_spy.h"
#include "syscalls_internal.h"
#include "testutil.h"
#include "text_folding.h"
#include "textreader_internal.h"
#include "zarn/bbsdata.h"
#include "zarn/shareio.h"

namespace zarn::test {
namespace {

// Fixture for the reader tests. Each test gets its own directory and one text path, and works with
// locking switched on. The reader slots, the chunk size and shareInstalled are process-wide, so
// TearDown puts all three back; a test may therefore end with a reader still open.
class Reader : public ::testing::Test {
 protected:
  void SetUp() override {
    detectShare();
    // The tests that spy on locks or wait for them mean nothing without locking, so a failure here
    // stops the test before its body runs.
    ASSERT_EQ(shareInstalled, 1);
    path_ = dir_.file("BIG.TXT");
  }
  void TearDown() override {
    closeAllTextReaders();
    // A chunk size left over from one test would move the load boundaries that the next one counts
    // on, such as the 30720-byte loads.
    detail::setReaderChunkSizeForTesting(0);
    shareInstalled = 0;
  }
  // Every call rewrites the same path_, so a reader still open from an earlier call would find its
  // file changed under it. The check on the reader does not stop the test, so null can come back.
  TextReader* openWith(const std::string& bytes) {
    writeFile(path_, bytes);
    TextReader* reader = openTextReader(path_.c_str());
    EXPECT_NE(reader, nullptr);
    return reader;
  }
  // Every character up to the end, -1 not included.
  static std::string drain(TextReader* reader) {
    std::string out;
    // c is an int so that -1 stays apart from every byte value. A failed load also gives -1, so
    // the text drained may stop short of the end of the file.
    for (int c; (c = readerGetChar(reader)) != -1;) out.push_back(static_cast<char>(c));
    return out;
  }
  // Every line up to the first null.
  static std::vector<std::string> lines(TextReader* reader, std::int16_t n) {
    // n counts the NUL and must not be 1: such a call returns an empty line and reads nothing, so
    // the loop would not end. Each piece is copied up to its first NUL, so the texts used here
    // hold none.
    std::vector<std::string> out;
    std::vector<char> line(static_cast<std::size_t>(n) + 1);
    while (readerGetLine(line.data(), n, reader) != nullptr) out.emplace_back(line.data());
    return out;
  }

  TempDir dir_;
  std::string path_;
};

TEST_F(Reader, FoldsCrLfAsTheTableSays) {
  struct Case {
    std::string file;
    std::string delivered;
  };
  // A CR run directly before LF vanishes into that LF; before anything else, Ctrl-Z and the end
  // included, every CR is delivered. The literals are split after \x1A because a hex escape takes
  // in all hex digits that follow, and a, b, c and d are such digits.
  const std::vector<Case> cases = {
      {"\r\n", "\n"},
      {"\r\r\n", "\n"},
      {"\r\r\r\r\n", "\n"},
      {"\rx", "\rx"},
      {"\r\rx", "\r\rx"},
      {"\r", "\r"},
      {"\r\r\x1A"
       "abc",
       "\r\r"},
      {"\n", "\n"},
      {"\n\rx", "\n\rx"},
      {"a\r\nb\r\n", "a\nb\n"},
      {"ab\x1A"
       "cd\n",
       "ab"},
      {"\x1A", ""},
      {"", ""},
  };
  // With a chunk of 1 every byte is a load of its own, so "\r\r\n" needs three loads to fold. A
  // chunk of 2 splits some pairs and keeps others together, and the full size takes each text in
  // one load.
  for (std::uint16_t chunk : {readerChunkSize, std::uint16_t{1}, std::uint16_t{2}}) {
    detail::setReaderChunkSizeForTesting(chunk);
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::PrintToString(c.file) + " chunk " + std::to_string(chunk));
      TextReader* reader = openWith(c.file);
      EXPECT_EQ(drain(reader), c.delivered);
      EXPECT_EQ(readerGetChar(reader), -1);  // ended for good
      closeTextReader(reader);
    }
  }
}

// Runs the reader and the plain rendering, FoldingReader, through the same random calls and
// compares each answer, so mixing characters with lines is tested as well as the folding.
TEST_F(Reader, MatchesTheRuleOverRandomTextsAndChunkSizes) {
  // CR and LF are repeated to make runs and pairs common: five draws in nine give one of them. The
  // 26 is Ctrl-Z.
  const char alphabet[] = {'\r', '\r', '\r', '\n', '\n', 'a', 'b', 'c', 26};
  const std::uint16_t chunks[] = {1, 2, 3, 4, 5, 7, 8, 16, readerChunkSize};
  // A fixed seed gives the same texts and steps on every run, so a failing round can be repeated.
  std::mt19937 random(20240611);
  for (int round = 0; round < 2500; ++round) {
    std::string text(random() % 48, ' ');
    for (char& c : text) c = alphabet[random() % sizeof alphabet];
    // Ctrl-Z is rare enough that most texts go on past several chunks.
    if (random() % 3 != 0) {
      // Two texts in three lose their Ctrl-Z here. At one draw in nine it would otherwise cut a
      // text after about nine characters on average.
      for (char& c : text) {
        if (c == 26) c = 'z';
      }
    }
    const std::uint16_t chunk = chunks[random() % std::size(chunks)];
    SCOPED_TRACE(testing::PrintToString(text) + " chunk " + std::to_string(chunk));
    detail::setReaderChunkSizeForTesting(chunk);
    TextReader* reader = openWith(text);
    ASSERT_NE(reader, nullptr);
    // Must start from the same text as the reader and get exactly the same calls, or the two
    // positions drift apart and every later step fails.
    FoldingReader expected(text);
    // Characters, lines of random sizes (by a count and by a span) and
    // whole lines, mixed, until all have ended.
    for (int step = 0; step < 200; ++step) {
      // A text has at most 47 characters, and until the end every step except a line with n of 1
      // takes at least one, so 200 steps run well past the end and also test calls made after it.
      const unsigned kind = random() % 4;
      if (kind == 0) {
        ASSERT_EQ(readerGetChar(reader), expected.getChar()) << "step " << step;
      } else if (kind == 3) {
        // Filled beforehand to show that a refused line empties the string, unlike the char buffer
        // forms, which leave theirs alone.
        std::string whole = "stale";
        const bool got = readerGetLine(whole, reader);
        // The largest int stands for no limit. "<null>" cannot be mistaken for a line, as the
        // alphabet has no such characters.
        ASSERT_EQ(got ? whole : "<null>", expected.getLine(std::numeric_limits<int>::max()))
            << "step " << step;
        if (!got) {
          ASSERT_EQ(whole, "");
        }
      } else {
        // n runs from 1 to 6 and includes the NUL, so line[8] always has room; 1 tests the call
        // that reads nothing.
        const int n = 1 + static_cast<int>(random() % 6);
        char line[8];
        const char* got =
            kind == 1 ? readerGetLine(line, static_cast<std::int16_t>(n), reader)
                      : readerGetLine(std::span<char>(line, static_cast<std::size_t>(n)), reader);
        ASSERT_EQ(got ? std::string(got) : "<null>", expected.getLine(n)) << "step " << step;
      }
    }
    ASSERT_EQ(readerGetChar(reader), -1);
    closeTextReader(reader);
  }
}

TEST_F(Reader, LoadsInChunksOfAtMost30720BytesEachUnderItsOwnLock) {
  struct Case {
    std::size_t size;
    std::vector<std::int64_t> chunks;
  };
  // 61441 is twice 30720 plus 1, hence a last load of one byte. An empty file takes no lock at
  // all.
  const std::vector<Case> cases = {
      {0, {}}, {1, {1}}, {30720, {30720}}, {30721, {30720, 1}}, {61441, {30720, 30720, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::string text(c.size, 'x');
    // Changing letters make a chunk loaded twice or from a wrong offset show up in the drained
    // text; plain x's would hide it.
    for (std::size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('a' + i % 26);
    TextReader* reader = openWith(text);
    LockSpy spy;
    EXPECT_EQ(drain(reader), text);
    std::vector<LockCall> expected;
    std::int64_t start = 0;
    for (std::int64_t chunk : c.chunks) {
      // Each region is unlocked before the next is locked, so one chunk at most is held at a time.
      // For 30721 bytes: lock 0 for 30720, unlock it, lock 30720 for 1, unlock it.
      expected.push_back(locked(F_RDLCK, start, chunk));
      expected.push_back(locked(F_UNLCK, start, chunk));
      start += chunk;
    }
    EXPECT_EQ(spy.regions(), expected);
    closeTextReader(reader);
  }
}

TEST_F(Reader, CrAtTheEndOfAChunkPairsWithLfAtTheStartOfTheNext) {
  // 30719 letters and the CR fill the first chunk exactly, so the LF is the first byte of the
  // second. The two CRs at the end have no LF to join and must come out as they are.
  const std::string text = std::string(30719, 'a') + "\r\nb\r\r";
  TextReader* reader = openWith(text);
  EXPECT_EQ(lines(reader, 32767),
            (std::vector<std::string>{std::string(30719, 'a') + "\n", "b\r\r"}));
  closeTextReader(reader);

  reader = openWith(text);
  EXPECT_EQ(drain(reader), std::string(30719, 'a') + "\nb\r\r");
}

TEST_F(Reader, RunOfAMillionCrsIsCountedNotRecursed) {
  // A million CRs span 33 loads, so the count of pending CRs has to survive from one chunk to the
  // next.
  const std::string run(1000000, '\r');
  TextReader* reader = openWith(run + "\n");
  EXPECT_EQ(readerGetChar(reader), '\n');
  EXPECT_EQ(readerGetChar(reader), -1);
  closeTextReader(reader);

  // With x after the run nothing folds, and all the CRs must be given back. They come in pieces of
  // at most 29999 characters, so the count must also last across calls.
  reader = openWith(run + "x\n");
  std::string joined;
  for (const std::string& line : lines(reader, 30000)) joined += line;
  EXPECT_EQ(joined, run + "x\n");
}

TEST_F(Reader, CtrlZEndsTheTextForGoodAndLaterChunksAreNeverLoaded) {
  // The Ctrl-Z is the first byte of the second load. The file is 70721 bytes long, so a third load
  // of 9281 bytes would remain if reading went on.
  TextReader* reader = openWith(std::string(30720, 'a') + "\x1A" + std::string(40000, 'b'));
  char line[32767];
  // The line has no LF, so the reader must load the second chunk to find its end. 32767 is also
  // the largest n a 16-bit count can give.
  EXPECT_EQ(readerGetLine(line, sizeof line, reader), line);
  EXPECT_EQ(std::string(line), std::string(30720, 'a'));
  LockSpy spy;
  EXPECT_EQ(readerGetLine(line, sizeof line, reader), nullptr);
  EXPECT_EQ(readerGetChar(reader), -1);
  EXPECT_EQ(readerGetChar(reader), -1);
  EXPECT_EQ(spy.calls().size(), 0u);  // the Ctrl-Z came in the second load
}

TEST_F(Reader, GetLineDeliversLinesPieceByPiece) {
  struct Case {
    std::string file;
    std::int16_t n;
    std::vector<std::string> lines;
  };
  // With n of 5, "abcdefg\n" gives four characters and a NUL, then the rest. Folding comes before
  // counting: "ab\r\n" with n of 3 gives "ab" and then a single "\n", not a CR left on its own.
  const std::vector<Case> cases = {
      {"abcdefg\n", 5, {"abcd", "efg\n"}},
      {"one\r\ntwo\r\nxy", 80, {"one\n", "two\n", "xy"}},
      {"a\rb\n", 80, {"a\rb\n"}},  // a lone CR does not end a line
      {"\n\n", 80, {"\n", "\n"}},
      {"ab\r", 3, {"ab", "\r"}},
      {"ab\r\n", 3, {"ab", "\n"}},
      {"", 80, {}},
      {"\x1A"
       "abc",
       80,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.file) + " n " + std::to_string(c.n));
    TextReader* reader = openWith(c.file);
    EXPECT_EQ(lines(reader, c.n), c.lines);
    char line[4] = "###";
    EXPECT_EQ(readerGetLine(line, 4, reader), nullptr);
    EXPECT_STREQ(line, "###");  // null leaves line as it was
    closeTextReader(reader);
  }
}

// A line longer than a 16-bit count can say: a span of any size, or a
// string, takes it whole, across chunks and with its CR LF folded.
TEST_F(Reader, LineLongerThanASixteenBitCountComesWholeIntoASpanOrAString) {
  std::string longLine(100000, 'x');
  for (std::size_t i = 0; i < longLine.size(); i += 997)
    longLine[i] = static_cast<char>('a' + i % 26);
  TextReader* reader = openWith(longLine + "\r\nnext\r\nlast");
  // The folded line ends in one LF, not two characters, so the line needs two places more: the LF
  // and the NUL.
  std::vector<char> room(longLine.size() + 2);
  ASSERT_EQ(readerGetLine(std::span<char>(room), reader), room.data());
  EXPECT_EQ(std::string(room.data()), longLine + "\n");
  std::string line;
  ASSERT_TRUE(readerGetLine(line, reader));
  EXPECT_EQ(line, "next\n");
  ASSERT_TRUE(readerGetLine(line, reader));
  EXPECT_EQ(line, "last");
  EXPECT_FALSE(readerGetLine(line, reader));
  EXPECT_EQ(line, "");
  EXPECT_EQ(readerGetLine(std::span<char>(room), reader), nullptr);
  closeTextReader(reader);

  reader = openWith(longLine + "\r\n");
  // An empty span has no room for the NUL: refused, nothing read.
  EXPECT_EQ(readerGetLine(std::span<char>(), reader), nullptr);
  // Getting the whole line shows that the refused call before it took no characters.
  ASSERT_TRUE(readerGetLine(line, reader));
  EXPECT_EQ(line, longLine + "\n");
  closeTextReader(reader);
}

TEST_F(Reader, GetLineWithNOneReadsNothingAndNBelowOneIsRefused) {
  TextReader* reader = openWith("xyz");
  char line[4] = "###";
  EXPECT_EQ(readerGetLine(line, 1, reader), line);
  EXPECT_STREQ(line, "");
  std::strcpy(line, "###");
  EXPECT_EQ(readerGetLine(line, 0, reader), nullptr);
  EXPECT_STREQ(line, "###");
  // Still the first character: neither the n of 1, which succeeds with an empty line, nor the
  // refused n of 0 moved the position.
  EXPECT_EQ(readerGetChar(reader), 'x');
}

int opensMade = 0;
// Counts the call and still does the real open, so the count is the only difference to the code
// under test.
int countingOpen(const char* path, int flags, mode_t mode) {
  ++opensMade;
  return defaultSystemCalls().open(path, flags, mode);
}

TEST_F(Reader, TwentyFirstReaderIsRefusedWithoutOpeningItsFile) {
  writeFile(path_, "text\n");
  std::vector<TextReader*> readers;
  for (std::size_t i = 0; i < readerSlotCount; ++i) {
    readers.push_back(openTextReader(path_.c_str()));
    ASSERT_NE(readers.back(), nullptr);
    // Slots are filled in order from 0, which the reuse of slot 4 below builds on.
    EXPECT_EQ(readerSlots[i].reader, readers.back());
  }
  const std::size_t streams = openStreamCount();
  {
    // Keeps the counting open inside this block; the reopening further down goes through the
    // restored call.
    ScopedSystemCalls restore;
    opensMade = 0;
    systemCalls().open = countingOpen;
    // With the table full, the refusal must come before the file is opened, so both the open count
    // and the stream count stay put.
    EXPECT_EQ(openTextReader(path_.c_str()), nullptr);
    EXPECT_EQ(opensMade, 0);
  }
  EXPECT_EQ(openStreamCount(), streams);

  // A freed slot is taken again, lowest first.
  closeTextReader(readers[4]);
  EXPECT_EQ(readerSlots[4].inUse, 0);
  TextReader* again = openTextReader(path_.c_str());
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(readerSlots[4].reader, again);
  EXPECT_EQ(readerSlots[4].inUse, 1);

  closeAllTextReaders();
  EXPECT_EQ(openStreamCount(), 0u);
  for (const ReaderSlot& slot : readerSlots) EXPECT_EQ(slot.inUse, 0);
}

TEST_F(Reader, MissingFileGivesNullAtOnceAndTakesNoSlot) {
  PauseCounter pauses;
  EXPECT_EQ(openTextReader(dir_.file("NONE.TXT").c_str()), nullptr);
  EXPECT_EQ(pauses.count(), 0);
  // A failed open must leave its slot free, or twenty missing files would use up the table.
  for (const ReaderSlot& slot : readerSlots) EXPECT_EQ(slot.inUse, 0);
  EXPECT_EQ(openStreamCount(), 0u);
}

TEST_F(Reader, LoadWaitsPauseByPauseForALockHeldElsewhere) {
  for (LockKind kind : {LockKind::ofd, LockKind::classic}) {
    SCOPED_TRACE(lockKindName(kind));
    TextReader* reader = openWith("first line\nsecond line\n");
    // Bytes 12 to 14 lie in the second line, as the first ends at byte 10. Even the first line
    // must wait, because one load locks the whole short file.
    auto holder = holdRegion(path_, 12, 3, kind);
    // The lock goes at the fourth pause and the next try succeeds, so exactly four pauses are
    // counted.
    PauseCounter pauses([&](int n) {
      if (n == 4) holder->release();
    });
    char line[64];
    EXPECT_STREQ(readerGetLine(line, sizeof line, reader), "first line\n");
    EXPECT_EQ(pauses.count(), 4);
    closeTextReader(reader);
  }
}

TEST_F(Reader, LoadThatNeverGetsItsLockFailsAfterSixtyPausesAndIsTriedAgainLater) {
  TextReader* reader = openWith("first line\nsecond line\n");
  auto holder = holdRegion(path_, 0, 1, LockKind::ofd);
  char line[64];
  {
    PauseCounter pauses;
    // This -1 means a failed load, not the end of the text. Each call makes a fresh attempt with
    // its own 60 pauses, so the next one brings the total to 120.
    EXPECT_EQ(readerGetChar(reader), -1);
    EXPECT_EQ(pauses.count(), 60);
    EXPECT_EQ(readerGetLine(line, sizeof line, reader), nullptr);
    EXPECT_EQ(pauses.count(), 120);
  }
  holder->release();
  // The failed attempts left the position at the start, so nothing of the first line is lost.
  EXPECT_STREQ(readerGetLine(line, sizeof line, reader), "first line\n");
  EXPECT_STREQ(readerGetLine(line, sizeof line, reader), "second line\n");
  EXPECT_EQ(readerGetLine(line, sizeof line, reader), nullptr);
}

TEST_F(Reader, ShortLoadIsRetriedFromTheSameOffset) {
  std::string text;
  for (int i = 0; i < 10; ++i) text += "0123456789";
  TextReader* reader = openWith(text);
  // The reader still expects the 100 bytes seen at open. A load that finds only 50 fails as a
  // whole and delivers none of them, so the full text follows once the file is whole again.
  ASSERT_EQ(::truncate(path_.c_str(), 50), 0);
  EXPECT_EQ(readerGetChar(reader), -1);  // the file is shorter than at open
  writeFile(path_, text);
  EXPECT_EQ(drain(reader), text);
}

TEST_F(Reader, TextAppendedAfterOpenIsNotRead) {
  // The length is taken at open, 4 bytes here, so the five bytes added later lie outside what is
  // loaded.
  TextReader* reader = openWith("abc\n");
  writeFile(path_, "abc\nmore\n");
  EXPECT_EQ(lines(reader, 80), (std::vector<std::string>{"abc\n"}));
}

// Fails the second pread of the process's streams and no other.
int preadsMade = 0;
ssize_t secondPreadFails(int descriptor, void* buffer, size_t size, off_t offset) {
  if (++preadsMade == 2) {
    errno = EIO;
    return -1;
  }
  return defaultSystemCalls().pread(descriptor, buffer, size, offset);
}

TEST_F(Reader, CrWhoseLookAheadHitsAFailedLoadIsDeliveredAsCr) {
  // One byte per load makes the look for an LF after the CR a second pread, the one that fails.
  // The CR is then delivered unfolded, and the LF follows as a character of its own.
  detail::setReaderChunkSizeForTesting(1);
  TextReader* reader = openWith("\r\n");
  // Put in place after the open, with the count set to 0, so that the numbering starts with the
  // reader's first load.
  ScopedSystemCalls restore;
  preadsMade = 0;
  systemCalls().pread = secondPreadFails;
  EXPECT_EQ(readerGetChar(reader), '\r');
  EXPECT_EQ(readerGetChar(reader), '\n');  // the failed load, tried again
  EXPECT_EQ(readerGetChar(reader), -1);
}

TEST(JoinPath, AddsOneBackslashBetweenDirectoryAndName) {
  struct Case {
    const char* directory;
    const char* name;
    const char* joined;
  };
  // A backslash is added unless the directory already ends in one. That holds for an empty
  // directory too, and an empty name leaves the backslash at the end.
  const Case cases[] = {
      {"C:\\BBS", "A.TXT", "C:\\BBS\\A.TXT"},
      {"C:\\BBS\\", "A.TXT", "C:\\BBS\\A.TXT"},
      {"", "A.TXT", "\\A.TXT"},
      {"MWORK", "", "MWORK\\"},
      {"C:/BBS", "A.TXT", "C:/BBS\\A.TXT"},  // only a backslash counts
  };
  for (const Case& c : cases) {
    char target[64];
    // Without this fill a missing NUL could pass unnoticed, if the stack happened to hold a zero
    // there.
    std::memset(target, '#', sizeof target);
    EXPECT_EQ(joinPath(target, c.directory, c.name), target);
    EXPECT_STREQ(target, c.joined);
  }
}

// Joining in place works only if the directory text is kept and the name is added behind it. The
// buffer must have room for the result, 12 characters and a NUL here.
TEST(JoinPath, TargetMayBeTheDirectoryBuffer) {
  char path[64] = "C:\\BBS";
  EXPECT_STREQ(joinPath(path, path, "MWORK"), "C:\\BBS\\MWORK");
}

// A FIFO or a device is not a text to read: refused at once (a FIFO would
// wait for a writer for ever), in a child with an alarm so a hang fails.
TEST_F(Reader, FifoOrDeviceIsRefusedAtOnce) {
  const std::string fifo = dir_.file("FIFO.TXT");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, std::string("/dev/zero"), dir_.path()}) {
    SCOPED_TRACE(path);
    // Checks made in the child would not reach this process, so the result travels as the exit
    // status: 0 for a null reader without a pause.
    const int status = runInChild([&] {
      ::alarm(10);
      PauseCounter pauses;
      ::_exit(openTextReader(path.c_str()) == nullptr && pauses.count() == 0 ? 0 : 1);
    });
    // A hang ends in the alarm's signal, which makes WIFEXITED false; the exit status has a
    // meaning only when it is true.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

// The data set's release closes its own streams only: a reader opened
// beside it reads on, and is closed (its stream freed once) after the data
// set is gone.
TEST_F(Reader, OutlivesTheDataSetsRelease) {
  TextReader* reader = openWith("first\r\nsecond\r\n");
  char line[32];
  ASSERT_NE(readerGetLine(line, sizeof line, reader), nullptr);
  EXPECT_STREQ(line, "first\n");
  releaseDataSet();
  ASSERT_NE(readerGetLine(line, sizeof line, reader), nullptr);
  EXPECT_STREQ(line, "second\n");
  // The file's 15 bytes fit in one load, so the second line was already in memory. This count is
  // what shows that the reader's stream stayed open.
  EXPECT_EQ(openStreamCount(), 1u);
  closeTextReader(reader);
  EXPECT_EQ(openStreamCount(), 0u);
}

}  // namespace
}  // namespace zarn::test

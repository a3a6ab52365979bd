// Streams: mode texts, positioning, fread / fwrite semantics, interrupted
// and short transfers, and the registry of open streams.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "syscalls_internal.h"
#include "testutil.h"
#include "zarn/shareio.h"

namespace zarn::test {
namespace {

using namespace std::string_view_literals;

// shareInstalled set for a scope.
class ShareInstalledForTest {
 public:
  explicit ShareInstalledForTest(std::int16_t value) : saved_(shareInstalled) {
    shareInstalled = value;
  }
  ~ShareInstalledForTest() { shareInstalled = saved_; }
  ShareInstalledForTest(const ShareInstalledForTest&) = delete;
  ShareInstalledForTest& operator=(const ShareInstalledForTest&) = delete;

 private:
  std::int16_t saved_;
};

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    detectShare();
    path_ = dir_.file("FAREA.DAT");
  }
  void TearDown() override { closeAllStreams(); }

  ScopedSystemCalls restore_;
  TempDir dir_;
  std::string path_;
};

TEST_F(StreamTest, ModeTextsKeepTheirCMeaning) {
  struct Case {
    const char* mode;
    bool opensMissing;  // creates the file when it does not exist
    bool opensExisting;
    bool reads, writes;
    std::string_view after;  // the file after writing "XY" at position 1 (or at the end)
  };
  const Case cases[] = {
      {"r", false, true, true, false, "abc"sv},   {"rb", false, true, true, false, "abc"sv},
      {"r+", false, true, true, true, "aXY"sv},   {"r+b", false, true, true, true, "aXY"sv},
      {"rb+", false, true, true, true, "aXY"sv},  {"w", true, true, false, true, "\0XY"sv},
      {"wb", true, true, false, true, "\0XY"sv},  {"w+", true, true, true, true, "\0XY"sv},
      {"w+b", true, true, true, true, "\0XY"sv},  {"wb+", true, true, true, true, "\0XY"sv},
      {"a", true, true, false, true, "abcXY"sv},  {"ab", true, true, false, true, "abcXY"sv},
      {"a+b", true, true, true, true, "abcXY"sv}, {"wx", true, false, false, true, ""sv},
      {"wbx", true, false, false, true, ""sv},    {"w+bx", true, false, true, true, ""sv},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ::unlink(path_.c_str());
    int error = 0;
    Stream* fresh = openStream(path_.c_str(), c.mode, Sharing::denyNone, &error);
    EXPECT_EQ(fresh != nullptr, c.opensMissing);
    EXPECT_EQ(fileExists(path_), c.opensMissing);
    if (fresh) {
      closeStream(fresh);
    } else {
      EXPECT_EQ(error, ENOENT);
    }

    writeFile(path_, "abc");
    Stream* stream = openStream(path_.c_str(), c.mode, Sharing::denyNone, &error);
    ASSERT_EQ(stream != nullptr, c.opensExisting);
    if (!stream) {
      EXPECT_EQ(error, EEXIST);
      EXPECT_EQ(readFile(path_), "abc");
      continue;
    }
    EXPECT_EQ(streamWritable(stream), c.writes);
    const int flags = ::fcntl(streamDescriptor(stream), F_GETFL);
    EXPECT_EQ(flags & O_ACCMODE, c.writes ? O_RDWR : O_RDONLY);
    EXPECT_NE(::fcntl(streamDescriptor(stream), F_GETFD) & FD_CLOEXEC, 0);
    char first = 0;
    EXPECT_EQ(streamRead(&first, 1, 1, stream), c.reads && c.after[0] != '\0' ? 1u : 0u);
    EXPECT_EQ(streamError(stream), !c.reads);
    streamClearError(stream);
    ASSERT_EQ(streamSeek(stream, 1, SEEK_SET), 0);
    EXPECT_EQ(streamWrite("XY", 1, 2, stream), c.writes ? 2u : 0u);
    EXPECT_EQ(streamError(stream), !c.writes);
    closeStream(stream);
    EXPECT_EQ(readFile(path_), c.writes ? c.after : "abc"sv);
  }
}

TEST_F(StreamTest, SeekMovesThePositionAndRefusesNegativeResults) {
  writeFile(path_, std::string(100, 'x'));
  Stream* stream = openStream(path_.c_str(), "rb", Sharing::denyNone);
  ASSERT_NE(stream, nullptr);
  struct Case {
    std::int64_t offset;
    int whence;
    int result;
    std::int64_t position;  // after the call, from a start at 40
  };
  const Case cases[] = {
      {10, SEEK_SET, 0, 10},  {10, SEEK_CUR, 0, 50},
      {-10, SEEK_CUR, 0, 30}, {-10, SEEK_END, 0, 90},
      {50, SEEK_END, 0, 150}, {-41, SEEK_CUR, -1, 40},
      {-1, SEEK_SET, -1, 40}, {-101, SEEK_END, -1, 40},
      {0, 7, -1, 40},         {0x7fffffffffffffffLL, SEEK_CUR, -1, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + " whence " + std::to_string(c.whence));
    ASSERT_EQ(streamSeek(stream, 40, SEEK_SET), 0);
    EXPECT_EQ(streamSeek(stream, c.offset, c.whence), c.result);
    EXPECT_EQ(streamTell(stream), c.position);
  }
  // A successful seek clears end of file.
  char buffer[200];
  ASSERT_EQ(streamSeek(stream, 0, SEEK_SET), 0);
  EXPECT_EQ(streamRead(buffer, 200, 1, stream), 0u);
  EXPECT_TRUE(streamEof(stream));
  EXPECT_EQ(streamSeek(stream, 0, SEEK_SET), 0);
  EXPECT_FALSE(streamEof(stream));
}

TEST_F(StreamTest, ReadAdvancesByEveryByteButCountsWholeItems) {
  writeFile(path_, "0123456789");
  Stream* stream = openStream(path_.c_str(), "rb", Sharing::denyNone);
  ASSERT_NE(stream, nullptr);
  char buffer[12] = {};
  ASSERT_EQ(streamSeek(stream, 3, SEEK_SET), 0);
  EXPECT_EQ(streamRead(buffer, 4, 3, stream), 1u);  // 7 bytes left: one item and 3 bytes
  EXPECT_EQ(std::string(buffer, 7), "3456789");
  EXPECT_EQ(streamTell(stream), 10);
  EXPECT_TRUE(streamEof(stream));
  EXPECT_FALSE(streamError(stream));
  EXPECT_EQ(streamGetChar(stream), -1);
  ASSERT_EQ(streamSeek(stream, 9, SEEK_SET), 0);
  EXPECT_EQ(streamGetChar(stream), '9');
  EXPECT_EQ(streamLength(stream), 10);
}

TEST_F(StreamTest, CharactersComeBackAsUnsignedBytes) {
  Stream* stream = openStream(path_.c_str(), "w+b", Sharing::denyNone);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(streamPutChar(0x1FF, stream), 0xFF);
  EXPECT_EQ(streamPutChar('\0', stream), 0);
  ASSERT_EQ(streamSeek(stream, 0, SEEK_SET), 0);
  EXPECT_EQ(streamGetChar(stream), 0xFF);
  EXPECT_EQ(streamGetChar(stream), 0);
  EXPECT_EQ(streamGetChar(stream), -1);
  EXPECT_EQ(streamFlush(stream), 0);
}

// Interrupted and short transfers, as a slow or signalled file gives them:
// each call first fails with EINTR, then moves one byte.
ssize_t interruptedPread(int fd, void* buffer, size_t size, off_t offset) {
  static bool interrupt = false;
  interrupt = !interrupt;
  if (interrupt) {
    errno = EINTR;
    return -1;
  }
  return defaultSystemCalls().pread(fd, buffer, std::min<size_t>(size, 1), offset);
}
ssize_t interruptedPwrite(int fd, const void* buffer, size_t size, off_t offset) {
  static bool interrupt = false;
  interrupt = !interrupt;
  if (interrupt) {
    errno = EINTR;
    return -1;
  }
  return defaultSystemCalls().pwrite(fd, buffer, std::min<size_t>(size, 1), offset);
}

TEST_F(StreamTest, InterruptedAndShortTransfersAreResumedToTheEnd) {
  Stream* stream = openStream(path_.c_str(), "w+b", Sharing::denyNone);
  ASSERT_NE(stream, nullptr);
  systemCalls().pread = interruptedPread;
  systemCalls().pwrite = interruptedPwrite;
  EXPECT_EQ(streamWrite("record-one", 5, 2, stream), 2u);
  EXPECT_EQ(lockedWrite("!!", 2, 1, stream), 1u);
  EXPECT_FALSE(streamError(stream));
  ASSERT_EQ(streamSeek(stream, 0, SEEK_SET), 0);
  char buffer[12] = {};
  EXPECT_EQ(lockedRead(buffer, 4, 3, stream), 3u);
  EXPECT_EQ(std::string(buffer, 12), "record-one!!");
  EXPECT_FALSE(streamEof(stream));
  EXPECT_FALSE(streamError(stream));
}

TEST_F(StreamTest, WriteErrorsSetTheFlagAndFlushReportsIt) {
  Stream* stream = openStream(path_.c_str(), "w+b", Sharing::denyNone);
  ASSERT_NE(stream, nullptr);
  // A write that moves nothing must end, not spin.
  systemCalls().pwrite = [](int, const void*, size_t, off_t) -> ssize_t { return 0; };
  EXPECT_EQ(streamWrite("abcd", 2, 2, stream), 0u);
  EXPECT_TRUE(streamError(stream));
  EXPECT_EQ(streamFlush(stream), -1);
  EXPECT_EQ(streamTell(stream), 0);
  streamClearError(stream);
  EXPECT_EQ(streamFlush(stream), 0);

  // A partial write before the failure: the position keeps the bytes moved.
  static int calls;
  calls = 0;
  systemCalls().pwrite = [](int fd, const void* buffer, size_t, off_t offset) -> ssize_t {
    if (++calls > 1) {
      errno = ENOSPC;
      return -1;
    }
    return defaultSystemCalls().pwrite(fd, buffer, 3, offset);
  };
  EXPECT_EQ(streamWrite("abcd", 2, 2, stream), 1u);
  EXPECT_EQ(streamTell(stream), 3);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_TRUE(streamError(stream));
}

TEST_F(StreamTest, RegistryTracksOpenStreamsAndCloseAllClosesThem) {
  writeFile(path_, "x");
  const std::size_t descriptors = openDescriptors().size();
  Stream* a = openStream(path_.c_str(), "rb", Sharing::denyNone);
  Stream* b = openStream(path_.c_str(), "r+b", Sharing::denyNone);
  Stream* c = openStream(path_.c_str(), "rb", Sharing::denyWrite);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(c, nullptr);  // b writes: deny-write refused
  EXPECT_EQ(openStreamCount(), 2u);
  EXPECT_EQ(streamPath(a), path_);
  EXPECT_EQ(closeStream(a), 0);
  EXPECT_EQ(openStreamCount(), 1u);
  closeAllStreams();
  EXPECT_EQ(openStreamCount(), 0u);
  EXPECT_EQ(openDescriptors().size(), descriptors);
  // Standard streams are not Streams and stay open.
  EXPECT_NE(::fcntl(STDERR_FILENO, F_GETFD), -1);
  // Its sentinels went with the close: deny-write is admitted now.
  Stream* d = openStream(path_.c_str(), "rb", Sharing::denyWrite);
  EXPECT_NE(d, nullptr);
}

TEST_F(StreamTest, CloseReportsFailureAndStillForgetsTheStream) {
  writeFile(path_, "x");
  Stream* stream = openStream(path_.c_str(), "rb", Sharing::denyNone);
  ASSERT_NE(stream, nullptr);
  const int fd = streamDescriptor(stream);
  systemCalls().close = [](int fd) {
    defaultSystemCalls().close(fd);
    errno = EIO;
    return -1;
  };
  EXPECT_EQ(closeStream(stream), -1);
  EXPECT_EQ(openStreamCount(), 0u);
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(closeStream(nullptr), -1);
}

TEST_F(StreamTest, NullStreamsAreRefusedWithoutCrash) {
  char buffer[4];
  EXPECT_EQ(streamRead(buffer, 1, 4, nullptr), 0u);
  EXPECT_EQ(streamWrite(buffer, 1, 4, nullptr), 0u);
  EXPECT_EQ(streamGetChar(nullptr), -1);
  EXPECT_EQ(streamPutChar('a', nullptr), -1);
  EXPECT_EQ(streamSeek(nullptr, 0, SEEK_SET), -1);
  EXPECT_EQ(streamTell(nullptr), -1);
  EXPECT_EQ(streamLength(nullptr), -1);
  EXPECT_EQ(streamFlush(nullptr), -1);
  EXPECT_FALSE(streamEof(nullptr));
  EXPECT_FALSE(streamError(nullptr));
  EXPECT_EQ(streamDescriptor(nullptr), -1);
  EXPECT_EQ(streamPath(nullptr), "");
  int error = 0;
  EXPECT_EQ(openStream(nullptr, "rb", Sharing::denyNone, &error), nullptr);
  EXPECT_EQ(error, EINVAL);
}

TEST_F(StreamTest, DanglingLinkIsNeverCreatedThroughAndNothingLoops) {
  const std::string target = dir_.file("TARGET.DAT");
  ASSERT_EQ(::symlink(target.c_str(), path_.c_str()), 0);
  for (const char* mode : {"r+b", "rb", "wb", "w+b", "a+b", "w+bx"}) {
    SCOPED_TRACE(mode);
    int error = 0;
    EXPECT_EQ(openStream(path_.c_str(), mode, Sharing::denyNone, &error), nullptr);
    EXPECT_EQ(error, std::string(mode) == "w+bx" ? EEXIST : ENOENT);
    EXPECT_FALSE(fileExists(target));
  }
  // Not retried either: a missing file, as far as opens go.
  PauseCounter pauses;
  EXPECT_EQ(openShared(path_.c_str(), "w+b", Sharing::denyNone), nullptr);
  EXPECT_EQ(pauses.count(), 0);
  EXPECT_FALSE(fileExists(target));
  // A link to a file that exists is followed as ever.
  writeFile(target, "ok");
  Stream* stream = openStream(path_.c_str(), "r+b", Sharing::denyNone);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(streamLength(stream), 2);
  EXPECT_EQ(closeStream(stream), 0);
}

// Only a regular file is opened: a FIFO (which would wait for a writer, or
// for ever on a read), a device and a directory are refused at once in every
// mode, each with its own error, and openShared does not try them again.
// Each open runs in a child with an alarm, so a hang fails the case instead
// of holding the suite.
TEST_F(StreamTest, FifoDeviceOrDirectoryIsRefusedAtOnceInEveryMode) {
  const std::string fifo = dir_.file("FIFO.DAT");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* what;
    std::string path;
    int error;
  };
  const Case cases[] = {
      {"a FIFO", fifo, kNotRegularFile},
      {"a device", "/dev/null", kNotRegularFile},
      {"a directory", dir_.path(), EISDIR},
  };
  for (const Case& c : cases) {
    for (const char* mode : {"rb", "r+b", "wb", "w+b", "ab", "a+b"}) {
      SCOPED_TRACE(std::string(c.what) + " " + mode);
      const int status = runInChild([&] {
        ::alarm(10);
        PauseCounter pauses;
        int error = 0;
        if (openStream(c.path.c_str(), mode, Sharing::denyNone, &error) != nullptr) ::_exit(2);
        if (error != c.error) ::_exit(3);
        errno = 0;
        if (openShared(c.path.c_str(), mode, Sharing::denyWrite) != nullptr) ::_exit(4);
        if (errno != c.error) ::_exit(5);
        if (pauses.count() != 0) ::_exit(6);
        ::_exit(0);
      });
      EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }
  }
  // Nothing was made or emptied: the FIFO is still one, /dev/null still a
  // device.
  struct stat status;
  ASSERT_EQ(::stat(fifo.c_str(), &status), 0);
  EXPECT_TRUE(S_ISFIFO(status.st_mode));
  ASSERT_EQ(::stat("/dev/null", &status), 0);
  EXPECT_TRUE(S_ISCHR(status.st_mode));
  EXPECT_EQ(openStreamCount(), 0u);

  // A regular file opened the same way is an ordinary blocking descriptor.
  writeFile(path_, "data");
  Stream* stream = openStream(path_.c_str(), "r+b", Sharing::denyNone);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(::fcntl(streamDescriptor(stream), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(closeStream(stream), 0);
}

// closeAllStreams, the exit-time close: every descriptor goes (and with it
// every lock and mark), but each Stream stays its owner's. Using one
// afterwards fails cleanly and at once; its owner's close frees it, once.
TEST_F(StreamTest, CloseAllStreamsClosesDescriptorsAndLeavesOwnersAValidStream) {
  writeFile(path_, "0123456789");
  Stream* owned = openStream(path_.c_str(), "r+b", Sharing::denyWrite);
  ASSERT_NE(owned, nullptr);
  const int descriptor = streamDescriptor(owned);
  closeAllStreams();
  EXPECT_EQ(openStreamCount(), 0u);
  EXPECT_EQ(::fcntl(descriptor, F_GETFD), -1);  // the descriptor is closed
  // The deny-write mark went with it: another writer may open now.
  Stream* writer = openStream(path_.c_str(), "r+b", Sharing::denyNone);
  EXPECT_NE(writer, nullptr);
  EXPECT_EQ(closeStream(writer), 0);

  PauseCounter pauses;
  char bytes[4];
  EXPECT_EQ(streamSeek(owned, 2, SEEK_SET), 0);
  EXPECT_EQ(streamRead(bytes, 1, 4, owned), 0u);
  EXPECT_TRUE(streamError(owned));
  ShareInstalledForTest locks(1);
  EXPECT_EQ(lockedRead(bytes, 4, 1, owned), 0);
  EXPECT_EQ(lockedWrite(bytes, 4, 1, owned), 0);
  EXPECT_EQ(pauses.count(), 0);
  EXPECT_EQ(readFile(path_), "0123456789");
  EXPECT_EQ(closeStream(owned), 0);
  // Closed and freed: a second close is refused, not a double free.
  EXPECT_EQ(closeStream(owned), -1);
}

}  // namespace
}  // namespace zarn::test

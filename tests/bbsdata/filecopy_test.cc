// The file copy: chunking under locks, the date and time, the failure path,
// sharing, and never emptying the source through a target that names it.
#include "zarn/filecopy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "lock_spy.h"
#include "syscalls_internal.h"
#include "testutil.h"
#include "zarn/shareio.h"

namespace zarn::test {
namespace {

constexpr std::int64_t kChunk = 61440;
constexpr struct timespec kOldTime = {1000000000, 123456789};

struct timespec mtimeOf(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status.st_mtim;
}

bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return bytes;
}

class CopyFile : public ::testing::Test {
 protected:
  void SetUp() override {
    detectShare();
    ASSERT_EQ(shareInstalled, 1);
    source_ = dir_.file("SRC.DAT");
    target_ = dir_.file("DST.DAT");
  }
  void TearDown() override {
    EXPECT_EQ(openStreamCount(), 0u);  // every path closes what it opened
    closeAllStreams();
    shareInstalled = 0;
  }
  void makeSource(const std::string& bytes) {
    writeFile(source_, bytes);
    const struct timespec times[2] = {kOldTime, kOldTime};
    ASSERT_EQ(::utimensat(AT_FDCWD, source_.c_str(), times, 0), 0);
  }

  TempDir dir_;
  std::string source_, target_;
};

TEST_F(CopyFile, CopiesInChunksOf61440BytesAndGivesTheTargetTheSourceTime) {
  struct Case {
    std::size_t size;
    std::vector<std::int64_t> transfers;
  };
  const std::vector<Case> cases = {
      {0, {}},
      {1, {1}},
      {61440, {kChunk}},
      {3 * 61440, {kChunk, kChunk, kChunk}},
      {61441, {kChunk, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string bytes = pattern(c.size);
    makeSource(bytes);
    ::unlink(target_.c_str());
    LockSpy spy;
    copyFile(source_.c_str(), target_.c_str());
    EXPECT_TRUE(readFile(target_) == bytes);
    EXPECT_TRUE(sameTime(mtimeOf(target_), kOldTime));
    // Each transfer is one locked read of the source, then one locked write
    // of the target, on exactly the chunk's bytes.
    std::vector<LockCall> expected;
    std::int64_t at = 0;
    for (std::int64_t length : c.transfers) {
      for (short type : {F_RDLCK, F_WRLCK}) {
        expected.push_back(locked(type, at, length));
        expected.push_back(locked(F_UNLCK, at, length));
      }
      at += length;
    }
    EXPECT_EQ(spy.regions(), expected);
  }
}

TEST_F(CopyFile, ExistingTargetIsEmptiedAndOverwritten) {
  makeSource("short");
  writeFile(target_, std::string(100000, 'z'));
  copyFile(source_.c_str(), target_.c_str());
  EXPECT_EQ(readFile(target_), "short");
}

TEST_F(CopyFile, MissingSourceCreatesNothingAndDoesNotWait) {
  PauseCounter pauses;
  copyFile(dir_.file("NONE.DAT").c_str(), target_.c_str());
  EXPECT_FALSE(fileExists(target_));
  EXPECT_EQ(pauses.count(), 0);
}

TEST_F(CopyFile, TargetThatCannotBeOpenedLeavesEverythingAsItWas) {
  makeSource("data");
  copyFile(source_.c_str(), dir_.file("NO/SUCH/DIR.DAT").c_str());
  EXPECT_EQ(readFile(source_), "data");
}

TEST_F(CopyFile, TargetNamingTheSourceItselfNeverEmptiesIt) {
  makeSource("");
  ASSERT_EQ(::symlink(source_.c_str(), dir_.file("LINK.DAT").c_str()), 0);
  ASSERT_EQ(::link(source_.c_str(), dir_.file("HARD.DAT").c_str()), 0);
  // The same path, a symbolic link, a hard link, another case of the name
  // (found by the case-insensitive fallback) and a longer spelling.
  const std::vector<std::string> names = {source_, dir_.file("LINK.DAT"), dir_.file("HARD.DAT"),
                                          dir_.file("src.dat"), dir_.path() + "/./SRC.DAT"};
  for (std::int16_t share : {std::int16_t{0}, std::int16_t{1}}) {
    for (const std::string& name : names) {
      SCOPED_TRACE(name + " share " + std::to_string(share));
      makeSource(pattern(70000));
      shareInstalled = share;
      PauseCounter pauses;
      copyFile(source_.c_str(), name.c_str());
      EXPECT_TRUE(readFile(source_) == pattern(70000));
      EXPECT_TRUE(sameTime(mtimeOf(source_), kOldTime));
      EXPECT_EQ(pauses.count(), 0);
    }
  }
}

// Cuts the source short at the first write of the copy, as another process
// could after the copy took its length.
std::string shrinkingSource;
ssize_t shrinkSourceAtFirstWrite(int descriptor, const void* buffer, size_t size, off_t offset) {
  if (!shrinkingSource.empty()) {
    EXPECT_EQ(::truncate(shrinkingSource.c_str(), kChunk + 10), 0);
    shrinkingSource.clear();
  }
  return defaultSystemCalls().pwrite(descriptor, buffer, size, offset);
}

TEST_F(CopyFile, FailedChunkLeavesThePartialTargetWithItsOwnTime) {
  const std::string bytes = pattern(kChunk + 100);
  struct Case {
    const char* name;
    bool lockHeldForGood;
  };
  for (const Case c :
       {Case{"second chunk locked elsewhere", true}, Case{"source became shorter", false}}) {
    SCOPED_TRACE(c.name);
    makeSource(bytes);
    ::unlink(target_.c_str());
    std::unique_ptr<Holder> holder;
    if (c.lockHeldForGood) holder = holdRegion(source_, kChunk + 50, 1, LockKind::ofd);
    ScopedSystemCalls restore;
    shrinkingSource = c.lockHeldForGood ? "" : source_;
    systemCalls().pwrite = shrinkSourceAtFirstWrite;
    PauseCounter pauses;
    copyFile(source_.c_str(), target_.c_str());
    EXPECT_EQ(pauses.count(), c.lockHeldForGood ? 60 : 0);
    EXPECT_TRUE(readFile(target_) == bytes.substr(0, kChunk));
    EXPECT_FALSE(sameTime(mtimeOf(target_), kOldTime));
  }
}

TEST_F(CopyFile, SourceOpenForWritingElsewhereIsRefusedAfterSixtyPauses) {
  makeSource("busy");
  Holder writer([&] {
    if (!openShared(source_.c_str(), "r+b", Sharing::denyNone)) ::_exit(3);
  });
  PauseCounter pauses;
  copyFile(source_.c_str(), target_.c_str());
  EXPECT_EQ(pauses.count(), 60);
  EXPECT_FALSE(fileExists(target_));
}

// While the copy writes, both files are held deny-write: asked from a child
// at the moment of the first write.
int denyWriteSeenOnSource = -1, denyWriteSeenOnTarget = -1;
std::string watchedSource, watchedTarget;
ssize_t watchingPwrite(int descriptor, const void* buffer, size_t size, off_t offset) {
  if (denyWriteSeenOnSource == -1) {
    denyWriteSeenOnSource = lockSeenFromChild(watchedSource, kDenyWriteSentinel, 1);
    denyWriteSeenOnTarget = lockSeenFromChild(watchedTarget, kDenyWriteSentinel, 1);
  }
  return defaultSystemCalls().pwrite(descriptor, buffer, size, offset);
}

TEST_F(CopyFile, HoldsBothFilesDenyWriteWhileCopying) {
  makeSource("abc");
  ScopedSystemCalls restore;
  watchedSource = source_;
  watchedTarget = target_;
  denyWriteSeenOnSource = denyWriteSeenOnTarget = -1;
  systemCalls().pwrite = watchingPwrite;
  copyFile(source_.c_str(), target_.c_str());
  EXPECT_EQ(denyWriteSeenOnSource, F_RDLCK);
  EXPECT_EQ(denyWriteSeenOnTarget, F_RDLCK);
  EXPECT_EQ(readFile(target_), "abc");
}

// fstat fails at the given calls (1 = the first) and works otherwise.
int fstatsMade = 0, fstatFailsFrom = 0, fstatFailsTo = 0;
int failingFstat(int descriptor, struct stat* status) {
  ++fstatsMade;
  if (fstatsMade >= fstatFailsFrom && fstatsMade <= fstatFailsTo) {
    errno = EIO;
    return -1;
  }
  return defaultSystemCalls().fstat(descriptor, status);
}

TEST_F(CopyFile, SourceWhoseTimeCannotBeReadIsCopiedAndTheTargetKeepsItsOwnTime) {
  makeSource("dated");
  ScopedSystemCalls restore;
  fstatsMade = 0;
  // Each open checks the file's type first (1: the source, 3: the target);
  // the source's time is read at 2, its length at 4.
  fstatFailsFrom = fstatFailsTo = 2;
  systemCalls().fstat = failingFstat;
  copyFile(source_.c_str(), target_.c_str());
  EXPECT_EQ(readFile(target_), "dated");
  EXPECT_FALSE(sameTime(mtimeOf(target_), kOldTime));
}

TEST_F(CopyFile, SourceWhoseLengthCannotBeMeasuredCopiesNothing) {
  makeSource("unmeasured");
  ScopedSystemCalls restore;
  fstatsMade = 0;
  fstatFailsFrom = 4;  // the source's length (after both opens and the time)
  fstatFailsTo = 1000;
  systemCalls().fstat = failingFstat;
  copyFile(source_.c_str(), target_.c_str());
  EXPECT_EQ(readFile(target_), "");
  EXPECT_FALSE(sameTime(mtimeOf(target_), kOldTime));
}

// A FIFO or device as the source or the target: nothing is copied or made,
// nothing waits (a child with an alarm, so a hang fails the case), and the
// special file stays what it was.
TEST_F(CopyFile, FifoOrDeviceOnEitherSideIsRefusedAtOnce) {
  const std::string fifo = dir_.file("FIFO");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  makeSource("data");
  struct Case {
    std::string from, to;
  };
  const Case cases[] = {{fifo, target_}, {"/dev/zero", target_}, {source_, fifo}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    const int status = runInChild([&] {
      ::alarm(10);
      PauseCounter pauses;
      copyFile(c.from.c_str(), c.to.c_str());
      ::_exit(pauses.count() == 0 ? 0 : 1);
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(fileExists(target_));
  }
  struct stat status {};
  ASSERT_EQ(::stat(fifo.c_str(), &status), 0);
  EXPECT_TRUE(S_ISFIFO(status.st_mode));
  EXPECT_EQ(readFile(source_), "data");
}

// A source over 4 GiB: the chunk that reaches the sharing marks is locked
// only up to them, on both files, and the chunks above them not at all, so
// neither stream's own marks are replaced or removed. The transfers are
// faked through the seam (the source is sparse and nothing is written):
// only the locks are real.
TEST_F(CopyFile, ChunkLocksOfAFileOver4GiBStopBelowTheSharingMarks) {
  makeSource("");
  ASSERT_EQ(::truncate(source_.c_str(), kWriterSentinel + 3 * kChunk), 0);
  LockSpy spy;
  systemCalls().pread = [](int, void*, size_t size, off_t) { return static_cast<ssize_t>(size); };
  systemCalls().pwrite = [](int, const void*, size_t size, off_t) {
    return static_cast<ssize_t>(size);
  };
  copyFile(source_.c_str(), target_.c_str());
  std::int64_t furthest = 0;
  int reachingTheMarks = 0;
  for (const LockCall& call : spy.calls()) {
    furthest = std::max(furthest, call.start + call.length);
    if (call.start + call.length == kDenyWriteSentinel && call.type != F_UNLCK) ++reachingTheMarks;
  }
  EXPECT_EQ(furthest, kDenyWriteSentinel);
  EXPECT_EQ(reachingTheMarks, 2);  // the source's chunk and the target's
  const std::int64_t crossing = kDenyWriteSentinel / kChunk * kChunk;
  EXPECT_NE(std::find(spy.calls().begin(), spy.calls().end(),
                      LockCall{spy.calls().back().descriptor, F_UNLCK, crossing,
                               kDenyWriteSentinel - crossing}),
            spy.calls().end());
}

}  // namespace
}  // namespace zarn::test

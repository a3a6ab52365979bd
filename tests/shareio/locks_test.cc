// Byte-range locks and the locked record transfers, against real second
// processes holding locks on real files. Pauses are counted, never slept.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "holders_internal.h"
#include "lock_spy.h"
#include "locks_internal.h"
#include "syscalls_internal.h"
#include "testutil.h"
#include "waits_internal.h"
#include "zarn/shareio.h"

namespace zarn::test {
namespace {

class ScopedShareInstalled {
 public:
  explicit ScopedShareInstalled(std::int16_t value) : saved_(shareInstalled) {
    shareInstalled = value;
  }
  ~ScopedShareInstalled() { shareInstalled = saved_; }

 private:
  std::int16_t saved_;
};

// Whether a child's classic F_SETLK write lock on the region succeeds.
bool classicLockSucceedsFromChild(const std::string& path, std::int64_t offset,
                                  std::int64_t length) {
  int status = runInChild([=] {
    int fd = ::open(path.c_str(), O_RDWR);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = offset;
    lock.l_len = length;
    ::_exit(fd >= 0 && ::fcntl(fd, F_SETLK, &lock) == 0 ? 0 : 1);
  });
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string digits(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('0' + i % 10);
  return bytes;
}

class LockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    detectShare();
    ASSERT_EQ(shareInstalled, 1) << "this kernel refuses OFD locks";
    spy_.emplace();
    path_ = dir_.file("USERS.DAT");
    writeFile(path_, digits(1000));
  }
  void TearDown() override { closeAllStreams(); }

  Stream* open(const char* mode = "r+b") {
    Stream* stream = openStream(path_.c_str(), mode, Sharing::denyNone);
    EXPECT_NE(stream, nullptr);
    spy_->clear();
    return stream;
  }
  // The lock (not unlock) requests on file bytes, or those of `type`.
  std::vector<LockCall> regionLocks(short type = -1) const {
    std::vector<LockCall> out;
    for (const LockCall& call : spy_->calls()) {
      if (type == -1 ? call.type != F_UNLCK : call.type == type) out.push_back(call);
    }
    return out;
  }

  ScopedSystemCalls restore_;
  // Every lock request, and the ones a test makes fail.
  std::optional<LockSpy> spy_;
  TempDir dir_;
  std::string path_;
};

TEST_F(LockTest, DetectShareReportsWhetherTheKernelAcceptsOfdLocks) {
  ScopedShareInstalled keep(0);
  const std::size_t descriptors = openDescriptors().size();
  detectShare();
  EXPECT_EQ(shareInstalled, 1);
  spy_->refuse({.error = EINVAL});  // what a kernel without OFD locks answers
  detectShare();
  EXPECT_EQ(shareInstalled, 0);
  spy_->refuseNothing();
  // No file can be made anywhere (a read-only or full /tmp): the probe
  // needs none, and the locks stay on.
  systemCalls().open = [](const char*, int, mode_t) -> int {
    errno = EROFS;
    return -1;
  };
  ::setenv("TMPDIR", "/nonexistent-zarn-tmp", 1);
  shareInstalled = 0;
  detectShare();
  EXPECT_EQ(shareInstalled, 1);
  ::unsetenv("TMPDIR");
  EXPECT_EQ(openDescriptors().size(), descriptors);
  // Not even a descriptor can be had (the open-files limit is reached): no
  // probe at all, and the locks stay on; the board's files speak for
  // themselves.
  const int status = runInChild([] {
    int highest = 0;
    for (int fd : openDescriptors()) highest = std::max(highest, fd);
    const struct rlimit limit = {static_cast<rlim_t>(highest) + 1,
                                 static_cast<rlim_t>(highest) + 1};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(3);
    while (::dup(STDERR_FILENO) >= 0) {  // fill every free number below it
    }
    if (::memfd_create("probe", 0) >= 0) ::_exit(4);  // the limit holds
    shareInstalled = 0;
    detectShare();
    ::_exit(shareInstalled == 1 ? 0 : 1);
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Nothing has to call detectShare: the first operation that needs the
// locks detects the service itself, once, whichever threads get there at
// the same time; a value a caller set is kept as it is.
TEST_F(LockTest, FirstOperationThatNeedsTheLocksDetectsTheServiceOnce) {
  // The probe's lock request: a write lock on the deny-write mark, which no
  // open takes (its marks are read locks).
  const auto probes = [this] {
    int count = 0;
    for (const LockCall& call : spy_->allCalls()) {
      count +=
          call.command == F_OFD_SETLK && call.start == kDenyWriteSentinel && call.type == F_WRLCK;
    }
    return count;
  };
  {
    ScopedShareInstalled keep(kShareNotDetected);
    forgetShareDetection();
    spy_->clear();
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    std::atomic<int> locking{0};
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        ++ready;
        while (ready.load() < 8) {
        }
        locking += locksInUse() ? 1 : 0;
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(locking.load(), 8);
    EXPECT_EQ(shareInstalled, 1);
    EXPECT_EQ(probes(), 1);
  }
  struct Start {
    std::int16_t flag;
    std::int16_t after;  // the flag once a stream was opened
    bool marksTaken;     // whether the open took its sharing marks
  };
  for (const Start& start :
       {Start{kShareNotDetected, 1, true}, Start{0, 0, false}, Start{1, 1, true}}) {
    SCOPED_TRACE(start.flag);
    ScopedShareInstalled keep(start.flag);
    spy_->clear();
    Stream* stream = openShared(path_.c_str(), "r+b", Sharing::denyNone);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(shareInstalled, start.after);
    EXPECT_EQ(probes(), start.flag == kShareNotDetected ? 1 : 0);
    EXPECT_EQ(denyWriteOpenRefusedFromChild(path_), start.marksTaken);
    closeStream(stream);
  }
}

TEST_F(LockTest, LockedReadWaitsPauseByPauseUntilHolderUnlocks) {
  auto holder = holdRegion(path_, 100, 10, LockKind::ofd);
  Stream* stream = open();
  ASSERT_EQ(streamSeek(stream, 95, SEEK_SET), 0);
  PauseCounter pauses([&](int n) {
    if (n == 3) holder->release();
  });
  char buffer[21] = {};
  EXPECT_EQ(lockedRead(buffer, 10, 2, stream), 2);
  EXPECT_EQ(pauses.count(), 3);
  EXPECT_EQ(pauses.totalMilliseconds(), 3000u);
  EXPECT_EQ(regionLocks().size(), 4u);  // the first attempt after the unlock succeeds
  EXPECT_EQ(std::string(buffer), digits(1000).substr(95, 20));
  EXPECT_EQ(streamTell(stream), 115);
}

TEST_F(LockTest, LockedForGoodGivesUpAfterSixtyAttemptsWithoutTouchingStreamOrFile) {
  auto holder = holdRegion(path_, 100, 10, LockKind::ofd);
  Stream* stream = open();
  for (bool write : {false, true}) {
    SCOPED_TRACE(write ? "lockedWrite" : "lockedRead");
    spy_->clear();
    ASSERT_EQ(streamSeek(stream, 105, SEEK_SET), 0);
    PauseCounter pauses;
    char buffer[10];
    std::memset(buffer, 'x', sizeof buffer);
    std::uint16_t result =
        write ? lockedWrite(buffer, 5, 2, stream) : lockedRead(buffer, 5, 2, stream);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(pauses.count(), kRetryAttempts);
    EXPECT_EQ(pauses.totalMilliseconds(), 60000u);
    EXPECT_EQ(regionLocks().size(), static_cast<std::size_t>(kRetryAttempts));
    EXPECT_EQ(streamTell(stream), 105);
    EXPECT_FALSE(streamEof(stream));
    EXPECT_FALSE(streamError(stream));
    EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(10, 'x'));
  }
  EXPECT_EQ(readFile(path_), digits(1000));
}

// A tool's own retry pause (setRetryPause), as its tests count the pauses:
// every pause of a wait is its, with the rule's milliseconds, until the
// library's own is put back.
std::vector<unsigned> toolPauses;
std::unique_ptr<Holder>* toolHolder = nullptr;
void toolPause(unsigned milliseconds) {
  toolPauses.push_back(milliseconds);
  if (toolPauses.size() == 2) (*toolHolder)->release();
}

TEST_F(LockTest, AToolsRetryPauseTakesEveryPauseUntilTheLibrarysIsBack) {
  auto holder = holdRegion(path_, 100, 10, LockKind::classic);
  toolHolder = &holder;
  toolPauses.clear();
  Stream* stream = open();
  ASSERT_EQ(streamSeek(stream, 100, SEEK_SET), 0);
  const RetryPause own = setRetryPause(toolPause);
  char buffer[10];
  EXPECT_EQ(lockedRead(buffer, 10, 1, stream), 1);
  EXPECT_EQ(toolPauses, (std::vector<unsigned>{1000, 1000}));
  EXPECT_EQ(setRetryPause(nullptr), toolPause);
  EXPECT_EQ(systemCalls().pause, defaultSystemCalls().pause);
  EXPECT_EQ(setRetryPause(own), defaultSystemCalls().pause);
  toolHolder = nullptr;
}

// What the wait observer hears, with the number of pauses made before each
// event.
struct HeardWait {
  WaitKind kind;
  int tryNumber;
  std::int64_t conflictOffset;
  int conflictPid;
  unsigned pause;
  bool succeeded;
  const WaitContext* context;
  int pausesBefore;
  bool conflictOfd;
};
std::vector<HeardWait> heard;
PauseCounter* heardPauses = nullptr;

void hearWait(const WaitEvent& event) {
  heard.push_back({event.kind, event.tryNumber, event.conflictOffset, event.conflictPid,
                   event.pauseMilliseconds, event.succeeded, event.context,
                   heardPauses ? heardPauses->count() : -1, event.conflictOfd});
}

class ScopedWaitObserver {
 public:
  explicit ScopedWaitObserver(WaitObserver observer) : saved_(setWaitObserver(observer)) {
    heard.clear();
  }
  ~ScopedWaitObserver() { setWaitObserver(saved_); }

 private:
  WaitObserver saved_;
};

TEST_F(LockTest, WaitObserverHearsEachTryBeforeItsPauseAndTheHolderThenTheEnd) {
  auto holder = holdRegion(path_, 100, 10, LockKind::classic);
  const pid_t holderPid = holder->pid();
  Stream* stream = open();
  ASSERT_EQ(streamSeek(stream, 95, SEEK_SET), 0);
  ScopedWaitObserver observe(hearWait);
  PauseCounter pauses([&](int n) {
    if (n == 2) holder->release();
  });
  heardPauses = &pauses;
  char buffer[20];
  EXPECT_EQ(lockedRead(buffer, 10, 2, stream), 2);
  heardPauses = nullptr;
  ASSERT_EQ(heard.size(), 3u);
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(heard[k].kind, WaitKind::lock);
    EXPECT_EQ(heard[k].tryNumber, k + 1);
    EXPECT_EQ(heard[k].pausesBefore, k);  // told before its pause
    EXPECT_EQ(heard[k].pause, kRetryPauseMilliseconds);
    // The holder's lock begins inside the region; a classic lock names its
    // process.
    EXPECT_EQ(heard[k].conflictOffset, 100);
    EXPECT_EQ(heard[k].conflictPid, holderPid);
    EXPECT_EQ(heard[k].context, nullptr);
  }
  EXPECT_EQ(heard[2].kind, WaitKind::finished);
  EXPECT_TRUE(heard[2].succeeded);
}

TEST_F(LockTest, WithoutAnObserverNoHolderIsAskedForAndNothingIsHeard) {
  auto holder = holdRegion(path_, 100, 10, LockKind::ofd);
  Stream* stream = open();
  ASSERT_EQ(setWaitObserver(nullptr), nullptr);  // none by default
  PauseCounter pauses;
  char buffer[10];
  ASSERT_EQ(streamSeek(stream, 100, SEEK_SET), 0);
  EXPECT_EQ(lockedRead(buffer, 10, 1, stream), 0);
  for (const LockCall& call : spy_->allCalls()) EXPECT_NE(call.command, F_OFD_GETLK);
}

TEST_F(LockTest, WaitUnderAContextIsMarkedThereAndEndedByItsOwner) {
  auto holder = holdRegion(path_, 100, 10, LockKind::ofd);
  const pid_t holderPid = holder->pid();
  Stream* stream = open();
  ScopedWaitObserver observe(hearWait);
  PauseCounter pauses([&](int n) {
    if (n == 1) holder->release();
  });
  WaitContext context;
  WaitContext* previous = setWaitContext(&context);
  char buffer[10];
  ASSERT_EQ(streamSeek(stream, 100, SEEK_SET), 0);
  EXPECT_EQ(lockedRead(buffer, 10, 1, stream), 1);
  EXPECT_EQ(setWaitContext(previous), &context);
  EXPECT_TRUE(context.waited);
  // One try heard, with the context; no "finished": that is the owner's.
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].context, &context);
  // An OFD lock's holder is found in /proc (this test may look into its
  // own children).
  EXPECT_EQ(heard[0].conflictPid, holderPid);
  EXPECT_TRUE(heard[0].conflictOfd);
}

int procOpens = 0;
int countingOpen(const char* path, int flags, mode_t mode) {
  if (std::strcmp(path, "/proc") == 0) ++procOpens;
  return defaultSystemCalls().open(path, flags, mode);
}

// The kernel gives an open-file-description lock's pid as -1; its holder
// is the process whose descriptor lists it in /proc/PID/fdinfo. That look
// is made once for a wait that meets the same lock at every try, and a
// classic lock beside it still names its own process.
TEST_F(LockTest, AnOpenFileDescriptionLocksHolderIsFoundOnceAWait) {
  detail::forgetOfdLockHolder();
  auto holder = holdRegion(path_, 100, 10, LockKind::ofd);
  auto classic = holdRegion(path_, 300, 10, LockKind::classic);
  const pid_t holderPid = holder->pid(), classicPid = classic->pid();
  Stream* stream = open();
  ScopedWaitObserver observe(hearWait);
  procOpens = 0;
  systemCalls().open = countingOpen;
  PauseCounter pauses([&](int n) {
    if (n == 3) holder->release();
    if (n == 5) classic->release();
  });
  char buffer[10];
  ASSERT_EQ(streamSeek(stream, 100, SEEK_SET), 0);
  EXPECT_EQ(lockedRead(buffer, 10, 1, stream), 1);
  ASSERT_EQ(streamSeek(stream, 300, SEEK_SET), 0);
  EXPECT_EQ(lockedRead(buffer, 10, 1, stream), 1);
  systemCalls().open = defaultSystemCalls().open;
  ASSERT_EQ(heard.size(), 7u);  // three tries and the end; two tries and the end
  for (int k : {0, 1, 2}) {
    SCOPED_TRACE(k);
    EXPECT_EQ(heard[k].conflictPid, holderPid);
    EXPECT_TRUE(heard[k].conflictOfd);
  }
  for (int k : {4, 5}) {
    SCOPED_TRACE(k);
    EXPECT_EQ(heard[k].conflictPid, classicPid);
    EXPECT_FALSE(heard[k].conflictOfd);
  }
  EXPECT_EQ(procOpens, 1);
}

// /proc shows another user's descriptors to root alone: the holder of an
// open-file-description lock is then not seen, and the event says so.
TEST_F(LockTest, AnotherUsersOpenFileDescriptionLockHasAnUnseenHolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the lock's holder must be another user";
  detail::forgetOfdLockHolder();
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(path_.c_str(), 0644), 0);
  auto holder = holdRegion(path_, 100, 10, LockKind::ofd);
  const unsigned nobody = unusedId();
  const int status = runInChild([&] {
    if (!dropPrivileges(nobody, nobody)) ::_exit(3);
    Stream* stream = openStream(path_.c_str(), "rb", Sharing::denyNone);
    if (!stream) ::_exit(4);
    ScopedWaitObserver observe(hearWait);
    PauseCounter pauses;
    char buffer[10];
    streamSeek(stream, 100, SEEK_SET);
    if (lockedRead(buffer, 10, 1, stream) != 0) ::_exit(5);
    if (heard.empty() || heard[0].kind != WaitKind::lock) ::_exit(6);
    ::_exit(heard[0].conflictPid == 0 && heard[0].conflictOfd ? 0 : 7);
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Holder region [100, 110). Overlaps conflict whether the holder's lock is a
// classic one (as a DOS emulator takes) or an OFD one; neighbours never do.
TEST_F(LockTest, OverlappingRegionsConflictAndNeighboursDoNot) {
  struct Case {
    std::int64_t offset;
    std::uint64_t length;
    bool conflicts;
  };
  const Case cases[] = {
      {90, 10, false}, {110, 10, false}, {109, 1, true}, {95, 10, true},
      {100, 10, true}, {0, 200, true},   {105, 1, true},
  };
  for (bool classic : {true, false}) {
    auto holder = holdRegion(path_, 100, 10, classic ? LockKind::classic : LockKind::ofd);
    Stream* stream = open();
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(classic ? "classic" : "ofd") + " holder, region at " +
                   std::to_string(c.offset) + " length " + std::to_string(c.length));
      bool locked = tryLockRegion(stream, c.offset, c.length);
      EXPECT_EQ(locked, !c.conflicts);
      if (locked) unlockRegion(stream, c.offset, c.length);
    }
    closeStream(stream);
  }
}

TEST_F(LockTest, OurLockMakesAnotherProcessesClassicLockFailOnOverlapOnly) {
  Stream* stream = open();
  ASSERT_TRUE(tryLockRegion(stream, 100, 10));
  EXPECT_TRUE(classicLockSucceedsFromChild(path_, 99, 1));
  EXPECT_FALSE(classicLockSucceedsFromChild(path_, 100, 1));
  EXPECT_FALSE(classicLockSucceedsFromChild(path_, 109, 1));
  EXPECT_TRUE(classicLockSucceedsFromChild(path_, 110, 1));
  unlockRegion(stream, 100, 10);
  EXPECT_TRUE(classicLockSucceedsFromChild(path_, 100, 10));
}

TEST_F(LockTest, ReadOnlyStreamTakesReadLockThatStillExcludesWriters) {
  Stream* stream = open("rb");
  ASSERT_TRUE(tryLockRegion(stream, 0, 10));  // a write lock would be refused here
  EXPECT_EQ(regionLocks().at(0).type, F_RDLCK);
  EXPECT_EQ(lockSeenFromChild(path_, 0, 10), F_RDLCK);
  EXPECT_FALSE(classicLockSucceedsFromChild(path_, 5, 1));

  Stream* writer = open("r+b");
  ASSERT_TRUE(tryLockRegion(writer, 20, 10));
  EXPECT_EQ(regionLocks().at(0).type, F_WRLCK);
}

TEST_F(LockTest, LockThroughOneStreamSurvivesAnotherStreamOfTheFileClosing) {
  Stream* first = open();
  ASSERT_TRUE(tryLockRegion(first, 0, 10));
  Stream* second = open();
  ASSERT_EQ(closeStream(second), 0);
  // With classic locks this close would have dropped the first stream's lock.
  EXPECT_EQ(lockSeenFromChild(path_, 0, 10), F_WRLCK);
}

TEST_F(LockTest, TwoStreamsOfOneProcessExcludeEachOther) {
  Stream* first = open();
  Stream* second = open();
  ASSERT_TRUE(tryLockRegion(first, 0, 10));
  EXPECT_FALSE(tryLockRegion(second, 9, 1));
  EXPECT_TRUE(tryLockRegion(second, 10, 1));
  unlockRegion(first, 0, 10);
  EXPECT_TRUE(tryLockRegion(second, 0, 10));
}

TEST_F(LockTest, ZeroLengthTransferTakesNoLockAndDoesNotWait) {
  auto holder = holdRegion(path_, 0, 1 << 20, LockKind::classic);  // all of the data
  Stream* stream = open();
  ASSERT_EQ(streamSeek(stream, 10, SEEK_SET), 0);
  PauseCounter pauses;
  char buffer[8] = {};
  EXPECT_EQ(lockedRead(buffer, 0, 5, stream), 0);
  EXPECT_EQ(lockedRead(buffer, 5, 0, stream), 0);
  EXPECT_EQ(lockedWrite(buffer, 0, 5, stream), 0);
  EXPECT_EQ(pauses.count(), 0);
  EXPECT_TRUE(spy_->allCalls().empty());
  EXPECT_EQ(streamTell(stream), 10);
  // Nor does a zero-length region reach the kernel through the primitives
  // (where 0 would mean "to the end of the file").
  EXPECT_TRUE(tryLockRegion(stream, 10, 0));
  EXPECT_TRUE(lockRegionWithRetry(stream, 10, 0));
  EXPECT_TRUE(spy_->allCalls().empty());
}

// Observes, from a second process, which bytes are locked while a transfer
// is under way.
struct SeenDuringTransfer {
  static inline std::string path;
  static inline std::vector<int> seen;
  static ssize_t pread(int fd, void* buffer, size_t size, off_t offset) {
    if (seen.empty()) {
      seen.push_back(lockSeenFromChild(path, 0, 1));       // before the region
      seen.push_back(lockSeenFromChild(path, 1, 1));       // its first byte
      seen.push_back(lockSeenFromChild(path, 120000, 1));  // its last byte
      seen.push_back(lockSeenFromChild(path, 120001, 1));  // after it
    }
    return defaultSystemCalls().pread(fd, buffer, size, offset);
  }
};

TEST_F(LockTest, RegionIsSizeTimesCountWithoutSixteenBitWrap) {
  writeFile(path_, digits(130000));
  Stream* stream = open();
  ASSERT_EQ(streamSeek(stream, 1, SEEK_SET), 0);
  SeenDuringTransfer::path = path_;
  SeenDuringTransfer::seen.clear();
  systemCalls().pread = SeenDuringTransfer::pread;
  std::vector<char> buffer(120000);
  EXPECT_EQ(lockedRead(buffer.data(), 60000, 2, stream), 2);
  EXPECT_EQ(SeenDuringTransfer::seen, (std::vector<int>{F_UNLCK, F_WRLCK, F_WRLCK, F_UNLCK}));
  ASSERT_EQ(regionLocks().size(), 1u);
  EXPECT_EQ(regionLocks()[0].start, 1);
  EXPECT_EQ(regionLocks()[0].length, 120000);
  EXPECT_EQ(lockSeenFromChild(path_, 0, kDenyWriteSentinel), F_UNLCK);
}

// The whole-range transfers of any size: 70,000 bytes, which a 16-bit size
// cuts to 4,464, move whole under one lock of exactly their bytes, or the
// call says false with why, the stream's position where it was.
TEST_F(LockTest, WholeRangeTransfersMoveEveryByteOrFailWithTheStreamWhereItWas) {
  const std::string text = digits(70000);
  struct Case {
    const char* what;
    std::int64_t at;   // where the stream stands
    std::size_t size;  // bytes to move
    bool write;
    bool holdByte;  // another process holds byte at + 100
    bool done;
    int error;  // errno when not done (EAGAIN stands for a lock not had)
  };
  const Case cases[] = {
      {"70,000 bytes written whole", 10, 70000, true, false, true, 0},
      {"and read back whole", 10, 70000, false, false, true, 0},
      {"a read beyond the end", 50000, 30000, false, false, false, kPastEndOfFile},
      {"a read held by another process", 10, 70000, false, true, false, EAGAIN},
      {"a write held by another process", 10, 70000, true, true, false, EAGAIN},
      {"nothing at all", 10, 0, false, false, true, 0},
  };
  writeFile(path_, std::string(70010, '.'));
  Stream* stream = open();
  std::vector<char> back(70000, '#');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<Holder> holder;
    if (c.holdByte) holder = holdRegion(path_, c.at + 100, 1, LockKind::ofd);
    spy_->clear();
    ASSERT_EQ(streamSeek(stream, c.at, SEEK_SET), 0);
    const std::string before = readFile(path_);
    PauseCounter pauses;
    errno = 0;
    const bool done = c.write ? lockedWrite(text.data(), c.size, stream)
                              : lockedRead(back.data(), c.size, stream);
    const int error = errno;
    EXPECT_EQ(done, c.done);
    if (!c.done) {
      EXPECT_EQ(error == EACCES ? EAGAIN : error, c.error);
      EXPECT_EQ(streamTell(stream), c.at);
      if (c.write) {
        EXPECT_EQ(readFile(path_), before);
      }
    } else {
      EXPECT_EQ(streamTell(stream), c.at + static_cast<std::int64_t>(c.size));
    }
    EXPECT_EQ(pauses.count(), c.holdByte ? kRetryAttempts : 0);
    const std::vector<LockCall> expected =
        c.size == 0 || c.holdByte
            ? std::vector<LockCall>{}
            : std::vector<LockCall>{locked(F_WRLCK, c.at, static_cast<std::int64_t>(c.size))};
    if (!c.holdByte) {
      EXPECT_EQ(spy_->locks(), expected);
    }
  }
  EXPECT_EQ(readFile(path_), std::string(10, '.') + text);
  EXPECT_EQ(std::string(back.data(), back.size()), text);

  // The spans and the text: a table of records written and read whole, a
  // line appended at the end of an "a" stream.
  struct Pair {
    std::uint16_t a, b;
  };
  std::vector<Pair> pairs(20000, Pair{7, 9});
  ASSERT_EQ(streamSeek(stream, 0, SEEK_SET), 0);
  ASSERT_TRUE(lockedWrite(std::span(pairs), stream));
  std::vector<Pair> read(pairs.size());
  ASSERT_EQ(streamSeek(stream, 0, SEEK_SET), 0);
  ASSERT_TRUE(lockedRead(std::span(read), stream));
  EXPECT_EQ(read.back().b, 9);
  Stream* log = openStream(path_.c_str(), "ab", Sharing::denyNone);
  ASSERT_NE(log, nullptr);
  ASSERT_TRUE(lockedWrite(std::string_view("appended\n"), log));
  EXPECT_TRUE(readFile(path_).ends_with("appended\n"));
  closeStream(log);
}

TEST_F(LockTest, ReadPastEndLocksUnlocksAndReturnsWholeItems) {
  Stream* stream = open();
  struct Case {
    std::int64_t position;
    std::uint16_t size, count, items;
    std::int64_t endPosition;
  };
  const Case cases[] = {
      {990, 4, 5, 2, 1000},  // 10 bytes left: two whole items and a partial one
      {998, 4, 1, 0, 1000},  // not one whole item
      {1000, 4, 1, 0, 1000},
      {2000, 4, 1, 0, 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("from " + std::to_string(c.position));
    spy_->clear();
    ASSERT_EQ(streamSeek(stream, c.position, SEEK_SET), 0);
    char buffer[20];
    EXPECT_EQ(lockedRead(buffer, c.size, c.count, stream), c.items);
    EXPECT_TRUE(streamEof(stream));
    EXPECT_EQ(streamTell(stream), c.endPosition);
    ASSERT_EQ(regionLocks().size(), 1u);
    ASSERT_EQ(regionLocks(F_UNLCK).size(), 1u);
    EXPECT_EQ(regionLocks()[0].start, c.position);
    EXPECT_EQ(regionLocks()[0].length, c.size * c.count);
    EXPECT_EQ(regionLocks(F_UNLCK)[0].start, c.position);
    EXPECT_EQ(regionLocks(F_UNLCK)[0].length, c.size * c.count);
  }
  EXPECT_EQ(lockSeenFromChild(path_, 0, kDenyWriteSentinel), F_UNLCK);
}

TEST_F(LockTest, WithoutShareInstalledLockedRegionIsReadAtOnce) {
  auto holder = holdRegion(path_, 0, 1 << 20, LockKind::ofd);
  Stream* stream = open();
  ScopedShareInstalled off(0);
  PauseCounter pauses;
  char buffer[10];
  EXPECT_EQ(lockedRead(buffer, 10, 1, stream), 1);
  EXPECT_EQ(std::string(buffer, 10), "0123456789");
  EXPECT_EQ(pauses.count(), 0);
  EXPECT_TRUE(spy_->allCalls().empty());
}

TEST_F(LockTest, RefusedLockRequestCountsAsFailedAttempt) {
  Stream* stream = open();
  PauseCounter pauses;
  spy_->refuse({.error = EAGAIN, .times = 2});  // as under contention
  char buffer[4];
  EXPECT_EQ(lockedRead(buffer, 4, 1, stream), 1);
  EXPECT_EQ(pauses.count(), 2);

  // A file whose file system refuses lock requests at all: waiting cannot
  // mend that, so one attempt, no pause, kLocksRefused, and nothing read.
  for (int refusal : {ENOLCK, EINVAL, EOPNOTSUPP}) {
    spy_->clear();
    spy_->refuse({.error = refusal});
    errno = 0;
    EXPECT_EQ(lockedRead(buffer, 4, 1, stream), 0);
    EXPECT_EQ(errno, kLocksRefused);
    EXPECT_EQ(pauses.count(), 2);
    EXPECT_EQ(streamTell(stream), 4);
    EXPECT_EQ(regionLocks(F_WRLCK).size(), 1u);
    EXPECT_TRUE(regionLocks(F_UNLCK).empty());
  }
}

TEST_F(LockTest, InterruptedLockRequestIsResumedWithoutPause) {
  Stream* stream = open();
  PauseCounter pauses;
  spy_->refuse({.error = EINTR, .times = 3});
  EXPECT_TRUE(lockRegionWithRetry(stream, 0, 10));
  EXPECT_EQ(pauses.count(), 0);
  EXPECT_EQ(lockSeenFromChild(path_, 0, 10), F_WRLCK);
}

TEST_F(LockTest, FailedTransferStillUnlocksExactlyItsRegion) {
  Stream* stream = open();
  ASSERT_EQ(streamSeek(stream, 30, SEEK_SET), 0);
  systemCalls().pread = [](int, void*, size_t, off_t) -> ssize_t {
    errno = EIO;
    return -1;
  };
  systemCalls().pwrite = [](int, const void*, size_t, off_t) -> ssize_t {
    errno = ENOSPC;
    return -1;
  };
  char buffer[12] = {};
  EXPECT_EQ(lockedRead(buffer, 3, 4, stream), 0);
  EXPECT_TRUE(streamError(stream));
  EXPECT_EQ(lockedWrite(buffer, 3, 4, stream), 0);
  ASSERT_EQ(regionLocks().size(), 2u);
  ASSERT_EQ(regionLocks(F_UNLCK).size(), 2u);
  for (const LockCall& unlock : regionLocks(F_UNLCK)) {
    EXPECT_EQ(unlock.start, 30);
    EXPECT_EQ(unlock.length, 12);
  }
  EXPECT_EQ(lockSeenFromChild(path_, 0, kDenyWriteSentinel), F_UNLCK);
}

TEST_F(LockTest, LockedWriteReachesTheFileUnderTheLock) {
  Stream* stream = open();
  ASSERT_EQ(streamSeek(stream, 998, SEEK_SET), 0);
  EXPECT_EQ(lockedWrite("ABCD", 2, 2, stream), 2);  // extends the file by 2
  EXPECT_EQ(streamTell(stream), 1002);
  EXPECT_EQ(readFile(path_).substr(996), "67ABCD");
  ASSERT_EQ(regionLocks().size(), 1u);
  EXPECT_EQ(regionLocks()[0].start, 998);
  EXPECT_EQ(regionLocks()[0].length, 4);
}

TEST_F(LockTest, AppendStreamLocksTheBytesItWritesAtTheEnd) {
  Stream* stream = open("ab");
  EXPECT_EQ(lockedWrite("END", 3, 1, stream), 1);
  EXPECT_EQ(readFile(path_), digits(1000) + "END");
  ASSERT_EQ(regionLocks().size(), 1u);
  EXPECT_EQ(regionLocks()[0].start, 1000);
  EXPECT_EQ(regionLocks()[0].length, 3);
}

TEST_F(LockTest, RegionsNoKernelCallCanExpressFailAtOnce) {
  Stream* stream = open();
  PauseCounter pauses;
  EXPECT_FALSE(tryLockRegion(stream, -1, 10));
  EXPECT_FALSE(tryLockRegion(stream, 0x7fffffffffffff00LL, 0x200));
  EXPECT_FALSE(lockRegionWithRetry(stream, -1, 10));
  EXPECT_FALSE(tryLockRegion(nullptr, 0, 10));
  EXPECT_FALSE(lockRegionWithRetry(nullptr, 0, 10));
  EXPECT_EQ(lockedRead(nullptr, 1, 1, nullptr), 0);
  EXPECT_EQ(lockedWrite(nullptr, 1, 1, nullptr), 0);
  EXPECT_EQ(pauses.count(), 0);
  EXPECT_TRUE(spy_->allCalls().empty());
  // The largest region that still fits is passed on.
  EXPECT_TRUE(tryLockRegion(stream, 0x7fffffffffffff00LL, 0x100));
}

// A file over 4 GiB (sparse: nothing is written), as a board at 32767 users
// and 13108 conferences has: no record lock ever reaches the sharing marks,
// where its unlock would take away the stream's own mark and let a peer's
// deny-write open in while we may write.
TEST_F(LockTest, NoRecordLockEverReachesTheSharingMarks) {
  ASSERT_EQ(::truncate(path_.c_str(), kWriterSentinel + 0x1000), 0);
  Stream* stream = open();  // "r+b": holds the writer mark
  ASSERT_TRUE(denyWriteOpenRefusedFromChild(path_));
  struct Case {
    const char* what;
    std::int64_t position;
    std::uint16_t size;
    bool transfers;
  };
  const Case cases[] = {
      {"ends just below the deny-write mark", kDenyWriteSentinel - 16, 16, true},
      {"covers the deny-write mark", kDenyWriteSentinel - 8, 16, false},
      {"starts on the deny-write mark", kDenyWriteSentinel, 1, false},
      {"between the marks", kDenyWriteSentinel + 1, 16, false},
      {"covers the writer mark", kWriterSentinel - 8, 16, false},
      {"covers both marks", kDenyWriteSentinel - 100, 60000, false},
      {"starts just above the writer mark", kWriterSentinel + 1, 16, true},
  };
  char buffer[60000] = {};
  for (const Case& c : cases) {
    for (bool writing : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (writing ? ", write" : ", read"));
      PauseCounter pauses;
      ASSERT_EQ(streamSeek(stream, c.position, SEEK_SET), 0);
      const std::uint16_t moved =
          writing ? lockedWrite(buffer, c.size, 1, stream) : lockedRead(buffer, c.size, 1, stream);
      EXPECT_EQ(moved, c.transfers ? 1 : 0);
      if (!c.transfers) {
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(streamTell(stream), c.position);
      }
      EXPECT_EQ(pauses.count(), 0);
      EXPECT_TRUE(denyWriteOpenRefusedFromChild(path_));
    }
  }
  EXPECT_FALSE(tryLockRegion(stream, 0, static_cast<std::uint64_t>(kWriterSentinel) + 1));
  EXPECT_EQ(lockableLength(0, 0x200000000ULL), static_cast<std::uint64_t>(kDenyWriteSentinel));
  EXPECT_EQ(lockableLength(kDenyWriteSentinel - 10, 61440), 10u);
  EXPECT_EQ(lockableLength(kDenyWriteSentinel, 61440), 0u);
  EXPECT_EQ(lockableLength(100, 61440), 61440u);
  EXPECT_TRUE(denyWriteOpenRefusedFromChild(path_));
}

// An append whose lock is not had leaves the stream as it was: its
// position, its flags and the file (the end is measured, and the position
// moved, only once the lock is held).
TEST_F(LockTest, AppendThatDoesNotGetItsLockLeavesTheStreamUnchanged) {
  auto holder = holdRegion(path_, 1000, 100, LockKind::ofd);
  Stream* stream = open("a+b");
  ASSERT_EQ(streamSeek(stream, 2, SEEK_SET), 0);
  PauseCounter pauses;
  EXPECT_EQ(lockedWrite("END", 3, 1, stream), 0);
  EXPECT_EQ(pauses.count(), kRetryAttempts);
  EXPECT_EQ(streamTell(stream), 2);
  EXPECT_FALSE(streamError(stream));
  EXPECT_EQ(readFile(path_), digits(1000));
  holder.reset();
  EXPECT_EQ(lockedWrite("END", 3, 1, stream), 1);
  EXPECT_EQ(streamTell(stream), 1003);
  EXPECT_EQ(readFile(path_), digits(1000) + "END");
}

// The end is measured again once the lock is held: bytes another process
// appended between the measure and the lock are not written over, and the
// lock taken at the old end is given back.
TEST_F(LockTest, AppendMeasuresTheEndAgainOnceTheLockIsHeld) {
  Stream* stream = open("ab");
  static std::string file;
  file = path_;
  static int appended;
  appended = 0;
  spy_->afterEach([](int, int command, struct flock& lock, int) {
    // Right after our first lock at the end: another process appends.
    if (command == F_OFD_SETLK && lock.l_type == F_WRLCK && lock.l_start == 1000 &&
        appended++ == 0) {
      const int other = ::open(file.c_str(), O_WRONLY | O_APPEND);
      if (other < 0 || ::write(other, "node", 4) != 4) ADD_FAILURE() << "the other append";
      ::close(other);
    }
  });
  EXPECT_EQ(lockedWrite("ours", 4, 1, stream), 1);
  EXPECT_EQ(readFile(path_), digits(1000) + "node" + "ours");
  const std::vector<LockCall> locks = regionLocks(F_WRLCK);
  ASSERT_EQ(locks.size(), 2u);
  EXPECT_EQ(locks[0].start, 1000);
  EXPECT_EQ(locks[1].start, 1004);
  const std::vector<LockCall> unlocks = regionLocks(F_UNLCK);
  ASSERT_EQ(unlocks.size(), 2u);
  EXPECT_EQ(unlocks[0].start, 1000);
  EXPECT_EQ(unlocks[1].start, 1004);
}

}  // namespace
}  // namespace zarn::test

// Sharing modes and the retried open: which second open a first open
// admits, across processes and inside one, and how openShared retries.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "lock_spy.h"
#include "node_peer.h"
#include "stream_internal.h"
#include "syscalls_internal.h"
#include "testutil.h"
#include "zarn/shareio.h"

namespace zarn::test {
namespace {

const char* const kModes[] = {"rb", "r+b", "wb", "w+b"};
const Sharing kSharings[] = {Sharing::denyNone, Sharing::denyWrite};

bool writes(const char* mode) { return std::strcmp(mode, "rb") != 0; }
bool empties(const char* mode) { return mode[0] == 'w'; }
const char* name(Sharing sharing) {
  return sharing == Sharing::denyWrite ? "deny-write" : "deny-none";
}

// The rule, stated once: a second open is refused when it would write while
// the first denies writing, or deny writing while the first writes.
bool admitted(Sharing first, const char* firstMode, Sharing second, const char* secondMode) {
  if (writes(secondMode) && first == Sharing::denyWrite) return false;
  if (second == Sharing::denyWrite && writes(firstMode)) return false;
  return true;
}

class SharingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    detectShare();
    ASSERT_EQ(shareInstalled, 1);
    path_ = dir_.file("MCONF.DAT");
  }
  void TearDown() override { closeAllStreams(); }

  ScopedSystemCalls restore_;
  TempDir dir_;
  std::string path_;
};

// Runs every cell of {deny-none, deny-write} x {"rb", "r+b", "wb", "w+b"}
// for the first and the second open. `acrossProcesses` holds the first open
// in a child; otherwise both streams are this process's. Each cell also
// checks the file's bytes: a refused "wb" never empties it.
void checkMatrix(const std::string& path, bool acrossProcesses) {
  const std::string original = "record bytes";
  for (Sharing firstSharing : kSharings) {
    for (const char* firstMode : kModes) {
      for (Sharing secondSharing : kSharings) {
        for (const char* secondMode : kModes) {
          SCOPED_TRACE(std::string("first ") + name(firstSharing) + " " + firstMode + ", second " +
                       name(secondSharing) + " " + secondMode);
          writeFile(path, original);
          std::unique_ptr<Holder> holder;
          Stream* first = nullptr;
          if (acrossProcesses) {
            holder = std::make_unique<Holder>([&] {
              if (!openStream(path.c_str(), firstMode, firstSharing)) ::_exit(3);
            });
          } else {
            first = openStream(path.c_str(), firstMode, firstSharing);
            ASSERT_NE(first, nullptr);
          }
          int error = 0;
          Stream* second = openStream(path.c_str(), secondMode, secondSharing, &error);
          const bool expected = admitted(firstSharing, firstMode, secondSharing, secondMode);
          EXPECT_EQ(second != nullptr, expected);
          if (!expected) {
            EXPECT_EQ(error, kSharingViolation);
          }
          const bool emptied = empties(firstMode) || (expected && empties(secondMode));
          EXPECT_EQ(readFile(path), emptied ? "" : original);
          if (second) closeStream(second);
          if (first) closeStream(first);
          holder.reset();
          EXPECT_EQ(openStreamCount(), 0u);
        }
      }
    }
  }
}

TEST_F(SharingTest, MatrixAcrossProcessesFollowsTheDenyRule) { checkMatrix(path_, true); }

TEST_F(SharingTest, MatrixInsideOneProcessFollowsTheDenyRule) { checkMatrix(path_, false); }

TEST_F(SharingTest, SentinelsAreSeenByOtherToolsAndGoWithTheClose) {
  writeFile(path_, "x");
  Stream* stream = openStream(path_.c_str(), "r+b", Sharing::denyWrite);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(lockSeenFromChild(path_, kDenyWriteSentinel, 1), F_RDLCK);
  EXPECT_EQ(lockSeenFromChild(path_, kWriterSentinel, 1), F_RDLCK);
  // Nothing on the data bytes, nor between the sentinels.
  EXPECT_EQ(lockSeenFromChild(path_, 0, kDenyWriteSentinel), F_UNLCK);
  EXPECT_EQ(lockSeenFromChild(path_, kDenyWriteSentinel + 1, 0xff), F_UNLCK);
  closeStream(stream);
  EXPECT_EQ(lockSeenFromChild(path_, 0, 0), F_UNLCK);

  stream = openStream(path_.c_str(), "rb", Sharing::denyNone);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(lockSeenFromChild(path_, 0, 0), F_UNLCK);  // plain readers mark nothing
}

// Another tool that marks deny-write the same way (a read lock on the byte)
// keeps our writers out, and its writer mark keeps our deny-write out.
TEST_F(SharingTest, ForeignSentinelLocksAreHonoured) {
  writeFile(path_, "x");
  for (std::int64_t byte : {kDenyWriteSentinel, kWriterSentinel}) {
    SCOPED_TRACE(byte);
    auto other = holdRegion(path_, byte, 1, LockKind::classic, F_RDLCK);
    const bool denyWriteHeld = byte == kDenyWriteSentinel;
    Stream* writer = openStream(path_.c_str(), "r+b", Sharing::denyNone);
    EXPECT_EQ(writer == nullptr, denyWriteHeld);
    if (writer) closeStream(writer);
    Stream* denier = openStream(path_.c_str(), "rb", Sharing::denyWrite);
    EXPECT_EQ(denier == nullptr, !denyWriteHeld);
    if (denier) closeStream(denier);
  }
}

TEST_F(SharingTest, WithoutShareInstalledNoSentinelAndNoCheck) {
  writeFile(path_, "x");
  Stream* first = openStream(path_.c_str(), "r+b", Sharing::denyWrite);
  ASSERT_NE(first, nullptr);
  std::int16_t saved = shareInstalled;
  shareInstalled = 0;
  Stream* second = openStream(path_.c_str(), "r+b", Sharing::denyWrite);
  Stream* third = openStream(path_.c_str(), "rb", Sharing::denyNone);
  shareInstalled = saved;
  ASSERT_NE(second, nullptr);
  ASSERT_NE(third, nullptr);
  closeStream(first);
  // Only the first open marked anything, and it is gone with its close.
  EXPECT_EQ(lockSeenFromChild(path_, 0, 0), F_UNLCK);
}

// Injected sentinel troubles: the kernel refusing the lock request, or a
// conflicting open turning up between the create and the look.
void refuseSetLock(LockSpy& spy) { spy.refuse({.error = ENOLCK}); }
void reportConflict(LockSpy& spy) {
  spy.afterEach([](int, int command, struct flock& lock, int) {
    if (command == F_OFD_GETLK) lock.l_type = F_RDLCK;
  });
}
int failTruncate(int, off_t) {
  errno = EIO;
  return -1;
}

TEST_F(SharingTest, RefusedOpenNeverEmptiesCreatesOrLeaksAnything) {
  struct Case {
    const char* what;
    void (*locks)(LockSpy&);
    int (*ftruncate)(int, off_t);
    int error;
  };
  const Case cases[] = {
      {"lock refused", refuseSetLock, nullptr, ENOLCK},
      {"conflict found", reportConflict, nullptr, kSharingViolation},
      {"truncate failed", nullptr, failTruncate, EIO},
  };
  const std::size_t descriptors = openDescriptors().size();
  for (const Case& c : cases) {
    for (const char* mode : {"wb", "w+b"}) {
      SCOPED_TRACE(std::string(c.what) + " " + mode);
      std::optional<LockSpy> spy;
      if (c.locks) c.locks(spy.emplace());
      if (c.ftruncate) systemCalls().ftruncate = c.ftruncate;
      writeFile(path_, "keep me");
      int error = 0;
      EXPECT_EQ(openStream(path_.c_str(), mode, Sharing::denyWrite, &error), nullptr);
      EXPECT_EQ(error, c.error);
      EXPECT_EQ(readFile(path_), "keep me");
      if (c.ftruncate == nullptr) {  // a new file is never truncated
        const std::string fresh = dir_.file("NEW.DAT");
        EXPECT_EQ(openStream(fresh.c_str(), mode, Sharing::denyWrite, &error), nullptr);
        EXPECT_FALSE(fileExists(fresh));
      }
      EXPECT_EQ(openStreamCount(), 0u);
      EXPECT_EQ(openDescriptors().size(), descriptors);
      spy.reset();
      systemCalls() = defaultSystemCalls();
    }
  }
  EXPECT_EQ(lockSeenFromChild(path_, 0, 0), F_UNLCK);
}

TEST_F(SharingTest, OpenSharedOnMissingPathEndsAfterOneAttemptWithoutPause) {
  static int opens;
  opens = 0;
  // Opens of the file itself: a directory's, to look for the name in
  // another case, is no attempt.
  systemCalls().open = [](const char* path, int flags, mode_t mode) {
    if ((flags & O_DIRECTORY) == 0) ++opens;
    return defaultSystemCalls().open(path, flags, mode);
  };
  PauseCounter pauses;
  const std::string missingFile = dir_.file("NONE.DAT");
  const std::string missingDirectory = dir_.file("NODIR/NONE.DAT");
  struct Case {
    const std::string& path;
    const char* mode;
  };
  const Case cases[] = {
      {missingFile, "rb"},       {missingFile, "r+b"},     {missingDirectory, "rb"},
      {missingDirectory, "r+b"}, {missingDirectory, "wb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.mode);
    opens = 0;
    errno = 0;
    EXPECT_EQ(openShared(c.path.c_str(), c.mode, Sharing::denyNone), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_LE(opens, 2);  // one attempt: at most the open and the create
    EXPECT_FALSE(fileExists(c.path));
  }
  EXPECT_EQ(pauses.count(), 0);
}

TEST_F(SharingTest, OpenSharedRefusesBadModeAtOnce) {
  writeFile(path_, "x");
  PauseCounter pauses;
  for (const char* mode : {"", "x", "rw", "r++", "rbb", "+r", "rt", "rx", "ax", "wxb"}) {
    SCOPED_TRACE(mode);
    errno = 0;
    EXPECT_EQ(openShared(path_.c_str(), mode, Sharing::denyNone), nullptr);
    EXPECT_EQ(errno, EINVAL);
  }
  EXPECT_EQ(openShared(path_.c_str(), nullptr, Sharing::denyNone), nullptr);
  EXPECT_EQ(openShared(nullptr, "rb", Sharing::denyNone), nullptr);
  EXPECT_EQ(openShared(path_.c_str(), "rb", static_cast<Sharing>(0x10)), nullptr);
  EXPECT_EQ(pauses.count(), 0);
  EXPECT_EQ(readFile(path_), "x");
}

TEST_F(SharingTest, OpenSharedRetriesConflictSixtyTimes) {
  writeFile(path_, "x");
  Holder holder([&] {
    if (!openStream(path_.c_str(), "rb", Sharing::denyWrite)) ::_exit(3);
  });
  PauseCounter pauses;
  EXPECT_EQ(openShared(path_.c_str(), "r+b", Sharing::denyNone), nullptr);
  EXPECT_EQ(pauses.count(), kRetryAttempts);
  EXPECT_EQ(pauses.totalMilliseconds(), 60000u);
  EXPECT_EQ(openStreamCount(), 0u);
}

TEST_F(SharingTest, OpenSharedSucceedsAtFirstAttemptAfterHolderCloses) {
  writeFile(path_, "x");
  auto holder = std::make_unique<Holder>([&] {
    if (!openStream(path_.c_str(), "rb", Sharing::denyWrite)) ::_exit(3);
  });
  PauseCounter pauses([&](int n) {
    if (n == 7) holder->release();
  });
  Stream* stream = openShared(path_.c_str(), "r+b", Sharing::denyNone);
  EXPECT_NE(stream, nullptr);
  EXPECT_EQ(pauses.count(), 7);
}

TEST_F(SharingTest, OpenSharedRetriesWhatWaitingCanMend) {
  writeFile(path_, "x");
  static int opens;
  opens = 0;
  systemCalls().open = [](const char*, int, mode_t) -> int {
    ++opens;
    errno = opens < 5 ? EMFILE : opens < 20 ? ENFILE : EIO;
    return -1;
  };
  PauseCounter pauses;
  EXPECT_EQ(openShared(path_.c_str(), "rb", Sharing::denyNone), nullptr);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(opens, kRetryAttempts);
  EXPECT_EQ(pauses.count(), kRetryAttempts);
}

// What waiting cannot mend ends the open at its first try, with its own
// errno: a file this user may not open, a read-only file system, a loop of
// symbolic links, a path that cannot be one.
TEST_F(SharingTest, OpenSharedGivesUpAtOnceOnWhatWaitingCannotMend) {
  writeFile(path_, "x");
  static int opens, error;
  for (int e : {EACCES, EPERM, EROFS, ELOOP, ENOTDIR, ENAMETOOLONG}) {
    SCOPED_TRACE(std::strerror(e));
    opens = 0;
    error = e;
    systemCalls().open = [](const char*, int, mode_t) -> int {
      ++opens;
      errno = error;
      return -1;
    };
    PauseCounter pauses;
    EXPECT_EQ(openShared(path_.c_str(), "r+b", Sharing::denyNone), nullptr);
    EXPECT_EQ(errno, e);
    EXPECT_EQ(opens, 1);
    EXPECT_EQ(pauses.count(), 0);
  }
}

// What a DOSBox-X node's open leaves on byte 0x100000000 (a classic lock,
// by its sharing mode and access), and which of our opens it keeps out: a
// write lock there (deny-read or deny-all with write access) refuses our
// reading opens too, a read lock (deny-write, or deny-all on a read-only
// handle, which DOSBox-X marks alike) only our writers. A record lock that
// runs over the byte from below (DOSBox-X takes a 64 KiB length as 0: to
// the end of the file) is no sharing mode.
TEST_F(SharingTest, ADosboxXNodesSharingModeKeepsOutWhatItWouldKeepOut) {
  writeFile(path_, std::string(512, 'x'));
  struct Case {
    const char* access;
    const char* sharing;
    bool readerAdmitted, writerAdmitted;
    SharingHold hold;  // what refuses the first open refused
  };
  const Case cases[] = {
      {"rw", "deny-all", false, false, SharingHold::denyReadOrAll},
      {"rw", "deny-read", false, false, SharingHold::denyReadOrAll},
      {"w", "deny-all", false, false, SharingHold::denyReadOrAll},
      {"r", "deny-all", true, false, SharingHold::denyWrite},
      {"rw", "deny-write", true, false, SharingHold::denyWrite},
      {"r", "deny-read", true, true, SharingHold::unknown},
      {"rw", "deny-none", true, true, SharingHold::unknown},
      {"rw", "compat", true, true, SharingHold::unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.access) + " " + c.sharing);
    NodePeer node(ZARN_EMULATOR_PEER_EXE, "dosbox-x");
    ASSERT_GT(node.open(path_, c.access, c.sharing), 0);
    int error = 0;
    Stream* reader = openStream(path_.c_str(), "rb", Sharing::denyNone, &error);
    EXPECT_EQ(reader != nullptr, c.readerAdmitted);
    if (reader) {
      closeStream(reader);
    } else {
      EXPECT_EQ(error, kSharingViolation);
      EXPECT_EQ(detail::lastSharingConflict().hold, c.hold);
      EXPECT_EQ(detail::lastSharingConflict().pid, node.pid());
    }
    Stream* writer = openStream(path_.c_str(), "r+b", Sharing::denyNone, &error);
    EXPECT_EQ(writer != nullptr, c.writerAdmitted);
    if (writer) {
      closeStream(writer);
    } else {
      EXPECT_EQ(error, kSharingViolation);
      if (c.readerAdmitted) {
        EXPECT_EQ(detail::lastSharingConflict().hold, c.hold);
      }
      EXPECT_EQ(detail::lastSharingConflict().pid, node.pid());
    }
  }
  NodePeer node(ZARN_EMULATOR_PEER_EXE, "dosbox-x");
  const int handle = node.open(path_, "rw", "deny-none");
  ASSERT_EQ(node.call("lock " + std::to_string(handle) + " 0 65536"), "ok");
  ASSERT_EQ(lockSeenFromChild(path_, kDenyWriteSentinel, 1), F_WRLCK);  // to the end of the file
  Stream* reader = openStream(path_.c_str(), "rb", Sharing::denyNone);
  EXPECT_NE(reader, nullptr);
  if (reader) closeStream(reader);
}

// A node's deny-all is waited for within the open's bounded minute, each
// try telling the observer who holds the file how, and the open goes ahead
// once the node has closed; one that stays ends the open after the minute.
TEST_F(SharingTest, OpenSharedWaitsForADosboxXNodesDenyAllAndNamesIt) {
  writeFile(path_, std::string(512, 'x'));
  static std::vector<WaitEvent> heard;
  heard.clear();
  WaitObserver saved = setWaitObserver([](const WaitEvent& event) { heard.push_back(event); });
  {
    NodePeer node(ZARN_EMULATOR_PEER_EXE, "dosbox-x");
    const int handle = node.open(path_, "rw", "deny-all");
    PauseCounter pauses([&](int n) {
      if (n == 2) node.call("close " + std::to_string(handle));
    });
    Stream* stream = openShared(path_.c_str(), "rb", Sharing::denyNone);
    EXPECT_NE(stream, nullptr);
    if (stream) closeStream(stream);
    EXPECT_EQ(pauses.count(), 2);
    ASSERT_EQ(heard.size(), 3u);
    for (int k : {0, 1}) {
      EXPECT_EQ(heard[k].kind, WaitKind::open);
      EXPECT_EQ(heard[k].error, kSharingViolation);
      EXPECT_EQ(heard[k].sharingHold, SharingHold::denyReadOrAll);
      EXPECT_EQ(heard[k].conflictPid, node.pid());
    }
    EXPECT_EQ(heard[2].kind, WaitKind::finished);
  }
  {
    NodePeer node(ZARN_EMULATOR_PEER_EXE, "dosbox-x");
    node.open(path_, "rw", "deny-all");
    PauseCounter pauses;
    EXPECT_EQ(openShared(path_.c_str(), "rb", Sharing::denyNone), nullptr);
    EXPECT_EQ(errno, kSharingViolation);
    EXPECT_EQ(pauses.count(), kRetryAttempts);
  }
  setWaitObserver(saved);
}

}  // namespace
}  // namespace zarn::test

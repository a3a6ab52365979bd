// dosemu2's sharing directories: whether a dosemu2 node has a file open,
// told from a real second process that does on the host what dosemu2 does
// (zarn-emulator-peer dosemu2) in a lock directory of the test's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dosemu_internal.h"
#include "node_peer.h"
#include "stream_internal.h"
#include "testutil.h"
#include "zarn/shareio.h"

namespace zarn::test {
namespace {

const char* presenceName(DosemuPresence presence) {
  switch (presence) {
    case DosemuPresence::none:
      return "none";
    case DosemuPresence::open:
      return "open";
    case DosemuPresence::unseen:
      return "unseen";
  }
  return "?";
}

// Sets ZARN_DOSEMU_LOCKS (or unsets it with null) for its lifetime.
class ScopedLockSetting {
 public:
  explicit ScopedLockSetting(const char* value) {
    if (const char* was = std::getenv("ZARN_DOSEMU_LOCKS"))
      saved_ = std::make_unique<std::string>(was);
    if (value) {
      ::setenv("ZARN_DOSEMU_LOCKS", value, 1);
    } else {
      ::unsetenv("ZARN_DOSEMU_LOCKS");
    }
  }
  ~ScopedLockSetting() {
    if (saved_) {
      ::setenv("ZARN_DOSEMU_LOCKS", saved_->c_str(), 1);
    } else {
      ::unsetenv("ZARN_DOSEMU_LOCKS");
    }
  }

 private:
  std::unique_ptr<std::string> saved_;
};

class DosemuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    detectShare();
    ASSERT_EQ(shareInstalled, 1);
    data_ = dir_.file("USERS.DAT");
    other_ = dir_.file("USERS.SUP");
    locks_ = dir_.file("dosemu2_locks");
    writeFile(data_, std::string(1024, 'u'));
    writeFile(other_, std::string(1024, 's'));
  }
  void TearDown() override { closeAllStreams(); }

  std::unique_ptr<NodePeer> node() {
    return std::make_unique<NodePeer>(ZARN_EMULATOR_PEER_EXE, "dosemu2", locks_);
  }

  TempDir dir_;
  std::string data_, other_, locks_;
};

// Set, the lock directory is the one named, where it exists, whoever owns
// it; set but empty, none.
TEST_F(DosemuTest, LockDirectoryIsTheSettingWhereItExists) {
  ASSERT_EQ(::mkdir(locks_.c_str(), 0755), 0);
  const std::vector<std::string> none;
  {
    ScopedLockSetting set(locks_.c_str());
    EXPECT_EQ(dosemuLockDirectories(47123), std::vector<std::string>{locks_});
  }
  {
    ScopedLockSetting set((locks_ + "/missing").c_str());
    EXPECT_EQ(dosemuLockDirectories(47123), none);
  }
  ScopedLockSetting off("");
  EXPECT_EQ(dosemuLockDirectories(47123), none);
  EXPECT_EQ(dosemuLockName("/srv/bbs/USERS.DAT"), "\\srv\\bbs\\USERS.DAT");
}

// What a node's state and the setting make of the question, case by case.
TEST_F(DosemuTest, ANodesOpenIsSeenFromItsSharingDirectories) {
  struct Case {
    const char* name;
    // Sets the node up; returns the path to ask about.
    std::function<std::string(NodePeer&)> arrange;
    const char* setting;  // ZARN_DOSEMU_LOCKS; null: the test's lock directory
    DosemuPresence expected;
  };
  const std::string link = dir_.file("users-link");
  ASSERT_EQ(::symlink(data_.c_str(), link.c_str()), 0);
  const Case cases[] = {
      {"opened for reading",
       [&](NodePeer& n) {
         n.open(data_, "r", "deny-none");
         return data_;
       },
       nullptr, DosemuPresence::open},
      {"opened deny-all for writing",
       [&](NodePeer& n) {
         n.open(data_, "rw", "deny-all");
         return data_;
       },
       nullptr, DosemuPresence::open},
      {"compat mode",
       [&](NodePeer& n) {
         n.open(data_, "rw", "compat");
         return data_;
       },
       nullptr, DosemuPresence::open},
      {"asked through a symbolic link",
       [&](NodePeer& n) {
         n.open(data_, "r", "deny-none");
         return link;
       },
       nullptr, DosemuPresence::open},
      {"another file open",
       [&](NodePeer& n) {
         n.open(other_, "r", "deny-none");
         return data_;
       },
       nullptr, DosemuPresence::none},
      {"opened and closed",
       [&](NodePeer& n) {
         const int handle = n.open(data_, "r", "deny-none");
         n.call("close " + std::to_string(handle));
         return data_;
       },
       nullptr, DosemuPresence::none},
      {"dosemu2 off by the setting",
       [&](NodePeer& n) {
         n.open(data_, "r", "deny-none");
         return data_;
       },
       "", DosemuPresence::none},
      {"no lock directory where the setting points",
       [&](NodePeer& n) {
         n.open(data_, "r", "deny-none");
         return data_;
       },
       "/nonexistent/locks", DosemuPresence::none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = node();
    const std::string asked = c.arrange(*peer);
    // A stream of the file, opened where it does not take part (a node's
    // deny-all would refuse it), asks by its descriptor.
    Stream* stream = nullptr;
    {
      ScopedLockSetting off("");
      stream = openStream(asked.c_str(), "rb", Sharing::denyNone);
    }
    ASSERT_NE(stream, nullptr);
    ScopedLockSetting setting(c.setting ? c.setting : locks_.c_str());
    EXPECT_STREQ(presenceName(dosemuNodeHasOpen(asked)), presenceName(c.expected));
    EXPECT_STREQ(presenceName(dosemuNodeHasOpen(stream)), presenceName(c.expected));
    closeStream(stream);
  }
}

// Our own reading open enters the file's "open" directory as dosemu2's
// readers do, and holds it: that is no node. A node beside it still is,
// one killed beside it (its lock file left, held by nobody) is not, and
// once the node has closed the file only ours is left.
TEST_F(DosemuTest, OurOwnReadingOpenIsNoNodesOpen) {
  ScopedLockSetting setting(locks_.c_str());
  ASSERT_EQ(::mkdir(locks_.c_str(), 0755), 0);  // as a node's emulator made it
  Stream* ours = openStream(data_.c_str(), "rb", Sharing::denyNone);
  ASSERT_NE(ours, nullptr);
  ASSERT_FALSE(entriesOf(locks_ + "/dosemu2_sh").empty()) << "the open took no part";
  EXPECT_STREQ(presenceName(dosemuNodeHasOpen(ours)), "none");
  EXPECT_STREQ(presenceName(dosemuNodeHasOpen(data_)), "none");
  {
    auto peer = node();
    const int handle = peer->open(data_, "r", "deny-none");
    ASSERT_GT(handle, 0);
    EXPECT_STREQ(presenceName(dosemuNodeHasOpen(ours)), "open");
    peer->call("close " + std::to_string(handle));
    EXPECT_STREQ(presenceName(dosemuNodeHasOpen(ours)), "none");
  }
  auto killed = node();
  ASSERT_GT(killed->open(data_, "r", "deny-none"), 0);
  EXPECT_STREQ(presenceName(dosemuNodeHasOpen(ours)), "open");
  killed->kill();
  EXPECT_STREQ(presenceName(dosemuNodeHasOpen(ours)), "none");
  closeStream(ours);
  EXPECT_STREQ(presenceName(dosemuNodeHasOpen(data_)), "none");
}

// A node killed while it has the file open leaves its lock file behind;
// no process holds its directory any more, so the file is not open.
TEST_F(DosemuTest, AKilledNodeLeavesNoOpenBehind) {
  ScopedLockSetting setting(locks_.c_str());
  auto peer = node();
  peer->open(data_, "r", "deny-none");
  ASSERT_EQ(dosemuNodeHasOpen(data_), DosemuPresence::open);
  peer->kill();
  EXPECT_FALSE(entriesOf(locks_ + "/dosemu2_sh").empty());  // what it left
  EXPECT_EQ(dosemuNodeHasOpen(data_), DosemuPresence::none);
  // Looking creates nothing and takes nothing away.
  EXPECT_FALSE(entriesOf(locks_ + "/dosemu2_sh").empty());
}

// A lock directory the process may not look into: it cannot tell, and
// says so rather than "none".
TEST_F(DosemuTest, ALockDirectoryItMayNotReadIsUnseen) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root: the nodes' lock directory must be another user's";
  ScopedLockSetting setting(locks_.c_str());
  auto peer = node();
  peer->open(data_, "r", "deny-none");
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  const unsigned nobody = unusedId();
  const int status = runInChild([&] {
    if (!dropPrivileges(nobody, nobody)) ::_exit(3);
    ::_exit(dosemuNodeHasOpen(data_) == DosemuPresence::unseen ? 0 : 1);
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Our reading open beside a node's open, by the node's access and
// sharing mode, with dosemu2's rules: refused (and by what) or admitted.
TEST_F(DosemuTest, ANodesSharingModeKeepsOutOurReadingOpenByDosemusRules) {
  ScopedLockSetting setting(locks_.c_str());
  struct Case {
    const char* access;
    const char* sharing;
    Sharing ours;
    SharingHold refusedBy;  // unknown: admitted
  };
  const Case cases[] = {
      {"rw", "deny-all", Sharing::denyNone, SharingHold::denyAll},
      {"r", "deny-all", Sharing::denyNone, SharingHold::denyAll},
      {"r", "deny-read", Sharing::denyNone, SharingHold::denyRead},
      {"rw", "compat", Sharing::denyNone, SharingHold::compatibility},
      // Its exception: a read-only open beside compat-mode readers alone.
      {"r", "compat", Sharing::denyNone, SharingHold::unknown},
      {"rw", "deny-write", Sharing::denyNone, SharingHold::unknown},
      {"rw", "deny-none", Sharing::denyNone, SharingHold::unknown},
      {"rw", "deny-none", Sharing::denyWrite, SharingHold::writer},
      {"r", "deny-none", Sharing::denyWrite, SharingHold::unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.access) + " " + c.sharing +
                 (c.ours == Sharing::denyWrite ? ", ours deny-write" : ""));
    auto peer = node();
    ASSERT_GT(peer->open(data_, c.access, c.sharing), 0);
    int error = 0;
    Stream* stream = openStream(data_.c_str(), "rb", c.ours, &error);
    EXPECT_EQ(stream == nullptr, c.refusedBy != SharingHold::unknown);
    if (stream) {
      closeStream(stream);
      continue;
    }
    EXPECT_EQ(error, kSharingViolation);
    EXPECT_EQ(detail::lastSharingConflict().hold, c.refusedBy);
    EXPECT_EQ(detail::lastSharingConflict().pid, peer->pid());
  }
}

// While we read the file, a node's open is refused as under DOS: its
// deny-read and deny-all (we are a reader), and its compat-mode writer
// (we are in a sharing mode); its other opens go ahead. Once we close,
// nothing of ours is left in the lock directory.
TEST_F(DosemuTest, OurReadingOpenKeepsOutANodesDenyReadAndLeavesNothing) {
  ScopedLockSetting setting(locks_.c_str());
  auto peer = node();
  Stream* stream = openStream(data_.c_str(), "rb", Sharing::denyNone);
  ASSERT_NE(stream, nullptr);
  struct Case {
    const char* access;
    const char* sharing;
    bool admitted;
  };
  const Case cases[] = {
      {"rw", "deny-all", false},  {"r", "deny-all", false},  {"r", "deny-read", false},
      {"rw", "deny-read", false}, {"rw", "compat", false},   {"r", "compat", true},
      {"rw", "deny-write", true}, {"rw", "deny-none", true}, {"r", "deny-none", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.access) + " " + c.sharing);
    const int handle = peer->open(data_, c.access, c.sharing);
    EXPECT_EQ(handle > 0, c.admitted);
    if (handle > 0) {
      peer->call("close " + std::to_string(handle));
    } else {
      EXPECT_EQ(handle, -0x20);  // a sharing violation
    }
  }
  closeStream(stream);
  EXPECT_GT(peer->open(data_, "rw", "deny-all"), 0);
  peer.reset();
  // Nothing left: dosemu2_sh goes with its last entry; the lock directory
  // itself is dosemu2's, and stays.
  EXPECT_TRUE(entriesOf(locks_).empty()) << "left: " << ::testing::PrintToString(entriesOf(locks_));
}

// Ended by SIGKILL while it reads, a process leaves its lock files, which
// hold nothing any more: a node's deny-all goes ahead, and dosemu2's own
// clean-up as it enters those states removes them.
TEST_F(DosemuTest, AReaderKilledMidReadIsCleanedUpByTheNodes) {
  ScopedLockSetting setting(locks_.c_str());
  auto peer = node();  // makes the lock directory
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  std::fflush(nullptr);
  const pid_t reader = ::fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    ::close(ready[0]);
    const char opened = openStream(data_.c_str(), "rb", Sharing::denyNone) ? 'y' : 'n';
    if (::write(ready[1], &opened, 1) != 1) ::_exit(3);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char opened = 0;
  ASSERT_EQ(::read(ready[0], &opened, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(opened, 'y');
  ASSERT_EQ(peer->open(data_, "rw", "deny-all"), -0x20);
  ::kill(reader, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(reader, &status, 0), reader);
  const int handle = peer->open(data_, "rw", "deny-all");
  ASSERT_GT(handle, 0);
  peer->call("close " + std::to_string(handle));
  peer.reset();
  EXPECT_TRUE(entriesOf(locks_).empty()) << "left: " << ::testing::PrintToString(entriesOf(locks_));
}

// A node's open that is checking and claiming right now (dosemu2's
// exclusion lock of the file held): ours is a sharing violation for this
// try, after a few short tries that go through the pause seam, so
// openShared tries again.
TEST_F(DosemuTest, ANodesOpenInProgressMakesOursTryAgain) {
  ScopedLockSetting setting(locks_.c_str());
  auto peer = node();  // makes the lock directory
  const std::string exclusion = locks_ + "/dosemu2_ex/" + dosemuLockName(realPath(data_));
  Holder busy([&] {
    ::mkdir((locks_ + "/dosemu2_ex").c_str(), 0775);
    ::mkdir(exclusion.c_str(), 0770);
    // As dosemu2 holds it: never empty, its holder's file in it.
    writeFile(exclusion + "/LCK.." + std::to_string(::getpid()) + "_held", "");
    const int fd = ::open(exclusion.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(3);
  });
  PauseCounter pauses;
  int error = 0;
  EXPECT_EQ(openStream(data_.c_str(), "rb", Sharing::denyNone, &error), nullptr);
  EXPECT_EQ(error, kSharingViolation);
  EXPECT_GT(pauses.count(), 0);
  EXPECT_LT(pauses.totalMilliseconds(), 100u);
}

// Where the lock directory is another user's, zarn does not enter it (what
// it made there could keep the nodes out of their own states): it still
// keeps out of a node's deny-all it can see, makes nothing, and says once
// that the nodes' deny-read and deny-all are not refused.
TEST_F(DosemuTest, AnotherUsersLockDirectoryIsLookedAtAndNotEntered) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the lock directory must be another user's";
  ScopedLockSetting setting(locks_.c_str());
  auto peer = node();
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(data_.c_str(), 0644), 0);
  const unsigned nobody = unusedId();
  // The state directories are 0770, dosemu2's: let the reader be of their group.
  const int denied = runInChild([&] {
    if (!dropPrivileges(nobody, nobody, {0})) ::_exit(3);
    int error = 0;
    const bool opened = openStream(data_.c_str(), "rb", Sharing::denyNone, &error) != nullptr;
    if (!opened) std::fprintf(stderr, "open: %s\n", std::strerror(error));
    ::_exit(opened ? 0 : 1);
  });
  ASSERT_TRUE(WIFEXITED(denied));
  EXPECT_EQ(WEXITSTATUS(denied), 0);  // nothing open: admitted
  const int handle = peer->open(data_, "rw", "deny-all");
  ASSERT_GT(handle, 0);
  std::string notice;
  const int refused = runInChildCapturingStdout(
      [&] {
        if (!dropPrivileges(nobody, nobody, {0})) ::_exit(3);
        int error = 0;
        Stream* stream = openStream(data_.c_str(), "rb", Sharing::denyNone, &error);
        for (const std::string& line : sharingNotices()) std::printf("%s\n", line.c_str());
        std::fflush(stdout);
        ::_exit(stream == nullptr && error == kSharingViolation ? 0 : 1);
      },
      &notice);
  EXPECT_EQ(refused, 0);
  EXPECT_NE(notice.find("dosemu2's sharing directories in " + locks_ +
                        " are not entered (they belong to uid 0, this process runs as uid " +
                        std::to_string(nobody) + ")"),
            std::string::npos)
      << notice;
  peer->call("close " + std::to_string(handle));
}

// Unset, the lock directory is /tmp/dosemu2_<owner of the file>, and only
// when it belongs to that user: a directory of that name made by another
// user is no dosemu2's of these nodes, and is not looked into.
TEST_F(DosemuTest, TheDefaultLockDirectoryIsTheFileOwnersOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the board's file must be another user's";
  ScopedLockSetting unset(nullptr);
  const unsigned nodes = unusedId(48000);
  const std::string locks = "/tmp/dosemu2_" + std::to_string(nodes);
  ASSERT_FALSE(fileExists(locks)) << locks << " is there already";
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chown(data_.c_str(), nodes, nodes), 0);
  ASSERT_EQ(::chmod(data_.c_str(), 0666), 0);
  struct Removed {
    std::string path;
    ~Removed() { std::filesystem::remove_all(path); }
  } removed{locks};
  for (const bool ownersOwn : {true, false}) {
    SCOPED_TRACE(ownersOwn ? "the nodes' user's directory" : "a directory of root's");
    // Root's made open to all, so that the node can work in it.
    ASSERT_EQ(::mkdir(locks.c_str(), 0755), 0);
    if (ownersOwn) {
      ASSERT_EQ(::chown(locks.c_str(), nodes, nodes), 0);
    } else {
      ASSERT_EQ(::chmod(locks.c_str(), 0777), 0);
    }
    {
      NodePeer peer(ZARN_EMULATOR_PEER_EXE, "dosemu2", locks,
                    [&] { return dropPrivileges(nodes, nodes); });
      ASSERT_GT(peer.open(data_, "rw", "deny-all"), 0);
      int error = 0;
      Stream* stream = openStream(data_.c_str(), "rb", Sharing::denyNone, &error);
      EXPECT_EQ(stream == nullptr, ownersOwn);
      if (stream) closeStream(stream);
      EXPECT_EQ(dosemuNodeHasOpen(data_), ownersOwn ? DosemuPresence::open : DosemuPresence::none);
    }
    std::filesystem::remove_all(locks);
  }
  const std::vector<std::string> notices = sharingNotices();
  EXPECT_NE(std::find_if(notices.begin(), notices.end(),
                         [&](const std::string& line) {
                           return line.starts_with(locks + " belongs to uid 0, not to uid " +
                                                   std::to_string(nodes));
                         }),
            notices.end());
}

// Removes a directory of /tmp that a test made, with all in it.
struct RemovedAtEnd {
  std::string path;
  ~RemovedAtEnd() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

// The setuid user's uid, as dosemu2's install makes the emulator setuid to
// it, in a users file of the test's own (in place of /etc/passwd) for the
// test's lifetime.
class ScopedSetuidUser {
 public:
  ScopedSetuidUser(const TempDir& dir, const std::string& lines) {
    const std::string path = dir.file("passwd");
    writeFile(path, lines);
    detail::setDosemuUserFile(path);
  }
  explicit ScopedSetuidUser(const TempDir& dir, unsigned suid)
      : ScopedSetuidUser(dir, "root:x:0:0:root:/root:/bin/bash\ndosemu2:x:" + std::to_string(suid) +
                                  ":" + std::to_string(suid) + "::/nonexistent:/sbin/nologin\n") {}
  ~ScopedSetuidUser() { detail::setDosemuUserFile("/etc/passwd"); }
};

// In /tmp anyone may make a name: a lock directory there counts only where
// it belongs to the users dosemu2 would have made it as. dosemu2 makes
// /tmp/dosemu2_<uid> and, installed setuid to its user (dosemu2 in the
// users file), /tmp/dosemu2_<uid>_<suid> as the node's user, and the setuid
// install's dosemu2_sh as the setuid user. The uid in the name is the board
// file's owner. Each case is made after the last one's look.
TEST_F(DosemuTest, ALockDirectoryInTmpCountsOnlyWhenMadeByItsUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the directories must be other users'";
  ScopedLockSetting unset(nullptr);
  const unsigned nodes = unusedId(48100 + static_cast<unsigned>(::getpid() % 400));
  const unsigned suid = unusedId(nodes + 1);
  const unsigned stranger = unusedId(suid + 1);
  const ScopedSetuidUser setuidUser(dir_, suid);
  struct Case {
    const char* name;
    long inName;  // the suid in the directory's name; -1: none
    unsigned owner;
    long shareOwner;  // dosemu2_sh's; -1: none made yet
    bool taken;
    bool noticed;  // named in a line as refused
  };
  const long setuid = static_cast<long>(suid);
  const Case cases[] = {
      {"the nodes' user's", -1, nodes, -1, true, false},
      {"another user's", -1, stranger, -1, false, true},
      {"a setuid install's", setuid, nodes, setuid, true, false},
      {"a setuid install's before any state", setuid, nodes, -1, true, false},
      {"a setuid install's, dosemu2_sh the nodes' user's", setuid, nodes, nodes, true, false},
      {"made by the setuid user itself", setuid, suid, setuid, false, true},
      {"a setuid install's, dosemu2_sh a third user's", setuid, nodes, stranger, false, true},
      {"named for another setuid user", stranger, nodes, stranger, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/tmp/dosemu2_" + std::to_string(nodes) +
                             (c.inName >= 0 ? "_" + std::to_string(c.inName) : std::string());
    ASSERT_FALSE(fileExists(path)) << path << " is there already";
    RemovedAtEnd removed{path};
    EXPECT_TRUE(dosemuLockDirectories(nodes).empty());
    ASSERT_EQ(::mkdir(path.c_str(), 0770), 0);
    ASSERT_EQ(::chown(path.c_str(), c.owner, c.owner), 0);
    if (c.shareOwner >= 0) {
      const std::string share = path + "/dosemu2_sh";
      ASSERT_EQ(::mkdir(share.c_str(), 0755), 0);
      ASSERT_EQ(::chown(share.c_str(), static_cast<uid_t>(c.shareOwner), 0), 0);
    }
    const std::vector<std::string> found = dosemuLockDirectories(nodes);
    EXPECT_EQ(found, c.taken ? std::vector<std::string>{path} : std::vector<std::string>{});
    const std::vector<std::string> notices = sharingNotices();
    EXPECT_EQ(std::find_if(notices.begin(), notices.end(),
                           [&](const std::string& line) {
                             return line.starts_with(path) &&
                                    line.find("not taken as the lock directory") !=
                                        std::string::npos;
                           }) != notices.end(),
              c.noticed);
  }
}

// The setuid user is the users file's line of the name dosemu2, its third
// field the uid; any other line, a name that only begins so, a uid that is
// no number, root's uid or no such line name no setuid install.
TEST_F(DosemuTest, TheSetuidUserIsDosemu2sLineOfTheUsersFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the directory must be another user's";
  ScopedLockSetting unset(nullptr);
  const unsigned nodes = unusedId(48300 + static_cast<unsigned>(::getpid() % 100));
  const unsigned suid = unusedId(nodes + 1);
  const std::string id = std::to_string(suid);
  const std::string path = "/tmp/dosemu2_" + std::to_string(nodes) + "_" + id;
  ASSERT_FALSE(fileExists(path)) << path << " is there already";
  RemovedAtEnd removed{path};
  ASSERT_EQ(::mkdir(path.c_str(), 0770), 0);
  ASSERT_EQ(::chown(path.c_str(), nodes, nodes), 0);
  const std::string filler(5000, 'x');  // a line longer than one read
  const struct {
    const char* name;
    std::string lines;
    bool found;
  } cases[] = {
      {"its line among others",
       "root:x:0:0::/root:/bin/sh\ndosemu2:x:" + id + ":995::/:/x\nz:x:1:1::/:/x\n", true},
      {"its line last, without a line end", "root:x:0:0::/root:/bin/sh\ndosemu2:x:" + id + ":995",
       true},
      {"after a line longer than one read", "a:" + filler + "\ndosemu2:x:" + id + ":1::/:/x\n",
       true},
      {"no such line", "root:x:0:0::/root:/bin/sh\n", false},
      {"a name that begins with it", "dosemu2x:x:" + id + ":1::/:/x\n", false},
      {"a uid that is no number", "dosemu2:x:" + id + "a:1::/:/x\n", false},
      {"root's uid", "dosemu2:x:0:0::/:/x\n", false},
      {"no uid", "dosemu2:x\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedSetuidUser setuidUser(dir_, c.lines);
    EXPECT_EQ(dosemuLockDirectories(nodes),
              c.found ? std::vector<std::string>{path} : std::vector<std::string>{});
  }
}

// A dosemu2 installed setuid by its own make install (where a dosemu2
// system user exists) runs its nodes as that user: its lock directory is
// /tmp/dosemu2_<uid>_<suid>, made by the node's user and open to the
// setuid user (here through its group, as the emulator's ACL does), and
// the sharing directories in it are the setuid user's, 0770 of its group.
// Found with ZARN_DOSEMU_LOCKS naming it and without, the same for each
// user a reader may run as: whether it sees a node's open and is kept out
// by its deny-all, whether a node's deny-all is refused beside it (only
// the setuid user enters the states), and that the node's user, who may
// make directories there, never does (the emulator could not enter them,
// and the node's open would fail). Where a node's states cannot be seen,
// one line names the directory that refused the reader, and its mode.
TEST_F(DosemuTest, ASetuidInstallsLockDirectoryIsFoundAndEnteredOnlyByTheSetuidUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the nodes and the emulator are other users";
  const unsigned nodes = unusedId(48500 + static_cast<unsigned>(::getpid() % 400));
  const unsigned suid = unusedId(nodes + 1);
  const unsigned other = unusedId(suid + 1);
  const std::string locks = "/tmp/dosemu2_" + std::to_string(nodes) + "_" + std::to_string(suid);
  ASSERT_FALSE(fileExists(locks)) << locks << " is there already";
  RemovedAtEnd removed{locks};
  const ScopedSetuidUser setuidUser(dir_, suid);
  ASSERT_EQ(::mkdir(locks.c_str(), 0770), 0);
  ASSERT_EQ(::chown(locks.c_str(), nodes, suid), 0);
  ASSERT_EQ(::chmod(locks.c_str(), 0770), 0);
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chown(data_.c_str(), nodes, nodes), 0);
  ASSERT_EQ(::chmod(data_.c_str(), 0666), 0);
  const std::string name = dosemuLockName(realPath(data_));
  const std::string states = locks + "/dosemu2_sh/" + name;

  struct User {
    const char* name;
    unsigned uid;
    std::vector<unsigned> groups;
  };
  const User users[] = {
      {"the nodes' user", nodes, {}},
      {"the nodes' user in the setuid group", nodes, {suid}},
      {"the setuid user", suid, {}},
      {"another user", other, {}},
  };
  // What each user's look and reading open give: the presence, whether
  // the open is admitted, what a node's deny-all meanwhile answers, and
  // the directory the line of unseen states names (empty: no such line).
  struct Outcome {
    const char* presence;
    const char* ours;
    const char* nodesDenyAll;
    std::string unseenAt;
  };
  const std::string refusedByItsGroup =
      " is mode 0770 of uid " + std::to_string(suid) + " and gid " + std::to_string(suid) +
      ", this process runs as uid " + std::to_string(nodes) + " outside that group";
  const std::string refusedByTheLocks =
      locks + " is mode 0770 of uid " + std::to_string(nodes) + " and gid " + std::to_string(suid) +
      ", this process runs as uid " + std::to_string(other) + " outside that group";
  const Outcome besideADenyAll[] = {
      {"unseen", "admitted", "-", states},
      {"open", "refused", "-", ""},
      {"open", "refused", "-", ""},
      {"unseen", "admitted", "-", refusedByTheLocks},
  };
  const Outcome nothingOpen[] = {
      {"none", "admitted", "goes ahead", ""},
      {"none", "admitted", "goes ahead", ""},
      {"none", "admitted", "error 20", ""},
      {"unseen", "admitted", "goes ahead", refusedByTheLocks},
  };

  NodePeer peer(ZARN_EMULATOR_PEER_EXE, "dosemu2", locks,
                [&] { return dropPrivileges(suid, suid); });
  auto look = [&](const User& user, bool tryTheNode) {
    std::string out;
    const int status = runInChildCapturingStdout(
        [&] {
          if (!dropPrivileges(user.uid, user.uid, user.groups)) ::_exit(3);
          detail::resetDosemuLayoutCheck();
          std::printf("%s", presenceName(dosemuNodeHasOpen(data_)));
          int error = 0;
          Stream* stream = openStream(data_.c_str(), "rb", Sharing::denyNone, &error);
          std::printf(" %s", stream                       ? "admitted"
                             : error == kSharingViolation ? "refused"
                                                          : std::strerror(error));
          std::string answer = "-";
          if (stream && tryTheNode) {
            answer = peer.call("open " + data_ + " rw deny-all");
            if (answer.rfind("ok ", 0) == 0) {
              peer.call("close " + answer.substr(3));
              answer = "goes ahead";
            }
          }
          std::printf("|%s\n", answer.c_str());
          if (stream) closeStream(stream);
          for (const std::string& line : sharingNotices()) std::printf("%s\n", line.c_str());
          std::fflush(stdout);
          ::_exit(0);
        },
        &out);
    EXPECT_EQ(status, 0) << "3: the child could not drop its privileges";
    return out;
  };
  auto check = [&](const std::string& out, const Outcome& expected) {
    const std::size_t end = out.find('\n');
    EXPECT_EQ(out.substr(0, end),
              std::string(expected.presence) + " " + expected.ours + "|" + expected.nodesDenyAll)
        << out;
    std::size_t unseen = 0;
    for (std::size_t at = out.find("cannot be read"); at != std::string::npos;
         at = out.find("cannot be read", at + 1))
      ++unseen;
    if (expected.unseenAt.empty()) {
      EXPECT_EQ(unseen, 0u) << out;
    } else {
      EXPECT_EQ(unseen, 1u) << out;  // once, for all the states and files
      EXPECT_NE(out.find("dosemu2's sharing directories in " + locks +
                         " cannot be read (Permission denied: " + expected.unseenAt),
                std::string::npos)
          << out;
    }
  };

  for (const char* setting : {static_cast<const char*>(nullptr), locks.c_str()}) {
    SCOPED_TRACE(setting ? "ZARN_DOSEMU_LOCKS naming it" : "found in /tmp");
    ScopedLockSetting lockSetting(setting);
    const int handle = peer.open(data_, "rw", "deny-all");
    ASSERT_GT(handle, 0);
    for (std::size_t i = 0; i < std::size(users); ++i) {
      SCOPED_TRACE(std::string(users[i].name) + ", beside a node's deny-all");
      const std::string out = look(users[i], false);
      check(out, besideADenyAll[i]);
      if (i == 0) {
        // The node's user is told what refused it: a state's directory.
        EXPECT_NE(out.find(refusedByItsGroup), std::string::npos) << out;
      }
    }
    peer.call("close " + std::to_string(handle));
    ASSERT_TRUE(entriesOf(locks).empty()) << ::testing::PrintToString(entriesOf(locks));
    for (std::size_t i = 0; i < std::size(users); ++i) {
      SCOPED_TRACE(std::string(users[i].name) + ", no node with the file open");
      check(look(users[i], true), nothingOpen[i]);
      EXPECT_TRUE(entriesOf(locks).empty()) << ::testing::PrintToString(entriesOf(locks));
    }
  }
}

}  // namespace
}  // namespace zarn::test

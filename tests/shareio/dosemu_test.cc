// dosemu2's sharing directories: whether a dosemu2 node has a file open,
// told from a real second process that does on the host what dosemu2 does
// (zarn-emulator-peer dosemu2) in a lock directory of the test's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "dosemu_internal.h"
#include "node_peer.h"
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

TEST_F(DosemuTest, LockDirectoryIsTheSettingOrTheOwnersOwn) {
  {
    ScopedLockSetting unset(nullptr);
    EXPECT_EQ(dosemuLockDirectory(1000), "/tmp/dosemu2_1000");
  }
  ScopedLockSetting set("/srv/locks");
  EXPECT_EQ(dosemuLockDirectory(1000), "/srv/locks");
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

}  // namespace
}  // namespace zarn::test

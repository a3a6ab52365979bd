// The run needs no more of the board than read access: the built program
// as a user who may only read the board, on read-only and overlay mounts,
// beside nodes that hold the board's files in deny-write or lock records,
// and against report names that are the board's own files. Every case
// compares the board's files (bytes, permissions, owner, times) before and
// after: a reporting run changes nothing in the board.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "board.h"
#include "expected_report.h"
#include "run_zarn.h"
#include "syscalls_internal.h"
#include "testutil.h"
#include "zarn/shareio.h"

namespace zarn::test {
namespace {

namespace fs = std::filesystem;

BoardLayout smallBoard() {
  BoardLayout layout;
  layout.names = {"Main Board", "Pascal Forum", "Modems"};
  layout.networks = {"Cobalt Relay", "", "ZetNet"};
  layout.users = 5;
  return layout;
}

constexpr const char* kTitle = "Read-only Board";

// A board under ROOT (ROOT/BBS, ROOT/NODE) and ROOT/OUT, where the report
// goes: the configuration ROOT/OUT/ZARN.CFG names ROOT/OUT/QUEUE.LST.
struct ReadOnlyBoard {
  TempDir dir;
  std::string root = dir.path();
  Board board{root};
  std::string node = board.putLayout(smallBoard());
  std::string out = root + "/OUT";
  std::string config = out + "/ZARN.CFG";
  std::string report = out + "/QUEUE.LST";

  ReadOnlyBoard() {
    ::chmod(root.c_str(), 0755);
    ::mkdir(out.c_str(), 0755);
    writeFile(config, std::string(kTitle) + "\r\n" + report + "\r\n");
  }
  std::string expected() const {
    Codes codes;
    codes.title = kTitle;
    return expectedReport(board.home(), true, codes);
  }
  // Every file of the board, the node directory's included.
  std::map<std::string, FileState> boardState() const {
    auto states = fileStatesOf(board.home());
    for (auto& [path, state] : fileStatesOf(node)) states["NODE/" + path] = state;
    return states;
  }
};

// The ids of the case: the board's owner, its group, and the user the run
// runs as (a member of the board's group where the case says so).
struct Ids {
  unsigned owner = unusedId(47000);
  unsigned group = unusedId(owner + 1);
  unsigned user = unusedId(group + 1);
};

// The board as a sysop who lets a group read it sets it up: every
// directory 0750 and every file 0640, owned by `owner` and `group`.
void restrictBoard(const ReadOnlyBoard& setup, const Ids& ids) {
  for (const std::string& top : {setup.board.home(), setup.node}) {
    EXPECT_EQ(::chown(top.c_str(), ids.owner, ids.group), 0) << top;
    ::chmod(top.c_str(), 0750);
    for (const auto& entry : fs::recursive_directory_iterator(top)) {
      const std::string path = entry.path().string();
      EXPECT_EQ(::chown(path.c_str(), ids.owner, ids.group), 0) << path;
      ::chmod(path.c_str(), entry.is_directory() ? 0750 : 0640);
    }
  }
}

#define SKIP_UNLESS_ROOT()                                                               \
  if (::geteuid() != 0)                                                                  \
  GTEST_SKIP() << "needs root: the board must belong to another user, and the run must " \
                  "drop to a user who owns nothing"

// --- Run as root.

// A file that root alone may read, whose lines would show as conference
// names or a title wherever they were read.
constexpr const char* kSecret = "SECRET root-only line";

std::string secretFile(const std::string& root) {
  const std::string path = root + "/secret";
  std::string bytes;
  while (bytes.size() < 2048) bytes += std::string(kSecret) + "\n";
  writeFile(path, bytes);
  ::chmod(path.c_str(), 0600);
  return path;
}

// Gives every directory and file under `top` (itself included, links not
// followed) to `owner`, their modes as they are.
void giveTree(const std::string& top, unsigned owner) {
  EXPECT_EQ(::lchown(top.c_str(), owner, owner), 0) << top;
  for (const auto& entry : fs::recursive_directory_iterator(top)) {
    EXPECT_EQ(::lchown(entry.path().c_str(), owner, owner), 0) << entry.path();
  }
}

// Whether the secret's text reached what the run wrote or said: its output,
// or any file under the test's root but the secret itself.
bool secretSeen(const std::string& root, const RunResult& result) {
  if (result.out.find(kSecret) != std::string::npos ||
      result.err.find(kSecret) != std::string::npos) {
    return true;
  }
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() || entry.is_symlink() || entry.path() == root + "/secret")
      continue;
    if (readFile(entry.path().string()).find("SECRET") != std::string::npos) return true;
  }
  return false;
}

// zarn as root never reads the board with root's rights. On a board that
// belongs to another user it takes on that user's rights before the first
// file (the configuration included) is opened, so a link to a file only
// root may read, planted by whoever may write the board, is not read; the
// report and the counts then belong to that user, wherever they go (a
// drive's path included). --user names the user. A node directory of
// root's own keeps the run root, and the run is refused (nothing read)
// when any directory of the board may be changed by another user.
TEST(BoardAccess, AsRootTheBoardIsReadWithItsUsersRightsOrNotAtAll) {
  SKIP_UNLESS_ROOT();
  enum class Shape {
    boardOfAUser,     // BBS and NODE belong to the board's user
    rootsOwn,         // everything is root's
    workOfAUser,      // NODE and BBS root's, BBS/MWORK the board user's
    nodeOthersWrite,  // NODE root's, mode 0777
  };
  struct Case {
    const char* what;
    Shape shape;
    std::vector<std::string> args;  // after "zarn"; @USER@: the --user's uid
    std::string secretAt;           // a link to the secret, relative to the root ("" none)
    int exitCode;
    std::string said;  // on standard error (@ROOT@: the root)
    unsigned owner;    // of the report, when written: 0 root, 1 the board's user,
                       // 2 the --user
  };
  const Case cases[] = {
      {"a board of another user, a board file linked to a root-only file",
       Shape::boardOfAUser,
       {"ZARN.CFG"},
       "BBS/MWORK/MCONF.DAT",
       1,
       "Permission denied",
       0},
      {"a board of another user, the configuration linked to a root-only file",
       Shape::boardOfAUser,
       {"ZARN.CFG"},
       "NODE/ZARN.CFG",
       1,
       "\nzarn: cannot read the configuration file",
       0},
      {"a board of another user, the report by a drive's path and the counts",
       Shape::boardOfAUser,
       {"--json", "C.JSON", "DRIVE.CFG"},
       "",
       0,
       "zarn: queue list written to @ROOT@/BBS/QUEUE.LST and the counts to",
       1},
      {"--user on root's board",
       Shape::rootsOwn,
       {"--user", "@USER@", "USER.CFG"},
       "",
       0,
       "zarn: queue list written to @ROOT@/OUT/QUEUE.LST",
       2},
      {"root's own board",
       Shape::rootsOwn,
       {"ZARN.CFG"},
       "",
       0,
       "zarn: queue list written to @ROOT@/NODE/QUEUE.LST",
       0},
      {"root's node directory, MWORK another user's",
       Shape::workOfAUser,
       {"ZARN.CFG"},
       "BBS/MWORK/MCONF.DAT",
       1,
       "Unable to read the board as root\nAborting program\n\nzarn: as root, zarn reads only a "
       "board that no other user may change, and @ROOT@/BBS/MWORK belongs to @OWNER@",
       0},
      {"root's node directory that every user may write",
       Shape::nodeOthersWrite,
       {"ZARN.CFG"},
       "NODE/ZARN.CFG",
       1,
       "zarn: as root, zarn reads only a board that no other user may change, and @ROOT@/NODE may "
       "be written by every user",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReadOnlyBoard setup;
    const Ids ids;
    const std::string root = realPath(setup.root);
    auto expand = [&](std::string text) {
      for (const auto& [token, value] :
           {std::pair<std::string, std::string>{"@ROOT@", root},
            std::pair<std::string, std::string>{"@OWNER@", std::to_string(ids.owner)},
            std::pair<std::string, std::string>{"@USER@", std::to_string(ids.user)}}) {
        for (std::size_t at; (at = text.find(token)) != std::string::npos;) {
          text.replace(at, token.size(), value);
        }
      }
      return text;
    };
    writeFile(setup.node + "/ZARN.CFG", std::string(kTitle) + "\r\nQUEUE.LST\r\n");
    writeFile(setup.node + "/DRIVE.CFG", std::string(kTitle) + "\r\nR:\\BBS\\QUEUE.LST\r\n");
    writeFile(setup.node + "/USER.CFG", std::string(kTitle) + "\r\n" + setup.report + "\r\n");
    const std::string secret = secretFile(setup.root);
    if (!c.secretAt.empty()) {
      const std::string link = setup.root + "/" + c.secretAt;
      ::unlink(link.c_str());
      ASSERT_EQ(::symlink(secret.c_str(), link.c_str()), 0);
    }
    switch (c.shape) {
      case Shape::boardOfAUser:
        giveTree(setup.board.home(), ids.owner);
        giveTree(setup.node, ids.owner);
        break;
      case Shape::rootsOwn:
        ASSERT_EQ(::chown(setup.out.c_str(), ids.user, ids.user), 0);
        break;
      case Shape::workOfAUser:
        giveTree(setup.board.work(), ids.owner);
        break;
      case Shape::nodeOthersWrite:
        ASSERT_EQ(::chmod(setup.node.c_str(), 0777), 0);
        break;
    }
    std::vector<std::string> args = {"zarn"};
    for (const std::string& a : c.args) args.push_back(expand(a));
    const RunResult result =
        runZarn(args, setup.node, {}, {"ZARN_DRIVE_R=" + setup.root, "ZARN_SCAN_THREADS=2"});
    EXPECT_EQ(result.exitCode, c.exitCode) << result.out << result.err;
    EXPECT_NE(result.err.find(expand(c.said)), std::string::npos) << result.err;
    EXPECT_FALSE(secretSeen(setup.root, result)) << result.out << result.err;
    if (c.exitCode != 0) continue;
    const std::string report = c.args.back() == "DRIVE.CFG"  ? setup.board.homeFile("QUEUE.LST")
                               : c.args.back() == "USER.CFG" ? setup.report
                                                             : setup.node + "/QUEUE.LST";
    EXPECT_TRUE(sameBytes(readFile(report), setup.expected()));
    const unsigned owners[] = {0, ids.owner, ids.user};
    struct stat status {};
    ASSERT_EQ(::stat(report.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, owners[c.owner]);
    if (c.args.front() == "--json") {
      ASSERT_EQ(::stat((setup.node + "/C.JSON").c_str(), &status), 0);
      EXPECT_EQ(status.st_uid, owners[c.owner]);
    }
  }
}

// Root in a user namespace that does not map the old report's owner (a
// container's root) cannot give the new report that owner: the old report
// is kept, bytes, owner and mode, with exit 1 and the reason; nothing is
// left behind. (Before, the new report became root's, 0640, and the nodes
// could no longer read it: exit 0, no word.)
TEST(BoardAccess, AReportWhoseOwnerCannotBeKeptIsKeptAsItWas) {
  SKIP_UNLESS_ROOT();
  ReadOnlyBoard setup;
  const Ids ids;
  writeFile(setup.report, "the previous list\r\n");
  ASSERT_EQ(::chown(setup.report.c_str(), ids.owner, ids.group), 0);
  ASSERT_EQ(::chmod(setup.report.c_str(), 0640), 0);
  const RunResult result = runZarn({"zarn", setup.config}, setup.node, {}, {},
                                   [] { return enterRootOnlyUserNamespace(); });
  if (result.exitCode == 126) GTEST_SKIP() << "no user namespace can be made here";
  EXPECT_EQ(result.exitCode, 1) << result.err;
  EXPECT_EQ(result.pauses, std::vector<unsigned>{3000});
  EXPECT_NE(result.err.find("\nUnable to write " + setup.report + "\n"), std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("zarn: cannot give the new report " + realPath(setup.report) +
                            " the owner and group "),
            std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find(" of the one it replaces (Invalid argument), so the report is kept as "
                            "it was\n"),
            std::string::npos)
      << result.err;
  EXPECT_NE(
      result.err.find("zarn: failed: Unable to write " + setup.report +
                      "; the previous queue list in " + realPath(setup.report) + " was kept\n"),
      std::string::npos)
      << result.err;
  EXPECT_EQ(readFile(setup.report), "the previous list\r\n");
  struct stat status {};
  ASSERT_EQ(::stat(setup.report.c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, ids.owner);
  EXPECT_EQ(status.st_gid, ids.group);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
  EXPECT_EQ(entriesOf(setup.out), (std::set<std::string>{"QUEUE.LST", "ZARN.CFG"}));
}

// --user that names nobody, and --user of another user for a run that is
// not root's: the command line's fault, exit 2 and nothing touched.
TEST(BoardAccess, AUserOptionThatCannotBeTakenIsAUsageError) {
  ReadOnlyBoard setup;
  const Ids ids;
  const auto before = treeOf(setup.root);
  const RunResult nobody = runZarn({"zarn", "--user", "no-such-user-here", "ZARN.CFG"}, setup.node);
  EXPECT_EQ(nobody.exitCode, 2);
  EXPECT_EQ(nobody.err, "zarn: no user 'no-such-user-here' (--user); try 'zarn --help'\n");
  if (::geteuid() == 0) {
    const RunResult other = runZarn({"zarn", "--user", "root", setup.config}, setup.node, {}, {},
                                    [&] { return dropPrivileges(ids.user, ids.user, {}); });
    EXPECT_EQ(other.exitCode, 2);
    EXPECT_EQ(other.err,
              "zarn: --user 'root': only root may run zarn as another user; run it as root "
              "instead; try 'zarn --help'\n");
  }
  EXPECT_EQ(treeOf(setup.root), before);
}

// A board the run user may only read (group member, 0640 files of another
// owner in 0750 directories): the exact report, exit 0, the board as it
// was. The report it replaces keeps its permissions and, the run user being
// a member, its group; its owner becomes the run user (only root can give
// a file away).
TEST(BoardAccess, AUserWhoMayOnlyReadTheBoardGetsTheExactReport) {
  SKIP_UNLESS_ROOT();
  ReadOnlyBoard setup;
  const Ids ids;
  restrictBoard(setup, ids);
  ASSERT_EQ(::chown(setup.out.c_str(), ids.user, ids.user), 0);
  ASSERT_EQ(::chown(setup.config.c_str(), ids.user, ids.user), 0);
  writeFile(setup.report, "the previous list\r\n");
  ASSERT_EQ(::chown(setup.report.c_str(), ids.owner, ids.group), 0);
  ::chmod(setup.report.c_str(), 0664);
  const auto before = setup.boardState();
  const std::string program = reachableCopy(ZARN_EXE, setup.root);

  const RunResult result = runProgram({program, setup.config}, setup.node, {}, [&] {
    return dropPrivileges(ids.user, ids.user, {ids.group});
  });
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err.find("waiting"), std::string::npos) << result.err;
  EXPECT_TRUE(sameBytes(readFile(setup.report), setup.expected()));
  struct stat status {};
  ASSERT_EQ(::stat(setup.report.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0664u);
  EXPECT_EQ(status.st_gid, ids.group);
  EXPECT_EQ(status.st_uid, ids.user);
  // Said once, in the run that changed it.
  EXPECT_NE(
      result.err.find("zarn: the report " + realPath(setup.report) + " now belongs to " +
                      std::to_string(ids.user) + ":" + std::to_string(ids.group) + ", not to " +
                      std::to_string(ids.owner) + ":" + std::to_string(ids.group) +
                      " as before (only root can give a file away); its permissions 0664 "
                      "are kept\n"),
      std::string::npos)
      << result.err;
  EXPECT_EQ(setup.boardState(), before);
}

// A board file the run user cannot read at all ends the run at once, not
// after a minute of retries: the board's message, then the file's host
// path and "Permission denied"; the previous report is kept.
TEST(BoardAccess, ABoardFileTheUserCannotReadEndsAtOnceNamingIt) {
  SKIP_UNLESS_ROOT();
  struct Case {
    const char* file;  // under ROOT
    const char* message;
  };
  const Case cases[] = {
      {"NODE/SYSDAT2.DAT", "Unable to open: SYSDAT2.DAT"},
      {"BBS/SYSDAT1.DAT", "Unable to open: SYSDAT1.DAT"},
      {"BBS/MWORK/MCONF.DAT", "Unable to open: MCONF.DAT"},
      {"BBS/MWORK/USERS.IDX", "Unable to open: USERS.IDX"},
      {"BBS/MWORK/USERS.SUP", "Unable to open: USERS.SUP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ReadOnlyBoard setup;
    const Ids ids;
    restrictBoard(setup, ids);
    const std::string unreadable = setup.root + "/" + c.file;
    ::chmod(unreadable.c_str(), 0600);
    ASSERT_EQ(::chown(setup.out.c_str(), ids.user, ids.user), 0);
    writeFile(setup.report, "the previous list\r\n");
    ASSERT_EQ(::chown(setup.report.c_str(), ids.user, ids.user), 0);
    const auto before = setup.boardState();

    const RunResult result = runZarn({"zarn", setup.config}, setup.node, {}, {}, [&] {
      return dropPrivileges(ids.user, ids.user, {ids.group});
    });
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(result.pauses.empty()) << result.pauses.size() << " pauses";
    EXPECT_EQ(result.out, std::string(c.message) + "\n");
    const std::string named = std::string(c.file) == "NODE/SYSDAT2.DAT"
                                  ? "SYSDAT2.DAT in " + realPath(setup.node) + ": "
                                  : realPath(unreadable) + ": ";
    EXPECT_NE(result.err.find(named + "Permission denied"), std::string::npos) << result.err;
    EXPECT_EQ(readFile(setup.report), "the previous list\r\n");
    EXPECT_EQ(entriesOf(setup.out), (std::set<std::string>{"QUEUE.LST", "ZARN.CFG"}));
    EXPECT_EQ(setup.boardState(), before);
  }
}

// Every board file held by a node in deny-write (the emulator's mark on
// byte 0x100000000): the run, which only reads, opens them all at once.
TEST(BoardAccess, ANodesDenyWriteHoldsNoFileOfTheRunUp) {
  ReadOnlyBoard setup;
  std::vector<std::unique_ptr<Holder>> nodes;
  for (const std::string& file :
       {setup.node + "/SYSDAT2.DAT", setup.board.homeFile("SYSDAT1.DAT"),
        setup.board.workFile("MCONF.DAT"), setup.board.workFile("FAREA.DAT"),
        setup.board.workFile("USERS.DAT"), setup.board.workFile("USERS.IDX"),
        setup.board.workFile("USERS.SUP")}) {
    nodes.push_back(holdRegion(file, kDenyWriteSentinel, 1, LockKind::ofd, F_RDLCK));
    ASSERT_TRUE(nodes.back()->held()) << file;
  }
  const auto before = setup.boardState();
  const RunResult result = runZarnHere({"zarn", setup.config}, setup.node);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_TRUE(result.pauses.empty()) << result.err;
  EXPECT_TRUE(sameBytes(readFile(setup.report), setup.expected()));
  EXPECT_EQ(setup.boardState(), before);
}

// What another process meets while the run reads a region of a board file:
// found by a probe forked at the run's read itself, with the run's lock on
// that region held.
std::string probeResults;
std::map<std::string, bool> probed;

bool tryWriteLock(const std::string& path, int command, off_t offset, off_t length) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = offset;
  lock.l_len = length;
  const bool had = fd >= 0 && ::fcntl(fd, command, &lock) == 0;
  if (fd >= 0) ::close(fd);
  return had;
}

// The lock another holder has on the region: F_RDLCK, F_WRLCK or F_UNLCK.
int heldOn(const std::string& path, off_t offset, off_t length) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = offset;
  lock.l_len = length;
  const int type = fd >= 0 && ::fcntl(fd, F_OFD_GETLK, &lock) == 0 ? lock.l_type : -1;
  if (fd >= 0) ::close(fd);
  return type;
}

ssize_t probingRead(int fd, void* buffer, size_t count, off_t offset) {
  char link[64], target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t length = ::readlink(link, target, sizeof target - 1);
  const std::string path(target, length > 0 ? static_cast<std::size_t>(length) : 0);
  const std::string name = path.substr(path.rfind('/') + 1);
  if ((name == "SYSDAT2.DAT" || name == "USERS.SUP" || name == "MCONF.DAT") && !probed[name]) {
    probed[name] = true;
    const int flags = ::fcntl(fd, F_GETFL);
    const pid_t pid = ::fork();
    if (pid == 0) {
      const auto len = static_cast<off_t>(count);
      int error = 0;
      Stream* denyWrite = openStream(path.c_str(), "rb", Sharing::denyWrite, &error);
      const std::string line =
          name + (flags >= 0 && (flags & O_ACCMODE) == O_RDONLY ? " rb" : " writable") +
          (heldOn(path, offset, len) == F_RDLCK ? " read-locked" : " not-read-locked") +
          (tryWriteLock(path, F_SETLK, offset, len) ? " classic-had" : " classic-refused") +
          (tryWriteLock(path, F_OFD_SETLK, offset, len) ? " ofd-had" : " ofd-refused") +
          (denyWrite != nullptr ? " deny-write-opened" : " deny-write-refused") + "\n";
      const int out = ::open(probeResults.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
      ssize_t ignored = ::write(out, line.data(), line.size());
      static_cast<void>(ignored);
      ::_exit(0);
    }
    int status = 0;
    while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  return defaultSystemCalls().pread(fd, buffer, count, offset);
}

// While the run reads SYSDAT2.DAT, a window of USERS.SUP or one of
// MCONF.DAT: its descriptor is read-only, it holds a read lock on exactly
// the region, which makes a node's write lock fail (classic and OFD), and a
// deny-write open of the file by another process is not refused.
TEST(BoardAccess, WhileTheRunReadsARegionNodesWriteLocksFailAndDenyWriteOpensDoNot) {
  ReadOnlyBoard setup;
  probeResults = setup.root + "/probes";
  probed.clear();
  ScopedSystemCalls restore;
  systemCalls().pread = probingRead;
  const RunResult result = runZarnHere({"zarn", setup.config}, setup.node);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_TRUE(sameBytes(readFile(setup.report), setup.expected()));
  const std::string seen = " rb read-locked classic-refused ofd-refused deny-write-opened\n";
  EXPECT_EQ(readFile(probeResults), "SYSDAT2.DAT" + seen + "USERS.SUP" + seen + "MCONF.DAT" + seen);
}

// A node's write lock, classic or OFD, on SYSDAT2.DAT, on a record of
// USERS.SUP or on one of MCONF.DAT still makes the run wait for it: the run
// goes on once the node lets go, after two pauses.
TEST(BoardAccess, ANodesWriteLockStillMakesTheRunWait) {
  struct Case {
    const char* file;  // under ROOT
    off_t start, length;
    const char* waitedFor;
  };
  const off_t supSize = 3 * 10 + 2 * 2;
  const Case cases[] = {
      {"NODE/SYSDAT2.DAT", 0, 256, "waiting for SYSDAT2.DAT"},
      {"BBS/MWORK/USERS.SUP", 2 * supSize, supSize, "waiting for USERS.SUP"},
      {"BBS/MWORK/MCONF.DAT", 256, 256, "waiting for MCONF.DAT"},
  };
  for (const Case& c : cases) {
    for (int command : {F_SETLK, F_OFD_SETLK}) {
      SCOPED_TRACE(std::string(c.file) + (command == F_SETLK ? ", classic" : ", OFD"));
      ReadOnlyBoard setup;
      const auto node = holdRegion(setup.root + "/" + c.file, c.start, c.length,
                                   command == F_SETLK ? LockKind::classic : LockKind::ofd);
      ASSERT_TRUE(node->held());
      const RunResult result = runZarnHere({"zarn", setup.config}, setup.node, [&node](int pause) {
        if (pause == 2) node->end();
      });
      EXPECT_EQ(result.exitCode, 0) << result.err;
      EXPECT_EQ(result.pauses.size(), 2u) << result.err;
      EXPECT_NE(result.err.find(c.waitedFor), std::string::npos) << result.err;
      EXPECT_TRUE(sameBytes(readFile(setup.report), setup.expected()));
    }
  }
}

// Runs `body` in a child in a private mount namespace of its own (as root,
// with the root's mounts made private, so nothing of it shows outside).
// Returns the child's exit status; 77 when no such namespace can be made.
int inPrivateMounts(const std::function<int()>& body) {
  const int status = runInChild([&] {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      ::_exit(77);
    }
    ::_exit(body());
  });
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The board on a read-only bind mount, the report in a directory outside
// it: the exact report. (A run that opened the board for update would meet
// "Read-only file system" on its first file.)
TEST(BoardAccess, ABoardOnAReadOnlyMountGivesTheExactReport) {
  SKIP_UNLESS_ROOT();
  ReadOnlyBoard setup;
  const auto before = setup.boardState();
  const std::string errors = setup.out + "/err";
  const int code = inPrivateMounts([&] {
    for (const std::string& top : {setup.board.home(), setup.node}) {
      if (::mount(top.c_str(), top.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
          ::mount(nullptr, top.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
        return 77;
      }
    }
    // The mount is read-only to root too.
    if (::open((setup.node + "/SYSDAT2.DAT").c_str(), O_RDWR) >= 0 || errno != EROFS) return 78;
    const RunResult result = runProgram({ZARN_EXE, setup.config}, setup.node);
    writeFile(errors, result.err);
    return result.exitCode;
  });
  if (code == 77) GTEST_SKIP() << "no private mount namespace or bind mount can be made here";
  EXPECT_EQ(code, 0) << readFile(errors);
  EXPECT_TRUE(sameBytes(readFile(setup.report), setup.expected()));
  EXPECT_EQ(setup.boardState(), before);
}

// The board on an overlay mount (a board inside a container image): the
// run, even as root, copies nothing up into the writable layer, which is
// compared before and after.
TEST(BoardAccess, ABoardOnAnOverlayMountIsNotCopiedUp) {
  SKIP_UNLESS_ROOT();
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const std::string lower = dir.file("lower"), layers = dir.file("layers"),
                    merged = dir.file("merged"), out = dir.file("OUT");
  for (const std::string& d : {lower, layers, merged, out}) ::mkdir(d.c_str(), 0755);
  Board board(lower);
  const std::string lowerNode = board.putLayout(smallBoard());
  // SYSDAT2.DAT names the home directory as seen through the mount.
  std::string sysDat2(256, '\0');
  const std::string home = merged + "/BBS";
  std::memcpy(sysDat2.data(), home.data(), home.size());
  writeFile(lowerNode + "/SYSDAT2.DAT", sysDat2);
  const std::string config = out + "/ZARN.CFG", report = out + "/QUEUE.LST";
  writeFile(config, std::string(kTitle) + "\r\n" + report + "\r\n");
  const auto before = fileStatesOf(lower);
  const std::string results = out + "/results";

  const int code = inPrivateMounts([&] {
    // The writable layer on a file system of its own (an upper layer
    // cannot be on an overlay, as the test's /tmp may be).
    if (::mount("tmpfs", layers.c_str(), "tmpfs", 0, nullptr) != 0) return 77;
    const std::string upper = layers + "/upper", work = layers + "/work";
    ::mkdir(upper.c_str(), 0755);
    ::mkdir(work.c_str(), 0755);
    const std::string options = "lowerdir=" + lower + ",upperdir=" + upper + ",workdir=" + work;
    if (::mount("overlay", merged.c_str(), "overlay", 0, options.c_str()) != 0) return 77;
    const auto upperBefore = treeOf(upper);
    const RunResult result = runProgram({ZARN_EXE, config}, merged + "/NODE");
    const auto upperAfter = treeOf(upper);
    std::string text = result.err + "\n--- copied up:";
    for (const std::string& path : changedPaths(upperBefore, upperAfter)) text += " " + path;
    writeFile(results, text);
    return result.exitCode != 0 ? 1 : upperAfter.empty() && upperBefore.empty() ? 0 : 2;
  });
  if (code == 77) GTEST_SKIP() << "no private mount namespace, tmpfs or overlay mount here";
  EXPECT_EQ(code, 0) << readFile(results);
  Codes codes;
  codes.title = kTitle;
  EXPECT_TRUE(sameBytes(readFile(report), expectedReport(board.home(), true, codes)));
  EXPECT_EQ(fileStatesOf(lower), before);
}

// The modification and change times of directories, to the nanosecond: an
// entry made and removed again changes them.
std::vector<std::int64_t> directoryTimes(const std::vector<std::string>& directories) {
  std::vector<std::int64_t> times;
  for (const std::string& directory : directories) {
    struct stat status {};
    ::stat(directory.c_str(), &status);
    times.push_back(status.st_mtim.tv_sec * 1000000000LL + status.st_mtim.tv_nsec);
    times.push_back(status.st_ctim.tv_sec * 1000000000LL + status.st_ctim.tv_nsec);
  }
  return times;
}

// A report (line 2 of the configuration) or counts' file (--json) that is
// any of the board's files is refused once the board is loaded, before
// anything is counted: the data files, DOORS.TMP and NODE.DAT, the message
// files, named directly, through a symbolic or a hard link, or by a name
// that differs from the board file's only in case (a new file beside it).
// The file, and every other, stays as it was.
TEST(BoardAccess, AReportOrCountsNamedAsAnyBoardFileIsRefusedAndTheFileUntouched) {
  struct Case {
    std::string name;  // relative to the node directory, or under OUT as "@OUT@/..."
    std::string boardFile;
    bool reportOnly = false;  // a board path, which only the report's name may be
  };
  const Case cases[] = {
      {"DOORS.TMP", "DOORS.TMP"},
      {"doors.tmp", "DOORS.TMP"},
      {"NODE.DAT", "NODE.DAT"},
      {"../BBS/MWORK/M0001.TXT", "M0001.TXT"},
      {"..\\BBS\\MWORK\\M0001.TXT", "M0001.TXT", true},
      {"../BBS/MWORK/M0001.IDX", "M0001.IDX"},
      {"../BBS/MWORK/m0001.ptr", "M0001.PTR"},
      {"../BBS/MWORK/M12345.TXT", "M12345.TXT"},
      {"../BBS/MWORK/users.dat", "USERS.DAT"},
      {"../BBS/sysdat1.dat", "SYSDAT1.DAT"},
      {"@OUT@/link.lst", "M0001.TXT"},
      {"@OUT@/hard.lst", "M0001.IDX"},
  };
  for (const Case& c : cases) {
    for (bool json : {false, true}) {
      if (json && c.reportOnly) continue;
      SCOPED_TRACE(c.name + (json ? " as --json" : " as the report"));
      ReadOnlyBoard setup;
      writeFile(setup.node + "/DOORS.TMP", std::string(256, 'D'));
      writeFile(setup.node + "/NODE.DAT", std::string(256, 'N'));
      for (const char* name : {"M0001.TXT", "M0001.IDX", "M0001.PTR"}) {
        writeFile(setup.board.workFile(name), std::string("@CLS@ message ") + name);
      }
      ASSERT_EQ(
          ::symlink(setup.board.workFile("M0001.TXT").c_str(), (setup.out + "/link.lst").c_str()),
          0);
      ASSERT_EQ(
          ::link(setup.board.workFile("M0001.IDX").c_str(), (setup.out + "/hard.lst").c_str()), 0);
      std::string name = c.name;
      if (name.rfind("@OUT@", 0) == 0) name = setup.out + name.substr(5);
      std::vector<std::string> args = {"zarn"};
      if (json) {
        args.insert(args.end(), {"--json", name});
      } else {
        writeFile(setup.config, std::string(kTitle) + "\r\n" + name + "\r\n");
      }
      args.push_back(setup.config);
      const auto before = setup.boardState();
      const auto work = entriesOf(setup.board.work()), node = entriesOf(setup.node);
      const auto times = directoryTimes({setup.board.home(), setup.board.work(), setup.node});
      const RunResult result = runZarnHere(args, setup.node);
      EXPECT_EQ(result.exitCode, 1);
      EXPECT_NE(result.err.find(" is the board's " + c.boardFile + "; name another file\n"),
                std::string::npos)
          << result.err;
      EXPECT_EQ(result.err.find("Scanning User"), std::string::npos) << result.err;
      EXPECT_EQ(setup.boardState(), before);
      EXPECT_EQ(entriesOf(setup.board.work()), work);
      EXPECT_EQ(entriesOf(setup.node), node);
      // Nothing was created in the board and removed again: its
      // directories' times are as they were.
      EXPECT_EQ(directoryTimes({setup.board.home(), setup.board.work(), setup.node}), times);
      // Not even by a run killed during the abort's pause.
      const RunResult killed = runZarn(args, setup.node, [](int) { ::raise(SIGKILL); });
      EXPECT_EQ(killed.signal, SIGKILL);
      EXPECT_EQ(entriesOf(setup.board.work()), work);
      EXPECT_EQ(entriesOf(setup.node), node);
      EXPECT_EQ(directoryTimes({setup.board.home(), setup.board.work(), setup.node}), times);
    }
  }
}

// A report or counts' file whose directory is missing or takes no new file
// from the run user ends the run with one line that names the directory by
// its host path, how its drive was mapped, and the reason; for a directory
// the run may not write, which user the run is, how that user stands to the
// directory and the directory's owner, group and mode. A report that is
// there already, in such a directory, gets the same line: the new report
// goes beside it.
TEST(BoardAccess, AnOutputDirectoryThatIsMissingOrNotWritableIsNamedWithItsReason) {
  SKIP_UNLESS_ROOT();
  const Ids ids;
  const std::string user = std::to_string(ids.user), group = std::to_string(ids.group);
  const std::string other = ": Permission denied for the run's user uid " + user +
                            ", neither its owner nor a member of its group: the directory belongs "
                            "to root:root with mode 0755";
  struct Case {
    std::string lineTwo;  // of the configuration; @ROOT@ is the board's root
    std::string json;     // --json, or ""
    std::string line;     // the explanation, after "zarn: "
    // A directory @ROOT@/DIR made for the case, owned by the run's user or
    // root and by its group or root's, with its mode; and whether the
    // report is there already (0666, the run may write it).
    bool makeDir = false;
    bool userOwns = false, groupOwns = false;
    mode_t mode = 0755;
    bool reportThere = false;
  };
  const Case cases[] = {
      {"@ROOT@/OUT/QUEUE.LST", "",
       "cannot create the report QUEUE.LST in the directory @ROOT@/OUT" + other},
      {"R:\\OUT\\QUEUE.LST", "",
       "cannot create the report QUEUE.LST in the directory @ROOT@/OUT (drive R: is @ROOT@, from "
       "ZARN_DRIVE_R)" +
           other},
      {"R:\\GONE\\QUEUE.LST", "",
       "cannot create the report R:\\GONE\\QUEUE.LST: the directory @ROOT@/GONE does not exist "
       "(drive R: is @ROOT@, from ZARN_DRIVE_R)"},
      {"@ROOT@/MINE/QUEUE.LST", "@ROOT@/OUT/C.JSON",
       "cannot create the counts' file C.JSON in the directory @ROOT@/OUT" + other},
      {"@ROOT@/MINE/QUEUE.LST", "@ROOT@/GONE/C.JSON",
       "cannot create the counts' file @ROOT@/GONE/C.JSON: the directory @ROOT@/GONE does not "
       "exist"},
      {"R:\\DIR\\QUEUE.LST", "",
       "cannot create the report QUEUE.LST in the directory @ROOT@/DIR (drive R: is @ROOT@, from "
       "ZARN_DRIVE_R): Permission denied for the run's user uid " +
           user + ", a member of its group " + group + ": the directory belongs to root:" + group +
           " with mode 0755",
       true, false, true, 0755},
      {"@ROOT@/DIR/QUEUE.LST", "",
       "cannot create the report QUEUE.LST in the directory @ROOT@/DIR: Permission denied for the "
       "run's user uid " +
           user + ", its owner: the directory belongs to " + user +
           ":root with "
           "mode 0555",
       true, true, false, 0555},
      {"R:\\DIR\\QUEUE.LST", "",
       "cannot create the report QUEUE.LST in the directory @ROOT@/DIR (drive R: is @ROOT@, from "
       "ZARN_DRIVE_R)" +
           other,
       true, false, false, 0755, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lineTwo + " " + c.json);
    ReadOnlyBoard setup;
    const std::string root = realPath(setup.root);
    auto withRoot = [&root](std::string text) {
      for (std::size_t at; (at = text.find("@ROOT@")) != std::string::npos;) {
        text.replace(at, 6, root);
      }
      return text;
    };
    const std::string mine = setup.root + "/MINE", config = mine + "/ZARN.CFG";
    ::mkdir(mine.c_str(), 0755);
    ASSERT_EQ(::chown(mine.c_str(), ids.user, ids.user), 0);
    const std::string made = setup.root + "/DIR";
    if (c.makeDir) {
      ASSERT_EQ(::mkdir(made.c_str(), 0700), 0);
      if (c.reportThere) {
        writeFile(made + "/QUEUE.LST", "the previous list\r\n");
        ::chmod((made + "/QUEUE.LST").c_str(), 0666);
      }
      ASSERT_EQ(::chown(made.c_str(), c.userOwns ? ids.user : 0, c.groupOwns ? ids.group : 0), 0);
      ::chmod(made.c_str(), c.mode);
    }
    writeFile(config, std::string(kTitle) + "\r\n" + withRoot(c.lineTwo) + "\r\n");
    std::vector<std::string> args = {"zarn"};
    if (!c.json.empty()) args.insert(args.end(), {"--json", withRoot(c.json)});
    args.push_back(config);
    const auto before = setup.boardState();
    const RunResult result = runZarn(args, setup.node, {}, {"ZARN_DRIVE_R=" + setup.root}, [&] {
      return dropPrivileges(ids.user, ids.user, {ids.group});
    });
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find("\nzarn: " + withRoot(c.line) + "\n"), std::string::npos)
        << result.err;
    EXPECT_EQ(entriesOf(setup.out), (std::set<std::string>{"ZARN.CFG"}));
    if (c.makeDir) {
      EXPECT_EQ(entriesOf(made),
                c.reportThere ? std::set<std::string>{"QUEUE.LST"} : std::set<std::string>{});
    }
    EXPECT_EQ(setup.boardState(), before);
  }
}

// An open-file-description lock (a dosemu2 node's record lock) of another
// user, whose descriptors /proc shows only to root: the run cannot see the
// holder, and every ending of the wait says so, the explanation and the
// summary line after the bound (counted, not waited) and the line of a
// signal during the wait.
TEST(BoardAccess, AnOfdLocksUnseenHolderIsSaidSoInEveryEnding) {
  SKIP_UNLESS_ROOT();
  const std::string unseen = "an open file description lock (the holder cannot be seen)";
  for (const bool signalled : {false, true}) {
    SCOPED_TRACE(signalled ? "a signal during the wait" : "the bound runs out");
    ReadOnlyBoard setup;
    const Ids ids;
    ASSERT_EQ(::chown(setup.out.c_str(), ids.user, ids.user), 0);
    const off_t recordSize = 3 * 10 + 2 * 2;
    const auto holder =
        holdRegion(setup.board.work() + "/USERS.SUP", 2 * recordSize, recordSize, LockKind::ofd);
    const RunResult result = runZarn(
        {"zarn", setup.config}, setup.node,
        [signalled](int) {
          if (signalled) ::raise(SIGTERM);
        },
        {}, [&] { return dropPrivileges(ids.user, ids.user, {}); });
    const std::string tail =
        signalled ? "zarn: ended by SIGTERM while waiting for USERS.SUP record 3, locked by " +
                        unseen + "; no queue list was written\n"
                  : "zarn: USERS.SUP record 3 stayed locked by " + unseen +
                        " for 609 s (10 attempts of 60 tries a second apart)\n"
                        "zarn: failed: Disk read error: USERS.SUP (record 3 stayed locked by " +
                        unseen + " for 609 s); no queue list was written\n";
    if (signalled) {
      EXPECT_EQ(result.signal, SIGTERM);
    } else {
      EXPECT_EQ(result.exitCode, 1);
      EXPECT_EQ(result.pauses.size(), 10u * 60 + 9);
    }
    ASSERT_GE(result.err.size(), tail.size()) << result.err;
    EXPECT_EQ(result.err.substr(result.err.size() - tail.size()), tail) << result.err;
  }
}

// A report whose name is a loop of symbolic links, or whose directory is on
// a read-only mount, ends the run at once with its reason: the abort's
// pause alone, no minute of retries.
TEST(BoardAccess, AReportThatWaitingCannotMendEndsAtOnceWithItsReason) {
  SKIP_UNLESS_ROOT();
  {
    ReadOnlyBoard setup;
    ASSERT_EQ(::symlink("QUEUE.LST", setup.report.c_str()), 0);  // a link to itself
    const RunResult result = runZarnHere({"zarn", setup.config}, setup.node);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.pauses, std::vector<unsigned>{3000});
    EXPECT_NE(result.err.find("Too many levels of symbolic links"), std::string::npos)
        << result.err;
  }
  ReadOnlyBoard setup;
  const std::string errors = setup.root + "/err";
  const int code = inPrivateMounts([&] {
    if (::mount(setup.out.c_str(), setup.out.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, setup.out.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) !=
            0) {
      return 77;
    }
    const RunResult result = runZarnHere({"zarn", setup.config}, setup.node);
    writeFile(errors, result.err);
    return result.exitCode == 1 && result.pauses == std::vector<unsigned>{3000} ? 0 : 1;
  });
  if (code == 77) GTEST_SKIP() << "no private mount namespace or bind mount can be made here";
  EXPECT_EQ(code, 0) << readFile(errors);
  EXPECT_NE(readFile(errors).find("zarn: cannot create the report QUEUE.LST in the directory " +
                                  realPath(setup.out) +
                                  ": Read-only file system: the directory is on a file system "
                                  "mounted read-only, or read-only to this run (in a service's "
                                  "sandbox a ReadWritePaths= of the directory, in the service's "
                                  "drop-in, lets the run write there)\n"),
            std::string::npos)
      << readFile(errors);
}

}  // namespace
}  // namespace zarn::test

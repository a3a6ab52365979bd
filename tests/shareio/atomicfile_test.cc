// Replacing a file whole: the registry of temporary files that
// discardAtomicFilesFromSignal removes, and what a replace by another user
// than root does with the owner, group and permissions it cannot keep.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "testutil.h"
#include "zarn/atomicfile.h"

namespace zarn::test {
namespace {

// A signal removes the files still being written and nothing else: a
// committed or discarded file leaves the registry (which has room for four),
// so any number of files written one after another are each removed by a
// signal while they are written.
TEST(AtomicFileSignal, RemovesOnlyTheFilesStillBeingWritten) {
  TempDir dir;
  std::set<std::string> committed;
  for (int k = 0; k < 6; ++k) {
    const std::string name = "FILE" + std::to_string(k);
    AtomicFile file;
    ASSERT_TRUE(openAtomicFile(dir.file(name), file));
    if (k % 2 == 0) {
      discardAtomicFile(file);
    } else {
      ASSERT_TRUE(commitAtomicFile(file));
      committed.insert(name);
    }
  }
  AtomicFile late;
  ASSERT_TRUE(openAtomicFile(dir.file("LATE"), late));
  ASSERT_EQ(entriesOf(dir.path()).size(), committed.size() + 1);  // and LATE's temporary file

  discardAtomicFilesFromSignal();
  EXPECT_EQ(entriesOf(dir.path()), committed);
  discardAtomicFile(late);
  EXPECT_EQ(entriesOf(dir.path()), committed);
}

// A user other than root cannot give a file away: the new file is the
// user's, with the old file's group where the user is a member of it. It
// takes the old file's place only when nobody who could read the old file
// loses that: the old owner, who now reads by the new group's permissions
// (when in that group) or the others', and the old group's members, who
// now read by the others'. Each case runs in a child that drops to a user
// who owns nothing; `ownership` tells the caller what changed.
TEST(AtomicFileOwner, AnotherUserReplacesOnlyWhereNoReaderOfTheOldFileLosesIt) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root: the old file must belong to another user and group";
  }
  // nobody, whose primary group is the group of its passwd entry.
  const struct passwd* nobody = ::getpwnam("nobody");
  const unsigned user = unusedId(47300), stranger = unusedId(user + 1),
                 group = unusedId(stranger + 1), otherGroup = unusedId(group + 1);
  struct Case {
    const char* what;
    bool ownerIsNobody;  // else `stranger`, a uid that names nobody
    bool userInGroup;    // the run user is a member of the old file's group
    mode_t mode;
    bool replaced;
  };
  const Case cases[] = {
      // The group kept, and the old owner in it: it reads by the group's
      // permissions.
      {"owner in the kept group, 0640", true, true, 0640, true},
      // The group kept, but whether the old owner is in it cannot be known.
      {"owner of no name, 0640", false, true, 0640, false},
      {"owner of no name, 0644", false, true, 0644, true},
      // The group lost: its members read by the others' permissions now.
      {"group lost, 0640", false, false, 0640, false},
      {"group lost, 0644", false, false, 0644, true},
      {"group lost, 0604", false, false, 0604, false},
      {"group lost, 0600", false, false, 0600, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.ownerIsNobody && nobody == nullptr) continue;
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const std::string place = dir.file("place"), target = place + "/LIST";
    ASSERT_EQ(::mkdir(place.c_str(), 0755), 0);
    ASSERT_EQ(::chown(place.c_str(), user, user), 0);
    const uid_t owner = c.ownerIsNobody ? nobody->pw_uid : stranger;
    const gid_t oldGroup = c.ownerIsNobody ? nobody->pw_gid : c.userInGroup ? group : otherGroup;
    writeFile(target, "old\n");
    ASSERT_EQ(::chown(target.c_str(), owner, oldGroup), 0);
    ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
    std::vector<unsigned> groups;
    if (c.userInGroup) groups.push_back(oldGroup);
    const int status = runInChild([&] {
      if (!dropPrivileges(user, user, groups)) ::_exit(9);
      AtomicFile file;
      if (!openAtomicFile(target, file)) ::_exit(8);
      if (::write(file.fd, "new\n", 4) != 4) ::_exit(7);
      if (commitAtomicFile(file)) {
        // What the caller is told changed.
        const bool told = file.ownership.known && file.ownership.changed() &&
                          file.ownership.oldOwner == owner && file.ownership.newOwner == user &&
                          file.ownership.mode == c.mode;
        ::_exit(told ? 0 : 6);
      }
      ::_exit(file.failedStep == AtomicStep::keepOwner && errno == EPERM ? 1 : 5);
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), c.replaced ? 0 : 1);
    struct stat after {};
    ASSERT_EQ(::stat(target.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, c.mode);
    if (c.replaced) {
      EXPECT_EQ(readFile(target), "new\n");
      EXPECT_EQ(after.st_uid, user);
      EXPECT_EQ(after.st_gid, c.userInGroup ? oldGroup : static_cast<gid_t>(user));
    } else {
      EXPECT_EQ(readFile(target), "old\n");
      EXPECT_EQ(after.st_uid, owner);
      EXPECT_EQ(after.st_gid, oldGroup);
    }
    EXPECT_EQ(entriesOf(place), std::set<std::string>{"LIST"});
  }
}

}  // namespace
}  // namespace zarn::test

// Board paths to host paths: drives, backslashes, inference from the
// current directory, and names that differ from the disk only in case.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "paths_internal.h"
#include "testutil.h"
#include "zarn/shareio.h"

namespace zarn::test {
namespace {

// A small board tree under a temporary root:
//   c/BBS/SYSDAT2.DAT        c/BBS/MWORK/USERS.DAT     c/BBS/MWORK/mconf.dat
//   c/BBS/CASE/x.dat         c/BBS/CASE/X.DAT          c/BBS/Dup/  c/BBS/DUP/
//   e/bbs/mwork/users.dat    (as an emulator creates names: lower case)
class PathTest : public ::testing::Test {
 protected:
  // Runs before each test, so every one starts with its own tree, no ZARN_DRIVE_ variables and an
  // empty drive map. Nothing from the developer's shell or from an earlier test in the same
  // process can decide where a letter leads.
  void SetUp() override {
    // Symbolic links are taken out of the root first. getcwd reports a path without links, so a
    // drive inferred from the current directory would otherwise not compare equal to an
    // expectation built from root_. With a null second argument realpath allocates the result,
    // hence the free.
    char* real = ::realpath(dir_.path().c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    root_ = real;
    std::free(real);
    // Parents come before children because mkdir makes one level at a time. Dup and DUP side by
    // side need a case-sensitive file system; elsewhere the second mkdir fails and setup stops
    // here.
    for (const char* d : {"c", "c/BBS", "c/BBS/MWORK", "c/BBS/CASE", "c/BBS/Dup", "c/BBS/DUP", "e",
                          "e/bbs", "e/bbs/mwork"}) {
      ASSERT_EQ(::mkdir((root_ + "/" + d).c_str(), 0755), 0) << d;
    }
    // Each file holds its own relative path as its contents, so a test that reads a few bytes can
    // tell which file it reached.
    for (const char* f : {"c/BBS/SYSDAT2.DAT", "c/BBS/MWORK/USERS.DAT", "c/BBS/MWORK/mconf.dat",
                          "c/BBS/CASE/x.dat", "c/BBS/CASE/X.DAT", "e/bbs/mwork/users.dat"}) {
      writeFile(root_ + "/" + f, f);
    }
    char* cwd = ::getcwd(nullptr, 0);
    ASSERT_NE(cwd, nullptr);
    savedCwd_ = cwd;
    std::free(cwd);
    for (char drive = 'A'; drive <= 'Z'; ++drive) {
      std::string name = std::string("ZARN_DRIVE_") + drive;
      // The value is copied into savedEnv_ before the unset, since the pointer from getenv need
      // not outlive a change to the environment.
      if (const char* value = std::getenv(name.c_str())) savedEnv_.emplace_back(name, value);
      ::unsetenv(name.c_str());
    }
    resetDriveMap();
  }
  // Runs before the fixture's members are destroyed, so the process has left the tree and closed
  // its streams while dir_ still exists.
  void TearDown() override {
    closeAllStreams();
    EXPECT_EQ(::chdir(savedCwd_.c_str()), 0);
    // All letters are cleared before the saved ones return: a test may have set a letter that had
    // no value at the start, and savedEnv_ holds no entry for it.
    for (char drive = 'A'; drive <= 'Z'; ++drive) {
      ::unsetenv((std::string("ZARN_DRIVE_") + drive).c_str());
    }
    for (const auto& [name, value] : savedEnv_) ::setenv(name.c_str(), value.c_str(), 1);
    resetDriveMap();
  }

  // "$R" in a text stands for the root.
  std::string expand(const std::string& text) const {
    std::string out = text;
    // The search starts again from the beginning after each replacement, so the loop ends only
    // because root_ does not itself contain "$R".
    for (std::size_t at; (at = out.find("$R")) != std::string::npos;) out.replace(at, 2, root_);
    return out;
  }
  // An empty argument enters the root itself. A failed assertion here returns from this helper
  // only; the calling test goes on.
  void enter(const std::string& relative) {
    ASSERT_EQ(::chdir((root_ + "/" + relative).c_str()), 0) << relative;
  }
  // Gives the host path, or nullopt on failure. errno is cleared first so that ENOENT must come
  // from this very call; each failure in these tests, ambiguity included, is held to that one
  // code.
  std::optional<std::string> resolve(const std::string& boardPath) {
    std::string host;
    errno = 0;
    if (!resolveHostPath(boardPath.c_str(), host)) {
      EXPECT_EQ(errno, ENOENT);
      return std::nullopt;
    }
    return host;
  }

  TempDir dir_;
  std::string root_;
  std::string savedCwd_;
  // Only variables that were set at the start, as name and value.
  std::vector<std::pair<std::string, std::string>> savedEnv_;
};

TEST_F(PathTest, BoardAndHostPathsResolveAsTheTableSays) {
  struct Case {
    const char* what;
    const char* cwd;       // relative to the root
    const char* driveC;    // ZARN_DRIVE_C, "" for unset
    const char* path;      // "$R" = the root
    const char* expected;  // nullptr: does not resolve
  };
  // Inference finds the drive's root by matching the board path against the current directory:
  // from $R/c/BBS/MWORK, C:\BBS\MWORK\USERS.DAT puts C at $R/c. A path such as C:\QUEUE.LST has no
  // directory to match, so with no variable set it fails. Relative paths that resolve without a
  // drive stay relative in the result.
  const Case cases[] = {
      {"host path, exact", "", "", "$R/c/BBS/MWORK/USERS.DAT", "$R/c/BBS/MWORK/USERS.DAT"},
      {"host path, other case", "", "", "$R/c/bbs/mwork/Users.Dat", "$R/c/BBS/MWORK/USERS.DAT"},
      {"host path, new file keeps its name", "", "", "$R/c/bbs/MWORK/New.Dat",
       "$R/c/BBS/MWORK/New.Dat"},
      {"host path, missing directory", "", "", "$R/c/NOPE/X.DAT", nullptr},
      {"host home path joined with backslashes", "", "", "$R/c/bbs\\MWORK\\users.dat",
       "$R/c/BBS/MWORK/USERS.DAT"},
      {"host path, relative", "c/BBS", "", "sysdat2.dat", "SYSDAT2.DAT"},
      {"host path, relative with directory", "c", "", "bbs/mwork/users.dat", "BBS/MWORK/USERS.DAT"},
      {"backslashes, relative", "c/BBS", "", "MWORK\\USERS.DAT", "MWORK/USERS.DAT"},
      {"backslashes, mixed case on disk", "c/BBS", "", "MWORK\\MCONF.DAT", "MWORK/mconf.dat"},
      {"drive from ZARN_DRIVE_C", "", "$R/c", "C:\\BBS\\MWORK\\USERS.DAT",
       "$R/c/BBS/MWORK/USERS.DAT"},
      {"lower-case drive and names", "", "$R/c", "c:\\bbs\\mwork\\users.dat",
       "$R/c/BBS/MWORK/USERS.DAT"},
      {"drive root file from ZARN_DRIVE_C", "", "$R/c", "C:\\QUEUE.LST", "$R/c/QUEUE.LST"},
      {"drive-relative form", "", "$R/c", "C:BBS\\SYSDAT2.DAT", "$R/c/BBS/SYSDAT2.DAT"},
      {"ZARN_DRIVE_C wins over inference", "e/bbs", "$R/c", "C:\\BBS\\MWORK\\USERS.DAT",
       "$R/c/BBS/MWORK/USERS.DAT"},
      {"inferred from the board directory", "c/BBS", "", "C:\\BBS\\MWORK\\USERS.DAT",
       "$R/c/BBS/MWORK/USERS.DAT"},
      {"inferred from deeper down", "c/BBS/MWORK", "", "C:\\BBS\\MWORK\\USERS.DAT",
       "$R/c/BBS/MWORK/USERS.DAT"},
      {"inferred, emulator's lower case", "e/bbs", "", "E:\\BBS\\MWORK\\USERS.DAT",
       "$R/e/bbs/mwork/users.dat"},
      {"inferred, new file keeps its name", "c/BBS", "", "C:\\BBS\\MWORK\\NEW.DAT",
       "$R/c/BBS/MWORK/NEW.DAT"},
      {"two files differing only in case", "", "$R/c", "C:\\BBS\\CASE\\x.DAT", nullptr},
      {"exact name among case twins", "", "$R/c", "C:\\BBS\\CASE\\X.DAT", "$R/c/BBS/CASE/X.DAT"},
      {"two directories differing only in case", "", "$R/c", "C:\\BBS\\dup\\F.DAT", nullptr},
      {"missing directory on a drive", "", "$R/c", "C:\\BBS\\NOPE\\USERS.DAT", nullptr},
      {"a file used as a directory", "", "$R/c", "C:\\BBS\\SYSDAT2.DAT\\X", nullptr},
      {"drive found nowhere", "c/BBS", "", "Q:\\NOWHERE\\X.DAT", nullptr},
      {"drive with nothing to look for", "c/BBS", "", "C:\\QUEUE.LST", nullptr},
      {"root of the current drive, set", "c/BBS", "$R/c", "\\BBS\\MWORK\\USERS.DAT",
       "$R/c/BBS/MWORK/USERS.DAT"},
      {"root of the current drive, inferred", "c/BBS/MWORK", "", "\\BBS\\SYSDAT2.DAT",
       "$R/c/BBS/SYSDAT2.DAT"},
      {"root of the current drive, nothing found", "c/BBS", "", "\\NOWHERE\\X.DAT", nullptr},
      {"empty path", "", "", "", nullptr},
      // ".." at a drive's root stays at the root, as in DOS: a board path
      // never leaves its drive's directory.
      {"\"..\" at the drive's root", "", "$R/c", "C:\\..\\outside", "$R/c/outside"},
      {"many \"..\" at the drive's root", "", "$R/c", "C:\\..\\..\\..\\BBS\\SYSDAT2.DAT",
       "$R/c/BBS/SYSDAT2.DAT"},
      {"\"..\" climbing out from below", "", "$R/c", "C:\\BBS\\MWORK\\..\\..\\..\\BBS\\X.DAT",
       "$R/c/BBS/X.DAT"},
      {"\"..\" inside the drive", "", "$R/c", "C:\\BBS\\MWORK\\..\\SYSDAT2.DAT",
       "$R/c/BBS/SYSDAT2.DAT"},
      {"\".\" is the directory itself", "", "$R/c", "C:\\BBS\\.\\MWORK\\.\\USERS.DAT",
       "$R/c/BBS/MWORK/USERS.DAT"},
      {"the drive's root named by \"..\"", "", "$R/c", "C:\\..", "$R/c"},
      {"drive-relative \"..\"", "", "$R/c", "C:..\\QUEUE.LST", "$R/c/QUEUE.LST"},
      {"\"..\" at the current drive's root", "c/BBS", "$R/c", "\\..\\..\\BBS\\SYSDAT2.DAT",
       "$R/c/BBS/SYSDAT2.DAT"},
      {"relative \"..\" stops at the current drive's root", "c/BBS/MWORK", "$R/c",
       "..\\..\\..\\..\\QUEUE.LST", "$R/c/QUEUE.LST"},
      {"relative \"..\" within the drive", "c/BBS/MWORK", "$R/c", "..\\SYSDAT2.DAT",
       "$R/c/BBS/SYSDAT2.DAT"},
      {"nothing to infer a drive from", "c/BBS", "", "C:\\..\\QUEUE.LST", nullptr},
      {"host paths keep the host's \"..\"", "", "", "$R/c/../e/bbs/mwork/users.dat",
       "$R/c/../e/bbs/mwork/users.dat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A drive inferred in one row would otherwise serve the next, and rows that expect no drive to
    // be found would resolve.
    resetDriveMap();
    enter(c.cwd);
    if (*c.driveC) {
      ::setenv("ZARN_DRIVE_C", expand(c.driveC).c_str(), 1);
    } else {
      ::unsetenv("ZARN_DRIVE_C");
    }
    // Only "$R" changes here; board paths without it pass through with their backslashes intact.
    std::optional<std::string> host = resolve(expand(c.path));
    if (c.expected) {
      // Comparing optionals makes an unresolved path a plain mismatch, with no dereference of an
      // empty value.
      EXPECT_EQ(host, std::optional<std::string>(expand(c.expected)));
    } else {
      EXPECT_EQ(host, std::nullopt);
    }
  }
}

// A path that names two entries differing only in case (and neither
// exactly) fails, and lastCaseClash names the directory and both entries;
// the next path that resolves leaves no clash behind.
TEST_F(PathTest, NamesThatDifferOnlyInCaseAreToldAsSuch) {
  ::setenv("ZARN_DRIVE_C", (root_ + "/c").c_str(), 1);
  // Entries are expected in byte order, upper case before lower: "X.DAT" before "x.dat", "DUP"
  // before "Dup". The directory has the disk's spelling, the name that of the board path. In the
  // second case the clash is in a middle component, so F.DAT plays no part.
  const struct {
    const char* path;
    const char* directory;
    const char* name;
    std::vector<std::string> entries;
  } cases[] = {
      {"C:\\BBS\\CASE\\x.DAT", "$R/c/BBS/CASE", "x.DAT", {"X.DAT", "x.dat"}},
      {"C:\\BBS\\dup\\F.DAT", "$R/c/BBS", "dup", {"DUP", "Dup"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(resolve(c.path), std::nullopt);
    EXPECT_EQ(lastCaseClash().directory, expand(c.directory));
    EXPECT_EQ(lastCaseClash().name, c.name);
    EXPECT_EQ(lastCaseClash().entries, c.entries);
    EXPECT_NE(resolve("C:\\BBS\\SYSDAT2.DAT"), std::nullopt);
    EXPECT_TRUE(lastCaseClash().entries.empty());
  }
  // A name that is merely missing fails with the same ENOENT but reports no entries, which is how
  // a caller tells the two failures apart.
  EXPECT_EQ(resolve("C:\\BBS\\NOWHERE\\F.DAT"), std::nullopt);
  EXPECT_TRUE(lastCaseClash().entries.empty());
}

// A directory is looked up once: a name beside it that would now make it
// ambiguous does not change the paths through it. One renamed away is looked
// up again, and a reset forgets them all.
TEST_F(PathTest, DirectoriesFoundAreKeptUntilAPathThroughThemMisses) {
  // No component after e is spelled as on disk, so each lookup depends on case-blind matching and
  // not on an exact hit.
  const std::string path = expand("$R/e/BBS/MWORK/USERS.DAT");
  EXPECT_EQ(resolve(path), expand("$R/e/bbs/mwork/users.dat"));
  // Now bbs and Bbs both match BBS and neither exactly. A new lookup would be ambiguous, so
  // success below shows that the kept one was used.
  ASSERT_EQ(::mkdir(expand("$R/e/Bbs").c_str(), 0755), 0);
  EXPECT_EQ(resolve(path), expand("$R/e/bbs/mwork/users.dat"));
  // bbs gone: the kept name misses, and Bbs is now the one match.
  ASSERT_EQ(::rename(expand("$R/e/bbs").c_str(), expand("$R/e/old").c_str()), 0);
  ASSERT_EQ(::mkdir(expand("$R/e/Bbs/MWork").c_str(), 0755), 0);
  writeFile(expand("$R/e/Bbs/MWork/Users.dat"), "moved");
  // All three components come back in their new spelling, so nothing found below the old directory
  // was reused.
  EXPECT_EQ(resolve(path), expand("$R/e/Bbs/MWork/Users.dat"));
  // Two matches once more, and nothing kept: ambiguous.
  ASSERT_EQ(::rename(expand("$R/e/old").c_str(), expand("$R/e/bbs").c_str()), 0);
  // Without the reset the kept Bbs would go on answering and hide the ambiguity.
  resetDriveMap();
  EXPECT_EQ(resolve(path), std::nullopt);
}

TEST_F(PathTest, InferredDriveIsKeptUntilReset) {
  enter("c/BBS");
  EXPECT_EQ(resolve("C:\\BBS\\SYSDAT2.DAT"), expand("$R/c/BBS/SYSDAT2.DAT"));
  // From elsewhere, with nothing to look for, the kept directory still serves.
  enter("e/bbs");
  // The same path fails at the end of this test, once the map is empty. QUEUE.LST need not exist:
  // a missing last component resolves as a new file.
  EXPECT_EQ(resolve("C:\\QUEUE.LST"), expand("$R/c/QUEUE.LST"));
  // A path without a letter follows the current directory, now under e, and not the drive kept for
  // C.
  EXPECT_EQ(resolve("\\BBS\\MWORK\\USERS.DAT"), expand("$R/e/bbs/mwork/users.dat"));
  // Kept per letter: E is inferred on its own.
  EXPECT_EQ(resolve("E:\\BBS\\MWORK\\USERS.DAT"), expand("$R/e/bbs/mwork/users.dat"));
  resetDriveMap();
  EXPECT_EQ(resolve("C:\\QUEUE.LST"), std::nullopt);
}

// Both drives hold a BBS\MWORK\USERS.DAT, so either could answer and only the current directory
// decides.
TEST_F(PathTest, RootOfCurrentDrivePrefersTheDriveThatContainsTheCurrentDirectory) {
  ::setenv("ZARN_DRIVE_C", expand("$R/c").c_str(), 1);
  ::setenv("ZARN_DRIVE_E", expand("$R/e").c_str(), 1);
  enter("e/bbs/mwork");
  EXPECT_EQ(resolve("\\BBS\\MWORK\\USERS.DAT"), expand("$R/e/bbs/mwork/users.dat"));
  // There is no reset in between: the current drive is worked out again for each path, not
  // remembered from the first.
  enter("c/BBS");
  EXPECT_EQ(resolve("\\BBS\\MWORK\\USERS.DAT"), expand("$R/c/BBS/MWORK/USERS.DAT"));
}

TEST_F(PathTest, OpensGoThroughTheResolution) {
  ::setenv("ZARN_DRIVE_C", expand("$R/c").c_str(), 1);
  Stream* existing = openShared("c:\\bbs\\mwork\\users.dat", "r+b", Sharing::denyNone);
  ASSERT_NE(existing, nullptr);
  EXPECT_EQ(streamPath(existing), expand("$R/c/BBS/MWORK/USERS.DAT"));
  char buffer[9] = {};
  // The file holds "c/BBS/MWORK/USERS.DAT", so its first 8 bytes are "c/BBS/MW". The ninth byte of
  // the buffer stays zero and ends the string.
  EXPECT_EQ(streamRead(buffer, 1, 8, existing), 8u);
  EXPECT_EQ(std::string(buffer), "c/BBS/MW");

  Stream* created = openShared("C:\\BBS\\MWORK\\NEW.DAT", "w+b", Sharing::denyNone);
  ASSERT_NE(created, nullptr);
  EXPECT_TRUE(fileExists(expand("$R/c/BBS/MWORK/NEW.DAT")));

  // A new file through ".." at the root lands inside the drive.
  Stream* inside = openShared("C:\\..\\..\\OUTSIDE.DAT", "w+b", Sharing::denyNone);
  ASSERT_NE(inside, nullptr);
  EXPECT_EQ(streamPath(inside), expand("$R/c/OUTSIDE.DAT"));
  EXPECT_FALSE(fileExists(expand("$R/OUTSIDE.DAT")));

  // Both opens below fail in path resolution, which waiting cannot change, so neither may pause
  // for a retry. The second also shows that "w+b" creates a file but never its missing directory.
  PauseCounter pauses;
  EXPECT_EQ(openShared("C:\\BBS\\CASE\\x.DAT", "rb", Sharing::denyNone), nullptr);
  EXPECT_EQ(openShared("C:\\BBS\\NOPE\\NEW.DAT", "w+b", Sharing::denyNone), nullptr);
  EXPECT_EQ(pauses.count(), 0);
  EXPECT_FALSE(fileExists(expand("$R/c/BBS/NOPE")));
}

// A directory on the way that may be listed but not searched: the path
// resolves as given, and the open says why it fails (EACCES), never that
// the file is not there.
TEST_F(PathTest, ADirectoryThatMayNotBeSearchedIsNoMissingFile) {
  ASSERT_EQ(::mkdir((root_ + "/locked").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root_ + "/locked/sub").c_str(), 0755), 0);
  writeFile(root_ + "/locked/sub/FILE.DAT", "x");
  ASSERT_EQ(::chmod((root_ + "/locked").c_str(), 0644), 0);
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  const std::string path = root_ + "/locked/sub/FILE.DAT";
  const int status = runInChild([&] {
    // Root searches any directory: the child is a user who owns nothing.
    if (::geteuid() == 0 && !dropPrivileges(unusedId(), unusedId())) ::_exit(10);
    std::string host;
    if (!resolveHostPath(path.c_str(), host)) ::_exit(errno == ENOENT ? 11 : 12);
    if (host != path) ::_exit(13);
    errno = 0;
    if (openShared(path.c_str(), "rb", Sharing::denyNone) != nullptr) ::_exit(14);
    ::_exit(errno == EACCES ? 0 : 15);
  });
  ::chmod((root_ + "/locked").c_str(), 0755);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "11: not resolved (taken for missing); 15: not EACCES";
}

// A host path's folder and name, as the atomic replace and the program's
// guard of the board's files take them apart.
TEST(PathParts, SplitAtTheLastSlash) {
  struct Case {
    const char* path;
    const char* folder;
    const char* name;
  };
  for (const Case& c : std::vector<Case>{{"QUEUE.LST", ".", "QUEUE.LST"},
                                         {"/QUEUE.LST", "/", "QUEUE.LST"},
                                         {"/srv/bbs/QUEUE.LST", "/srv/bbs", "QUEUE.LST"},
                                         {"reports/q.lst", "reports", "q.lst"},
                                         {"reports/", "reports", ""},
                                         {"", ".", ""}}) {
    const detail::PathParts parts = detail::splitPath(c.path);
    EXPECT_EQ(parts.folder, c.folder) << c.path;
    EXPECT_EQ(parts.name, c.name) << c.path;
  }
}

// The current directory is had whole also when it is longer than PATH_MAX,
// and is empty once it is gone.
TEST_F(PathTest, CurrentDirectoryOfAnyLengthAndNoneOnceRemoved) {
  const std::string name(200, 'd');
  std::string deep = root_;
  enter("");
  int levels = 0;
  for (; deep.size() <= PATH_MAX + 200; ++levels) {
    ASSERT_EQ(::mkdir(name.c_str(), 0755), 0);
    ASSERT_EQ(::chdir(name.c_str()), 0);
    deep += "/" + name;
  }
  EXPECT_EQ(detail::currentDirectory(), deep);

  ASSERT_EQ(::mkdir("gone", 0755), 0);
  ASSERT_EQ(::chdir("gone"), 0);
  ASSERT_EQ(::rmdir("../gone"), 0);
  EXPECT_EQ(detail::currentDirectory(), "");

  // Taken down level by level: the whole path is too long for one call.
  ASSERT_EQ(::chdir(".."), 0);
  for (; levels > 0; --levels) {
    ASSERT_EQ(::chdir(".."), 0);
    ASSERT_EQ(::rmdir(name.c_str()), 0);
  }
}

}  // namespace
}  // namespace zarn::test

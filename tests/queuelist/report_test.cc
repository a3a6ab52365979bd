// The report's format and the way its file replaces the previous report.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "paths_internal.h"
#include "report.h"
#include "settings.h"
#include "syscalls_internal.h"
#include "testutil.h"
#include "zarn/shareio.h"

namespace zarn::test {
namespace {

// Follows symbolic links, so for a link it gives the mode of the file behind it. The mask 07777
// drops the file type and keeps the setuid, setgid and sticky bits beside the permissions. A
// failed stat leaves the zeroed struct, so the result is 0, which no test here expects.
mode_t modeOf(const std::string& path) {
  struct stat status {};
  ::stat(path.c_str(), &status);
  return status.st_mode & 07777;
}

// Writes `bytes` as a whole report on `name` and commits it.
bool writeReport(const std::string& name, const std::string& bytes) {
  // The result of reportWrite is not looked at: a write that fails shows up as false from
  // commitReport, because bytes may stay buffered until then.
  ReportFile report;
  if (!openReport(name.c_str(), report)) return false;
  reportWrite(report, bytes);
  return commitReport(report);
}

// --- Format

TEST(WriteCentred, PrecedesTheTextByThirtyNineLessHalfItsLength) {
  // The half is rounded down: "for" has 3 characters, so 39 - 1 = 38 spaces, and 39 characters
  // give 39 - 19 = 20. Each case replaces the same C.LST, so the comparison also shows that
  // nothing of the case before remains.
  struct {
    std::string text;
    std::size_t spaces;
  } cases[] = {
      {"Queue List", 34}, {"for", 38}, {"Title", 37}, {"", 39}, {std::string(39, 't'), 20}};
  TempDir dir;
  for (const auto& c : cases) {
    ReportFile report;
    ASSERT_TRUE(openReport(dir.file("C.LST").c_str(), report));
    writeCentred(c.text.c_str(), report);
    ASSERT_TRUE(commitReport(report));
    EXPECT_EQ(readFile(dir.file("C.LST")), std::string(c.spaces, ' ') + c.text + "\r\n")
        << '"' << c.text << '"';
  }
}

// With false for the configuration flag, the "for" and title lines are left out, and default
// settings add no codes. The 215 fixed bytes are 46 for the centred heading, 2 for the blank line,
// 81 for the column names, 82 for the dashes and 4 for the trailer.
TEST(ReportFormat, WithoutConfigurationIsHeadingRowsAndTrailerOnly) {
  TempDir dir;
  ReportSettings s;
  ReportFile report;
  ASSERT_TRUE(openReport(dir.file("Q.LST").c_str(), report));
  writeHeading(s, false, report);
  // A row is 2 spaces, the number padded to 6, 4 spaces, the name padded to 40, a space, the
  // network padded to 19, a space and the count padded to 5: 78 characters, or 80 bytes with its
  // line end.
  ConferenceRows(s).write(1, "Main Board", "FidoLike", 12, report);
  writeTrailer(s, false, report);
  ASSERT_TRUE(commitReport(report));
  const std::string expected =
      std::string(34, ' ') + "Queue List\r\n" + "\r\n" +
      " Conf #     Conference                               Network            # Users\r\n" +
      std::string(80, '-') + "\r\n" +
      "  1         Main Board                               FidoLike            12   \r\n" +
      "\r\n\r\n";
  EXPECT_EQ(readFile(dir.file("Q.LST")), expected);
  // 215 bytes and 80 per conference, when every field fits its column.
  EXPECT_EQ(expected.size(), 215u + 80u);
}

// Every text here holds something that printf would interpret, so a field used as a format instead
// of as data would change the output. The codes are all different, so two that changed places
// would show as well.
TEST(ReportFormat, PutsEveryCodeInItsPlaceAndWritesPercentSignsUnchanged) {
  TempDir dir;
  ReportSettings s;
  std::strcpy(s.title, "Board %s");
  std::strcpy(s.clearCode, "%n%s@CLS@");
  std::strcpy(s.pauseCode, "%d@PAUSE@");
  const char* codes[8] = {"%s1", "%n2", "@3@", "%%4", "%05", "<6>", "%s7", "%n8"};
  for (int k = 0; k < 8; ++k) std::strcpy(s.colourCodes[k], codes[k]);
  ReportFile report;
  ASSERT_TRUE(openReport(dir.file("Q.LST").c_str(), report));
  writeHeading(s, true, report);
  ConferenceRows(s).write(7, "Name %s", "Net %n", 3, report);
  writeTrailer(s, true, report);
  ASSERT_TRUE(commitReport(report));
  // Codes take no part in the padding: "Name %s" is 7 characters and gets 33 spaces to fill 40,
  // whatever stands before it. In "%057" the code is "%05" and 7 is the conference number. The
  // clear code has a line of its own, while the pause code ends the file without a line end.
  const std::string expected =
      "%n%s@CLS@\r\n"
      "%s1" +
      std::string(34, ' ') + "Queue List\r\n" + "%n2" + std::string(38, ' ') + "for\r\n" + "@3@" +
      std::string(35, ' ') + "Board %s\r\n" + "\r\n" +
      " %05Conf #     <6>Conference                               %s7Network            "
      "%n8# Users\r\n" +
      "%%4" + std::string(80, '-') + "\r\n" + "  %057         <6>Name %s" + std::string(33, ' ') +
      " %s7Net %n" + std::string(13, ' ') + " %n83    \r\n" + "\r\n\r\n%d@PAUSE@";
  EXPECT_EQ(readFile(dir.file("Q.LST")), expected);
}

TEST(ReportFormat, FieldsThatFillTheirColumnsExactlyKeepTheRowAt78Characters) {
  TempDir dir;
  ReportSettings s;
  ReportFile report;
  ASSERT_TRUE(openReport(dir.file("Q.LST").c_str(), report));
  // These are the full widths of the name and network columns. With a 6-digit number and a 5-digit
  // count no field has any padding left, and only the fixed gaps separate them.
  const std::string name40(40, 'N'), network19(19, 'W');
  const ConferenceRows rows(s);
  rows.write(123456, name40, network19, 32767, report);
  // The name of 41 characters is neither cut nor robbed of the space after it, so the network
  // starts one column later and this row has 79 characters.
  rows.write(9, name40 + "+", network19, 1, report);  // one past: the slow way
  ASSERT_TRUE(commitReport(report));
  EXPECT_EQ(readFile(dir.file("Q.LST")), "  123456    " + name40 + " " + network19 + " 32767\r\n" +
                                             "  9         " + name40 + "+ " + network19 +
                                             " 1    \r\n");
}

TEST(ReportFormat, ALongerFieldShiftsTheRestOfItsRowRight) {
  TempDir dir;
  ReportSettings s;
  ReportFile report;
  ASSERT_TRUE(openReport(dir.file("Q.LST").c_str(), report));
  const std::string name45(45, 'N');
  const std::string network25(25, 'W');
  const ConferenceRows writer(s);
  writer.write(2, name45, "Net", 5, report);
  writer.write(3, "x", network25, 5, report);
  writer.write(1234567, "x", "y", 123456, report);
  ASSERT_TRUE(commitReport(report));
  const std::string rows = readFile(dir.file("Q.LST"));
  // The rows are cut apart at their line ends. The third one's length subtracts 4: the line end
  // that starts at `second` and the one that closes the file.
  std::size_t first = rows.find("\r\n"), second = rows.find("\r\n", first + 2);
  const std::string row1 = rows.substr(0, first);
  const std::string row2 = rows.substr(first + 2, second - first - 2);
  const std::string row3 = rows.substr(second + 2, rows.size() - second - 4);
  // The name is written whole from column 13; the network starts at column
  // 54 + 5 and the count at 74 + 5.
  EXPECT_EQ(row1.substr(12, 45), name45);
  EXPECT_EQ(row1.find("Net"), 53u + 5u);
  EXPECT_EQ(row1.size(), 78u + 5u);
  EXPECT_EQ(row2.substr(53, 25), network25);
  // The network fills offsets 53 to 77, its separating space is at 78 and the count at 79. The
  // search starts at 53 to look only at what follows the name column.
  EXPECT_EQ(row2.find('5', 53), 73u + 6u);
  // The 7-digit number is one past its width of 6 and keeps its 4 spaces, so the name begins at
  // offset 13 instead of 12. The 6-digit count is one past its width too, which makes the row 80
  // characters long.
  EXPECT_EQ(row3,
            "  1234567    x" + std::string(39, ' ') + " y" + std::string(18, ' ') + " 123456");
}

// --- The file

TEST(ReportFile, NewReportGetsTheModeOfAnOrdinaryCreateNever0600) {
  // A temporary file made the usual private way has mode 0600, and a rename would carry that over
  // to the report. Expected instead are 0644 for umask 022, 0666 for 0 and 0640 for 027.
  TempDir dir;
  for (mode_t mask : {mode_t{022}, mode_t{0}, mode_t{027}}) {
    mode_t old = ::umask(mask);
    // The mask in the name, in decimal (022 gives NEW18.LST), makes each round create a new file.
    // A report that already existed would pass on its own permissions and hide the effect of the
    // umask.
    std::string name = dir.file("NEW" + std::to_string(mask) + ".LST");
    bool written = writeReport(name, "list\r\n");
    ::umask(old);
    // Checked only after the umask is back, since a failing ASSERT leaves the test at once and
    // would let the changed mask reach later tests.
    ASSERT_TRUE(written);
    EXPECT_EQ(modeOf(name), 0666 & ~mask) << "umask " << mask;
  }
}

TEST(ReportFile, ReplacesTheReportKeepingItsPermissionsAndLeavesNothingElse) {
  TempDir dir;
  writeFile(dir.file("QUEUE.LST"), "old list\r\n");
  ::chmod(dir.file("QUEUE.LST").c_str(), 0640);
  ASSERT_TRUE(writeReport(dir.file("QUEUE.LST"), "new list\r\n"));
  EXPECT_EQ(readFile(dir.file("QUEUE.LST")), "new list\r\n");
  // 0640 is not what a new file gets under the common umask 022 (0644), so a report that merely
  // took the default mode would be noticed.
  EXPECT_EQ(modeOf(dir.file("QUEUE.LST")), 0640u);
  EXPECT_EQ(entriesOf(dir.path()), std::set<std::string>{"QUEUE.LST"});
}

TEST(ReportFile, ReplacedReportKeepsItsOwnerAndGroupWhereTheUserMayGiveThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may give a file to another owner";
  TempDir dir;
  writeFile(dir.file("QUEUE.LST"), "old list\r\n");
  // Both ids differ from root's 0, which the replacement file would have if nobody gave it away.
  ASSERT_EQ(::chown(dir.file("QUEUE.LST").c_str(), 4321, 8765), 0);
  ::chmod(dir.file("QUEUE.LST").c_str(), 0640);
  ASSERT_TRUE(writeReport(dir.file("QUEUE.LST"), "new list\r\n"));
  struct stat status {};
  ASSERT_EQ(::stat(dir.file("QUEUE.LST").c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, 4321u);
  EXPECT_EQ(status.st_gid, 8765u);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
}

TEST(ReportFile, TargetThatIsNotAPlainFileIsNeverReplaced) {
  TempDir dir;
  ASSERT_EQ(::mkfifo(dir.file("FIFO.LST").c_str(), 0644), 0);
  ReportFile report;
  // The refusal has to come without opening the pipe for writing in the ordinary way, which would
  // block while no reader exists. A rename onto it would succeed and turn it into a plain file,
  // hence the check of its type below.
  EXPECT_FALSE(openReport(dir.file("FIFO.LST").c_str(), report));
  struct stat status {};
  ASSERT_EQ(::lstat(dir.file("FIFO.LST").c_str(), &status), 0);
  EXPECT_TRUE(S_ISFIFO(status.st_mode));
  EXPECT_EQ(entriesOf(dir.path()), std::set<std::string>{"FIFO.LST"});
  // A device, through a link to it as well: /dev is never written into.
  ASSERT_EQ(::symlink("/dev/null", dir.file("NULL.LST").c_str()), 0);
  // For root, a rename onto the link's target would replace the system's /dev/null with a plain
  // file. The character device is therefore checked again afterwards.
  EXPECT_FALSE(openReport(dir.file("NULL.LST").c_str(), report));
  EXPECT_FALSE(openReport("/dev/null", report));
  ASSERT_EQ(::lstat("/dev/null", &status), 0);
  EXPECT_TRUE(S_ISCHR(status.st_mode));
}

TEST(ReportFile, ThroughASymbolicLinkReplacesTheFileItPointsTo) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("shared").c_str(), 0755), 0);
  writeFile(dir.file("shared/queue.lst"), "old\r\n");
  ::chmod(dir.file("shared/queue.lst").c_str(), 0644);
  // A relative link, and a link to that link.
  ASSERT_EQ(::symlink("shared/queue.lst", dir.file("LINK.LST").c_str()), 0);
  // The links have to be resolved before the rename, because rename acts on the link itself and
  // would put the new file in its place. The first link's relative target counts from the
  // directory of the link, not from the working directory.
  ASSERT_EQ(::symlink(dir.file("LINK.LST").c_str(), dir.file("LINK2.LST").c_str()), 0);
  ASSERT_TRUE(writeReport(dir.file("LINK2.LST"), "new\r\n"));

  struct stat status {};
  ASSERT_EQ(::lstat(dir.file("LINK.LST").c_str(), &status), 0);
  EXPECT_TRUE(S_ISLNK(status.st_mode));
  ASSERT_EQ(::lstat(dir.file("LINK2.LST").c_str(), &status), 0);
  EXPECT_TRUE(S_ISLNK(status.st_mode));
  EXPECT_EQ(readFile(dir.file("shared/queue.lst")), "new\r\n");
  EXPECT_EQ(modeOf(dir.file("shared/queue.lst")), 0644u);
  // A temporary file left beside the real file, rather than beside the link, would show up here.
  EXPECT_EQ(entriesOf(dir.file("shared")), std::set<std::string>{"queue.lst"});

  // A dangling link gets its file created where it points.
  ASSERT_EQ(::symlink("shared/later.lst", dir.file("LATER.LST").c_str()), 0);
  // Only the last part of the link's target is missing; its directory "shared" exists, so the file
  // can be created.
  ASSERT_TRUE(writeReport(dir.file("LATER.LST"), "x\r\n"));
  EXPECT_EQ(readFile(dir.file("shared/later.lst")), "x\r\n");
  // A loop of links cannot be created.
  ASSERT_EQ(::symlink("LOOP.LST", dir.file("LOOP.LST").c_str()), 0);
  ReportFile report;
  EXPECT_FALSE(openReport(dir.file("LOOP.LST").c_str(), report));
}

TEST(ReportFile, ReportThatCannotBeCreatedIsRefusedAtOpen) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("ADIR").c_str(), 0755), 0);
  std::string names[] = {"", dir.file("MISSING/QUEUE.LST"), dir.file("ADIR")};
  for (const std::string& name : names) {
    ReportFile report;
    EXPECT_FALSE(openReport(name.c_str(), report)) << '"' << name << '"';
  }
  // No temporary file was left by any refusal.
  for (const std::string& name : entriesOf(dir.path())) EXPECT_NE(name[0], '.') << name;
  EXPECT_TRUE(entriesOf(dir.file("ADIR")).empty());
}

// The replace is a rename: only the report's directory must let the user
// write. A report that is read-only to the user (another user's, 0444) in a
// directory the user may write is replaced and keeps its permissions; one
// in a directory the user may not write is refused at the open, before
// anything is created, whoever may write the report itself. Run as a user
// who owns neither (as root, a child drops to one).
TEST(ReportFile, OnlyTheDirectoryDecidesWhetherAReportCanBeReplaced) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const unsigned user = ::geteuid() == 0 ? unusedId(47100) : ::geteuid();
  const unsigned other = unusedId(user + 1);
  const std::string open = dir.file("OPEN"), closed = dir.file("CLOSED");
  ASSERT_EQ(::mkdir(open.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(closed.c_str(), 0555), 0);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(open.c_str(), user, user), 0);
    ASSERT_EQ(::chown(closed.c_str(), user, user), 0);
  }
  writeFile(open + "/RO.LST", "read-only\r\n");
  ASSERT_EQ(::chmod((open + "/RO.LST").c_str(), 0444), 0);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((open + "/RO.LST").c_str(), other, other), 0);
  }
  const std::string results = dir.file("results");
  writeFile(results, "");
  ASSERT_EQ(::chmod(results.c_str(), 0666), 0);
  const int status = runInChild([&] {
    if (::geteuid() == 0 && !dropPrivileges(user, user)) ::_exit(2);
    std::string seen;
    seen += writeReport(open + "/RO.LST", "new list\r\n") ? "replaced" : "refused";
    ReportFile report;
    const bool opened = openReport((closed + "/QUEUE.LST").c_str(), report);
    seen += opened ? " created" : std::string(" ") + std::strerror(errno);
    discardReport(report);
    const int out = ::open(results.c_str(), O_WRONLY | O_TRUNC);
    if (out < 0 || ::write(out, seen.data(), seen.size()) != static_cast<ssize_t>(seen.size())) {
      ::_exit(3);
    }
    ::close(out);
  });
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  if (::geteuid() != 0 && ::access(closed.c_str(), W_OK) == 0) {
    GTEST_SKIP() << "this user may write a 0555 directory";
  }
  EXPECT_EQ(readFile(results), "replaced Permission denied");
  EXPECT_EQ(readFile(open + "/RO.LST"), "new list\r\n");
  EXPECT_EQ(modeOf(open + "/RO.LST"), 0444u);
  EXPECT_EQ(entriesOf(open), std::set<std::string>{"RO.LST"});
  EXPECT_TRUE(entriesOf(closed).empty());
  if (::geteuid() == 0) {
    struct stat status {};
    ASSERT_EQ(::stat((open + "/RO.LST").c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, user);  // only root can give a file away
  }
}

// A name near the file-name limit still gets a temporary file (its name
// cut to fit, with a hash of the whole), two such names that differ only
// at their end get temporary files of their own, and what a run that died
// left of one is removed by the next.
TEST(ReportFile, NamesUpToTheFileNameLimitAreReplacedAndCleanedUpAfter) {
  TempDir dir;
  const std::string common(240, 'n');
  // The limit is 255 bytes on common file systems. The fourth and fifth names are exactly that
  // long and differ in their last byte only; the sixth has a two-byte UTF-8 character at offsets
  // 240 and 241, near where a shortened name may be cut.
  for (const std::string& name : {std::string(200, 'a'), std::string(237, 'b'),
                                  std::string(238, 'c'), common + std::string(15, 'x'),
                                  common + std::string(14, 'x') + "y", common + "\xc3\xa9xyz"}) {
    SCOPED_TRACE(name.size());
    const std::string path = dir.file(name);
    // A run that dies with its temporary file written and open.
    const int status = runInChild([&] {
      // _exit runs no destructors, so the report is neither committed nor discarded and its
      // temporary file stays on disk, as after a crash.
      ReportFile report;
      ::_exit(openReport(path.c_str(), report) ? 0 : 1);
    });
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_TRUE(writeReport(path, name.substr(0, 4) + "\r\n"));
    EXPECT_EQ(readFile(path), name.substr(0, 4) + "\r\n");
    for (const std::string& entry : entriesOf(dir.path())) {
      EXPECT_NE(entry[0], '.') << "left behind: " << entry;
    }
  }
  // One report for each of the six names: none was taken for another's, and no temporary file is
  // counted among them.
  EXPECT_EQ(entriesOf(dir.path()).size(), 6u);
}

TEST(ReportFile, NameWithADriveResolvesLikeTheBoardsPaths) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("reports").c_str(), 0755), 0);
  ::setenv("ZARN_DRIVE_R", dir.path().c_str(), 1);
  // Called after each change of the environment, so that R: is known for this write and forgotten
  // again for the tests that follow.
  resetDriveMap();
  bool written = writeReport("R:\\REPORTS\\QUEUE.LST", "drive\r\n");
  ::unsetenv("ZARN_DRIVE_R");
  resetDriveMap();
  ASSERT_TRUE(written);
  // The directory's case as found; the new file's name as given.
  EXPECT_EQ(readFile(dir.file("reports/QUEUE.LST")), "drive\r\n");
}

// A failing step at any point of the commit leaves the previous report
// (its bytes, permissions, owner and group) and no temporary file, and says
// which step it was. A look at the old report that fails, or an owner,
// group or mode that cannot be given, is such a step: the new report never
// takes its place with other owners or wider permissions.
TEST(ReportFile, FailedCommitLeavesThePreviousReportAndNoTemporaryFile) {
  // The errno a failing entry gives, and the target whose stat fails.
  static int error;
  static std::string target;
  struct Fault {
    const char* step;
    int error;
    AtomicStep failed;
    void (*inject)(SystemCalls&);
    bool needsRoot = false;  // an old report of another owner, which only root can give back
  } faults[] = {
      {"pwrite", ENOSPC, AtomicStep::write,
       [](SystemCalls& c) {
         c.pwrite = [](int, const void*, size_t, off_t) -> ssize_t {
           errno = error;
           return -1;
         };
       }},
      {"fsync", EIO, AtomicStep::write,
       [](SystemCalls& c) {
         c.fsync = [](int) {
           errno = error;
           return -1;
         };
       }},
      {"stat of the old report", EIO, AtomicStep::readOld,
       [](SystemCalls& c) {
         c.stat = [](const char* path, struct stat* status) {
           if (path != target) return defaultSystemCalls().stat(path, status);
           errno = error;
           return -1;
         };
       }},
      {"stat of the old report", EACCES, AtomicStep::readOld,
       [](SystemCalls& c) {
         c.stat = [](const char* path, struct stat* status) {
           if (path != target) return defaultSystemCalls().stat(path, status);
           errno = error;
           return -1;
         };
       }},
      {"fchown", EPERM, AtomicStep::keepOwner,
       [](SystemCalls& c) {
         c.fchown = [](int, uid_t, gid_t) {
           errno = error;
           return -1;
         };
       },
       true},
      {"fchown", EINVAL, AtomicStep::keepOwner,
       [](SystemCalls& c) {
         c.fchown = [](int, uid_t, gid_t) {
           errno = error;
           return -1;
         };
       },
       true},
      {"fchown", EIO, AtomicStep::keepOwner,
       [](SystemCalls& c) {
         c.fchown = [](int, uid_t, gid_t) {
           errno = error;
           return -1;
         };
       },
       true},
      {"fchmod", EPERM, AtomicStep::keepMode,
       [](SystemCalls& c) {
         c.fchmod = [](int, mode_t) {
           errno = error;
           return -1;
         };
       }},
      {"close", EIO, AtomicStep::write,
       [](SystemCalls& c) {
         c.close = [](int fd) {
           ::close(fd);
           errno = error;
           return -1;
         };
       }},
      {"rename", EXDEV, AtomicStep::rename,
       [](SystemCalls& c) {
         c.rename = [](const char*, const char*) {
           errno = error;
           return -1;
         };
       }},
  };
  const bool root = ::geteuid() == 0;
  for (const Fault& fault : faults) {
    SCOPED_TRACE(std::string(fault.step) + ", " + std::strerror(fault.error));
    if (fault.needsRoot && !root) continue;
    TempDir dir;
    target = dir.file("QUEUE.LST");
    writeFile(target, "previous\r\n");
    ::chmod(target.c_str(), 0604);
    if (root) {
      ASSERT_EQ(::chown(target.c_str(), 4321, 8765), 0);
    }
    struct stat before {};
    ASSERT_EQ(::stat(target.c_str(), &before), 0);
    ReportFile report;
    // Created 0600 under this umask, so that fchmod is needed.
    const mode_t mask = ::umask(077);
    const bool opened = openReport(target.c_str(), report);
    ::umask(mask);
    ASSERT_TRUE(opened);
    reportWrite(report, "new list\r\n");  // still in the buffer: written at the commit
    {
      ScopedSystemCalls restore;
      error = fault.error;
      fault.inject(systemCalls());
      EXPECT_FALSE(commitReport(report));
      EXPECT_EQ(errno, fault.error);
    }
    EXPECT_EQ(report.failedStep, fault.failed);
    EXPECT_EQ(readFile(target), "previous\r\n");
    struct stat after {};
    ASSERT_EQ(::stat(target.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(entriesOf(dir.path()), std::set<std::string>{"QUEUE.LST"});
  }
}

// While it is written, the temporary report is readable by no more users
// than the report it replaces: it is created with the old one's
// permissions (the umask may narrow them), a first report with 0666 less
// the umask.
TEST(ReportFile, TheTemporaryReportIsNeverWiderThanTheOneItReplaces) {
  const struct {
    int old;  // -1: no report yet
    mode_t temporary;
  } cases[] = {{0600, 0600}, {0640, 0640}, {0604, 0604}, {0666, 0644}, {-1, 0644}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.old);
    TempDir dir;
    const std::string target = dir.file("QUEUE.LST");
    if (c.old >= 0) {
      writeFile(target, "previous\r\n");
      ASSERT_EQ(::chmod(target.c_str(), static_cast<mode_t>(c.old)), 0);
    }
    const mode_t mask = ::umask(022);
    ReportFile report;
    const bool opened = openReport(target.c_str(), report);
    ::umask(mask);
    ASSERT_TRUE(opened);
    EXPECT_EQ(modeOf(report.tempPath), c.temporary);
    discardReport(report);
  }
}

TEST(ReportFile, ShortAndInterruptedWritesStillGiveTheWholeReport) {
  ScopedSystemCalls restore;
  // Static because a lambda without captures can reach it, and set to 0 separately so that a
  // repeated run of the test starts the same way.
  static int calls;
  calls = 0;
  systemCalls().pwrite = [](int fd, const void* data, size_t size, off_t offset) -> ssize_t {
    // Every third call is interrupted and the others take at most 1000 bytes, so the 200000 bytes
    // need at least 200 successful calls. The writer must retry after EINTR and continue from
    // where a short write stopped.
    if (++calls % 3 == 0) {
      errno = EINTR;
      return -1;
    }
    return ::pwrite(fd, data, size > 1000 ? 1000 : size, offset);
  };
  TempDir dir;
  std::string bytes;
  // 1000 is 38 * 26 + 12, so the piece at offset 1000 begins with 'm', not 'a'. A piece of 1000
  // bytes lost or written twice would therefore break the alphabet's sequence.
  for (int i = 0; i < 200000; ++i) bytes.push_back(static_cast<char>('a' + i % 26));
  ASSERT_TRUE(writeReport(dir.file("BIG.LST"), bytes));
  EXPECT_EQ(readFile(dir.file("BIG.LST")), bytes);
}

// While the report is written, its temporary file carries the run's mark
// (a write lock on its first byte), which tells a run that cannot see this
// process that the file is not stale; the mark goes with the file.
TEST(ReportFile, TemporaryFileCarriesTheRunsMarkWhileItIsWritten) {
  TempDir dir;
  ReportFile report;
  ASSERT_TRUE(openReport(dir.file("QUEUE.LST").c_str(), report));
  // A process does not see its own record locks as conflicts, so the question has to come from a
  // child.
  EXPECT_EQ(lockSeenFromChild(report.tempPath, 0, 1), F_WRLCK);
  reportWrite(report, "a list\r\n");
  // Asked again after a write, since closing any other descriptor of the same file would silently
  // drop the process's record locks on it.
  EXPECT_EQ(lockSeenFromChild(report.tempPath, 0, 1), F_WRLCK);
  ASSERT_TRUE(commitReport(report));
  EXPECT_EQ(lockSeenFromChild(dir.file("QUEUE.LST"), 0, 1), F_UNLCK);
}

TEST(ReportFile, DiscardRemovesTheTemporaryFileAndKeepsThePreviousReport) {
  TempDir dir;
  writeFile(dir.file("QUEUE.LST"), "previous\r\n");
  ReportFile report;
  ASSERT_TRUE(openReport(dir.file("QUEUE.LST").c_str(), report));
  reportWrite(report, std::string(300000, 'x'));  // some of it on disk already
  // The previous report and the temporary file, both in the same directory as the rename needs.
  EXPECT_EQ(entriesOf(dir.path()).size(), 2u);
  discardReport(report);
  EXPECT_EQ(readFile(dir.file("QUEUE.LST")), "previous\r\n");
  EXPECT_EQ(entriesOf(dir.path()), std::set<std::string>{"QUEUE.LST"});
  // A discarded report has nothing left to commit: the call must fail and leave the previous list
  // alone.
  EXPECT_FALSE(commitReport(report));
  EXPECT_EQ(readFile(dir.file("QUEUE.LST")), "previous\r\n");
}

}  // namespace
}  // namespace zarn::test

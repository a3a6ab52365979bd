// The lines that follow a failure or a warning on standard error.
#include "explain.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "testutil.h"
#include "zarn/bbsdata.h"

namespace zarn {
namespace {

// The line after a fatal message, from the failure it was formed from: one
// case for each kind, and for an open each way the host path can fail.
TEST(ExplainFatal, SaysWhatTheRecordTellsForEachKindOfFailure) {
  // The directory plays two parts: it holds the index file that two cases look at, and it becomes
  // the working directory while the cases run, so that relative names such as SYSDAT2.DAT belong
  // to it.
  test::TempDir dir;
  // The expected texts name this directory by its resolved path, so they hold even where the
  // temporary directory is reached through a symbolic link.
  const std::string here = test::realPath(dir.path());
  // Two zeroed records, against a user count of 5 set below, give "holds 2 entries, fewer than the
  // 5 users". ALIAS.IDX is deliberately not created, so the same kind of read failure yields the
  // "no ALIAS.IDX at" text instead.
  test::writeFile(dir.file("USERS.IDX"), std::string(2 * UserIndexEntry::kSize, '\0'));
  // Fills in what the cases have in common and leaves cause, reason and clash at their defaults;
  // the three failures built by hand below add those or change the name. An empty hostPath stands
  // for a path that no longer resolves, where the expected text falls back to the board path. An
  // error of 0 means that no system error belongs to the failure.
  const auto failure = [](FailureKind kind, DataFile file, const char* fileName,
                          std::string boardPath, std::string hostPath, int error) {
    Failure f;
    f.kind = kind;
    f.file = file;
    // Both names start out equal; only the message file's case sets them apart, which shows which
    // of the two the text takes.
    f.fileName = f.name = fileName;
    f.boardPath = std::move(boardPath);
    f.hostPath = std::move(hostPath);
    f.error = error;
    return f;
  };
  Failure messageFile = failure(FailureKind::open, DataFile::messagePointers, "M0007.PTR",
                                "BBS\\MWORK\\M0007.PTR", "", ENOENT);
  // With name and fileName now different, the text must say "Conference PTR file" and leave
  // M0007.PTR to the path after it.
  messageFile.name = "Conference PTR file";
  Failure unusable = failure(FailureKind::open, DataFile::users, "USERS.DAT",
                             "BBS\\MWORK\\USERS.DAT", "BBS/MWORK/USERS.DAT", EISDIR);
  // A cause takes precedence over the error number: the expected text is the reason alone, with no
  // "cannot open" before it and nothing about EISDIR after it.
  unusable.cause = FailureCause::notRegularFile;
  // The escape byte sits inside the path, so the case shows that the reason is cleaned before it
  // reaches a terminal: one '?' replaces that byte and the printable "[2J" stays.
  unusable.reason = "BBS/MWORK/\x1b[2JUSERS.DAT: not a regular file (a directory)";
  Failure clash =
      failure(FailureKind::open, DataFile::users, "USERS.DAT", "BBS\\MWORK\\USERS.DAT", "", ENOENT);
  // Directory, wanted name, then the names found there, in the order the text lists them. The
  // error is still ENOENT, yet the clash must be told rather than a missing file.
  clash.clash = {here, "USERS.DAT", {"USERS.dat", "users.DAT"}};
  const struct {
    const char* behaviour;
    Failure failure;
    std::string explanation;
  } cases[] = {
      {"a cause: its reason, every control shown as '?'", unusable,
       "BBS/MWORK/?[2JUSERS.DAT: not a regular file (a directory)"},
      {"no SYSDAT2.DAT here",
       failure(FailureKind::open, DataFile::sysDat2, "SYSDAT2.DAT", "SYSDAT2.DAT", "SYSDAT2.DAT",
               ENOENT),
       "no SYSDAT2.DAT in " + here + ": run zarn in the board's node directory"},
      {"a SYSDAT2.DAT that may not be read",
       failure(FailureKind::open, DataFile::sysDat2, "SYSDAT2.DAT", "SYSDAT2.DAT", "SYSDAT2.DAT",
               EACCES),
       "cannot open SYSDAT2.DAT in " + here + ": Permission denied"},
      {"no SYSDAT1.DAT in the home directory",
       failure(FailureKind::open, DataFile::sysDat1, "SYSDAT1.DAT", "BBS\\SYSDAT1.DAT",
               "BBS/SYSDAT1.DAT", ENOENT),
       "no SYSDAT1.DAT at BBS/SYSDAT1.DAT (the home path BBS from SYSDAT2.DAT)"},
      {"a SYSDAT1.DAT that may not be read",
       failure(FailureKind::open, DataFile::sysDat1, "SYSDAT1.DAT", "BBS\\SYSDAT1.DAT",
               "BBS/SYSDAT1.DAT", EACCES),
       "cannot open BBS/SYSDAT1.DAT: Permission denied (the home path BBS from SYSDAT2.DAT)"},
      {"a file held open in a conflicting mode for the whole minute",
       failure(FailureKind::open, DataFile::userSup, "USERS.SUP", "BBS\\MWORK\\USERS.SUP",
               "BBS/MWORK/USERS.SUP", kSharingViolation),
       "BBS/MWORK/USERS.SUP stayed held open by another process in a conflicting sharing mode "
       "(60 tries a second apart)"},
      {"the same, where the path no longer resolves: the board path",
       failure(FailureKind::open, DataFile::userSup, "USERS.SUP", "BBS\\MWORK\\USERS.SUP", "",
               kSharingViolation),
       "BBS\\MWORK\\USERS.SUP stayed held open by another process in a conflicting sharing "
       "mode (60 tries a second apart)"},
      {"a message file whose directory is missing: named as its message names it", messageFile,
       "cannot open Conference PTR file at BBS\\MWORK\\M0007.PTR: a directory of that path "
       "does not exist (No such file or directory)"},
      {"names that differ only in case", clash,
       "cannot open USERS.DAT at BBS\\MWORK\\USERS.DAT: " + here +
           " holds USERS.dat and users.DAT, which differ from USERS.DAT only in case, so it "
           "names none of them; rename or remove all but one"},
      {"a file that may not be opened",
       failure(FailureKind::open, DataFile::conferences, "MCONF.DAT", "BBS\\MWORK\\MCONF.DAT",
               "BBS/MWORK/MCONF.DAT", EACCES),
       "cannot open BBS/MWORK/MCONF.DAT: Permission denied"},
      {"an index shorter than USERS.DAT",
       failure(FailureKind::read, DataFile::userIndex, "USERS.IDX", "L:\\USERS.IDX",
               dir.file("USERS.IDX"), 0),
       dir.file("USERS.IDX") + " holds 2 entries, fewer than the 5 users of USERS.DAT"},
      {"an index that is missing",
       failure(FailureKind::read, DataFile::aliasIndex, "ALIAS.IDX", "L:\\ALIAS.IDX",
               dir.file("ALIAS.IDX"), 0),
       "no ALIAS.IDX at " + dir.file("ALIAS.IDX") + ", the index of the 5 users of USERS.DAT"},
      {"a record not read, without a wait: nothing to add",
       failure(FailureKind::read, DataFile::users, "USERS.DAT", "BBS\\MWORK\\USERS.DAT",
               "BBS/MWORK/USERS.DAT", EIO),
       ""},
      {"a record not written: nothing to add",
       failure(FailureKind::write, DataFile::users, "USERS.DAT", "BBS\\MWORK\\USERS.DAT",
               "BBS/MWORK/USERS.DAT", EIO),
       ""},
      {"too many records",
       failure(FailureKind::tooManyRecords, DataFile::fileAreas, "FAREA.DAT",
               "BBS\\MWORK\\FAREA.DAT", "BBS/MWORK/FAREA.DAT", 0),
       "FAREA.DAT holds more than 32767 records, more than the board's counts can hold"},
      {"no memory: nothing to add", failure(FailureKind::noMemory, DataFile::none, "", "", "", 0),
       ""},
      {"no failure at all", Failure{}, ""},
  };
  // Taken as an absolute path before the directory changes; a plain "." would afterwards mean the
  // temporary directory and could not lead back.
  const std::string saved = test::realPath(".");
  // Comes before the shared data set is touched, so a failure here leaves the test with nothing to
  // undo.
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  // explainFatal gets only the failure as its argument; the home path and the user count in its
  // texts come from this global, so both must be set before the loop.
  dataSet.homePath = "BBS";
  dataSet.userCount = 5;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour);
    // A mismatch is recorded without leaving the test, so the remaining cases run and the
    // restoring lines below are reached.
    EXPECT_EQ(explainFatal(c.failure), c.explanation);
  }
  // The data set and the working directory belong to the whole process; left changed, they would
  // leak into tests that run later in it.
  dataSet = DataSet{};
  ASSERT_EQ(::chdir(saved.c_str()), 0);
}

// The width leaves out the line end: "one two" has 7 characters and stays whole at width 7. At
// width 8, "one two three" would need 13, so it breaks after "two". Line ends already in the text
// are kept, and short lines are not joined.
TEST(WrapAtWords, BreaksLongLinesBetweenWordsOnly) {
  const struct {
    const char* behaviour;
    std::string text;
    std::size_t width;
    std::string wrapped;
  } cases[] = {
      {"lines that fit stay", "one two\nthree\n", 7, "one two\nthree\n"},
      {"a break at the last space that fits", "one two three\n", 8, "one two\nthree\n"},
      {"a word that fills the width exactly", "abcd efgh\n", 4, "abcd\nefgh\n"},
      {"the spaces at a break go", "one   two\n", 4, "one\ntwo\n"},
      {"a word longer than the width stands whole", "see /a/very/long/path now\n", 6,
       "see\n/a/very/long/path\nnow\n"},
      {"a long first word", "/a/very/long/path now\n", 6, "/a/very/long/path\nnow\n"},
      {"a line without spaces is never broken", "abcdefghij\n", 4, "abcdefghij\n"},
      {"UTF-8 characters count as one", "B\u00fccher B\u00fccher\n", 6,
       "B\u00fccher\nB\u00fccher\n"},
      {"a last line without its line end", "one two", 3, "one\ntwo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour);
    // Compares the whole text, so a space left at a break, or a line end added to a last line that
    // had none, fails the case.
    EXPECT_EQ(wrapAtWords(c.text, c.width), c.wrapped);
  }
}

// An empty result means no warning. Values from 1 to 8 pass silently, a leading zero included, and
// 9 is cut to 8. The 23-digit value is too large for a 64-bit integer and is reported as not a
// number, not as more than 8. In the last case a valid digit followed by other bytes is refused as
// a whole.
TEST(ScanThreadsWarning, NamesAValueThatIsNotTakenAsItStands) {
  const struct {
    const char* value;
    std::string warning;
  } cases[] = {
      {nullptr, ""},
      {"", ""},
      {"1", ""},
      {"8", ""},
      {"08", ""},
      {"9", "ZARN_SCAN_THREADS=9 is more than 8; 8 threads read USERS.SUP"},
      {"0",
       "ZARN_SCAN_THREADS=0 is not a number from 1 to 8; the board's size sets the threads "
       "that read USERS.SUP"},
      {"-2",
       "ZARN_SCAN_THREADS=-2 is not a number from 1 to 8; the board's size sets the threads "
       "that read USERS.SUP"},
      {"four",
       "ZARN_SCAN_THREADS=four is not a number from 1 to 8; the board's size sets the "
       "threads that read USERS.SUP"},
      {"99999999999999999999999",
       "ZARN_SCAN_THREADS=99999999999999999999999 is not a number from 1 to 8; the board's "
       "size sets the threads that read USERS.SUP"},
      {"2\x1b[",
       "ZARN_SCAN_THREADS=2?[ is not a number from 1 to 8; the board's size sets the threads "
       "that read USERS.SUP"},
  };
  for (const auto& c : cases) {
    // A null value stands for a variable that is not set, so the trace needs a text of its own for
    // it.
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    EXPECT_EQ(scanThreadsWarning(c.value), c.warning);
  }
}

// The value must match in full: a capital letter, an extra "s" or a leading space each bring the
// warning. Unset and empty are silent, as are the two accepted words.
TEST(WindowLocksWarning, NamesAValueThatIsNotTaken) {
  // The part common to all the warnings; each case puts "ZARN_LOCKS=" and the value in front, as
  // it was given except that the escape byte becomes '?'.
  const std::string ignored =
      " is neither record nor window; the scans lock one record at a time only where dosemu2 "
      "nodes have the files open";
  const struct {
    const char* value;
    std::string warning;
  } cases[] = {
      {nullptr, ""},
      {"", ""},
      {"record", ""},
      {"window", ""},
      {"Record", "ZARN_LOCKS=Record" + ignored},
      {"records", "ZARN_LOCKS=records" + ignored},
      {" window", "ZARN_LOCKS= window" + ignored},
      {"w\x1b[", "ZARN_LOCKS=w?[" + ignored},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    // Exact comparison also checks that the leading space of " window" survives in the message,
    // where it is the only sign of what was wrong.
    EXPECT_EQ(windowLocksWarning(c.value), c.warning);
  }
}

}  // namespace
}  // namespace zarn

// Loading the data set into the process-wide DataSet and releasing it. The
// fatal ends of loading, as real process exits, are in fatal_test.cc.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "board.h"
#include "dataset_internal.h"
#include "lock_spy.h"
#include "syscalls_internal.h"
#include "zarn/lookup.h"
#include "zarn/recordscan.h"

namespace zarn::test {
namespace {

using LoadDataSet = BoardTest;
using ReleaseDataSet = BoardTest;

std::string tableBytes(const void* table, std::size_t size) {
  return std::string(static_cast<const char*>(table), size);
}

TEST_F(LoadDataSet, TakesTheBoardsShapeAndKeepsOnlyUsersAndUserSupOpen) {
  struct Shape {
    const char* what;
    int conferences, fileAreas, users;
    std::uint16_t aliases;
  };
  const Shape shapes[] = {
      {"a full board", 3, 2, 4, 0},
      {"aliases enabled", 3, 2, 4, 1},
      {"any non-zero aliasesEnabled word", 3, 2, 4, 0x0100},
      {"no file areas", 3, 0, 4, 0},
      {"no conferences", 0, 2, 4, 0},
      {"neither conferences nor file areas", 0, 0, 4, 1},
      {"aliases enabled but no users", 3, 2, 0, 1},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.what);
    board_.putPatterned(shape.conferences, shape.fileAreas, shape.users, shape.aliases);
    loadDataSet();
    EXPECT_EQ(shareInstalled, 1);
    EXPECT_EQ(dataSet.conferenceCount, shape.conferences);
    EXPECT_EQ(dataSet.fileAreaCount, shape.fileAreas);
    EXPECT_EQ(dataSet.userCount, shape.users);
    EXPECT_EQ(dataSet.userSupRecordSize, shape.conferences * 10 + shape.fileAreas * 2);
    EXPECT_EQ(dataSet.sysDat1Record.aliasesEnabled(), shape.aliases);
    EXPECT_EQ(dataSet.conferenceTable != nullptr, shape.conferences != 0);
    EXPECT_EQ(dataSet.fileAreaTable != nullptr, shape.fileAreas != 0);
    EXPECT_EQ(dataSet.userIndex != nullptr, shape.users != 0);
    EXPECT_EQ(dataSet.aliasIndex != nullptr, shape.users != 0 && shape.aliases != 0);
    if (shape.users != 0) {
      EXPECT_EQ(tableBytes(dataSet.userIndex.get(), shape.users * 6u),
                board_.readWork("USERS.IDX"));
    }
    if (dataSet.aliasIndex) {
      EXPECT_EQ(tableBytes(dataSet.aliasIndex.get(), shape.users * 6u),
                board_.readWork("ALIAS.IDX"));
    }
    EXPECT_EQ(dataSet.conferencesFile, nullptr);
    EXPECT_EQ(dataSet.fileAreasFile, nullptr);
    EXPECT_NE(dataSet.usersFile, nullptr);
    EXPECT_NE(dataSet.userSupFile, nullptr);
    EXPECT_EQ(openStreamCount(), 2u);

    // The last user's USERS.SUP record, read into the two tables.
    if (shape.users != 0) {
      const std::size_t size = static_cast<std::size_t>(dataSet.userSupRecordSize);
      const std::string last = board_.readWork("USERS.SUP").substr((shape.users - 1) * size, size);
      readUserSup(shape.users);
      const std::size_t conferencePart = shape.conferences * 10u;
      if (dataSet.conferenceTable) {
        EXPECT_EQ(tableBytes(dataSet.conferenceTable.get(), conferencePart),
                  last.substr(0, conferencePart));
      }
      if (dataSet.fileAreaTable) {
        EXPECT_EQ(tableBytes(dataSet.fileAreaTable.get(), shape.fileAreas * 2u),
                  last.substr(conferencePart));
      }
    }
    releaseDataSet();
    dataSet.homePath = homePath();
  }
}

TEST_F(LoadDataSet, CreatesMissingFamilyFilesEmptyButNoIndexWithoutUsers) {
  board_.putHome("SYSDAT1.DAT", sysDat1Bytes(1));
  loadDataSet();
  EXPECT_EQ(dataSet.conferenceCount, 0);
  EXPECT_EQ(dataSet.fileAreaCount, 0);
  EXPECT_EQ(dataSet.userCount, 0);
  EXPECT_EQ(dataSet.userSupRecordSize, 0);
  for (const char* created : {"MCONF.DAT", "FAREA.DAT", "USERS.DAT", "USERS.SUP"}) {
    EXPECT_TRUE(fileExists(board_.workFile(created))) << created;
    EXPECT_EQ(board_.readWork(created), "") << created;
  }
  for (const char* untouched : {"USERS.IDX", "ALIAS.IDX"}) {
    EXPECT_FALSE(fileExists(board_.workFile(untouched))) << untouched;
  }
  // With both counts 0 a USERS.SUP record has no bytes: the read completes
  // after its seek, even on an empty file.
  PauseCounter pauses;
  readUserSup(1);
  EXPECT_EQ(pauses.count(), 0);
}

// The explicit choice of a reporting tool: nothing of the board is created.
TEST_F(LoadDataSet, WithoutCreatingCountsMissingListsAsEmptyAndLeavesThemMissing) {
  struct Case {
    const char* what;
    std::vector<const char*> removed;
    const char* fatal;  // nullptr: loads
    int conferences, fileAreas;
  } cases[] = {
      {"no FAREA.DAT", {"FAREA.DAT"}, nullptr, 3, 0},
      {"no MCONF.DAT, no FAREA.DAT", {"MCONF.DAT", "FAREA.DAT"}, nullptr, 0, 0},
      // The files every user's records are read from end the load at once,
      // with their open message, rather than the first read after it.
      {"no USERS.SUP while USERS.DAT holds users",
       {"USERS.SUP"},
       "Unable to open: USERS.SUP",
       3,
       2},
      {"no USERS.SUP, no conferences and no file areas",
       {"USERS.SUP", "MCONF.DAT", "FAREA.DAT"},
       "Unable to open: USERS.SUP",
       0,
       0},
      {"no USERS.IDX while USERS.DAT holds users",
       {"USERS.IDX"},
       "Unable to open: USERS.IDX",
       3,
       2},
      {"no ALIAS.IDX while aliases are on", {"ALIAS.IDX"}, "Unable to open: ALIAS.IDX", 3, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    releaseDataSet();
    dataSet.homePath = homePath();
    board_.putPatterned(3, 2, 4, 1);
    for (const char* name : c.removed) ::unlink(board_.workFile(name).c_str());
    const std::set<std::string> before = entriesOf(board_.root() + "/BBS/MWORK");
    LoadOptions options;
    options.createMissingFiles = false;
    PauseCounter pauses;
    try {
      loadDataSetWith(options);
      EXPECT_EQ(c.fatal, nullptr);
      EXPECT_EQ(dataSet.conferenceCount, c.conferences);
      EXPECT_EQ(dataSet.fileAreaCount, c.fileAreas);
      EXPECT_EQ(dataSet.userCount, 4);
    } catch (const FatalError& fatal) {
      ASSERT_NE(c.fatal, nullptr) << fatal.what();
      EXPECT_STREQ(fatal.what(), c.fatal);
      EXPECT_EQ(lastFailure().error, ENOENT);
    }
    EXPECT_EQ(pauses.count(), 0);
    EXPECT_EQ(entriesOf(board_.root() + "/BBS/MWORK"), before);
  }
  // A record of a missing MCONF.DAT fails as one beyond the end of a file
  // does, at once, and still creates nothing.
  releaseDataSet();
  dataSet.homePath = homePath();
  board_.putPatterned(3, 2, 4);
  ::unlink(board_.workFile("MCONF.DAT").c_str());
  LoadOptions options;
  options.createMissingFiles = false;
  loadDataSetWith(options);
  PauseCounter pauses;
  try {
    openConferences();
    readConference(1);
    ADD_FAILURE() << "read a record of a missing file";
  } catch (const FatalError& fatal) {
    EXPECT_STREQ(fatal.what(), "Disk read error: MCONF.DAT");
  }
  EXPECT_EQ(pauses.count(), 0);
  EXPECT_EQ(lastFailure().cause, FailureCause::beyondEnd);
  EXPECT_EQ(lastFailure().error, ENOENT);
  EXPECT_FALSE(fileExists(board_.workFile("MCONF.DAT")));
  // The choice lasts until the release; the next load creates again.
  releaseDataSet();
  EXPECT_TRUE(detail::createMissingFiles);
}

TEST_F(LoadDataSet, LeavesAliasIndexAloneWhenAliasesAreOff) {
  board_.putPatterned(2, 1, 3, 0);
  board_.putWork("ALIAS.IDX", "too short to load");
  loadDataSet();
  EXPECT_EQ(dataSet.aliasIndex, nullptr);
  EXPECT_EQ(board_.readWork("ALIAS.IDX"), "too short to load");
}

TEST_F(LoadDataSet, ReadsOnlyTheFirstUserCountEntriesOfALongerIndex) {
  board_.putPatterned(1, 1, 2, 1);
  const std::string index = indexBytes({{5, 2}, {9, 1}});
  const std::string alias = indexBytes({{7, 1}, {8, 2}});
  board_.putWork("USERS.IDX", index + indexBytes({{11, 3}, {12, 4}}));
  board_.putWork("ALIAS.IDX", alias + "garbage after the entries");
  loadDataSet();
  ASSERT_EQ(dataSet.userCount, 2);
  EXPECT_EQ(tableBytes(dataSet.userIndex.get(), 12), index);
  EXPECT_EQ(tableBytes(dataSet.aliasIndex.get(), 12), alias);
  EXPECT_EQ(dataSet.userIndex[1].key(), 9u);
  EXPECT_EQ(dataSet.userIndex[1].recordNumber(), 1);
}

TEST_F(LoadDataSet, TakesUpTo32767RecordsAndRefusesMore) {
  board_.putPatterned(0, 0, 0);
  board_.sparseWork("MCONF.DAT", 32767 * 256);
  loadDataSet();
  EXPECT_EQ(dataSet.conferenceCount, 32767);
  EXPECT_EQ(dataSet.userSupRecordSize, 327670);
  releaseDataSet();

  const std::pair<const char*, off_t> tooMany[] = {
      {"MCONF.DAT", 32768 * 256}, {"FAREA.DAT", 32768 * 1280}, {"USERS.DAT", 32768 * 256}};
  for (const auto& [file, length] : tooMany) {
    SCOPED_TRACE(file);
    board_.putPatterned(0, 0, 0);
    board_.sparseWork(file, length);
    dataSet.homePath = homePath();
    try {
      loadDataSet();
      ADD_FAILURE() << "loaded";
    } catch (const FatalError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Too many records: ") + file);
    }
    releaseDataSet();
  }
}

TEST_F(LoadDataSet, FindsTheBoardFromAHostHomePath) {
  board_.putPatterned(2, 1, 3, 1);
  dataSet.homePath = board_.home();  // "/tmp/.../BBS": the path joins on with "\"
  loadDataSet();
  EXPECT_EQ(dataSet.conferenceCount, 2);
  EXPECT_EQ(dataSet.userCount, 3);
  openConferences();
  readConference(2);
  EXPECT_EQ(tableBytes(dataSet.conferenceRecord.bytes, 256),
            board_.readWork("MCONF.DAT").substr(256));
}

TEST_F(ReleaseDataSet, ClosesItsOwnStreamsFreesTheTablesAndLetsAnotherBoardLoad) {
  board_.putPatterned(3, 2, 4, 1);
  loadDataSet();
  openConferences();
  readConference(1);
  writeFile(board_.root() + "/QUEUE.LST", "list");
  Stream* own = openShared("QUEUE.LST", "r+b", Sharing::denyNone);  // a tool's, say
  ASSERT_NE(own, nullptr);
  ASSERT_GE(openStreamCount(), 3u);

  releaseDataSet();
  // The tool's stream is the tool's: still open and usable, and freed by
  // its own close.
  EXPECT_EQ(openStreamCount(), 1u);
  char bytes[4];
  EXPECT_EQ(streamSeek(own, 0, SEEK_SET), 0);
  EXPECT_EQ(streamRead(bytes, 1, 4, own), 4u);
  EXPECT_EQ(std::string(bytes, 4), "list");
  EXPECT_EQ(closeStream(own), 0);
  EXPECT_EQ(openStreamCount(), 0u);
  EXPECT_EQ(dataSet.conferenceTable, nullptr);
  EXPECT_EQ(dataSet.fileAreaTable, nullptr);
  EXPECT_EQ(dataSet.userIndex, nullptr);
  EXPECT_EQ(dataSet.aliasIndex, nullptr);
  EXPECT_EQ(dataSet.usersFile, nullptr);
  EXPECT_EQ(dataSet.userSupFile, nullptr);
  EXPECT_EQ(dataSet.conferencesFile, nullptr);
  EXPECT_EQ(dataSet.conferenceCount, 0);
  EXPECT_EQ(dataSet.userCount, 0);
  EXPECT_EQ(dataSet.userSupRecordSize, 0);
  EXPECT_EQ(dataSet.homePath, "");
  EXPECT_EQ(dataSet.conferenceRecord.name(), "");

  Board other;
  other.putHome("SYSDAT1.DAT", sysDat1Bytes(0));
  other.putWork("MCONF.DAT", patternRecords(1, 256));
  other.putWork("USERS.DAT", patternRecords(2, 256));
  other.putWork("USERS.IDX", indexBytes({{1, 1}, {2, 2}}));
  // Relative to the current directory, the first board's root.
  dataSet.homePath = "../" + other.root().substr(other.root().rfind('/') + 1) + "/BBS";
  loadDataSet();
  EXPECT_EQ(dataSet.conferenceCount, 1);
  EXPECT_EQ(dataSet.fileAreaCount, 0);
  EXPECT_EQ(dataSet.userCount, 2);
  EXPECT_EQ(dataSet.aliasIndex, nullptr);
  EXPECT_TRUE(fileExists(other.workFile("USERS.SUP")));
}

// A family file that a node creates in the instant between the failed
// update open and the create is opened, never emptied: the create is
// exclusive and falls back to the update open. The open seam makes the
// node's file appear exactly there.
std::string racedPath;
std::string racedBytes;
int racedOpens = 0;

int nodeCreatesBetweenOpens(const char* path, int flags, mode_t mode) {
  const std::string name(path);
  if (name.ends_with(racedPath) && ++racedOpens == 2) {
    // The update open has failed; a node now creates the file and writes
    // its first record.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd >= 0) {
      if (::write(fd, racedBytes.data(), racedBytes.size()) !=
          static_cast<ssize_t>(racedBytes.size())) {
        ADD_FAILURE() << "the node's write";
      }
      ::close(fd);
    }
  }
  return defaultSystemCalls().open(path, flags, mode);
}

TEST_F(LoadDataSet, AFileANodeCreatesDuringTheOpenIsNeverEmptied) {
  board_.putHome("SYSDAT1.DAT", sysDat1Bytes(0));
  racedPath = "/MWORK/MCONF.DAT";
  racedBytes = patternRecords(1, ConferenceRecord::kSize, 5);
  racedOpens = 0;
  ScopedSystemCalls restore;
  systemCalls().open = nodeCreatesBetweenOpens;
  PauseCounter pauses;
  openConferences();
  ASSERT_NE(dataSet.conferencesFile, nullptr);
  EXPECT_GE(racedOpens, 2);
  EXPECT_EQ(board_.readWork("MCONF.DAT"), racedBytes);
  EXPECT_EQ(countConferences(), 1);
  readConference(1);
  EXPECT_EQ(tableBytes(dataSet.conferenceRecord.bytes, ConferenceRecord::kSize), racedBytes);
  EXPECT_EQ(pauses.count(), 0);
}

// --- The read-only data set -------------------------------------------------

// The fatal end's reason, kept by the handler before it unwinds (the reason
// goes with the end).
std::string keptReason;
[[noreturn]] void keepReasonAndThrow(const char* message) {
  keptReason = fatalReason();
  throw FatalError(message);
}

// The access flags of every open of a board file, by the file's name.
std::vector<std::pair<std::string, int>>& openFlags() {
  static std::vector<std::pair<std::string, int>> flags;
  return flags;
}
int recordingOpen(const char* path, int flags, mode_t mode) {
  const std::string name(path);
  openFlags().emplace_back(name.substr(name.rfind('/') + 1), flags);
  return defaultSystemCalls().open(path, flags, mode);
}

// Loaded read-only, every open of every file is a read-only one that
// creates nothing, and every record, window and count lock is a read lock:
// through the load, records, windows, a whole scan on several workers and
// the single-record files. The default load on the same board opens for
// update and takes write locks.
TEST_F(LoadDataSet, ReadOnlyOpensEveryFileForReadingAndTakesOnlyReadLocks) {
  board_.putPatterned(3, 2, 40, 1);
  for (Access access : {Access::readOnly, Access::readWrite}) {
    SCOPED_TRACE(access == Access::readOnly ? "read-only" : "read-write");
    releaseDataSet();
    dataSet.homePath = homePath();
    ScopedSystemCalls restore;
    openFlags().clear();
    systemCalls().open = recordingOpen;
    LockSpy spy;
    LoadOptions options;
    options.access = access;
    loadDataSetWith(options);
    readUserSup(2);
    readUsers(1);
    readSysDat1();
    openConferences();
    readConference(3);
    std::vector<std::uint8_t> window(3 * 256);
    readConferenceWindow(1, 3, window.data());
    ScanPlan plan = planScan();
    plan.threads = 3;
    plan.usersPerWindow = 5;
    // Counted per slot, as a visitor on several threads must count.
    std::vector<int> usersBySlot(static_cast<std::size_t>(plan.threads), 0);
    scanUserSupWindows(
        plan,
        [&](const RecordWindow& w) { usersBySlot[static_cast<std::size_t>(w.slot)] += w.count; },
        {});
    EXPECT_EQ(std::accumulate(usersBySlot.begin(), usersBySlot.end(), 0), 40);

    const bool readOnly = access == Access::readOnly;
    std::set<std::string> opened;
    int userSupOpens = 0;  // the data set's and the workers' own
    for (const auto& [name, flags] : openFlags()) {
      opened.insert(name);
      userSupOpens += name == "USERS.SUP";
      EXPECT_EQ(flags & O_ACCMODE, readOnly ? O_RDONLY : O_RDWR) << name;
      EXPECT_EQ(flags & O_CREAT, 0) << name;
    }
    EXPECT_EQ(opened, (std::set<std::string>{"SYSDAT1.DAT", "MCONF.DAT", "FAREA.DAT", "USERS.DAT",
                                             "USERS.IDX", "ALIAS.IDX", "USERS.SUP"}));
    EXPECT_GE(userSupOpens, 3);
    int locks = 0;
    for (const LockCall& call : spy.locks()) {
      ++locks;
      EXPECT_EQ(call.type, readOnly ? F_RDLCK : F_WRLCK);
    }
    EXPECT_GT(locks, 10);
  }
}

// While a read-only data set is open, another process's deny-write open
// of its files is not refused (it holds no writer's mark); the default
// load's writer's mark refuses it.
TEST_F(LoadDataSet, ReadOnlyHoldsNoWritersMark) {
  board_.putPatterned(3, 2, 4);
  for (Access access : {Access::readOnly, Access::readWrite}) {
    SCOPED_TRACE(access == Access::readOnly ? "read-only" : "read-write");
    releaseDataSet();
    dataSet.homePath = homePath();
    LoadOptions options;
    options.access = access;
    loadDataSetWith(options);
    openConferences();
    for (const char* name : {"USERS.DAT", "USERS.SUP", "MCONF.DAT"}) {
      EXPECT_EQ(denyWriteOpenRefusedFromChild(board_.workFile(name)), access == Access::readWrite)
          << name;
    }
  }
}

// A write, a counter update or a record append asked of a read-only data
// set ends at once with "Disk write error: NAME" and its reason: no pause,
// no lock, no byte of the file changed, nothing created.
TEST_F(LoadDataSet, ReadOnlyRefusesEveryWriteAtOnce) {
  struct Write {
    const char* what;
    const char* message;
    std::function<void()> call;
  };
  const std::vector<Write> writes = {
      {"writeConference", "Disk write error: MCONF.DAT", [] { writeConference(1); }},
      {"appending a conference", "Disk write error: MCONF.DAT",
       [] { writeConference(countConferences() + 1); }},
      {"writeFileAreas", "Disk write error: FAREA.DAT", [] { writeFileAreas(1); }},
      {"writeUsers", "Disk write error: USERS.DAT", [] { writeUsers(2); }},
      {"writeUserSup", "Disk write error: USERS.SUP", [] { writeUserSup(2); }},
      {"writeSysDat1", "Disk write error: SYSDAT1.DAT", [] { writeSysDat1(); }},
      {"writeMessagePointers", "Disk write error: M0002.PTR",
       [] {
         openMessagePointers(2);
         writeMessagePointers(1);
       }},
      {"incrementCounters", "Disk write error: USERS.DAT",
       [] { incrementCounters(2000, 3000, 1); }},
      {"adjustConferenceCounter", "Disk write error: USERS.SUP",
       [] { adjustConferenceCounter(3000, 2, 1); }},
  };
  board_.putPatterned(3, 2, 4, 1);
  board_.putWork("M0002.PTR", patternRecords(2, 239));
  const auto before = fileStatesOf(board_.root());
  fatalHandler = formattingFatal<keepReasonAndThrow>;
  for (const Write& write : writes) {
    SCOPED_TRACE(write.what);
    releaseDataSet();
    dataSet.homePath = homePath();
    LoadOptions options;
    options.access = Access::readOnly;
    loadDataSetWith(options);
    openConferences();
    openFileAreas();
    PauseCounter pauses;
    LockSpy spy;
    try {
      write.call();
      ADD_FAILURE() << "written";
    } catch (const FatalError& fatal) {
      EXPECT_STREQ(fatal.what(), write.message);
      EXPECT_NE(keptReason.find("the data set was loaded for reading only"), std::string::npos)
          << keptReason;
    }
    EXPECT_EQ(pauses.count(), 0);
    EXPECT_TRUE(spy.calls().empty());
  }
  EXPECT_EQ(fileStatesOf(board_.root()), before);
}

// Nothing is created in a read-only data set: a missing list counts 0, a
// missing index reads as empty, a missing message file leaves its stream
// closed; a missing single-record file ends in its open message at once.
TEST_F(LoadDataSet, ReadOnlyCreatesNothing) {
  board_.putPatterned(3, 2, 4, 1);
  for (const char* name : {"MCONF.DAT", "FAREA.DAT"}) {
    ::unlink(board_.workFile(name).c_str());
  }
  const auto before = fileStatesOf(board_.root());
  const std::set<std::string> entries = entriesOf(board_.work());
  PauseCounter pauses;
  LoadOptions options;
  options.access = Access::readOnly;
  loadDataSetWith(options);
  EXPECT_EQ(dataSet.conferenceCount, 0);
  EXPECT_EQ(dataSet.fileAreaCount, 0);
  EXPECT_EQ(dataSet.userCount, 4);
  openMessageIndex(7);
  openMessageText(7);
  EXPECT_EQ(dataSet.messageIndexFile, nullptr);
  EXPECT_EQ(dataSet.messageTextFile, nullptr);
  EXPECT_EQ(entriesOf(board_.work()), entries);
  EXPECT_EQ(pauses.count(), 0);

  // What every user's records are read from ends the load at once when it
  // is missing, with its open message.
  for (const char* name : {"USERS.SUP", "USERS.IDX"}) {
    ::unlink(board_.workFile(name).c_str());
    releaseDataSet();
    dataSet.homePath = homePath();
    EXPECT_THROW(
        {
          try {
            loadDataSetWith(options);
          } catch (const FatalError& fatal) {
            EXPECT_EQ(fatal.what(), std::string("Unable to open: ") + name);
            throw;
          }
        },
        FatalError);
  }
  ::unlink(board_.homeFile("SYSDAT1.DAT").c_str());
  releaseDataSet();
  dataSet.homePath = homePath();
  EXPECT_THROW(
      {
        try {
          loadDataSetWith(options);
        } catch (const FatalError& fatal) {
          EXPECT_STREQ(fatal.what(), "Unable to open: SYSDAT1.DAT");
          throw;
        }
      },
      FatalError);
  EXPECT_EQ(pauses.count(), 0);
  EXPECT_FALSE(fileExists(board_.homeFile("SYSDAT1.DAT")));
  EXPECT_FALSE(fileExists(board_.workFile("USERS.IDX")));
  // The access lasts until the release.
  releaseDataSet();
  EXPECT_EQ(dataSet.access, Access::readWrite);
}

// The access is chosen once. setDataSetAccess before SYSDAT2.DAT and a load
// that leaves LoadOptions::access empty take the one choice; a second
// choice that differs is refused at once, before anything is opened, and a
// read-only choice is never loaded read-write behind the tool's back.
TEST_F(LoadDataSet, AccessIsChosenOnceAndAConflictingChoiceIsRefused) {
  struct Case {
    const char* what;
    std::optional<Access> before;  // setDataSetAccess before the load
    std::optional<Access> load;    // LoadOptions::access
    std::optional<Access> after;   // setDataSetAccess after the load
    bool refused;
    Access loaded;  // the access of the loaded data set
  };
  constexpr Access ro = Access::readOnly, rw = Access::readWrite;
  const Case cases[] = {
      {"read-only before, the load's access left empty", ro, {}, {}, false, ro},
      {"read-only in the load's options alone", {}, ro, {}, false, ro},
      {"nothing chosen: read and write", {}, {}, {}, false, rw},
      {"the same access twice", ro, ro, ro, false, ro},
      {"read-only before, read-write in the options", ro, rw, {}, true, ro},
      {"read-write before, read-only in the options", rw, ro, {}, true, rw},
      {"read-only after a read-write load", {}, {}, ro, true, rw},
  };
  board_.putPatterned(3, 2, 4, 1);
  const auto before = fileStatesOf(board_.root());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    releaseDataSet();
    dataSet.homePath = homePath();
    const std::size_t streams = openStreamCount();
    PauseCounter pauses;
    try {
      if (c.before) setDataSetAccess(*c.before);
      LoadOptions options;
      options.access = c.load;
      loadDataSetWith(options);
      if (c.after) setDataSetAccess(*c.after);
      EXPECT_FALSE(c.refused);
    } catch (const FatalError& fatal) {
      EXPECT_TRUE(c.refused) << fatal.what();
      EXPECT_STREQ(fatal.what(), "Conflicting access: setDataSetAccess and LoadOptions");
      const Failure failure = lastFailure();
      EXPECT_EQ(failure.kind, FailureKind::accessConflict);
      EXPECT_NE(failure.reason.find("choose it once"), std::string::npos) << failure.reason;
      // Refused before anything was opened (after a load, its own streams).
      EXPECT_EQ(openStreamCount(), streams + (c.after ? 2u : 0u));
    }
    EXPECT_EQ(dataSet.access, c.loaded);
    EXPECT_EQ(pauses.count(), 0);
    if (!c.refused && c.loaded == ro) {
      EXPECT_THROW(writeUsers(1), FatalError);
      EXPECT_EQ(lastFailure().cause, FailureCause::readOnly);
    }
  }
  EXPECT_EQ(fileStatesOf(board_.root()), before);
  // The choice goes with the release.
  releaseDataSet();
  dataSet.homePath = homePath();
  setDataSetAccess(rw);
  loadDataSet();
  EXPECT_EQ(dataSet.access, rw);
}

// The sharing service is asked about once a load: by setDataSetAccess when
// a tool chooses the access first (as zarn does, before SYSDAT2.DAT), else
// by the load. The probe is the one write lock taken on the deny-write
// mark: a read-only data set's opens take no mark (they only ask who holds
// one).
TEST_F(LoadDataSet, AsksTheKernelAboutTheSharingServiceOnce) {
  board_.putPatterned(3, 2, 4, 1);
  for (const bool chosenFirst : {true, false}) {
    SCOPED_TRACE(chosenFirst ? "setDataSetAccess first" : "the load alone");
    releaseDataSet();
    dataSet.homePath = homePath();
    LockSpy spy;
    if (chosenFirst) setDataSetAccess(Access::readOnly);
    LoadOptions options;
    options.createMissingFiles = false;
    options.access = Access::readOnly;
    loadDataSetWith(options);
    int probes = 0;
    for (const LockCall& call : spy.allCalls()) {
      if (call.command == F_OFD_SETLK && call.type == F_WRLCK && call.start == kDenyWriteSentinel) {
        ++probes;
      }
    }
    EXPECT_EQ(probes, 1);
    EXPECT_EQ(shareInstalled, 1);
  }
}

// A board file that is a FIFO, a directory, a dangling link, a socket or a
// device is refused at once by a read-only data set, with its reason, and
// nothing is made in its place.
TEST_F(LoadDataSet, ReadOnlyRefusesAFileOfAnotherTypeAtOnce) {
  struct Kind {
    const char* what;
    std::function<void(const std::string&)> make;
    const char* reason;
  };
  const std::vector<Kind> kinds = {
      {"a FIFO", [](const std::string& p) { ::mkfifo(p.c_str(), 0644); }, "(a FIFO)"},
      {"a directory", [](const std::string& p) { ::mkdir(p.c_str(), 0755); }, "(a directory)"},
      {"a dangling link",
       [](const std::string& p) {
         if (::symlink("nowhere.dat", p.c_str()) != 0) ADD_FAILURE() << "symlink";
       },
       "a symbolic link to a missing file"},
      {"a device",
       [](const std::string& p) {
         if (::symlink("/dev/null", p.c_str()) != 0) ADD_FAILURE() << "symlink";
       },
       "(a device)"},
      {"a socket",
       [](const std::string& p) {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         struct sockaddr_un address {};
         address.sun_family = AF_UNIX;
         std::snprintf(address.sun_path, sizeof address.sun_path, "%s", p.c_str());
         if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
           ADD_FAILURE() << "bind";
         }
         ::close(fd);
       },
       "(a socket)"},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.what);
    releaseDataSet();
    dataSet.homePath = homePath();
    board_.putPatterned(3, 2, 4);
    ::unlink(board_.workFile("USERS.DAT").c_str());
    fatalHandler = formattingFatal<keepReasonAndThrow>;
    // A relative name: a socket's path must be short.
    kind.make("BBS/MWORK/USERS.DAT");
    PauseCounter pauses;
    LoadOptions options;
    options.access = Access::readOnly;
    try {
      loadDataSetWith(options);
      ADD_FAILURE() << "loaded";
    } catch (const FatalError& fatal) {
      EXPECT_STREQ(fatal.what(), "Unable to open: USERS.DAT");
      EXPECT_NE(keptReason.find(kind.reason), std::string::npos) << keptReason;
    }
    EXPECT_EQ(pauses.count(), 0);
    EXPECT_FALSE(fileExists(board_.workFile("nowhere.dat")));
    std::filesystem::remove_all(board_.workFile("USERS.DAT"));
  }
}

}  // namespace
}  // namespace zarn::test

// Loading the data set into the process-wide DataSet and releasing it. The
// fatal ends of loading, as real process exits, are in fatal_test.cc.
#include <set>
#include <string>
#include <vector>

#include "board.h"
#include "zarn/syscalls.h"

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
      {"no USERS.SUP", {"USERS.SUP"}, nullptr, 3, 2},
      {"no USERS.IDX while USERS.DAT holds users",
       {"USERS.IDX"},
       "Disk read error: USERS.IDX",
       3,
       2},
      {"no ALIAS.IDX while aliases are on", {"ALIAS.IDX"}, "Disk read error: ALIAS.IDX", 3, 2},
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
    try {
      loadDataSetWith(options);
      EXPECT_EQ(c.fatal, nullptr);
      EXPECT_EQ(dataSet.conferenceCount, c.conferences);
      EXPECT_EQ(dataSet.fileAreaCount, c.fileAreas);
      EXPECT_EQ(dataSet.userCount, 4);
    } catch (const FatalError& fatal) {
      ASSERT_NE(c.fatal, nullptr) << fatal.what();
      EXPECT_STREQ(fatal.what(), c.fatal);
    }
    EXPECT_EQ(entriesOf(board_.root() + "/BBS/MWORK"), before);
  }
  // A record of a missing USERS.SUP fails as one beyond the end of a file
  // does, after its attempts, and still creates nothing.
  releaseDataSet();
  dataSet.homePath = homePath();
  board_.putPatterned(3, 2, 4);
  ::unlink(board_.workFile("USERS.SUP").c_str());
  LoadOptions options;
  options.createMissingFiles = false;
  loadDataSetWith(options);
  PauseCounter pauses;
  try {
    readUserSup(1);
    ADD_FAILURE() << "read a record of a missing file";
  } catch (const FatalError& fatal) {
    EXPECT_STREQ(fatal.what(), "Disk read error: USERS.SUP");
  }
  EXPECT_EQ(pauses.count(), kRecordAttempts - 1);
  EXPECT_FALSE(fileExists(board_.workFile("USERS.SUP")));
  // The choice lasts until the release; the next load creates again.
  releaseDataSet();
  EXPECT_TRUE(dataSet.createMissingFiles);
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

}  // namespace
}  // namespace zarn::test

// The board's files by name and by path: the names that count as the
// board's own (which the program never writes over), and the board paths
// formed from the home path.
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <set>
#include <string>

#include "board.h"
#include "dataset_internal.h"
#include "zarn/bbsdata.h"

namespace zarn::test {
namespace {

TEST(BoardFiles, NamesAreTheBoardsFilesIgnoringCase) {
  const struct {
    const char* name;
    const char* board;  // "": not one of the board's files
  } cases[] = {
      {"USERS.SUP", "USERS.SUP"},
      {"users.sup", "USERS.SUP"},
      {"SysDat2.Dat", "SYSDAT2.DAT"},
      {"doors.tmp", "DOORS.TMP"},
      {"alias.idx", "ALIAS.IDX"},
      {"m0001.txt", "M0001.TXT"},
      {"M12345.PTR", "M12345.PTR"},  // a conference above 9999
      {"M0007.IDX", "M0007.IDX"},
      {"M123.PTR", ""},  // fewer than four digits
      {"M00A1.PTR", ""},
      {"M0001.DAT", ""},
      {"M0001.PTRX", ""},
      {"X0001.PTR", ""},
      {"USERS.SUP.BAK", ""},
      {"USERS", ""},
      {"QUEUE.LST", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(boardFileName(c.name), c.board);
  }
}

TEST(BoardFiles, PathsAreFormedFromTheHomePath) {
  const std::string saved = dataSet.homePath;
  dataSet.homePath = "C:\\BBS";
  EXPECT_EQ(homeBoardPath("SYSDAT1.DAT"), "C:\\BBS\\SYSDAT1.DAT");
  EXPECT_EQ(homeBoardPath(), "C:\\BBS\\");
  EXPECT_EQ(workBoardPath("USERS.SUP"), "C:\\BBS\\MWORK\\USERS.SUP");
  EXPECT_EQ(workBoardPath(), "C:\\BBS\\MWORK\\");
  dataSet.homePath = "BBS";
  EXPECT_EQ(workBoardPath("M0007.PTR"), "BBS\\MWORK\\M0007.PTR");
  dataSet.homePath = saved;
}

// Every data file's name and board path, as the data set's opens, its
// failure records and its waits name it: each in its own directory, a
// message file's name formed from its conference.
TEST(BoardFiles, EachDataFileIsNamedAndPlacedAsTheBoardKeepsIt) {
  const std::string saved = dataSet.homePath;
  dataSet.homePath = "C:\\BBS";
  const struct {
    DataFile file;
    std::int16_t conference;
    const char* directory;  // the caller's, for DOORS.TMP
    const char* name;
    const char* path;
  } cases[] = {
      {DataFile::conferences, 0, nullptr, "MCONF.DAT", "C:\\BBS\\MWORK\\MCONF.DAT"},
      {DataFile::messagePointers, 7, nullptr, "M0007.PTR", "C:\\BBS\\MWORK\\M0007.PTR"},
      {DataFile::messageIndex, 12345, nullptr, "M12345.IDX", "C:\\BBS\\MWORK\\M12345.IDX"},
      {DataFile::messageText, 0, nullptr, "M0000.TXT", "C:\\BBS\\MWORK\\M0000.TXT"},
      {DataFile::messageText, -32768, nullptr, "M-32768.TXT", "C:\\BBS\\MWORK\\M-32768.TXT"},
      {DataFile::fileAreas, 0, nullptr, "FAREA.DAT", "C:\\BBS\\MWORK\\FAREA.DAT"},
      {DataFile::users, 0, nullptr, "USERS.DAT", "C:\\BBS\\MWORK\\USERS.DAT"},
      {DataFile::userSup, 0, nullptr, "USERS.SUP", "C:\\BBS\\MWORK\\USERS.SUP"},
      {DataFile::userIndex, 0, nullptr, "USERS.IDX", "C:\\BBS\\MWORK\\USERS.IDX"},
      {DataFile::aliasIndex, 0, nullptr, "ALIAS.IDX", "C:\\BBS\\MWORK\\ALIAS.IDX"},
      {DataFile::sysDat1, 0, nullptr, "SYSDAT1.DAT", "C:\\BBS\\SYSDAT1.DAT"},
      {DataFile::sysDat2, 0, nullptr, "SYSDAT2.DAT", "SYSDAT2.DAT"},
      {DataFile::node, 0, nullptr, "NODE.DAT", "NODE.DAT"},
      {DataFile::doors, 0, "D:\\NODE2", "DOORS.TMP", "D:\\NODE2\\DOORS.TMP"},
      {DataFile::doors, 0, nullptr, "DOORS.TMP", "\\DOORS.TMP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char buffer[detail::kFileNameRoom];
    const std::string name = detail::dataFileName(c.file, c.conference, buffer);
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(detail::dataFilePath(c.file, name.c_str(), c.directory), c.path);
    // Each is one of the board's files by name (a message file of a
    // conference numbered from 0).
    if (c.conference >= 0) {
      EXPECT_EQ(boardFileName(name), name);
    }
  }
  dataSet.homePath = saved;
}

// The places that name the data files by hand agree with their one list:
// the test board's files (every file of fixed name in the home directory
// and in MWORK) and the names boardFileName takes.
TEST(BoardFiles, EveryPlaceAgreesWithTheOneList) {
  std::set<std::string> listed, named;
  for (const detail::DataFileEntry& entry : detail::kDataFiles) {
    if (entry.name == nullptr) continue;
    EXPECT_EQ(boardFileName(entry.name), entry.name);
    if (entry.directory == detail::Directory::home) listed.insert(entry.name);
    if (entry.directory == detail::Directory::work)
      listed.insert(std::string("MWORK/") + entry.name);
  }
  for (const char* file : kBoardFiles) named.insert(file);
  EXPECT_EQ(named, listed) << "tests/support/board.h's kBoardFiles is not the list's";
  EXPECT_EQ(std::size(kBoardFiles), static_cast<std::size_t>(kAliasIdx) + 1);
}

// The release closes the stream of every file the data set keeps open, and
// no other: a stream the caller opened itself stays open.
TEST_F(BoardTest, ReleaseClosesTheStreamOfEveryFileTheDataSetKeeps) {
  board_.putHome("OWN.DAT", "own");
  Stream* own = openShared(board_.homeFile("OWN.DAT").c_str(), "rb", Sharing::denyNone);
  ASSERT_NE(own, nullptr);
  for (const detail::DataFileEntry& entry : detail::kDataFiles) {
    if (entry.stream == nullptr) continue;
    dataSet.*entry.stream = openShared(board_.homeFile("OWN.DAT").c_str(), "rb", Sharing::denyNone);
    ASSERT_NE(dataSet.*entry.stream, nullptr);
  }
  releaseDataSet();
  for (const detail::DataFileEntry& entry : detail::kDataFiles) {
    if (entry.stream != nullptr) {
      EXPECT_EQ(dataSet.*entry.stream, nullptr);
    }
  }
  EXPECT_EQ(openStreamCount(), 1u);
  closeStream(own);
}

}  // namespace
}  // namespace zarn::test

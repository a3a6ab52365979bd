// The board's files by name and by path: the names that count as the
// board's own (which the program never writes over), and the board paths
// formed from the home path.
#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace zarn::test

// Boards on disk for the tests: one Board that lays out a home directory
// with its MWORK work directory under a root directory and writes the
// board's files, and the contents it can fill them with:
//
//   putPatterned  loadable records of a given count, each byte derived from
//                 its record and position (the data set's tests);
//   BoardShape    records of opaque filler bytes that an update must carry
//                 through, with index entries as given (the lookups' tests);
//   putVersioned  a fixed board of 3 conferences, 2 file areas and 4 users
//                 whose records carry a version, so that a record read from
//                 the wrong place, or a mix of two versions, shows at once
//                 (the fault injection);
//   putLayout     named conferences with queued words and a node directory
//                 beside the home directory (the program's tests).
//
// A test reaches the board by the host path of its home directory, as a
// path relative to the root (from a test that runs in the root), or through
// a drive letter mapped onto the root ("L:\BBS"). BoardTest is the fixture
// that runs a test in the root of a fresh board.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "fatal_handler.h"
#include "testutil.h"
#include "zarn/bbsdata.h"

namespace zarn::test {

// What a fatal condition said, thrown by throwingFatal so a test can go on.
struct FatalError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void throwFatalError(const char* message);

// A FatalHandler that throws FatalError with its message.
inline constexpr FatalHandler throwingFatal = formattingFatal<throwFatalError>;

// `count` records of `size` bytes, each byte derived from its record and
// position so that a record read from the wrong offset shows.
std::string patternRecords(int count, std::size_t size, int salt = 0);

// USERS.IDX or ALIAS.IDX entries: key and record number of each.
using IndexEntries = std::vector<std::pair<std::uint32_t, std::int16_t>>;
std::string indexBytes(const IndexEntries& entries);

// A SYSDAT1.DAT of pattern bytes with aliasesEnabled set to `aliasesEnabled`.
std::string sysDat1Bytes(std::uint16_t aliasesEnabled);

// A board of opaque filler records: SYSDAT1.DAT (aliasesEnabled from
// `aliases`), MCONF.DAT, FAREA.DAT, USERS.DAT, USERS.SUP, USERS.IDX and,
// with aliases, ALIAS.IDX.
struct BoardShape {
  int conferences = 3;
  int fileAreas = 2;
  int users = 4;
  bool aliases = false;
  // Key and record number of each index entry, in ascending key order.
  IndexEntries userIndex;
  IndexEntries aliasIndex;
};

// The files of every board, by their paths relative to the home directory.
enum BoardFile { kSysDat1, kMconf, kFarea, kUsersDat, kUsersSup, kUsersIdx, kAliasIdx };
inline constexpr const char* kBoardFiles[] = {
    "SYSDAT1.DAT",     "MWORK/MCONF.DAT", "MWORK/FAREA.DAT", "MWORK/USERS.DAT",
    "MWORK/USERS.SUP", "MWORK/USERS.IDX", "MWORK/ALIAS.IDX"};

// The versioned board (putVersioned):
//
//   SYSDAT1.DAT  aliasesEnabled set
//   MWORK        MCONF.DAT 3 conferences, FAREA.DAT 2 file areas,
//                USERS.DAT 4 users, USERS.SUP 4 records of 34 bytes,
//                USERS.IDX keys 1000..4000 -> users 1..4,
//                ALIAS.IDX keys 1500..4500 -> users 4..1
//
// Record r of a file in version v has bytes that no other record and no
// other version has.
inline constexpr int kVersionedConferences = 3, kVersionedFileAreas = 2, kVersionedUsers = 4;
inline constexpr std::size_t kVersionedSupSize =
    kVersionedConferences * 10 + kVersionedFileAreas * 2;

// Record `record` (from 1) of `file` in version `version`.
std::string versionedRecord(int file, int record, int version, std::size_t size);
// The conference part and the file-area part of a USERS.SUP record carry
// their own versions: the two are separate transfers.
std::string versionedUserSup(int record, int conferenceVersion, int fileAreaVersion);
// The bytes of each board file in version 1.
std::string versionedFile(int file);

// The program's board (putLayout): conferences by name and network, and
// the queued word of each user's entry of each conference.
struct BoardLayout {
  std::vector<std::string> names;
  std::vector<std::string> networks;
  int fileAreas = 2;
  int users = 3;
  // The queued word of conference `conference` (from 1) for user `user`.
  std::function<std::uint16_t(int user, int conference)> queued = [](int user, int conference) {
    return static_cast<std::uint16_t>((user + conference) % 3 == 0 ? 1 : 0);
  };
  int indexEntries = -1;    // entries in USERS.IDX; -1: one per user
  int userSupRecords = -1;  // records in USERS.SUP; -1: one per user
};

// A board on disk: ROOT/BBS is the home directory, ROOT/BBS/MWORK its work
// directory, both made by the constructor. ROOT is a temporary directory of
// the board's own, removed with it, or one the test gives.
class Board {
 public:
  Board();
  explicit Board(const std::string& root);
  // The board of `shape`, reached as "L:\BBS": drive L is mapped onto the
  // root, and the board releases the data set when it goes.
  explicit Board(const BoardShape& shape);
  // Unmaps the drive it mapped; a board of a shape releases the data set.
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  const std::string& root() const { return root_; }
  const std::string& home() const { return home_; }
  const std::string& work() const { return work_; }
  std::string rootFile(const std::string& name) const { return root_ + "/" + name; }
  std::string homeFile(const std::string& name) const { return home_ + "/" + name; }
  std::string workFile(const std::string& name) const { return work_ + "/" + name; }
  std::string path(int file) const { return homeFile(kBoardFiles[file]); }

  void putHome(const std::string& name, const std::string& bytes) const;
  void putWork(const std::string& name, const std::string& bytes) const;
  std::string readWork(const std::string& name) const;
  // A file of `length` bytes that occupies no disk space.
  void sparseWork(const std::string& name, off_t length) const;

  // Maps drive `letter` onto the root (ZARN_DRIVE_<letter>) until the board
  // goes, so that the board path of the home directory is "<letter>:\BBS".
  void mapDrive(char letter);
  // The board path of the home directory: through the mapped drive, or else
  // the host path.
  std::string boardPath() const;
  // Loads the board into dataSet from its board path, as a fresh process
  // would.
  void load() const;

  // A loadable board: SYSDAT1.DAT and the given numbers of pattern records.
  void putPatterned(int conferences, int fileAreas, int users, std::uint16_t aliases = 0) const;
  // Every file of the versioned board back in version 1.
  void putVersioned() const;
  // The program's board, and ROOT/NODE with a SYSDAT2.DAT that names the
  // home directory by its host path. Returns ROOT/NODE, where zarn runs.
  std::string putLayout(const BoardLayout& layout) const;

  // The board of the shape it was made with (BoardShape).
  std::size_t supSize() const {
    return static_cast<std::size_t>(shape_.conferences) * 10 +
           static_cast<std::size_t>(shape_.fileAreas) * 2;
  }
  // Record n (from 1) of USERS.DAT or USERS.SUP as the file holds it now.
  std::string userRecord(int n) const;
  std::string userSupRecord(int n) const;
  // The record as the board was written.
  std::string originalUserRecord(int n) const;
  std::string originalUserSupRecord(int n) const;
  static std::uint32_t userCounterOf(const std::string& record);
  static std::int16_t conferenceCounterOf(const std::string& record, int conference);
  // Overwrites the counter of a conference entry in the file.
  void setConferenceCounter(int user, int conference, std::int16_t value) const;

 private:
  std::unique_ptr<TempDir> own_;
  std::string root_;
  std::string home_;
  std::string work_;
  char drive_ = 0;
  bool releasesDataSet_ = false;
  BoardShape shape_;
};

// Points dataSet at a fresh board (from its root directory, the current
// directory during the test) and turns fatal conditions into
// FatalError. Afterwards the data set is released (every stream closed), the
// fatal hook and the current directory are restored.
class BoardTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  static std::string homePath() { return "BBS"; }

  Board board_;

 private:
  std::string savedDirectory_;
};

}  // namespace zarn::test

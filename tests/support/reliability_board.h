// The small board the reliability tests run on, with every record made of a
// check pattern: record r of a file in version v has bytes that no other
// record and no other version has, so a record read from the wrong place,
// or holding a mix of two versions, shows at once.
//
//   DIR/BBS/SYSDAT1.DAT      aliasesEnabled set
//   DIR/BBS/MWORK/MCONF.DAT  3 conferences, FAREA.DAT 2 file areas,
//                            USERS.DAT 4 users, USERS.SUP 4 records of 34 bytes,
//                            USERS.IDX keys 1000..4000 -> users 1..4,
//                            ALIAS.IDX keys 1500..4500 -> users 4..1
//
// The board path of the home directory is "R:\BBS", drive R being mapped
// onto DIR through ZARN_DRIVE_R.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "testutil.h"
#include "zarn/bbsdata.h"

namespace zarn::reliability {

inline constexpr const char* kHome = "R:\\BBS";
inline constexpr int kConferences = 3, kFileAreas = 2, kUsers = 4;
inline constexpr std::size_t kUserSupSize = kConferences * 10 + kFileAreas * 2;

enum BoardFile { kSysDat1, kMconf, kFarea, kUsersDat, kUsersSup, kUsersIdx, kAliasIdx };
inline constexpr const char* kBoardFiles[] = {
    "SYSDAT1.DAT",     "MWORK/MCONF.DAT", "MWORK/FAREA.DAT", "MWORK/USERS.DAT",
    "MWORK/USERS.SUP", "MWORK/USERS.IDX", "MWORK/ALIAS.IDX"};

// Byte `at` of record `record` (from 1) of `file` in version `version`.
inline char patternByte(int file, int record, int version, std::size_t at) {
  return static_cast<char>((file * 37 + record * 131 + version * 61 + at * 7 + 1) & 0xFF);
}

inline std::string patternRecord(int file, int record, int version, std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = patternByte(file, record, version, i);
  return bytes;
}

// The conference part and the file-area part of a USERS.SUP record carry
// their own versions: the two are separate transfers.
inline std::string userSupRecord(int record, int conferenceVersion, int fileAreaVersion) {
  std::string bytes = patternRecord(kUsersSup, record, conferenceVersion, kUserSupSize);
  const std::string areas = patternRecord(kUsersSup, record, fileAreaVersion, kUserSupSize);
  bytes.replace(kConferences * 10, kFileAreas * 2, areas, kConferences * 10, kFileAreas * 2);
  return bytes;
}

inline std::string indexFile(std::uint32_t firstKey, bool descendingRecords) {
  std::string bytes;
  for (int i = 0; i < kUsers; ++i) {
    UserIndexEntry entry;
    entry.set(firstKey + 1000u * static_cast<std::uint32_t>(i),
              static_cast<std::int16_t>(descendingRecords ? kUsers - i : i + 1));
    bytes.append(reinterpret_cast<const char*>(entry.bytes), UserIndexEntry::kSize);
  }
  return bytes;
}

// The bytes of each board file in version 1.
inline std::string boardFile(int file) {
  std::string bytes;
  switch (file) {
    case kSysDat1: {
      bytes = patternRecord(kSysDat1, 1, 1, 256);
      bytes[157] = 1;
      bytes[158] = 0;
      return bytes;
    }
    case kMconf:
      for (int r = 1; r <= kConferences; ++r) bytes += patternRecord(kMconf, r, 1, 256);
      return bytes;
    case kFarea:
      for (int r = 1; r <= kFileAreas; ++r) bytes += patternRecord(kFarea, r, 1, 1280);
      return bytes;
    case kUsersDat:
      for (int r = 1; r <= kUsers; ++r) bytes += patternRecord(kUsersDat, r, 1, 256);
      return bytes;
    case kUsersSup:
      for (int r = 1; r <= kUsers; ++r) bytes += userSupRecord(r, 1, 1);
      return bytes;
    case kUsersIdx:
      return indexFile(1000, false);
    case kAliasIdx:
      return indexFile(1500, true);
  }
  return bytes;
}

// The board on disk under a directory of its own.
class ReliabilityBoard {
 public:
  ReliabilityBoard() {
    ::setenv("ZARN_DRIVE_R", dir_.path().c_str(), 1);
    ::mkdir(hostHome().c_str(), 0777);
    ::mkdir((hostHome() + "/MWORK").c_str(), 0777);
    reset();
  }
  ~ReliabilityBoard() { ::unsetenv("ZARN_DRIVE_R"); }
  ReliabilityBoard(const ReliabilityBoard&) = delete;
  ReliabilityBoard& operator=(const ReliabilityBoard&) = delete;

  // Every board file back in version 1.
  void reset() const {
    for (int file = kSysDat1; file <= kAliasIdx; ++file) {
      test::writeFile(path(file), boardFile(file));
    }
  }
  std::string hostHome() const { return dir_.path() + "/BBS"; }
  std::string path(int file) const { return hostHome() + "/" + kBoardFiles[file]; }
  std::string file(const std::string& name) const { return dir_.path() + "/" + name; }
  const std::string& directory() const { return dir_.path(); }

 private:
  test::TempDir dir_;
};

}  // namespace zarn::reliability

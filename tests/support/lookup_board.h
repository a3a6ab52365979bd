// A small board written by hand for the lookup tests: the home directory
// L:\BBS (drive L mapped to a temporary directory), SYSDAT1.DAT and the
// MWORK files that user lookup and the counter updates use.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "testutil.h"
#include "zarn/bbsdata.h"

namespace zarn::test {

// The filler of every byte the updates must carry through: differs from
// record to record and from byte to byte, and is never 0.
inline std::uint8_t opaqueByte(std::size_t record, std::size_t offset) {
  return static_cast<std::uint8_t>((record * 31 + offset * 7) % 251 + 1);
}

struct BoardShape {
  int conferences = 3;
  int fileAreas = 2;
  int users = 4;
  bool aliases = false;
  // Key and record number of each index entry, in ascending key order.
  std::vector<std::pair<std::uint32_t, std::int16_t>> userIndex;
  std::vector<std::pair<std::uint32_t, std::int16_t>> aliasIndex;
};

class Board {
 public:
  explicit Board(const BoardShape& shape) : shape_(shape) {
    ::setenv("ZARN_DRIVE_L", dir_.path().c_str(), 1);
    resetDriveMap();
    ::mkdir(dir_.file("BBS").c_str(), 0777);
    ::mkdir(dir_.file("BBS/MWORK").c_str(), 0777);

    SysDat1Record sysDat1{};
    sysDat1.setAliasesEnabled(shape.aliases ? 1 : 0);
    writeFile(home("SYSDAT1.DAT"), std::string(reinterpret_cast<char*>(sysDat1.bytes), 256));
    writeFile(work("MCONF.DAT"),
              std::string(static_cast<std::size_t>(shape.conferences) * 256, 'c'));
    writeFile(work("FAREA.DAT"),
              std::string(static_cast<std::size_t>(shape.fileAreas) * 1280, 'f'));
    writeFile(work("USERS.DAT"), filled(shape.users, 256, 0));
    writeFile(work("USERS.SUP"), filled(shape.users, supSize(), 1000));
    writeFile(work("USERS.IDX"), index(shape.userIndex));
    if (shape.aliases) writeFile(work("ALIAS.IDX"), index(shape.aliasIndex));
  }
  ~Board() {
    releaseDataSet();
    shareInstalled = 0;
    ::unsetenv("ZARN_DRIVE_L");
    resetDriveMap();
  }
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  static constexpr const char* kHomePath = "L:\\BBS";

  // Loads the board into dataSet, as a fresh process would.
  void load() const {
    releaseDataSet();
    dataSet.homePath = kHomePath;
    loadDataSet();
  }

  std::string home(const std::string& name) const { return dir_.file("BBS/" + name); }
  std::string work(const std::string& name) const { return dir_.file("BBS/MWORK/" + name); }
  std::size_t supSize() const {
    return static_cast<std::size_t>(shape_.conferences) * 10 +
           static_cast<std::size_t>(shape_.fileAreas) * 2;
  }

  // Record n (from 1) of USERS.DAT or USERS.SUP as the file holds it now.
  std::string userRecord(int n) const {
    return readFile(work("USERS.DAT")).substr((n - 1) * 256, 256);
  }
  std::string userSupRecord(int n) const {
    return readFile(work("USERS.SUP")).substr((n - 1) * supSize(), supSize());
  }
  // The record as the board was written.
  std::string originalUserRecord(int n) const { return filledRecord(n, 256, 0); }
  std::string originalUserSupRecord(int n) const { return filledRecord(n, supSize(), 1000); }

  static std::uint32_t userCounterOf(const std::string& record) {
    return loadLe32(reinterpret_cast<const std::uint8_t*>(record.data()) + 181);
  }
  static std::int16_t conferenceCounterOf(const std::string& record, int conference) {
    return static_cast<std::int16_t>(
        loadLe16(reinterpret_cast<const std::uint8_t*>(record.data()) + (conference - 1) * 10 + 8));
  }

  // Overwrites the counter of a conference entry in the file.
  void setConferenceCounter(int user, int conference, std::int16_t value) const {
    std::string bytes = readFile(work("USERS.SUP"));
    auto* p =
        reinterpret_cast<std::uint8_t*>(&bytes[(user - 1) * supSize() + (conference - 1) * 10 + 8]);
    storeLe16(p, static_cast<std::uint16_t>(value));
    writeFile(work("USERS.SUP"), bytes);
  }

 private:
  static std::string filledRecord(int n, std::size_t size, std::size_t salt) {
    std::string record(size, '\0');
    for (std::size_t b = 0; b < size; ++b) {
      record[b] = static_cast<char>(opaqueByte(salt + static_cast<std::size_t>(n), b));
    }
    return record;
  }
  static std::string filled(int records, std::size_t size, std::size_t salt) {
    std::string bytes;
    for (int n = 1; n <= records; ++n) bytes += filledRecord(n, size, salt);
    return bytes;
  }
  static std::string index(const std::vector<std::pair<std::uint32_t, std::int16_t>>& entries) {
    std::string bytes;
    for (const auto& [key, record] : entries) {
      UserIndexEntry entry;
      entry.set(key, record);
      bytes.append(reinterpret_cast<const char*>(entry.bytes), sizeof entry.bytes);
    }
    return bytes;
  }

  TempDir dir_;
  BoardShape shape_;
};

}  // namespace zarn::test

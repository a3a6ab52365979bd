// Small boards for the data set's tests: a home directory with MWORK under a
// temporary directory, files written byte by byte, and a fixture that points
// dataSet at the board, turns fatal conditions into exceptions and leaves
// the process clean afterwards.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "testutil.h"
#include "zarn/bbsdata.h"

namespace zarn::test {

// What a fatal condition said, thrown by throwingFatal so a test can go on.
struct FatalError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline void throwingFatal(const char* format, ...) {
  char message[1024];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(message, sizeof message, format, arguments);
  va_end(arguments);
  throw FatalError(message);
}

// `count` records of `size` bytes, each byte derived from its record and
// position so that a record read from the wrong offset shows.
inline std::string patternRecords(int count, std::size_t size, int salt = 0) {
  std::string bytes(static_cast<std::size_t>(count) * size, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const std::size_t record = i / size, at = i % size;
    bytes[i] =
        static_cast<char>((record * 131 + at * 7 + static_cast<std::size_t>(salt) * 17 + 1) & 0xFF);
  }
  return bytes;
}

inline std::string indexBytes(
    std::initializer_list<std::pair<std::uint32_t, std::int16_t>> entries) {
  std::string bytes;
  for (const auto& [key, record] : entries) {
    UserIndexEntry entry;
    entry.set(key, record);
    bytes.append(reinterpret_cast<const char*>(entry.bytes), UserIndexEntry::kSize);
  }
  return bytes;
}

inline std::string sysDat1Bytes(std::uint16_t aliasesEnabled) {
  SysDat1Record record;
  const std::string pattern = patternRecords(1, SysDat1Record::kSize, 9);
  std::copy(pattern.begin(), pattern.end(), record.bytes);
  record.setAliasesEnabled(aliasesEnabled);
  return std::string(reinterpret_cast<const char*>(record.bytes), SysDat1Record::kSize);
}

// A board on disk: root/BBS is the home directory, root/BBS/MWORK its work
// directory.
class Board {
 public:
  Board() : home_(root_.path() + "/BBS"), work_(home_ + "/MWORK") {
    ::mkdir(home_.c_str(), 0777);
    ::mkdir(work_.c_str(), 0777);
  }
  const std::string& root() const { return root_.path(); }
  const std::string& home() const { return home_; }
  const std::string& work() const { return work_; }
  std::string workFile(const std::string& name) const { return work_ + "/" + name; }
  std::string homeFile(const std::string& name) const { return home_ + "/" + name; }
  void putWork(const std::string& name, const std::string& bytes) const {
    writeFile(workFile(name), bytes);
  }
  void putHome(const std::string& name, const std::string& bytes) const {
    writeFile(homeFile(name), bytes);
  }
  std::string work(const std::string& name) const { return readFile(workFile(name)); }
  // A file of `length` bytes that occupies no disk space.
  void sparseWork(const std::string& name, off_t length) const {
    writeFile(workFile(name), "");
    if (::truncate(workFile(name).c_str(), length) != 0) throw std::runtime_error("truncate");
  }

 private:
  TempDir root_;
  std::string home_;
  std::string work_;
};

// Points dataSet at a fresh board (from its root directory, the current
// directory during the test) and turns fatal conditions into
// FatalError. Afterwards the data set is released (every stream closed), the
// fatal hook and the current directory are restored.
class BoardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd)) savedDirectory_ = cwd;
    releaseDataSet();
    // The tests run in the board's root and name the home directory the way
    // a node's SYSDAT2.DAT may: relative, with backslashes joined on.
    if (::chdir(board_.root().c_str()) != 0) ADD_FAILURE() << "cannot enter " << board_.root();
    dataSet.homePath = homePath();
    fatalHandler = throwingFatal;
  }
  void TearDown() override {
    releaseDataSet();
    fatalHandler = defaultFatal;
    if (!savedDirectory_.empty() && ::chdir(savedDirectory_.c_str()) != 0) {
      ADD_FAILURE() << "cannot go back to " << savedDirectory_;
    }
    resetDriveMap();
  }
  static std::string homePath() { return "BBS"; }

  // A loadable board: SYSDAT1.DAT and the given numbers of records.
  void putBoard(int conferences, int fileAreas, int users, std::uint16_t aliases = 0) {
    board_.putHome("SYSDAT1.DAT", sysDat1Bytes(aliases));
    board_.putWork("MCONF.DAT", patternRecords(conferences, ConferenceRecord::kSize, 1));
    board_.putWork("FAREA.DAT", patternRecords(fileAreas, FileAreaRecord::kSize, 2));
    board_.putWork("USERS.DAT", patternRecords(users, UserRecord::kSize, 3));
    std::string index, alias;
    for (int u = 1; u <= users; ++u) {
      UserIndexEntry entry;
      entry.set(static_cast<std::uint32_t>(u) * 1000, static_cast<std::int16_t>(u));
      index.append(reinterpret_cast<const char*>(entry.bytes), UserIndexEntry::kSize);
      entry.set(static_cast<std::uint32_t>(u) * 1000 + 1, static_cast<std::int16_t>(u));
      alias.append(reinterpret_cast<const char*>(entry.bytes), UserIndexEntry::kSize);
    }
    board_.putWork("USERS.IDX", index);
    if (aliases) board_.putWork("ALIAS.IDX", alias);
    const std::int64_t supSize = UserSupRecord::sizeFor(conferences, fileAreas);
    board_.putWork("USERS.SUP", patternRecords(users, static_cast<std::size_t>(supSize), 4));
  }

  Board board_;

 private:
  std::string savedDirectory_;
};

}  // namespace zarn::test

/*
 * Builds small bulletin-board directory trees for tests: a root with BBS and BBS/MWORK below it,
 * filled with data files whose bytes come from formulas. Because a record's bytes follow from its
 * number and a salt or version, a test can compute the expected content again instead of keeping a
 * copy. A board may also be reached through a drive letter, which is an environment variable
 * naming its root. The data set, the drive map and the fatal handler are process-wide, so the
 * destructor and the fixture's TearDown undo what was set up.
 */
#include "board.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "paths_internal.h"
#include "zarn/shareio.h"

namespace zarn::test {
namespace {

// The filler of every byte the updates must carry through: differs from
// record to record and from byte to byte, and is never 0.
std::uint8_t opaqueByte(std::size_t record, std::size_t offset) {
  // The remainder lies in 0 to 250, so the result lies in 1 to 251. Record 1 starts 32, 39, 46.
  return static_cast<std::uint8_t>((record * 31 + offset * 7) % 251 + 1);
}

char versionedByte(int file, int record, int version, std::size_t at) {
  // A step of one version adds 61 modulo 256 to each byte, so two neighbouring versions of a
  // record differ at every offset and a mix of them can be recognised. For file 0, record 1,
  // offset 0, version 1 gives 193 and version 2 gives 254.
  return static_cast<char>((file * 37 + record * 131 + version * 61 + at * 7 + 1) & 0xFF);
}

void putLe16(std::string& bytes, std::size_t at, std::uint16_t v) {
  // The low byte goes first. The string must already reach past at + 1, since nothing is appended.
  bytes[at] = static_cast<char>(v & 0xff);
  bytes[at + 1] = static_cast<char>(v >> 8);
}

std::string drivePath(char letter) { return std::string(1, letter) + ":\\BBS"; }

std::string driveVariable(char letter) { return std::string("ZARN_DRIVE_") + letter; }

// Record n (from 1) of `size` opaque filler bytes; `salt` tells the files
// apart.
std::string opaqueRecord(int n, std::size_t size, std::size_t salt) {
  std::string record(size, '\0');
  for (std::size_t b = 0; b < size; ++b) {
    record[b] = static_cast<char>(opaqueByte(salt + static_cast<std::size_t>(n), b));
  }
  return record;
}

std::string opaqueRecords(int records, std::size_t size, std::size_t salt) {
  std::string bytes;
  for (int n = 1; n <= records; ++n) bytes += opaqueRecord(n, size, salt);
  return bytes;
}

// The salts of the opaque USERS.DAT and USERS.SUP records.
constexpr std::size_t kUsersDatSalt = 0, kUsersSupSalt = 1000;

// Keys rise by 1000 from firstKey, while the record numbers count up from 1 or down from
// kVersionedUsers. Counting down makes key order differ from record order.
std::string versionedIndex(std::uint32_t firstKey, bool descendingRecords) {
  IndexEntries entries;
  for (int i = 0; i < kVersionedUsers; ++i) {
    entries.emplace_back(
        firstKey + 1000u * static_cast<std::uint32_t>(i),
        static_cast<std::int16_t>(descendingRecords ? kVersionedUsers - i : i + 1));
  }
  return indexBytes(entries);
}

}  // namespace

void throwFatalError(const char* message) { throw FatalError(message); }

std::string patternRecords(int count, std::size_t size, int salt) {
  std::string bytes(static_cast<std::size_t>(count) * size, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Records count from 0 here, and bytes may be 0, unlike the opaque filler: with salt 1, byte
    // 34 of the first record is 34 * 7 + 17 + 1 = 256, stored as 0.
    const std::size_t record = i / size, at = i % size;
    bytes[i] =
        static_cast<char>((record * 131 + at * 7 + static_cast<std::size_t>(salt) * 17 + 1) & 0xFF);
  }
  return bytes;
}

std::string indexBytes(const IndexEntries& entries) {
  std::string bytes;
  // Entries are written in the order given, neither sorted nor checked for duplicates, so a test
  // can also build an index that is out of order.
  for (const auto& [key, record] : entries) {
    UserIndexEntry entry;
    entry.set(key, record);
    bytes.append(reinterpret_cast<const char*>(entry.bytes), UserIndexEntry::kSize);
  }
  return bytes;
}

std::string sysDat1Bytes(std::uint16_t aliasesEnabled) {
  SysDat1Record record;
  const std::string pattern = patternRecords(1, SysDat1Record::kSize, 9);
  std::copy(pattern.begin(), pattern.end(), record.bytes);
  // The flag is set after the pattern is copied in, which would otherwise overwrite it.
  record.setAliasesEnabled(aliasesEnabled);
  return std::string(reinterpret_cast<const char*>(record.bytes), SysDat1Record::kSize);
}

std::string versionedRecord(int file, int record, int version, std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = versionedByte(file, record, version, i);
  return bytes;
}

// A record is the conference part, 10 bytes each, followed by the file area part, 2 bytes each.
// Both come from full versioned records, and the second part is taken at its own offset, so a
// record with just one part updated can be described.
std::string versionedUserSup(int record, int conferenceVersion, int fileAreaVersion) {
  std::string bytes = versionedRecord(kUsersSup, record, conferenceVersion, kVersionedSupSize);
  const std::string areas = versionedRecord(kUsersSup, record, fileAreaVersion, kVersionedSupSize);
  bytes.replace(kVersionedConferences * 10, kVersionedFileAreas * 2, areas,
                kVersionedConferences * 10, kVersionedFileAreas * 2);
  return bytes;
}

std::string versionedFile(int file) {
  std::string bytes;
  switch (file) {
    case kSysDat1: {
      bytes = versionedRecord(kSysDat1, 1, 1, 256);
      // These two bytes are set after the filler, so they do not depend on its formula.
      bytes[157] = 1;
      bytes[158] = 0;
      return bytes;
    }
    case kMconf:
      for (int r = 1; r <= kVersionedConferences; ++r) bytes += versionedRecord(kMconf, r, 1, 256);
      return bytes;
    case kFarea:
      for (int r = 1; r <= kVersionedFileAreas; ++r) bytes += versionedRecord(kFarea, r, 1, 1280);
      return bytes;
    case kUsersDat:
      for (int r = 1; r <= kVersionedUsers; ++r) bytes += versionedRecord(kUsersDat, r, 1, 256);
      return bytes;
    case kUsersSup:
      for (int r = 1; r <= kVersionedUsers; ++r) bytes += versionedUserSup(r, 1, 1);
      return bytes;
    case kUsersIdx:
      return versionedIndex(1000, false);
    case kAliasIdx:
      return versionedIndex(1500, true);
  }
  // A number outside the known files yields an empty string.
  return bytes;
}

// The root path is read from own_, so own_ must be declared before root_ in the class: members are
// initialised in declaration order.
Board::Board() : own_(std::make_unique<TempDir>()), root_(own_->path()) {
  home_ = root_ + "/BBS";
  work_ = home_ + "/MWORK";
  ::mkdir(home_.c_str(), 0777);
  ::mkdir(work_.c_str(), 0777);
}

// The caller keeps ownership of the root. Directories that already exist are used as they are,
// because mkdir's result is ignored.
Board::Board(const std::string& root) : root_(root), home_(root + "/BBS"), work_(home_ + "/MWORK") {
  ::mkdir(home_.c_str(), 0777);
  ::mkdir(work_.c_str(), 0777);
}

// Once the delegated constructor has returned, the object counts as constructed. If a write below
// throws, the destructor still runs and removes the drive mapping.
Board::Board(const BoardShape& shape) : Board() {
  shape_ = shape;
  releasesDataSet_ = true;
  mapDrive('L');
  SysDat1Record sysDat1{};
  sysDat1.setAliasesEnabled(shape.aliases ? 1 : 0);
  putHome("SYSDAT1.DAT", std::string(reinterpret_cast<char*>(sysDat1.bytes), 256));
  putWork("MCONF.DAT", std::string(static_cast<std::size_t>(shape.conferences) * 256, 'c'));
  putWork("FAREA.DAT", std::string(static_cast<std::size_t>(shape.fileAreas) * 1280, 'f'));
  putWork("USERS.DAT", opaqueRecords(shape.users, 256, kUsersDatSalt));
  putWork("USERS.SUP", opaqueRecords(shape.users, supSize(), kUsersSupSalt));
  putWork("USERS.IDX", indexBytes(shape.userIndex));
  if (shape.aliases) putWork("ALIAS.IDX", indexBytes(shape.aliasIndex));
}

// The data set is released while the drive is still mapped. The variable is removed before the map
// is reset, the same order as in mapDrive.
Board::~Board() {
  if (releasesDataSet_) {
    releaseDataSet();
    shareInstalled = 0;
  }
  if (drive_ != 0) {
    ::unsetenv(driveVariable(drive_).c_str());
    resetDriveMap();
  }
}

void Board::putHome(const std::string& name, const std::string& bytes) const {
  writeFile(homeFile(name), bytes);
}

void Board::putWork(const std::string& name, const std::string& bytes) const {
  writeFile(workFile(name), bytes);
}

std::string Board::readWork(const std::string& name) const { return readFile(workFile(name)); }

// Extending an empty file by truncate gives the wanted length without writing the data. The bytes
// read as zeros.
void Board::sparseWork(const std::string& name, off_t length) const {
  writeFile(workFile(name), "");
  if (::truncate(workFile(name).c_str(), length) != 0) throw std::runtime_error("truncate");
}

void Board::mapDrive(char letter) {
  // A board has one letter at a time, so moving to another removes the old variable first. After
  // mapDrive('L') the variable ZARN_DRIVE_L holds the root, and L:\BBS stands for the BBS
  // directory below it.
  if (drive_ != 0 && drive_ != letter) ::unsetenv(driveVariable(drive_).c_str());
  drive_ = letter;
  ::setenv(driveVariable(letter).c_str(), root_.c_str(), 1);
  resetDriveMap();
}

std::string Board::boardPath() const { return drive_ != 0 ? drivePath(drive_) : home_; }

void Board::load() const {
  releaseDataSet();
  // The path is set after the release, so nothing the release does to the data set can undo it,
  // and before the load, which is given no path of its own.
  dataSet.homePath = boardPath();
  loadDataSet();
}

void Board::putPatterned(int conferences, int fileAreas, int users, std::uint16_t aliases) const {
  putHome("SYSDAT1.DAT", sysDat1Bytes(aliases));
  putWork("MCONF.DAT", patternRecords(conferences, ConferenceRecord::kSize, 1));
  putWork("FAREA.DAT", patternRecords(fileAreas, FileAreaRecord::kSize, 2));
  putWork("USERS.DAT", patternRecords(users, UserRecord::kSize, 3));
  // Both indexes lead to the same record: user 3 has key 3000 in USERS.IDX and 3001 in ALIAS.IDX.
  // Without aliases no ALIAS.IDX is written, and one left from before stays.
  IndexEntries index, alias;
  for (int u = 1; u <= users; ++u) {
    index.emplace_back(static_cast<std::uint32_t>(u) * 1000, static_cast<std::int16_t>(u));
    alias.emplace_back(static_cast<std::uint32_t>(u) * 1000 + 1, static_cast<std::int16_t>(u));
  }
  putWork("USERS.IDX", indexBytes(index));
  if (aliases) putWork("ALIAS.IDX", indexBytes(alias));
  const std::int64_t supSize = UserSupRecord::sizeFor(conferences, fileAreas);
  putWork("USERS.SUP", patternRecords(users, static_cast<std::size_t>(supSize), 4));
}

void Board::putVersioned() const {
  // The loop relies on the file constants being consecutive from kSysDat1 to kAliasIdx.
  for (int file = kSysDat1; file <= kAliasIdx; ++file) {
    writeFile(path(file), versionedFile(file));
  }
}

std::string Board::putLayout(const BoardLayout& layout) const {
  const std::string node = rootFile("NODE");
  ::mkdir(node.c_str(), 0777);
  putHome("SYSDAT1.DAT", std::string(256, '\0'));
  std::string sysDat2(256, '\0');
  // The zeros around the copied path terminate it, so the home path must be shorter than 256
  // bytes.
  std::memcpy(sysDat2.data(), home_.c_str(), home_.size());
  writeFile(node + "/SYSDAT2.DAT", sysDat2);

  std::string conferences;
  for (std::size_t i = 0; i < layout.names.size(); ++i) {
    std::string record(256, '\x7f');  // opaque bytes that must not show
    const std::string network = i < layout.networks.size() ? layout.networks[i] : "";
    // The network first: a name longer than its field runs over it.
    std::memcpy(record.data() + 61, network.c_str(), network.size() + 1);
    // The name field starts at 20 and the network at 61. A name of 40 characters ends with its
    // terminator at 60, while one of 41 puts the terminator on the network's first byte.
    std::memcpy(record.data() + 20, layout.names[i].c_str(), layout.names[i].size() + 1);
    conferences += record;
  }
  putWork("MCONF.DAT", conferences);
  putWork("FAREA.DAT", std::string(1280u * layout.fileAreas, 'F'));
  putWork("USERS.DAT", std::string(256u * layout.users, 'U'));

  const int conferenceCount = static_cast<int>(layout.names.size());
  const std::size_t recordSize = 10u * conferenceCount + 2u * layout.fileAreas;
  // A negative count means one record per user. Another value makes USERS.SUP shorter or longer
  // than USERS.DAT on purpose.
  const int supRecords = layout.userSupRecords < 0 ? layout.users : layout.userSupRecords;
  std::string sup(recordSize * supRecords, '\xee');
  for (int user = 1; user <= supRecords; ++user) {
    for (int c = 1; c <= conferenceCount; ++c) {
      // The queued value opens each 10-byte conference slot. With 3 conferences and 4 file areas a
      // record is 38 bytes, so user 2, conference 3 lands at 38 + 20 = 58.
      putLe16(sup, (user - 1) * recordSize + 10u * (c - 1), layout.queued(user, c));
    }
  }
  putWork("USERS.SUP", sup);

  const int entries = layout.indexEntries < 0 ? layout.users : layout.indexEntries;
  std::string index(6u * entries, '\0');
  for (int i = 0; i < entries; ++i) {
    // An entry is 6 bytes: the key in the first four, with its upper half left 0, then the record
    // number. Record 1 gets key 7 and record 2 key 14. Keys fit 16 bits up to record 9362.
    putLe16(index, 6u * i, static_cast<std::uint16_t>(7 * (i + 1)));
    putLe16(index, 6u * i + 4, static_cast<std::uint16_t>(i + 1));
  }
  putWork("USERS.IDX", index);
  return node;
}

std::string Board::userRecord(int n) const {
  // Records count from 1. A start beyond the end of the file makes substr throw, while a record
  // cut off by the end comes back short.
  return readWork("USERS.DAT").substr((n - 1) * 256, 256);
}

std::string Board::userSupRecord(int n) const {
  return readWork("USERS.SUP").substr((n - 1) * supSize(), supSize());
}

// Computes again what the BoardShape constructor wrote, so it holds for boards built that way and
// not for patterned or versioned ones.
std::string Board::originalUserRecord(int n) const { return opaqueRecord(n, 256, kUsersDatSalt); }

std::string Board::originalUserSupRecord(int n) const {
  return opaqueRecord(n, supSize(), kUsersSupSalt);
}

std::uint32_t Board::userCounterOf(const std::string& record) {
  return loadLe32(reinterpret_cast<const std::uint8_t*>(record.data()) + 181);
}

std::int16_t Board::conferenceCounterOf(const std::string& record, int conference) {
  return static_cast<std::int16_t>(
      loadLe16(reinterpret_cast<const std::uint8_t*>(record.data()) + (conference - 1) * 10 + 8));
}

void Board::setConferenceCounter(int user, int conference, std::int16_t value) const {
  // The whole file is read, two bytes are changed and all of it is written back, so a change made
  // in between by someone else would be lost.
  std::string bytes = readWork("USERS.SUP");
  auto* p =
      reinterpret_cast<std::uint8_t*>(&bytes[(user - 1) * supSize() + (conference - 1) * 10 + 8]);
  storeLe16(p, static_cast<std::uint16_t>(value));
  putWork("USERS.SUP", bytes);
}

void BoardTest::SetUp() {
  char cwd[4096];
  // If the current directory cannot be read, savedDirectory_ keeps its earlier value, and TearDown
  // goes back only when it is not empty.
  if (::getcwd(cwd, sizeof cwd)) savedDirectory_ = cwd;
  releaseDataSet();
  // The tests run in the board's root and name the home directory the way
  // a node's SYSDAT2.DAT may: relative, with backslashes joined on.
  if (::chdir(board_.root().c_str()) != 0) ADD_FAILURE() << "cannot enter " << board_.root();
  dataSet.homePath = homePath();
  fatalHandler = throwingFatal;
}

void BoardTest::TearDown() {
  releaseDataSet();
  fatalHandler = defaultFatal;
  // The way back is taken here because the board, a member of the fixture, is destroyed after
  // TearDown, and the process should not still be inside its directory then.
  if (!savedDirectory_.empty() && ::chdir(savedDirectory_.c_str()) != 0) {
    ADD_FAILURE() << "cannot go back to " << savedDirectory_;
  }
  resetDriveMap();
}

}  // namespace zarn::test

// Loading the data set and releasing it at exit.
#include <cerrno>
#include <cstdlib>
#include <new>
#include <string>

#include "dataset_internal.h"

namespace zarn {

bool detail::createMissingFiles = true;

namespace {

using detail::dataFileName;
using detail::dataFilePath;
using detail::openOrCreate;

// "Too many records: NAME" for a file of more records than the counts hold.
[[noreturn]] void fatalTooMany(DataFile file) {
  const char* fileName = dataFileName(file);
  detail::fatal(detail::failureOf(FailureKind::tooManyRecords, file, fileName,
                                  dataFilePath(file, fileName), 0));
}

// A table of `count` zeroed items, or the end through "Not enough memory!".
template <typename Item>
std::unique_ptr<Item[]> allocateTable(std::int64_t count) {
  std::unique_ptr<Item[]> table(new (std::nothrow) Item[static_cast<std::size_t>(count)]());
  if (!table) detail::fatalNoMemory();
  return table;
}

// Counts a family's records from the length of its file, then closes it.
// The counts are signed 16-bit in the board's own tools, so a file of more
// records than that is refused rather than read with wrapped numbers.
std::int16_t countAndClose(void (*open)(), std::int32_t (*count)(), DataFile file) {
  open();
  const std::int32_t records = count();
  Stream*& stream = dataSet.*detail::dataFileStream(file);
  closeStream(stream);
  stream = nullptr;
  if (records > kMaxRecords) fatalTooMany(file);
  return static_cast<std::int16_t>(records);
}

// Reads the first `count` entries of USERS.IDX or ALIAS.IDX into `table`.
// There is no retry: a short index (or a lock not had) is fatal at once. A
// load that creates nothing ends at once with the open message when the
// index is missing: USERS.DAT has users, so it must be there.
void loadIndex(DataFile file, UserIndexEntry* table, std::int16_t count) {
  const char* name = dataFileName(file);
  const std::string path = dataFilePath(file, name);
  Stream* stream = openOrCreate(file, name, path);
  if (stream == nullptr) detail::fatalOpen(file, name, path, ENOENT);
  errno = 0;
  const std::uint16_t entries =
      lockedRead(table, UserIndexEntry::kSize, static_cast<std::uint16_t>(count), stream);
  const int error = errno;
  closeStream(stream);
  if (entries < static_cast<std::uint16_t>(count)) {
    detail::fatalDiskError(false, file, name, path, error);
  }
}

}  // namespace

namespace {

// Whether setDataSetAccess chose the data set's access, and whether a load
// has completed; both until releaseDataSet.
bool accessChosen = false;
bool loaded = false;

const char* accessName(Access access) {
  return access == Access::readOnly ? "Access::readOnly" : "Access::readWrite";
}

// The access is chosen in one place: a second choice that differs (a load
// whose options ask for another access than setDataSetAccess set, or a
// setDataSetAccess that would change a loaded data set's) is refused.
[[noreturn]] void fatalAccessConflict(Access held, Access asked, const char* by) {
  Failure failure;
  failure.kind = FailureKind::accessConflict;
  failure.reason = std::string("the data set's access is ") + accessName(held) +
                   (loaded ? " (it is loaded)" : " (set by setDataSetAccess)") + ", and " + by +
                   " asks for " + accessName(asked) +
                   "; choose it once: setDataSetAccess before readSysDat2, or "
                   "LoadOptions::access alone";
  detail::fatal(std::move(failure));
}

void useAccess(Access access) {
  dataSet.access = access;
  if (access == Access::readOnly) detail::createMissingFiles = false;
}

}  // namespace

void setDataSetAccess(Access access) {
  if ((accessChosen || loaded) && access != dataSet.access) {
    fatalAccessConflict(dataSet.access, access, "setDataSetAccess");
  }
  accessChosen = true;
  useAccess(access);
  detectShare();
}

void loadDataSet() { loadDataSetWith(LoadOptions{}); }

void loadDataSetWith(const LoadOptions& options) {
  const Access access = options.access.value_or(dataSet.access);
  if ((accessChosen || loaded) && access != dataSet.access) {
    fatalAccessConflict(dataSet.access, access, "LoadOptions::access");
  }
  detail::createMissingFiles = options.createMissingFiles;
  useAccess(access);
  // setDataSetAccess has asked the kernel already when it chose the access:
  // the same question a moment later is a probe file made and closed again.
  if (!accessChosen) detectShare();
  readSysDat1();

  dataSet.conferenceCount = countAndClose(openConferences, countConferences, DataFile::conferences);
  dataSet.fileAreaCount = countAndClose(openFileAreas, countFileAreas, DataFile::fileAreas);
  dataSet.userSupRecordSize =
      UserSupRecord::sizeFor(dataSet.conferenceCount, dataSet.fileAreaCount);
  if (dataSet.conferenceCount != 0) {
    dataSet.conferenceTable = allocateTable<ConferenceEntry>(dataSet.conferenceCount);
  }
  if (dataSet.fileAreaCount != 0) {
    dataSet.fileAreaTable = allocateTable<FileAreaWord>(dataSet.fileAreaCount);
  }

  openUsers();
  const std::int32_t users = countUsers();
  if (users > kMaxRecords) fatalTooMany(DataFile::users);
  dataSet.userCount = static_cast<std::int16_t>(users);

  if (dataSet.userCount != 0) {
    const bool aliases = dataSet.sysDat1Record.aliasesEnabled() != 0;
    dataSet.userIndex = allocateTable<UserIndexEntry>(dataSet.userCount);
    if (aliases) dataSet.aliasIndex = allocateTable<UserIndexEntry>(dataSet.userCount);
    loadIndex(DataFile::userIndex, dataSet.userIndex.get(), dataSet.userCount);
    if (aliases) {
      loadIndex(DataFile::aliasIndex, dataSet.aliasIndex.get(), dataSet.userCount);
    }
  }

  openUserSup();
  // A load that creates nothing checks here, not at the first read, that
  // the records of its users are there.
  if (dataSet.userSupFile == nullptr && dataSet.userCount != 0) {
    const char* name = dataFileName(DataFile::userSup);
    detail::fatalOpen(DataFile::userSup, name, dataFilePath(DataFile::userSup, name), ENOENT);
  }
  loaded = true;

  // Once per process, however many boards a process loads one after the
  // other (each load but the first follows a releaseDataSet).
  static bool releaseRegistered = false;
  if (!releaseRegistered) {
    std::atexit(releaseDataSet);
    releaseRegistered = true;
  }
}

void releaseDataSet() {
  // The data set's own streams only: a stream a tool opened with
  // openShared, and a text reader's, belong to their owners and stay open.
  for (const detail::DataFileEntry& file : detail::kDataFiles) {
    if (file.stream == nullptr) continue;
    Stream*& stream = dataSet.*file.stream;
    if (stream != nullptr) closeStream(stream);
    stream = nullptr;
  }
  dataSet.conferenceTable.reset();
  dataSet.fileAreaTable.reset();
  dataSet.userIndex.reset();
  dataSet.aliasIndex.reset();
  // Back to the state of process start, so that a later load (a test or a
  // tool that works on several boards in turn) starts clean.
  dataSet = DataSet{};
  detail::createMissingFiles = true;
  accessChosen = false;
  loaded = false;
}

}  // namespace zarn

// The process-wide data set: how its files are opened, its counts, tables,
// streams and record buffers, and its loading and release. Part of
// zarn/bbsdata.h.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "zarn/datafiles.h"
#include "zarn/records.h"
#include "zarn/stream.h"

namespace zarn {

// How the data set's files are opened.
enum class Access : std::uint8_t {
  // For board tools that write: every file "r+b" (read and write) in
  // deny-none, with the writer's sharing mark; record locks are write locks;
  // a missing family file or index is created empty.
  readWrite,
  // For tools that only read, such as a report: every file "rb" in
  // deny-none, with no writer's mark (a node's or another tool's deny-write
  // open is not refused while it is open); every record, window and count
  // lock is a read lock, which still conflicts with every write lock a node
  // takes, classic or open-file-description; nothing is ever created. The
  // board needs only read permission. A record write, a counter update or a
  // create asked of such a data set ends at once through fatalHandler with
  // "Disk write error: NAME" (fatalReason() says why), never after the
  // retries, and never as a silent success.
  readOnly,
};

// ---------------------------------------------------------------------------
// The process-wide state of the loaded data set.
struct DataSet {
  std::string homePath;
  std::int16_t conferenceCount = 0;
  std::int16_t fileAreaCount = 0;
  std::int16_t userCount = 0;
  std::int64_t userSupRecordSize = 0;

  std::unique_ptr<ConferenceEntry[]> conferenceTable;  // conferenceCount entries
  std::unique_ptr<FileAreaWord[]> fileAreaTable;       // fileAreaCount words
  std::unique_ptr<UserIndexEntry[]> userIndex;         // userCount entries
  std::unique_ptr<UserIndexEntry[]> aliasIndex;        // userCount entries, when loaded

  // The streams of the files the data set keeps open: one for each KEPT
  // line of ZARN_DATA_FILES, named by its last column (conferencesFile for
  // MCONF.DAT, messagePointersFile for M####.PTR, ... userSupFile for
  // USERS.SUP), null while the file is not open.
#define ZARN_DATA_SET_STREAM(file, name, extension, folder, stream) Stream* stream = nullptr;
#define ZARN_DATA_SET_NO_STREAM(...)
  ZARN_DATA_FILES(ZARN_DATA_SET_STREAM, ZARN_DATA_SET_NO_STREAM)
#undef ZARN_DATA_SET_STREAM
#undef ZARN_DATA_SET_NO_STREAM

  std::int32_t messagePointersConference = 0;
  std::int32_t messageIndexConference = 0;

  // How every data file is opened (see Access below); set by
  // setDataSetAccess or loadDataSetWith, back to readWrite at release.
  Access access = Access::readWrite;

  // The entry of conference `conference` (1..conferenceCount) of the
  // USERS.SUP record in conferenceTable (the user's read last), and entry
  // `n` (1..userCount) of userIndex: by the data set's own numbers, so that
  // no caller indexes a table with a converted one. Outside those ranges
  // (or with the table absent) std::out_of_range is thrown; nothing is
  // read.
  ConferenceEntry& conferenceEntry(std::int32_t conference);
  const ConferenceEntry& conferenceEntry(std::int32_t conference) const;
  const UserIndexEntry& userIndexEntry(std::int32_t n) const;

  ConferenceRecord conferenceRecord{};
  MessagePointerRecord messagePointerRecord{};
  MessageIndexRecord messageIndexRecord{};
  FileAreaRecord fileAreaRecord{};
  UserRecord userRecord{};
  SysDat1Record sysDat1Record{};
  SysDat2Record sysDat2Record{};
  NodeRecord nodeRecord{};
  DoorsRecord doorsRecord{};
};

extern DataSet dataSet;

// How loadDataSet, and the family opens after it, treat the board's files
// that are missing, and how they are opened.
struct LoadOptions {
  // true: a missing MCONF.DAT, FAREA.DAT, USERS.DAT, USERS.SUP, USERS.IDX,
  // ALIAS.IDX or M####.* is created empty, as the board's own programs do.
  // false, for a tool that reports and must change nothing in the board: no
  // file is created. A missing MCONF.DAT, FAREA.DAT or USERS.DAT counts 0
  // records and its stream stays closed (a record read on it ends at once
  // as one beyond the end of a file does); a missing USERS.SUP, USERS.IDX
  // or ALIAS.IDX (with aliases) while USERS.DAT holds users ends the load
  // at once with its open message ("Unable to open: USERS.SUP"), since
  // every user's records are read from them. A file whose directory does
  // not exist ends in its open message too. Access::readOnly implies false.
  bool createMissingFiles = true;
  // How the files are opened: readOnly for a tool that only reads. Left
  // empty, the load takes the access setDataSetAccess chose (readWrite when
  // it was not called). The access is chosen once: a load asking for
  // another access than setDataSetAccess chose ends at once through
  // fatalHandler with "Conflicting access: setDataSetAccess and
  // LoadOptions" (FailureKind::accessConflict), opening nothing.
  std::optional<Access> access;
};

// Chooses how every later open of a data file is made, the single-record
// files included, until releaseDataSet, and turns the locks on
// (detectShare) at once. A tool that reads the board only calls
// setDataSetAccess(Access::readOnly) first, before readSysDat2, so that
// SYSDAT2.DAT too is opened "rb" and read under its record lock; the load
// then takes the same access (its LoadOptions::access left empty, or the
// same). Choosing another access than the one chosen before, or than the
// loaded data set's, ends through fatalHandler with "Conflicting access:
// setDataSetAccess and LoadOptions"; the same access again changes nothing.
void setDataSetAccess(Access access);

// Loads the data set from dataSet.homePath (see the library docs for the
// order of steps) and registers releaseDataSet to run at exit, creating
// missing files; loadDataSetWith makes the choices explicit (and sets the
// access of the data set from them).
void loadDataSet();
void loadDataSetWith(const LoadOptions& options);
// Closes every open stream and frees the tables. Run at process exit.
void releaseDataSet();

}  // namespace zarn

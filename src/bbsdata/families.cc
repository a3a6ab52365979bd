// The record-file families under homePath\MWORK, USERS.SUP and the four
// single-record files.
//
// A transfer is tried up to kRecordAttempts times. Before every attempt
// after the first it pauses kRetryPauseMilliseconds, closes the file and
// runs the family's open again (which forms the path anew from the current
// homePath and may end the process). A transfer that never succeeds - a
// record beyond the end of the file, a USERS.SUP shorter than USERS.DAT, a
// record number below 1, a lock a node holds for minutes - ends through
// fatalHandler with "Disk read error: NAME" or "Disk write error: NAME"
// instead of looping for ever.
//
// A record transfer allocates nothing: it is one seek of the stream (no
// system call) and one locked positioned read or write per part. A scan's
// window (readUserSupWindow, readConferenceWindow) is one locked positioned
// read of many whole records into the caller's buffer.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "dataset_internal.h"
#include "dosemu_internal.h"

namespace zarn {
namespace {

using detail::Attempt;
using detail::dataFileName;
using detail::dataFilePath;
using detail::Family;
using detail::familyFileName;
using detail::familyStream;
using detail::fatalDiskError;
using detail::kConferences;
using detail::kFileAreas;
using detail::kFileNameRoom;
using detail::kMessageIndex;
using detail::kMessagePointers;
using detail::kUsers;
using detail::kUserSup;
using detail::openOrCreate;
using detail::RecordWait;
using detail::runAttempts;

enum class Direction { read, write };

// Why an attempt's transfer failed, for the wait context.
void noteFailure(RecordWait& wait, const Stream* stream) {
  const bool endOfFile = stream != nullptr && streamEof(stream);
  wait.attemptFailed(endOfFile ? 0 : errno, endOfFile);
}

// Why an attempt's seek failed. No stream at all: the file is missing and
// the load was asked not to create it, which is what the wait reports.
void noteSeekFailure(RecordWait& wait, const Stream* stream) {
  wait.attemptFailed(stream == nullptr ? ENOENT : errno, false);
}

// Byte offset of record n of records `size` bytes long, in 64 bits. Record
// numbers below 1 give a negative offset, which the seek refuses.
std::int64_t recordOffset(std::int32_t n, std::int64_t size) {
  return (static_cast<std::int64_t>(n) - 1) * size;
}

std::uint16_t transfer(Direction direction, void* buffer, std::size_t size, std::size_t count,
                       Stream* stream) {
  if (direction == Direction::read) {
    return lockedRead(buffer, static_cast<std::uint16_t>(size), static_cast<std::uint16_t>(count),
                      stream);
  }
  return lockedWrite(buffer, static_cast<std::uint16_t>(size), static_cast<std::uint16_t>(count),
                     stream);
}

// After a failed transfer: a file whose file system refuses the record's
// lock refuses it on every attempt, so the family's failure comes at once,
// with the reason on standard error.
void endWhenLocksRefused(const Family& family, Direction direction, Stream* stream) {
  if (errno != kLocksRefused) return;
  char name[kFileNameRoom];
  detail::fatalLocksRefused(direction == Direction::write, family.file,
                            familyFileName(family, name), streamPath(stream));
}

// After the last attempt: "Disk read error: NAME" or "Disk write error:
// NAME", with the last attempt's error.
[[noreturn]] void endAfterAttempts(const Family& family, Direction direction,
                                   const RecordWait& wait) {
  fatalDiskError(direction == Direction::write, family.file, wait.context().name,
                 detail::familyPath(family), wait.context().lastError);
}

// Records that no attempt can reach: the same message at once, saying why.
[[noreturn]] void endPastEnd(const Family& family, Direction direction, const Stream* stream,
                             std::int64_t first, std::int64_t count, std::int64_t recordSize) {
  char name[kFileNameRoom];
  detail::fatalPastEnd(direction == Direction::write, family.file, familyFileName(family, name),
                       detail::familyPath(family), stream, first, count, recordSize);
}

// Whether an attempt on records from `first` can never succeed, however long
// it waits: a record below 1, a family file that is missing and that the
// load did not create, or a read that met the end of the file.
bool pastEnd(std::int64_t first, const Stream* stream) { return first < 1 || stream == nullptr; }
bool readPastEnd(Direction direction, const Stream* stream) {
  return direction == Direction::read && stream != nullptr && streamEof(stream);
}

// Record n of the family, read into or written from its record buffer.
void transferRecord(const Family& family, Direction direction, std::int32_t n) {
  const std::size_t size = family.recordSize;
  const std::int64_t offset = recordOffset(n, static_cast<std::int64_t>(size));
  char name[kFileNameRoom];
  if (direction == Direction::write) detail::refuseWriteWhenReadOnly(family);
  RecordWait wait(familyFileName(family, name), n, 1, static_cast<std::int64_t>(size));
  Stream* beyond = nullptr;
  bool never = false;
  const bool done = runAttempts(wait, [&](int attempt) {
    Stream* stream = familyStream(family, attempt);
    if (pastEnd(n, stream)) {
      never = true;
      return Attempt::stop;
    }
    if (streamSeek(stream, offset, SEEK_SET) != 0) {
      noteSeekFailure(wait, stream);
      return Attempt::again;
    }
    errno = 0;
    if (transfer(direction, family.buffer(), size, 1, stream) == 1) return Attempt::done;
    endWhenLocksRefused(family, direction, stream);
    noteFailure(wait, stream);
    if (!readPastEnd(direction, stream)) return Attempt::again;
    never = true;
    beyond = stream;
    return Attempt::stop;
  });
  if (done) return;
  if (never) {
    endPastEnd(family, direction, beyond != nullptr ? beyond : detail::familyStreamSlot(family), n,
               1, static_cast<std::int64_t>(size));
  }
  endAfterAttempts(family, direction, wait);
}

// USERS.SUP record n: the conference part and the file-area part, each one
// locked transfer of its own at its place in the record (UserSupRecord). A
// part whose count is 0 is skipped, so with neither conferences nor file
// areas the operation ends after the seek to the record.
void transferUserSup(Direction direction, std::int32_t n) {
  const std::int64_t offset = recordOffset(n, dataSet.userSupRecordSize);
  const auto conferences = static_cast<std::size_t>(dataSet.conferenceCount);
  const auto fileAreas = static_cast<std::size_t>(dataSet.fileAreaCount);
  if (direction == Direction::write) detail::refuseWriteWhenReadOnly(kUserSup);
  RecordWait wait(dataFileName(DataFile::userSup), n, 1, dataSet.userSupRecordSize);
  bool never = false;
  const bool done = runAttempts(wait, [&](int attempt) {
    Stream* stream = familyStream(kUserSup, attempt);
    if (pastEnd(n, stream)) {
      never = true;
      return Attempt::stop;
    }
    if (streamSeek(stream, offset, SEEK_SET) != 0) {
      noteSeekFailure(wait, stream);
      return Attempt::again;
    }
    // One part from byte `at` of the record: its transfer, or the failure
    // noted for the wait. The seek moves no file position of the system.
    auto part = [&](std::int64_t at, void* buffer, std::size_t size, std::size_t count) {
      if (count == 0) return true;
      if (streamSeek(stream, offset + at, SEEK_SET) != 0) {
        noteSeekFailure(wait, stream);
        return false;
      }
      errno = 0;
      if (transfer(direction, buffer, size, count, stream) == count) return true;
      endWhenLocksRefused(kUserSup, direction, stream);
      noteFailure(wait, stream);
      never = readPastEnd(direction, stream);
      return false;
    };
    if (!part(UserSupRecord::kConferencesOffset, dataSet.conferenceTable.get(),
              ConferenceEntry::kSize, conferences) ||
        !part(UserSupRecord::fileAreasOffset(dataSet.conferenceCount), dataSet.fileAreaTable.get(),
              FileAreaWord::kSize, fileAreas)) {
      return never ? Attempt::stop : Attempt::again;
    }
    return Attempt::done;
  });
  if (done) return;
  if (never) {
    endPastEnd(kUserSup, direction, dataSet.userSupFile, n, 1, dataSet.userSupRecordSize);
  }
  endAfterAttempts(kUserSup, direction, wait);
}

// Records first .. first + count - 1 of `size` bytes into `buffer` as one
// transfer: the seek, then a lock on exactly the window's bytes with the
// retry rule (RegionLock), one read of all of them and the unlock of the
// same region. lockedRead cannot do it: its 16-bit size and count do not
// reach a window of several large USERS.SUP records.
void readWholeWindow(const Family& family, std::int64_t size, std::int32_t first,
                     std::int32_t count, std::uint8_t* buffer) {
  if (count <= 0) return;
  const std::int64_t offset = recordOffset(first, size);
  const auto length = static_cast<std::uint64_t>(size) * static_cast<std::uint64_t>(count);
  char name[kFileNameRoom];
  RecordWait wait(familyFileName(family, name), first, count, size);
  bool never = false;
  const bool done = runAttempts(wait, [&](int attempt) {
    Stream* stream = familyStream(family, attempt);
    if (pastEnd(first, stream)) {
      never = true;
      return Attempt::stop;
    }
    if (streamSeek(stream, offset, SEEK_SET) != 0) {
      noteSeekFailure(wait, stream);
      return Attempt::again;
    }
    if (length == 0) return Attempt::done;
    const RegionLock lock(stream, offset, length);
    if (!lock.ok()) {
      endWhenLocksRefused(family, Direction::read, stream);
      wait.attemptFailed(errno, false);
      return Attempt::again;
    }
    if (streamRead(buffer, static_cast<std::size_t>(length), 1, stream) == 1) return Attempt::done;
    noteFailure(wait, stream);
    never = readPastEnd(Direction::read, stream);
    return never ? Attempt::stop : Attempt::again;
  });
  if (done) return;
  if (never)
    endPastEnd(family, Direction::read, detail::familyStreamSlot(family), first, count, size);
  endAfterAttempts(family, Direction::read, wait);
}

// A window by the rule `locks`: whole, or record by record, each record a
// window of one with its own lock and attempts.
void readWindow(const Family& family, std::int64_t size, std::int32_t first, std::int32_t count,
                std::uint8_t* buffer, WindowLocks locks) {
  if (locks == WindowLocks::window || count <= 1) {
    readWholeWindow(family, size, first, count, buffer);
    return;
  }
  for (std::int32_t k = 0; k < count; ++k) {
    readWholeWindow(family, size, first + k, 1,
                    buffer + static_cast<std::size_t>(size) * static_cast<std::size_t>(k));
  }
}

// The records of the family's open file, from its length. A length that
// cannot be read (fstat failing) is a failed transfer, tried again by the
// rule of every transfer and at last "Disk read error: NAME": never a count
// of 0, which would have the run go on with no conferences, no file areas
// or no users.
std::int32_t countRecords(const Family& family) {
  if (detail::familyStreamSlot(family) == nullptr) return 0;
  const std::size_t size = family.recordSize;
  char name[kFileNameRoom];
  RecordWait wait(familyFileName(family, name), 0, 0, static_cast<std::int64_t>(size));
  std::int64_t length = 0;
  const bool done = runAttempts(wait, [&](int attempt) {
    length = streamLength(familyStream(family, attempt));
    if (length >= 0) return Attempt::done;
    wait.attemptFailed(errno, false);
    return Attempt::again;
  });
  if (!done) endAfterAttempts(family, Direction::read, wait);
  const std::int64_t records = length / static_cast<std::int64_t>(size);
  constexpr std::int64_t kMost = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(records < kMost ? records : kMost);
}

// A single-record file: opened for update ("rb" on a read-only data set;
// never created), its one record read into or written from `record` at its
// start, closed at once. `directory` is the caller's, for DOORS.TMP.
template <typename Record>
void transferSingle(Direction direction, DataFile file, Record& record,
                    const char* directory = nullptr) {
  const char* fileName = dataFileName(file);
  const std::string path = dataFilePath(file, fileName, directory);
  if (direction == Direction::write) detail::refuseWriteWhenReadOnly(file, fileName, path);
  // One record, not named by number.
  RecordWait wait(fileName, 0, 1, static_cast<std::int64_t>(Record::kSize));
  const bool done = runAttempts(wait, [&](int) {
    Stream* stream = openShared(path.c_str(), detail::dataFileMode(), Sharing::denyNone);
    if (stream == nullptr) detail::fatalOpen(file, fileName, path, errno);
    const std::uint16_t moved = transfer(direction, record.bytes, Record::kSize, 1, stream);
    if (moved == 1) {
      closeStream(stream);
      return Attempt::done;
    }
    noteFailure(wait, stream);
    // A file shorter than its one record stays so: no attempt reads it.
    if (readPastEnd(direction, stream)) {
      struct Closing {
        Stream* stream;
        ~Closing() { closeStream(stream); }
      } closing{stream};
      detail::fatalPastEnd(false, file, fileName, path, stream, 1, 1,
                           static_cast<std::int64_t>(Record::kSize), true);
    }
    closeStream(stream);
    return Attempt::again;
  });
  if (!done) {
    fatalDiskError(direction == Direction::write, file, fileName, path, wait.context().lastError);
  }
}

// A family's file (of `conference`, for a message file), opened (or
// created) where it lives, into its stream in dataSet (null when it is
// missing and not created).
void openFile(DataFile file, std::int32_t conference = 0) {
  char name[kFileNameRoom];
  const char* fileName = dataFileName(file, conference, name);
  dataSet.*detail::dataFileStream(file) =
      openOrCreate(file, fileName, dataFilePath(file, fileName));
}

}  // namespace

namespace detail {

const Family kConferences = {.file = DataFile::conferences,
                             .reopen = openConferences,
                             .buffer = [] { return dataSet.conferenceRecord.bytes; },
                             .recordSize = ConferenceRecord::kSize};
const Family kFileAreas = {.file = DataFile::fileAreas,
                           .reopen = openFileAreas,
                           .buffer = [] { return dataSet.fileAreaRecord.bytes; },
                           .recordSize = FileAreaRecord::kSize};
const Family kUsers = {.file = DataFile::users,
                       .reopen = openUsers,
                       .buffer = [] { return dataSet.userRecord.bytes; },
                       .recordSize = UserRecord::kSize};
// USERS.SUP's record is two parts of sizes that vary with the board.
const Family kUserSup = {.file = DataFile::userSup, .reopen = openUserSup};
const Family kMessagePointers = {
    .file = DataFile::messagePointers,
    .reopen = [] { openMessagePointers(dataSet.messagePointersConference); },
    .conference = &DataSet::messagePointersConference,
    .buffer = [] { return dataSet.messagePointerRecord.bytes; },
    .recordSize = MessagePointerRecord::kSize};
const Family kMessageIndex = {.file = DataFile::messageIndex,
                              .reopen = [] { openMessageIndex(dataSet.messageIndexConference); },
                              .conference = &DataSet::messageIndexConference,
                              .buffer = [] { return dataSet.messageIndexRecord.bytes; },
                              .recordSize = MessageIndexRecord::kSize};

void refuseWriteWhenReadOnly(const Family& family) {
  if (dataSet.access != Access::readOnly) return;
  char name[kFileNameRoom];
  refuseWriteWhenReadOnly(family.file, familyFileName(family, name), familyPath(family));
}

std::string familyPath(const Family& family) {
  char name[kFileNameRoom];
  return dataFilePath(family.file, familyFileName(family, name));
}

const char* familyFileName(const Family& family, char (&buffer)[kFileNameRoom]) {
  return dataFileName(family.file, family.conference ? dataSet.*family.conference : 0, buffer);
}

Stream* familyStream(const Family& family, int attempt, FirstOpen first) {
  Stream*& stream = familyStreamSlot(family);
  if (attempt > 1) {
    if (stream != nullptr) closeStream(stream);
    stream = nullptr;
    family.reopen();
  } else if (stream == nullptr && first == FirstOpen::whenClosed) {
    family.reopen();
  }
  return stream;
}

}  // namespace detail

// --- Conferences: MCONF.DAT ------------------------------------------------
void openConferences() { openFile(DataFile::conferences); }
void readConference(std::int32_t n) { transferRecord(kConferences, Direction::read, n); }
void writeConference(std::int32_t n) { transferRecord(kConferences, Direction::write, n); }
std::int32_t countConferences() { return countRecords(kConferences); }

// --- MessagePointers: M####.PTR -------------------------------------------
void openMessagePointers(std::int32_t conference) {
  // Kept first, whatever the open's outcome, so a reopen finds the file.
  dataSet.messagePointersConference = conference;
  openFile(DataFile::messagePointers, conference);
}
void readMessagePointers(std::int32_t n) { transferRecord(kMessagePointers, Direction::read, n); }
void writeMessagePointers(std::int32_t n) { transferRecord(kMessagePointers, Direction::write, n); }
std::int32_t countMessagePointers() { return countRecords(kMessagePointers); }

// --- MessageIndex: M####.IDX ----------------------------------------------
void openMessageIndex(std::int32_t conference) {
  dataSet.messageIndexConference = conference;
  openFile(DataFile::messageIndex, conference);
}
void readMessageIndex(std::int32_t n) { transferRecord(kMessageIndex, Direction::read, n); }
void writeMessageIndex(std::int32_t n) { transferRecord(kMessageIndex, Direction::write, n); }
std::int32_t countMessageIndex() { return countRecords(kMessageIndex); }

// --- MessageText: M####.TXT (no records; its user reads the stream) --------
void openMessageText(std::int32_t conference) { openFile(DataFile::messageText, conference); }

// --- FileAreas: FAREA.DAT -------------------------------------------------
void openFileAreas() { openFile(DataFile::fileAreas); }
void readFileAreas(std::int32_t n) { transferRecord(kFileAreas, Direction::read, n); }
void writeFileAreas(std::int32_t n) { transferRecord(kFileAreas, Direction::write, n); }
std::int32_t countFileAreas() { return countRecords(kFileAreas); }

// --- Users: USERS.DAT -----------------------------------------------------
void openUsers() { openFile(DataFile::users); }
void readUsers(std::int32_t n) { transferRecord(kUsers, Direction::read, n); }
void writeUsers(std::int32_t n) { transferRecord(kUsers, Direction::write, n); }
std::int32_t countUsers() { return countRecords(kUsers); }

// --- UserSup: USERS.SUP ---------------------------------------------------
void openUserSup() { openFile(DataFile::userSup); }
void readUserSup(std::int32_t n) { transferUserSup(Direction::read, n); }
void writeUserSup(std::int32_t n) { transferUserSup(Direction::write, n); }

// --- Windows of records for scans -------------------------------------------
void readUserSupWindow(std::int32_t first, std::int32_t count, std::uint8_t* buffer) {
  if (count <= 0) return;
  detail::readUserSupWindow(first, count, buffer, detail::windowLocksOpening(DataFile::userSup));
}
void readConferenceWindow(std::int32_t first, std::int32_t count, std::uint8_t* buffer) {
  if (count <= 0) return;
  detail::readConferenceWindow(first, count, buffer,
                               detail::windowLocksOpening(DataFile::conferences));
}

WindowLocks windowLocksFor(DataFile file) {
  switch (file) {
    case DataFile::userSup:
      return detail::windowLocksOf(dataSet.userSupFile);
    case DataFile::conferences:
      return detail::windowLocksOf(dataSet.conferencesFile);
    default:
      return WindowLocks::window;
  }
}

namespace detail {

void readUserSupWindow(std::int32_t first, std::int32_t count, std::uint8_t* buffer,
                       WindowLocks locks) {
  readWindow(kUserSup, dataSet.userSupRecordSize, first, count, buffer, locks);
}
void readConferenceWindow(std::int32_t first, std::int32_t count, std::uint8_t* buffer,
                          WindowLocks locks) {
  readWindow(kConferences, static_cast<std::int64_t>(ConferenceRecord::kSize), first, count, buffer,
             locks);
}

const char* windowLocksSetting() {
  const char* text = std::getenv("ZARN_LOCKS");
  if (text == nullptr) return nullptr;
  if (std::strcmp(text, "record") == 0 || std::strcmp(text, "window") == 0) return text;
  return nullptr;
}

WindowLocks windowLocksOf(const Stream* stream) {
  // Without the sharing service nothing is locked: a window is one read.
  if (!locksInUse()) return WindowLocks::window;
  if (const char* setting = windowLocksSetting()) {
    return setting[0] == 'r' ? WindowLocks::record : WindowLocks::window;
  }
  if (stream == nullptr) return WindowLocks::window;
  return nodesEnforceLocks(stream) ? WindowLocks::record : WindowLocks::window;
}

WindowLocks windowLocksOpening(DataFile file) {
  // A file not yet open is opened, as the first attempt of its first
  // window would.
  if (file == DataFile::userSup) return windowLocksOf(familyStream(kUserSup, 1));
  if (file == DataFile::conferences) return windowLocksOf(familyStream(kConferences, 1));
  return WindowLocks::window;
}

bool nodesEnforceLocks(const Stream* stream) {
  // dosemu2 makes its nodes' locks mandatory; DOSBox-X's and DOSBox's
  // nodes never fail a plain read for another's lock. A lock directory
  // this process may not look into may hide a node: the records' locks then
  // cost the scan time, where windows could cost the nodes failed I/O.
  return dosemuNodeHasOpen(stream) != DosemuPresence::none;
}

}  // namespace detail

// --- Single-record files ----------------------------------------------------
void readSysDat1() { transferSingle(Direction::read, DataFile::sysDat1, dataSet.sysDat1Record); }
void writeSysDat1() { transferSingle(Direction::write, DataFile::sysDat1, dataSet.sysDat1Record); }
void readSysDat2() { transferSingle(Direction::read, DataFile::sysDat2, dataSet.sysDat2Record); }
void writeSysDat2() { transferSingle(Direction::write, DataFile::sysDat2, dataSet.sysDat2Record); }
void readNode() { transferSingle(Direction::read, DataFile::node, dataSet.nodeRecord); }
void writeNode() { transferSingle(Direction::write, DataFile::node, dataSet.nodeRecord); }
void readDoors(const char* directory) {
  transferSingle(Direction::read, DataFile::doors, dataSet.doorsRecord, directory);
}
void writeDoors(const char* directory) {
  transferSingle(Direction::write, DataFile::doors, dataSet.doorsRecord, directory);
}

}  // namespace zarn

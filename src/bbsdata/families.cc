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
#include <limits>

#include "dataset_internal.h"

namespace zarn {
namespace {

using detail::Attempt;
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
using detail::workPath;

enum class Direction { read, write };

// "M0007.PTR": the name of a message file of a conference, zero-padded to
// four digits (M12345.PTR above 9999).
std::string messageFileName(std::int16_t conference, const char* extension) {
  char name[32];
  std::snprintf(name, sizeof name, "M%04d.%s", static_cast<int>(conference), extension);
  return name;
}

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

// Record n of the family, read into or written from its record buffer.
void transferRecord(const Family& family, Direction direction, std::int32_t n) {
  const std::size_t size = family.recordSize;
  const std::int64_t offset = recordOffset(n, static_cast<std::int64_t>(size));
  char name[kFileNameRoom];
  if (direction == Direction::write) detail::refuseWriteWhenReadOnly(family);
  RecordWait wait(familyFileName(family, name), n, 1, static_cast<std::int64_t>(size));
  const bool done = runAttempts(wait, [&](int attempt) {
    Stream* stream = familyStream(family, attempt);
    if (streamSeek(stream, offset, SEEK_SET) != 0) {
      noteSeekFailure(wait, stream);
      return Attempt::again;
    }
    errno = 0;
    if (transfer(direction, family.buffer(), size, 1, stream) == 1) return Attempt::done;
    endWhenLocksRefused(family, direction, stream);
    noteFailure(wait, stream);
    return Attempt::again;
  });
  if (!done) endAfterAttempts(family, direction, wait);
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
  RecordWait wait("USERS.SUP", n, 1, dataSet.userSupRecordSize);
  const bool done = runAttempts(wait, [&](int attempt) {
    Stream* stream = familyStream(kUserSup, attempt);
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
      return false;
    };
    if (!part(UserSupRecord::kConferencesOffset, dataSet.conferenceTable.get(),
              ConferenceEntry::kSize, conferences) ||
        !part(UserSupRecord::fileAreasOffset(dataSet.conferenceCount), dataSet.fileAreaTable.get(),
              FileAreaWord::kSize, fileAreas)) {
      return Attempt::again;
    }
    return Attempt::done;
  });
  if (!done) endAfterAttempts(kUserSup, direction, wait);
}

// Records first .. first + count - 1 of `size` bytes into `buffer` as one
// transfer: the seek, then a lock on exactly the window's bytes with the
// retry rule (RegionLock), one read of all of them and the unlock of the
// same region. lockedRead cannot do it: its 16-bit size and count do not
// reach a window of several large USERS.SUP records.
void readWindow(const Family& family, std::int64_t size, std::int32_t first, std::int32_t count,
                std::uint8_t* buffer) {
  if (count <= 0) return;
  const std::int64_t offset = recordOffset(first, size);
  const auto length = static_cast<std::uint64_t>(size) * static_cast<std::uint64_t>(count);
  char name[kFileNameRoom];
  RecordWait wait(familyFileName(family, name), first, count, size);
  const bool done = runAttempts(wait, [&](int attempt) {
    Stream* stream = familyStream(family, attempt);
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
    return Attempt::again;
  });
  if (!done) endAfterAttempts(family, Direction::read, wait);
}

// The records of the family's open file, from its length. A length that
// cannot be read (fstat failing) is a failed transfer, tried again by the
// rule of every transfer and at last "Disk read error: NAME": never a count
// of 0, which would have the run go on with no conferences, no file areas
// or no users.
std::int32_t countRecords(const Family& family) {
  if (dataSet.*family.stream == nullptr) return 0;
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
// start, closed at once.
template <typename Record>
void transferSingle(Direction direction, DataFile file, const std::string& path, Record& record,
                    const char* fileName) {
  if (direction == Direction::write) detail::refuseWriteWhenReadOnly(file, fileName, path);
  // One record, not named by number.
  RecordWait wait(fileName, 0, 1, static_cast<std::int64_t>(Record::kSize));
  const bool done = runAttempts(wait, [&](int) {
    Stream* stream = openShared(path.c_str(), detail::dataFileMode(), Sharing::denyNone);
    if (stream == nullptr) detail::fatalOpen(file, fileName, path, errno);
    const std::uint16_t moved = transfer(direction, record.bytes, Record::kSize, 1, stream);
    if (moved != 1) noteFailure(wait, stream);
    closeStream(stream);
    return moved == 1 ? Attempt::done : Attempt::again;
  });
  if (!done) {
    fatalDiskError(direction == Direction::write, file, fileName, path, wait.context().lastError);
  }
}

// A conference's message file, opened (or created) under MWORK.
Stream* openFile(DataFile file, const std::string& name) {
  return openOrCreate(file, name.c_str(), workPath(name.c_str()));
}

std::string homeFile(const char* name) { return homeBoardPath(name); }

std::string doorsPath(const char* directory) {
  return std::string(directory ? directory : "") + "\\DOORS.TMP";
}

}  // namespace

namespace detail {

const Family kConferences = {.file = DataFile::conferences,
                             .stream = &DataSet::conferencesFile,
                             .reopen = openConferences,
                             .fileName = "MCONF.DAT",
                             .buffer = [] { return dataSet.conferenceRecord.bytes; },
                             .recordSize = ConferenceRecord::kSize};
const Family kFileAreas = {.file = DataFile::fileAreas,
                           .stream = &DataSet::fileAreasFile,
                           .reopen = openFileAreas,
                           .fileName = "FAREA.DAT",
                           .buffer = [] { return dataSet.fileAreaRecord.bytes; },
                           .recordSize = FileAreaRecord::kSize};
const Family kUsers = {.file = DataFile::users,
                       .stream = &DataSet::usersFile,
                       .reopen = openUsers,
                       .fileName = "USERS.DAT",
                       .buffer = [] { return dataSet.userRecord.bytes; },
                       .recordSize = UserRecord::kSize};
// USERS.SUP's record is two parts of sizes that vary with the board.
const Family kUserSup = {.file = DataFile::userSup,
                         .stream = &DataSet::userSupFile,
                         .reopen = openUserSup,
                         .fileName = "USERS.SUP"};
const Family kMessagePointers = {
    .file = DataFile::messagePointers,

    .stream = &DataSet::messagePointersFile,
    .reopen = [] { openMessagePointers(dataSet.messagePointersConference); },
    .extension = "PTR",
    .conference = &DataSet::messagePointersConference,
    .buffer = [] { return dataSet.messagePointerRecord.bytes; },
    .recordSize = MessagePointerRecord::kSize};
const Family kMessageIndex = {.file = DataFile::messageIndex,
                              .stream = &DataSet::messageIndexFile,
                              .reopen = [] { openMessageIndex(dataSet.messageIndexConference); },
                              .extension = "IDX",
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
  return workPath(familyFileName(family, name));
}

const char* familyFileName(const Family& family, char (&buffer)[kFileNameRoom]) {
  if (family.fileName) return family.fileName;
  std::snprintf(buffer, sizeof buffer, "M%04d.%s", static_cast<int>(dataSet.*family.conference),
                family.extension);
  return buffer;
}

Stream* familyStream(const Family& family, int attempt, FirstOpen first) {
  Stream*& stream = dataSet.*family.stream;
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
void openConferences() {
  dataSet.conferencesFile = openOrCreate(DataFile::conferences, "MCONF.DAT", workPath("MCONF.DAT"));
}
void readConference(std::int32_t n) { transferRecord(kConferences, Direction::read, n); }
void writeConference(std::int32_t n) { transferRecord(kConferences, Direction::write, n); }
std::int32_t countConferences() { return countRecords(kConferences); }

// --- MessagePointers: M####.PTR -------------------------------------------
void openMessagePointers(std::int16_t conference) {
  // Kept first, whatever the open's outcome, so a reopen finds the file.
  dataSet.messagePointersConference = conference;
  dataSet.messagePointersFile =
      openFile(DataFile::messagePointers, messageFileName(conference, "PTR"));
}
void readMessagePointers(std::int32_t n) { transferRecord(kMessagePointers, Direction::read, n); }
void writeMessagePointers(std::int32_t n) { transferRecord(kMessagePointers, Direction::write, n); }
std::int32_t countMessagePointers() { return countRecords(kMessagePointers); }

// --- MessageIndex: M####.IDX ----------------------------------------------
void openMessageIndex(std::int16_t conference) {
  dataSet.messageIndexConference = conference;
  dataSet.messageIndexFile = openFile(DataFile::messageIndex, messageFileName(conference, "IDX"));
}
void readMessageIndex(std::int32_t n) { transferRecord(kMessageIndex, Direction::read, n); }
void writeMessageIndex(std::int32_t n) { transferRecord(kMessageIndex, Direction::write, n); }
std::int32_t countMessageIndex() { return countRecords(kMessageIndex); }

// --- MessageText: M####.TXT (no records; its user reads the stream) --------
void openMessageText(std::int16_t conference) {
  dataSet.messageTextFile = openFile(DataFile::messageText, messageFileName(conference, "TXT"));
}

// --- FileAreas: FAREA.DAT -------------------------------------------------
void openFileAreas() {
  dataSet.fileAreasFile = openOrCreate(DataFile::fileAreas, "FAREA.DAT", workPath("FAREA.DAT"));
}
void readFileAreas(std::int32_t n) { transferRecord(kFileAreas, Direction::read, n); }
void writeFileAreas(std::int32_t n) { transferRecord(kFileAreas, Direction::write, n); }
std::int32_t countFileAreas() { return countRecords(kFileAreas); }

// --- Users: USERS.DAT -----------------------------------------------------
void openUsers() {
  dataSet.usersFile = openOrCreate(DataFile::users, "USERS.DAT", workPath("USERS.DAT"));
}
void readUsers(std::int32_t n) { transferRecord(kUsers, Direction::read, n); }
void writeUsers(std::int32_t n) { transferRecord(kUsers, Direction::write, n); }
std::int32_t countUsers() { return countRecords(kUsers); }

// --- UserSup: USERS.SUP ---------------------------------------------------
void openUserSup() {
  dataSet.userSupFile = openOrCreate(DataFile::userSup, "USERS.SUP", workPath("USERS.SUP"));
}
void readUserSup(std::int32_t n) { transferUserSup(Direction::read, n); }
void writeUserSup(std::int32_t n) { transferUserSup(Direction::write, n); }

// --- Windows of records for scans -------------------------------------------
void readUserSupWindow(std::int32_t first, std::int32_t count, std::uint8_t* buffer) {
  readWindow(kUserSup, dataSet.userSupRecordSize, first, count, buffer);
}
void readConferenceWindow(std::int32_t first, std::int32_t count, std::uint8_t* buffer) {
  readWindow(kConferences, static_cast<std::int64_t>(ConferenceRecord::kSize), first, count,
             buffer);
}

// --- Single-record files ----------------------------------------------------
void readSysDat1() {
  transferSingle(Direction::read, DataFile::sysDat1, homeFile("SYSDAT1.DAT"), dataSet.sysDat1Record,
                 "SYSDAT1.DAT");
}
void writeSysDat1() {
  transferSingle(Direction::write, DataFile::sysDat1, homeFile("SYSDAT1.DAT"),
                 dataSet.sysDat1Record, "SYSDAT1.DAT");
}
void readSysDat2() {
  transferSingle(Direction::read, DataFile::sysDat2, "SYSDAT2.DAT", dataSet.sysDat2Record,
                 "SYSDAT2.DAT");
}
void writeSysDat2() {
  transferSingle(Direction::write, DataFile::sysDat2, "SYSDAT2.DAT", dataSet.sysDat2Record,
                 "SYSDAT2.DAT");
}
void readNode() {
  transferSingle(Direction::read, DataFile::node, "NODE.DAT", dataSet.nodeRecord, "NODE.DAT");
}
void writeNode() {
  transferSingle(Direction::write, DataFile::node, "NODE.DAT", dataSet.nodeRecord, "NODE.DAT");
}
void readDoors(const char* directory) {
  transferSingle(Direction::read, DataFile::doors, doorsPath(directory), dataSet.doorsRecord,
                 "DOORS.TMP");
}
void writeDoors(const char* directory) {
  transferSingle(Direction::write, DataFile::doors, doorsPath(directory), dataSet.doorsRecord,
                 "DOORS.TMP");
}

}  // namespace zarn

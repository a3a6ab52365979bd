// The board's data set: record layouts of its files, the process-wide
// DataSet, the record-file families, loading and release, and the fatal hook.
//
// Every file is opened deny-none through openShared and every record moves
// through lockedRead / lockedWrite (a scan's window of records through the
// same lock, read and unlock), so the board's nodes keep using the files
// while ZARN does. Fatal conditions end through fatalHandler: the process
// ends (defaultFatal, fatalToStderr), or a DataSetError is thrown
// (fatalToException).
//
// One board per process, used from one thread: the data set is one
// process-wide object (dataSet), and only a scan of zarn/recordscan.h reads
// it on several threads. A tool that works on several boards at once runs
// one process per board.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "zarn/shareio.h"

namespace zarn {

// ---------------------------------------------------------------------------
// Little-endian fields. The board's files are little-endian whatever the host.
inline std::uint16_t loadLe16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t loadLe32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline void storeLe16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void storeLe32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

// A text field read within its record: from `offset` up to its NUL or the
// end of the `limit` bytes that follow, whichever comes first. textView
// gives the same text as a view into the record's bytes, valid while they
// stay as they are; loadText copies it.
std::string_view textView(const std::uint8_t* record, std::size_t offset, std::size_t limit);
std::string loadText(const std::uint8_t* record, std::size_t offset, std::size_t limit);
// Writes `text` (cut to `limit` - 1 bytes) at `offset` and fills the rest of
// the `limit` bytes with NUL.
void storeText(std::uint8_t* record, std::size_t offset, std::size_t limit, std::string_view text);

// ---------------------------------------------------------------------------
// Record layouts. Each record is its bytes, exactly as in the file; the known
// fields have accessors and every other byte is carried through unchanged.

// MWORK\MCONF.DAT, record n = conference n.
struct ConferenceRecord {
  static constexpr std::size_t kSize = 256;
  // The name's field is bytes 20..60 (kNameLimit, what setName fills), but a
  // name is read like every text of the record: up to its NUL or the record's
  // end, so a name that fills its field runs on into the network's bytes, as
  // the board's own tools show it.
  static constexpr std::size_t kNameOffset = 20, kNameLimit = 41;
  static constexpr std::size_t kNetworkOffset = 61, kNetworkLimit = kSize - 61;
  std::uint8_t bytes[kSize];
  // The name and the network of the kSize bytes at `record` (a record as it
  // stands in a window of the file), as views into those bytes: valid while
  // the bytes stay as they are.
  static std::string_view nameIn(const std::uint8_t* record) {
    return textView(record, kNameOffset, kSize - kNameOffset);
  }
  static std::string_view networkIn(const std::uint8_t* record) {
    return textView(record, kNetworkOffset, kNetworkLimit);
  }
  // The same of this record: views into `bytes`, valid until the record is
  // read again, changed or gone (copy one into a std::string to keep it).
  std::string_view name() const { return nameIn(bytes); }
  std::string_view network() const { return networkIn(bytes); }
  void setName(std::string_view text) { storeText(bytes, kNameOffset, kNameLimit, text); }
  void setNetwork(std::string_view text) { storeText(bytes, kNetworkOffset, kNetworkLimit, text); }
};

// MWORK\M####.PTR: no known fields.
struct MessagePointerRecord {
  static constexpr std::size_t kSize = 239;
  std::uint8_t bytes[kSize];
};

// MWORK\M####.IDX, in ascending order of the signed key.
struct MessageIndexRecord {
  static constexpr std::size_t kSize = 16;
  std::uint8_t bytes[kSize];
  std::int32_t key() const { return static_cast<std::int32_t>(loadLe32(bytes + 8)); }
  void setKey(std::int32_t key) { storeLe32(bytes + 8, static_cast<std::uint32_t>(key)); }
};

// MWORK\FAREA.DAT: only the number of records matters.
struct FileAreaRecord {
  static constexpr std::size_t kSize = 1280;
  std::uint8_t bytes[kSize];
};

// MWORK\USERS.DAT, record n = user n.
struct UserRecord {
  static constexpr std::size_t kSize = 256;
  std::uint8_t bytes[kSize];
  // A counter of the user's, a long at bytes 181..184, that
  // incrementCounters raises by one; what the board counts with it is its
  // own programs' meaning.
  std::uint32_t userCounter() const { return loadLe32(bytes + 181); }
  void setUserCounter(std::uint32_t value) { storeLe32(bytes + 181, value); }
};

// SYSDAT1.DAT in the home directory.
struct SysDat1Record {
  static constexpr std::size_t kSize = 256;
  std::uint8_t bytes[kSize];
  std::uint16_t aliasesEnabled() const { return loadLe16(bytes + 157); }
  void setAliasesEnabled(std::uint16_t value) { storeLe16(bytes + 157, value); }
};

// SYSDAT2.DAT in the current directory: the board's home path at byte 0.
struct SysDat2Record {
  static constexpr std::size_t kSize = 256;
  std::uint8_t bytes[kSize];
  std::string homePath() const { return loadText(bytes, 0, kSize); }
  void setHomePath(std::string_view text) { storeText(bytes, 0, kSize, text); }
};

// NODE.DAT in the current directory: no known fields.
struct NodeRecord {
  static constexpr std::size_t kSize = 256;
  std::uint8_t bytes[kSize];
};

// DOORS.TMP in a directory the caller names: no known fields.
struct DoorsRecord {
  static constexpr std::size_t kSize = 256;
  std::uint8_t bytes[kSize];
};

// One user's entry for one conference in USERS.SUP.
struct ConferenceEntry {
  static constexpr std::size_t kSize = 10;
  std::uint8_t bytes[kSize];
  // Exactly 1 means the user has the conference queued.
  std::uint16_t queued() const { return loadLe16(bytes); }
  void setQueued(std::uint16_t value) { storeLe16(bytes, value); }
  std::int16_t counter() const { return static_cast<std::int16_t>(loadLe16(bytes + 8)); }
  void setCounter(std::int16_t value) { storeLe16(bytes + 8, static_cast<std::uint16_t>(value)); }
};

// One opaque file-area word of a USERS.SUP record.
struct FileAreaWord {
  static constexpr std::size_t kSize = 2;
  std::uint8_t bytes[kSize];
};

// A USERS.SUP record is two parts: first its conference part, conferenceCount
// ConferenceEntry values (entry j for conference j + 1), then its file-area
// part, fileAreaCount FileAreaWord values. readUserSup and writeUserSup move
// them to and from DataSet::conferenceTable and DataSet::fileAreaTable; a
// scan's window holds whole records as they stand in the file. This type
// names where each part starts within a record and the record's size.
struct UserSupRecord {
  static constexpr std::int64_t kConferencesOffset = 0;
  static std::int64_t fileAreasOffset(std::int64_t conferences) {
    return kConferencesOffset + conferences * static_cast<std::int64_t>(ConferenceEntry::kSize);
  }
  static std::int64_t sizeFor(std::int64_t conferences, std::int64_t fileAreas) {
    return fileAreasOffset(conferences) +
           fileAreas * static_cast<std::int64_t>(FileAreaWord::kSize);
  }
  // The entry of conference `conference` (from 1) of the USERS.SUP record
  // whose bytes start at `record` (a record of a scan's window), as a copy.
  // The caller keeps `conference` within 1..conferenceCount.
  static ConferenceEntry entryIn(const std::uint8_t* record, std::int32_t conference) {
    ConferenceEntry entry;
    std::memcpy(entry.bytes,
                record + kConferencesOffset +
                    (conference - 1) * static_cast<std::int64_t>(ConferenceEntry::kSize),
                ConferenceEntry::kSize);
    return entry;
  }
};

// One entry of USERS.IDX or ALIAS.IDX, in ascending order of the unsigned key.
struct UserIndexEntry {
  static constexpr std::size_t kSize = 6;
  std::uint8_t bytes[kSize];
  std::uint32_t key() const { return loadLe32(bytes); }
  std::int16_t recordNumber() const { return static_cast<std::int16_t>(loadLe16(bytes + 4)); }
  void set(std::uint32_t key, std::int16_t recordNumber) {
    storeLe32(bytes, key);
    storeLe16(bytes + 4, static_cast<std::uint16_t>(recordNumber));
  }
};

static_assert(sizeof(ConferenceRecord) == 256 && sizeof(MessagePointerRecord) == 239 &&
              sizeof(MessageIndexRecord) == 16 && sizeof(FileAreaRecord) == 1280 &&
              sizeof(UserRecord) == 256 && sizeof(SysDat1Record) == 256 &&
              sizeof(SysDat2Record) == 256 && sizeof(NodeRecord) == 256 &&
              sizeof(DoorsRecord) == 256 && sizeof(ConferenceEntry) == 10 &&
              sizeof(FileAreaWord) == 2 && sizeof(UserIndexEntry) == 6);

// The most records a counted file may hold; more ends the load with
// "Too many records: NAME".
inline constexpr std::int32_t kMaxRecords = 32767;

// How many times a record, USERS.SUP or single-record operation tries before
// it ends through fatalHandler with "Disk read error: NAME" or
// "Disk write error: NAME" (a 1000 ms pause before each try after the first).
// Only what waiting may mend is tried again (a lock a node holds, a failed
// write): a read that meets the end of the file before its record does,
// a record number below 1, and a record of a family file that is missing
// and was not created end at once, with the cause FailureCause::beyondEnd.
inline constexpr int kRecordAttempts = 10;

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

  Stream* conferencesFile = nullptr;
  Stream* messagePointersFile = nullptr;
  Stream* messageIndexFile = nullptr;
  Stream* messageTextFile = nullptr;
  Stream* fileAreasFile = nullptr;
  Stream* usersFile = nullptr;
  Stream* userSupFile = nullptr;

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

// ---------------------------------------------------------------------------
// The board's files by name and by path: the one place where the data set,
// and a program beside it, form them.

// The board path of `name` in the home directory ("C:\BBS\SYSDAT1.DAT") or
// in its MWORK directory ("C:\BBS\MWORK\USERS.SUP"), from the home path
// of the loaded data set (dataSet.homePath), as the data set opens its
// files. An empty `name` gives the directory itself, with its closing
// backslash ("C:\BBS\", "C:\BBS\MWORK\"), which resolveHostPath takes as
// a directory.
std::string homeBoardPath(std::string_view name = {});
std::string workBoardPath(std::string_view name = {});

// The board's name for `name` when it is, ignoring ASCII case, the name of
// one of the board's files: SYSDAT1.DAT, SYSDAT2.DAT, NODE.DAT, DOORS.TMP,
// MCONF.DAT, FAREA.DAT, USERS.DAT, USERS.SUP, USERS.IDX, ALIAS.IDX, or a
// conference's message file M####.PTR, M####.IDX or M####.TXT (four or
// more digits). The name in upper case ("USERS.DAT", "M0001.TXT"), or ""
// for any other name.
std::string boardFileName(std::string_view name);

// ---------------------------------------------------------------------------
// The fatal-error hook. A handler takes a printf-style format and never
// returns to its caller: it ends the process (defaultFatal, fatalToStderr)
// or throws (fatalToException, below). Callers pass one fixed message.
//
// What may end through it, and so throw with a throwing handler: every
// operation of this header that reads, writes, opens or counts a data file
// (the single-record reads and writes, the family opens, reads, writes and
// counts, the windows, loadDataSet, loadDataSetWith, setDataSetAccess), the
// counter updates of zarn/lookup.h, the message index searches of
// zarn/msgindex.h and the scans of zarn/recordscan.h (on the calling thread
// only: a scan's workers never end through it, and a scan throws only once
// they are done). Never: the lookups (findUser, searchUserIndex),
// releaseDataSet, lastFailure, fatalReason, the text helpers, copyFile and
// all of shareio, which reports failure through results.
using FatalHandler = void (*)(const char* format, ...);
extern FatalHandler fatalHandler;

// Formats the message into a 1024-byte buffer (bounded), writes it to
// standard output without a line end and exits with code 1. When the fatal
// end has a fatalReason(), that follows on standard error, on a line of its
// own after the program's name.
[[noreturn]] void defaultFatal(const char* format, ...);

// During a fatal end, the reason the board's message does not tell, as
// "HOST-PATH: reason (system error)": a data file that is a FIFO, device or
// directory, a dangling symbolic link in a data file's place, a file system
// that refuses byte-range locks. Empty for every other end, and outside a
// fatal end. A handler of your own may show it beside the message. The same
// text is lastFailure().reason.
const std::string& fatalReason();

// What a fatal end of the data set was about, as a record (lastFailure()):
// what failed, on which file, where, and the system's error, so that a
// handler can explain the failure without reading its message.

// What failed; each kind is one of the fatal messages.
enum class FailureKind : std::uint8_t {
  none,            // no fatal end of the data set yet
  open,            // "Unable to open: NAME": the file could not be opened or created
  read,            // "Disk read error: NAME": a record, window, length or index not read
  write,           // "Disk write error: NAME": a record not written
  tooManyRecords,  // "Too many records: NAME": more than kMaxRecords records
  noMemory,        // "Not enough memory!": a table or a scan's window not had
  // "Conflicting access: setDataSetAccess and LoadOptions": the access was
  // chosen twice, differently (reason says how); no file is involved
  accessConflict,
};

// The data file a failure is about.
enum class DataFile : std::uint8_t {
  none,             // no file (noMemory)
  conferences,      // MWORK\MCONF.DAT
  messagePointers,  // MWORK\M####.PTR
  messageIndex,     // MWORK\M####.IDX
  messageText,      // MWORK\M####.TXT
  fileAreas,        // MWORK\FAREA.DAT
  users,            // MWORK\USERS.DAT
  userSup,          // MWORK\USERS.SUP
  userIndex,        // MWORK\USERS.IDX
  aliasIndex,       // MWORK\ALIAS.IDX
  sysDat1,          // SYSDAT1.DAT in the home directory
  sysDat2,          // SYSDAT2.DAT in the current directory
  node,             // NODE.DAT in the current directory
  doors,            // DOORS.TMP in the directory its caller named
};

// Why the file can never be used, where the message does not tell it; such
// a failure ends at once, without the retries.
enum class FailureCause : std::uint8_t {
  none,            // nothing beyond the kind and the error
  notRegularFile,  // a directory, FIFO, socket or device stands in the file's place
  danglingLink,    // a symbolic link to a missing file (nothing is created through it)
  locksRefused,    // its file system refuses byte-range locks, or the sharing marks
  readOnly,        // a write asked of a data set loaded for reading only
  beyondEnd,       // a record read beyond the end of its file, or of a file that is missing
};

struct Failure {
  FailureKind kind = FailureKind::none;
  DataFile file = DataFile::none;
  // The file's name ("USERS.SUP", "M0007.PTR"), and the name the message
  // gives it: the same, but for the open of a conference's message file
  // ("Conference PTR file"). Empty for noMemory.
  std::string fileName;
  std::string name;
  // The path the data set formed for the file ("C:\BBS\MWORK\USERS.SUP",
  // "SYSDAT2.DAT"), and the host path it resolved to: empty when it did not
  // resolve (a drive with no directory, a directory that does not exist, or
  // names that differ only in case, which `clash` then names).
  std::string boardPath;
  std::string hostPath;
  CaseClash clash;
  // The system's error of the last try: for an open the open's (ENOENT,
  // EACCES, kSharingViolation after the minute of tries, ...), for a read or
  // write the last attempt's (EAGAIN or EACCES: the lock was not had; EIO,
  // ENOSPC, ...), kPastEndOfFile for a record beyond the end of its file, or
  // below record 1 (cause beyondEnd), and ENOENT, with the same cause, for
  // a record of a family file that is missing and was not created. 0 when
  // there was none.
  int error = 0;
  FailureCause cause = FailureCause::none;
  // For a cause: "HOST-PATH: reason (system error)", as fatalReason() gives
  // it. Empty without one.
  std::string reason;
};

// The last fatal end of the data set in this process, or a record of kind
// none before the first. It is set, with the message formed from it, before
// fatalHandler is called, and fatal ends are one at a time: a thread that
// fails while another thread's fatal end is under way (its handler has not
// yet returned, unwound or ended the process) waits for it. So a handler
// that reads lastFailure() reads the failure of the message it was given,
// whichever thread it runs on; a handler must therefore not wait for
// another thread that might fail in the data set. A copy, safe to keep.
Failure lastFailure();

// The line that says why, after the board's message: "HOST-PATH: reason".
// The failure's reason when it has a cause; else its host path (or board
// path, when it names no host file) and what the error means: the
// system's text ("Permission denied"), or for a lock held through every
// attempt, or a sharing conflict through every try, who held what. Empty
// for noMemory and none.
std::string failureDetail(const Failure& failure);

// A ready handler for a tool: writes "PROGRAM: MESSAGE" and then, when
// failureDetail has one, "PROGRAM: DETAIL" to standard error, each on a line
// of its own (PROGRAM is the program's short name), and exits with code 1,
// which runs releaseDataSet. Nothing goes to standard output.
//
//   zarn::fatalHandler = zarn::fatalToStderr;
[[noreturn]] void fatalToStderr(const char* format, ...);

// A fatal end of the data set as an exception, thrown by fatalToException:
// what() is the board's message ("Unable to open: USERS.SUP"), failure() the
// record of the end, as lastFailure() gave it then (of kind none when the
// handler was called by other code than the data set's). Copies share the
// record and never throw.
class DataSetError : public std::runtime_error {
 public:
  DataSetError(const std::string& message, Failure failure);
  const Failure& failure() const noexcept { return *failure_; }

 private:
  std::shared_ptr<const Failure> failure_;
};

// The other ready handler, for a tool that wants control back after a
// failure: it releases the data set, as the process's end would (every
// stream of the data set closed, its tables freed, dataSet as at start,
// homePath included), and throws DataSetError. Once it is caught nothing of
// the library is held: no byte-range lock (every lock is released as the
// stack unwinds), no stream of the data set, no reader slot, no lock of
// the fatal hook. The tool may then set dataSet.homePath and load the same
// board, or another, again. Streams and text readers the tool opened itself
// stay open: they are its own.
//
//   zarn::fatalHandler = zarn::fatalToException;
//   try { ... } catch (const zarn::DataSetError& error) { ... error.failure() ... }
[[noreturn]] void fatalToException(const char* format, ...);

// ---------------------------------------------------------------------------
// Record-file families under homePath\MWORK. Open creates the file only when
// it does not exist and never empties one; read and write of record n return
// only once done (or the process ends through fatalHandler). Record numbers
// count from 1; counts come from the file's length (0 when the family's file
// is not open). A length that cannot be read is a failed read: tried again
// by the rule of the record operations, then "Disk read error: NAME". A read
// of a record beyond the end of the file, or below record 1, ends at once
// with "Disk read error: NAME" (see kRecordAttempts); writing record
// count() + 1 appends one.
void openConferences();
void readConference(std::int32_t n);
void writeConference(std::int32_t n);
std::int32_t countConferences();

void openMessagePointers(std::int32_t conference);
void readMessagePointers(std::int32_t n);
void writeMessagePointers(std::int32_t n);
std::int32_t countMessagePointers();

void openMessageIndex(std::int32_t conference);
void readMessageIndex(std::int32_t n);
void writeMessageIndex(std::int32_t n);
std::int32_t countMessageIndex();

void openMessageText(std::int32_t conference);

void openFileAreas();
void readFileAreas(std::int32_t n);
void writeFileAreas(std::int32_t n);
std::int32_t countFileAreas();

void openUsers();
void readUsers(std::int32_t n);
void writeUsers(std::int32_t n);
std::int32_t countUsers();

void openUserSup();
void readUserSup(std::int32_t n);
void writeUserSup(std::int32_t n);

// Windows of whole records, for scans that read a file from end to end
// (zarn/recordscan.h scans a whole file with them).
//
// readUserSupWindow reads USERS.SUP records first .. first + count - 1
// (userSupRecordSize bytes each, both parts of every record as they stand in
// the file) into `buffer`, which must hold count x userSupRecordSize bytes;
// readConferenceWindow does the same with MCONF.DAT records of
// ConferenceRecord::kSize bytes. Neither touches conferenceTable,
// fileAreaTable or conferenceRecord.
//
// A window is one locked transfer: when shareInstalled is 1 exactly its
// bytes are locked with the retry rule, read with one positioned read and
// unlocked again. The attempts are those of the family's record operations:
// a failed lock or seek pauses kRetryPauseMilliseconds, closes and reopens
// the file and tries again, up to kRecordAttempts attempts, then ends
// through fatalHandler with "Disk read error: USERS.SUP" or "Disk read
// error: MCONF.DAT". A window reaching beyond the end of the file (a
// USERS.SUP shorter than USERS.DAT) or starting below record 1 ends so at
// once. A count of 0 reads nothing; a record size of 0 ends after the seek.
//
// A window holds a lock on all its records at once. A node's lock requests do
// not wait: a node that asks for one of those records while the window is
// locked is refused and tries again only after its own retry pause (a whole
// second by the board's rule), however short the window's transfer was. The
// fewer and shorter the windows, the rarer that is: keep windows near
// kScanWindowBytes.
//
// Where the nodes' locks are mandatory (windowLocksFor below gives
// WindowLocks::record), a node's plain read or write inside a locked region
// fails as well, so a window's lock would cost the nodes failed I/O on
// records the window is not even reading yet. There a window is read one
// record at a time instead, each record as a record operation reads it: its
// own lock with the retry rule, one positioned read and the unlock, with the
// family's attempts for each record, into its place in `buffer`. No lock
// covers more than one record.
void readUserSupWindow(std::int32_t first, std::int32_t count, std::uint8_t* buffer);
void readConferenceWindow(std::int32_t first, std::int32_t count, std::uint8_t* buffer);

// How a window of records is locked while it is read.
enum class WindowLocks : std::uint8_t {
  window,  // one lock over the whole window, one read of all of it
  record,  // each record locked, read and unlocked in turn
};

// The rule for windows of `file` (DataFile::userSup or DataFile::conferences;
// any other file has no windows and gets WindowLocks::window), asked anew at
// every call: readUserSupWindow and readConferenceWindow ask at each window,
// a scan (zarn/recordscan.h) once at its start. The environment variable
// ZARN_LOCKS decides when it is "record" or "window" (exactly so); otherwise
// it is WindowLocks::record while a node of an emulator that makes locks
// mandatory has the file open (a dosemu2 node, seen in dosemu2's sharing
// directory, or that directory is there but may not be looked into), and
// WindowLocks::window otherwise. Without the sharing
// service (locksInUse false) nothing is locked: WindowLocks::window,
// whatever the setting.
WindowLocks windowLocksFor(DataFile file);

// The bytes a scan's window should hold: large enough that its lock and
// unlock cost little beside copying it (at 256 KiB they still cost a tenth
// of a scan), small enough that the lock is held for only a fraction of a
// millisecond, so a node's request rarely meets it (one that does loses its
// retry pause, see above), and that the window is still in the processor's
// cache when the scan goes over it.
inline constexpr std::int64_t kScanWindowBytes = std::int64_t{1024} * 1024;

// Whole records of `recordSize` bytes in one window: as many as fit in
// kScanWindowBytes, at least 1, at most kMaxRecords (also for a size of 0).
inline std::int32_t scanWindowRecords(std::int64_t recordSize) {
  if (recordSize <= 0) return kMaxRecords;
  const std::int64_t records = kScanWindowBytes / recordSize;
  if (records < 1) return 1;
  return records < kMaxRecords ? static_cast<std::int32_t>(records) : kMaxRecords;
}

// Single-record files; nothing stays open between calls.
void readSysDat1();
void writeSysDat1();
void readSysDat2();
void writeSysDat2();
void readNode();
void writeNode();
void readDoors(const char* directory);
void writeDoors(const char* directory);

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

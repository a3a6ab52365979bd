// Helpers shared by the data set's own sources (families, loading, the fatal
// hook). Not part of the public interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "syscalls_internal.h"
#include "zarn/bbsdata.h"

namespace zarn::detail {

// Where a data file lives.
enum class Directory : std::uint8_t {
  none,     // no file
  home,     // the home directory (homePath)
  work,     // homePath\MWORK
  current,  // the current directory: the board path is the bare name
  caller,   // the directory its caller names
};

// One of the board's data files: its name, or for a conference's message
// file (M####.EXT, one per conference) the extension, where it lives, and
// the DataSet member that holds its stream while it is open (null for a
// file opened and closed within one call).
struct DataFileEntry {
  DataFile file;
  const char* name;
  const char* extension;
  Directory directory;
  Stream* DataSet::*stream;
};

// The board's data files, in the order of DataFile, made from the one list
// (ZARN_DATA_FILES): the data set's paths, the failure record's file
// names, boardFileName, the streams the families use and the release
// closes are all had from it.
inline constexpr DataFileEntry kDataFiles[] = {
    {DataFile::none, nullptr, nullptr, Directory::none, nullptr},
#define ZARN_KEPT_ENTRY(file, name, extension, folder, stream) \
  {DataFile::file, name, extension, Directory::folder, &DataSet::stream},
#define ZARN_ONCE_ENTRY(file, name, extension, folder) \
  {DataFile::file, name, extension, Directory::folder, nullptr},
    ZARN_DATA_FILES(ZARN_KEPT_ENTRY, ZARN_ONCE_ENTRY)
#undef ZARN_KEPT_ENTRY
#undef ZARN_ONCE_ENTRY
};

constexpr bool inDataFileOrder() {
  std::size_t index = 0;
  for (const DataFileEntry& entry : kDataFiles) {
    if (static_cast<std::size_t>(entry.file) != index++) return false;
  }
  return true;
}
static_assert(inDataFileOrder(), "kDataFiles lists every DataFile once, in its order");

constexpr const DataFileEntry& dataFileEntry(DataFile file) {
  return kDataFiles[static_cast<std::size_t>(file)];
}

// The name of a file of fixed name ("USERS.SUP"); null for a conference's
// message file and for none.
constexpr const char* dataFileName(DataFile file) { return dataFileEntry(file).name; }

// Where the data set keeps the stream of `file` while it is open (the
// DataSet member of its KEPT line); null for a file it keeps no stream of.
constexpr Stream* DataSet::*dataFileStream(DataFile file) { return dataFileEntry(file).stream; }

// The size of a buffer for a data file's name: room for the longest, that
// of a message file of any 32-bit conference number ("M-2147483648.PTR").
// (The wait context keeps as much of it as its name holds.)
inline constexpr std::size_t kFileNameRoom = 24;

// The file's name, without allocating: a fixed name as it is, a message
// file's formed in `buffer` from `conference`, zero-padded to four digits
// ("M0007.PTR"; "M12345.PTR" above 9999). The one place that name is formed.
const char* dataFileName(DataFile file, std::int32_t conference, char (&buffer)[kFileNameRoom]);

// The board path of `file`, by the name `name` (dataFileName's), where the
// file lives: "HOME\NAME", "HOME\MWORK\NAME", the bare name, or
// "DIRECTORY\NAME" for the caller's `directory` (none: "\NAME").
std::string dataFilePath(DataFile file, const char* name, const char* directory = nullptr);

// The record of a failure about `file`, with its board path and the host
// path that resolves to (or, when it does not, the clash of names that made
// it fail). errno is kept.
Failure failureOf(FailureKind kind, DataFile file, const char* fileName,
                  const std::string& boardPath, int error);

// The one way a fatal end is made: keeps `failure` as lastFailure(), forms
// the board's message from it ("Unable to open: NAME", "Disk read error:
// NAME", ...) and calls fatalHandler with that message as its format (none
// has a '%'), the message in a static buffer so a handler may keep the
// pointer. Fatal ends are one at a time (see lastFailure). If a handler
// ever returns, the process aborts rather than carry on as though the
// failed step had worked.
[[noreturn]] void fatal(Failure failure);

// "Not enough memory!". Allocates nothing.
[[noreturn]] void fatalNoMemory();

// "Unable to open: NAME" after an open of `boardPath` that failed with
// `error`; an error that waiting cannot mend (not a regular file, a
// dangling link, locks refused) is kept as the failure's cause and reason.
[[noreturn]] void fatalOpen(DataFile file, const char* fileName, const std::string& boardPath,
                            int error);

// "Disk read error: NAME" or "Disk write error: NAME" once a transfer's
// attempts are spent, `error` the last attempt's.
[[noreturn]] void fatalDiskError(bool writing, DataFile file, const char* fileName,
                                 const std::string& boardPath, int error);

// "Disk read error: NAME" (or write) at once, for records that cannot be
// had however long one waits: records `first` .. `first` + `count` - 1 of
// `recordSize` bytes of `stream`'s file reach beyond its end (a read), or
// start below record 1, or the family's file is missing and was not created
// (`stream` null). With `single` the record is the file's one record of
// `recordSize` bytes. The error is kPastEndOfFile (ENOENT for a missing
// file), the cause beyondEnd, and the reason says how many records the file
// holds.
[[noreturn]] void fatalPastEnd(bool writing, DataFile file, const char* fileName,
                               const std::string& boardPath, const Stream* stream,
                               std::int64_t first, std::int64_t count, std::int64_t recordSize,
                               bool single = false);

// The same at once, for a file whose file system refuses the record's lock:
// every attempt would be refused alike. The reason names the host path and
// the kernel's answer.
[[noreturn]] void fatalLocksRefused(bool writing, DataFile file, const char* fileName,
                                    const std::string& boardPath);

// Before a record write or counter update: on a read-only data set, the end
// at once as "Disk write error: NAME", with the cause readOnly. Returns on a
// data set that may write.
void refuseWriteWhenReadOnly(DataFile file, const char* fileName, const std::string& boardPath);
// The same for a record of a family (defined below); its path is formed only
// for the end, so a write allocates nothing.
struct Family;
void refuseWriteWhenReadOnly(const Family& family);

// Whether the board path's directories are there and its file is not.
bool boardFileMissing(const std::string& boardPath);

// Whether a family's open creates its file when it is missing, as the
// board's own programs do (the default); set by loadDataSetWith from its
// LoadOptions (false for a read-only data set) and followed by every family
// open until releaseDataSet puts it back.
extern bool createMissingFiles;

// Opens a data file for update, creating it empty (exclusively) only when
// no file of that path exists, and ends through fatalOpen when neither
// works. An existing file is never emptied, also when a node creates it
// between the two steps.
// With createMissingFiles false, or a read-only data set, a file
// missing from an existing directory is not created: the result is null. A
// read-only data set opens "rb".
Stream* openOrCreate(DataFile file, const char* fileName, const std::string& boardPath);

// The mode text of the data set's opens of an existing file: "r+b", or "rb"
// for a read-only data set.
const char* dataFileMode();

// The wait context of one record operation (see WaitContext in shareio.h):
// current for the calling thread from construction to destruction, so that
// the retry loops below can name what they wait for. It tells the wait
// observer about the pauses between attempts, and ends a wait once the
// operation has succeeded. Allocates nothing.
class RecordWait {
 public:
  RecordWait(const char* name, std::int64_t firstRecord, std::int64_t records,
             std::int64_t recordSize);
  ~RecordWait();
  RecordWait(const RecordWait&) = delete;
  RecordWait& operator=(const RecordWait&) = delete;

  // Attempt `attempt` (from 1) begins; from the second on, the observer
  // hears of the pause that the caller makes next.
  void beginAttempt(int attempt);
  // The attempt failed: `error` its errno (EAGAIN/EACCES: the lock was not
  // had), or `endOfFile` when the file gave fewer bytes than asked.
  void attemptFailed(int error, bool endOfFile);
  // The operation is complete; ends a wait if it had one.
  void succeeded();
  const WaitContext& context() const { return context_; }

 private:
  WaitContext context_;
  WaitContext* previous_;
};

// A record-file family of the data set: where its stream is kept, how it is
// opened again, its name in messages and waits, and the record buffer and
// record size of its read and write operations.
struct Family {
  DataFile file;  // its name, place and stream in kDataFiles
  void (*reopen)();
  std::int32_t DataSet::*conference = nullptr;  // a message file's conference
  std::uint8_t* (*buffer)() = nullptr;          // the family's record in dataSet (null: USERS.SUP)
  std::size_t recordSize = 0;                   // its size (0: USERS.SUP, whose size varies)
};

extern const Family kConferences;
extern const Family kFileAreas;
extern const Family kUsers;
extern const Family kUserSup;
extern const Family kMessagePointers;
extern const Family kMessageIndex;

// The family's stream in dataSet (its file's, dataFileStream).
inline Stream*& familyStreamSlot(const Family& family) {
  return dataSet.*dataFileStream(family.file);
}

// The family's file name for messages and waits, without allocating
// (dataFileName of its file and, for a message file, its conference).
const char* familyFileName(const Family& family, char (&buffer)[kFileNameRoom]);

// The board path of the family's file (dataFilePath).
std::string familyPath(const Family& family);

// How the stream of an operation's first attempt is had: a family whose
// stream is not open (the caller skipped its open, or a reopen was cut
// short) is opened rather than dereferenced, or it is taken as it is (the
// attempt then fails and the next one reopens it).
enum class FirstOpen { whenClosed, asIs };

// The family's stream for attempt `attempt` (from 1): the open one at first,
// from the second attempt on closed and opened anew (the pause before it is
// runAttempts' own).
Stream* familyStream(const Family& family, int attempt, FirstOpen first = FirstOpen::whenClosed);

// What one attempt of a record operation came to.
enum class Attempt {
  done,   // the operation is complete
  again,  // it failed; the next attempt follows after a pause
  stop,   // it failed, and another attempt must not be made
};

// The attempt loop of every record operation: up to kRecordAttempts calls of
// `attempt(n)` (n from 1), each begun in `wait` and, from the second on,
// after a pause of kRetryPauseMilliseconds. True once an attempt is done
// (the wait then ends); false when every attempt failed or one said stop:
// the caller then ends through fatalDiskError.
template <typename Step>
bool runAttempts(RecordWait& wait, Step attempt) {
  for (int n = 1; n <= kRecordAttempts; ++n) {
    wait.beginAttempt(n);
    if (n > 1) pauseMilliseconds(kRetryPauseMilliseconds);
    const Attempt result = attempt(n);
    if (result == Attempt::done) {
      wait.succeeded();
      return true;
    }
    if (result == Attempt::stop) return false;
  }
  return false;
}

// readUserSupWindow and readConferenceWindow by the rule `locks`, which a
// scan asks of windowLocksFor once, at its start.
void readUserSupWindow(std::int32_t first, std::int32_t count, std::uint8_t* buffer,
                       WindowLocks locks);
void readConferenceWindow(std::int32_t first, std::int32_t count, std::uint8_t* buffer,
                          WindowLocks locks);

// The rule for windows read through `stream` (null: a file not open):
// without the sharing service WindowLocks::window; else ZARN_LOCKS when it
// is "record" or "window"; else WindowLocks::record when nodesEnforceLocks
// says so of the stream's file.
WindowLocks windowLocksOf(const Stream* stream);

// windowLocksOf the stream of `file` (DataFile::userSup or
// DataFile::conferences), which is opened first when it is not open, as
// the first attempt of a window would open it.
WindowLocks windowLocksOpening(DataFile file);

// ZARN_LOCKS when it is exactly "record" or "window", else null.
const char* windowLocksSetting();

// Whether a node of an emulator that makes record locks mandatory (a node's
// plain read or write inside another's lock fails) has the file of `stream`
// open: dosemu2's sharing directory says that a dosemu2 node has it open,
// or the lock directory is there but may not be looked into.
bool nodesEnforceLocks(const Stream* stream);

}  // namespace zarn::detail

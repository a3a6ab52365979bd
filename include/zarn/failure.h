// The fatal-error hook, and the record of what a fatal end of the data set
// was about: the failure's kind, file, paths, error and cause, and the ready
// handlers. Part of zarn/bbsdata.h.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "zarn/datafiles.h"
#include "zarn/paths.h"

namespace zarn {

// The fatal-error hook. A handler takes a printf-style format and never
// returns to its caller: it ends the process (defaultFatal, fatalToStderr)
// or throws (fatalToException, below). Callers pass one fixed message.
//
// What may end through it, and so throw with a throwing handler: every
// operation of zarn/families.h and zarn/dataset.h that reads, writes, opens
// or counts a data file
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

}  // namespace zarn

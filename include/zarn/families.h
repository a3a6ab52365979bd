// The record-file families, the windows of records a scan reads, and the
// single-record files: every read and write of a data file's records, with
// the attempts that wait for a node's lock. Part of zarn/bbsdata.h.
#pragma once

#include <cstdint>

#include "zarn/datafiles.h"
#include "zarn/dataset.h"

namespace zarn {

// How many times a record, USERS.SUP or single-record operation tries before
// it ends through fatalHandler with "Disk read error: NAME" or
// "Disk write error: NAME" (a 1000 ms pause before each try after the first).
// Only what waiting may mend is tried again (a lock a node holds, a failed
// write): a read that meets the end of the file before its record does,
// a record number below 1, and a record of a family file that is missing
// and was not created end at once, with the cause FailureCause::beyondEnd.
inline constexpr int kRecordAttempts = 10;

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
// fewer and shorter the windows, the rarer that is: keep windows near 1 MiB,
// as the scans of zarn/recordscan.h do (planScan's usersPerWindow is that
// many USERS.SUP records).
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

// Single-record files; nothing stays open between calls.
void readSysDat1();
void writeSysDat1();
void readSysDat2();
void writeSysDat2();
void readNode();
void writeNode();
void readDoors(const char* directory);
void writeDoors(const char* directory);

}  // namespace zarn

// Scans of a data file from end to end, in windows of whole records: USERS.SUP
// on one thread or on several, MCONF.DAT on the calling thread. The caller
// sees every window's records as they stand in the file, through a callback,
// and keeps what it makes of them.
//
// Every window is one locked transfer of exactly its bytes, of about 1 MiB
// of whole records, so a
// node's lock requests meet the scan's locks as rarely as they meet
// readUserSupWindow's and readConferenceWindow's (see bbsdata.h). Where
// the nodes' locks are mandatory (windowLocksFor in bbsdata.h, asked once
// at the start of each scan), a window is read one record at a time
// instead, each record one locked transfer of its own, so that no lock
// covers more than one record; the callback still gets whole windows.
//
// A USERS.SUP board small enough that threads would not pay for themselves
// is read by the calling thread alone, through readUserSupWindow. A larger
// one is read by up to kMaxScanThreads worker threads at once: each opens
// USERS.SUP once more, in the sharing mode of the data set's own streams,
// takes windows in turn, locks, reads and unlocks each one through its own
// descriptor and hands it to the callback. A worker holds at most one
// window's lock (or one record's) at a time, so the lock rule is the
// one-thread scan's.
//
// The workers use no buffer of the data set, never pause, never open or
// close a stream and never call the fatal hook. A window a worker cannot
// read at once (its lock, or a record's, not had within a few immediate
// tries, a short read) is left to the calling thread, which reads it again
// through readUserSupWindow once the workers are done, with the data
// layer's attempts, pauses and messages. The progress callback and everything after
// the scan stay on the calling thread; the workers block every signal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "zarn/bbsdata.h"

namespace zarn {

// The most worker threads planScan plans for.
inline constexpr int kMaxScanThreads = 8;

// What a scan of USERS.SUP is asked to do, every field the caller's (planScan
// proposes them, and a caller may change any): users 1 .. userCount, read
// usersPerWindow whole records at a time by `threads` threads (1: the
// one-thread scan). What the records are is not the plan's to say: every
// window holds records as the loaded data set has them, of
// dataSet.userSupRecordSize bytes (RecordWindow::recordSize) whose first
// dataSet.conferenceCount ConferenceEntry values are their conference part.
struct ScanPlan {
  std::int32_t userCount = 0;
  std::int32_t usersPerWindow = 1;
  int threads = 1;
};

// The plan for the loaded data set: all its users, windows of about 1 MiB
// of whole records and as many threads as pay for
// themselves. The environment variable ZARN_SCAN_THREADS, when it holds a
// whole number from 1 up, sets the number (at most kMaxScanThreads)
// whatever the board's size: 1 forces the one-thread scan. Otherwise the
// threads grow with the square root of the file's size, leave every thread
// a few windows, are no more than the CPU quota of the process's control
// groups (rounded up to whole processors) and the processors this process
// may run on that other tasks do not keep busy at the moment of the plan,
// and are fewer when most of USERS.SUP is not in the page cache.
ScanPlan planScan();

// One window of a scan: `count` whole records of `recordSize` bytes from
// record number `first` (from 1), their bytes at `records` as they stand in
// the file. The bytes are valid only during the callback that is given them.
// `slot` is the worker that read the window, from 0 to the plan's threads
// - 1; the windows of one slot are never handed over at the same time.
struct RecordWindow {
  std::int32_t first = 1;
  std::int32_t count = 0;
  std::size_t recordSize = 0;
  const std::uint8_t* records = nullptr;
  int slot = 0;

  // Record k of the window, from 0.
  const std::uint8_t* record(std::int32_t k) const {
    return records + recordSize * static_cast<std::size_t>(k);
  }
};

// Called once for every window of a scan. A scan on several threads calls it
// on its workers, for different slots at the same time: it must then keep
// what it makes of a window per slot (counters of its own for each, merged
// once the scan is done), and must neither throw nor end through the fatal
// hook.
using WindowVisitor = std::function<void(const RecordWindow& window)>;

// Called on the calling thread with the number of users read so far: after
// each window read on that thread, and about ten times a second while
// workers read (so it must not throw, nor end through the fatal hook).
using ScanProgress = std::function<void(std::int32_t usersDone)>;

// Hands every window of USERS.SUP's users 1 .. plan.userCount, in windows of
// plan.usersPerWindow records, to `visit` once, on plan.threads threads. The
// windows left to the calling thread, and all of them on one thread, are
// handed over from it with slot 0 once every worker is done. The records
// are the data set's, of dataSet.userSupRecordSize bytes; a plan's
// usersPerWindow below 1 counts as 1, and no more than kMaxScanThreads
// threads are started. Needs the
// loaded data set (dataSet.userSupFile open). Failures end through
// fatalHandler, as readUserSupWindow's do, on the calling thread and only
// once every worker is done (a throwing handler's exception leaves no
// worker running and no worker's stream open). When not one worker can be had
// (the file cannot be opened again, no thread can be started, no memory for
// the workers' windows), the scan runs on the calling thread alone; a plan
// of 1 thread always does. A scan may keep a few MiB of its window memory
// for the next scan of the process; scanConferenceWindows gives it back.
void scanUserSupWindows(const ScanPlan& plan, const WindowVisitor& visit,
                        const ScanProgress& progress);

// Hands MCONF.DAT's records 1 .. dataSet.conferenceCount to `visit` in
// windows of about 1 MiB of whole records, in order,
// on the calling thread (slot 0), each read through readConferenceWindow.
// ConferenceRecord::nameIn and networkIn read a record of a window.
void scanConferenceWindows(const WindowVisitor& visit);

}  // namespace zarn

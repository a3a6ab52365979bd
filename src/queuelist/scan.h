// The scan of USERS.SUP: for every conference, how many users have it
// queued.
//
// The file is read in windows of whole records, each window one locked
// transfer of exactly its bytes. A board small enough that threads would not
// pay for themselves is read by the calling thread alone, through the data
// layer (readUserSupWindow). A larger one is read by up to kMaxScanThreads
// worker threads at once: each opens USERS.SUP once more, in the sharing
// mode the data layer uses, takes windows in turn, locks, reads and unlocks
// each one through its own descriptor and counts it into counters of its
// own; the calling thread merges them at the end. A worker holds at most one
// window's lock at a time, so the lock rule is the one-thread scan's.
//
// The workers use no buffer of the data set, never pause, never open or
// close a stream and never call the fatal hook. A window a worker cannot
// read at once (its lock not had within a few immediate tries, a short
// read) is left to the calling thread, which reads it again through
// readUserSupWindow once the workers are done, with the data layer's
// attempts, pauses and messages. The console, the signals and everything
// after the scan stay on the calling thread; the workers block every
// signal.
#pragma once

#include <cstdint>
#include <functional>

namespace zarn {

inline constexpr int kMaxScanThreads = 8;

// The size of USERS.SUP from which each further worker pays for itself
// (starting a thread and opening the file once more take about 0.1 ms; the
// one-thread scan reads about 7 MB a millisecond from the page cache).
inline constexpr std::int64_t kScanBytesPerThread = std::int64_t{8} << 20;

// A worker's non-waiting tries for a window's lock, a tenth of a millisecond
// apart, before it leaves the window to the scanning thread. A node
// rewriting a record holds its lock for microseconds; a node that holds one
// for longer meets the data layer's own waits.
inline constexpr int kWorkerLockTries = 10;

// Users 1 .. userCount of USERS.SUP, records of recordSize bytes whose first
// conferenceCount ConferenceEntry values are counted, read usersPerWindow
// whole records at a time by `threads` threads (1: the one-thread scan).
struct ScanPlan {
  std::int32_t userCount = 0;
  std::int32_t conferenceCount = 0;
  std::int64_t recordSize = 0;
  std::int32_t usersPerWindow = 1;
  int threads = 1;
};

// The threads for a scan of `fileBytes` in `windows` windows. The
// environment variable ZARN_SCAN_THREADS, when it holds a whole number from
// 1 up, sets the number (at most kMaxScanThreads) whatever the board's size:
// 1 forces the one-thread scan. Otherwise one thread per
// kScanBytesPerThread, at most kMaxScanThreads and the processors this
// process may run on. Never more than `windows`, never fewer than 1.
int scanThreadsFor(std::int64_t fileBytes, std::int32_t windows);

// The plan for the loaded data set: its counts, windows of about
// kScanWindowBytes (scanWindowRecords) and scanThreadsFor's threads.
ScanPlan planScan();

// Called on the scanning thread with the number of users counted so far:
// after each window read on that thread, and about ten times a second while
// workers count.
using ScanProgress = std::function<void(std::int32_t usersDone)>;

// Adds to counts[j], for j from 0 to conferenceCount - 1, the users whose
// entry j has its queued word exactly 1. Needs the loaded data set
// (dataSet.userSupFile open). Failures end through fatalHandler, as the
// data layer's window reads do. When not one worker can be had (the file
// cannot be opened again, no thread can be started, no memory for a
// worker's window), the scan runs on the calling thread alone.
void scanUserSup(const ScanPlan& plan, std::uint16_t* counts, const ScanProgress& progress);

}  // namespace zarn

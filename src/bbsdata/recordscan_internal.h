// The scans' tuning and buffers (recordscan.cc): how large a window is, how
// many threads a USERS.SUP scan is given, how long a worker tries for a window's lock, where a
// window goes in its buffer. Not part of the public interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "zarn/bbsdata.h"
#include "zarn/recordscan.h"

namespace zarn {

// The bytes a scan's window should hold: large enough that its lock and
// unlock cost little beside copying it (docs/performance.md, "The window's
// size"), small enough that the lock is held for only a fraction of a
// millisecond, so a node's request rarely meets it (one that does loses
// its retry pause, see readUserSupWindow), and that the window is still in
// the processor's cache when the scan goes over it.
inline constexpr std::int64_t kScanWindowBytes = std::int64_t{1024} * 1024;

// Whole records of `recordSize` bytes in one window: as many as fit in
// kScanWindowBytes, at least 1, at most kMaxRecords (also for a size of 0).
inline std::int32_t scanWindowRecords(std::int64_t recordSize) {
  if (recordSize <= 0) return kMaxRecords;
  const std::int64_t records = kScanWindowBytes / recordSize;
  if (records < 1) return 1;
  return records < kMaxRecords ? static_cast<std::int32_t>(records) : kMaxRecords;
}

// Each further thread costs time to start (the thread, opening the file
// once more, its buffer's first page, waking an idle processor) and divides
// the one-thread scan's time from the page cache: n threads cost
// n c + T / n, least near n = sqrt(T / c), the square root of the size in
// units of about 2 MiB as measured in rounds of bench/run's kind (the
// figures: docs/performance.md, "The parallel scan").
inline constexpr std::int64_t kScanThreadUnitBytes = std::int64_t{2} << 20;

// When less than half of USERS.SUP is in the page cache, one thread per
// kColdScanBytesPerThread, at most kMaxColdScanThreads: read from the disk,
// eight short runs each wait for it, where a few long ones keep it
// streaming (bench/run's cold rounds).
inline constexpr std::int64_t kColdScanBytesPerThread = std::int64_t{128} << 20;
inline constexpr int kMaxColdScanThreads = 4;

// The share, from 0 to 1, of the pages of `stream`'s file that are in the
// page cache; 1 where the kernel cannot tell (before Linux 6.5, and on any
// architecture but x86-64), so that the warm plan holds.
double cachedShare(const Stream* stream);

// The threads of a plan of `threads` for a USERS.SUP of `fileBytes` of which
// `cachedShare` is in the page cache: as they are from a warm cache (half
// of it or more); else one per kColdScanBytesPerThread, at most
// kMaxColdScanThreads and no more than `threads`, and one below two such
// runs.
int coldScanThreads(int threads, std::int64_t fileBytes, double cachedShare);

// A worker's non-waiting tries for a window's lock, a tenth of a millisecond
// apart, before it leaves the window to the scanning thread. A node
// rewriting a record holds its lock for microseconds; a node that holds one
// for longer meets the data layer's own waits.
inline constexpr int kWorkerLockTries = 10;

// Windows each thread has at least, unless ZARN_SCAN_THREADS says otherwise:
// with fewer, the starts outweigh the gain (bench/run's wide board was
// slower with two threads than with one; docs/performance.md).
inline constexpr std::int32_t kLeastWindowsPerThread = 4;

// What a value of the environment variable ZARN_SCAN_THREADS asks of the
// scan, read once for the scan's plan and for the program's warning: a
// whole number from 1 up sets the threads (more than kMaxScanThreads: the
// most), anything else leaves them to the board's size.
struct ScanThreadsSetting {
  enum class Kind {
    unset,     // not set, or empty
    taken,     // a number from 1 to kMaxScanThreads, as it stands
    capped,    // a larger number: kMaxScanThreads
    rejected,  // anything else (0, a sign, a letter, a number too large to read)
  };
  Kind kind = Kind::unset;
  int threads = 0;  // taken, capped: the threads it sets; else 0
};
ScanThreadsSetting scanThreadsSetting(const char* value);

// The threads for a scan of `fileBytes` in `windows` windows. The
// environment variable ZARN_SCAN_THREADS, when it holds a whole number from
// 1 up, sets the number (at most kMaxScanThreads) whatever the board's size:
// 1 forces the one-thread scan. Otherwise the square root of the size in
// kScanThreadUnitBytes, rounded (4.5 MiB and more: 2, 112.5 MiB and more: 8),
// at most kMaxScanThreads, windows / kLeastWindowsPerThread and, when that
// leaves more than one, the processors the scan may use now
// (processorsNow: the affinity mask, the control groups' CPU quota, the
// others' busy processors).
// Never more than `windows`, never fewer than 1. planScan's threads, fewer when
// ZARN_SCAN_THREADS is unset and most of USERS.SUP is not in the page cache
// (see kColdScanBytesPerThread).
int scanThreadsFor(std::int64_t fileBytes, std::int32_t windows);

// The size rule alone: the square root of `fileBytes` in
// kScanThreadUnitBytes, rounded, from 1 to kMaxScanThreads.
int scanThreadsBySize(std::int64_t fileBytes);

// --- Window buffers ----------------------------------------------------------

// The kernel copies a read from the page cache with the processor's string
// move, which runs several times slower when its destination stands 1 to 31
// bytes past its source within a 4 KiB page (the loads and stores alias;
// docs/performance.md has the figures).
// A window's records are therefore put where their place in a page matches
// their place in the file: the buffer must hold the window and two pages
// more. Returns where in `buffer` the window at `fileOffset` goes.
inline constexpr std::size_t kPageBytes = 4096;
std::uint8_t* pageMatched(std::uint8_t* buffer, std::int64_t fileOffset);

// Memory for window buffers: one mapping, aligned to 2 MiB, rounded up to
// whole 2 MiB pages and marked for huge pages where the kernel gives them on
// request, so that the first read into a buffer takes one page fault per
// 2 MiB instead of one per 4 KiB (a buffer's tail short of a whole huge page
// would be faulted 4 KiB at a time). With eight workers those small faults,
// and the page-table lock they share, cost more than the threads gain
// (docs/performance.md, "Window buffers in huge pages"). Falls back to
// the heap; data() is null when neither has the memory. Not zero-filled
// where it comes from the heap: every byte used is read into it first.
//
// Less than kOrdinaryBufferBytes is an ordinary buffer from the heap: its
// pages, 4 KiB at a time, cost less than a huge page's first touch (which
// clears 2 MiB, and may first wait for the kernel to compact memory), and
// it takes no mapping of its own to make and remove.
inline constexpr std::size_t kOrdinaryBufferBytes = std::size_t{128} << 10;
class WindowMemory {
 public:
  explicit WindowMemory(std::size_t bytes);
  ~WindowMemory();
  WindowMemory(const WindowMemory&) = delete;
  WindowMemory& operator=(const WindowMemory&) = delete;
  std::uint8_t* data() const { return data_; }
  // The bytes usable from data(): at least those asked for.
  std::size_t size() const { return data_ ? bytes_ : 0; }
  // Gives back all but the first `bytes` (rounded up to whole huge pages) of
  // a mapping; memory from the heap stays as it is.
  void keepFirst(std::size_t bytes);

 private:
  static constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;
  std::size_t bytes_;
  std::size_t mapped_ = 0;
  void* region_ = nullptr;
  std::unique_ptr<std::uint8_t[]> heap_;
  std::uint8_t* data_ = nullptr;
};

}  // namespace zarn

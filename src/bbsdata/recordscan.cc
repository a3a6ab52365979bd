// The scans of whole files in windows of records: USERS.SUP on one thread or
// on several workers, MCONF.DAT on the calling thread; each window under one
// lock, or record by record where the nodes' locks are mandatory.
#include <errno.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <thread>
#include <vector>

#include "dataset_internal.h"
#include "processors_internal.h"
#include "recordscan_internal.h"
#include "syscalls_internal.h"

namespace zarn {
namespace {

// A tenth of a millisecond between a worker's tries for a window's lock.
constexpr long kWorkerLockNapNanoseconds = 100'000;

// How often the scanning thread reports progress while workers read.
constexpr auto kProgressInterval = std::chrono::milliseconds(100);

// Records 1 .. records of a file, recordSize bytes each, perWindow whole
// records to a window.
struct Windows {
  std::int32_t records = 0;
  std::int64_t recordSize = 0;
  std::int32_t perWindow = 1;
};

Windows userSupWindows(const ScanPlan& plan) {
  return {plan.userCount, dataSet.userSupRecordSize, plan.usersPerWindow};
}

struct Window {
  std::int32_t first;  // the window's first record, from 1
  std::int32_t count;
  std::int64_t offset;  // of its first byte in the file
  std::uint64_t length;
};

Window windowAt(const Windows& windows, std::int32_t index) {
  Window window;
  window.first = 1 + index * windows.perWindow;
  const std::int32_t left = windows.records - window.first + 1;
  window.count = left < windows.perWindow ? left : windows.perWindow;
  window.offset = (static_cast<std::int64_t>(window.first) - 1) * windows.recordSize;
  window.length =
      static_cast<std::uint64_t>(windows.recordSize) * static_cast<std::uint64_t>(window.count);
  return window;
}

std::int32_t windowCount(const Windows& windows) {
  if (windows.records <= 0) return 0;
  return (windows.records - 1) / windows.perWindow + 1;
}

std::size_t windowBufferBytes(const Windows& windows) {
  const std::int32_t records =
      windows.records < windows.perWindow ? windows.records : windows.perWindow;
  const std::size_t bytes = static_cast<std::size_t>(windows.recordSize) *
                                static_cast<std::size_t>(records > 0 ? records : 0) +
                            2 * kPageBytes;
  return (bytes + kPageBytes - 1) & ~(kPageBytes - 1);  // whole pages: buffers share no page
}

// What the callback is given of a window read into `records`.
RecordWindow recordWindow(const Windows& windows, const Window& window, const std::uint8_t* records,
                          int slot) {
  return {.first = window.first,
          .count = window.count,
          .recordSize = static_cast<std::size_t>(windows.recordSize),
          .records = records,
          .slot = slot};
}

// The data layer's read of a family's window, with its attempts, by the
// scan's lock rule.
using ReadWindow = void (*)(std::int32_t first, std::int32_t count, std::uint8_t* buffer,
                            WindowLocks locks);

// One window through the data layer, on the calling thread, as slot 0.
void readAndVisit(const Windows& windows, ReadWindow read, WindowLocks locks, const Window& window,
                  std::uint8_t* buffer, const WindowVisitor& visit) {
  std::uint8_t* const records = pageMatched(buffer, window.offset);
  read(window.first, window.count, records, locks);
  visit(recordWindow(windows, window, records, 0));
}

void scanOnOneThread(const Windows& windows, ReadWindow read, WindowLocks locks,
                     std::uint8_t* buffer, const WindowVisitor& visit,
                     const ScanProgress& progress) {
  const std::int32_t count = windowCount(windows);
  for (std::int32_t index = 0; index < count; ++index) {
    const Window window = windowAt(windows, index);
    readAndVisit(windows, read, locks, window, buffer, visit);
    if (progress) progress(window.first + window.count - 1);
  }
}

// --- The scans' memory -----------------------------------------------------

Windows conferenceWindows() {
  constexpr auto kRecordSize = static_cast<std::int64_t>(ConferenceRecord::kSize);
  return {dataSet.conferenceCount > 0 ? dataSet.conferenceCount : 0, kRecordSize,
          scanWindowRecords(kRecordSize)};
}

// The memory of the last USERS.SUP scan, cut to what a scan of MCONF.DAT
// needs, for the scan that follows it (the writing pass): its pages are in
// place already, where a fresh mapping would be faulted in again.
std::unique_ptr<WindowMemory>& keptMemory() {
  static std::unique_ptr<WindowMemory> kept;
  return kept;
}

// Memory for `bytes` of window buffers: the kept memory when it is large
// enough, else a fresh mapping (the kept memory given back first). Null
// when there is no memory.
std::unique_ptr<WindowMemory> windowMemory(std::size_t bytes) {
  std::unique_ptr<WindowMemory>& kept = keptMemory();
  if (kept && kept->size() >= bytes) {
    std::unique_ptr<WindowMemory> reused = std::move(kept);  // the static one is left empty
    return reused;
  }
  kept.reset();
  std::unique_ptr<WindowMemory> fresh(new (std::nothrow) WindowMemory(bytes));
  if (fresh && fresh->data() == nullptr) fresh.reset();
  return fresh;
}

// Keeps the first `bytes` of a scan's memory for the next scan.
void keepMemory(std::unique_ptr<WindowMemory> memory, std::size_t bytes) {
  if (!memory) return;
  memory->keepFirst(bytes);
  keptMemory() = std::move(memory);
}

// --- The workers ---------------------------------------------------------

struct Worker {
  Stream* stream = nullptr;
  std::uint8_t* buffer = nullptr;  // windowBufferBytes, in the scan's WindowMemory
  std::thread thread;
};

// The windows are cut into one run of consecutive windows per worker, so
// that each worker reads its own part of the file from start to end: the
// kernel then sees every descriptor read on sequentially and reads ahead
// for it, which from a cold cache keeps the disk streaming (windows dealt
// out in turn would jump, and read-ahead would never start). A worker done
// with its run takes windows from the others' runs, so none waits idle.
struct Run {
  std::atomic<std::int32_t> next{0};  // the next window of the run to take
  std::int32_t end = 0;               // one past its last window
};

enum WindowState : std::uint8_t { untaken, visited, leftOver };

// What the workers share: the runs, the users read so far, what became of
// every window (each written by the one worker that took it) and how many
// workers still run.
struct Shared {
  Shared(std::int32_t windows, std::size_t workers)
      : state(static_cast<std::size_t>(windows), untaken),
        runs(new Run[workers]),
        runCount(workers) {
    for (std::size_t k = 0; k < workers; ++k) {
      runs[k].next = static_cast<std::int32_t>(static_cast<std::int64_t>(windows) *
                                               static_cast<std::int64_t>(k) /
                                               static_cast<std::int64_t>(workers));
      runs[k].end = static_cast<std::int32_t>(static_cast<std::int64_t>(windows) *
                                              static_cast<std::int64_t>(k + 1) /
                                              static_cast<std::int64_t>(workers));
    }
  }
  std::vector<std::uint8_t> state;
  std::unique_ptr<Run[]> runs;
  std::size_t runCount;
  std::atomic<std::int32_t> usersDone{0};
  std::mutex mutex;
  std::condition_variable finished;
  int running = 0;
};

void nap(long nanoseconds) {
  struct timespec left = {0, nanoseconds};
  while (systemCalls().nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// `length` bytes from `offset` through a worker's own stream into `into`:
// the lock of exactly those bytes (a write lock when the stream has write
// access like the data layer's, a read lock on a read-only data set), one
// positioned read, the unlock. False when the lock was not had in the
// worker's tries or the read came short.
bool readRegionOnce(Stream* stream, std::int64_t offset, std::uint64_t length, std::uint8_t* into) {
  if (length == 0) return true;
  if (streamSeek(stream, offset, SEEK_SET) != 0) return false;
  RegionLock lock(stream, offset, length, RegionLock::Reach::exact, RegionLock::Wait::once);
  for (int tries = 1; !lock.ok(); ++tries) {
    // Anything but another holder's lock (a file system that refuses
    // locks, a region no lock can cover) is the data layer's to report.
    const bool held = lock.error() == EAGAIN || lock.error() == EACCES;
    if (!held || tries == kWorkerLockTries) return false;
    nap(kWorkerLockNapNanoseconds);
    lock.tryAgain();
  }
  return streamRead(into, static_cast<std::size_t>(length), 1, stream) == 1;
}

// One window through a worker's own stream by the scan's lock rule: one
// locked read of all its bytes, or one of each record in turn. False when
// a lock was not had in the worker's tries or a read came short; the
// calling thread then reads the whole window again.
bool readWindowOnce(Stream* stream, const Windows& windows, WindowLocks locks, const Window& window,
                    std::uint8_t* records) {
  if (locks == WindowLocks::window || window.count <= 1) {
    return readRegionOnce(stream, window.offset, window.length, records);
  }
  const auto size = static_cast<std::uint64_t>(windows.recordSize);
  for (std::int32_t k = 0; k < window.count; ++k) {
    const auto at = static_cast<std::uint64_t>(k) * size;
    if (!readRegionOnce(stream, window.offset + static_cast<std::int64_t>(at), size,
                        records + at)) {
      return false;
    }
  }
  return true;
}

void work(const Windows& windows, WindowLocks locks, std::size_t own, Worker& worker,
          Shared& shared, const WindowVisitor& visit) {
  const int slot = static_cast<int>(own);
  for (std::size_t k = 0; k < shared.runCount; ++k) {
    Run& run = shared.runs[(own + k) % shared.runCount];
    for (;;) {
      const std::int32_t index = run.next.fetch_add(1, std::memory_order_relaxed);
      if (index >= run.end) break;
      const Window window = windowAt(windows, index);
      std::uint8_t* const records = pageMatched(worker.buffer, window.offset);
      if (readWindowOnce(worker.stream, windows, locks, window, records)) {
        visit(recordWindow(windows, window, records, slot));
        shared.usersDone.fetch_add(window.count, std::memory_order_relaxed);
        shared.state[static_cast<std::size_t>(index)] = visited;
      } else {
        shared.state[static_cast<std::size_t>(index)] = leftOver;
      }
    }
  }
  {
    std::lock_guard<std::mutex> hold(shared.mutex);
    --shared.running;
  }
  shared.finished.notify_one();
}

// Whether two streams are open on the same file: a worker must read the
// file the data set has open, not one put in its place since.
bool sameFile(const Stream* a, const Stream* b) {
  struct stat first, second;
  return systemCalls().fstat(streamDescriptor(a), &first) == 0 &&
         systemCalls().fstat(streamDescriptor(b), &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

// A worker's stream, opened on the scanning thread (the stream registry is
// not for other threads). One attempt to open: a file that cannot be opened
// again at once is read by fewer workers.
bool prepareWorker(Worker& worker) {
  Stream* const own = dataSet.userSupFile;
  if (own == nullptr) return false;
  // Opened as the data set's own stream was ("rb" on a read-only data set):
  // the same sharing marks, and the same kind of lock on each window.
  Stream* stream =
      openStream(streamPath(own).c_str(), streamWritable(own) ? "r+b" : "rb", Sharing::denyNone);
  if (stream == nullptr) return false;
  if (!sameFile(stream, own)) {
    closeStream(stream);
    return false;
  }
  worker.stream = stream;
  return true;
}

// Opens each worker's stream and starts it at once, so that the first
// workers read while the main thread opens the next streams; every signal
// is blocked meanwhile, so that signals reach the main thread alone and its
// handlers run there. Stops at the first worker that cannot be had (the
// file not opened again at once, no thread): the runs of those not started
// are taken by the others. Returns how many started.
std::size_t startWorkers(const Windows& windows, WindowLocks locks, std::vector<Worker>& workers,
                         Shared& shared, const WindowVisitor& visit) {
  sigset_t all, saved;
  sigfillset(&all);
  systemCalls().signalMask(SIG_SETMASK, &all, &saved);
  std::size_t started = 0;
  for (std::size_t own = 0; own < workers.size(); ++own) {
    Worker& worker = workers[own];
    if (!prepareWorker(worker)) break;
    {
      std::lock_guard<std::mutex> hold(shared.mutex);
      ++shared.running;
    }
    try {
      worker.thread = std::thread([&windows, locks, own, &worker, &shared, &visit] {
        work(windows, locks, own, worker, shared, visit);
      });
      ++started;
    } catch (const std::exception&) {  // no thread (EAGAIN) or no memory for its state
      std::lock_guard<std::mutex> hold(shared.mutex);
      --shared.running;
      break;
    }
  }
  systemCalls().signalMask(SIG_SETMASK, &saved, nullptr);
  return started;
}

void scanInParallel(const Windows& windows, WindowLocks locks, std::vector<Worker>& workers,
                    const WindowVisitor& visit, const ScanProgress& progress) {
  const std::int32_t count = windowCount(windows);
  Shared shared(count, workers.size());
  const std::size_t started = startWorkers(windows, locks, workers, shared, visit);
  {
    std::unique_lock<std::mutex> hold(shared.mutex);
    while (shared.running > 0) {
      shared.finished.wait_for(hold, kProgressInterval);
      if (!progress) continue;
      hold.unlock();
      progress(shared.usersDone.load(std::memory_order_relaxed));
      hold.lock();
    }
  }
  for (std::size_t k = 0; k < started; ++k) workers[k].thread.join();
  // Nothing below runs beside a worker. The windows left over, and all of
  // them when no worker started, are read here.
  for (Worker& worker : workers) {
    if (worker.stream != nullptr) closeStream(worker.stream);
    worker.stream = nullptr;
  }
  std::int32_t done = shared.usersDone.load(std::memory_order_relaxed);
  std::uint8_t* const buffer = workers.front().buffer;
  for (std::int32_t index = 0; index < count; ++index) {
    if (shared.state[static_cast<std::size_t>(index)] == visited) continue;
    const Window window = windowAt(windows, index);
    readAndVisit(windows, detail::readUserSupWindow, locks, window, buffer, visit);
    done += window.count;
    if (progress) progress(done);
  }
}

// The threads ZARN_SCAN_THREADS sets, or 0 when it sets none.
int threadsFromEnvironment() {
  return scanThreadsSetting(std::getenv("ZARN_SCAN_THREADS")).threads;
}

}  // namespace

// From cachestat(2) (Linux 6.5 on) on eight samples of 1 MiB spread over
// the file, which cost less than counting the whole of a large one
// (docs/performance.md, "Cold cache"). The seam has it on x86-64 alone,
// where the cold plan was measured.
double cachedShare(const Stream* stream) {
  constexpr std::int64_t kSamples = 8, kSampleBytes = std::int64_t{1} << 20;
  const std::int64_t length = streamLength(stream);
  if (length <= 0) return 1.0;
  const std::int64_t sample = length < kSampleBytes ? length : kSampleBytes;
  std::uint64_t cached = 0, pages = 0;
  for (std::int64_t k = 0; k < kSamples; ++k) {
    const CacheRange range = {static_cast<std::uint64_t>((length - sample) * k / (kSamples - 1)),
                              static_cast<std::uint64_t>(sample)};
    CacheCounts counts = {};
    if (systemCalls().cachestat(streamDescriptor(stream), &range, &counts, 0) != 0) return 1.0;
    cached += counts.cached;
    pages += (range.length + kPageBytes - 1) / kPageBytes;
  }
  // The kernel counts every page a sample touches, one more where a sample
  // does not begin on a page: never more than all of them.
  const double share = static_cast<double>(cached) / static_cast<double>(pages);
  return share < 1.0 ? share : 1.0;
}

int coldScanThreads(int threads, std::int64_t fileBytes, double cachedShare) {
  if (threads <= 1 || cachedShare >= 0.5) return threads;
  const std::int64_t cold = fileBytes / kColdScanBytesPerThread;
  const std::int64_t most = cold < kMaxColdScanThreads ? cold : kMaxColdScanThreads;
  return most > 1 ? (most < threads ? static_cast<int>(most) : threads) : 1;
}

std::uint8_t* pageMatched(std::uint8_t* buffer, std::int64_t fileOffset) {
  const auto address = reinterpret_cast<std::uintptr_t>(buffer);
  const std::uintptr_t pageStart = (address + kPageBytes - 1) & ~std::uintptr_t{kPageBytes - 1};
  return buffer + (pageStart - address) + static_cast<std::size_t>(fileOffset) % kPageBytes;
}

WindowMemory::WindowMemory(std::size_t bytes) : bytes_(bytes) {
  // A small board's windows: an ordinary buffer, whose few pages cost less
  // than a huge page's first touch.
  if (bytes < kOrdinaryBufferBytes) {
    heap_.reset(new (std::nothrow) std::uint8_t[bytes]);
    data_ = heap_.get();
    return;
  }
  // Whole huge pages: a part of one would be faulted in 4 KiB at a time.
  const std::size_t whole = (bytes + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  mapped_ = whole + kHugePageBytes;
  constexpr int kAccess = PROT_READ | PROT_WRITE, kPrivate = MAP_PRIVATE | MAP_ANONYMOUS;
  // An anonymous mapping takes no descriptor: -1 is what mmap asks for.
  // cppcheck-suppress invalidFunctionArg
  void* region = systemCalls().mmap(nullptr, mapped_, kAccess, kPrivate, -1, 0);
  if (region == MAP_FAILED) {
    mapped_ = 0;
    heap_.reset(new (std::nothrow) std::uint8_t[bytes]);
    data_ = heap_.get();
    return;
  }
  region_ = region;
  const auto address = reinterpret_cast<std::uintptr_t>(region);
  data_ = reinterpret_cast<std::uint8_t*>((address + kHugePageBytes - 1) &
                                          ~std::uintptr_t{kHugePageBytes - 1});
  bytes_ = whole;
  // Only a hint: without it the buffers still work, with small pages.
  static_cast<void>(systemCalls().madvise(data_, whole, MADV_HUGEPAGE));
}

void WindowMemory::keepFirst(std::size_t bytes) {
  if (region_ == nullptr) return;
  const std::size_t whole = (bytes + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  if (whole >= bytes_) return;
  // Cut at a huge page's border: no huge page is split.
  std::uint8_t* const cut = data_ + whole;
  const std::size_t head = static_cast<std::size_t>(cut - static_cast<std::uint8_t*>(region_));
  if (systemCalls().munmap(cut, mapped_ - head) != 0) return;
  mapped_ = head;
  bytes_ = whole;
}

WindowMemory::~WindowMemory() {
  if (region_ != nullptr) systemCalls().munmap(region_, mapped_);
}

ScanThreadsSetting scanThreadsSetting(const char* value) {
  ScanThreadsSetting setting;
  if (value == nullptr || *value == '\0') return setting;
  setting.kind = ScanThreadsSetting::Kind::rejected;
  const std::string_view text(value);
  if (text.find_first_not_of("0123456789") != std::string_view::npos) return setting;
  errno = 0;
  const long number = std::strtol(value, nullptr, 10);
  if (errno != 0 || number < 1) return setting;
  setting.kind = number <= kMaxScanThreads ? ScanThreadsSetting::Kind::taken
                                           : ScanThreadsSetting::Kind::capped;
  setting.threads = number <= kMaxScanThreads ? static_cast<int>(number) : kMaxScanThreads;
  return setting;
}

int scanThreadsBySize(std::int64_t fileBytes) {
  // The rounded square root of the size in units: the n with
  // (n - 1/2)^2 <= size / unit < (n + 1/2)^2.
  std::int64_t threads = 0;
  while (threads < kMaxScanThreads &&
         4 * fileBytes >= (2 * threads + 1) * (2 * threads + 1) * kScanThreadUnitBytes) {
    ++threads;
  }
  return threads < 1 ? 1 : static_cast<int>(threads);
}

int scanThreadsFor(std::int64_t fileBytes, std::int32_t windows) {
  int threads = threadsFromEnvironment();
  if (threads == 0) {
    threads = scanThreadsBySize(fileBytes);
    if (threads > windows / kLeastWindowsPerThread) threads = windows / kLeastWindowsPerThread;
    // The processors are asked about only when more than one thread could
    // pay: a small board reads none of the files the rule reads.
    if (threads > 1) {
      const int usable = processorsNow().usable;
      if (usable < threads) threads = usable;
    }
  }
  if (threads > windows) threads = windows;
  return threads < 1 ? 1 : threads;
}

ScanPlan planScan() {
  ScanPlan plan;
  plan.userCount = dataSet.userCount > 0 ? dataSet.userCount : 0;
  plan.usersPerWindow = scanWindowRecords(dataSet.userSupRecordSize);
  const std::int64_t bytes = dataSet.userSupRecordSize * plan.userCount;
  plan.threads = scanThreadsFor(bytes, windowCount(userSupWindows(plan)));
  // Mostly on the disk: the disk, not the copy, sets the pace, and many
  // readers of little runs each only make it seek. A few threads, each
  // reading a long run, keep it streaming.
  if (plan.threads > 1 && threadsFromEnvironment() == 0) {
    plan.threads = coldScanThreads(plan.threads, bytes, cachedShare(dataSet.userSupFile));
  }
  return plan;
}

void scanUserSupWindows(const ScanPlan& given, const WindowVisitor& visit,
                        const ScanProgress& progress) {
  // A caller may change a plan's windows and threads. A window holds at
  // least one record, and no more threads start than a plan of planScan's
  // may have.
  ScanPlan plan = given;
  if (plan.usersPerWindow < 1) plan.usersPerWindow = 1;
  if (plan.threads > kMaxScanThreads) plan.threads = kMaxScanThreads;
  const Windows windows = userSupWindows(plan);
  // Asked once for the whole scan (a scan with no window opens nothing).
  const WindowLocks locks = windowCount(windows) > 0 ? detail::windowLocksOpening(DataFile::userSup)
                                                     : WindowLocks::window;
  const std::size_t perWorker = windowBufferBytes(windows);
  // The first buffer serves the scan of MCONF.DAT after this one too.
  const std::size_t conferences = windowBufferBytes(conferenceWindows());
  const std::size_t first = perWorker > conferences ? perWorker : conferences;
  std::unique_ptr<WindowMemory> memory;
  if (plan.threads > 1 && dataSet.userSupRecordSize > 0) {
    memory = windowMemory(first + perWorker * static_cast<std::size_t>(plan.threads - 1));
    if (memory) {
      std::vector<Worker> workers(static_cast<std::size_t>(plan.threads));
      workers[0].buffer = memory->data();
      for (std::size_t k = 1; k < workers.size(); ++k) {
        workers[k].buffer = memory->data() + first + perWorker * (k - 1);
      }
      scanInParallel(windows, locks, workers, visit, progress);
      keepMemory(std::move(memory), conferences);
      return;
    }
  }
  memory = windowMemory(first);
  if (!memory) detail::fatalNoMemory();
  scanOnOneThread(windows, detail::readUserSupWindow, locks, memory->data(), visit, progress);
  keepMemory(std::move(memory), conferences);
}

void scanConferenceWindows(const WindowVisitor& visit) {
  const Windows windows = conferenceWindows();
  std::unique_ptr<WindowMemory> memory = windowMemory(windowBufferBytes(windows));
  if (!memory) detail::fatalNoMemory();
  const WindowLocks locks = windowCount(windows) > 0
                                ? detail::windowLocksOpening(DataFile::conferences)
                                : WindowLocks::window;
  scanOnOneThread(windows, detail::readConferenceWindow, locks, memory->data(), visit, {});
}

}  // namespace zarn

// The scans of a whole file: every record is handed over once, in windows
// of whole records as they stand in the file, whatever windows and threads
// a caller's plan asks for.
#include "zarn/recordscan.h"

#include <sys/mman.h>

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "board.h"

namespace zarn::test {
namespace {

using RecordScan = BoardTest;

// What the callback saw: each record's bytes by its number, the slots, and
// any record handed over twice or with the wrong size.
struct Seen {
  std::mutex mutex;
  std::vector<std::string> records;
  std::set<int> slots;
  int twice = 0;
  int wrongSize = 0;
};

void note(Seen& seen, const RecordWindow& window, std::size_t recordSize) {
  const std::lock_guard<std::mutex> hold(seen.mutex);
  seen.slots.insert(window.slot);
  if (window.recordSize != recordSize) ++seen.wrongSize;
  for (std::int32_t k = 0; k < window.count; ++k) {
    std::string& record = seen.records.at(static_cast<std::size_t>(window.first + k - 1));
    if (!record.empty()) ++seen.twice;
    record.assign(reinterpret_cast<const char*>(window.record(k)), window.recordSize);
  }
}

TEST_F(RecordScan, HandsEveryUserSupRecordOverOnceWhateverThePlanAsks) {
  board_.putPatterned(7, 3, 200);
  loadDataSet();
  const auto size = static_cast<std::size_t>(dataSet.userSupRecordSize);
  const std::string file = board_.readWork("USERS.SUP");
  ASSERT_EQ(file.size(), 200 * size);
  const struct Case {
    const char* plan;
    std::int32_t usersPerWindow;
    int threads;
    std::int64_t recordSize;  // 0: the data set's
  } cases[] = {
      {"one record a window, one thread", 1, 1, 0},
      {"windows that do not divide the users, four threads", 7, 4, 0},
      {"the whole file in one window, two threads", 1000, 2, 0},
      {"no records a window", 0, 1, 0},
      {"fewer than no records a window, three threads", -5, 3, 0},
      {"a record size of its own", 16, 1, 10},
      {"a record size of its own, eight threads", 3, 8, 4 * static_cast<std::int64_t>(size)},
      {"more threads than may start", 2, 100, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plan);
    ScanPlan plan = planScan();
    plan.usersPerWindow = c.usersPerWindow;
    plan.threads = c.threads;
    if (c.recordSize != 0) plan.recordSize = c.recordSize;
    Seen seen;
    seen.records.resize(200);
    scanUserSupWindows(plan, [&](const RecordWindow& window) { note(seen, window, size); }, {});
    EXPECT_EQ(seen.twice, 0);
    EXPECT_EQ(seen.wrongSize, 0);
    for (std::size_t n = 0; n < 200; ++n) {
      ASSERT_EQ(seen.records[n], file.substr(n * size, size)) << "user " << n + 1;
    }
    const int most = c.threads < kMaxScanThreads ? c.threads : kMaxScanThreads;
    EXPECT_LT(*seen.slots.rbegin(), most);
    EXPECT_GE(*seen.slots.begin(), 0);
  }
}

TEST_F(RecordScan, HandsMconfOverInOrderOnTheCallingThread) {
  // More conferences than one window holds.
  const std::int32_t windowRecords = scanWindowRecords(ConferenceRecord::kSize);
  const int conferences = windowRecords + windowRecords / 2;
  board_.putPatterned(conferences, 2, 3);
  loadDataSet();
  openConferences();
  const std::string file = board_.readWork("MCONF.DAT");
  std::int32_t next = 1;
  int windows = 0;
  const std::thread::id caller = std::this_thread::get_id();
  scanConferenceWindows([&](const RecordWindow& window) {
    ++windows;
    EXPECT_EQ(std::this_thread::get_id(), caller);
    EXPECT_EQ(window.slot, 0);
    EXPECT_EQ(window.first, next);
    ASSERT_EQ(window.recordSize, ConferenceRecord::kSize);
    for (std::int32_t k = 0; k < window.count; ++k) {
      const std::size_t at =
          static_cast<std::size_t>(window.first + k - 1) * ConferenceRecord::kSize;
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(window.record(k)), window.recordSize),
                file.substr(at, ConferenceRecord::kSize));
    }
    next = window.first + window.count;
  });
  EXPECT_EQ(next, conferences + 1);
  EXPECT_EQ(windows, 2);
}

// The writing pass reads MCONF.DAT into the buffer the scan of USERS.SUP
// left in place, not into a fresh mapping whose pages are faulted in again.
// (A mapping made between the two takes any address the scan gave back.)
// Any worker's window counts: on a busy machine the others may take all of
// the first worker's.
TEST_F(RecordScan, MconfWindowsGoIntoTheBufferOfTheUserSupScan) {
  board_.putPatterned(40, 2, 300);
  loadDataSet();
  openConferences();
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  auto pageOf = [](const std::uint8_t* p) {
    return reinterpret_cast<std::uintptr_t>(p) & ~(kHuge - 1);
  };
  for (const int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    ScanPlan plan = planScan();
    plan.usersPerWindow = 50;
    plan.threads = threads;
    std::set<std::uintptr_t> scanned;
    std::mutex mutex;
    scanUserSupWindows(plan,
                       [&](const RecordWindow& window) {
                         const std::lock_guard<std::mutex> hold(mutex);
                         scanned.insert(pageOf(window.records));
                       },
                       {});
    void* between =
        ::mmap(nullptr, 8 * kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(between, MAP_FAILED);
    std::set<std::uintptr_t> conferences;
    scanConferenceWindows(
        [&](const RecordWindow& window) { conferences.insert(pageOf(window.records)); });
    ::munmap(between, 8 * kHuge);
    ASSERT_EQ(conferences.size(), 1u);
    EXPECT_EQ(scanned.count(*conferences.begin()), 1u);
  }
}

}  // namespace
}  // namespace zarn::test

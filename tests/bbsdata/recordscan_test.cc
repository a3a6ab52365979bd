// The scans of a whole file: every record is handed over once, in windows
// of whole records as they stand in the file, whatever windows and threads
// a caller's plan asks for; and the plan's threads, by the setting, the
// file's size, the free processors and the page cache, with the windows'
// memory in whole huge pages.
#include "zarn/recordscan.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "board.h"
#include "lock_spy.h"
#include "node_peer.h"
#include "node_probe.h"
#include "recordscan_internal.h"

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
  } cases[] = {
      {"one record a window, one thread", 1, 1},
      {"windows that do not divide the users, four threads", 7, 4},
      {"the whole file in one window, two threads", 1000, 2},
      {"no records a window", 0, 1},
      {"fewer than no records a window, three threads", -5, 3},
      {"sixteen records a window, one thread", 16, 1},
      {"three records a window, eight threads", 3, 8},
      {"more threads than may start", 2, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plan);
    ScanPlan plan = planScan();
    plan.usersPerWindow = c.usersPerWindow;
    plan.threads = c.threads;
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

// Where the nodes' locks are mandatory (ZARN_LOCKS=record here), every scan
// locks one record at a time on each of its descriptors: a lock of exactly
// one whole record, its unlock before the next lock, every record locked
// once; on one thread and on several, USERS.SUP and MCONF.DAT alike. Under
// ZARN_LOCKS=window the same scans lock whole windows.
TEST_F(RecordScan, UnderRecordLocksEachDescriptorHoldsOneRecordAtATime) {
  constexpr int kUsers = 200;
  const std::int32_t conferenceWindow = scanWindowRecords(ConferenceRecord::kSize);
  const int conferences = conferenceWindow + 7;  // two windows
  board_.putPatterned(conferences, 3, kUsers);
  loadDataSet();
  openConferences();
  detectShare();
  ASSERT_EQ(shareInstalled, 1) << "open-file-description locks are needed here";
  const auto size = static_cast<std::size_t>(dataSet.userSupRecordSize);
  const std::string file = board_.readWork("USERS.SUP");
  // The lock calls of each descriptor, in order: lock and unlock of the same
  // region by turns. Returns the regions locked, or fails the test.
  auto regionsOf = [](const std::vector<LockCall>& calls) {
    std::map<int, std::vector<LockCall>> byDescriptor;
    for (const LockCall& call : calls) byDescriptor[call.descriptor].push_back(call);
    std::vector<LockCall> regions;
    for (const auto& [descriptor, own] : byDescriptor) {
      for (std::size_t k = 0; k < own.size(); ++k) {
        const bool lock = k % 2 == 0;
        EXPECT_EQ(own[k].type == F_UNLCK, !lock) << "call " << k << " on " << descriptor;
        if (!lock) {
          EXPECT_EQ(own[k].start, own[k - 1].start);
          EXPECT_EQ(own[k].length, own[k - 1].length);
        } else {
          regions.push_back(own[k]);
        }
      }
      EXPECT_EQ(own.size() % 2, 0u) << "a lock left held on " << descriptor;
    }
    return regions;
  };
  for (const char* setting : {"record", "window"}) {
    const bool perRecord = setting[0] == 'r';
    ScopedEnvironment locks("ZARN_LOCKS", setting);
    for (const int threads : {1, 4}) {
      SCOPED_TRACE(::testing::Message()
                   << "ZARN_LOCKS=" << setting << ", " << threads << " threads");
      ScanPlan plan = planScan();
      plan.usersPerWindow = 16;
      plan.threads = threads;
      Seen seen;
      seen.records.resize(kUsers);
      LockSpy spy;
      scanUserSupWindows(plan, [&](const RecordWindow& window) { note(seen, window, size); }, {});
      for (std::size_t n = 0; n < kUsers; ++n) {
        ASSERT_EQ(seen.records[n], file.substr(n * size, size)) << "user " << n + 1;
      }
      const std::vector<LockCall> regions = regionsOf(spy.calls());
      std::set<std::int64_t> starts;
      const auto length = static_cast<std::int64_t>(size) * (perRecord ? 1 : 16);
      for (const LockCall& region : regions) {
        if (region.start + region.length < static_cast<std::int64_t>(file.size())) {
          EXPECT_EQ(region.length, length) << "at " << region.start;
        }
        EXPECT_EQ(region.start % length, 0) << "at " << region.start;
        starts.insert(region.start);
      }
      EXPECT_EQ(starts.size(), regions.size()) << "a region locked twice";
      EXPECT_EQ(regions.size(), perRecord ? std::size_t{kUsers} : std::size_t{13});
    }
    SCOPED_TRACE(::testing::Message() << "ZARN_LOCKS=" << setting << ", MCONF.DAT");
    LockSpy spy;
    int records = 0;
    scanConferenceWindows([&](const RecordWindow& window) { records += window.count; });
    EXPECT_EQ(records, conferences);
    const std::vector<LockCall> regions = regionsOf(spy.calls());
    ASSERT_EQ(regions.size(), perRecord ? static_cast<std::size_t>(conferences) : std::size_t{2});
    for (std::size_t k = 0; k < regions.size(); ++k) {
      const std::int64_t each =
          static_cast<std::int64_t>(ConferenceRecord::kSize) * (perRecord ? 1 : conferenceWindow);
      EXPECT_EQ(regions[k].start, static_cast<std::int64_t>(k) * each);
    }
  }
}

// A file that a dosemu2 node has open (its sharing directory, in a lock
// directory of the test's own, says so) is scanned record by record, and
// only that file: a dosemu2 node with another file open, a DOSBox-X node
// with both open and no node at all leave the windows, ZARN_LOCKS decides
// over what the nodes have open, and once the node closes the file the
// windows come back. The node is a real second process doing on the host
// what dosemu2 does (zarn-emulator-peer). The data set is loaded with the
// lock directory in place, for reading only as zarn loads it and for
// update as a board tool does, so that what its own opens show there is
// never taken for a node.
TEST_F(RecordScan, FileADosemu2NodeHasOpenIsScannedRecordByRecord) {
  board_.putPatterned(100, 3, 40);
  TempDir locks;
  ScopedEnvironment lockDirectory("ZARN_DOSEMU_LOCKS", locks.path().c_str());
  for (const Access access : {Access::readOnly, Access::readWrite}) {
    SCOPED_TRACE(access == Access::readOnly ? "loaded for reading" : "loaded for update");
    releaseDataSet();
    dataSet.homePath = homePath();
    setDataSetAccess(access);
    loadDataSet();
    openConferences();
    ASSERT_EQ(shareInstalled, 1) << "open-file-description locks are needed here";
    const auto supSize = static_cast<std::int64_t>(dataSet.userSupRecordSize);
    const auto confSize = static_cast<std::int64_t>(ConferenceRecord::kSize);
    // The length of the first lock of a scan of each file.
    auto firstLocks = [&]() {
      std::pair<std::int64_t, std::int64_t> lengths = {-1, -1};
      {
        LockSpy spy;
        ScanPlan plan = planScan();
        plan.threads = 1;
        scanUserSupWindows(plan, [](const RecordWindow&) {}, {});
        if (!spy.locks().empty()) lengths.first = spy.locks().front().length;
      }
      LockSpy spy;
      scanConferenceWindows([](const RecordWindow&) {});
      if (!spy.locks().empty()) lengths.second = spy.locks().front().length;
      return lengths;
    };
    const std::int64_t supWindow = supSize * 40, confWindow = confSize * 100;
    const struct Case {
      const char* emulator;  // null: no node
      std::vector<std::string> opens;
      const char* setting;  // ZARN_LOCKS; null: unset
      bool supByRecord, confByRecord;
    } cases[] = {
        {"dosemu2", {"USERS.SUP"}, nullptr, true, false},
        {"dosemu2", {"MCONF.DAT"}, nullptr, false, true},
        {"dosemu2", {"USERS.SUP", "MCONF.DAT"}, nullptr, true, true},
        {"dosemu2", {"USERS.DAT"}, nullptr, false, false},
        {"dosbox-x", {"USERS.SUP", "MCONF.DAT"}, nullptr, false, false},
        {"dosemu2", {"USERS.SUP", "MCONF.DAT"}, "window", false, false},
        {nullptr, {}, "record", true, true},
        {nullptr, {}, nullptr, false, false},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message()
                   << (c.emulator ? c.emulator : "no node") << " with " << c.opens.size()
                   << " files open, ZARN_LOCKS=" << (c.setting ? c.setting : "(unset)"));
      ScopedEnvironment setting("ZARN_LOCKS", c.setting);
      {
        std::unique_ptr<NodePeer> node;
        if (c.emulator)
          node = std::make_unique<NodePeer>(ZARN_EMULATOR_PEER_EXE, c.emulator, locks.path());
        for (const std::string& name : c.opens) {
          ASSERT_GT(node->open(board_.workFile(name), "rw", "deny-none"), 0) << name;
        }
        EXPECT_EQ(windowLocksFor(DataFile::userSup),
                  c.supByRecord ? WindowLocks::record : WindowLocks::window);
        EXPECT_EQ(windowLocksFor(DataFile::conferences),
                  c.confByRecord ? WindowLocks::record : WindowLocks::window);
        const auto [sup, conf] = firstLocks();
        EXPECT_EQ(sup, c.supByRecord ? supSize : supWindow);
        EXPECT_EQ(conf, c.confByRecord ? confSize : confWindow);
      }
      // The node has quit: its files are closed.
      if (c.setting == nullptr) {
        EXPECT_EQ(windowLocksFor(DataFile::userSup), WindowLocks::window);
        EXPECT_EQ(windowLocksFor(DataFile::conferences), WindowLocks::window);
      }
    }
  }
}

// A lock directory that this user may not look into may hide a dosemu2
// node: the scans then lock record by record (which costs them time, where
// windows could cost the nodes failed reads). Asked from a child that runs
// as a user who owns nothing, on the data set's descriptors it inherits.
TEST_F(RecordScan, LockDirectoryThatCannotBeLookedIntoCountsAsADosemu2Node) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to look as another user";
  board_.putPatterned(10, 2, 8);
  loadDataSet();
  openConferences();
  detectShare();
  TempDir locks;  // root's own, mode 0700
  ASSERT_EQ(::mkdir((locks.path() + "/dosemu2_sh").c_str(), 0700), 0);
  ScopedEnvironment lockDirectory("ZARN_DOSEMU_LOCKS", locks.path().c_str());
  ScopedEnvironment setting("ZARN_LOCKS", nullptr);
  ASSERT_EQ(windowLocksFor(DataFile::userSup), WindowLocks::window);  // root sees no node
  const unsigned nobody = unusedId();
  const int status = runInChild([&] {
    if (!dropPrivileges(nobody, nobody)) ::_exit(3);
    const bool sup = windowLocksFor(DataFile::userSup) == WindowLocks::record;
    const bool conf = windowLocksFor(DataFile::conferences) == WindowLocks::record;
    ::_exit(sup && conf ? 0 : 1);
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: the child could not drop its privileges";
}

// --- Beside a node ------------------------------------------------------------

// Beside a node under each emulator, every record of USERS.SUP read three
// ways: by zarn's scan as it chooses its locks (one thread), by the scan
// forced to windows of four, and by the per-record reference, the data
// layer's record operation (readUserSup: each record's two parts locked
// and read in turn). Under dosemu2, whose locks are mandatory, the scan's
// locks fail no more of the node's plain reads than the reference's and
// refuse the node's lock attempt on a record only while that one record is
// read, where windows fail far more of both; under DOSBox-X (no mandatory
// locks) and DOSBox (no locks) no plain read fails. No lock of zarn ever
// refuses a node's lock on a record zarn is not reading. What the node
// tries at each of zarn's reads is NodeProbe's (node_probe.h). Counts of
// calls, never times.
TEST_F(RecordScan, BesideANodeTheScanCostsNoMoreThanLockingEachRecordAsItIsRead) {
  constexpr int kUsers = 12;
  board_.putPatterned(7, 2, kUsers);
  TempDir locks;
  ScopedEnvironment lockDirectory("ZARN_DOSEMU_LOCKS", locks.path().c_str());
  ScopedEnvironment unset("ZARN_LOCKS", nullptr);
  setDataSetAccess(Access::readOnly);
  loadDataSet();
  ASSERT_EQ(shareInstalled, 1) << "open-file-description locks are needed here";
  const std::string path = board_.workFile("USERS.SUP");
  enum Reading { scan, windowsOfFour, reference };
  auto readAll = [&](Reading reading) {
    if (reading == reference) {
      for (std::int32_t n = 1; n <= kUsers; ++n) readUserSup(n);
      return;
    }
    ScopedEnvironment windows("ZARN_LOCKS", reading == windowsOfFour ? "window" : nullptr);
    ScanPlan plan = planScan();
    plan.threads = 1;
    if (reading == windowsOfFour) plan.usersPerWindow = 4;
    scanUserSupWindows(plan, [](const RecordWindow&) {}, {});
  };
  for (const char* emulator : {"dosemu2", "dosbox-x", "dosbox"}) {
    SCOPED_TRACE(emulator);
    NodePeer node(ZARN_EMULATOR_PEER_EXE, emulator, locks.path());
    const int handle = node.open(path, "rw", "deny-none");
    ASSERT_GT(handle, 0);
    NodeProbe::Tally tallies[3];
    {
      NodeProbe probe(node, handle, path, dataSet.userSupRecordSize, kUsers);
      for (const Reading reading : {scan, windowsOfFour, reference}) {
        probe.clear();
        readAll(reading);
        tallies[reading] = probe.tally();
        EXPECT_GT(tallies[reading].reads, 0);
        EXPECT_EQ(tallies[reading].refusedOutsideTheRead, 0) << "reading " << reading;
      }
    }
    const NodeProbe::Tally& byScan = tallies[scan];
    const NodeProbe::Tally& byWindows = tallies[windowsOfFour];
    const NodeProbe::Tally& byRecord = tallies[reference];
    if (std::string(emulator) == "dosemu2") {
      EXPECT_LE(byScan.failedReads, byRecord.failedReads);
      EXPECT_GT(byRecord.failedReads, 0);
      EXPECT_GT(byWindows.failedReads, byRecord.failedReads);
      EXPECT_EQ(byScan.refusedBeyondTheRecordRead, 0);
      EXPECT_GT(byScan.refusedLocks, 0);
      EXPECT_EQ(byRecord.refusedBeyondTheRecordRead, 0);
      EXPECT_GT(byWindows.refusedBeyondTheRecordRead, 0);
    } else {
      for (const NodeProbe::Tally& tally : tallies) EXPECT_EQ(tally.failedReads, 0);
    }
    if (std::string(emulator) == "dosbox") {
      for (const NodeProbe::Tally& tally : tallies) EXPECT_EQ(tally.refusedLocks, 0);
    }
  }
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

// --- The plan: how many workers -------------------------------------------

// Windows and threads of the plan by the setting ZARN_SCAN_THREADS, the
// file's size and the windows there are.
using Scan = BoardTest;

TEST_F(Scan, ThreadsFollowTheEnvironmentTheSizeAndTheWindows) {
  struct Case {
    const char* setting;  // nullptr: unset
    std::int64_t bytes;
    std::int32_t windows;
    int threads;  // 0: by size and processors
  };
  const Case cases[] = {
      {nullptr, 1000, 1, 1},
      {nullptr, 2 * kScanThreadUnitBytes, 5, 1},
      {nullptr, 100 * kScanThreadUnitBytes, 7, 1},
      {"1", 700 * kScanThreadUnitBytes, 683, 1},
      {"3", 1000, 5, 3},
      {"3", 1000, 2, 2},
      {"12", 1000, 100, kMaxScanThreads},
      {"0", 1000, 100, 1},
      {"-2", 1000, 100, 1},
      {"4x", 1000, 100, 1},
      {"", 1000, 100, 1},
      {"x", 700 * kScanThreadUnitBytes, 683, 0},
      {nullptr, 700 * kScanThreadUnitBytes, 683, 0},
  };
  const char* saved = std::getenv("ZARN_SCAN_THREADS");
  const std::string kept = saved ? saved : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.setting ? c.setting : "(unset)") << ", " << c.bytes
                                      << " bytes, " << c.windows << " windows");
    if (c.setting) {
      ::setenv("ZARN_SCAN_THREADS", c.setting, 1);
    } else {
      ::unsetenv("ZARN_SCAN_THREADS");
    }
    const int threads = scanThreadsFor(c.bytes, c.windows);
    if (c.threads > 0) {
      EXPECT_EQ(threads, c.threads);
    } else {
      EXPECT_GE(threads, 1);
      EXPECT_LE(threads, kMaxScanThreads);
    }
  }
  if (saved) {
    ::setenv("ZARN_SCAN_THREADS", kept.c_str(), 1);
  } else {
    ::unsetenv("ZARN_SCAN_THREADS");
  }
}

TEST(ScanThreads, GrowWithTheSquareRootOfTheSize) {
  constexpr std::int64_t kMiB = kScanThreadUnitBytes;
  const std::pair<std::int64_t, int> cases[] = {
      {0, 1},         {kMiB, 1},          {9 * kMiB / 4 - 1, 1}, {9 * kMiB / 4, 2},
      {4 * kMiB, 2},  {25 * kMiB / 4, 3}, {10 * kMiB, 3},        {25 * kMiB, 5},
      {56 * kMiB, 7}, {57 * kMiB, 8},     {716 * kMiB, 8},
  };
  for (const auto& [bytes, threads] : cases) EXPECT_EQ(scanThreadsBySize(bytes), threads) << bytes;
}

// The advice for huge pages reaches the end of the last 2 MiB page a buffer
// touches, so that no part of one is faulted in 4 KiB at a time; the first
// pages can be kept and the rest given back.
// The mapping of `address` in /proc/self/smaps: its end, and whether it
// carries the huge-page advice ("hg").
std::pair<std::uintptr_t, bool> mappingOf(const std::uint8_t* address) {
  std::pair<std::uintptr_t, bool> found = {0, false};
  FILE* smaps = std::fopen("/proc/self/smaps", "r");
  if (!smaps) return found;
  char line[512];
  bool inside = false;
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  while (std::fgets(line, sizeof line, smaps)) {
    unsigned long start = 0, end = 0;
    // A mapping's first line begins "start-end"; its fields' names hold
    // no '-' after hex digits.
    if (std::sscanf(line, "%lx-%lx ", &start, &end) == 2) {
      inside = at >= start && at < end;
      if (inside) found.first = end;
    } else if (inside && std::strncmp(line, "VmFlags:", 8) == 0) {
      found.second = std::strstr(line, " hg") != nullptr;
    }
  }
  std::fclose(smaps);
  return found;
}

TEST(WindowMemory, HoldsWholeHugePagesAndKeepsItsFirstOnes) {
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  if (::access("/sys/kernel/mm/transparent_hugepage/enabled", F_OK) != 0) {
    GTEST_SKIP() << "a kernel without transparent huge pages takes no advice for them";
  }
  WindowMemory memory(5 * kHuge / 2 + 1);  // two huge pages and a part of a third
  ASSERT_NE(memory.data(), nullptr);
  if (memory.size() < 3 * kHuge) GTEST_SKIP() << "no mapping: the buffers came from the heap";
  EXPECT_EQ(memory.size(), 3 * kHuge);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(memory.data()) % kHuge, 0u);
  const auto [end, advised] = mappingOf(memory.data());
  EXPECT_TRUE(advised);
  EXPECT_EQ(end, reinterpret_cast<std::uintptr_t>(memory.data()) + 3 * kHuge);
  memory.data()[memory.size() - 1] = 1;  // every byte of it is there

  memory.keepFirst(kHuge + 1);
  EXPECT_EQ(memory.size(), 2 * kHuge);
  memory.data()[memory.size() - 1] = 2;
  EXPECT_EQ(mappingOf(memory.data()).first,
            reinterpret_cast<std::uintptr_t>(memory.data()) + 2 * kHuge);
  memory.keepFirst(5 * kHuge);  // never grows
  EXPECT_EQ(memory.size(), 2 * kHuge);
}

// A small board's windows take an ordinary buffer of just their size, in no
// mapping of huge pages; from the threshold on, whole huge pages.
TEST(WindowMemory, BelowTheThresholdIsAnOrdinaryBuffer) {
  WindowMemory small(kOrdinaryBufferBytes - 1);
  ASSERT_NE(small.data(), nullptr);
  EXPECT_EQ(small.size(), kOrdinaryBufferBytes - 1);
  EXPECT_FALSE(mappingOf(small.data()).second);
  small.data()[small.size() - 1] = 1;
  small.keepFirst(1);  // the heap's stays as it is
  EXPECT_EQ(small.size(), kOrdinaryBufferBytes - 1);
  if (::access("/sys/kernel/mm/transparent_hugepage/enabled", F_OK) != 0) return;
  WindowMemory large(kOrdinaryBufferBytes);
  ASSERT_NE(large.data(), nullptr);
  EXPECT_EQ(large.size(), std::size_t{2} << 20);
  EXPECT_TRUE(mappingOf(large.data()).second);
}

// Whether the first page of the file is in the page cache (mincore of a
// mapping that touches nothing).
bool firstPageResident(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return true;
  void* page = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (page == MAP_FAILED) return true;
  unsigned char resident = 1;
  if (::mincore(page, 4096, &resident) != 0) resident = 1;
  ::munmap(page, 4096);
  return (resident & 1) != 0;
}

// Most of USERS.SUP on the disk: the disk sets the pace, and a few threads
// each reading a long run keep it streaming. A plan from half a cache or
// more stands; from less, one thread per 128 MiB, at most 4 and never more
// than the plan had, and one for less than two such runs.
TEST(ColdScan, AFileMostlyOnTheDiskIsReadByFewerThreads) {
  constexpr std::int64_t kMiB = std::int64_t{1} << 20;
  const struct {
    int threads;
    std::int64_t mib;
    double cached;
    int expected;
  } cases[] = {
      {2, 10, 0.0, 1},  {2, 10, 0.49, 1}, {2, 10, 0.5, 2},   {2, 10, 1.0, 2},
      {8, 200, 0.1, 1}, {8, 300, 0.1, 2}, {8, 600, 0.0, 4},  {8, 2000, 0.0, 4},
      {3, 600, 0.2, 3}, {1, 600, 0.0, 1}, {8, 600, 0.75, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.threads) + " threads, " + std::to_string(c.mib) + " MiB, " +
                 std::to_string(c.cached) + " cached");
    EXPECT_EQ(coldScanThreads(c.threads, c.mib * kMiB, c.cached), c.expected);
  }
}

// The share in the page cache that the cold rule goes by, from the kernel:
// none of a file just dropped from the cache, all of one just read.
TEST_F(Scan, TheCachedShareOfUsersSupIsWhatTheKernelHolds) {
  // 160 records of 65570 bytes: 10 MiB, eight samples of 1 MiB.
  board_.putPatterned(6553, 20, 160);
  loadDataSet();
  const int fd = streamDescriptor(dataSet.userSupFile);
  ASSERT_EQ(::fsync(fd), 0);
  ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
  // Dropped unless the file system is the page cache itself (tmpfs).
  if (firstPageResident(board_.workFile("USERS.SUP"))) {
    GTEST_SKIP() << "the file system keeps the file in memory";
  }
  const double cold = cachedShare(dataSet.userSupFile);
  if (cold == 1.0) GTEST_SKIP() << "this kernel (or architecture) does not tell (no cachestat)";
  EXPECT_LT(cold, 0.5);
  readFile(board_.workFile("USERS.SUP"));
  EXPECT_EQ(cachedShare(dataSet.userSupFile), 1.0);
}

}  // namespace
}  // namespace zarn::test

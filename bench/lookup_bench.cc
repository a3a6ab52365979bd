// User lookups per second on the largest user index (10922 entries, the
// most a 16-bit table holds), and message index searches per second on an
// index of 32767 records, each with the number of records it read.
//
// The message index is written once under $TMPDIR and removed at exit; it
// was just written, so the searches read from the page cache: what they
// measure is the probes' seeks, locks and reads, not the disk.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "syscalls_internal.h"
#include "zarn/bbsdata.h"
#include "zarn/lookup.h"
#include "zarn/msgindex.h"

namespace {

constexpr std::int32_t kUsers = 10922;
constexpr std::int32_t kMessages = 32767;

// Keys spread over the whole unsigned range, in ascending order.
std::uint32_t userKey(std::int32_t n) { return static_cast<std::uint32_t>(n) * 393209u; }

const zarn::UserIndexEntry* userIndex() {
  static std::unique_ptr<zarn::UserIndexEntry[]> table = [] {
    auto t = std::make_unique<zarn::UserIndexEntry[]>(kUsers);
    for (std::int32_t n = 1; n <= kUsers; ++n) {
      t[n - 1].set(userKey(n), static_cast<std::int16_t>(n));
    }
    return t;
  }();
  return table.get();
}

// Keys to look up: all present (range 1) or all absent (range 0), in an
// order the branch predictor cannot learn.
std::vector<std::uint32_t> lookupKeys(bool present) {
  std::vector<std::uint32_t> keys;
  for (std::int32_t n = 1; n <= kUsers; ++n) keys.push_back(userKey(n) + (present ? 0 : 1));
  std::shuffle(keys.begin(), keys.end(), std::mt19937(42));
  return keys;
}

void BM_SearchUserIndex(benchmark::State& state) {
  const zarn::UserIndexEntry* table = userIndex();
  const std::vector<std::uint32_t> keys = lookupKeys(state.range(0) != 0);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(zarn::searchUserIndex(table, kUsers, keys[i]));
    if (++i == keys.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(state.range(0) ? "found" : "not found");
}
BENCHMARK(BM_SearchUserIndex)->Arg(1)->Arg(0);

// ---------------------------------------------------------------------------

// Message keys 2, 4, ... so that odd keys fall between records.
std::int32_t messageKey(std::int32_t n) { return 2 * n; }

// Writes M0001.IDX of kMessages records and opens it, once.
void openIndex() {
  static bool opened = false;
  if (opened) return;
  opened = true;
  const std::string& boardRoot = zarn::bench::scratchDirectory();
  ::mkdir((boardRoot + "/MWORK").c_str(), 0777);
  std::ofstream out(boardRoot + "/MWORK/M0001.IDX", std::ios::binary);
  for (std::int32_t n = 1; n <= kMessages; ++n) {
    zarn::MessageIndexRecord record{};
    record.setKey(messageKey(n));
    out.write(reinterpret_cast<const char*>(record.bytes), sizeof record.bytes);
  }
  out.close();
  zarn::dataSet.homePath = boardRoot;
  zarn::detectShare();
  zarn::openMessageIndex(1);
}

// Counts the 16-byte reads, one per record probed.
std::uint64_t recordsRead = 0;
ssize_t countingPread(int fd, void* buffer, size_t size, off_t offset) {
  if (size == zarn::MessageIndexRecord::kSize) ++recordsRead;
  return zarn::defaultSystemCalls().pread(fd, buffer, size, offset);
}

// range(0): 1 with locks, 0 without; `search` is one of the two searches,
// `between` whether the keys fall between records (odd) or on them (even).
template <std::int32_t (*search)(std::int32_t), bool between>
void BM_MessageIndex(benchmark::State& state) {
  openIndex();
  const std::int16_t savedShare = zarn::shareInstalled;
  if (state.range(0) == 0) zarn::shareInstalled = 0;
  zarn::systemCalls().pread = countingPread;
  recordsRead = 0;
  std::vector<std::int32_t> keys;
  for (std::int32_t n = 1; n <= kMessages; ++n) keys.push_back(messageKey(n) - (between ? 1 : 0));
  std::shuffle(keys.begin(), keys.end(), std::mt19937(7));
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(search(keys[i]));
    if (++i == keys.size()) i = 0;
  }
  zarn::systemCalls().pread = zarn::defaultSystemCalls().pread;
  zarn::shareInstalled = savedShare;
  state.SetItemsProcessed(state.iterations());
  state.counters["records/search"] = benchmark::Counter(static_cast<double>(recordsRead) /
                                                        static_cast<double>(state.iterations()));
  state.SetLabel(state.range(0) ? "locked" : "no locks");
}
BENCHMARK_TEMPLATE(BM_MessageIndex, zarn::searchMessageIndex, false)->Arg(1)->Arg(0);
BENCHMARK_TEMPLATE(BM_MessageIndex, zarn::searchMessageIndexAtOrAfter, true)->Arg(1)->Arg(0);

}  // namespace

// The scan's count loop on one user's conference table at the board's size
// limit (6553 conferences, 65530 bytes). The count runs over every byte of
// USERS.SUP, so it must cost well under reading the record (dataset_bench's
// BM_PreadLoop: the same record from the page cache).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "count.h"
#include "zarn/bbsdata.h"

namespace {

constexpr std::int32_t kConferences = 6553;

// A table like a generated board's: a quarter of the entries queued, the
// other bytes random.
const std::vector<std::uint8_t>& table() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> t(static_cast<std::size_t>(kConferences) * 10);
    std::mt19937 random(11);
    for (auto& b : t) b = static_cast<std::uint8_t>(random());
    for (std::int32_t j = 0; j < kConferences; ++j)
      zarn::storeLe16(t.data() + 10 * static_cast<std::size_t>(j), random() % 4 == 0 ? 1 : 0);
    return t;
  }();
  return bytes;
}

void BM_CountQueued(benchmark::State& state) {
  const auto& t = table();
  std::vector<std::uint16_t> counts(kConferences, 0);
  for (auto _ : state) {
    zarn::countQueued(t.data(), kConferences, counts.data());
    benchmark::DoNotOptimize(counts.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(t.size()));
}
BENCHMARK(BM_CountQueued);

// The plain loop it replaced, one byte test pair per entry, for comparison.
void countBytewise(const std::uint8_t* table, std::int32_t n, std::uint16_t* counts) {
  for (std::int32_t j = 0; j < n; ++j) {
    const std::uint8_t* entry = table + 10 * static_cast<std::size_t>(j);
    counts[j] = static_cast<std::uint16_t>(counts[j] + ((entry[0] == 1) & (entry[1] == 0)));
  }
}

void BM_CountBytewise(benchmark::State& state) {
  const auto& t = table();
  std::vector<std::uint16_t> counts(kConferences, 0);
  for (auto _ : state) {
    countBytewise(t.data(), kConferences, counts.data());
    benchmark::DoNotOptimize(counts.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(t.size()));
}
BENCHMARK(BM_CountBytewise);

}  // namespace

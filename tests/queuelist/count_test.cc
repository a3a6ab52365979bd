// The scan's count of queued entries, one user's conference table at a time,
// against the plain rule: entry j counts when its first word is exactly 1.
// The count works on groups of eight or sixteen entries, so every case here
// crosses group boundaries and leaves tails of every length.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "count.h"
#include "zarn/bbsdata.h"

namespace zarn::test {
namespace {

constexpr std::uint16_t kGuard = 0xBEEF;

// The table of `n` entries, laid out as in USERS.SUP.
std::vector<std::uint8_t> table(std::int32_t n) {
  return std::vector<std::uint8_t>(static_cast<std::size_t>(n) * ConferenceEntry::kSize, 0);
}

void setWord(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint16_t value) {
  storeLe16(bytes.data() + at, value);
}

// Counts with room for guards after the last counter, which must survive.
std::vector<std::uint16_t> countOnce(const std::vector<std::uint8_t>& bytes, std::int32_t n,
                                     std::vector<std::uint16_t> counts = {}) {
  counts.resize(static_cast<std::size_t>(n), 0);
  counts.resize(static_cast<std::size_t>(n) + 8, kGuard);
  countQueued(bytes.data(), n, counts.data());
  for (std::size_t k = static_cast<std::size_t>(n); k < counts.size(); ++k)
    EXPECT_EQ(counts[k], kGuard) << "counter past the table's end, n = " << n;
  counts.resize(static_cast<std::size_t>(n));
  return counts;
}

// Every case runs once for each count loop this machine has, pinned.
class CountQueued : public ::testing::TestWithParam<CountLoop> {
 protected:
  void SetUp() override {
    if (!pinCountLoop(GetParam())) GTEST_SKIP() << "this machine lacks the loop";
  }
  void TearDown() override { pinCountLoop(CountLoop::automatic); }
};

std::string loopName(const ::testing::TestParamInfo<CountLoop>& info) {
  switch (info.param) {
    case CountLoop::automatic:
      return "automatic";
    case CountLoop::avx2:
      return "avx2";
    case CountLoop::sse41:
      return "sse41";
    case CountLoop::sse2:
      return "sse2";
    case CountLoop::scalar:
      return "scalar";
  }
  return "unknown";
}

INSTANTIATE_TEST_SUITE_P(Loops, CountQueued,
                         ::testing::Values(CountLoop::automatic, CountLoop::avx2, CountLoop::sse41,
                                           CountLoop::sse2, CountLoop::scalar),
                         loopName);

TEST_P(CountQueued, EachEntryOfAGroupCountsOnItsOwnCounter) {
  // One queued entry at a time, at every place of two sixteen-entry groups
  // (four of eight) and a tail.
  const std::int32_t n = 37;
  for (std::int32_t queued = 0; queued < n; ++queued) {
    auto bytes = table(n);
    setWord(bytes, static_cast<std::size_t>(queued) * 10, 1);
    auto counts = countOnce(bytes, n);
    for (std::int32_t j = 0; j < n; ++j)
      EXPECT_EQ(counts[static_cast<std::size_t>(j)], j == queued ? 1 : 0)
          << "queued entry " << queued << ", counter " << j;
  }
}

TEST_P(CountQueued, OnlyTheQueuedWordOfExactlyOneCounts) {
  // Every other word of an entry holds 1, at even and at odd offsets, and
  // the queued words hold the values that look like 1 but are not.
  struct Case {
    std::uint16_t queued;
    std::uint16_t expected;
  };
  const Case cases[] = {{1, 1}, {0, 0}, {2, 0}, {0x0100, 0}, {0x0101, 0}, {0xFFFF, 0}, {0x8001, 0}};
  for (const Case& c : cases) {
    for (std::size_t opaque : {std::size_t{2}, std::size_t{3}, std::size_t{4}, std::size_t{5},
                               std::size_t{6}, std::size_t{7}, std::size_t{8}}) {
      const std::int32_t n = 19;
      auto bytes = table(n);
      for (std::int32_t j = 0; j < n; ++j) {
        setWord(bytes, static_cast<std::size_t>(j) * 10, c.queued);
        setWord(bytes, static_cast<std::size_t>(j) * 10 + opaque, 1);
      }
      auto counts = countOnce(bytes, n);
      for (std::int32_t j = 0; j < n; ++j)
        ASSERT_EQ(counts[static_cast<std::size_t>(j)], c.expected)
            << "queued word " << c.queued << ", 1 at byte " << opaque << ", entry " << j;
    }
  }
}

TEST_P(CountQueued, AddsToTheCountsOfEarlierUsersForEveryTableLength) {
  // Random tables whose bytes are mostly 0 and 1, so that 1-words turn up
  // everywhere; several users in a row, against the rule entry by entry.
  std::mt19937 random(20240601);
  for (std::int32_t n = 0; n <= 41; ++n) {
    std::vector<std::uint16_t> counts(static_cast<std::size_t>(n), 0);
    std::vector<std::uint16_t> expected(static_cast<std::size_t>(n), 0);
    for (int user = 0; user < 6; ++user) {
      auto bytes = table(n);
      for (auto& b : bytes) {
        unsigned r = random() % 8;
        b = static_cast<std::uint8_t>(r < 3 ? 0 : r < 6 ? 1 : random());
      }
      for (std::int32_t j = 0; j < n; ++j) {
        if (loadLe16(bytes.data() + static_cast<std::size_t>(j) * 10) == 1)
          ++expected[static_cast<std::size_t>(j)];
      }
      counts = countOnce(bytes, n, counts);
    }
    EXPECT_EQ(counts, expected) << "n = " << n;
  }
}

TEST_P(CountQueued, CountsUpToTheLargestUserCount) {
  // 32767 users, every one queued for every conference: no counter wraps.
  const std::int32_t n = 21;
  auto bytes = table(n);
  for (std::int32_t j = 0; j < n; ++j) setWord(bytes, static_cast<std::size_t>(j) * 10, 1);
  std::vector<std::uint16_t> counts(static_cast<std::size_t>(n), 0);
  for (int user = 0; user < 32767; ++user) countQueued(bytes.data(), n, counts.data());
  EXPECT_EQ(counts, std::vector<std::uint16_t>(static_cast<std::size_t>(n), 32767));
}

}  // namespace
}  // namespace zarn::test

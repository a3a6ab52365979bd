// Message index search on real M####.IDX files, with every record read seen
// through the system-call seam.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "board.h"
#include "syscalls_internal.h"
#include "testutil.h"
#include "zarn/bbsdata.h"
#include "zarn/msgindex.h"

namespace zarn::test {
namespace {

constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();

// Every 16-byte read of the index: the record number it reads, and the
// furthest byte any read reached.
std::vector<std::int32_t> probes;
std::int64_t furthestByte = 0;

ssize_t tracingPread(int fd, void* buffer, size_t size, off_t offset) {
  if (dataSet.messageIndexFile != nullptr && fd == streamDescriptor(dataSet.messageIndexFile)) {
    if (size == MessageIndexRecord::kSize) {
      probes.push_back(static_cast<std::int32_t>(offset / 16 + 1));
    }
    if (offset + static_cast<off_t>(size) > furthestByte) furthestByte = offset + size;
  }
  return defaultSystemCalls().pread(fd, buffer, size, offset);
}

std::string indexBytes(const std::vector<std::int32_t>& keys) {
  std::string bytes;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    MessageIndexRecord record;
    for (std::size_t b = 0; b < sizeof record.bytes; ++b) {
      record.bytes[b] = static_cast<std::uint8_t>(i * 7 + b);  // opaque filler
    }
    record.setKey(keys[i]);
    bytes.append(reinterpret_cast<const char*>(record.bytes), sizeof record.bytes);
  }
  return bytes;
}

class MessageIndexSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    releaseDataSet();
    dataSet.homePath = board_.boardPath();
    detectShare();
    systemCalls().pread = tracingPread;
  }
  void TearDown() override {
    releaseDataSet();
    shareInstalled = 0;
  }

  // Writes M0001.IDX with records of `keys` (and `tail` stray bytes) and
  // opens it as the data set's message index.
  void openIndex(const std::vector<std::int32_t>& keys, const std::string& tail = "") {
    writeFile(board_.workFile("M0001.IDX"), indexBytes(keys) + tail);
    openMessageIndex(1);
    probes.clear();
    furthestByte = 0;
  }

  Board board_{BoardShape{}};
  ScopedSystemCalls restore_;
};

const std::vector<std::int32_t> kFive = {10, 20, 30, 40, 50};

TEST_F(MessageIndexSearch, ExactSearchProbesByHalving) {
  openIndex(kFive);
  struct Case {
    std::int32_t key;
    std::int32_t expected;
    std::vector<std::int32_t> probes;
  };
  const Case cases[] = {
      {30, 3, {3}},       {10, 1, {3, 1}},       {20, 2, {3, 1, 2}},  {40, 4, {3, 4}},
      {50, 5, {3, 4, 5}}, {15, -1, {3, 1, 2}},   {55, -1, {3, 4, 5}}, {5, -1, {3, 1}},
      {kMin, -1, {3, 1}}, {kMax, -1, {3, 4, 5}},
  };
  for (const Case& c : cases) {
    probes.clear();
    EXPECT_EQ(searchMessageIndex(c.key), c.expected) << "key " << c.key;
    EXPECT_EQ(probes, c.probes) << "key " << c.key;
  }
}

TEST_F(MessageIndexSearch, AtOrAfterYieldsTheFirstRecordNotBelowTheKey) {
  openIndex(kFive);
  struct Case {
    std::int32_t key;
    std::int32_t expected;
  };
  const Case cases[] = {{kMin, 1}, {5, 1},  {10, 1}, {15, 2},  {25, 3},   {30, 3},
                        {31, 4},   {45, 5}, {50, 5}, {55, -1}, {kMax, -1}};
  for (const Case& c : cases) {
    EXPECT_EQ(searchMessageIndexAtOrAfter(c.key), c.expected) << "key " << c.key;
  }
}

TEST_F(MessageIndexSearch, AtOrAfterRereadsTheLastProbedRecordThenScansForward) {
  openIndex(kFive);
  struct Case {
    std::int32_t key;
    std::int32_t expected;
    std::vector<std::int32_t> probes;
  };
  const Case cases[] = {
      {15, 2, {3, 1, 2, 2}},     // halving ends on a greater key: one more read
      {25, 3, {3, 1, 2, 2, 3}},  // ends on a smaller key: two more reads
      {30, 3, {3, 3}},           // a match is read again and yielded
      {55, -1, {3, 4, 5, 5}},    // past the last record
  };
  for (const Case& c : cases) {
    probes.clear();
    EXPECT_EQ(searchMessageIndexAtOrAfter(c.key), c.expected) << "key " << c.key;
    EXPECT_EQ(probes, c.probes) << "key " << c.key;
  }
}

TEST_F(MessageIndexSearch, LeavesTheRecordFoundInTheBuffer) {
  openIndex(kFive);
  ASSERT_EQ(searchMessageIndex(40), 4);
  EXPECT_EQ(dataSet.messageIndexRecord.key(), 40);
  EXPECT_EQ(dataSet.messageIndexRecord.bytes[0], 3 * 7);  // record 4's own filler
  ASSERT_EQ(searchMessageIndexAtOrAfter(11), 2);
  EXPECT_EQ(dataSet.messageIndexRecord.key(), 20);
}

TEST_F(MessageIndexSearch, OneRecord) {
  openIndex({7});
  EXPECT_EQ(searchMessageIndex(7), 1);
  EXPECT_EQ(searchMessageIndex(8), -1);
  EXPECT_EQ(searchMessageIndexAtOrAfter(6), 1);
  EXPECT_EQ(searchMessageIndexAtOrAfter(7), 1);
  EXPECT_EQ(searchMessageIndexAtOrAfter(8), -1);
}

TEST_F(MessageIndexSearch, AmongEqualKeysTheFirstOneProbedWins) {
  openIndex({1, 2, 2, 2, 2, 2, 3});
  EXPECT_EQ(searchMessageIndex(2), 4);
  EXPECT_EQ(searchMessageIndexAtOrAfter(2), 4);
}

TEST_F(MessageIndexSearch, ComparesKeysWithSign) {
  // In signed order; an unsigned comparison would take -1 for the largest.
  openIndex({kMin, -1, 0, 3, kMax});
  EXPECT_EQ(searchMessageIndex(-1), 2);
  EXPECT_EQ(searchMessageIndex(kMin), 1);
  EXPECT_EQ(searchMessageIndex(kMax), 5);
  EXPECT_EQ(searchMessageIndexAtOrAfter(-5), 2);
  EXPECT_EQ(searchMessageIndexAtOrAfter(1), 4);

  openIndex({-1, 0, 3});
  EXPECT_EQ(searchMessageIndexAtOrAfter(-5), 1);
  EXPECT_EQ(searchMessageIndex(0), 2);
}

TEST_F(MessageIndexSearch, APartialRecordAtTheEndIsNotSearched) {
  // 40 bytes: two records and 8 stray bytes, never read.
  openIndex({10, 20}, std::string(8, '\x7f'));
  EXPECT_EQ(searchMessageIndex(20), 2);
  EXPECT_EQ(searchMessageIndexAtOrAfter(15), 2);
  EXPECT_EQ(searchMessageIndexAtOrAfter(25), -1);
  EXPECT_LE(furthestByte, 32);
}

TEST_F(MessageIndexSearch, AnEmptyIndexReadsNoRecord) {
  for (const std::string& content : {std::string(), std::string(15, '\x01')}) {
    openIndex({}, content);
    EXPECT_EQ(searchMessageIndex(0), -1);
    EXPECT_EQ(searchMessageIndexAtOrAfter(kMin), -1);
    EXPECT_TRUE(probes.empty());
  }
}

TEST_F(MessageIndexSearch, AMissingIndexIsCreatedEmptyAndFindsNothing) {
  openMessageIndex(2);
  EXPECT_TRUE(fileExists(board_.workFile("M0002.IDX")));
  EXPECT_EQ(searchMessageIndex(1), -1);
  EXPECT_EQ(searchMessageIndexAtOrAfter(1), -1);
}

// Indexes beyond 16-bit record numbers are searched whole, never outside
// the file. The sweep searches every record twice, so its reads are served
// from a copy of the file in memory (the file itself is still what the
// counts come from) and locks are left out; the locked path is the one
// above.
std::string indexInMemory;

ssize_t memoryPread(int fd, void* buffer, size_t size, off_t offset) {
  if (dataSet.messageIndexFile == nullptr || fd != streamDescriptor(dataSet.messageIndexFile)) {
    return defaultSystemCalls().pread(fd, buffer, size, offset);
  }
  if (size == MessageIndexRecord::kSize)
    probes.push_back(static_cast<std::int32_t>(offset / 16 + 1));
  if (offset + static_cast<off_t>(size) > furthestByte) furthestByte = offset + size;
  if (offset < 0 || static_cast<std::size_t>(offset) >= indexInMemory.size()) return 0;
  size_t moved = std::min(size, indexInMemory.size() - static_cast<std::size_t>(offset));
  std::memcpy(buffer, indexInMemory.data() + offset, moved);
  return static_cast<ssize_t>(moved);
}

class LargeMessageIndex : public MessageIndexSearch,
                          public ::testing::WithParamInterface<std::int32_t> {};

TEST_P(LargeMessageIndex, FindsEveryRecordAlsoTheLast) {
  const std::int32_t count = GetParam();
  std::vector<std::int32_t> keys;
  for (std::int32_t i = 1; i <= count; ++i) keys.push_back(2 * i);
  openIndex(keys);
  indexInMemory = indexBytes(keys);
  systemCalls().pread = memoryPread;
  shareInstalled = 0;
  std::size_t halvingMost = 0;  // probes of one halving: floor(log2 count) + 1
  while ((std::int64_t{1} << halvingMost) <= count) ++halvingMost;
  for (std::int32_t i = 1; i <= count; ++i) {
    probes.clear();
    ASSERT_EQ(searchMessageIndex(2 * i), i);
    ASSERT_LE(probes.size(), halvingMost);
    probes.clear();
    ASSERT_EQ(searchMessageIndexAtOrAfter(2 * i - 1), i);
    ASSERT_LE(probes.size(), halvingMost + 2);
  }
  EXPECT_EQ(searchMessageIndex(2 * count + 1), -1);
  EXPECT_EQ(searchMessageIndexAtOrAfter(2 * count + 1), -1);
  EXPECT_EQ(searchMessageIndexAtOrAfter(kMin), 1);
  EXPECT_LE(furthestByte, static_cast<std::int64_t>(indexInMemory.size()));
}

INSTANTIATE_TEST_SUITE_P(Sizes, LargeMessageIndex, ::testing::Values(32767, 40000, 65537));

}  // namespace
}  // namespace zarn::test

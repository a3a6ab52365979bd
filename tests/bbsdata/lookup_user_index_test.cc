// User lookup in hand-made in-memory index tables.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "zarn/bbsdata.h"
#include "zarn/lookup.h"

namespace zarn::test {
namespace {

using Entries = std::vector<std::pair<std::uint32_t, std::int16_t>>;

std::unique_ptr<UserIndexEntry[]> makeTable(const Entries& entries) {
  auto table = std::make_unique<UserIndexEntry[]>(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    table[i].set(entries[i].first, entries[i].second);
  }
  return table;
}

// Keys 10..50 with record numbers that tell the entries apart.
const Entries kFive = {{10, 101}, {20, 102}, {30, 103}, {40, 104}, {50, 105}};

TEST(SearchUserIndex, FindsEveryKeyOfATableAndNothingBetweenOrOutside) {
  auto table = makeTable(kFive);
  struct Case {
    std::uint32_t key;
    std::int16_t expected;
  };
  const Case cases[] = {{10, 101}, {20, 102}, {30, 103}, {40, 104}, {50, 105},        {0, -1},
                        {9, -1},   {15, -1},  {45, -1},  {51, -1},  {0xFFFFFFFFu, -1}};
  for (const Case& c : cases) {
    EXPECT_EQ(searchUserIndex(table.get(), 5, c.key), c.expected) << "key " << c.key;
  }
}

TEST(SearchUserIndex, EveryEntryOfTablesOfEverySizeUpToAFewHundredIsFound) {
  for (std::int32_t size = 1; size <= 300; ++size) {
    Entries entries;
    for (std::int32_t i = 1; i <= size; ++i) {
      entries.emplace_back(static_cast<std::uint32_t>(i) * 3, static_cast<std::int16_t>(i));
    }
    auto table = makeTable(entries);
    for (std::int32_t i = 1; i <= size; ++i) {
      ASSERT_EQ(searchUserIndex(table.get(), size, static_cast<std::uint32_t>(i) * 3), i)
          << "size " << size;
      ASSERT_EQ(searchUserIndex(table.get(), size, static_cast<std::uint32_t>(i) * 3 + 1), -1);
    }
  }
}

TEST(SearchUserIndex, ReachesTheLastEntryOfTheLargestTable) {
  // 10922 entries is the most a 16-bit table size holds (65535 / 6).
  constexpr std::int32_t kSize = 10922;
  Entries entries;
  for (std::int32_t i = 1; i <= kSize; ++i) {
    entries.emplace_back(static_cast<std::uint32_t>(i), static_cast<std::int16_t>(i));
  }
  auto table = makeTable(entries);
  EXPECT_EQ(searchUserIndex(table.get(), kSize, 1), 1);
  EXPECT_EQ(searchUserIndex(table.get(), kSize, kSize), kSize);
  EXPECT_EQ(searchUserIndex(table.get(), kSize, kSize + 1), -1);
}

TEST(SearchUserIndex, ComparesKeysWithoutSign) {
  // Ordered as unsigned numbers: keys with the top bit set come last. A
  // signed comparison would send the search the wrong way for them.
  auto table =
      makeTable({{1, 1}, {0x7FFFFFFFu, 2}, {0x80000000u, 3}, {0xC0000000u, 4}, {0xFFFFFFFFu, 5}});
  EXPECT_EQ(searchUserIndex(table.get(), 5, 0x80000000u), 3);
  EXPECT_EQ(searchUserIndex(table.get(), 5, 0xC0000000u), 4);
  EXPECT_EQ(searchUserIndex(table.get(), 5, 0xFFFFFFFFu), 5);
  EXPECT_EQ(searchUserIndex(table.get(), 5, 1), 1);
  EXPECT_EQ(searchUserIndex(table.get(), 5, 0x90000000u), -1);
}

TEST(SearchUserIndex, AmongEqualKeysTheFirstOneProbedWins) {
  // Halving over 7 entries probes 4 first; a search that ran on to find the
  // first entry with the key would yield 2 instead.
  auto table = makeTable({{1, 1}, {2, 2}, {2, 3}, {2, 4}, {2, 5}, {2, 6}, {3, 7}});
  EXPECT_EQ(searchUserIndex(table.get(), 7, 2), 4);
  // With five entries and the key at 1, 2 and 3 of them, 3 is probed first;
  // with the key only in entries 1 and 2, the probes run 3, 1: entry 1 wins.
  auto left = makeTable({{5, 1}, {5, 2}, {6, 3}, {7, 4}, {8, 5}});
  EXPECT_EQ(searchUserIndex(left.get(), 5, 5), 1);
}

TEST(SearchUserIndex, ReturnsTheRecordNumberAsStored) {
  // No comparison with userCount: an out-of-range or negative number stored
  // in the index comes back as it is.
  auto table = makeTable({{10, 9999}, {20, 0}, {30, -7}});
  EXPECT_EQ(searchUserIndex(table.get(), 3, 10), 9999);
  EXPECT_EQ(searchUserIndex(table.get(), 3, 20), 0);
  EXPECT_EQ(searchUserIndex(table.get(), 3, 30), -7);
}

TEST(SearchUserIndex, AnEmptyTableIsNeverTouched) {
  // A null table would crash if it were read.
  EXPECT_EQ(searchUserIndex(nullptr, 0, 10), -1);
  dataSet.userCount = 0;
  EXPECT_EQ(searchUserIndex(nullptr, 10), -1);
}

// findUser over dataSet's tables, set up by hand.
class FindUser : public ::testing::Test {
 protected:
  void SetUp() override {
    dataSet.userCount = 3;
    dataSet.userIndex = makeTable({{10, 1}, {20, 2}, {30, 3}});
    dataSet.aliasIndex = makeTable({{15, 2}, {20, 3}, {0xF0000000u, 1}});
    dataSet.sysDat1Record.setAliasesEnabled(1);
  }
  void TearDown() override {
    dataSet.userCount = 0;
    dataSet.userIndex.reset();
    dataSet.aliasIndex.reset();
    dataSet.sysDat1Record.setAliasesEnabled(0);
  }
};

TEST_F(FindUser, LooksInTheAliasIndexOnlyForKeysTheUserIndexLacks) {
  EXPECT_EQ(findUser(10), 1);
  EXPECT_EQ(findUser(20), 2);  // in both tables: the user index wins
  EXPECT_EQ(findUser(15), 2);
  EXPECT_EQ(findUser(0xF0000000u), 1);
  EXPECT_EQ(findUser(25), -1);
}

TEST_F(FindUser, IgnoresTheAliasIndexWhileAliasesAreDisabled) {
  dataSet.sysDat1Record.setAliasesEnabled(0);
  EXPECT_EQ(findUser(15), -1);
  EXPECT_EQ(findUser(30), 3);
}

TEST_F(FindUser, NeverSearchesAnAliasIndexThatWasNotLoaded) {
  // The flag was 0 while loading and has been set since.
  dataSet.aliasIndex.reset();
  EXPECT_EQ(findUser(15), -1);
  EXPECT_EQ(findUser(10), 1);
}

TEST_F(FindUser, AnAliasIndexThatWasNotLoadedIsSearchedAsEmpty) {
  // As a board tool passes it when SYSDAT1.DAT asked for no aliases: the
  // users are there, the table is not.
  dataSet.aliasIndex.reset();
  EXPECT_EQ(searchUserIndex(dataSet.aliasIndex.get(), 15), -1);
  EXPECT_EQ(searchUserIndex(dataSet.aliasIndex.get(), 3, 15), -1);
  EXPECT_EQ(searchUserIndex(dataSet.userIndex.get(), 20), 2);
}

TEST_F(FindUser, WithNoUsersFindsNobodyAndTouchesNoTable) {
  dataSet.userCount = 0;
  dataSet.userIndex.reset();
  dataSet.aliasIndex.reset();
  EXPECT_EQ(findUser(10), -1);
  EXPECT_EQ(findUser(15), -1);
}

}  // namespace
}  // namespace zarn::test

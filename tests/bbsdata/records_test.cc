// The data set's tables by its own numbers: a conference's entry of the
// USERS.SUP record read last, an entry of the user index, and a
// conference's entry of a record in a scan's window, each by the number
// the rest of the interface uses (from 1), and nothing outside the range.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "board.h"
#include "zarn/bbsdata.h"

namespace zarn::test {
namespace {

using DataSetTables = BoardTest;

TEST_F(DataSetTables, AreReachedByTheDataSetsOwnNumbersAndNothingOutsideThem) {
  board_.putPatterned(4, 2, 3);
  loadDataSet();
  readUserSup(2);
  const std::string sup = board_.readWork("USERS.SUP");
  const std::size_t size = static_cast<std::size_t>(dataSet.userSupRecordSize);
  const auto* record = reinterpret_cast<const std::uint8_t*>(sup.data()) + size;
  for (std::int32_t c = 1; c <= dataSet.conferenceCount; ++c) {
    SCOPED_TRACE(c);
    EXPECT_EQ(&dataSet.conferenceEntry(c),
              &dataSet.conferenceTable[static_cast<std::size_t>(c - 1)]);
    const ConferenceEntry fromWindow = UserSupRecord::entryIn(record, c);
    EXPECT_EQ(std::memcmp(fromWindow.bytes, record + (c - 1) * 10, 10), 0);
    EXPECT_EQ(std::memcmp(fromWindow.bytes, dataSet.conferenceEntry(c).bytes, 10), 0);
  }
  for (std::int32_t n = 1; n <= dataSet.userCount; ++n) {
    EXPECT_EQ(&dataSet.userIndexEntry(n), &dataSet.userIndex[static_cast<std::size_t>(n - 1)]);
  }
  for (std::int32_t outside : {0, -1, 5, 32768}) {
    EXPECT_THROW(dataSet.conferenceEntry(outside), std::out_of_range) << outside;
  }
  for (std::int32_t outside : {0, -1, 4, 32768}) {
    EXPECT_THROW(dataSet.userIndexEntry(outside), std::out_of_range) << outside;
  }
  // No table at all (no conferences, no users): every number is outside.
  releaseDataSet();
  EXPECT_THROW(dataSet.conferenceEntry(1), std::out_of_range);
  EXPECT_THROW(dataSet.userIndexEntry(1), std::out_of_range);
}

}  // namespace
}  // namespace zarn::test

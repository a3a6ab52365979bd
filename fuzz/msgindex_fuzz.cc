// The message index searches on an index file made from the input.
//
// Input: a byte of flags, four 32-bit keys to search for, then the bytes of
// M0001.IDX. With flag bit 0 the file's records are sorted by key first, so
// that the searches' results can be checked exactly; without it the records
// stand as they come and only the bounds are checked: a search never yields
// a record outside the file, and a record it yields has the right key.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "zarn/bbsdata.h"
#include "zarn/msgindex.h"

namespace {

using zarn::fuzz::ByteSource;

std::int32_t keyAt(const std::string& file, std::int32_t record) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(file.data()) + (record - 1) * 16;
  return static_cast<std::int32_t>(zarn::loadLe32(bytes + 8));
}

using zarn::fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteSource input(data, size);
  const std::uint8_t flags = input.takeByte();
  std::int32_t keys[4];
  for (std::int32_t& key : keys) key = static_cast<std::int32_t>(input.takeLe32());
  std::string file = input.takeRest();
  const auto count = static_cast<std::int32_t>(file.size() / 16);
  const bool sorted = (flags & 1) != 0;
  if (sorted) {
    std::vector<std::string> records;
    for (std::int32_t r = 0; r < count; ++r) records.push_back(file.substr(r * 16, 16));
    std::stable_sort(
        records.begin(), records.end(),
        [](const std::string& a, const std::string& b) { return keyAt(a, 1) < keyAt(b, 1); });
    std::string tail = file.substr(static_cast<std::size_t>(count) * 16);
    file.clear();
    for (const std::string& record : records) file += record;
    file += tail;
  }

  zarn::fuzz::writeBytes(zarn::fuzz::boardHomeWithWork() + "/MWORK/M0001.IDX", file);
  zarn::dataSet.homePath = zarn::fuzz::kBoardHome;
  try {
    zarn::openMessageIndex(1);
    for (std::int32_t key : keys) {
      const std::int32_t exact = zarn::searchMessageIndex(key);
      check(exact == -1 || (exact >= 1 && exact <= count));
      if (exact != -1) {
        check(keyAt(file, exact) == key && zarn::dataSet.messageIndexRecord.key() == key);
      }
      const std::int32_t atOrAfter = zarn::searchMessageIndexAtOrAfter(key);
      check(atOrAfter == -1 || (atOrAfter >= 1 && atOrAfter <= count));
      if (atOrAfter != -1) {
        check(keyAt(file, atOrAfter) >= key &&
              zarn::dataSet.messageIndexRecord.key() == keyAt(file, atOrAfter));
      }
      if (!sorted) continue;
      bool present = false, laterPresent = false;
      for (std::int32_t r = 1; r <= count; ++r) {
        present = present || keyAt(file, r) == key;
        laterPresent = laterPresent || keyAt(file, r) >= key;
      }
      check((exact != -1) == present);
      check((atOrAfter != -1) == laterPresent);
      // The first record at or after the key, or one of a run of records
      // equal to it (the halving stops at the first equal one it probes).
      if (atOrAfter > 1) check(keyAt(file, atOrAfter - 1) <= key);
      if (atOrAfter > 1 && keyAt(file, atOrAfter - 1) == key) check(keyAt(file, atOrAfter) == key);
    }
  } catch (const zarn::fuzz::FatalStop&) {
    // A search reads only records counted at its start, all of which are in
    // the file: nothing here may end as a fatal error.
    std::abort();
  }
  zarn::releaseDataSet();
  return 0;
}

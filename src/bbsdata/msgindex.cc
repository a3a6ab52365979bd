// Message index search: halving over the records of the open M####.IDX file,
// each probe a locked 16-byte read through readMessageIndex.
#include "zarn/msgindex.h"

#include <cstdio>
#include <limits>

#include "zarn/bbsdata.h"

namespace zarn {
namespace {

// Record numbers are 32-bit. A count is the file's length over 16, which
// for a file beyond 32 GiB exceeds them; such a file is searched over its
// first 2^31 - 1 records, all of which lie inside it.
std::int32_t clampCount(std::int64_t length) {
  if (length <= 0) return 0;
  std::int64_t records = length / static_cast<std::int64_t>(MessageIndexRecord::kSize);
  constexpr std::int64_t kMost = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(records > kMost ? kMost : records);
}

// The record count as the exact search takes it: move the stream to the end
// (the streams hold no buffer of their own, so nothing is left to write out)
// and divide the position reached by 16. A position that cannot be had
// counts 0.
std::int32_t countByEndPosition() {
  Stream* stream = dataSet.messageIndexFile;
  if (stream == nullptr || streamSeek(stream, 0, SEEK_END) != 0) return 0;
  return clampCount(streamTell(stream));
}

struct Halving {
  bool matched = false;
  std::int32_t lastProbed = 0;  // 0 when no record was probed
};

// Halving over records 1..count. lo and hi are 64-bit, so their sum never
// overflows, whatever the count.
Halving halve(std::int32_t key, std::int32_t count) {
  Halving result;
  std::int64_t lo = 1, hi = count;
  while (hi >= lo) {
    auto mid = static_cast<std::int32_t>((lo + hi) / 2);
    readMessageIndex(mid);
    result.lastProbed = mid;
    std::int32_t probed = dataSet.messageIndexRecord.key();
    if (key >= probed) {
      lo = static_cast<std::int64_t>(mid) + 1;
    } else {
      hi = static_cast<std::int64_t>(mid) - 1;
    }
    if (key == probed) {
      result.matched = true;
      break;
    }
  }
  return result;
}

}  // namespace

std::int32_t searchMessageIndex(std::int32_t key) {
  Halving found = halve(key, countByEndPosition());
  return found.matched ? found.lastProbed : -1;
}

std::int32_t searchMessageIndexAtOrAfter(std::int32_t key) {
  std::int32_t count = dataSet.messageIndexFile != nullptr ? countMessageIndex() : 0;
  if (count <= 0) return -1;
  // Without a match the halving stops next to the place of the key; the scan
  // goes on from the record it probed last (reading that one again) to the
  // first record whose key is at or after the key.
  std::int64_t s = halve(key, count).lastProbed;
  for (; s <= count; ++s) {
    readMessageIndex(static_cast<std::int32_t>(s));
    if (dataSet.messageIndexRecord.key() >= key) return static_cast<std::int32_t>(s);
  }
  return -1;
}

}  // namespace zarn

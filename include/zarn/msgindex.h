// Search of a conference's message index (MWORK\M####.IDX), on the file
// itself, one 16-byte record at a time.
//
// Both searches work on the index that openMessageIndex(conference) has put
// into dataSet.messageIndexFile, whose records stand in ascending order of
// their signed key. Every probe is readMessageIndex(m), so each record read
// is one locked transfer, and dataSet.messageIndexRecord holds the last
// record read: after a search that finds a record, that record. Record
// numbers are 32-bit, so an index of any size is searched whole, and no
// search reads outside the records counted at its start.
#pragma once

#include <cstdint>

namespace zarn {

// The number of a record whose key equals `key` (the first one the halving
// probes), or -1. The record count is taken by moving the stream to the end
// of the file and dividing the position by 16.
std::int32_t searchMessageIndex(std::int32_t key);

// The number of the first record whose key is at or after `key` (for an
// index in order), or -1 when there is none. The record count is
// countMessageIndex(); an empty index reads no record.
std::int32_t searchMessageIndexAtOrAfter(std::int32_t key);

}  // namespace zarn

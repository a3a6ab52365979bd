// User lookup by key and the two per-user counter updates.
//
// The lookups search the in-memory userIndex and aliasIndex of the loaded
// data set and touch no file. The updates read a user's record, change one
// counter and write the record back under one byte-range lock held from the
// read through the write, so that against other processes that lock by the
// same rule no update is ever lost.
//
// All of it expects loadDataSet() to have completed.
#pragma once

#include <cstdint>

#include "zarn/bbsdata.h"

namespace zarn {

// Record numbers, conference numbers and counts are std::int32_t here as
// everywhere in the data set's interface (readUsers, readConference,
// openMessageIndex, countUsers...), so that a tool passes one to another
// without a cast; -1 means "no such user".

// Searches `count` entries of `table`, in ascending order of their unsigned
// key, by halving. Returns the recordNumber of an entry whose key equals
// `key` (the first such entry that the halving probes) exactly as stored, or
// -1. A null `table` (an index that was not loaded) gives -1 whatever
// `count` says; with `count` 0 (or less) the table is not touched.
std::int32_t searchUserIndex(const UserIndexEntry* table, std::int32_t count, std::uint32_t key);

// The same over dataSet.userCount entries: `table` is dataSet.userIndex or
// dataSet.aliasIndex (null when the alias table was not loaded: -1).
std::int32_t searchUserIndex(const UserIndexEntry* table, std::uint32_t key);

// The user's record number in USERS.DAT and USERS.SUP, for a key of the
// board's index: from userIndex; when the key is not there, from
// aliasIndex, but only while sysDat1Record's aliasesEnabled is set and
// aliasIndex was loaded. -1 when neither has the key. (What a key is, the
// board's own programs decide when they write USERS.IDX; the data set only
// looks it up. dataSet.userIndex lists every key with its record number.)
std::int32_t findUser(std::uint32_t key);

// The conference counters' rule, the same for both updates below: the
// stored counter, a signed 16-bit value, plus the change, as an exact sum,
// kept within 0..32767. So a counter never wraps, never goes below 0, and
// one that holds a negative value (written so by another program) comes
// back into the range: incrementCounters makes -5 into 0 (-5 + 1 is below
// 0), as adjustConferenceCounter(key, c, 1) does; 32767 stays 32767.

// Adds 1 (modulo 2^32) to the userCounter of firstKey's USERS.DAT record,
// when that user is found, and then 1 by the counters' rule to the counter
// of entry `conference` of secondKey's USERS.SUP record. Returns -1 when
// secondKey is not found (the first update, if made, stays) and when
// `conference` is outside 1..conferenceCount (then nothing at all is read
// or written); 0 otherwise.
//
// Afterwards dataSet.userRecord holds the first user's updated record and
// conferenceTable / fileAreaTable the second user's updated USERS.SUP record.
std::int32_t incrementCounters(std::uint32_t firstKey, std::uint32_t secondKey,
                               std::int32_t conference);

// Adds `delta` to the counter of entry `conference` of the user's USERS.SUP
// record by the counters' rule. Returns -1, reading and writing nothing,
// when the key is not found or `conference` is outside 1..conferenceCount;
// 0 otherwise. Afterwards conferenceTable and fileAreaTable hold the user's
// updated USERS.SUP record.
std::int32_t adjustConferenceCounter(std::uint32_t key, std::int32_t conference,
                                     std::int32_t delta);

}  // namespace zarn

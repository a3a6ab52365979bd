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

// Searches `count` entries of `table`, in ascending order of their unsigned
// key, by halving. Returns the recordNumber of an entry whose key equals
// `key` (the first such entry that the halving probes) exactly as stored, or
// -1. A null `table` (an index that was not loaded) gives -1 whatever
// `count` says; with `count` 0 (or less) the table is not touched.
std::int16_t searchUserIndex(const UserIndexEntry* table, std::int32_t count, std::uint32_t key);

// The same over dataSet.userCount entries: `table` is dataSet.userIndex or
// dataSet.aliasIndex (null when the alias table was not loaded: -1).
std::int16_t searchUserIndex(const UserIndexEntry* table, std::uint32_t key);

// The user's record number: from userIndex; when the key is not there, from
// aliasIndex, but only while sysDat1Record's aliasesEnabled is set and
// aliasIndex was loaded. -1 when neither has the key.
std::int16_t findUser(std::uint32_t key);

// Adds 1 (modulo 2^32) to the userCounter of firstKey's USERS.DAT record,
// when that user is found, and then 1 to the counter of entry `conference`
// of secondKey's USERS.SUP record; the conference counter stops at 32767.
// Returns -1 when secondKey is not found (the first update, if made, stays)
// and when `conference` is outside 1..conferenceCount (then nothing at all
// is read or written); 0 otherwise.
//
// Afterwards dataSet.userRecord holds the first user's updated record and
// conferenceTable / fileAreaTable the second user's updated USERS.SUP record.
std::int16_t incrementCounters(std::uint32_t firstKey, std::uint32_t secondKey,
                               std::int16_t conference);

// Adds `delta` to the counter of entry `conference` of the user's USERS.SUP
// record; the exact sum is kept within 0..32767. Returns -1, reading and
// writing nothing, when the key is not found or `conference` is outside
// 1..conferenceCount; 0 otherwise. Afterwards conferenceTable and
// fileAreaTable hold the user's updated USERS.SUP record.
std::int16_t adjustConferenceCounter(std::uint32_t key, std::int16_t conference,
                                     std::int16_t delta);

}  // namespace zarn

// User lookup in the in-memory indexes, and the counter updates of USERS.DAT
// and USERS.SUP as locked read-change-write transfers of one record.
#include "zarn/lookup.h"

#include <cerrno>
#include <cstdio>

#include "dataset_internal.h"
#include "syscalls_internal.h"

namespace zarn {
namespace {

constexpr std::int32_t kNotFound = -1;
constexpr std::int64_t kCounterMost = 32767;

// One run of items of a record: the buffer it lives in and its shape.
struct RecordPart {
  void* buffer;
  std::size_t size;
  std::size_t count;
};

// What an update works on: the family of the data file that holds the
// record, the record's number and region, and the parts that make it up, in
// file order.
struct UpdateTarget {
  const detail::Family* family;
  std::int32_t record;
  std::int64_t offset;
  std::uint64_t length;
  RecordPart parts[2];
  int partCount;
};

bool readParts(Stream* stream, const UpdateTarget& target) {
  for (int i = 0; i < target.partCount; ++i) {
    const RecordPart& part = target.parts[i];
    if (streamRead(part.buffer, part.size, part.count, stream) != part.count) return false;
  }
  return true;
}

bool writeParts(Stream* stream, const UpdateTarget& target) {
  for (int i = 0; i < target.partCount; ++i) {
    const RecordPart& part = target.parts[i];
    if (streamWrite(part.buffer, part.size, part.count, stream) != part.count) return false;
  }
  return true;
}

// Reads the record, applies `change` to it in its buffers and writes it
// back, with the record's whole region locked from before the read until
// after the write.
//
// The lock is taken on the stream itself and the transfers are plain
// positioned reads and writes, not lockedRead / lockedWrite: the locks are
// open-file-description locks, and a lock or unlock of a region on the same
// description merges with a lock already held there instead of nesting, so
// the unlock at the end of a lockedRead would drop the region in the middle
// of the update.
//
// An attempt that fails before the change (seek, lock not had within the
// retry rule, short read) leaves the region unlocked; the next one pauses,
// closes and reopens the file and starts again from a fresh read, so a
// change is only ever applied to what the file holds under the lock. A
// failed write is tried again under the same lock instead (see below). After
// kRecordAttempts the process ends through fatalHandler; a record that does
// not exist (a record number out of range) ends there too instead of being
// retried for ever.
template <typename Change>
void updateRecord(const UpdateTarget& target, Change change) {
  bool writeFailed = false;
  bool never = false;
  char name[detail::kFileNameRoom];
  const char* fileName = detail::familyFileName(*target.family, name);
  detail::refuseWriteWhenReadOnly(*target.family);
  detail::RecordWait wait(fileName, target.record, 1, static_cast<std::int64_t>(target.length));
  const bool done = detail::runAttempts(wait, [&](int attempt) {
    // A stream that is not open fails the first attempt; the next reopens.
    Stream* stream = detail::familyStream(*target.family, attempt, detail::FirstOpen::asIs);
    writeFailed = false;
    // A record below 1, or in a file that is missing and was not created
    // (the reopen found none), is never had.
    if (target.record < 1 || (stream == nullptr && attempt > 1)) {
      never = true;
      return detail::Attempt::stop;
    }
    if (stream == nullptr || streamSeek(stream, target.offset, SEEK_SET) != 0) {
      return detail::Attempt::again;
    }
    const RegionLock lock(stream, target.offset, target.length);
    if (!lock.ok()) {
      // A file system that refuses the lock refuses it on every attempt.
      if (errno == kLocksRefused) {
        detail::fatalLocksRefused(false, target.family->file, fileName, streamPath(stream));
      }
      wait.attemptFailed(errno, false);
      return detail::Attempt::again;
    }
    if (!readParts(stream, target)) {
      // A record beyond the end of the file (an index entry that names a
      // user the file does not hold) stays beyond it.
      if (!streamEof(stream)) return detail::Attempt::again;
      never = true;
      return detail::Attempt::stop;
    }
    change();
    // Once made, the change is written, never made again: an attempt that
    // read the record anew after a failed write could find a part (or the
    // first bytes) of it already written and count it twice. The write is
    // tried again on this stream, under the lock still held, so no other
    // update comes in between.
    for (int write = 1; write <= kRecordAttempts; ++write) {
      if (write > 1) pauseMilliseconds(kRetryPauseMilliseconds);
      if (streamSeek(stream, target.offset, SEEK_SET) == 0 && writeParts(stream, target)) {
        return detail::Attempt::done;
      }
    }
    writeFailed = true;
    return detail::Attempt::stop;
  });
  if (done) return;
  if (never) {
    detail::fatalPastEnd(false, target.family->file, fileName, detail::familyPath(*target.family),
                         detail::familyStreamSlot(*target.family), target.record, 1,
                         static_cast<std::int64_t>(target.length));
  }
  detail::fatalDiskError(writeFailed, target.family->file, fileName,
                         detail::familyPath(*target.family), wait.context().lastError);
}

// Applies `change` to user n's USERS.DAT record in dataSet.userRecord.
template <typename Change>
void updateUsers(std::int32_t n, Change change) {
  UpdateTarget target{};
  const detail::Family& users = detail::kUsers;
  target.family = &users;
  target.record = n;
  target.offset = (static_cast<std::int64_t>(n) - 1) * static_cast<std::int64_t>(users.recordSize);
  target.length = users.recordSize;
  target.parts[0] = {users.buffer(), users.recordSize, 1};
  target.partCount = 1;
  updateRecord(target, change);
}

// Applies `change` to user n's USERS.SUP record, held in conferenceTable and
// fileAreaTable. Both parts of the record are under the one lock, moved back
// to back from the record's start in UserSupRecord's order.
static_assert(UserSupRecord::kConferencesOffset == 0, "the conference part opens the record");
template <typename Change>
void updateUserSup(std::int32_t n, Change change) {
  UpdateTarget target{};
  target.family = &detail::kUserSup;
  target.record = n;
  target.offset = (static_cast<std::int64_t>(n) - 1) * dataSet.userSupRecordSize;
  target.length = static_cast<std::uint64_t>(dataSet.userSupRecordSize);
  if (dataSet.conferenceCount > 0) {
    target.parts[target.partCount++] = {dataSet.conferenceTable.get(), ConferenceEntry::kSize,
                                        static_cast<std::size_t>(dataSet.conferenceCount)};
  }
  if (dataSet.fileAreaCount > 0) {
    target.parts[target.partCount++] = {dataSet.fileAreaTable.get(), FileAreaWord::kSize,
                                        static_cast<std::size_t>(dataSet.fileAreaCount)};
  }
  updateRecord(target, change);
}

// A conference number names an entry of conferenceTable only within
// 1..conferenceCount; anything else is refused before any transfer.
bool conferenceInRange(std::int32_t conference) {
  return conference >= 1 && conference <= dataSet.conferenceCount;
}

ConferenceEntry& entryOf(std::int32_t conference) {
  return dataSet.conferenceTable[static_cast<std::size_t>(conference) - 1];
}

}  // namespace

std::int32_t searchUserIndex(const UserIndexEntry* table, std::int32_t count, std::uint32_t key) {
  // A table that was never loaded (aliasIndex without aliases) has nothing
  // to find, whatever the count says.
  if (!table) return kNotFound;
  std::int32_t lo = 1, hi = count;  // a 16-bit count: lo + hi cannot overflow
  while (hi >= lo) {
    std::int32_t mid = (lo + hi) / 2;
    const UserIndexEntry& entry = table[mid - 1];
    std::uint32_t probed = entry.key();
    if (probed <= key) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
    if (probed == key) return entry.recordNumber();
  }
  return kNotFound;
}

std::int32_t searchUserIndex(const UserIndexEntry* table, std::uint32_t key) {
  return searchUserIndex(table, dataSet.userCount, key);
}

std::int32_t findUser(std::uint32_t key) {
  std::int32_t found = searchUserIndex(dataSet.userIndex.get(), key);
  if (found != kNotFound) return found;
  // The flag may have been read again since loading; a table that was never
  // loaded is never searched.
  if (dataSet.sysDat1Record.aliasesEnabled() == 0 || !dataSet.aliasIndex) return kNotFound;
  return searchUserIndex(dataSet.aliasIndex.get(), key);
}

namespace {

// The counters' rule of both updates: the stored signed 16-bit counter plus
// the change, exact, kept within 0..kCounterMost.
void addToCounter(ConferenceEntry& entry, std::int64_t change) {
  std::int64_t sum = static_cast<std::int64_t>(entry.counter()) + change;
  if (sum < 0) sum = 0;
  if (sum > kCounterMost) sum = kCounterMost;
  entry.setCounter(static_cast<std::int16_t>(sum));
}

}  // namespace

std::int32_t incrementCounters(std::uint32_t firstKey, std::uint32_t secondKey,
                               std::int32_t conference) {
  if (!conferenceInRange(conference)) return kNotFound;
  const std::int32_t first = findUser(firstKey);
  if (first != kNotFound) {
    updateUsers(first, [] {
      UserRecord& user = dataSet.userRecord;
      user.setUserCounter(user.userCounter() + 1u);
    });
  }
  const std::int32_t second = findUser(secondKey);
  if (second == kNotFound) return kNotFound;
  updateUserSup(second, [conference] { addToCounter(entryOf(conference), 1); });
  return 0;
}

std::int32_t adjustConferenceCounter(std::uint32_t key, std::int32_t conference,
                                     std::int32_t delta) {
  if (!conferenceInRange(conference)) return kNotFound;
  const std::int32_t user = findUser(key);
  if (user == kNotFound) return kNotFound;
  updateUserSup(user, [conference, delta] { addToCounter(entryOf(conference), delta); });
  return 0;
}

}  // namespace zarn

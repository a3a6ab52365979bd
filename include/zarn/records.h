// The record layouts of the board's data files: each record as its bytes,
// the accessors of its known fields, and the little-endian and text fields
// they are read through. Part of zarn/bbsdata.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace zarn {

// Little-endian fields. The board's files are little-endian whatever the host.
inline std::uint16_t loadLe16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t loadLe32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline void storeLe16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void storeLe32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

// A text field read within its record: from `offset` up to its NUL or the
// end of the `limit` bytes that follow, whichever comes first. textView
// gives the same text as a view into the record's bytes, valid while they
// stay as they are; loadText copies it.
std::string_view textView(const std::uint8_t* record, std::size_t offset, std::size_t limit);
std::string loadText(const std::uint8_t* record, std::size_t offset, std::size_t limit);
// Writes `text` (cut to `limit` - 1 bytes) at `offset` and fills the rest of
// the `limit` bytes with NUL.
void storeText(std::uint8_t* record, std::size_t offset, std::size_t limit, std::string_view text);

// ---------------------------------------------------------------------------
// Record layouts. Each record is its bytes, exactly as in the file; the known
// fields have accessors and every other byte is carried through unchanged.

// MWORK\MCONF.DAT, record n = conference n.
struct ConferenceRecord {
  static constexpr std::size_t kSize = 256;
  // The name's field is bytes 20..60 (kNameLimit, what setName fills), but a
  // name is read like every text of the record: up to its NUL or the record's
  // end, so a name that fills its field runs on into the network's bytes, as
  // the board's own tools show it.
  static constexpr std::size_t kNameOffset = 20, kNameLimit = 41;
  static constexpr std::size_t kNetworkOffset = 61, kNetworkLimit = kSize - 61;
  std::uint8_t bytes[kSize];
  // The name and the network of the kSize bytes at `record` (a record as it
  // stands in a window of the file), as views into those bytes: valid while
  // the bytes stay as they are.
  static std::string_view nameIn(const std::uint8_t* record) {
    return textView(record, kNameOffset, kSize - kNameOffset);
  }
  static std::string_view networkIn(const std::uint8_t* record) {
    return textView(record, kNetworkOffset, kNetworkLimit);
  }
  // The same of this record: views into `bytes`, valid until the record is
  // read again, changed or gone (copy one into a std::string to keep it).
  std::string_view name() const { return nameIn(bytes); }
  std::string_view network() const { return networkIn(bytes); }
  void setName(std::string_view text) { storeText(bytes, kNameOffset, kNameLimit, text); }
  void setNetwork(std::string_view text) { storeText(bytes, kNetworkOffset, kNetworkLimit, text); }
};

// MWORK\M####.PTR: no known fields.
struct MessagePointerRecord {
  static constexpr std::size_t kSize = 239;
  std::uint8_t bytes[kSize];
};

// MWORK\M####.IDX, in ascending order of the signed key.
struct MessageIndexRecord {
  static constexpr std::size_t kSize = 16;
  std::uint8_t bytes[kSize];
  std::int32_t key() const { return static_cast<std::int32_t>(loadLe32(bytes + 8)); }
  void setKey(std::int32_t key) { storeLe32(bytes + 8, static_cast<std::uint32_t>(key)); }
};

// MWORK\FAREA.DAT: only the number of records matters.
struct FileAreaRecord {
  static constexpr std::size_t kSize = 1280;
  std::uint8_t bytes[kSize];
};

// MWORK\USERS.DAT, record n = user n.
struct UserRecord {
  static constexpr std::size_t kSize = 256;
  std::uint8_t bytes[kSize];
  // A counter of the user's, a long at bytes 181..184, that
  // incrementCounters raises by one; what the board counts with it is its
  // own programs' meaning.
  std::uint32_t userCounter() const { return loadLe32(bytes + 181); }
  void setUserCounter(std::uint32_t value) { storeLe32(bytes + 181, value); }
};

// SYSDAT1.DAT in the home directory.
struct SysDat1Record {
  static constexpr std::size_t kSize = 256;
  std::uint8_t bytes[kSize];
  std::uint16_t aliasesEnabled() const { return loadLe16(bytes + 157); }
  void setAliasesEnabled(std::uint16_t value) { storeLe16(bytes + 157, value); }
};

// SYSDAT2.DAT in the current directory: the board's home path at byte 0.
struct SysDat2Record {
  static constexpr std::size_t kSize = 256;
  std::uint8_t bytes[kSize];
  std::string homePath() const { return loadText(bytes, 0, kSize); }
  void setHomePath(std::string_view text) { storeText(bytes, 0, kSize, text); }
};

// NODE.DAT in the current directory: no known fields.
struct NodeRecord {
  static constexpr std::size_t kSize = 256;
  std::uint8_t bytes[kSize];
};

// DOORS.TMP in a directory the caller names: no known fields.
struct DoorsRecord {
  static constexpr std::size_t kSize = 256;
  std::uint8_t bytes[kSize];
};

// One user's entry for one conference in USERS.SUP.
struct ConferenceEntry {
  static constexpr std::size_t kSize = 10;
  std::uint8_t bytes[kSize];
  // Exactly 1 means the user has the conference queued.
  std::uint16_t queued() const { return loadLe16(bytes); }
  void setQueued(std::uint16_t value) { storeLe16(bytes, value); }
  std::int16_t counter() const { return static_cast<std::int16_t>(loadLe16(bytes + 8)); }
  void setCounter(std::int16_t value) { storeLe16(bytes + 8, static_cast<std::uint16_t>(value)); }
};

// One opaque file-area word of a USERS.SUP record.
struct FileAreaWord {
  static constexpr std::size_t kSize = 2;
  std::uint8_t bytes[kSize];
};

// A USERS.SUP record is two parts: first its conference part, conferenceCount
// ConferenceEntry values (entry j for conference j + 1), then its file-area
// part, fileAreaCount FileAreaWord values. readUserSup and writeUserSup move
// them to and from DataSet::conferenceTable and DataSet::fileAreaTable; a
// scan's window holds whole records as they stand in the file. This type
// names where each part starts within a record and the record's size.
struct UserSupRecord {
  static constexpr std::int64_t kConferencesOffset = 0;
  static std::int64_t fileAreasOffset(std::int64_t conferences) {
    return kConferencesOffset + conferences * static_cast<std::int64_t>(ConferenceEntry::kSize);
  }
  static std::int64_t sizeFor(std::int64_t conferences, std::int64_t fileAreas) {
    return fileAreasOffset(conferences) +
           fileAreas * static_cast<std::int64_t>(FileAreaWord::kSize);
  }
  // The entry of conference `conference` (from 1) of the USERS.SUP record
  // whose bytes start at `record` (a record of a scan's window), as a copy.
  // The caller keeps `conference` within 1..conferenceCount.
  static ConferenceEntry entryIn(const std::uint8_t* record, std::int32_t conference) {
    ConferenceEntry entry;
    std::memcpy(entry.bytes,
                record + kConferencesOffset +
                    (conference - 1) * static_cast<std::int64_t>(ConferenceEntry::kSize),
                ConferenceEntry::kSize);
    return entry;
  }
};

// One entry of USERS.IDX or ALIAS.IDX, in ascending order of the unsigned key.
struct UserIndexEntry {
  static constexpr std::size_t kSize = 6;
  std::uint8_t bytes[kSize];
  std::uint32_t key() const { return loadLe32(bytes); }
  std::int16_t recordNumber() const { return static_cast<std::int16_t>(loadLe16(bytes + 4)); }
  void set(std::uint32_t key, std::int16_t recordNumber) {
    storeLe32(bytes, key);
    storeLe16(bytes + 4, static_cast<std::uint16_t>(recordNumber));
  }
};

static_assert(sizeof(ConferenceRecord) == 256 && sizeof(MessagePointerRecord) == 239 &&
              sizeof(MessageIndexRecord) == 16 && sizeof(FileAreaRecord) == 1280 &&
              sizeof(UserRecord) == 256 && sizeof(SysDat1Record) == 256 &&
              sizeof(SysDat2Record) == 256 && sizeof(NodeRecord) == 256 &&
              sizeof(DoorsRecord) == 256 && sizeof(ConferenceEntry) == 10 &&
              sizeof(FileAreaWord) == 2 && sizeof(UserIndexEntry) == 6);

// The most records a counted file may hold; more ends the load with
// "Too many records: NAME".
inline constexpr std::int32_t kMaxRecords = 32767;

}  // namespace zarn

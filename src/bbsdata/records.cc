// Text fields of the fixed-size records.
#include <cstring>
#include <stdexcept>
#include <string>

#include "zarn/bbsdata.h"

namespace zarn {

// The view points into the record itself, so it is good only while those bytes stay in place and
// unchanged.
std::string_view textView(const std::uint8_t* record, std::size_t offset, std::size_t limit) {
  const char* start = reinterpret_cast<const char*>(record + offset);
  const void* nul = std::memchr(start, 0, limit);
  // A field filled to its end has no terminator: with limit 4, "ABCD" gives 4, while "AB" and a
  // zero gives 2.
  const std::size_t length =
      nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - start) : limit;
  return std::string_view(start, length);
}

std::string loadText(const std::uint8_t* record, std::size_t offset, std::size_t limit) {
  return std::string(textView(record, offset, limit));
}

void storeText(std::uint8_t* record, std::size_t offset, std::size_t limit, std::string_view text) {
  // With limit 0, the unsigned limit - 1 below would wrap to a huge length.
  if (limit == 0) return;
  // One byte is kept for the terminator: limit 5 cuts "ABCDEFG" to "ABCD".
  std::size_t length = text.size() < limit - 1 ? text.size() : limit - 1;
  std::memcpy(record + offset, text.data(), length);
  // Clears at least one byte, and whatever a longer earlier text left behind.
  std::memset(record + offset + length, 0, limit - length);
}

namespace {

[[noreturn]] void outOfRange(const char* what, std::int32_t number, std::int32_t count) {
  throw std::out_of_range(std::string(what) + " " + std::to_string(number) + " is not within 1.." +
                          std::to_string(count));
}

}  // namespace

ConferenceEntry& DataSet::conferenceEntry(std::int32_t conference) {
  if (conference < 1 || conference > conferenceCount || !conferenceTable) {
    outOfRange("conference", conference, conferenceCount);
  }
  return conferenceTable[static_cast<std::size_t>(conference) - 1];
}

const ConferenceEntry& DataSet::conferenceEntry(std::int32_t conference) const {
  // Casting const away holds only while the other overload changes no member.
  return const_cast<DataSet*>(this)->conferenceEntry(conference);
}

const UserIndexEntry& DataSet::userIndexEntry(std::int32_t n) const {
  // outOfRange throws, so the subtraction below never sees n under 1.
  if (n < 1 || n > userCount || !userIndex) outOfRange("user index entry", n, userCount);
  return userIndex[static_cast<std::size_t>(n) - 1];
}

}  // namespace zarn

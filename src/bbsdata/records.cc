// Text fields of the fixed-size records.
#include <cstring>

#include "zarn/bbsdata.h"

namespace zarn {

// The view borrows the record's bytes, so it holds only while they stay in place; a field without
// a zero byte gives all `limit` bytes.
std::string_view textView(const std::uint8_t* record, std::size_t offset, std::size_t limit) {
  const char* start = reinterpret_cast<const char*>(record + offset);
  const void* nul = std::memchr(start, 0, limit);
  const std::size_t length =
      nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - start) : limit;
  return std::string_view(start, length);
}

std::string loadText(const std::uint8_t* record, std::size_t offset, std::size_t limit) {
  return std::string(textView(record, offset, limit));
}

void storeText(std::uint8_t* record, std::size_t offset, std::size_t limit, std::string_view text) {
  // With no room, `limit - 1` below would wrap to a huge length.
  if (limit == 0) return;
  std::size_t length = text.size() < limit - 1 ? text.size() : limit - 1;
  std::memcpy(record + offset, text.data(), length);
  // At least one zero always follows: ten bytes into a limit of 8 store seven and one zero.
  // Shorter text also clears the old tail.
  std::memset(record + offset + length, 0, limit - length);
}

}  // namespace zarn

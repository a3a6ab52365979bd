// Text from outside (host paths, arguments, system messages) made safe to
// show on a terminal.
#include "printable.h"

#include <cstddef>
#include <cstdint>

namespace zarn {

std::string printable(std::string_view text) {
  // Whole UTF-8 sequences of printable characters pass (a host path may
  // name "B\u00fccher"); any other byte from 0x80 up, a C1 control (which a
  // terminal may take as the start of a sequence) included, shows as '?'.
  std::string shown;
  shown.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      shown.push_back(byte < 0x20 || byte == 0x7f ? '?' : text[i]);
      ++i;
      continue;
    }
    const std::size_t length = byte >= 0xf0 && byte < 0xf5   ? 4
                               : byte >= 0xe0                ? 3
                               : byte >= 0xc2 && byte < 0xe0 ? 2
                                                             : 0;
    std::uint32_t code = length == 4 ? byte & 0x07u : length == 3 ? byte & 0x0fu : byte & 0x1fu;
    bool whole = length != 0 && i + length <= text.size();
    for (std::size_t k = 1; whole && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      whole = (next & 0xc0) == 0x80;
      code = (code << 6) | (next & 0x3fu);
    }
    const std::uint32_t least = length == 4 ? 0x10000 : length == 3 ? 0x800 : 0x80;
    whole = whole && code >= least && code <= 0x10ffff && !(code >= 0xd800 && code < 0xe000) &&
            !(code >= 0x80 && code < 0xa0);
    if (whole) {
      shown.append(text.substr(i, length));
      i += length;
    } else {
      shown.push_back('?');
      ++i;
    }
  }
  return shown;
}

}  // namespace zarn

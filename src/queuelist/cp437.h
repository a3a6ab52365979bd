// Code page 437, the board's character set, as UTF-8 for a Linux terminal
// and for other tools. One table serves the console's banner, zarn-view and
// the JSON counts.
#pragma once

#include <cstdint>
#include <string_view>

namespace zarn {

// The glyph the PC's screen draws for `byte`: bytes 1-31 and 127 as their
// pictures (smiling face, note, arrows, house), 0 as a space, 32-126 as
// ASCII, 128-255 as the letters, box and block characters of the code page.
// Never a control character, so any byte may go to a terminal this way.
std::string_view cp437Glyph(std::uint8_t byte);

// The character that `byte` stands for in a text: 0-127 as ASCII (control
// characters included, for the caller to escape), 128-255 as cp437Glyph.
std::string_view cp437Text(std::uint8_t byte);

}  // namespace zarn

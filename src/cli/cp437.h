// Code page 437, the board's character set, as UTF-8 for a Linux terminal
// and for other tools, in ASCII stand-ins for a terminal that is not UTF-8,
// and in another locale's character set. One table serves the console's
// banner, zarn-view and the JSON counts.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace zarn {

// The code page's bytes that the banner draws with and the console turns
// into their complements when it has no colours.
namespace cp437 {
inline constexpr std::uint8_t kSpace = 32;
inline constexpr std::uint8_t kVertical = 179;     // |
inline constexpr std::uint8_t kTopRight = 191;     // corner, down and left
inline constexpr std::uint8_t kBottomLeft = 192;   // corner, up and right
inline constexpr std::uint8_t kHorizontal = 196;   // -
inline constexpr std::uint8_t kBottomRight = 217;  // corner, up and left
inline constexpr std::uint8_t kTopLeft = 218;      // corner, down and right
inline constexpr std::uint8_t kFullBlock = 219;
inline constexpr std::uint8_t kLowerHalf = 220;
inline constexpr std::uint8_t kLeftHalf = 221;
inline constexpr std::uint8_t kRightHalf = 222;
inline constexpr std::uint8_t kUpperHalf = 223;
}  // namespace cp437

// The glyph the PC's screen draws for `byte`: bytes 1-31 and 127 as their
// pictures (smiling face, note, arrows, house), 0 as a space, 32-126 as
// ASCII, 128-255 as the letters, box and block characters of the code page.
// Never a control character, so any byte may go to a terminal this way.
std::string_view cp437Glyph(std::uint8_t byte);

// The same in ASCII, for a terminal that does not take UTF-8: a printable
// ASCII character standing in for the glyph ('#' for a block, '+', '-' and
// '|' for box lines, 'e' for an e with an accent), '?' where none would do.
std::string_view cp437Ascii(std::uint8_t byte);

// The character that `byte` stands for in a text: 0-127 as ASCII (control
// characters included, for the caller to escape), 128-255 as cp437Glyph.
std::string_view cp437Text(std::uint8_t byte);

// The glyphs of code page 437 in a locale's character set, for text that a
// terminal or a file of that locale shows. UTF-8 has every glyph
// (cp437Glyph). Another set writes each glyph it has as it writes it,
// converted by the C library (iconv(3)), so a Latin-1 locale shows "é",
// "£" and "ß" as themselves; a glyph it lacks, or would write with a byte
// a terminal could take for a control (C0, DEL, 0x80 to 0x9F, the Esc of
// a set that shifts), gets its ASCII stand-in (cp437Ascii).
class Cp437Charset {
 public:
  // UTF-8.
  Cp437Charset() = default;
  // The set `codeset` names, as nl_langinfo(CODESET) and iconv name it
  // ("ISO-8859-1", "ANSI_X3.4-1968"; "" is ASCII). A set that iconv does
  // not know gives the ASCII stand-ins.
  explicit Cp437Charset(const std::string& codeset);

  std::string_view glyph(std::uint8_t byte) const {
    return utf8_ ? cp437Glyph(byte)
                 : std::string_view(bytes_.data() + std::size_t{byte} * kMaxBytes, sizes_[byte]);
  }
  bool isUtf8() const { return utf8_; }

 private:
  static constexpr std::size_t kMaxBytes = 4;
  bool utf8_ = true;
  std::array<char, 256 * kMaxBytes> bytes_{};
  std::array<std::uint8_t, 256> sizes_{};
};

}  // namespace zarn

// Code page 437 as UTF-8, as ASCII stand-ins, and in a locale's character
// set.
#include "cp437.h"

#include <iconv.h>

#include <array>
#include <cstddef>
#include <cstring>

#include "terminal.h"

namespace zarn {
namespace {

// Every byte's glyph, as the PC's character generator draws it: 0 is blank,
// 1-31 and 127 are the pictures the PC shows for those bytes, 32-126 ASCII.
constexpr const char* kGlyphs[256] = {
    " ",      "\u263a", "\u263b", "\u2665", "\u2666", "\u2663", "\u2660", "\u2022",  // 00
    "\u25d8", "\u25cb", "\u25d9", "\u2642", "\u2640", "\u266a", "\u266b", "\u263c",  // 08
    "\u25ba", "\u25c4", "\u2195", "\u203c", "\u00b6", "\u00a7", "\u25ac", "\u21a8",  // 10
    "\u2191", "\u2193", "\u2192", "\u2190", "\u221f", "\u2194", "\u25b2", "\u25bc",  // 18
    " ",      "!",      "\"",     "#",      "$",      "%",      "&",      "'",       // 20
    "(",      ")",      "*",      "+",      ",",      "-",      ".",      "/",       // 28
    "0",      "1",      "2",      "3",      "4",      "5",      "6",      "7",       // 30
    "8",      "9",      ":",      ";",      "<",      "=",      ">",      "?",       // 38
    "@",      "A",      "B",      "C",      "D",      "E",      "F",      "G",       // 40
    "H",      "I",      "J",      "K",      "L",      "M",      "N",      "O",       // 48
    "P",      "Q",      "R",      "S",      "T",      "U",      "V",      "W",       // 50
    "X",      "Y",      "Z",      "[",      "\\",     "]",      "^",      "_",       // 58
    "`",      "a",      "b",      "c",      "d",      "e",      "f",      "g",       // 60
    "h",      "i",      "j",      "k",      "l",      "m",      "n",      "o",       // 68
    "p",      "q",      "r",      "s",      "t",      "u",      "v",      "w",       // 70
    "x",      "y",      "z",      "{",      "|",      "}",      "~",      "\u2302",  // 78
    "\u00c7", "\u00fc", "\u00e9", "\u00e2", "\u00e4", "\u00e0", "\u00e5", "\u00e7",  // 80
    "\u00ea", "\u00eb", "\u00e8", "\u00ef", "\u00ee", "\u00ec", "\u00c4", "\u00c5",  // 88
    "\u00c9", "\u00e6", "\u00c6", "\u00f4", "\u00f6", "\u00f2", "\u00fb", "\u00f9",  // 90
    "\u00ff", "\u00d6", "\u00dc", "\u00a2", "\u00a3", "\u00a5", "\u20a7", "\u0192",  // 98
    "\u00e1", "\u00ed", "\u00f3", "\u00fa", "\u00f1", "\u00d1", "\u00aa", "\u00ba",  // a0
    "\u00bf", "\u2310", "\u00ac", "\u00bd", "\u00bc", "\u00a1", "\u00ab", "\u00bb",  // a8
    "\u2591", "\u2592", "\u2593", "\u2502", "\u2524", "\u2561", "\u2562", "\u2556",  // b0
    "\u2555", "\u2563", "\u2551", "\u2557", "\u255d", "\u255c", "\u255b", "\u2510",  // b8
    "\u2514", "\u2534", "\u252c", "\u251c", "\u2500", "\u253c", "\u255e", "\u255f",  // c0
    "\u255a", "\u2554", "\u2569", "\u2566", "\u2560", "\u2550", "\u256c", "\u2567",  // c8
    "\u2568", "\u2564", "\u2565", "\u2559", "\u2558", "\u2552", "\u2553", "\u256b",  // d0
    "\u256a", "\u2518", "\u250c", "\u2588", "\u2584", "\u258c", "\u2590", "\u2580",  // d8
    "\u03b1", "\u00df", "\u0393", "\u03c0", "\u03a3", "\u03c3", "\u00b5", "\u03c4",  // e0
    "\u03a6", "\u0398", "\u03a9", "\u03b4", "\u221e", "\u03c6", "\u03b5", "\u2229",  // e8
    "\u2261", "\u00b1", "\u2265", "\u2264", "\u2320", "\u2321", "\u00f7", "\u2248",  // f0
    "\u00b0", "\u2219", "\u00b7", "\u221a", "\u207f", "\u00b2", "\u25a0", "\u00a0",  // f8
};

// Every byte's stand-in in ASCII, for a terminal whose locale is not UTF-8:
// blocks and shades as '#', single lines as '-' and '|', double horizontal
// lines as '=', corners and crossings as '+', accented letters as their
// letter, arrows and triangles as '<', '>', '^' and 'v'; '?' where no
// character would do.
constexpr char kAscii[] =
    " oo\?\?\?\?*#o#\?\?\?\?*><|!\?\?-|^v><L-^v"  // 00
    " !\"#$%&'()*+,-./0123456789:;<=>\?"          // 20
    "@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_"           // 40
    "`abcdefghijklmnopqrstuvwxyz{|}~^"            // 60
    "CueaaaaceeeiiiAAEaAooouuyOUcLYPf"            // 80
    "aiounNao\?--\?\?!<>###|++++++|+++++"         // a0
    "++++-++++++++=+++++++++++++#####"            // c0
    "aBGpSsutFOOd\?fen=\?><\?\?/~o..\?n2# ";      // e0
static_assert(sizeof kAscii == 257);

}  // namespace

std::string_view cp437Glyph(std::uint8_t byte) { return kGlyphs[byte]; }

std::string_view cp437Ascii(std::uint8_t byte) { return std::string_view(kAscii + byte, 1); }

std::string_view cp437Text(std::uint8_t byte) {
  if (byte >= 0x80) return cp437Glyph(byte);
  static constexpr auto kAscii = [] {
    std::array<char, 128> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i);
    return bytes;
  }();
  return std::string_view(kAscii.data() + byte, 1);
}

namespace {

// Whether a terminal takes every byte of `text` for a character: none of
// C0, DEL or C1 (which an 8-bit terminal reads as controls whatever the
// locale says the byte is).
bool printableBytes(std::string_view text) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f || (b >= 0x80 && b < 0xa0)) return false;
  }
  return true;
}

}  // namespace

Cp437Charset::Cp437Charset(const std::string& codeset) : utf8_(isUtf8Codeset(codeset)) {
  if (utf8_) return;
  iconv_t converter = ::iconv_open(codeset.empty() ? "ANSI_X3.4-1968" : codeset.c_str(), "UTF-8");
  for (int byte = 0; byte < 256; ++byte) {
    const std::string_view from = cp437Glyph(static_cast<std::uint8_t>(byte));
    std::string_view to = cp437Ascii(static_cast<std::uint8_t>(byte));
    char converted[16];
    if (converter != reinterpret_cast<iconv_t>(-1)) {
      char input[8];
      std::memcpy(input, from.data(), from.size());
      char* in = input;
      std::size_t inLeft = from.size();
      char* out = converted;
      std::size_t outLeft = sizeof converted;
      // Each glyph on its own, from the set's initial state, and back to
      // it: a set that shifts would show its shift as an Esc.
      ::iconv(converter, nullptr, nullptr, nullptr, nullptr);
      if (::iconv(converter, &in, &inLeft, &out, &outLeft) != static_cast<std::size_t>(-1) &&
          inLeft == 0 && ::iconv(converter, nullptr, nullptr, &out, &outLeft) == 0) {
        const std::string_view result(converted, sizeof converted - outLeft);
        if (!result.empty() && result.size() <= kMaxBytes && printableBytes(result)) to = result;
      }
    }
    std::memcpy(bytes_.data() + static_cast<std::size_t>(byte) * kMaxBytes, to.data(), to.size());
    sizes_[static_cast<std::size_t>(byte)] = static_cast<std::uint8_t>(to.size());
  }
  if (converter != reinterpret_cast<iconv_t>(-1)) ::iconv_close(converter);
}

}  // namespace zarn

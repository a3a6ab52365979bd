// The PC's text colours on an ANSI terminal, for the programs that draw the
// board's screens there (zarn's console, zarn-view): the SGR parameter of a
// PC colour, and the decimal numbers of the sequences appended to a text.
#pragma once

#include <string>

namespace zarn {

// The PC's colour order is blue 1, green 2, red 4; ANSI's is red 1, green
// 2, blue 4. Bit 3, the brightness, is not part of it.
constexpr int ansiColourOf(int pcColour) {
  const int c = pcColour & 7;
  return ((c & 1) << 2) | (c & 2) | ((c & 4) >> 2);
}

// The SGR parameter of a PC text colour (0 to 15): 30 to 37, and the bright
// ones as 90 to 97.
constexpr int sgrTextColour(int pcColour) {
  return (pcColour & 8 ? 90 : 30) + ansiColourOf(pcColour);
}

// The SGR parameter of a PC background colour (0 to 7; bit 3 is ignored):
// 40 to 47.
constexpr int sgrBackground(int pcColour) { return 40 + ansiColourOf(pcColour); }

// Appends `value` in decimal to `text`; a negative value as 0.
void appendDecimal(std::string& text, int value);

}  // namespace zarn

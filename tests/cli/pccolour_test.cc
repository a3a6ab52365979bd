// The PC's colours as the SGR numbers an ANSI terminal takes, and the
// decimal numbers of the sequences.
#include "pccolour.h"

#include <gtest/gtest.h>

#include <string>

namespace zarn::test {
namespace {

TEST(PcColour, EveryColourGetsTheAnsiNumberOfTheSameColour) {
  // Black, blue, green, cyan, red, magenta, brown, grey; then the bright
  // ones. ANSI: black 0, red 1, green 2, yellow 3, blue 4, magenta 5,
  // cyan 6, white 7.
  const int text[16] = {30, 34, 32, 36, 31, 35, 33, 37, 90, 94, 92, 96, 91, 95, 93, 97};
  const int background[8] = {40, 44, 42, 46, 41, 45, 43, 47};
  for (int colour = 0; colour < 16; ++colour) {
    SCOPED_TRACE(colour);
    EXPECT_EQ(sgrTextColour(colour), text[colour]);
    // A background has no bright half: bit 3 is dropped.
    EXPECT_EQ(sgrBackground(colour), background[colour & 7]);
  }
}

TEST(PcColour, NumbersAreAppendedInDecimal) {
  const struct {
    int value;
    const char* digits;
  } cases[] = {{0, "0"}, {7, "7"}, {10, "10"}, {97, "97"}, {2147483647, "2147483647"}, {-5, "0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    std::string text = "\x1b[";
    appendDecimal(text, c.value);
    EXPECT_EQ(text, std::string("\x1b[") + c.digits);
  }
}

}  // namespace
}  // namespace zarn::test

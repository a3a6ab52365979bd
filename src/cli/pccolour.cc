// The PC's text colours on an ANSI terminal.
#include "pccolour.h"

namespace zarn {

void appendDecimal(std::string& text, int value) {
  char digits[16];
  int n = 0;
  unsigned v = value < 0 ? 0u : static_cast<unsigned>(value);
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) text.push_back(digits[--n]);
}

}  // namespace zarn

// Locales for the tests of what a terminal shows: the character set of an
// 8-bit locale, made for the test process with localedef in a directory of
// its own (LOCPATH), so that no locale of the system is needed or changed.
#pragma once

#include <string>
#include <vector>

namespace zarn::test {

struct TestLocale {
  // The environment that selects it ("LOCPATH=...", "LANG=..." and LC_ALL,
  // LC_CTYPE unset), or empty when it could not be made.
  std::vector<std::string> environment;
  // Why it could not be made (for the skip).
  std::string unavailable;
};

// en_US in ISO-8859-1, made once per test process (localedef -i en_US -f
// ISO-8859-1, which needs the locale sources of Debian's "locales"
// package) and removed when the process that made it exits.
const TestLocale& latin1Locale();

}  // namespace zarn::test

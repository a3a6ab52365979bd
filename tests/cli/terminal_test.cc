// What the programs learn of a terminal: its description through terminfo
// for each TERM a sysop meets, on a real pseudo-terminal, and the locale's
// character set from the environment.
#include "terminal.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace zarn::test {
namespace {

// Sets (or, with nullopt, unsets) environment variables for a scope.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(
      const std::vector<std::pair<const char*, std::optional<std::string>>>& settings) {
    for (const auto& [name, value] : settings) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
    }
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_)
      value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(TerminalDescription, EachTermGivesItsCapabilitiesAndTheWindowsSize) {
  int master = -1, slave = -1;
  struct winsize size {};
  size.ws_row = 30;
  size.ws_col = 100;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, &size), 0);
  const struct {
    std::optional<std::string> term;
    bool known, addressable, scrollRegion, hidesCursor;
    int colours;
  } cases[] = {
      {"xterm-256color", true, true, true, true, 256},
      {"xterm", true, true, true, true, 8},
      {"vt100", true, true, true, false, 0},
      {"linux", true, true, true, true, 8},
      // A PC's ANSI: no scrolling region.
      {"ansi", true, true, false, false, 8},
      // Cursor addressing that is not ECMA-48's.
      {"vt52", true, false, false, false, 0},
      {"dumb", false, false, false, false, 0},
      {std::nullopt, false, false, false, false, 0},
      {"", false, false, false, false, 0},
      {"no-such-terminal", false, false, false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.term.value_or("(unset)"));
    ScopedEnvironment environment({{"TERM", c.term}, {"TERMINFO", std::nullopt}});
    const TerminalDescription d = describeTerminal(slave);
    EXPECT_EQ(d.known, c.known);
    EXPECT_EQ(d.addressable, c.addressable);
    EXPECT_EQ(d.scrollRegion, c.scrollRegion);
    EXPECT_EQ(d.hidesCursor, c.hidesCursor);
    EXPECT_EQ(d.colours, c.colours);
    if (c.known) {
      EXPECT_EQ(d.rows, 30);
      EXPECT_EQ(d.columns, 100);
    }
  }
  // A terminal that gives no size counts as its description's.
  size.ws_row = size.ws_col = 0;
  ASSERT_EQ(::ioctl(master, TIOCSWINSZ, &size), 0);
  ScopedEnvironment environment(
      {{"TERM", "vt100"}, {"LINES", std::nullopt}, {"COLUMNS", std::nullopt}});
  const TerminalDescription d = describeTerminal(slave);
  EXPECT_EQ(d.rows, 24);
  EXPECT_EQ(d.columns, 80);
  ::close(slave);
  ::close(master);
}

TEST(TerminalLocale, TheCharacterSetComesFromLcAllThenLcCtypeThenLang) {
  using Setting = std::optional<std::string>;
  const struct {
    Setting all, ctype, lang;
    bool utf8;
    const char* codeset;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, false, "ANSI_X3.4-1968"},
      {std::nullopt, std::nullopt, "C", false, "ANSI_X3.4-1968"},
      {std::nullopt, std::nullopt, "POSIX", false, "ANSI_X3.4-1968"},
      {std::nullopt, std::nullopt, "C.UTF-8", true, "UTF-8"},
      {std::nullopt, std::nullopt, "C.utf8", true, "UTF-8"},
      {"C", std::nullopt, "C.UTF-8", false, "ANSI_X3.4-1968"},
      {std::nullopt, "C.UTF-8", "C", true, "UTF-8"},
      {"", "C.UTF-8", "C", true, "UTF-8"},  // an empty LC_ALL does not count
      // Named but not installed here: by the character set in its name.
      {std::nullopt, std::nullopt, "xx_YY.UTF-8", true, "UTF-8"},
      {std::nullopt, std::nullopt, "xx_YY.utf8@euro", true, "utf8"},
      {std::nullopt, std::nullopt, "xx_YY.ISO-8859-1", false, "ISO-8859-1"},
      {std::nullopt, std::nullopt, "xx_YY", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.all.value_or("-") + " " + c.ctype.value_or("-") + " " + c.lang.value_or("-"));
    ScopedEnvironment environment({{"LC_ALL", c.all}, {"LC_CTYPE", c.ctype}, {"LANG", c.lang}});
    EXPECT_EQ(localeUsesUtf8(), c.utf8);
    EXPECT_EQ(localeCodeset(), c.codeset);
  }
}

}  // namespace
}  // namespace zarn::test

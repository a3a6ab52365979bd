// What the programs learn about the terminal they write to: its description
// in the system's terminfo database (through libtinfo, opened when a
// terminal is first described), its window size and the character set of
// the locale.
//
// The sequences the programs send are ECMA-48's (CSI row;column H, CSI r,
// SGR, DECTCEM). The description decides which of them a terminal gets: one
// whose cursor addressing is not of that form, or that has no scrolling
// region, gets no screen at all, one without colours gets none, and one that
// cannot hide its cursor keeps it.
#pragma once

#include <string>
#include <string_view>

namespace zarn {

struct TerminalDescription {
  // TERM is set, is not "dumb" and names a description the system has.
  bool known = false;
  // The cursor is addressed with CSI row;column H ("cup").
  bool addressable = false;
  // A scrolling region can be set with CSI top;bottom r ("csr").
  bool scrollRegion = false;
  // The cursor can be hidden ("civis") and shown again.
  bool hidesCursor = false;
  // The number of colours ("colors"; 0 without "setaf").
  int colours = 0;
  // The window size from the terminal itself, or the description's
  // "lines" and "cols" when the terminal does not say (0 when neither does).
  int rows = 0;
  int columns = 0;
};

// The description of the terminal on `fd`, by the TERM of the environment.
// Nothing is kept and nothing is written to the terminal.
TerminalDescription describeTerminal(int fd);

// Whether `fd` is a terminal (isatty).
bool isTerminal(int fd);

// The window size of the terminal on `fd` now (after a SIGWINCH); false
// when it cannot be had or is 0.
bool terminalSize(int fd, int& rows, int& columns);

// The character set of the locale of the environment (LC_ALL, LC_CTYPE,
// LANG), as nl_langinfo(CODESET) names it ("UTF-8", "ISO-8859-1",
// "ANSI_X3.4-1968" for C). A locale that is named but not installed counts
// by the character set in its name ("en_US.ISO-8859-1", "de_DE.utf8@euro");
// one without a character set in its name gives "" (ASCII). The process's
// own locale is put back at once: call it before any thread starts.
std::string localeCodeset();

// Whether that character set is UTF-8.
bool localeUsesUtf8();

// Whether `codeset` names UTF-8 ("UTF-8", "utf8"; case and dashes aside).
bool isUtf8Codeset(std::string_view codeset);

}  // namespace zarn

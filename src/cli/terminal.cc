// The terminal's description, size and character set.
#include "terminal.h"

#include <dlfcn.h>
#include <langinfo.h>
#include <locale.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace zarn {
namespace {

// The terminfo library's calls that describe a terminal. The library is
// opened the first time a terminal is to be described, not linked: a run
// whose standard error is a pipe, a file or the journal (every cron job and
// service run) then maps nothing of it. Linked, it cost every start of zarn
// its mapping, relocations and page faults (docs/performance.md has the
// figures). Without the library a terminal counts as one the system has no
// description of: plain lines.
struct Terminfo {
  int (*setupterm)(const char* term, int fd, int* error) = nullptr;
  char* (*tigetstr)(const char* name) = nullptr;
  int (*tigetnum)(const char* name) = nullptr;
  int (*tigetflag)(const char* name) = nullptr;
  void* (*setCurterm)(void* terminal) = nullptr;  // set_curterm: the old one
  int (*delCurterm)(void* terminal) = nullptr;
  bool loaded = false;
};

template <typename Function>
bool findSymbol(void* library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(::dlsym(library, name));
  return function != nullptr;
}

const Terminfo& terminfo() {
  static const Terminfo library = [] {
    Terminfo calls;
    void* handle = nullptr;
    // Where the distribution keeps terminfo apart from the curses library,
    // and where it is built into it.
    for (const char* name : {"libtinfo.so.6", "libncursesw.so.6", "libncurses.so.6"}) {
      handle = ::dlopen(name, RTLD_LAZY | RTLD_LOCAL);
      if (handle != nullptr) break;
    }
    if (handle == nullptr) return calls;
    calls.loaded = findSymbol(handle, "setupterm", calls.setupterm) &&
                   findSymbol(handle, "tigetstr", calls.tigetstr) &&
                   findSymbol(handle, "tigetnum", calls.tigetnum) &&
                   findSymbol(handle, "tigetflag", calls.tigetflag) &&
                   findSymbol(handle, "set_curterm", calls.setCurterm) &&
                   findSymbol(handle, "del_curterm", calls.delCurterm);
    return calls;
  }();
  return library;
}

// A string capability, or null when the description has none.
const char* stringCapability(const char* name) {
  char* value = terminfo().tigetstr(name);
  if (value == nullptr || value == reinterpret_cast<char*>(-1)) return nullptr;
  return value;
}

int numberCapability(const char* name) {
  const int value = terminfo().tigetnum(name);
  return value < 0 ? 0 : value;
}

// Whether a capability's string begins with CSI (ESC [), the form of the
// sequences the programs send themselves.
bool ecma48(const char* capability) {
  return capability != nullptr && capability[0] == '\x1b' && capability[1] == '[';
}

bool utf8Name(std::string_view codeset) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  std::string_view plain = "utf8";
  std::size_t k = 0;
  for (char c : codeset) {
    if (c == '-') continue;
    if (k == plain.size() || lower(c) != plain[k]) return false;
    ++k;
  }
  return k == plain.size();
}

// The locale the environment names for LC_CTYPE, as setlocale would take
// it: LC_ALL, then LC_CTYPE, then LANG; empty for none.
std::string_view environmentLocale() {
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "";
}

}  // namespace

bool isTerminal(int fd) { return ::isatty(fd) == 1; }

bool terminalSize(int fd, int& rows, int& columns) {
  struct winsize size {};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_row == 0 || size.ws_col == 0) return false;
  rows = size.ws_row;
  columns = size.ws_col;
  return true;
}

TerminalDescription describeTerminal(int fd) {
  TerminalDescription description;
  const char* term = std::getenv("TERM");
  if (term == nullptr || *term == '\0' || std::strcmp(term, "dumb") == 0) return description;
  const Terminfo& library = terminfo();
  if (!library.loaded) return description;
  int error = 0;
  // With a place for the error, setupterm reports a missing description
  // instead of printing and exiting.
  if (library.setupterm(term, fd, &error) != 0) return description;  // OK is 0
  description.known = true;
  // A hard-copy terminal has nothing to address.
  description.addressable = ecma48(stringCapability("cup")) && library.tigetflag("hc") <= 0;
  description.scrollRegion = ecma48(stringCapability("csr"));
  description.hidesCursor =
      stringCapability("civis") != nullptr && stringCapability("cnorm") != nullptr;
  description.colours = stringCapability("setaf") != nullptr ? numberCapability("colors") : 0;
  if (!terminalSize(fd, description.rows, description.columns)) {
    description.rows = numberCapability("lines");
    description.columns = numberCapability("cols");
  }
  library.delCurterm(library.setCurterm(nullptr));
  return description;
}

std::string localeCodeset() {
  // The environment's LC_CTYPE for a moment, and the program's own back at
  // once, so that every character classification of the program stays
  // "C". Called at a program's start, before any thread. (newlocale would
  // leave the process's locale alone, but glibc's keeps a copy of LOCPATH
  // for good at every call.)
  const char* current = ::setlocale(LC_CTYPE, nullptr);
  const std::string saved = current != nullptr ? current : "C";
  if (::setlocale(LC_CTYPE, "") != nullptr) {
    std::string codeset = ::nl_langinfo(CODESET);
    ::setlocale(LC_CTYPE, saved.c_str());
    return codeset;
  }
  // Named but not installed: its name says what the terminal was set up
  // for ("en_US.UTF-8", "de_DE.utf8@euro").
  std::string_view name = environmentLocale();
  const std::size_t dot = name.find('.');
  if (dot == std::string_view::npos) return "";
  name.remove_prefix(dot + 1);
  return std::string(name.substr(0, name.find('@')));
}

bool localeUsesUtf8() { return isUtf8Codeset(localeCodeset()); }

bool isUtf8Codeset(std::string_view codeset) { return utf8Name(codeset); }

}  // namespace zarn

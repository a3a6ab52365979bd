// What the run shows on a terminal. The program runs under a pseudo-
// terminal of 80 x 25; what it writes there is fed into a small model of a
// VT-style screen, and the tests look at the rows where the messages land,
// their colours, the banner and the state the terminal is left in.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "banner.h"
#include "board.h"
#include "explain.h"
#include "locales.h"
#include "pty_job.h"
#include "recordscan_internal.h"
#include "run.h"
#include "run_zarn.h"
#include "sanitizers.h"
#include "syscalls_internal.h"
#include "testutil.h"
#include "vt_screen.h"
#include "waitstatus.h"
#include "zarn/bbsdata.h"

namespace zarn::test {
namespace {

using Screen = VtScreen;

BoardLayout board() {
  BoardLayout layout;
  layout.names = {"Main Board", "Chat"};
  layout.networks = {"Relay", ""};
  layout.users = 7;
  return layout;
}

struct Placed {
  std::string text;
  int row;
  int fg;
};

TEST(TerminalScreen, MessagesLandOnTheirRowsInTheirColoursInEachOfTheThreeCases) {
  struct {
    const char* behaviour;
    std::vector<std::string> args;
    std::vector<Placed> placed;
    int scrolls;
  } cases[] = {
      {"no argument",
       {"zarn"},
       {{"ZARN <config file>", 12, 2},
        {"Where <config file> is", 14, 2},
        {"It is not neccessary", 16, 2},
        {"the program will create the lise", 17, 2},
        {"QUEUE.LST created, ZARN will write the list into it.", 20, 2},
        {"Scanning User ", 22, 14},
        {"7", 22, 10},
        {"Writing queue list", 24, 14}},
       1},
      {"a configuration that was read",
       {"zarn", "ZARN.CFG"},
       {{"OUT.LST created, ZARN will write the list into it.", 13, 13},
        {"Scanning User ", 15, 14},
        {"7", 15, 10},
        {"Writing queue list", 17, 14}},
       0},
      {"a configuration that cannot be opened",
       {"zarn", "MISSING.CFG"},
       {{"Unable to open ZARN.CFG, will use defaults", 12, 13},
        {"QUEUE.LST created, ZARN will write the list into it.", 14, 13},
        {"Scanning User ", 16, 14},
        {"7", 16, 10},
        {"Writing queue list", 18, 14}},
       -1},  // the lines after the screen scroll it as far as they need
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour);
    TempDir dir;
    std::string node = Board(dir.path()).putLayout(board());
    writeFile(node + "/ZARN.CFG", "Title\nOUT.LST\n");
    TerminalRun run = runOnTerminal(c.args, node);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const Screen& s = run.screen;
    EXPECT_TRUE(s.unknown.empty()) << s.unknown.front();
    const Screen::Run* title = s.runOf("Queue List");
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->row, 10);
    EXPECT_EQ(title->column, 35);
    EXPECT_EQ(title->fg, 13);
    for (const Placed& p : c.placed) {
      SCOPED_TRACE(p.text);
      const Screen::Run* run = s.runOf(p.text);
      ASSERT_NE(run, nullptr);
      EXPECT_EQ(run->row, p.row);
      EXPECT_EQ(run->column, p.text == "7" ? 15 : 1);
      EXPECT_EQ(run->fg, p.fg);
    }
    // Given back: cursor shown at column 1 of row 24, hidden all along;
    // there, on the terminal given back, where the list went.
    EXPECT_GE(s.hides, 1);
    EXPECT_TRUE(s.cursorVisible);
    // Where the list went: one line, or two where the path (the test's
    // directory, which TMPDIR places) does not fit after the words.
    const std::string report =
        realPath(node) + (c.args.size() > 1 && c.args[1] == "ZARN.CFG" ? "/OUT.LST" : "/QUEUE.LST");
    const bool wrapped = std::string("Queue list written to ").size() + report.size() > 80;
    const Screen::Run* written =
        s.runOf(wrapped ? "Queue list written to" : "Queue list written to /");
    ASSERT_NE(written, nullptr);
    EXPECT_EQ(written->column, 1);
    EXPECT_EQ(s.row(), 25);
    EXPECT_EQ(s.column(), 1);
    const std::string after = run.output.substr(run.output.rfind("\x1b[?25h") + 6);
    if (c.scrolls >= 0) {
      EXPECT_EQ(s.scrolls, c.scrolls + (wrapped ? 1 : 0));
      EXPECT_EQ(written->row, 24);
      EXPECT_EQ(after, wrapped ? "Queue list written to\r\n" + report + "\r\n"
                               : "Queue list written to " + report + "\r\n");
    } else {
      // The missing file's line, broken between words to fit the 80
      // columns, then where the list went.
      const std::string expected = "zarn: no configuration file " + realPath(node) +
                                   "/MISSING.CFG (No such file or directory), so the defaults "
                                   "hold and the report goes to " +
                                   realPath(node) + "/QUEUE.LST\r\nQueue list written to " +
                                   report + "\r\n";
      std::string joined;
      std::size_t rows = 0;
      for (std::size_t at = 0; at < after.size();) {
        const std::size_t end = after.find("\r\n", at);
        ASSERT_NE(end, std::string::npos) << after;
        EXPECT_LE(end - at, 80u) << after.substr(at, end - at);
        joined += after.substr(at, end - at) + (++rows == 1 || end + 2 < after.size() ? " " : "");
        at = end + 2;
      }
      EXPECT_GE(rows, 3u) << after;
      std::string flat = expected;
      for (std::size_t at; (at = flat.find("\r\n")) != std::string::npos;) flat.replace(at, 2, " ");
      EXPECT_EQ(joined + " ", flat) << after;
    }
    EXPECT_EQ(run.output.rfind("\x1b[?25l"), run.output.find("\x1b[?25l"));
    EXPECT_LT(run.output.find("\x1b[?25l"), run.output.rfind("\x1b[?25h"));
  }
}

TEST(TerminalScreen, ProgressIsRedrawnAtABoundedRateAndEndsOnTheLastUser) {
  TempDir dir;
  BoardLayout layout = board();
  layout.users = 200;
  std::string node = Board(dir.path()).putLayout(layout);
  TerminalRun run = runOnTerminal({"zarn", "NONE.CFG"}, node);
  ASSERT_EQ(run.exitCode, 0);
  const Screen::Run* scanning = run.screen.runOf("Scanning User ");
  ASSERT_NE(scanning, nullptr);
  std::vector<std::string> drawn;
  for (const Screen::Run& r : run.screen.runs) {
    if (r.row == scanning->row && r.column == 15) drawn.push_back(r.text);
  }
  // The clock is looked at every 32 users at most, whatever the speed, and
  // the last value is always drawn.
  ASSERT_FALSE(drawn.empty());
  EXPECT_LE(drawn.size(), 200u / 32 + 1);
  EXPECT_EQ(drawn.back(), "200");
}

TEST(TerminalScreen, BannerShowsTheBannerCellsInTheirColours) {
  TempDir dir;
  std::string node = Board(dir.path()).putLayout(board());
  writeFile(node + "/ZARN.CFG", "Title\nQUEUE.LST\n");
  TerminalRun run = runOnTerminal({"zarn", "ZARN.CFG"}, node);
  ASSERT_EQ(run.exitCode, 0);
  auto cp437Of = [](char32_t ch) -> int {
    switch (ch) {
      case U'\u2588':
        return 219;
      case U'\u2584':
        return 220;
      case U'\u2590':
        return 222;
      case U'\u2580':
        return 223;
      case U'\u250c':
        return 218;
      case U'\u2510':
        return 191;
      case U'\u2514':
        return 192;
      case U'\u2518':
        return 217;
      case U'\u2500':
        return 196;
      case U'\u2502':
        return 179;
      default:
        return ch < 128 ? static_cast<int>(ch) : -1;
    }
  };
  for (int row = 1; row <= kBannerRows; ++row) {
    for (int column = 1; column <= kBannerColumns; ++column) {
      SCOPED_TRACE(std::to_string(row) + "," + std::to_string(column));
      const std::size_t at = static_cast<std::size_t>(((row - 1) * 80 + column - 1) * 2);
      const Screen::Cell& cell = run.screen.drawnAt(row, column);
      EXPECT_EQ(cp437Of(cell.ch), bannerCells[at]);
      EXPECT_EQ(cell.bg * 16 + cell.fg, bannerCells[at + 1]);
    }
  }
}

TEST(TerminalScreen, NoColorKeepsThePlacesAndSendsNoColour) {
  TempDir dir;
  std::string node = Board(dir.path()).putLayout(board());
  writeFile(node + "/ZARN.CFG", "Title\nQUEUE.LST\n");
  TerminalRun run =
      runOnTerminal({"zarn", "ZARN.CFG"}, node, {"TERM=xterm", "LANG=C.UTF-8", "NO_COLOR=1"});
  ASSERT_EQ(run.exitCode, 0);
  EXPECT_FALSE(run.screen.colourSeen);
  ASSERT_NE(run.screen.runOf("Scanning User "), nullptr);
  EXPECT_EQ(run.screen.runOf("Scanning User ")->row, 15);
  // The art is still drawn; a black-on-red half block shows as its
  // complement in the text colour.
  EXPECT_EQ(run.screen.drawnAt(2, 5).ch, U'\u2588');
  EXPECT_EQ(run.screen.drawnAt(2, 27).ch, U'\u2584');
  EXPECT_TRUE(run.screen.cursorVisible);
}

// The banner as a terminal shows it, by the locale's character set and by
// whether the terminal has colours (without, a black-on-red half block
// shows as its complement; in ASCII, with colours, as a red blank).
const std::vector<std::string> kBannerUtf8Colour = {
    "",
    "    ███████████████       ▀███████▀       ████████████▀      ████        ███",
    "             ▄███▄       ███     ███      ███        ███     █████       ███",
    "┌──────────▄███▄────────███───────███─────███────────███─────███─███─────███───┐",
    "│        ▄███▄          █████████████     ███████████▀       ███   ███   ███   │",
    "└──────▄███▄────────────███───────███─────███────███─────────███─────███─███───┘",
    "     ▄███▄              ███       ███     ███      ███       ███       █████",
    "    ███████████████     ███       ███     ███        ███     ███        ████",
};
const std::vector<std::string> kBannerUtf8Mono = {
    "",
    "    ███████████████       ▄███████▄       ████████████▄      ████        ███",
    "             ▄███▀       ███     ███      ███        ███     █████       ███",
    "┌──────────▄███▀────────███───────███─────███────────███─────███─███─────███───┐",
    "│        ▄███▀          █████████████     ███████████▀       ███   ███   ███   │",
    "└──────▄███▀────────────███───────███─────███────███─────────███─────███─███───┘",
    "     ▄███▀              ███       ███     ███      ███       ███       █████",
    "    ███████████████     ███       ███     ███        ███     ███        ████",
};
const std::vector<std::string> kBannerAsciiColour = {
    "",
    "    ###############        #######        ############       ####        ###",
    "             ####        ###     ###      ###        ###     #####       ###",
    "+----------#### --------###-------###-----###--------###-----###-###-----###---+",
    "|        ####           #############     ############       ###   ###   ###   |",
    "+------#### ------------###-------###-----###----###---------###-----###-###---+",
    "     ####               ###       ###     ###      ###       ###       #####",
    "    ###############     ###       ###     ###        ###     ###        ####",
};
const std::vector<std::string> kBannerAsciiMono = {
    "",
    "    ###############       #########       #############      ####        ###",
    "             #####       ###     ###      ###        ###     #####       ###",
    "+----------#####--------###-------###-----###--------###-----###-###-----###---+",
    "|        #####          #############     ############       ###   ###   ###   |",
    "+------#####------------###-------###-----###----###---------###-----###-###---+",
    "     #####              ###       ###     ###      ###       ###       #####",
    "    ###############     ###       ###     ###        ###     ###        ####",
};

bool sameModes(const struct termios& a, const struct termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// Whether the system's terminfo database has a description of `term`.
bool terminfoHas(const std::string& term) {
  for (const char* base : {"/etc/terminfo", "/lib/terminfo", "/usr/share/terminfo"}) {
    if (fileExists(std::string(base) + "/" + term.substr(0, 1) + "/" + term)) return true;
  }
  return false;
}

// `lines` (ASCII, each ending in a line end) written on a terminal of
// `rows` x `columns` from column 1 of row `start` down, each line end a
// carriage return and line feed, over `screen` (its rows, trimmed): a line
// longer than the terminal wraps, and the rows scroll up when the lines
// pass the last one.
std::vector<std::string> withLinesBelow(std::vector<std::string> screen, int start, int rows,
                                        int columns, const std::string& lines) {
  screen.resize(static_cast<std::size_t>(rows));
  int row = start;
  auto down = [&] {
    if (row == rows) {
      screen.erase(screen.begin());
      screen.emplace_back();
    } else {
      ++row;
    }
  };
  const std::size_t width = static_cast<std::size_t>(columns);
  for (std::size_t at = 0; at < lines.size();) {
    const std::size_t end = lines.find('\n', at);
    std::string line = lines.substr(at, end - at);
    for (; line.size() > width; line.erase(0, width)) {
      screen[static_cast<std::size_t>(row - 1)] = line.substr(0, width);
      down();
    }
    screen[static_cast<std::size_t>(row - 1)] = line;
    at = end + 1;
    down();
  }
  while (!screen.empty() && screen.back().empty()) screen.pop_back();
  return screen;
}

// The first row of `screen` whose text begins with `text`, or 0: where a
// line stands at the end, whatever the lines after it scrolled.
int rowOf(const VtScreen& screen, const std::string& text) {
  for (int row = 1; row <= screen.rows(); ++row) {
    if (screen.rowText(row).compare(0, text.size(), text) == 0) return row;
  }
  return 0;
}

// The text of `screen` from row `from` on as one line without its blanks,
// and `text` without its blanks: the rows joined, wherever the run broke a
// line between words or the terminal wrapped one too long for it (a
// path), so that a text is found whatever breaks its lines got.
std::string flatOf(const VtScreen& screen, int from = 1) {
  std::string flat;
  for (int row = from; row <= screen.rows(); ++row) flat += screen.trimmedRow(row);
  flat.erase(std::remove(flat.begin(), flat.end(), ' '), flat.end());
  return flat;
}
std::string squeezed(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
  return text;
}

// `text` as a terminal's output translation sends it: each line end CR LF.
std::string withCrLf(std::string text) {
  for (std::size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += 2) {
    text.replace(at, 1, "\r\n");
  }
  return text;
}

// The terminal types of the sizes test: what their descriptions give.
struct TermCase {
  const char* name;  // null: TERM unset
  bool screen;       // addresses the cursor: the screen where it fits
  bool colour;
  bool hidesCursor;
};
const TermCase kTerms[] = {
    {"xterm-256color", true, true, true}, {"xterm", true, true, true},
    {"screen", true, true, true},         {"linux", true, true, true},
    {"vt100", true, false, false},        {"dumb", false, false, false},
    {nullptr, false, false, false},
};

enum class LocaleKind { utf8, c, latin1 };
const LocaleKind kLocales[] = {LocaleKind::utf8, LocaleKind::c, LocaleKind::latin1};

class EverySize : public ::testing::TestWithParam<std::tuple<TermCase, LocaleKind>> {};

// Every terminal size, terminal type and locale a sysop meets: the full
// screen on a terminal of 80 x 25 or more and on one of 80 x 24 (without
// the banner's blank first row) whose description addresses the cursor,
// its glyphs by the locale (UTF-8 only in a UTF-8 locale, ASCII in C and
// Latin-1, which have no block or box characters), colours and a hidden
// cursor only where the description has them; plain lines on anything
// smaller and without a usable TERM, each broken between words to fit the
// window (nothing cut, nothing repeated). Every run gives the terminal
// back as it found it.
// The environment of a terminal type and locale; empty, with `skip` set to
// the reason, when this system has no such terminal or locale.
std::vector<std::string> environmentOf(const TermCase& term, LocaleKind locale, std::string& skip) {
  if (term.name && !terminfoHas(term.name)) {
    skip = std::string("no terminfo description of ") + term.name + " on this system";
    return {};
  }
  std::vector<std::string> environment = {term.name ? std::string("TERM=") + term.name : "TERM"};
  switch (locale) {
    case LocaleKind::utf8:
      environment.insert(environment.end(), {"LANG=C.UTF-8", "LC_ALL", "LC_CTYPE", "LOCPATH"});
      break;
    case LocaleKind::c:
      environment.insert(environment.end(), {"LANG=C", "LC_ALL", "LC_CTYPE", "LOCPATH"});
      break;
    case LocaleKind::latin1:
      if (latin1Locale().environment.empty()) {
        skip = latin1Locale().unavailable;
        return {};
      }
      environment.insert(environment.end(), latin1Locale().environment.begin(),
                         latin1Locale().environment.end());
      break;
  }
  return environment;
}

// The sizes of the tests of every terminal: the screen, a taller one, the
// screen without its first row, and two that get plain lines.
const struct { int rows, columns; } kSizes[] = {{25, 80}, {43, 132}, {24, 80}, {20, 60}, {12, 40}};

TEST_P(EverySize, GetsItsScreenOrPlainLinesAndTheTerminalBack) {
  const TermCase& term = std::get<0>(GetParam());
  const LocaleKind locale = std::get<1>(GetParam());
  std::string skip;
  const std::vector<std::string> environment = environmentOf(term, locale, skip);
  if (environment.empty()) GTEST_SKIP() << skip;
  TempDir dir;
  std::string node = Board(dir.path()).putLayout(board());
  // A configuration that is read: nothing follows the screen but where the
  // list went.
  writeFile(node + "/ZARN.CFG", "Title\nQUEUE.LST\n");
  const std::string written = "Queue list written to " + realPath(node) + "/QUEUE.LST\n";
  for (const auto& size : kSizes) {
    SCOPED_TRACE(std::to_string(size.columns) + "x" + std::to_string(size.rows));
    TerminalRun run =
        runOnTerminal({"zarn", "ZARN.CFG"}, node, environment, nullptr, size.rows, size.columns);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const Screen& s = run.screen;
    EXPECT_TRUE(s.unknown.empty()) << s.unknown.front();
    EXPECT_TRUE(sameModes(run.before, run.after));
    // Given back: cursor shown, whole screen scrolling, attributes reset,
    // at column 1 below the last line.
    EXPECT_TRUE(s.cursorVisible);
    EXPECT_TRUE(s.regionIsWholeScreen());
    EXPECT_TRUE(s.attributesReset());
    EXPECT_EQ(s.column(), 1);
    if (!term.screen || size.columns < 80 || size.rows < 24) {
      // Every line broken between words to fit the window.
      EXPECT_EQ(run.output, withCrLf(wrapAtWords("Queue List\n\n"
                                                 "QUEUE.LST created, ZARN will write the list into "
                                                 "it.\n\n"
                                                 "Scanning User 7\n\nWriting queue list\n\n" +
                                                     written,
                                                 static_cast<std::size_t>(size.columns))));
      continue;
    }
    const bool utf8 = locale == LocaleKind::utf8;
    std::vector<std::string> expected = utf8
                                            ? (term.colour ? kBannerUtf8Colour : kBannerUtf8Mono)
                                            : (term.colour ? kBannerAsciiColour : kBannerAsciiMono);
    const std::vector<std::string> messages = {
        "",
        std::string(34, ' ') + "Queue List",
        "",
        "",
        "QUEUE.LST created, ZARN will write the list into it.",
        "",
        "Scanning User 7",
        "",
        "Writing queue list",
    };
    expected.insert(expected.end(), messages.begin(), messages.end());
    // The 24-row layout: the same without the banner's blank first row.
    const int hidden = size.rows == 24 ? 1 : 0;
    if (hidden) expected.erase(expected.begin());
    // Where the list went, from row 24 of the screen (23 of the 24-row
    // layout), broken between words to fit.
    expected = withLinesBelow(expected, 24 - hidden, size.rows, size.columns,
                              wrapAtWords(written, static_cast<std::size_t>(size.columns)));
    EXPECT_EQ(s.screenText(), expected);
    EXPECT_EQ(s.colourSeen, term.colour);
    // vt100 cannot hide its cursor: it is neither hidden nor shown.
    EXPECT_EQ(s.hides, term.hidesCursor ? 1 : 0);
    EXPECT_EQ(s.shows > 0, term.hidesCursor);
    EXPECT_EQ(s.row(), std::min<int>(25 - hidden, size.rows));
  }
}

std::string liveStatus(pid_t holder, int tryNumber, int attempt, int width);

// The node's lock of the wait on every terminal, ended from the run's pause
// seam in the forked child.
const Holder* everySizeHolder = nullptr;

// A wait on every terminal: a node holds user 1's record for two tries. On
// the screen the status line names the holder at each try, in place, and
// is blanked once the record is free; in plain lines (on any terminal) the
// status is one line fitted to the window and rewritten with a carriage
// return, and how long it took follows on a line of its own. Every run
// gives the terminal back as it found it.
TEST_P(EverySize, AWaitShowsItsStatusAndTheTerminalComesBack) {
  const TermCase& term = std::get<0>(GetParam());
  std::string skip;
  const std::vector<std::string> environment = environmentOf(term, std::get<1>(GetParam()), skip);
  if (environment.empty()) GTEST_SKIP() << skip;
  TempDir dir;
  std::string node = Board(dir.path()).putLayout(board());
  writeFile(node + "/ZARN.CFG", "Title\nQUEUE.LST\n");
  const std::string written = "Queue list written to " + realPath(node) + "/QUEUE.LST\n";
  for (const auto& size : kSizes) {
    SCOPED_TRACE(std::to_string(size.columns) + "x" + std::to_string(size.rows));
    const auto holder = holdRegion(dir.file("BBS/MWORK/USERS.SUP"), 0, 10, LockKind::classic);
    ASSERT_TRUE(holder->held());
    everySizeHolder = holder.get();
    TerminalRun run = runOnTerminal(
        {"zarn", "ZARN.CFG"}, node, environment,
        [](int pause) {
          if (pause == 2) everySizeHolder->end();
        },
        size.rows, size.columns);
    everySizeHolder = nullptr;
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const Screen& s = run.screen;
    EXPECT_TRUE(s.unknown.empty()) << s.unknown.front();
    EXPECT_TRUE(sameModes(run.before, run.after));
    EXPECT_TRUE(s.cursorVisible);
    EXPECT_TRUE(s.regionIsWholeScreen());
    EXPECT_TRUE(s.attributesReset());
    EXPECT_EQ(s.column(), 1);
    const std::size_t width = static_cast<std::size_t>(size.columns);
    if (!term.screen || size.columns < 80 || size.rows < 24) {
      const std::string first = liveStatus(holder->pid(), 1, 1, size.columns),
                        second = liveStatus(holder->pid(), 2, 1, size.columns);
      EXPECT_NE(first.find("try 1"), std::string::npos) << first;
      const std::string blanks(first.size() > second.size() ? first.size() - second.size() : 0,
                               ' ');
      EXPECT_EQ(run.output,
                withCrLf(wrapAtWords("Queue List\n\n"
                                     "QUEUE.LST created, ZARN will write the list into it.\n\n"
                                     "Scanning User 1\n",
                                     width) +
                         first + "\r" + second + blanks + "\n" +
                         wrapAtWords("waited 2 s for USERS.SUP record 1\nScanning User 7\n\n"
                                     "Writing queue list\n\n" +
                                         written,
                                     width)));
      continue;
    }
    // The status line below "Scanning User" at each try, then blanked.
    const int statusRow = 16 - (size.rows == 24 ? 1 : 0);
    std::vector<std::string> statuses;
    for (const Screen::Run& r : s.runs) {
      if (r.row == statusRow && r.column == 1) {
        statuses.push_back(r.text.substr(0, r.text.find_last_not_of(' ') + 1));
      }
    }
    EXPECT_EQ(statuses, (std::vector<std::string>{liveStatus(holder->pid(), 1, 1, 80),
                                                  liveStatus(holder->pid(), 2, 1, 80), ""}));
    // At the end the count below the record waited for, the status row
    // blank (the lines after the screen may have scrolled it up).
    const int scanning = rowOf(s, "Scanning User 7");
    ASSERT_GT(scanning, 0);
    EXPECT_EQ(s.trimmedRow(scanning + 1), "");
  }
}

std::string everySizeName(const ::testing::TestParamInfo<EverySize::ParamType>& info) {
  std::string name = std::get<0>(info.param).name ? std::get<0>(info.param).name : "unset";
  for (char& c : name) {
    if (c == '-') c = '_';
  }
  switch (std::get<1>(info.param)) {
    case LocaleKind::utf8:
      return name + "_UTF8";
    case LocaleKind::c:
      return name + "_C";
    case LocaleKind::latin1:
      return name + "_Latin1";
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(TerminalScreen, EverySize,
                         ::testing::Combine(::testing::ValuesIn(kTerms),
                                            ::testing::ValuesIn(kLocales)),
                         everySizeName);

// A terminal without a scrolling region (the PC's ANSI) scrolls rows 1-25
// as the PC does only when it has exactly 25 rows: there it gets the screen,
// and no region is ever set or reset; a taller one gets plain lines.
TEST(TerminalScreen, ATerminalWithoutAScrollingRegionGetsTheScreenOnlyAt25Rows) {
  TempDir dir;
  std::string node = Board(dir.path()).putLayout(board());
  writeFile(node + "/ZARN.CFG", "Title\nQUEUE.LST\n");
  const std::vector<std::string> ansi = {"TERM=ansi", "LANG=C.UTF-8", "LC_ALL", "LC_CTYPE"};
  TerminalRun screen = runOnTerminal({"zarn", "ZARN.CFG"}, node, ansi, nullptr, 25, 80);
  ASSERT_EQ(screen.exitCode, 0);
  EXPECT_TRUE(screen.screen.unknown.empty()) << screen.screen.unknown.front();
  EXPECT_EQ(screen.screen.drawnRow(15), "Scanning User 7");
  for (const char* region : {"\x1b[1;25r", "\x1b[r"}) {
    EXPECT_EQ(screen.output.find(region), std::string::npos) << region;
  }
  TerminalRun taller = runOnTerminal({"zarn", "ZARN.CFG"}, node, ansi, nullptr, 30, 80);
  ASSERT_EQ(taller.exitCode, 0);
  EXPECT_EQ(taller.output.find('\x1b'), std::string::npos);
}

// The signal that ends a run while the temporary report is open: the
// terminal given back, the temporary report gone, the previous list kept,
// and the run ended by that signal (SIGQUIT without a core file in the
// board's directory).
int endingSignal = 0;

TEST(TerminalScreen, AnEndingSignalKeepsThePreviousListAndGivesTheTerminalBack) {
  for (int signal : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    TempDir dir;
    std::string node = Board(dir.path()).putLayout(board());
    writeFile(node + "/QUEUE.LST", "the previous list\r\n");
    const std::set<std::string> before = entriesOf(node);
    const auto holder = holdRegion(dir.file("BBS/MWORK/USERS.SUP"), 0, 10, LockKind::classic);
    ASSERT_TRUE(holder->held());
    endingSignal = signal;
    TerminalRun run =
        runOnTerminal({"zarn", "NONE.CFG"}, node, kXterm, [](int) { ::raise(endingSignal); });
    EXPECT_EQ(run.signal, signal);
    EXPECT_FALSE(run.core);
    EXPECT_TRUE(run.screen.cursorVisible);
    EXPECT_TRUE(run.screen.regionIsWholeScreen());
    EXPECT_TRUE(run.screen.attributesReset());
    EXPECT_EQ(run.screen.column(), 1);  // the open line was ended
    EXPECT_TRUE(run.screen.unknown.empty());
    EXPECT_TRUE(sameModes(run.before, run.after));
    EXPECT_EQ(readFile(node + "/QUEUE.LST"), "the previous list\r\n");
    EXPECT_EQ(entriesOf(node), before);
    // The status line stays; below it what the run was waiting for, and
    // who held it, then that the previous list was kept.
    std::string command = readFile("/proc/self/comm");
    command.pop_back();
    const std::string holderName =
        "process " + std::to_string(holder->pid()) + " (" + command + ")";
    const std::string status = "USERS.SUP record 1: locked by " + std::to_string(holder->pid()) +
                               " (" + command + "), try 1/60, attempt 1/10";
    const int statusRow = rowOf(run.screen, status);
    ASSERT_GT(statusRow, 0);
    EXPECT_EQ(run.screen.trimmedRow(statusRow), status);
    const std::string below = flatOf(run.screen, statusRow + 1);
    EXPECT_NE(below.find(squeezed(std::string("zarn: ended by SIG") + sigabbrev_np(signal) +
                                  " while waiting for USERS.SUP record 1, locked by " + holderName +
                                  " The previous queue list in " + realPath(node) +
                                  "/QUEUE.LST was kept")),
              std::string::npos)
        << below;
  }
}

// A quiet run on a terminal draws nothing at all and leaves the terminal as
// it was; a failure there still gives its reason and the summary.
TEST(TerminalScreen, QuietRunSendsNothingUnlessItFails) {
  TempDir dir;
  std::string node = Board(dir.path()).putLayout(board());
  writeFile(node + "/ZARN.CFG", "Title\nQUEUE.LST\n");
  TerminalRun quiet = runOnTerminal({"zarn", "-q", "ZARN.CFG"}, node);
  EXPECT_EQ(quiet.exitCode, 0);
  EXPECT_EQ(quiet.output, "");
  EXPECT_TRUE(fileExists(node + "/QUEUE.LST"));
  writeFile(node + "/ZARN.CFG", "Title\nNO/SUCH/Q.LST\n");
  TerminalRun failed = runOnTerminal({"zarn", "--quiet", "ZARN.CFG"}, node);
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_EQ(failed.output.find('\x1b'), std::string::npos) << failed.output;
  std::string flat = failed.output;
  for (std::size_t at; (at = flat.find("\r\n")) != std::string::npos;) flat.replace(at, 2, " ");
  EXPECT_NE(flat.find("zarn: cannot create the report NO/SUCH/Q.LST: the directory " +
                      realPath(node) + "/NO/SUCH does not exist"),
            std::string::npos)
      << failed.output;
  EXPECT_NE(flat.find("zarn: failed: Unable to open NO/SUCH/Q.LST; no queue list was written "),
            std::string::npos)
      << failed.output;
}

// Ctrl-C during the abort's pause on the screen: the terminal given back,
// then the explanation and that the previous list was kept.
TEST(TerminalScreen, CtrlCDuringTheAbortPauseStillSaysWhyAndThatTheListWasKept) {
  TempDir dir;
  std::string node = Board(dir.path()).putLayout(board());
  writeFile(node + "/ZARN.CFG", "Title\nREPORT.LST\n");
  writeFile(node + "/REPORT.LST", "the previous list\r\n");
  TerminalRun run = runOnTerminal({"zarn", "--json", "NO/SUCH/c.json", "ZARN.CFG"}, node, kXterm,
                                  [](int) { ::raise(SIGINT); });
  EXPECT_EQ(run.signal, SIGINT);
  EXPECT_TRUE(run.screen.cursorVisible);
  const std::string after = run.output.substr(run.output.rfind("\x1b[?25h") + 6);
  std::string flat = after;
  for (std::size_t at; (at = flat.find("\r\n")) != std::string::npos;) flat.replace(at, 2, " ");
  EXPECT_NE(flat.find("zarn: cannot create the counts' file NO/SUCH/c.json: the directory " +
                      realPath(node) + "/NO/SUCH does not exist"),
            std::string::npos)
      << after;
  EXPECT_NE(flat.find("The previous queue list in " + realPath(node) + "/REPORT.LST was kept"),
            std::string::npos)
      << after;
}

TEST(TerminalScreen, FatalErrorShowsItsMessageAndGivesTheTerminalBack) {
  TempDir dir;
  BoardLayout layout = board();
  layout.indexEntries = 1;
  std::string node = Board(dir.path()).putLayout(layout);
  TerminalRun run = runOnTerminal({"zarn", "NONE.CFG"}, node);
  EXPECT_EQ(run.exitCode, 1);
  // The message, written to standard output, stands on the screen's row
  // after the last message, and its line is ended afterwards.
  const Screen::Run* message = run.screen.runOf("Disk read error: USERS.IDX");
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->row, 16);
  EXPECT_TRUE(run.screen.cursorVisible);
  // Then, once the terminal is given back, the explanation.
  EXPECT_EQ(run.screen.rowText(17).substr(0, 6), "zarn: ");
  // (A long line is broken between words to fit the terminal.)
  std::string flat = run.output;
  for (std::size_t at; (at = flat.find("\r\n")) != std::string::npos;) flat.replace(at, 2, " ");
  EXPECT_NE(flat.find("USERS.IDX holds 1 entries, fewer than the 7 users of USERS.DAT"),
            std::string::npos);
  EXPECT_GT(run.output.find("zarn: "), run.output.rfind("\x1b[?25h"));
  EXPECT_EQ(run.screen.column(), 1);
}

// The lock holder of the wait test, reached from the run's pause seam in
// the forked child.
const Holder* waitHolder = nullptr;

// A node holds user 120's record for three tries. The scan reads users 1 to
// 104 in its first window and waits on the second: the count shows the
// record waited for, 120, one status line below it naming the holder is
// redrawn at each try, within 79 columns, and it is blanked once the record
// is free.
TEST(TerminalScreen, WaitForALockedRecordIsOneStatusLineRedrawnInPlace) {
  TempDir dir;
  BoardLayout layout;
  for (int i = 1; i <= 1000; ++i) layout.names.push_back("Conference " + std::to_string(i));
  layout.users = 150;
  std::string node = Board(dir.path()).putLayout(layout);
  const off_t recordSize = 1000 * 10 + 2 * 2;
  ASSERT_EQ(scanWindowRecords(recordSize), 104);
  const auto holder =
      holdRegion(dir.file("BBS/MWORK/USERS.SUP"), 119 * recordSize, recordSize, LockKind::classic);
  ASSERT_TRUE(holder->held());
  waitHolder = holder.get();
  TerminalRun run = runOnTerminal({"zarn", "NONE.CFG"}, node, kXterm, [](int pause) {
    if (pause == 3) waitHolder->end();
  });
  waitHolder = nullptr;
  ASSERT_EQ(run.exitCode, 0);
  const Screen& s = run.screen;
  EXPECT_TRUE(s.unknown.empty()) << s.unknown.front();
  // In order: the count of the users read, the status at each of the three
  // tries on the row below, the final count.
  std::vector<std::string> seen;
  for (const Screen::Run& r : s.runs) {
    if (r.row == 16 && r.column == 15) seen.push_back("count " + r.text);
    if (r.row == 17 && r.column == 1)
      seen.push_back(r.text.substr(0, r.text.find_last_not_of(' ') + 1));
  }
  // The holder is a fork of this test: its command name is ours.
  std::string command = readFile("/proc/self/comm");
  command.pop_back();
  const std::string holderName =
      "USERS.SUP record 120: locked by " + std::to_string(holder->pid()) + " (" + command + ")";
  const std::vector<std::string> expected = {
      "count 120",
      holderName + ", try 1/60, attempt 1/10",
      holderName + ", try 2/60, attempt 1/10",
      holderName + ", try 3/60, attempt 1/10",
      "",
      "count 150",
  };
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(s.rowText(17), std::string(80, ' '));
  ASSERT_NE(s.runOf("Writing queue list"), nullptr);
  EXPECT_EQ(s.runOf("Writing queue list")->row, 18);
}

// The status line of a wait for USERS.SUP record 1 at `width` - 1 columns
// of a plain line on a terminal, at try `tryNumber` of attempt `attempt`.
std::string liveStatus(pid_t holder, int tryNumber, int attempt, int width) {
  WaitContext context;
  std::strcpy(context.name, "USERS.SUP");
  context.firstRecord = 1;
  context.records = 1;
  context.recordSize = 10;
  context.attempt = attempt;
  context.attempts = 10;
  WaitEvent event;
  event.kind = WaitKind::lock;
  event.error = EAGAIN;
  event.conflictPid = holder;
  event.conflictOffset = 0;
  event.tryNumber = tryNumber;
  event.tries = 60;
  event.context = &context;
  std::string command = readFile("/proc/self/comm");
  command.pop_back();
  return fittedWaitStatus(event, static_cast<std::size_t>(width - 1), command);
}

// A record a node holds for the whole bound (10 attempts of 60 tries,
// counted, not waited), on a terminal: the wait's status stays as its last
// word, naming the holder and the last try, with the data set's message
// below it; the explanation after the screen, and the quiet run's summary,
// name the record and the holder too.
TEST(TerminalScreen, AWaitThatRunsOutKeepsItsStatusAndNamesTheHolder) {
  const struct {
    const char* behaviour;
    std::vector<std::string> args;
    int rows, columns;
  } cases[] = {
      {"the screen", {"zarn", "NONE.CFG"}, 25, 80},
      {"plain lines", {"zarn", "NONE.CFG"}, 20, 60},
      {"quiet", {"zarn", "-q", "NONE.CFG"}, 25, 80},
  };
  std::string command = readFile("/proc/self/comm");
  command.pop_back();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour);
    TempDir dir;
    std::string node = Board(dir.path()).putLayout(board());
    writeFile(node + "/QUEUE.LST", "the previous list\r\n");
    const auto holder = holdRegion(dir.file("BBS/MWORK/USERS.SUP"), 0, 10, LockKind::classic);
    ASSERT_TRUE(holder->held());
    TerminalRun run = runOnTerminal(c.args, node, kXterm, nullptr, c.rows, c.columns);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.screen.cursorVisible);
    EXPECT_TRUE(sameModes(run.before, run.after));
    const std::string pid = std::to_string(holder->pid());
    const std::string holderName = "process " + pid + " (" + command + ")";
    const std::string flat = flatOf(run.screen);
    EXPECT_NE(flat.find(squeezed("zarn: USERS.SUP record 1 stayed locked by " + holderName +
                                 " for 609 s (10 attempts of 60 tries a second apart)")),
              std::string::npos)
        << flat;
    if (c.args[1] == "-q") {
      EXPECT_NE(flat.find(squeezed("zarn: failed: Disk read error: USERS.SUP (record 1 stayed "
                                   "locked by " +
                                   holderName + " for 609 s); the previous queue list in " +
                                   realPath(node) + "/QUEUE.LST was kept")),
                std::string::npos)
          << flat;
      EXPECT_EQ(run.output.find("try "), std::string::npos) << run.output;
      continue;
    }
    EXPECT_NE(
        flat.find(squeezed("The previous queue list in " + realPath(node) + "/QUEUE.LST was kept")),
        std::string::npos)
        << flat;
    if (c.columns == 80) {
      const std::string status =
          "USERS.SUP record 1: locked by " + pid + " (" + command + "), try 60/60, attempt 10/10";
      const int statusRow = rowOf(run.screen, status);
      ASSERT_GT(statusRow, 0) << flat;
      EXPECT_EQ(run.screen.trimmedRow(statusRow), status);
      EXPECT_EQ(run.screen.trimmedRow(statusRow + 1), "Disk read error: USERS.SUP");
    } else {
      EXPECT_NE(run.output.find(liveStatus(holder->pid(), 60, 10, c.columns) +
                                "\r\nDisk read error: USERS.SUP\r\n"),
                std::string::npos)
          << run.output;
    }
  }
}

// --- Job control and resizing, with zarn as a shell's job on a terminal.

// What the job's pause seam does: at the second pause the node's lock goes
// (the third try gets the record), and every pause waits for the test.
int jobPauses = 0;
const Holder* jobHolder = nullptr;
void jobPause(unsigned) {
  if (++jobPauses == 2 && jobHolder) jobHolder->end();
  PtyJob::pauseHere();
}

// A board whose user 1 a node holds until the run's second pause, and a
// zarn run on it as the job of a terminal of `rows` x `columns`.
struct WaitingJob {
  TempDir dir;
  std::string node = Board(dir.path()).putLayout(board());
  std::unique_ptr<Holder> holder =
      holdRegion(dir.file("BBS/MWORK/USERS.SUP"), 0, 10, LockKind::classic);
  std::unique_ptr<PtyJob> job;

  explicit WaitingJob(int rows = 25, int columns = 80,
                      const std::vector<std::string>& environment = kXterm) {
    jobHolder = holder.get();
    job = std::make_unique<PtyJob>(rows, columns, environment, [this] {
      if (::chdir(node.c_str()) != 0) ::_exit(127);
      systemCalls().pause = jobPause;
      char name[] = "zarn", config[] = "NONE.CFG";
      char* argv[] = {name, config, nullptr};
      std::exit(queueListMain(2, argv));
    });
    jobHolder = nullptr;
  }
  std::string written() const { return "Queue list written to " + realPath(node) + "/QUEUE.LST"; }
  // The same as the end's rows show it: broken before the path where the
  // whole does not fit 80 columns (the test's directory, which TMPDIR
  // places, sets its length).
  std::vector<std::string> writtenRows() const {
    if (written().size() <= 80) return {written()};
    return {"Queue list written to", realPath(node) + "/QUEUE.LST"};
  }
};

// The screen of the waiting run: the banner, the messages, the count at
// the record waited for and the status line naming the holder.
std::vector<std::string> waitingScreen(pid_t holder, int tryNumber) {
  std::string command = readFile("/proc/self/comm");
  command.pop_back();
  std::vector<std::string> screen = kBannerUtf8Colour;
  const std::vector<std::string> messages = {
      "",
      std::string(34, ' ') + "Queue List",
      "",
      "Unable to open ZARN.CFG, will use defaults",
      "",
      "QUEUE.LST created, ZARN will write the list into it.",
      "",
      "Scanning User 1",
      "USERS.SUP record 1: locked by " + std::to_string(holder) + " (" + command + "), try " +
          std::to_string(tryNumber) + "/60, attempt 1/10",
  };
  screen.insert(screen.end(), messages.begin(), messages.end());
  return screen;
}

// Ctrl-Z while zarn waits for a record: the terminal given back as at an
// exit (cursor shown, scrolling region and attributes reset, tty modes as
// before) with the cursor below the status line for the shell's line; after
// fg the whole screen again, the shell's text gone, and the run goes on to
// its normal end.
TEST(TerminalJobControl, CtrlZGivesTheTerminalBackAndFgDrawsTheScreenAgain) {
#ifdef ZARN_THREAD_SANITIZER
  // ThreadSanitizer's runtime runs a signal's handler not when the signal
  // comes but at the program's next call into the runtime, so when a
  // Ctrl-Z or a resize takes effect is then the runtime's doing, not the
  // run's: the stop or the redraw may come a status line late, or not
  // before the test gives up. The other builds run these tests as written.
  GTEST_SKIP() << "ThreadSanitizer defers the job-control and resize signals' handlers";
#endif
  WaitingJob run;
  ASSERT_TRUE(run.holder->held());
  PtyJob& job = *run.job;
  const struct termios initial = job.initialModes();
  ASSERT_TRUE(job.waitForPause()) << job.output();
  job.type("\x1a");
  ASSERT_TRUE(job.waitForStop()) << job.output();
  {
    Screen stopped;
    stopped.feed(job.output());
    EXPECT_TRUE(stopped.cursorVisible);
    EXPECT_TRUE(stopped.regionIsWholeScreen());
    EXPECT_TRUE(stopped.attributesReset());
    EXPECT_TRUE(sameModes(job.modes(), initial));
    // The shell's line below the status line, which stays whole.
    ASSERT_NE(stopped.runOf("[1]+  Stopped"), nullptr);
    EXPECT_EQ(stopped.runOf("[1]+  Stopped")->row, 19);
    EXPECT_EQ(stopped.trimmedRow(17), waitingScreen(run.holder->pid(), 1)[16]);
  }
  const std::size_t continued = job.output().size();
  job.continueJob();
  job.releasePause();
  ASSERT_TRUE(job.waitForPause()) << job.output();
  {
    Screen redrawn;
    redrawn.feed(job.output());
    EXPECT_TRUE(redrawn.unknown.empty()) << redrawn.unknown.front();
    EXPECT_EQ(redrawn.screenText(), waitingScreen(run.holder->pid(), 2));
    EXPECT_FALSE(redrawn.cursorVisible);
    // Drawn whole from what was sent after fg alone.
    Screen fromContinue;
    fromContinue.feed(job.output().substr(continued));
    EXPECT_EQ(fromContinue.screenText(), waitingScreen(run.holder->pid(), 2));
  }
  job.releasePause();
  const int status = job.finish();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  Screen end;
  end.feed(job.output());
  EXPECT_TRUE(end.cursorVisible);
  EXPECT_TRUE(end.regionIsWholeScreen());
  const std::vector<std::string> written = run.writtenRows();
  for (std::size_t k = 0; k < written.size(); ++k) {
    EXPECT_EQ(end.trimmedRow(static_cast<int>(25 - written.size() + k)), written[k]);
  }
  for (const std::string& row : end.screenText()) EXPECT_EQ(row.find("Stopped"), std::string::npos);
  EXPECT_TRUE(sameModes(job.modes(), initial));
}

// A window resized while zarn waits: made larger it gets the whole screen
// again, made 80 x 24 the screen without its first row; made smaller than
// that, the terminal back, cleared, and the rest of the run as plain
// lines, beginning with what the screen showed, the status line fitted to
// the window, nothing cut and nothing written twice; and a window that
// started too small and grows to the screen's size gets the screen, with
// everything the plain lines said so far.
TEST(TerminalJobControl, AResizeDrawsTheScreenAgainOrGoesOnInPlainLines) {
#ifdef ZARN_THREAD_SANITIZER
  // ThreadSanitizer's runtime runs a signal's handler not when the signal
  // comes but at the program's next call into the runtime, so when a
  // Ctrl-Z or a resize takes effect is then the runtime's doing, not the
  // run's: the stop or the redraw may come a status line late, or not
  // before the test gives up. The other builds run these tests as written.
  GTEST_SKIP() << "ThreadSanitizer defers the job-control and resize signals' handlers";
#endif
  const struct {
    const char* behaviour;
    int rows, columns;  // from these
    int toRows, toColumns;
    int hidden;  // the screen drawn again without this many first rows
  } redrawn[] = {
      {"larger", 25, 80, 30, 100, 0},
      {"to 80 x 24", 25, 80, 24, 80, 1},
      {"from 80 x 24 to 80 x 25", 24, 80, 25, 80, 0},
      {"from plain lines to the screen's size", 20, 60, 25, 80, 0},
  };
  for (const auto& c : redrawn) {
    SCOPED_TRACE(c.behaviour);
    WaitingJob run(c.rows, c.columns);
    PtyJob& job = *run.job;
    ASSERT_TRUE(job.waitForPause()) << job.output();
    const std::size_t resized = job.output().size();
    job.resize(c.toRows, c.toColumns);
    job.releasePause();
    ASSERT_TRUE(job.waitForPause()) << job.output();
    Screen screen(c.toRows, c.toColumns);
    screen.feed(job.output().substr(resized));
    EXPECT_TRUE(screen.unknown.empty()) << screen.unknown.front();
    std::vector<std::string> expected = waitingScreen(run.holder->pid(), 2);
    expected.erase(expected.begin(), expected.begin() + c.hidden);
    EXPECT_EQ(screen.screenText(), expected);
    EXPECT_FALSE(screen.cursorVisible);
    job.releasePause();
    const int status = job.finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    Screen end(c.toRows, c.toColumns);
    end.feed(job.output());
    EXPECT_TRUE(end.cursorVisible);
    EXPECT_TRUE(end.regionIsWholeScreen());
    // The missing configuration's line comes at the end, also when plain
    // lines had said it before the screen came back.
    const std::string flat = flatOf(end);
    EXPECT_NE(flat.find(squeezed("zarn: no configuration file ")), std::string::npos) << flat;
    EXPECT_NE(flat.find(squeezed(run.written())), std::string::npos) << flat;
  }
  {
    SCOPED_TRACE("smaller");
    WaitingJob run;
    PtyJob& job = *run.job;
    ASSERT_TRUE(job.waitForPause()) << job.output();
    const std::size_t resized = job.output().size();
    job.resize(20, 60);
    job.releasePause();
    ASSERT_TRUE(job.waitForPause()) << job.output();
    job.releasePause();
    const int status = job.finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The missing configuration's line, held for the end of the screen,
    // comes at the end, broken between words to fit the 60 columns.
    const std::string missingLine =
        wrapAtWords("zarn: no configuration file " + realPath(run.node) +
                        "/NONE.CFG (No such file or directory), so the "
                        "defaults hold and the report goes to " +
                        realPath(run.node) + "/QUEUE.LST\n",
                    60);
    // The status line as it was at the change, fitted to the window, stays
    // as the wait's last line; how long it took goes below it.
    EXPECT_EQ(job.output().substr(resized),
              "\x1b"
              "7\x1b[r\x1b"
              "8\x1b[0m\x1b[?25h\x1b[H\x1b[2J"
              "Queue List\r\nUnable to open ZARN.CFG, will use defaults\r\n\r\n"
              "QUEUE.LST created, ZARN will write the list into it.\r\n\r\n"
              "Scanning User 1\r\n" +
                  liveStatus(run.holder->pid(), 2, 1, 60) +
                  "\r\n"
                  "waited 2 s for USERS.SUP record 1\r\n"
                  "Scanning User 7\r\n\r\nWriting queue list\r\n\r\n" +
                  withCrLf(missingLine + wrapAtWords(run.written() + "\n", 60)));
  }
}

// Plain lines on any terminal (a window too small for the screen, a TERM
// that cannot place the cursor): the wait's status is one line, fitted to
// the window so that it never wraps, rewritten in place with a carriage
// return at every try, blanks over what a longer one left; how long it
// took follows on a line of its own.
TEST(TerminalJobControl, PlainLinesOnATerminalRewriteTheWaitsStatusInPlace) {
  const struct {
    const char* term;
    int rows, columns;
  } cases[] = {{"TERM=xterm", 20, 60}, {"TERM=xterm", 12, 40}, {"TERM=dumb", 25, 80}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.term) + " " + std::to_string(c.columns));
    WaitingJob run(c.rows, c.columns,
                   {c.term, "LANG=C.UTF-8", "LC_ALL", "LC_CTYPE", "ZARN_DOSEMU_LOCKS="});
    PtyJob& job = *run.job;
    ASSERT_TRUE(job.waitForPause()) << job.output();
    job.releasePause();
    ASSERT_TRUE(job.waitForPause()) << job.output();
    job.releasePause();
    const int status = job.finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string& output = job.output();
    EXPECT_EQ(output.find('\x1b'), std::string::npos) << output;
    const pid_t holder = run.holder->pid();
    const std::string first = liveStatus(holder, 1, 1, c.columns),
                      second = liveStatus(holder, 2, 1, c.columns);
    EXPECT_LE(first.size(), static_cast<std::size_t>(c.columns - 1));
    EXPECT_NE(first.find("try 1/60"), std::string::npos) << first;
    const std::string padding(first.size() > second.size() ? first.size() - second.size() : 0, ' ');
    EXPECT_NE(output.find("Scanning User 1\r\n" + first + "\r" + second + padding +
                          "\r\nwaited 2 s for USERS.SUP record 1\r\nScanning User 7\r\n"),
              std::string::npos)
        << output;
    Screen screen(c.rows, c.columns);
    screen.feed(output);
    EXPECT_TRUE(screen.unknown.empty()) << screen.unknown.front();
  }
}

// Ctrl-Z and fg during a wait in plain lines leave the shell's lines
// standing: the status goes on below them, on a line of its own.
TEST(TerminalJobControl, CtrlZInPlainLinesGoesOnBelowTheShellsLines) {
#ifdef ZARN_THREAD_SANITIZER
  GTEST_SKIP() << "ThreadSanitizer defers the job-control and resize signals' handlers";
#endif
  {
    WaitingJob run(20, 60);
    PtyJob& job = *run.job;
    ASSERT_TRUE(job.waitForPause()) << job.output();
    job.type("\x1a");
    ASSERT_TRUE(job.waitForStop()) << job.output();
    const std::size_t stopped = job.output().size();
    job.continueJob();
    job.releasePause();
    ASSERT_TRUE(job.waitForPause()) << job.output();
    job.releasePause();
    const int status = job.finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // After the shell's line, the status anew on a line of its own.
    const std::string again = liveStatus(run.holder->pid(), 2, 1, 60) + "\r\nwaited 2 s for ";
    EXPECT_EQ(job.output().substr(stopped, again.size()), again) << job.output().substr(stopped);
  }
}

// The form of the banner picture itself.
TEST(BannerCells, HasTheFrameTheRedArtAndOnlyTheAllowedCells) {
  const std::set<int> characters = {32, 219, 220, 222, 223, 218, 191, 192, 217, 196, 179};
  const std::set<int> attributes = {4, 64, 9, 15};
  const std::set<int> art = {219, 220, 222, 223};
  auto ch = [](int row, int column) {
    return bannerCells[static_cast<std::size_t>(((row - 1) * 80 + column - 1) * 2)];
  };
  auto attr = [](int row, int column) {
    return bannerCells[static_cast<std::size_t>(((row - 1) * 80 + column - 1) * 2 + 1)];
  };
  int artOnFrameRow4 = 0, artOnFrameRow6 = 0;
  for (int row = 1; row <= 8; ++row) {
    int artInRow = 0;
    for (int column = 1; column <= 80; ++column) {
      SCOPED_TRACE(std::to_string(row) + "," + std::to_string(column));
      const int c = ch(row, column), a = attr(row, column);
      EXPECT_TRUE(characters.count(c));
      EXPECT_TRUE(attributes.count(a));
      const bool inArt = row >= 2 && column >= 5 && column <= 76;
      const bool frameLine = (row == 4 || row == 6) && column > 1 && column < 80;
      if (art.count(c)) {
        EXPECT_TRUE(inArt);
        EXPECT_TRUE(c == 219 ? a == 4 : (a == 4 || a == 64));
        ++artInRow;
        if (row == 4) ++artOnFrameRow4;
        if (row == 6) ++artOnFrameRow6;
      } else if (frameLine) {
        EXPECT_EQ(c, 196);
        EXPECT_EQ(a, 9);
      } else if (row == 5 && (column == 1 || column == 80)) {
        EXPECT_EQ(c, 179);
        EXPECT_EQ(a, 9);
      } else if (row == 4 && (column == 1 || column == 80)) {
        EXPECT_EQ(c, column == 1 ? 218 : 191);
        EXPECT_EQ(a, 9);
      } else if (row == 6 && (column == 1 || column == 80)) {
        EXPECT_EQ(c, column == 1 ? 192 : 217);
        EXPECT_EQ(a, 9);
      } else {
        EXPECT_EQ(c, 32);
      }
    }
    if (row >= 2) {
      EXPECT_GT(artInRow, 0) << "row " << row;
    }
  }
  // The art breaks both of the frame's lines.
  EXPECT_GT(artOnFrameRow4, 0);
  EXPECT_GT(artOnFrameRow6, 0);
}

}  // namespace
}  // namespace zarn::test

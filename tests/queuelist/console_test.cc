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

#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "banner.h"
#include "board.h"
#include "explain.h"
#include "pty_job.h"
#include "run.h"
#include "run_zarn.h"
#include "sanitizers.h"
#include "testutil.h"
#include "vt_screen.h"
#include "zarn/bbsdata.h"
#include "zarn/syscalls.h"

namespace zarn::test {
namespace {

using Screen = VtScreen;

struct TerminalRun {
  std::string output;  // everything written to the terminal
  int exitCode = -1;
  int signal = 0;
  bool core = false;
  Screen screen;
  struct termios before {
  }, after{};  // the terminal's modes before and after the run
};

// Applies "NAME=value" settings, and "NAME" alone to unset one.
void applyEnvironment(const std::vector<std::string>& environment) {
  for (const std::string& setting : environment) {
    const std::size_t equals = setting.find('=');
    if (equals == std::string::npos) {
      ::unsetenv(setting.c_str());
    } else {
      ::setenv(setting.substr(0, equals).c_str(), setting.substr(equals + 1).c_str(), 1);
    }
  }
}

// The terminal most tests run on: colours, a hidden cursor, UTF-8.
const std::vector<std::string> kXterm = {"TERM=xterm", "LANG=C.UTF-8", "LC_ALL", "LC_CTYPE"};

// Runs the program in a child on a pseudo-terminal of `rows` x `columns`
// (standard output and error both on it, as in a sysop's shell).
TerminalRun runOnTerminal(const std::vector<std::string>& args, const std::string& directory,
                          const std::vector<std::string>& environment = kXterm,
                          void (*onPause)(int) = nullptr, int rows = 25, int columns = 80) {
  TempDir capture;
  const std::string pausePath = capture.file("pauses");
  struct winsize size {};
  size.ws_row = static_cast<unsigned short>(rows);
  size.ws_col = static_cast<unsigned short>(columns);
  int master = -1;
  std::fflush(nullptr);
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid == 0) {
    if (::chdir(directory.c_str()) != 0) ::_exit(127);
    ::unsetenv("NO_COLOR");
    applyEnvironment(environment);
    pauseRecord::fd = ::open(pausePath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (onPause) pauseRecord::onPause = onPause;
    systemCalls().pause = pauseRecord::record;
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    queueListMain(static_cast<int>(args.size()), argv.data());
  }
  TerminalRun run{"", -1, 0, false, Screen(rows, columns)};
  ::tcgetattr(master, &run.before);
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n > 0) {
      run.output.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once the child has closed the terminal
    }
  }
  ::tcgetattr(master, &run.after);
  ::close(master);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) {
    run.signal = WTERMSIG(status);
    run.core = WCOREDUMP(status);
  }
  run.screen.feed(run.output);
  return run;
}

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
    const Screen::Run* written = s.runOf("Queue list written to /");
    ASSERT_NE(written, nullptr);
    EXPECT_EQ(written->column, 1);
    EXPECT_EQ(s.row(), 25);
    EXPECT_EQ(s.column(), 1);
    const std::string after = run.output.substr(run.output.rfind("\x1b[?25h") + 6);
    if (c.scrolls >= 0) {
      EXPECT_EQ(s.scrolls, c.scrolls);
      EXPECT_EQ(written->row, 24);
    } else {
      // The missing file's line, broken between words to fit the 80
      // columns, then where the list went.
      const std::string expected = "zarn: no configuration file " + realPath(node) +
                                   "/MISSING.CFG (No such file or directory), so the defaults "
                                   "hold and the report goes to " +
                                   realPath(node) + "/QUEUE.LST\r\nQueue list written to " +
                                   realPath(node) + "/QUEUE.LST\r\n";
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
      const Screen::Cell& cell = run.screen.at(row, column);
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
  EXPECT_EQ(run.screen.at(2, 5).ch, U'\u2588');
  EXPECT_EQ(run.screen.at(2, 27).ch, U'\u2584');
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

// Every terminal size, locale and terminal type a sysop meets: the full
// screen only on a terminal of 80 x 25 whose description addresses the
// cursor, its glyphs by the locale, colours and a hidden cursor only where
// the description has them; plain lines on anything smaller (nothing cut,
// nothing repeated) and without a usable TERM. Every run gives the terminal
// back as it found it.
TEST(TerminalScreen, EachSizeLocaleAndTerminalTypeGetsItsScreenAndTheTerminalBack) {
  const struct { int rows, columns; } sizes[] = {{25, 80}, {24, 80}, {20, 60}, {12, 40}};
  const char* locales[] = {"LANG=C", "LANG=C.UTF-8"};
  const char* terms[] = {"TERM=vt100", "TERM=dumb", "TERM", "TERM=xterm-256color"};
  TempDir dir;
  std::string node = Board(dir.path()).putLayout(board());
  // A configuration that is read: nothing follows the screen but where the
  // list went.
  writeFile(node + "/ZARN.CFG", "Title\nQUEUE.LST\n");
  const std::string written = "Queue list written to " + realPath(node) + "/QUEUE.LST";
  for (const auto& size : sizes) {
    for (const char* locale : locales) {
      for (const char* term : terms) {
        SCOPED_TRACE(std::to_string(size.columns) + "x" + std::to_string(size.rows) + " " + locale +
                     " " + term);
        TerminalRun run =
            runOnTerminal({"zarn", "ZARN.CFG"}, node, {term, locale, "LC_ALL", "LC_CTYPE"}, nullptr,
                          size.rows, size.columns);
        ASSERT_EQ(run.exitCode, 0) << run.output;
        const Screen& s = run.screen;
        EXPECT_TRUE(s.unknown.empty()) << s.unknown.front();
        EXPECT_TRUE(sameModes(run.before, run.after));
        const std::string termName = term;
        const bool fullScreen =
            size.rows == 25 && (termName == "TERM=vt100" || termName == "TERM=xterm-256color");
        if (!fullScreen) {
          // The terminal's output translation makes each line end CR LF.
          EXPECT_EQ(run.output,
                    "Queue List\r\n\r\n"
                    "QUEUE.LST created, ZARN will write the list into it.\r\n\r\n"
                    "Scanning User 7\r\n\r\nWriting queue list\r\n\r\n" +
                        // Too long for the width, broken between words.
                        (written.size() > static_cast<std::size_t>(size.columns)
                             ? "Queue list written to\r\n" + realPath(node) + "/QUEUE.LST"
                             : written) +
                        "\r\n");
          continue;
        }
        const bool colour = termName == "TERM=xterm-256color";
        const bool utf8 = std::string(locale) == "LANG=C.UTF-8";
        std::vector<std::string> expected = utf8 ? (colour ? kBannerUtf8Colour : kBannerUtf8Mono)
                                                 : (colour ? kBannerAsciiColour : kBannerAsciiMono);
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
            "",
            "",
            "",
            "",
            "",
            "",
            written,
        };
        expected.insert(expected.end(), messages.begin(), messages.end());
        EXPECT_EQ(s.screenText(), expected);
        EXPECT_EQ(s.colourSeen, colour);
        // vt100 cannot hide its cursor: it is neither hidden nor shown.
        EXPECT_EQ(s.hides, colour ? 1 : 0);
        EXPECT_EQ(s.shows > 0, colour);
        // Given back: cursor shown, whole screen scrolling, attributes reset,
        // at column 1 below the last line.
        EXPECT_TRUE(s.cursorVisible);
        EXPECT_TRUE(s.regionIsWholeScreen());
        EXPECT_TRUE(s.attributesReset());
        EXPECT_EQ(s.row(), 25);
        EXPECT_EQ(s.column(), 1);
      }
    }
  }
}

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
  EXPECT_EQ(screen.screen.trimmedRow(15), "Scanning User 7");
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
    LockHolder holder(dir.file("BBS/MWORK/USERS.SUP"), 0, 10);
    ASSERT_TRUE(holder.held());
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
    EXPECT_NE(
        run.output.find("The previous queue list in " + realPath(node) + "/QUEUE.LST was kept"),
        std::string::npos);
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
const LockHolder* waitHolder = nullptr;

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
  LockHolder holder(dir.file("BBS/MWORK/USERS.SUP"), 119 * recordSize, recordSize);
  ASSERT_TRUE(holder.held());
  waitHolder = &holder;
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
      "USERS.SUP record 120: locked by " + std::to_string(holder.pid()) + " (" + command + ")";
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

// --- Job control and resizing, with zarn as a shell's job on a terminal.

// What the job's pause seam does: at the second pause the node's lock goes
// (the third try gets the record), and every pause waits for the test.
int jobPauses = 0;
const LockHolder* jobHolder = nullptr;
void jobPause(unsigned) {
  if (++jobPauses == 2 && jobHolder) jobHolder->end();
  PtyJob::pauseHere();
}

// A board whose user 1 a node holds until the run's second pause, and a
// zarn run on it as the job of a terminal of `rows` x `columns`.
struct WaitingJob {
  TempDir dir;
  std::string node = Board(dir.path()).putLayout(board());
  LockHolder holder{dir.file("BBS/MWORK/USERS.SUP"), 0, 10};
  std::unique_ptr<PtyJob> job;

  explicit WaitingJob(int rows = 25, int columns = 80) {
    jobHolder = &holder;
    job = std::make_unique<PtyJob>(rows, columns, kXterm, [this] {
      if (::chdir(node.c_str()) != 0) ::_exit(127);
      systemCalls().pause = jobPause;
      char name[] = "zarn", config[] = "NONE.CFG";
      char* argv[] = {name, config, nullptr};
      queueListMain(2, argv);
    });
    jobHolder = nullptr;
  }
  std::string written() const { return "Queue list written to " + realPath(node) + "/QUEUE.LST"; }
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
  ASSERT_TRUE(run.holder.held());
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
    EXPECT_EQ(stopped.trimmedRow(17), waitingScreen(run.holder.pid(), 1)[16]);
  }
  const std::size_t continued = job.output().size();
  job.continueJob();
  job.releasePause();
  ASSERT_TRUE(job.waitForPause()) << job.output();
  {
    Screen redrawn;
    redrawn.feed(job.output());
    EXPECT_TRUE(redrawn.unknown.empty()) << redrawn.unknown.front();
    EXPECT_EQ(redrawn.screenText(), waitingScreen(run.holder.pid(), 2));
    EXPECT_FALSE(redrawn.cursorVisible);
    // Drawn whole from what was sent after fg alone.
    Screen fromContinue;
    fromContinue.feed(job.output().substr(continued));
    EXPECT_EQ(fromContinue.screenText(), waitingScreen(run.holder.pid(), 2));
  }
  job.releasePause();
  const int status = job.finish();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  Screen end;
  end.feed(job.output());
  EXPECT_TRUE(end.cursorVisible);
  EXPECT_TRUE(end.regionIsWholeScreen());
  EXPECT_EQ(end.trimmedRow(24), run.written());
  for (const std::string& row : end.screenText()) EXPECT_EQ(row.find("Stopped"), std::string::npos);
  EXPECT_TRUE(sameModes(job.modes(), initial));
}

// A window made larger while zarn runs gets the whole screen again; one
// made smaller than 80 x 25 gets the terminal back, cleared, and the rest of
// the run as plain lines, beginning with what the screen showed, nothing
// cut and nothing written twice.
TEST(TerminalJobControl, AResizeDrawsTheScreenAgainOrGoesOnInPlainLines) {
#ifdef ZARN_THREAD_SANITIZER
  // ThreadSanitizer's runtime runs a signal's handler not when the signal
  // comes but at the program's next call into the runtime, so when a
  // Ctrl-Z or a resize takes effect is then the runtime's doing, not the
  // run's: the stop or the redraw may come a status line late, or not
  // before the test gives up. The other builds run these tests as written.
  GTEST_SKIP() << "ThreadSanitizer defers the job-control and resize signals' handlers";
#endif
  {
    SCOPED_TRACE("larger");
    WaitingJob run;
    PtyJob& job = *run.job;
    ASSERT_TRUE(job.waitForPause()) << job.output();
    const std::size_t resized = job.output().size();
    job.resize(30, 100);
    job.releasePause();
    ASSERT_TRUE(job.waitForPause()) << job.output();
    Screen redrawn(30, 100);
    redrawn.feed(job.output().substr(resized));
    EXPECT_TRUE(redrawn.unknown.empty()) << redrawn.unknown.front();
    EXPECT_EQ(redrawn.screenText(), waitingScreen(run.holder.pid(), 2));
    job.releasePause();
    const int status = job.finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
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
    // The status line as the screen showed it when the change was made.
    const std::vector<std::string> shown = waitingScreen(run.holder.pid(), 2);
    // The missing configuration's line, held for the end of the screen,
    // comes at the end, broken between words to fit the 60 columns.
    std::string missingLine = wrapAtWords("zarn: no configuration file " + realPath(run.node) +
                                              "/NONE.CFG (No such file or directory), so the "
                                              "defaults hold and the report goes to " +
                                              realPath(run.node) + "/QUEUE.LST\n",
                                          60);
    for (std::size_t at = 0; (at = missingLine.find('\n', at)) != std::string::npos; at += 2) {
      missingLine.replace(at, 1, "\r\n");
    }
    EXPECT_EQ(job.output().substr(resized),
              "\x1b"
              "7\x1b[r\x1b"
              "8\x1b[0m\x1b[?25h\x1b[H\x1b[2J"
              "Queue List\r\nUnable to open ZARN.CFG, will use defaults\r\n\r\n"
              "QUEUE.LST created, ZARN will write the list into it.\r\n\r\n"
              "Scanning User 1\r\n" +
                  shown.back() +
                  "\r\n"
                  "waited 2 s for USERS.SUP record 1\r\n"
                  "Scanning User 7\r\n\r\nWriting queue list\r\n\r\n" +
                  missingLine + run.written() + "\r\n");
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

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
#include <set>
#include <string>
#include <vector>

#include "board.h"
#include "run.h"
#include "run_zarn.h"
#include "testutil.h"
#include "zarn/bbsdata.h"
#include "zarn/syscalls.h"

namespace zarn::test {
namespace {

// --- A screen of 25 rows by 80 columns that understands the sequences a
// full-screen program sends: CUP, ED, DECSTBM, SGR, DECTCEM, IND, DECSC,
// DECRC, CR, LF and UTF-8 text. Anything else is recorded as unknown.
class Screen {
 public:
  struct Cell {
    char32_t ch = U' ';
    int fg = -1, bg = -1;  // PC colours; -1 is the terminal's default
  };
  struct Run {
    int row, column, fg;
    std::string text;
  };

  void feed(const std::string& bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
      unsigned char b = static_cast<unsigned char>(bytes[i]);
      if (b == 0x1b) {
        i = escape(bytes, i);
      } else if (b == '\r') {
        column_ = 1;
        endRun();
        ++i;
      } else if (b == '\n') {
        lineFeed();
        ++i;
      } else if (b < 0x20) {
        unknown.push_back(std::string(1, static_cast<char>(b)));
        ++i;
      } else {
        char32_t ch = b;
        std::size_t length = 1;
        if (b >= 0xf0) {
          ch = b & 0x07, length = 4;
        } else if (b >= 0xe0) {
          ch = b & 0x0f, length = 3;
        } else if (b >= 0xc0) {
          ch = b & 0x1f, length = 2;
        }
        for (std::size_t k = 1; k < length && i + k < bytes.size(); ++k) {
          ch = (ch << 6) | (static_cast<unsigned char>(bytes[i + k]) & 0x3f);
        }
        put(ch);
        i += length;
      }
    }
  }

  const Cell& at(int row, int column) const { return cells_[row - 1][column - 1]; }
  std::string rowText(int row) const {
    std::string text;
    for (int c = 1; c <= 80; ++c) {
      char32_t ch = at(row, c).ch;
      text.push_back(ch < 128 ? static_cast<char>(ch) : '?');
    }
    return text;
  }
  // The first run of text that begins with `text`, as it was written.
  const Run* runOf(const std::string& text) const {
    for (const Run& run : runs) {
      if (run.text.compare(0, text.size(), text) == 0) return &run;
    }
    return nullptr;
  }
  int row() const { return row_; }
  int column() const { return column_; }

  bool cursorVisible = true;
  int hides = 0, shows = 0, scrolls = 0;
  bool colourSeen = false;
  std::vector<Run> runs;
  std::vector<std::string> unknown;

 private:
  // ANSI colour index (red 1, green 2, blue 4) to the PC's (blue 1, green 2,
  // red 4).
  static int pcOf(int ansi) {
    static const int table[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    return table[ansi & 7];
  }

  void endRun() { inRun_ = false; }

  void put(char32_t ch) {
    if (column_ > 80) {  // pending wrap
      column_ = 1;
      lineFeed();
    }
    Cell& cell = cells_[row_ - 1][column_ - 1];
    cell.ch = ch;
    cell.fg = fg_;
    cell.bg = bg_;
    if (!inRun_) {
      runs.push_back({row_, column_, fg_, ""});
      inRun_ = true;
    }
    runs.back().text.push_back(ch < 128 ? static_cast<char>(ch) : '?');
    ++column_;
  }

  void lineFeed() {
    endRun();
    if (row_ == bottom_) {
      for (int r = top_; r < bottom_; ++r) {
        for (int c = 0; c < 80; ++c) cells_[r - 1][c] = cells_[r][c];
      }
      for (int c = 0; c < 80; ++c) cells_[bottom_ - 1][c] = Cell{};
      ++scrolls;
    } else if (row_ < 25) {
      ++row_;
    }
    if (column_ > 80) column_ = 80;
  }

  std::size_t escape(const std::string& bytes, std::size_t i) {
    endRun();
    if (i + 1 >= bytes.size()) return bytes.size();
    char kind = bytes[i + 1];
    if (kind == 'D') {
      if (column_ > 80) column_ = 80;
      lineFeed();
      return i + 2;
    }
    if (kind == '7') {
      savedRow_ = row_, savedColumn_ = column_;
      return i + 2;
    }
    if (kind == '8') {
      row_ = savedRow_, column_ = savedColumn_;
      return i + 2;
    }
    if (kind != '[') {
      unknown.push_back(bytes.substr(i, 2));
      return i + 2;
    }
    std::size_t j = i + 2;
    bool privateMode = j < bytes.size() && bytes[j] == '?';
    if (privateMode) ++j;
    std::vector<int> params;
    int value = -1;
    while (j < bytes.size() && ((bytes[j] >= '0' && bytes[j] <= '9') || bytes[j] == ';')) {
      if (bytes[j] == ';') {
        params.push_back(value);
        value = -1;
      } else {
        value = (value < 0 ? 0 : value * 10) + (bytes[j] - '0');
      }
      ++j;
    }
    params.push_back(value);
    if (j >= bytes.size()) return j;
    char final = bytes[j];
    auto param = [&](std::size_t k, int fallback) {
      return k < params.size() && params[k] >= 0 ? params[k] : fallback;
    };
    if (privateMode && param(0, 0) == 25 && (final == 'l' || final == 'h')) {
      cursorVisible = final == 'h';
      (final == 'h' ? shows : hides)++;
    } else if (!privateMode && final == 'H') {
      row_ = param(0, 1), column_ = param(1, 1);
    } else if (!privateMode && final == 'J' && param(0, 0) == 2) {
      for (auto& line : cells_) {
        for (Cell& cell : line) cell = Cell{U' ', -1, bg_};
      }
    } else if (!privateMode && final == 'r') {
      top_ = param(0, 1), bottom_ = param(1, 25);
      row_ = 1, column_ = 1;
    } else if (!privateMode && final == 'm') {
      for (std::size_t k = 0; k < params.size(); ++k) {
        int p = params[k] < 0 ? 0 : params[k];
        if (p == 0) {
          fg_ = bg_ = -1;
        } else if (p >= 30 && p <= 37) {
          fg_ = pcOf(p - 30), colourSeen = true;
        } else if (p >= 90 && p <= 97) {
          fg_ = 8 + pcOf(p - 90), colourSeen = true;
        } else if (p >= 40 && p <= 47) {
          bg_ = pcOf(p - 40), colourSeen = true;
        } else {
          unknown.push_back(bytes.substr(i, j + 1 - i));
        }
      }
    } else {
      unknown.push_back(bytes.substr(i, j + 1 - i));
    }
    return j + 1;
  }

  Cell cells_[25][80];
  int row_ = 1, column_ = 1, top_ = 1, bottom_ = 25;
  int savedRow_ = 1, savedColumn_ = 1;
  int fg_ = -1, bg_ = -1;
  bool inRun_ = false;
};

struct TerminalRun {
  std::string output;  // everything written to the terminal
  int exitCode = -1;
  int signal = 0;
  Screen screen;
};

// Runs the program in a child on a pseudo-terminal of 80 x 25 (standard
// output and error both on it, as in a sysop's shell).
TerminalRun runOnTerminal(const std::vector<std::string>& args, const std::string& directory,
                          const std::vector<std::string>& environment = {"TERM=xterm"},
                          void (*onPause)(int) = nullptr) {
  TempDir capture;
  const std::string pausePath = capture.file("pauses");
  struct winsize size {};
  size.ws_row = 25;
  size.ws_col = 80;
  int master = -1;
  std::fflush(nullptr);
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid == 0) {
    if (::chdir(directory.c_str()) != 0) ::_exit(127);
    ::unsetenv("NO_COLOR");
    for (const std::string& setting : environment) ::putenv(const_cast<char*>(setting.c_str()));
    pauseRecord::fd = ::open(pausePath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (onPause) pauseRecord::onPause = onPause;
    systemCalls().pause = pauseRecord::record;
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    queueListMain(static_cast<int>(args.size()), argv.data());
  }
  TerminalRun run;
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
  ::close(master);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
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
       0},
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
    EXPECT_EQ(s.scrolls, c.scrolls);
    // Given back: cursor shown at column 1 of row 24, hidden all along;
    // there, on the terminal given back, where the list went.
    EXPECT_GE(s.hides, 1);
    EXPECT_TRUE(s.cursorVisible);
    const Screen::Run* written = s.runOf("Queue list written to /");
    ASSERT_NE(written, nullptr);
    EXPECT_EQ(written->row, 24);
    EXPECT_EQ(written->column, 1);
    EXPECT_EQ(s.row(), 25);
    EXPECT_EQ(s.column(), 1);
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
  TerminalRun run = runOnTerminal({"zarn", "NONE.CFG"}, node);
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
  TerminalRun run = runOnTerminal({"zarn", "NONE.CFG"}, node, {"TERM=xterm", "NO_COLOR=1"});
  ASSERT_EQ(run.exitCode, 0);
  EXPECT_FALSE(run.screen.colourSeen);
  ASSERT_NE(run.screen.runOf("Scanning User "), nullptr);
  EXPECT_EQ(run.screen.runOf("Scanning User ")->row, 16);
  // The art is still drawn; a black-on-red half block shows as its
  // complement in the text colour.
  EXPECT_EQ(run.screen.at(2, 5).ch, U'\u2588');
  EXPECT_EQ(run.screen.at(2, 27).ch, U'\u2584');
  EXPECT_TRUE(run.screen.cursorVisible);
}

TEST(TerminalScreen, DumbTerminalGetsPlainLinesWithoutEscapes) {
  TempDir dir;
  std::string node = Board(dir.path()).putLayout(board());
  TerminalRun run = runOnTerminal({"zarn", "NONE.CFG"}, node, {"TERM=dumb"});
  ASSERT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.output.find('\x1b'), std::string::npos);
  // The terminal's own output translation turns each line end into CR LF.
  EXPECT_EQ(run.output,
            "Queue List\r\nUnable to open ZARN.CFG, will use defaults\r\n\r\n"
            "QUEUE.LST created, ZARN will write the list into it.\r\n\r\n"
            "Scanning User 7\r\n\r\nWriting queue list\r\n\r\n"
            "Queue list written to " +
                realPath(node) + "/QUEUE.LST\r\n");
}

TEST(TerminalScreen, CtrlCDuringThePauseGivesTheTerminalBack) {
  TempDir dir;
  std::string node = Board(dir.path()).putLayout(board());
  TerminalRun run = runOnTerminal({"zarn"}, node, {"TERM=xterm"}, [](int) { ::raise(SIGINT); });
  EXPECT_EQ(run.signal, SIGINT);
  EXPECT_TRUE(run.screen.cursorVisible);
  EXPECT_EQ(run.screen.column(), 1);  // the open line was ended
  EXPECT_TRUE(run.screen.unknown.empty());
  EXPECT_FALSE(fileExists(node + "/QUEUE.LST"));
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
  EXPECT_NE(run.output.find("USERS.IDX holds 1 entries, fewer than the 7 users of USERS.DAT"),
            std::string::npos);
  EXPECT_GT(run.output.find("zarn: "), run.output.rfind("\x1b[?25h"));
  EXPECT_EQ(run.screen.column(), 1);
}

// The lock holder of the wait test, reached from the run's pause seam in
// the forked child.
const LockHolder* waitHolder = nullptr;

// A node holds user 120's record for three tries. The scan reads users 1 to
// 104 in its first window and waits on the second: the count shows 104 when
// the wait begins, one status line below it is redrawn at each try, and it
// is blanked once the record is free.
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
  TerminalRun run = runOnTerminal({"zarn", "NONE.CFG"}, node, {"TERM=xterm"}, [](int pause) {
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
  const std::vector<std::string> expected = {
      "count 104",
      "waiting for USERS.SUP record 120: locked (try 1 of 60, attempt 1 of 10)",
      "waiting for USERS.SUP record 120: locked (try 2 of 60, attempt 1 of 10)",
      "waiting for USERS.SUP record 120: locked (try 3 of 60, attempt 1 of 10)",
      "",
      "count 150",
  };
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(s.rowText(17), std::string(80, ' '));
  ASSERT_NE(s.runOf("Writing queue list"), nullptr);
  EXPECT_EQ(s.runOf("Writing queue list")->row, 18);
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

// The console of the Queue List run: standard error, shown either as a full
// 80 x 25 text screen (a terminal) or as plain lines (a file, a pipe, cron,
// a window too small for the screen).
//
// The run talks to it as to a PC text console: clear, put a rectangle of
// character/attribute cells, place the cursor, read the cursor's row, set the
// text and background colour, hide and show the cursor, write text. On that
// console a line feed moves one row down in the same column and a carriage
// return goes to column 1, so messages end in "\n\r".
//
// The console keeps its own model of the 80 x 25 screen (every cell, the
// cursor, wrapping at column 80, scrolling below row 25) whatever it shows.
// Terminal mode drives the terminal with ECMA-48 sequences so the two agree:
// the scrolling region is set to the screen's rows, a line feed is sent as
// IND (ESC D), which moves down without going to column 1 whatever the tty's
// output translation, and the PC colours are mapped onto the ANSI ones. On
// a terminal of exactly 24 rows the screen is shown without its first row,
// which the banner leaves blank: every row is one higher, and the screen
// scrolls at the same moments. Plain mode sends no escape sequence: cursor
// placement and colours are dropped, a line feed ends a line, carriage
// returns vanish and the banner picture is left out.
//
// The screen survives job control and resizing: on SIGTSTP the terminal is
// given back as at an exit and the process stops; on SIGCONT, and on a
// SIGWINCH that leaves the terminal large enough, the whole screen is drawn
// again from the model at the next flush. A SIGWINCH that makes the terminal
// too small gives the terminal back, clears it and goes on in plain mode,
// starting with the messages shown so far; one that makes it large enough
// again draws the screen again, from the model.
#pragma once

#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace zarn {

// The PC text colours the run uses.
inline constexpr int kBlack = 0;
inline constexpr int kGreen = 2;
inline constexpr int kRed = 4;
inline constexpr int kLightBlue = 9;
inline constexpr int kLightGreen = 10;
inline constexpr int kLightMagenta = 13;
inline constexpr int kYellow = 14;
inline constexpr int kWhite = 15;

// A cell's attribute byte: the background colour (0 to 7) in bits 4-6, the
// text colour (0 to 15) in bits 0-3; bit 7 (blinking) is ignored.
inline constexpr std::uint8_t kTextColourBits = 0x0f;
inline constexpr std::uint8_t kBackgroundBits = 0x70;
inline constexpr std::uint8_t kBlinkBit = 0x80;
constexpr std::uint8_t cellAttribute(int textColour, int background) {
  return static_cast<std::uint8_t>((background << 4 & kBackgroundBits) |
                                   (textColour & kTextColourBits));
}

inline constexpr int kScreenColumns = 80;
inline constexpr int kScreenRows = 25;

// The rows of a terminal that shows the screen without its first row.
inline constexpr int kShortScreenRows = kScreenRows - 1;

struct ConsoleOptions {
  int fd = 2;
  bool terminal = false;  // full screen with escape sequences, from the start
  // The terminal's description can show the screen: a window resized to a
  // size that fits it gets the screen, one resized smaller plain lines.
  bool screenCapable = false;
  // `fd` is a terminal: in plain mode a status line may be rewritten in
  // place with a carriage return.
  bool liveLines = false;
  // The terminal's rows (0: not known); 24 shows the screen without its
  // first row.
  int rows = 0;
  bool colour = true;        // false: no colour sequences
  bool unicode = true;       // glyphs as UTF-8; false: their ASCII stand-ins
  bool hidesCursor = true;   // the cursor is hidden while the screen is up
  bool scrollRegion = true;  // rows 1-25 are made the scrolling region
};

// Whether a terminal of `rows` x `columns` shows the screen: 80 columns or
// more, and 24 or 25 rows, or more with a scrolling region.
bool screenFits(int rows, int columns, bool scrollRegion);

// The one place that decides how the console is shown. Terminal mode when
// `fd` is a terminal whose description (TERM, through terminfo) addresses
// the cursor with ECMA-48 sequences and whose size fits the screen
// (screenFits; a terminal that gives no size counts as its description's
// "lines" and "cols"); plain lines otherwise (TERM unset, "dumb" or
// unknown, a smaller window). Colour when the description has colours and
// NO_COLOR is not set to a non-empty value; the cursor hidden when it can
// be; UTF-8 glyphs when the locale's character set is UTF-8, ASCII
// stand-ins otherwise. A caller that wants no screen at all starts the
// console with `terminal`, `screenCapable` and `liveLines` false.
// `isTerminal` is what isatty(fd) says, for a caller that has asked
// already.
ConsoleOptions detectConsole(int fd);
ConsoleOptions detectConsole(int fd, bool isTerminal);

// `text` cut to at most `width` characters at a space when it is longer
// (the spaces and a comma or colon before the cut go too), or at `width`
// when it holds no space to cut at: a line that never breaks inside a word.
std::string fittedAtWord(std::string_view text, std::size_t width);

// The handlers of the job-control signals for a console that can show the
// screen; each calls the console's own step for its signal (onStopSignal,
// onContinueSignal, onResizeSignal).
struct ConsoleSignals {
  void (*stop)(int) = nullptr;    // SIGTSTP
  void (*resume)(int) = nullptr;  // SIGCONT
  void (*resize)(int) = nullptr;  // SIGWINCH
};

// The console of one run. A console starts blank, with the cursor at column
// 1 of row 1 and no colours set.
class Console {
 public:
  Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Starts the console with the given options. On a terminal that can show
  // the screen it also gives SIGTSTP, SIGCONT and SIGWINCH to `signals`
  // (a SIGTSTP the caller ignores stays ignored).
  void start(const ConsoleOptions& options, const ConsoleSignals& signals);
  // Whether the console is in terminal mode now (a resize may end it, or
  // start it again).
  bool isTerminal() const { return options_.terminal; }
  // Whether the console keeps its screen for a later switch to terminal
  // mode (plain mode on a terminal that can show the screen once it is
  // large enough), so that what plain mode does not show must still be
  // drawn into the model.
  bool keepsScreen() const { return options_.terminal || options_.screenCapable; }
  // How many times the screen has been drawn afresh after plain lines (a
  // window grown large enough): what was written as plain lines before is
  // no longer on the terminal.
  unsigned screenReturns() const { return screenReturns_; }
  // True once after a resize switched the console to plain mode, or the run
  // was continued after a stop in plain mode, while a line was open: that
  // line has been ended, so what was to follow on it must begin a line of
  // its own.
  bool takeBrokenLine();

  void clearScreen();
  // Puts width x height cells (a character byte of code page 437, then an
  // attribute byte, row by row) with their top-left cell at column `left`,
  // row `top`. Leaves the cursor and the text colours as they were.
  void putCells(const std::uint8_t* cells, int left, int top, int width, int height);
  void gotoXY(int column, int row);
  int whereY() const { return row_; }
  void setTextColour(int colour);
  void setBackground(int colour);
  void hideCursor();
  void showCursor();
  void write(std::string_view text);
  // Writes text in plain mode only: a line of plain output that the screen
  // does not have (a wait's lines, a warning); the model is not touched.
  void writePlain(std::string_view text);
  // Writes text that comes from a file (a setting, a board's name), never
  // as control codes: on a terminal every byte is one cell showing its code
  // page 437 glyph (cp437Glyph: control bytes as their pictures, ESC as an
  // arrow); in plain mode every byte that is not printable ASCII becomes
  // '?'. Line feeds and carriage returns in the text are shown too, never
  // obeyed.
  void writeFileText(std::string_view text);
  // Sends what the console holds; every operation above may keep its bytes
  // until the next flush. Pauses and the end of the run flush. A redraw or a
  // switch to plain mode that a signal asked for is made here, in place of
  // the bytes held.
  void flush();

  // Ends the open line, if any, so that what follows starts in column 1: a
  // carriage return and line feed on a terminal when the cursor is not in
  // column 1, a line end in plain mode when a line is open.
  void endLine();

  // Operations made while one of these lives draw the screen only: the
  // model, and the terminal in terminal mode; plain mode writes nothing of
  // them (the count redrawn in place, which plain output writes once).
  class ScreenOnly {
   public:
    explicit ScreenOnly(Console& console) : console_(console) { ++console_.screenOnly_; }
    ~ScreenOnly() { --console_.screenOnly_; }
    ScreenOnly(const ScreenOnly&) = delete;
    ScreenOnly& operator=(const ScreenOnly&) = delete;

   private:
    Console& console_;
  };

  // A status line of the screen that is redrawn in place (the model, and
  // the terminal in terminal mode; plain mode writes nothing of it): on the
  // cursor's row when the cursor is in column 1 (an empty row below the last
  // message), else on the row below it. At most 79 columns; the cursor and
  // the colours stay where they were. clearStatus blanks it; endStatus
  // leaves it standing as the last line and puts the cursor in column 1
  // below it.
  void showStatus(std::string_view text);
  void clearStatus();
  void endStatus();

  // Plain mode on a terminal: the terminal's width now (from the window, 80
  // when it gives none), 0 elsewhere. A line written for it fits in one
  // column less, so the terminal never wraps it.
  int liveWidth();
  // Plain mode on a terminal: shows `text` (within liveWidth() - 1 columns)
  // as a line rewritten in place: the first call ends an open line and
  // writes it, each further one returns to its start with a carriage return
  // and writes over it (blanks over what is left of the longer one before).
  // A window of another width since the last call starts a new line
  // instead, since the terminal may have rewrapped the old one. Elsewhere
  // it does nothing. Any other output first ends the line.
  void liveLine(std::string_view text);
  // Ends the line of liveLine, leaving it as it stands.
  void endLiveLine();
  // What the line rewritten in place shows while the screen's status line
  // is up, fitted to a width: asked for when a resize turns the screen into
  // plain lines (none: the status row's text, cut between words).
  void setLiveLineSource(std::function<std::string(std::size_t width)> source);

  // Gives the terminal back to the shell: colours reset, scrolling region
  // reset, cursor shown, and, when `endLine` is set, the open line ended (an
  // exit that did not come through the run's own finish, where other output
  // such as a fatal message may have been written after the last message).
  // Only the first call does anything.
  void restore(bool endLine);
  // The same for a signal handler: async-signal-safe, uses only bytes
  // prepared by start and write(2). On the screen the cursor goes below the
  // lowest row in use (the status line), where what the handler writes next
  // overwrites nothing.
  void restoreFromSignal();

  // The job-control signals' steps, from their handlers (async-signal-safe).
  // Ctrl-Z: the terminal given back as at an exit, the cursor on the row
  // below everything the screen holds (where the shell's "Stopped" goes),
  // then the stop itself, after which SIGTSTP goes to `handler` again. Once
  // continued (and after SIGWINCH) the screen is drawn again at the next
  // flush (in plain mode, the lines go on below the shell's).
  void onStopSignal(void (*handler)(int));
  void onContinueSignal() { redrawWanted_ = 1; }
  void onResizeSignal() { resizeWanted_ = 1; }

 private:
  // One cell of the model: a byte and the colours it was written in (-1 the
  // terminal's own). A glyph cell holds a code-page 437 byte shown as its
  // glyph; any other holds a byte that went to the terminal as it is.
  struct Cell {
    std::uint8_t byte = ' ';
    bool glyph = false;
    signed char textColour = -1;
    signed char background = -1;
  };

  bool showing() const { return options_.terminal; }
  void append(std::string_view bytes);
  void appendNumber(int value);
  void noteRow();
  int bottomRow() const { return kScreenRows - hidden_; }
  bool visibleRow(int row) const { return row > hidden_; }
  void sendCursorPosition();
  void sendTextColour(int colour);
  void sendBackground(int colour);
  void resendColours();
  std::string_view glyphOf(std::uint8_t byte) const;
  void appendCell(const Cell& cell);
  void sendCellColours(const Cell& cell, int* sent);
  Cell& cellAtCursor() { return cells_[row_ - 1][column_ - 1]; }
  void blankRow(int row);
  void lineFeed();
  void putCell(std::uint8_t byte, bool glyph);
  void writeTerminal(std::string_view text);
  void placePlainWord(std::size_t width);
  std::size_t plainWidth() const;
  void writePlainText(std::string_view text);
  void finishPlainWord();
  void dropPlainLine();
  void takeContinue();
  void noteContinued();
  bool plainWrites() const { return !options_.terminal && screenOnly_ == 0; }
  void prepareRestoreBytes();
  void giveBackBelowScreen(int fd) const;
  void sendScrollRegion();
  void redrawScreen();
  std::string plainRow(int row) const;
  int terminalWidth() const;
  void setHiddenRows(int terminalRows);
  void switchToPlain();
  void switchToScreen();
  void handleTerminalChange();

  ConsoleOptions options_;
  std::string pending_;
  Cell cells_[kScreenRows][kScreenColumns];
  // The model's cursor, counted from 1.
  int column_ = 1;
  int row_ = 1;
  // Colours as last set; -1 is the terminal's own default.
  int textColour_ = -1;
  int background_ = -1;
  // The row of the status line while one is shown, else 0.
  int statusRow_ = 0;
  // Rows scrolled off the top since the screen was cleared.
  int scrolled_ = 0;
  // The model's rows the terminal does not show: 1 on a terminal of 24
  // rows (the banner's blank first row), else 0. Terminal row = model row
  // less this.
  int hidden_ = 0;
  bool cursorHidden_ = false;
  bool brokenLine_ = false;
  // Depth of the ScreenOnly scopes: plain mode writes nothing while set.
  int screenOnly_ = 0;
  // Plain mode's line that is rewritten in place (liveLine): open, its
  // length, and the terminal's width it was written for.
  bool liveOpen_ = false;
  std::size_t liveLength_ = 0;
  int liveWidth_ = 0;
  // Plain lines on a terminal are broken between words to fit the window:
  // the characters on the open line, the blanks not yet written after them
  // and the word being written, held until its end shows where it goes.
  std::size_t plainColumn_ = 0;
  std::size_t plainSpaces_ = 0;
  std::string plainWord_;
  unsigned screenReturns_ = 0;
  std::function<std::string(std::size_t width)> liveLineSource_;

  // Read by the signal handlers, so kept as plain flags.
  volatile sig_atomic_t restored_ = 1;
  volatile sig_atomic_t terminalMode_ = 0;
  volatile sig_atomic_t plainLineOpen_ = 0;
  // Whether what has reached the descriptor ends inside a line (plain
  // mode): plainLineOpen_ says so of the text held too, which a signal's
  // end never writes. Taken as open while a write is under way.
  volatile sig_atomic_t writtenLineOpen_ = 0;
  volatile sig_atomic_t outputFd_ = 2;
  // Asked for by SIGCONT (and after our own stop) and by SIGWINCH; made at
  // the next flush.
  volatile sig_atomic_t redrawWanted_ = 0;
  volatile sig_atomic_t resizeWanted_ = 0;
  // The lowest row in use, for the stop: the shell's line goes below it.
  volatile sig_atomic_t lowestRow_ = 1;
  // The model's rows the terminal does not show (hidden_).
  volatile sig_atomic_t hiddenRows_ = 0;
  // What gives the terminal back (at an exit and at a stop): the scrolling
  // region reset with the cursor kept, colours reset and, where it was
  // hidden, the cursor shown. Made by start, for the handlers.
  char restoreBytes_[32] = {};
  std::size_t restoreLength_ = 0;
};

}  // namespace zarn

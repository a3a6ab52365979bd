// The console of the Queue List run: standard error, shown either as a full
// 80 x 25 text screen (a terminal) or as plain lines (a file, a pipe, cron).
//
// The run talks to it as to a PC text console: clear, put a rectangle of
// character/attribute cells, place the cursor, read the cursor's row, set the
// text and background colour, hide and show the cursor, write text. On that
// console a line feed moves one row down in the same column and a carriage
// return goes to column 1, so messages end in "\n\r".
//
// Terminal mode keeps its own model of the 80 x 25 screen (every cell,
// the cursor, wrapping at column 80, scrolling below row 25) and drives the
// terminal with ECMA-48 sequences so the two agree: the scrolling region is
// set to rows 1-25, a line feed is sent as IND (ESC D), which moves down
// without going to column 1 whatever the tty's output translation, and the
// PC colours are mapped onto the ANSI ones. Plain mode sends no escape
// sequence: cursor placement and colours are dropped, a line feed ends a
// line, carriage returns vanish and the banner picture is left out.
//
// The screen survives job control and resizing: on SIGTSTP the terminal is
// given back as at an exit and the process stops; on SIGCONT, and on a
// SIGWINCH that leaves the terminal at 80 x 25 or more, the whole screen is
// drawn again from the model at the next flush. A SIGWINCH that makes the
// terminal smaller gives the terminal back, clears it and goes on in plain
// mode, starting with the messages shown so far.
#pragma once

#include <cstddef>
#include <cstdint>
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

struct ConsoleOptions {
  int fd = 2;
  bool terminal = false;     // full screen with escape sequences
  bool colour = true;        // false: no colour sequences
  bool unicode = true;       // glyphs as UTF-8; false: their ASCII stand-ins
  bool hidesCursor = true;   // the cursor is hidden while the screen is up
  bool scrollRegion = true;  // rows 1-25 are made the scrolling region
};

// The one place that decides how the console is shown. Terminal mode when
// `fd` is a terminal of at least 80 x 25 whose description (TERM, through
// terminfo) addresses the cursor with ECMA-48 sequences and, on one taller
// than 25 rows, sets a scrolling region; plain lines otherwise (TERM unset,
// "dumb" or unknown, a smaller window; a terminal that gives no size counts
// as its description's "lines" and "cols"). Colour when the description has colours and NO_COLOR is
// not set to a non-empty value; the cursor hidden when it can be; UTF-8
// glyphs when the locale's character set is UTF-8, ASCII stand-ins
// otherwise. A caller that wants no screen at all starts the console with
// `terminal` false.
ConsoleOptions detectConsole(int fd);

// Starts the console afresh with the given options (the model is blank, the
// cursor at column 1 of row 1, no colours set). In terminal mode it also
// takes SIGTSTP, SIGCONT and SIGWINCH (a SIGTSTP the caller ignores stays
// ignored).
void startConsole(const ConsoleOptions& options);
// Whether the console is in terminal mode now (a resize may end it).
bool consoleIsTerminal();
// True once after a resize switched the console to plain mode while a line
// was open on the screen: that line has been written out and ended, so what
// was to follow on it must begin a line of its own.
bool consoleTakeBrokenLine();

void clearScreen();
// Puts width x height cells (a character byte of code page 437, then an
// attribute byte, row by row) with their top-left cell at column `left`,
// row `top`. Leaves the cursor and the text colours as they were.
void putCells(const std::uint8_t* cells, int left, int top, int width, int height);
void gotoXY(int column, int row);
int whereY();
void setTextColour(int colour);
void setBackground(int colour);
void hideCursor();
void showCursor();
void consoleWrite(std::string_view text);
// Writes text that comes from a file (a setting, a board's name), never as
// control codes: on a terminal every byte is one cell showing its code page
// 437 glyph (cp437Glyph: control bytes as their pictures, ESC as an arrow);
// in plain mode every byte that is not printable ASCII becomes '?'. Line
// feeds and carriage returns in the text are shown too, never obeyed.
void consoleWriteFileText(std::string_view text);
// Sends what the console holds; every operation above may keep its bytes
// until the next flush. Pauses and the end of the run flush. A redraw or a
// switch to plain mode that a signal asked for is made here, in place of
// the bytes held.
void consoleFlush();

// Ends the open line, if any, so that what follows starts in column 1: a
// carriage return and line feed on a terminal when the cursor is not in
// column 1, a line end in plain mode when a line is open.
void consoleEndLine();

// A status line that is redrawn in place (terminal mode only; plain mode
// ignores both): on the cursor's row when the cursor is in column 1 (an
// empty row below the last message), else on the row below it. At most 79
// columns; the cursor and the colours stay where they were. clearStatus
// blanks it.
void showStatus(std::string_view text);
void clearStatus();

// Gives the terminal back to the shell: colours reset, scrolling region
// reset, cursor shown, and, when `endLine` is set, the open line ended (an
// exit that did not come through the run's own finish, where other output
// such as a fatal message may have been written after the last message).
// Only the first call does anything.
void restoreConsole(bool endLine);
// The same for a signal handler: async-signal-safe, uses only bytes prepared
// by startConsole and write(2).
void restoreConsoleFromSignal();

}  // namespace zarn

// The console: a model of the PC's 80 x 25 text screen driven onto a
// terminal with ECMA-48 sequences, or plain lines when standard error is not
// a terminal that can show it now.
#include "console.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "cp437.h"
#include "pccolour.h"
#include "signals.h"
#include "terminal.h"

namespace zarn {
namespace {

// One cell of the model: a byte and the colours it was written in (-1 the
// terminal's own). A glyph cell holds a code-page 437 byte shown as its
// glyph; any other holds a byte that went to the terminal as it is.
struct Cell {
  std::uint8_t byte = ' ';
  bool glyph = false;
  signed char textColour = -1;
  signed char background = -1;
};

struct ConsoleState {
  ConsoleOptions options;
  std::string pending;
  Cell cells[kScreenRows][kScreenColumns];
  // The model's cursor, counted from 1.
  int column = 1;
  int row = 1;
  // Colours as last set; -1 is the terminal's own default.
  int textColour = -1;
  int background = -1;
  // The row of the status line while one is shown, else 0.
  int statusRow = 0;
  // Rows scrolled off the top since the screen was cleared.
  int scrolled = 0;
  // The model's rows the terminal does not show: 1 on a terminal of 24
  // rows (the banner's blank first row), else 0. Terminal row = model row
  // less this.
  int hidden = 0;
  bool cursorHidden = false;
  bool brokenLine = false;
  // Depth of the ScreenOnly scopes: plain mode writes nothing while set.
  int screenOnly = 0;
  // Plain mode's line that is rewritten in place (consoleLiveLine): open,
  // its length, and the terminal's width it was written for.
  bool liveOpen = false;
  std::size_t liveLength = 0;
  int liveWidth = 0;
  // Plain lines on a terminal are broken between words to fit the window:
  // the characters on the open line, the blanks not yet written after them
  // and the word being written, held until its end shows where it goes.
  std::size_t plainColumn = 0;
  std::size_t plainSpaces = 0;
  std::string plainWord;
  unsigned screenReturns = 0;
};

ConsoleState console;
std::string (*liveLineSource)(std::size_t width) = nullptr;

// Read by the signal handlers, so kept as plain flags.
volatile sig_atomic_t restored = 1;
volatile sig_atomic_t terminalMode = 0;
volatile sig_atomic_t plainLineOpen = 0;
// Whether what has reached the descriptor ends inside a line (plain mode):
// plainLineOpen says so of the text held too, which a signal's end never
// writes. Taken as open while a write is under way.
volatile sig_atomic_t writtenLineOpen = 0;
volatile sig_atomic_t outputFd = 2;
// Asked for by SIGCONT (and after our own stop) and by SIGWINCH; made at
// the next flush.
volatile sig_atomic_t redrawWanted = 0;
volatile sig_atomic_t resizeWanted = 0;
// The lowest row in use, for the stop: the shell's line goes below it.
volatile sig_atomic_t lowestRow = 1;
// The model's rows the terminal does not show (ConsoleState::hidden).
volatile sig_atomic_t hiddenRows = 0;

// Whether the terminal is shown the screen now: the bytes of the sequences
// and cells below go out only then; the model is kept either way.
bool showing() { return console.options.terminal; }

void append(std::string_view bytes) {
  if (showing()) console.pending.append(bytes.data(), bytes.size());
}

void appendNumber(int value) {
  if (showing()) appendDecimal(console.pending, value);
}

void noteRow() {
  const int lowest = console.statusRow > console.row ? console.statusRow : console.row;
  lowestRow = lowest;
}

// The terminal's last row, the bottom of the scrolling region.
int bottomRow() { return kScreenRows - console.hidden; }

// A row of the model the terminal shows.
bool visibleRow(int row) { return row > console.hidden; }

void sendCursorPosition() {
  append("\x1b[");
  // A row the terminal does not show has no place there: its cells go to
  // the model alone, and the cursor waits on the first row.
  appendNumber(visibleRow(console.row) ? console.row - console.hidden : 1);
  append(";");
  appendNumber(console.column);
  append("H");
}

// The SGR of a text colour, with the bright colours as 90-97.
void sendTextColour(int colour) {
  append("\x1b[");
  appendNumber(sgrTextColour(colour));
  append("m");
}

void sendBackground(int colour) {
  append("\x1b[");
  appendNumber(sgrBackground(colour));
  append("m");
}

// Puts the terminal's colours back to what the run last set.
void resendColours() {
  append("\x1b[0m");
  if (!console.options.colour) return;
  if (console.background >= 0) sendBackground(console.background);
  if (console.textColour >= 0) sendTextColour(console.textColour);
}

// Without colours a black-on-coloured cell would show inverted: its block
// character becomes the complementary one, drawn in the text colour.
std::uint8_t complementOf(std::uint8_t c) {
  switch (c) {
    case cp437::kSpace:
      return cp437::kFullBlock;
    case cp437::kFullBlock:
      return cp437::kSpace;
    case cp437::kLowerHalf:
      return cp437::kUpperHalf;
    case cp437::kUpperHalf:
      return cp437::kLowerHalf;
    case cp437::kRightHalf:
      return cp437::kLeftHalf;
    case cp437::kLeftHalf:
      return cp437::kRightHalf;
    default:
      return c;
  }
}

std::string_view glyphOf(std::uint8_t byte) {
  return console.options.unicode ? cp437Glyph(byte) : cp437Ascii(byte);
}

// The bytes of one model cell for the terminal, its colours aside.
void appendCell(const Cell& cell) {
  if (!showing()) return;
  if (!cell.glyph) {
    console.pending.push_back(static_cast<char>(cell.byte));
    return;
  }
  std::uint8_t c = cell.byte;
  if (cell.background > 0 && cell.textColour == kBlack) {
    if (!console.options.colour) {
      c = complementOf(c);
    } else if (!console.options.unicode && c >= cp437::kFullBlock && c <= cp437::kUpperHalf) {
      // No half blocks in ASCII: the cell shows its background whole.
      c = cp437::kSpace;
    }
  }
  append(glyphOf(c));
}

// Sends the SGR for a cell's colours when they differ from `*sent` (an
// attribute as cellAttribute makes it, -1 the terminal's own).
void sendCellColours(const Cell& cell, int* sent) {
  if (!console.options.colour) return;
  const int attribute = cell.textColour < 0 && cell.background < 0
                            ? -1
                            : (cell.background < 0 ? 0x100 : cell.background << 4) |
                                  (cell.textColour < 0 ? 0x200 : cell.textColour);
  if (attribute == *sent) return;
  append("\x1b[0m");
  if (cell.background >= 0) sendBackground(cell.background);
  if (cell.textColour >= 0) sendTextColour(cell.textColour);
  *sent = attribute;
}

Cell& cellAtCursor() { return console.cells[console.row - 1][console.column - 1]; }

void blankRow(int row) {
  for (Cell& cell : console.cells[row - 1]) {
    cell = Cell{};
    cell.background = static_cast<signed char>(console.background);
  }
}

// One row down in the model, scrolling at the bottom; IND does the same on
// the terminal inside the scrolling region set by clearScreen. From a row
// the terminal does not show, the cursor is placed on the first one.
void lineFeed() {
  const bool fromHiddenRow = !visibleRow(console.row);
  if (console.row < kScreenRows) {
    ++console.row;
  } else {
    for (int r = 1; r < kScreenRows; ++r) {
      std::memcpy(console.cells[r - 1], console.cells[r], sizeof console.cells[r]);
    }
    blankRow(kScreenRows);
    ++console.scrolled;
    if (console.statusRow > 1) --console.statusRow;
  }
  noteRow();
  if (fromHiddenRow) {
    sendCursorPosition();
  } else {
    append(
        "\x1b"
        "D");
  }
}

// One cell at the cursor, in the colours set.
void putCell(std::uint8_t byte, bool glyph) {
  Cell& cell = cellAtCursor();
  cell.byte = byte;
  cell.glyph = glyph;
  cell.textColour = static_cast<signed char>(console.textColour);
  cell.background = static_cast<signed char>(console.background);
  if (visibleRow(console.row)) appendCell(cell);
  // Writing column 80 moves the PC's cursor to column 1 of the next row at
  // once; sending CR IND here does that on a terminal of any width, and
  // clears an 80-column terminal's pending wrap.
  if (++console.column > kScreenColumns) {
    console.column = 1;
    append("\r");
    lineFeed();
  }
}

// The text into the model, and onto the terminal in terminal mode.
void writeTerminal(std::string_view text) {
  for (char ch : text) {
    if (ch == '\n') {
      lineFeed();
    } else if (ch == '\r') {
      console.column = 1;
      append("\r");
    } else {
      putCell(static_cast<std::uint8_t>(ch), false);
    }
  }
}

int terminalWidth();

// The word held by writePlain, where it fits: after the blanks before it
// when the line has room for both, else at the start of a line of its own
// (a word longer than the line stands whole, for the terminal to wrap).
void placePlainWord(std::size_t width) {
  if (console.plainWord.empty()) return;
  if (console.plainColumn > 0 &&
      console.plainColumn + console.plainSpaces + console.plainWord.size() > width) {
    console.pending.push_back('\n');
    console.plainColumn = 0;
  } else {
    console.pending.append(console.plainSpaces, ' ');
    console.plainColumn += console.plainSpaces;
  }
  console.plainSpaces = 0;
  console.pending.append(console.plainWord);
  console.plainColumn += console.plainWord.size();
  console.plainWord.clear();
}

// What plain lines on a terminal are broken to fit: the window's width.
std::size_t plainWidth() { return static_cast<std::size_t>(terminalWidth()); }

void noteContinued();

// Plain mode's own output: a line feed ends a line, carriage returns
// vanish, and on a terminal a line too long for the window is broken
// between two words. A line rewritten in place is ended first.
void writePlain(std::string_view text) {
  noteContinued();
  if (console.liveOpen) {
    console.liveOpen = false;
    if (text.empty() || text.front() != '\n') {
      console.pending.push_back('\n');
      console.plainColumn = 0;
      plainLineOpen = 0;
    }
  }
  if (!console.options.liveLines) {
    // A file, a pipe, the journal: the lines as they stand.
    for (char ch : text) {
      if (ch == '\r') continue;
      console.pending.push_back(ch);
      plainLineOpen = ch != '\n';
    }
    return;
  }
  const std::size_t width = plainWidth();
  for (char ch : text) {
    if (ch == '\r') continue;
    if (ch == '\n') {
      placePlainWord(width);
      // Blanks at the end of a line stay, where they fit.
      if (console.plainColumn + console.plainSpaces <= width) {
        console.pending.append(console.plainSpaces, ' ');
      }
      console.plainSpaces = 0;
      console.pending.push_back('\n');
      console.plainColumn = 0;
    } else if (ch == ' ') {
      placePlainWord(width);
      ++console.plainSpaces;
    } else {
      console.plainWord.push_back(ch);
    }
  }
  plainLineOpen = console.plainColumn > 0 || console.plainSpaces > 0 || !console.plainWord.empty();
}

// Writes the word held and the blanks after it that fit, before a flush or
// a line of another kind.
void finishPlainWord() {
  if (!console.options.liveLines) return;
  const std::size_t width = plainWidth();
  placePlainWord(width);
  if (console.plainColumn + console.plainSpaces <= width) {
    console.pending.append(console.plainSpaces, ' ');
    console.plainColumn += console.plainSpaces;
  }
  console.plainSpaces = 0;
}

// Forgets the open plain line (the screen took the terminal, or the shell
// wrote below it).
void dropPlainLine() {
  console.plainColumn = 0;
  console.plainSpaces = 0;
  console.plainWord.clear();
  console.liveOpen = false;
  plainLineOpen = 0;
}

// Continued after a stop in plain mode: the shell's lines stand below the
// open one, so what follows starts a line of its own, and the line
// rewritten in place starts anew.
void takeContinue() {
  finishPlainWord();
  console.brokenLine = plainLineOpen != 0 && !console.liveOpen;
  dropPlainLine();
}

// The continue, seen at the next plain output (the flush that would see it
// comes after that output).
void noteContinued() {
  if (!redrawWanted || console.options.terminal || !consoleKeepsScreen()) return;
  redrawWanted = 0;
  takeContinue();
}

// What plain mode writes of the run's own calls: nothing while a
// ScreenOnly lives.
bool plainWrites() { return !console.options.terminal && console.screenOnly == 0; }

// What gives the terminal back (at an exit and at a stop): the scrolling
// region reset with the cursor kept, colours reset and, where it was hidden,
// the cursor shown. Made by startConsole, for the handlers.
char restoreBytes[32];
std::size_t restoreLength = 0;

void prepareRestoreBytes() {
  std::string bytes = console.options.scrollRegion ? "\x1b"
                                                     "7\x1b[r\x1b"
                                                     "8\x1b[0m"
                                                   : "\x1b[0m";
  if (console.options.hidesCursor) bytes += "\x1b[?25h";
  restoreLength = bytes.copy(restoreBytes, sizeof restoreBytes);
}

// --- Job control and resizing.

void onContinue(int) { redrawWanted = 1; }

void onResize(int) { resizeWanted = 1; }

// The terminal given back (async-signal-safe) with the cursor in column 1
// of the row below everything the screen holds, scrolling when that is the
// last row: where the shell's line, or the end's own lines, overwrite
// nothing.
void giveBackBelowScreen(int fd) {
  writeAll(fd, restoreBytes, restoreLength);
  char move[24];
  int n = 0;
  move[n++] = '\x1b';
  move[n++] = '[';
  const int bottom = kScreenRows - hiddenRows;
  const int lowest = lowestRow - hiddenRows;
  const int row = lowest < 1 ? 1 : (lowest < bottom ? lowest + 1 : bottom);
  if (row >= 10) move[n++] = static_cast<char>('0' + row / 10);
  move[n++] = static_cast<char>('0' + row % 10);
  const char tail[] = ";1H";
  for (char c : tail) {
    if (c != '\0') move[n++] = c;
  }
  if (lowest >= bottom) {
    move[n++] = '\r';
    move[n++] = '\n';
  }
  writeAll(fd, move, static_cast<std::size_t>(n));
}

// Ctrl-Z: the terminal given back as at an exit, the cursor on the row below
// everything the screen holds (where the shell's "Stopped" goes), then the
// stop itself. Once continued the screen is drawn again at the next flush
// (in plain mode, the lines go on below the shell's).
void onStop(int) {
  const int savedErrno = errno;
  if (terminalMode && !restored) giveBackBelowScreen(outputFd);
  stopForJobControl(onStop);
  redrawWanted = 1;
  errno = savedErrno;
}

// The scrolling region over the terminal's rows of the screen, when the
// terminal has one.
void sendScrollRegion() {
  if (!console.options.scrollRegion) return;
  append("\x1b[1;");
  appendNumber(bottomRow());
  append("r");
}

// The whole screen again from the model: the scrolling region, every cell
// in its colours, then the cursor, its colours and its visibility as the
// run left them. The bytes held are dropped: the model already has them.
void redrawScreen() {
  console.pending.clear();
  if (console.cursorHidden) append("\x1b[?25l");
  sendScrollRegion();
  append("\x1b[0m\x1b[H\x1b[2J");
  int sent = -1;
  for (int row = console.hidden + 1; row <= kScreenRows; ++row) {
    append("\x1b[");
    appendNumber(row - console.hidden);
    append(";1H");
    for (int column = 1; column <= kScreenColumns; ++column) {
      const Cell& cell = console.cells[row - 1][column - 1];
      sendCellColours(cell, &sent);
      appendCell(cell);
    }
  }
  resendColours();
  sendCursorPosition();
}

// The text of a row of the model as a plain line: glyphs in their ASCII
// stand-ins, bytes that are not printable as '?', blanks around it removed.
std::string plainRow(int row) {
  std::string text;
  for (const Cell& cell : console.cells[row - 1]) {
    if (cell.glyph) {
      text += cp437Ascii(cell.byte);
    } else {
      text.push_back(cell.byte < 0x20 || cell.byte == 0x7f ? '?' : static_cast<char>(cell.byte));
    }
  }
  // Blanks before the text are the screen's placing (the centred title),
  // which plain lines do not have.
  text.erase(text.find_last_not_of(' ') + 1);
  text.erase(0, text.find_first_not_of(' '));
  return text;
}

// The terminal's width now, for plain lines: 80 when it gives none.
int terminalWidth() {
  int rows = 0, columns = 0;
  if (!terminalSize(console.options.fd, rows, columns)) return kScreenColumns;
  return columns;
}

void setHiddenRows(int terminalRows) {
  console.hidden = terminalRows == kShortScreenRows ? 1 : 0;
  hiddenRows = console.hidden;
}

// The terminal became smaller than the screen: given back and cleared,
// then the messages so far as plain lines (the banner left out, as in plain
// mode) and plain mode from here on; a status line shown becomes the line
// rewritten in place, fitted to the new width.
void switchToPlain() {
  console.pending.clear();
  append(std::string_view(restoreBytes, restoreLength));
  append("\x1b[H\x1b[2J");
  const int titleRow = 10 - console.scrolled, firstMessageRow = 12 - console.scrolled;
  int lastRow = console.column > 1 ? console.row : console.row - 1;
  if (console.statusRow > 0 && console.statusRow <= lastRow) lastRow = console.statusRow - 1;
  console.options.terminal = false;
  terminalMode = 0;
  dropPlainLine();
  for (int row = titleRow < 1 ? 1 : titleRow; row <= lastRow; ++row) {
    if (row > titleRow && row < firstMessageRow) continue;
    if (row <= 8 - console.scrolled) continue;  // the banner
    writePlain(plainRow(row) + "\n");
  }
  console.brokenLine = console.column > 1;
  if (console.statusRow > 0 && console.options.liveLines) {
    const int width = terminalWidth();
    const std::size_t room = width > 1 ? static_cast<std::size_t>(width - 1) : 1;
    const std::string status =
        liveLineSource ? liveLineSource(room) : fittedAtWord(plainRow(console.statusRow), room);
    if (!status.empty()) consoleLiveLine(status);
  }
}

// The terminal became large enough for the screen again: drawn whole from
// the model, and terminal mode from here on. Plain mode's open line is left
// behind (the screen is cleared).
void switchToScreen() {
  console.options.terminal = true;
  terminalMode = 1;
  dropPlainLine();
  console.brokenLine = false;
  ++console.screenReturns;
  redrawScreen();
}

void handleTerminalChange() {
  const bool resized = resizeWanted != 0;
  const bool continued = redrawWanted != 0;
  redrawWanted = 0;
  resizeWanted = 0;
  int rows = 0, columns = 0;
  if (resized && terminalSize(console.options.fd, rows, columns)) {
    const bool fits = screenFits(rows, columns, console.options.scrollRegion);
    if (showing() && !fits) {
      switchToPlain();
      return;
    }
    if (fits) {
      setHiddenRows(rows);
      if (showing()) {
        redrawScreen();
      } else {
        switchToScreen();
      }
      return;
    }
  }
  if (showing()) {
    redrawScreen();
  } else if (continued) {
    takeContinue();
  }
}

}  // namespace

std::string fittedAtWord(std::string_view text, std::size_t width) {
  if (text.size() <= width) return std::string(text);
  std::size_t cut = text.rfind(' ', width);
  if (cut == std::string_view::npos || cut == 0) cut = width;
  while (cut > 0 && (text[cut - 1] == ' ' || text[cut - 1] == ',' || text[cut - 1] == ':')) --cut;
  return std::string(text.substr(0, cut));
}

bool screenFits(int rows, int columns, bool scrollRegion) {
  // Without a scrolling region only a screen of exactly 24 or 25 rows
  // scrolls as the PC's does.
  return columns >= kScreenColumns &&
         (rows == kShortScreenRows || rows == kScreenRows || (rows > kScreenRows && scrollRegion));
}

ConsoleOptions detectConsole(int fd) { return detectConsole(fd, ::isatty(fd) == 1); }

ConsoleOptions detectConsole(int fd, bool isTerminal) {
  ConsoleOptions options;
  options.fd = fd;
  if (isTerminal) {
    const TerminalDescription terminal = describeTerminal(fd);
    options.liveLines = true;
    options.screenCapable = terminal.known && terminal.addressable;
    options.terminal =
        options.screenCapable && screenFits(terminal.rows, terminal.columns, terminal.scrollRegion);
    options.rows = terminal.rows;
    options.scrollRegion = terminal.scrollRegion;
    options.colour = terminal.colours >= 8;
    options.hidesCursor = terminal.hidesCursor;
    // Glyphs are drawn only on the screen, so only a terminal needs the
    // locale's character set; off one the run does not load the locale.
    options.unicode = localeUsesUtf8();
  }
  const char* noColour = std::getenv("NO_COLOR");
  if (noColour && *noColour) options.colour = false;
  return options;
}

void startConsole(const ConsoleOptions& options) {
  // From a fresh state kept aside: a temporary one would take the screen's
  // cells, some 8 KB, on the stack.
  static const ConsoleState kFresh{};
  console = kFresh;
  console.options = options;
  outputFd = options.fd;
  terminalMode = options.terminal ? 1 : 0;
  plainLineOpen = 0;
  redrawWanted = 0;
  resizeWanted = 0;
  lowestRow = 1;
  setHiddenRows(options.rows);
  prepareRestoreBytes();
  restored = 0;
  if (options.terminal || options.screenCapable) {
    takeJobSignal(SIGTSTP, onStop, true);
    takeJobSignal(SIGCONT, onContinue, false);
    takeJobSignal(SIGWINCH, onResize, false);
  }
}

bool consoleIsTerminal() { return console.options.terminal; }

bool consoleKeepsScreen() { return console.options.terminal || console.options.screenCapable; }

unsigned consoleScreenReturns() { return console.screenReturns; }

ScreenOnly::ScreenOnly() { ++console.screenOnly; }
ScreenOnly::~ScreenOnly() { --console.screenOnly; }

bool consoleTakeBrokenLine() {
  const bool broken = console.brokenLine;
  console.brokenLine = false;
  return broken;
}

void clearScreen() {
  // The scrolling region makes a line feed below row 25 scroll rows 1-25
  // even on a taller terminal, as it does on the PC's screen.
  sendScrollRegion();
  append("\x1b[2J");
  for (int row = 1; row <= kScreenRows; ++row) blankRow(row);
  console.scrolled = 0;
  console.column = 1;
  console.row = 1;
  noteRow();
  sendCursorPosition();
}

void putCells(const std::uint8_t* cells, int left, int top, int width, int height) {
  int savedColumn = console.column, savedRow = console.row;
  int sent = -2;
  for (int y = 0; y < height; ++y) {
    console.row = top + y;
    console.column = left;
    if (console.row < 1 || console.row > kScreenRows) continue;
    const bool visible = visibleRow(console.row);
    if (visible) sendCursorPosition();
    for (int x = 0; x < width && left + x <= kScreenColumns; ++x) {
      const std::uint8_t* cell = cells + 2 * (static_cast<std::ptrdiff_t>(y) * width + x);
      const int attribute = cell[1] & ~kBlinkBit;  // blinking is off
      Cell& modelCell = console.cells[console.row - 1][left + x - 1];
      modelCell.byte = cell[0];
      modelCell.glyph = true;
      modelCell.textColour = static_cast<signed char>(attribute & kTextColourBits);
      modelCell.background = static_cast<signed char>(attribute >> 4);
      if (!visible) continue;
      sendCellColours(modelCell, &sent);
      appendCell(modelCell);
    }
  }
  console.column = savedColumn;
  console.row = savedRow;
  resendColours();
  sendCursorPosition();
}

void gotoXY(int column, int row) {
  if (column < 1 || column > kScreenColumns || row < 1 || row > kScreenRows) return;
  // Moving on ends the line in plain mode, so every message stands on its
  // own line.
  if (plainWrites() && plainLineOpen) writePlain("\n");
  console.column = column;
  console.row = row;
  noteRow();
  sendCursorPosition();
}

int whereY() { return console.row; }

void setTextColour(int colour) {
  console.textColour = colour & kTextColourBits;
  if (console.options.colour) sendTextColour(console.textColour);
}

void setBackground(int colour) {
  console.background = colour & 7;
  if (console.options.colour) sendBackground(console.background);
}

void hideCursor() {
  if (!console.options.hidesCursor) return;
  console.cursorHidden = true;
  append("\x1b[?25l");
}

void showCursor() {
  if (!console.options.hidesCursor) return;
  console.cursorHidden = false;
  append("\x1b[?25h");
}

void consoleWrite(std::string_view text) {
  writeTerminal(text);
  if (plainWrites()) writePlain(text);
}

void consoleWritePlain(std::string_view text) {
  if (!console.options.terminal) writePlain(text);
}

void consoleWriteFileText(std::string_view text) {
  // Every byte as the PC's screen draws it: control bytes as their
  // pictures, the upper half as the code page's letters and lines.
  for (char ch : text) putCell(static_cast<std::uint8_t>(ch), true);
  if (!plainWrites()) return;
  std::string plain(text);
  for (char& ch : plain) {
    if (ch < 32 || ch > 126) ch = '?';
  }
  writePlain(plain);
}

void consoleFlush() {
  // The job-control signals are held off only where the console takes them
  // (on a terminal that can show the screen), so that a stop never lands
  // inside an escape sequence; elsewhere a write needs no change of the
  // signal mask.
  std::optional<JobSignalsHeld> held;
  if (consoleKeepsScreen()) {
    held.emplace();
    if (!restored && (redrawWanted || resizeWanted)) handleTerminalChange();
  }
  if (!console.options.terminal) finishPlainWord();
  if (console.pending.empty()) return;
  writtenLineOpen = 1;
  writeAll(console.options.fd, console.pending.data(), console.pending.size());
  writtenLineOpen = console.pending.back() != '\n';
  console.pending.clear();
}

void consoleEndLine() {
  if (console.options.terminal) {
    if (console.column != 1) writeTerminal("\n\r");
  } else if (plainLineOpen) {
    writePlain("\n");
  }
}

void showStatus(std::string_view text) {
  if (console.statusRow == 0) {
    console.statusRow =
        console.column == 1 || console.row >= kScreenRows ? console.row : console.row + 1;
  }
  const int savedColumn = console.column, savedRow = console.row;
  console.row = console.statusRow;
  console.column = 1;
  sendCursorPosition();
  constexpr std::size_t kWidth = kScreenColumns - 1;  // column 80 would wrap
  Cell* cells = console.cells[console.statusRow - 1];
  for (std::size_t shown = 0; shown < kWidth; ++shown) {
    char c = ' ';
    if (shown < text.size()) {
      const auto byte = static_cast<unsigned char>(text[shown]);
      c = byte < 0x20 || byte >= 0x7f ? '?' : text[shown];
    }
    if (showing()) console.pending.push_back(c);
    cells[shown] =
        Cell{static_cast<std::uint8_t>(c), false, static_cast<signed char>(console.textColour),
             static_cast<signed char>(console.background)};
  }
  console.column = savedColumn;
  console.row = savedRow;
  noteRow();
  sendCursorPosition();
}

void clearStatus() {
  if (console.statusRow == 0) return;
  showStatus("");
  console.statusRow = 0;
  noteRow();
}

void endStatus() {
  if (console.statusRow != 0) {
    console.row = console.statusRow;
    console.column = 1;
    console.statusRow = 0;
    sendCursorPosition();
    lineFeed();
  }
  consoleEndLiveLine();
}

int consoleLiveWidth() {
  if (console.options.terminal || !console.options.liveLines) return 0;
  return terminalWidth();
}

void consoleLiveLine(std::string_view text) {
  if (console.options.terminal || !console.options.liveLines) return;
  noteContinued();
  const int width = terminalWidth();
  if (console.liveOpen && width == console.liveWidth) {
    console.pending.push_back('\r');
    console.pending.append(text.data(), text.size());
    if (text.size() < console.liveLength)
      console.pending.append(console.liveLength - text.size(), ' ');
  } else {
    finishPlainWord();
    if (console.liveOpen || plainLineOpen) console.pending.push_back('\n');
    console.pending.append(text.data(), text.size());
  }
  console.plainColumn = 0;
  console.plainSpaces = 0;
  console.liveOpen = true;
  console.liveLength = text.size();
  console.liveWidth = width;
  plainLineOpen = 1;
}

void setLiveLineSource(std::string (*source)(std::size_t width)) { liveLineSource = source; }

void consoleEndLiveLine() {
  if (!console.liveOpen) return;
  console.pending.push_back('\n');
  dropPlainLine();
}

void restoreConsole(bool endLine) {
  if (restored) return;
  consoleFlush();
  restored = 1;
  // Straight to the descriptor, not through the pending text: this runs at
  // every exit, also at one for want of memory.
  const int fd = console.options.fd;
  if (console.options.terminal) {
    if (endLine) {
      giveBackBelowScreen(fd);
    } else {
      writeAll(fd, restoreBytes, restoreLength);
    }
  } else if (plainLineOpen) {
    writeAll(fd, "\n", 1);
    plainLineOpen = 0;
    writtenLineOpen = 0;
  }
}

void restoreConsoleFromSignal() {
  if (restored) return;
  restored = 1;
  int fd = outputFd;
  if (terminalMode) {
    giveBackBelowScreen(fd);
  } else if (writtenLineOpen) {
    // What was held back is lost with the run; what was written is ended,
    // so the run's last line starts a line of its own.
    writeAll(fd, "\n", 1);
  }
}

}  // namespace zarn

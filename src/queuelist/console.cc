// The console: a model of the PC's 80 x 25 text screen driven onto a
// terminal with ECMA-48 sequences, or plain lines when standard error is not
// a terminal that can show it.
#include "console.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cp437.h"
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
  bool cursorHidden = false;
  bool brokenLine = false;
};

ConsoleState console;

// Read by the signal handlers, so kept as plain flags.
volatile sig_atomic_t restored = 1;
volatile sig_atomic_t terminalMode = 0;
volatile sig_atomic_t plainLineOpen = 0;
volatile sig_atomic_t outputFd = 2;
// Asked for by SIGCONT (and after our own stop) and by SIGWINCH; made at
// the next flush.
volatile sig_atomic_t redrawWanted = 0;
volatile sig_atomic_t resizeWanted = 0;
// The lowest row in use, for the stop: the shell's line goes below it.
volatile sig_atomic_t lowestRow = 1;

// PC colour order is blue 1, green 2, red 4; ANSI order is red 1, green 2,
// blue 4. Bit 3 is brightness.
int ansiOf(int pcColour) {
  int c = pcColour & 7;
  return ((c & 1) << 2) | (c & 2) | ((c & 4) >> 2);
}

void append(std::string_view bytes) { console.pending.append(bytes.data(), bytes.size()); }

void appendNumber(int value) {
  char digits[16];
  int n = 0;
  unsigned v = value < 0 ? 0u : static_cast<unsigned>(value);
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) console.pending.push_back(digits[--n]);
}

void noteRow() {
  const int lowest = console.statusRow > console.row ? console.statusRow : console.row;
  lowestRow = lowest;
}

void sendCursorPosition() {
  append("\x1b[");
  appendNumber(console.row);
  append(";");
  appendNumber(console.column);
  append("H");
}

// The SGR of a text colour, with the bright colours as 90-97.
void sendTextColour(int colour) {
  append("\x1b[");
  appendNumber(colour & 8 ? 90 + ansiOf(colour) : 30 + ansiOf(colour));
  append("m");
}

void sendBackground(int colour) {
  append("\x1b[");
  appendNumber(40 + ansiOf(colour));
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
// the terminal inside the scrolling region set by clearScreen.
void lineFeed() {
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
  append(
      "\x1b"
      "D");
}

// One cell at the cursor, in the colours set.
void putCell(std::uint8_t byte, bool glyph) {
  Cell& cell = cellAtCursor();
  cell.byte = byte;
  cell.glyph = glyph;
  cell.textColour = static_cast<signed char>(console.textColour);
  cell.background = static_cast<signed char>(console.background);
  appendCell(cell);
  // Writing column 80 moves the PC's cursor to column 1 of the next row at
  // once; sending CR IND here does that on a terminal of any width, and
  // clears an 80-column terminal's pending wrap.
  if (++console.column > kScreenColumns) {
    console.column = 1;
    append("\r");
    lineFeed();
  }
}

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

void writePlain(std::string_view text) {
  for (char ch : text) {
    if (ch == '\r') continue;
    console.pending.push_back(ch);
    plainLineOpen = ch != '\n';
  }
}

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

// Ctrl-Z: the terminal given back as at an exit, the cursor on the row below
// everything the screen holds (where the shell's "Stopped" goes), then the
// stop itself. Once continued the screen is drawn again at the next flush.
void onStop(int) {
  const int savedErrno = errno;
  if (terminalMode && !restored) {
    const int fd = outputFd;
    writeAll(fd, restoreBytes, restoreLength);
    char move[24];
    int n = 0;
    move[n++] = '\x1b';
    move[n++] = '[';
    int row = lowestRow < kScreenRows ? lowestRow + 1 : kScreenRows;
    if (row >= 10) move[n++] = static_cast<char>('0' + row / 10);
    move[n++] = static_cast<char>('0' + row % 10);
    const char tail[] = ";1H";
    for (char c : tail) {
      if (c != '\0') move[n++] = c;
    }
    if (lowestRow >= kScreenRows) {
      move[n++] = '\r';
      move[n++] = '\n';
    }
    writeAll(fd, move, static_cast<std::size_t>(n));
  }
  stopForJobControl(onStop);
  redrawWanted = 1;
  errno = savedErrno;
}

// The whole screen again from the model: the scrolling region, every cell
// in its colours, then the cursor, its colours and its visibility as the
// run left them. The bytes held are dropped: the model already has them.
void redrawScreen() {
  console.pending.clear();
  if (console.cursorHidden) append("\x1b[?25l");
  if (console.options.scrollRegion) append("\x1b[1;25r");
  append("\x1b[0m\x1b[H\x1b[2J");
  int sent = -1;
  for (int row = 1; row <= kScreenRows; ++row) {
    append("\x1b[");
    appendNumber(row);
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

// The terminal became smaller than the screen: given back and cleared,
// then the messages so far as plain lines (the banner left out, as in plain
// mode) and plain mode from here on.
void switchToPlain() {
  console.pending.clear();
  append(std::string_view(restoreBytes, restoreLength));
  append("\x1b[H\x1b[2J");
  const int titleRow = 10 - console.scrolled, firstMessageRow = 12 - console.scrolled;
  int lastRow = console.column > 1 ? console.row : console.row - 1;
  if (console.statusRow > lastRow) lastRow = console.statusRow;
  console.options.terminal = false;
  terminalMode = 0;
  plainLineOpen = 0;
  for (int row = titleRow < 1 ? 1 : titleRow; row <= lastRow; ++row) {
    if (row > titleRow && row < firstMessageRow) continue;
    if (row <= 8 - console.scrolled) continue;  // the banner
    writePlain(plainRow(row) + "\n");
  }
  console.brokenLine = console.column > 1;
  console.statusRow = 0;
}

void handleTerminalChange() {
  const bool resized = resizeWanted != 0;
  redrawWanted = 0;
  resizeWanted = 0;
  if (resized) {
    int rows = 0, columns = 0;
    if (terminalSize(console.options.fd, rows, columns) &&
        (rows < kScreenRows || columns < kScreenColumns)) {
      switchToPlain();
      return;
    }
  }
  redrawScreen();
}

}  // namespace

ConsoleOptions detectConsole(int fd) {
  ConsoleOptions options;
  options.fd = fd;
  if (::isatty(fd) == 1) {
    const TerminalDescription terminal = describeTerminal(fd);
    // Without a scrolling region only a screen of exactly 25 rows scrolls
    // as the PC's does.
    options.terminal =
        terminal.known && terminal.addressable &&
        (terminal.rows == kScreenRows || (terminal.rows > kScreenRows && terminal.scrollRegion)) &&
        terminal.columns >= kScreenColumns;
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
  console = ConsoleState{};
  console.options = options;
  outputFd = options.fd;
  terminalMode = options.terminal ? 1 : 0;
  plainLineOpen = 0;
  redrawWanted = 0;
  resizeWanted = 0;
  lowestRow = 1;
  prepareRestoreBytes();
  restored = 0;
  if (options.terminal) {
    takeJobSignal(SIGTSTP, onStop, true);
    takeJobSignal(SIGCONT, onContinue, false);
    takeJobSignal(SIGWINCH, onResize, false);
  }
}

bool consoleIsTerminal() { return console.options.terminal; }

bool consoleTakeBrokenLine() {
  const bool broken = console.brokenLine;
  console.brokenLine = false;
  return broken;
}

void clearScreen() {
  if (!console.options.terminal) return;
  // The scrolling region makes a line feed below row 25 scroll rows 1-25
  // even on a taller terminal, as it does on the PC's screen.
  if (console.options.scrollRegion) append("\x1b[1;25r");
  append("\x1b[2J");
  for (int row = 1; row <= kScreenRows; ++row) blankRow(row);
  console.scrolled = 0;
  console.column = 1;
  console.row = 1;
  noteRow();
  sendCursorPosition();
}

void putCells(const std::uint8_t* cells, int left, int top, int width, int height) {
  if (!console.options.terminal) return;
  int savedColumn = console.column, savedRow = console.row;
  int sent = -2;
  for (int y = 0; y < height; ++y) {
    console.row = top + y;
    console.column = left;
    if (console.row < 1 || console.row > kScreenRows) continue;
    sendCursorPosition();
    for (int x = 0; x < width && left + x <= kScreenColumns; ++x) {
      const std::uint8_t* cell = cells + 2 * (static_cast<std::ptrdiff_t>(y) * width + x);
      const int attribute = cell[1] & ~kBlinkBit;  // blinking is off
      Cell& modelCell = console.cells[console.row - 1][left + x - 1];
      modelCell.byte = cell[0];
      modelCell.glyph = true;
      modelCell.textColour = static_cast<signed char>(attribute & kTextColourBits);
      modelCell.background = static_cast<signed char>(attribute >> 4);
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
  if (!console.options.terminal) {
    // Moving on ends the line in plain mode, so every message stands on
    // its own line.
    if (plainLineOpen) writePlain("\n");
    return;
  }
  console.column = column;
  console.row = row;
  noteRow();
  sendCursorPosition();
}

int whereY() { return console.row; }

void setTextColour(int colour) {
  console.textColour = colour & kTextColourBits;
  if (console.options.terminal && console.options.colour) sendTextColour(console.textColour);
}

void setBackground(int colour) {
  console.background = colour & 7;
  if (console.options.terminal && console.options.colour) sendBackground(console.background);
}

void hideCursor() {
  if (!console.options.terminal || !console.options.hidesCursor) return;
  console.cursorHidden = true;
  append("\x1b[?25l");
}

void showCursor() {
  if (!console.options.terminal || !console.options.hidesCursor) return;
  console.cursorHidden = false;
  append("\x1b[?25h");
}

void consoleWrite(std::string_view text) {
  if (console.options.terminal) {
    writeTerminal(text);
  } else {
    writePlain(text);
  }
}

void consoleWriteFileText(std::string_view text) {
  if (console.options.terminal) {
    // Every byte as the PC's screen draws it: control bytes as their
    // pictures, the upper half as the code page's letters and lines.
    for (char ch : text) putCell(static_cast<std::uint8_t>(ch), true);
    return;
  }
  std::string shown(text);
  for (char& ch : shown) {
    if (ch < 32 || ch > 126) ch = '?';
  }
  writePlain(shown);
}

void consoleFlush() {
  const JobSignalsHeld held;
  if (console.options.terminal && !restored && (redrawWanted || resizeWanted)) {
    handleTerminalChange();
  }
  if (console.pending.empty()) return;
  writeAll(console.options.fd, console.pending.data(), console.pending.size());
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
  if (!console.options.terminal) return;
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
    console.pending.push_back(c);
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
  if (!console.options.terminal || console.statusRow == 0) return;
  showStatus("");
  console.statusRow = 0;
  noteRow();
}

void restoreConsole(bool endLine) {
  if (restored) return;
  consoleFlush();
  restored = 1;
  // Straight to the descriptor, not through the pending text: this runs at
  // every exit, also at one for want of memory.
  const int fd = console.options.fd;
  if (console.options.terminal) {
    writeAll(fd, restoreBytes, restoreLength);
    if (endLine) writeAll(fd, "\r\n", 2);
  } else if (plainLineOpen) {
    writeAll(fd, "\n", 1);
    plainLineOpen = 0;
  }
}

void restoreConsoleFromSignal() {
  if (restored) return;
  restored = 1;
  int fd = outputFd;
  if (terminalMode) {
    writeAll(fd, restoreBytes, restoreLength);
    writeAll(fd, "\r\n", 2);
  } else if (plainLineOpen) {
    writeAll(fd, "\n", 1);
  }
}

}  // namespace zarn

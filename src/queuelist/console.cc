// The console: a model of the PC's 80 x 25 text screen driven onto a
// terminal with ECMA-48 sequences, or plain lines when standard error is not
// a terminal.
#include "console.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cp437.h"

namespace zarn {
namespace {

struct ConsoleState {
  ConsoleOptions options;
  std::string pending;
  // The model's cursor, counted from 1.
  int column = 1;
  int row = 1;
  // Colours as last sent; -1 is the terminal's own default.
  int textColour = -1;
  int background = -1;
  // The row of the status line while one is shown, else 0.
  int statusRow = 0;
};

ConsoleState console;

// Read by the signal handler, so kept as plain flags.
volatile sig_atomic_t restored = 1;
volatile sig_atomic_t terminalMode = 0;
volatile sig_atomic_t plainLineOpen = 0;
volatile sig_atomic_t outputFd = 2;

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

// One row down in the model, scrolling at the bottom; IND does the same on
// the terminal inside the scrolling region set by clearScreen.
void lineFeed() {
  if (console.row < kScreenRows) ++console.row;
  append(
      "\x1b"
      "D");
}

// One character cell at the cursor: `glyph` is its bytes for the terminal.
void putCharacter(std::string_view glyph) {
  append(glyph);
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
      putCharacter(std::string_view(&ch, 1));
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

void writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a console that went away loses its text
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

constexpr char kTerminalRestore[] =
    "\x1b"
    "7\x1b[r\x1b"
    "8\x1b[0m\x1b[?25h";

}  // namespace

ConsoleOptions detectConsole(int fd) {
  ConsoleOptions options;
  options.fd = fd;
  const char* term = std::getenv("TERM");
  options.terminal = ::isatty(fd) == 1 && term && *term && std::strcmp(term, "dumb") != 0;
  const char* noColour = std::getenv("NO_COLOR");
  options.colour = !(noColour && *noColour);
  return options;
}

void startConsole(const ConsoleOptions& options) {
  console = ConsoleState{};
  console.options = options;
  outputFd = options.fd;
  terminalMode = options.terminal ? 1 : 0;
  plainLineOpen = 0;
  restored = 0;
}

bool consoleIsTerminal() { return console.options.terminal; }

void clearScreen() {
  if (!console.options.terminal) return;
  // The scrolling region makes a line feed below row 25 scroll rows 1-25
  // even on a taller terminal, as it does on the PC's screen.
  append("\x1b[1;25r\x1b[2J");
  console.column = 1;
  console.row = 1;
  sendCursorPosition();
}

void putCells(const std::uint8_t* cells, int left, int top, int width, int height) {
  if (!console.options.terminal) return;
  int savedColumn = console.column, savedRow = console.row;
  int lastAttribute = -1;
  for (int y = 0; y < height; ++y) {
    console.row = top + y;
    console.column = left;
    sendCursorPosition();
    for (int x = 0; x < width; ++x) {
      const std::uint8_t* cell = cells + 2 * (static_cast<std::ptrdiff_t>(y) * width + x);
      int attribute = cell[1] & ~kBlinkBit;  // blinking is off
      std::uint8_t c = cell[0];
      if (!console.options.colour && (attribute & kBackgroundBits) != 0 &&
          (attribute & kTextColourBits) == 0) {
        c = complementOf(c);
      }
      if (console.options.colour && attribute != lastAttribute) {
        append("\x1b[0m");
        sendBackground(attribute >> 4);
        sendTextColour(attribute & kTextColourBits);
        lastAttribute = attribute;
      }
      append(cp437Glyph(c));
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
  sendCursorPosition();
}

int whereX() { return console.column; }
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
  if (console.options.terminal) append("\x1b[?25l");
}

void showCursor() {
  if (console.options.terminal) append("\x1b[?25h");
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
    for (char ch : text) putCharacter(cp437Glyph(static_cast<std::uint8_t>(ch)));
    return;
  }
  std::string shown(text);
  for (char& ch : shown) {
    if (ch < 32 || ch > 126) ch = '?';
  }
  writePlain(shown);
}

void consoleFlush() {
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
  std::size_t shown = 0;
  for (char c : text) {
    if (shown == kWidth) break;
    const auto byte = static_cast<unsigned char>(c);
    console.pending.push_back(byte < 0x20 || byte >= 0x7f ? '?' : c);
    ++shown;
  }
  console.pending.append(kWidth - shown, ' ');
  console.column = savedColumn;
  console.row = savedRow;
  sendCursorPosition();
}

void clearStatus() {
  if (!console.options.terminal || console.statusRow == 0) return;
  showStatus("");
  console.statusRow = 0;
}

void restoreConsole(bool endLine) {
  if (restored) return;
  consoleFlush();
  restored = 1;
  // Straight to the descriptor, not through the pending text: this runs at
  // every exit, also at one for want of memory.
  const int fd = console.options.fd;
  if (console.options.terminal) {
    writeAll(fd, kTerminalRestore, sizeof kTerminalRestore - 1);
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
    writeAll(fd, kTerminalRestore, sizeof kTerminalRestore - 1);
    writeAll(fd, "\r\n", 2);
  } else if (plainLineOpen) {
    writeAll(fd, "\n", 1);
  }
}

}  // namespace zarn

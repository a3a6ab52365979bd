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
#include <utility>

#include "cp437.h"
#include "pccolour.h"
#include "signals.h"
#include "terminal.h"

namespace zarn {
namespace {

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

}  // namespace

Console::Console() = default;

// Whether the terminal is shown the screen now (showing()): the bytes of
// the sequences and cells below go out only then; the model is kept either
// way.

void Console::append(std::string_view bytes) {
  if (showing()) pending_.append(bytes.data(), bytes.size());
}

void Console::appendNumber(int value) {
  if (showing()) appendDecimal(pending_, value);
}

void Console::noteRow() {
  const int lowest = statusRow_ > row_ ? statusRow_ : row_;
  lowestRow_ = lowest;
}

void Console::sendCursorPosition() {
  append("\x1b[");
  // A row the terminal does not show has no place there: its cells go to
  // the model alone, and the cursor waits on the first row.
  appendNumber(visibleRow(row_) ? row_ - hidden_ : 1);
  append(";");
  appendNumber(column_);
  append("H");
}

// The SGR of a text colour, with the bright colours as 90-97.
void Console::sendTextColour(int colour) {
  append("\x1b[");
  appendNumber(sgrTextColour(colour));
  append("m");
}

void Console::sendBackground(int colour) {
  append("\x1b[");
  appendNumber(sgrBackground(colour));
  append("m");
}

// Puts the terminal's colours back to what the run last set.
void Console::resendColours() {
  append("\x1b[0m");
  if (!options_.colour) return;
  if (background_ >= 0) sendBackground(background_);
  if (textColour_ >= 0) sendTextColour(textColour_);
}

std::string_view Console::glyphOf(std::uint8_t byte) const {
  return options_.unicode ? cp437Glyph(byte) : cp437Ascii(byte);
}

// The bytes of one model cell for the terminal, its colours aside.
void Console::appendCell(const Cell& cell) {
  if (!showing()) return;
  if (!cell.glyph) {
    pending_.push_back(static_cast<char>(cell.byte));
    return;
  }
  std::uint8_t c = cell.byte;
  if (cell.background > 0 && cell.textColour == kBlack) {
    if (!options_.colour) {
      c = complementOf(c);
    } else if (!options_.unicode && c >= cp437::kFullBlock && c <= cp437::kUpperHalf) {
      // No half blocks in ASCII: the cell shows its background whole.
      c = cp437::kSpace;
    }
  }
  append(glyphOf(c));
}

// Sends the SGR for a cell's colours when they differ from `*sent` (an
// attribute as cellAttribute makes it, -1 the terminal's own).
void Console::sendCellColours(const Cell& cell, int* sent) {
  if (!options_.colour) return;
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

void Console::blankRow(int row) {
  for (Cell& cell : cells_[row - 1]) {
    cell = Cell{};
    cell.background = static_cast<signed char>(background_);
  }
}

// One row down in the model, scrolling at the bottom; IND does the same on
// the terminal inside the scrolling region set by clearScreen. From a row
// the terminal does not show, the cursor is placed on the first one.
void Console::lineFeed() {
  const bool fromHiddenRow = !visibleRow(row_);
  if (row_ < kScreenRows) {
    ++row_;
  } else {
    for (int r = 1; r < kScreenRows; ++r) {
      std::memcpy(cells_[r - 1], cells_[r], sizeof cells_[r]);
    }
    blankRow(kScreenRows);
    ++scrolled_;
    if (statusRow_ > 1) --statusRow_;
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
void Console::putCell(std::uint8_t byte, bool glyph) {
  Cell& cell = cellAtCursor();
  cell.byte = byte;
  cell.glyph = glyph;
  cell.textColour = static_cast<signed char>(textColour_);
  cell.background = static_cast<signed char>(background_);
  if (visibleRow(row_)) appendCell(cell);
  // Writing column 80 moves the PC's cursor to column 1 of the next row at
  // once; sending CR IND here does that on a terminal of any width, and
  // clears an 80-column terminal's pending wrap.
  if (++column_ > kScreenColumns) {
    column_ = 1;
    append("\r");
    lineFeed();
  }
}

// The text into the model, and onto the terminal in terminal mode.
void Console::writeTerminal(std::string_view text) {
  for (char ch : text) {
    if (ch == '\n') {
      lineFeed();
    } else if (ch == '\r') {
      column_ = 1;
      append("\r");
    } else {
      putCell(static_cast<std::uint8_t>(ch), false);
    }
  }
}

// The word held by writePlainText, where it fits: after the blanks before
// it when the line has room for both, else at the start of a line of its
// own (a word longer than the line stands whole, for the terminal to wrap).
void Console::placePlainWord(std::size_t width) {
  if (plainWord_.empty()) return;
  if (plainColumn_ > 0 && plainColumn_ + plainSpaces_ + plainWord_.size() > width) {
    pending_.push_back('\n');
    plainColumn_ = 0;
  } else {
    pending_.append(plainSpaces_, ' ');
    plainColumn_ += plainSpaces_;
  }
  plainSpaces_ = 0;
  pending_.append(plainWord_);
  plainColumn_ += plainWord_.size();
  plainWord_.clear();
}

// What plain lines on a terminal are broken to fit: the window's width.
std::size_t Console::plainWidth() const { return static_cast<std::size_t>(terminalWidth()); }

// Plain mode's own output: a line feed ends a line, carriage returns
// vanish, and on a terminal a line too long for the window is broken
// between two words. A line rewritten in place is ended first.
void Console::writePlainText(std::string_view text) {
  noteContinued();
  if (liveOpen_) {
    liveOpen_ = false;
    if (text.empty() || text.front() != '\n') {
      pending_.push_back('\n');
      plainColumn_ = 0;
      plainLineOpen_ = 0;
    }
  }
  if (!options_.liveLines) {
    // A file, a pipe, the journal: the lines as they stand.
    for (char ch : text) {
      if (ch == '\r') continue;
      pending_.push_back(ch);
      plainLineOpen_ = ch != '\n';
    }
    return;
  }
  const std::size_t width = plainWidth();
  for (char ch : text) {
    if (ch == '\r') continue;
    if (ch == '\n') {
      placePlainWord(width);
      // Blanks at the end of a line stay, where they fit.
      if (plainColumn_ + plainSpaces_ <= width) pending_.append(plainSpaces_, ' ');
      plainSpaces_ = 0;
      pending_.push_back('\n');
      plainColumn_ = 0;
    } else if (ch == ' ') {
      placePlainWord(width);
      ++plainSpaces_;
    } else {
      plainWord_.push_back(ch);
    }
  }
  plainLineOpen_ = plainColumn_ > 0 || plainSpaces_ > 0 || !plainWord_.empty();
}

// Writes the word held and the blanks after it that fit, before a flush or
// a line of another kind.
void Console::finishPlainWord() {
  if (!options_.liveLines) return;
  const std::size_t width = plainWidth();
  placePlainWord(width);
  if (plainColumn_ + plainSpaces_ <= width) {
    pending_.append(plainSpaces_, ' ');
    plainColumn_ += plainSpaces_;
  }
  plainSpaces_ = 0;
}

// Forgets the open plain line (the screen took the terminal, or the shell
// wrote below it).
void Console::dropPlainLine() {
  plainColumn_ = 0;
  plainSpaces_ = 0;
  plainWord_.clear();
  liveOpen_ = false;
  plainLineOpen_ = 0;
}

// Continued after a stop in plain mode: the shell's lines stand below the
// open one, so what follows starts a line of its own, and the line
// rewritten in place starts anew.
void Console::takeContinue() {
  finishPlainWord();
  brokenLine_ = plainLineOpen_ != 0 && !liveOpen_;
  dropPlainLine();
}

// The continue, seen at the next plain output (the flush that would see it
// comes after that output).
void Console::noteContinued() {
  if (!redrawWanted_ || options_.terminal || !keepsScreen()) return;
  redrawWanted_ = 0;
  takeContinue();
}

void Console::prepareRestoreBytes() {
  std::string bytes = options_.scrollRegion ? "\x1b"
                                              "7\x1b[r\x1b"
                                              "8\x1b[0m"
                                            : "\x1b[0m";
  if (options_.hidesCursor) bytes += "\x1b[?25h";
  restoreLength_ = bytes.copy(restoreBytes_, sizeof restoreBytes_);
}

// --- Job control and resizing.

// The terminal given back (async-signal-safe) with the cursor in column 1
// of the row below everything the screen holds, scrolling when that is the
// last row: where the shell's line, or the end's own lines, overwrite
// nothing.
void Console::giveBackBelowScreen(int fd) const {
  writeAll(fd, restoreBytes_, restoreLength_);
  char move[24];
  int n = 0;
  move[n++] = '\x1b';
  move[n++] = '[';
  const int bottom = kScreenRows - hiddenRows_;
  const int lowest = lowestRow_ - hiddenRows_;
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

void Console::onStopSignal(void (*handler)(int)) {
  const int savedErrno = errno;
  if (terminalMode_ && !restored_) giveBackBelowScreen(outputFd_);
  stopForJobControl(handler);
  redrawWanted_ = 1;
  errno = savedErrno;
}

// The scrolling region over the terminal's rows of the screen, when the
// terminal has one.
void Console::sendScrollRegion() {
  if (!options_.scrollRegion) return;
  append("\x1b[1;");
  appendNumber(bottomRow());
  append("r");
}

// The whole screen again from the model: the scrolling region, every cell
// in its colours, then the cursor, its colours and its visibility as the
// run left them. The bytes held are dropped: the model already has them.
void Console::redrawScreen() {
  pending_.clear();
  if (cursorHidden_) append("\x1b[?25l");
  sendScrollRegion();
  append("\x1b[0m\x1b[H\x1b[2J");
  int sent = -1;
  for (int row = 1; row <= kScreenRows; ++row) {
    if (!visibleRow(row)) continue;
    append("\x1b[");
    appendNumber(row - hidden_);
    append(";1H");
    for (int column = 1; column <= kScreenColumns; ++column) {
      const Cell& cell = cells_[row - 1][column - 1];
      sendCellColours(cell, &sent);
      appendCell(cell);
    }
  }
  resendColours();
  sendCursorPosition();
}

// The text of a row of the model as a plain line: glyphs in their ASCII
// stand-ins, bytes that are not printable as '?', blanks around it removed.
std::string Console::plainRow(int row) const {
  std::string text;
  for (const Cell& cell : cells_[row - 1]) {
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
int Console::terminalWidth() const {
  int rows = 0, columns = 0;
  if (!terminalSize(options_.fd, rows, columns)) return kScreenColumns;
  return columns;
}

void Console::setHiddenRows(int terminalRows) {
  hidden_ = terminalRows == kShortScreenRows ? 1 : 0;
  hiddenRows_ = hidden_;
}

// The terminal became smaller than the screen: given back and cleared,
// then the messages so far as plain lines (the banner left out, as in plain
// mode) and plain mode from here on; a status line shown becomes the line
// rewritten in place, fitted to the new width.
void Console::switchToPlain() {
  pending_.clear();
  append(std::string_view(restoreBytes_, restoreLength_));
  append("\x1b[H\x1b[2J");
  const int titleRow = 10 - scrolled_, firstMessageRow = 12 - scrolled_;
  int lastRow = column_ > 1 ? row_ : row_ - 1;
  if (statusRow_ > 0 && statusRow_ <= lastRow) lastRow = statusRow_ - 1;
  options_.terminal = false;
  terminalMode_ = 0;
  dropPlainLine();
  for (int row = titleRow < 1 ? 1 : titleRow; row <= lastRow; ++row) {
    if (row > titleRow && row < firstMessageRow) continue;
    if (row <= 8 - scrolled_) continue;  // the banner
    writePlainText(plainRow(row) + "\n");
  }
  brokenLine_ = column_ > 1;
  if (statusRow_ > 0 && options_.liveLines) {
    const int width = terminalWidth();
    const std::size_t room = width > 1 ? static_cast<std::size_t>(width - 1) : 1;
    const std::string status =
        liveLineSource_ ? liveLineSource_(room) : fittedAtWord(plainRow(statusRow_), room);
    if (!status.empty()) liveLine(status);
  }
}

// The terminal became large enough for the screen again: drawn whole from
// the model, and terminal mode from here on. Plain mode's open line is left
// behind (the screen is cleared).
void Console::switchToScreen() {
  options_.terminal = true;
  terminalMode_ = 1;
  dropPlainLine();
  brokenLine_ = false;
  ++screenReturns_;
  redrawScreen();
}

void Console::handleTerminalChange() {
  const bool resized = resizeWanted_ != 0;
  const bool continued = redrawWanted_ != 0;
  redrawWanted_ = 0;
  resizeWanted_ = 0;
  int rows = 0, columns = 0;
  if (resized && terminalSize(options_.fd, rows, columns)) {
    const bool fits = screenFits(rows, columns, options_.scrollRegion);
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

ConsoleOptions detectConsole(int fd) { return detectConsole(fd, isTerminal(fd)); }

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

void Console::start(const ConsoleOptions& options, const ConsoleSignals& signals) {
  options_ = options;
  outputFd_ = options.fd;
  terminalMode_ = options.terminal ? 1 : 0;
  setHiddenRows(options.rows);
  prepareRestoreBytes();
  restored_ = 0;
  if (options.terminal || options.screenCapable) {
    takeJobSignal(SIGTSTP, signals.stop, true);
    takeJobSignal(SIGCONT, signals.resume, false);
    takeJobSignal(SIGWINCH, signals.resize, false);
  }
}

bool Console::takeBrokenLine() {
  const bool broken = brokenLine_;
  brokenLine_ = false;
  return broken;
}

void Console::clearScreen() {
  // The scrolling region makes a line feed below row 25 scroll rows 1-25
  // even on a taller terminal, as it does on the PC's screen.
  sendScrollRegion();
  append("\x1b[2J");
  for (int row = 1; row <= kScreenRows; ++row) blankRow(row);
  scrolled_ = 0;
  column_ = 1;
  row_ = 1;
  noteRow();
  sendCursorPosition();
}

void Console::putCells(const std::uint8_t* cells, int left, int top, int width, int height) {
  int savedColumn = column_, savedRow = row_;
  int sent = -2;
  for (int y = 0; y < height; ++y) {
    row_ = top + y;
    column_ = left;
    if (row_ < 1 || row_ > kScreenRows) continue;
    const bool visible = visibleRow(row_);
    if (visible) sendCursorPosition();
    for (int x = 0; x < width && left + x <= kScreenColumns; ++x) {
      const std::uint8_t* cell = cells + 2 * (static_cast<std::ptrdiff_t>(y) * width + x);
      const int attribute = cell[1] & ~kBlinkBit;  // blinking is off
      Cell& modelCell = cells_[row_ - 1][left + x - 1];
      modelCell.byte = cell[0];
      modelCell.glyph = true;
      modelCell.textColour = static_cast<signed char>(attribute & kTextColourBits);
      modelCell.background = static_cast<signed char>(attribute >> 4);
      if (!visible) continue;
      sendCellColours(modelCell, &sent);
      appendCell(modelCell);
    }
  }
  column_ = savedColumn;
  row_ = savedRow;
  resendColours();
  sendCursorPosition();
}

void Console::gotoXY(int column, int row) {
  if (column < 1 || column > kScreenColumns || row < 1 || row > kScreenRows) return;
  // Moving on ends the line in plain mode, so every message stands on its
  // own line.
  if (plainWrites() && plainLineOpen_) writePlainText("\n");
  column_ = column;
  row_ = row;
  noteRow();
  sendCursorPosition();
}

void Console::setTextColour(int colour) {
  textColour_ = colour & kTextColourBits;
  if (options_.colour) sendTextColour(textColour_);
}

void Console::setBackground(int colour) {
  background_ = colour & 7;
  if (options_.colour) sendBackground(background_);
}

void Console::hideCursor() {
  if (!options_.hidesCursor) return;
  cursorHidden_ = true;
  append("\x1b[?25l");
}

void Console::showCursor() {
  if (!options_.hidesCursor) return;
  cursorHidden_ = false;
  append("\x1b[?25h");
}

void Console::write(std::string_view text) {
  writeTerminal(text);
  if (plainWrites()) writePlainText(text);
}

void Console::writePlain(std::string_view text) {
  if (!options_.terminal) writePlainText(text);
}

void Console::writeFileText(std::string_view text) {
  // Every byte as the PC's screen draws it: control bytes as their
  // pictures, the upper half as the code page's letters and lines.
  for (char ch : text) putCell(static_cast<std::uint8_t>(ch), true);
  if (!plainWrites()) return;
  std::string plain(text);
  for (char& ch : plain) {
    if (ch < 32 || ch > 126) ch = '?';
  }
  writePlainText(plain);
}

void Console::flush() {
  // The job-control signals are held off only where the console takes them
  // (on a terminal that can show the screen), so that a stop never lands
  // inside an escape sequence; elsewhere a write needs no change of the
  // signal mask.
  std::optional<JobSignalsHeld> held;
  if (keepsScreen()) {
    held.emplace();
    if (!restored_ && (redrawWanted_ || resizeWanted_)) handleTerminalChange();
  }
  if (!options_.terminal) finishPlainWord();
  if (pending_.empty()) return;
  writtenLineOpen_ = 1;
  writeAll(options_.fd, pending_.data(), pending_.size());
  writtenLineOpen_ = pending_.back() != '\n';
  pending_.clear();
}

void Console::endLine() {
  if (options_.terminal) {
    if (column_ != 1) writeTerminal("\n\r");
  } else if (plainLineOpen_) {
    writePlainText("\n");
  }
}

void Console::showStatus(std::string_view text) {
  if (statusRow_ == 0) statusRow_ = column_ == 1 || row_ >= kScreenRows ? row_ : row_ + 1;
  const int savedColumn = column_, savedRow = row_;
  row_ = statusRow_;
  column_ = 1;
  sendCursorPosition();
  constexpr std::size_t kWidth = kScreenColumns - 1;  // column 80 would wrap
  Cell* cells = cells_[statusRow_ - 1];
  for (std::size_t shown = 0; shown < kWidth; ++shown) {
    char c = ' ';
    if (shown < text.size()) {
      const auto byte = static_cast<unsigned char>(text[shown]);
      c = byte < 0x20 || byte >= 0x7f ? '?' : text[shown];
    }
    if (showing()) pending_.push_back(c);
    cells[shown] = Cell{static_cast<std::uint8_t>(c), false, static_cast<signed char>(textColour_),
                        static_cast<signed char>(background_)};
  }
  column_ = savedColumn;
  row_ = savedRow;
  noteRow();
  sendCursorPosition();
}

void Console::clearStatus() {
  if (statusRow_ == 0) return;
  showStatus("");
  statusRow_ = 0;
  noteRow();
}

void Console::endStatus() {
  if (statusRow_ != 0) {
    row_ = statusRow_;
    column_ = 1;
    statusRow_ = 0;
    sendCursorPosition();
    lineFeed();
  }
  endLiveLine();
}

int Console::liveWidth() {
  if (options_.terminal || !options_.liveLines) return 0;
  return terminalWidth();
}

void Console::liveLine(std::string_view text) {
  if (options_.terminal || !options_.liveLines) return;
  noteContinued();
  const int width = terminalWidth();
  if (liveOpen_ && width == liveWidth_) {
    pending_.push_back('\r');
    pending_.append(text.data(), text.size());
    if (text.size() < liveLength_) pending_.append(liveLength_ - text.size(), ' ');
  } else {
    finishPlainWord();
    if (liveOpen_ || plainLineOpen_) pending_.push_back('\n');
    pending_.append(text.data(), text.size());
  }
  plainColumn_ = 0;
  plainSpaces_ = 0;
  liveOpen_ = true;
  liveLength_ = text.size();
  liveWidth_ = width;
  plainLineOpen_ = 1;
}

void Console::setLiveLineSource(std::function<std::string(std::size_t width)> source) {
  liveLineSource_ = std::move(source);
}

void Console::endLiveLine() {
  if (!liveOpen_) return;
  pending_.push_back('\n');
  dropPlainLine();
}

void Console::restore(bool endLine) {
  if (restored_) return;
  flush();
  restored_ = 1;
  // Straight to the descriptor, not through the pending text: this runs at
  // every exit, also at one for want of memory.
  const int fd = options_.fd;
  if (options_.terminal) {
    if (endLine) {
      giveBackBelowScreen(fd);
    } else {
      writeAll(fd, restoreBytes_, restoreLength_);
    }
  } else if (plainLineOpen_) {
    writeAll(fd, "\n", 1);
    plainLineOpen_ = 0;
    writtenLineOpen_ = 0;
  }
}

void Console::restoreFromSignal() {
  if (restored_) return;
  restored_ = 1;
  int fd = outputFd_;
  if (terminalMode_) {
    giveBackBelowScreen(fd);
  } else if (writtenLineOpen_) {
    // What was held back is lost with the run; what was written is ended,
    // so the run's last line starts a line of its own.
    writeAll(fd, "\n", 1);
  }
}

}  // namespace zarn

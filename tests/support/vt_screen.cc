/*
 * Turns the bytes a program wrote into a grid of cells, a cursor, the colours in force and a list
 * of text runs. feed walks the bytes, handing each ESC to escape and each character to put; both
 * may call lineFeed, which moves down or scrolls the region. Rows and columns count from 1, and
 * column_ may stand at columns_ + 1, which means a wrap is pending. The text functions only read
 * the cells and the rows kept from scrolling.
 */
#include "vt_screen.h"

namespace zarn::test {
namespace {

// ANSI colour index (red 1, green 2, blue 4) to the PC's (blue 1, green 2,
// red 4).
int pcOf(int ansi) {
  // Swaps bits 0 and 2 and keeps bit 1: ANSI 3 (red and green) becomes 6.
  static const int table[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  return table[ansi & 7];
}

void appendUtf8(std::string& text, char32_t ch) {
  if (ch < 0x80) {
    text.push_back(static_cast<char>(ch));
  } else if (ch < 0x800) {
    text.push_back(static_cast<char>(0xc0 | (ch >> 6)));
    text.push_back(static_cast<char>(0x80 | (ch & 0x3f)));
  } else if (ch < 0x10000) {
    text.push_back(static_cast<char>(0xe0 | (ch >> 12)));
    text.push_back(static_cast<char>(0x80 | ((ch >> 6) & 0x3f)));
    text.push_back(static_cast<char>(0x80 | (ch & 0x3f)));
  } else {
    text.push_back(static_cast<char>(0xf0 | (ch >> 18)));
    text.push_back(static_cast<char>(0x80 | ((ch >> 12) & 0x3f)));
    text.push_back(static_cast<char>(0x80 | ((ch >> 6) & 0x3f)));
    text.push_back(static_cast<char>(0x80 | (ch & 0x3f)));
  }
}

}  // namespace

VtScreen::VtScreen(int rows, int columns)
    : rows_(rows),
      columns_(columns),
      cells_(static_cast<std::size_t>(rows * columns)),
      bottom_(rows) {}

void VtScreen::feed(const std::string& input) {
  // What the last feed left unfinished goes first, so output may be split between feeds at any
  // byte.
  const std::string bytes = partial_ + input;
  partial_.clear();
  for (std::size_t i = 0; i < bytes.size();) {
    const unsigned char b = static_cast<unsigned char>(bytes[i]);
    if (b == 0x1b) {
      const std::size_t next = escape(bytes, i);
      if (next == std::string::npos) {
        partial_ = bytes.substr(i);
        return;
      }
      i = next;
    } else if (b == '\r') {
      column_ = 1;
      inRun_ = false;
      ++i;
    } else if (b == '\n') {
      lineFeed();
      ++i;
    } else if (b == '\b') {
      // A pending wrap counts as the last column: of 80 columns, 81 becomes 80 and then 79.
      if (column_ > columns_) column_ = columns_;
      if (column_ > 1) --column_;
      inRun_ = false;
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
      if (i + length > bytes.size()) {
        partial_ = bytes.substr(i);
        return;
      }
      for (std::size_t k = 1; k < length; ++k) {
        // Each further byte adds six bits: e2 94 80 goes from 0x2 to 0x94 to 0x2500.
        ch = (ch << 6) | (static_cast<unsigned char>(bytes[i + k]) & 0x3f);
      }
      put(ch);
      i += length;
    }
  }
}

std::string VtScreen::rowText(int row) const {
  std::string text;
  for (int c = 1; c <= columns_; ++c) appendUtf8(text, at(row, c).ch);
  return text;
}

std::string VtScreen::trimmedRow(int row) const {
  std::string text = rowText(row);
  // For a blank row the search gives npos, and npos + 1 wraps to 0, which erases the whole text.
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

const VtScreen::Cell& VtScreen::drawnAt(int row, int column) const {
  const auto off = static_cast<int>(scrolledOff_.size());
  // With 3 rows scrolled off, row 3 is the newest of them and row 4 is the screen's row 1.
  if (row <= off)
    return scrolledOff_[static_cast<std::size_t>(row - 1)][static_cast<std::size_t>(column - 1)];
  return at(row - off, column);
}

std::string VtScreen::drawnRow(int row) const {
  std::string text;
  for (int c = 1; c <= columns_; ++c) appendUtf8(text, drawnAt(row, c).ch);
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

std::vector<std::string> VtScreen::screenText() const {
  std::vector<std::string> text;
  for (int r = 1; r <= rows_; ++r) text.push_back(trimmedRow(r));
  while (!text.empty() && text.back().empty()) text.pop_back();
  return text;
}

// The pointer goes into runs, so a later feed that adds a run may invalidate it.
const VtScreen::Run* VtScreen::runOf(const std::string& text) const {
  for (const Run& run : runs) {
    if (run.text.compare(0, text.size(), text) == 0) return &run;
  }
  return nullptr;
}

void VtScreen::put(char32_t ch) {
  // The wrap waits for the next character, so filling the bottom row's last column does not scroll
  // by itself.
  if (column_ > columns_) {  // pending wrap
    column_ = 1;
    lineFeed();
  }
  Cell& cell = cells_[index(row_, column_)];
  cell.ch = ch;
  // Bold is applied here, not when the colour is set, so 1 and 31 work in either order: red 4 is
  // stored as 12. The default stays -1.
  cell.fg = fg_ >= 0 && bold_ ? (fg_ | 8) : fg_;
  cell.bg = bg_;
  if (!inRun_) {
    runs.push_back({row_, column_, cell.fg, ""});
    inRun_ = true;
  }
  appendUtf8(runs.back().text, ch);
  ++column_;
}

void VtScreen::lineFeed() {
  inRun_ = false;
  if (row_ == bottom_) {
    // Only a region that starts at row 1 loses rows off the top of the screen. The row must be
    // saved before the shift below overwrites it.
    if (top_ == 1) {
      scrolledOff_.emplace_back(cells_.begin(), cells_.begin() + columns_);
    }
    for (int r = top_; r < bottom_; ++r) {
      for (int c = 1; c <= columns_; ++c) cells_[index(r, c)] = cells_[index(r + 1, c)];
    }
    for (int c = 1; c <= columns_; ++c) cells_[index(bottom_, c)] = Cell{U' ', -1, bg_};
    ++scrolls;
  } else if (row_ < rows_) {
    ++row_;
  }
  // A line feed drops a pending wrap but keeps the last column.
  if (column_ > columns_) column_ = columns_;
}

// The sequence at bytes[i] (an ESC); npos when the bytes end inside it.
std::size_t VtScreen::escape(const std::string& bytes, std::size_t i) {
  inRun_ = false;
  if (i + 1 >= bytes.size()) return std::string::npos;
  const char kind = bytes[i + 1];
  if (kind == 'D') {
    if (column_ > columns_) column_ = columns_;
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
  const bool privateMode = j < bytes.size() && bytes[j] == '?';
  if (privateMode) ++j;
  std::vector<int> params;
  // -1 marks an omitted parameter, so that param can use its fallback: ESC [ ; 5 H gives row 1,
  // column 5.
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
  // Nothing but the end of the run has taken effect yet, so feed can parse the sequence again from
  // its ESC.
  if (j >= bytes.size()) return std::string::npos;
  const char final = bytes[j];
  auto param = [&](std::size_t k, int fallback) {
    return k < params.size() && params[k] >= 0 ? params[k] : fallback;
  };
  if (privateMode && param(0, 0) == 25 && (final == 'l' || final == 'h')) {
    cursorVisible = final == 'h';
    (final == 'h' ? shows : hides)++;
  } else if (!privateMode && final == 'H') {
    row_ = param(0, 1), column_ = param(1, 1);
    if (row_ > rows_) row_ = rows_;
    if (column_ > columns_) column_ = columns_;
  } else if (!privateMode && final == 'J' && param(0, 0) == 2) {
    for (Cell& cell : cells_) cell = Cell{U' ', -1, bg_};
    // Forgetting the scrolled rows makes drawnAt count from the top of the screen again. The
    // cursor stays where it is.
    scrolledOff_.clear();
  } else if (!privateMode && final == 'r') {
    top_ = param(0, 1), bottom_ = param(1, rows_);
    if (bottom_ > rows_) bottom_ = rows_;
    row_ = 1, column_ = 1;
  } else if (!privateMode && final == 'm') {
    // Parameters apply from left to right: 0;1;31 resets, sets bold, then sets red. An unknown one
    // records the whole sequence, while the others still apply.
    for (std::size_t k = 0; k < params.size(); ++k) {
      const int p = params[k] < 0 ? 0 : params[k];
      if (p == 0) {
        fg_ = bg_ = -1;
        bold_ = false;
      } else if (p == 1) {
        bold_ = true;
      } else if (p == 22) {
        bold_ = false;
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

}  // namespace zarn::test

// A model of a VT-style terminal screen of any size, fed with what a
// program wrote to a pseudo-terminal: CUP, ED, DECSTBM, SGR (colours, bold,
// reset), DECTCEM, IND, DECSC, DECRC, CR, LF, BS and UTF-8 text. Anything
// else is recorded as unknown, so a test sees every sequence it did not
// expect. The state at the end (cursor, its visibility, the scrolling
// region, the attributes in force) tells whether the terminal was given
// back.
#pragma once

#include <string>
#include <vector>

namespace zarn::test {

class VtScreen {
 public:
  struct Cell {
    char32_t ch = U' ';
    int fg = -1, bg = -1;  // PC colours; -1 is the terminal's default
  };
  struct Run {
    int row, column, fg;
    std::string text;  // UTF-8
  };

  explicit VtScreen(int rows = 25, int columns = 80);

  void feed(const std::string& bytes);

  const Cell& at(int row, int column) const { return cells_[index(row, column)]; }
  // A row as UTF-8 text, all its columns.
  std::string rowText(int row) const;
  // The same without its trailing blanks.
  std::string trimmedRow(int row) const;
  // Every row, trimmed, and trailing empty rows dropped.
  std::vector<std::string> screenText() const;
  // A cell, and a row trimmed, by the row it was drawn on since the screen
  // was last cleared: the rows that scrolled off the top since are kept, so
  // lines written after a screen (whose number depends on how long a path
  // in them is) leave its rows where a test expects them.
  const Cell& drawnAt(int row, int column) const;
  std::string drawnRow(int row) const;
  // The rows drawnAt knows: the screen's and those scrolled off it.
  int drawnRows() const { return rows_ + static_cast<int>(scrolledOff_.size()); }
  // The first run of text that begins with `text`, as it was written.
  const Run* runOf(const std::string& text) const;
  int row() const { return row_; }
  int column() const { return column_; }
  int rows() const { return rows_; }
  int columns() const { return columns_; }

  // The state the terminal is in now.
  bool cursorVisible = true;
  bool regionIsWholeScreen() const { return top_ == 1 && bottom_ == rows_; }
  bool attributesReset() const { return fg_ == -1 && bg_ == -1 && !bold_; }

  int hides = 0, shows = 0, scrolls = 0;
  bool colourSeen = false;
  std::vector<Run> runs;
  std::vector<std::string> unknown;

 private:
  std::size_t index(int row, int column) const {
    return static_cast<std::size_t>((row - 1) * columns_ + (column - 1));
  }
  void put(char32_t ch);
  void lineFeed();
  std::size_t escape(const std::string& bytes, std::size_t i);

  int rows_, columns_;
  std::vector<Cell> cells_;
  int row_ = 1, column_ = 1, top_ = 1, bottom_;
  int savedRow_ = 1, savedColumn_ = 1;
  int fg_ = -1, bg_ = -1;
  bool bold_ = false;
  bool inRun_ = false;
  std::string partial_;  // an escape sequence or character cut off by the end of a feed
  std::vector<std::vector<Cell>> scrolledOff_;  // the top rows scrolled away, oldest first
};

}  // namespace zarn::test

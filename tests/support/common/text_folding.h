// What the text reader must deliver from a file: the oracle of its CR / LF
// / Ctrl-Z folding, for its tests and its fuzz target.
//
// The rule: the text ends at the first Ctrl-Z (or the end of the file); a
// CR looks ahead one character read by the same rule, and that character is
// LF: the CR becomes the LF; anything else: the CR stays and the character
// is given back. So a run of CRs directly followed by LF folds into that
// LF, and any other run of CRs stays as it is. Counted here, not recursed,
// so that a long run of CRs costs no stack.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

namespace zarn::test {

class FoldingReader {
 public:
  explicit FoldingReader(std::string bytes) : bytes_(std::move(bytes)) {
    end_ = bytes_.find('\x1a');
    if (end_ == std::string::npos) end_ = bytes_.size();
  }

  // The next character, or -1 once the text has ended.
  int getChar() {
    if (pendingCrs_ > 0) {
      --pendingCrs_;
      return '\r';
    }
    if (at_ == end_) return -1;
    const int c = static_cast<unsigned char>(bytes_[at_++]);
    if (c != '\r') return c;
    std::size_t run = at_;
    while (run < end_ && bytes_[run] == '\r') ++run;
    if (run < end_ && bytes_[run] == '\n') {
      at_ = run + 1;
      return '\n';
    }
    pendingCrs_ = run - at_;
    at_ = run;
    return '\r';
  }

  // What readerGetLine(line, n) gives: up to n - 1 characters, ending after
  // an LF; "<null>" where it gives a null pointer (at the end of the text,
  // with room for a character).
  std::string getLine(int n) {
    std::string line;
    int c = 0;
    while (static_cast<int>(line.size()) < n - 1) {
      c = getChar();
      if (c == -1) break;
      line.push_back(static_cast<char>(c));
      if (c == '\n') break;
    }
    if (c == -1 && line.empty() && n > 1) return "<null>";
    return line;
  }

 private:
  std::string bytes_;
  std::size_t end_ = 0;  // the first Ctrl-Z, or the size
  std::size_t at_ = 0;
  std::size_t pendingCrs_ = 0;  // CRs of a run not followed by LF, still to give
};

// The whole text as the reader delivers it character by character.
inline std::string foldedText(const std::string& file) {
  FoldingReader reader(file);
  std::string out;
  for (int c; (c = reader.getChar()) != -1;) out.push_back(static_cast<char>(c));
  return out;
}

}  // namespace zarn::test

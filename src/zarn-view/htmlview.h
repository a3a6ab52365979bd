// zarn-view --html: a board display file as one self-contained HTML5 page,
// drawn by the same grid as the terminal's text (view.h), so that the page
// and the terminal never disagree about lines, wraps, glyphs or colours.
//
// The page holds its own style sheet and nothing else: no fonts, scripts,
// images or links to fetch. Each screen is a <pre> of the board's 80
// columns; a run of cells of one attribute on one line is one <span> with
// a class for its background ("b0" to "b7") and one for its foreground
// ("f0" to "fF"), the digits of the "@X" code. Cells in the screen's own
// colours (before any "@X") are in no span. "@CLS@" ends a screen and
// starts the next, in the background of the colours set; "@PAUSE@" is a
// marker between lines ("(more)" on the screen, a page break in print),
// left out where nothing follows it.
// Every glyph is written as its Unicode character, with '<', '>', '&' and
// both quotes as references, so nothing of a file can become markup.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "view.h"

namespace zarn {

// The back end that writes the page, into a string given with target().
class HtmlWriter final : public DisplaySink {
 public:
  // `title` as it is to be shown (UTF-8; escaped here).
  explicit HtmlWriter(std::string title) : title_(std::move(title)) {}

  void target(std::string& out) { out_ = &out; }
  // The document's head, once, before anything else.
  void start();

  void cell(std::uint8_t glyph, int attribute) override;
  void lineBreak() override;
  void clearScreen(int attribute, bool lineOpen, bool shownBefore) override;
  bool takesPauses() const override { return true; }
  bool pauseNeedsNewLine(int) const override { return false; }
  void pause() override;
  // Ends the last screen and the document.
  void finish() override;

  // A "Last updated" line under the screens: the time as shown (the
  // board's local time) and as a machine reads it (ISO 8601 with the
  // offset), both plain text.
  void setUpdated(std::string shown, std::string machine);

 private:
  void openScreen();
  void closeSpan();
  void writeDueMarker();

  std::string title_;
  std::string updated_, updatedMachine_;
  std::string* out_ = nullptr;
  bool started_ = false;
  bool screenOpen_ = false;
  bool screenShown_ = false;   // a screen has been written
  bool clearPending_ = false;  // "@CLS@" came and no screen since
  int background_ = -1;        // of the next screen: -1 black
  int span_ = -1;              // the attribute of the open span; -1 none
  bool lineOpen_ = false;
  bool pauseInLine_ = false;  // a pause in a line, due where the line ends
  // A pause's marker is due at the start of this line: written before the
  // next cell or screen, left out when nothing follows (the page's end).
  bool markerDue_ = false;
  int linesAfterMarker_ = 0;  // empty lines that came while it was due
};

// The renderer of a page: the grid and the HTML back end, fed like
// DisplayRenderer; everything written is appended to `out`.
class HtmlRenderer {
 public:
  explicit HtmlRenderer(std::string title) : writer_(std::move(title)) {}

  // See HtmlWriter::setUpdated; before finish.
  void setUpdated(std::string shown, std::string machine) {
    writer_.setUpdated(std::move(shown), std::move(machine));
  }

  // A new file starts at column 1 in the screen's own colours; the first
  // call writes the document's head.
  void beginFile(std::string& out);
  void feed(std::string_view bytes, std::string& out);
  void endFile(std::string& out);
  // The end of the document.
  void finish(std::string& out);

 private:
  DisplayGrid grid_;
  HtmlWriter writer_;
};

// One file, whole, as a page.
std::string renderHtmlPage(std::string_view bytes, std::string title);

// The title a display file gives itself, from the start of it (`start`,
// any prefix of the file): its first line, among the first screen's 25,
// that holds a letter or a digit, without the spaces, box, block and
// control glyphs around it and with runs of spaces inside as one; when the
// lines after it are "for" and a line with a letter or a digit, as in the
// Queue List's heading, "Queue List for TITLE". UTF-8; "" when the file
// gives none.
std::string displayFileTitle(std::string_view start);

// `text` with '<', '>', '&', '"' and '\'' as character references.
void appendHtmlEscaped(std::string& out, std::string_view text);

}  // namespace zarn

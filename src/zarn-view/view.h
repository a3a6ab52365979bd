// zarn-view: a board display file (the Queue List report, a bulletin, a
// menu) shown the way the board shows it to a caller on an 80 x 25 colour
// screen.
//
// The file's bytes are code page 437. "@Xbf" (two hexadecimal digits) sets
// the PC text attribute: b the background (0-7; 8-F is 0-7 with blink, and
// the blink is left out), f the foreground (0-F, 8-F bright); the code takes
// no column. "@CLS@" clears the screen, "@PAUSE@" waits for a key; any other
// "@...@" word, and a code cut short, shows as it stands. CR LF ends a line,
// a line longer than 80 columns goes on in the next one, a tab moves to the
// next multiple of 8 columns, and every other byte shows as its code page
// 437 glyph: no byte of the file ever reaches the terminal as a control
// character.
//
// Rendering is pure: bytes in, the cells of the screen out (DisplayGrid),
// which a back end writes as text (UTF-8, or the locale's character set)
// with ECMA-48 sequences when asked for and the places of the pauses
// (TerminalWriter), or as an HTML page
// (htmlview.h). The program around it reads the files, writes the text and
// waits at the pauses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmdline.h"
#include "cp437.h"

namespace zarn {

// What the renderer makes of a display file, for a back end to write out:
// the cells of the board's 80-column screen in order, line by line, and the
// codes that act on the screen. Every back end (the terminal's text, the
// HTML page) takes the same calls from the same DisplayGrid, so the two can
// never disagree about where a line breaks or which colours a cell has.
class DisplaySink {
 public:
  virtual ~DisplaySink() = default;
  // Whether the sink has asked the grid to stop where it is: a terminal
  // that waits for a key at a pause lays out the next page only after the
  // key, with the terminal's size of that moment. The grid keeps the rest
  // of the input until DisplayGrid::resume.
  bool holding() const { return holding_; }
  void release() { holding_ = false; }
  // One cell at the next column: `glyph` is the code page 437 byte the PC
  // draws there (a tab comes as spaces), `attribute` the PC text attribute
  // (background << 4 | foreground, the blink left out) or -1 for the
  // screen's own colours, before any "@X" of the file.
  virtual void cell(std::uint8_t glyph, int attribute) = 0;
  // The line ends: at CR LF, at the wrap after column 80, and where the
  // grid ends a line of its own (a new file, the end).
  virtual void lineBreak() = 0;
  // "@CLS@", with the colours set at it. `lineOpen`: cells stand on the
  // current line; `shownBefore`: anything at all came before. The next
  // cell goes to column 1.
  virtual void clearScreen(int attribute, bool lineOpen, bool shownBefore) = 0;
  // Whether "@PAUSE@" means anything to this back end; when not, the grid
  // drops it.
  virtual bool takesPauses() const = 0;
  // Whether a pause after `column` cells of the current line (1 to 80)
  // must first end the line, so that the prompt fits on one.
  virtual bool pauseNeedsNewLine(int column) const = 0;
  // "@PAUSE@".
  virtual void pause() = 0;
  // The end of the output; an open line has been ended already.
  virtual void finish() = 0;

 protected:
  // Stops the grid after the step it is in (a cell, a line end, a code).
  void hold() { holding_ = true; }

 private:
  bool holding_ = false;
};

// The one renderer of display files: bytes in, DisplaySink calls out. It
// keeps the codes and CRs cut at the end of a piece until the next piece
// decides what they are, so a file may come in reads of any size.
//
// A sink that holds (DisplaySink::holding) stops the grid within feed or
// endFile; the caller then calls resume, as often as the sink holds again,
// before anything else.
class DisplayGrid {
 public:
  // A new file starts at column 1 in the screen's own colours.
  void beginFile(DisplaySink& sink);
  // Any piece of the file, in order.
  void feed(std::string_view bytes, DisplaySink& sink);
  // The end of the file: a code cut off by it shows as it stands.
  void endFile(DisplaySink& sink);
  // Goes on where a holding sink stopped the grid.
  void resume(DisplaySink& sink);
  // The end of the output: an open line ended, then DisplaySink::finish.
  void finish(DisplaySink& sink);

  // Cells on the current line, 0 to 80.
  int column() const { return column_; }

 private:
  // The bytes of `data` taken: all, or fewer when a code is undecided at
  // the end (not `final`) or the sink holds.
  std::size_t process(std::string_view data, bool final, DisplaySink& sink);
  // Processes the kept bytes (`final` as endFile does) and keeps what is
  // left of them.
  void processKept(bool final, DisplaySink& sink);
  void put(std::uint8_t glyph, DisplaySink& sink);
  void lineBreak(DisplaySink& sink);

  // Bytes not yet processed, from kept_[keptFrom_] on: an undecided code
  // from the end of the last piece, or what came after a hold.
  std::string kept_;
  std::size_t keptFrom_ = 0;
  bool keptFinal_ = false;  // the kept bytes are the end of the file
  int column_ = 0;          // cells written on the current line, 0 to 80
  int attribute_ = -1;      // the file's colours; -1 the screen's own
  bool shownAnything_ = false;
};

struct ViewSettings {
  // The colour codes as SGR sequences. Without, they are dropped.
  bool colour = false;
  // Standard output is a terminal the program may drive: "@CLS@" clears it.
  // Elsewhere "@CLS@" draws a rule (kClearRule) between two screens.
  bool terminal = false;
  // "@PAUSE@" is kept as a place in the output where the program waits for
  // a key. Without, it shows nothing.
  bool pauses = false;
  // With pauses, the terminal's size, for a pause at every screenful as a
  // caller's "More?" prompt makes it: rows - 1 rows of text, then the
  // prompt on the last row. 0 rows: pauses only at "@PAUSE@". The columns
  // tell how many rows a line of 80 takes on a narrower terminal.
  int screenRows = 0;
  int screenColumns = 80;
  // The character set the text is written in: UTF-8, or the glyphs of
  // another locale's set with ASCII stand-ins (cp437Ascii: '+', '-', '|'
  // and '#' for box and block glyphs) for those it lacks.
  Cp437Charset charset{};
  // With pauses: the renderer stops after each pause it marks, and lays out
  // what follows only when resumed (DisplayRenderer::resume), so that a
  // new size set in between counts from that page on.
  bool holdAtPauses = false;
};

// What "@CLS@" shows when the output is not a terminal and something was
// shown before it: a line of 80 double horizontal lines.
extern const std::string_view kClearRule;

// The prompt written at a pause, and what takes it away again (the cursor
// back over it, spaces, the cursor back), so the text goes on where it was.
inline constexpr std::string_view kMorePrompt = "(more)";
inline constexpr std::string_view kMoreErase = "\b\b\b\b\b\b      \b\b\b\b\b\b";

struct ViewOutput {
  std::string text;
  // Offsets into `text` of the pauses, in order (with ViewSettings::pauses).
  std::vector<std::size_t> pauses;
};

// The terminal's back end: DisplaySink calls as text in the settings'
// character set, with ECMA-48
// sequences for the colours and the clearing when the settings ask for
// them, into a ViewOutput.
class TerminalWriter final : public DisplaySink {
 public:
  explicit TerminalWriter(const ViewSettings& settings) : settings_(settings) {}

  // Where the calls write to, until the next target.
  void target(ViewOutput& out) { out_ = &out; }
  // A new size of the terminal (ViewSettings::screenRows, screenColumns).
  void setScreenSize(int rows, int columns);

  void cell(std::uint8_t glyph, int attribute) override;
  void lineBreak() override;
  void clearScreen(int attribute, bool lineOpen, bool shownBefore) override;
  bool takesPauses() const override { return settings_.pauses; }
  bool pauseNeedsNewLine(int column) const override;
  void pause() override;
  void finish() override;

 private:
  void sendAttribute(int attribute);
  void resetColours();
  void markPause();
  void pageAtRowStart();
  int rowsOf(int cells) const;

  ViewSettings settings_;
  ViewOutput* out_ = nullptr;
  int sent_ = -1;  // the colours last sent; -1 the terminal's own
  int cells_ = 0;  // cells on the current line
  int rows_ = 0;   // rows of the terminal filled since the last prompt or clear
  // A screenful's prompt is the last thing marked: no cell since. A
  // "@PAUSE@" there would only ask for a second key on the same screen.
  bool screenfulPrompted_ = false;
};

// The terminal's renderer: the grid and its terminal back end. A code, or a
// CR, at the end of a piece fed is kept until the next piece decides what
// it is.
class DisplayRenderer {
 public:
  explicit DisplayRenderer(const ViewSettings& settings) : writer_(settings) {}

  // A new file starts at column 1 in the terminal's own colours.
  void beginFile(ViewOutput& out);
  // Any piece of the file, in order.
  void feed(std::string_view bytes, ViewOutput& out);
  // The end of the file: a code cut off by it shows as it stands.
  void endFile(ViewOutput& out);
  // With ViewSettings::holdAtPauses: whether the renderer stopped at a
  // pause with input left, and going on from there. Until it no longer
  // holds, resume is the only call.
  bool held() const { return writer_.holding(); }
  void resume(ViewOutput& out);
  // The end of the output: the colours back to the terminal's, an open line
  // ended.
  void finish(ViewOutput& out);

  // A new size of the terminal, for the pages from here on.
  void setScreenSize(int rows, int columns) { writer_.setScreenSize(rows, columns); }

  // Whether the last line written is open (for the program's own exits).
  bool lineOpen() const { return grid_.column() > 0; }

 private:
  DisplayGrid grid_;
  TerminalWriter writer_;
};

// One file, whole: beginFile, feed, endFile and finish.
ViewOutput renderDisplayFile(std::string_view bytes, const ViewSettings& settings);

// The command line of zarn-view, taken by the suite's parser
// (cmdline.h): --plain, --ansi, --utf8, --no-paging, --html, --title,
// --updated, -o, --help, --version, then the files.
struct ViewOptions {
  bool plain = false;
  bool ansi = false;
  bool utf8 = false;
  bool noPaging = false;
  bool html = false;
  bool updated = false;               // --updated, with --html
  std::optional<std::string> title;   // --title TEXT, with --html
  std::optional<std::string> output;  // -o FILE, with --html
  std::vector<std::string> files;
};
using ViewCommandLine = BasicParsedCommandLine<ViewOptions>;

// Options first or among the files; "--" ends them. Beside the suite's
// usage errors, --plain with --ansi, either with --html, --title,
// --updated or -o without --html, and no file at all are usage errors.
ViewCommandLine parseViewCommandLine(int argc, const char* const* argv);

std::string viewHelpText();

}  // namespace zarn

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
// Rendering is pure: bytes in, UTF-8 text (with ECMA-48 sequences when asked
// for) and the places of the pauses out. The program around it reads the
// files, writes the text and waits at the pauses.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "options.h"

namespace zarn {

struct ViewSettings {
  // The colour codes as SGR sequences. Without, they are dropped.
  bool colour = false;
  // Standard output is a terminal the program may drive: "@CLS@" clears it.
  // Elsewhere "@CLS@" draws a rule (kClearRule) between two screens.
  bool terminal = false;
  // "@PAUSE@" is kept as a place in the output where the program waits for
  // a key. Without, it shows nothing.
  bool pauses = false;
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

// Renders one file after another into one output. A code, or a CR, at the
// end of a piece fed is kept until the next piece decides what it is.
class DisplayRenderer {
 public:
  explicit DisplayRenderer(const ViewSettings& settings) : settings_(settings) {}

  // A new file starts at column 1 in the terminal's own colours.
  void beginFile(ViewOutput& out);
  // Any piece of the file, in order.
  void feed(std::string_view bytes, ViewOutput& out);
  // The end of the file: a code cut off by it shows as it stands.
  void endFile(ViewOutput& out);
  // The end of the output: the colours back to the terminal's, an open line
  // ended.
  void finish(ViewOutput& out);

  // Whether the last line written is open (for the program's own exits).
  bool lineOpen() const { return column_ > 0; }

 private:
  void process(std::string_view data, bool final, ViewOutput& out);
  void put(std::string_view glyph, ViewOutput& out);
  void lineBreak(ViewOutput& out);
  void sendAttribute(ViewOutput& out);
  void clear(ViewOutput& out);
  void pause(ViewOutput& out);

  ViewSettings settings_;
  std::string carry_;   // an undecided code from the end of the last piece
  int column_ = 0;      // columns written on the current line, 0 to 80
  int attribute_ = -1;  // the file's colours; -1 the terminal's own
  int sent_ = -1;       // the colours last sent
  bool shownAnything_ = false;
};

// One file, whole: beginFile, feed, endFile and finish.
ViewOutput renderDisplayFile(std::string_view bytes, const ViewSettings& settings);

// The command line of zarn-view, taken by the suite's parser
// (options.h): --plain, --ansi, --help, --version, then the files.
struct ViewOptions {
  bool plain = false;
  bool ansi = false;
  std::vector<std::string> files;
};
using ViewCommandLine = BasicParsedCommandLine<ViewOptions>;

// Options first or among the files; "--" ends them. Beside the suite's
// usage errors, --plain with --ansi and no file at all are usage errors.
ViewCommandLine parseViewCommandLine(int argc, const char* const* argv);

std::string viewHelpText();

}  // namespace zarn

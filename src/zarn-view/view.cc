// Rendering of board display files for zarn-view.
#include "view.h"

#include <cstdint>

#include "cp437.h"
#include "pccolour.h"

namespace zarn {
namespace {

constexpr int kColumns = 80;
constexpr int kTabStop = 8;
constexpr std::string_view kClearCode = "@CLS@";
constexpr std::string_view kPauseCode = "@PAUSE@";
constexpr std::string_view kClearTerminal = "\x1b[H\x1b[2J";
constexpr std::string_view kResetColours = "\x1b[0m";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Whether `rest`, which begins with '@' and is shorter than every code it
// could start, may still become one when more bytes come.
bool mayBecomeCode(std::string_view rest) {
  if (kClearCode.starts_with(rest) || kPauseCode.starts_with(rest)) return true;
  if (rest.size() >= 4 || rest.size() < 2 || rest[1] != 'X') return false;
  return rest.size() < 3 || hexValue(rest[2]) >= 0;
}

std::string makeRule() {
  std::string rule;
  for (int i = 0; i < kColumns; ++i) rule += cp437Glyph(205);
  return rule;
}

const std::string clearRule = makeRule();

}  // namespace

const std::string_view kClearRule = clearRule;

// --- The grid.

void DisplayGrid::beginFile(DisplaySink& sink) {
  sink.release();
  if (column_ > 0) lineBreak(sink);
  kept_.clear();
  keptFrom_ = 0;
  keptFinal_ = false;
  attribute_ = -1;
}

void DisplayGrid::feed(std::string_view bytes, DisplaySink& sink) {
  sink.release();
  if (keptFrom_ == kept_.size()) {
    const std::size_t taken = process(bytes, false, sink);
    kept_.assign(bytes.substr(taken));
    keptFrom_ = 0;
    keptFinal_ = false;
    return;
  }
  kept_.erase(0, keptFrom_);
  kept_.append(bytes);
  keptFrom_ = 0;
  processKept(false, sink);
}

void DisplayGrid::endFile(DisplaySink& sink) {
  sink.release();
  processKept(true, sink);
}

void DisplayGrid::resume(DisplaySink& sink) {
  sink.release();
  processKept(keptFinal_, sink);
}

void DisplayGrid::processKept(bool final, DisplaySink& sink) {
  keptFinal_ = final;
  keptFrom_ += process(std::string_view(kept_).substr(keptFrom_), final, sink);
  if (keptFrom_ == kept_.size()) {
    kept_.clear();
    keptFrom_ = 0;
  }
}

void DisplayGrid::finish(DisplaySink& sink) {
  if (column_ > 0) lineBreak(sink);
  attribute_ = -1;
  sink.finish();
}

std::size_t DisplayGrid::process(std::string_view data, bool final, DisplaySink& sink) {
  std::size_t i = 0;
  while (i < data.size()) {
    if (sink.holding()) return i;
    const char b = data[i];
    const std::string_view rest = data.substr(i);
    if (b == '@') {
      if (rest.size() >= 4 && rest[1] == 'X' && hexValue(rest[2]) >= 0 && hexValue(rest[3]) >= 0) {
        attribute_ = ((hexValue(rest[2]) & 7) << 4) | hexValue(rest[3]);
        i += 4;
        continue;
      }
      if (rest.starts_with(kClearCode)) {
        sink.clearScreen(attribute_, column_ > 0, shownAnything_);
        column_ = 0;
        i += kClearCode.size();
        continue;
      }
      if (rest.starts_with(kPauseCode)) {
        if (sink.takesPauses()) {
          if (column_ > 0 && sink.pauseNeedsNewLine(column_)) lineBreak(sink);
          sink.pause();
        }
        i += kPauseCode.size();
        continue;
      }
      if (!final && rest.size() < kPauseCode.size() && mayBecomeCode(rest)) return i;
    } else if (b == '\r') {
      if (rest.size() >= 2 && rest[1] == '\n') {
        lineBreak(sink);
        i += 2;
        continue;
      }
      if (!final && rest.size() == 1) return i;
    } else if (b == '\t') {
      if (column_ == kColumns) lineBreak(sink);
      const int stop = (column_ / kTabStop + 1) * kTabStop;
      while (column_ < stop) put(' ', sink);
      ++i;
      continue;
    }
    put(static_cast<std::uint8_t>(b), sink);
    ++i;
  }
  return i;
}

void DisplayGrid::put(std::uint8_t glyph, DisplaySink& sink) {
  // A line that is longer than the screen goes on in the next line, as on a
  // caller's terminal; one of exactly 80 columns ends with its CR LF alone.
  if (column_ == kColumns) lineBreak(sink);
  sink.cell(glyph, attribute_);
  ++column_;
  shownAnything_ = true;
}

void DisplayGrid::lineBreak(DisplaySink& sink) {
  sink.lineBreak();
  column_ = 0;
  shownAnything_ = true;
}

// --- The terminal's back end.

void TerminalWriter::setScreenSize(int rows, int columns) {
  settings_.screenRows = rows;
  settings_.screenColumns = columns;
}

void TerminalWriter::cell(std::uint8_t glyph, int attribute) {
  pageAtRowStart();
  screenfulPrompted_ = false;
  sendAttribute(attribute);
  out_->text += settings_.charset.glyph(glyph);
  ++cells_;
}

// The line end. Colours are reset before it so that a terminal scrolling
// up does not fill the new line with the file's background.
void TerminalWriter::lineBreak() {
  if (cells_ == 0) pageAtRowStart();  // an empty line takes a row too
  resetColours();
  out_->text += '\n';
  rows_ += rowsOf(cells_);
  cells_ = 0;
}

void TerminalWriter::clearScreen(int attribute, bool lineOpen, bool shownBefore) {
  if (settings_.terminal) {
    // The screen is cleared in the colours set, as the PC clears it.
    sendAttribute(attribute);
    out_->text += kClearTerminal;
    rows_ = 0;
    cells_ = 0;
    screenfulPrompted_ = false;
    return;
  }
  // Elsewhere a rule parts the screens; before anything was shown there is
  // no screen to part.
  if (!shownBefore) return;
  if (lineOpen) lineBreak();
  pageAtRowStart();
  resetColours();
  if (settings_.charset.isUtf8()) {
    out_->text += kClearRule;
  } else {
    for (int i = 0; i < kColumns; ++i) out_->text += settings_.charset.glyph(205);
  }
  out_->text += '\n';
  rows_ += rowsOf(kColumns);
  screenfulPrompted_ = false;
}

// The prompt must not wrap, or the cursor could not go back over it: a
// line already full, or one with less than the prompt's width left on the
// terminal's row, goes on in the next one first.
bool TerminalWriter::pauseNeedsNewLine(int column) const {
  if (column >= kColumns) return true;
  const int width = settings_.screenColumns;
  const int prompt = static_cast<int>(kMorePrompt.size());
  return width >= prompt && column % width > width - prompt;
}

// A "@PAUSE@" that comes when a screenful's prompt has just been answered,
// with nothing but empty lines since, would stop on the same screen again:
// the one prompt stands for both.
void TerminalWriter::pause() {
  if (screenfulPrompted_) return;
  markPause();
}

void TerminalWriter::finish() { resetColours(); }

// The prompt is written in the terminal's own colours, at the cursor. The
// rows of the current line shown before it stay on the screen above the
// next page.
void TerminalWriter::markPause() {
  resetColours();
  out_->pauses.push_back(out_->text.size());
  const int width = settings_.screenColumns > 0 ? settings_.screenColumns : kColumns;
  rows_ = -(cells_ / width);
  screenfulPrompted_ = false;
  if (settings_.holdAtPauses) hold();
}

// With paging, a cell or line about to start a row of the terminal when
// the rows above it fill the screen but its last row waits for a key
// first, so that nothing scrolls off unseen.
void TerminalWriter::pageAtRowStart() {
  if (!settings_.pauses || settings_.screenRows <= 0) return;
  const int width = settings_.screenColumns > 0 ? settings_.screenColumns : kColumns;
  if (cells_ % width != 0) return;
  const int pageRows = settings_.screenRows > 1 ? settings_.screenRows - 1 : 1;
  if (rows_ + cells_ / width >= pageRows) {
    markPause();
    screenfulPrompted_ = true;
  }
}

// The rows of the terminal a line of `cells` cells fills (a line of
// exactly the terminal's width fills one: the line end follows the wrap).
int TerminalWriter::rowsOf(int cells) const {
  const int width = settings_.screenColumns > 0 ? settings_.screenColumns : kColumns;
  return cells == 0 ? 1 : (cells + width - 1) / width;
}

void TerminalWriter::sendAttribute(int attribute) {
  if (!settings_.colour || attribute == sent_) return;
  if (attribute == -1) {
    out_->text += kResetColours;
  } else {
    const int foreground = attribute & 15, background = attribute >> 4;
    out_->text += "\x1b[";
    appendDecimal(out_->text, sgrTextColour(foreground));
    out_->text += ';';
    appendDecimal(out_->text, sgrBackground(background));
    out_->text += 'm';
  }
  sent_ = attribute;
}

void TerminalWriter::resetColours() {
  if (sent_ == -1) return;
  out_->text += kResetColours;
  sent_ = -1;
}

// --- The terminal's renderer.

void DisplayRenderer::beginFile(ViewOutput& out) {
  writer_.target(out);
  grid_.beginFile(writer_);
}

void DisplayRenderer::feed(std::string_view bytes, ViewOutput& out) {
  writer_.target(out);
  grid_.feed(bytes, writer_);
}

void DisplayRenderer::endFile(ViewOutput& out) {
  writer_.target(out);
  grid_.endFile(writer_);
}

void DisplayRenderer::resume(ViewOutput& out) {
  writer_.target(out);
  grid_.resume(writer_);
}

void DisplayRenderer::finish(ViewOutput& out) {
  writer_.target(out);
  grid_.finish(writer_);
}

ViewOutput renderDisplayFile(std::string_view bytes, const ViewSettings& settings) {
  DisplayRenderer renderer(settings);
  ViewOutput out;
  renderer.beginFile(out);
  renderer.feed(bytes, out);
  while (renderer.held()) renderer.resume(out);
  renderer.endFile(out);
  while (renderer.held()) renderer.resume(out);
  renderer.finish(out);
  return out;
}

namespace {

// The options, in the order --help lists them.
const std::vector<BasicOption<ViewOptions>>& viewOptionTable() {
  static const std::vector<BasicOption<ViewOptions>> table = {
      {"plain", '\0', nullptr, "text only: no colours or clearing, even on a terminal",
       setFlag<ViewOptions, &ViewOptions::plain>},
      {"ansi", '\0', nullptr, "colours also into a pipe or a file (for less -R)",
       setFlag<ViewOptions, &ViewOptions::ansi>},
      {"utf8", '\0', nullptr, "UTF-8 text whatever the locale's character set",
       setFlag<ViewOptions, &ViewOptions::utf8>},
      {"no-paging", '\0', nullptr, "pause only at @PAUSE@, not at every screenful",
       setFlag<ViewOptions, &ViewOptions::noPaging>},
      {"html", '\0', nullptr, "an HTML page of the files instead of text",
       setFlag<ViewOptions, &ViewOptions::html>},
      {"title", '\0', "TEXT", "the page's title (default: the file's own title line)",
       setText<ViewOptions, &ViewOptions::title>},
      {"updated", '\0', nullptr, "a \"Last updated\" time under the page's screens",
       setFlag<ViewOptions, &ViewOptions::updated>},
      {"output", 'o', "FILE", "the page into FILE, replaced only once complete",
       setText<ViewOptions, &ViewOptions::output>},
      helpOption<ViewOptions>(),
      versionOption<ViewOptions>(),
  };
  return table;
}

// Every operand is a file to show.
std::string takeFile(ViewOptions& options, std::string_view file) {
  options.files.emplace_back(file);
  return "";
}

}  // namespace

ViewCommandLine parseViewCommandLine(int argc, const char* const* argv) {
  ViewCommandLine command = parseArguments("zarn-view", viewOptionTable(), takeFile, argc, argv);
  if (command.action != CommandAction::run) return command;
  std::string error;
  const ViewOptions& options = command.options;
  if (options.plain && options.ansi) {
    error = "--plain and --ansi exclude each other";
  } else if (options.html && (options.plain || options.ansi)) {
    error =
        std::string("--html and ") + (options.plain ? "--plain" : "--ansi") + " exclude each other";
  } else if (!options.html && (options.title || options.output || options.updated)) {
    error = std::string(options.title     ? "--title"
                        : options.updated ? "--updated"
                                          : "-o") +
            " is for --html";
  } else if (command.options.files.empty()) {
    error = "no file to show";
  }
  if (!error.empty()) {
    command.action = CommandAction::usageError;
    command.error = "zarn-view: " + error + "; try 'zarn-view --help'";
  }
  return command;
}

std::string viewHelpText() {
  return "Usage: zarn-view [--plain | --ansi] [--utf8] [--no-paging] [--] FILE...\n"
         "       zarn-view --html [--title TEXT] [--updated] [-o FILE] [--] FILE...\n"
         "\n"
         "Shows board display files, such as the Queue List report, the way the\n"
         "board shows them to a caller on an 80 x 25 colour screen: code page 437\n"
         "characters, the @Xbf colour codes, @CLS@ and @PAUSE@, and lines longer\n"
         "than 80 columns wrapped.\n"
         "\n" +
         optionHelpLines(viewOptionTable(),
                         "ends the options; a FILE after it may begin with '-'") +
         "\n"
         "The text is in the character set of the locale (LC_ALL, LC_CTYPE, LANG),\n"
         "on a terminal and into a pipe or a file: a glyph the set lacks shows as an\n"
         "ASCII stand-in ('+', '-', '|', '#'); --utf8 writes UTF-8 in any locale.\n"
         "Colours are shown on a terminal unless NO_COLOR is set. @CLS@ clears a\n"
         "terminal and is drawn as a rule elsewhere. When standard input and output\n"
         "are terminals, (more) waits for a key at @PAUSE@ and at every screenful\n"
         "(the window's height, taken again at every page):\n"
         "  q, Q, Esc    quit (exit status 0)\n"
         "  any other    the next page\n"
         "\n"
         "--html writes one self-contained HTML page to standard output, or to FILE\n"
         "with -o: the same screens in the board's colours, each @CLS@ a new screen,\n"
         "scaled to a narrow window's width. Its title is the first file's own title\n"
         "line (the Queue List's heading), else the files' names; --updated adds the\n"
         "files' newest modification time in the local time zone.\n"
         "\n"
         "Exit status: 0 when every file was shown; 1 when a file cannot be shown\n"
         "(then none is) or the output cannot be written; 2 for a usage error.\n";
}

}  // namespace zarn

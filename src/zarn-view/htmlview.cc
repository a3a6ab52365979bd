// The HTML back end of zarn-view.
#include "htmlview.h"

#include <vector>

#include "cp437.h"

namespace zarn {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// The page's own style: the board's 80 x 25 screen in its 16 colours (the
// PC's palette), in a monospace font that has the box and block glyphs, on
// a dark page whatever the reader's colour scheme (the board's colours are
// the page). On a narrow window (a phone, 390 px) the font follows the
// window's width, so that a whole row of 80 columns fits and a row never
// wraps: 1.92vw a character's em, 0.6 em its width, leaves the margins and
// the padding (2vw and 1vw a side there) their 6vw; from 833 px on, the
// board's 16 px. Browsers that enlarge small text on phones are told not
// to, or the rows would no longer fit. A pause's "(more)" is left out of
// what a reader selects and copies.
constexpr std::string_view kStyle =
    ":root{color-scheme:dark}\n"
    "html{-webkit-text-size-adjust:100%;text-size-adjust:100%}\n"
    "body{margin:min(16px,2vw);background:#202020;color:#AAA}\n"
    ".screen{display:block;width:80ch;margin:0 0 min(16px,2vw);padding:min(8px,1vw);"
    "background:#000;color:#AAA;"
    "font-family:\"DejaVu Sans Mono\",\"Liberation Mono\",monospace;font-size:min(16px,1.92vw);"
    "line-height:normal;white-space:pre;overflow:hidden}\n"
    ".pause{display:block;border-top:1px dashed #AAA;color:#AAA;font-size:.75em;"
    "-webkit-user-select:none;user-select:none}\n"
    ".updated{margin:0;font-family:sans-serif;font-size:12px}\n"
    "@media print{.pause{break-after:page;visibility:hidden}}\n"
    ".f0{color:#000}.f1{color:#00A}.f2{color:#0A0}.f3{color:#0AA}"
    ".f4{color:#A00}.f5{color:#A0A}.f6{color:#A50}.f7{color:#AAA}\n"
    ".f8{color:#555}.f9{color:#55F}.fA{color:#5F5}.fB{color:#5FF}"
    ".fC{color:#F55}.fD{color:#F5F}.fE{color:#FF5}.fF{color:#FFF}\n"
    ".b0{background:#000}.b1{background:#00A}.b2{background:#0A0}.b3{background:#0AA}"
    ".b4{background:#A00}.b5{background:#A0A}.b6{background:#A50}.b7{background:#AAA}\n";

}  // namespace

void appendHtmlEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
}

void HtmlWriter::start() {
  if (started_) return;
  started_ = true;
  std::string& out = *out_;
  out +=
      "<!DOCTYPE html>\n"
      "<html lang=\"en\">\n"
      "<head>\n"
      "<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<meta name=\"generator\" content=\"zarn-view " ZARN_VERSION
      "\">\n"
      "<title>";
  appendHtmlEscaped(out, title_);
  out += "</title>\n<style>\n";
  out += kStyle;
  out += "</style>\n</head>\n<body>\n";
}

void HtmlWriter::cell(std::uint8_t glyph, int attribute) {
  if (!screenOpen_ || markerDue_) [[unlikely]] {
    openScreen();
    if (markerDue_) writeDueMarker();
  }
  if (attribute != span_) {
    closeSpan();
    if (attribute >= 0) {
      *out_ += "<span class=\"b";
      *out_ += kHex[attribute >> 4];
      *out_ += " f";
      *out_ += kHex[attribute & 15];
      *out_ += "\">";
      span_ = attribute;
    }
  }
  appendHtmlEscaped(*out_, cp437Glyph(glyph));
  lineOpen_ = true;
}

// A span never goes over a line end: a run is one attribute on one line.
void HtmlWriter::lineBreak() {
  openScreen();
  closeSpan();
  lineOpen_ = false;
  if (markerDue_) {
    // An empty line after a pause: it follows the marker, if anything
    // comes after it to show the marker for.
    ++linesAfterMarker_;
    return;
  }
  *out_ += '\n';
  if (pauseInLine_) {
    pauseInLine_ = false;
    markerDue_ = true;
  }
}

void HtmlWriter::clearScreen(int attribute, bool, bool) {
  closeSpan();
  if (screenOpen_) {
    // A pause before a new screen is marked at the end of the screen it
    // ends, where a printed page breaks.
    if (pauseInLine_) {
      *out_ += '\n';
      pauseInLine_ = false;
      markerDue_ = true;
    }
    if (markerDue_) writeDueMarker();
    *out_ += "</pre>\n";
    screenOpen_ = false;
  }
  lineOpen_ = false;
  clearPending_ = true;
  // The screen is cleared in the colours set, as the PC clears it.
  background_ = attribute >= 0 ? attribute >> 4 : -1;
}

void HtmlWriter::pause() {
  if (lineOpen_) {
    // In the middle of a line the marker goes where the line ends, so
    // that the columns of the line stay as they are.
    pauseInLine_ = true;
    return;
  }
  openScreen();
  markerDue_ = true;
}

void HtmlWriter::finish() {
  closeSpan();
  // A pause with nothing after it marks nothing: the page does not end in
  // an empty "(more)". The empty lines after it stay.
  pauseInLine_ = false;
  markerDue_ = false;
  if (linesAfterMarker_ > 0) {
    out_->append(static_cast<std::size_t>(linesAfterMarker_), '\n');
    linesAfterMarker_ = 0;
  }
  // An empty file, or one that ends by clearing the screen, shows an empty
  // screen.
  if (!screenShown_ || clearPending_) openScreen();
  if (screenOpen_) *out_ += "</pre>\n";
  screenOpen_ = false;
  if (!updated_.empty()) {
    *out_ += "<p class=\"updated\">Last updated <time datetime=\"";
    appendHtmlEscaped(*out_, updatedMachine_);
    *out_ += "\">";
    appendHtmlEscaped(*out_, updated_);
    *out_ += "</time></p>\n";
  }
  *out_ += "</body>\n</html>\n";
}

void HtmlWriter::setUpdated(std::string shown, std::string machine) {
  updated_ = std::move(shown);
  updatedMachine_ = std::move(machine);
}

void HtmlWriter::openScreen() {
  if (screenOpen_) return;
  *out_ += "<pre class=\"screen";
  if (background_ >= 0) {
    *out_ += " b";
    *out_ += kHex[background_];
  }
  // A line end straight after <pre> is dropped by the parser: this one is
  // that line end, so that a first empty line of the file stays.
  *out_ += "\">\n";
  screenOpen_ = true;
  screenShown_ = true;
  clearPending_ = false;
}

void HtmlWriter::closeSpan() {
  if (span_ < 0) return;
  *out_ += "</span>";
  span_ = -1;
}

// The marker of a pause due at the start of this line, then the empty
// lines that came after it.
void HtmlWriter::writeDueMarker() {
  *out_ += "<span class=\"pause\">(more)</span>";
  markerDue_ = false;
  out_->append(static_cast<std::size_t>(linesAfterMarker_), '\n');
  linesAfterMarker_ = 0;
}

void HtmlRenderer::beginFile(std::string& out) {
  writer_.target(out);
  writer_.start();
  grid_.beginFile(writer_);
}

void HtmlRenderer::feed(std::string_view bytes, std::string& out) {
  writer_.target(out);
  grid_.feed(bytes, writer_);
}

void HtmlRenderer::endFile(std::string& out) {
  writer_.target(out);
  grid_.endFile(writer_);
}

void HtmlRenderer::finish(std::string& out) {
  writer_.target(out);
  writer_.start();
  grid_.finish(writer_);
}

namespace {

// The lines of a file's first screen, as the grid lays them out: each
// cell's glyph byte, colours and codes left out.
class LineCollector final : public DisplaySink {
 public:
  static constexpr std::size_t kScreenLines = 25;

  void cell(std::uint8_t glyph, int) override {
    if (lines_.empty()) lines_.emplace_back();
    if (lines_.size() <= kScreenLines) lines_.back().push_back(static_cast<char>(glyph));
  }
  void lineBreak() override {
    if (lines_.empty()) lines_.emplace_back();
    if (lines_.size() <= kScreenLines) lines_.emplace_back();
  }
  // A clear before any text starts the first screen again; one after text
  // ends it, as on the board.
  void clearScreen(int, bool, bool) override {
    if (textSeen()) {
      lines_.resize(kScreenLines + 1);
    } else {
      lines_.clear();
    }
  }
  bool takesPauses() const override { return false; }
  bool pauseNeedsNewLine(int) const override { return false; }
  void pause() override {}
  void finish() override {}

  std::vector<std::string> lines() const {
    std::vector<std::string> first = lines_;
    if (first.size() > kScreenLines) first.resize(kScreenLines);
    return first;
  }

 private:
  bool textSeen() const;

  std::vector<std::string> lines_;
};

bool isTextGlyph(unsigned char glyph) {
  return (glyph >= '0' && glyph <= '9') || (glyph >= 'A' && glyph <= 'Z') ||
         (glyph >= 'a' && glyph <= 'z');
}

// What frames a title rather than being part of it: spaces, the control
// pictures, the house, box, block and shade glyphs, the square and the
// no-break space.
bool isDecoration(unsigned char glyph) {
  return glyph <= 32 || glyph == 127 || (glyph >= 176 && glyph <= 223) || glyph >= 254;
}

// A line's text without its frame, runs of spaces inside as one; "" when
// it holds no letter or digit.
std::string titleText(std::string_view line) {
  bool text = false;
  for (char c : line) text = text || isTextGlyph(static_cast<unsigned char>(c));
  if (!text) return "";
  std::size_t from = 0, to = line.size();
  while (from < to && isDecoration(static_cast<unsigned char>(line[from]))) ++from;
  while (to > from && isDecoration(static_cast<unsigned char>(line[to - 1]))) --to;
  std::string glyphs;
  for (std::size_t i = from; i < to; ++i) {
    if (line[i] == ' ' && !glyphs.empty() && glyphs.back() == ' ') continue;
    glyphs += line[i];
  }
  std::string utf8;
  for (char c : glyphs) utf8 += cp437Glyph(static_cast<std::uint8_t>(c));
  return utf8;
}

bool LineCollector::textSeen() const {
  for (const std::string& line : lines_) {
    if (!titleText(line).empty()) return true;
  }
  return false;
}

}  // namespace

std::string displayFileTitle(std::string_view start) {
  DisplayGrid grid;
  LineCollector collector;
  grid.beginFile(collector);
  grid.feed(start, collector);
  grid.endFile(collector);
  grid.finish(collector);
  const std::vector<std::string> lines = collector.lines();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string title = titleText(lines[i]);
    if (title.empty()) continue;
    // The Queue List's heading: "Queue List", "for", the board's title.
    if (i + 2 < lines.size() && titleText(lines[i + 1]) == "for") {
      const std::string board = titleText(lines[i + 2]);
      if (!board.empty()) title += " for " + board;
    }
    return title;
  }
  return "";
}

std::string renderHtmlPage(std::string_view bytes, std::string title) {
  HtmlRenderer renderer(std::move(title));
  std::string out;
  renderer.beginFile(out);
  renderer.feed(bytes, out);
  renderer.endFile(out);
  renderer.finish(out);
  return out;
}

}  // namespace zarn

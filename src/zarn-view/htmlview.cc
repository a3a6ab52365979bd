// The HTML back end of zarn-view.
#include "htmlview.h"

#include "cp437.h"

#ifndef ZARN_VERSION
#define ZARN_VERSION "unknown"
#endif

namespace zarn {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// The page's own style: the board's 80 x 25 screen in its 16 colours (the
// PC's palette), in a monospace font that has the box and block glyphs.
// A pause's "(more)" is left out of what a reader selects and copies.
constexpr std::string_view kStyle =
    "body{margin:16px;background:#202020}\n"
    ".screen{display:block;width:80ch;margin:0 0 16px;padding:8px;"
    "background:#000;color:#AAA;"
    "font-family:\"DejaVu Sans Mono\",\"Liberation Mono\",monospace;font-size:16px;"
    "line-height:normal;white-space:pre;overflow:hidden}\n"
    ".pause{display:block;border-top:1px dashed #AAA;color:#AAA;font-size:12px;"
    "-webkit-user-select:none;user-select:none}\n"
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
  openScreen();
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
  *out_ += '\n';
  lineOpen_ = false;
  if (pausePending_) pauseMarker();
}

void HtmlWriter::clearScreen(int attribute, bool, bool) {
  closeSpan();
  if (screenOpen_) {
    if (pausePending_) {
      *out_ += '\n';
      pauseMarker();
    }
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
    pausePending_ = true;
    return;
  }
  openScreen();
  pauseMarker();
}

void HtmlWriter::finish() {
  closeSpan();
  if (pausePending_) {
    openScreen();
    *out_ += '\n';
    pauseMarker();
  }
  // An empty file, or one that ends by clearing the screen, shows an empty
  // screen.
  if (!screenShown_ || clearPending_) openScreen();
  if (screenOpen_) *out_ += "</pre>\n";
  screenOpen_ = false;
  *out_ += "</body>\n</html>\n";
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

void HtmlWriter::pauseMarker() {
  *out_ += "<span class=\"pause\">(more)</span>";
  pausePending_ = false;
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

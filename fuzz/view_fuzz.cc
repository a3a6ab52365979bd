// zarn-view's renderer on any display file, through both back ends: the
// terminal's text and the HTML page. The first bytes of an input choose the
// settings, the terminal's size and where the file is cut into two reads;
// the rest is the file. Whatever it holds, the output is the same whole, in
// pieces, and held at every pause and resumed; the terminal's text holds no
// control byte but the line end and the sequences the renderer makes, the
// pauses lie inside the text in order, and the page has no markup but its
// own and no '&' that does not start one of its five references.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "htmlview.h"
#include "view.h"

namespace {

using zarn::fuzz::check;

bool isCsiEnd(char c) { return c == 'm' || c == 'H' || c == 'J'; }

// Only text, line ends and CSI sequences of digits and ';' ending in m, H
// or J (colours, home, clear).
void checkTerminalText(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b == 0x1b) {
      check(i + 1 < text.size() && text[i + 1] == '[');
      std::size_t j = i + 2;
      while (j < text.size() && ((text[j] >= '0' && text[j] <= '9') || text[j] == ';')) ++j;
      check(j < text.size() && isCsiEnd(text[j]));
      i = j;
    } else {
      check(b >= 0x20 || b == '\n');
      check(b != 0x7f);
      // No C1 control as UTF-8 (C2 80 to C2 9F).
      if (b == 0xc2 && i + 1 < text.size()) {
        check(static_cast<unsigned char>(text[i + 1]) >= 0xa0);
      }
    }
  }
}

void checkPage(const std::string& page) {
  const std::size_t open = page.find("<body>\n");
  const std::size_t close = page.rfind("</body>\n");
  check(open != std::string::npos && close != std::string::npos && open < close);
  const std::string_view body = std::string_view(page).substr(open + 7, close - open - 7);
  int screens = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '<') {
      const std::size_t end = body.find('>', i);
      check(end != std::string_view::npos);
      const std::string_view tag = body.substr(i, end - i + 1);
      if (tag.starts_with("<pre class=\"screen")) {
        check(screens == 0);
        ++screens;
      } else if (tag == "</pre>") {
        check(screens == 1);
        --screens;
      } else {
        check(screens == 1);
        check(tag == "</span>" || tag == "<span class=\"pause\">" ||
              (tag.size() == 20 && tag.starts_with("<span class=\"b")));
      }
      i = end;
    } else {
      check(body[i] != '>');
      if (body[i] == '&') {
        const std::string_view rest = body.substr(i);
        check(rest.starts_with("&lt;") || rest.starts_with("&gt;") || rest.starts_with("&amp;") ||
              rest.starts_with("&quot;") || rest.starts_with("&#39;"));
      }
    }
  }
  check(screens == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zarn::fuzz::ByteSource source(data, size);
  const std::uint8_t flags = source.takeByte();
  const std::uint8_t rows = source.takeByte();
  const std::uint8_t columns = source.takeByte();
  const std::uint16_t cut = source.takeLe16();
  const std::string file = source.takeRest();

  zarn::ViewSettings settings;
  settings.colour = (flags & 1) != 0;
  settings.terminal = (flags & 2) != 0;
  settings.pauses = (flags & 4) != 0;
  settings.screenRows = rows % 64;
  settings.screenColumns = columns % 128;
  const std::size_t at = file.empty() ? 0 : cut % (file.size() + 1);

  const zarn::ViewOutput whole = zarn::renderDisplayFile(file, settings);
  checkTerminalText(whole.text);
  std::size_t last = 0;
  for (std::size_t pause : whole.pauses) {
    check(pause >= last && pause <= whole.text.size());
    last = pause;
  }
  zarn::DisplayRenderer renderer(settings);
  zarn::ViewOutput pieces;
  renderer.beginFile(pieces);
  renderer.feed(std::string_view(file).substr(0, at), pieces);
  renderer.feed(std::string_view(file).substr(at), pieces);
  renderer.endFile(pieces);
  renderer.finish(pieces);
  check(pieces.text == whole.text && pieces.pauses == whole.pauses);

  // Held at every pause and resumed, as the program pages: the same again.
  zarn::ViewSettings holding = settings;
  holding.holdAtPauses = true;
  zarn::DisplayRenderer held(holding);
  zarn::ViewOutput heldOut;
  auto goOn = [&] {
    while (held.held()) held.resume(heldOut);
  };
  held.beginFile(heldOut);
  held.feed(std::string_view(file).substr(0, at), heldOut);
  goOn();
  held.feed(std::string_view(file).substr(at), heldOut);
  goOn();
  held.endFile(heldOut);
  goOn();
  held.finish(heldOut);
  check(heldOut.text == whole.text && heldOut.pauses == whole.pauses);

  const std::string page = zarn::renderHtmlPage(file, "fuzz");
  checkPage(page);
  zarn::HtmlRenderer html("fuzz");
  std::string cutPage;
  html.beginFile(cutPage);
  html.feed(std::string_view(file).substr(0, at), cutPage);
  html.feed(std::string_view(file).substr(at), cutPage);
  html.endFile(cutPage);
  html.finish(cutPage);
  check(cutPage == page);
  return 0;
}

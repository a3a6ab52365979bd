// zarn-view --html in a real browser: Debian's headless Chromium draws the
// page of a table of display-code cases, and the demo's configured report,
// to a PNG screenshot, and the test reads its pixels: the colours of named
// cells are the palette's, a rule of box glyphs is as wide as 80 characters
// of text and drawn as joined double lines, and a file's "<script>" shows as
// text. In a phone's window (390 x 844) as on a desktop's (1280 x 900) a
// whole row of 80 columns fits, and box lines stay joined. Without Chromium
// (or python3, which decodes the PNG) the tests say they are skipped and
// why.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "htmlview.h"
#include "testutil.h"
#include "view.h"

namespace zarn::test {
namespace {

// The first of `names` found on PATH (or as an absolute path); "" if none.
std::string findProgram(const std::vector<std::string>& names) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (const std::string& name : names) {
    std::size_t from = 0;
    while (from <= dirs.size()) {
      std::size_t to = dirs.find(':', from);
      if (to == std::string::npos) to = dirs.size();
      const std::string candidate = dirs.substr(from, to - from) + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      from = to + 1;
    }
  }
  return "";
}

struct Rgb {
  int r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Rgb& c) {
  return os << "rgb(" << c.r << "," << c.g << "," << c.b << ")";
}

struct Image {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
  Rgb at(int x, int y) const {
    const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
  }
};

// The PC's 16 colours, as the page's style sheet gives them.
const Rgb kPalette[16] = {
    {0x00, 0x00, 0x00}, {0x00, 0x00, 0xAA}, {0x00, 0xAA, 0x00}, {0x00, 0xAA, 0xAA},
    {0xAA, 0x00, 0x00}, {0xAA, 0x00, 0xAA}, {0xAA, 0x55, 0x00}, {0xAA, 0xAA, 0xAA},
    {0x55, 0x55, 0x55}, {0x55, 0x55, 0xFF}, {0x55, 0xFF, 0x55}, {0x55, 0xFF, 0xFF},
    {0xFF, 0x55, 0x55}, {0xFF, 0x55, 0xFF}, {0xFF, 0xFF, 0x55}, {0xFF, 0xFF, 0xFF}};

class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    chromium_ = findProgram({"chromium", "chromium-browser"});
    python_ = findProgram({"python3"});
    if (chromium_.empty()) {
      GTEST_SKIP() << "Chromium is not installed (Debian: apt-get install chromium "
                      "fonts-dejavu-core); the page is not checked in a browser";
    }
    if (python_.empty()) GTEST_SKIP() << "python3 is not installed; the screenshot cannot be read";
  }

  // Draws the page `html` in a window of `width` (1000 unless given) x
  // `height` pixels, one CSS pixel a pixel, and reads the screenshot back.
  Image screenshot(const std::string& html, int height, int width = 1000) {
    const std::string page = dir_.file("page.html");
    writeFile(page, html);
    return screenshotOf(page, height, width);
  }

  Image screenshotOf(const std::string& page, int height, int width = 1000) {
    const std::string png = dir_.file("shot.png"), ppm = dir_.file("shot.ppm");
    auto shot =
        runChromium({"--window-size=" + std::to_string(width) + "," + std::to_string(height),
                     "--screenshot=" + png, "file://" + page});
    EXPECT_EQ(shot.exitCode, 0) << shot.err;
    auto decoded = runProgram({python_, ZARN_PNG_TOOL, png, ppm}, dir_.path());
    EXPECT_EQ(decoded.exitCode, 0) << decoded.err;
    Image image;
    std::ifstream in(ppm, std::ios::binary);
    std::string magic;
    int maxValue = 0;
    in >> magic >> image.width >> image.height >> maxValue;
    in.get();
    image.rgb.resize(static_cast<std::size_t>(image.width) * image.height * 3);
    in.read(reinterpret_cast<char*>(image.rgb.data()),
            static_cast<std::streamsize>(image.rgb.size()));
    EXPECT_TRUE(magic == "P6" && maxValue == 255 && in) << "no screenshot read";
    return image;
  }

  // Chromium, headless, in a new profile, with `arguments` last.
  RunResult runChromium(const std::vector<std::string>& arguments) {
    const std::string profile = dir_.file("profile-" + std::to_string(++runs_));
    std::vector<std::string> argv = {"/usr/bin/timeout",
                                     "120",
                                     chromium_,
                                     "--headless",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--hide-scrollbars",
                                     "--force-device-scale-factor=1",
                                     "--user-data-dir=" + profile};
    // The sandbox needs an unprivileged user; root's Chromium refuses to
    // start with it.
    if (::geteuid() == 0) argv.push_back("--no-sandbox");
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const std::vector<std::string> environment = {"HOME=" + dir_.path(),
                                                  "XDG_CONFIG_HOME=" + dir_.path() + "/config",
                                                  "XDG_CACHE_HOME=" + dir_.path() + "/cache"};
    return runProgram(argv, dir_.path(), environment);
  }

  TempDir dir_;
  std::string chromium_, python_;
  int runs_ = 0;
};

// The box of pixels of colour `c` within the rows [top, bottom).
struct Extent {
  int left = -1, right = -1, top = -1, bottom = -1;  // right and bottom exclusive
  bool found() const { return left >= 0; }
};

Extent extentOf(const Image& image, const Rgb& c, int top = 0, int bottom = -1) {
  Extent e;
  if (bottom < 0) bottom = image.height;
  for (int y = top; y < bottom; ++y) {
    for (int x = 0; x < image.width; ++x) {
      if (image.at(x, y) != c) continue;
      if (!e.found()) {
        e = {x, x + 1, y, y + 1};
      } else {
        e.left = std::min(e.left, x);
        e.right = std::max(e.right, x + 1);
        e.top = std::min(e.top, y);
        e.bottom = std::max(e.bottom, y + 1);
      }
    }
  }
  return e;
}

// The first band of rows holding colour `c`: from the first row that has
// it to the next row that has not.
Extent firstBandOf(const Image& image, const Rgb& c) {
  const Extent all = extentOf(image, c);
  if (!all.found()) return all;
  int bottom = all.top + 1;
  while (bottom < image.height && extentOf(image, c, bottom, bottom + 1).found()) ++bottom;
  return extentOf(image, c, all.top, bottom);
}

// A glyph's ink of a light colour: antialiased edges are near it.
bool near(const Rgb& a, const Rgb& b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
         std::abs(a.b - b.b) <= tolerance;
}

std::string repeatByte(char c, int n) { return std::string(static_cast<std::size_t>(n), c); }

TEST_F(BrowserTest, DrawsTheCellsInThePaletteOnAGridOf80Columns) {
  const std::string hex = "0123456789ABCDEF";
  std::string file;
  // Row 0: 80 characters of text on red; their background is their width.
  std::string text;
  while (text.size() < 80) text += "Queue List ";
  file += "@X4F" + text.substr(0, 80) + "\r\n";
  // Row 1: a rule of 80 double lines in yellow.
  file += "@X0E" + repeatByte('\xcd', 80) + "\r\n";
  // Row 2: a full block in each foreground, a space in each background, and
  // a background with the blink bit, which is left out.
  for (char f : hex) file += std::string("@X0") + f + "\xdb";
  for (int b = 0; b < 8; ++b) file += std::string("@X") + hex[b] + "F ";
  file += "@XC0 \r\n";
  // Row 3: a file that holds a script.
  const std::string script =
      "<script>document.body.style.background='#00FF00'</script><b>not bold</b>";
  file += "@X07" + script + "\r\n";
  const Image image = screenshot(renderHtmlPage(file, "cells"), 400);
  ASSERT_GT(image.width, 0);

  const Extent textRow = firstBandOf(image, kPalette[4]);
  ASSERT_TRUE(textRow.found()) << "no red background drawn";
  const int width = textRow.right - textRow.left;
  const double cell = width / 80.0;
  const int rowHeight = textRow.bottom - textRow.top;
  ASSERT_GT(cell, 5.0);
  ASSERT_GT(rowHeight, 8);
  auto cellCentre = [&](int column, int row) {
    return image.at(textRow.left + static_cast<int>((column + 0.5) * cell),
                    textRow.top + row * rowHeight + rowHeight / 2);
  };

  // The rule: as wide as the 80 characters of text, joined from end to end
  // (no gap between cells, as a '?' or a missing-glyph box would leave) and
  // two lines, not one.
  const int ruleTop = textRow.top + rowHeight, ruleBottom = ruleTop + rowHeight;
  const Extent rule = extentOf(image, kPalette[14], ruleTop, ruleBottom);
  ASSERT_TRUE(rule.found()) << "no yellow rule drawn";
  EXPECT_NEAR(rule.left, textRow.left, 1);
  EXPECT_NEAR(rule.right, textRow.right, 1);
  for (int x = rule.left; x < rule.right; ++x) {
    bool ink = false;
    for (int y = ruleTop; y < ruleBottom && !ink; ++y) ink = near(image.at(x, y), kPalette[14], 60);
    ASSERT_TRUE(ink) << "the rule is broken at x=" << x;
  }
  for (int column : {0, 40, 79}) {
    const int x = textRow.left + static_cast<int>((column + 0.5) * cell);
    int lines = 0;
    bool inLine = false;
    for (int y = ruleTop; y < ruleBottom; ++y) {
      const bool ink = near(image.at(x, y), kPalette[14], 60);
      if (ink && !inLine) ++lines;
      inLine = ink;
    }
    EXPECT_EQ(lines, 2) << "column " << column << " of the double rule";
  }

  // The named cells.
  for (int f = 0; f < 16; ++f) {
    EXPECT_EQ(cellCentre(f, 2), kPalette[f]) << "foreground " << hex[f];
  }
  for (int b = 0; b < 8; ++b) {
    EXPECT_EQ(cellCentre(16 + b, 2), kPalette[b]) << "background " << hex[b];
  }
  EXPECT_EQ(cellCentre(24, 2), kPalette[4]) << "background C, the blink left out";

  // The script is text: its characters are drawn over their whole length,
  // and nothing of it ran.
  const int scriptTop = textRow.top + 3 * rowHeight;
  int left = image.width, right = -1;
  for (int y = scriptTop; y < scriptTop + rowHeight; ++y) {
    for (int x = 0; x < image.width; ++x) {
      if (near(image.at(x, y), kPalette[7], 40)) {
        left = std::min(left, x);
        right = std::max(right, x);
      }
    }
  }
  EXPECT_LT(left, textRow.left + static_cast<int>(cell));
  EXPECT_GT(right, textRow.left + static_cast<int>((script.size() - 1) * cell));
  EXPECT_FALSE(extentOf(image, {0x00, 0xFF, 0x00}).found()) << "the file's script ran";
}

// Any ink on the screen's black: a glyph's pixels, antialiased ones too.
bool inked(const Rgb& c) { return std::max({c.r, c.g, c.b}) > 48; }

// The box of inked pixels within the rows [top, bottom).
Extent inkIn(const Image& image, int top, int bottom) {
  Extent e;
  for (int y = top; y < bottom; ++y) {
    for (int x = 0; x < image.width; ++x) {
      if (!inked(image.at(x, y))) continue;
      if (!e.found()) {
        e = {x, x + 1, y, y + 1};
      } else {
        e.left = std::min(e.left, x);
        e.right = std::max(e.right, x + 1);
        e.top = std::min(e.top, y);
        e.bottom = std::max(e.bottom, y + 1);
      }
    }
  }
  return e;
}

TEST_F(BrowserTest, FitsAWholeRowOfEightyColumnsAtPhoneAndDesktopWidths) {
  // Row 0: 79 cells on red and the 80th on green; row 1: a rule of 80
  // double lines; rows 2 to 4: a vertical line in column 41.
  std::string file = "@X4F" + repeatByte('x', 79) + "@X2FX\r\n";
  file += "@X0E" + repeatByte('\xcd', 80) + "\r\n";
  for (int row = 0; row < 3; ++row) file += "@X0B" + repeatByte(' ', 40) + "\xb3\r\n";
  const std::string page = renderHtmlPage(file, "widths");
  for (const auto& [width, height] : {std::pair{390, 844}, {1280, 900}}) {
    SCOPED_TRACE(::testing::Message() << width << " x " << height);
    const Image image = screenshot(page, height, width);
    ASSERT_EQ(image.width, width);
    const Extent red = firstBandOf(image, kPalette[4]);
    const Extent green = extentOf(image, kPalette[2], red.top, red.bottom);
    ASSERT_TRUE(red.found() && green.found()) << "the first row is not drawn";
    // The whole row inside the window, the 80th cell beside the 79th: 80
    // columns on one row, none wrapped or cut off.
    EXPECT_GE(red.left, 0);
    EXPECT_LE(green.right, width);
    EXPECT_NEAR(green.left, red.right, 1);
    const double cell = (green.right - red.left) / 80.0;
    EXPECT_NEAR(green.right - green.left, cell, 1.5);
    if (width >= 1000) {
      // The board's 16 px where there is room: a cell of 0.6 em.
      EXPECT_NEAR(cell, 16 * 0.602, 0.3);
    } else {
      // Scaled, but the row uses most of the window.
      EXPECT_GT(green.right - red.left, width * 0.85);
    }
    const int rowHeight = red.bottom - red.top;
    // The rule: as wide as the row, no gap between its cells. (Its two
    // lines are a blur of dim yellow at a phone's 7 px.)
    const int ruleTop = red.bottom, ruleBottom = ruleTop + rowHeight;
    const Extent rule = inkIn(image, ruleTop, ruleBottom);
    ASSERT_TRUE(rule.found()) << "no rule drawn";
    EXPECT_NEAR(rule.left, red.left, 1.5);
    EXPECT_NEAR(rule.right, green.right, 1.5);
    for (int x = rule.left; x < rule.right; ++x) {
      bool ink = false;
      for (int y = ruleTop; y < ruleBottom && !ink; ++y) ink = inked(image.at(x, y));
      ASSERT_TRUE(ink) << "the rule is broken at x=" << x;
    }
    // The vertical line: joined from row to row, no gap between them.
    const int lineTop = ruleBottom, lineBottom = lineTop + 3 * rowHeight;
    const Extent line = inkIn(image, lineTop, lineBottom);
    ASSERT_TRUE(line.found()) << "no vertical line drawn";
    EXPECT_NEAR(line.left, red.left + 40 * cell, cell);
    const int x = (line.left + line.right) / 2;
    for (int y = line.top; y < line.bottom; ++y) {
      bool ink = false;
      for (int dx = line.left; dx < line.right && !ink; ++dx) ink = inked(image.at(dx, y));
      ASSERT_TRUE(ink) << "the vertical line is broken at y=" << y << " (x=" << x << ")";
    }
    EXPECT_GE(line.bottom - line.top, 3 * rowHeight - 2);
  }
}

// "%41" and the like as bytes.
std::string percentDecoded(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

TEST_F(BrowserTest, SelectsTheTextAsZarnViewWritesIt) {
  // What a reader selects on the page (all of it, as a copy takes it) is
  // the text zarn-view writes into a pipe: glyphs as characters, markup
  // characters as themselves, no "(more)" of the pause marks. A script
  // added after the page's own end selects it and puts the text in the
  // title, which the DOM dump shows.
  const std::string file =
      "@X1FHello <b>&amp;</b>\r\n\xc9\xcd\xbb \x01\x02 caf\x82\r\nmid@PAUSE@line\r\n"
      "@PAUSE@\r\n@X4Eafter\r\n\r\n\tend";
  std::string page = renderHtmlPage(file, "selection");
  const std::string script =
      "<script>const r=document.createRange();r.selectNodeContents(document.body);"
      "getSelection().addRange(r);"
      "document.title=encodeURIComponent(getSelection().toString());</script>";
  page.insert(page.rfind("</body>"), script);
  writeFile(dir_.file("page.html"), page);
  auto dump = runChromium({"--dump-dom", "file://" + dir_.file("page.html")});
  ASSERT_EQ(dump.exitCode, 0) << dump.err;
  const std::size_t from = dump.out.find("<title>"), to = dump.out.find("</title>");
  ASSERT_TRUE(from != std::string::npos && to != std::string::npos) << dump.out;
  std::string plain = renderDisplayFile(file, ViewSettings{}).text;
  plain.pop_back();  // the last line end, which a selection does not hold
  EXPECT_EQ(percentDecoded(dump.out.substr(from + 7, to - from - 7)), plain);
}

TEST_F(BrowserTest, DrawsTheDemosConfiguredReportInItsColours) {
  // The demo's board and configuration, as `cmake --workflow --preset
  // demo` makes them.
  const std::string board = dir_.file("demo");
  auto made = runProgram({ZARN_MAKEBOARD_EXE, "--quiet", "--users", "250", "--conferences", "24",
                          "--long-names", board},
                         dir_.path());
  ASSERT_EQ(made.exitCode, 0) << made.err;
  auto run = runProgram({ZARN_EXE, ZARN_EXAMPLE_CONFIG}, board + "/BBS/NODE1");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::string page = dir_.file("QUEUE.html");
  auto view =
      runProgram({ZARN_VIEW_EXE, "--html", "-o", page, board + "/BBS/QUEUE.LST"}, dir_.path());
  ASSERT_EQ(view.exitCode, 0) << view.err;

  const Image image = screenshotOf(page, 800);
  ASSERT_GT(image.width, 0);
  // The demo's page is titled by the report's heading.
  EXPECT_NE(readFile(page).find("<title>Queue List for Demo Board BBS</title>"), std::string::npos);
  // The configuration's colours: the title white (0F), "for" yellow (0E),
  // the board's name light cyan (0B), the rule light blue (09), the
  // conference numbers light green (0A), networks light magenta (0D).
  const Extent title = extentOf(image, kPalette[15]);
  const Extent rule = extentOf(image, kPalette[9]);
  for (int c : {15, 14, 11, 9, 10, 13}) {
    EXPECT_TRUE(extentOf(image, kPalette[c]).found()) << "colour " << c << " not drawn";
  }
  ASSERT_TRUE(title.found() && rule.found());
  // The rule of 80 dashes is below the title and nearly 80 columns wide:
  // ten times the width of "Queue List" (whose ink is a little shorter than
  // its ten cells), or more.
  EXPECT_GT(rule.top, title.top);
  const Extent heading = extentOf(image, kPalette[15], title.top, title.top + 20);
  EXPECT_GE(rule.right - rule.left, 8 * (heading.right - heading.left));

  // On a phone (390 px) the whole report fits: in the rows of the
  // conferences (their light green numbers on the left), the last column,
  // the users' counts in yellow, is drawn inside the window too. At its
  // small size a glyph's ink comes near its colour, not to it.
  const Image phone = screenshotOf(page, 844, 390);
  ASSERT_EQ(phone.width, 390);
  auto nearExtent = [&phone](const Rgb& c, int top, int bottom) {
    Extent e;
    for (int y = top; y < bottom; ++y) {
      for (int x = 0; x < phone.width; ++x) {
        if (!near(phone.at(x, y), c, 60)) continue;
        e = e.found() ? Extent{std::min(e.left, x), std::max(e.right, x + 1), e.top, y + 1}
                      : Extent{x, x + 1, y, y + 1};
      }
    }
    return e;
  };
  const Extent numbers = nearExtent(kPalette[10], phone.height / 4, phone.height);
  ASSERT_TRUE(numbers.found()) << "no conference numbers drawn";
  const Extent counts = nearExtent(kPalette[14], numbers.top, numbers.bottom);
  ASSERT_TRUE(counts.found()) << "the users' counts are not in the window";
  EXPECT_GT(counts.left, phone.width * 8 / 10);
  EXPECT_LE(counts.right, phone.width);
}

}  // namespace
}  // namespace zarn::test

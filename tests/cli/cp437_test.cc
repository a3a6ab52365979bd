// Code page 437 in a locale's character set: the glyphs a set has as that
// set writes them, ASCII stand-ins for the rest, and never a byte that a
// terminal takes for a control, whatever the set.
#include "cp437.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarn::test {
namespace {

// Letters Latin-1 has, a pound sign, box and block glyphs it lacks, a
// heart that has no stand-in.
const std::string kSample =
    "Caf\x82 r\x82sum\x82 \x9c"
    "5 \xe1"
    "eta \xc9\xcd\xbb\xb3\xdb\x03";

std::string written(const Cp437Charset& charset, const std::string& bytes) {
  std::string text;
  for (char b : bytes) text += charset.glyph(static_cast<std::uint8_t>(b));
  return text;
}

TEST(Cp437Charset, WritesWhatTheSetHasAndStandsInForTheRest) {
  const struct {
    const char* codeset;
    std::string text;
  } cases[] = {
      {"UTF-8",
       "Caf\u00e9 r\u00e9sum\u00e9 \u00a35 \u00dfeta \u2554\u2550\u2557\u2502\u2588\u2665"},
      {"utf8", "Caf\u00e9 r\u00e9sum\u00e9 \u00a35 \u00dfeta \u2554\u2550\u2557\u2502\u2588\u2665"},
      {"ISO-8859-1",
       "Caf\xe9 r\xe9sum\xe9 \xa3"
       "5 \xdf"
       "eta +=+|#?"},
      {"ISO-8859-15",
       "Caf\xe9 r\xe9sum\xe9 \xa3"
       "5 \xdf"
       "eta +=+|#?"},
      // C's set: ASCII, every letter its stand-in.
      {"ANSI_X3.4-1968", "Cafe resume L5 Beta +=+|#?"},
      {"", "Cafe resume L5 Beta +=+|#?"},
      // KOI8-R has the double box lines at 0xA0 and up, but writes its
      // single lines and blocks at 0x80 to 0x9F, where a terminal sees C1
      // controls: those get their stand-ins.
      {"KOI8-R", "Cafe resume L5 Beta \xa5\xa0\xa8|#?"},
      {"NO-SUCH-SET", "Cafe resume L5 Beta +=+|#?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codeset);
    const Cp437Charset charset(c.codeset);
    EXPECT_EQ(written(charset, kSample), c.text);
  }
}

TEST(Cp437Charset, NeverWritesAByteATerminalTakesForAControl) {
  for (const char* codeset : {"ANSI_X3.4-1968", "ISO-8859-1", "ISO-8859-5", "KOI8-R", "CP1252",
                              "CP437", "EUC-JP", "GB18030", "BIG5", "ISO-2022-JP", "UTF-7"}) {
    SCOPED_TRACE(codeset);
    const Cp437Charset charset(codeset);
    EXPECT_FALSE(charset.isUtf8());
    for (int byte = 0; byte < 256; ++byte) {
      const std::string_view glyph = charset.glyph(static_cast<std::uint8_t>(byte));
      ASSERT_FALSE(glyph.empty()) << byte;
      for (char c : glyph) {
        const auto b = static_cast<unsigned char>(c);
        ASSERT_FALSE(b < 0x20 || b == 0x7f || (b >= 0x80 && b < 0xa0))
            << "byte " << byte << " written with " << int(b);
      }
    }
  }
  // The board's own code page, for a terminal set up for it: its glyphs
  // from 0xA0 up as the bytes themselves.
  const Cp437Charset pc("CP437");
  EXPECT_EQ(pc.glyph(0xc9), "\xc9");
  EXPECT_EQ(pc.glyph(0xdb), "\xdb");
}

}  // namespace
}  // namespace zarn::test

// The filter for text the programs show but did not write: nothing that a
// terminal takes as a command gets through, and whole UTF-8 characters do.
#include "printable.h"

#include <gtest/gtest.h>

#include <string>

namespace zarn::test {
namespace {

TEST(Printable, PassesWholeCharactersAndShowsEverythingElseAsQuestionMarks) {
  const struct {
    const char* behaviour;
    std::string text;
    std::string shown;
  } cases[] = {
      {"plain ASCII", "C:\\BBS\\QUEUE.LST", "C:\\BBS\\QUEUE.LST"},
      {"an escape sequence", "a\x1b[2Jb", "a?[2Jb"},
      {"line ends, tab, DEL", "a\r\n\tb\x7f", "a???b?"},
      {"a NUL inside", std::string("a\0b", 3), "a?b"},
      {"two, three and four byte characters", "B\xc3\xbc\x63her \xe2\x94\x80 \xf0\x9f\x98\x80",
       "B\xc3\xbc\x63her \xe2\x94\x80 \xf0\x9f\x98\x80"},
      {"a C1 control as UTF-8 (CSI)",
       "\xc2\x9b"
       "2J",
       "??2J"},
      {"a lone C1 byte",
       "\x9b"
       "2J",
       "?2J"},
      {"an overlong encoding of '/'", "\xc0\xaf", "??"},
      {"a surrogate", "\xed\xa0\x80", "???"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", "????"},
      {"a character cut off at the end", "ab\xe2\x94", "ab??"},
      {"a continuation byte alone", "\x80x", "?x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour);
    EXPECT_EQ(printable(c.text), c.shown);
  }
}

}  // namespace
}  // namespace zarn::test

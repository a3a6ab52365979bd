// The in-place text helpers.
#include "zarn/texthelpers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarn::test {
namespace {

struct Case {
  std::string in;
  std::string out;
};

// Runs `helper` on a copy of each input in a buffer with guard bytes after
// it, so that a helper writing past the text's end shows.
template <typename Helper>
void check(const std::vector<Case>& cases, Helper helper) {
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    std::vector<char> buffer(c.in.begin(), c.in.end());
    buffer.push_back('\0');
    buffer.insert(buffer.end(), {'#', '#'});
    helper(buffer.data());
    EXPECT_EQ(std::string(buffer.data()), c.out);
    EXPECT_EQ(buffer[buffer.size() - 1], '#');
    EXPECT_EQ(buffer[buffer.size() - 2], '#');
  }
}

TEST(DropNewline, RemovesOneTrailingLineFeedOnly) {
  check({{"abc\n", "abc"},
         {"abc\r\n", "abc\r"},
         {"abc\n\n", "abc\n"},
         {"abc", "abc"},
         {"", ""},
         {"\n", ""},
         {"a\nb", "a\nb"}},
        dropNewline);
}

TEST(TrimSpaces, RemovesSpacesAtBothEndsAndNothingElse) {
  check({{"  two words  ", "two words"},
         {"   ", ""},
         {"x ", "x"},
         {" x", "x"},
         {"", ""},
         {"\tx\t", "\tx\t"},
         {" \t x \n ", "\t x \n"},
         {"a  b", "a  b"}},
        trimSpaces);
}

TEST(CapitaliseWords, UpperCasesFirstLetterOfEachSpaceSeparatedWord) {
  check({{"jOHN  sMITH", "John  Smith"},
         {"mary-ANN", "Mary-ann"},
         {"3RD street", "3rd Street"},
         {" lead", " Lead"},
         {"o'NEIL", "O'neil"},
         {"a\tB", "A\tb"},
         {"", ""},
         {"\xE9T\xC9 \x81"
          "BC",
          "\xE9t\xC9 \x81"
          "bc"},  // bytes above 0x7F stay
         {"ZZ aa", "Zz Aa"}},
        [](char* text) { EXPECT_EQ(capitaliseWords(text), text); });
}

}  // namespace
}  // namespace zarn::test

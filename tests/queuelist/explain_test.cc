// The lines that follow a failure or a warning on standard error.
#include "explain.h"

#include <gtest/gtest.h>

#include <string>

namespace zarn {
namespace {

TEST(WrapAtWords, BreaksLongLinesBetweenWordsOnly) {
  const struct {
    const char* behaviour;
    std::string text;
    std::size_t width;
    std::string wrapped;
  } cases[] = {
      {"lines that fit stay", "one two\nthree\n", 7, "one two\nthree\n"},
      {"a break at the last space that fits", "one two three\n", 8, "one two\nthree\n"},
      {"a word that fills the width exactly", "abcd efgh\n", 4, "abcd\nefgh\n"},
      {"the spaces at a break go", "one   two\n", 4, "one\ntwo\n"},
      {"a word longer than the width stands whole", "see /a/very/long/path now\n", 6,
       "see\n/a/very/long/path\nnow\n"},
      {"a long first word", "/a/very/long/path now\n", 6, "/a/very/long/path\nnow\n"},
      {"a line without spaces is never broken", "abcdefghij\n", 4, "abcdefghij\n"},
      {"UTF-8 characters count as one", "B\u00fccher B\u00fccher\n", 6,
       "B\u00fccher\nB\u00fccher\n"},
      {"a last line without its line end", "one two", 3, "one\ntwo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour);
    EXPECT_EQ(wrapAtWords(c.text, c.width), c.wrapped);
  }
}

TEST(ScanThreadsWarning, NamesAValueThatIsNotTakenAsItStands) {
  const struct {
    const char* value;
    std::string warning;
  } cases[] = {
      {nullptr, ""},
      {"", ""},
      {"1", ""},
      {"8", ""},
      {"08", ""},
      {"9", "ZARN_SCAN_THREADS=9 is more than 8; 8 threads read USERS.SUP"},
      {"0",
       "ZARN_SCAN_THREADS=0 is not a number from 1 to 8; the board's size sets the threads "
       "that read USERS.SUP"},
      {"-2",
       "ZARN_SCAN_THREADS=-2 is not a number from 1 to 8; the board's size sets the threads "
       "that read USERS.SUP"},
      {"four",
       "ZARN_SCAN_THREADS=four is not a number from 1 to 8; the board's size sets the "
       "threads that read USERS.SUP"},
      {"99999999999999999999999",
       "ZARN_SCAN_THREADS=99999999999999999999999 is not a number from 1 to 8; the board's "
       "size sets the threads that read USERS.SUP"},
      {"2\x1b[",
       "ZARN_SCAN_THREADS=2?[ is not a number from 1 to 8; the board's size sets the threads "
       "that read USERS.SUP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    EXPECT_EQ(scanThreadsWarning(c.value), c.warning);
  }
}

}  // namespace
}  // namespace zarn

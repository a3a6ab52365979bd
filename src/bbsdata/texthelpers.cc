// In-place text helpers. Case mapping is done by hand on ASCII letters only:
// the C library's toupper/tolower follow the locale and could change bytes
// above 0x7F, which in the board's code page are other characters.
#include "zarn/texthelpers.h"

#include <cstring>

namespace zarn {
namespace {

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

void dropNewline(char* text) {
  const std::size_t length = std::strlen(text);
  if (length > 0 && text[length - 1] == '\n') text[length - 1] = '\0';
}

void trimSpaces(char* text) {
  std::size_t lead = 0;
  while (text[lead] == ' ') ++lead;
  std::size_t length = std::strlen(text + lead);
  if (lead > 0) std::memmove(text, text + lead, length + 1);
  while (length > 0 && text[length - 1] == ' ') text[--length] = '\0';
}

char* capitaliseWords(char* text) {
  bool inWord = false;
  for (char* p = text; *p != '\0'; ++p) {
    if (*p == ' ') {
      inWord = false;
    } else if (!inWord) {
      *p = upper(*p);
      inWord = true;
    } else {
      *p = lower(*p);
    }
  }
  return text;
}

}  // namespace zarn

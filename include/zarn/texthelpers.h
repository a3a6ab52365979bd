// In-place tidying of NUL-terminated text fields. None of them makes a text
// longer or allocates anything.
#pragma once

namespace zarn {

// Removes one line feed from the end of the text, if it ends in one; a
// carriage return before it stays.
void dropNewline(char* text);

// Removes the spaces (0x20 only; tabs and other blanks stay) at both ends.
void trimSpaces(char* text);

// Upper-cases the first character of every word and lower-cases the rest.
// Only the space separates words; only ASCII A-Z and a-z change case, every
// other byte (0x80..0xFF included) stays. Returns text.
char* capitaliseWords(char* text);

}  // namespace zarn

// The report's settings and the configuration file that fills them.
//
// The configuration file is twelve text lines whose meaning is their
// position: title, report name, clear code, pause code and colour codes 1 to
// 8. There are no keys and no comments; characters are taken as they are.
#pragma once

#include <cstddef>

namespace zarn {

// Fixed-size fields, each holding a NUL-terminated text. The defaults are
// those of a run without a configuration file.
struct ReportSettings {
  char title[40] = "";
  char outputName[81] = "QUEUE.LST";
  char clearCode[81] = "@CLS@";
  char pauseCode[81] = "@PAUSE@";
  // Colour code k (1 to 8) is colourCodes[k - 1], colourCode(k).
  char colourCodes[8][5] = {};

  const char* colourCode(int code) const { return colourCodes[code - 1]; }
};

// The most characters each field keeps from its line.
inline constexpr std::size_t kTitleLimit = sizeof(ReportSettings::title) - 1;
inline constexpr std::size_t kOutputNameLimit = sizeof(ReportSettings::outputName) - 1;
inline constexpr std::size_t kCodeLimit = sizeof(ReportSettings::clearCode) - 1;
inline constexpr std::size_t kColourCodeLimit = sizeof(ReportSettings::colourCodes[0]) - 1;

// Reads the configuration file `configName` (a path of any length; a board
// path with a drive or backslashes is resolved like the board's own paths)
// into `settings`. Returns false, leaving `settings` untouched, when the file
// cannot be opened. Otherwise reads up to twelve lines:
//   - every CR byte is dropped wherever it stands; a line ends at its LF;
//     a byte 26 (Ctrl-Z) ends the file;
//   - each field gets the first characters of its line up to its limit and
//     the rest of that line is skipped, so an over-long line never spills
//     into the next field;
//   - a last line without a line end is taken whole;
//   - fields whose lines are missing at the end of the file keep the values
//     they had.
// Nothing is written to the console.
bool loadSettings(const char* configName, ReportSettings& settings);

// Removes the last character of `text`; an empty text stays empty.
void dropLastCharacter(char* text);

}  // namespace zarn

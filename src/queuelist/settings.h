// The report's settings and the configuration file that fills them.
//
// The configuration file is twelve text lines whose meaning is their
// position: title, report name, clear code, pause code and colour codes 1 to
// 8. There are no keys and no comments; characters are taken as they are.
#pragma once

#include <string>

#include "zarn/shareio.h"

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

// What readSettings found of the configuration file.
struct SettingsRead {
  enum class Outcome {
    read,        // the settings hold the file's lines
    missing,     // there is no such file (ENOENT, or a directory of the path
                 // is a file: ENOTDIR); the settings are as they were
    unreadable,  // the file is there but cannot be opened or read, or is not
                 // a regular file; the settings are as they were
  };
  Outcome outcome = Outcome::read;
  std::string hostPath;        // the file that was tried, as a host path
  int error = 0;               // the system's reason (missing, unreadable)
  const char* kind = nullptr;  // unreadable for its type: "a directory", "a FIFO", ...
  // missing because the name matches entries that differ only in case.
  CaseClash clash;
};

// Reads the configuration file `configName` (a path of any length; a board
// path with a drive or backslashes is resolved like the board's own paths)
// into `settings`. The file is read whole before any setting changes, so a
// file that cannot be read to its end leaves `settings` untouched. The
// reading rules:
//   - every CR byte is dropped wherever it stands; a line ends at its LF;
//     a byte 26 (Ctrl-Z) ends the file;
//   - each field gets the first characters of its line up to its limit and
//     the rest of that line is skipped, so an over-long line never spills
//     into the next field;
//   - a last line without a line end is taken whole;
//   - fields whose lines are missing at the end of the file keep the values
//     they had.
// An open or a read that a signal interrupts (EINTR) is made again. Nothing
// is written to the console.
SettingsRead readSettings(const char* configName, ReportSettings& settings);

}  // namespace zarn

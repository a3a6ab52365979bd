// The board-file guard: which of the board's own files a file name stands
// for, so that the report or the JSON counts never replace one of them.
#pragma once

#include <string>
#include <string_view>

#include "report.h"

namespace zarn {

// The board's file that the host path `targetPath` (symbolic links already
// followed to the file they end at, which need not exist) is, or would
// stand beside differing only in case, or ""; "configuration file" for the
// configuration `configName` (null: none). The board's directories are the
// node directory (the current directory), the home directory and its MWORK
// directory of the loaded data set: a name in one of them that is a board
// file's name ignoring case is one, whether or not a file stands there, and
// a file anywhere that is one of their board files (a hard link) is one too.
std::string boardFileAt(const std::string& targetPath, const char* configName);

// Why `target`, the report or the JSON counts (`what`: "the report", "the
// counts' file"), must not be written: the line (without "zarn: " and the
// line end) that names the board's file it would replace, or "" when it is
// none of them. Any of them counts (boardFileAt): a data file, DOORS.TMP, a
// message file, a name differing from one only in case, the configuration.
std::string boardFileRefusal(const ReportFile& target, const char* what, const char* configName);

}  // namespace zarn

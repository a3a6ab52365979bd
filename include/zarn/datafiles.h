// The board's data files: the one list of them, the DataFile that names
// each, and their names and board paths. Part of zarn/bbsdata.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Every data file of the board, one line each, in the order of DataFile.
// Whatever names, places, opens or closes the data files is made from this
// list: the DataFile values, the DataSet streams, the names and places the
// data set forms its paths from, the streams a release closes, and the
// files boardFileName recognises. A file the data set keeps open between
// calls is listed with KEPT and the DataSet member of its stream; one that
// is opened and closed again within a call (an index loaded whole, a
// single-record file) with ONCE:
//
//   KEPT(file, name, extension, folder, stream)
//   ONCE(file, name, extension, folder)
//
// `name` is the file's name, or nullptr for a conference's message file,
// which is "M" and the conference's number (four digits or more) before
// the `extension`. `folder` is where it lives: home (the home directory,
// dataSet.homePath), work (its MWORK directory), current (the current
// directory: the board path is the bare name) or caller (the directory
// its caller names).
#define ZARN_DATA_FILES(KEPT, ONCE)                                \
  KEPT(conferences, "MCONF.DAT", nullptr, work, conferencesFile)   \
  KEPT(messagePointers, nullptr, "PTR", work, messagePointersFile) \
  KEPT(messageIndex, nullptr, "IDX", work, messageIndexFile)       \
  KEPT(messageText, nullptr, "TXT", work, messageTextFile)         \
  KEPT(fileAreas, "FAREA.DAT", nullptr, work, fileAreasFile)       \
  KEPT(users, "USERS.DAT", nullptr, work, usersFile)               \
  KEPT(userSup, "USERS.SUP", nullptr, work, userSupFile)           \
  ONCE(userIndex, "USERS.IDX", nullptr, work)                      \
  ONCE(aliasIndex, "ALIAS.IDX", nullptr, work)                     \
  ONCE(sysDat1, "SYSDAT1.DAT", nullptr, home)                      \
  ONCE(sysDat2, "SYSDAT2.DAT", nullptr, current)                   \
  ONCE(node, "NODE.DAT", nullptr, current)                         \
  ONCE(doors, "DOORS.TMP", nullptr, caller)

namespace zarn {

// A data file of the board, as a failure record and the window rule name
// it: none (no file), then one value per line of ZARN_DATA_FILES, in its
// order (DataFile::conferences, ... DataFile::doors).
enum class DataFile : std::uint8_t {
  none,
#define ZARN_DATA_FILE_VALUE(file, ...) file,
  ZARN_DATA_FILES(ZARN_DATA_FILE_VALUE, ZARN_DATA_FILE_VALUE)
#undef ZARN_DATA_FILE_VALUE
};

// The board path of `name` in the home directory ("C:\BBS\SYSDAT1.DAT") or
// in its MWORK directory ("C:\BBS\MWORK\USERS.SUP"), from the home path
// of the loaded data set (dataSet.homePath), as the data set opens its
// files. An empty `name` gives the directory itself, with its closing
// backslash ("C:\BBS\", "C:\BBS\MWORK\"), which resolveHostPath takes as
// a directory.
std::string homeBoardPath(std::string_view name = {});
std::string workBoardPath(std::string_view name = {});

// The board's name for `name` when it is, ignoring ASCII case, the name of
// one of the board's files: SYSDAT1.DAT, SYSDAT2.DAT, NODE.DAT, DOORS.TMP,
// MCONF.DAT, FAREA.DAT, USERS.DAT, USERS.SUP, USERS.IDX, ALIAS.IDX, or a
// conference's message file M####.PTR, M####.IDX or M####.TXT (four or
// more digits). The name in upper case ("USERS.DAT", "M0001.TXT"), or ""
// for any other name.
std::string boardFileName(std::string_view name);

}  // namespace zarn

// The board's files by name and by path.
#include <cstddef>
#include <string>
#include <string_view>

#include "dataset_internal.h"
#include "zarn/bbsdata.h"

namespace zarn {
namespace {

// The data files by name, as the board names them.
constexpr std::string_view kBoardFiles[] = {
    "SYSDAT1.DAT", "SYSDAT2.DAT", "NODE.DAT",  "DOORS.TMP", "MCONF.DAT",
    "FAREA.DAT",   "USERS.DAT",   "USERS.SUP", "USERS.IDX", "ALIAS.IDX",
};

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string homeBoardPath(std::string_view name) {
  std::string path = dataSet.homePath;
  path += '\\';
  path += name;
  return path;
}

std::string workBoardPath(std::string_view name) {
  std::string path = dataSet.homePath;
  path += "\\MWORK\\";
  path += name;
  return path;
}

std::string boardFileName(std::string_view name) {
  const std::string shown = upper(name);
  for (const std::string_view file : kBoardFiles) {
    if (shown == file) return shown;
  }
  // M####.PTR, .IDX, .TXT: "M", four or more digits, the extension.
  const std::size_t dot = shown.find('.');
  if (shown.size() < 9 || shown[0] != 'M' || dot == std::string::npos || dot < 5) return "";
  for (std::size_t i = 1; i < dot; ++i) {
    if (!isDigit(shown[i])) return "";
  }
  const std::string extension = shown.substr(dot + 1);
  return extension == "PTR" || extension == "IDX" || extension == "TXT" ? shown : "";
}

namespace detail {

std::string workPath(const char* name) { return workBoardPath(name); }

}  // namespace detail
}  // namespace zarn

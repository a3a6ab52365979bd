// The board's files by name and by path.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "dataset_internal.h"
#include "zarn/bbsdata.h"

namespace zarn {
namespace {

// Builds DOS-style board paths under dataSet.homePath and makes or checks the names of the board's
// files. dataFileName forms a name from a file's table entry and a conference number, and
// dataFilePath puts a name in the directory that entry calls for. boardFileName works the other
// way, matching a given name against the same table.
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
  for (const detail::DataFileEntry& file : detail::kDataFiles) {
    if (file.name != nullptr && shown == file.name) return shown;
  }
  // A message file: "M", four or more digits, the extension of its kind.
  const std::size_t dot = shown.find('.');
  // The first dot must be at index 5 or later, so "M0012.DAT" (dot at 5) passes here and
  // "M012.DATA" (dot at 4) gives "".
  if (shown.size() < 9 || shown[0] != 'M' || dot == std::string::npos || dot < 5) return "";
  for (std::size_t i = 1; i < dot; ++i) {
    if (!isDigit(shown[i])) return "";
  }
  const std::string_view extension = std::string_view(shown).substr(dot + 1);
  for (const detail::DataFileEntry& file : detail::kDataFiles) {
    if (file.extension != nullptr && extension == file.extension) return shown;
  }
  return "";
}

namespace detail {

// The result points into the table or into buffer, so it must not be used after buffer is gone.
const char* dataFileName(DataFile file, std::int32_t conference, char (&buffer)[kFileNameRoom]) {
  const DataFileEntry& entry = dataFileEntry(file);
  if (entry.extension == nullptr) return entry.name;
  // Four digits is a minimum width: 7 gives "M0007.", 12345 gives "M12345.".
  std::snprintf(buffer, sizeof buffer, "M%04ld.%s", static_cast<long>(conference), entry.extension);
  return buffer;
}

std::string dataFilePath(DataFile file, const char* name, const char* directory) {
  switch (dataFileEntry(file).directory) {
    case Directory::home:
      return homeBoardPath(name);
    case Directory::work:
      return workBoardPath(name);
    case Directory::caller:
      // A null directory counts as empty, which gives "\NAME".
      return std::string(directory ? directory : "") + "\\" + name;
    case Directory::current:
    case Directory::none:
      break;
  }
  return name;
}

}  // namespace detail
}  // namespace zarn

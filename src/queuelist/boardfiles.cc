// Which of the board's own files a file name stands for.
#include "boardfiles.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <string>

#include "directory_internal.h"
#include "paths_internal.h"
#include "printable.h"
#include "syscalls_internal.h"
#include "zarn/bbsdata.h"
#include "zarn/shareio.h"

namespace zarn {
namespace {

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The board's name of the file in `directory` that is `target` under
// another name (a hard link), or "".
std::string boardFileLinkedIn(const std::string& directory, const struct stat& target) {
  const int list = detail::retryInterrupted(
      [&] { return systemCalls().open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0); });
  if (list < 0) return "";
  std::string found;
  static_cast<void>(detail::forEachDirectoryEntry(list, [&](const char* entry, unsigned char) {
    const std::string entryName = boardFileName(entry);
    if (entryName.empty()) return true;
    struct stat file {};
    const std::string path = directory + "/" + entry;
    if (systemCalls().stat(path.c_str(), &file) != 0 || !sameFile(file, target)) return true;
    found = entryName;
    return false;
  }));
  systemCalls().close(list);
  return found;
}

}  // namespace

std::string boardFileAt(const std::string& targetPath, const char* configName) {
  struct stat target {};
  const bool exists = systemCalls().stat(targetPath.c_str(), &target) == 0;
  if (exists && configName != nullptr) {
    struct stat config {};
    if (systemCalls().stat(configName, &config) == 0 && sameFile(config, target)) {
      return "configuration file";
    }
  }
  std::string directories[3] = {"."};
  std::string host;
  if (resolveHostPath(homeBoardPath().c_str(), host)) directories[1] = host;
  if (resolveHostPath(workBoardPath().c_str(), host)) directories[2] = host;

  const detail::PathParts parts = detail::splitPath(targetPath);
  const std::string& targetDirectory = parts.folder;
  struct stat within {};
  const bool inDirectory = systemCalls().stat(targetDirectory.c_str(), &within) == 0;
  const std::string name = boardFileName(parts.name);
  for (const std::string& directory : directories) {
    if (directory.empty()) continue;
    struct stat board {};
    // The target's own directory (the node directory, for the usual
    // report) was just looked at.
    if (directory == targetDirectory) {
      if (!inDirectory) continue;
      board = within;
    } else if (systemCalls().stat(directory.c_str(), &board) != 0) {
      continue;
    }
    // A board file's name in a board directory, there or not (a new file
    // beside USERS.DAT named users.dat is one as well).
    if (inDirectory && !name.empty() && sameFile(within, board)) return name;
    // A file that is one of the board's files under another name: a hard
    // link, so a file of one link (the usual report) needs no look through
    // the directory, which in MWORK holds every conference's message files.
    if (!exists || target.st_nlink < 2) continue;
    const std::string found = boardFileLinkedIn(directory, target);
    if (!found.empty()) return found;
  }
  return "";
}

std::string boardFileRefusal(const ReportFile& target, const char* what, const char* configName) {
  const std::string boardFile = boardFileAt(target.targetPath, configName);
  if (boardFile.empty()) return "";
  return std::string(what) + " " +
         printable(target.shownPath.empty() ? target.targetPath : target.shownPath) +
         " is the board's " + boardFile + "; name another file";
}

}  // namespace zarn

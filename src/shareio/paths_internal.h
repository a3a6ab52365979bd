// Host-path helpers for the layers above, and test hooks of the
// board-path resolution (zarn/paths.h). Not installed.
#pragma once

#include <string>

namespace zarn {

namespace detail {

// The current directory as an absolute path, however long; empty when it
// cannot be had (removed, or a directory above it may not be read).
std::string currentDirectory();

// A host path's folder and last name: "a/b/c" is "a/b" and "c", "c" is "."
// and "c", "/c" is "/" and "c". A path that ends with "/" has an empty
// name.
struct PathParts {
  std::string folder;
  std::string name;
};
PathParts splitPath(const std::string& path);

// As resolveHostPath, but the path's last name (unless the path ends with a
// separator) is taken as given and not looked up: for an open that tries
// the name itself first, and resolves the whole path, its last name
// ignoring case, only when the name as given is missing.
bool resolveHostDirectories(const char* boardPath, std::string& hostPath);

}  // namespace detail

// Forgets the drive directories kept so far, and the directories found on
// the way to earlier paths (for tests that change the current directory or
// the environment).
void resetDriveMap();

}  // namespace zarn

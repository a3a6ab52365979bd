// Board paths: how a path that the board's data produces becomes a host
// path, and what made one fail. Part of zarn/shareio.h.
#pragma once

#include <string>
#include <vector>

namespace zarn {

// Names in one directory that differ only in case, so that a name matching
// them ignoring case (and neither exactly) names no one entry: the
// directory as a host path, the name looked for and the entries it matches.
// Empty `entries` when there was no such clash.
struct CaseClash {
  std::string directory;
  std::string name;
  std::vector<std::string> entries;
};

// Board paths. Turns a path that the board's data produces into a host path:
// "\" becomes "/", a drive "X:" maps through ZARN_DRIVE_X or through the
// nearest ancestor of the current directory under which the path's
// directories exist (found once per drive, then kept), a leading "\" starts
// at the current drive's root, and each component falls back to the one
// directory entry that matches ignoring ASCII case. Host paths are used as
// given, with the same fallback. A last component that does not exist keeps
// the name as given (so a new file gets that name). A directory found under
// an absolute path is kept with the name it was found by, so that later
// paths through it are not looked up again; a path that misses a name after
// going through kept directories is looked up again from scratch (one of
// them may have been renamed or removed meanwhile).
//
// Returns false with errno ENOENT when the path cannot be resolved: a drive
// with no directory, a directory that does not exist, or several entries
// that match ignoring case (lastCaseClash then names them).
bool resolveHostPath(const char* boardPath, std::string& hostPath);

// The clash of names that made the last resolveHostPath of this thread
// fail; empty after one that succeeded or failed for another reason.
const CaseClash& lastCaseClash();

// How a drive letter maps to a host directory, for messages: from the
// ZARN_DRIVE_X variable, or kept after it was found by looking upwards from
// the current directory, or not mapped (yet).
struct DriveMapping {
  enum class Source { variable, inferred, none };
  Source source = Source::none;
  std::string directory;
};
DriveMapping driveMapping(char drive);

}  // namespace zarn

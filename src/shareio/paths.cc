// Board paths to host paths, in one place at the platform boundary.
//
// The board's data names files the DOS way: "C:\BBS\MWORK\USERS.DAT", upper
// case, "\" between names, a drive letter in front. On the host the same
// files live under some directory (an emulator's drive C), often with lower
// case names because the emulator created them. resolveHostPath maps the
// drive to a directory, turns "\" into "/" and matches each name ignoring
// ASCII case when the exact name is not there. Lookups are stat, lstat and
// a directory's entries, through the system-call seam like every other
// call. Each directory found under an absolute path
// is kept, so that a run's many opens in the same few directories look each
// one up once.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "directory_internal.h"
#include "paths_internal.h"
#include "syscalls_internal.h"
#include "zarn/shareio.h"

namespace zarn {
namespace {

// Drive letter -> host directory, found once and kept for the process. The
// key '\\' holds the root found for paths that start with "\" when no drive
// directory contains the current directory. Never destroyed (see registry()
// in stream.cc for why).
std::map<char, std::string>& driveMap() {
  static auto* drives = new std::map<char, std::string>;
  return *drives;
}

// The directories found so far: the absolute path of a directory and the
// name looked up in it, joined by a NUL, to the entry's name as found
// (exactly or ignoring case). Kept until resetDriveMap, or until a walk
// through them misses: a directory renamed or removed since is then looked
// up again. Never destroyed, like driveMap.
std::unordered_map<std::string, std::string>& directoryCache() {
  static auto* found = new std::unordered_map<std::string, std::string>;
  return *found;
}

std::string cacheKey(const std::string& directory, const std::string& name) {
  std::string key = directory;
  key += '\0';
  key += name;
  return key;
}

char asciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (asciiUpper(a[i]) != asciiUpper(b[i])) return false;
  }
  return true;
}

std::string join(const std::string& directory, const std::string& name) {
  if (directory.empty()) return name;
  if (directory.back() == '/') return directory + name;
  return directory + "/" + name;
}

std::vector<std::string> splitComponents(std::string_view path) {
  std::vector<std::string> components;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) components.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return components;
}

bool isDirectory(const std::string& path) {
  struct stat status;
  return systemCalls().stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

enum class Lookup { found, missing, ambiguous, unknown };

// The clash the last walk met (lastCaseClash).
thread_local CaseClash threadCaseClash;

// Set by resolveHostDirectories: the walk takes a path's last name as it is
// given, without looking it up.
thread_local bool threadLeaveLastName = false;

// Finds `name` in `directory` ("" = the current directory): the exact name
// when it is there (and is a directory, when one is wanted), else the one
// entry equal to it ignoring ASCII case. `unknown` means the directory could
// not be read for another reason than its absence: the name is then kept as
// given and the open reports the real error (access denied, not taken for
// "not found").
//
// A directory under an absolute path is taken from directoryCache when it
// is there (`cached` then says so) and put there when it is found.
Lookup lookupEntry(const std::string& directory, const std::string& name, bool wantDirectory,
                   std::string& actual, bool& cached) {
  actual = name;
  cached = false;
  if (name == "." || name == "..") return Lookup::found;
  const bool keep = wantDirectory && !directory.empty() && directory[0] == '/';
  if (keep) {
    const auto known = directoryCache().find(cacheKey(directory, name));
    if (known != directoryCache().end()) {
      actual = known->second;
      cached = true;
      return Lookup::found;
    }
  }
  const std::string exact = join(directory, name);
  struct stat status;
  if (wantDirectory) {
    if (systemCalls().stat(exact.c_str(), &status) == 0) {
      if (S_ISDIR(status.st_mode)) {
        if (keep) directoryCache().emplace(cacheKey(directory, name), name);
        return Lookup::found;
      }
    } else if (errno != ENOENT && errno != ENOTDIR) {
      // A directory on the way that may be listed but not searched
      // (EACCES), or another error: whether the name is there cannot be
      // told, and a look through the listing would take it for missing.
      return Lookup::unknown;
    }
  } else {
    if (systemCalls().lstat(exact.c_str(), &status) == 0) return Lookup::found;
    if (errno != ENOENT) return Lookup::unknown;
  }
  const char* listed = directory.empty() ? "." : directory.c_str();
  const int dir = detail::retryInterrupted(
      [&] { return systemCalls().open(listed, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0); });
  if (dir < 0) return errno == ENOENT || errno == ENOTDIR ? Lookup::missing : Lookup::unknown;
  std::vector<std::string> matching;
  // A directory that fails to be read to its end is taken as far as it was.
  static_cast<void>(detail::forEachDirectoryEntry(dir, [&](const char* entry, unsigned char) {
    const std::string_view candidate(entry);
    if (equalIgnoringCase(candidate, name) &&
        (!wantDirectory || isDirectory(join(directory, std::string(candidate))))) {
      matching.emplace_back(candidate);
    }
    return true;
  }));
  systemCalls().close(dir);
  if (matching.size() == 1) {
    actual = matching.front();
    if (keep) directoryCache().emplace(cacheKey(directory, name), actual);
    return Lookup::found;
  }
  actual = name;
  if (matching.empty()) return Lookup::missing;
  std::sort(matching.begin(), matching.end());
  threadCaseClash = CaseClash{directory.empty() ? "." : directory, name, std::move(matching)};
  return Lookup::ambiguous;
}

// Walks `components` from `base`. Every component but the last must be an
// existing directory; the last may be missing (a file about to be created)
// and then keeps its name as given. With `allDirectories` the last must be a
// directory too. Ambiguity anywhere fails.
//
// With `withinBase` the walk follows DOS rules inside a drive: "." is the
// directory itself and ".." the one above, taken by name, and ".." at the
// drive's root (base) stays at the root, so the result never leaves base.
// Without it (host paths) both are passed on to the kernel as they stand.
//
// A walk that took a directory from directoryCache and then missed a name
// (the directory may be gone or renamed since) is walked again with the
// cache emptied.
bool walkOnce(const std::string& base, const std::vector<std::string>& components,
              bool allDirectories, std::string& result, bool withinBase, bool& missedAfterCache) {
  missedAfterCache = false;
  bool usedCache = false;
  std::string current = base;
  // The length of `current` before each component walked so far.
  std::vector<std::size_t> above;
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (withinBase && (components[i] == "." || components[i] == "..")) {
      if (components[i] == ".." && !above.empty()) {
        current.resize(above.back());
        above.pop_back();
      }
      continue;
    }
    const bool last = i + 1 == components.size();
    const bool wantDirectory = !last || allDirectories;
    if (!wantDirectory && threadLeaveLastName) {
      above.push_back(current.size());
      current = join(current, components[i]);
      continue;
    }
    std::string actual;
    bool cached = false;
    Lookup found = lookupEntry(current, components[i], wantDirectory, actual, cached);
    usedCache = usedCache || cached;
    if (found == Lookup::missing || found == Lookup::unknown) missedAfterCache = usedCache;
    if (found == Lookup::ambiguous) return false;
    if (found == Lookup::missing && wantDirectory) return false;
    // A path of directories only (a drive's inference, a directory asked
    // for) is found only where every one of them was seen.
    if (found == Lookup::unknown && allDirectories) return false;
    above.push_back(current.size());
    current = join(current, actual);
  }
  result = current;
  return true;
}

bool walk(const std::string& base, const std::vector<std::string>& components, bool allDirectories,
          std::string& result, bool withinBase = false) {
  bool missedAfterCache = false;
  const bool ok = walkOnce(base, components, allDirectories, result, withinBase, missedAfterCache);
  if (!missedAfterCache) return ok;
  directoryCache().clear();
  return walkOnce(base, components, allDirectories, result, withinBase, missedAfterCache);
}

// The nearest ancestor of the current directory, itself included, under
// which `directories` all exist.
bool inferRoot(const std::vector<std::string>& directories, std::string& root) {
  // "." and ".." name no directory to look for.
  if (std::all_of(directories.begin(), directories.end(),
                  [](const std::string& name) { return name == "." || name == ".."; })) {
    return false;
  }
  std::string candidate = detail::currentDirectory();
  if (candidate.empty()) return false;
  for (;;) {
    std::string ignored;
    if (walk(candidate, directories, true, ignored, true)) {
      root = candidate;
      return true;
    }
    if (candidate == "/") return false;
    std::size_t slash = candidate.find_last_of('/');
    candidate = slash == 0 ? "/" : candidate.substr(0, slash);
  }
}

const char* driveVariable(char drive) {
  std::string name = "ZARN_DRIVE_";
  name += drive;
  const char* value = std::getenv(name.c_str());
  return value && *value ? value : nullptr;
}

// The directories a path names before its last component (all of them when
// the path ends with a separator): what inference looks for.
std::vector<std::string> leadingDirectories(const std::vector<std::string>& components,
                                            bool trailingSeparator) {
  if (trailingSeparator || components.empty()) return components;
  return std::vector<std::string>(components.begin(), components.end() - 1);
}

bool driveDirectory(char drive, const std::vector<std::string>& directories, std::string& root) {
  if (const char* value = driveVariable(drive)) {
    root = value;
    return true;
  }
  auto& drives = driveMap();
  auto kept = drives.find(drive);
  if (kept != drives.end()) {
    root = kept->second;
    return true;
  }
  if (!inferRoot(directories, root)) return false;
  drives[drive] = root;
  return true;
}

bool contains(const std::string& directory, const std::string& path) {
  if (directory == "/") return true;
  return path == directory ||
         (path.size() > directory.size() && path.compare(0, directory.size(), directory) == 0 &&
          path[directory.size()] == '/');
}

// The drive directory (set or kept) that contains the current directory,
// the nearest one if several do, and the current directory's components
// below it.
bool containingDrive(std::string& root, std::vector<std::string>& below) {
  const std::string cwd = detail::currentDirectory();
  if (cwd.empty()) return false;
  std::vector<std::string> candidates;
  for (char drive = 'A'; drive <= 'Z'; ++drive) {
    if (const char* value = driveVariable(drive)) candidates.emplace_back(value);
  }
  for (const auto& [drive, directory] : driveMap()) candidates.push_back(directory);
  std::size_t best = 0;
  bool found = false;
  for (const std::string& candidate : candidates) {
    char* real = systemCalls().realpath(candidate.c_str(), nullptr);
    if (!real) continue;
    std::string canonical(real);
    std::free(real);
    if (contains(canonical, cwd) && (!found || canonical.size() > best)) {
      best = canonical.size();
      root = candidate;
      found = true;
    }
  }
  if (found) below = splitComponents(std::string_view(cwd).substr(best == 1 ? 0 : best));
  return found;
}

// The root of the current drive: the drive directory that contains the
// current directory; else found by inference and kept.
bool currentDriveRoot(const std::vector<std::string>& directories, std::string& root) {
  std::vector<std::string> below;
  if (containingDrive(root, below)) return true;
  if (!inferRoot(directories, root)) return false;
  driveMap()['\\'] = root;
  return true;
}

bool resolveHostPathOnce(const char* boardPath, std::string& hostPath);

}  // namespace

bool resolveHostPath(const char* boardPath, std::string& hostPath) {
  threadCaseClash = CaseClash{};
  const bool resolved = resolveHostPathOnce(boardPath, hostPath);
  if (resolved) {
    threadCaseClash = CaseClash{};
  } else {
    errno = ENOENT;
  }
  return resolved;
}

const CaseClash& lastCaseClash() { return threadCaseClash; }

bool detail::resolveHostDirectories(const char* boardPath, std::string& hostPath) {
  threadLeaveLastName = true;
  const bool resolved = resolveHostPath(boardPath, hostPath);
  threadLeaveLastName = false;
  return resolved;
}

namespace {

// A host path: used as given, only the case of its names may differ. Names
// the board joins on with "\" (a host home path from SYSDAT2.DAT and
// "\MWORK\USERS.DAT") are separated as with "/".
bool resolveGivenHostPath(std::string_view path, std::string& hostPath) {
  std::string separated(path);
  for (char& c : separated) {
    if (c == '\\') c = '/';
  }
  std::vector<std::string> components = splitComponents(separated);
  const bool directoryOnly = separated.back() == '/';
  if (!walk(path[0] == '/' ? "/" : "", components, directoryOnly, hostPath)) {
    errno = ENOENT;
    return false;
  }
  if (components.empty()) hostPath = path[0] == '/' ? "/" : std::string(path);
  return true;
}

bool resolveHostPathOnce(const char* boardPath, std::string& hostPath) {
  if (!boardPath || !*boardPath) {
    errno = ENOENT;
    return false;
  }
  std::string_view path(boardPath);
  const bool hasDrive = path.size() >= 2 && isAsciiLetter(path[0]) && path[1] == ':';
  const bool boardStyle = hasDrive || path.find('\\') != std::string_view::npos;
  if (!boardStyle || path[0] == '/') return resolveGivenHostPath(path, hostPath);

  std::string converted(hasDrive ? path.substr(2) : path);
  for (char& c : converted) {
    if (c == '\\') c = '/';
  }
  const std::vector<std::string> components = splitComponents(converted);
  const bool trailingSeparator = !converted.empty() && converted.back() == '/';
  const std::vector<std::string> directories = leadingDirectories(components, trailingSeparator);

  std::string base;
  if (hasDrive) {
    // "C:\X" and the drive-relative "C:X" both start at the drive's directory:
    // there is no current directory per drive here.
    if (!driveDirectory(asciiUpper(path[0]), directories, base)) {
      errno = ENOENT;
      return false;
    }
  } else if (converted[0] == '/') {
    if (!currentDriveRoot(directories, base)) {
      errno = ENOENT;
      return false;
    }
  }
  // Otherwise relative to the current directory: base stays "". A ".."
  // there may climb above it, but not above the root of the drive the
  // current directory lies on, so such a path is walked from that root.
  // (On no known drive, the host's own rules apply.)
  std::vector<std::string> walked = components;
  if (base.empty() && std::find(components.begin(), components.end(), "..") != components.end()) {
    std::vector<std::string> below;
    if (containingDrive(base, below)) walked.insert(walked.begin(), below.begin(), below.end());
  }
  if (!walk(base, walked, trailingSeparator, hostPath, !base.empty())) {
    errno = ENOENT;
    return false;
  }
  if (hostPath.empty()) hostPath = base.empty() ? "." : base;
  return true;
}

}  // namespace

DriveMapping driveMapping(char drive) {
  DriveMapping mapping;
  drive = asciiUpper(drive);
  if (const char* value = driveVariable(drive)) {
    mapping.source = DriveMapping::Source::variable;
    mapping.directory = value;
    return mapping;
  }
  auto kept = driveMap().find(drive);
  if (kept != driveMap().end()) {
    mapping.source = DriveMapping::Source::inferred;
    mapping.directory = kept->second;
  }
  return mapping;
}

namespace detail {

std::string currentDirectory() {
  std::vector<char> buffer(PATH_MAX);
  while (!systemCalls().getcwd(buffer.data(), buffer.size())) {
    if (errno != ERANGE) return std::string();
    buffer.resize(buffer.size() * 2);
  }
  return std::string(buffer.data());
}

PathParts splitPath(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace detail

void resetDriveMap() {
  driveMap().clear();
  directoryCache().clear();
}

}  // namespace zarn

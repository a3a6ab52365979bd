// Explanations of failures, for standard error.
#include "explain.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "accounts.h"
#include "paths_internal.h"
#include "printable.h"
#include "recordscan_internal.h"
#include "syscalls_internal.h"
#include "zarn/bbsdata.h"
#include "zarn/recordscan.h"
#include "zarn/shareio.h"

namespace zarn {
namespace {

// The current directory as the explanations name it: "." when it cannot
// be had.
std::string currentDirectory() {
  std::string here = detail::currentDirectory();
  return here.empty() ? "." : here;
}

bool hasDrive(const std::string& path) {
  return path.size() >= 2 && path[1] == ':' &&
         ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

// How the drive of a board path maps to the host, and how to change it.
std::string driveOf(const std::string& boardPath) {
  const char drive =
      static_cast<char>(boardPath[0] >= 'a' ? boardPath[0] - 'a' + 'A' : boardPath[0]);
  const std::string variable = std::string("ZARN_DRIVE_") + drive;
  const DriveMapping mapping = driveMapping(drive);
  const std::string name = std::string("drive ") + drive + ":";
  switch (mapping.source) {
    case DriveMapping::Source::variable:
      return name + " is " + mapping.directory + ", from " + variable;
    case DriveMapping::Source::inferred:
      return name + " is " + mapping.directory + ", inferred as the nearest directory above " +
             currentDirectory() + " that holds the path; " + variable + " sets it";
    case DriveMapping::Source::none:
      break;
  }
  return name + " maps to no directory: none above " + currentDirectory() + " holds the path; " +
         variable + " sets it";
}

std::string absolute(std::string path);

// Names that differ only in case, for a path that named neither exactly:
// "DIR holds A and B, which differ only in case from NAME; rename or
// remove all but one".
std::string caseClashText(const CaseClash& clash) {
  std::string entries;
  for (std::size_t k = 0; k < clash.entries.size(); ++k) {
    if (k > 0) entries += k + 1 == clash.entries.size() ? " and " : ", ";
    entries += clash.entries[k];
  }
  return absolute(clash.directory) + " holds " + entries + ", which differ from " + clash.name +
         " only in case, so it names none of them; rename or remove all but one";
}

// "cannot open HOST: reason" for an open that failed, or why it names no
// host file; the file as its message names it.
std::string openFailure(const Failure& failure) {
  const std::string& name = failure.name;
  const std::string reason = std::strerror(failure.error != 0 ? failure.error : ENOENT);
  if (failure.error == kSharingViolation) {
    return (failure.hostPath.empty() ? failure.boardPath : failure.hostPath) +
           " stayed held open by another process in a conflicting sharing mode (" +
           std::to_string(kRetryAttempts) + " tries a second apart)";
  }
  if (failure.hostPath.empty() && !failure.clash.entries.empty()) {
    return "cannot open " + name + " at " + failure.boardPath + ": " + caseClashText(failure.clash);
  }
  if (failure.hostPath.empty()) {
    return "cannot open " + name + " at " + failure.boardPath +
           ": a directory of that path does not exist (" + reason + ")";
  }
  return "cannot open " + failure.hostPath + ": " + reason;
}

std::string explainHomeFile(const Failure& failure) {
  const std::string home = dataSet.homePath;
  std::string text;
  if (failure.error == ENOENT && !failure.hostPath.empty()) {
    text = "no " + failure.name + " at " + failure.hostPath;
  } else {
    text = openFailure(failure);
  }
  text += " (the home path " + home + " from SYSDAT2.DAT)";
  if (hasDrive(home)) text += "; " + driveOf(home);
  return text;
}

// An index that gave fewer entries than USERS.DAT has users: missing, or
// shorter than that.
std::string explainShortIndex(const Failure& failure) {
  const std::string& host = failure.hostPath;
  if (host.empty()) return "";
  struct stat status {};
  if (systemCalls().stat(host.c_str(), &status) != 0) {
    if (errno != ENOENT) return "";
    return "no " + failure.fileName + " at " + host + ", the index of the " +
           std::to_string(dataSet.userCount) + " users of USERS.DAT";
  }
  return host + " holds " + std::to_string(status.st_size / UserIndexEntry::kSize) +
         " entries, fewer than the " + std::to_string(dataSet.userCount) + " users of USERS.DAT";
}

}  // namespace

std::string explainFatal(const Failure& failure, const std::string& waited) {
  // What the data layer knows of a file that can never be used (not a
  // regular file, a dangling link, a file system without locks, a data set
  // loaded for reading only).
  if (failure.cause != FailureCause::none) return printable(failure.reason);

  // A wait that ran out of its bound says what stayed locked, and for how
  // long.
  if (!waited.empty()) return printable(waited);

  switch (failure.kind) {
    case FailureKind::open:
      if (failure.file == DataFile::sysDat2) {
        const std::string here = currentDirectory();
        if (failure.error == ENOENT) {
          return printable("no SYSDAT2.DAT in " + here +
                           ": run zarn in the board's node directory");
        }
        return printable("cannot open SYSDAT2.DAT in " + here + ": " +
                         std::strerror(failure.error));
      }
      if (failure.file == DataFile::sysDat1) return printable(explainHomeFile(failure));
      if (failure.error == ENOENT && !failure.hostPath.empty()) {
        // The files every user's records come from, missing while USERS.DAT
        // holds users: the load creates nothing, so it ends there.
        const std::string users =
            " of the " + std::to_string(dataSet.userCount) + " users of USERS.DAT";
        if (failure.file == DataFile::userIndex || failure.file == DataFile::aliasIndex) {
          return printable("no " + failure.fileName + " at " + failure.hostPath + ", the index" +
                           users);
        }
        if (failure.file == DataFile::userSup) {
          return printable("no USERS.SUP at " + failure.hostPath + ", the conference records" +
                           users);
        }
      }
      return printable(openFailure(failure));
    case FailureKind::read:
      if (failure.file == DataFile::userIndex || failure.file == DataFile::aliasIndex) {
        return printable(explainShortIndex(failure));
      }
      return "";
    case FailureKind::tooManyRecords:
      return failure.fileName + " holds more than " + std::to_string(kMaxRecords) +
             " records, more than the board's counts can hold";
    case FailureKind::accessConflict:
      return printable(failure.reason);
    case FailureKind::write:
    case FailureKind::noMemory:
    case FailureKind::none:
      break;
  }
  return "";
}

namespace {

// A host path as the messages name it: absolute (defined below).
std::string absolute(std::string path);

}  // namespace

std::string explainMissingConfig(const SettingsRead& read, const char* outputName) {
  std::string report;
  if (!resolveHostPath(outputName, report)) report = outputName;
  const std::string why = read.clash.entries.empty()
                              ? std::string(std::strerror(read.error != 0 ? read.error : ENOENT))
                              : caseClashText(read.clash);
  return printable("no configuration file " + absolute(read.hostPath) + " (" + why +
                   "), so the defaults hold and the report goes to " + absolute(report));
}

std::string explainUnreadableConfig(const SettingsRead& read) {
  const std::string reason =
      read.kind != nullptr ? std::string(read.kind) + ", not a file" : std::strerror(read.error);
  return printable("cannot read the configuration file " + absolute(read.hostPath) + ": " + reason +
                   "; no report was written");
}

std::string scanThreadsWarning(const char* value) {
  const ScanThreadsSetting setting = scanThreadsSetting(value);
  const std::string most = std::to_string(kMaxScanThreads);
  switch (setting.kind) {
    case ScanThreadsSetting::Kind::unset:
    case ScanThreadsSetting::Kind::taken:
      break;
    case ScanThreadsSetting::Kind::capped:
      return "ZARN_SCAN_THREADS=" + printable(value) + " is more than " + most + "; " + most +
             " threads read USERS.SUP";
    case ScanThreadsSetting::Kind::rejected:
      return "ZARN_SCAN_THREADS=" + printable(value) + " is not a number from 1 to " + most +
             "; the board's size sets the threads that read USERS.SUP";
  }
  return "";
}

std::string windowLocksWarning(const char* value) {
  if (value == nullptr || *value == '\0') return "";
  const std::string_view text(value);
  if (text == "record" || text == "window") return "";
  return "ZARN_LOCKS=" + printable(text) +
         " is neither record nor window; the scans lock one record at a time only where "
         "dosemu2 nodes have the files open";
}

std::string wrapAtWords(std::string_view text, std::size_t width) {
  if (width == 0) return std::string(text);
  auto characters = [](std::string_view part) {
    std::size_t count = 0;
    for (char c : part) count += (static_cast<unsigned char>(c) & 0xc0) != 0x80 ? 1 : 0;
    return count;
  };
  std::string wrapped;
  wrapped.reserve(text.size() + text.size() / width + 1);
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    while (characters(line) > width) {
      // The last space within the width; else the first after it, so that
      // a long word (a path) stands whole on its own line.
      std::size_t cut = std::string_view::npos;
      std::size_t shown = 0;
      for (std::size_t i = 0; i < line.size() && shown <= width; ++i) {
        if ((static_cast<unsigned char>(line[i]) & 0xc0) != 0x80) ++shown;
        if (line[i] == ' ' && shown <= width + 1) cut = i;
      }
      if (cut == std::string_view::npos || cut == 0) cut = line.find(' ', 1);
      if (cut == std::string_view::npos) break;
      std::size_t rest = cut;
      while (cut > 0 && line[cut - 1] == ' ') --cut;
      while (rest < line.size() && line[rest] == ' ') ++rest;
      wrapped.append(line.substr(0, cut));
      wrapped.push_back('\n');
      line = line.substr(rest);
    }
    wrapped.append(line);
    if (end != std::string_view::npos) wrapped.push_back('\n');
  }
  return wrapped;
}

std::string explainReportOpen(const char* outputName, const char* configName, int error) {
  if (!outputName || !*outputName) {
    return printable(std::string("line 2 of ") + (configName ? configName : "the configuration") +
                     " is empty, so the report has no name");
  }
  std::string host;
  if (!resolveHostPath(outputName, host)) {
    if (!lastCaseClash().entries.empty()) {
      return printable(std::string("cannot create the report ") + outputName + ": " +
                       caseClashText(lastCaseClash()));
    }
    return printable(std::string("cannot create the report ") + outputName +
                     ": a directory of its path does not exist");
  }
  if (!host.empty() && host[0] != '/') host = currentDirectory() + "/" + host;
  return printable("cannot create the report " + host + ": " + std::strerror(error));
}

namespace {

std::string absolute(std::string path) {
  while (path.rfind("./", 0) == 0) path.erase(0, 2);
  if (path.empty() || path == ".") return currentDirectory();
  if (path[0] == '/') return path;
  return currentDirectory() + "/" + path;
}

// The directory part of a name with either separator, and the last part.
void splitName(const std::string& name, std::string& directory, std::string& base) {
  const std::size_t at = name.find_last_of("/\\");
  if (at == std::string::npos) {
    const bool drive = hasDrive(name);
    directory = drive ? name.substr(0, 2) : "";
    base = drive ? name.substr(2) : name;
    return;
  }
  directory = name.substr(0, at + 1);
  base = name.substr(at + 1);
}

bool isDirectory(const std::string& path) {
  struct stat status {};
  return systemCalls().stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// The host path of the directory `directory` (a board path ending in its
// separator, or a host path), when it exists; else that of its deepest
// existing ancestor with the missing names after it, and `missing` set.
// Empty when not even the first step resolves.
std::string hostDirectory(const std::string& directory, bool boardPath, bool& missing) {
  missing = false;
  std::string path = directory.empty() ? std::string(".") : directory;
  std::string rest;
  for (int depth = 0; depth < 256; ++depth) {
    std::string host;
    const bool found =
        boardPath ? resolveHostPath(path.c_str(), host) && isDirectory(host) : isDirectory(path);
    if (found) {
      if (!boardPath) host = path;
      while (host.size() > 1 && host.back() == '/') host.pop_back();
      return absolute(host) + rest;
    }
    missing = true;
    // One name up: the last name of `path` goes to the front of `rest`.
    while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.pop_back();
    const std::size_t at = path.find_last_of("/\\");
    const std::string last = at == std::string::npos ? path : path.substr(at + 1);
    if (last.empty() || (hasDrive(path) && path.size() <= 2)) return "";
    rest = "/" + last + rest;
    path = at == std::string::npos ? std::string(".") : path.substr(0, at + 1);
  }
  return "";
}

// Whether this run's user is of the group `gid`.
bool inGroup(gid_t gid) {
  if (systemCalls().getegid() == gid) return true;
  std::vector<gid_t> groups(static_cast<std::size_t>(NGROUPS_MAX) + 1);
  const int count = systemCalls().getgroups(static_cast<int>(groups.size()), groups.data());
  for (int k = 0; k < count; ++k) {
    if (groups[static_cast<std::size_t>(k)] == gid) return true;
  }
  return false;
}

// Why the directory `directory` takes no new file from this run, after the
// system's reason (`error`, EACCES, EPERM or EROFS): which user the run is,
// how it stands to the directory, and the directory's owner, group and
// mode; for a read-only file system where that may come from.
std::string refusalOf(const std::string& directory, int error) {
  if (error == EROFS) {
    return ": the directory is on a file system mounted read-only, or read-only to this run (in "
           "a service's sandbox a ReadWritePaths= of the directory, in the service's drop-in, "
           "lets the run write there)";
  }
  struct stat status {};
  if (systemCalls().stat(directory.c_str(), &status) != 0) return "";
  const uid_t user = systemCalls().geteuid();
  const std::string name = userName(user), uid = std::to_string(user);
  const std::string who =
      " for the run's user " + (name == uid ? "uid " + uid : name + " (uid " + uid + ")");
  const std::string owned = "the directory belongs to " +
                            ownerAndGroup(status.st_uid, status.st_gid) + " with mode " +
                            modeText(status.st_mode);
  // The class of the mode that applies, and whether it grants writing and
  // entering.
  std::string relation;
  mode_t needed = 0;
  if (user == 0) {
    return who + ": " + owned + " (a network file system may map root to another user)";
  }
  if (user == status.st_uid) {
    relation = ", its owner";
    needed = S_IWUSR | S_IXUSR;
  } else if (inGroup(status.st_gid)) {
    relation = ", a member of its group " + groupName(status.st_gid);
    needed = S_IWGRP | S_IXGRP;
  } else {
    relation = ", neither its owner nor a member of its group";
    needed = S_IWOTH | S_IXOTH;
  }
  if ((status.st_mode & needed) == needed) {
    return who + relation + ", though " + owned +
           " would let it write there: an access control list or a security module refuses";
  }
  return who + relation + ": " + owned;
}

bool permissionRefusal(int error) { return error == EACCES || error == EPERM || error == EROFS; }

}  // namespace

std::string explainOutputDirectory(const std::string& what, const std::string& name, bool boardPath,
                                   int error) {
  if (name.empty()) return "";
  std::string host;
  if (boardPath ? resolveHostPath(name.c_str(), host) : (host = name, true)) {
    struct stat status {};
    if (systemCalls().lstat(host.c_str(), &status) == 0) {
      // A file (or a link) at the name: the new report goes beside the file
      // it ends at, in a directory that may take no new file, which the
      // file itself cannot mend; otherwise the failure is the file's own.
      char* resolved = systemCalls().realpath(host.c_str(), nullptr);
      if (resolved == nullptr) return "";
      const std::string target = resolved;
      std::free(resolved);
      const std::size_t slash = target.rfind('/');
      const std::string directory = slash == 0 ? "/" : target.substr(0, slash);
      if (systemCalls().faccessat(AT_FDCWD, directory.c_str(), W_OK | X_OK, AT_EACCESS) == 0)
        return "";
      const int refused = errno;
      if (!permissionRefusal(refused)) return "";
      const std::string drive =
          boardPath && hasDrive(name) ? " (" + driveOf(name) + ")" : std::string();
      return printable("cannot create " + what + " " + target.substr(slash + 1) +
                       " in the directory " + directory + drive + ": " + std::strerror(refused) +
                       refusalOf(directory, refused));
    }
    // Something else at the name itself: its own failure.
    if (errno != ENOENT) return "";
  } else if (!lastCaseClash().entries.empty()) {
    return printable("cannot create " + what + " " + name + ": " + caseClashText(lastCaseClash()));
  }
  std::string directory, base;
  splitName(name, directory, base);
  bool missing = false;
  const std::string hostDir = hostDirectory(directory, boardPath, missing);
  if (hostDir.empty()) return "";
  const std::string drive =
      boardPath && hasDrive(name) ? " (" + driveOf(name) + ")" : std::string();
  if (missing) {
    return printable("cannot create " + what + " " + name + ": the directory " + hostDir +
                     " does not exist" + drive);
  }
  return printable("cannot create " + what + " " + base + " in the directory " + hostDir + drive +
                   ": " + std::strerror(error) +
                   (permissionRefusal(error) ? refusalOf(hostDir, error) : std::string()));
}

}  // namespace zarn

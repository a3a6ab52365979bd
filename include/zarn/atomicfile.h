// Replacing a file as a whole, for board tools that write a file which
// others read meanwhile (a list, a bulletin, counts).
//
// The new contents go to a temporary file beside the target,
// ".NAME.PID-N.new" in the target's directory (a NAME too long for that to
// fit in a file name is cut and given a hash of the whole name, so the
// temporary name stays within NAME_MAX); only when the caller has
// written all of it does commitAtomicFile give it the old file's owner,
// group and permissions, sync it, rename it over the target and sync the
// directory. A reader meanwhile sees the previous file whole, and a writer
// that fails or is stopped leaves the previous file as it was. The replace
// is a rename: it needs write access to the target's directory, never to
// the old file itself. While it is written the temporary file carries a
// mark (a write lock on its first byte, held by its own open file
// description) and no wider permissions than the file it replaces; the
// next openAtomicFile of any target in the same directory removes the
// temporary files of processes that no longer exist and that no one holds
// marked, so a file left by a run killed outright (SIGKILL, a crash) goes,
// and one of a run in another PID namespace or on another host stays while
// it is written.
//
// Its calls go through the library's system-call seam, so its tests can
// make any of them fail. Not for use by several threads at once.
#pragma once

#include <sys/types.h>

#include <string>

namespace zarn {

// The step of commitAtomicFile that failed, for the caller's message.
enum class AtomicStep {
  none,
  // The old file's owner, group and permissions could not be read (stat
  // failed for another reason than its absence): the new file is not put in
  // its place, since its permissions could not be kept.
  readOld,
  // The old file's owner or group could not be kept (see commitAtomicFile).
  keepOwner,
  // Its permissions could not be given to the new file (fchmod).
  keepMode,
  // The new file could not be synced or closed.
  write,
  // The rename over the target failed.
  rename,
};

// The old and the new file's owners, group and permissions, as the commit
// found and left them (valid when `known`).
struct AtomicOwnership {
  bool known = false;  // a file was replaced, and these are filled in
  uid_t oldOwner = 0, newOwner = 0;
  gid_t oldGroup = 0, newGroup = 0;
  mode_t mode = 0;     // the old file's permissions, which the new one has
  int ownerError = 0;  // the errno of an fchown that failed, or 0
  // The owner or group differs from the old file's.
  bool changed() const { return oldOwner != newOwner || oldGroup != newGroup; }
};

struct AtomicFile {
  int fd = -1;             // the temporary file, open for writing
  std::string targetPath;  // the file that is replaced (symbolic links followed)
  std::string tempPath;    // the temporary file while it is written
  // Known once openAtomicFile has resolved the name, also when it then
  // fails: the target as an absolute path, for messages, and whether a
  // regular file stands there already.
  std::string shownPath;
  bool replacesExisting = false;
  // Set by commitAtomicFile: the step that failed (none after a commit),
  // and the owners it found and left.
  AtomicStep failedStep = AtomicStep::none;
  AtomicOwnership ownership;
  // The permissions the temporary file is created with: those of the file
  // it replaces, at most 0666 (the umask may narrow them further), so that
  // it is never readable by more users than the old file while it is
  // written; 0666 for a first file, which then keeps what the umask gives.
  mode_t createMode = 0666;
};

// Creates the temporary file for the host path `hostPath`: prepareAtomicFile
// and createAtomicFile in one. Write to `file.fd`. False (errno set) when
// either fails; `file` is discarded first if it was open.
bool openAtomicFile(const std::string& hostPath, AtomicFile& file);

// The first half of openAtomicFile, which creates nothing: follows symbolic
// links from `hostPath` to the file they end at (which need not exist),
// fills in targetPath, shownPath and replacesExisting, and checks that a
// file may be put there. False (errno set) for an empty name (ENOENT), a
// loop of links (ELOOP), a target that is a directory (EISDIR) or a device,
// FIFO or socket (EINVAL), and a directory that does not exist or takes no
// new file from this user (ENOENT, ENOTDIR, EACCES, EROFS, as access(2) says
// for write and search). An existing target that this user may not write
// is no hindrance: it is replaced, not written. A caller that must look at
// the target before anything is created in its directory (zarn refuses a
// report that names one of the board's files) does so between the halves.
bool prepareAtomicFile(const std::string& hostPath, AtomicFile& file);

// The second half: removes the stale temporary files in the target's
// directory (those of any target, named as this file's are, whose process
// is gone and that no one holds marked), then creates the temporary file
// and marks it. SIGINT, SIGTERM, SIGHUP and SIGPIPE are held back from the
// create until the file is registered for discardAtomicFilesFromSignal.
// False (errno set) when it cannot be created.
bool createAtomicFile(AtomicFile& file);

// Gives the temporary file the owner, group and permissions of the file it
// replaces, syncs it, closes it, renames it over the target and syncs the
// directory. False (errno set, failedStep naming the step) when a step
// before the rename failed; the temporary file is then gone and the target
// untouched. The permissions are always kept, never widened: when the old
// file's cannot be read (stat fails but for ENOENT) or given (fchmod), the
// old file stays. As root the owner and the group are kept too, or the old
// file stays (an fchown refused in a user namespace that does not map the
// owner, say). Another user cannot give a file away: the new file is that
// user's, with the old file's group where the user is a member of it; the
// old file stays only when that would take read access from someone who had
// it (the old owner or the old group's members could read it and, by the
// permissions of the new owner and group, could not). `ownership` says what
// was kept; the caller tells its user when it changed.
bool commitAtomicFile(AtomicFile& file);

// Whether the two would replace one file (the same name, or names of one
// file).
bool sameAtomicTarget(const AtomicFile& a, const AtomicFile& b);

// Closes and removes the temporary file; the target is left as it was.
void discardAtomicFile(AtomicFile& file);

// Removes the temporary files being written, if any, with nothing but
// unlink(2): for signal handlers. At most four files are registered at once;
// a further one is not removed this way.
void discardAtomicFilesFromSignal();

}  // namespace zarn

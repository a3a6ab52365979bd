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
// that fails or is stopped leaves the previous file as it was. While it is
// written the temporary file carries a mark (a write lock on its first
// byte, held by its own open file description); the next openAtomicFile of
// the same target removes the temporary files of processes that no longer
// exist and that no one holds marked, so a file left by a run killed
// outright (SIGKILL, a crash) goes, and one of a run in another PID
// namespace or on another host stays while it is written.
//
// Its calls on the temporary file and the target (open, fstat, fchmod,
// fchown, fsync, close, rename, unlink, stat, lstat, readlink, access) go
// through systemCalls() (zarn/syscalls.h), so tests can make any of them
// fail; the mark's lock and probe and the directory scan do not. Not for use
// by several threads at once.
#pragma once

#include <string>

namespace zarn {

struct AtomicFile {
  int fd = -1;             // the temporary file, open for writing
  std::string targetPath;  // the file that is replaced (symbolic links followed)
  std::string tempPath;    // the temporary file while it is written
  // Known once openAtomicFile has resolved the name, also when it then
  // fails: the target as an absolute path, for messages, and whether a
  // regular file stands there already.
  std::string shownPath;
  bool replacesExisting = false;
};

// Creates the temporary file for the host path `hostPath` (symbolic links
// followed to the file they end at, which need not exist), first removing
// the stale temporary files of the same target, and marks it. SIGINT,
// SIGTERM, SIGHUP and SIGPIPE are held back from the create until the file
// is registered for discardAtomicFilesFromSignal. Write to `file.fd`. False
// (errno set) when it cannot be created: an empty name (ENOENT), a target
// that is a directory (EISDIR), a device, FIFO or socket (EINVAL) or may not
// be written, a directory that does not exist or where no file may be
// created. `file` is discarded first if it was open.
bool openAtomicFile(const std::string& hostPath, AtomicFile& file);

// Gives the temporary file the owner (as root), group (where this user may)
// and permissions of the file it replaces, syncs it, closes it, renames it
// over the target and syncs the directory. False (errno set) when a step
// before the rename failed; the temporary file is then gone and the target
// untouched.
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

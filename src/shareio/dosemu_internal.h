// dosemu2's sharing directories: whether a dosemu2 node has a board file
// open, and how a reading open of ours takes part in its sharing modes.
// For the data layer above (which chooses its lock granularity by it) and
// the tests; not installed.
//
// dosemu2 keeps a file's DOS sharing modes off the file, in a lock
// directory of its own: /tmp/dosemu2_<uid> for the user it runs as (so
// only nodes of one user see each other's modes), or, installed setuid,
// /tmp/dosemu2_<uid>_<suid>, the uid the node's user's and the suid the
// setuid user's (dosemu2 unless built otherwise), who makes the states in
// it. Every sharing state of a
// file is a directory
//     <lock directory>/dosemu2_sh/<host path, every "/" as "\">.<state>
// (states compat, noncompat, denyR, denyW, R, W), held with a shared flock
// by every process in that state, each of which keeps a file
// LCK..<pid>_XXXXXX of its own in it under an exclusive flock. The
// directory without a state suffix is held by every process that has the
// file open. A node's open checks the states that would refuse it and
// claims its own under an exclusive flock of
//     <lock directory>/dosemu2_ex/<name>
// so that no two opens of one file check and claim at once. These layouts
// are those of dosemu2 since July 2024; older ones are noticed (one line,
// sharingNotices) but not spoken.
//
// ZARN_DOSEMU_LOCKS names the lock directory instead (set but empty: none
// is looked at). A missing lock directory means that no dosemu2 node runs.
// Unset, a board file's lock directories are those of /tmp for its owner
// that belong to the users dosemu2 would have made them as (see
// dosemuLockDirectories); a board beside installs of both kinds has both.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "zarn/stream.h"
#include "zarn/waits.h"

namespace zarn {

// What dosemu2's sharing directories say of a file.
enum class DosemuPresence : std::uint8_t {
  none,    // no dosemu2 process has it open, or no lock directory exists
  open,    // a dosemu2 process has it open
  unseen,  // a lock directory exists that this process may not look into
};

// Whether a dosemu2 process has the data file at `hostPath` open (a host
// path, as resolveHostPath gives it; symbolic links are resolved, as
// dosemu2 names a file by its drive's real directory). It only looks: it
// creates nothing, takes no lock longer than one non-waiting flock try on
// the file's directory (and, while a reading open of this process is in
// it too, on each other process's lock file there), and never waits. This
// process's own reading opens are no node's. A file that cannot be found
// is none. Where the file's directory in a lock directory exists but may
// not be looked into (a setuid install's, whose states are its user's), it
// is unseen, and one line for sharingNotices names the directory that
// refused this process and its permissions. Costs one failed stat when no
// lock directory exists, two on a host with the dosemu2 user (and, once,
// the reading of /etc/passwd).
DosemuPresence dosemuNodeHasOpen(const std::string& hostPath);
// The same for the file of an open stream, found from its descriptor.
DosemuPresence dosemuNodeHasOpen(const Stream* stream);

// The lock directories of the dosemu2 processes whose nodes run as `owner`
// (the owner of a board file) that exist: the one ZARN_DOSEMU_LOCKS names
// when it is set (empty: none), else those of /tmp, each only where it
// belongs to the users dosemu2 would have made it as, for anyone may make
// a name in /tmp: /tmp/dosemu2_<owner> to `owner`;
// /tmp/dosemu2_<owner>_<suid>, suid the uid of the user dosemu2 in
// /etc/passwd (the user dosemu2's install makes it setuid to), to `owner`
// as well (dosemu2 makes it as the node's user), with its dosemu2_sh and
// dosemu2_ex, where they exist, the suid's or the owner's. A directory
// refused so is named in sharingNotices.
std::vector<std::string> dosemuLockDirectories(uid_t owner);

// The name dosemu2 gives a file's sharing states: its canonical host path
// with every "/" as "\".
std::string dosemuLockName(const std::string& canonicalPath);

namespace detail {

// One lock of dosemu2's protocol that this process holds: the LCK.. file
// it keeps in the state's directory (held with an exclusive flock), and the
// state's directory, held with a flock of its own.
struct DosemuLock {
  std::string file;       // .../dosemu2_sh/<name>.<state>/LCK..<pid>_XXXXXX
  std::string directory;  // .../dosemu2_sh/<name>.<state>
  std::string parent;     // .../dosemu2_sh (or dosemu2_ex)
  int fileDescriptor = -1;
  int directoryDescriptor = -1;
};

// What one reading open holds in dosemu2's sharing directories.
struct DosemuShare {
  std::vector<DosemuLock> locks;
};

// The holder of what refused an open, for the wait observer.
struct SharingConflict {
  SharingHold hold = SharingHold::unknown;
  int pid = 0;       // 0: not seen
  bool ofd = false;  // the mark was an open-file-description lock
};

// Takes part in dosemu2's sharing modes for a reading open (read-only, in
// `sharing`) of the file open on `descriptor`, whose fstat is `status`:
// under the file's exclusion lock, refuses the open when a dosemu2
// process holds the file in a state that refuses a read-only open in that
// sharing mode (dosemu2's own rules, its exception for a read-only open
// beside compatibility-mode readers included), and otherwise enters the
// states a dosemu2 reader enters, in `share`, so that a node's deny-read
// or deny-all open is refused while the stream is open. Returns 0, or
// kSharingViolation with `conflict` filled. Where no lock directory
// exists it costs a failed stat (two beside a dosemu2 user) and does nothing. Where this process
// may not take part (it runs as another user than the lock directory's,
// or a step fails for a reason waiting cannot mend), it still refuses the
// open on a state it can see, enters nothing, and leaves one line for
// sharingNotices. Only the user who makes a lock directory's states takes
// part in them: its owner, or beside a setuid install the setuid user (the
// node's own user would make what the emulator could not enter). A state
// that cannot be looked into refuses nothing and is named in one line
// for sharingNotices, once per lock directory. Several lock directories
// (installs of both kinds) are each taken part in; one that refuses the
// open refuses it. The exclusion lock is tried without waiting, a few times
// a millisecond apart (through the pause seam); a node that holds it
// longer makes the open a sharing violation, which openShared tries again.
int dosemuAdmitReader(int descriptor, const struct stat& status, Sharing sharing,
                      DosemuShare& share, SharingConflict& conflict);

// Leaves every state of `share` as dosemu2 leaves one: the LCK.. file
// removed, the state's directory removed when no other holder's file is in
// it, its flock dropped, dosemu2_sh removed when empty. Async-signal-safe
// (no allocation).
void dosemuRelease(DosemuShare& share);

// For the tests: the file of users in which the setuid user dosemu2 is
// looked for, in place of /etc/passwd.
void setDosemuUserFile(const std::string& path);

// For the tests: forgets that older layouts were looked for, the setuid
// user found, and which lock directories were said to be unseen, so that
// the next reading open looks again.
void resetDosemuLayoutCheck();

}  // namespace detail
}  // namespace zarn

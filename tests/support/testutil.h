// Shared fixtures of the test suite: temporary directories, files, the
// pause seam counted instead of slept, and real second processes that hold
// locks or opens on a file while a test runs.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "syscalls_internal.h"
#include "tempdir.h"

namespace zarn::test {

// TempDir: a fresh directory under $TMPDIR (or /tmp), removed with its
// contents on destruction (tempdir.h, shared with the fuzz targets and the
// benchmarks).

void writeFile(const std::string& path, const std::string& bytes);
std::string readFile(const std::string& path);
bool fileExists(const std::string& path);

// Restores the whole system-call table on destruction, so a test may change
// any entry of systemCalls() freely.
class ScopedSystemCalls {
 public:
  ScopedSystemCalls();
  ~ScopedSystemCalls();
  ScopedSystemCalls(const ScopedSystemCalls&) = delete;
  ScopedSystemCalls& operator=(const ScopedSystemCalls&) = delete;

 private:
  SystemCalls saved_;
};

// Sets an environment variable (or unsets it, given null) for its lifetime,
// and puts back what was there before.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const char* value);
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::string name_;
  std::string saved_;
  bool wasSet_ = false;
};

// Replaces the pause with a counter for its lifetime. `onPause`, when set,
// runs at every pause with the pause's number (1, 2, ...): a test uses it to
// release a lock held by a child after k pauses.
class PauseCounter {
 public:
  explicit PauseCounter(std::function<void(int)> onPause = {});
  ~PauseCounter();
  PauseCounter(const PauseCounter&) = delete;
  PauseCounter& operator=(const PauseCounter&) = delete;
  int count() const;
  std::uint64_t totalMilliseconds() const;

 private:
  ScopedSystemCalls restore_;
};

// A child process that runs `body` and then waits for release() (or for
// the parent to go away) before it exits. The constructor returns once the
// child has run `body`, so whatever it locked or opened is held by then; it
// throws when the child ends before that.
class Holder {
 public:
  explicit Holder(const std::function<void()>& body);
  ~Holder();  // releases and reaps
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  // Ends the hold from the parent and reaps the child.
  void release();
  // Ends the hold from any process, a forked copy of this one too (a run
  // under test ends it from its pause seam), and returns once the child is
  // gone, so the next try finds what it held free: its main thread a
  // zombie and no other thread left. The main thread alone is not enough:
  // a lock goes when the last thread has dropped the process's files, and
  // a process under ThreadSanitizer has a thread of the runtime's own,
  // which may still be tearing down the address space when the main thread
  // is already a zombie.
  void end() const;
  // Whether the child holds what `body` took: it ran `body` and has not
  // been released.
  bool held() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
};

// How a child holds its lock: an open-file-description lock, or a classic
// process-owned one as a DOS emulator takes for its nodes.
enum class LockKind { ofd, classic };

inline const char* lockKindName(LockKind kind) { return kind == LockKind::ofd ? "ofd" : "classic"; }

// The one lock-holding child of the suite: a child process that holds a
// lock of `type` (F_WRLCK, or F_RDLCK on a read-only descriptor) on `length`
// bytes from `start` of `path` until released or ended (Holder). The child
// ends (and the Holder throws) when it cannot open the file or take the
// lock.
std::unique_ptr<Holder> holdRegion(const std::string& path, std::int64_t start, std::int64_t length,
                                   LockKind kind, short type = F_WRLCK);

// Runs `body` in a child process and returns its exit status as from
// waitpid (use WIFEXITED / WEXITSTATUS). The child ends with _exit(0) after
// body unless body exits itself.
int runInChild(const std::function<void()>& body);

// Whether a deny-write open of `path` from another process is refused as a
// sharing violation: it must be while any stream of ours with write access
// holds its "writer" mark.
bool denyWriteOpenRefusedFromChild(const std::string& path);

// Runs `body` in a child with standard output captured; returns the exit
// code (or 128 + signal) and fills *output.
int runInChildCapturingStdout(const std::function<void()>& body, std::string* output);

// Whether another process can take a write lock on the region (asked from
// a child with F_OFD_GETLK on its own descriptor of `path`). Returns the
// conflicting lock's type (F_RDLCK / F_WRLCK) or F_UNLCK.
int lockSeenFromChild(const std::string& path, std::int64_t offset, std::int64_t length);

// What a run of a program gave: the built programs (runProgram), zarn's
// run in a child or in this process (run_zarn.h).
struct RunResult {
  int exitCode = -1;  // its exit code, or 128 + the signal that ended it
  int signal = 0;     // the signal that ended it, or 0
  std::string out;
  std::string err;
  std::vector<unsigned> pauses;  // zarn's run: the milliseconds of every pause, in order
};

// The exit code of a wait status (from waitpid), or 128 + the signal that
// ended the process.
int exitCodeOf(int status);

// How a program is started (startProgram): standard input from /dev/null,
// standard output and error to the files named (created), or to the
// descriptors given, then some descriptors closed, one resource limited and
// the environment changed.
struct ProgramStart {
  std::string out = "/dev/null", err = "/dev/null";
  int outFd = -1, errFd = -1;  // in place of `out` and `err` when set
  std::set<int> closed;        // closed after the redirections, as ">&-" does
  int limited = -1;            // a resource for setrlimit, or -1
  rlim_t limit = 0;
  std::vector<std::string> environment;  // "NAME=value" settings added
  // Runs in the child after the redirections, before anything else (to
  // drop privileges, say); the child ends with 126 when it returns false.
  std::function<bool()> beforeExec;
};

// Starts `argv` (argv[0] a path) in `directory` (the test's own when
// empty) as `how` says; the child's pid. A child that cannot be set up ends
// with 127.
pid_t startProgram(const std::vector<std::string>& argv, const std::string& directory,
                   const ProgramStart& how = {});

// Waits for a child process (a program startProgram started, or any
// forked child): its exit code, or 128 + signal.
int waitForProgram(pid_t pid);

// Runs a program with arguments in `directory`, capturing standard output
// and standard error through pipes; `extraEnvironment` and `beforeExec` as
// in ProgramStart.
RunResult runProgram(const std::vector<std::string>& argv, const std::string& directory,
                     const std::vector<std::string>& extraEnvironment = {},
                     const std::function<bool()>& beforeExec = {});

// Applies "NAME=value" settings, and "NAME" alone to unset one (in a
// child, before it runs the program).
void applyEnvironment(const std::vector<std::string>& environment);

// Reads the master side of a pseudo-terminal into `output` until the child
// has closed the terminal (EIO) or, with a `timeoutMilliseconds` of 0 or
// more, nothing came for that long (a stuck child fails its test, not the
// suite); `afterRead` runs after each piece.
void readTerminal(int master, std::string& output, int timeoutMilliseconds = -1,
                  const std::function<void()>& afterRead = {});

// The names in a directory, without "." and ".." (empty when it cannot be
// read).
std::set<std::string> entriesOf(const std::string& directory);

// Every regular file and directory under `root`, by its path relative to
// `root` (directories end in "/"), with a file's bytes and permissions.
struct TreeEntry {
  std::string bytes;
  unsigned mode = 0;
  bool operator==(const TreeEntry&) const = default;
};
using Tree = std::map<std::string, TreeEntry>;
Tree treeOf(const std::string& root);

// The paths that differ between two snapshots of a tree: created, removed
// or changed in bytes or permissions, in order.
std::set<std::string> changedPaths(const Tree& before, const Tree& after);

// Every regular file under `root` (symbolic links not followed) with its
// bytes, permissions, owner, group and modification and change times to
// the nanosecond: what a run that must change nothing in the board leaves
// exactly as it was. (The access time is left out: reading sets it.)
struct FileState {
  std::string bytes;
  unsigned mode = 0;
  unsigned uid = 0, gid = 0;
  std::int64_t modified = 0, changed = 0;  // nanoseconds
  bool operator==(const FileState&) const = default;
};
std::map<std::string, FileState> fileStatesOf(const std::string& root);

// An id that no user and no group of the system has, `from` or the first
// above it: for a child that must run as a user who owns nothing.
unsigned unusedId(unsigned from = 47000);

// In a child running as root: becomes `uid` / `gid` with exactly `groups`
// as its supplementary groups (setgroups, setresgid, setresuid, in that
// order). False when a step failed.
bool dropPrivileges(unsigned uid, unsigned gid, const std::vector<unsigned>& groups = {});

// In a child: enters a new user namespace that maps this process's user
// and group, and no other, to root, as a container's root is mapped. Files
// of every other owner then show as the overflow user's and group's
// (65534), and no file can be given to them. False when no such namespace
// can be made here.
bool enterRootOnlyUserNamespace();

// A copy of the built program `program` in `directory`, mode 0755, for a
// child that runs as another user: the build directory may lie under one
// that only its owner may enter (a package build's mktemp directory).
// Returns the copy's path.
std::string reachableCopy(const std::string& program, const std::string& directory);

// The canonical absolute path (symbolic links resolved), as getcwd gives
// it; `path` itself when it cannot be resolved.
std::string realPath(const std::string& path);

// `text` with the seconds of the run's summary line ("zarn: queue list
// written to ...: 5 users, 3 conferences, 0.02 s") shown as "T s", so that
// a transcript compares whole.
std::string withoutSeconds(std::string text);

// Descriptors open in this process (entries of /proc/self/fd).
std::vector<int> openDescriptors();

}  // namespace zarn::test

/*
 * Forks real child processes around test code and carries their results back over pipes and wait
 * statuses, beside helpers that snapshot files, replace the pause call and restore changed state.
 * Children signal through descriptors: a holder writes one byte when its body has run, and
 * captured output is read to end of file before the child is reaped. Stdio is flushed before each
 * fork, since a child would otherwise inherit buffered text and could print it a second time. The
 * pause counters and hook are globals of the process, so one PauseCounter should live at a time.
 */
#include "testutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "zarn/shareio.h"

namespace zarn::test {
namespace {

std::atomic<int> pauseCount{0};
std::atomic<std::uint64_t> pauseMilliseconds{0};
// Called from countedPause with the running number; empty when no hook was given, and cleared when
// the PauseCounter goes.
std::function<void(int)> pauseHook;

// Stands in for the real pause and returns without sleeping. The count rises before the hook runs,
// so the first pause passes 1, and a hook that reads the counters sees the current pause included.
void countedPause(unsigned milliseconds) {
  int n = ++pauseCount;
  pauseMilliseconds += milliseconds;
  if (pauseHook) pauseHook(n);
}

// A pipe or socket may accept only part of the data, so this advances by what was taken and tries
// again. Any error but EINTR ends it silently; the reader notices the missing bytes instead.
void writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// Returns only at end of file or on an error, so the caller must first close its own copy of a
// pipe's write end, or the read would wait forever.
std::string readAll(int fd) {
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

// A child that called _exit(3) gives 3, and one killed by SIGKILL (9) gives 128 + 9 = 137. A
// status that is neither an exit nor a death by signal gives -1.
int exitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

// A file that cannot be opened reads as an empty string, not an error. Holder::end relies on this
// to notice that a process's /proc entry has gone.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

bool fileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

ScopedSystemCalls::ScopedSystemCalls() : saved_(systemCalls()) {}
ScopedSystemCalls::~ScopedSystemCalls() { systemCalls() = saved_; }

// The member restore_ is built before this body runs, so it has saved the table with the earlier
// pause still in it. Counters start again from zero for each instance.
PauseCounter::PauseCounter(std::function<void(int)> onPause) {
  pauseCount = 0;
  pauseMilliseconds = 0;
  pauseHook = std::move(onPause);
  systemCalls().pause = countedPause;
}

// The hook goes first, as it may refer to the test's locals; restore_ is destroyed after this body
// and puts the earlier pause back.
PauseCounter::~PauseCounter() { pauseHook = nullptr; }

int PauseCounter::count() const { return pauseCount; }
std::uint64_t PauseCounter::totalMilliseconds() const { return pauseMilliseconds; }

Holder::Holder(const std::function<void()>& body) {
  // The release goes down a socket, sent without SIGPIPE: a child that a
  // forked copy ended (end) has no reader left for it.
  int down[2], up[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, down) != 0 || ::pipe(up) != 0) {
    throw std::runtime_error("socketpair or pipe failed");
  }
  std::fflush(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::close(down[1]);
    ::close(up[0]);
    // A body that exits the process never reaches the ready byte. The parent then reads end of
    // file in place of 'r', and the constructor throws.
    body();
    char ready = 'r';
    writeAll(up[1], &ready, 1);
    char ignored;
    // Blocks until the release byte comes or the other end is closed, which reads as 0; either way
    // the child exits and the kernel drops its locks and descriptors.
    while (::read(down[0], &ignored, 1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  ::close(down[0]);
  ::close(up[1]);
  toChild_ = down[1];
  fromChild_ = up[0];
  char ready = 0;
  ssize_t n;
  do {
    n = ::read(fromChild_, &ready, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1) throw std::runtime_error("holder child failed before it was ready");
}

// Setting pid_ to -1 at the end makes a second call do nothing, so a test may release early and
// the destructor can still call this. Waiting for the child means its locks are gone on return.
void Holder::release() {
  if (pid_ <= 0) return;
  const char go = 'g';
  while (::send(toChild_, &go, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
  ::close(toChild_);
  ::close(fromChild_);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

// Kills but does not reap, because a forked copy is not the child's parent and cannot wait for it.
// pid_ stays set, so the owner's release() still collects the zombie. The wait is bounded: 5000
// rounds of a millisecond's sleep, about five seconds, and then it returns regardless.
void Holder::end() const {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  const std::string proc = "/proc/" + std::to_string(pid_);
  for (int wait = 0; wait < 5000; ++wait) {
    const std::string text = readFile(proc + "/stat");
    // The state letter follows the command name, which may itself hold spaces or parentheses, so
    // the last ')' is the one to search for. In "41 (zarn) Z 1" it is at index 8 and the state at
    // index 10.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return;
    if (text[close + 2] == 'Z' && entriesOf(proc + "/task").size() <= 1) return;
    ::usleep(1000);
  }
}

Holder::~Holder() { release(); }

std::unique_ptr<Holder> holdRegion(const std::string& path, std::int64_t start, std::int64_t length,
                                   LockKind kind, short type) {
  // The body captures copies and never closes the descriptor: the lock lasts as long as the child
  // keeps it open. Both lock commands fail at once on a conflict rather than wait, so a lock held
  // elsewhere ends the child with 4 before it reports ready.
  return std::make_unique<Holder>([=] {
    int descriptor = ::open(path.c_str(), type == F_RDLCK ? O_RDONLY : O_RDWR);
    if (descriptor < 0) ::_exit(3);
    struct flock lock = detail::lockRequest(type, start, length);
    if (::fcntl(descriptor, kind == LockKind::ofd ? F_OFD_SETLK : F_SETLK, &lock) != 0) {
      ::_exit(4);
    }
  });
}

int runInChild(const std::function<void()>& body) {
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // _exit skips stdio's flush, so a body that prints through stdio and needs the text out must
    // flush it itself.
    body();
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

int runInChildCapturingStdout(const std::function<void()>& body, std::string* output) {
  int out[2];
  if (::pipe(out) != 0) return -1;
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::close(out[0]);
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[1]);
    body();
    // Needed because _exit does not flush: text still in stdio's buffer would never reach the
    // pipe.
    std::fflush(nullptr);
    ::_exit(0);
  }
  ::close(out[1]);
  // Reading comes before waitpid: a child that writes more than the pipe holds would block until
  // someone reads, and a parent already waiting for its exit would never do so.
  std::string text = readAll(out[0]);
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (output) *output = text;
  return exitCodeOf(status);
}

// The child only queries and takes no lock. It asks about a write lock because that conflicts with
// read and write locks alike. The answer is -1 when the file cannot be opened or the query fails.
int lockSeenFromChild(const std::string& path, std::int64_t offset, std::int64_t length) {
  int result[2];
  if (::pipe(result) != 0) return -1;
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(result[0]);
    int type = -1;
    int fd = ::open(path.c_str(), O_RDWR);
    if (fd < 0) fd = ::open(path.c_str(), O_RDONLY);
    if (fd >= 0) {
      struct flock lock = detail::lockRequest(F_WRLCK, offset, length);
      if (::fcntl(fd, F_OFD_GETLK, &lock) == 0) type = lock.l_type;
    }
    writeAll(result[1], reinterpret_cast<const char*>(&type), sizeof type);
    ::_exit(0);
  }
  ::close(result[1]);
  int type = -1;
  std::string bytes = readAll(result[0]);
  ::close(result[0]);
  // A child that died early sends fewer bytes than an int, and the result then stays -1.
  if (bytes.size() == sizeof type) std::memcpy(&type, bytes.data(), sizeof type);
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return type;
}

pid_t startProgram(const std::vector<std::string>& argv, const std::string& directory,
                   const ProgramStart& how) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  // The parent returns here, with -1 if the fork failed; everything below runs in the child alone
  // and ends in execv or _exit, so it never returns to the test.
  if (pid != 0) return pid;
  const int in = ::open("/dev/null", O_RDONLY);
  const int out =
      how.outFd >= 0 ? how.outFd : ::open(how.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int err =
      how.errFd >= 0 ? how.errFd : ::open(how.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) != 0 || ::dup2(out, 1) != 1 ||
      ::dup2(err, 2) != 2) {
    ::_exit(127);
  }
  // The originals are surplus once duplicated, but one that already was 0, 1 or 2 is the standard
  // stream itself and must stay open. An input opened as 5 becomes 0, and 5 is closed.
  for (int fd : {in, out, err}) {
    if (fd > 2) ::close(fd);
  }
  if (how.beforeExec && !how.beforeExec()) ::_exit(126);
  if (!directory.empty() && ::chdir(directory.c_str()) != 0) ::_exit(127);
  // putenv keeps the pointer rather than a copy, which works here because the child's copy of
  // `how` lives until execv replaces the process.
  for (const std::string& setting : how.environment) ::putenv(const_cast<char*>(setting.c_str()));
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Coming after the redirections, this can close 0, 1 or 2 themselves, to start a program without
  // a standard stream.
  for (int fd : how.closed) ::close(fd);
  // Applied last, so a tight limit, on open files for instance, does not hinder the setup above.
  // Soft and hard limits are set alike.
  if (how.limited >= 0) {
    const struct rlimit limit = {how.limit, how.limit};
    if (::setrlimit(how.limited, &limit) != 0) ::_exit(127);
  }
  ::execv(args[0], args.data());
  ::_exit(127);
}

int waitForProgram(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return exitCodeOf(status);
}

RunResult runProgram(const std::vector<std::string>& argv, const std::string& directory,
                     const std::vector<std::string>& extraEnvironment,
                     const std::function<bool()>& beforeExec) {
  // Failures before the program starts return this as it is, with exitCode -1; a program that
  // could not be executed gives 127 instead.
  RunResult result;
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) return result;
  ProgramStart how;
  how.outFd = out[1];
  how.errFd = err[1];
  // The child must not keep the read ends: while it held one, its own writes would not fail after
  // the parent had closed its side.
  how.closed = {out[0], err[0]};
  how.environment = extraEnvironment;
  how.beforeExec = beforeExec;
  const pid_t pid = startProgram(argv, directory, how);
  ::close(out[1]);
  ::close(err[1]);
  if (pid < 0) {
    ::close(out[0]);
    ::close(err[0]);
    return result;
  }
  // Drain both pipes together so neither can fill up and stall the child.
  struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up can arrive with data still in the pipe, so it leads to a read like any other
      // event, and only a read of 0 or a real error closes that side.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[65536];
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll skips an entry with a negative descriptor, so the other pipe can go on being
        // drained in the same array.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exitCode = exitCodeOf(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

void applyEnvironment(const std::vector<std::string>& environment) {
  for (const std::string& setting : environment) {
    // Splits at the first '=', so "A=b=c" sets A to "b=c", and "A=" sets A to an empty value
    // rather than unsetting it.
    const std::size_t equals = setting.find('=');
    if (equals == std::string::npos) {
      ::unsetenv(setting.c_str());
    } else {
      ::setenv(setting.substr(0, equals).c_str(), setting.substr(equals + 1).c_str(), 1);
    }
  }
}

void readTerminal(int master, std::string& output, int timeoutMilliseconds,
                  const std::function<void()>& afterRead) {
  char buffer[4096];
  for (;;) {
    // The timeout starts afresh for each piece, so it limits silence and not the total time. A
    // negative value skips the poll and lets the read block.
    if (timeoutMilliseconds >= 0) {
      struct pollfd fd = {master, POLLIN, 0};
      if (::poll(&fd, 1, timeoutMilliseconds) <= 0) return;
    }
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n > 0) {
      output.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;  // EIO once the child has closed the terminal
    }
    if (afterRead) afterRead();
  }
}

std::set<std::string> entriesOf(const std::string& directory) {
  std::set<std::string> names;
  DIR* dir = ::opendir(directory.c_str());
  while (struct dirent* entry = dir ? ::readdir(dir) : nullptr) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.insert(name);
  }
  if (dir) ::closedir(dir);
  return names;
}

// Uses lstat, so a symbolic link is described itself, not its target: it gets an entry with its
// mode and empty bytes. Entries that vanish before lstat are skipped, and an error in the walk
// ends it with what was gathered.
Tree treeOf(const std::string& root) {
  Tree tree;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(root, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    const std::string relative = std::filesystem::relative(it->path(), root).string();
    struct stat status {};
    if (::lstat(it->path().c_str(), &status) != 0) continue;
    TreeEntry entry;
    entry.mode = static_cast<unsigned>(status.st_mode & 07777);
    if (S_ISDIR(status.st_mode)) {
      // The slash gives a directory a different key from a file of the same name, so replacing "a"
      // with a directory shows as both "a" and "a/" changed.
      tree[relative + "/"] = entry;
    } else {
      if (S_ISREG(status.st_mode)) entry.bytes = readFile(it->path().string());
      tree[relative] = entry;
    }
  }
  return tree;
}

// The first pass finds removed and altered paths, the second those only in `after`.
std::set<std::string> changedPaths(const Tree& before, const Tree& after) {
  std::set<std::string> changed;
  for (const auto& [path, entry] : before) {
    auto found = after.find(path);
    if (found == after.end() || !(found->second == entry)) changed.insert(path);
  }
  for (const auto& [path, entry] : after) {
    if (!before.count(path)) changed.insert(path);
  }
  return changed;
}

std::string realPath(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return path;
  std::string result(real);
  std::free(real);
  return result;
}

ScopedEnvironment::ScopedEnvironment(const char* name, const char* value) : name_(name) {
  // The value is copied because a later setenv may invalidate getenv's pointer. wasSet_ tells a
  // variable that was set to nothing from one that was not set, which saved_ alone could not.
  if (const char* before = std::getenv(name)) {
    wasSet_ = true;
    saved_ = before;
  }
  if (value != nullptr) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnvironment::~ScopedEnvironment() {
  if (wasSet_) {
    ::setenv(name_.c_str(), saved_.c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

std::vector<int> openDescriptors() {
  std::vector<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return fds;
  // Listing the directory opens a descriptor of its own, which is left out so that counts before
  // and after a test compare equal.
  int own = ::dirfd(dir);
  while (struct dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    if (fd != own) fds.push_back(fd);
  }
  ::closedir(dir);
  return fds;
}

std::map<std::string, FileState> fileStatesOf(const std::string& root) {
  std::map<std::string, FileState> states;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(root, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    struct stat status {};
    if (::lstat(it->path().c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
    FileState state;
    state.bytes = readFile(it->path().string());
    state.mode = static_cast<unsigned>(status.st_mode & 07777);
    state.uid = status.st_uid;
    state.gid = status.st_gid;
    // Seconds and nanoseconds join in one number: 2 s and 5 ns give 2000000005. The cast comes
    // first so that the multiplication is done in 64 bits.
    state.modified =
        static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec;
    state.changed =
        static_cast<std::int64_t>(status.st_ctim.tv_sec) * 1'000'000'000 + status.st_ctim.tv_nsec;
    states[std::filesystem::relative(it->path(), root).string()] = state;
  }
  return states;
}

unsigned unusedId(unsigned from) {
  unsigned id = from;
  while (::getpwuid(id) != nullptr || ::getgrgid(id) != nullptr) ++id;
  return id;
}

// The user id goes last, since giving up root also gives up the right to change groups. The chain
// stops at the first failure, which may leave earlier steps in force.
bool dropPrivileges(unsigned uid, unsigned gid, const std::vector<unsigned>& groups) {
  std::vector<gid_t> list(groups.begin(), groups.end());
  return ::setgroups(list.size(), list.data()) == 0 && ::setresgid(gid, gid, gid) == 0 &&
         ::setresuid(uid, uid, uid) == 0;
}

bool enterRootOnlyUserNamespace() {
  // Read before unshare: inside the new namespace the ids are unmapped until the maps are written,
  // and would show as the overflow ids.
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER) != 0) return false;
  auto put = [](const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // The kernel takes an id map in a single write, so a short write counts as failure and is not
    // continued.
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written;
  };
  // Without privilege in the parent namespace, gid_map can be written only after setgroups is
  // denied. For user 1000 the map reads "0 1000 1": id 0 inside is 1000 outside, for a range of
  // one.
  return put("/proc/self/setgroups", "deny") &&
         put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") &&
         put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n");
}

std::string reachableCopy(const std::string& program, const std::string& directory) {
  const std::string copy = directory + "/" + std::filesystem::path(program).filename().string();
  // Replaces an earlier copy of the same name, and throws if the copying fails.
  std::filesystem::copy_file(program, copy, std::filesystem::copy_options::overwrite_existing);
  ::chmod(copy.c_str(), 0755);
  return copy;
}

bool denyWriteOpenRefusedFromChild(const std::string& path) {
  // The child exits with 0 only for a null stream with the sharing violation code; an open that
  // succeeds or fails for another reason, such as a missing file, gives false.
  const int status = runInChild([&] {
    int error = 0;
    Stream* stream = openStream(path.c_str(), "rb", Sharing::denyWrite, &error);
    ::_exit(stream == nullptr && error == kSharingViolation ? 0 : 1);
  });
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string withoutSeconds(std::string text) {
  // Matches exactly two decimals and the line's end: ", 0.02 s\n" becomes ", T s\n", while ", 0.2
  // s\n" stays. Being static, the pattern is compiled once.
  static const std::regex seconds(", [0-9]+\\.[0-9][0-9] s\n");
  return std::regex_replace(text, seconds, ", T s\n");
}

}  // namespace zarn::test

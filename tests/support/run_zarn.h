// Runs the zarn program the way its tests do: the whole program in a forked
// child with its pauses recorded instead of slept, and a second process that
// holds a lock until the run ends it from its pause seam.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "board.h"
#include "run.h"
#include "testutil.h"
#include "zarn/syscalls.h"

namespace zarn::test {

struct RunResult {
  int exitCode = -1;  // when it exited
  int signal = 0;     // when a signal ended it
  std::string out, err;
  std::vector<unsigned> pauses;  // milliseconds of every pause, in order
};

// What the child records of its pauses (in the child: the pipe to the
// parent, the test's hook and the count so far).
namespace pauseRecord {
inline int fd = -1;
inline std::function<void(int)> onPause;
inline int count = 0;
inline void record(unsigned milliseconds) {
  ssize_t ignored = ::write(fd, &milliseconds, sizeof milliseconds);
  (void)ignored;
  if (onPause) onPause(++count);
}
}  // namespace pauseRecord

// Runs the program with `args` (args[0] is the program's name) in a forked
// child in `directory`, standard output and error going to files. Pauses go
// through the seam and are recorded, never slept; `onPause` runs in the
// child at each one, with its number. `beforeRun`, when given, runs in the
// child first (to drop privileges, say); the child ends with 126 when it
// returns false.
inline RunResult runZarn(const std::vector<std::string>& args, const std::string& directory,
                         std::function<void(int)> onPause = {},
                         const std::vector<std::string>& environment = {},
                         const std::function<bool()>& beforeRun = {}) {
  TempDir capture;
  const std::string outPath = capture.file("out"), errPath = capture.file("err");
  int pauses[2];
  if (::pipe(pauses) != 0) return {};
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pauses[0]);
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (beforeRun && !beforeRun()) ::_exit(126);
    if (::chdir(directory.c_str()) != 0) ::_exit(127);
    for (const std::string& setting : environment) ::putenv(const_cast<char*>(setting.c_str()));
    pauseRecord::fd = pauses[1];
    pauseRecord::onPause = std::move(onPause);
    systemCalls().pause = pauseRecord::record;
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::exit(queueListMain(static_cast<int>(args.size()), argv.data()));
  }
  ::close(pauses[1]);
  RunResult result;
  unsigned milliseconds;
  while (::read(pauses[0], &milliseconds, sizeof milliseconds) == sizeof milliseconds) {
    result.pauses.push_back(milliseconds);
  }
  ::close(pauses[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  result.out = readFile(outPath);
  result.err = readFile(errPath);
  return result;
}

// A second process that holds a lock on `length` bytes from `start` of
// `path` until it is killed: by default a classic (process-owned) fcntl
// write lock, as a DOS emulator holds a node's record lock; with F_OFD_SETLK
// and F_RDLCK, for instance, a sharing mark as another tool's open holds
// it. The constructor returns once the lock is held. The run under test
// ends the hold from its pause seam with end() (a forked copy of this
// object there knows the holder's pid); the destructor ends it too and
// reaps it.
class LockHolder {
 public:
  LockHolder(const std::string& path, off_t start, off_t length, int command = F_SETLK,
             short type = F_WRLCK) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      const int fd = ::open(path.c_str(), type == F_RDLCK ? O_RDONLY : O_RDWR);
      struct flock lock {};
      lock.l_type = type;
      lock.l_whence = SEEK_SET;
      lock.l_start = start;
      lock.l_len = length;
      const char held = fd >= 0 && ::fcntl(fd, command, &lock) == 0 ? 'y' : 'n';
      ssize_t ignored = ::write(ready[1], &held, 1);
      (void)ignored;
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char held = 'n';
    held_ = ::read(ready[0], &held, 1) == 1 && held == 'y';
    ::close(ready[0]);
  }
  ~LockHolder() {
    end();
    int status = 0;
    if (pid_ > 0) {
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  bool held() const { return held_; }
  pid_t pid() const { return pid_; }
  // Ends the hold; the lock goes with the process. Safe in a forked copy.
  // Returns once the process is gone, so the next try finds the record
  // free: its main thread a zombie and no other thread left. The main
  // thread alone is not enough: the lock goes when the last thread has
  // dropped the process's files, and a process under ThreadSanitizer has a
  // thread of the runtime's own, which may still be tearing down the
  // address space when the main thread is already a zombie.
  void end() const {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    const std::string proc = "/proc/" + std::to_string(pid_);
    for (int wait = 0; wait < 5000; ++wait) {
      const std::string text = readFile(proc + "/stat");
      const std::size_t close = text.rfind(')');
      if (close == std::string::npos || close + 2 >= text.size()) return;
      if (text[close + 2] == 'Z' && entriesOf(proc + "/task").size() <= 1) return;
      ::usleep(1000);
    }
  }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

// The board of most run tests: three conferences, two of them on a
// network, and five users.
inline BoardLayout smallBoard() {
  BoardLayout layout;
  layout.names = {"Main Board", "Pascal Forum", "Modems"};
  layout.networks = {"Cobalt Relay", "", "ZetNet"};
  layout.users = 5;
  return layout;
}

}  // namespace zarn::test

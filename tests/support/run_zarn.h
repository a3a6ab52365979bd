// Runs the zarn program the way its tests do, its pauses recorded instead
// of slept: in this process (runZarnHere) when a test needs only the run's
// outputs, in a forked child (runZarn) when it needs a process of its own
// (a signal, another user's rights, a run that must not share this
// process's locks), and on a pseudo-terminal (runOnTerminal).
#pragma once

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "board.h"
#include "dosemu_internal.h"
#include "holders_internal.h"
#include "locks_internal.h"
#include "paths_internal.h"
#include "run.h"
#include "syscalls_internal.h"
#include "testutil.h"
#include "vt_screen.h"
#include "zarn/bbsdata.h"

namespace zarn::test {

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

// The program's run with `args` (args[0] is the program's name), as its
// main would run it, ending the process with its exit code: for a child.
[[noreturn]] inline void runZarnAndExit(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::exit(queueListMain(static_cast<int>(args.size()), argv.data()));
}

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
    runZarnAndExit(args);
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
  result.exitCode = exitCodeOf(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  result.out = readFile(outPath);
  result.err = readFile(errPath);
  return result;
}

// What a run changes of the process it runs in, put back on destruction:
// the signals it takes and the mask that holds the ending ones back at its
// end, the fatal hook, the new handler, the wait observer, the system-call
// table, the working directory, the standard descriptors and the
// environment. And what the sharing layer keeps for the rest of a process,
// forgotten before the run, which then starts as in a process of its own:
// the drives and directories found, the share detection, the look for
// dosemu2's older layouts, the holder of an OFD lock last found.
class HostedRun {
 public:
  HostedRun(const std::string& directory, const std::vector<std::string>& environment,
            const std::string& outPath, const std::string& errPath) {
    std::fflush(nullptr);
    resetDriveMap();
    forgetShareDetection();
    detail::resetDosemuLayoutCheck();
    detail::forgetOfdLockHolder();
    sigprocmask(SIG_SETMASK, nullptr, &mask_);
    for (std::size_t k = 0; k < std::size(kSignals); ++k) {
      sigaction(kSignals[k], nullptr, &actions_[k]);
    }
    fatal_ = fatalHandler;
    newHandler_ = std::get_new_handler();
    observer_ = setWaitObserver(nullptr);
    here_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    out_ = ::dup(STDOUT_FILENO);
    err_ = ::dup(STDERR_FILENO);
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ready_ = here_ >= 0 && out_ >= 0 && err_ >= 0 && out >= 0 && err >= 0 &&
             ::dup2(out, STDOUT_FILENO) == STDOUT_FILENO &&
             ::dup2(err, STDERR_FILENO) == STDERR_FILENO && ::chdir(directory.c_str()) == 0;
    if (out >= 0) ::close(out);
    if (err >= 0) ::close(err);
    for (const std::string& setting : environment) {
      const std::size_t equals = setting.find('=');
      const std::string name = setting.substr(0, equals);
      environment_.push_back(std::make_unique<ScopedEnvironment>(
          name.c_str(), equals == std::string::npos ? nullptr : setting.c_str() + equals + 1));
    }
  }
  ~HostedRun() {
    std::fflush(nullptr);
    environment_.clear();
    if (out_ >= 0) ::dup2(out_, STDOUT_FILENO);
    if (err_ >= 0) ::dup2(err_, STDERR_FILENO);
    if (here_ >= 0 && ::fchdir(here_) != 0)
      ADD_FAILURE() << "cannot return to the test's directory";
    for (int fd : {out_, err_, here_}) {
      if (fd >= 0) ::close(fd);
    }
    setWaitObserver(observer_);
    std::set_new_handler(newHandler_);
    fatalHandler = fatal_;
    for (std::size_t k = 0; k < std::size(kSignals); ++k) {
      sigaction(kSignals[k], &actions_[k], nullptr);
    }
    sigprocmask(SIG_SETMASK, &mask_, nullptr);
  }
  HostedRun(const HostedRun&) = delete;
  HostedRun& operator=(const HostedRun&) = delete;

  bool ready() const { return ready_; }

 private:
  static constexpr int kSignals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT, SIGPIPE,
                                     SIGXFSZ, SIGTSTP, SIGCONT, SIGWINCH};
  sigset_t mask_{};
  struct sigaction actions_[std::size(kSignals)]{};
  FatalHandler fatal_ = nullptr;
  std::new_handler newHandler_ = nullptr;
  WaitObserver observer_ = nullptr;
  ScopedSystemCalls calls_;
  int here_ = -1, out_ = -1, err_ = -1;
  bool ready_ = false;
  std::vector<std::unique_ptr<ScopedEnvironment>> environment_;
};

// The same run in this process, as a test that needs only the run's outputs
// has it: standard output and error to files, the working directory, the
// environment ("NAME=value", or "NAME" to unset it) and the pauses as for
// runZarn, and everything the run changed of the process put back after it
// (HostedRun); `onPause` runs here. The run's end closes every stream of
// the process (closeAllStreams), as it always has: a test holds none of its
// own across it. A run that may take on another user's
// rights (as root, a node directory of another user's, or --user) would
// take them for this process for good: that one runs in a child (runZarn).
// So does nothing that ends the process (a run out of memory): a test of
// that uses runZarn.
inline RunResult runZarnHere(const std::vector<std::string>& args, const std::string& directory,
                             std::function<void(int)> onPause = {},
                             const std::vector<std::string>& environment = {}) {
  struct stat node {};
  const bool named = std::find_if(args.begin(), args.end(), [](const std::string& a) {
                       return a.rfind("--user", 0) == 0;
                     }) != args.end();
  if (::geteuid() == 0 && (named || ::stat(directory.c_str(), &node) != 0 || node.st_uid != 0)) {
    return runZarn(args, directory, std::move(onPause), environment);
  }
  TempDir capture;
  const std::string outPath = capture.file("out"), errPath = capture.file("err");
  RunResult result;
  {
    HostedRun hosted(directory, environment, outPath, errPath);
    if (!hosted.ready()) {
      ADD_FAILURE() << "cannot set up the run in " << directory;
      return result;
    }
    static std::vector<unsigned>* pauses = nullptr;
    static std::function<void(int)>* hook = nullptr;
    pauses = &result.pauses;
    hook = &onPause;
    systemCalls().pause = [](unsigned milliseconds) {
      pauses->push_back(milliseconds);
      if (*hook) (*hook)(static_cast<int>(pauses->size()));
    };
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    result.exitCode = queueListMain(static_cast<int>(args.size()), argv.data());
  }
  result.out = readFile(outPath);
  result.err = readFile(errPath);
  return result;
}

// A run on a pseudo-terminal: everything that reached it, how the run
// ended, the screen it left and the terminal's modes before and after.
struct TerminalRun {
  std::string output;  // everything written to the terminal
  int exitCode = -1;
  int signal = 0;
  bool core = false;
  VtScreen screen;
  struct termios before {
  }, after{};  // the terminal's modes before and after the run
};

// The terminal most tests run on: colours, a hidden cursor, UTF-8; and no
// dosemu2 lock directory, whatever the machine has in /tmp (its notices
// would add lines to the end).
inline const std::vector<std::string> kXterm = {"TERM=xterm", "LANG=C.UTF-8", "LC_ALL", "LC_CTYPE",
                                                "ZARN_DOSEMU_LOCKS="};

// Runs the program in a child on a pseudo-terminal of `rows` x `columns`
// (standard output and error both on it, as in a sysop's shell), its
// pauses recorded, never slept; `onPause` runs in the child at each one.
inline TerminalRun runOnTerminal(const std::vector<std::string>& args, const std::string& directory,
                                 const std::vector<std::string>& environment = kXterm,
                                 void (*onPause)(int) = nullptr, int rows = 25, int columns = 80) {
  TempDir capture;
  const std::string pausePath = capture.file("pauses");
  struct winsize size {};
  size.ws_row = static_cast<unsigned short>(rows);
  size.ws_col = static_cast<unsigned short>(columns);
  int master = -1;
  std::fflush(nullptr);
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid == 0) {
    if (::chdir(directory.c_str()) != 0) ::_exit(127);
    ::unsetenv("NO_COLOR");
    ::setenv("ZARN_DOSEMU_LOCKS", "", 1);
    applyEnvironment(environment);
    pauseRecord::fd = ::open(pausePath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (onPause) pauseRecord::onPause = onPause;
    systemCalls().pause = pauseRecord::record;
    runZarnAndExit(args);
  }
  TerminalRun run{"", -1, 0, false, VtScreen(rows, columns)};
  ::tcgetattr(master, &run.before);
  readTerminal(master, run.output);
  ::tcgetattr(master, &run.after);
  ::close(master);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) {
    run.signal = WTERMSIG(status);
    run.core = WCOREDUMP(status);
  }
  run.screen.feed(run.output);
  return run;
}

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

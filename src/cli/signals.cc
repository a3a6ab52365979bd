// The ending and job-control signals of the suite's programs.
#include "signals.h"

#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

namespace zarn {
namespace {

// Which signals have our handler, read from the handler itself.
volatile sig_atomic_t handled[NSIG];

}  // namespace

void installEndingSignals(std::span<const int> signals, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  for (int signal : signals) sigaddset(&action.sa_mask, signal);
  for (int signal : signals) {
    struct sigaction old {};
    if (::sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    if (::sigaction(signal, &action, nullptr) == 0 && signal > 0 && signal < NSIG) {
      handled[signal] = 1;
    }
  }
}

void takeJobSignal(int signal, void (*handler)(int), bool keepIgnored) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGTSTP);
  sigaddset(&action.sa_mask, SIGCONT);
  sigaddset(&action.sa_mask, SIGWINCH);
  struct sigaction old {};
  if (keepIgnored && ::sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) return;
  ::sigaction(signal, &action, nullptr);
}

void stopForJobControl(void (*handler)(int)) {
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  sigemptyset(&standard.sa_mask);
  ::sigaction(SIGTSTP, &standard, nullptr);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTSTP);
  ::pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
  ::raise(SIGTSTP);
  ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  takeJobSignal(SIGTSTP, handler, false);
}

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

JobSignalsHeld::JobSignalsHeld() {
  sigset_t held;
  sigemptyset(&held);
  sigaddset(&held, SIGTSTP);
  sigaddset(&held, SIGCONT);
  sigaddset(&held, SIGWINCH);
  ::pthread_sigmask(SIG_BLOCK, &held, &saved_);
}

JobSignalsHeld::~JobSignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

void endBySignal(int signal) {
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  sigemptyset(&standard.sa_mask);
  for (int other = 1; other < NSIG; ++other) {
    if (handled[other] == 0) continue;
    ::sigaction(other, &standard, nullptr);
    handled[other] = 0;
  }
  // Ctrl-\ ends the run as SIGTERM does: the caller sees SIGQUIT, but no
  // core file is left in the directory (a board's node directory).
  if (signal == SIGQUIT) {
    const struct rlimit none {};
    ::setrlimit(RLIMIT_CORE, &none);
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  }
  // Blocked until the handler returns (the handler's mask holds it).
  ::raise(signal);
}

}  // namespace zarn

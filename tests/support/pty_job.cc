/*
 * Runs a job on a pseudoterminal under a small job-control shell, so that a test can type, resize,
 * stop and continue it. The constructor forks the shell, which forks the job; four pipes carry
 * reports and pauses to the test, and commands and releases back. Waiting goes through pump(),
 * which collects terminal output and counts events, and the wait functions compare events seen
 * with events taken, so one that came early is not lost. The job itself calls pauseHere() to stand
 * still until releasePause().
 */
#include "pty_job.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "testutil.h"

namespace zarn::test {
namespace {

// In the job: where its pauses are told and released.
int jobPauseFd = -1;
// Both stay -1 outside the job, where pauseHere() therefore returns at once.
int jobReleaseFd = -1;

// What pauseHere writes on the terminal behind the job's own output: an
// application program command string, which the test takes out again.
constexpr char kPauseMarker[] = "\x1b_zarn-test-pause\x1b\\";
constexpr std::size_t kPauseMarkerSize = sizeof kPauseMarker - 1;

void writeByte(int fd, char byte) {
  while (::write(fd, &byte, 1) < 0 && errno == EINTR) {
  }
}

// False means end of file or an error; the shell then exits instead of waiting for a test that is
// gone.
bool readByte(int fd, char& byte) {
  for (;;) {
    const ssize_t n = ::read(fd, &byte, 1);
    if (n == 1) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

// The session leader: runs the job in the foreground, reports its stops
// and its end, continues it when told.
[[noreturn]] void runShell(const std::function<void()>& job, int reports, int commands, int pauses,
                           int releases) {
  ::signal(SIGTTOU, SIG_IGN);  // tcsetpgrp from the background
  char go = 0;                 // the test has taken the terminal's first modes
  if (!readByte(commands, go)) ::_exit(125);
  // Parent and child both set the job's process group and make it the foreground one, so the
  // result does not depend on which of them runs first.
  const pid_t child = ::fork();
  if (child == 0) {
    ::setpgid(0, 0);
    ::tcsetpgrp(STDIN_FILENO, ::getpgrp());
    ::signal(SIGTTOU, SIG_DFL);
    ::close(reports);
    ::close(commands);
    jobPauseFd = pauses;
    jobReleaseFd = releases;
    // A job that returns instead of ending the process gives exit status 127.
    job();
    ::_exit(127);
  }
  ::setpgid(child, child);
  ::tcsetpgrp(STDIN_FILENO, child);
  ::close(pauses);
  ::close(releases);
  for (;;) {
    int status = 0;
    // WUNTRACED makes waitpid return for a stopped job too, not only for an ended one.
    const pid_t got = ::waitpid(child, &status, WUNTRACED);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) ::_exit(126);
    if (WIFSTOPPED(status)) {
      ::tcsetpgrp(STDIN_FILENO, ::getpgrp());
      const char line[] = "\n[1]+  Stopped                 job\n";
      ssize_t ignored = ::write(STDOUT_FILENO, line, sizeof line - 1);
      static_cast<void>(ignored);
      writeByte(reports, 'S');
      // The job stays stopped until a command byte comes. It gets the terminal back before
      // SIGCONT, since as a background group it could be stopped again on touching the terminal.
      // The negative process number signals its whole group.
      char command = 0;
      if (!readByte(commands, command)) ::_exit(125);
      ::tcsetpgrp(STDIN_FILENO, child);
      ::kill(-child, SIGCONT);
      continue;
    }
    // The end report is 'E' followed by the raw bytes of the wait status, which pump() puts
    // together again.
    writeByte(reports, 'E');
    ssize_t ignored = ::write(reports, &status, sizeof status);
    static_cast<void>(ignored);
    ::_exit(0);
  }
}

}  // namespace

PtyJob::PtyJob(int rows, int columns, const std::vector<std::string>& environment,
               const std::function<void()>& job) {
  int report[2], command[2], pause[2], release[2];
  if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(command, O_CLOEXEC) != 0 ||
      ::pipe2(pause, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) {
    std::abort();
  }
  struct winsize size {};
  size.ws_row = static_cast<unsigned short>(rows);
  size.ws_col = static_cast<unsigned short>(columns);
  // Output still buffered here would be copied into the child, and a job that flushes or exits
  // normally would write it to the terminal.
  std::fflush(nullptr);
  // The child becomes leader of a new session, with the new terminal as its controlling terminal
  // and as its standard input, output and error.
  shell_ = ::forkpty(&master_, nullptr, nullptr, &size);
  if (shell_ == 0) {
    applyEnvironment(environment);
    ::close(report[0]);
    ::close(command[1]);
    ::close(pause[0]);
    ::close(release[1]);
    runShell(job, report[1], command[0], pause[1], release[0]);
  }
  ::close(report[1]);
  ::close(command[0]);
  ::close(pause[1]);
  ::close(release[0]);
  reports_ = report[0];
  commands_ = command[1];
  pauses_ = pause[0];
  releases_ = release[1];
  // Must come before the 'G' that starts the job, which may change the modes.
  initialModes_ = modes();
  writeByte(commands_, 'G');
}

PtyJob::~PtyJob() {
  // After its end report the shell exits by itself; before that it may be waiting for the job or a
  // command, and the waitpid below would block.
  if (!ended_ && shell_ > 0) {
    ::kill(shell_, SIGKILL);
  }
  for (int fd : {master_, reports_, commands_, pauses_, releases_}) {
    if (fd >= 0) ::close(fd);
  }
  if (shell_ > 0) {
    int status = 0;
    while (::waitpid(shell_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

// A marker can be split between two reads, so the search starts one marker length before the new
// bytes. With 100 bytes held and a marker of 19, it starts at 81 and finds a marker that began at
// 90.
void PtyJob::append(const char* bytes, std::size_t size) {
  const std::size_t from =
      output_.size() > kPauseMarkerSize ? output_.size() - kPauseMarkerSize : 0;
  output_.append(bytes, size);
  for (std::size_t at; (at = output_.find(kPauseMarker, from)) != std::string::npos;) {
    output_.erase(at, kPauseMarkerSize);
    ++markersSeen_;
  }
}

// Returns true as soon as `done` holds, which is checked before any reading. The 20 seconds cover
// the whole wait, and the short poll lets the deadline be checked even when nothing arrives.
bool PtyJob::pump(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    struct pollfd fds[3] = {{master_, POLLIN, 0}, {reports_, POLLIN, 0}, {pauses_, POLLIN, 0}};
    const int ready = ::poll(fds, 3, 100);
    if (ready < 0 && errno == EINTR) continue;
    char buffer[4096];
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n > 0) append(buffer, static_cast<std::size_t>(n));
    }
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      const ssize_t n = ::read(reports_, buffer, sizeof buffer);
      if (n > 0) reportBytes_.append(buffer, static_cast<std::size_t>(n));
      // One read can bring several reports or part of one. An 'S' followed by an 'E' and half a
      // status counts the stop and keeps the rest until the remaining bytes come.
      for (;;) {
        if (reportBytes_.empty()) break;
        if (reportBytes_[0] == 'S') {
          ++stopsSeen_;
          reportBytes_.erase(0, 1);
        } else if (reportBytes_[0] == 'E' && reportBytes_.size() >= 1 + sizeof(int)) {
          std::memcpy(&status_, reportBytes_.data() + 1, sizeof(int));
          reportBytes_.erase(0, 1 + sizeof(int));
          ended_ = true;
        } else {
          break;
        }
      }
      // End of file without an end report means that the shell is gone, and no further event can
      // come.
      if (n == 0 && !ended_) return false;
    }
    if (fds[2].revents & POLLIN) {
      const ssize_t n = ::read(pauses_, buffer, sizeof buffer);
      if (n > 0) pausesSeen_ += static_cast<int>(n);
    }
    // The end report and the last output travel separately, so the terminal is read until it is
    // quiet for 50 ms or ends before `done` is asked a last time.
    if (ended_ && !done()) {
      // Whatever is left on the terminal, then give up.
      while (::poll(fds, 1, 50) > 0) {
        const ssize_t n = ::read(master_, buffer, sizeof buffer);
        if (n <= 0) break;
        append(buffer, static_cast<std::size_t>(n));
      }
      return done();
    }
  }
  return true;
}

bool PtyJob::waitForPause() {
  // The pause byte and the marker come by different ways. Waiting for both ensures that what the
  // job wrote to the terminal before the pause is in output_.
  if (!pump([this] { return pausesSeen_ > pausesTaken_ && markersSeen_ > pausesTaken_; })) {
    return false;
  }
  ++pausesTaken_;
  return true;
}

// One byte releases one pause; sent early, it stays in the pipe and lets the next pause through.
void PtyJob::releasePause() { writeByte(releases_, 'R'); }

// Output is never used up: text seen before matches again unless `from` lies behind it.
bool PtyJob::waitForOutput(const std::string& text, std::size_t from) {
  return pump([&] { return output_.find(text, from) != std::string::npos; });
}

bool PtyJob::waitForStop() {
  if (!pump([this] { return stopsSeen_ > stopsTaken_; })) return false;
  ++stopsTaken_;
  // The shell's line has been written before its report.
  pump([this] {
    // Looks only at the last 200 bytes, so that the line of a stop further back does not count.
    return output_.find("Stopped", output_.size() > 200 ? output_.size() - 200 : 0) !=
           std::string::npos;
  });
  return true;
}

// The shell reads this only while the job is stopped; sent earlier, it would continue the next
// stop at once.
void PtyJob::continueJob() { writeByte(commands_, 'F'); }

void PtyJob::type(const std::string& keys) {
  // Bytes written to the master arrive as typed keys, so a Ctrl-Z stops the job if the terminal's
  // modes turn it into a signal.
  ssize_t ignored = ::write(master_, keys.data(), keys.size());
  static_cast<void>(ignored);
}

// A changed size makes the kernel send SIGWINCH to the foreground group.
void PtyJob::resize(int rows, int columns) {
  struct winsize size {};
  size.ws_row = static_cast<unsigned short>(rows);
  size.ws_col = static_cast<unsigned short>(columns);
  ::ioctl(master_, TIOCSWINSZ, &size);
}

struct termios PtyJob::modes() const {
  struct termios modes {};
  ::tcgetattr(master_, &modes);
  return modes;
}

// The result is a wait status, to be taken apart with WIFEXITED and its like, not a plain exit
// code.
int PtyJob::finish() {
  pump([this] { return ended_; });
  // The rest of the output, up to the terminal's end.
  char buffer[4096];
  struct pollfd fd = {master_, POLLIN, 0};
  while (::poll(&fd, 1, 100) > 0) {
    const ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n <= 0) break;
    append(buffer, static_cast<std::size_t>(n));
  }
  return status_;
}

void PtyJob::pauseHere() {
  if (jobPauseFd < 0) return;
  // /dev/tty reaches the terminal even when the job's standard output is redirected. The marker
  // goes out before the pause byte.
  const int terminal = ::open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (terminal >= 0) {
    ssize_t ignored = ::write(terminal, kPauseMarker, kPauseMarkerSize);
    static_cast<void>(ignored);
    ::close(terminal);
  }
  writeByte(jobPauseFd, 'P');
  // Waits in poll(2) first, where a signal is handled as it comes, as in the
  // program's own pause. ThreadSanitizer's runtime holds back a signal that
  // arrives during read(2) until the read returns, so Ctrl-Z typed at a
  // pause would stop the job only once the test released it.
  struct pollfd release = {jobReleaseFd, POLLIN, 0};
  while (::poll(&release, 1, -1) < 0 && errno == EINTR) {
  }
  // Takes the release byte out of the pipe, so that the next pause waits again. If the test has
  // closed its end, the read fails and the job goes on.
  char byte = 0;
  readByte(jobReleaseFd, byte);
}

}  // namespace zarn::test

// The ending signals of the suite's programs (zarn, zarn-view): a handler
// that cleans up (temporary files, the terminal) and then lets the signal
// end the process by its default action, so the caller sees the signal.
// And the job-control signals of the two, which give the terminal back at a
// stop and take it again once continued.
#pragma once

#include <signal.h>

#include <cstddef>
#include <span>

namespace zarn {

// Installs `handler` for each of `signals`, with all of them blocked while
// it runs. A signal the caller ignores (nohup, a board's event runner) stays
// ignored.
void installEndingSignals(std::span<const int> signals, void (*handler)(int));

// From inside the handler (async-signal-safe): puts every signal that
// installEndingSignals gave a handler back to its default action, then
// raises `signal`, which ends the process once the handler returns. A
// SIGQUIT ends it without a core dump.
//
// Not SA_RESETHAND: that resets only the signal being delivered, and resets
// it before the handler's mask is in place, so a second ending signal (a
// second Ctrl-C, one from each of several threads) in that moment would end
// the process before the handler has cleaned up.
void endBySignal(int signal);

// Writes all of `size` bytes to `fd`, a write(2) at a time, again after an
// interruption (async-signal-safe, for the handlers too). False with errno
// set when a write fails or writes nothing (EIO): the rest is lost.
bool writeAll(int fd, const char* data, std::size_t size);

// Job control, for a program that draws on a terminal. takeJobSignal
// installs `handler` for SIGTSTP, SIGCONT or SIGWINCH, all three blocked while
// it runs and interrupted calls restarted; with `keepIgnored` a signal that
// was ignored at the start (a shell without job control) stays ignored.
void takeJobSignal(int signal, void (*handler)(int), bool keepIgnored);

// From inside a SIGTSTP handler, once the terminal has been given back: the
// stop itself (SIGTSTP at its default action, unblocked and raised); once the
// process is continued, or not stopped at all (an orphaned process group
// ignores the stop), SIGTSTP is blocked again and taken by `handler`.
void stopForJobControl(void (*handler)(int));

// The job-control signals (SIGTSTP, SIGCONT, SIGWINCH) held off for the
// object's life, while a program writes to the terminal, so that a stop
// never lands inside an escape sequence.
class JobSignalsHeld {
 public:
  JobSignalsHeld();
  ~JobSignalsHeld();
  JobSignalsHeld(const JobSignalsHeld&) = delete;
  JobSignalsHeld& operator=(const JobSignalsHeld&) = delete;

 private:
  sigset_t saved_;
};

}  // namespace zarn

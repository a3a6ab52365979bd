// The ending signals of the suite's programs (zarn, zarn-view): a handler
// that cleans up (temporary files, the terminal) and then lets the signal
// end the process by its default action, so the caller sees the signal.
#pragma once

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

}  // namespace zarn

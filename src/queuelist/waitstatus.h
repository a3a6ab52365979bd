// What the run shows while the data set waits for a file or a record that
// another process holds: the wait observer of the shared-file layer, drawn
// on the console.
//
// On a terminal one status line is redrawn in place at every retry ("waiting
// for USERS.SUP record 5000: locked (try 12 of 60, attempt 1 of 10)") and
// blanked when the wait is over. In plain output one line is written when a
// wait begins and one when it ends. When the bound runs out the data set
// ends the process; waitExplanation() then says what stayed locked and for
// how long.
#pragma once

#include <string>

#include "zarn/shareio.h"

namespace zarn {

// Installs the observer. `onWaitBegins` runs once as each wait begins,
// before its first line is shown (the run draws its progress there).
void startWaitStatus(void (*onWaitBegins)());

// The observer itself (for tests that feed it events).
void observeWait(const WaitEvent& event);

// A line explaining the wait in progress when the process is about to end
// (the bound ran out), without a line end; empty when nothing was waited
// for.
std::string waitExplanation();

// The status of one event: what is waited for, why, and which try of the
// bound. `compact` gives the terminal's form, which fits 79 columns.
std::string waitStatusText(const WaitEvent& event, bool compact);

}  // namespace zarn

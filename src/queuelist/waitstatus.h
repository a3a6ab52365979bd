// What the run shows while the data set waits for a file or a record that
// another process holds: the wait observer of the shared-file layer, drawn
// on the console.
//
// On the screen one status line is redrawn in place at every retry
// ("waiting for USERS.SUP record 5000: locked by 4711 (dosemu2.bin) (try 12 of 60,
// attempt 1 of 10)", shortened to fit 79 columns) and blanked when the wait
// is over. In plain lines on a terminal the same status is one line fitted
// to the window and rewritten in place with a carriage return at every
// retry, and one more line says how long it took; in plain output elsewhere
// one line is written when a wait begins and one when it ends. When the
// bound runs out the data set ends the process; waitExplanation() then says
// what stayed locked, by whom and for how long.
#pragma once

#include <string>
#include <string_view>

#include "zarn/shareio.h"

namespace zarn {

// Installs the observer. `onWait` runs at every try of a wait, before its
// line is shown, with whether the wait begins there and the record waited
// for (the run draws its progress there).
struct WaitProgress {
  bool begins = false;
  // The file's name of the operation ("USERS.SUP"; empty when the data set
  // gave none) and the record waited for in it, or 0 when none is known;
  // within several records, the one another process holds or the first.
  std::string file;
  long long record = 0;
};
// `onChange`, when given, runs whenever what waitInProgress() says changes
// (a wait begins, ends, or finds another holder).
void startWaitStatus(void (*onWait)(const WaitProgress&), void (*onChange)() = nullptr);

// The observer itself (for tests that feed it events).
void observeWait(const WaitEvent& event);

// A line explaining the wait in progress when the process is about to end
// (the bound ran out), without a line end; empty when nothing was waited
// for.
std::string waitExplanation();

// The wait in progress, for a run that a signal ends during it: "USERS.SUP
// record 5000, locked by process 4711 (dosemu2.bin)"; empty when nothing is
// waited for.
std::string waitInProgress();

// For the run's summary line after a wait that ran out of its bound and
// ended the run: "record 5000 stayed locked by process 4711 (dosemu2.bin) for
// 609 s" (a record without its file, which the failure's message names);
// empty when nothing was waited for or no holder was in the way.
std::string waitSummary();

// The status of one event: what is waited for, why (with the holder of a
// classic lock: its process id and `holder`, its command name, when known),
// and which try of the bound. `compact` gives the screen's form, which fits
// 79 columns (fittedWaitStatus).
std::string waitStatusText(const WaitEvent& event, bool compact, std::string_view holder = {});

// The status within `width` columns: the long form when it fits, else the
// tries as "12/60", then without "waiting for ", then with the command name
// shortened, then without it; narrower, the holder with the try alone (the
// attempt left out: "USERS.SUP record 5000: locked by 4711 (dosemu2.bin),
// try 12/60"), its command name shortened the same way, then the try alone
// (a failed attempt: the attempt alone); text still too long is cut between
// two words (fittedAtWord, console.h).
std::string fittedWaitStatus(const WaitEvent& event, std::size_t width,
                             std::string_view holder = {});

// The command name of process `pid` (/proc/PID/comm, control bytes shown as
// '?'), or empty when it cannot be read.
std::string processName(int pid);

}  // namespace zarn

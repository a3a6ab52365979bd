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
// bound runs out the data set ends the run; explanation() then says what
// stayed locked, by whom and for how long.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "console.h"
#include "zarn/shareio.h"

namespace zarn {

// A try of a wait, for the run's progress: whether the wait begins there
// and the record waited for.
struct WaitProgress {
  bool begins = false;
  // The file's name of the operation ("USERS.SUP"; empty when the data set
  // gave none) and the record waited for in it, or 0 when none is known;
  // within several records, the one another process holds or the first.
  std::string file;
  long long record = 0;
};

// The waits of one run, shown on its console.
class WaitStatus {
 public:
  explicit WaitStatus(Console& console) : console_(console) {}
  WaitStatus(const WaitStatus&) = delete;
  WaitStatus& operator=(const WaitStatus&) = delete;

  // Takes the waits from here on: `onWait` runs at every try of a wait,
  // before its line is shown (the run draws its progress there);
  // `onChange` whenever what inProgress() says changes (a wait begins,
  // ends, or finds another holder). The shared-file layer's observer
  // (setWaitObserver) is the caller's to install, handing each event to
  // observe().
  void start(std::function<void(const WaitProgress&)> onWait, std::function<void()> onChange);

  // One event of the shared-file layer's wait observer.
  void observe(const WaitEvent& event);

  // A line explaining the wait in progress when the process is about to end
  // (the bound ran out), without a line end; empty when nothing was waited
  // for.
  std::string explanation() const;

  // The wait in progress, for a run that a signal ends during it: "USERS.SUP
  // record 5000, locked by process 4711 (dosemu2.bin)"; empty when nothing
  // is waited for.
  std::string inProgress() const;

  // For the run's summary line after a wait that ran out of its bound and
  // ended the run: "record 5000 stayed locked by process 4711 (dosemu2.bin)
  // for 609 s" (a record without its file, which the failure's message
  // names); empty when nothing was waited for or no holder was in the way.
  std::string summary() const;

 private:
  // The wait in progress: begun at its first retry, over at "finished".
  struct ActiveWait {
    bool active = false;
    unsigned long long waitedMilliseconds = 0;
    std::string subject;  // "USERS.SUP record 5000"
    WaitKind kind = WaitKind::lock;
    int error = 0;           // the last try's errno
    bool endOfFile = false;  // the last attempt found the file too short
    int attemptsMade = 0;    // attempts of the operation so far
    int tries = 0;           // the bound of the retry loop
    // The holder of the lock last found in the way (0: none named) and its
    // command name; whether it was an open file description lock whose
    // holder cannot be seen; for an open, what refused it ("open deny-all").
    int holderPid = 0;
    std::string holderCommand;
    bool holderHidden = false;
    std::string holding;
  };
  // The last try's event, with copies of what it points to, for a status
  // fitted again after the event (a resize to plain lines).
  struct LastTry {
    WaitEvent event;
    WaitContext context;
    std::string path;
    std::string holder;
  };

  void finish();
  void remember(const WaitEvent& event, const std::string& holder);
  const std::string& holderOf(const WaitEvent& event);
  std::string lastStatus(std::size_t width) const;

  Console& console_;
  ActiveWait wait_;
  LastTry lastTry_;
  std::function<void(const WaitProgress&)> onWait_;
  std::function<void()> onChange_;
  // The command name of the last holder looked up, by its process id.
  int holderPid_ = 0;
  std::string holderCommand_;
};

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

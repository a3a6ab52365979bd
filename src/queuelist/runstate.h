// The state of one Queue List run, shared by the files that make the run:
// the pipeline (run.cc), the scan's progress (progress.cc), the endings and
// their handlers (runend.cc) and the board-file guard (boardfiles.cc). One
// object at file scope, because the exit handlers and the signal handlers
// reach it.
#pragma once

#include <signal.h>

#include <cstdint>
#include <string>

#include "jsoncounts.h"
#include "report.h"
#include "settings.h"

namespace zarn {

struct RunState {
  ReportSettings settings;
  ReportFile report;
  JsonCounts json;  // with --json

  // Lines for standard error once the screen is given back: the explanation
  // of a failure. The run's last line (finalLine) follows them.
  std::string afterScreen;
  // On a terminal, the warnings (a configuration file that is missing, a
  // setting of the environment that is not taken) for standard error once
  // the screen is given back; plain output has them where they arise.
  std::string warnings;
  // In plain mode on a terminal that can show the screen, the warnings
  // written as plain lines, and consoleScreenReturns() when the last was:
  // once the screen comes back over them, they are written at the end too.
  std::string plainWarnings;
  unsigned plainWarningsReturns = 0;
  // One line per operand after the first, which the run ignores; written
  // after afterScreen, whatever the end.
  std::string ignoredNote;
  // For the signal handlers, written with write(2) alone: the lines the
  // end would have written (the warnings held for the end of the screen,
  // the explanation of an abort) and the last line, with a mark where the
  // handler puts the signal's name (armSignalEnd).
  char* volatile signalLines = nullptr;
  char* volatile signalEnd = nullptr;

  // -q: no screen; only failures and warnings reach standard error.
  bool quiet = false;
  // Whether standard error is a terminal, asked once at the start (the
  // screen, the summary and the end's lines all go by it).
  bool stderrTerminal = false;
  // Whether the run ends with its summary line (standard error is not a
  // terminal, or the run is quiet): one line a log can be searched for.
  bool summary = false;
  // The failure the summary names: the message of the data set or of the
  // abort ("Disk read error: USERS.IDX", "Unable to open QUEUE.LST").
  std::string failure;
  // The report has replaced the previous one.
  bool committed = false;
  // The report's name is one of the board's files: what stands there is no
  // previous list.
  bool targetIsBoardFile = false;
  // The counts go to standard output (--json -): nothing else may.
  bool stdoutTaken = false;
  // The run goes on as root, on a board of root's own (privileges.h).
  bool stayedRoot = false;
  // --json's name as given, for messages.
  std::string jsonName;
  long long startNanoseconds = 0;

  // The scan's progress: the users counted so far, and whether the scan's
  // line is on the console (a wait may show the count before the scan ends,
  // and in plain output a wait's lines break the scan's line).
  std::int32_t usersRead = 0;
  // The number on the terminal, its digits, and when it was drawn last (or
  // the scan began).
  long long progressShown = 0;
  int progressWidth = 0;
  long long progressDrawnAt = 0;
  bool scanning = false;
  bool scanLineBroken = false;

  // Set by the out-of-memory end: nothing may be allocated on the way out,
  // not even an exception to catch.
  bool memoryExhausted = false;
};
extern RunState run;

// The pauses to read the screen: after the usage text, and after an abort's
// message.
inline constexpr unsigned kUsagePauseMilliseconds = 1000;
inline constexpr unsigned kAbortPauseMilliseconds = 3000;

// CLOCK_MONOTONIC in nanoseconds.
long long monotonicNanoseconds();

// A pause to read the screen; a quiet run has none to read.
void pauseVisibly(unsigned milliseconds);

// The loaded data set's conferences and users (0 when it has none).
std::int32_t boardConferences();
std::int32_t boardUsers();

}  // namespace zarn

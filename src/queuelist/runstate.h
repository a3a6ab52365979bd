// One Queue List run: its options, settings, outputs, console, waits and
// progress, and its steps from the command line to the last line. The
// pipeline is in run.cc, how a run ends (its last lines and the process's
// handlers) in runend.cc.
//
// Every step returns: a failure the run itself finds ends it with an exit
// code (an abort, with its message and pause), and a fatal end of the data
// layer comes back to the run as an exception once its message has been
// written. What is the process's, not the run's (the signal handlers, the
// data layer's fatal hook, the new handler, the wait observer, the exit
// handler), reaches the one run that is under way through a single pointer.
#pragma once

#include <signal.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "console.h"
#include "jsoncounts.h"
#include "options.h"
#include "privileges.h"
#include "progress.h"
#include "report.h"
#include "settings.h"
#include "waitstatus.h"
#include "zarn/shareio.h"

namespace zarn {

// The pauses to read the screen: after the usage text, and after an abort's
// message.
inline constexpr unsigned kUsagePauseMilliseconds = 1000;
inline constexpr unsigned kAbortPauseMilliseconds = 3000;

// CLOCK_MONOTONIC in nanoseconds.
long long monotonicNanoseconds();

// The loaded data set's conferences and users (0 when it has none).
std::int32_t boardConferences();
std::int32_t boardUsers();

class QueueListRun {
 public:
  QueueListRun();
  ~QueueListRun();
  QueueListRun(const QueueListRun&) = delete;
  QueueListRun& operator=(const QueueListRun&) = delete;

  // The whole run; its exit code (see queueListMain). One run at a time in
  // a process. The process's handlers are the run's from its start on and
  // stay installed after it: the data layer's fatal hook, the new handler,
  // the ending signals and, on a terminal that can show the screen, the
  // job-control signals; the mask that holds back the ending signals once
  // the last lines are decided stays too. A caller that goes on after the
  // run puts back what it needs.
  int execute(int argc, char** argv);

 private:
  // The exit code when the run ends at a step, nothing when it goes on.
  using Ending = std::optional<int>;

  // --- The pipeline (run.cc).
  int runSteps(int argc, char** argv);
  Ending start(int argc, char** argv);
  void startScreen();
  Ending takeBoardUser();
  Ending readRunSettings();
  int reportCannotBeOpened(const std::string& outputName);
  int countsCannotBeOpened(const std::string& jsonPath);
  Ending prepareOutputs(const std::string& outputName);
  Ending readBoardHome();
  void loadBoard();
  Ending refuseBoardFileTargets(const std::string& outputName);
  Ending createOutputs(const std::string& outputName);
  std::vector<std::uint16_t> countQueuedUsers();
  void writeRows(std::time_t runTime, const std::vector<std::uint16_t>& queuedCounts);
  int commit(const std::string& outputName);
  const char* configName() const;

  // --- How it ends (runend.cc).
  // A pause to read the screen; a quiet run has none to read.
  void pauseVisibly(unsigned milliseconds);
  // A warning line ("zarn: ..." and its line end): in plain output at once,
  // on its own line; on a terminal once the screen is given back; in a
  // quiet run straight to standard error.
  void warn(const std::string& line);
  // The lines of shareio where an emulator's sharing modes were not seen or
  // not taken part in (sharingNotices), each warned once.
  void warnSharingNotices();
  // `text` to standard error, broken at word boundaries to fit a terminal.
  void writeToStandardError(const std::string& text);
  std::string fittedToTerminal(const std::string& text);
  // Prepares what a signal writes at the end: in the summary's form what
  // follows "zarn: ended by SIGNAL", else the last line of a failed run; to
  // be called again whenever what the list became changes.
  void armSignalEnd();
  void armSignalLines(const std::string& more);
  void replaceSignalText(char* volatile& slot, const std::string& plain);
  std::string heldWarnings() const;
  bool previousListKept() const;
  std::string listOutcome() const;
  std::string countsDestination() const;
  std::string finalLine(bool succeeded);
  // "Unable to open NAME" or "Unable to write NAME" (`unable` and the
  // name), "Aborting program", a pause to read it, exit code 1 (finish).
  int abortRun(const char* unable, const std::string& shownName);
  // Sets white on black, closes every stream, shows the cursor at column 1
  // of row 24, gives the terminal back, writes the last lines and releases
  // the data set: `exitCode`, or 1 when the counts for a stream cannot be
  // written.
  int finish(int exitCode);
  // The data layer's fatal end, from its hook: the message on standard
  // output and standard error, its explanation and the last lines; then
  // back to execute through the data layer's exception (fatalToException),
  // or, without memory, the process's end.
  [[noreturn]] void fatalEnd(const char* message);
  [[noreturn]] void fatalEndWithoutMemory(const char* message);
  // What follows a fatal end once it is back in execute: the temporary
  // report and counts removed, the terminal given back; exit code 1.
  int afterFatalEnd();
  void installExitHandlers();
  // Ends the run before it starts, with "Not enough memory!" and the
  // reason, exit code 1, when the stack may not grow as far as a run needs
  // (ulimit -s of a few KiB, where the run would die by SIGSEGV without a
  // word); `quiet` as -q.
  static Ending refuseTooSmallStack(int argc, char** argv, bool quiet);

  // --- The process's handlers: each reaches the run through active_.
  static void onFatal(const char* format, ...);  // NOLINT(cert-dcl50-cpp)
  [[noreturn]] static void onOutOfMemory();
  static void onSignal(int signal);
  static void onStop(int signal);
  static void onContinue(int signal);
  static void onResize(int signal);
  static void onWaitEvent(const WaitEvent& event);
  static void atProcessExit();

  static std::atomic<QueueListRun*> active_;

  ProgramOptions options_;
  // The user --user named, once known to be one.
  std::optional<RunUser> namedUser_;
  ReportSettings settings_;
  ReportFile report_;
  JsonCounts json_;  // with --json

  // Lines for standard error once the screen is given back: the
  // explanation of a failure. The run's last line (finalLine) follows them.
  std::string afterScreen_;
  // On a terminal, the warnings (a configuration file that is missing, a
  // setting of the environment that is not taken) for standard error once
  // the screen is given back; plain output has them where they arise.
  std::string warnings_;
  // In plain mode on a terminal that can show the screen, the warnings
  // written as plain lines, and the console's screenReturns() when the last
  // was: once the screen comes back over them, they are written at the end
  // too.
  std::string plainWarnings_;
  unsigned plainWarningsReturns_ = 0;
  // One line per operand after the first, which the run ignores; written
  // after afterScreen_, whatever the end.
  std::string ignoredNote_;
  // For the signal handlers, written with write(2) alone: the lines the
  // end would have written (the warnings held for the end of the screen,
  // the explanation of an abort) and the last line, with a mark where the
  // handler puts the signal's name (armSignalEnd).
  char* volatile signalLines_ = nullptr;
  char* volatile signalEnd_ = nullptr;
  // The notices of sharingNotices() warned so far.
  std::size_t noticesWarned_ = 0;

  // -q: no screen; only failures and warnings reach standard error.
  bool quiet_ = false;
  // Whether standard error is a terminal, asked once at the start (the
  // screen, the summary and the end's lines all go by it).
  bool stderrTerminal_ = false;
  // Whether the run ends with its summary line (standard error is not a
  // terminal, or the run is quiet): one line a log can be searched for.
  bool summary_ = false;
  // The failure the summary names: the message of the data set or of the
  // abort ("Disk read error: USERS.IDX", "Unable to open QUEUE.LST").
  std::string failure_;
  // The report has replaced the previous one.
  bool committed_ = false;
  // The report's name is one of the board's files: what stands there is no
  // previous list.
  bool targetIsBoardFile_ = false;
  // The counts go to standard output (--json -): nothing else may.
  bool stdoutTaken_ = false;
  // The run goes on as root, on a board of root's own (privileges.h).
  bool stayedRoot_ = false;
  // --json's name as given, for messages.
  std::string jsonName_;
  long long startNanoseconds_ = 0;
  // Set by the out-of-memory end: nothing may be allocated on the way out,
  // not even an exception to catch.
  volatile sig_atomic_t memoryExhausted_ = 0;

  Console console_;
  WaitStatus wait_{console_};
  ScanProgressLine progress_{console_};
};

}  // namespace zarn

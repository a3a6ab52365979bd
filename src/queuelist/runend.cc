// How a run ends: its last lines and its handlers.
#include "runend.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "console.h"
#include "explain.h"
#include "jsoncounts.h"
#include "printable.h"
#include "report.h"
#include "run.h"
#include "runstate.h"
#include "signals.h"
#include "waitstatus.h"
#include "zarn/bbsdata.h"
#include "zarn/shareio.h"
#include "zarn/syscalls.h"

namespace zarn {
namespace {

// Whether a previous list stands where the report goes, and stays.
bool previousListKept() {
  return !run.committed && run.report.replacesExisting && !run.targetIsBoardFile;
}

// What became of the list, for a run that did not end well.
std::string listOutcome() {
  const std::string report = printable(run.report.shownPath);
  if (run.committed) return "the queue list was written to " + report;
  if (previousListKept()) return "the previous queue list in " + report + " was kept";
  return "no queue list was written";
}

// Where the counts went, for the summary: empty without --json.
std::string countsDestination() {
  if (run.jsonName.empty()) return "";
  if (run.stdoutTaken) return " and the counts to standard output";
  const std::string& shown = run.json.file.shownPath;
  return " and the counts to " + printable(shown.empty() ? run.jsonName : shown);
}

std::string counted(long long number, const char* one, const char* many) {
  return std::to_string(number) + " " + (number == 1 ? one : many);
}

// The run's last line on standard error. In the summary's form:
//   zarn: queue list written to PATH: 250 users, 24 conferences, 0.02 s
//   zarn: failed: MESSAGE; the previous queue list in PATH was kept
// (or "; no queue list was written", or "; the queue list was written to
// PATH" when only the counts failed); on a terminal where the list went, or
// that the previous one was kept. A quiet run that succeeds has none.
std::string finalLine(bool succeeded) {
  const std::string report = printable(run.report.shownPath);
  if (succeeded) {
    if (run.quiet) return "";
    if (!run.summary) return "Queue list written to " + report + "\n";
    char elapsed[32];
    std::snprintf(elapsed, sizeof elapsed, "%.2f s",
                  static_cast<double>(monotonicNanoseconds() - run.startNanoseconds) / 1e9);
    return "zarn: queue list written to " + report + countsDestination() + ": " +
           counted(boardUsers(), "user", "users") + ", " +
           counted(boardConferences(), "conference", "conferences") + ", " + elapsed + "\n";
  }
  if (run.summary) return "zarn: failed: " + run.failure + "; " + listOutcome() + "\n";
  if (run.committed) return "Queue list written to " + report + "\n";
  if (previousListKept()) return "The previous queue list in " + report + " was kept\n";
  return "";
}

// The lines for standard error once the screen is given back. On a
// terminal (with the full screen or plain lines) a long one (a path, its
// reason and the fix) is broken at a word boundary before the terminal
// would break it inside a word.
std::string fittedToTerminal(const std::string& text) {
  if (!consoleIsTerminal() && !run.stderrTerminal) return text;
  struct winsize size {};
  const std::size_t columns =
      ::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 80;
  return wrapAtWords(text, columns);
}

// Where the handler writes the signal's name in the text it is given.
constexpr char kSignalNameMark = '\x01';
// The longest name the handler writes, which the text is fitted with.
constexpr std::string_view kLongestSignalName = "SIGQUIT";

// A heap copy of `text` in `slot`, for the signal handlers (fitted to the
// terminal's width now, as the end would fit it, with the longest signal
// name in place of the first kSignalNameMark); the old copy goes once the
// new one is in place.
void replaceSignalText(char* volatile& slot, const std::string& plain) {
  std::string text = plain;
  const std::size_t mark = text.find(kSignalNameMark);
  if (mark != std::string::npos) text.replace(mark, 1, kLongestSignalName);
  text = fittedToTerminal(text);
  if (mark != std::string::npos) {
    const std::size_t name = text.find(kLongestSignalName);
    if (name != std::string::npos)
      text.replace(name, kLongestSignalName.size(), 1, kSignalNameMark);
  }
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy) std::memcpy(copy, text.c_str(), text.size() + 1);
  char* old = slot;
  slot = copy;
  std::free(old);
}

// The warnings that the end writes: those held for the end of the screen,
// and those written as plain lines before the screen was drawn again (a
// window grown back to its size), which the screen has cleared.
std::string heldWarnings() {
  if (consoleScreenReturns() == run.plainWarningsReturns) return run.warnings;
  return run.warnings + run.plainWarnings;
}

// The lines a signal writes before the end: the warnings held for the end
// of the screen and `more` (an abort's explanation).
void armSignalLines(const std::string& more) {
  replaceSignalText(run.signalLines, heldWarnings() + more);
}

// Whether standard output and standard error are the same file (a terminal,
// one log for both): a fatal message is then written once.
bool sameOutputs() {
  struct stat out {};
  struct stat err {};
  if (systemCalls().fstat(STDOUT_FILENO, &out) != 0 ||
      systemCalls().fstat(STDERR_FILENO, &err) != 0) {
    return false;
  }
  return out.st_dev == err.st_dev && out.st_ino == err.st_ino;
}

// Every exit that does not come through finishRun: a fatal error in the
// data set (the handler has written its message to standard output), or an
// exit from anywhere else. The temporary report goes, the terminal comes
// back.
void atExit() {
  std::fflush(stdout);
  discardReport(run.report);
  discardJsonCounts(run.json);
  restoreConsole(true);
}

// The signals that end a run through onSignal.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};

// From the run's last lines on its outcome is decided: an ending signal
// that comes then is held back and goes with the process, whose exit code
// is the one the last lines tell. Else a SIGTERM just after "queue list
// written" would write a second summary line and end the run with 143.
void holdEndingSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : kEndingSignals) sigaddset(&set, signal);
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
}

// The name of an ending signal, for "zarn: ended by SIGTERM".
const char* signalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    case SIGQUIT:
      return "SIGQUIT";
    case SIGPIPE:
      return "SIGPIPE";
    default:
      return "a signal";
  }
}

// Writes `text`, with `name` in place of its first kSignalNameMark.
void writeFromSignal(const char* text, const char* name = "") {
  if (text == nullptr) return;
  std::size_t length = 0;
  while (text[length] != '\0' && text[length] != kSignalNameMark) ++length;
  writeAll(STDERR_FILENO, text, length);
  if (text[length] == '\0') return;
  writeFromSignal(name);
  writeFromSignal(text + length + 1);
}

void onSignal(int signal) {
  discardReportFromSignal();
  restoreConsoleFromSignal();
  writeFromSignal(run.signalLines);
  writeFromSignal(run.signalEnd, signalName(signal));
  endBySignal(signal);
}

}  // namespace

// The end a signal gives the run now: in the summary's form "zarn: ended by
// SIGNAL" and what became of the list, else the last line of a failed run;
// during a wait, also what it was waiting for ("zarn: ended by SIGTERM while
// waiting for USERS.SUP record 5000, locked by process 4711 (dosemu2.bin)").
void armSignalEnd() {
  const std::string waiting = waitInProgress();
  const std::string ended = std::string("zarn: ended by ") + kSignalNameMark +
                            (waiting.empty() ? "" : " while waiting for " + printable(waiting));
  std::string end;
  if (run.summary) {
    end = ended + "; " + listOutcome() + "\n";
  } else {
    end = (waiting.empty() ? "" : ended + "\n") + finalLine(false);
  }
  replaceSignalText(run.signalEnd, end);
}

// A warning line ("zarn: ..." and its line end): in plain output at once,
// on its own line; on a terminal once the screen is given back; in a quiet
// run straight to standard error.
void warn(const std::string& line) {
  if (run.quiet) {
    writeToStandardError(line);
  } else if (consoleIsTerminal()) {
    run.warnings += line;
    armSignalLines("");
  } else {
    consoleEndLine();
    consoleWritePlain(line);
    consoleFlush();
    if (consoleKeepsScreen()) {
      // Kept for the end too, in case the screen comes back over it.
      if (consoleScreenReturns() != run.plainWarningsReturns) {
        run.warnings += run.plainWarnings;
        run.plainWarnings.clear();
      }
      run.plainWarnings += line;
      run.plainWarningsReturns = consoleScreenReturns();
    }
  }
}

// The lines of shareio where an emulator's sharing modes were not seen or
// not taken part in (sharingNotices), each warned once.
void warnSharingNotices() {
  static std::size_t warned = 0;
  const std::vector<std::string> notices = sharingNotices();
  for (; warned < notices.size(); ++warned) warn("zarn: " + printable(notices[warned]) + "\n");
}

void writeToStandardError(const std::string& text) {
  const std::string fitted = fittedToTerminal(text);
  writeAll(STDERR_FILENO, fitted.data(), fitted.size());
}

// The run's fatal handler, in place of the data set's default: the message
// keeps its words and goes to standard output, now with a line end, and to
// standard error as well when that is another file, so either stream alone
// tells why the run ended with exit code 1. After the screen is given back
// one more line on standard error explains it.
void runFatal(const char* format, ...) {  // NOLINT(cert-dcl50-cpp)
  char message[1024];
  va_list arguments;
  va_start(arguments, format);
  const int length = std::vsnprintf(message, sizeof message, format, arguments);
  va_end(arguments);
  if (length < 0) message[0] = '\0';
  if (run.memoryExhausted) {
    // Without memory: what the console holds, the terminal given back with
    // the bytes made at its start, and the message on both streams, each
    // with write(2) alone.
    consoleFlush();
    restoreConsoleFromSignal();
    const std::size_t size = std::strlen(message);
    std::fflush(stdout);
    if (!run.stdoutTaken) {
      writeAll(STDOUT_FILENO, message, size);
      writeAll(STDOUT_FILENO, "\n", 1);
    }
    if (run.stdoutTaken || !sameOutputs()) {
      writeAll(STDERR_FILENO, message, size);
      writeAll(STDERR_FILENO, "\n", 1);
    }
    std::exit(1);
  }
  // A status line stays, naming what was waited for and who held it; the
  // message goes below it.
  endStatus();
  consoleEndLine();
  consoleFlush();
  // With the counts on standard output (--json -) the message goes to
  // standard error alone, so the counts' reader never takes it for them.
  if (!run.stdoutTaken) {
    std::fputs(message, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  try {
    run.failure = message;
    // A wait that ran out says in the summary what stayed held, and by whom.
    if (lastFailure().cause == FailureCause::none) {
      const std::string waited = waitSummary();
      if (!waited.empty()) run.failure += " (" + printable(waited) + ")";
    }
    if (run.stdoutTaken || !sameOutputs()) {
      consoleWrite(message);
      consoleWrite("\n\r");
      consoleFlush();
    }
    restoreConsole(false);
    warnSharingNotices();
    holdEndingSignals();
    const std::string explanation = explainFatal(lastFailure());
    if (!explanation.empty()) writeToStandardError("zarn: " + explanation + "\n");
    writeToStandardError(heldWarnings() + run.ignoredNote + finalLine(false));
  } catch (...) {
    // No memory for the explanation: the message above has been said.
  }
  std::exit(1);
}

// The report or the counts cannot be had: "Unable to open NAME" or "Unable
// to write NAME", "Aborting program", a pause to read it, exit code 1.
// A signal during the pause still writes what the end would have.
[[noreturn]] void abortRun(const char* unable, const std::string& shownName) {
  run.failure = unable + printable(shownName);
  consoleWrite(unable);
  consoleWriteFileText(shownName);
  consoleWrite("\n\r");
  consoleWrite("Aborting program\n\n\r");
  armSignalLines(run.afterScreen + run.ignoredNote);
  armSignalEnd();
  pauseVisibly(kAbortPauseMilliseconds);
  finishRun(1);
}

// Any allocation of the run that cannot be had (the scan's window, a
// message, a table of the data set) ends as the data set's own tables do:
// the fatal hook's out-of-memory message, exit code 1, and atExit removes
// the temporary report. No std::bad_alloc ever leaves the run uncaught.
void outOfMemory() {
  std::set_new_handler(nullptr);
  run.memoryExhausted = true;
  fatalHandler("Not enough memory!");
  std::abort();  // a fatal handler must not return
}

// The stack a run needs beyond what its start holds already: the terminal's
// description alone takes about 100 KiB of it (the terminfo library reads an
// entry into buffers on the stack), a run in plain lines about 20 KiB, the
// scan's threads get as much as the limit gives the first one.
constexpr std::uintptr_t kStackNeeded = std::uintptr_t{256} * 1024;

void refuseTooSmallStack(int argc, char** argv, bool quiet) {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_STACK, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
  // The stack's top lies above the strings of the arguments and the
  // environment, which the limit counts too.
  const char here = 0;
  const auto bottom = reinterpret_cast<std::uintptr_t>(&here);
  std::uintptr_t top = bottom;
  auto above = [&top](const char* text) {
    if (text == nullptr) return;
    const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(text) + std::strlen(text) + 1;
    if (end > top) top = end;
  };
  for (int k = 0; k < argc; ++k) above(argv[k]);
  for (char** variable = environ; variable != nullptr && *variable != nullptr; ++variable) {
    above(*variable);
  }
  const std::uintptr_t needed = top - bottom + kStackNeeded;
  if (limit.rlim_cur >= needed) return;
  // Nothing else has run: the message as the data set's fatal end writes
  // it, the reason, and the summary where a run ends with one.
  const char message[] = "Not enough memory!\n";
  writeAll(STDOUT_FILENO, message, sizeof message - 1);
  if (!sameOutputs()) writeAll(STDERR_FILENO, message, sizeof message - 1);
  const std::string reason =
      "zarn: the stack may grow to " + std::to_string(limit.rlim_cur / 1024) +
      " KiB only (ulimit -s), and a run needs " + std::to_string((needed + 1023) / 1024) +
      " KiB\n";
  writeAll(STDERR_FILENO, reason.data(), reason.size());
  if (quiet || ::isatty(STDERR_FILENO) != 1) {
    const char summary[] = "zarn: failed: Not enough memory!; no queue list was written\n";
    writeAll(STDERR_FILENO, summary, sizeof summary - 1);
  }
  std::exit(1);
}

void installExitHandlers() {
  std::atexit(atExit);
  installEndingSignals(kEndingSignals, onSignal);
}

void finishRun(int exitCode) {
  setBackground(kBlack);
  setTextColour(kWhite);
  discardReport(run.report);  // nothing left to discard after a commit
  // The counts for a stream wait for the screen to be given back.
  if (exitCode != 0 || run.json.streamFd < 0) discardJsonCounts(run.json);
  closeAllStreams();
  warnSharingNotices();
  showCursor();
  gotoXY(1, 24);
  restoreConsole(false);
  // The counts for a stream (--json -) once the report is in place and the
  // terminal given back, so that they come whole and after the screen.
  if (exitCode == 0 && run.json.streamFd >= 0 && !commitJsonCounts(run.json)) {
    const int error = errno;
    run.afterScreen +=
        "zarn: cannot write the counts to " +
        (run.stdoutTaken ? std::string("standard output") : printable(run.jsonName)) + ": " +
        std::strerror(error) + "\n";
    run.failure = "Unable to write " + printable(run.jsonName);
    exitCode = 1;
  }
  const std::string last =
      heldWarnings() + run.afterScreen + run.ignoredNote + finalLine(exitCode == 0);
  holdEndingSignals();
  writeToStandardError(last);
  std::exit(exitCode);
}

void endOutOfMemory() {
  outOfMemory();
  std::abort();  // not reached
}

}  // namespace zarn

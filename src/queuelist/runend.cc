// How a run ends, whichever way: the last lines on standard error (the
// summary, the warnings held for the end of the screen), the abort for a
// report or counts that cannot be had, the finish, the data layer's fatal
// end, and the process's handlers (fatal hook, new handler, exit handler,
// ending and job-control signals, wait observer), which give the terminal
// back and remove the temporary report.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
#include "runstate.h"
#include "signals.h"
#include "syscalls_internal.h"
#include "terminal.h"
#include "waitstatus.h"
#include "zarn/bbsdata.h"
#include "zarn/shareio.h"

namespace zarn {

std::atomic<QueueListRun*> QueueListRun::active_{nullptr};
static_assert(std::atomic<QueueListRun*>::is_always_lock_free,
              "the signal handlers read the run's pointer");

namespace {

std::string counted(long long number, const char* one, const char* many) {
  return std::to_string(number) + " " + (number == 1 ? one : many);
}

// Where the handler writes the signal's name in the text it is given.
constexpr char kSignalNameMark = '\x01';
// The longest name the handler writes, which the text is fitted with.
constexpr std::string_view kLongestSignalName = "SIGQUIT";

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
  systemCalls().signalMask(SIG_BLOCK, &set, nullptr);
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

// The stack a run needs beyond what its start holds already, with room to
// spare: the terminal's description takes the most of it (the terminfo
// library reads an entry into buffers on the stack), a run in plain lines
// far less, and the scan's threads get as much as the limit gives the first
// one (docs/performance.md has what runs touch).
constexpr std::uintptr_t kStackNeeded = std::uintptr_t{256} * 1024;

}  // namespace

QueueListRun::QueueListRun() = default;

QueueListRun::~QueueListRun() {
  std::free(signalLines_);
  std::free(signalEnd_);
}

void QueueListRun::pauseVisibly(unsigned milliseconds) {
  console_.flush();
  if (!quiet_) pauseMilliseconds(milliseconds);
}

// Whether a previous list stands where the report goes, and stays.
bool QueueListRun::previousListKept() const {
  return !committed_ && report_.replacesExisting && !targetIsBoardFile_;
}

// What became of the list, for a run that did not end well.
std::string QueueListRun::listOutcome() const {
  const std::string report = printable(report_.shownPath);
  if (committed_) return "the queue list was written to " + report;
  if (previousListKept()) return "the previous queue list in " + report + " was kept";
  return "no queue list was written";
}

// Where the counts went, for the summary: empty without --json.
std::string QueueListRun::countsDestination() const {
  if (jsonName_.empty()) return "";
  if (stdoutTaken_) return " and the counts to standard output";
  const std::string& shown = json_.file.shownPath;
  return " and the counts to " + printable(shown.empty() ? jsonName_ : shown);
}

// The run's last line on standard error. In the summary's form:
//   zarn: queue list written to PATH: 250 users, 24 conferences, 0.02 s
//   zarn: failed: MESSAGE; the previous queue list in PATH was kept
// (or "; no queue list was written", or "; the queue list was written to
// PATH" when only the counts failed); on a terminal where the list went, or
// that the previous one was kept. A quiet run that succeeds has none.
std::string QueueListRun::finalLine(bool succeeded) {
  const std::string report = printable(report_.shownPath);
  if (succeeded) {
    if (quiet_) return "";
    if (!summary_) return "Queue list written to " + report + "\n";
    char elapsed[32];
    std::snprintf(elapsed, sizeof elapsed, "%.2f s",
                  static_cast<double>(monotonicNanoseconds() - startNanoseconds_) / 1e9);
    return "zarn: queue list written to " + report + countsDestination() + ": " +
           counted(boardUsers(), "user", "users") + ", " +
           counted(boardConferences(), "conference", "conferences") + ", " + elapsed + "\n";
  }
  if (summary_) return "zarn: failed: " + failure_ + "; " + listOutcome() + "\n";
  if (committed_) return "Queue list written to " + report + "\n";
  if (previousListKept()) return "The previous queue list in " + report + " was kept\n";
  return "";
}

// The lines for standard error once the screen is given back. On a
// terminal (with the full screen or plain lines) a long one (a path, its
// reason and the fix) is broken at a word boundary before the terminal
// would break it inside a word.
std::string QueueListRun::fittedToTerminal(const std::string& text) {
  if (!console_.isTerminal() && !stderrTerminal_) return text;
  int rows = 0, columns = 0;
  if (!terminalSize(STDERR_FILENO, rows, columns)) columns = 80;
  return wrapAtWords(text, static_cast<std::size_t>(columns));
}

// A heap copy of `text` in `slot`, for the signal handlers (fitted to the
// terminal's width now, as the end would fit it, with the longest signal
// name in place of the first kSignalNameMark); the old copy goes once the
// new one is in place.
void QueueListRun::replaceSignalText(char* volatile& slot, const std::string& plain) {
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
std::string QueueListRun::heldWarnings() const {
  if (console_.screenReturns() == plainWarningsReturns_) return warnings_;
  return warnings_ + plainWarnings_;
}

// The lines a signal writes before the end: the warnings held for the end
// of the screen and `more` (an abort's explanation).
void QueueListRun::armSignalLines(const std::string& more) {
  replaceSignalText(signalLines_, heldWarnings() + more);
}

// The end a signal gives the run now: in the summary's form "zarn: ended by
// SIGNAL" and what became of the list, else the last line of a failed run;
// during a wait, also what it was waiting for ("zarn: ended by SIGTERM while
// waiting for USERS.SUP record 5000, locked by process 4711 (dosemu2.bin)").
void QueueListRun::armSignalEnd() {
  const std::string waiting = wait_.inProgress();
  const std::string ended = std::string("zarn: ended by ") + kSignalNameMark +
                            (waiting.empty() ? "" : " while waiting for " + printable(waiting));
  std::string end;
  if (summary_) {
    end = ended + "; " + listOutcome() + "\n";
  } else {
    end = (waiting.empty() ? "" : ended + "\n") + finalLine(false);
  }
  replaceSignalText(signalEnd_, end);
}

void QueueListRun::warn(const std::string& line) {
  if (quiet_) {
    writeToStandardError(line);
  } else if (console_.isTerminal()) {
    warnings_ += line;
    armSignalLines("");
  } else {
    console_.endLine();
    console_.writePlain(line);
    console_.flush();
    if (console_.keepsScreen()) {
      // Kept for the end too, in case the screen comes back over it.
      if (console_.screenReturns() != plainWarningsReturns_) {
        warnings_ += plainWarnings_;
        plainWarnings_.clear();
      }
      plainWarnings_ += line;
      plainWarningsReturns_ = console_.screenReturns();
    }
  }
}

void QueueListRun::warnSharingNotices() {
  const std::vector<std::string> notices = sharingNotices();
  for (; noticesWarned_ < notices.size(); ++noticesWarned_) {
    warn("zarn: " + printable(notices[noticesWarned_]) + "\n");
  }
}

void QueueListRun::writeToStandardError(const std::string& text) {
  const std::string fitted = fittedToTerminal(text);
  writeAll(STDERR_FILENO, fitted.data(), fitted.size());
}

// The run's fatal end, in place of the data set's default: the message
// keeps its words and goes to standard output, now with a line end, and to
// standard error as well when that is another file, so either stream alone
// tells why the run ended with exit code 1. After the screen is given back
// one more line on standard error explains it.
void QueueListRun::fatalEnd(const char* message) {
  if (memoryExhausted_) fatalEndWithoutMemory(message);
  // A status line stays, naming what was waited for and who held it; the
  // message goes below it.
  console_.endStatus();
  console_.endLine();
  console_.flush();
  // With the counts on standard output (--json -) the message goes to
  // standard error alone, so the counts' reader never takes it for them.
  if (!stdoutTaken_) {
    std::fputs(message, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  try {
    failure_ = message;
    // A wait that ran out says in the summary what stayed held, and by whom.
    if (lastFailure().cause == FailureCause::none) {
      const std::string waited = wait_.summary();
      if (!waited.empty()) failure_ += " (" + printable(waited) + ")";
    }
    if (stdoutTaken_ || !sameOutputs()) {
      console_.write(message);
      console_.write("\n\r");
      console_.flush();
    }
    console_.restore(false);
    warnSharingNotices();
    holdEndingSignals();
    const std::string explanation = explainFatal(lastFailure(), wait_.explanation());
    if (!explanation.empty()) writeToStandardError("zarn: " + explanation + "\n");
    writeToStandardError(heldWarnings() + ignoredNote_ + finalLine(false));
  } catch (...) {
    // No memory for the explanation: the message above has been said.
  }
  // Back to execute, the data set released as the process's end would
  // have released it.
  fatalToException("%s", message);
}

// Without memory: what the console holds, the terminal given back with the
// bytes made at its start, and the message on both streams, each with
// write(2) alone; then the process's end, where the exit handler removes
// the temporary report.
void QueueListRun::fatalEndWithoutMemory(const char* message) {
  console_.flush();
  console_.restoreFromSignal();
  const std::size_t size = std::strlen(message);
  std::fflush(stdout);
  if (!stdoutTaken_) {
    writeAll(STDOUT_FILENO, message, size);
    writeAll(STDOUT_FILENO, "\n", 1);
  }
  if (stdoutTaken_ || !sameOutputs()) {
    writeAll(STDERR_FILENO, message, size);
    writeAll(STDERR_FILENO, "\n", 1);
  }
  std::exit(1);
}

int QueueListRun::afterFatalEnd() {
  std::fflush(stdout);
  discardReport(report_);
  discardJsonCounts(json_);
  console_.restore(true);
  return 1;
}

// The report or the counts cannot be had: "Unable to open NAME" or "Unable
// to write NAME", "Aborting program", a pause to read it, exit code 1.
// A signal during the pause still writes what the end would have.
int QueueListRun::abortRun(const char* unable, const std::string& shownName) {
  failure_ = unable + printable(shownName);
  console_.write(unable);
  console_.writeFileText(shownName);
  console_.write("\n\r");
  console_.write("Aborting program\n\n\r");
  armSignalLines(afterScreen_ + ignoredNote_);
  armSignalEnd();
  pauseVisibly(kAbortPauseMilliseconds);
  return finish(1);
}

int QueueListRun::finish(int exitCode) {
  console_.setBackground(kBlack);
  console_.setTextColour(kWhite);
  discardReport(report_);  // nothing left to discard after a commit
  // The counts for a stream wait for the screen to be given back.
  if (exitCode != 0 || json_.streamFd < 0) discardJsonCounts(json_);
  closeAllStreams();
  warnSharingNotices();
  console_.showCursor();
  console_.gotoXY(1, 24);
  console_.restore(false);
  // The counts for a stream (--json -) once the report is in place and the
  // terminal given back, so that they come whole and after the screen.
  if (exitCode == 0 && json_.streamFd >= 0 && !commitJsonCounts(json_)) {
    const int error = errno;
    afterScreen_ += "zarn: cannot write the counts to " +
                    (stdoutTaken_ ? std::string("standard output") : printable(jsonName_)) + ": " +
                    std::strerror(error) + "\n";
    failure_ = "Unable to write " + printable(jsonName_);
    exitCode = 1;
  }
  const std::string last = heldWarnings() + afterScreen_ + ignoredNote_ + finalLine(exitCode == 0);
  holdEndingSignals();
  writeToStandardError(last);
  // Nothing of the data set outlives the run: its streams were closed
  // above, its tables go now.
  releaseDataSet();
  return exitCode;
}

QueueListRun::Ending QueueListRun::refuseTooSmallStack(int argc, char** argv, bool quiet) {
  struct rlimit limit {};
  if (systemCalls().getrlimit(RLIMIT_STACK, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::nullopt;
  }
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
  if (limit.rlim_cur >= needed) return std::nullopt;
  // Nothing else has run: the message as the data set's fatal end writes
  // it, the reason, and the summary where a run ends with one.
  const char message[] = "Not enough memory!\n";
  writeAll(STDOUT_FILENO, message, sizeof message - 1);
  if (!sameOutputs()) writeAll(STDERR_FILENO, message, sizeof message - 1);
  const std::string reason =
      "zarn: the stack may grow to " + std::to_string(limit.rlim_cur / 1024) +
      " KiB only (ulimit -s), and a run needs " + std::to_string((needed + 1023) / 1024) + " KiB\n";
  writeAll(STDERR_FILENO, reason.data(), reason.size());
  if (quiet || !isTerminal(STDERR_FILENO)) {
    const char summary[] = "zarn: failed: Not enough memory!; no queue list was written\n";
    writeAll(STDERR_FILENO, summary, sizeof summary - 1);
  }
  return 1;
}

void QueueListRun::installExitHandlers() {
  // Once per process: the handler looks for the run under way.
  static const bool atExitInstalled = std::atexit(atProcessExit) == 0;
  static_cast<void>(atExitInstalled);
  installEndingSignals(kEndingSignals, onSignal);
}

// --- The process's handlers.

// The data layer's fatal hook (fatalHandler) from the run's start: formats
// the message as the data set's default does, then the run's fatal end.
// Outside a run, the data set's default.
void QueueListRun::onFatal(const char* format, ...) {  // NOLINT(cert-dcl50-cpp)
  char message[1024];
  va_list arguments;
  va_start(arguments, format);
  const int length = std::vsnprintf(message, sizeof message, format, arguments);
  va_end(arguments);
  if (length < 0) message[0] = '\0';
  QueueListRun* run = active_.load();
  if (run == nullptr) defaultFatal("%s", message);
  run->fatalEnd(message);
}

// Any allocation of the run that cannot be had (the scan's window, a
// message, a table of the data set) ends as the data set's own tables do:
// the fatal hook's out-of-memory message, exit code 1, and the exit handler
// removes the temporary report. No std::bad_alloc ever leaves the run
// uncaught.
void QueueListRun::onOutOfMemory() {
  std::set_new_handler(nullptr);
  if (QueueListRun* run = active_.load()) run->memoryExhausted_ = 1;
  fatalHandler("Not enough memory!");
  std::abort();  // a fatal handler must not return
}

// Every exit of the process that the run does not return from: the
// data set's fatal end for want of memory, or an exit from anywhere else.
// The temporary report goes, the terminal comes back.
void QueueListRun::atProcessExit() {
  QueueListRun* run = active_.load();
  if (run == nullptr) return;
  std::fflush(stdout);
  discardReport(run->report_);
  discardJsonCounts(run->json_);
  run->console_.restore(true);
}

void QueueListRun::onSignal(int signal) {
  discardReportFromSignal();
  if (QueueListRun* run = active_.load()) {
    run->console_.restoreFromSignal();
    writeFromSignal(run->signalLines_);
    writeFromSignal(run->signalEnd_, signalName(signal));
  }
  endBySignal(signal);
}

void QueueListRun::onStop(int) {
  if (QueueListRun* run = active_.load()) {
    run->console_.onStopSignal(onStop);
  } else {
    stopForJobControl(onStop);
  }
}

void QueueListRun::onContinue(int) {
  if (QueueListRun* run = active_.load()) run->console_.onContinueSignal();
}

void QueueListRun::onResize(int) {
  if (QueueListRun* run = active_.load()) run->console_.onResizeSignal();
}

void QueueListRun::onWaitEvent(const WaitEvent& event) {
  if (QueueListRun* run = active_.load()) run->wait_.observe(event);
}

}  // namespace zarn

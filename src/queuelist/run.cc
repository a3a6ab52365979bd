// The Queue List run, from the start screen to the finish.
#include "run.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "boardfiles.h"
#include "console.h"
#include "count.h"
#include "cp437.h"
#include "explain.h"
#include "jsoncounts.h"
#include "options.h"
#include "printable.h"
#include "report.h"
#include "scan.h"
#include "settings.h"
#include "signals.h"
#include "waitstatus.h"
#include "zarn/bbsdata.h"
#include "zarn/recordscan.h"
#include "zarn/shareio.h"
#include "zarn/syscalls.h"

namespace zarn {
namespace {

// The banner's block art, columns 5 to 76 of rows 2 to 8:
//   '#' full block, '_' lower half and '^' upper half, red on black;
//   'b' upper half and 'p' lower half, black on red (showing red below and
//   above); ' ' nothing, where the frame's line shows through on rows 4
//   and 6.
constexpr const char* kArt[7] = {
    "###############       b#######b       ############b      ####        ###",
    "         _###p       ###     ###      ###        ###     #####       ###",
    "       _###p        ###       ###     ###        ###     ### ###     ###",
    "     _###p          #############     ###########^       ###   ###   ###",
    "   _###p            ###       ###     ###    ###         ###     ### ###",
    " _###p              ###       ###     ###      ###       ###       #####",
    "###############     ###       ###     ###        ###     ###        ####",
};
constexpr int kArtLeft = 5;  // column of the art's first character
constexpr int kArtTop = 2;   // row of its first line

constexpr std::uint8_t kRedOnBlack = cellAttribute(kRed, kBlack);
constexpr std::uint8_t kBlackOnRed = cellAttribute(kBlack, kRed);
constexpr std::uint8_t kLightBlueOnBlack = cellAttribute(kLightBlue, kBlack);
constexpr std::uint8_t kWhiteOnBlack = cellAttribute(kWhite, kBlack);
static_assert(kRedOnBlack == 4 && kBlackOnRed == 64 && kLightBlueOnBlack == 9 &&
              kWhiteOnBlack == 15);

constexpr std::array<std::uint8_t, kBannerBytes> buildBanner() {
  std::array<std::uint8_t, kBannerBytes> cells{};
  auto set = [&cells](int column, int row, std::uint8_t c, std::uint8_t attribute) {
    const std::size_t at = (static_cast<std::size_t>(row - 1) * kBannerColumns +
                            static_cast<std::size_t>(column - 1)) *
                           2;
    cells[at] = c;
    cells[at + 1] = attribute;
  };
  for (int row = 1; row <= kBannerRows; ++row) {
    for (int column = 1; column <= kBannerColumns; ++column)
      set(column, row, cp437::kSpace, kWhiteOnBlack);
  }
  // The frame: rows 4 to 6 across the full width.
  for (int column = 2; column < kBannerColumns; ++column) {
    set(column, 4, cp437::kHorizontal, kLightBlueOnBlack);
    set(column, 6, cp437::kHorizontal, kLightBlueOnBlack);
  }
  set(1, 4, cp437::kTopLeft, kLightBlueOnBlack);
  set(kBannerColumns, 4, cp437::kTopRight, kLightBlueOnBlack);
  set(1, 5, cp437::kVertical, kLightBlueOnBlack);
  set(kBannerColumns, 5, cp437::kVertical, kLightBlueOnBlack);
  set(1, 6, cp437::kBottomLeft, kLightBlueOnBlack);
  set(kBannerColumns, 6, cp437::kBottomRight, kLightBlueOnBlack);
  // The art over it.
  for (int line = 0; line < 7; ++line) {
    for (int i = 0; kArt[line][i] != '\0'; ++i) {
      int column = kArtLeft + i, row = kArtTop + line;
      switch (kArt[line][i]) {
        case '#':
          set(column, row, cp437::kFullBlock, kRedOnBlack);
          break;
        case '_':
          set(column, row, cp437::kLowerHalf, kRedOnBlack);
          break;
        case '^':
          set(column, row, cp437::kUpperHalf, kRedOnBlack);
          break;
        case ']':
          set(column, row, cp437::kRightHalf, kRedOnBlack);
          break;
        case 'b':
          set(column, row, cp437::kUpperHalf, kBlackOnRed);
          break;
        case 'p':
          set(column, row, cp437::kLowerHalf, kBlackOnRed);
          break;
        default:
          break;
      }
    }
  }
  return cells;
}

// --- The run's state, in one object at file scope, because the exit
// handlers and the signal handlers reach it.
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
  // One line per operand after the first, which the run ignores; written
  // after afterScreen, whatever the end.
  std::string ignoredNote;
  // For the signal handlers, written with write(2) alone: the lines the
  // end would have written (the warnings held for the end of the screen,
  // the explanation of an abort) and the last line's end, which follows
  // "zarn: ended by SIGNAL" in the summary's form (armSignalEnd).
  char* volatile signalLines = nullptr;
  char* volatile signalEnd = nullptr;
  volatile sig_atomic_t signalSummary = 0;

  // -q: no screen; only failures and warnings reach standard error.
  bool quiet = false;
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
  // --json's name as given, for messages.
  std::string jsonName;
  long long startNanoseconds = 0;

  // The scan's progress: the users counted so far, and whether the scan's
  // line is on the console (a wait may show the count before the scan ends,
  // and in plain output a wait's lines break the scan's line).
  std::int32_t usersRead = 0;
  // The number on the terminal and its digits.
  long long progressShown = 0;
  int progressWidth = 0;
  bool scanning = false;
  bool scanLineBroken = false;

  // Set by the out-of-memory end: nothing may be allocated on the way out,
  // not even an exception to catch.
  bool memoryExhausted = false;
};
RunState run;

constexpr unsigned kUsagePauseMilliseconds = 1000;
constexpr unsigned kAbortPauseMilliseconds = 3000;

// The progress number on a terminal: redrawn when a tenth of a second has
// gone since it was last drawn.
constexpr long long kProgressNanoseconds = 100'000'000;

long long monotonicNanoseconds() {
  struct timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

// A pause to read the screen; a quiet run has none to read.
void pauseVisibly(unsigned milliseconds) {
  consoleFlush();
  if (!run.quiet) pauseMilliseconds(milliseconds);
}

void drawProgress(long long user) {
  char digits[24];
  const int width = std::snprintf(digits, sizeof digits, "%lld", user);
  if (consoleIsTerminal()) {
    gotoXY(15, whereY());
    consoleWrite(digits);
    // A record waited for may be a longer number than the count after it:
    // no digit of it is left standing.
    for (int k = width; k < run.progressWidth; ++k) consoleWrite(" ");
    run.progressWidth = width;
    run.progressShown = user;
  } else {
    if (run.scanLineBroken || consoleTakeBrokenLine()) {
      consoleWrite("Scanning User ");
      run.scanLineBroken = false;
    }
    consoleWrite(digits);
  }
  consoleFlush();
}

// A try of a wait during the scan: the count shows the record of USERS.SUP
// waited for (the users read so far mean little while one is held, and
// nothing on several threads), else the last user read. In plain output it
// is written once as the wait begins, the wait's lines follow on lines of
// their own, and the count is written again when the scan ends.
void onWait(const WaitProgress& progress) {
  if (!run.scanning) return;
  const long long shown =
      progress.file == "USERS.SUP" && progress.record > 0 ? progress.record : run.usersRead;
  if (consoleIsTerminal()) {
    if (shown > 0 && shown != run.progressShown) drawProgress(shown);
    return;
  }
  if (!progress.begins) return;
  if (shown > 0 && !run.scanLineBroken) drawProgress(shown);
  run.scanLineBroken = true;
}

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

std::int32_t boardConferences() {
  return dataSet.conferenceCount > 0 ? dataSet.conferenceCount : 0;
}
std::int32_t boardUsers() { return dataSet.userCount > 0 ? dataSet.userCount : 0; }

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

std::string fittedToTerminal(const std::string& text);
void writeToStandardError(const std::string& text);

// A heap copy of `text` in `slot`, for the signal handlers (fitted to the
// terminal's width now, as the end would fit it); the old copy goes once the
// new one is in place.
void replaceSignalText(char* volatile& slot, const std::string& plain) {
  const std::string text = fittedToTerminal(plain);
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy) std::memcpy(copy, text.c_str(), text.size() + 1);
  char* old = slot;
  slot = copy;
  std::free(old);
}

// The end a signal gives the run now: in the summary's form what follows
// "zarn: ended by SIGNAL", else the last line of a failed run.
void armSignalEnd() {
  replaceSignalText(run.signalEnd, run.summary ? "; " + listOutcome() + "\n" : finalLine(false));
}

// The lines a signal writes before the end: the warnings held for the end
// of the screen and `more` (an abort's explanation).
void armSignalLines(const std::string& more) {
  replaceSignalText(run.signalLines, run.warnings + more);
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
    consoleWrite(line);
    consoleFlush();
  }
}

// The lines for standard error once the screen is given back. On a
// terminal (with the full screen or plain lines) a long one (a path, its
// reason and the fix) is broken at a word boundary before the terminal
// would break it inside a word.
std::string fittedToTerminal(const std::string& text) {
  if (!consoleIsTerminal() && ::isatty(STDERR_FILENO) != 1) return text;
  struct winsize size {};
  const std::size_t columns =
      ::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 80;
  return wrapAtWords(text, columns);
}

void writeToStandardError(const std::string& text) {
  const std::string fitted = fittedToTerminal(text);
  writeAll(STDERR_FILENO, fitted.data(), fitted.size());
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
  clearStatus();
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
    if (run.stdoutTaken || !sameOutputs()) {
      consoleWrite(message);
      consoleWrite("\n\r");
      consoleFlush();
    }
    restoreConsole(false);
    const std::string explanation = explainFatal(lastFailure());
    if (!explanation.empty()) writeToStandardError("zarn: " + explanation + "\n");
    writeToStandardError(run.warnings + run.ignoredNote + finalLine(false));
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

// Ends the run when the report or the JSON counts would replace one of the
// board's files: "Unable to write NAME", "Aborting program" and, once the
// screen is given back, which file it is. Nothing has been replaced.
// Any of them counts (boardfiles.h): a data file, DOORS.TMP, a message
// file, a name differing from one only in case, the configuration.
void refuseBoardFileTarget(const ReportFile& target, const std::string& shownName, const char* what,
                           const char* configName) {
  const std::string boardFile = boardFileAt(target.targetPath, configName);
  if (boardFile.empty()) return;
  if (&target == &run.report) run.targetIsBoardFile = true;
  run.afterScreen = std::string("zarn: ") + what + " " +
                    printable(target.shownPath.empty() ? target.targetPath : target.shownPath) +
                    " is the board's " + boardFile + "; name another file\n";
  abortRun("Unable to write ", shownName);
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

void writeFromSignal(const char* text) {
  if (text == nullptr) return;
  std::size_t length = 0;
  while (text[length] != '\0') ++length;
  writeAll(STDERR_FILENO, text, length);
}

void onSignal(int signal) {
  discardReportFromSignal();
  restoreConsoleFromSignal();
  writeFromSignal(run.signalLines);
  if (run.signalSummary) {
    writeFromSignal("zarn: ended by ");
    writeFromSignal(signalName(signal));
  }
  writeFromSignal(run.signalEnd);
  endBySignal(signal);
}

void installExitHandlers() {
  std::atexit(atExit);
  static constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};
  installEndingSignals(kEndingSignals, onSignal);
}

}  // namespace

const std::array<std::uint8_t, kBannerBytes> bannerCells = buildBanner();

void endOutOfMemory() {
  outOfMemory();
  std::abort();  // not reached
}

void drawBanner() {
  clearScreen();
  putCells(bannerCells.data(), 1, 1, kBannerColumns, kBannerRows);
  gotoXY(35, 10);
  setTextColour(kLightMagenta);
  consoleWrite("Queue List");
}

void startScreen() {
  hideCursor();
  drawBanner();
}

void finishRun(int exitCode) {
  setBackground(kBlack);
  setTextColour(kWhite);
  discardReport(run.report);  // nothing left to discard after a commit
  // The counts for a stream wait for the screen to be given back.
  if (exitCode != 0 || run.json.streamFd < 0) discardJsonCounts(run.json);
  closeAllStreams();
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
  writeToStandardError(run.warnings + run.afterScreen + run.ignoredNote + finalLine(exitCode == 0));
  std::exit(exitCode);
}

namespace {

// The configuration file's name as the data set's checks take it, or null
// when none was given.
const char* configNameOf(const ProgramOptions& options) {
  return options.configName ? options.configName->c_str() : nullptr;
}

// The start: standard descriptors, the run's fatal and memory handlers and
// the command line. Help, version and usage errors end here, touching no
// file and drawing no screen.
ProgramOptions startRun(int argc, char** argv) {
  // Before anything else: a closed standard descriptor would otherwise be
  // the number of the first board file opened, and the console's text would
  // be written into it. Without /dev/null nothing is opened at all.
  if (!openStandardDescriptors()) std::exit(1);
  // The run's own fatal handler from the start, also for memory that runs
  // out while the command line is read.
  fatalHandler = runFatal;
  std::set_new_handler(outOfMemory);
  // A write beyond the file-size limit (ulimit -f) fails with EFBIG, a
  // failed write like any other, instead of killing the run by SIGXFSZ with
  // the temporary report left behind.
  ::signal(SIGXFSZ, SIG_IGN);
  ParsedCommandLine command = parseCommandLine(argc, argv);
  switch (command.action) {
    case CommandAction::help:
      printAndExit("zarn", helpText());
    case CommandAction::version:
      printAndExit("zarn", versionText());
    case CommandAction::usageError:
      std::fprintf(stderr, "%s\n", command.error.c_str());
      std::exit(kUsageErrorExitCode);
    case CommandAction::run:
      break;
  }
  for (const std::string& extra : command.options.ignoredArguments) {
    run.ignoredNote += "zarn: ignored the argument " + quotedArgument(extra) +
                       ": only the first names the configuration file\n";
  }
  return std::move(command.options);
}

// The default settings, the console, the exit and signal handlers, the wait
// status and the start screen, with the cursor on row 12 for what follows.
void startRunScreen(const ProgramOptions& options) {
  run.settings = ReportSettings{};
  run.quiet = options.quiet;
  run.summary = run.quiet || ::isatty(STDERR_FILENO) != 1;
  run.signalSummary = run.summary ? 1 : 0;
  ConsoleOptions console = detectConsole(STDERR_FILENO);
  if (run.quiet) {
    // No screen and no progress: a console that shows nothing.
    console.terminal = false;
    console.fd = -1;
  }
  startConsole(console);
  armSignalEnd();
  installExitHandlers();
  startWaitStatus(onWait);
  startScreen();
  gotoXY(1, 12);
  const std::string threads = scanThreadsWarning(std::getenv("ZARN_SCAN_THREADS"));
  if (!threads.empty()) warn("zarn: " + threads + "\n");
}

// Without a configuration file, how to give one (the defaults hold); with
// one, its settings, or the defaults when there is no such file. One that
// is there but cannot be read ends the run.
void readRunSettings(const ProgramOptions& options) {
  if (!options.configName) {
    setTextColour(kGreen);
    consoleWrite("ZARN <config file>\n\n\r");
    consoleWrite("Where <config file> is the configuration file you want to run ZARN with.\n\n\r");
    consoleWrite("It is not neccessary to use a config file.  If no config file is used,\n\r");
    consoleWrite("the program will create the lise as QUEUE.LST\n\n\r");
    pauseVisibly(kUsagePauseMilliseconds);
    return;
  }
  const SettingsRead read = readSettings(options.configName->c_str(), run.settings);
  switch (read.outcome) {
    case SettingsRead::Outcome::read:
      break;
    case SettingsRead::Outcome::missing:
      // The board's own words, whatever name was given; the line after it
      // says which file was looked for and where the list goes.
      if (run.quiet) writeToStandardError("Unable to open ZARN.CFG, will use defaults\n");
      consoleWrite("Unable to open ZARN.CFG, will use defaults\n\r");
      warn("zarn: " + explainMissingConfig(read, run.settings.outputName) + "\n");
      break;
    case SettingsRead::Outcome::unreadable:
      // A configuration that is there but cannot be read is not a missing
      // one: the defaults would put the list under another name, so the run
      // ends before anything is written.
      run.afterScreen = "zarn: " + explainUnreadableConfig(read) + "\n";
      abortRun("Unable to read ", *options.configName);
  }
}

// The report's temporary file and, with --json, the counts' one (never over
// the report itself), before anything of the board is touched; then the
// report's heading.
void openRunOutputs(const ProgramOptions& options, const std::string& outputName) {
  if (!openReport(run.settings.outputName, run.report)) {
    const int error = errno;
    const std::string directory =
        explainOutputDirectory("the report", run.settings.outputName, true, error);
    run.afterScreen = "zarn: " +
                      (directory.empty() ? explainReportOpen(run.settings.outputName,
                                                             configNameOf(options), error)
                                         : directory) +
                      "\n";
    abortRun("Unable to open ", outputName);
  }
  armSignalEnd();
  const std::optional<std::string>& jsonPath = options.jsonPath;
  if (jsonPath) run.jsonName = *jsonPath;
  if (jsonPath && (!openJsonCounts(*jsonPath, run.json) ||
                   (run.json.streamFd < 0 && sameTarget(run.json.file, run.report)))) {
    const int error = errno;
    if (run.json.file.fd >= 0) {
      run.afterScreen = "zarn: the counts' file " + printable(*jsonPath) + " is the report " +
                        printable(run.report.shownPath) + " itself; name another file\n";
    } else {
      const std::string directory =
          explainOutputDirectory("the counts' file", *jsonPath, false, error);
      run.afterScreen = "zarn: " +
                        (directory.empty() ? "cannot create the counts' file " +
                                                 printable(*jsonPath) + ": " + std::strerror(error)
                                           : directory) +
                        "\n";
    }
    abortRun("Unable to open ", *jsonPath);
  }
  run.stdoutTaken = jsonToStandardOutput(run.json);
  consoleWrite("\n\r");
  consoleWriteFileText(outputName);
  consoleWrite(" created, ZARN will write the list into it.\n\n\r");
  consoleFlush();
  writeHeading(run.settings, options.configName.has_value(), run.report);
}

// The data set, read-only: every board file is opened "rb" in deny-none
// and read under read locks, SYSDAT2.DAT too (the locks are on before it is
// read), so the run needs no more than read access to the board and never
// holds a writer's mark. Any failure from here on ends the process through
// fatalHandler; atExit then removes the temporary report. A reporting run
// creates nothing in the board: a missing list counts 0 records, a missing
// index reads as empty. Neither the report nor the counts may then stand
// where a board file is.
void loadBoard(const ProgramOptions& options, const std::string& outputName) {
  setDataSetAccess(Access::readOnly);
  readSysDat2();
  dataSet.homePath = dataSet.sysDat2Record.homePath();
  LoadOptions load;
  load.createMissingFiles = false;
  load.access = Access::readOnly;
  loadDataSetWith(load);
  const char* configName = configNameOf(options);
  refuseBoardFileTarget(run.report, outputName, "the report", configName);
  if (options.jsonPath && run.json.streamFd < 0) {
    refuseBoardFileTarget(run.json.file, *options.jsonPath, "the counts' file", configName);
  }
}

// The scan: for every conference, how many users have it queued, one
// counter each, allocated once. USERS.SUP is read in windows of whole
// records, each one locked transfer, on one thread or, on a board large
// enough to gain, on several (scan.h). A wait of the data layer shows the
// count reached before it.
std::vector<std::uint16_t> countQueuedUsers() {
  const std::int32_t userCount = boardUsers();
  std::vector<std::uint16_t> queuedCounts(static_cast<std::size_t>(boardConferences()), 0);

  setTextColour(kYellow);
  consoleWrite("Scanning User ");
  setTextColour(kLightGreen);
  consoleFlush();
  run.scanning = true;
  long long lastDrawn = monotonicNanoseconds();
  scanUserSup(planScan(), queuedCounts.data(), [&lastDrawn](std::int32_t usersDone) {
    run.usersRead = usersDone;
    // Looked at each time: a smaller window ends the screen.
    if (!consoleIsTerminal()) return;
    const long long now = monotonicNanoseconds();
    if (now - lastDrawn >= kProgressNanoseconds) {
      drawProgress(usersDone);
      lastDrawn = now;
    }
  });
  if (userCount > 0 || run.scanLineBroken) drawProgress(userCount);
  run.scanning = false;
  consoleWrite("\n\n\r");
  return queuedCounts;
}

// The writing pass: a row of the report (and an entry of the counts) per
// conference. MCONF.DAT is read like USERS.SUP, in windows of the scan's
// size, each one locked transfer (scanConferenceWindows). The texts are
// views into their record in the window, and every row goes straight into
// the report's buffer.
void writeRows(const ProgramOptions& options, std::time_t runTime,
               const std::vector<std::uint16_t>& queuedCounts) {
  const bool withJson = options.jsonPath.has_value();
  if (withJson) writeJsonHeading(run.json, run.settings.title, runTime, boardUsers());
  openConferences();
  setTextColour(kYellow);
  consoleWrite("Writing queue list\n\n\r");
  setTextColour(kWhite);
  consoleFlush();
  const ConferenceRows rows(run.settings);
  scanConferenceWindows([&](const RecordWindow& window) {
    for (std::int32_t k = 0; k < window.count; ++k) {
      const std::uint8_t* record = window.record(k);
      const std::int32_t i = window.first + k;
      const std::string_view name = ConferenceRecord::nameIn(record);
      const std::string_view network = ConferenceRecord::networkIn(record);
      const std::uint16_t count = queuedCounts[static_cast<std::size_t>(i - 1)];
      rows.write(i, name, network, count, run.report);
      if (withJson) writeJsonConference(run.json, i, name, network, count);
    }
  });
}

// The commit: the trailer and its pause code, then the report replaces the
// previous one and the counts theirs; the run ends saying where the list
// went.
[[noreturn]] void commitRun(const ProgramOptions& options, const std::string& outputName) {
  writeTrailer(run.settings, options.configName.has_value(), run.report);
  if (!commitReport(run.report)) {
    run.afterScreen = "zarn: cannot write the report " + printable(run.report.shownPath) + ": " +
                      std::strerror(errno) + "\n";
    abortRun("Unable to write ", outputName);
  }
  run.committed = true;
  armSignalEnd();
  // A stream of counts follows in finishRun; a file is replaced now.
  if (options.jsonPath && run.json.streamFd < 0 && !commitJsonCounts(run.json)) {
    // The report itself is in place by now.
    const int error = errno;
    const std::string& shown = run.json.file.shownPath;
    run.afterScreen = "zarn: cannot write the counts to " +
                      printable(shown.empty() ? *options.jsonPath : shown) + ": " +
                      std::strerror(error) + "\n";
    abortRun("Unable to write ", *options.jsonPath);
  }
  finishRun(0);
}

}  // namespace

void queueListMain(int argc, char** argv) {
  run.startNanoseconds = monotonicNanoseconds();
  const ProgramOptions options = startRun(argc, argv);
  const std::time_t runTime = std::time(nullptr);
  startRunScreen(options);
  readRunSettings(options);
  // The report's name as the configuration gave it, for the console.
  const std::string outputName = run.settings.outputName;
  openRunOutputs(options, outputName);
  loadBoard(options, outputName);
  const std::vector<std::uint16_t> queuedCounts = countQueuedUsers();
  writeRows(options, runTime, queuedCounts);
  commitRun(options, outputName);
}

}  // namespace zarn

// The Queue List run, from the start screen to the finish: the pipeline,
// step by step. The run's state is in runstate.h, the scan's progress in
// progress.h, how a run ends (its last lines and its handlers) in runend.h,
// and the guard that keeps the outputs off the board's files in
// boardfiles.h.
#include "run.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "banner.h"
#include "boardfiles.h"
#include "console.h"
#include "dataset_internal.h"
#include "explain.h"
#include "jsoncounts.h"
#include "options.h"
#include "paths_internal.h"
#include "printable.h"
#include "privileges.h"
#include "progress.h"
#include "replacement.h"
#include "report.h"
#include "runend.h"
#include "runstate.h"
#include "scan.h"
#include "settings.h"
#include "waitstatus.h"
#include "zarn/bbsdata.h"
#include "zarn/recordscan.h"
#include "zarn/shareio.h"
#include "zarn/syscalls.h"

namespace zarn {
namespace {

// The user --user named, once known to be one.
std::optional<RunUser> namedUser;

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
  if (command.options.user) {
    // A user that is nobody, or another user than the caller's for a run
    // that is not root's, is the command line's fault: nothing is touched.
    RunUser user;
    std::string error;
    if (!userFromOption(*command.options.user, user, error)) {
      std::fprintf(stderr, "zarn: %s; try 'zarn --help'\n", error.c_str());
      std::exit(kUsageErrorExitCode);
    }
    namedUser = std::move(user);
  }
  refuseTooSmallStack(argc, argv, command.options.quiet);
  for (const std::string& extra : command.options.ignoredArguments) {
    run.ignoredNote += "zarn: ignored the argument " + quotedArgument(extra) +
                       ": only the first names the configuration file\n";
  }
  return std::move(command.options);
}

// Before any file of the board or the configuration is opened: a run as
// root takes on the board's user (privileges.h), or ends saying why it
// cannot and how to run it.
void takeBoardUser() {
  const RunIdentity identity = takeRunUser(namedUser);
  if (!identity.refusal.empty()) {
    run.afterScreen = "zarn: " + identity.refusal + "\n";
    abortRun(identity.unable.c_str(), identity.unableName);
  }
  run.stayedRoot = identity.root;
}

// The default settings, the console, the exit and signal handlers, the wait
// status and the start screen, with the cursor on row 12 for what follows.
void startRunScreen(const ProgramOptions& options) {
  run.settings = ReportSettings{};
  run.quiet = options.quiet;
  run.stderrTerminal = ::isatty(STDERR_FILENO) == 1;
  run.summary = run.quiet || !run.stderrTerminal;
  ConsoleOptions console = detectConsole(STDERR_FILENO, run.stderrTerminal);
  if (run.quiet) {
    // No screen and no progress: a console that shows nothing.
    console.terminal = false;
    console.screenCapable = false;
    console.liveLines = false;
    console.fd = -1;
  }
  startConsole(console);
  armSignalEnd();
  installExitHandlers();
  // What a signal during a wait says follows the wait.
  startWaitStatus(onWait, armSignalEnd);
  startScreen();
  gotoXY(1, 12);
  const std::string threads = scanThreadsWarning(std::getenv("ZARN_SCAN_THREADS"));
  if (!threads.empty()) warn("zarn: " + threads + "\n");
  const std::string locks = windowLocksWarning(std::getenv("ZARN_LOCKS"));
  if (!locks.empty()) warn("zarn: " + locks + "\n");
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

// The report cannot be had: "Unable to open NAME", "Aborting program" and
// the line that says why.
[[noreturn]] void reportCannotBeOpened(const ProgramOptions& options,
                                       const std::string& outputName) {
  const int error = errno;
  const std::string directory =
      explainOutputDirectory("the report", run.settings.outputName, true, error);
  run.afterScreen =
      "zarn: " +
      (directory.empty() ? explainReportOpen(run.settings.outputName, configNameOf(options), error)
                         : directory) +
      "\n";
  abortRun("Unable to open ", outputName);
}

// The same for the counts' file.
[[noreturn]] void countsCannotBeOpened(const std::string& jsonPath) {
  const int error = errno;
  const std::string directory = explainOutputDirectory("the counts' file", jsonPath, false, error);
  run.afterScreen = "zarn: " +
                    (directory.empty() ? "cannot create the counts' file " + printable(jsonPath) +
                                             ": " + std::strerror(error)
                                       : directory) +
                    "\n";
  abortRun("Unable to open ", jsonPath);
}

// Where the report goes and, with --json, the counts (never over the report
// itself), and that they can go there, before anything of the board is
// touched. Nothing is created yet: that waits until the names are known not
// to be board files (createRunOutputs), but the console says what the run
// will write where it always did.
void prepareRunOutputs(const ProgramOptions& options, const std::string& outputName) {
  if (!prepareReport(run.settings.outputName, run.report)) {
    reportCannotBeOpened(options, outputName);
  }
  armSignalEnd();
  const std::optional<std::string>& jsonPath = options.jsonPath;
  if (jsonPath) run.jsonName = *jsonPath;
  if (jsonPath && !prepareJsonCounts(*jsonPath, run.json)) countsCannotBeOpened(*jsonPath);
  if (jsonPath && run.json.streamFd < 0 && sameTarget(run.json.file, run.report)) {
    run.afterScreen = "zarn: the counts' file " + printable(*jsonPath) + " is the report " +
                      printable(run.report.shownPath) + " itself; name another file\n";
    abortRun("Unable to open ", *jsonPath);
  }
  run.stdoutTaken = jsonToStandardOutput(run.json);
  consoleWrite("\n\r");
  consoleWriteFileText(outputName);
  consoleWrite(" created, ZARN will write the list into it.\n\n\r");
  consoleFlush();
}

// SYSDAT2.DAT, read-only under its lock, for the board's home path; then,
// for a run that stayed root, whether the board may be read at all: only
// one that no other user may change.
void readBoardHome() {
  setDataSetAccess(Access::readOnly);
  readSysDat2();
  dataSet.homePath = dataSet.sysDat2Record.homePath();
  if (!run.stayedRoot) return;
  // The directories of the first files the load opens, found as the load
  // finds them, and no further than it gets: a drive inferred from a board
  // path is kept for every later one, so no path may be looked up that the
  // load would not look up first.
  std::vector<std::string> directories;
  for (const DataFile file : {DataFile::sysDat1, DataFile::conferences}) {
    const std::string path = detail::dataFilePath(file, detail::dataFileName(file));
    std::string host;
    if (!resolveHostPath(path.c_str(), host)) break;
    directories.push_back(detail::splitPath(host).folder);
  }
  const std::string refusal = rootBoardRefusal(directories);
  if (!refusal.empty()) {
    run.afterScreen = "zarn: " + refusal + "\n";
    abortRun("Unable to read the board as ", "root");
  }
}

// The rest of the data set, read-only: every board file is opened "rb" in
// deny-none and read under read locks, so the run needs no more than read
// access to the board and never holds a writer's mark. Any failure from
// here on ends the process through fatalHandler; atExit then removes the
// temporary report, if there is one yet. A reporting run creates nothing in
// the board: a missing list counts 0 records, a missing index reads as
// empty.
void loadBoard() {
  LoadOptions load;
  load.createMissingFiles = false;
  load.access = Access::readOnly;
  loadDataSetWith(load);
}

// Whether the report or the counts would stand where one of the board's
// files is, before anything is created: a refused name leaves no temporary
// file in the board.
void refuseBoardFileTargets(const ProgramOptions& options, const std::string& outputName) {
  const char* configName = configNameOf(options);
  refuseBoardFileTarget(run.report, outputName, "the report", configName);
  if (options.jsonPath && run.json.streamFd < 0) {
    refuseBoardFileTarget(run.json.file, *options.jsonPath, "the counts' file", configName);
  }
}

// The report's temporary file and the counts' one, then the report's
// heading.
void createRunOutputs(const ProgramOptions& options, const std::string& outputName) {
  if (!createReportFile(run.report)) reportCannotBeOpened(options, outputName);
  armSignalEnd();
  if (options.jsonPath && !createJsonCounts(run.json)) countsCannotBeOpened(*options.jsonPath);
  writeHeading(run.settings, options.configName.has_value(), run.report);
}

// The scan: for every conference, how many users have it queued, one
// counter each, allocated once. USERS.SUP is read in windows of whole
// records, each one locked transfer, on one thread or, on a board large
// enough to gain, on several (scan.h). A wait of the data layer shows the
// count reached before it.
std::vector<std::uint16_t> countQueuedUsers() {
  std::vector<std::uint16_t> queuedCounts(static_cast<std::size_t>(boardConferences()), 0);
  startScanProgress();
  scanUserSup(planScan(), queuedCounts.data(), showScanProgress);
  endScanProgress(boardUsers());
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
    run.afterScreen = "zarn: " + explainReplaceFailure("the report", run.report, errno) + "\n";
    abortRun("Unable to write ", outputName);
  }
  run.committed = true;
  armSignalEnd();
  const std::string reportOwner = explainOwnerChange("the report", run.report);
  if (!reportOwner.empty()) warn("zarn: " + reportOwner + "\n");
  // A stream of counts follows in finishRun; a file is replaced now.
  if (options.jsonPath && run.json.streamFd < 0) {
    if (!commitJsonCounts(run.json)) {
      // The report itself is in place by now.
      const int error = errno;
      if (run.json.file.shownPath.empty()) run.json.file.shownPath = *options.jsonPath;
      run.afterScreen =
          "zarn: " + explainReplaceFailure("the counts' file", run.json.file, error) + "\n";
      abortRun("Unable to write ", *options.jsonPath);
    }
    const std::string countsOwner = explainOwnerChange("the counts' file", run.json.file);
    if (!countsOwner.empty()) warn("zarn: " + countsOwner + "\n");
  }
  finishRun(0);
}

}  // namespace

void queueListMain(int argc, char** argv) {
  run.startNanoseconds = monotonicNanoseconds();
  const ProgramOptions options = startRun(argc, argv);
  const std::time_t runTime = std::time(nullptr);
  startRunScreen(options);
  takeBoardUser();
  readRunSettings(options);
  // The report's name as the configuration gave it, for the console.
  const std::string outputName = run.settings.outputName;
  prepareRunOutputs(options, outputName);
  readBoardHome();
  loadBoard();
  refuseBoardFileTargets(options, outputName);
  createRunOutputs(options, outputName);
  const std::vector<std::uint16_t> queuedCounts = countQueuedUsers();
  writeRows(options, runTime, queuedCounts);
  commitRun(options, outputName);
}

}  // namespace zarn

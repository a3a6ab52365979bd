// The Queue List run, from the start screen to the finish: the pipeline,
// step by step. The run itself is in runstate.h, the scan's progress in
// progress.h, how a run ends (its last lines and its handlers) in
// runend.cc, and the guard that keeps the outputs off the board's files in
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
#include <memory>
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
#include "runstate.h"
#include "scan.h"
#include "settings.h"
#include "syscalls_internal.h"
#include "terminal.h"
#include "waitstatus.h"
#include "zarn/bbsdata.h"
#include "zarn/recordscan.h"
#include "zarn/shareio.h"

namespace zarn {

int QueueListRun::execute(int argc, char** argv) {
  active_ = this;
  int exitCode = 1;
  try {
    exitCode = runSteps(argc, argv);
  } catch (const DataSetError&) {
    // The data layer's fatal end, its message and last lines written
    // (fatalEnd), the data set released.
    exitCode = afterFatalEnd();
  } catch (const std::bad_alloc&) {
    // An array too large to be asked for at all (std::bad_array_new_length)
    // never reaches the new handler.
    onOutOfMemory();
  }
  active_ = nullptr;
  return exitCode;
}

int QueueListRun::runSteps(int argc, char** argv) {
  startNanoseconds_ = monotonicNanoseconds();
  if (const Ending end = start(argc, argv)) return *end;
  const std::time_t runTime = std::time(nullptr);
  startScreen();
  if (const Ending end = takeBoardUser()) return *end;
  if (const Ending end = readRunSettings()) return *end;
  // The report's name as the configuration gave it, for the console.
  const std::string outputName = settings_.outputName;
  if (const Ending end = prepareOutputs(outputName)) return *end;
  if (const Ending end = readBoardHome()) return *end;
  loadBoard();
  if (const Ending end = refuseBoardFileTargets(outputName)) return *end;
  if (const Ending end = createOutputs(outputName)) return *end;
  const std::vector<std::uint16_t> queuedCounts = countQueuedUsers();
  writeRows(runTime, queuedCounts);
  return commit(outputName);
}

// The configuration file's name as the data set's checks take it, or null
// when none was given.
const char* QueueListRun::configName() const {
  return options_.configName ? options_.configName->c_str() : nullptr;
}

// The start: standard descriptors, the run's fatal and memory handlers and
// the command line. Help, version and usage errors end here, touching no
// file and drawing no screen.
QueueListRun::Ending QueueListRun::start(int argc, char** argv) {
  // Before anything else: a closed standard descriptor would otherwise be
  // the number of the first board file opened, and the console's text would
  // be written into it. Without /dev/null nothing is opened at all.
  if (!openStandardDescriptors()) return 1;
  // The run's own fatal handler from the start, also for memory that runs
  // out while the command line is read.
  fatalHandler = onFatal;
  std::set_new_handler(onOutOfMemory);
  // A write beyond the file-size limit (ulimit -f) fails with EFBIG, a
  // failed write like any other, instead of killing the run by SIGXFSZ with
  // the temporary report left behind.
  ::signal(SIGXFSZ, SIG_IGN);
  ParsedCommandLine command = parseCommandLine(argc, argv);
  switch (command.action) {
    case CommandAction::help:
      return printText("zarn", helpText());
    case CommandAction::version:
      return printText("zarn", versionText());
    case CommandAction::usageError:
      std::fprintf(stderr, "%s\n", command.error.c_str());
      return kUsageErrorExitCode;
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
      return kUsageErrorExitCode;
    }
    namedUser_ = std::move(user);
  }
  if (const Ending end = refuseTooSmallStack(argc, argv, command.options.quiet)) return end;
  for (const std::string& extra : command.options.ignoredArguments) {
    ignoredNote_ += "zarn: ignored the argument " + quotedArgument(extra) +
                    ": only the first names the configuration file\n";
  }
  options_ = std::move(command.options);
  return std::nullopt;
}

// The default settings, the console, the exit and signal handlers, the wait
// status and the start screen, with the cursor on row 12 for what follows.
void QueueListRun::startScreen() {
  settings_ = ReportSettings{};
  quiet_ = options_.quiet;
  stderrTerminal_ = isTerminal(STDERR_FILENO);
  summary_ = quiet_ || !stderrTerminal_;
  ConsoleOptions console = detectConsole(STDERR_FILENO, stderrTerminal_);
  if (quiet_) {
    // No screen and no progress: a console that shows nothing.
    console.terminal = false;
    console.screenCapable = false;
    console.liveLines = false;
    console.fd = -1;
  }
  console_.start(console, ConsoleSignals{onStop, onContinue, onResize});
  armSignalEnd();
  installExitHandlers();
  // What a signal during a wait says follows the wait.
  wait_.start([this](const WaitProgress& progress) { progress_.onWait(progress); },
              [this] { armSignalEnd(); });
  setWaitObserver(onWaitEvent);
  zarn::startScreen(console_);
  console_.gotoXY(1, 12);
  const std::string threads = scanThreadsWarning(std::getenv("ZARN_SCAN_THREADS"));
  if (!threads.empty()) warn("zarn: " + threads + "\n");
  const std::string locks = windowLocksWarning(std::getenv("ZARN_LOCKS"));
  if (!locks.empty()) warn("zarn: " + locks + "\n");
}

// Before any file of the board or the configuration is opened: a run as
// root takes on the board's user (privileges.h), or ends saying why it
// cannot and how to run it.
QueueListRun::Ending QueueListRun::takeBoardUser() {
  const RunIdentity identity = takeRunUser(namedUser_);
  if (!identity.refusal.empty()) {
    afterScreen_ = "zarn: " + identity.refusal + "\n";
    return abortRun(identity.unable.c_str(), identity.unableName);
  }
  stayedRoot_ = identity.root;
  return std::nullopt;
}

// Without a configuration file, how to give one (the defaults hold); with
// one, its settings, or the defaults when there is no such file. One that
// is there but cannot be read ends the run.
QueueListRun::Ending QueueListRun::readRunSettings() {
  if (!options_.configName) {
    console_.setTextColour(kGreen);
    console_.write("ZARN <config file>\n\n\r");
    console_.write(
        "Where <config file> is the configuration file you want to run ZARN with.\n\n\r");
    console_.write("It is not neccessary to use a config file.  If no config file is used,\n\r");
    console_.write("the program will create the lise as QUEUE.LST\n\n\r");
    pauseVisibly(kUsagePauseMilliseconds);
    return std::nullopt;
  }
  const SettingsRead read = readSettings(options_.configName->c_str(), settings_);
  switch (read.outcome) {
    case SettingsRead::Outcome::read:
      break;
    case SettingsRead::Outcome::missing:
      // The board's own words, whatever name was given; the line after it
      // says which file was looked for and where the list goes.
      if (quiet_) writeToStandardError("Unable to open ZARN.CFG, will use defaults\n");
      console_.write("Unable to open ZARN.CFG, will use defaults\n\r");
      warn("zarn: " + explainMissingConfig(read, settings_.outputName) + "\n");
      break;
    case SettingsRead::Outcome::unreadable:
      // A configuration that is there but cannot be read is not a missing
      // one: the defaults would put the list under another name, so the run
      // ends before anything is written.
      afterScreen_ = "zarn: " + explainUnreadableConfig(read) + "\n";
      return abortRun("Unable to read ", *options_.configName);
  }
  return std::nullopt;
}

// The report cannot be had: "Unable to open NAME", "Aborting program" and
// the line that says why.
int QueueListRun::reportCannotBeOpened(const std::string& outputName) {
  const int error = errno;
  const std::string directory =
      explainOutputDirectory("the report", settings_.outputName, true, error);
  afterScreen_ = "zarn: " +
                 (directory.empty() ? explainReportOpen(settings_.outputName, configName(), error)
                                    : directory) +
                 "\n";
  return abortRun("Unable to open ", outputName);
}

// The same for the counts' file.
int QueueListRun::countsCannotBeOpened(const std::string& jsonPath) {
  const int error = errno;
  const std::string directory = explainOutputDirectory("the counts' file", jsonPath, false, error);
  afterScreen_ = "zarn: " +
                 (directory.empty() ? "cannot create the counts' file " + printable(jsonPath) +
                                          ": " + std::strerror(error)
                                    : directory) +
                 "\n";
  return abortRun("Unable to open ", jsonPath);
}

// Where the report goes and, with --json, the counts (never over the report
// itself), and that they can go there, before anything of the board is
// touched. Nothing is created yet: that waits until the names are known not
// to be board files (createOutputs), but the console says what the run
// will write where it always did.
QueueListRun::Ending QueueListRun::prepareOutputs(const std::string& outputName) {
  if (!prepareReport(settings_.outputName, report_)) return reportCannotBeOpened(outputName);
  armSignalEnd();
  const std::optional<std::string>& jsonPath = options_.jsonPath;
  if (jsonPath) {
    jsonName_ = *jsonPath;
    if (!prepareJsonCounts(*jsonPath, json_)) return countsCannotBeOpened(*jsonPath);
    if (json_.streamFd < 0 && sameTarget(json_.file, report_)) {
      afterScreen_ = "zarn: the counts' file " + printable(*jsonPath) + " is the report " +
                     printable(report_.shownPath) + " itself; name another file\n";
      return abortRun("Unable to open ", *jsonPath);
    }
  }
  stdoutTaken_ = jsonToStandardOutput(json_);
  console_.write("\n\r");
  console_.writeFileText(outputName);
  console_.write(" created, ZARN will write the list into it.\n\n\r");
  console_.flush();
  return std::nullopt;
}

// SYSDAT2.DAT, read-only under its lock, for the board's home path; then,
// for a run that stayed root, whether the board may be read at all: only
// one that no other user may change.
QueueListRun::Ending QueueListRun::readBoardHome() {
  setDataSetAccess(Access::readOnly);
  readSysDat2();
  dataSet.homePath = dataSet.sysDat2Record.homePath();
  if (!stayedRoot_) return std::nullopt;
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
  if (refusal.empty()) return std::nullopt;
  afterScreen_ = "zarn: " + refusal + "\n";
  return abortRun("Unable to read the board as ", "root");
}

// The rest of the data set, read-only: every board file is opened "rb" in
// deny-none and read under read locks, so the run needs no more than read
// access to the board and never holds a writer's mark. Any failure from
// here on is the data layer's fatal end (fatalEnd), which removes the
// temporary report, if there is one yet. A reporting run creates nothing in
// the board: a missing list counts 0 records, a missing index reads as
// empty.
void QueueListRun::loadBoard() {
  LoadOptions load;
  load.createMissingFiles = false;
  load.access = Access::readOnly;
  loadDataSetWith(load);
}

// Whether the report or the counts would stand where one of the board's
// files is, before anything is created: a refused name leaves no temporary
// file in the board. "Unable to write NAME", "Aborting program" and, once
// the screen is given back, which file it is.
QueueListRun::Ending QueueListRun::refuseBoardFileTargets(const std::string& outputName) {
  std::string refusal = boardFileRefusal(report_, "the report", configName());
  if (!refusal.empty()) {
    targetIsBoardFile_ = true;
    afterScreen_ = "zarn: " + refusal + "\n";
    return abortRun("Unable to write ", outputName);
  }
  if (!options_.jsonPath || json_.streamFd >= 0) return std::nullopt;
  refusal = boardFileRefusal(json_.file, "the counts' file", configName());
  if (refusal.empty()) return std::nullopt;
  afterScreen_ = "zarn: " + refusal + "\n";
  return abortRun("Unable to write ", *options_.jsonPath);
}

// The report's temporary file and the counts' one, then the report's
// heading.
QueueListRun::Ending QueueListRun::createOutputs(const std::string& outputName) {
  if (!createReportFile(report_)) return reportCannotBeOpened(outputName);
  armSignalEnd();
  if (options_.jsonPath && !createJsonCounts(json_)) {
    return countsCannotBeOpened(*options_.jsonPath);
  }
  writeHeading(settings_, options_.configName.has_value(), report_);
  return std::nullopt;
}

// The scan: for every conference, how many users have it queued, one
// counter each, allocated once. USERS.SUP is read in windows of whole
// records, each one locked transfer, on one thread or, on a board large
// enough to gain, on several (scan.h). A wait of the data layer shows the
// count reached before it.
std::vector<std::uint16_t> QueueListRun::countQueuedUsers() {
  std::vector<std::uint16_t> queuedCounts(static_cast<std::size_t>(boardConferences()), 0);
  progress_.start();
  scanUserSup(planScan(), queuedCounts.data(),
              [this](std::int32_t usersDone) { progress_.show(usersDone); });
  progress_.end(boardUsers());
  return queuedCounts;
}

// The writing pass: a row of the report (and an entry of the counts) per
// conference. MCONF.DAT is read like USERS.SUP, in windows of the scan's
// size, each one locked transfer (scanConferenceWindows). The texts are
// views into their record in the window, and every row goes straight into
// the report's buffer.
void QueueListRun::writeRows(std::time_t runTime, const std::vector<std::uint16_t>& queuedCounts) {
  const bool withJson = options_.jsonPath.has_value();
  if (withJson) writeJsonHeading(json_, settings_.title, runTime, boardUsers());
  openConferences();
  console_.setTextColour(kYellow);
  console_.write("Writing queue list\n\n\r");
  console_.setTextColour(kWhite);
  console_.flush();
  const ConferenceRows rows(settings_);
  scanConferenceWindows([&](const RecordWindow& window) {
    for (std::int32_t k = 0; k < window.count; ++k) {
      const std::uint8_t* record = window.record(k);
      const std::int32_t i = window.first + k;
      const std::string_view name = ConferenceRecord::nameIn(record);
      const std::string_view network = ConferenceRecord::networkIn(record);
      const std::uint16_t count = queuedCounts[static_cast<std::size_t>(i - 1)];
      rows.write(i, name, network, count, report_);
      if (withJson) writeJsonConference(json_, i, name, network, count);
    }
  });
}

// The commit: the trailer and its pause code, then the report replaces the
// previous one and the counts theirs; the run ends saying where the list
// went.
int QueueListRun::commit(const std::string& outputName) {
  writeTrailer(settings_, options_.configName.has_value(), report_);
  if (!commitReport(report_)) {
    afterScreen_ = "zarn: " + explainReplaceFailure("the report", report_, errno) + "\n";
    return abortRun("Unable to write ", outputName);
  }
  committed_ = true;
  armSignalEnd();
  const std::string reportOwner = explainOwnerChange("the report", report_);
  if (!reportOwner.empty()) warn("zarn: " + reportOwner + "\n");
  // A stream of counts follows in finish; a file is replaced now.
  if (options_.jsonPath && json_.streamFd < 0) {
    if (!commitJsonCounts(json_)) {
      // The report itself is in place by now.
      const int error = errno;
      if (json_.file.shownPath.empty()) json_.file.shownPath = *options_.jsonPath;
      afterScreen_ = "zarn: " + explainReplaceFailure("the counts' file", json_.file, error) + "\n";
      return abortRun("Unable to write ", *options_.jsonPath);
    }
    const std::string countsOwner = explainOwnerChange("the counts' file", json_.file);
    if (!countsOwner.empty()) warn("zarn: " + countsOwner + "\n");
  }
  return finish(0);
}

int queueListMain(int argc, char** argv) {
  try {
    return std::make_unique<QueueListRun>()->execute(argc, argv);
  } catch (const std::bad_alloc&) {
    // No memory for the run itself: the data layer's own end for it.
    fatalHandler("Not enough memory!");
    std::abort();  // a fatal handler must not return
  }
}

}  // namespace zarn

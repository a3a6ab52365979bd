// The zarn-view program: reads the files, writes what the renderer makes of
// them to standard output, waits at the pauses, and gives the terminal back
// at every exit. The rendering itself lives in view.cc.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "accounts.h"
#include "htmlview.h"
#include "printable.h"
#include "signals.h"
#include "terminal.h"
#include "view.h"
#include "zarn/atomicfile.h"
#include "zarn/shareio.h"

namespace {

using zarn::DisplayRenderer;
using zarn::ViewOutput;
using zarn::ViewSettings;
using zarn::writeAll;

constexpr std::size_t kReadChunk = std::size_t{64} * 1024;

// Read by the signal handlers, so kept as plain flags.
struct termios savedTermios;
struct termios promptTermios;  // the modes of the prompt, taken again after a stop
volatile sig_atomic_t termiosChanged = 0;
volatile sig_atomic_t promptShown = 0;
volatile sig_atomic_t coloursSent = 0;
volatile sig_atomic_t lineOpen = 0;
volatile sig_atomic_t resized = 0;  // SIGWINCH since the size was last read
bool outputIsTerminal = false;
bool pausing = false;
bool atLineStart = true;  // the last byte written ended a line (or none was)

// read(2), made again after an interruption: the one loop of the
// program's reads.
ssize_t readSome(int fd, char* buffer, std::size_t size) {
  ssize_t n;
  do {
    n = ::read(fd, buffer, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

void message(const std::string& text) {
  const std::string line = "zarn-view: " + text + "\n";
  writeAll(STDERR_FILENO, line.data(), line.size());
}

// A file's name as a message shows it: a name may hold any bytes (a
// caller's upload, a glob), and its control bytes must not reach the
// terminal as controls.
std::string shown(const std::string& path) { return zarn::printable(path); }

// The terminal's settings, colours and line as they were before zarn-view:
// from a signal handler too (tcsetattr and write are async-signal-safe).
// `forGood` false (a stop) keeps what was changed marked, to be taken again.
void giveTerminalBack(bool forGood) {
  if (termiosChanged) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTermios);
    if (forGood) termiosChanged = 0;
  }
  if (coloursSent) {
    writeAll(STDOUT_FILENO, "\x1b[0m", 4);
    if (forGood) coloursSent = 0;
  }
  if (lineOpen) {
    writeAll(STDOUT_FILENO, "\n", 1);
    if (forGood) lineOpen = 0;
  }
}

void restoreTerminal() { giveTerminalBack(true); }

void onSignal(int signal) {
  zarn::discardAtomicFilesFromSignal();  // a page being written with -o
  restoreTerminal();
  zarn::endBySignal(signal);
}

void installSignalHandlers() {
  static constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT};
  zarn::installEndingSignals(kEndingSignals, onSignal);
}

// --- Job control. Ctrl-Z gives the terminal back as an exit does and
// stops; once continued in the foreground, the prompt's modes are taken
// again and the prompt is written again on the line the shell left.

void onStop(int) {
  const int savedErrno = errno;
  giveTerminalBack(false);
  zarn::stopForJobControl(onStop);
  errno = savedErrno;
}

void onContinue(int) {
  const int savedErrno = errno;
  // Continued in the background (bg): nothing is taken; a read of the key
  // stops it again, and the next continue in the foreground takes it.
  if (::tcgetpgrp(STDOUT_FILENO) == ::getpgrp()) {
    if (termiosChanged) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &promptTermios);
    if (promptShown) {
      writeAll(STDOUT_FILENO, zarn::kMorePrompt.data(), zarn::kMorePrompt.size());
      lineOpen = 1;
    }
  }
  errno = savedErrno;
}

// A new window size: read before the next page is laid out.
void onResize(int) { resized = 1; }

void installJobControl() {
  zarn::takeJobSignal(SIGTSTP, onStop, true);
  zarn::takeJobSignal(SIGCONT, onContinue, false);
  zarn::takeJobSignal(SIGWINCH, onResize, false);
}

[[noreturn]] void finish(int exitCode) {
  restoreTerminal();
  std::exit(exitCode);
}

void writeOutput(std::string_view text) {
  if (text.empty()) return;
  if (text.find('\x1b') != std::string_view::npos) coloursSent = 1;
  bool written;
  {
    const zarn::JobSignalsHeld held;
    written = writeAll(STDOUT_FILENO, text.data(), text.size());
  }
  if (!written) {
    const int error = errno;
    lineOpen = 0;  // nothing more reaches that output
    message(std::string("standard output: ") + std::strerror(error));
    finish(1);
  }
}

// The terminal's rows and columns, for the paging; the board's 80 x 25
// when the terminal does not say.
void screenSize(int& rows, int& columns) {
  struct winsize size {};
  rows = 25;
  columns = 80;
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return;
  if (size.ws_row > 0) rows = size.ws_row;
  if (size.ws_col > 0) columns = size.ws_col;
}

// What a key at "(more)" asks for.
enum class Answer { nextPage, quit, noKeyboard };

// How long a lone Esc is waited on for the rest of a key's sequence (an
// arrow or function key sends Esc and more bytes, which a slow line may
// deliver apart): a lone Esc quits, a sequence is any other key.
constexpr int kEscapeSequenceMilliseconds = 100;

Answer answerOf(const char* keys, ssize_t count) {
  if (count < 1) return Answer::noKeyboard;
  if (keys[0] == 'q' || keys[0] == 'Q') return Answer::quit;
  if (keys[0] != '\x1b' || count > 1) return Answer::nextPage;
  struct pollfd more = {STDIN_FILENO, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&more, 1, kEscapeSequenceMilliseconds);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return Answer::quit;
  char rest[16];
  static_cast<void>(readSome(STDIN_FILENO, rest, sizeof rest));
  return Answer::nextPage;
}

// "(more)", then one key: q or Esc quits, any other shows the next page.
// The keyboard is read without echo and without waiting for a line; keys
// typed before the prompt do not count. An input that ends or fails stops
// the pauses.
Answer waitForKey() {
  struct termios raw;
  if (::tcgetattr(STDIN_FILENO, &raw) != 0) return Answer::noKeyboard;
  savedTermios = raw;
  // The handlers read savedTermios once termiosChanged is set: keep the two
  // stores in this order.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  promptTermios = raw;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  termiosChanged = 1;
  if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) != 0) {
    termiosChanged = 0;
    return Answer::noKeyboard;
  }
  lineOpen = 1;
  writeOutput(zarn::kMorePrompt);
  promptShown = 1;
  // A key's whole sequence at once, so that none of it is left to the
  // shell or taken for the next key.
  char keys[16];
  const ssize_t n = readSome(STDIN_FILENO, keys, sizeof keys);
  const Answer answer = answerOf(keys, n);
  promptShown = 0;
  ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTermios);
  termiosChanged = 0;
  writeOutput(zarn::kMoreErase);
  return answer;
}

// Writes what the renderer made, waiting for a key at each pause; while
// the renderer holds at a pause, the next page is laid out after the key,
// by the window's size of that moment. q or Esc ends the program here.
void show(ViewOutput& out, DisplayRenderer& renderer, ViewSettings& settings) {
  auto writeText = [](std::string_view text) {
    writeOutput(text);
    if (!text.empty()) atLineStart = text.back() == '\n';
  };
  for (;;) {
    std::size_t from = 0;
    for (std::size_t at : out.pauses) {
      writeText(std::string_view(out.text).substr(from, at - from));
      from = at;
      if (!pausing) continue;
      const Answer answer = waitForKey();
      if (answer == Answer::noKeyboard) pausing = false;
      if (answer == Answer::quit) {
        // The prompt is gone and the colours are the terminal's (they are
        // reset before every prompt): only a line left open is ended.
        coloursSent = 0;
        lineOpen = atLineStart ? 0 : 1;
        finish(0);
      }
    }
    writeText(std::string_view(out.text).substr(from));
    out.text.clear();
    out.pauses.clear();
    if (!renderer.held()) break;
    if (resized && settings.screenRows > 0) {
      resized = 0;
      screenSize(settings.screenRows, settings.screenColumns);
      renderer.setScreenSize(settings.screenRows, settings.screenColumns);
    }
    renderer.resume(out);
  }
  lineOpen = renderer.lineOpen() ? 1 : 0;
}

// Opens a file to show, without blocking on a FIFO and without taking a
// terminal; -1 (and a message naming the path and the reason) for anything
// that is not a regular file that can be read.
int openDisplayFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    message(shown(path) + ": " + std::strerror(errno));
    return -1;
  }
  struct stat status;
  const char* wrong = nullptr;
  if (::fstat(fd, &status) != 0) {
    message(shown(path) + ": " + std::strerror(errno));
  } else if (S_ISDIR(status.st_mode)) {
    wrong = "is a directory";
  } else if (S_ISFIFO(status.st_mode)) {
    wrong = "is a FIFO, not a file";
  } else if (S_ISSOCK(status.st_mode)) {
    wrong = "is a socket, not a file";
  } else if (!S_ISREG(status.st_mode)) {
    wrong = "is a device, not a file";
  } else {
    return fd;
  }
  if (wrong) message(shown(path) + ": " + wrong);
  ::close(fd);
  return -1;
}

// The page's default title: the files' names without their directories.
std::string defaultTitle(const std::vector<std::string>& files) {
  std::string title;
  for (const std::string& path : files) {
    const std::size_t slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty()) name = path;
    if (!title.empty()) title += ", ";
    title += name;
  }
  return title;
}

// A time in the local time zone (TZ, or the system's): as a reader reads
// it ("2026-12-22 04:15 CET") and as a machine does (ISO 8601 with the
// offset, "2026-12-22T04:15:00+01:00").
std::pair<std::string, std::string> localTimes(time_t when) {
  struct tm local {};
  if (::localtime_r(&when, &local) == nullptr) return {"", ""};
  char shownTime[64], machineTime[64];
  if (std::strftime(shownTime, sizeof shownTime, "%Y-%m-%d %H:%M %Z", &local) == 0) {
    shownTime[0] = '\0';
  }
  if (std::strftime(machineTime, sizeof machineTime, "%Y-%m-%dT%H:%M:%S%z", &local) == 0) {
    machineTime[0] = '\0';
  }
  // "+0100" as "+01:00".
  const std::string_view machine = machineTime;
  if (machine.size() < 5) return {shownTime, std::string(machine)};
  return {shownTime, std::string(machine.substr(0, machine.size() - 2)) + ":" +
                         std::string(machine.substr(machine.size() - 2))};
}

// Whether `output` names one of `files` (the page would replace what it
// shows).
bool namesAFileShown(const std::string& output, const std::vector<std::string>& files) {
  struct stat target;
  if (::stat(output.c_str(), &target) != 0) return false;
  for (const std::string& path : files) {
    struct stat shownFile;
    if (::stat(path.c_str(), &shownFile) == 0 && shownFile.st_dev == target.st_dev &&
        shownFile.st_ino == target.st_ino) {
      return true;
    }
  }
  return false;
}

// Why the page could not replace FILE (the commit's step and `error`): the
// old page is kept as it was.
std::string replaceFailure(const zarn::AtomicFile& file, int error) {
  const zarn::AtomicOwnership& own = file.ownership;
  const std::string reason = std::strerror(error);
  const std::string kept = ", so it is kept as it was";
  switch (file.failedStep) {
    case zarn::AtomicStep::readOld:
      return "cannot read its owner and permissions (" + reason + ")" + kept;
    case zarn::AtomicStep::keepOwner:
      if (::geteuid() == 0) {
        return "cannot give the new page its owner and group " +
               zarn::printable(zarn::ownerAndGroup(own.oldOwner, own.oldGroup)) + " (" + reason +
               ")" + kept;
      }
      return "the new page would belong to " +
             zarn::printable(zarn::ownerAndGroup(own.newOwner, own.newGroup)) + " instead of " +
             zarn::printable(zarn::ownerAndGroup(own.oldOwner, own.oldGroup)) +
             ", and with its permissions " + zarn::modeText(own.mode) +
             " someone who reads the old one could not read it (" + reason + ")" + kept;
    case zarn::AtomicStep::keepMode:
      return "cannot give the new page its permissions " + zarn::modeText(own.mode) + " (" +
             reason + ")" + kept;
    case zarn::AtomicStep::none:
    case zarn::AtomicStep::write:
    case zarn::AtomicStep::rename:
      break;
  }
  return reason;
}

// What a page that replaced another user's now belongs to, or "".
std::string ownerChange(const zarn::AtomicFile& file) {
  const zarn::AtomicOwnership& own = file.ownership;
  if (!own.known || !own.changed()) return "";
  return "now belongs to " + zarn::printable(zarn::ownerAndGroup(own.newOwner, own.newGroup)) +
         ", not to " + zarn::printable(zarn::ownerAndGroup(own.oldOwner, own.oldGroup)) +
         " as before (only root can give a file away); its permissions " +
         zarn::modeText(own.mode) + " are kept";
}

// Where --html's page goes: standard output, or with -o FILE a temporary
// file that replaces FILE only once the page is complete. Any failure
// leaves a previous page as it was.
struct HtmlOutput {
  zarn::AtomicFile file;
  bool toFile = false;
  int fd = STDOUT_FILENO;
  std::string name = "standard output";
  std::string page;  // what is not written yet

  // Opens -o FILE, unless it is one of the files shown ("-o -" is standard
  // output, as for other tools); false once the reason is said.
  bool open(const zarn::ViewOptions& options) {
    toFile = options.output && *options.output != "-";
    if (!toFile) return true;
    if (namesAFileShown(*options.output, options.files)) {
      message(shown(*options.output) + ": is one of the files shown; it is left as it is");
      return false;
    }
    const bool opened = zarn::openAtomicFile(*options.output, file);
    const int error = errno;
    name = shown(file.shownPath.empty() ? *options.output : file.shownPath);
    if (!opened) {
      message(name + ": " + std::strerror(error));
      return false;
    }
    fd = file.fd;
    return true;
  }
  // What is made of the page so far, out.
  bool flush() {
    const bool written = writeAll(fd, page.data(), page.size());
    page.clear();
    return written;
  }
  int discard() {
    if (toFile) zarn::discardAtomicFile(file);
    return 1;
  }
  // The page given up: `what` failed for `error`. Exit code 1.
  int fail(const std::string& what, int error) {
    discard();
    message(what + ": " + std::strerror(error));
    return 1;
  }
  // The page complete: FILE replaced, and said whose it now is when that
  // changed. The exit code.
  int commit() {
    if (!flush()) return fail(name, errno);
    if (!toFile) return 0;
    if (!zarn::commitAtomicFile(file)) {
      message(name + ": " + replaceFailure(file, errno));
      return 1;
    }
    const std::string changed = ownerChange(file);
    if (!changed.empty()) message(name + ": " + changed);
    return 0;
  }
};

// The newest modification time of a file shown so far, for --updated.
void noteNewest(int fd, struct timespec& newest) {
  struct stat status;
  if (::fstat(fd, &status) == 0 &&
      (status.st_mtim.tv_sec > newest.tv_sec ||
       (status.st_mtim.tv_sec == newest.tv_sec && status.st_mtim.tv_nsec > newest.tv_nsec))) {
    newest = status.st_mtim;
  }
}

// --html: the page of every file in turn. The exit code.
int writeHtml(const zarn::ViewOptions& options) {
  HtmlOutput output;
  if (!output.open(options)) return 1;
  std::string buffer(kReadChunk, '\0');
  // The first piece of the first file is read before the page's head: the
  // default title is the file's own.
  int in = openDisplayFile(options.files.front());  // again: it may have changed since
  if (in < 0) return output.discard();
  ssize_t piece = readSome(in, buffer.data(), buffer.size());
  if (piece < 0) {
    const int error = errno;
    ::close(in);
    return output.fail(shown(options.files.front()), error);
  }
  std::string title = options.title ? *options.title
                                    : zarn::displayFileTitle(std::string_view(
                                          buffer.data(), static_cast<std::size_t>(piece)));
  if (title.empty()) title = defaultTitle(options.files);
  zarn::HtmlRenderer renderer(zarn::printable(title));
  struct timespec newest {};
  for (std::size_t i = 0; i < options.files.size(); ++i) {
    const std::string& path = options.files[i];
    if (i > 0) in = openDisplayFile(path);
    if (in < 0) return output.discard();
    noteNewest(in, newest);
    renderer.beginFile(output.page);
    // The first file's first piece is read already.
    ssize_t n = i == 0 && piece > 0 ? piece : readSome(in, buffer.data(), buffer.size());
    for (; n > 0; n = readSome(in, buffer.data(), buffer.size())) {
      renderer.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)), output.page);
      if (!output.flush()) {
        const int error = errno;
        ::close(in);
        return output.fail(output.name, error);
      }
    }
    const int error = errno;
    ::close(in);
    if (n < 0) return output.fail(shown(path), error);
    renderer.endFile(output.page);
  }
  if (options.updated) {
    const auto [shownTime, machineTime] = localTimes(newest.tv_sec);
    renderer.setUpdated(shownTime, machineTime);
  }
  renderer.finish(output.page);
  return output.commit();
}

// Whether every file can be shown: each is looked at before anything is,
// so an error never lands in the middle of a screen.
bool allShowable(const std::vector<std::string>& files) {
  bool showable = true;
  for (const std::string& path : files) {
    const int fd = openDisplayFile(path);
    if (fd < 0) {
      showable = false;
    } else {
      ::close(fd);
    }
  }
  return showable;
}

// How the files go to standard output, and the handlers that go with it.
// A terminal is cleared when its description addresses the cursor with
// ECMA-48 sequences, and gets colours when it has them (terminal.h).
ViewSettings startView(const zarn::ViewOptions& options) {
  const char* noColour = std::getenv("NO_COLOR");
  outputIsTerminal = ::isatty(STDOUT_FILENO) == 1;
  const zarn::TerminalDescription description =
      outputIsTerminal ? zarn::describeTerminal(STDOUT_FILENO) : zarn::TerminalDescription{};
  ViewSettings settings;
  settings.terminal = !options.plain && description.known && description.addressable;
  settings.colour =
      options.ansi || (settings.terminal && description.colours >= 8 && !(noColour && *noColour));
  settings.pauses = outputIsTerminal && ::isatty(STDIN_FILENO) == 1;
  // The locale's character set, on a terminal and into a pipe or a file
  // alike: what the terminal, the pager or the mail shows it in.
  if (!options.utf8) settings.charset = zarn::Cp437Charset(zarn::localeCodeset());
  // Each page is laid out once the key for it has come.
  settings.holdAtPauses = settings.pauses;
  pausing = settings.pauses;
  installSignalHandlers();
  if (outputIsTerminal) installJobControl();
  if (settings.pauses && !options.noPaging) {
    resized = 0;
    screenSize(settings.screenRows, settings.screenColumns);
  }
  return settings;
}

// Shows every file in turn, waiting at the pauses; ends the program.
[[noreturn]] void showFiles(const zarn::ViewOptions& options, ViewSettings& settings) {
  DisplayRenderer renderer(settings);
  ViewOutput out;
  std::string buffer(kReadChunk, '\0');
  for (const std::string& path : options.files) {
    const int fd = openDisplayFile(path);  // again: it may have changed since
    if (fd < 0) {
      renderer.finish(out);
      show(out, renderer, settings);
      finish(1);
    }
    renderer.beginFile(out);
    for (;;) {
      const ssize_t n = readSome(fd, buffer.data(), buffer.size());
      if (n < 0) {
        const int error = errno;
        ::close(fd);
        renderer.finish(out);
        show(out, renderer, settings);
        restoreTerminal();
        message(shown(path) + ": " + std::strerror(error));
        finish(1);
      }
      if (n == 0) break;
      renderer.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)), out);
      show(out, renderer, settings);
    }
    ::close(fd);
    renderer.endFile(out);
    show(out, renderer, settings);
  }
  renderer.finish(out);
  show(out, renderer, settings);
  coloursSent = 0;  // the renderer has reset them itself
  finish(0);
}

}  // namespace

int main(int argc, char** argv) {
  // A closed standard descriptor would otherwise be the number of the first
  // file opened, and its text would be written into it.
  if (!zarn::openStandardDescriptors()) return 1;
  const zarn::ViewCommandLine command = zarn::parseViewCommandLine(argc, argv);
  switch (command.action) {
    case zarn::CommandAction::help:
      return zarn::printText("zarn-view", zarn::viewHelpText());
    case zarn::CommandAction::version:
      return zarn::printText("zarn-view", "zarn-view " ZARN_VERSION "\n");
    case zarn::CommandAction::usageError:
      std::fprintf(stderr, "%s\n", command.error.c_str());
      return zarn::kUsageErrorExitCode;
    case zarn::CommandAction::run:
      break;
  }
  if (!allShowable(command.options.files)) return 1;
  if (command.options.html) {
    installSignalHandlers();
    return writeHtml(command.options);
  }
  ViewSettings settings = startView(command.options);
  showFiles(command.options, settings);
}

// The data set's waits on the console.
#include "waitstatus.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "console.h"
#include "explain.h"

namespace zarn {
namespace {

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
};

ActiveWait wait;
void (*waitBegins)() = nullptr;

bool lockConflict(int error) { return error == EAGAIN || error == EACCES; }

std::string baseName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  const char* backslash = std::strrchr(path, '\\');
  const char* last = slash > backslash ? slash : backslash;
  return last ? last + 1 : path;
}

// The file and, within an operation on records, the record waited for:
// where a lock of another holder was found, the record that it covers.
std::string subjectOf(const WaitEvent& event) {
  const WaitContext* context = event.context;
  if (!context || context->name[0] == '\0') return baseName(event.path);
  std::string subject = context->name;
  if (context->firstRecord <= 0) return subject;
  long long record = context->firstRecord;
  bool known = context->records <= 1;
  if (event.kind == WaitKind::lock && event.conflictOffset >= 0 && context->recordSize > 0) {
    const long long k = (event.conflictOffset - context->firstOffset) / context->recordSize;
    if (k >= 0 && k < context->records) {
      record += k;
      known = true;
    }
  }
  if (known) return subject + " record " + std::to_string(record);
  return subject + " records " + std::to_string(record) + "-" +
         std::to_string(record + context->records - 1);
}

std::string reasonOf(const WaitEvent& event, bool compact) {
  const WaitContext* context = event.context;
  switch (event.kind) {
    case WaitKind::lock:
      if (!lockConflict(event.error)) return std::strerror(event.error);
      // A classic lock names its holder (a node's emulator); the terminal's
      // line has no room for it.
      if (compact) return "locked";
      if (event.conflictPid > 0) return "locked by process " + std::to_string(event.conflictPid);
      return "locked by another process";
    case WaitKind::open:
      if (event.error == kSharingViolation) {
        return compact ? "held open by another process"
                       : "held open by another process in a conflicting sharing mode";
      }
      return std::strerror(event.error);
    case WaitKind::attempt:
      if (context && context->endOfFile) return "the file ends before it";
      if (context && lockConflict(context->lastError)) {
        return compact ? "locked" : "locked by another process";
      }
      if (context && context->lastError != 0) return std::strerror(context->lastError);
      return "the transfer failed";
    case WaitKind::finished:
      break;
  }
  return "";
}

std::string seconds(unsigned long long milliseconds) {
  return std::to_string((milliseconds + 500) / 1000) + " s";
}

void remember(const WaitEvent& event) {
  wait.subject = subjectOf(event);
  wait.kind = event.kind;
  wait.tries = event.tries;
  if (event.kind == WaitKind::attempt) {
    wait.error = event.context ? event.context->lastError : event.error;
    wait.endOfFile = event.context && event.context->endOfFile;
  } else {
    wait.error = event.error;
    wait.endOfFile = false;
  }
  if (event.context) wait.attemptsMade = event.context->attempt;
}

}  // namespace

std::string waitStatusText(const WaitEvent& event, bool compact) {
  std::string text =
      "waiting for " + subjectOf(event) + (compact ? ": " : ", ") + reasonOf(event, compact) + " (";
  const WaitContext* context = event.context;
  if (event.kind == WaitKind::attempt) {
    text += "attempt " + std::to_string(event.tryNumber) + " of " + std::to_string(event.tries) +
            " failed";
  } else {
    text += "try " + std::to_string(event.tryNumber) + " of " + std::to_string(event.tries);
    if (context && context->attempts > 0) {
      text += ", attempt " + std::to_string(context->attempt) + " of " +
              std::to_string(context->attempts);
    }
  }
  return text + ")";
}

void observeWait(const WaitEvent& event) {
  const bool terminal = consoleIsTerminal();
  if (event.kind == WaitKind::finished) {
    if (!wait.active) return;
    wait.active = false;
    if (terminal) {
      clearStatus();
    } else {
      consoleEndLine();
      consoleWrite("waited " + seconds(wait.waitedMilliseconds) + " for " + wait.subject + "\n");
    }
    consoleFlush();
    return;
  }
  if (!wait.active) {
    wait = ActiveWait{};
    wait.active = true;
    if (waitBegins) waitBegins();
    if (!terminal) {
      consoleEndLine();
      consoleWrite(printable(waitStatusText(event, false)) + "\n");
    }
  }
  remember(event);
  wait.waitedMilliseconds += event.pauseMilliseconds;
  if (terminal) showStatus(waitStatusText(event, true));
  consoleFlush();
}

void startWaitStatus(void (*onWaitBegins)()) {
  wait = ActiveWait{};
  waitBegins = onWaitBegins;
  setWaitObserver(observeWait);
}

std::string waitExplanation() {
  if (!wait.active) return "";
  const std::string waited = seconds(wait.waitedMilliseconds);
  const std::string attempts =
      wait.attemptsMade > 0 ? std::to_string(wait.attemptsMade) + " attempts" : "";
  if (wait.kind == WaitKind::open) {
    if (wait.error == kSharingViolation) {
      return wait.subject +
             " stayed held open by another process in a conflicting sharing mode for " + waited +
             " (" + std::to_string(wait.tries) + " tries a second apart)";
    }
    return wait.subject + " could not be opened for " + waited + ": " + std::strerror(wait.error);
  }
  if (lockConflict(wait.error)) {
    std::string text = wait.subject + " stayed locked by another process for " + waited;
    if (!attempts.empty())
      text += " (" + attempts + " of " + std::to_string(kRetryAttempts) + " tries a second apart)";
    return text;
  }
  if (wait.endOfFile) {
    // "USERS.SUP record 5000 lies", "USERS.SUP records 4576-4590 lie".
    const bool several = wait.subject.find(" records ") != std::string::npos;
    return wait.subject + (several ? " lie" : " lies") + " beyond the end of the file (" +
           (attempts.empty() ? "" : attempts + " over ") + waited + ")";
  }
  return wait.subject + " could not be transferred: " +
         (wait.error ? std::strerror(wait.error) : "the transfer failed") + " (" +
         (attempts.empty() ? "" : attempts + " over ") + waited + ")";
}

}  // namespace zarn

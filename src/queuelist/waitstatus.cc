// The data set's waits on the console.
#include "waitstatus.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "console.h"
#include "printable.h"
#include "syscalls_internal.h"

namespace zarn {
namespace {

constexpr std::size_t kStatusWidth = kScreenColumns - 1;

// Who holds a lock, for the lines that end a wait: "process 4711
// (dosemu2.bin)", "process 4711", "an open file description lock (the holder
// cannot be seen)", or "another process" when none is named.
std::string holderText(int pid, std::string_view command, bool hidden = false) {
  if (pid <= 0)
    return hidden ? "an open file description lock (the holder cannot be seen)" : "another process";
  std::string text = "process " + std::to_string(pid);
  if (!command.empty()) text += " (" + std::string(command) + ")";
  return text;
}

bool lockConflict(int error) { return error == EAGAIN || error == EACCES; }

std::string baseName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  const char* backslash = std::strrchr(path, '\\');
  const char* last = slash > backslash ? slash : backslash;
  return last ? last + 1 : path;
}

// Within an operation on records, the record waited for: where a lock of
// another holder was found, the record that it covers; else the first.
// `known` tells whether it is the one (a single record, or the holder's).
long long recordOf(const WaitEvent& event, bool& known) {
  const WaitContext* context = event.context;
  known = false;
  if (!context || context->name[0] == '\0' || context->firstRecord <= 0) return 0;
  long long record = context->firstRecord;
  known = context->records <= 1;
  if (event.kind == WaitKind::lock && event.conflictOffset >= 0 && context->recordSize > 0) {
    const long long k = (event.conflictOffset - context->firstOffset) / context->recordSize;
    if (k >= 0 && k < context->records) {
      record += k;
      known = true;
    }
  }
  return record;
}

// The file and, within an operation on records, the record or records
// waited for.
std::string subjectOf(const WaitEvent& event) {
  const WaitContext* context = event.context;
  if (!context || context->name[0] == '\0') return baseName(event.path);
  std::string subject = context->name;
  bool known = false;
  const long long record = recordOf(event, known);
  if (record <= 0) return subject;
  if (known) return subject + " record " + std::to_string(record);
  return subject + " records " + std::to_string(record) + "-" +
         std::to_string(record + context->records - 1);
}

// What holds the file in a sharing mode that refuses the open: "open
// deny-all", as far as the holder's mode was seen; empty when it was not.
std::string sharingHoldOf(SharingHold hold, bool compact) {
  switch (hold) {
    case SharingHold::denyWrite:
      return "open deny-write";
    case SharingHold::denyRead:
      return "open deny-read";
    case SharingHold::denyAll:
      return "open deny-all";
    case SharingHold::denyReadOrAll:
      return compact ? "open deny-read/all" : "open deny-read or deny-all";
    case SharingHold::writer:
      return "open for writing";
    case SharingHold::compatibility:
      return compact ? "open in compat mode" : "open in compatibility mode";
    case SharingHold::unknown:
      break;
  }
  return "";
}

// " by process 4711 (dosbox-x)", " by 4711 (dosbox-x)" in the compact form,
// or what is said of a holder that was not seen.
std::string byHolder(const WaitEvent& event, bool compact, std::string_view holder) {
  if (event.conflictPid <= 0) {
    if (event.conflictOfd) {
      return compact ? " (holder unseen)"
                     : ": an open file description lock (the holder cannot be seen)";
    }
    return compact ? "" : " by another process";
  }
  std::string text = compact ? " by " : " by process ";
  text += std::to_string(event.conflictPid);
  if (!holder.empty()) text += " (" + std::string(holder) + ")";
  return text;
}

std::string reasonOf(const WaitEvent& event, bool compact, std::string_view holder = {}) {
  const WaitContext* context = event.context;
  switch (event.kind) {
    case WaitKind::lock: {
      if (!lockConflict(event.error)) return std::strerror(event.error);
      // The holder is named (a node's emulator), by its command name too
      // when it can be read.
      return "locked" + byHolder(event, compact, holder);
    }
    case WaitKind::open:
      if (event.error == kSharingViolation) {
        if (event.sharingHold != SharingHold::unknown) {
          return sharingHoldOf(event.sharingHold, compact) + byHolder(event, compact, holder);
        }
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

}  // namespace

namespace {

// Which try of the bound: "try 12 of 60, attempt 1 of 10", or with `slash`
// "try 12/60, attempt 1/10".
std::string triesOf(const WaitEvent& event, bool slash) {
  auto ofBound = [slash](int number, int bound) {
    return std::to_string(number) + (slash ? "/" : " of ") + std::to_string(bound);
  };
  const WaitContext* context = event.context;
  if (event.kind == WaitKind::attempt)
    return "attempt " + ofBound(event.tryNumber, event.tries) + " failed";
  std::string text = "try " + ofBound(event.tryNumber, event.tries);
  if (context && context->attempts > 0)
    text += ", attempt " + ofBound(context->attempt, context->attempts);
  return text;
}

}  // namespace

std::string waitStatusText(const WaitEvent& event, bool compact, std::string_view holder) {
  if (!compact) {
    return "waiting for " + subjectOf(event) + ", " + reasonOf(event, false, holder) + " (" +
           triesOf(event, false) + ")";
  }
  return fittedWaitStatus(event, kStatusWidth, holder);
}

std::string fittedWaitStatus(const WaitEvent& event, std::size_t width, std::string_view holder) {
  const std::string subject = subjectOf(event);
  std::string text = "waiting for " + subject + ": " + reasonOf(event, true, holder) + " (" +
                     triesOf(event, false) + ")";
  if (text.size() <= width) return text;
  text =
      "waiting for " + subject + ": " + reasonOf(event, true, holder) + ", " + triesOf(event, true);
  if (text.size() <= width) return text;
  const std::string tail = ", " + triesOf(event, true);
  text = subject + ": " + reasonOf(event, true, holder) + tail;
  if (text.size() <= width) return text;
  // The command name as far as it fits (at least three characters), else
  // the process id alone.
  const std::size_t without = (subject + ": " + reasonOf(event, true, {}) + tail).size();
  const std::size_t room = width > without + 3 ? width - without - 3 : 0;
  if (room >= 3 && room < holder.size()) {
    return subject + ": " + reasonOf(event, true, holder.substr(0, room)) + tail;
  }
  text = subject + ": " + reasonOf(event, true, {}) + tail;
  if (text.size() <= width) return text;
  // A narrow window: the holder and the try without the attempt (the
  // command name shortened as above, then left out), then the try alone,
  // which still shows that the wait goes on.
  if (event.kind != WaitKind::attempt) {
    const std::string tryAlone =
        "try " + std::to_string(event.tryNumber) + "/" + std::to_string(event.tries);
    text = subject + ": " + reasonOf(event, true, holder) + ", " + tryAlone;
    if (text.size() <= width) return text;
    const std::size_t bare = (subject + ": " + reasonOf(event, true, {}) + ", " + tryAlone).size();
    const std::size_t space = width > bare + 3 ? width - bare - 3 : 0;
    if (space >= 3 && space < holder.size()) {
      return subject + ": " + reasonOf(event, true, holder.substr(0, space)) + ", " + tryAlone;
    }
    text = subject + ": " + reasonOf(event, true, {}) + ", " + tryAlone;
    if (text.size() <= width) return text;
    text = subject + ": " + tryAlone;
    if (text.size() <= width) return text;
  } else {
    text = subject + ": " + triesOf(event, true);
    if (text.size() <= width) return text;
  }
  // Still too long (a long subject): cut between two words.
  return fittedAtWord(text, width);
}

std::string processName(int pid) {
  if (pid <= 0) return "";
  // The kernel's name of the command: at most 15 bytes and a line end.
  constexpr std::size_t kMostNameBytes = 64;
  std::string text;
  detail::readSmallFile("/proc/" + std::to_string(pid) + "/comm", text, kMostNameBytes);
  if (text.size() > kMostNameBytes) text.resize(kMostNameBytes);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return printable(text);
}

void WaitStatus::remember(const WaitEvent& event, const std::string& holder) {
  if (event.kind == WaitKind::lock && lockConflict(event.error)) {
    if (event.conflictPid > 0) {
      wait_.holderPid = event.conflictPid;
      wait_.holderCommand = holder;
      wait_.holderHidden = false;
    } else if (event.conflictOfd && wait_.holderPid <= 0) {
      wait_.holderHidden = true;
    }
  }
  if (event.kind == WaitKind::open && event.error == kSharingViolation &&
      event.sharingHold != SharingHold::unknown) {
    wait_.holding = reasonOf(event, false, holder);
  }
  wait_.subject = subjectOf(event);
  wait_.kind = event.kind;
  wait_.tries = event.tries;
  if (event.kind == WaitKind::attempt) {
    wait_.error = event.context ? event.context->lastError : event.error;
    wait_.endOfFile = event.context && event.context->endOfFile;
  } else {
    wait_.error = event.error;
    wait_.endOfFile = false;
  }
  if (event.context) wait_.attemptsMade = event.context->attempt;
}

// The holder's command name, looked up once per process id.
const std::string& WaitStatus::holderOf(const WaitEvent& event) {
  static const std::string none;
  if ((event.kind != WaitKind::lock && event.kind != WaitKind::open) || event.conflictPid <= 0) {
    return none;
  }
  if (event.conflictPid != holderPid_) {
    holderPid_ = event.conflictPid;
    holderCommand_ = processName(holderPid_);
  }
  return holderCommand_;
}

// The end of a wait: the status line blanked and, in plain lines, how long
// it took.
void WaitStatus::finish() {
  if (!wait_.active) return;
  wait_.active = false;
  console_.clearStatus();
  if (!console_.isTerminal()) {
    // The line rewritten in place keeps its last state, who held the
    // record included; the end of the wait goes below it.
    console_.endLiveLine();
    console_.endLine();
    console_.writePlain("waited " + seconds(wait_.waitedMilliseconds) + " for " + wait_.subject +
                        "\n");
  }
  if (onChange_) onChange_();
  console_.flush();
}

void WaitStatus::observe(const WaitEvent& event) {
  if (event.kind == WaitKind::finished) {
    finish();
    return;
  }
  const bool terminal = console_.isTerminal();
  const bool begins = !wait_.active;
  if (begins) {
    wait_ = ActiveWait{};
    wait_.active = true;
  }
  const std::string before = begins ? std::string() : inProgress();
  if (onWait_) {
    WaitProgress progress;
    progress.begins = begins;
    if (event.context) progress.file = event.context->name;
    bool known = false;
    progress.record = recordOf(event, known);
    onWait_(progress);
  }
  const std::string& holder = holderOf(event);
  const int liveWidth = console_.liveWidth();
  if (liveWidth > 0) {
    // Plain lines on a terminal: one line, fitted to the window, rewritten
    // at every try.
    console_.liveLine(printable(fittedWaitStatus(
        event, liveWidth > 1 ? static_cast<std::size_t>(liveWidth - 1) : 1, holder)));
  } else if (begins && !terminal) {
    console_.endLine();
    console_.writePlain(printable(waitStatusText(event, false, holder)) + "\n");
  }
  remember(event, holder);
  lastTry_.event = event;
  lastTry_.path = event.path ? event.path : "";
  lastTry_.event.path = lastTry_.path.c_str();
  if (event.context) {
    lastTry_.context = *event.context;
    lastTry_.event.context = &lastTry_.context;
  }
  lastTry_.holder = holder;
  wait_.waitedMilliseconds += event.pauseMilliseconds;
  // The screen's status line, also in plain mode for a window that grows
  // back to the screen's size.
  console_.showStatus(waitStatusText(event, true, holder));
  if (onChange_ && inProgress() != before) onChange_();
  console_.flush();
}

// The status of the wait in progress, fitted to `width` (for the console).
std::string WaitStatus::lastStatus(std::size_t width) const {
  if (!wait_.active) return "";
  return printable(fittedWaitStatus(lastTry_.event, width, lastTry_.holder));
}

void WaitStatus::start(std::function<void(const WaitProgress&)> onWait,
                       std::function<void()> onChange) {
  console_.setLiveLineSource([this](std::size_t width) { return lastStatus(width); });
  wait_ = ActiveWait{};
  onWait_ = std::move(onWait);
  onChange_ = std::move(onChange);
  holderPid_ = 0;
  holderCommand_.clear();
}

std::string WaitStatus::explanation() const {
  const ActiveWait& wait = wait_;
  if (!wait.active) return "";
  const std::string waited = seconds(wait.waitedMilliseconds);
  const std::string attempts =
      wait.attemptsMade > 0 ? std::to_string(wait.attemptsMade) + " attempts" : "";
  if (wait.kind == WaitKind::open) {
    if (wait.error == kSharingViolation && !wait.holding.empty()) {
      return wait.subject + " stayed " + wait.holding + " for " + waited + " (" +
             std::to_string(wait.tries) + " tries a second apart)";
    }
    if (wait.error == kSharingViolation) {
      return wait.subject +
             " stayed held open by another process in a conflicting sharing mode for " + waited +
             " (" + std::to_string(wait.tries) + " tries a second apart)";
    }
    return wait.subject + " could not be opened for " + waited + ": " + std::strerror(wait.error);
  }
  if (lockConflict(wait.error)) {
    std::string text = wait.subject + " stayed locked by " +
                       holderText(wait.holderPid, wait.holderCommand, wait.holderHidden) + " for " +
                       waited;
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

std::string WaitStatus::inProgress() const {
  const ActiveWait& wait = wait_;
  if (!wait.active) return "";
  if (wait.kind == WaitKind::open && wait.error == kSharingViolation) {
    if (!wait.holding.empty()) return wait.subject + ", " + wait.holding;
    return wait.subject + ", held open by another process in a conflicting sharing mode";
  }
  if (lockConflict(wait.error)) {
    return wait.subject + ", locked by " +
           holderText(wait.holderPid, wait.holderCommand, wait.holderHidden);
  }
  if (wait.endOfFile) return wait.subject + ", beyond the end of the file";
  return wait.subject + ", " + std::strerror(wait.error != 0 ? wait.error : EIO);
}

std::string WaitStatus::summary() const {
  const ActiveWait& wait = wait_;
  if (!wait.active) return "";
  // The record alone: the failure's message names the file already.
  std::string subject = wait.subject;
  const std::size_t records = subject.find(" record");
  if (records != std::string::npos) subject.erase(0, records + 1);
  const std::string waited = seconds(wait.waitedMilliseconds);
  if (wait.kind == WaitKind::open && wait.error == kSharingViolation) {
    if (!wait.holding.empty()) return subject + " stayed " + wait.holding + " for " + waited;
    return subject + " stayed held open by another process in a conflicting sharing mode for " +
           waited;
  }
  if (lockConflict(wait.error)) {
    return subject + " stayed locked by " +
           holderText(wait.holderPid, wait.holderCommand, wait.holderHidden) + " for " + waited;
  }
  return "";
}

}  // namespace zarn

// The scan's progress on the console.
#include "progress.h"

#include <cstdio>

#include "console.h"
#include "runstate.h"

namespace zarn {
namespace {

// The progress number on a terminal: redrawn when a tenth of a second has
// gone since it was last drawn.
constexpr long long kProgressNanoseconds = 100'000'000;

// Shows `user` as the count: on a terminal in place of the number before
// it, in plain output after the line's "Scanning User " (written again when
// a wait's lines broke the line).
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

}  // namespace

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

void startScanProgress() {
  setTextColour(kYellow);
  consoleWrite("Scanning User ");
  setTextColour(kLightGreen);
  consoleFlush();
  run.scanning = true;
  run.progressDrawnAt = monotonicNanoseconds();
}

void showScanProgress(std::int32_t usersDone) {
  run.usersRead = usersDone;
  // Looked at each time: a smaller window ends the screen.
  if (!consoleIsTerminal()) return;
  const long long now = monotonicNanoseconds();
  if (now - run.progressDrawnAt >= kProgressNanoseconds) {
    drawProgress(usersDone);
    run.progressDrawnAt = now;
  }
}

void endScanProgress(std::int32_t userCount) {
  if (userCount > 0 || run.scanLineBroken) drawProgress(userCount);
  run.scanning = false;
  consoleWrite("\n\n\r");
}

}  // namespace zarn

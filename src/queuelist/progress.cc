// The scan's progress on the console.
#include "progress.h"

#include <cstdio>
#include <string>

#include "console.h"
#include "runstate.h"

namespace zarn {
namespace {

// The progress number on a terminal: redrawn when a tenth of a second has
// gone since it was last drawn.
constexpr long long kProgressNanoseconds = 100'000'000;

// Shows `user` as the count on the screen, in place of the number before
// it: on the terminal in terminal mode, in the model alone in plain mode
// (for a window that grows back to the screen's size).
void drawCount(long long user) {
  char digits[24];
  const int width = std::snprintf(digits, sizeof digits, "%lld", user);
  {
    const ScreenOnly screen;
    gotoXY(15, whereY());
    consoleWrite(digits);
    // A record waited for may be a longer number than the count after it:
    // no digit of it is left standing.
    for (int k = width; k < run.progressWidth; ++k) consoleWrite(" ");
  }
  run.progressWidth = width;
  run.progressShown = user;
}

// Shows `user` as the count: on the screen in place, and in plain output
// after the line's "Scanning User " (written again when a wait's lines
// broke the line).
void drawProgress(long long user) {
  drawCount(user);
  if (!consoleIsTerminal()) {
    if (run.scanLineBroken || consoleTakeBrokenLine()) {
      consoleWritePlain("Scanning User ");
      run.scanLineBroken = false;
    }
    consoleWritePlain(std::to_string(user));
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
  if (consoleKeepsScreen() && shown > 0 && shown != run.progressShown) drawCount(shown);
  if (!progress.begins) return;
  if (shown > 0 && !run.scanLineBroken) {
    if (consoleTakeBrokenLine()) consoleWritePlain("Scanning User ");
    consoleWritePlain(std::to_string(shown));
  }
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
  // Looked at each time: a smaller window ends the screen, a larger one
  // brings it back. Plain output writes the count at the end alone.
  if (!consoleKeepsScreen()) return;
  const long long now = monotonicNanoseconds();
  if (now - run.progressDrawnAt >= kProgressNanoseconds) {
    if (consoleIsTerminal()) {
      drawProgress(usersDone);
    } else {
      drawCount(usersDone);
      // A resize asked for is made here.
      consoleFlush();
    }
    run.progressDrawnAt = now;
  }
}

void endScanProgress(std::int32_t userCount) {
  if (userCount > 0 || run.scanLineBroken) drawProgress(userCount);
  run.scanning = false;
  consoleWrite("\n\n\r");
}

}  // namespace zarn

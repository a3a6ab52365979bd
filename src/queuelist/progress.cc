// The scan's progress on the console.
#include "progress.h"

#include <cstdio>
#include <string>

#include "runstate.h"

namespace zarn {
namespace {

// The progress number on a terminal: redrawn when a tenth of a second has
// gone since it was last drawn.
constexpr long long kProgressNanoseconds = 100'000'000;

}  // namespace

// Shows `user` as the count on the screen, in place of the number before
// it: on the terminal in terminal mode, in the model alone in plain mode
// (for a window that grows back to the screen's size).
void ScanProgressLine::drawCount(long long user) {
  char digits[24];
  const int width = std::snprintf(digits, sizeof digits, "%lld", user);
  {
    const Console::ScreenOnly screen(console_);
    console_.gotoXY(15, console_.whereY());
    console_.write(digits);
    // A record waited for may be a longer number than the count after it:
    // no digit of it is left standing.
    for (int k = width; k < width_; ++k) console_.write(" ");
  }
  width_ = width;
  shown_ = user;
}

// Shows `user` as the count: on the screen in place, and in plain output
// after the line's "Scanning User " (written again when a wait's lines
// broke the line).
void ScanProgressLine::drawProgress(long long user) {
  drawCount(user);
  if (!console_.isTerminal()) {
    if (lineBroken_ || console_.takeBrokenLine()) {
      console_.writePlain("Scanning User ");
      lineBroken_ = false;
    }
    console_.writePlain(std::to_string(user));
  }
  console_.flush();
}

void ScanProgressLine::onWait(const WaitProgress& progress) {
  if (!scanning_) return;
  const long long shown =
      progress.file == "USERS.SUP" && progress.record > 0 ? progress.record : usersRead_;
  if (console_.isTerminal()) {
    if (shown > 0 && shown != shown_) drawProgress(shown);
    return;
  }
  if (console_.keepsScreen() && shown > 0 && shown != shown_) drawCount(shown);
  if (!progress.begins) return;
  if (shown > 0 && !lineBroken_) {
    if (console_.takeBrokenLine()) console_.writePlain("Scanning User ");
    console_.writePlain(std::to_string(shown));
  }
  lineBroken_ = true;
}

void ScanProgressLine::start() {
  console_.setTextColour(kYellow);
  console_.write("Scanning User ");
  console_.setTextColour(kLightGreen);
  console_.flush();
  scanning_ = true;
  drawnAt_ = monotonicNanoseconds();
}

void ScanProgressLine::show(std::int32_t usersDone) {
  usersRead_ = usersDone;
  // Looked at each time: a smaller window ends the screen, a larger one
  // brings it back. Plain output writes the count at the end alone.
  if (!console_.keepsScreen()) return;
  const long long now = monotonicNanoseconds();
  if (now - drawnAt_ >= kProgressNanoseconds) {
    if (console_.isTerminal()) {
      drawProgress(usersDone);
    } else {
      drawCount(usersDone);
      // A resize asked for is made here.
      console_.flush();
    }
    drawnAt_ = now;
  }
}

void ScanProgressLine::end(std::int32_t userCount) {
  if (userCount > 0 || lineBroken_) drawProgress(userCount);
  scanning_ = false;
  console_.write("\n\n\r");
}

}  // namespace zarn

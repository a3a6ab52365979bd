// The scan's progress on the console: "Scanning User " and the count of
// users read, redrawn in place on a terminal at most every tenth of a
// second, and what a wait of the data layer does to it.
#pragma once

#include <cstdint>

#include "console.h"
#include "waitstatus.h"

namespace zarn {

class ScanProgressLine {
 public:
  explicit ScanProgressLine(Console& console) : console_(console) {}
  ScanProgressLine(const ScanProgressLine&) = delete;
  ScanProgressLine& operator=(const ScanProgressLine&) = delete;

  // "Scanning User " before the count, and the scan's progress from here
  // on.
  void start();

  // The scan's progress callback: `usersDone` users counted so far, drawn
  // on a terminal when a tenth of a second has gone since the last drawing.
  void show(std::int32_t usersDone);

  // The count at the end of the scan, `userCount`, and the line's end.
  void end(std::int32_t userCount);

  // A try of a wait during the scan: the count shows the record of
  // USERS.SUP waited for (the users read so far mean little while one is
  // held, and nothing on several threads), else the last user read. In
  // plain output it is written once as the wait begins, the wait's lines
  // follow on lines of their own, and the count is written again when the
  // scan ends.
  void onWait(const WaitProgress& progress);

 private:
  void drawCount(long long user);
  void drawProgress(long long user);

  Console& console_;
  // The users counted so far, and whether the scan's line is on the
  // console (a wait may show the count before the scan ends, and in plain
  // output a wait's lines break the scan's line).
  std::int32_t usersRead_ = 0;
  // The number on the terminal, its digits, and when it was drawn last (or
  // the scan began).
  long long shown_ = 0;
  int width_ = 0;
  long long drawnAt_ = 0;
  bool scanning_ = false;
  bool lineBroken_ = false;
};

}  // namespace zarn

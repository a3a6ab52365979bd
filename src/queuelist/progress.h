// The scan's progress on the console: "Scanning User " and the count of
// users read, redrawn in place on a terminal at most every tenth of a
// second, and what a wait of the data layer does to it.
#pragma once

#include <cstdint>

#include "waitstatus.h"

namespace zarn {

// "Scanning User " before the count, and the scan's progress from here on.
void startScanProgress();

// The scan's progress callback: `usersDone` users counted so far, drawn on a
// terminal when a tenth of a second has gone since the last drawing.
void showScanProgress(std::int32_t usersDone);

// The count at the end of the scan, `userCount`, and the line's end.
void endScanProgress(std::int32_t userCount);

// A try of a wait during the scan: the count shows the record of USERS.SUP
// waited for (the users read so far mean little while one is held, and
// nothing on several threads), else the last user read. In plain output it
// is written once as the wait begins, the wait's lines follow on lines of
// their own, and the count is written again when the scan ends.
void onWait(const WaitProgress& progress);

}  // namespace zarn

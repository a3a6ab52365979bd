// The state of one Queue List run.
#include "runstate.h"

#include <time.h>

#include "console.h"
#include "zarn/bbsdata.h"
#include "zarn/syscalls.h"

namespace zarn {

// Holds the run's one shared state, plus clock, pause and board-count helpers.
RunState run;

long long monotonicNanoseconds() {
  struct timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // Widened before multiplying, so a 32-bit tv_sec cannot overflow.
  return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

void pauseVisibly(unsigned milliseconds) {
  // Flushed before the wait so the text is readable during it; quiet runs flush too.
  consoleFlush();
  if (!run.quiet) pauseMilliseconds(milliseconds);
}

std::int32_t boardConferences() {
  return dataSet.conferenceCount > 0 ? dataSet.conferenceCount : 0;
}
std::int32_t boardUsers() { return dataSet.userCount > 0 ? dataSet.userCount : 0; }

}  // namespace zarn

// What every part of a Queue List run asks of the clock and the data set.
#include "runstate.h"

#include <time.h>

#include "syscalls_internal.h"
#include "zarn/bbsdata.h"

namespace zarn {

long long monotonicNanoseconds() {
  struct timespec now {};
  systemCalls().clockGettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

std::int32_t boardConferences() {
  return dataSet.conferenceCount > 0 ? dataSet.conferenceCount : 0;
}
std::int32_t boardUsers() { return dataSet.userCount > 0 ? dataSet.userCount : 0; }

}  // namespace zarn

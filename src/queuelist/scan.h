// The scan of USERS.SUP: for every conference, how many users have it
// queued. The data layer reads the file in windows of whole records, on one
// thread or on several workers (zarn/recordscan.h); the program counts each
// window into counters of the worker that read it and merges them at the
// end.
#pragma once

#include <cstdint>

#include "zarn/recordscan.h"

namespace zarn {

// Adds to counts[j], for j from 0 to conferenceCount - 1, the users whose
// entry j has its queued word exactly 1. Needs the loaded data set
// (dataSet.userSupFile open). Failures end through fatalHandler, as the
// data layer's window reads do. When not one worker can be had (the file
// cannot be opened again, no thread can be started, no memory for a
// worker's window or counters), the scan runs on the calling thread alone.
void scanUserSup(const ScanPlan& plan, std::uint16_t* counts, const ScanProgress& progress);

}  // namespace zarn

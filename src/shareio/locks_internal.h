// The lock primitives under RegionLock (zarn/locks.h). Every locked transfer
// of the library and of board tools goes through a RegionLock; these are
// declared for locks.cc's own use and for the tests that check each rule
// on its own. Not installed.
#pragma once

#include <cstdint>

#include "zarn/locks.h"

namespace zarn {

// These three primitives do not look at shareInstalled: a caller that
// follows the flag checks it first, or holds a RegionLock, which does.
//
// One non-waiting attempt to lock `length` bytes from `offset`. A length of
// 0 is never passed to the kernel; it succeeds without a lock. A negative
// offset, or a region that ends beyond the largest file offset, fails with
// EINVAL without a kernel call.
bool tryLockRegion(Stream* stream, std::int64_t offset, std::uint64_t length);
// tryLockRegion, unlockRegion and lockRegionWithRetry also refuse at once
// (EINVAL) a region with any byte on the sharing marks (kDenyWriteSentinel
// to kWriterSentinel): a lock there would replace the stream's own mark,
// and its unlock would remove it. A lock request that the file's file
// system refuses fails at once with kLocksRefused.
//
// Unlocks exactly the region given; the result is ignored by every caller.
void unlockRegion(Stream* stream, std::int64_t offset, std::uint64_t length);
// Up to kRetryAttempts attempts with a kRetryPauseMilliseconds pause after
// every failed one, each pause told to the wait observer. True when the
// lock was had. A region tryLockRegion refuses without a kernel call fails
// at once, without a pause.
bool lockRegionWithRetry(Stream* stream, std::int64_t offset, std::uint64_t length);

// For tests: shareInstalled back to kShareNotDetected as at the start of a
// process, so that the next operation that needs the locks detects the
// service again, on whichever threads call it at once. Not while another
// thread uses the locks.
void forgetShareDetection();

}  // namespace zarn

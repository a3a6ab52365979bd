// The holder of an open-file-description lock. The kernel reports such a
// lock's pid as -1 (F_OFD_GETLK, /proc/locks): it belongs to an open file,
// not a process. /proc/PID/fdinfo/FD lists the locks of each descriptor,
// so the process whose descriptor holds it can be found there. Not
// installed.
#pragma once

#include <cstdint>

namespace zarn::detail {

// The process with a descriptor on the file open on `descriptor` whose open
// file description holds the open-file-description lock of `type`
// (F_RDLCK, F_WRLCK) on exactly `length` bytes from `start` (length 0: to
// the end of the file), as F_OFD_GETLK reported it; 0 when no process this
// one may look into holds it (/proc shows another user's descriptors only
// to root). Only asked after a conflict was found, never on a path without
// one: it reads the descriptors of every process it may look into. The
// answer is kept for the same lock of the same file, so a wait that meets
// it at every try looks once.
int ofdLockHolder(int descriptor, std::int64_t start, std::int64_t length, short type);

// For the tests: forgets the kept answer.
void forgetOfdLockHolder();

}  // namespace zarn::detail

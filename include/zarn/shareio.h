// Shared-file access: streams, sharing modes, byte-range locks, waits and
// board paths, so that ZARN can use the board's files while its nodes use
// them. This header brings in the four that hold them; a caller may
// include only the one it needs.
//
//   zarn/stream.h  Stream, sharing modes, openStream / openShared and the
//                  retry rule
//   zarn/locks.h   shareInstalled, detectShare, RegionLock, lockedRead /
//                  lockedWrite
//   zarn/waits.h   the wait observer and the wait context
//   zarn/paths.h   resolveHostPath, drive mappings, case clashes
//
// Everything here reports failure through results (0, -1, null, false) and
// prints nothing; the layers above decide what a failure means.
#pragma once

#include "zarn/locks.h"
#include "zarn/paths.h"
#include "zarn/stream.h"
#include "zarn/waits.h"

// What the benchmarks share: a scratch directory for the files they make.
#pragma once

#include <string>

#include "tempdir.h"

namespace zarn::bench {

// A fresh directory under $TMPDIR (or /tmp), made on the first call and
// removed with everything in it when the process exits.
inline const std::string& scratchDirectory() { return test::processTempDir("zarn-bench"); }

}  // namespace zarn::bench

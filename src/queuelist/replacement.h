// What the replace of the report (or of the counts' file) could not keep,
// or changed, in the words of the line that follows the screen.
#pragma once

#include <string>

#include "zarn/atomicfile.h"

namespace zarn {

// Why the commit of `file` failed (`what`: "the report", "the counts'
// file"; `error` the errno it left), without "zarn: ": which step, the
// host path, the reason, and that the previous file is kept as it was.
std::string explainReplaceFailure(const std::string& what, const AtomicFile& file, int error);

// After a commit that replaced a file of another owner or group (a run as
// another user than root cannot give a file away), what it belongs to now
// and what it belonged to, without "zarn: "; "" when nothing changed.
std::string explainOwnerChange(const std::string& what, const AtomicFile& file);

}  // namespace zarn

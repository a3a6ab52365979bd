// The line that follows a failure message on standard error: what was
// tried on the host (the host path), the system's reason and, where it
// helps, what to do. The messages themselves are the data set's and the
// run's own and stay as they are; these lines only add to them.
#pragma once

#include <string>
#include <string_view>

namespace zarn {

// After a fatal message of the data set ("Unable to open: SYSDAT2.DAT",
// "Disk read error: USERS.SUP", ...): the explanation, without the
// program's prefix and line end; empty when there is nothing to add.
std::string explainFatal(std::string_view message);

// After "Unable to open NAME" for the report: `outputName` as configured,
// `configName` the configuration file's name (null without one), `error`
// the errno of the failed create.
std::string explainReportOpen(const char* outputName, const char* configName, int error);

// `text` with every byte that would move the cursor or start an escape
// sequence shown as '?': control characters, DEL, C1 controls and bytes
// that are not part of a whole UTF-8 character.
std::string printable(std::string_view text);

}  // namespace zarn

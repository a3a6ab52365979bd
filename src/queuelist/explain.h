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

// After "Unable to open NAME" for the report (`what` "the report", `name`
// the configured board or host path) or the counts' file (`what` "the
// counts' file", `name` a host path as given, `boardPath` false) when the
// failure is the directory's: no file stands at the name, and the
// directory it would go in is missing or takes no new file. One line
// naming that directory by its host path (and, for a name with a drive,
// how the drive is mapped) and the reason; empty when the failure is not
// the directory's.
std::string explainOutputDirectory(const std::string& what, const std::string& name, bool boardPath,
                                   int error);

// `text` with every byte that would move the cursor or start an escape
// sequence shown as '?': control characters, DEL, C1 controls and bytes
// that are not part of a whole UTF-8 character.
std::string printable(std::string_view text);

}  // namespace zarn

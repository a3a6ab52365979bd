// The line that follows a failure message on standard error: what was
// tried on the host (the host path), the system's reason and, where it
// helps, what to do. The messages themselves are the data set's and the
// run's own and stay as they are; these lines only add to them.
#pragma once

#include <string>
#include <string_view>

#include "settings.h"
#include "zarn/bbsdata.h"

namespace zarn {

// After a fatal message of the data set ("Unable to open: SYSDAT2.DAT",
// "Disk read error: USERS.SUP", ...), from the failure it was formed from
// (lastFailure()) and, when a wait ran out of its bound, `waited`, the
// wait's own explanation (WaitStatus::explanation): the explanation,
// without the program's prefix and line end; empty when there is nothing
// to add.
std::string explainFatal(const Failure& failure, const std::string& waited = "");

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

// After "Unable to open ZARN.CFG, will use defaults": the host path that
// was tried, the system's reason and where the report therefore goes
// (`outputName`, the default report name, as a host path).
std::string explainMissingConfig(const SettingsRead& read, const char* outputName);

// After "Unable to read NAME" for a configuration file that is there but
// cannot be opened or read: its host path and the reason.
std::string explainUnreadableConfig(const SettingsRead& read);

// The warning for a ZARN_SCAN_THREADS of `value` that the scan does not take
// as it stands (not a whole number from 1 to kMaxScanThreads), as the data
// layer reads it (scanThreadsSetting), without the program's prefix and
// line end; empty for a value it takes, and for an unset or empty one.
std::string scanThreadsWarning(const char* value);

// The warning for a ZARN_LOCKS of `value` that the data layer does not take
// (anything but exactly "record" or "window"), without the program's prefix
// and line end; empty for a value it takes, and for an unset or empty one.
std::string windowLocksWarning(const char* value);

// `text` (lines, each ending in a line end) with every line longer than
// `width` characters (UTF-8 sequences count as one) broken at its last
// space that keeps it within `width`; a word longer than `width` stands on
// a line of its own and is never broken inside. The spaces at a break go.
std::string wrapAtWords(std::string_view text, std::size_t width);

}  // namespace zarn

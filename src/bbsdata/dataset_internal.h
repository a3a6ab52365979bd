// Helpers shared by the data set's own sources (families, loading, the fatal
// hook). Not part of the public interface.
#pragma once

#include <string>

#include "zarn/bbsdata.h"

namespace zarn::detail {

// Ends through fatalHandler with a fixed message. The message is passed as
// the handler's format, so it must not contain '%'; none of ours does. If a
// handler ever returns, the process aborts rather than carry on as though
// the failed step had worked.
[[noreturn]] void fatal(const char* message);

// "Disk read error: NAME" or "Disk write error: NAME" through fatal(). The
// text lives in a static buffer so a handler may keep the pointer.
[[noreturn]] void fatalDiskError(bool writing, const char* fileName);

// Opens a data file for update, creating it empty (exclusively) only when
// no file of that path exists, and ends through fatal(openMessage) when
// neither works. An existing file is never emptied, also when a node
// creates it between the two steps.
Stream* openOrCreate(const std::string& boardPath, const char* openMessage);

// Before a fatal end for a failure whose reason the board's message does
// not tell (a file system that refuses locks, a name that is not a regular
// file, a dangling symbolic link), one line on standard error naming the
// host path and the reason. Prints nothing for any other error.
void explainFailure(const std::string& boardPath, int error);

// homePath + "\MWORK\" + name.
std::string workPath(const char* name);

}  // namespace zarn::detail

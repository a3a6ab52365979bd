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

// Whether a file exists at the board path (resolved as openShared resolves
// it). Used to tell "no file, create it" from "file there but not openable".
bool boardFileExists(const std::string& boardPath);

// Opens a data file for update, creating it empty only when no file of that
// path exists, and ends through fatal(openMessage) when neither works. An
// existing file is never emptied.
Stream* openOrCreate(const std::string& boardPath, const char* openMessage);

// homePath + "\MWORK\" + name.
std::string workPath(const char* name);

}  // namespace zarn::detail

// Helpers shared by the data set's own sources (families, loading, the fatal
// hook). Not part of the public interface.
#pragma once

#include <cstdint>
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

// Whether the board path's directories are there and its file is not.
bool boardFileMissing(const std::string& boardPath);

// Opens a data file for update, creating it empty (exclusively) only when
// no file of that path exists, and ends through fatal(openMessage) when
// neither works. An existing file is never emptied, also when a node
// creates it between the two steps.
// With dataSet.createMissingFiles false a file missing from an existing
// directory is not created: the result is null.
Stream* openOrCreate(const std::string& boardPath, const char* openMessage);

// Right before a fatal end for a failure whose reason the board's message
// does not tell (a file system that refuses locks, a name that is not a
// regular file, a dangling symbolic link): keeps "HOST: reason" as the
// fatalReason() of that end. Keeps nothing for any other error.
void noteFailureReason(const std::string& boardPath, int error);

// Sets the reason fatalReason() gives until the next fatal end is over.
void setFatalReason(std::string reason);

// homePath + "\MWORK\" + name.
std::string workPath(const char* name);

// The wait context of one record operation (see WaitContext in shareio.h):
// current for the calling thread from construction to destruction, so that
// the retry loops below can name what they wait for. It tells the wait
// observer about the pauses between attempts, and ends a wait once the
// operation has succeeded. Allocates nothing.
class RecordWait {
 public:
  RecordWait(const char* name, std::int64_t firstRecord, std::int64_t records,
             std::int64_t recordSize);
  ~RecordWait();
  RecordWait(const RecordWait&) = delete;
  RecordWait& operator=(const RecordWait&) = delete;

  // Attempt `attempt` (from 1) begins; from the second on, the observer
  // hears of the pause that the caller makes next.
  void beginAttempt(int attempt);
  // The attempt failed: `error` its errno (EAGAIN/EACCES: the lock was not
  // had), or `endOfFile` when the file gave fewer bytes than asked.
  void attemptFailed(int error, bool endOfFile);
  // The operation is complete; ends a wait if it had one.
  void succeeded();
  const WaitContext& context() const { return context_; }

 private:
  WaitContext context_;
  WaitContext* previous_;
};

}  // namespace zarn::detail

// The process-wide data set and the path and open rules every data file
// shares.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "dataset_internal.h"
#include "syscalls_internal.h"
#include "waits_internal.h"

namespace zarn {

DataSet dataSet;

namespace detail {

bool boardFileMissing(const std::string& boardPath) {
  std::string hostPath;
  if (!resolveHostPath(boardPath.c_str(), hostPath)) return false;  // no directory
  struct stat status;
  return systemCalls().lstat(hostPath.c_str(), &status) != 0 && errno == ENOENT;
}

const char* dataFileMode() { return dataSet.access == Access::readOnly ? "rb" : "r+b"; }

Stream* openOrCreate(DataFile file, const char* fileName, const std::string& boardPath) {
  const bool readOnly = dataSet.access == Access::readOnly;
  Stream* stream = openShared(boardPath.c_str(), dataFileMode(), Sharing::denyNone);
  int error = errno;
  // A run that must change nothing creates nothing: a file missing from a
  // directory that is there stays missing, and the caller counts it empty.
  if (stream == nullptr && error == ENOENT && (readOnly || !createMissingFiles) &&
      boardFileMissing(boardPath)) {
    return nullptr;
  }
  // Created only when the update open found nothing, and then exclusively:
  // a file a node creates in the meantime is opened, never emptied. An
  // existing file that would not open for update (held by a node in a
  // conflicting mode for the whole minute of openShared's attempts, or not
  // writable) is fatal and left as it is.
  if (stream == nullptr && error == ENOENT && !readOnly) {
    stream = openShared(boardPath.c_str(), "w+bx", Sharing::denyNone);
    error = errno;
    if (stream == nullptr && error == EEXIST) {
      stream = openShared(boardPath.c_str(), "r+b", Sharing::denyNone);
      error = errno;
    }
  }
  if (stream == nullptr) fatalOpen(file, fileName, boardPath, error);
  return stream;
}

RecordWait::RecordWait(const char* name, std::int64_t firstRecord, std::int64_t records,
                       std::int64_t recordSize)
    : previous_(setWaitContext(&context_)) {
  std::snprintf(context_.name, sizeof context_.name, "%s", name);
  context_.firstRecord = firstRecord;
  context_.records = records;
  context_.recordSize = recordSize;
  context_.firstOffset = (firstRecord - 1) * recordSize;
  context_.attempts = kRecordAttempts;
}

RecordWait::~RecordWait() { setWaitContext(previous_); }

void RecordWait::beginAttempt(int attempt) {
  context_.attempt = attempt;
  if (attempt < 2) return;
  WaitEvent event;
  event.kind = WaitKind::attempt;
  event.path = context_.name;
  event.error = context_.lastError;
  event.tryNumber = attempt - 1;
  event.tries = context_.attempts;
  event.pauseMilliseconds = kRetryPauseMilliseconds;
  notifyWait(event);
}

void RecordWait::attemptFailed(int error, bool endOfFile) {
  context_.lastError = error;
  context_.endOfFile = endOfFile;
}

void RecordWait::succeeded() {
  if (!context_.waited) return;
  WaitEvent event;
  event.kind = WaitKind::finished;
  event.path = context_.name;
  event.succeeded = true;
  notifyWait(event);
  context_.waited = false;
}

}  // namespace detail
}  // namespace zarn

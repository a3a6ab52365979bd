// The process-wide data set and the path and open rules every data file
// shares.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "dataset_internal.h"
#include "waits_internal.h"
#include "zarn/syscalls.h"

namespace zarn {

DataSet dataSet;

namespace detail {

void noteFailureReason(const std::string& boardPath, int error) {
  const char* reason = nullptr;
  const char* kind = nullptr;
  std::string hostPath;
  if (!resolveHostPath(boardPath.c_str(), hostPath)) hostPath = boardPath;
  struct stat status;
  if (error == kLocksRefused) {
    // The kernel's own answer, which kLocksRefused stands for, and whether
    // it refused only the sharing marks above 4 GiB.
    const LockRefusal& refusal = lastLockRefusal();
    const int kernel = refusal.error != 0 ? refusal.error : kLocksRefused;
    const char* name = ::strerrorname_np(kernel);
    const std::string answer = "the kernel answered " +
                               (name ? std::string(name) : std::to_string(kernel)) + ": " +
                               std::strerror(kernel);
    setFatalReason(hostPath + ": " +
                   (refusal.marksOnly
                        ? "its file system takes record locks but refuses the sharing marks above "
                          "4 GiB (" +
                              answer + "), and the board's files are never opened without them"
                        : "its file system refuses byte-range locks (" + answer +
                              "), and the board's files are never used without them"));
    return;
  }
  if (error == EISDIR || error == kNotRegularFile) {
    reason = "not a regular file";
    // What it is instead, rather than the system's text for the error code
    // that stands for it ("No such device or address" for a FIFO).
    if (systemCalls().stat(hostPath.c_str(), &status) == 0) {
      if (S_ISDIR(status.st_mode)) {
        kind = "a directory";
      } else if (S_ISFIFO(status.st_mode)) {
        kind = "a FIFO";
      } else if (S_ISSOCK(status.st_mode)) {
        kind = "a socket";
      } else if (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode)) {
        kind = "a device";
      }
    }
  } else if (error == ENOENT && systemCalls().lstat(hostPath.c_str(), &status) == 0 &&
             S_ISLNK(status.st_mode)) {
    reason = "a symbolic link to a missing file; no file is created through it";
  }
  if (reason == nullptr) return;
  setFatalReason(hostPath + ": " + reason + " (" + (kind ? kind : std::strerror(error)) + ")");
}

bool boardFileMissing(const std::string& boardPath) {
  std::string hostPath;
  if (!resolveHostPath(boardPath.c_str(), hostPath)) return false;  // no directory
  struct stat status;
  return systemCalls().lstat(hostPath.c_str(), &status) != 0 && errno == ENOENT;
}

const char* dataFileMode() { return dataSet.access == Access::readOnly ? "rb" : "r+b"; }

void refuseWriteWhenReadOnly(const char* fileName) {
  if (dataSet.access != Access::readOnly) return;
  setFatalReason(std::string(fileName) + ": not written: the data set was loaded for reading only");
  fatalDiskError(true, fileName);
}

Stream* openOrCreate(const std::string& boardPath, const char* openMessage) {
  const bool readOnly = dataSet.access == Access::readOnly;
  Stream* stream = openShared(boardPath.c_str(), dataFileMode(), Sharing::denyNone);
  // A run that must change nothing creates nothing: a file missing from a
  // directory that is there stays missing, and the caller counts it empty.
  if (stream == nullptr && errno == ENOENT && (readOnly || !createMissingFiles) &&
      boardFileMissing(boardPath)) {
    return nullptr;
  }
  // Created only when the update open found nothing, and then exclusively:
  // a file a node creates in the meantime is opened, never emptied. An
  // existing file that would not open for update (held by a node in a
  // conflicting mode for the whole minute of openShared's attempts, or not
  // writable) is fatal and left as it is.
  if (stream == nullptr && errno == ENOENT && !readOnly) {
    stream = openShared(boardPath.c_str(), "w+bx", Sharing::denyNone);
    if (stream == nullptr && errno == EEXIST) {
      stream = openShared(boardPath.c_str(), "r+b", Sharing::denyNone);
    }
  }
  if (stream == nullptr) {
    noteFailureReason(boardPath, errno);
    fatal(openMessage);
  }
  return stream;
}

std::string workPath(const char* name) {
  std::string path = dataSet.homePath;
  path += "\\MWORK\\";
  path += name;
  return path;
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

// The fatal-error hook: the one way out of the data set when a file cannot
// be opened, memory cannot be had or a transfer keeps failing. Every fatal
// end is formed here, from its failure record: the record is kept for
// lastFailure() and the message is made from it.
#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "dataset_internal.h"
#include "syscalls_internal.h"

namespace zarn {

FatalHandler fatalHandler = defaultFatal;

namespace {

// The last fatal end and the lock that makes fatal ends one at a time. The
// lock is held from the moment the record is set until the handler returns
// or unwinds (or for good, by a handler that ends the process); it is
// recursive, so that the handler itself may read the record, and a fatal
// end within a handler (an exit handler that fails) does not deadlock.
struct FatalState {
  std::recursive_mutex mutex;
  Failure failure;
  // The message of the end under way. A handler may keep the pointer.
  char message[128] = {};
  const std::string noReason;
};

// Never destroyed, and not on the heap: a fatal end may come from a handler
// run at exit, or be the end of a process that has no memory left.
FatalState& fatalState() {
  alignas(FatalState) static unsigned char storage[sizeof(FatalState)];
  static FatalState* const state = new (storage) FatalState;
  return *state;
}

// How many fatal ends are under way on this thread (a handler's own end
// nests); fatalReason() gives the reason only within one.
thread_local int fatalEnds = 0;

// The name of a file in its open message: a conference's message files go
// by their kind ("Conference PTR file"), every other file by its name.
std::string openName(const Failure& failure) {
  const char* extension = detail::dataFileEntry(failure.file).extension;
  if (extension == nullptr) return failure.fileName;
  return std::string("Conference ") + extension + " file";
}

// The board's message for the failure, into `message`.
void formMessage(const Failure& failure, char (&message)[sizeof FatalState::message]) {
  const char* name = failure.fileName.c_str();
  switch (failure.kind) {
    case FailureKind::open:
      std::snprintf(message, sizeof message, "Unable to open: %s", failure.name.c_str());
      return;
    case FailureKind::read:
      std::snprintf(message, sizeof message, "Disk read error: %s", name);
      return;
    case FailureKind::write:
      std::snprintf(message, sizeof message, "Disk write error: %s", name);
      return;
    case FailureKind::tooManyRecords:
      std::snprintf(message, sizeof message, "Too many records: %s", name);
      return;
    case FailureKind::accessConflict:
      std::snprintf(message, sizeof message, "%s",
                    "Conflicting access: setDataSetAccess and LoadOptions");
      return;
    case FailureKind::noMemory:
    case FailureKind::none:
      break;
  }
  std::snprintf(message, sizeof message, "%s", "Not enough memory!");
}

// The reason the board's message does not tell, when the error is one that
// waiting cannot mend: a file system that refuses byte-range locks, a name
// that is not a regular file, a dangling symbolic link. Sets nothing for any
// other error.
void noteCause(Failure& failure) {
  const std::string& hostPath = failure.hostPath.empty() ? failure.boardPath : failure.hostPath;
  const int error = failure.error;
  const char* reason = nullptr;
  const char* kind = nullptr;
  struct stat status;
  if (error == kLocksRefused) {
    // The kernel's own answer, which kLocksRefused stands for, and whether
    // it refused only the sharing marks above 4 GiB.
    const LockRefusal& refusal = lastLockRefusal();
    const int kernel = refusal.error != 0 ? refusal.error : kLocksRefused;
    const char* name = errorName(kernel);
    const std::string answer = "the kernel answered " +
                               (name ? std::string(name) : std::to_string(kernel)) + ": " +
                               std::strerror(kernel);
    failure.cause = FailureCause::locksRefused;
    failure.reason =
        hostPath + ": " +
        (refusal.marksOnly
             ? "its file system takes record locks but refuses the sharing marks above "
               "4 GiB (" +
                   answer + "), and the board's files are never opened without them"
             : "its file system refuses byte-range locks (" + answer +
                   "), and the board's files are never used without them");
    return;
  }
  if (error == EISDIR || error == kNotRegularFile) {
    failure.cause = FailureCause::notRegularFile;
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
    failure.cause = FailureCause::danglingLink;
    reason = "a symbolic link to a missing file; no file is created through it";
  }
  if (reason == nullptr) return;
  failure.reason = hostPath + ": " + reason + " (" + (kind ? kind : std::strerror(error)) + ")";
}

}  // namespace

const std::string& fatalReason() {
  FatalState& state = fatalState();
  return fatalEnds > 0 ? state.failure.reason : state.noReason;
}

Failure lastFailure() {
  FatalState& state = fatalState();
  const std::lock_guard<std::recursive_mutex> hold(state.mutex);
  return state.failure;
}

// C-style variadic by contract: a FatalHandler takes a printf format and its
// arguments, and a tool's own handler has the same type.
void defaultFatal(const char* format, ...) {  // NOLINT(cert-dcl50-cpp)
  constexpr std::size_t kBufferSize = 1024;
  // The message is formatted into a heap buffer; should the heap be
  // exhausted (one of our own fatal conditions) a buffer on the stack takes
  // its place, so the message still appears and the exit code stays 1.
  char fallback[kBufferSize];
  char* heap = static_cast<char*>(std::malloc(kBufferSize));
  char* buffer = heap ? heap : fallback;

  va_list arguments;
  va_start(arguments, format);
  int length = std::vsnprintf(buffer, kBufferSize, format, arguments);
  va_end(arguments);

  if (length > 0) {
    // vsnprintf reports the length the whole message would have had; only
    // what fitted (at most 1023 characters) is in the buffer.
    std::size_t written = static_cast<std::size_t>(length) < kBufferSize
                              ? static_cast<std::size_t>(length)
                              : kBufferSize - 1;
    // Plain text: the formatted message is not used as a format again, and
    // no line end is added.
    std::fwrite(buffer, 1, written, stdout);
  }
  std::fflush(stdout);
  std::free(heap);
  // The reason the board's message does not tell, on its own line.
  if (!fatalReason().empty()) {
    std::fprintf(stderr, "%s: %s\n", programName(), fatalReason().c_str());
    std::fflush(stderr);
  }
  // exit, not _exit: the handlers registered so far (releaseDataSet once a
  // load has completed) run.
  std::exit(1);
}

std::string failureDetail(const Failure& failure) {
  if (failure.kind == FailureKind::none || failure.kind == FailureKind::noMemory) return "";
  if (!failure.reason.empty()) return failure.reason;
  std::string where = failure.hostPath.empty() ? failure.boardPath : failure.hostPath;
  if (where.empty()) where = failure.fileName;
  if (failure.hostPath.empty() && !failure.clash.entries.empty()) {
    std::string entries;
    for (std::size_t k = 0; k < failure.clash.entries.size(); ++k) {
      if (k > 0) entries += k + 1 == failure.clash.entries.size() ? " and " : ", ";
      entries += failure.clash.entries[k];
    }
    return where + ": " + failure.clash.directory + " holds " + entries +
           ", which differ only in case, so it names none of them";
  }
  if (failure.hostPath.empty() && failure.error == ENOENT) {
    return where + ": a directory of that path does not exist on the host";
  }
  switch (failure.kind) {
    case FailureKind::open:
      if (failure.error == kSharingViolation) {
        return where + ": held open by another process in a conflicting sharing mode (" +
               std::to_string(kRetryAttempts) + " tries a second apart)";
      }
      break;
    case FailureKind::read:
    case FailureKind::write:
      if (failure.error == EAGAIN || failure.error == EACCES) {
        return where + ": locked by another process through every attempt (" +
               std::to_string(kRecordAttempts) + " attempts of " + std::to_string(kRetryAttempts) +
               " tries a second apart)";
      }
      if (failure.error == 0) return where + ": the file gave fewer bytes than asked";
      break;
    case FailureKind::tooManyRecords:
      return where + ": more than " + std::to_string(kMaxRecords) + " records";
    default:
      break;
  }
  if (failure.error == 0) return "";
  return where + ": " + std::strerror(failure.error);
}

DataSetError::DataSetError(const std::string& message, Failure failure)
    : std::runtime_error(message), failure_(std::make_shared<const Failure>(std::move(failure))) {}

namespace {

// The message of a handler's format and arguments, as defaultFatal forms it
// (at most 1023 characters).
std::string formatted(const char* format, va_list arguments) {
  char message[1024];
  const int length = std::vsnprintf(message, sizeof message, format, arguments);
  return length < 0 ? std::string() : std::string(message);
}

}  // namespace

// C-style variadic by contract, as every FatalHandler.
void fatalToStderr(const char* format, ...) {  // NOLINT(cert-dcl50-cpp)
  va_list arguments;
  va_start(arguments, format);
  const std::string message = formatted(format, arguments);
  va_end(arguments);
  const Failure failure = fatalEnds > 0 ? lastFailure() : Failure{};
  const std::string detail = failureDetail(failure);
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s\n", programName(), message.c_str());
  if (!detail.empty()) std::fprintf(stderr, "%s: %s\n", programName(), detail.c_str());
  std::fflush(stderr);
  std::exit(1);
}

void fatalToException(const char* format, ...) {  // NOLINT(cert-dcl50-cpp)
  va_list arguments;
  va_start(arguments, format);
  std::string message = formatted(format, arguments);
  va_end(arguments);
  Failure failure = fatalEnds > 0 ? lastFailure() : Failure{};
  // As the process's end would: nothing of the data set outlives the
  // failure. No frame between the failed step and this handler uses a
  // stream of the data set after its call of the hook, and every lock on
  // the way is released as the exception unwinds it.
  releaseDataSet();
  throw DataSetError(message, std::move(failure));
}

namespace detail {

Failure failureOf(FailureKind kind, DataFile file, const char* fileName,
                  const std::string& boardPath, int error) {
  Failure failure;
  failure.kind = kind;
  failure.file = file;
  failure.fileName = fileName;
  failure.boardPath = boardPath;
  failure.error = error;
  const int saved = errno;
  if (!resolveHostPath(boardPath.c_str(), failure.hostPath)) {
    failure.hostPath.clear();
    failure.clash = lastCaseClash();
  }
  errno = saved;
  failure.name = openName(failure);
  return failure;
}

void fatal(Failure failure) {
  FatalState& state = fatalState();
  const std::lock_guard<std::recursive_mutex> hold(state.mutex);
  state.failure = std::move(failure);
  formMessage(state.failure, state.message);
  // A handler that unwinds (a test's) ends this fatal end: its reason is
  // not given outside it. (One that exits never comes back.)
  struct EndUnderWay {
    EndUnderWay() { ++fatalEnds; }
    ~EndUnderWay() { --fatalEnds; }
  } underWay;
  fatalHandler(state.message);
  // A handler must not return; one that does would have the caller go on
  // with a record that was never read.
  std::abort();
}

void fatalNoMemory() {
  Failure failure;  // no file, no path: nothing to allocate
  failure.kind = FailureKind::noMemory;
  fatal(std::move(failure));
}

void fatalOpen(DataFile file, const char* fileName, const std::string& boardPath, int error) {
  Failure failure = failureOf(FailureKind::open, file, fileName, boardPath, error);
  noteCause(failure);
  fatal(std::move(failure));
}

void fatalDiskError(bool writing, DataFile file, const char* fileName, const std::string& boardPath,
                    int error) {
  fatal(failureOf(writing ? FailureKind::write : FailureKind::read, file, fileName, boardPath,
                  error));
}

void fatalPastEnd(bool writing, DataFile file, const char* fileName, const std::string& boardPath,
                  const Stream* stream, std::int64_t first, std::int64_t count,
                  std::int64_t recordSize, bool single) {
  Failure failure = failureOf(writing ? FailureKind::write : FailureKind::read, file, fileName,
                              boardPath, kPastEndOfFile);
  failure.cause = FailureCause::beyondEnd;
  const std::string where =
      (failure.hostPath.empty() ? failure.boardPath : failure.hostPath) + ": ";
  const std::string size = std::to_string(recordSize);
  if (stream == nullptr) {
    failure.error = ENOENT;
    failure.reason = where + "no such file, and the data set was loaded not to create one";
  } else if (!single && first < 1) {
    failure.reason = where + "no record " + std::to_string(first) + ": records count from 1";
  } else {
    const std::int64_t length = streamLength(stream);
    const std::string held =
        length < 0 ? std::string("its length cannot be had") : std::to_string(length) + " bytes";
    if (single) {
      failure.reason = where + "holds " + held + ", less than its one record of " + size;
    } else {
      const std::string records = count == 1 ? "record " + std::to_string(first)
                                             : "records " + std::to_string(first) + " to " +
                                                   std::to_string(first + count - 1);
      const std::string whole =
          length >= 0 && recordSize > 0
              ? std::to_string(length / recordSize) + " records of " + size + " bytes"
              : held;
      failure.reason = where + records + (count == 1 ? " lies" : " reach") +
                       " beyond the end of the file, which holds " + whole;
    }
  }
  fatal(std::move(failure));
}

void fatalLocksRefused(bool writing, DataFile file, const char* fileName,
                       const std::string& boardPath) {
  Failure failure = failureOf(writing ? FailureKind::write : FailureKind::read, file, fileName,
                              boardPath, kLocksRefused);
  noteCause(failure);
  fatal(std::move(failure));
}

void refuseWriteWhenReadOnly(DataFile file, const char* fileName, const std::string& boardPath) {
  if (dataSet.access != Access::readOnly) return;
  Failure failure = failureOf(FailureKind::write, file, fileName, boardPath, 0);
  failure.cause = FailureCause::readOnly;
  failure.reason =
      std::string(fileName) + ": not written: the data set was loaded for reading only";
  fatal(std::move(failure));
}

}  // namespace detail
}  // namespace zarn

// The fatal-error hook: the one way out of the data set when a file cannot
// be opened, memory cannot be had or a transfer keeps failing.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "dataset_internal.h"

namespace zarn {

FatalHandler fatalHandler = defaultFatal;

namespace {

// Never destroyed: a fatal end may come from a handler run at exit.
std::string& fatalReasonText() {
  static auto* text = new std::string;
  return *text;
}

}  // namespace

const std::string& fatalReason() { return fatalReasonText(); }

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
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, fatalReason().c_str());
    std::fflush(stderr);
  }
  // exit, not _exit: the handlers registered so far (releaseDataSet once a
  // load has completed) run.
  std::exit(1);
}

namespace detail {

void setFatalReason(std::string reason) { fatalReasonText() = std::move(reason); }

void fatal(const char* message) {
  // A handler that unwinds (a test's) ends this fatal end: its reason must
  // not be given for the next one. (One that exits never comes back.)
  struct ForgetReason {
    ~ForgetReason() { fatalReasonText().clear(); }
  } forget;
  fatalHandler(message);
  // A handler must not return; one that does would have the caller go on
  // with a record that was never read.
  std::abort();
}

void fatalDiskError(bool writing, const char* fileName) {
  static char message[128];
  std::snprintf(message, sizeof message, "%s%s",
                writing ? "Disk write error: " : "Disk read error: ", fileName);
  fatal(message);
}

}  // namespace detail
}  // namespace zarn

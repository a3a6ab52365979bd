// How a run ends, whichever way: the last lines on standard error (the
// summary, the warnings held for the end of the screen), the run's fatal
// handler in place of the data set's default, the abort for a report or
// counts that cannot be had, and the exit, out-of-memory and signal
// handlers that give the terminal back and remove the temporary report.
#pragma once

#include <string>

namespace zarn {

// Prepares what a signal writes at the end: in the summary's form what
// follows "zarn: ended by SIGNAL", else the last line of a failed run; to
// be called again whenever what the list became changes.
void armSignalEnd();

// A warning line ("zarn: ..." and its line end): in plain output at once,
// on its own line; on a terminal once the screen is given back; in a quiet
// run straight to standard error.
void warn(const std::string& line);

// `text` to standard error, broken at word boundaries to fit a terminal.
void writeToStandardError(const std::string& text);

// The run's fatal handler (fatalHandler): the data set's message on
// standard output and standard error, its explanation, and exit code 1.
void runFatal(const char* format, ...);  // NOLINT(cert-dcl50-cpp)

// "Unable to open NAME" or "Unable to write NAME" (`unable` and the name),
// "Aborting program", a pause to read it, exit code 1 (finishRun).
[[noreturn]] void abortRun(const char* unable, const std::string& shownName);

// The new handler: ends the run through fatalHandler with "Not enough
// memory!".
void outOfMemory();

// The exit handler and the ending signals' handler.
void installExitHandlers();

// Ends the run before it starts, with "Not enough memory!" and the reason,
// exit code 1, when the stack may not grow as far as a run needs (ulimit -s
// of a few KiB, where the run would die by SIGSEGV without a word); `quiet`
// as -q. Returns when it may.
void refuseTooSmallStack(int argc, char** argv, bool quiet);

}  // namespace zarn

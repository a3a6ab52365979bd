// The Queue List run: start screen, settings, report, data set, scan,
// writing pass and finish. The program has no other mode.
#pragma once

namespace zarn {

// The program's entry. The command line is parsed first (options.h):
// "--help" / "-h" and "--version" print to standard output and exit 0, and a
// usage error (an unknown option, a second operand) prints one line to
// standard error and exits 2, all without touching any file or drawing the
// screen; the one operand names the configuration file. Ends the process: 0
// after a run, 1 when the report cannot be created or written or when the
// data set fails (through fatalHandler).
[[noreturn]] void queueListMain(int argc, char** argv);

// Ends the run for want of memory, as every failed allocation of the run
// does: fatalHandler with "Not enough memory!" (exit code 1). For a
// std::bad_alloc that did not come through the new handler.
[[noreturn]] void endOutOfMemory();

// Sets white on black, closes every stream, shows the cursor at column 1 of
// row 24, gives the terminal back and ends the process with `exitCode`.
[[noreturn]] void finishRun(int exitCode);

}  // namespace zarn

// The Queue List run: start screen, settings, report, data set, scan,
// writing pass and finish. The program has no other mode.
#pragma once

namespace zarn {

// The program's entry: one run (QueueListRun, runstate.h), its exit code.
// The command line is parsed first (options.h): "--help" / "-h" and
// "--version" print to standard output and give 0, and a usage error (an
// unknown option, a second operand) prints one line to standard error and
// gives 2, all without touching any file or drawing the screen; the one
// operand names the configuration file. 0 after a run, 1 when the report
// cannot be created or written or when the data set fails (through
// fatalHandler). Only a run out of memory ends the process itself (exit
// code 1), as a fatal end must when nothing more can be allocated.
int queueListMain(int argc, char** argv);

}  // namespace zarn

// The zarn command line: the table of its options, taken by the suite's
// parser (cmdline.h), which turns the arguments into what the run is asked
// to do.
//
// The run has one operand, the optional configuration file. "--" ends the
// options, so `zarn -- -odd.cfg` names a file that begins with a dash.
// Operands after the first are ignored, as they always were; the run names
// them on standard error.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmdline.h"

namespace zarn {

// What the command line asks of the run.
struct ProgramOptions {
  // The configuration file's name, the one operand; absent when none was
  // given (the run then shows its usage text and uses the defaults).
  std::optional<std::string> configName;
  // --json FILE: the counts also go to FILE as JSON (a host path; "-" for
  // standard output).
  std::optional<std::string> jsonPath;
  // -q, --quiet: nothing on standard output or error unless the run fails
  // or warns.
  bool quiet = false;
  // --user USER: as root, the user whose rights the run reads the board
  // and writes the report with (a login name or a number).
  std::optional<std::string> user;
  // The operands after the first: ignored, and named in a line on standard
  // error once the screen is given back.
  std::vector<std::string> ignoredArguments;
};

using ParsedCommandLine = BasicParsedCommandLine<ProgramOptions>;
using Option = BasicOption<ProgramOptions>;

// The options, in the order --help lists them.
const std::vector<Option>& optionTable();

// Parses argv[1] .. argv[argc - 1]. Arguments are taken in order: the first
// option that ends the parse (--help, --version) or the first error wins.
ParsedCommandLine parseCommandLine(int argc, const char* const* argv);

// The --help text (ends with a line end) and the --version line.
std::string helpText();
std::string versionText();

}  // namespace zarn

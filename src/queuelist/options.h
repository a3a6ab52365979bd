// The zarn command line: a table of options, and a parser that turns the
// arguments into what the run is asked to do.
//
// The run has one operand, the optional configuration file. Everything that
// begins with "-" is an option: one of the table's, or a usage error. "--"
// ends the options, so `zarn -- -odd.cfg` names a file that begins with a
// dash. More than one operand is a usage error. The parser reads no file and
// writes nothing; the caller prints what it returns.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn {

// What the command line asks of the run.
struct ProgramOptions {
  // The configuration file's name, the one operand; absent when none was
  // given (the run then shows its usage text and uses the defaults).
  std::optional<std::string> configName;
  // --json FILE: the counts also go to FILE as JSON (a host path).
  std::optional<std::string> jsonPath;
};

enum class CommandAction {
  run,         // a Queue List run with `options`
  help,        // print helpText() to standard output, exit 0
  version,     // print versionText() to standard output, exit 0
  usageError,  // print `error` and a line end to standard error, exit 2
};

struct ParsedCommandLine {
  CommandAction action = CommandAction::run;
  ProgramOptions options;
  std::string error;  // usageError: one line, no line end
};

// One option of the table. A long name is given without its dashes, a
// short name as its letter ('\0': none). An option with a `valueName`
// takes a value, as "--name VALUE" or "--name=VALUE" (or "-x VALUE");
// `apply` receives it (empty for an option without a value).
struct OptionSpec {
  const char* longName;
  char shortName;
  const char* valueName;  // nullptr: takes no value
  const char* help;       // one line of --help
  // Called when the option is met. Returns the action it ends the parse
  // with (help, version), or run to go on parsing.
  CommandAction (*apply)(ProgramOptions& options, std::string_view value);
};

// The options, in the order --help lists them.
const std::vector<OptionSpec>& optionTable();

// Parses argv[1] .. argv[argc - 1]. Arguments are taken in order: the first
// option that ends the parse (--help, --version) or the first error wins.
ParsedCommandLine parseCommandLine(int argc, const char* const* argv);

// Exit codes of the command line's own outcomes.
inline constexpr int kUsageErrorExitCode = 2;

// The --help text (ends with a line end) and the --version line.
std::string helpText();
std::string versionText();

}  // namespace zarn

// The command line of the suite's programs (zarn, zarn-view,
// zarn-makeboard): each program gives a table of its options and a function
// that takes its operands, and one parser applies the rules they share.
//
// Everything that begins with "-" is an option: one of the table's, or a
// usage error. "--" ends the options, so a file whose name begins with a
// dash can be named after it. The parser reads no file and writes nothing;
// the caller prints what it returns.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarn {

enum class CommandAction {
  run,         // the program's work, with `options`
  help,        // print the --help text to standard output, exit 0
  version,     // print the --version line to standard output, exit 0
  usageError,  // print `error` and a line end to standard error, exit 2
};

template <typename Options>
struct BasicParsedCommandLine {
  CommandAction action = CommandAction::run;
  Options options;
  std::string error;  // usageError: one line, no line end
};

// One option of a program's table. A long name is given without its
// dashes, a short name as its letter ('\0': none). An option with a
// `valueName` takes a value, as "--name VALUE" or "--name=VALUE" (or "-x
// VALUE"); `apply` receives it (empty for an option without a value).
template <typename Options>
struct BasicOption {
  const char* longName;
  char shortName;
  const char* valueName;  // nullptr: takes no value
  const char* help;       // one line of --help
  // Called when the option is met. Returns the action it ends the parse
  // with (help, version), run to go on parsing, or usageError for a value
  // the option does not take, with the message (without the program's
  // name) in `error`.
  CommandAction (*apply)(Options& options, std::string_view value, std::string& error);
};

// An argument as quoted in a message: between single quotes, with bytes
// that would break the one line (control characters, DEL) shown as '?'.
std::string quotedArgument(std::string_view argument);

// The command-line rules of every program of the suite (zarn, zarn-view,
// zarn-makeboard),
// with the program's own options and operands: everything that begins with
// "-" is one of `table`'s options or a usage error, "--" ends the options,
// and every other argument goes to `operand`, which returns the message of
// a usage error (such as one operand too many) or an empty text. Arguments
// are taken in order: the first option that ends the parse (--help,
// --version) or the first error wins. A usage error reads "PROGRAM:
// MESSAGE; try 'PROGRAM --help'".
template <typename Options>
BasicParsedCommandLine<Options> parseArguments(std::string_view program,
                                               const std::vector<BasicOption<Options>>& table,
                                               std::string (*operand)(Options& options,
                                                                      std::string_view operand),
                                               int argc, const char* const* argv) {
  BasicParsedCommandLine<Options> parsed;
  auto usageError = [&parsed, program](const std::string& message) {
    parsed.action = CommandAction::usageError;
    parsed.error =
        std::string(program) + ": " + message + "; try '" + std::string(program) + " --help'";
    return parsed;
  };
  bool optionsEnded = false;
  std::vector<bool> valueGiven;  // by the table's index: options with a value
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i] ? argv[i] : "";
    if (!optionsEnded && argument == "--") {
      optionsEnded = true;
      continue;
    }
    if (optionsEnded || argument.empty() || argument[0] != '-') {
      std::string error = operand(parsed.options, argument);
      if (!error.empty()) return usageError(error);
      continue;
    }

    // An option: "--name", "--name=value" or "-x" (a lone "-" too is one,
    // and none of the table's).
    const bool asLong = argument.size() > 2 && argument[1] == '-';
    const BasicOption<Options>* option = nullptr;
    std::string_view attached;  // the value given with '=' to a long option
    bool hasAttached = false;
    if (asLong) {
      std::string_view name = argument.substr(2);
      const std::size_t equals = name.find('=');
      if (equals != std::string_view::npos) {
        attached = name.substr(equals + 1);
        hasAttached = true;
        name = name.substr(0, equals);
      }
      for (const auto& candidate : table) {
        if (!option && name == candidate.longName) option = &candidate;
      }
      if (!option) {
        return usageError("unknown option " +
                          quotedArgument(hasAttached ? argument.substr(0, 2 + equals) : argument));
      }
    } else if (argument.size() == 2) {
      for (const auto& candidate : table) {
        if (!option && candidate.shortName != '\0' && candidate.shortName == argument[1]) {
          option = &candidate;
        }
      }
    }
    if (!option) return usageError("unknown option " + quotedArgument(argument));

    // "--name" or "-x", as the option is named in messages.
    const std::string shownName =
        asLong ? std::string("--") + option->longName : std::string("-") + option->shortName;
    std::string_view value;
    if (option->valueName) {
      if (hasAttached) {
        value = attached;
      } else if (i + 1 < argc && argv[i + 1]) {
        value = argv[++i];
      }
      // An empty value names nothing, and a second one would silently win
      // over the first.
      if (value.empty()) {
        return usageError("option " + quotedArgument(shownName) + " needs a " + option->valueName);
      }
      const auto index = static_cast<std::size_t>(option - table.data());
      if (valueGiven.size() <= index) valueGiven.resize(table.size());
      if (valueGiven[index]) {
        return usageError("option " + quotedArgument(shownName) + " given twice");
      }
      valueGiven[index] = true;
    } else if (hasAttached) {
      return usageError("option " + quotedArgument(shownName) + " takes no value");
    }
    std::string error;
    const CommandAction action = option->apply(parsed.options, value, error);
    if (action == CommandAction::usageError) return usageError(error);
    if (action != CommandAction::run) {
      parsed.action = action;
      return parsed;
    }
  }
  return parsed;
}

// The option lines of a --help text, their texts in one column, and last
// the line of "--" with `endsOptions` as its text.
template <typename Options>
std::string optionHelpLines(const std::vector<BasicOption<Options>>& table,
                            std::string_view endsOptions) {
  std::vector<std::string> names;
  std::size_t width = 0;
  for (const auto& option : table) {
    std::string name = option.shortName ? std::string("-") + option.shortName + ", " : "    ";
    name += std::string("--") + option.longName;
    if (option.valueName) name += std::string(" ") + option.valueName;
    width = name.size() > width ? name.size() : width;
    names.push_back(std::move(name));
  }
  std::string text;
  for (std::size_t k = 0; k < names.size(); ++k) {
    text += "  " + names[k] + std::string(width - names[k].size() + 2, ' ') + table[k].help + "\n";
  }
  text += "  --" + std::string(width, ' ') + std::string(endsOptions) + "\n";
  return text;
}

// Exit codes of the command line's own outcomes.
inline constexpr int kUsageErrorExitCode = 2;

// Writes `text` (a --help or --version text) to standard output and ends
// the process: exit code 0, or 1 with "PROGRAM: write error: REASON" on
// standard error when it could not all be written (a full disk, a closed
// output), so that a caller never takes a lost text for a printed one.
[[noreturn]] void printAndExit(std::string_view program, std::string_view text);

}  // namespace zarn

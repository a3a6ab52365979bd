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

// The `apply` of an option that sets a flag of the options to `kValue`.
template <typename Options, bool Options::*kFlag, bool kValue = true>
CommandAction setFlag(Options& options, std::string_view, std::string&) {
  options.*kFlag = kValue;
  return CommandAction::run;
}

// The `apply` of an option that keeps its value as a text (a std::string or
// a std::optional<std::string> of the options).
template <typename Options, auto kText>
CommandAction setText(Options& options, std::string_view value, std::string&) {
  options.*kText = std::string(value);
  return CommandAction::run;
}

// The --help and --version options of every program's table, with their
// lines of --help (a program that writes its --help in its own words gives
// "").
template <typename Options>
BasicOption<Options> helpOption(const char* help = "show this help and exit") {
  return {"help", 'h', nullptr, help,
          [](Options&, std::string_view, std::string&) { return CommandAction::help; }};
}
template <typename Options>
BasicOption<Options> versionOption(const char* help = "show the version and exit") {
  return {"version", '\0', nullptr, help,
          [](Options&, std::string_view, std::string&) { return CommandAction::version; }};
}

// An argument as quoted in a message: between single quotes, with bytes
// that would break the one line (control characters, DEL) shown as '?'.
std::string quotedArgument(std::string_view argument);

namespace detail {

// An argument that begins with "-" taken apart: "--name" or "--name=VALUE"
// (`asLong`, `name` without the dashes), or "-x" (`name` the letter); any
// other ("-", "-xy") has an empty name, which names no option.
struct OptionWords {
  bool asLong = false;
  std::string_view name;
  std::string_view attached;  // the value given with '=' to a long option
  bool hasAttached = false;
};
OptionWords splitOption(std::string_view argument);

// "PROGRAM: MESSAGE; try 'PROGRAM --help'".
std::string usageErrorLine(std::string_view program, const std::string& message);

// One parse of a program's arguments by its table (parseArguments).
template <typename Options>
class ArgumentParser {
 public:
  using Table = std::vector<BasicOption<Options>>;
  using Operand = std::string (*)(Options& options, std::string_view operand);

  ArgumentParser(std::string_view program, const Table& table, Operand operand, int argc,
                 const char* const* argv)
      : program_(program), table_(table), operand_(operand), argc_(argc), argv_(argv) {}

  BasicParsedCommandLine<Options> parse() {
    bool optionsEnded = false;
    for (next_ = 1; next_ < argc_;) {
      const char* text = argv_[next_++];
      const std::string_view argument = text ? text : "";
      if (!optionsEnded && argument == "--") {
        optionsEnded = true;
      } else if (optionsEnded || argument.empty() || argument[0] != '-') {
        std::string error = operand_(parsed_.options, argument);
        if (!error.empty()) return usageError(error);
      } else if (!takeOption(argument)) {
        return parsed_;
      }
    }
    return parsed_;
  }

 private:
  BasicParsedCommandLine<Options> usageError(const std::string& message) {
    parsed_.action = CommandAction::usageError;
    parsed_.error = usageErrorLine(program_, message);
    return parsed_;
  }

  // The first option of the table that `words` names, or null.
  const BasicOption<Options>* find(const OptionWords& words) const {
    for (const auto& candidate : table_) {
      if (words.asLong ? words.name == candidate.longName
                       : candidate.shortName != '\0' && words.name.size() == 1 &&
                             words.name[0] == candidate.shortName) {
        return &candidate;
      }
    }
    return nullptr;
  }

  // The value of `option` (named `shownName` in messages): the one given
  // with '=', else the next argument, which it then takes. An empty value
  // names nothing, and a second one would silently win over the first: the
  // message of either, else "".
  std::string takeValue(const BasicOption<Options>& option, const OptionWords& words,
                        const std::string& shownName, std::string_view& value) {
    if (words.hasAttached) {
      value = words.attached;
    } else if (next_ < argc_ && argv_[next_]) {
      value = argv_[next_++];
    }
    if (value.empty()) {
      return "option " + quotedArgument(shownName) + " needs a " + option.valueName;
    }
    const auto index = static_cast<std::size_t>(&option - table_.data());
    if (valueGiven_.size() <= index) valueGiven_.resize(table_.size());
    if (valueGiven_[index]) return "option " + quotedArgument(shownName) + " given twice";
    valueGiven_[index] = true;
    return "";
  }

  // An option: "--name", "--name=value" or "-x" (a lone "-" too is one,
  // and none of the table's). False when it ends the parse: an error, or
  // an option such as --help.
  bool takeOption(std::string_view argument) {
    const OptionWords words = splitOption(argument);
    const BasicOption<Options>* option = find(words);
    if (!option) {
      usageError("unknown option " +
                 quotedArgument(words.asLong ? "--" + std::string(words.name) : argument));
      return false;
    }
    // "--name" or "-x", as the option is named in messages.
    const std::string shownName =
        words.asLong ? std::string("--") + option->longName : std::string("-") + option->shortName;
    std::string_view value;
    std::string error;
    if (option->valueName) {
      error = takeValue(*option, words, shownName, value);
    } else if (words.hasAttached) {
      error = "option " + quotedArgument(shownName) + " takes no value";
    }
    if (error.empty()) {
      const CommandAction action = option->apply(parsed_.options, value, error);
      if (action == CommandAction::run) return true;
      if (action != CommandAction::usageError) {
        parsed_.action = action;
        return false;
      }
    }
    usageError(error);
    return false;
  }

  std::string_view program_;
  const Table& table_;
  Operand operand_;
  int argc_;
  const char* const* argv_;
  int next_ = 1;                  // the next argument to take
  std::vector<bool> valueGiven_;  // by the table's index: options with a value
  BasicParsedCommandLine<Options> parsed_;
};

}  // namespace detail

// The command-line rules of every program of the suite (zarn, zarn-view,
// zarn-makeboard), with the program's own options and operands: everything
// that begins with "-" is one of `table`'s options or a usage error, "--"
// ends the options, and every other argument goes to `operand`, which
// returns the message of a usage error (such as one operand too many) or an
// empty text. Arguments are taken in order: the first option that ends the
// parse (--help, --version) or the first error wins. A usage error reads
// "PROGRAM: MESSAGE; try 'PROGRAM --help'".
template <typename Options>
BasicParsedCommandLine<Options> parseArguments(std::string_view program,
                                               const std::vector<BasicOption<Options>>& table,
                                               std::string (*operand)(Options& options,
                                                                      std::string_view operand),
                                               int argc, const char* const* argv) {
  return detail::ArgumentParser<Options>(program, table, operand, argc, argv).parse();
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

// Writes `text` (a --help or --version text) to standard output: exit code
// 0, or 1 with "PROGRAM: write error: REASON" on standard error when it
// could not all be written (a full disk, a closed output), so that a caller
// never takes a lost text for a printed one.
int printText(std::string_view program, std::string_view text);

}  // namespace zarn

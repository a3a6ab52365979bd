// The zarn command line.
#include "options.h"

#include <cstring>

#ifndef ZARN_VERSION
#define ZARN_VERSION "unknown"
#endif

namespace zarn {
namespace {

// The text every usage error ends with.
constexpr std::string_view kTryHelp = "; try 'zarn --help'";

// An argument as quoted in a message: between single quotes, with bytes
// that would break the one line (control characters, DEL) shown as '?'.
std::string quoted(std::string_view argument) {
  std::string text = "'";
  for (char c : argument) {
    const auto byte = static_cast<unsigned char>(c);
    text.push_back(byte < 0x20 || byte == 0x7f ? '?' : c);
  }
  text.push_back('\'');
  return text;
}

ParsedCommandLine usageError(std::string message) {
  ParsedCommandLine parsed;
  parsed.action = CommandAction::usageError;
  parsed.error = "zarn: " + std::move(message);
  parsed.error += kTryHelp;
  return parsed;
}

const OptionSpec* findLong(std::string_view name) {
  for (const OptionSpec& spec : optionTable()) {
    if (name == spec.longName) return &spec;
  }
  return nullptr;
}

const OptionSpec* findShort(char letter) {
  for (const OptionSpec& spec : optionTable()) {
    if (spec.shortName != '\0' && spec.shortName == letter) return &spec;
  }
  return nullptr;
}

// "--name" or "-x", as the option is named in messages.
std::string nameOf(const OptionSpec& spec, bool asLong) {
  if (asLong) return std::string("--") + spec.longName;
  return std::string("-") + spec.shortName;
}

}  // namespace

const std::vector<OptionSpec>& optionTable() {
  static const std::vector<OptionSpec> table = {
      {"help", 'h', nullptr, "show this help and exit",
       [](ProgramOptions&, std::string_view) { return CommandAction::help; }},
      {"version", '\0', nullptr, "show the version and exit",
       [](ProgramOptions&, std::string_view) { return CommandAction::version; }},
      {"json", '\0', "FILE", "also write the counts as JSON to FILE, replaced when complete",
       [](ProgramOptions& options, std::string_view value) {
         options.jsonPath = std::string(value);
         return CommandAction::run;
       }},
  };
  return table;
}

ParsedCommandLine parseCommandLine(int argc, const char* const* argv) {
  ParsedCommandLine parsed;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i] ? argv[i] : "";
    if (!optionsEnded && argument == "--") {
      optionsEnded = true;
      continue;
    }
    if (optionsEnded || argument.empty() || argument[0] != '-') {
      if (parsed.options.configName) {
        return usageError("too many arguments: " + quoted(argument) +
                          " after the configuration file " + quoted(*parsed.options.configName));
      }
      parsed.options.configName = std::string(argument);
      continue;
    }

    // An option: "--name", "--name=value" or "-x" (a lone "-" too is one,
    // and none of the table's).
    const bool asLong = argument.size() > 2 && argument[1] == '-';
    const OptionSpec* spec = nullptr;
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
      spec = findLong(name);
      if (!spec) {
        return usageError("unknown option " +
                          quoted(hasAttached ? argument.substr(0, 2 + equals) : argument));
      }
    } else if (argument.size() == 2) {
      spec = findShort(argument[1]);
    }
    if (!spec) return usageError("unknown option " + quoted(argument));

    std::string_view value;
    if (spec->valueName) {
      if (hasAttached) {
        value = attached;
      } else if (i + 1 < argc && argv[i + 1]) {
        value = argv[++i];
      } else {
        return usageError("option " + quoted(nameOf(*spec, asLong)) + " needs a " +
                          spec->valueName);
      }
    } else if (hasAttached) {
      return usageError("option " + quoted(nameOf(*spec, asLong)) + " takes no value");
    }
    const CommandAction action = spec->apply(parsed.options, value);
    if (action != CommandAction::run) {
      parsed.action = action;
      return parsed;
    }
  }
  return parsed;
}

std::string helpText() {
  std::string text =
      "Usage: zarn [OPTION]... [--] [CONFIG-FILE]\n"
      "\n"
      "Counts for every conference of the board how many users have it queued\n"
      "and writes the Queue List report (QUEUE.LST, or the name that line 2 of\n"
      "CONFIG-FILE gives). Run it in the directory that holds the board's\n"
      "SYSDAT2.DAT. Without CONFIG-FILE it shows how it is called, waits a\n"
      "second and uses the defaults.\n"
      "\n";
  // The option lines, their texts in one column.
  std::vector<std::string> names;
  std::size_t width = 0;
  for (const OptionSpec& spec : optionTable()) {
    std::string name = spec.shortName ? std::string("-") + spec.shortName + ", " : "    ";
    name += std::string("--") + spec.longName;
    if (spec.valueName) name += std::string(" ") + spec.valueName;
    width = name.size() > width ? name.size() : width;
    names.push_back(std::move(name));
  }
  for (std::size_t k = 0; k < names.size(); ++k) {
    text += "  " + names[k] + std::string(width - names[k].size() + 2, ' ') +
            optionTable()[k].help + "\n";
  }
  text += "  --" + std::string(width, ' ') +
          "ends the options; a CONFIG-FILE after it may begin with '-'\n"
          "\n"
          "A record that a node holds locked is tried 60 times a second apart, for\n"
          "each of at most 10 attempts of one record operation.\n"
          "\n"
          "A large board is read by up to 8 threads at once; ZARN_SCAN_THREADS=N in\n"
          "the environment sets the number (1: one thread, as on a small board).\n"
          "\n"
          "Exit status: 0 after a run; 1 when the report cannot be written or the\n"
          "board's data set cannot be read; 2 for a usage error, when nothing is\n"
          "read or written.\n";
  return text;
}

std::string versionText() { return "zarn " ZARN_VERSION "\n"; }

}  // namespace zarn

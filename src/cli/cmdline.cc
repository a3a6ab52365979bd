// The suite's command-line parser: what is not a template.
#include "cmdline.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace zarn {

std::string quotedArgument(std::string_view argument) {
  std::string text = "'";
  for (char c : argument) {
    const auto byte = static_cast<unsigned char>(c);
    // Compared as unsigned, bytes from 0x80 up pass unchanged; a signed char would be negative and
    // turn into '?'.
    text.push_back(byte < 0x20 || byte == 0x7f ? '?' : c);
  }
  text.push_back('\'');
  return text;
}

namespace detail {

OptionWords splitOption(std::string_view argument) {
  OptionWords words;
  words.asLong = argument.size() > 2 && argument[1] == '-';
  if (!words.asLong) {
    if (argument.size() == 2) words.name = argument.substr(1);
    return words;
  }
  words.name = argument.substr(2);
  // The first '=' splits, so "--name=a=b" has the value "a=b". "--name=" sets `hasAttached` with
  // an empty value, so takeValue reports it instead of taking the next argument.
  const std::size_t equals = words.name.find('=');
  if (equals != std::string_view::npos) {
    words.attached = words.name.substr(equals + 1);
    words.hasAttached = true;
    words.name = words.name.substr(0, equals);
  }
  return words;
}

std::string usageErrorLine(std::string_view program, const std::string& message) {
  return std::string(program) + ": " + message + "; try '" + std::string(program) + " --help'";
}

}  // namespace detail

int printText(std::string_view program, std::string_view text) {
  int error = 0;
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) error = errno;
  // Output is buffered, so a full disk may show only at the flush; the first error is the one
  // kept.
  if (std::fflush(stdout) != 0 && error == 0) error = errno;
  // The stream's error flag also catches a failure from an earlier write, whose errno is gone,
  // hence EIO.
  if (error == 0 && std::ferror(stdout)) error = EIO;
  if (error == 0) return 0;
  std::fprintf(stderr, "%.*s: write error: %s\n", static_cast<int>(program.size()), program.data(),
               std::strerror(error));
  return 1;
}

}  // namespace zarn

// The suite's command-line parser: what is not a template.
#include "cmdline.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zarn {

std::string quotedArgument(std::string_view argument) {
  std::string text = "'";
  for (char c : argument) {
    // Unsigned, because where char is signed a UTF-8 byte such as 0xC3 would compare below 0x20
    // and become '?'.
    const auto byte = static_cast<unsigned char>(c);
    text.push_back(byte < 0x20 || byte == 0x7f ? '?' : c);
  }
  text.push_back('\'');
  return text;
}

void printAndExit(std::string_view program, std::string_view text) {
  int error = 0;
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) error = errno;
  // Buffered text may fail to be written only here; an error from fwrite is kept as the first
  // cause.
  if (std::fflush(stdout) != 0 && error == 0) error = errno;
  // The stream's flag also remembers earlier failures, whose errno is lost, so EIO stands in.
  if (error == 0 && std::ferror(stdout)) error = EIO;
  if (error != 0) {
    std::fprintf(stderr, "%.*s: write error: %s\n", static_cast<int>(program.size()),
                 program.data(), std::strerror(error));
    std::exit(1);
  }
  std::exit(0);
}

}  // namespace zarn

// The fatal handlers of the tests and the fuzz targets. The data set's hook
// takes a printf format and its arguments; each handler formats them the one
// way defaultFatal does (into 1024 bytes, so at most 1023 characters) and
// then does what its test needs with the message: throw, print, exit.
#pragma once

#include <cstdarg>
#include <cstdio>

namespace zarn::test {

// A FatalHandler (assign formattingFatal<act> to fatalHandler) that formats
// its message and hands it to `act`. A handler must not return, so `act`
// throws or ends the process, but for a test of what a returning handler
// brings about.
template <void (*act)(const char* message)>
void formattingFatal(const char* format, ...) {  // NOLINT(cert-dcl50-cpp)
  char message[1024];
  va_list arguments;
  va_start(arguments, format);
  const int length = std::vsnprintf(message, sizeof message, format, arguments);
  va_end(arguments);
  if (length < 0) message[0] = '\0';
  act(message);
}

}  // namespace zarn::test

// What the benchmarks share: a scratch directory for the files they make.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace zarn::bench {

// A fresh directory under $TMPDIR (or /tmp), made on the first call and
// removed with everything in it when the process exits.
inline const std::string& scratchDirectory() {
  // Kept on the heap and never destroyed, so the exit handler that removes
  // the directory can still read its name.
  static const std::string* path = [] {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/zarn-bench-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data())) std::abort();
    return new std::string(buffer.data());
  }();
  static const bool removeAtExit = [] {
    return std::atexit([] {
             std::error_code ignored;
             std::filesystem::remove_all(*path, ignored);
           }) == 0;
  }();
  static_cast<void>(removeAtExit);
  return *path;
}

}  // namespace zarn::bench

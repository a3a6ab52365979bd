// The temporary directory of the tests, the fuzz targets and the benchmarks:
// a fresh directory under $TMPDIR (or /tmp when that is unset or empty),
// removed with everything in it when it goes.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace zarn::test {

class TempDir {
 public:
  // Named PREFIX-XXXXXX (mkdtemp); throws std::runtime_error when no
  // directory can be made.
  explicit TempDir(const std::string& prefix = "zarn-test") {
    const char* base = std::getenv("TMPDIR");
    const std::string pattern =
        std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data())) throw std::runtime_error("mkdtemp failed: " + pattern);
    path_ = buffer.data();
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The one directory of a process that needs a place for its files for as
// long as it runs (a fuzz target, a benchmark): made on the first call,
// removed at exit. A process that cannot have one aborts.
inline const std::string& processTempDir(const std::string& prefix) {
  static const TempDir* directory = [&] {
    TempDir* made = nullptr;
    try {
      made = new TempDir(prefix);
    } catch (const std::exception&) {
      std::abort();
    }
    // Removed by an exit handler, which runs whatever order the statics'
    // destructors take.
    if (std::atexit([] { delete directory; }) != 0) std::abort();
    return made;
  }();
  return directory->path();
}

}  // namespace zarn::test

#include "locales.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "testutil.h"

namespace zarn::test {
namespace {

// The directory made for the locales, and the process that made it: a
// forked child that exits (the runs of the program under test do) leaves it.
std::string madeDirectory;
pid_t madeBy = 0;

void removeMadeDirectory() {
  if (madeDirectory.empty() || ::getpid() != madeBy) return;
  std::error_code ignored;
  std::filesystem::remove_all(madeDirectory, ignored);
}

TestLocale makeLatin1() {
  TestLocale locale;
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/zarn-locale-XXXXXX";
  if (!::mkdtemp(pattern.data())) {
    locale.unavailable = "no temporary directory for the locale";
    return locale;
  }
  madeDirectory = pattern;
  madeBy = ::getpid();
  std::atexit(removeMadeDirectory);
  const std::string name = "en_US.ISO-8859-1";
  std::string localedef;
  for (const char* directory : {"/usr/bin", "/usr/sbin", "/bin"}) {
    if (::access((std::string(directory) + "/localedef").c_str(), X_OK) == 0) {
      localedef = std::string(directory) + "/localedef";
      break;
    }
  }
  if (localedef.empty()) {
    locale.unavailable = "no localedef (Debian's libc-bin) to make " + name;
    return locale;
  }
  const RunResult made =
      runProgram({localedef, "-i", "en_US", "-f", "ISO-8859-1", pattern + "/" + name}, pattern);
  // localedef may warn and still write the locale: it is there or not.
  if (!fileExists(pattern + "/" + name + "/LC_CTYPE")) {
    locale.unavailable = "localedef could not make " + name + " (exit " +
                         std::to_string(made.exitCode) + ": " + made.err.substr(0, 200) +
                         "); Debian's package \"locales\" has its sources";
    return locale;
  }
  locale.environment = {"LOCPATH=" + pattern, "LANG=" + name, "LC_ALL", "LC_CTYPE"};
  return locale;
}

}  // namespace

const TestLocale& latin1Locale() {
  static const TestLocale locale = makeLatin1();
  return locale;
}

}  // namespace zarn::test

// The process-wide data set and the path and open rules every data file
// shares.
#include <sys/stat.h>

#include "dataset_internal.h"

namespace zarn {

DataSet dataSet;

namespace detail {

bool boardFileExists(const std::string& boardPath) {
  std::string hostPath;
  if (!resolveHostPath(boardPath.c_str(), hostPath)) return false;
  struct stat status;
  return ::stat(hostPath.c_str(), &status) == 0;
}

Stream* openOrCreate(const std::string& boardPath, const char* openMessage) {
  Stream* stream = openShared(boardPath.c_str(), "r+b", Sharing::denyNone);
  // "w+b" empties what it opens, so it is used only when there is nothing
  // to empty. An existing file that would not open for update (held by a
  // node in a conflicting mode for the whole minute of openShared's
  // attempts, or not writable) is fatal and left as it is.
  if (stream == nullptr && !boardFileExists(boardPath)) {
    stream = openShared(boardPath.c_str(), "w+b", Sharing::denyNone);
  }
  if (stream == nullptr) fatal(openMessage);
  return stream;
}

std::string workPath(const char* name) {
  std::string path = dataSet.homePath;
  path += "\\MWORK\\";
  path += name;
  return path;
}

}  // namespace detail
}  // namespace zarn

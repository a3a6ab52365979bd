// The standard descriptors of a tool that opens board files.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "syscalls_internal.h"
#include "zarn/shareio.h"

namespace zarn {

bool openStandardDescriptors() {
  const SystemCalls& calls = systemCalls();
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (calls.fcntlFlags(fd, F_GETFD, 0) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is `fd` itself, since those below it are
    // open by now; dup2 covers a process that was started otherwise.
    const int null = detail::retryInterrupted([&] { return calls.open("/dev/null", O_RDWR, 0); });
    if (null < 0) return false;
    if (null != fd) {
      const int moved = calls.dup2(null, fd);
      calls.close(null);
      if (moved != fd) return false;
    }
  }
  return true;
}

}  // namespace zarn

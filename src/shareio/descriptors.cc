// The standard descriptors of a tool that opens board files.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "zarn/shareio.h"

namespace zarn {

bool openStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is `fd` itself, since those below it are
    // open by now; dup2 covers a process that was started otherwise.
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0) return false;
    if (null != fd) {
      const int moved = ::dup2(null, fd);
      ::close(null);
      if (moved != fd) return false;
    }
  }
  return true;
}

}  // namespace zarn

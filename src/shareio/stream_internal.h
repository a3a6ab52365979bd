// The stream structure, shared by the modules of the shared-file layer. Code
// outside src/shareio sees only the opaque zarn::Stream of shareio.h.
#pragma once

#include <cstdint>
#include <string>

#include "zarn/shareio.h"

namespace zarn {

struct Stream {
  int descriptor = -1;
  std::string path;           // host path the stream was opened on
  std::int64_t position = 0;  // logical position; every transfer is positioned
  bool readable = false;
  bool writable = false;
  bool append = false;  // "a" modes: every write goes to the end of the file
  bool eof = false;
  bool error = false;
};

namespace detail {

// The open-mode text parsed: fopen's r / w / a, then an optional "+" and an
// optional "b" in either order, and for "w" an optional final "x" (create a
// new file only, as C11 has it).
struct OpenMode {
  bool read = false;
  bool write = false;
  bool create = false;    // "w" and "a" create a missing file
  bool truncate = false;  // "w" empties an existing one
  bool append = false;
  bool exclusive = false;  // "x": fail with EEXIST when the file exists
};
bool parseOpenMode(const char* text, OpenMode& mode);

// One F_OFD_SETLK request, resumed after EINTR. Returns 0 or -1 with errno.
int setRegionLock(int descriptor, short type, std::int64_t offset, std::int64_t length);

}  // namespace detail
}  // namespace zarn

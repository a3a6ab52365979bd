// The stream structure, shared by the modules of the shared-file layer. Code
// outside src/shareio sees only the opaque zarn::Stream of shareio.h.
#pragma once

#include <cstddef>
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

// The error of a failed lock request as the layer reports it: EINVAL,
// ENOLCK and EOPNOTSUPP on a region the kernel can express mean that the
// file's file system does not take byte-range locks, and become
// kLocksRefused; every other error stays as it is.
int lockFailure(int error);

// Locks `length` bytes at the end of the stream's file, the end measured
// once the lock is held: measure, lock the bytes from there, measure again,
// and start over when the end moved meanwhile. Lock attempts follow the
// retry rule (a pause after every refused one, at most kRetryAttempts).
// True with `end` set when the lock was had; the stream is not touched.
bool lockAtEnd(Stream* stream, std::uint64_t length, std::int64_t& end);

// The write of an append stream: `total` bytes at the end of the file under
// a lock on exactly those bytes (lockAtEnd), when shareInstalled is 1.
// Returns the bytes written. `locked` is false, and stream, position and
// buffer are untouched, when the lock was not had.
std::size_t writeAtEndLocked(const void* bytes, std::size_t total, Stream* stream, bool& locked);

}  // namespace detail
}  // namespace zarn

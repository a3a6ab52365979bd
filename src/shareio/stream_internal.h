// The stream structure, shared by the modules of the shared-file layer. Code
// outside src/shareio sees only the opaque zarn::Stream of shareio.h.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "dosemu_internal.h"
#include "syscalls_internal.h"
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
  // A reading open's states in dosemu2's sharing directories (null where
  // it entered none), left when the stream closes.
  std::unique_ptr<detail::DosemuShare> dosemu;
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

// Inside this layer a step that can fail returns 0 or the errno value that
// says why; only the public functions at its edge turn that into their own
// convention (a null stream, a count, -1, false) with errno set.

// One F_OFD_SETLK request, resumed after EINTR: 0, or the request's errno.
int setRegionLock(int descriptor, short type, std::int64_t offset, std::int64_t length);

// The error of a failed lock request as the layer reports it: EINVAL,
// ENOLCK and EOPNOTSUPP on a region the kernel can express mean that the
// file's file system does not take byte-range locks, and become
// kLocksRefused; every other error stays as it is.
int lockFailure(int error);

// After a sharing mark of `descriptor` was refused (kLocksRefused): notes in
// lastLockRefusal whether the file system answers a lock request on the
// file's first byte, so that only the marks above 4 GiB are refused.
void noteMarksRefused(int descriptor);

// One attempt to open a stream (openStream's rules): 0 with `stream` set,
// or the errno of the failure with `stream` null.
int openOnce(const char* path, const char* mode, Sharing sharing, Stream*& stream);

// What refused the last open of this thread that failed with
// kSharingViolation (openShared tells the wait observer).
const SharingConflict& lastSharingConflict();

// Adds a line to sharingNotices, unless the same line is there already.
void addSharingNotice(const std::string& line);

// The write of an append stream: `total` bytes at the end of the file under
// a lock on exactly those bytes (RegionLock's atEnd form), when
// shareInstalled is 1. 0 once the lock was had (or none was needed), with
// `written` the bytes written (a short write leaves the stream's error
// flag); otherwise the errno of the lock, with stream, position and buffer
// untouched.
int writeAtEndLocked(const void* bytes, std::size_t total, Stream* stream, std::size_t& written);

}  // namespace detail
}  // namespace zarn

// Whole-file-locked stream operations.
//
// Each call is: measure the file, lock 0..length, one stream operation,
// unlock 0..length. The length is taken once, before the lock, from the open
// file; the unlock reuses it even when the operation appended to the file,
// because the kernel must be handed exactly the region that was locked (an
// unlock of a larger region would also be harmless with OFD locks, but a
// smaller one would leave bytes locked after the call). A length of 0 is
// never locked: the kernel would read it as "to the end of the file".
//
// The line and string reads move pieces of the file with one positioned
// read each and put the stream back just after the bytes they keep, rather
// than one read per byte: the stream is unbuffered, so a byte-by-byte fgets
// would be one system call per byte.
#include "zarn/lockedstream.h"

#include "stream_internal.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace zarn {
namespace {

// How much a line or string read asks of the file at a time. Most board
// text lines are far shorter; a longer line takes several pieces.
constexpr std::size_t kReadPiece = 512;

// The whole-file lock of one call is RegionLock's whole-file form. It is not
// ok() when a lock is needed and was not had: within the retry rule, or
// because the length could not be measured (locking an unknown region would
// leave the file unprotected).
constexpr RegionLock::WholeFile kWholeFile{};

// The write of a writing call, under its whole-file lock: `size` bytes at
// the stream's position, or, on a stream opened in an "a" mode, at the end
// of the file under a lock on exactly those bytes, the end measured once
// that lock is held (lockedWrite's rule). The whole-file lock alone would
// not do for appends: it ends where the file ended on entry, and an empty
// file is not locked at all. False when the end's lock was not had (nothing
// is written); `whole` tells whether all bytes were written.
bool writeUnderLock(const void* bytes, std::size_t size, Stream* stream, bool& whole) {
  std::size_t written = 0;
  if (stream->append) {
    if (detail::writeAtEndLocked(bytes, size, stream, written) != 0) return false;
  } else if (size != 0) {
    written = streamWrite(bytes, 1, size, stream);
  }
  whole = written == size;
  return true;
}

// Whether a short read of this call came from a read error rather than the
// end of the file. The error flag is sticky and cannot be set back once
// cleared, so a flag that was already set counts only when the end-of-file
// flag does not explain the short read.
bool readFailed(const Stream* stream, bool errorBefore) {
  if (!streamError(stream)) return false;
  return !errorBefore || !streamEof(stream);
}

// Reads up to `room` bytes into `out`, stopping after the first `stop`
// byte. With `keepStop` the stop byte is stored and counted; without it it
// is consumed but not stored. The stream is left just after the last byte
// consumed, and `out` is written only with the bytes kept: the read ahead
// goes to a scratch piece. Returns the number of bytes stored; *shortRead
// tells whether a read came up short (end of file or error).
std::size_t readUntil(char* out, std::size_t room, char stop, bool keepStop, Stream* stream,
                      bool* shortRead) {
  char piece[kReadPiece];
  std::size_t stored = 0;
  *shortRead = false;
  while (stored < room) {
    const std::size_t want = std::min(room - stored, kReadPiece);
    const std::int64_t start = streamTell(stream);
    const std::size_t got = streamRead(piece, 1, want, stream);
    const void* hit = std::memchr(piece, stop, got);
    if (hit != nullptr) {
      const std::size_t before = static_cast<std::size_t>(static_cast<const char*>(hit) - piece);
      const std::size_t consumed = before + 1;
      const std::size_t kept = keepStop ? consumed : before;
      std::memcpy(out + stored, piece, kept);
      stored += kept;
      // Give back what was read beyond the stop byte. The seek also clears
      // an end-of-file flag that the read ahead set, also when the stop
      // byte was the file's last: as with fgets, the end of the file is
      // only met by a read that finds nothing.
      streamSeek(stream, start + static_cast<std::int64_t>(consumed), SEEK_SET);
      return stored;
    }
    std::memcpy(out + stored, piece, got);
    stored += got;
    if (got < want) {
      *shortRead = true;
      break;
    }
  }
  return stored;
}

}  // namespace

int lockedGetChar(Stream* stream) {
  if (stream == nullptr) return -1;
  const RegionLock lock(stream, kWholeFile);
  if (!lock.ok()) return -1;
  return streamGetChar(stream);
}

int lockedPutChar(int c, Stream* stream) {
  if (stream == nullptr) return -1;
  const unsigned char byte = static_cast<unsigned char>(c);
  const RegionLock lock(stream, kWholeFile);
  if (!lock.ok()) return -1;
  bool written = false;
  if (!writeUnderLock(&byte, 1, stream, written)) return -1;
  return written ? byte : -1;
}

namespace {

// lockedGetLine with room for `room` bytes and the NUL.
char* getLine(char* buffer, std::size_t room, Stream* stream) {
  const bool errorBefore = streamError(stream);
  bool shortRead = false;
  std::size_t stored = 0;
  {
    const RegionLock lock(stream, kWholeFile);
    if (!lock.ok()) return nullptr;
    stored = readUntil(buffer, room, '\n', true, stream, &shortRead);
  }
  if (shortRead && readFailed(stream, errorBefore)) return nullptr;
  if (stored == 0 && shortRead) return nullptr;
  buffer[stored] = '\0';
  return buffer;
}

// lockedGetString with room for `room` bytes and the NUL.
char* getString(char* buffer, std::size_t room, Stream* stream) {
  buffer[0] = '\0';
  if (stream == nullptr) return buffer;
  const RegionLock lock(stream, kWholeFile);
  if (!lock.ok()) return buffer;
  bool shortRead = false;
  const std::size_t stored = readUntil(buffer, room, '\0', false, stream, &shortRead);
  buffer[stored] = '\0';
  return buffer + stored;
}

}  // namespace

char* lockedGetLine(char* buffer, std::int16_t n, Stream* stream) {
  if (stream == nullptr || buffer == nullptr || n < 1) return nullptr;
  return getLine(buffer, static_cast<std::size_t>(n) - 1, stream);
}

char* lockedGetLine(std::span<char> line, Stream* stream) {
  if (stream == nullptr || line.empty()) return nullptr;
  return getLine(line.data(), line.size() - 1, stream);
}

int lockedPutString(const char* text, Stream* stream) {
  if (stream == nullptr || text == nullptr) return -1;
  const std::size_t size = std::strlen(text);
  bool whole = false;
  bool locked = false;
  {
    const RegionLock lock(stream, kWholeFile);
    if (!lock.ok()) return -1;
    locked = writeUnderLock(text, size, stream, whole);
  }
  if (!locked || !whole) return -1;
  return size == 0 ? 0 : static_cast<unsigned char>(text[size - 1]);
}

// C-style variadic on purpose: a printf-style call that callers port from
// board code as it is, checked by the format attribute in the header.
int lockedPrintf(Stream* stream, const char* format, ...) {  // NOLINT(cert-dcl50-cpp)
  if (stream == nullptr || format == nullptr) return -1;
  // Format first, outside the lock, into a buffer that fits the whole text:
  // a formatted write is never cut short, and no lock is held while memory
  // is taken.
  char local[512];
  std::unique_ptr<char[]> heap;
  const char* text = local;
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int needed = std::vsnprintf(local, sizeof local, format, args);
  va_end(args);
  if (needed >= 0 && static_cast<std::size_t>(needed) >= sizeof local) {
    heap.reset(new (std::nothrow) char[static_cast<std::size_t>(needed) + 1]);
    if (heap) std::vsnprintf(heap.get(), static_cast<std::size_t>(needed) + 1, format, again);
    text = heap.get();
  }
  va_end(again);
  if (needed < 0 || text == nullptr) return -1;

  const std::size_t size = static_cast<std::size_t>(needed);
  const RegionLock lock(stream, kWholeFile);
  if (!lock.ok()) return -1;
  bool whole = false;
  const bool locked = writeUnderLock(text, size, stream, whole);
  return locked && whole ? needed : -1;
}

char* lockedGetString(char* buffer, std::uint16_t n, Stream* stream) {
  if (buffer == nullptr) return nullptr;
  return getString(buffer, n, stream);
}

char* lockedGetString(std::span<char> buffer, Stream* stream) {
  if (buffer.empty()) return nullptr;
  return getString(buffer.data(), buffer.size() - 1, stream);
}

}  // namespace zarn

// Streams on shared files: sharing modes, the unbuffered Stream with its
// registry, the open with the retry rule, and the errors they report.
//
// Everything here reports failure through results (0, -1, null, false) and
// prints nothing; the layers above decide what a failure means. Part of
// zarn/shareio.h.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zarn/paths.h"

namespace zarn {

// Standard descriptors. A tool started with descriptor 0, 1 or 2 closed (a
// cron wrapper's ">&-", a daemon) would get that number for the first file it
// opens, and its console text or fatal message would be written into a board
// file. Called first thing in main, before any file is opened: every one of
// the three that is not open is opened on /dev/null. False when /dev/null
// cannot be opened; the tool must then end without opening anything.
bool openStandardDescriptors();

// ---------------------------------------------------------------------------
// Sharing modes: the sharing field of the DOS open-mode byte.
enum class Sharing : std::uint8_t {
  denyNone = 0x40,   // others may open the file for reading and writing
  denyWrite = 0x20,  // others may open the file for reading only
};

// The error an open reports when another open holds the file in a
// conflicting sharing mode. It is not ENOENT, so openShared retries it.
inline constexpr int kSharingViolation = EBUSY;

// The error of an open or a lock on a file whose file system refuses
// byte-range lock requests (the kernel answered EINVAL, ENOLCK or
// EOPNOTSUPP). Waiting cannot mend it: openShared and RegionLock give up
// at once, and no file is ever used without its locks because of it.
inline constexpr int kLocksRefused = ENOLCK;

// The error of an open of a FIFO, device or socket: only regular files are
// opened as streams (a directory gives EISDIR). The open never waits on such
// a file, and openShared does not try it again.
inline constexpr int kNotRegularFile = ENXIO;

// The error of a transfer that must move a whole range and meets the end of
// the file first: a record, or part of one, that lies beyond it (ENXIO, as
// lseek(2) reports an offset beyond the end for SEEK_DATA). Waiting cannot
// mend it, so nothing that reports it is tried again.
inline constexpr int kPastEndOfFile = ENXIO;

// The retry rule of opens and locks: at most 60 attempts, with a pause of
// 1000 ms after every failed attempt, the last one included.
inline constexpr int kRetryAttempts = 60;
inline constexpr unsigned kRetryPauseMilliseconds = 1000;

// Sentinel bytes that mark sharing modes as 1-byte read locks above 4 GiB,
// where no DOS file offset reaches.
inline constexpr std::int64_t kDenyWriteSentinel = 0x100000000LL;
inline constexpr std::int64_t kWriterSentinel = 0x100000100LL;

// ---------------------------------------------------------------------------
// Streams. A Stream is an unbuffered handle on a file descriptor with a
// current position, end-of-file and error flags and 64-bit offsets. Reads and
// writes are positioned (pread/pwrite) and go straight to the file, so bytes
// moved under a lock come from, or reach, the file while the lock is held.
// Every open stream is kept in a process-wide registry.
struct Stream;

// One attempt to open `path` (a board path or a host path, see
// resolveHostPath) with a C mode text ("rb", "r+b", "wb", "w+b", and the
// forms without "b"; "a" modes and C11's final "x" are accepted too) in the
// given sharing mode. On failure returns null and
// sets *error (when not null) to the errno of the failure: ENOENT when the
// file or a directory of its path does not exist, kSharingViolation for a
// sharing conflict, EINVAL for a mode that is not a mode text, EISDIR or
// kNotRegularFile when the path names a directory or a FIFO, device or
// socket (only regular files are opened, and such an open never waits),
// kLocksRefused when the file's file system refuses the sharing marks, and
// EEXIST for "x" on an existing file. "wb" and "w+b" empty an existing file
// only after the sharing checks have passed. A name that is a dangling
// symbolic link counts as missing: nothing is created through it.
Stream* openStream(const char* path, const char* mode, Sharing sharing, int* error = nullptr);

// Closes the stream (its locks and sentinels go with it) and frees it.
// Returns 0, or -1 when the close failed. A null stream returns -1. A
// stream whose descriptor closeAllStreams closed is freed and gives 0.
int closeStream(Stream* stream);

// Closes the descriptor of every stream in the registry, for the end of a
// process: their locks and sharing marks go. The Streams themselves stay
// with their owners, marked closed: any later transfer on one fails (EBADF,
// error flag set) and closeStream still frees it, so no owner is left
// holding a freed stream. The standard streams are not Streams and are
// never touched.
void closeAllStreams();

// The number of streams open now (for leak checks); streams closed by
// closeAllStreams and not yet given back with closeStream are not counted.
std::size_t openStreamCount();

// Position: seek with SEEK_SET, SEEK_CUR or SEEK_END; 0 on success, -1 on a
// negative result or a bad whence. A successful seek clears end-of-file.
int streamSeek(Stream* stream, std::int64_t offset, int whence);
std::int64_t streamTell(const Stream* stream);

// fread / fwrite semantics at the current position: returns the number of
// whole items moved; the position advances by every byte moved; end of file
// and errors set the flags. Interrupted calls are resumed, short transfers
// continued until done or until the file gives no more.
std::size_t streamRead(void* buffer, std::size_t size, std::size_t count, Stream* stream);
std::size_t streamWrite(const void* buffer, std::size_t size, std::size_t count, Stream* stream);

// fgetc / fputc semantics: the byte as 0..255, or -1 at end of file or error.
int streamGetChar(Stream* stream);
int streamPutChar(int c, Stream* stream);

// Nothing is buffered, so a flush only reports the error flag: 0 or -1.
int streamFlush(Stream* stream);

// The length of the open file (fstat), or -1 when it cannot be determined.
std::int64_t streamLength(const Stream* stream);

bool streamEof(const Stream* stream);
bool streamError(const Stream* stream);
void streamClearError(Stream* stream);
bool streamWritable(const Stream* stream);
int streamDescriptor(const Stream* stream);
// The host path the stream was opened on.
const std::string& streamPath(const Stream* stream);

// Opens with the retry rule: returns the stream at the first successful
// attempt; null at once (no pause) when waiting cannot mend the failure: the
// file or a directory of its path does not exist (ENOENT, a dangling link
// included), the mode is not a mode text (EINVAL), the path names a
// directory, FIFO or device (EISDIR, kNotRegularFile), the file system
// refuses locks (kLocksRefused), "x" finds the file (EEXIST), this user
// may not open the file in that mode (EACCES, EPERM), the file system is
// read-only (EROFS), or the path loops or cannot be a path (ELOOP, ENOTDIR,
// ENAMETOOLONG). Otherwise (a sharing conflict, too many open files, an
// I/O error) pauses and tries again, null after the 60th failure and its
// pause. errno holds the error of the last attempt.
Stream* openShared(const char* path, const char* mode, Sharing sharing);

// Where this process could not see, or could not take part in, the sharing
// modes of an emulator beside it: one line per cause, each once, in the
// order met (a dosemu2 of an older layout, a lock directory of another
// user's nodes, one that cannot be read); empty when there is nothing to
// say. Nothing is printed here: a program shows them as warnings.
std::vector<std::string> sharingNotices();

}  // namespace zarn

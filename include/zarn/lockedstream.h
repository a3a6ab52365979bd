// Whole-file-locked stream operations: the character, line, string and
// formatted operations of a stream, each done under one lock on the whole
// file so that a text shared with the board's nodes is never changed by
// another process in the middle of a piece.
//
// Every call measures the file's length once on entry (from the open file,
// never from a buffer), locks bytes 0..length with the retry rule of
// RegionLock when shareInstalled is 1, does its one operation and
// unlocks exactly the region it locked, also when the operation made the
// file longer (the appended bytes lie outside the lock). An empty file is
// never locked. No lock outlives a call.
//
// Streams are unbuffered, so every byte a writing call produces is on the
// file before the unlock.
//
// Failure results: when the lock is not had within its 60 attempts (or the
// length cannot be measured while locks are in use) the stream is left
// untouched and the call returns -1, null, or (lockedGetString) the buffer
// holding the empty string.
#pragma once

#include <cstdint>
#include <span>

#include "zarn/shareio.h"

namespace zarn {

// fgetc under the lock: the byte as 0..255, or -1 at end of file, on a read
// error or when the lock was not had.
int lockedGetChar(Stream* stream);

// fputc under the lock: the byte written as 0..255, or -1 on a write error
// or when the lock was not had.
int lockedPutChar(int c, Stream* stream);

// fgets under the lock: reads at most n - 1 bytes, up to and including a
// line feed, and ends them with a NUL. Returns buffer, or null when the end
// of file came before any byte, on a read error, when n is below 1, or when
// the lock was not had. With n 1 nothing is read and buffer holds "".
char* lockedGetLine(char* buffer, std::int16_t n, Stream* stream);
// The same with the room the span gives, of any size: at most
// line.size() - 1 bytes and the NUL (an empty span: null).
char* lockedGetLine(std::span<char> line, Stream* stream);

// fputs under the lock: writes text without its NUL and adds no line end.
// Returns the last byte written (0 for an empty text), or -1 on a write
// error or when the lock was not had.
int lockedPutString(const char* text, Stream* stream);

// vfprintf under the lock. The text is formatted in full first (never cut)
// and then written in one transfer. Returns the number of bytes written, or
// -1 on a format or write error or when the lock was not had.
int lockedPrintf(Stream* stream, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// Reads a NUL-terminated string of at most n bytes into buffer (room for
// n + 1 bytes): stops after n bytes, at a NUL byte of the file (which is
// consumed), or at end of file or a read error. The buffer always ends with
// a NUL. Returns a pointer to that NUL (buffer + bytes stored); when the
// lock was not had, buffer holding the empty string.
char* lockedGetString(char* buffer, std::uint16_t n, Stream* stream);
// The same with the room the span gives, of any size: at most
// buffer.size() - 1 bytes and the NUL (an empty span: null, nothing read).
char* lockedGetString(std::span<char> buffer, Stream* stream);

}  // namespace zarn

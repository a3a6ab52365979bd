// Buffered reader of a shared text file, and the board's path join.
//
// A TextReader loads its file in chunks of at most 30720 bytes, each with
// one lockedRead (a lock on exactly the chunk's bytes, held only for that
// read), and hands the text out by character or by line. CR LF, and any run
// of CRs directly followed by LF, comes out as one LF; other CRs come out
// as they are, wherever the chunk boundaries fall. A Ctrl-Z (26) ends the
// text for good. The length is fixed when the reader is opened: text
// appended later is not read, and a file that has become shorter makes a
// load fail.
//
// Use a reader for reading a large text from start to end: it locks once
// per chunk. The line operations of lockedstream.h lock the whole file on
// every call.
//
// Up to readerSlotCount readers are open at once, kept in a process-wide
// table of slots so that closeAllTextReaders can close them together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "zarn/shareio.h"

namespace zarn {

inline constexpr std::size_t readerSlotCount = 20;
inline constexpr std::size_t readerBufferSize = 32000;
// The largest load: 30 x 1024 bytes, so the buffer's last 1280 bytes are
// never filled.
inline constexpr std::uint16_t readerChunkSize = 30720;

// An open reader: its stream, its buffer and where it is in the text. Only
// the operations below look inside it.
struct TextReader;

// Opens `path` (a board or host path) "rb", deny-none, through openShared.
// Returns null when all slots are in use (the file is then not opened),
// when memory is lacking, when the file cannot be opened, or when its
// length cannot be measured; whatever was taken by then is given back.
TextReader* openTextReader(const char* path);

// Frees the reader's slot, closes its file and frees it. The reader is not
// used afterwards. A null reader is ignored.
void closeTextReader(TextReader* reader);

// Closes every reader that is open.
void closeAllTextReaders();

// The next character of the text as 0..255, or -1 at the end of the text or
// when a load fails (a later call tries the load again).
int readerGetChar(TextReader* reader);

// Reads at most n - 1 characters into line, up to and including an LF, and
// ends them with a NUL. Returns line, or null when no character was stored
// because the text had ended or a load failed (line is then not written).
// With n 1 nothing is read and line holds "". With n below 1, null.
char* readerGetLine(char* line, std::int16_t n, TextReader* reader);
// The same with the room the span gives, of any size: at most
// line.size() - 1 characters and the NUL (an empty span: null).
char* readerGetLine(std::span<char> line, TextReader* reader);
// A whole line of any length into `line` (its LF included when it has one;
// CR LF folded as above; NUL bytes kept): true, or false with `line` empty
// when the text had ended or a load failed before any character.
bool readerGetLine(std::string& line, TextReader* reader);

// Copies directory into target, appends "\" unless directory already ends
// in one (an empty directory gets it too: "\NAME" is from the drive's root)
// and appends name. Target needs room for both texts, the backslash and
// the NUL; it may be the same buffer as directory. Returns target.
char* joinPath(char* target, const char* directory, const char* name);

}  // namespace zarn

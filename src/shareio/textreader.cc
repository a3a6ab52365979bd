// The buffered text reader.
//
// CR handling. The rule is defined recursively: a CR looks ahead one
// character, read by the same rule, and turns into LF when that character
// is LF, otherwise it is delivered as CR and the look-ahead is given back.
// Unrolled, a run of k CRs followed by LF is one LF, and a run of k CRs
// followed by anything else (another byte, the end of the text, a Ctrl-Z or
// a failed load) is k CRs and then that thing. So a CR is handled by
// counting its run, without recursion, and whatever is given back is kept
// as "k - 1 CRs, then one character": a run of a million CRs costs a
// counter, not a million stack frames, and it works the same when the run
// spans any number of loads, since the count survives every load.
//
// readerGetLine copies runs of plain bytes straight out of the chunk and
// treats the common CR LF pair inline; only a CR that is last in the chunk,
// part of a longer run or not followed by LF, and the end of the chunk or
// of the text, go through readerGetChar's exact rules.
#include "textreader_internal.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <string>

namespace zarn {

ReaderSlot readerSlots[readerSlotCount];

namespace {

constexpr int kCtrlZ = 26;
constexpr int kCr = 13;
constexpr int kLf = 10;

std::uint16_t chunkSize = readerChunkSize;

// Loads the next chunk at `position`. False at the end of the file and
// when the load fails; a failed load leaves position where it was, so the
// next call tries the same load again.
bool load(TextReader* reader) {
  if (reader->position >= reader->length) return false;
  const std::int64_t remaining = reader->length - reader->position;
  const std::uint16_t chunk =
      static_cast<std::uint16_t>(std::min<std::int64_t>(remaining, chunkSize));
  // The read is made at the stream's position, which is kept at `position`:
  // a short read of an earlier failed load moved the stream on, and the
  // retry must read the same bytes again, not the ones after them.
  reader->left = 0;
  if (streamSeek(reader->file, reader->position, SEEK_SET) != 0) return false;
  if (lockedRead(reader->buffer, chunk, 1, reader->file) != 1) return false;
  reader->cursor = reader->buffer;
  reader->left = chunk;
  reader->position += chunk;
  const void* ctrlZ = std::memchr(reader->buffer, kCtrlZ, chunk);
  reader->textEnd = ctrlZ != nullptr ? static_cast<const char*>(ctrlZ) : reader->buffer + chunk;
  return true;
}

// The next byte of the file with the end-of-text rules but without the CR
// rule: -1 at the end, at a Ctrl-Z (which ends the text for good and is not
// consumed) or when a load fails.
int nextByte(TextReader* reader) {
  if (reader->left == 0 && !load(reader)) return -1;
  const unsigned char c = static_cast<unsigned char>(*reader->cursor);
  if (c == kCtrlZ) {
    reader->left = 0;
    reader->position = reader->length;
    return -1;
  }
  ++reader->cursor;
  --reader->left;
  return c;
}

void destroy(TextReader* reader) {
  closeStream(reader->file);
  delete[] reader->buffer;
  delete reader;
}

}  // namespace

namespace detail {
void setReaderChunkSizeForTesting(std::uint16_t bytes) {
  chunkSize = bytes == 0 ? readerChunkSize : std::min(bytes, readerChunkSize);
}
}  // namespace detail

TextReader* openTextReader(const char* path) {
  if (path == nullptr) return nullptr;
  ReaderSlot* slot = nullptr;
  for (ReaderSlot& candidate : readerSlots) {
    if (candidate.inUse == 0) {
      slot = &candidate;
      break;
    }
  }
  if (slot == nullptr) return nullptr;

  TextReader* reader = new (std::nothrow) TextReader;
  if (reader == nullptr) return nullptr;
  reader->file = openShared(path, "rb", Sharing::denyNone);
  if (reader->file == nullptr) {
    delete reader;
    return nullptr;
  }
  reader->buffer = new (std::nothrow) char[readerBufferSize];
  const std::int64_t length = reader->buffer != nullptr ? streamLength(reader->file) : -1;
  if (length < 0) {
    destroy(reader);
    return nullptr;
  }
  reader->length = length;
  reader->cursor = reader->buffer;
  reader->textEnd = reader->buffer;
  slot->inUse = 1;
  slot->reader = reader;
  return reader;
}

void closeTextReader(TextReader* reader) {
  if (reader == nullptr) return;
  for (ReaderSlot& slot : readerSlots) {
    if (slot.inUse == 1 && slot.reader == reader) {
      slot.inUse = 0;
      slot.reader = nullptr;
      break;
    }
  }
  destroy(reader);
}

void closeAllTextReaders() {
  for (ReaderSlot& slot : readerSlots) {
    if (slot.inUse != 1) continue;
    slot.inUse = 0;
    TextReader* reader = slot.reader;
    slot.reader = nullptr;
    destroy(reader);
  }
}

int readerGetChar(TextReader* reader) {
  if (reader == nullptr) return -1;
  if (reader->pendingCrs > 0) {
    --reader->pendingCrs;
    return kCr;
  }
  if (reader->pendingChar >= 0) {
    const int c = reader->pendingChar;
    reader->pendingChar = -1;
    return c;
  }
  const int c = nextByte(reader);
  if (c != kCr) return c;
  std::uint64_t run = 1;
  int after;
  while ((after = nextByte(reader)) == kCr) ++run;
  if (after == kLf) return kLf;
  reader->pendingCrs = run - 1;
  reader->pendingChar = after;
  return kCr;
}

namespace {

// One line (readerGetLine's rules) of at most `room` characters, handed to
// `out` a run of bytes at a time (out(bytes, count)); plain runs are copied
// straight out of the chunk, and only a CR that is last in the chunk, part
// of a longer run or not followed by LF, and the end of the chunk or of the
// text go through readerGetChar's exact rules. Returns the characters
// stored; *ended tells whether the text ended (or a load failed) first.
template <typename Out>
std::size_t readLine(TextReader* reader, std::size_t room, Out out, bool* ended) {
  std::size_t count = 0;
  *ended = false;
  while (count < room) {
    const bool nothingPending = reader->pendingCrs == 0 && reader->pendingChar < 0;
    const std::size_t available =
        reader->left > 0 ? static_cast<std::size_t>(reader->textEnd - reader->cursor) : 0;
    if (nothingPending && available > 0) {
      const char* from = reader->cursor;
      const std::size_t span = std::min(available, room - count);
      const char* lf = static_cast<const char*>(std::memchr(from, kLf, span));
      std::size_t take = lf != nullptr ? static_cast<std::size_t>(lf - from) + 1 : span;
      const char* cr = static_cast<const char*>(std::memchr(from, kCr, take));
      if (cr != nullptr) take = static_cast<std::size_t>(cr - from);
      out(from, take);
      count += take;
      reader->cursor += take;
      reader->left = static_cast<std::uint16_t>(reader->left - take);
      if (cr == nullptr) {
        if (lf != nullptr) break;
        continue;  // out of room, or on to the next load or the Ctrl-Z
      }
      // The cursor is on a CR, and there is room for one more character.
      if (reader->cursor + 1 < reader->textEnd && reader->cursor[1] == kLf) {
        const char lineFeed = static_cast<char>(kLf);
        out(&lineFeed, 1);
        ++count;
        reader->cursor += 2;
        reader->left = static_cast<std::uint16_t>(reader->left - 2);
        break;
      }
    }
    const int c = readerGetChar(reader);
    if (c < 0) {
      *ended = true;
      break;
    }
    const char byte = static_cast<char>(c);
    out(&byte, 1);
    ++count;
    if (c == kLf) break;
  }
  return count;
}

// A line of at most `room` characters into `line`, and its NUL.
char* getLine(char* line, std::size_t room, TextReader* reader) {
  char* at = line;
  bool ended = false;
  const std::size_t count = readLine(
      reader, room,
      [&at](const char* bytes, std::size_t size) {
        std::memcpy(at, bytes, size);
        at += size;
      },
      &ended);
  if (ended && count == 0) return nullptr;
  *at = '\0';
  return line;
}

}  // namespace

char* readerGetLine(char* line, std::int16_t n, TextReader* reader) {
  if (reader == nullptr || line == nullptr || n < 1) return nullptr;
  return getLine(line, static_cast<std::size_t>(n) - 1, reader);
}

char* readerGetLine(std::span<char> line, TextReader* reader) {
  if (reader == nullptr || line.empty()) return nullptr;
  return getLine(line.data(), line.size() - 1, reader);
}

bool readerGetLine(std::string& line, TextReader* reader) {
  line.clear();
  if (reader == nullptr) return false;
  bool ended = false;
  const std::size_t count = readLine(
      reader, std::numeric_limits<std::size_t>::max(),
      [&line](const char* bytes, std::size_t size) { line.append(bytes, size); }, &ended);
  return !(ended && count == 0);
}

char* joinPath(char* target, const char* directory, const char* name) {
  const std::size_t directoryLength = std::strlen(directory);
  const std::size_t nameLength = std::strlen(name);
  const bool separator = directoryLength == 0 || directory[directoryLength - 1] != '\\';
  // memmove: target may be the directory's own buffer.
  std::memmove(target, directory, directoryLength);
  std::size_t at = directoryLength;
  if (separator) target[at++] = '\\';
  std::memmove(target + at, name, nameLength);
  target[at + nameLength] = '\0';
  return target;
}

}  // namespace zarn

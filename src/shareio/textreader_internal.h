// The text reader's state (zarn/textreader.h shows callers only an opaque
// TextReader): the reader's fields, the table of slots that holds every open
// reader, and the test hook on the load size. Not installed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zarn/textreader.h"

namespace zarn {

struct TextReader {
  Stream* file = nullptr;        // opened "rb", deny-none
  char* buffer = nullptr;        // readerBufferSize bytes, owned by the reader
  const char* cursor = nullptr;  // next byte of the chunk to deliver
  std::uint16_t left = 0;        // bytes of the chunk not yet delivered
  std::int64_t position = 0;     // bytes loaded so far: the offset of the next load
  std::int64_t length = 0;       // the file's length when it was opened

  // Characters given back by a CR look-ahead, delivered before anything
  // else: first pendingCrs carriage returns, then pendingChar unless it is
  // -1. A run of CRs is kept as a count, so its length costs nothing.
  std::uint64_t pendingCrs = 0;
  int pendingChar = -1;
  // End of the text in the loaded chunk: its first Ctrl-Z, or its end.
  const char* textEnd = nullptr;
};

struct ReaderSlot {
  std::int16_t inUse = 0;
  TextReader* reader = nullptr;
};

// The process-wide table of open readers, all free at start.
extern ReaderSlot readerSlots[readerSlotCount];

namespace detail {
// Test-only: makes every later load bring at most `bytes` bytes (clamped
// to 1..readerChunkSize), so that tests can place chunk boundaries
// anywhere in short texts. 0 restores readerChunkSize.
void setReaderChunkSizeForTesting(std::uint16_t bytes);
}  // namespace detail

}  // namespace zarn

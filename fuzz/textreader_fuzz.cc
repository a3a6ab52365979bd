// The text reader's CR / LF / Ctrl-Z folding, against a model of it, with
// chunk boundaries wherever the input puts them.
//
// Input: byte 0 sets the size of a load: with bit 0 clear, 1..256 bytes
// (through the reader's test hook); with bit 0 set, the full 30720 bytes,
// and a third byte puts 0..255 x 121 bytes of filler in front of the text,
// so that the text straddles the first full chunk's end. Byte 1 tells how
// the text is taken (bit 0: by line rather than by character; bits 1-7: the
// line room n, 1..128). The rest is the file.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "text_folding.h"
#include "textreader_internal.h"
#include "zarn/textreader.h"

namespace {

using zarn::fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = [] {
    zarn::fuzz::installFuzzSeams();
    return zarn::fuzz::scratchDirectory() + "/TEXT.TXT";
  }();
  zarn::fuzz::ByteSource input(data, size);
  const std::uint8_t chunk = input.takeByte();
  const std::uint8_t how = input.takeByte();
  // Full-size loads with filler in front, or small loads without it.
  const bool fullChunks = (chunk & 1) != 0;
  const std::size_t filler = fullChunks ? static_cast<std::size_t>(input.takeByte()) * 121 : 0;
  std::string file(filler, 'x');
  file += input.takeRest();
  const bool byLine = (how & 1) != 0;
  const auto room = static_cast<std::int16_t>((how >> 1) + 1);
  // Line mode cannot tell a NUL of the text from the one that ends the line.
  if (byLine) {
    for (char& c : file) c = c == '\0' ? '\x01' : c;
  }
  zarn::fuzz::writeBytes(path, file);
  zarn::detail::setReaderChunkSizeForTesting(fullChunks ? 0
                                                        : static_cast<std::uint16_t>(chunk + 1));

  zarn::TextReader* reader = zarn::openTextReader(path.c_str());
  check(reader != nullptr);
  std::string delivered;
  if (byLine) {
    char line[130];
    while (char* got = zarn::readerGetLine(line, room, reader)) {
      check(got == line);
      const std::size_t length = std::strlen(line);
      check(length <= static_cast<std::size_t>(room - 1));
      // A line ends at its LF, when it is full, or at the end of the text.
      const bool full = length == static_cast<std::size_t>(room - 1);
      check(length == 0 ? room == 1
                        : (full || line[length - 1] == '\n' || zarn::readerGetChar(reader) == -1));
      delivered.append(line, length);
      if (room == 1) break;
    }
  } else {
    for (int c; (c = zarn::readerGetChar(reader)) != -1;) {
      check(c >= 0 && c <= 255);
      delivered += static_cast<char>(c);
    }
  }
  if (room != 1 || !byLine) {
    check(delivered == zarn::test::foldedText(file));
    // Once ended, the reader stays ended.
    check(zarn::readerGetChar(reader) == -1);
  }
  zarn::closeTextReader(reader);
  zarn::detail::setReaderChunkSizeForTesting(0);
  check(zarn::openStreamCount() == 0);
  return 0;
}

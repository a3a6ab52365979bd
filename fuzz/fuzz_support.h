// What the fuzz targets share: a scratch directory for the files made from
// an input, a fatal hook that unwinds instead of ending the process, a pause
// that returns at once, and a reader that cuts an input into fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "fatal_handler.h"
#include "zarn/bbsdata.h"

namespace zarn::fuzz {

// Thrown by throwingFatal: the data layer met a fatal condition and would
// have ended the process with this message.
struct FatalStop : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void throwFatalStop(const char* message);

// A FatalHandler that formats the message and throws FatalStop.
inline constexpr FatalHandler throwingFatal = test::formattingFatal<throwFatalStop>;

// Points fatalHandler at throwingFatal and makes every pause return at once,
// so the bounded retries of the data layer cost no time. Call once.
void installFuzzSeams();

// A directory made once per process and removed at exit.
const std::string& scratchDirectory();

// The board path of a fuzzed board's home, and the host directory it names:
// drive Z: is mapped onto the scratch directory (ZARN_DRIVE_Z).
inline constexpr const char* kBoardHome = "Z:\\BOARD";
const std::string& boardDirectory();

// boardDirectory() with its MWORK subdirectory made, after
// installFuzzSeams(): the setup of the targets that load a board. Once per
// process.
const std::string& boardHomeWithWork();

// A broken invariant ends the run as a crash, which the fuzzer reports.
inline void check(bool condition) {
  if (!condition) std::abort();
}

// Writes exactly the bytes given (creating or emptying the file); aborts when
// it cannot, since a target must never run on files it did not make.
void writeBytes(const std::string& path, const std::uint8_t* data, std::size_t size);
void writeBytes(const std::string& path, const std::string& bytes);
void removeFile(const std::string& path);

// Cuts an input into fields, front to back; once the input is used up every
// read yields zeros (and takeBytes an empty string), so a target never has
// to test for the end itself.
class ByteSource {
 public:
  ByteSource(const std::uint8_t* data, std::size_t size) : data_(data), left_(size) {}
  std::uint8_t takeByte();
  std::uint16_t takeLe16();
  std::uint32_t takeLe32();
  // Up to `most` bytes.
  std::string takeBytes(std::size_t most);
  std::string takeRest() { return takeBytes(left_); }
  std::size_t left() const { return left_; }

 private:
  const std::uint8_t* data_;
  std::size_t left_;
};

}  // namespace zarn::fuzz

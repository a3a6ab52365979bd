/*
 * Prepares the process-wide state a fuzz target runs in, and cuts up its input. The directory
 * functions build on one another through function-local statics: the home with MWORK asks for the
 * board directory, which asks for the scratch directory, so a target calls just the outermost one
 * it needs. ByteSource moves its pointer and remaining count together, and its integer reads all
 * go through takeByte.
 */
#include "fuzz_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "tempdir.h"
#include "zarn/bbsdata.h"
#include "zarn/waits.h"

namespace zarn::fuzz {
namespace {

void returnAtOnce(unsigned /*milliseconds*/) {}

}  // namespace

void throwFatalStop(const char* message) { throw FatalStop(message); }

void installFuzzSeams() {
  fatalHandler = throwingFatal;
  setRetryPause(returnAtOnce);
}

const std::string& scratchDirectory() { return test::processTempDir("zarn-fuzz"); }

const std::string& boardDirectory() {
  static const std::string directory = [] {
    const std::string& drive = scratchDirectory();
    ::setenv("ZARN_DRIVE_Z", drive.c_str(), 1);
    std::string board = drive + "/BOARD";
    // An existing BOARD also aborts here, so this must run once per scratch directory, which the
    // static ensures.
    if (::mkdir(board.c_str(), 0755) != 0) std::abort();
    return board;
  }();
  return directory;
}

void writeBytes(const std::string& path, const std::uint8_t* data, std::size_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  // A write may take fewer bytes than asked, so the loop resumes after them; size 0 leaves an
  // empty file.
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n <= 0) std::abort();
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  ::close(fd);
}

void writeBytes(const std::string& path, const std::string& bytes) {
  writeBytes(path, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

void removeFile(const std::string& path) { ::unlink(path.c_str()); }

std::uint8_t ByteSource::takeByte() {
  if (left_ == 0) return 0;
  --left_;
  return *data_++;
}

std::uint16_t ByteSource::takeLe16() {
  // Taken in its own statement because the operands of | have no fixed order: bytes 0x34, 0x12
  // give 0x1234, and a lone 0x34 gives 0x0034.
  std::uint16_t low = takeByte();
  return static_cast<std::uint16_t>(low | (takeByte() << 8));
}

std::uint32_t ByteSource::takeLe32() {
  std::uint32_t low = takeLe16();
  return low | (static_cast<std::uint32_t>(takeLe16()) << 16);
}

std::string ByteSource::takeBytes(std::size_t most) {
  std::size_t n = most < left_ ? most : left_;
  std::string bytes(reinterpret_cast<const char*>(data_), n);
  data_ += n;
  left_ -= n;
  return bytes;
}

const std::string& boardHomeWithWork() {
  static const std::string path = [] {
    installFuzzSeams();
    std::string directory = boardDirectory();
    ::mkdir((directory + "/MWORK").c_str(), 0755);
    return directory;
  }();
  return path;
}

}  // namespace zarn::fuzz

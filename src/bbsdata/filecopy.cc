// File copy that keeps the source's last-write time.
//
// The copy moves one 61440-byte chunk at a time, each as one locked read of
// the source and one locked write of the target, so that the board's nodes
// see each chunk either whole or not at all. The time is set on the target
// after its last write, through the system-call seam, so that the write
// itself does not overwrite it; only the modification time is set (the
// board's files know no other), the access time is left alone.
//
// Before the target is opened (and emptied by "wb") the copy makes sure the
// target is not the source under another name: opening the source itself as
// the target would empty it before a single byte was read.
#include "zarn/filecopy.h"

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <new>
#include <string>

#include "syscalls_internal.h"
#include "zarn/shareio.h"

namespace zarn {
namespace {

// The copy buffer is page-aligned: every chunk starts on a page boundary of
// both files (61440 is 15 pages), so the kernel copies whole aligned pages
// in and out of it.
constexpr std::align_val_t kBufferAlignment{4096};
struct AlignedDelete {
  void operator()(std::uint8_t* p) const { ::operator delete[](p, kBufferAlignment); }
};

// Closes both streams and gives the buffer back on every way out.
struct CopyResources {
  std::unique_ptr<std::uint8_t[], AlignedDelete> buffer;
  Stream* source = nullptr;
  Stream* target = nullptr;
  ~CopyResources() {
    if (source != nullptr) closeStream(source);
    if (target != nullptr) closeStream(target);
  }
};

// Whether targetPath names the file open as `source`. The source's
// identity comes from its descriptor (`sourceStatus`, when it could be had)
// or else from the host path it was opened on. When the source's identity
// cannot be had at all the answer is "yes": copying onto an unknown file
// could empty the source.
bool targetIsSource(const char* targetPath, Stream* source, const struct stat* sourceStatus) {
  std::string hostTarget;
  if (!resolveHostPath(targetPath, hostTarget)) return false;  // the open fails as well
  struct stat targetStatus;
  if (systemCalls().stat(hostTarget.c_str(), &targetStatus) != 0) return false;  // a new file
  struct stat byPath;
  if (sourceStatus == nullptr) {
    if (systemCalls().stat(streamPath(source).c_str(), &byPath) != 0) return true;
    sourceStatus = &byPath;
  }
  return targetStatus.st_dev == sourceStatus->st_dev && targetStatus.st_ino == sourceStatus->st_ino;
}

// One chunk's transfer on one of the two files, lockedRead's and
// lockedWrite's rule with one difference: the lock covers the chunk's bytes
// below the sharing marks at 4 GiB (lockableLength), so a chunk of a larger
// file that reaches the marks is locked up to them and the part at or above
// them, where no DOS node locks, is moved without a lock. A lock on a mark
// would take away the stream's own sharing mark with its unlock.
template <typename Transfer>
bool chunkTransfer(Stream* stream, std::size_t size, Transfer transfer) {
  const RegionLock lock(stream, streamTell(stream), size, RegionLock::Reach::belowMarks);
  if (!lock.ok()) return false;
  return transfer() == 1;
}

// The chunk of `size` bytes at the source's position, read and written.
bool copyChunk(std::uint8_t* buffer, std::size_t size, Stream* source, Stream* target) {
  return chunkTransfer(source, size, [&] { return streamRead(buffer, size, 1, source); }) &&
         chunkTransfer(target, size, [&] { return streamWrite(buffer, size, 1, target); });
}

}  // namespace

void copyFile(const char* sourcePath, const char* targetPath) {
  if (sourcePath == nullptr || targetPath == nullptr) return;
  CopyResources copy;
  copy.buffer.reset(
      static_cast<std::uint8_t*>(::operator new[](copyChunkSize, kBufferAlignment, std::nothrow)));
  if (!copy.buffer) return;

  copy.source = openShared(sourcePath, "rb", Sharing::denyWrite);
  if (copy.source == nullptr) return;

  struct stat sourceStatus;
  const bool haveTime = systemCalls().fstat(streamDescriptor(copy.source), &sourceStatus) == 0;
  if (targetIsSource(targetPath, copy.source, haveTime ? &sourceStatus : nullptr)) return;

  copy.target = openShared(targetPath, "wb", Sharing::denyWrite);
  if (copy.target == nullptr) return;

  std::int64_t remaining = streamLength(copy.source);
  if (remaining < 0) return;  // nothing is moved without a known length

  while (remaining >= static_cast<std::int64_t>(copyChunkSize)) {
    if (!copyChunk(copy.buffer.get(), copyChunkSize, copy.source, copy.target)) return;
    remaining -= static_cast<std::int64_t>(copyChunkSize);
  }
  if (remaining > 0 && !copyChunk(copy.buffer.get(), static_cast<std::size_t>(remaining),
                                  copy.source, copy.target)) {
    return;
  }

  // Streams hold nothing back, so the flush only reports an earlier write
  // error; a target that was not written whole does not get the time.
  if (streamFlush(copy.target) != 0) return;
  if (haveTime) {
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1] = sourceStatus.st_mtim;
    systemCalls().futimens(streamDescriptor(copy.target), times);
  }
}

}  // namespace zarn

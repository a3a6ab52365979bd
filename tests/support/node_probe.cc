/*
 * Puts its own pread in the system-call table, which lets the node try reads and locks on the
 * watched file before the real read goes ahead. The file-scope `active` says what to watch; the
 * constructor fills it and a forked run gets a copy. Each probe appends one line of counts to a
 * file, since counters in a child's memory would not reach the test, and tally() adds the lines
 * up.
 */
#include "node_probe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "syscalls_internal.h"

namespace zarn::test {
namespace {

// The probe in the table (one at a time), as a forked run inherits it.
struct Active {
  // Not owned: the node must outlive the probe. Null lets reads pass unprobed.
  NodePeer* node = nullptr;
  int handle = 0;
  // Inode and device together identify the file, whatever path or descriptor it is read through.
  ino_t inode = 0;
  dev_t device = 0;
  std::int64_t recordSize = 0;
  std::int64_t records = 0;
  std::string tally;  // one line per probe, appended
};
Active active;

// Works out which records the read touches: with 256-byte records, offset 256 and size 512 give
// first 1 and last 767 / 256 = 2. The size must not be 0, or last could fall below first.
void probeBefore(std::int64_t offset, std::size_t size) {
  const std::int64_t first = offset / active.recordSize;
  const std::int64_t last = (offset + static_cast<std::int64_t>(size) - 1) / active.recordSize;
  const std::string h = std::to_string(active.handle);
  NodeProbe::Tally found;
  found.reads = 1;
  const std::string reply =
      active.node->call("io " + h + " read 0 " + std::to_string(active.recordSize) + " " +
                        std::to_string(active.records) + " 1");
  long long ops = 0, failed = 0, partial = 0;
  if (std::sscanf(reply.c_str(), "ok %lld %lld %lld", &ops, &failed, &partial) == 3) {
    // One failed and one partial read during a window of four records count as (1 + 1) * 4 = 8.
    found.failedReads = (failed + partial) * (last - first + 1);
  } else {
    found.failedReads = -1000000;  // shows in any comparison
  }
  for (std::int64_t r = 0; r < active.records; ++r) {
    const std::string region =
        std::to_string(r * active.recordSize) + " " + std::to_string(active.recordSize);
    const std::string answer = active.node->call("lock " + h + " " + region);
    if (answer == "ok") {
      active.node->call("unlock " + h + " " + region);
      continue;
    }
    if (answer != "error 21") continue;  // DOSBox: no locks at all (01h)
    ++found.refusedLocks;
    if (r < first || r > last) ++found.refusedOutsideTheRead;
    // If zarn reads record 2 alone, a refusal on 2 adds to neither special count and one on 3 adds
    // to both. If it reads 1 and 2, a refusal on 1 counts here but not as outside the read.
    if (first != last || r != first) ++found.refusedBeyondTheRecordRead;
  }
  char line[160];
  const int n = std::snprintf(line, sizeof line, "%d %lld %d %d %d\n", found.reads,
                              found.failedReads, found.refusedLocks,
                              found.refusedBeyondTheRecordRead, found.refusedOutsideTheRead);
  // Appending keeps the lines of earlier probes, also those of other processes. The field order
  // must match the fscanf in tally().
  const int fd = ::open(active.tally.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0) {
    // A tally line lost would let the test count fewer refusals than there
    // were: say so, so that the failure is seen beside the test's.
    if (::write(fd, line, static_cast<std::size_t>(n)) != n) std::perror("node probe: tally");
    ::close(fd);
  }
}

ssize_t probingPread(int fd, void* buffer, size_t size, off_t offset) {
  struct stat status;
  if (active.node != nullptr && size > 0 && ::fstat(fd, &status) == 0 &&
      status.st_ino == active.inode && status.st_dev == active.device) {
    probeBefore(offset, size);
  }
  // Goes to the default table, because the current one leads back to this function.
  return defaultSystemCalls().pread(fd, buffer, size, offset);
}

}  // namespace

NodeProbe::NodeProbe(NodePeer& node, int handle, const std::string& path, std::int64_t recordSize,
                     std::int64_t records) {
  struct stat status;
  // The file must exist by now; one put in its place later has another inode and is not probed.
  if (::stat(path.c_str(), &status) != 0) throw std::runtime_error("no file to probe: " + path);
  active = {&node, handle, status.st_ino, status.st_dev, recordSize, records, dir_.file("tally")};
  systemCalls().pread = probingPread;
}

// Runs before the members are destroyed, so a read that still comes through probingPread finds no
// node.
NodeProbe::~NodeProbe() { active = {}; }

NodeProbe::Tally NodeProbe::tally() const {
  Tally sum;
  FILE* in = std::fopen(dir_.file("tally").c_str(), "r");
  // No file means that no probe has written since the start or the last clear(): all counts are 0.
  if (in == nullptr) return sum;
  Tally line;
  while (std::fscanf(in, "%d %lld %d %d %d", &line.reads, &line.failedReads, &line.refusedLocks,
                     &line.refusedBeyondTheRecordRead, &line.refusedOutsideTheRead) == 5) {
    sum.reads += line.reads;
    sum.failedReads += line.failedReads;
    sum.refusedLocks += line.refusedLocks;
    sum.refusedBeyondTheRecordRead += line.refusedBeyondTheRecordRead;
    sum.refusedOutsideTheRead += line.refusedOutsideTheRead;
  }
  std::fclose(in);
  return sum;
}

void NodeProbe::clear() { ::unlink(dir_.file("tally").c_str()); }

}  // namespace zarn::test

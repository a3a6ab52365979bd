// zarn-mandatory-node: a board node's plain reads of USERS.SUP as a DOS
// emulator with mandatory record locks serves them (dosemu2), for bench/run
// to count how many of them zarn's locks make fail.
//
//   zarn-mandatory-node FILE RECORD-SIZE RECORDS [SEED]
//
// Reads one whole record at a time, each time another one at random, with
// no lock of its own, as a DOS program does that reads without locking. The
// emulator checks every such read against the locks of every other handle
// of the file: under an exclusive flock(2) of its own descriptor (which the
// emulator also takes around each of its lock changes) it asks
// F_OFD_GETLK whether a write lock could be had on the bytes to be read; a
// lock of another handle that covers the first byte makes the read fail
// ("access denied", 05h), one further in cuts it short at that lock. A read
// that meets no lock reads the record. Prints "ready" once the file is
// open, and when SIGTERM or SIGINT comes, one line:
//
//   reads N denied D short S
//
// and exits 0; 1 with a line on standard error when the file cannot be
// opened. No lock of its own is ever set, and nothing is written.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

volatile sig_atomic_t stopping = 0;

void stop(int) { stopping = 1; }

// A small generator of its own, so that every node of a run reads its own
// sequence of records (seeded from the command line or the pid).
std::uint64_t nextRandom(std::uint64_t& state) {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

enum class Outcome { read, denied, cut };

// One plain read of `length` bytes from `offset` under the mandatory check.
Outcome checkedRead(int fd, std::int64_t offset, std::int64_t length, std::uint8_t* buffer) {
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = offset;
  probe.l_len = length;
  Outcome outcome = Outcome::read;
  std::int64_t allowed = length;
  if (::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK) {
    if (probe.l_start <= offset) {
      outcome = Outcome::denied;
      allowed = 0;
    } else {
      outcome = Outcome::cut;
      allowed = probe.l_start - offset;
    }
  }
  if (allowed > 0) {
    const ssize_t got = ::pread(fd, buffer, static_cast<std::size_t>(allowed), offset);
    static_cast<void>(got);  // the bytes are not looked at: only whether the read may happen
  }
  ::flock(fd, LOCK_UN);
  return outcome;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5) {
    std::fprintf(stderr, "usage: zarn-mandatory-node FILE RECORD-SIZE RECORDS [SEED]\n");
    return 2;
  }
  const char* path = argv[1];
  const std::int64_t recordSize = std::strtoll(argv[2], nullptr, 10);
  const std::int64_t records = std::strtoll(argv[3], nullptr, 10);
  std::uint64_t state =
      argc == 5 ? std::strtoull(argv[4], nullptr, 10) : static_cast<std::uint64_t>(::getpid());
  if (recordSize <= 0 || records <= 0) {
    std::fprintf(stderr, "zarn-mandatory-node: RECORD-SIZE and RECORDS must be above 0\n");
    return 2;
  }
  state = state * 0x9E3779B97F4A7C15ull + 1;
  struct sigaction action {};
  action.sa_handler = stop;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  // Read-write, as a node opens the board's files.
  const int fd = ::open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "zarn-mandatory-node: %s: %s\n", path, std::strerror(errno));
    return 1;
  }
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(recordSize));
  std::printf("ready\n");
  std::fflush(stdout);
  long long reads = 0, denied = 0, cut = 0;
  while (!stopping) {
    const auto record =
        static_cast<std::int64_t>(nextRandom(state) % static_cast<std::uint64_t>(records));
    const Outcome outcome = checkedRead(fd, record * recordSize, recordSize, buffer.data());
    ++reads;
    if (outcome == Outcome::denied) ++denied;
    if (outcome == Outcome::cut) ++cut;
  }
  std::printf("reads %lld denied %lld short %lld\n", reads, denied, cut);
  return 0;
}

// zarn-node-load: what a board node does to USERS.SUP while zarn reads it,
// for bench/run to count how much of it zarn's locks make fail.
//
//   zarn-node-load reads|locks FILE RECORD-SIZE RECORDS [SEED]
//
// Over and over, each time on another record at random:
//
//   reads  a plain read of the whole record, with no lock of its own, as a
//          DOS program reads without locking under an emulator whose locks
//          are mandatory (dosemu2): every such read is checked against the
//          locks of every other handle of the file. Under an exclusive
//          flock(2) of its own descriptor (which the emulator also takes
//          around each of its lock changes) it asks F_OFD_GETLK whether a
//          write lock could be had on the bytes to be read; a lock of
//          another handle that covers the first byte makes the read fail
//          ("access denied", 05h), one further in cuts it short at that
//          lock. A read that meets no lock reads the record.
//   locks  a lock attempt on the whole record, as a DOS program's 5Ch under
//          DOSBox-X (a classic write lock, F_SETLK, never waiting), given
//          back at once when had; a refused one is the node's "lock
//          violation" (21h), after which a DOS program pauses before it
//          tries again. 20 microseconds pass between two attempts (spent
//          spinning: a sleep that short would last at least the kernel's
//          timer slack, 50), so that the node's own locks, each held for a
//          microsecond or two, seldom stand in zarn's way (zarn's scan
//          would wait a second for each).
//
// Prints "ready" once the file is open, and when SIGTERM or SIGINT comes,
// one line:
//
//   calls N failed F short S
//
// (S: reads cut short; 0 for lock attempts) and exits 0; 1 with a line on
// standard error when the file cannot be opened. It writes nothing.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <time.h>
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

// A small generator of its own, so that every node of a run goes over its
// own sequence of records (seeded from the command line or the pid).
std::uint64_t nextRandom(std::uint64_t& state) {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

enum class Outcome { done, failed, cut };

// One plain read of `length` bytes from `offset` under the mandatory check.
Outcome checkedRead(int fd, std::int64_t offset, std::int64_t length, std::uint8_t* buffer) {
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = offset;
  probe.l_len = length;
  Outcome outcome = Outcome::done;
  std::int64_t allowed = length;
  if (::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK) {
    if (probe.l_start <= offset) {
      outcome = Outcome::failed;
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

std::int64_t nowNanoseconds() {
  struct timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void spinFor(std::int64_t nanoseconds) {
  const std::int64_t until = nowNanoseconds() + nanoseconds;
  while (nowNanoseconds() < until) {
  }
}

// One lock attempt on `length` bytes from `offset`, given back at once.
Outcome lockAttempt(int fd, std::int64_t offset, std::int64_t length) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = offset;
  lock.l_len = length;
  if (::fcntl(fd, F_SETLK, &lock) != 0) return Outcome::failed;
  lock.l_type = F_UNLCK;
  ::fcntl(fd, F_SETLK, &lock);
  return Outcome::done;
}

}  // namespace

int main(int argc, char** argv) {
  const bool reads = argc >= 2 && std::strcmp(argv[1], "reads") == 0;
  const bool locks = argc >= 2 && std::strcmp(argv[1], "locks") == 0;
  if (argc < 5 || argc > 6 || !(reads || locks)) {
    std::fprintf(stderr, "usage: zarn-node-load reads|locks FILE RECORD-SIZE RECORDS [SEED]\n");
    return 2;
  }
  const char* path = argv[2];
  const std::int64_t recordSize = std::strtoll(argv[3], nullptr, 10);
  const std::int64_t records = std::strtoll(argv[4], nullptr, 10);
  std::uint64_t state =
      argc == 6 ? std::strtoull(argv[5], nullptr, 10) : static_cast<std::uint64_t>(::getpid());
  if (recordSize <= 0 || records <= 0) {
    std::fprintf(stderr, "zarn-node-load: RECORD-SIZE and RECORDS must be above 0\n");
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
    std::fprintf(stderr, "zarn-node-load: %s: %s\n", path, std::strerror(errno));
    return 1;
  }
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(recordSize));
  std::printf("ready\n");
  std::fflush(stdout);
  long long calls = 0, failed = 0, cut = 0;
  while (!stopping) {
    const auto record =
        static_cast<std::int64_t>(nextRandom(state) % static_cast<std::uint64_t>(records));
    const std::int64_t offset = record * recordSize;
    const Outcome outcome = reads ? checkedRead(fd, offset, recordSize, buffer.data())
                                  : lockAttempt(fd, offset, recordSize);
    ++calls;
    if (outcome == Outcome::failed) ++failed;
    if (outcome == Outcome::cut) ++cut;
    if (locks) spinFor(20'000);
  }
  std::printf("calls %lld failed %lld short %lld\n", calls, failed, cut);
  return 0;
}

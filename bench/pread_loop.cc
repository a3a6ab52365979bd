// The reference that the Queue List run is measured against besides `cat`:
// the plain C reader a programmer would write first. One pread of each
// user's USERS.SUP record, then a byte test of every conference's queued
// word; no locks, no sharing, no report. bench/run times it on each board.
//
//     zarn-pread-loop USERS.SUP USERS CONFERENCES FILE-AREAS
//
// Prints the sum of the counts, so the loop cannot be optimised away.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fputs("usage: zarn-pread-loop USERS.SUP USERS CONFERENCES FILE-AREAS\n", stderr);
    return 2;
  }
  const long users = std::atol(argv[2]);
  const long conferences = std::atol(argv[3]);
  const long record = conferences * 10 + std::atol(argv[4]) * 2;
  const int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  if (fd < 0 || users < 0 || conferences < 0 || record <= 0) {
    std::perror(argv[1]);
    return 1;
  }
  std::vector<unsigned char> bytes(static_cast<std::size_t>(record));
  std::vector<std::uint32_t> counts(static_cast<std::size_t>(conferences), 0);
  for (long user = 0; user < users; ++user) {
    if (::pread(fd, bytes.data(), bytes.size(), static_cast<off_t>(user) * record) != record) {
      std::fprintf(stderr, "%s: short read at user %ld\n", argv[1], user + 1);
      return 1;
    }
    for (long j = 0; j < conferences; ++j) {
      const unsigned char* entry = bytes.data() + 10 * j;
      counts[static_cast<std::size_t>(j)] += entry[0] == 1 && entry[1] == 0;
    }
  }
  unsigned long long sum = 0;
  for (std::uint32_t c : counts) sum += c;
  std::printf("%llu\n", sum);
  return 0;
}

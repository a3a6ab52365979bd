// readUserSup over a large generated USERS.SUP, next to a plain pread loop
// over the same file and the same offsets: what the locked, retried record
// transfer costs beyond the read itself; a scan's window locked whole and
// record by record, what a window's lock costs beside its read by the
// window's size, and the look a scan makes at its start for dosemu2's
// nodes.
//
// The board (by default 2000 users x 6553 conferences x 20 file areas, a
// 131 MB USERS.SUP; ZARN_BENCH_USERS and ZARN_BENCH_CONFERENCES change it)
// is generated once per run under $TMPDIR and removed at exit. It was just
// written, so both loops read from the page cache: the comparison is of
// system calls and locks, not of the disk.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "zarn/bbsdata.h"
#include "zarn/recordscan.h"

namespace {

long environmentNumber(const char* name, long fallback) {
  const char* text = std::getenv(name);
  return text && *text ? std::strtol(text, nullptr, 10) : fallback;
}

// Generates the board and loads it, once.
void loadBoard() {
  static bool loaded = false;
  if (loaded) return;
  loaded = true;
  const std::string& boardRoot = zarn::bench::scratchDirectory();
  const std::string command = std::string(ZARN_MAKEBOARD_EXE) + " --quiet --users " +
                              std::to_string(environmentNumber("ZARN_BENCH_USERS", 2000)) +
                              " --conferences " +
                              std::to_string(environmentNumber("ZARN_BENCH_CONFERENCES", 6553)) +
                              " --file-areas 20 --host-home '" + boardRoot + "'";
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "cannot generate the board: %s\n", command.c_str());
    std::abort();
  }
  zarn::dataSet.homePath = boardRoot + "/BBS";
  zarn::loadDataSet();
}

// Every user's record in turn, as the queue-list scan reads them.
void BM_ReadUserSup(benchmark::State& state) {
  loadBoard();
  const std::int16_t saved = zarn::shareInstalled;
  if (state.range(0) == 0) zarn::shareInstalled = 0;  // the same without locks
  const std::int32_t users = zarn::dataSet.userCount;
  std::int32_t n = 0;
  for (auto _ : state) {
    n = n % users + 1;
    zarn::readUserSup(n);
    benchmark::DoNotOptimize(zarn::dataSet.conferenceTable[0].queued());
  }
  zarn::shareInstalled = saved;
  state.SetBytesProcessed(state.iterations() * zarn::dataSet.userSupRecordSize);
  state.SetLabel(state.range(0) ? "locked" : "no locks");
}
BENCHMARK(BM_ReadUserSup)->Arg(1)->Arg(0);

// The floor: one pread per record of the same size at the same offsets.
void BM_PreadLoop(benchmark::State& state) {
  loadBoard();
  const std::string path = zarn::bench::scratchDirectory() + "/BBS/MWORK/USERS.SUP";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    state.SkipWithError("cannot open USERS.SUP");
    return;
  }
  const std::int64_t size = zarn::dataSet.userSupRecordSize;
  const std::int32_t users = zarn::dataSet.userCount;
  std::vector<char> record(static_cast<std::size_t>(size));
  std::int32_t n = 0;
  for (auto _ : state) {
    n = n % users + 1;
    if (::pread(fd, record.data(), record.size(), (n - 1) * size) != size) {
      state.SkipWithError("short read");
      break;
    }
    benchmark::DoNotOptimize(record[0]);
  }
  ::close(fd);
  state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_PreadLoop);

// USERS.SUP's users in windows of `perWindow` records, one window an
// iteration, from the first user again after the last.
void readWindowsInTurn(benchmark::State& state, std::int32_t perWindow) {
  const std::int64_t size = zarn::dataSet.userSupRecordSize;
  const std::int32_t users = zarn::dataSet.userCount;
  std::vector<std::uint8_t> window(static_cast<std::size_t>(size * perWindow));
  std::int32_t first = 1;
  for (auto _ : state) {
    const std::int32_t count = users - first + 1 < perWindow ? users - first + 1 : perWindow;
    zarn::readUserSupWindow(first, count, window.data());
    benchmark::DoNotOptimize(window[0]);
    first = first + count > users ? 1 : first + count;
  }
  state.SetBytesProcessed(state.iterations() * size * perWindow);
}

// A window of USERS.SUP records (planScan's usersPerWindow of them, 1 MiB), locked
// whole (0) or record by record (1), as the scans read them beside nodes
// whose locks are not mandatory and beside dosemu2's.
void BM_ReadUserSupWindow(benchmark::State& state) {
  loadBoard();
  const bool byRecord = state.range(0) == 1;
  ::setenv("ZARN_LOCKS", byRecord ? "record" : "window", 1);
  readWindowsInTurn(state, zarn::planScan().usersPerWindow);
  ::unsetenv("ZARN_LOCKS");
  state.SetLabel(byRecord ? "record by record" : "one lock");
}
BENCHMARK(BM_ReadUserSupWindow)->Arg(0)->Arg(1);

// What a window's lock and unlock cost beside its read, by the window's
// size: windows of about range(0) KiB of whole USERS.SUP records read in
// turn with their lock (range(1) 1) and without any (0). The scans' windows
// are 1 MiB: large enough that the lock costs little beside the copy.
void BM_WindowLockShare(benchmark::State& state) {
  loadBoard();
  ::setenv("ZARN_LOCKS", "window", 1);
  const std::int16_t saved = zarn::shareInstalled;
  if (state.range(1) == 0) zarn::shareInstalled = 0;
  const std::int64_t fitting = state.range(0) * 1024 / zarn::dataSet.userSupRecordSize;
  const std::int32_t perWindow = fitting > 1 ? static_cast<std::int32_t>(fitting) : 1;
  readWindowsInTurn(state, perWindow);
  zarn::shareInstalled = saved;
  ::unsetenv("ZARN_LOCKS");
  std::string label = std::to_string(perWindow);
  label += state.range(1) != 0 ? " records, locked" : " records, no lock";
  state.SetLabel(label);
}
BENCHMARK(BM_WindowLockShare)->ArgsProduct({{64, 256, 1024}, {0, 1}});

// The look a scan makes once at its start, with ZARN_LOCKS unset: whether
// a dosemu2 node has USERS.SUP open (an fstat and a stat of /tmp, whose
// names are read once, where no dosemu2 lock directory exists; a few
// calls more where one of the file owner's does, plain or setuid).
void BM_WindowLocksFor(benchmark::State& state) {
  loadBoard();
  ::unsetenv("ZARN_LOCKS");
  for (auto _ : state) {
    benchmark::DoNotOptimize(zarn::windowLocksFor(zarn::DataFile::userSup));
  }
  const std::string prefix = "dosemu2_" + std::to_string(::geteuid());
  bool exists = false;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/tmp", ignored)) {
    const std::string name = entry.path().filename().string();
    exists = exists || (name.starts_with(prefix) &&
                        (name.size() == prefix.size() || name[prefix.size()] == '_'));
  }
  state.SetLabel(exists ? "a dosemu2 lock directory of this user's exists"
                        : "no dosemu2 lock directory of this user's");
}
BENCHMARK(BM_WindowLocksFor);

}  // namespace

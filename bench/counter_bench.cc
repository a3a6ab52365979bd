// 2000 raises of one user's counters, made by 20 processes at once (100
// each) and by one process alone. Each raise is incrementCounters: the
// user's USERS.DAT record and then the USERS.SUP record, each read, raised
// and written back under one lock held from the read through the write.
// The processes follow the board's retry rule as every tool does, real
// 1000 ms pauses included: a process that finds the record locked by
// another waits a second. "pauses" counts the pauses they made, "lost" the
// raises missing from the file at the end (0, or the run aborts).
//
// Each process loads the board itself (a process of its own, as a tool
// is); the time is from the moment all of them have loaded until the last
// has made its raises.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"
#include "zarn/bbsdata.h"
#include "zarn/lookup.h"
#include "zarn/waits.h"

namespace {

constexpr int kRaises = 2000;
constexpr std::int32_t kConference = 3;

struct Board {
  std::string node;  // where the processes run
  std::string users, index;
};

const Board& board() {
  static const Board made = [] {
    Board b;
    const std::string root = zarn::bench::scratchDirectory() + "/counters";
    const std::string command = std::string("'") + ZARN_MAKEBOARD_EXE +
                                "' --quiet --users 1000 --conferences 50 '" + root + "'";
    if (std::system(command.c_str()) != 0) std::abort();
    b.node = root + "/BBS/NODE1";
    b.users = root + "/BBS/MWORK/USERS.DAT";
    b.index = root + "/BBS/MWORK/USERS.IDX";
    return b;
  }();
  return made;
}

std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The first entry of USERS.IDX, and that user's userCounter, read from the
// files themselves.
struct Counted {
  std::uint32_t key = 0;
  std::uint32_t userCounter = 0;
};
Counted counted(const Board& b) {
  unsigned char entry[6];
  std::FILE* index = std::fopen(b.index.c_str(), "rb");
  if (!index || std::fread(entry, 1, 6, index) != 6) std::abort();
  std::fclose(index);
  const int record = entry[4] | entry[5] << 8;
  unsigned char counter[4];
  std::FILE* users = std::fopen(b.users.c_str(), "rb");
  if (!users || std::fseek(users, (record - 1) * 256L + 181, SEEK_SET) != 0 ||
      std::fread(counter, 1, 4, users) != 4) {
    std::abort();
  }
  std::fclose(users);
  return {le32(entry), le32(counter)};
}

// The library's own pause, which countedPause makes after counting it.
zarn::RetryPause libraryPause = nullptr;
std::atomic<int> pausesMade{0};
void countedPause(unsigned milliseconds) {
  ++pausesMade;
  libraryPause(milliseconds);
}

void BM_CounterRaises(benchmark::State& state) {
  const int processes = static_cast<int>(state.range(0));
  const Board& b = board();
  long pauses = 0, lost = 0;
  for (auto _ : state) {
    const Counted before = counted(b);
    int ready[2], gate[2], report[2];
    if (::pipe(ready) != 0 || ::pipe(gate) != 0 || ::pipe(report) != 0) std::abort();
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
      const pid_t child = ::fork();
      if (child < 0) std::abort();
      if (child == 0) {
        ::close(gate[1]);
        if (::chdir(b.node.c_str()) != 0) ::_exit(2);
        zarn::readSysDat2();
        zarn::dataSet.homePath = zarn::dataSet.sysDat2Record.homePath();
        zarn::loadDataSet();
        libraryPause = zarn::setRetryPause(countedPause);
        char go = 1;
        if (::write(ready[1], &go, 1) != 1 || ::read(gate[0], &go, 1) != 0) ::_exit(3);
        for (int k = 0; k < kRaises / processes; ++k) {
          if (zarn::incrementCounters(before.key, before.key, kConference) != 0) ::_exit(4);
        }
        const int made = pausesMade.load();
        if (::write(report[1], &made, sizeof made) != sizeof made) ::_exit(5);
        std::fflush(nullptr);
        ::_exit(0);
      }
      children.push_back(child);
    }
    for (int p = 0; p < processes; ++p) {
      char go;
      if (::read(ready[0], &go, 1) != 1) std::abort();
    }
    const auto start = std::chrono::steady_clock::now();
    ::close(gate[1]);  // every child reads the end of the gate at once
    for (const pid_t child : children) {
      int status = 0;
      if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::abort();
      }
    }
    const auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    for (int p = 0; p < processes; ++p) {
      int made = 0;
      if (::read(report[0], &made, sizeof made) != sizeof made) std::abort();
      pauses += made;
    }
    for (int fd : {ready[0], ready[1], gate[0], report[0], report[1]}) ::close(fd);
    lost += kRaises - static_cast<long>(counted(b).userCounter - before.userCounter);
  }
  if (lost != 0) std::abort();
  const auto rounds = static_cast<double>(state.iterations());
  state.counters["raises/s"] = benchmark::Counter(kRaises * rounds, benchmark::Counter::kIsRate);
  state.counters["pauses"] = static_cast<double>(pauses) / rounds;
  state.counters["lost"] = static_cast<double>(lost);
}

// Argument: the processes that share the 2000 raises.
BENCHMARK(BM_CounterRaises)
    ->Arg(1)
    ->Arg(20)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

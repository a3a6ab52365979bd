// The shared-file layer's hot paths: one locked record read (with and
// without the lock), a shared open and close (a writer's, and a reader's
// without and with dosemu2's lock directory), and a board path resolved.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"
#include "zarn/shareio.h"

namespace {

struct Board {
  std::string root;
  std::string users;
  Board() {
    root = zarn::bench::scratchDirectory();
    std::string mwork = root + "/bbs/mwork";
    ::mkdir((root + "/bbs").c_str(), 0755);
    ::mkdir(mwork.c_str(), 0755);
    users = mwork + "/users.dat";
    std::FILE* f = std::fopen(users.c_str(), "wb");
    std::vector<char> bytes(1024 * 1024, 'u');
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
};

Board& board() {
  static Board b;
  return b;
}

void BM_LockedReadRecord(benchmark::State& state) {
  zarn::detectShare();
  if (state.range(0) == 0) zarn::shareInstalled = 0;
  zarn::Stream* stream = zarn::openShared(board().users.c_str(), "r+b", zarn::Sharing::denyNone);
  char record[1024];
  std::int64_t n = 0;
  for (auto _ : state) {
    zarn::streamSeek(stream, (n++ % 1000) * 1024, SEEK_SET);
    benchmark::DoNotOptimize(zarn::lockedRead(record, 1024, 1, stream));
  }
  zarn::closeStream(stream);
  state.SetLabel(state.range(0) ? "locked" : "no locks");
}
BENCHMARK(BM_LockedReadRecord)->Arg(1)->Arg(0);

// The same record read through a read-only stream ("rb": a read lock, as a
// read-only data set takes) and through one opened for update ("r+b": a
// write lock), and the lock and unlock of a scan's 1 MiB window alone.
void BM_LockedReadRecordByAccess(benchmark::State& state) {
  zarn::detectShare();
  const bool readOnly = state.range(0) == 0;
  zarn::Stream* stream =
      zarn::openShared(board().users.c_str(), readOnly ? "rb" : "r+b", zarn::Sharing::denyNone);
  char record[1024];
  std::int64_t n = 0;
  for (auto _ : state) {
    zarn::streamSeek(stream, (n++ % 1000) * 1024, SEEK_SET);
    benchmark::DoNotOptimize(zarn::lockedRead(record, 1024, 1, stream));
  }
  zarn::closeStream(stream);
  state.SetLabel(readOnly ? "read lock" : "write lock");
}
BENCHMARK(BM_LockedReadRecordByAccess)->Arg(0)->Arg(1);

void BM_WindowLockAndUnlockByAccess(benchmark::State& state) {
  zarn::detectShare();
  const bool readOnly = state.range(0) == 0;
  zarn::Stream* stream =
      zarn::openShared(board().users.c_str(), readOnly ? "rb" : "r+b", zarn::Sharing::denyNone);
  for (auto _ : state) {
    const zarn::RegionLock lock(stream, 0, 1024 * 1024);
    benchmark::DoNotOptimize(lock.ok());
  }
  zarn::closeStream(stream);
  state.SetLabel(readOnly ? "read lock" : "write lock");
}
BENCHMARK(BM_WindowLockAndUnlockByAccess)->Arg(0)->Arg(1);

void BM_OpenSharedAndClose(benchmark::State& state) {
  zarn::detectShare();
  for (auto _ : state) {
    zarn::Stream* stream = zarn::openShared(board().users.c_str(), "r+b", zarn::Sharing::denyWrite);
    benchmark::DoNotOptimize(stream);
    zarn::closeStream(stream);
  }
}
BENCHMARK(BM_OpenSharedAndClose);

// The reading open zarn makes of every board file ("rb", deny-none) and its
// close: with no dosemu2 lock directory (0: one failed stat for it), and
// with one of this user's where no node has the file open (1: the open
// enters and the close leaves the states a dosemu2 reader holds), the cost
// of being seen by dosemu2's nodes.
void BM_OpenReadingAndClose(benchmark::State& state) {
  zarn::detectShare();
  const std::string locks = board().root + "/dosemu2-locks";
  if (state.range(0) == 1) ::mkdir(locks.c_str(), 0755);
  ::setenv("ZARN_DOSEMU_LOCKS", state.range(0) == 1 ? locks.c_str() : "/nonexistent-dosemu2", 1);
  for (auto _ : state) {
    zarn::Stream* stream = zarn::openShared(board().users.c_str(), "rb", zarn::Sharing::denyNone);
    benchmark::DoNotOptimize(stream);
    zarn::closeStream(stream);
  }
  ::unsetenv("ZARN_DOSEMU_LOCKS");
}
BENCHMARK(BM_OpenReadingAndClose)->Arg(0)->ArgName("dosemu2 lock directory")->Arg(1);

void BM_ResolveBoardPath(benchmark::State& state) {
  ::setenv("ZARN_DRIVE_C", board().root.c_str(), 1);
  std::string host;
  for (auto _ : state) {
    benchmark::DoNotOptimize(zarn::resolveHostPath("C:\\BBS\\MWORK\\USERS.DAT", host));
  }
  ::unsetenv("ZARN_DRIVE_C");
}
BENCHMARK(BM_ResolveBoardPath);

}  // namespace

// copyFile against `cp` on the same file, on disk ($TMPDIR or /tmp, 1 GiB)
// and in memory (/dev/shm, 256 MiB). On disk both are mostly the page
// cache's writeback of the target, which varies from run to run by more
// than the copies differ; the tmpfs pair shows the copy itself. Each
// overwrites its own target from the run before (so neither waits for the
// other's writeback when it empties the target), and each run does the same
// work.
#include <benchmark/benchmark.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "zarn/filecopy.h"
#include "zarn/shareio.h"

namespace {

enum Place : std::int64_t { onDisk = 0, inMemory = 1 };

struct CopyFiles {
  std::string source, target, cpTarget;
  std::size_t size = 0;
  CopyFiles(const std::string& directory, std::size_t bytes) : size(bytes) {
    const std::string base = directory + "/zarn-copy-bench-" + std::to_string(::getpid());
    source = base + "-source.dat";
    target = base + "-target.dat";
    cpTarget = base + "-cp-target.dat";
    std::FILE* out = std::fopen(source.c_str(), "wb");
    if (!out) std::abort();
    std::vector<unsigned char> block(1 << 20);
    std::mt19937 random(11);
    for (std::size_t written = 0; written < size; written += block.size()) {
      for (unsigned char& byte : block) byte = static_cast<unsigned char>(random());
      std::fwrite(block.data(), 1, block.size(), out);
    }
    std::fclose(out);
  }
  ~CopyFiles() {
    ::unlink(source.c_str());
    ::unlink(target.c_str());
    ::unlink(cpTarget.c_str());
  }
};

// The files for `place`, made on first use; null when /dev/shm is missing or
// has less than four times the file free (source and two targets).
const CopyFiles* files(std::int64_t place) {
  static const std::unique_ptr<CopyFiles> disk = [] {
    const char* tmp = std::getenv("TMPDIR");
    return std::make_unique<CopyFiles>(tmp && *tmp ? tmp : "/tmp", std::size_t{1} << 30);
  }();
  if (place == onDisk) return disk.get();
  static const std::unique_ptr<CopyFiles> memory = []() -> std::unique_ptr<CopyFiles> {
    constexpr std::size_t kBytes = std::size_t{256} << 20;
    struct statvfs fs;
    if (::statvfs("/dev/shm", &fs) != 0 || ::access("/dev/shm", W_OK) != 0) return nullptr;
    if (static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize < 4 * kBytes) return nullptr;
    return std::make_unique<CopyFiles>("/dev/shm", kBytes);
  }();
  return memory.get();
}

void BM_CopyFile(benchmark::State& state) {
  const CopyFiles* f = files(state.range(0));
  if (f == nullptr) {
    state.SkipWithError("no room in /dev/shm");
    return;
  }
  zarn::detectShare();  // sharing marks and a lock per chunk, as beside a live board
  for (auto _ : state) zarn::copyFile(f->source.c_str(), f->target.c_str());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(f->size));
}

void BM_Cp(benchmark::State& state) {
  const CopyFiles* f = files(state.range(0));
  if (f == nullptr) {
    state.SkipWithError("no room in /dev/shm");
    return;
  }
  const std::string command = "cp '" + f->source + "' '" + f->cpTarget + "'";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) std::abort();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(f->size));
}

BENCHMARK(BM_CopyFile)
    ->ArgName("memory")
    ->Arg(onDisk)
    ->Arg(inMemory)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Cp)
    ->ArgName("memory")
    ->Arg(onDisk)
    ->Arg(inMemory)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

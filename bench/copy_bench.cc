// copyFile against `cp` on the same 1 GB file. Each overwrites its own
// target from the run before (so neither waits for the other's writeback
// when it empties the target), and each run does the same work.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "zarn/filecopy.h"
#include "zarn/shareio.h"

namespace {

constexpr std::size_t kFileSize = 1u << 30;

struct CopyFiles {
  std::string source, target, cpTarget;
  CopyFiles() {
    const char* tmp = std::getenv("TMPDIR");
    const std::string base =
        std::string(tmp && *tmp ? tmp : "/tmp") + "/zarn-copy-bench-" + std::to_string(::getpid());
    source = base + "-source.dat";
    target = base + "-target.dat";
    cpTarget = base + "-cp-target.dat";
    std::FILE* out = std::fopen(source.c_str(), "wb");
    if (!out) std::abort();
    std::vector<unsigned char> block(1 << 20);
    std::mt19937 random(11);
    for (std::size_t written = 0; written < kFileSize; written += block.size()) {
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

const CopyFiles& files() {
  static CopyFiles instance;
  return instance;
}

void BM_CopyFile(benchmark::State& state) {
  const CopyFiles& f = files();
  zarn::detectShare();  // sharing marks and a lock per chunk, as beside a live board
  for (auto _ : state) zarn::copyFile(f.source.c_str(), f.target.c_str());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(kFileSize));
}

void BM_Cp(benchmark::State& state) {
  const CopyFiles& f = files();
  const std::string command = "cp '" + f.source + "' '" + f.cpTarget + "'";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) std::abort();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(kFileSize));
}

BENCHMARK(BM_CopyFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Cp)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

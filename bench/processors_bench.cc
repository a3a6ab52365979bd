// What the scan's processor rule costs a run: processorsNow() reads the
// affinity mask, /proc/self/cgroup and /proc/self/mountinfo, each control
// group's CPU limit up to the mount's root, the online processors and
// /proc/loadavg, and decides. A run pays it once, and only on a board large
// enough for more than one thread.
#include <benchmark/benchmark.h>

#include "processors_internal.h"

namespace {

void BM_ProcessorsNow(benchmark::State& state) {
  for (auto _ : state) {
    const zarn::Processors found = zarn::processorsNow();
    benchmark::DoNotOptimize(found.usable);
  }
}
BENCHMARK(BM_ProcessorsNow);

}  // namespace

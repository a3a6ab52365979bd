// What the terminal's description costs a run that starts on a terminal:
// the terminfo look-up of TERM (setupterm and the capabilities zarn and
// zarn-view read) on a pseudo-terminal, and the locale's character set.
// Measured against a whole run of a few milliseconds, these decide whether
// the system's terminfo library is worth its place over a built-in table.
#include <benchmark/benchmark.h>
#include <pty.h>
#include <unistd.h>

#include <cstdlib>

#include "terminal.h"

namespace {

const char* const kTerms[] = {"vt100", "linux", "xterm-256color"};

void BM_DescribeTerminal(benchmark::State& state) {
  int master = -1, slave = -1;
  struct winsize size {};
  size.ws_row = 25;
  size.ws_col = 80;
  if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) {
    state.SkipWithError("no pseudo-terminal");
    return;
  }
  const char* term = kTerms[state.range(0)];
  ::setenv("TERM", term, 1);
  state.SetLabel(term);
  for (auto _ : state) {
    const zarn::TerminalDescription description = zarn::describeTerminal(slave);
    benchmark::DoNotOptimize(description.colours);
  }
  ::close(slave);
  ::close(master);
}
BENCHMARK(BM_DescribeTerminal)->DenseRange(0, 2);

void BM_LocaleUsesUtf8(benchmark::State& state) {
  ::setenv("LANG", "C.UTF-8", 1);
  ::unsetenv("LC_ALL");
  ::unsetenv("LC_CTYPE");
  for (auto _ : state) benchmark::DoNotOptimize(zarn::localeUsesUtf8());
}
BENCHMARK(BM_LocaleUsesUtf8);

}  // namespace

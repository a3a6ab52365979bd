// zarn-view's renderer: bytes of a display file a second through the
// terminal's back end (with colours) and the HTML page's, fed in the
// program's 64 KiB reads. Three kinds of file: a Queue List report with its
// colour codes, random bytes, and colour codes back to back (a span for
// every cell of the page).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include "htmlview.h"
#include "view.h"

namespace {

constexpr std::size_t kFileSize = std::size_t{8} << 20;
constexpr std::size_t kRead = std::size_t{64} << 10;

std::string makeFile(std::int64_t kind) {
  std::string file;
  std::mt19937 random(7);
  while (file.size() < kFileSize) {
    switch (kind) {
      case 0:
        file +=
            "@X0A  17        @X0FAdventure Games Forum                     @X0DHarbor Mail "
            "Network @X0E57\r\n";
        break;
      case 1:
        file.push_back(static_cast<char>(random() & 0xff));
        break;
      default:
        file += "@X1Ea@X2Cb@X4F<";
    }
  }
  file.resize(kFileSize);
  return file;
}

const char* kindName(std::int64_t kind) {
  return kind == 0 ? "report" : kind == 1 ? "random bytes" : "a code per cell";
}

void BM_TerminalText(benchmark::State& state) {
  const std::string file = makeFile(state.range(0));
  zarn::ViewSettings settings;
  settings.colour = true;
  for (auto _ : state) {
    zarn::DisplayRenderer renderer(settings);
    zarn::ViewOutput out;
    std::size_t written = 0;
    renderer.beginFile(out);
    for (std::size_t at = 0; at < file.size(); at += kRead) {
      renderer.feed(std::string_view(file).substr(at, kRead), out);
      written += out.text.size();
      out.text.clear();
    }
    renderer.endFile(out);
    renderer.finish(out);
    benchmark::DoNotOptimize(written += out.text.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.size()));
  state.SetLabel(kindName(state.range(0)));
}

void BM_HtmlPage(benchmark::State& state) {
  const std::string file = makeFile(state.range(0));
  for (auto _ : state) {
    zarn::HtmlRenderer renderer("bench");
    std::string page;
    std::size_t written = 0;
    renderer.beginFile(page);
    for (std::size_t at = 0; at < file.size(); at += kRead) {
      renderer.feed(std::string_view(file).substr(at, kRead), page);
      written += page.size();
      page.clear();
    }
    renderer.endFile(page);
    renderer.finish(page);
    benchmark::DoNotOptimize(written += page.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.size()));
  state.SetLabel(kindName(state.range(0)));
}

BENCHMARK(BM_TerminalText)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HtmlPage)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace

// The text reader, whose every load is one locked read, against plain
// reads without any lock: the C library's fgets, std::getline over an
// std::ifstream, and `wc -l`, all on the same 256 MiB text file of
// board-like lines (CR LF line ends, lengths from empty to about 150
// characters; the same with LF ends). Lines per second is the figure. The
// reader delivers each line with its CR LF folded to LF, by a buffer of a
// fixed size or whole into a std::string; std::getline keeps the CR and
// drops the LF.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "zarn/shareio.h"
#include "zarn/textreader.h"

namespace {

constexpr std::size_t kFileSize = 256u << 20;

// The test file, written once per run and removed at exit.
struct TextFile {
  std::string path;
  std::int64_t lines = 0;
  explicit TextFile(bool crlf) {
    const char* tmp = std::getenv("TMPDIR");
    path = std::string(tmp && *tmp ? tmp : "/tmp") + "/zarn-reader-bench-" +
           std::to_string(::getpid()) + (crlf ? "-crlf.txt" : "-lf.txt");
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) std::abort();
    std::mt19937 random(7);
    static const char words[][10] = {"the",   "board", "message", "caller", "node",  "file",
                                     "QUEUE", "sysop", "door",    "area",   "a",     "zarn",
                                     "list",  "mail",  "net",     "echo",   "reply", "to"};
    std::string line;
    std::size_t written = 0;
    while (written < kFileSize) {
      line.clear();
      // Mostly 40..90 characters, some empty and some long lines.
      const unsigned shape = random() % 20;
      const std::size_t target = shape == 0 ? 0 : shape == 1 ? 150 : 40 + random() % 50;
      while (line.size() < target) {
        line += words[random() % std::size(words)];
        line += ' ';
      }
      line += crlf ? "\r\n" : "\n";
      std::fwrite(line.data(), 1, line.size(), out);
      written += line.size();
      ++lines;
    }
    std::fclose(out);
  }
  ~TextFile() { ::unlink(path.c_str()); }
};

const TextFile& textFile(bool crlf) {
  static TextFile crlfFile(true);
  static TextFile lfFile(false);
  return crlf ? crlfFile : lfFile;
}

void reportLines(benchmark::State& state, std::int64_t lines) {
  state.counters["lines/s"] =
      benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(kFileSize));
}

void BM_ReaderGetLine(benchmark::State& state) {
  const TextFile& file = textFile(state.range(0) != 0);
  zarn::detectShare();  // every load locked, as beside a live board
  std::int64_t lines = 0;
  char line[512];
  for (auto _ : state) {
    zarn::TextReader* reader = zarn::openTextReader(file.path.c_str());
    if (!reader) std::abort();
    while (zarn::readerGetLine(line, sizeof line, reader)) ++lines;
    zarn::closeTextReader(reader);
  }
  if (lines != file.lines * static_cast<std::int64_t>(state.iterations())) std::abort();
  reportLines(state, lines);
}

// The same reader, each line whole into a std::string, as std::getline does.
void BM_ReaderGetLineString(benchmark::State& state) {
  const TextFile& file = textFile(state.range(0) != 0);
  zarn::detectShare();
  std::int64_t lines = 0;
  std::string line;
  for (auto _ : state) {
    zarn::TextReader* reader = zarn::openTextReader(file.path.c_str());
    if (!reader) std::abort();
    while (zarn::readerGetLine(line, reader)) ++lines;
    zarn::closeTextReader(reader);
  }
  if (lines != file.lines * static_cast<std::int64_t>(state.iterations())) std::abort();
  reportLines(state, lines);
}

void BM_IfstreamGetline(benchmark::State& state) {
  const TextFile& file = textFile(state.range(0) != 0);
  std::int64_t lines = 0;
  std::string line;
  for (auto _ : state) {
    std::ifstream in(file.path, std::ios::binary);
    if (!in) std::abort();
    while (std::getline(in, line)) ++lines;
  }
  if (lines != file.lines * static_cast<std::int64_t>(state.iterations())) std::abort();
  reportLines(state, lines);
}

void BM_Fgets(benchmark::State& state) {
  const TextFile& file = textFile(state.range(0) != 0);
  std::int64_t lines = 0;
  char line[512];
  for (auto _ : state) {
    std::FILE* in = std::fopen(file.path.c_str(), "rb");
    if (!in) std::abort();
    while (std::fgets(line, sizeof line, in)) ++lines;
    std::fclose(in);
  }
  reportLines(state, lines);
}

void BM_WcL(benchmark::State& state) {
  const TextFile& file = textFile(state.range(0) != 0);
  const std::string command = "wc -l < '" + file.path + "' > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) std::abort();
  }
  reportLines(state, file.lines * static_cast<std::int64_t>(state.iterations()));
}

// Argument: 1 for CR LF line ends (the board's files), 0 for LF.
BENCHMARK(BM_ReaderGetLine)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReaderGetLineString)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IfstreamGetline)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Fgets)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WcL)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// The steps of a KiCad board in memory, on the largest board and the largest
// board of random content: reading the TRAX text back, the nets, and writing
// the KiCad text (nets included) into a sink that drops it; and the same on a
// few threads, and the text alone on a few threads into a file, where its
// formatting hides behind the writing.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "board_builder.h"
#include "kalp.h"
#include "kicad_board.h"
#include "kicad_nets.h"
#include "trax_in.h"
#include "trax_sink.h"

namespace {

struct BenchBoard {
  const char* name;
  std::string trax;
};

// Drops the output; only counts it.
class DiscardSink final : public kalp::TraxSink {
 public:
  std::size_t bytes = 0;

 protected:
  bool drain(const char*, std::size_t n) override {
    bytes += n;
    return true;
  }
};

// Writes into a file, as the command line writes its output: the page cache
// takes every chunk.
class FileSink final : public kalp::TraxSink {
 public:
  explicit FileSink(int fd) : fd_(fd) {}

 protected:
  bool drain(const char* data, std::size_t n) override {
    while (n > 0) {
      const ssize_t written = ::write(fd_, data, n);
      if (written <= 0) return false;
      data += written;
      n -= static_cast<std::size_t>(written);
    }
    return true;
  }

 private:
  int fd_;
};

kalp::TraxBoard board_of(const BenchBoard& b) {
  kalp::TraxReadResult r = kalp::read_trax(std::string_view(b.trax));
  if (!r.board) {
    std::fprintf(stderr, "%s: %s\n", b.name, r.error->message().c_str());
    std::abort();
  }
  return std::move(*r.board);
}

void read_back(benchmark::State& state, const BenchBoard* b) {
  for (auto _ : state) {
    kalp::TraxReadResult r = kalp::read_trax(std::string_view(b->trax));
    benchmark::DoNotOptimize(r.board->free_tracks.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b->trax.size()));
}

// As the command line reads the text back: handed over as a string, on
// state.range(0) threads. The copy that is handed over is made untimed.
void read_back_threads(benchmark::State& state, const BenchBoard* b) {
  const auto threads = static_cast<unsigned>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    std::string text = b->trax;
    state.ResumeTiming();
    kalp::TraxReadResult r = kalp::read_trax(std::move(text), threads);
    benchmark::DoNotOptimize(r.board->free_tracks.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b->trax.size()));
}

void nets(benchmark::State& state, const BenchBoard* b) {
  const kalp::TraxBoard board = board_of(*b);
  for (auto _ : state) {
    kalp::kicad::Nets n = kalp::kicad::find_nets(board);
    benchmark::DoNotOptimize(n.pad_nets.data());
  }
}

void write_kicad(benchmark::State& state, const BenchBoard* b) {
  const kalp::TraxBoard board = board_of(*b);
  std::size_t bytes = 0;
  for (auto _ : state) {
    DiscardSink out;
    if (kalp::kicad::write_kicad_board(board, out)) state.SkipWithError("the board has a fault");
    out.close();
    bytes = out.bytes;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// Nets and text on state.range(0) threads, into the sink that drops it.
void write_kicad_threads(benchmark::State& state, const BenchBoard* b) {
  const kalp::TraxBoard board = board_of(*b);
  const auto threads = static_cast<unsigned>(state.range(0));
  std::size_t bytes = 0;
  for (auto _ : state) {
    DiscardSink out;
    if (kalp::kicad::write_kicad_board(board, out, threads)) state.SkipWithError("the board has a fault");
    out.close();
    bytes = out.bytes;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// The text alone (its nets found before) on state.range(0) threads, into a
// new file for each run, as the command line writes its output; the file of
// the run before is removed untimed.
void kicad_text_file(benchmark::State& state, const BenchBoard* b) {
  const kalp::TraxBoard board = board_of(*b);
  const kalp::kicad::Nets nets = kalp::kicad::find_nets(board);
  const auto threads = static_cast<unsigned>(state.range(0));
  const std::string name = std::string("kicad_bench-") + b->name + ".kicad_pcb";
  for (auto _ : state) {
    state.PauseTiming();
    ::unlink(name.c_str());
    state.ResumeTiming();
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) {
      state.SkipWithError("cannot open the file");
      break;
    }
    FileSink out(fd);
    kalp::kicad::write_kicad_text(board, nets, out, threads);
    if (!out.close()) state.SkipWithError("a write failed");
    ::close(fd);
  }
  ::unlink(name.c_str());
}

// From the TRAX text to the KiCad text: what the command line does after the conversion.
void whole(benchmark::State& state, const BenchBoard* b) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    kalp::TraxReadResult r = kalp::read_trax(std::string_view(b->trax));
    DiscardSink out;
    if (kalp::kicad::write_kicad_board(*r.board, out)) state.SkipWithError("the board has a fault");
    out.close();
    bytes = out.bytes;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

}  // namespace

int main(int argc, char** argv) {
  static std::vector<BenchBoard> boards = {{"full", {}}, {"random", {}}};
  for (BenchBoard& b : boards) {
    const std::string name = b.name;
    const kalp::fixture::Bytes bytes =
        kalp::fixture::build(name == "random" ? kalp::fixture::random_board() : kalp::fixture::max_board(1.0));
    b.trax = kalp::convert_board(bytes).trax;
  }
  using Run = void (*)(benchmark::State&, const BenchBoard*);
  const std::pair<const char*, Run> runs[] = {
      {"ReadBack/", read_back}, {"Nets/", nets}, {"WriteKicad/", write_kicad}, {"TraxToKicad/", whole}};
  for (const auto& [prefix, run] : runs) {
    for (const BenchBoard& b : boards) {
      benchmark::RegisterBenchmark((std::string(prefix) + b.name).c_str(), run, &b)->Unit(benchmark::kMillisecond);
    }
  }
  for (const BenchBoard& b : boards) {
    benchmark::RegisterBenchmark((std::string("ReadBackThreads/") + b.name).c_str(), read_back_threads, &b)
        ->Arg(1)
        ->Arg(2)
        ->Arg(4)
        ->Arg(8)
        ->Unit(benchmark::kMillisecond);
    for (const auto& [prefix, run] : {std::pair<const char*, Run>{"WriteKicadThreads/", write_kicad_threads},
                                      std::pair<const char*, Run>{"KicadTextFile/", kicad_text_file}}) {
      benchmark::RegisterBenchmark((std::string(prefix) + b.name).c_str(), run, &b)
          ->ArgName("threads")
          ->Arg(1)
          ->Arg(2)
          ->Arg(4)
          ->Arg(8)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// The KiCad board's nets: find_nets alone, on a board already read from its
// TRAX file. The largest board and the largest board of random content (each
// converted to its TRAX file first), and the hostile copper layouts of
// tools/copper_layouts.h at 65,535 objects each.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "board_builder.h"
#include "copper_layouts.h"
#include "kalp.h"
#include "kicad_nets.h"
#include "parallel.h"
#include "trax_in.h"

namespace {

struct NetsBoard {
  std::string name;
  std::unique_ptr<kalp::TraxBoard> board;
  std::size_t copper = 0;
};

kalp::TraxBoard read(const std::string& name, const std::string& trax) {
  kalp::TraxReadResult r = kalp::read_trax(std::string_view(trax));
  if (!r.board) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), r.error->message().c_str());
    std::exit(1);
  }
  return std::move(*r.board);
}

void nets(benchmark::State& state, const NetsBoard* b) {
  std::size_t count = 0;
  for (auto _ : state) {
    const kalp::kicad::Nets n = kalp::kicad::find_nets(*b->board, static_cast<unsigned>(state.range(0)));
    count = n.names.size();
    benchmark::DoNotOptimize(n.pad_nets.data());
  }
  state.counters["copper"] = static_cast<double>(b->copper);
  state.counters["nets"] = static_cast<double>(count);
}

}  // namespace

int main(int argc, char** argv) {
  static std::vector<NetsBoard> boards;
  const auto add = [](const std::string& name, const std::string& trax) {
    NetsBoard b{name, std::make_unique<kalp::TraxBoard>(read(name, trax))};
    b.copper = b.board->free_tracks.size() + b.board->vias.size();
    for (const kalp::TraxComponent& c : b.board->components) b.copper += c.pads.size();
    boards.push_back(std::move(b));
  };
  add("largest", kalp::convert_board(kalp::fixture::build(kalp::fixture::max_board(1.0))).trax);
  add("random", kalp::convert_board(kalp::fixture::build(kalp::fixture::random_board())).trax);
  for (const kalp::fixture::CopperLayout& l : kalp::fixture::copper_layouts()) add(l.name, l.trax(65535));
  for (const NetsBoard& b : boards) {
    std::string name = "FindNets/" + b.name;
    for (char& c : name) c = c == ' ' ? '_' : c;
    // On the threads that one board's steps take: 1, and all that step_threads
    // gives.
    benchmark::RegisterBenchmark(name.c_str(), nets, &b)
        ->ArgName("threads")
        ->Arg(1)
        ->Arg(kalp::step_threads(1))
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// Conversion of the max boards and the random board: bytes of TRAX output per second.
//
// ConvertBoard runs the whole in-memory entry (the TRAX text collected in a
// string, whose growth it times too); ConvertToDiscard runs the converters and
// the writer into a sink that drops what it is given, so only the conversion
// itself is timed; ConvertToFile adds the writes of a new TRAX file. Each
// counts the allocations of one conversion, which must not grow with the board.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "board_builder.h"
#include "kalp.h"
#include "trax_file.h"
#include "trax_sink.h"

namespace {

std::atomic<std::size_t> allocations{0};

}  // namespace

// Counting replacements of the global allocation functions; every other form
// of operator new and delete ends up in these.
void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using kalp::fixture::Bytes;

struct BenchBoard {
  const char* name;
  double fraction;
  Bytes bytes;
  std::size_t trax_size = 0;
};

[[noreturn]] void fail(const BenchBoard& b, const std::string& why) {
  std::fprintf(stderr, "max board %s (fraction %g): %s\n", b.name, b.fraction, why.c_str());
  std::abort();
}

unsigned head_count(const Bytes& bytes, std::size_t offset) { return bytes[offset] | bytes[offset + 1] << 8; }

// The board must convert completely and quietly, with the head counts that
// max_board promises, or the figures would measure an error path.
void check(BenchBoard& b) {
  const kalp::ConversionResult r = kalp::convert_board(b.bytes);
  if (r.status != kalp::kStatusOk || r.console != " OK ! ") {
    fail(b, "status " + std::to_string(r.status) + ", console \"" + r.console + "\"");
  }
  const auto near = [&](unsigned count, unsigned multiple) {
    const auto want = static_cast<unsigned>(65535 * b.fraction);
    return count <= want && want - count < multiple;
  };
  if (!near(head_count(b.bytes, 30), 3) || !near(head_count(b.bytes, 32), 1) ||
      !near(head_count(b.bytes, 34), 1) || !near(head_count(b.bytes, 36), 1)) {
    fail(b, "head counts are not near 65535 * fraction");
  }
  b.trax_size = r.trax.size();
}

// Drops the output; only counts it.
class DiscardSink final : public kalp::TraxSink {
 public:
  std::size_t bytes = 0;
  bool can_start_over() const override { return true; }

 protected:
  bool drain(const char*, std::size_t n) override {
    bytes += n;
    return true;
  }
  bool empty_destination() override {
    bytes = 0;
    return true;
  }
};

void report(benchmark::State& state, const BenchBoard& b, std::size_t allocs_per_run) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.trax_size));
  state.counters["board_bytes"] = static_cast<double>(b.bytes.size());
  state.counters["trax_bytes"] = static_cast<double>(b.trax_size);
  state.counters["allocs"] = static_cast<double>(allocs_per_run);
}

void convert_board(benchmark::State& state, const BenchBoard* b) {
  std::size_t allocs = 0;
  for (auto _ : state) {
    const std::size_t before = allocations.load(std::memory_order_relaxed);
    kalp::ConversionResult r = kalp::convert_board(b->bytes);
    allocs = allocations.load(std::memory_order_relaxed) - before;
    benchmark::DoNotOptimize(r.trax.data());
  }
  report(state, *b, allocs);
}

void convert_to_discard(benchmark::State& state, const BenchBoard* b) {
  std::size_t allocs = 0;
  std::ostringstream console;
  for (auto _ : state) {
    console.str({});
    const std::size_t before = allocations.load(std::memory_order_relaxed);
    kalp::MemorySource in(b->bytes);
    DiscardSink out;
    const int status = kalp::kalp_convert(in, out, console);
    allocs = allocations.load(std::memory_order_relaxed) - before;
    benchmark::DoNotOptimize(status);
    if (out.bytes != b->trax_size) state.SkipWithError("output size differs from convert_board's");
  }
  report(state, *b, allocs);
}

// The conversion and the writes of the TRAX file, into a new file each time.
void convert_to_file(benchmark::State& state, const BenchBoard* b) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string name = std::string(tmp != nullptr ? tmp : "/tmp") + "/kalp_bench.pcb";
  std::size_t allocs = 0;
  std::ostringstream console;
  for (auto _ : state) {
    state.PauseTiming();
    ::unlink(name.c_str());
    console.str({});
    state.ResumeTiming();
    const std::size_t before = allocations.load(std::memory_order_relaxed);
    kalp::MemorySource in(b->bytes);
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
      state.SkipWithError("cannot create the TRAX file");
      break;
    }
    kalp::FdSink out(fd);
    if (kalp::kalp_convert(in, out, console) != kalp::kStatusOk) state.SkipWithError("the conversion failed");
    allocs = allocations.load(std::memory_order_relaxed) - before;
  }
  ::unlink(name.c_str());
  report(state, *b, allocs);
}

}  // namespace

int main(int argc, char** argv) {
  // The max boards, the largest with only moves among its tracks, and the
  // largest board of random content.
  static std::vector<BenchBoard> boards = {{"empty", 0.0, {}}, {"quarter", 0.25, {}}, {"half", 0.5, {}},
                                           {"full", 1.0, {}},  {"moves", 1.0, {}},   {"random", 1.0, {}}};
  for (BenchBoard& b : boards) {
    const std::string name = b.name;
    kalp::fixture::Board board =
        name == "random" ? kalp::fixture::random_board() : kalp::fixture::max_board(b.fraction);
    if (name == "moves") {
      for (kalp::fixture::Vertex& v : board.tracks) v.type = 0x10;
    }
    b.bytes = kalp::fixture::build(board);
    check(b);
  }
  // The largest board's component section is wanted beyond 64 KB.
  if (2 * head_count(boards[3].bytes, 30) <= 65536) fail(boards[3], "component section within 64 KB");

  using Run = void (*)(benchmark::State&, const BenchBoard*);
  const std::pair<const char*, Run> runs[] = {
      {"ConvertBoard/", convert_board}, {"ConvertToDiscard/", convert_to_discard}, {"ConvertToFile/", convert_to_file}};
  for (const auto& [prefix, run] : runs) {
    for (const BenchBoard& b : boards) {
      benchmark::RegisterBenchmark((std::string(prefix) + b.name).c_str(), run, &b)->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

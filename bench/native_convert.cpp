// The in-memory conversion of the largest boards, timed as the page's worker
// times it: convert_board on the same bytes run after run, its memory reused.
//
//   native_convert [RUNS]
//       the largest board: prints the median and the fastest run in
//       milliseconds (41 runs by default);
//   native_convert --serve BOARD...
//       reads requests "I N" from standard input, one a line, and answers
//       each with one line: the milliseconds of N conversions of board I (from
//       0) one after another, divided by N. The boards are read beforehand;
//       each is converted once before its first answer. bench/page_speed.py
//       pairs these answers with the page's own.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "board_builder.h"
#include "kalp.h"

namespace {

// Milliseconds of one conversion, or -1 when the board does not convert.
double convert_ms(const kalp::fixture::Bytes& board, std::size_t& trax_bytes) {
  const auto start = std::chrono::steady_clock::now();
  const kalp::ConversionResult r = kalp::convert_board(board);
  const auto end = std::chrono::steady_clock::now();
  if (r.status != kalp::kStatusOk) return -1;
  trax_bytes = r.trax.size();
  return std::chrono::duration<double, std::milli>(end - start).count();
}

int serve(int argc, char** argv) {
  std::vector<kalp::fixture::Bytes> boards;
  for (int i = 2; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    boards.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::size_t trax_bytes = 0;
    if (!in || convert_ms(boards.back(), trax_bytes) < 0) {
      std::fprintf(stderr, "native_convert: %s cannot be read or does not convert\n", argv[i]);
      return 1;
    }
  }
  unsigned index = 0, runs = 0;
  while (std::scanf("%u %u", &index, &runs) == 2) {
    if (index >= boards.size() || runs == 0) {
      std::fprintf(stderr, "native_convert: no board %u, or no runs\n", index);
      return 2;
    }
    std::size_t trax_bytes = 0;
    double total = 0;
    for (unsigned i = 0; i < runs; ++i) total += convert_ms(boards[index], trax_bytes);
    std::printf("%.4f %zu\n", total / runs, trax_bytes);
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
#if defined(__GLIBC__)
  // Every block of a run stays in the heap when released, so that the next run
  // reuses its pages, as the page's WebAssembly memory does. The TRAX text
  // grows past 4 MB, so the thresholds are higher than kalp's own.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
  if (argc >= 3 && std::strcmp(argv[1], "--serve") == 0) return serve(argc, argv);
  const int runs = argc > 1 ? std::atoi(argv[1]) : 41;
  if (argc > 2 || runs < 1) {
    std::fprintf(stderr, "usage: native_convert [RUNS]\n       native_convert --serve BOARD...\n");
    return 2;
  }
  const kalp::fixture::Bytes board = kalp::fixture::build(kalp::fixture::max_board(1.0));
  std::vector<double> ms;
  std::size_t trax_bytes = 0;
  for (int i = 0; i <= runs; ++i) {
    const double t = convert_ms(board, trax_bytes);
    if (t < 0) {
      std::fprintf(stderr, "native_convert: the largest board did not convert\n");
      return 1;
    }
    // The first run takes its memory from the system; it is not counted.
    if (i > 0) ms.push_back(t);
  }
  std::sort(ms.begin(), ms.end());
  std::printf("median %.3f ms, fastest %.3f ms, %d runs, %zu board bytes, %zu TRAX bytes\n", ms[ms.size() / 2],
              ms.front(), runs, board.size(), trax_bytes);
  return 0;
}

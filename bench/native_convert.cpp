// The in-memory conversion of the largest board, timed as the page's worker
// times it: convert_board on the same bytes run after run, its memory reused.
// Prints the median and the fastest run in milliseconds.
//
//   native_convert [RUNS]   (41 by default)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "board_builder.h"
#include "kalp.h"

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 41;
  if (argc > 2 || runs < 1) {
    std::fprintf(stderr, "usage: native_convert [RUNS]\n");
    return 2;
  }
#if defined(__GLIBC__)
  // Every block of a run stays in the heap when released, so that the next run
  // reuses its pages, as the page's WebAssembly memory does. The TRAX text
  // grows past 4 MB, so the thresholds are higher than kalp's own.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
  const kalp::fixture::Bytes board = kalp::fixture::build(kalp::fixture::max_board(1.0));
  std::vector<double> ms;
  std::size_t trax_bytes = 0;
  for (int i = 0; i <= runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const kalp::ConversionResult r = kalp::convert_board(board);
    const auto end = std::chrono::steady_clock::now();
    if (r.status != kalp::kStatusOk) {
      std::fprintf(stderr, "native_convert: the largest board did not convert (status %d)\n", r.status);
      return 1;
    }
    trax_bytes = r.trax.size();
    // The first run takes its memory from the system; it is not counted.
    if (i > 0) ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("median %.3f ms, fastest %.3f ms, %d runs, %zu board bytes, %zu TRAX bytes\n", ms[ms.size() / 2],
              ms.front(), runs, board.size(), trax_bytes);
  return 0;
}

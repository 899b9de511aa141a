// libFuzzer target: converts any bytes as a board file, in memory, and
// aborts when the conversion breaks one of its promises, or when the same
// bytes read in order, as from a pipe, give anything else, or when the
// command line's conversion, which stops at a file that holds no board,
// stops at a board or converts it otherwise, or when its board edge and
// tracks written in parts on several threads give anything else.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "invariants.h"
#include "kalp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  // The conversion reads a copy, so that any write into the board's bytes shows.
  const std::vector<std::uint8_t> board(input.begin(), input.end());
  const kalp::ConversionResult r = kalp::convert_board(board);
  std::string broken = kalp::fuzz::broken_invariant(board, r);
  if (broken.empty() && !std::equal(board.begin(), board.end(), input.begin())) broken = "the board's bytes changed";
  if (broken.empty()) broken = kalp::fuzz::in_order_difference(board, r);
  if (broken.empty()) broken = kalp::fuzz::boards_only_difference(board, r);
  if (broken.empty()) broken = kalp::fuzz::threads_difference(board, r);
  if (!broken.empty()) {
    std::fprintf(stderr, "kalp_fuzz: broken invariant: %s\nconsole:\n%s\n", broken.c_str(), r.console.c_str());
    std::abort();
  }
  return 0;
}

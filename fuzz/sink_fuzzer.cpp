// libFuzzer target: converts any bytes as a board file through sink buffers
// of capacities that the input picks, from 1 byte up to beyond the default,
// and aborts when the TRAX file or anything else differs from the
// conversion through the default sink.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "paths.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> board(data, size);
  const kalp::ConversionResult r = kalp::convert_board(board);
  const std::uint32_t choice = kalp::fuzz::choice_of(board);
  // A small capacity, where records straddle every chunk, and any up to
  // twice the default.
  for (const std::size_t capacity :
       {std::size_t{1} + choice % 300, std::size_t{1} + (choice >> 9) % (2 * kalp::TraxSink::kDefaultCapacity)}) {
    const std::string broken = kalp::fuzz::sink_difference(board, capacity, r);
    if (!broken.empty()) {
      std::fprintf(stderr, "kalp_sink_fuzz: broken invariant: %s\n", broken.c_str());
      std::abort();
    }
  }
  return 0;
}

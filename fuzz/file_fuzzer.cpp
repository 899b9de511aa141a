// libFuzzer target: converts any bytes as a board file three ways, from
// memory, lent as exact copies and through the real board file on an
// anonymous file, and once more with that file shrunk under a lent section;
// aborts when any of them differs from what it must give. The bus errors of
// the shrunk file are kalp's own handler's to take.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "invariants.h"
#include "paths.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> board(data, data + size);
  const kalp::ConversionResult r = kalp::convert_board(board);
  std::string broken = kalp::fuzz::broken_invariant(board, r);
  if (broken.empty()) broken = kalp::fuzz::file_path_difference(board, kalp::fuzz::choice_of(board), r);
  if (!broken.empty()) {
    std::fprintf(stderr, "kalp_file_fuzz: broken invariant: %s\nconsole:\n%s\n", broken.c_str(), r.console.c_str());
    std::abort();
  }
  return 0;
}

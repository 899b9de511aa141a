// Writes a max board file: write_max_board OUT.brd FRACTION
// FRACTION 1 is the largest board the head can describe, 0.25 and 0.5 its
// quarter and half, 0 the empty board.
#include <cstdio>
#include <cstdlib>

#include "board_builder.h"

int main(int argc, char** argv) {
  char* end = nullptr;
  const double fraction = argc == 3 ? std::strtod(argv[2], &end) : -1;
  if (argc != 3 || end == argv[2] || *end != '\0' || fraction < 0 || fraction > 1) {
    std::fprintf(stderr, "usage: write_max_board OUT.brd FRACTION (0 to 1)\n");
    return 2;
  }
  const kalp::fixture::Bytes bytes = kalp::fixture::build(kalp::fixture::max_board(fraction));
  std::FILE* f = std::fopen(argv[1], "wb");
  if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}

// Writes a max board file: write_max_board OUT.brd FRACTION [moves], or
// write_max_board OUT.brd random.
// FRACTION 1 is the largest board the head can describe, 0.25 and 0.5 its
// quarter and half, 0 the empty board. "moves": every track vertex is a
// move, so the board file is as large and its TRAX file holds no track
// (1.2 MB in, 2.1 MB out for the largest). "random": the largest board with
// random content, whose vertex kinds cannot be guessed (1.2 MB in, 2.2 MB out).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board_builder.h"

int main(int argc, char** argv) {
  kalp::fixture::Board board;
  if (argc == 3 && std::strcmp(argv[2], "random") == 0) {
    board = kalp::fixture::random_board();
  } else {
    char* end = nullptr;
    const bool moves = argc == 4 && std::strcmp(argv[3], "moves") == 0;
    const double fraction = argc == 3 || moves ? std::strtod(argv[2], &end) : -1;
    if ((argc != 3 && !moves) || end == argv[2] || *end != '\0' || fraction < 0 || fraction > 1) {
      std::fprintf(stderr, "usage: write_max_board OUT.brd FRACTION (0 to 1) [moves]\n"
                           "       write_max_board OUT.brd random\n");
      return 2;
    }
    board = kalp::fixture::max_board(fraction);
    if (moves) {
      for (kalp::fixture::Vertex& v : board.tracks) v.type = 0x10;
    }
  }
  const kalp::fixture::Bytes bytes = kalp::fixture::build(board);
  std::FILE* f = std::fopen(argv[1], "wb");
  if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}

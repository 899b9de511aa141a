// Writes the demo board file: make_demo OUT.brd
#include <cstdio>

#include "board_builder.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_demo OUT.brd\n");
    return 2;
  }
  const kalp::fixture::Bytes bytes = kalp::fixture::build(kalp::fixture::demo_board());
  std::FILE* f = std::fopen(argv[1], "wb");
  // Comparing the written count catches a short write, and fclose is checked as well because
  // buffered bytes may fail only when it flushes them.
  if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}

// Fuzzes the TRAX reader: any bytes are either read into a board or rejected
// with the line where reading stopped, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "trax_in.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const kalp::TraxReadResult r = kalp::read_trax(text);
  // A file that ends too early is reported at the line after its last.
  std::size_t lines = 2;
  for (char c : text) lines += c == '\n';
  const bool one_of_them = r.board.has_value() != r.error.has_value();
  if (!one_of_them || (r.error && (r.error->line == 0 || r.error->line > lines || r.error->what.empty()))) {
    std::fprintf(stderr, "broken invariant: %s\n",
                 one_of_them ? "the error's line is not a line of the file" : "neither or both of board and error");
    std::abort();
  }
  return 0;
}

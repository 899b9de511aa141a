// Fuzzes the TRAX reader and the KiCad board writer over what it reads: any
// bytes are either read into a board or rejected with the line where reading
// stopped, and a board read is written as a KiCad board or refused with a
// line of the file, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "kicad_board.h"
#include "trax_in.h"
#include "trax_sink.h"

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
  if (r.board) {
    kalp::StringSink sink;
    const std::optional<kalp::TraxError> fault = kalp::kicad::write_kicad_board(*r.board, sink);
    const std::string& kicad = sink.text();
    const bool whole = kicad.starts_with("(kicad_pcb (version 20211014)") && kicad.ends_with(")\r\n");
    if (fault ? !kicad.empty() || fault->line == 0 || fault->line > lines : !whole) {
      std::fprintf(stderr, "broken invariant: %s\n",
                   fault ? "a refused KiCad board wrote something, or its line is not one of the file"
                         : "the KiCad board is not whole");
      std::abort();
    }
  }
  return 0;
}

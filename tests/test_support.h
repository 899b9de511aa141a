// Helpers shared by the tests.
#pragma once

#include <string>
#include <string_view>

#include "board_builder.h"
#include "kalp.h"

namespace kalp::test {

/// Lines written with "\n" as the DOS text that the converter writes.
inline std::string dos(std::string_view lines) {
  std::string out;
  for (char c : lines) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

/// A whole TRAX file around `body` (lines with "\n").
inline std::string trax_file(std::string_view body) { return dos("PCB FILE 4\n") + dos(body) + "ENDPCB"; }

inline ConversionResult convert(const fixture::Bytes& bytes, const RunOptions& options = {}) {
  return convert_board(bytes, options);
}

inline ConversionResult convert(const fixture::Board& board, const RunOptions& options = {}) {
  return convert(fixture::build(board), options);
}

}  // namespace kalp::test

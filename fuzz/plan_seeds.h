// The command-line fuzz target's seeds: command lines as bytes, in the form
// that fuzz/plan_invariants.h reads.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace kalp::fuzz {

/// Command lines to start from: one board, a board and its TRAX name, a
/// folder as the TRAX name, several boards, the same board twice, -o, -r over
/// folders that are one folder by two names, '-', a list of names, -r with
/// -o over a folder and one inside it, and boards inside -o's folder and a
/// walked one.
inline std::vector<std::vector<std::uint8_t>> plan_seeds() {
  auto line = [](std::uint8_t flags, std::uint8_t seed, std::string_view names) {
    std::vector<std::uint8_t> bytes{flags, seed};
    bytes.insert(bytes.end(), names.begin(), names.end());
    return bytes;
  };
  using namespace std::string_view_literals;
  return {
      line(0, 0, "a.brd"sv),
      line(0, 1, "a.brd\0out.pcb"sv),
      line(0, 2, "a.brd\0dir/"sv),
      line(0, 3, "a.brd\0b.BRD\0c.brd"sv),
      line(0, 4, "a.brd\0./a.brd\0x/../a.brd"sv),
      line(2, 5, "out\0a.brd\0d/a.brd\0e/a.BRD"sv),
      line(1, 6, "tree\0other/\0."sv),
      line(3, 7, "out\0tree\0tree/\0copy"sv),
      line(0, 8, "-"sv),
      line(0, 9, "-\0x.pcb"sv),
      line(4, 10, "a.brd\0\0b.brd\0-\0a.pcb"sv),
      line(0, 11, "a.pcb\0a.brd\0a"sv),
      line(3, 12, "out\0.\0sub\0a.brd"sv),
      line(2, 13, "out\0a.brd\0out/a.pcb\0out/b.brd"sv),
      line(1, 14, "sub\0sub/c.brd\0./sub/"sv),
  };
}

}  // namespace kalp::fuzz

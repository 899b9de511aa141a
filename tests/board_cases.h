// Board files for the reliability tests and the fuzz seeds: valid boards with
// every record kind, and damaged boards together with what their conversion
// must give.
#pragma once

#include <string>
#include <vector>

#include "board_builder.h"

namespace kalp::test {

struct NamedBoard {
  std::string name;  // letters, digits and '-': also the seed file's name
  fixture::Bytes bytes;
};

/// One board with every record kind: components with outlines of every
/// vertex type, texts of every orientation and pads of every shape and layer;
/// free texts on every layer; a board edge; tracks of every kind on both
/// copper layers. Every y lies below 32000, so the board extent is 32100.
fixture::Board rich_board();

/// Valid boards, each converted completely with status 0.
std::vector<NamedBoard> valid_boards();

/// The largest board, boards scaled from it whose board edge and tracks,
/// and then components too, are sections of 64 KB and more (those that a
/// board file lends from its mapping), and the largest board of random
/// content.
std::vector<NamedBoard> large_boards();

struct DamagedBoard {
  std::string name;
  fixture::Bytes bytes;
  /// A valid board whose conversion is exactly the TRAX file that the damaged one gives.
  fixture::Board survivors;
  /// The console's "***" lines, each with its line end.
  std::string messages;
};

/// The damaged-file matrix: files cut inside the head and inside each
/// section, record lengths that do not fit together in the component and
/// free-text sections, and a head that promises far more than the file holds.
std::vector<DamagedBoard> damaged_boards();

}  // namespace kalp::test

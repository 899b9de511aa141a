// The nets of a TRAX board, found from its copper: the file has none, but two
// copper objects that touch are joined.
//
// Shapes: a track is a segment of its width with round ends; a pad its shape
// (circle, oval, rectangle, octagon, rounded rectangle); a via a circle of its
// size. A via and a drilled pad, or a pad on layer 13, are on every copper
// layer, any other pad and every track on their own layer only. Two objects
// touch when their shapes overlap, or meet, on a layer that both are on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "trax_in.h"

namespace kalp::kicad {

struct Nets {
  /// The names of nets 1, 2, …: each group of touching copper that holds a
  /// pad, named after its first pad in file order as KiCad names a net
  /// without a name, "Net-(U3-Pad7)"; a name that came before gets "_2",
  /// "_3", … (KiCad joins nets of one name). UTF-8, as KiCad reads it.
  std::vector<std::string> names;
  /// The net of every pad (the components' pads in file order), free track
  /// and via; 0 for none: copper that touches no pad, a track off copper.
  std::vector<std::uint32_t> pad_nets, track_nets, via_nets;
};

/// Joins the board's touching copper: a grid over the board and a test of
/// exact shapes for each pair of objects that share a cell.
Nets find_nets(const TraxBoard& board);

}  // namespace kalp::kicad

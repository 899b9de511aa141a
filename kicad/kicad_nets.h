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

/// Joins the board's touching copper: grids of several cell sizes, each
/// object in the cells of the finest one where it covers a few cells, a
/// union-find over the touches, and a test of exact shapes only for two
/// objects of different groups whose boxes meet within a cell they share.
/// Near-linear in the copper, whatever its sizes and however it overlaps.
/// With more than one thread, the board may be cut into bands searched side
/// by side (run_parts); the nets are the same for any number of threads.
/// Bands are searched where they pay: on a board of many objects, when each
/// band holds at most half of them.
Nets find_nets(const TraxBoard& board, unsigned threads = 1);

/// The same nets from the board cut into `bands` bands across x (fewer where
/// the objects cannot be parted so), each searched on its own on a thread of
/// its own, whatever the board: what find_nets does on a large board.
Nets find_nets_in_bands(const TraxBoard& board, std::size_t bands);

/// The same nets from testing every pair of copper objects with the same
/// exact shapes: the reference the fast search is held against, far too
/// slow for a large board.
Nets find_nets_all_pairs(const TraxBoard& board);

}  // namespace kalp::kicad

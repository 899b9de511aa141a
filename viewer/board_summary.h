// What a TRAX file holds, counted, for one screen of standard output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "trax_in.h"

namespace kalp::view {

/// The smallest and largest coordinates, as the file holds them.
struct Extent {
  std::uint16_t min_x = 0, max_x = 0, min_y = 0, max_y = 0;
};

struct BoardSummary {
  std::size_t components = 0;
  std::size_t pads = 0;
  std::map<std::uint8_t, std::size_t> pads_per_layer;
  std::size_t outline_segments = 0;  // CT
  std::size_t component_texts = 0;   // designators, comments and further texts (CS)
  std::size_t free_texts = 0;        // FS
  std::size_t tracks = 0;            // FT off the board-edge layer
  std::map<std::uint8_t, std::size_t> tracks_per_layer;
  std::size_t vias = 0;
  std::size_t edge_segments = 0;  // FT on the board-edge layer
  /// Over every point drawn: track ends, pad and via centres, text anchors.
  /// Nothing for a board without objects.
  std::optional<Extent> extent;
};

BoardSummary summarize(const TraxBoard& board);

/// The summary as lines of "name  count", with the per-layer counts after them.
std::string format_summary(const BoardSummary& summary);

}  // namespace kalp::view

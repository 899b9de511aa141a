/*
 * Counts a board's objects in one walk and lays the totals out as text. summarize passes a Counter
 * to for_each_item, and its overload for each object type raises a total and widens the shared
 * extent through take. format_summary then works from the filled BoardSummary alone, without the
 * board.
 */
#include "board_summary.h"

#include <algorithm>
#include <cstdio>

#include "board_items.h"

namespace kalp::view {

namespace {

// The first point sets all four bounds, so Extent's default zeros never count as a point: (5, 9)
// then (2, 12) gives x 2 to 5, y 9 to 12.
void take(std::optional<Extent>& e, const TRAX_XY& p) {
  if (!e) {
    e = Extent{p.x, p.x, p.y, p.y};
    return;
  }
  e->min_x = std::min(e->min_x, p.x);
  e->max_x = std::max(e->max_x, p.x);
  e->min_y = std::min(e->min_y, p.y);
  e->max_y = std::max(e->max_y, p.y);
}

// The map's order lists layers by ascending number: {1: 4, 6: 2} gives "layer 1: 4, layer 6: 2".
// An empty map gives an empty string, for which row adds no detail.
std::string per_layer(const std::map<std::uint8_t, std::size_t>& counts) {
  std::string out;
  for (const auto& [layer, count] : counts) {
    out += (out.empty() ? "layer " : ", layer ") + std::to_string(layer) + ": " + std::to_string(count);
  }
  return out;
}

std::string row(const char* name, std::size_t count, const std::string& detail = {}) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%-28s%7zu", name, count);
  return std::string(buf) + (detail.empty() ? "" : "   " + detail) + "\n";
}

}  // namespace

BoardSummary summarize(const TraxBoard& board) {
  BoardSummary s;
  s.components = board.components.size();
  struct Counter {
    // A reference, so that the counts made through the temporary Counter land in the summary that
    // is returned.
    BoardSummary& s;
    void operator()(const TRAX_LINE& l, Kind kind) {
      take(s.extent, l.xy1);
      take(s.extent, l.xy2);
      if (kind == Kind::outline) {
        ++s.outline_segments;
      } else if (kind == Kind::edge) {
        ++s.edge_segments;
      } else {
        ++s.tracks;
        ++s.tracks_per_layer[l.lay];
      }
    }
    void operator()(const TRAX_PAD& p) {
      take(s.extent, p.xy);
      ++s.pads;
      ++s.pads_per_layer[p.lay];
    }
    void operator()(const TRAX_VIA& v) {
      take(s.extent, v.xy);
      ++s.vias;
    }
    void operator()(const Text& t) {
      take(s.extent, t.attrs.xy);
      ++(t.kind == Kind::comp_text ? s.component_texts : s.free_texts);
    }
  };
  for_each_item(board, Counter{s});
  return s;
}

std::string format_summary(const BoardSummary& s) {
  std::string out = row("components", s.components) + row("pads", s.pads, per_layer(s.pads_per_layer)) +
                    row("component outline segments", s.outline_segments) + row("component texts", s.component_texts) +
                    row("free texts", s.free_texts) + row("tracks", s.tracks, per_layer(s.tracks_per_layer)) +
                    row("vias", s.vias) + row("board-edge segments", s.edge_segments);
  if (s.extent) {
    const Extent& e = *s.extent;
    out += "extent                      x " + std::to_string(e.min_x) + " to " + std::to_string(e.max_x) + ", y " +
           std::to_string(e.min_y) + " to " + std::to_string(e.max_y) + "\n";
  } else {
    out += "extent                      none (no objects)\n";
  }
  return out;
}

}  // namespace kalp::view

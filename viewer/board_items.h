// Every object that the viewer draws, in one walk, so that the picture and the
// summary count the same things.
#pragma once

#include <cstdint>

#include "trax.h"
#include "trax_in.h"

namespace kalp::view {

/// The TRAX layer of the board outline.
inline constexpr std::uint8_t kEdgeLayer = 11;

/// What a drawn object is; the picture names each by a class of its own.
enum class Kind { track, edge, outline, pad, via, comp_text, free_text };

/// A text with its characters: the head's designator and comment keep theirs
/// apart from their attribute record.
struct Text {
  const TRAX_STRING& attrs;
  const std::uint8_t* chars;
  std::uint8_t count;
  Kind kind;  // comp_text or free_text
};

/// Calls f(const TRAX_LINE&, Kind), f(const TRAX_PAD&), f(const TRAX_VIA&) or
/// f(const Text&) for each object of the board, in file order.
template <class F>
void for_each_item(const TraxBoard& board, F&& f) {
  for (const TraxComponent& c : board.components) {
    f(Text{c.head.designator, c.head.designator_string, c.head.designator.string_size, Kind::comp_text});
    f(Text{c.head.common, c.head.common_string, c.head.common.string_size, Kind::comp_text});
    for (const TRAX_STRING& s : c.texts) f(Text{s, s.string, s.string_size, Kind::comp_text});
    for (const TRAX_LINE& l : c.outline) f(l, Kind::outline);
    for (const TRAX_PAD& p : c.pads) f(p);
  }
  for (const TRAX_STRING& s : board.free_texts) f(Text{s, s.string, s.string_size, Kind::free_text});
  for (const TRAX_LINE& l : board.free_tracks) f(l, l.lay == kEdgeLayer ? Kind::edge : Kind::track);
  for (const TRAX_VIA& v : board.vias) f(v);
}

}  // namespace kalp::view

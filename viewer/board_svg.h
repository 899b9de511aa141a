// The board as a standalone SVG picture.
//
// y grows upward as in the file. Each TRAX layer is one group with the id
// "layer-N", so that a viewer can hide it; the vias, which have no layer, are
// the group "vias". Every drawn object carries a class that names its kind:
// track, edge, outline, pad, via, comp-text or free-text (drill holes: drill).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "trax_in.h"
#include "trax_sink.h"

namespace kalp::view {

/// Writes the whole picture; `title` (any bytes) becomes its title.
void write_svg(const TraxBoard& board, TraxSink& out, std::string_view title);

/// Appends text bytes as XML character data that is well-formed UTF-8: the
/// five special characters as entities, control bytes as the Unicode control
/// pictures (U+2400 on), bytes above 127 as the replacement character U+FFFD.
void append_xml_text(std::string& out, const std::uint8_t* chars, std::size_t count);

}  // namespace kalp::view

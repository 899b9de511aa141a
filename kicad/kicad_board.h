// The KiCad board writer: a TRAX board as KiCad's board file (.kicad_pcb, the
// s-expression format of KiCad 6, version 20211014, which later KiCads open too).
//
// Everything KiCad gets is what the TRAX file says. Lengths are the exact
// decimals of n × 0.0254 mm, counted in integers of 0.0001 mm; KiCad's y grows
// as TRAX's y falls. Where the board goes on KiCad's sheet is `place_board`'s rule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "kicad_nets.h"
#include "trax_in.h"
#include "trax_sink.h"

namespace kalp::kicad {

/// One TRAX unit (a mil) in units of 0.0001 mm.
inline constexpr std::int64_t kUnitsPerMil = 254;
/// The farthest from its origin that KiCad reads a length without clamping
/// it: 1,518,485,687 nm, in whole units of 0.0001 mm.
inline constexpr std::int64_t kReach = 15184856;
/// The board's box keeps this much to the sheet's frame (10 mm).
inline constexpr std::int64_t kMargin = 100000;

/// A KiCad layer for each TRAX layer 1 to 13; nullptr for 13 (pads only, as
/// through-hole pads on every copper layer) and for numbers outside 1 to 13.
const char* layer_name(std::uint8_t trax_layer);
/// Whether a TRAX layer is copper in KiCad: 1 to 6, 9 and 10.
bool is_copper(std::uint8_t trax_layer);
/// Whether KiCad shows a TRAX layer's texts mirrored: 6 and 8.
bool is_bottom(std::uint8_t trax_layer);

/// The sheet and the shift that put the board on it.
struct Placement {
  std::string paper;        // as the file's paper line holds it: "A3", "A4" portrait, "User" W H
  bool centred = false;     // the board is beyond KiCad's reach from a corner: centred on the origin
  std::int64_t x_shift = 0;  // KiCad x = TRAX x × kUnitsPerMil + x_shift
  std::int64_t y_shift = 0;  // KiCad y = y_shift − TRAX y × kUnitsPerMil
};

/// The smallest ISO A sheet, A4 to A0 (landscape before portrait), that holds
/// the board's box (every point of the board, with the half widths of tracks,
/// pads and vias) with kMargin to spare on every side, the box's top-left
/// corner kMargin inside the frame's; a larger board on a sheet of its own
/// size (as large as KiCad allows); a board that would then reach farther
/// than kReach from KiCad's origin centred on it. The tracks and vias are
/// boxed on up to `threads` threads, to the same placement.
Placement place_board(const TraxBoard& board, unsigned threads = 1);

/// The first object that a KiCad board cannot hold, with the TRAX line that
/// holds its layer: a layer number outside 1 to 13, or a track or text on 13.
std::optional<TraxError> check_board(const TraxBoard& board);

/// Writes the whole KiCad board file; when check_board finds a fault, writes
/// nothing and gives it. With more than one thread, the nets are found on
/// them too, and the file is formatted in parts on up to two of them while
/// the caller's thread hands each finished part to the sink in turn (and
/// formats parts too where the others fall behind): the same bytes for any
/// number of threads, through the same writes of the sink, and a sink that
/// fails fails as with one thread (its first failure kept, the rest of the
/// file dropped).
std::optional<TraxError> write_kicad_board(const TraxBoard& board, TraxSink& out, unsigned threads = 1);

/// With threads, the file is formatted in parts of about this many bytes,
/// each in one of a ring of eight buffers, used again and again: small
/// enough that the buffers' pages are few, large enough that passing a part
/// from thread to thread costs little beside formatting it.
inline constexpr std::size_t kKicadPartBytes = 64 * 1024;

/// The same, the file cut into parts of about part_bytes bytes where there
/// are threads: tests cut small boards into many parts with it.
std::optional<TraxError> write_kicad_board(const TraxBoard& board, TraxSink& out, unsigned threads,
                                           std::size_t part_bytes);

/// The file of a board that check_board passed, with its nets (find_nets).
void write_kicad_text(const TraxBoard& board, const Nets& nets, TraxSink& out, unsigned threads = 1,
                      std::size_t part_bytes = kKicadPartBytes);

/// Appends text bytes as the characters of a KiCad string, without its
/// quotes: printable ASCII as it is (a quote and a backslash escaped), bytes
/// 128 to 255 as the code page 437 characters in UTF-8, control bytes as U+FFFD.
void append_kicad_text(std::string& out, const std::uint8_t* chars, std::size_t count);

/// The same characters unquoted and without escapes, as KiCad holds them.
void append_kicad_chars(std::string& out, const std::uint8_t* chars, std::size_t count);

/// A length in units of 0.0001 mm as KiCad reads millimetres: the exact
/// decimal, without trailing zeros ("0", "-1.27", "0.0254").
void append_mm(std::string& out, std::int64_t units);

}  // namespace kalp::kicad

// The TRAX reader: the ASCII PCB file that the writer produces, back into the
// writer's own records.
//
// Positions are kept as the file holds them, in TRAX's orientation (y already
// flipped against the board extent); writing a record that was read needs a
// writer whose MAX_EDAG turns them back. Lines may end in CR LF or in LF alone.
//
// A text is taken whole from its line, whatever bytes it holds but the line
// end: zero bytes, byte 26 and any other. The writer writes a line end inside
// a text as a blank; earlier files wrote a line feed inside a text as a line
// end. Where that cut a name of fixed width (the pattern name, a pad name),
// its line is short, and the name is made up again from the lines that
// follow, each line end between them read as a blank, with a warning.
//
// Limits of the format, which the reader cannot undo:
// - A counted text of such an earlier file comes back cut at its line feed,
//   and its rest is read as the next line (usually an unknown tag).
// - A text that ends in a carriage return reads back with that byte only from
//   a CR LF file: in an LF file the CR before the line feed counts as the line end.
// - A text line "*?*" is a text of 0 characters, also when the text really was
//   those three characters.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "trax.h"

namespace kalp {

/// The tag lines of a list's records, counted from 0, in 32 bits: a text
/// that the reader takes holds fewer than 2^32 bytes, so fewer lines.
using TraxLines = std::vector<std::uint32_t>;

/// One component block from "COMP" to "ENDCOMP".
struct TraxComponent {
  TRAX_COMP_HEAD head;
  std::vector<TRAX_STRING> texts;  // CS: the further texts
  std::vector<TRAX_LINE> outline;  // CT
  std::vector<TRAX_PAD> pads;      // CP
  std::size_t line = 0;            // where its "COMP" line is
  // Where each record's tag line is, one entry per record of the list above.
  TraxLines text_lines, outline_lines, pad_lines;
};

/// A whole TRAX file. The records' kind tags point at the shared tags of
/// trax.h; their characters point into what the board owns, so a board can
/// be moved but not copied: into `bytes` (a copy of a file that was not
/// handed over), or into `chars` or `made_up_names` once a reading of a file
/// that was handed over lets the file go, `bytes` and `text` left empty.
struct TraxBoard {
  TraxBoard() = default;
  TraxBoard(TraxBoard&&) = default;
  TraxBoard& operator=(TraxBoard&&) = default;
  TraxBoard(const TraxBoard&) = delete;
  TraxBoard& operator=(const TraxBoard&) = delete;

  std::vector<TraxComponent> components;
  std::vector<TRAX_STRING> free_texts;  // FS
  std::vector<TRAX_LINE> free_tracks;   // FT: copper tracks and board-edge lines (layer 11), in file order
  std::vector<TRAX_VIA> vias;           // FV
  // Where each free record's tag line is, one entry per record of its list.
  TraxLines free_text_lines, free_track_lines, via_lines;
  std::vector<std::uint8_t> bytes;      // the file while it is read
  std::string text;                     // or the file while it is read, when it was handed over as a string
  /// The characters of the file that records point at, once it is let go,
  /// one after another in the order of the records.
  std::unique_ptr<std::uint8_t[]> chars;
  /// The names made up from several lines, which records point at.
  std::vector<std::unique_ptr<std::uint8_t[]>> made_up_names;
};

/// The first fault of a file that cannot be read, with its 1-based line number.
struct TraxError {
  std::size_t line = 0;
  std::string what;
  /// "line N: what".
  std::string message() const;
};

/// Either the board or the fault that stopped the reading.
struct TraxReadResult {
  std::optional<TraxBoard> board;
  std::optional<TraxError> error;  // set exactly when board is not
  /// What was read past on the way, each with the line where it begins
  /// ("line N: what" as an error's message).
  std::vector<TraxError> warnings;
};

/// The smallest box around points, each with half a width and half a height
/// around it, in any unit: the area that a board's objects cover.
template <class T>
struct TraxBox {
  T min_x{}, max_x{}, min_y{}, max_y{};
  bool empty = true;
  void take(T x, T y, T half_x, T half_y) {
    if (empty) {
      min_x = x - half_x, max_x = x + half_x, min_y = y - half_y, max_y = y + half_y;
      empty = false;
      return;
    }
    min_x = std::min(min_x, x - half_x);
    max_x = std::max(max_x, x + half_x);
    min_y = std::min(min_y, y - half_y);
    max_y = std::max(max_y, y + half_y);
  }
};

inline constexpr std::string_view kTraxHeader = "PCB FILE 4";
inline constexpr std::string_view kTraxTrailer = "ENDPCB";
inline constexpr std::string_view kTraxCompBegin = "COMP";
inline constexpr std::string_view kTraxCompEnd = "ENDCOMP";
inline constexpr std::size_t kTraxPatternChars = 8;   // a component head's line 2
inline constexpr std::size_t kTraxPadNameChars = 12;  // a pad's line 3

/// Reads a whole TRAX file. Nothing after "ENDPCB" is allowed but one line end.
/// The board holds a copy of the file, which its records point into.
TraxReadResult read_trax(std::string_view text);
/// The same for bytes that the board reads without copying them, on up to
/// `threads` threads (see read_trax_at): a large file is cut into parts by
/// trax_cuts. The result is that of the reading on one thread, record for
/// record, line for line and message for message, for any number of threads.
/// A board that was read keeps only the characters that its records point
/// at (TraxBoard::chars) and frees the bytes.
TraxReadResult read_trax(std::vector<std::uint8_t> bytes, unsigned threads = 1);
/// The same for a text that the board reads without copying it, and frees.
TraxReadResult read_trax(std::string&& text, unsigned threads = 1);

/// The least size of a part of a text read on threads: a smaller part
/// would not pay for taking it.
inline constexpr std::size_t kTraxLeastPart = std::size_t{1} << 16;
/// The parts per thread: the parts are taken as threads come free, so that
/// a thread whose parts read slower (components) holds up no other.
inline constexpr std::size_t kTraxPartsPerThread = 4;

/// Where a reading in `parts` parts cuts `text`: at most parts - 1 rising
/// offsets, about evenly apart, each the start of a line that looks like
/// the start of a record outside any component ("FT", "FV" or "FS" before a
/// line of numbers, or "COMP"); none for a text under two parts of
/// kTraxLeastPart. read_trax on n threads reads n * kTraxPartsPerThread parts.
std::vector<std::size_t> trax_cuts(std::string_view text, std::size_t parts);

/// Reads the text in the parts between `cuts` (rising offsets inside it) on
/// up to `threads` threads (one after another on this one for 1), whatever
/// the text's size, each part into its own room of the board's
/// lists. A part is read from its first line as if a record began there,
/// and the parts are taken only when each part's reading stopped between
/// two records exactly where the next part begins, with no fault and
/// nothing to warn of. Otherwise (a cut inside a record or a component, a
/// text line that reads like a tag, any fault or warning, cuts that are not
/// rising) the text is read as a whole on this thread, which gives the
/// faults and warnings. Either way the result is that of read_trax(text).
/// `in_parts`, when given, tells whether the parts were taken.
TraxReadResult read_trax_at(std::string&& text, const std::vector<std::size_t>& cuts, unsigned threads,
                            bool* in_parts = nullptr);

/// How many bytes of a file's start tell whether it can be a TRAX file.
inline constexpr std::size_t kTraxStartSize = 64;

/// The error that read_trax gives at line 1 when `start`, the first
/// kTraxStartSize bytes of a file (all of it when it is shorter), cannot begin
/// a TRAX file; nothing when it can.
std::optional<TraxError> trax_header_error(std::string_view start);

}  // namespace kalp

// The converters: each walks one loaded section and writes its TRAX records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>
#include <string_view>

#include "orcad_file.h"
#include "trax.h"
#include "trax_out.h"

namespace kalp {

/// The section being converted, so that damage can be reported by file offset.
struct SectionInfo {
  const char* name = "";               // "Component", "Track", ...
  const std::uint8_t* begin = nullptr;  // first byte of the loaded buffer
  std::uint32_t file_offset = 0;        // where that byte lies in the board file
  bool cut_short = false;               // the file holds less than the head promises
  std::uint64_t file_end = 0;           // where the file's bytes ran out, when cut short
  int read_error = 0;                   // the errno when a read error ended them, not the file's end
  bool reported = false;                // a cut-short section gets one message only
};

/// What every converter shares during one run.
struct Conversion {
  Conversion(TraxOut& w, std::ostream& c) : writer(w), console(c) {}
  TraxOut& writer;
  std::ostream& console;
  SectionInfo section;
  unsigned damage_count = 0;
  // Records converted whole, and how many of them came before the first
  // damage, which lay at first_damage_at in the board file.
  std::uint64_t records = 0;
  std::uint64_t records_before_damage = 0;
  std::uint64_t first_damage_at = 0;
  bool track_layer_refused = false;  // a track on a third layer stopped the track conversion
  unsigned line_end_texts = 0;       // texts whose line ends were written as blanks
  // The board edge and the tracks in parts on up to this many threads,
  // where the sink takes text in place (see line_con).
  unsigned track_threads = 1;
  // For tests: the vertices of each part, rounded up to whole blocks of 64;
  // 0 lets the walk choose (one part on one thread).
  std::size_t track_part_vertices = 0;
};

/// Counts one damage, found at byte `at` of the board file.
void count_damage(Conversion& run, std::uint64_t at);

/// One "***" message for damage found at `at` (a byte of the current section's buffer).
void report_damage(Conversion& run, const std::uint8_t* at, std::string_view what);

/// The text at `at` (a byte of the current section's buffer) held a line end,
/// which the writer wrote as a blank: one message a text, and no damage.
void report_line_end(Conversion& run, const std::uint8_t* at);

/// A record at `at` runs past the end of what was loaded. In a section that
/// the file cut short this is the cut, reported once; otherwise it is damage.
void report_overrun(Conversion& run, const std::uint8_t* at, std::string_view what);

/// The one way a stored point or size pair enters a TRAX record: it swaps the
/// storage order and nothing else.
inline void xy_equ(TRAX_XY& tp, const orCAD_XY& op) {
  tp.x = op.x;
  tp.y = op.y;
}

/// Sets the TRAX size, count, anchor and direction of a text from its orCAD
/// attributes. comp_boder_text 0 selects the component-text rule for the move
/// along the text, anything else the free-text rule. For an orientation code
/// outside the eight known ones, xy and dir are left as they are.
void string_flag_equ(const orCAD_STRING_FLAG& flag, TRAX_STRING& t_string,
                     std::uint8_t comp_boder_text);

/// Lowers the count of a component text by the blanks that fill its 8-character field.
void pro_com_str(std::span<const std::uint8_t, kCompTextChars> str, orCAD_STRING_FLAG& flag);

/// Exchanges a pad's two sizes.
void pad_vh_change(orCAD_PAD& pad);

void comp_con(Conversion& run, const std::uint8_t* begin_buffer, const std::uint8_t* end_buffer);
void sub_comp_con(Conversion& run, const std::uint8_t* ptr, const std::uint8_t* end_buffer);
void boder_con(Conversion& run, const std::uint8_t* begin_buffer, const std::uint8_t* end_buffer,
               std::uint8_t lay);
void pad_con(Conversion& run, const std::uint8_t* begin_buffer, const std::uint8_t* end_buffer);
void string_con(Conversion& run, const std::uint8_t* begin_buffer, const std::uint8_t* end_buffer);
/// One part of a walk over the board edge's or the tracks' vertices.
struct WalkPart {
  std::size_t first = 0;  // its first vertex, a multiple of 64
  std::size_t end = 0;    // past its last
  std::size_t last_path = ~std::size_t{0};  // the last path vertex before it, if any
  std::size_t length = 0;  // its text's bytes
  std::size_t at = 0;      // where its text begins in the walk's
  bool foreign = false;    // a vertex on a foreign layer stops the walk in it
};

/// A walk's parts, and whether their texts are counted.
struct WalkParts {
  static constexpr std::size_t kMost = 256;
  WalkPart parts[kMost];
  std::size_t count = 0;
  bool counted = false;
  // The stretch of the text whose pages were faulted in ahead for the walks
  // (count_walk_parts), as addresses: their writing faults in the rest.
  std::uintptr_t ahead_begin = 0;
  std::uintptr_t ahead_end = 0;
};

/// Whether the board edge and the tracks go in parts (see line_con).
bool walks_in_parts(const Conversion& run);

/// The board edge's and the tracks' whole vertices (either may be none),
/// and their parts once counted.
struct Walks {
  const std::uint8_t* edge_begin = nullptr;
  const std::uint8_t* edge_end = nullptr;
  const std::uint8_t* track_begin = nullptr;
  const std::uint8_t* track_end = nullptr;
  WalkParts edge;
  WalkParts tracks;
};

/// The text that goes ahead of the walks' in the file (the components' and
/// the free texts'), of which the run knows only a bound and a guess.
struct TextAhead {
  std::size_t most = 0;   // no more than this
  std::size_t guess = 0;  // as much as this, on a board that is not damaged
};

/// Cuts the board edge's and the tracks' whole vertices into parts and
/// counts their texts on the step threads, while beside(context) runs as
/// one part more: the components' conversion, which the walks follow in the
/// file. Once they are counted, and while beside() still runs, the pages of
/// the text that the walks will write are faulted in on a few of the
/// threads: from where the sink's next byte lands (TraxSink::room_ahead),
/// for the walks' texts and the guess of the text ahead, where the sink's
/// room holds the walks' texts behind the most that can go ahead, so that
/// the text cannot move before they are written. For edag_con and line_con;
/// the board extent must be settled.
void count_walk_parts(Conversion& run, Walks& walks, TextAhead ahead, void (*beside)(void* context), void* context);

/// The board edge, in parts as line_con takes the tracks: those of
/// count_walk_parts, when given and counted, over the same vertices. With
/// with_tracks and its parts counted, only its records are counted here:
/// its text is written by line_con, with the tracks', and nothing may be
/// written to the sink before.
void edag_con(Conversion& run, const std::uint8_t* begin_buffer, const std::uint8_t* end_buffer,
              WalkParts* counted = nullptr, bool with_tracks = false);
/// The tracks and vias. With more than one part (track_threads or
/// track_part_vertices), and a sink that takes text in place, the vertices
/// are cut into parts at blocks of 64, each part's text counted and then
/// written straight into its place on the step threads: the same text as
/// one walk writes; those of count_walk_parts, when given and counted, over
/// the same vertices. with_edge: the board edge's text that edag_con held
/// back (with_tracks) is written first, its parts and the tracks' in one
/// round.
void line_con(Conversion& run, const std::uint8_t* begin_buffer, const std::uint8_t* end_buffer,
              WalkParts* counted = nullptr, Walks* with_edge = nullptr);

}  // namespace kalp

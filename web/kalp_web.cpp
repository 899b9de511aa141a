// The page's binding over the conversion core and the viewer: plain C
// functions over the WebAssembly memory, called by the page's worker.
//
// The worker copies its input into the one input buffer (kalp_web_input),
// calls a function, and copies the result out of its slot (kalp_web_data and
// kalp_web_size) before the next call of the same kind. Nothing here knows of
// the page, its files or its messages: the rules stay in the core and the viewer.
#include <emscripten.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "board_summary.h"
#include "board_svg.h"
#include "kalp.h"
#include "kicad_board.h"
#include "orcad_file.h"
#include "trax_in.h"
#include "trax_name.h"
#include "trax_sink.h"

namespace {

/// What a call leaves behind for the worker to copy out.
enum Slot : int {
  kTrax = 0,     // the last conversion's TRAX file
  kConsole = 1,  // what the last conversion printed
  kSvg = 2,      // the last picture
  kSummary = 3,  // the summary of the last TRAX file read
  kMessage = 4,  // why the last TRAX file could not be read
  kName = 5,     // the last default TRAX name
  kNotABoard = 6,  // why the last conversion's file holds nothing of a board; empty for a board
  kWarnings = 7,   // what was read past in the last TRAX file read, a line each
  kKicad = 8,      // the KiCad board of the TRAX file read last
  kSlots
};

/// The fields of kalp_web_report, after the status.
enum ReportField : int { kStatus = 0, kTrackLayerRefused, kDamageCount, kOutOfMemory, kWriteFailed };

/// The fields of kalp_web_count, as the summary counts them.
enum CountField : int {
  kComponents = 0,
  kPads,
  kOutlineSegments,
  kComponentTexts,
  kFreeTexts,
  kTracks,
  kVias,
  kEdgeSegments
};

struct State {
  std::vector<std::uint8_t> input;
  kalp::ConversionResult conversion;
  std::optional<kalp::TraxBoard> board;
  kalp::view::BoardSummary summary;
  std::string slots[kSlots];
};

State& state() {
  static State s;
  return s;
}

std::string_view input_text(std::size_t size) { return {reinterpret_cast<const char*>(state().input.data()), size}; }

}  // namespace

extern "C" {

/// The input buffer, with room for at least `size` bytes; it moves when it grows.
EMSCRIPTEN_KEEPALIVE std::uint8_t* kalp_web_input(std::size_t size) {
  State& s = state();
  if (s.input.size() < size) s.input.resize(size);
  return s.input.data();
}

EMSCRIPTEN_KEEPALIVE const char* kalp_web_data(int slot) {
  return slot >= 0 && slot < kSlots ? state().slots[slot].data() : nullptr;
}

EMSCRIPTEN_KEEPALIVE std::size_t kalp_web_size(int slot) {
  return slot >= 0 && slot < kSlots ? state().slots[slot].size() : 0;
}

/// Whether the first `size` bytes of the input begin as a TRAX file does.
EMSCRIPTEN_KEEPALIVE bool kalp_web_is_trax(std::size_t size) { return input_text(size).starts_with(kalp::kTraxHeader); }

/// How far the board reaches, from the first `size` bytes of the input (the
/// head; bytes that a short file lacks count as 0, as the run takes them).
EMSCRIPTEN_KEEPALIVE std::uint32_t kalp_web_board_length(std::size_t size) {
  std::uint8_t head[kalp::kHeadSize] = {};
  const std::uint8_t* in = state().input.data();
  for (std::size_t i = 0; i < kalp::kHeadSize && i < size; ++i) head[i] = in[i];
  return kalp::board_file_length(kalp::decode_file_head(head));
}

/// Converts the first `size` bytes of the input as kalp converts a board
/// file; gives the run's exit status. The TRAX file and the messages go to
/// their slots, the rest of the run's report to kalp_web_report. A file that
/// holds nothing of a board gets no TRAX file, as on the command line: its
/// slot then says why.
EMSCRIPTEN_KEEPALIVE int kalp_web_convert(std::size_t size) {
  State& s = state();
  // The previous run's text is released first, so that its memory serves this one.
  s.slots[kTrax].clear();
  s.slots[kTrax].shrink_to_fit();
  kalp::RunOptions options;
  options.boards_only = true;
  s.conversion = kalp::convert_board(std::span<const std::uint8_t>(s.input.data(), size), options);
  s.slots[kTrax].swap(s.conversion.trax);
  s.slots[kConsole].swap(s.conversion.console);
  s.slots[kNotABoard] =
      s.conversion.report.stopped_as_no_board ? kalp::not_a_board(s.conversion.report).value_or("") : "";
  return s.conversion.status;
}

EMSCRIPTEN_KEEPALIVE std::uint32_t kalp_web_report(int field) {
  const kalp::ConversionResult& c = state().conversion;
  switch (field) {
    case kStatus:
      return static_cast<std::uint32_t>(c.status);
    case kTrackLayerRefused:
      return c.report.track_layer_refused;
    case kDamageCount:
      return c.report.damage_count;
    case kOutOfMemory:
      return c.report.out_of_memory;
    case kWriteFailed:
      return c.report.write_failed;
    default:
      return 0;
  }
}

/// Reads the first `size` bytes of the input as a TRAX file, or the last
/// conversion's TRAX file when `converted` is set. True when it was read: its
/// summary is in its slot and in kalp_web_count, and kalp_web_svg draws it;
/// otherwise the message slot says why ("line N: ..."). The warnings slot
/// holds what was read past on the way.
EMSCRIPTEN_KEEPALIVE bool kalp_web_read_trax(std::size_t size, bool converted) {
  State& s = state();
  s.board.reset();
  s.summary = {};
  s.slots[kSummary].clear();
  s.slots[kMessage].clear();
  s.slots[kWarnings].clear();
  kalp::TraxReadResult read = kalp::read_trax(converted ? std::string_view(s.slots[kTrax]) : input_text(size));
  for (const kalp::TraxError& warning : read.warnings) s.slots[kWarnings] += warning.message() + "\n";
  if (!read.board) {
    s.slots[kMessage] = read.error->message();
    return false;
  }
  s.board = std::move(read.board);
  s.summary = kalp::view::summarize(*s.board);
  s.slots[kSummary] = kalp::view::format_summary(s.summary);
  return true;
}

EMSCRIPTEN_KEEPALIVE std::uint32_t kalp_web_count(int field) {
  const kalp::view::BoardSummary& c = state().summary;
  std::size_t n = 0;
  switch (field) {
    case kComponents:
      n = c.components;
      break;
    case kPads:
      n = c.pads;
      break;
    case kOutlineSegments:
      n = c.outline_segments;
      break;
    case kComponentTexts:
      n = c.component_texts;
      break;
    case kFreeTexts:
      n = c.free_texts;
      break;
    case kTracks:
      n = c.tracks;
      break;
    case kVias:
      n = c.vias;
      break;
    case kEdgeSegments:
      n = c.edge_segments;
      break;
    default:
      break;
  }
  return static_cast<std::uint32_t>(n);
}

/// Draws the TRAX file read last into the picture slot, titled with the
/// first `title_size` bytes of the input. False when no file was read.
EMSCRIPTEN_KEEPALIVE bool kalp_web_svg(std::size_t title_size) {
  State& s = state();
  s.slots[kSvg].clear();
  if (!s.board) return false;
  kalp::StringSink out;
  kalp::view::write_svg(*s.board, out, input_text(title_size));
  out.close();
  s.slots[kSvg] = out.text();
  return true;
}

/// The name that the TRAX file of the board named by the first `size` bytes
/// of the input gets, into the name slot.
EMSCRIPTEN_KEEPALIVE void kalp_web_default_name(std::size_t size) {
  state().slots[kName] = kalp::default_trax_name(input_text(size));
}

/// The name that the KiCad board of the file named by the first `size`
/// bytes of the input gets, as kalp --to=kicad names it, into the name slot.
EMSCRIPTEN_KEEPALIVE void kalp_web_default_kicad_name(std::size_t size) {
  const std::string trax = kalp::default_trax_name(input_text(size));
  state().slots[kName] = trax.substr(0, trax.size() - 4) + ".kicad_pcb";
}

/// Writes the KiCad board of the TRAX file read last into its slot, as
/// kalp --to=kicad writes it. False when no file was read or the board holds
/// what KiCad cannot (the message slot says why: "line N: ...").
EMSCRIPTEN_KEEPALIVE bool kalp_web_kicad() {
  State& s = state();
  s.slots[kKicad].clear();
  s.slots[kKicad].shrink_to_fit();
  if (!s.board) return false;
  kalp::StringSink out;
  if (const std::optional<kalp::TraxError> fault = kalp::kicad::write_kicad_board(*s.board, out)) {
    s.slots[kMessage] = fault->message();
    return false;
  }
  out.close();
  s.slots[kKicad] = out.text();
  return true;
}

}  // extern "C"

// The TRAX writer: every record kind in its exact line layout.
//
// Numbers are plain unsigned decimals separated by one blank; every position
// is written as x and then MAX_EDAG minus y, taken modulo 65536, because TRAX
// counts y from the other side of the board.
#pragma once

#include <cstdint>
#include <string_view>

#include "trax.h"
#include "trax_sink.h"

namespace kalp {

inline constexpr std::uint16_t kInitialMaxEdag = 32000;

/// The writer's state: the output and the board extent that every y is flipped against.
struct TraxOut {
  explicit TraxOut(TraxSink& sink) : out_handle(sink) {}
  TraxSink& out_handle;
  std::uint16_t MAX_EDAG = kInitialMaxEdag;
  // The end point of the track written last, as written: the digits of x and
  // of the flipped y. A path's next segment starts there, and its digits are
  // taken over instead of worked out again. They are keyed by the numbers as
  // written, so that a change of MAX_EDAG cannot make them stale.
  std::uint32_t last_end_key = 0;
  TraxSink::NumberText last_end_x{'0', 1};
  TraxSink::NumberText last_end_y{'0', 1};
};

/// A frame line such as "COMP"; the line end is added here.
void out_frame(TraxOut& w, std::string_view line);

/// size characters of str and a line end; "*?*" in their place when size is 0.
void out_str(TraxOut& w, std::uint16_t size, const std::uint8_t* str);
void out_str(TraxOut& w, std::uint16_t size, const char* str);

void out_t_xy(TraxOut& w, const TRAX_XY& xy);
void out_t_pad_xy(TraxOut& w, const TRAX_XY& xy);
void out_t_line(TraxOut& w, const TRAX_LINE& line);
void out_t_via(TraxOut& w, const TRAX_VIA& via);
void out_t_pad(TraxOut& w, const TRAX_PAD& pad);
void out_t_string(TraxOut& w, const TRAX_STRING& str);
void out_t_head_str_flag(TraxOut& w, const TRAX_STRING& str);
void out_t_comp_ref(TraxOut& w, const TRAX_COMP_REF& ref);
void out_t_comp_head(TraxOut& w, const TRAX_COMP_HEAD& comp);

}  // namespace kalp

// The TRAX writer: every record kind in its exact line layout.
//
// Numbers are plain unsigned decimals separated by one blank; every position
// is written as x and then MAX_EDAG minus y, taken modulo 65536, because TRAX
// counts y from the other side of the board.
#pragma once

#include <cstdint>
#include <cstring>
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
inline void out_t_line(TraxOut& w, const TRAX_LINE& line);
inline void out_t_via(TraxOut& w, const TRAX_VIA& via);
void out_t_pad(TraxOut& w, const TRAX_PAD& pad);
void out_t_string(TraxOut& w, const TRAX_STRING& str);
void out_t_head_str_flag(TraxOut& w, const TRAX_STRING& str);
void out_t_comp_ref(TraxOut& w, const TRAX_COMP_REF& ref);
void out_t_comp_head(TraxOut& w, const TRAX_COMP_HEAD& comp);

// The pieces of a record's lines. Each record is built in place in the
// sink's buffer at a cursor, after one check for room. The fields are copied
// out of the record first: a store through the cursor could change any of
// them in the compiler's eyes, which would load each again after it.
namespace trax_text {

inline TraxSink::NumberText digits(std::uint8_t value) { return TraxSink::digits_u8(value); }
inline TraxSink::NumberText digits(std::uint16_t value) { return TraxSink::digits_u16(value); }

/// A number's digits and the blank after them.
inline char* spaced(char* at, TraxSink::NumberText text) {
  at = TraxSink::put_digits(at, text);
  *at = ' ';
  return at + 1;
}

template <typename Field>
char* number(char* at, Field value) {
  return spaced(at, digits(value));
}

inline char* line_end(char* at) {
  std::memcpy(at, "\r\n", 2);
  return at + 2;
}

template <typename Field>
char* last_number(char* at, Field value) {
  return line_end(TraxSink::put_digits(at, digits(value)));
}

/// The kind tag on a line of its own. A tag is one of the six constants of
/// two letters, none of them a line feed, so it is copied as it is.
inline char* tag_line(char* at, const char* tag) {
  std::memcpy(at, tag, 2);
  return line_end(at + 2);
}

inline std::uint16_t flipped(const TraxOut& w, std::uint16_t y) { return static_cast<std::uint16_t>(w.MAX_EDAG - y); }

}  // namespace trax_text

// The records of tracks and vias, nine in ten of a large board's, are
// written inline in the converters' loops.

inline void out_t_line(TraxOut& w, const TRAX_LINE& record) {
  using namespace trax_text;
  const TRAX_LINE line = record;
  const std::uint16_t y1 = flipped(w, line.xy1.y);
  const std::uint16_t y2 = flipped(w, line.xy2.y);
  TraxSink& o = w.out_handle;
  char* at = tag_line(o.room(TraxSink::kLineRoom), line.flag_string);
  if ((std::uint32_t{line.xy1.x} | std::uint32_t{y1} << 16) == w.last_end_key) {
    at = spaced(spaced(at, w.last_end_x), w.last_end_y);
  } else {
    at = number(number(at, line.xy1.x), y1);
  }
  const TraxSink::NumberText x2 = digits(line.xy2.x), y2_digits = digits(y2);
  w.last_end_key = std::uint32_t{line.xy2.x} | std::uint32_t{y2} << 16;
  w.last_end_x = x2;
  w.last_end_y = y2_digits;
  at = spaced(spaced(at, x2), y2_digits);
  at = number(at, line.width);
  o.commit(last_number(at, line.lay));
}

inline void out_t_via(TraxOut& w, const TRAX_VIA& record) {
  using namespace trax_text;
  const TRAX_VIA via = record;
  TraxSink& o = w.out_handle;
  char* at = tag_line(o.room(TraxSink::kLineRoom), via.flag_string);
  at = number(at, via.xy.x);
  at = number(at, flipped(w, via.xy.y));
  at = number(at, via.R);
  o.commit(last_number(at, via.r));
}

}  // namespace kalp

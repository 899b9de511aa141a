#include "trax_out.h"

#include <cstring>

namespace kalp {

namespace {

using trax_text::flipped;
using trax_text::last_number;
using trax_text::line_end;
using trax_text::tag_line;

constexpr std::size_t kPadNameChars = 12;

// The records written here (pads, texts, components) hold a few numbers
// each, scattered over the whole range on many boards: their digits come
// from the small tables of the thousands, which stay in the cache, rather
// than from the table of every number, whose lines the walks of the tracks
// and of the board edge keep.
char* number(char* at, std::uint16_t value) { return trax_text::spaced(at, digits::of_u16_by_thousands(value)); }
char* number(char* at, std::uint8_t value) { return trax_text::spaced(at, digits::of_u8(value)); }

// A pad name: a text of fixed length on a line of its own.
char* text_line(char* at, const std::uint8_t* text, std::size_t count, bool& line_end_inside) {
  return line_end(TraxSink::copy_text(at, text, count, line_end_inside));
}

char* flipped_xy(char* at, const TraxOut& w, TRAX_XY xy) {
  at = number(at, xy.x);
  return number(at, flipped(w, xy.y));
}

// size, dir, width and lay of a text, ending the line.
char* text_attributes(char* at, const TRAX_STRING& str) {
  at = number(at, str.size);
  at = number(at, str.dir);
  at = number(at, str.width);
  return last_number(at, str.lay);
}

}  // namespace

void out_frame(TraxOut& w, std::string_view line) {
  w.out_handle.write(line);
  w.out_handle.line_end();
}

bool out_str(TraxOut& w, std::uint16_t size, const std::uint8_t* str) {
  bool line_end_inside = false;
  if (size == 0) {
    w.out_handle.write("*?*");
  } else {
    line_end_inside = w.out_handle.put_text(str, size);
  }
  w.out_handle.line_end();
  return line_end_inside;
}

bool out_str(TraxOut& w, std::uint16_t size, const char* str) {
  return out_str(w, size, reinterpret_cast<const std::uint8_t*>(str));
}

void out_t_xy(TraxOut& w, const TRAX_XY& xy) {
  TraxSink& o = w.out_handle;
  o.commit(flipped_xy(o.room(TraxSink::kLineRoom), w, xy));
}

void out_t_pad_xy(TraxOut& w, const TRAX_XY& xy) {
  const TRAX_XY size = xy;
  TraxSink& o = w.out_handle;
  char* at = o.room(TraxSink::kLineRoom);
  at = number(at, size.x);
  o.commit(number(at, size.y));
}

bool out_t_pad(TraxOut& w, const TRAX_PAD& record) {
  const TRAX_PAD pad = record;
  TraxSink& o = w.out_handle;
  char* at = tag_line(o.room(TraxSink::kLineRoom), pad.flag_string);
  at = flipped_xy(at, w, pad.xy);
  at = number(at, pad.xy_size.x);
  at = number(at, pad.xy_size.y);
  at = number(at, pad.type);
  at = number(at, pad.r);
  // The pad status is always written as 1, whatever the record holds.
  at = number(at, std::uint8_t{1});
  at = last_number(at, pad.lay);
  bool line_end_inside = false;
  o.commit(text_line(at, pad.dip_string, kPadNameChars, line_end_inside));
  return line_end_inside;
}

void out_t_head_str_flag(TraxOut& w, const TRAX_STRING& record) {
  const TRAX_STRING str = record;
  TraxSink& o = w.out_handle;
  char* at = o.room(TraxSink::kLineRoom);
  at = flipped_xy(at, w, str.xy);
  o.commit(text_attributes(at, str));
}

bool out_t_string(TraxOut& w, const TRAX_STRING& record) {
  const TRAX_STRING str = record;
  TraxSink& o = w.out_handle;
  char* at = tag_line(o.room(TraxSink::kLineRoom), str.flag_string);
  at = flipped_xy(at, w, str.xy);
  o.commit(text_attributes(at, str));
  return out_str(w, str.string_size, str.string);
}

void out_t_comp_ref(TraxOut& w, const TRAX_COMP_REF& ref) {
  const TRAX_XY xy = ref.xy;
  TraxSink& o = w.out_handle;
  char* at = o.room(TraxSink::kLineRoom);
  at = flipped_xy(at, w, xy);
  // The display and placement settings are always written as 1 1 2.
  at = number(at, std::uint8_t{1});
  at = number(at, std::uint8_t{1});
  o.commit(last_number(at, std::uint8_t{2}));
}

CompHeadLineEnds out_t_comp_head(TraxOut& w, const TRAX_COMP_HEAD& comp) {
  CompHeadLineEnds line_ends;
  line_ends.designator = out_str(w, comp.designator.string_size, comp.designator_string);
  line_ends.pattern = out_str(w, 8, comp.pattern_string);
  line_ends.common = out_str(w, comp.common.string_size, comp.common_string);
  // The comment's attribute line comes before the designator's.
  out_t_head_str_flag(w, comp.common);
  out_t_head_str_flag(w, comp.designator);
  out_t_comp_ref(w, comp.ref);
  return line_ends;
}

}  // namespace kalp

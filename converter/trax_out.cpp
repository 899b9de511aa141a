#include "trax_out.h"

namespace kalp {

namespace {

// Each line of numbers is built in place in the sink's buffer: one check for
// room per line, and a cursor that stays in a register.
char* number(char* at, std::uint32_t value) {
  at = TraxSink::format_u(at, value);
  *at++ = ' ';
  return at;
}

char* last_number(char* at, std::uint32_t value) {
  at = TraxSink::format_u(at, value);
  *at++ = '\r';
  *at++ = '\n';
  return at;
}

char* flipped_xy(char* at, const TraxOut& w, const TRAX_XY& xy) {
  at = number(at, xy.x);
  return number(at, static_cast<std::uint16_t>(w.MAX_EDAG - xy.y));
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

void out_str(TraxOut& w, std::uint16_t size, const std::uint8_t* str) {
  if (size == 0) {
    w.out_handle.write("*?*");
  } else {
    w.out_handle.put_text(str, size);
  }
  w.out_handle.line_end();
}

void out_str(TraxOut& w, std::uint16_t size, const char* str) {
  out_str(w, size, reinterpret_cast<const std::uint8_t*>(str));
}

void out_t_xy(TraxOut& w, const TRAX_XY& xy) {
  TraxSink& o = w.out_handle;
  o.commit(flipped_xy(o.room(TraxSink::kLineRoom), w, xy));
}

void out_t_pad_xy(TraxOut& w, const TRAX_XY& xy) {
  TraxSink& o = w.out_handle;
  char* at = o.room(TraxSink::kLineRoom);
  at = number(at, xy.x);
  o.commit(number(at, xy.y));
}

void out_t_line(TraxOut& w, const TRAX_LINE& line) {
  TraxSink& o = w.out_handle;
  out_str(w, 2, line.flag_string);
  char* at = o.room(TraxSink::kLineRoom);
  at = flipped_xy(at, w, line.xy1);
  at = flipped_xy(at, w, line.xy2);
  at = number(at, line.width);
  o.commit(last_number(at, line.lay));
}

void out_t_via(TraxOut& w, const TRAX_VIA& via) {
  TraxSink& o = w.out_handle;
  out_str(w, 2, via.flag_string);
  char* at = o.room(TraxSink::kLineRoom);
  at = flipped_xy(at, w, via.xy);
  at = number(at, via.R);
  o.commit(last_number(at, via.r));
}

void out_t_pad(TraxOut& w, const TRAX_PAD& pad) {
  TraxSink& o = w.out_handle;
  out_str(w, 2, pad.flag_string);
  char* at = o.room(TraxSink::kLineRoom);
  at = flipped_xy(at, w, pad.xy);
  at = number(at, pad.xy_size.x);
  at = number(at, pad.xy_size.y);
  at = number(at, pad.type);
  at = number(at, pad.r);
  // The pad status is always written as 1, whatever the record holds.
  at = number(at, 1);
  o.commit(last_number(at, pad.lay));
  out_str(w, 12, pad.dip_string);
}

void out_t_head_str_flag(TraxOut& w, const TRAX_STRING& str) {
  TraxSink& o = w.out_handle;
  char* at = o.room(TraxSink::kLineRoom);
  at = flipped_xy(at, w, str.xy);
  o.commit(text_attributes(at, str));
}

void out_t_string(TraxOut& w, const TRAX_STRING& str) {
  out_str(w, 2, str.flag_string);
  out_t_head_str_flag(w, str);
  out_str(w, str.string_size, str.string);
}

void out_t_comp_ref(TraxOut& w, const TRAX_COMP_REF& ref) {
  TraxSink& o = w.out_handle;
  char* at = o.room(TraxSink::kLineRoom);
  at = flipped_xy(at, w, ref.xy);
  // The display and placement settings are always written as 1 1 2.
  at = number(at, 1);
  at = number(at, 1);
  o.commit(last_number(at, 2));
}

void out_t_comp_head(TraxOut& w, const TRAX_COMP_HEAD& comp) {
  out_str(w, comp.designator.string_size, comp.designator_string);
  out_str(w, 8, comp.pattern_string);
  out_str(w, comp.common.string_size, comp.common_string);
  // The comment's attribute line comes before the designator's.
  out_t_head_str_flag(w, comp.common);
  out_t_head_str_flag(w, comp.designator);
  out_t_comp_ref(w, comp.ref);
}

}  // namespace kalp

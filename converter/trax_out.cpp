#include "trax_out.h"

namespace kalp {

namespace {

// Each record is built in place in the sink's buffer: one check for room per
// record, and a cursor that stays in a register. The tag and the 8-bit and
// 16-bit fields have formatters of their own.
char* digits(char* at, std::uint8_t value) { return TraxSink::format_u8(at, value); }
char* digits(char* at, std::uint16_t value) { return TraxSink::format_u16(at, value); }

template <typename Field>
char* number(char* at, Field value) {
  at = digits(at, value);
  *at++ = ' ';
  return at;
}

char* line_end(char* at) {
  *at++ = '\r';
  *at++ = '\n';
  return at;
}

template <typename Field>
char* last_number(char* at, Field value) {
  return line_end(digits(at, value));
}

constexpr std::size_t kTagChars = 2;
constexpr std::size_t kPadNameChars = 12;

// A tag or a pad name: a text of fixed length on a line of its own.
char* text_line(char* at, const std::uint8_t* text, std::size_t count) {
  return line_end(TraxSink::copy_text(at, text, count));
}
char* text_line(char* at, const char* text, std::size_t count) {
  return text_line(at, reinterpret_cast<const std::uint8_t*>(text), count);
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
  char* at = text_line(o.room(TraxSink::kLineRoom), line.flag_string, kTagChars);
  at = flipped_xy(at, w, line.xy1);
  at = flipped_xy(at, w, line.xy2);
  at = number(at, line.width);
  o.commit(last_number(at, line.lay));
}

void out_t_via(TraxOut& w, const TRAX_VIA& via) {
  TraxSink& o = w.out_handle;
  char* at = text_line(o.room(TraxSink::kLineRoom), via.flag_string, kTagChars);
  at = flipped_xy(at, w, via.xy);
  at = number(at, via.R);
  o.commit(last_number(at, via.r));
}

void out_t_pad(TraxOut& w, const TRAX_PAD& pad) {
  TraxSink& o = w.out_handle;
  char* at = text_line(o.room(TraxSink::kLineRoom), pad.flag_string, kTagChars);
  at = flipped_xy(at, w, pad.xy);
  at = number(at, pad.xy_size.x);
  at = number(at, pad.xy_size.y);
  at = number(at, pad.type);
  at = number(at, pad.r);
  // The pad status is always written as 1, whatever the record holds.
  at = number(at, std::uint8_t{1});
  at = last_number(at, pad.lay);
  o.commit(text_line(at, pad.dip_string, kPadNameChars));
}

void out_t_head_str_flag(TraxOut& w, const TRAX_STRING& str) {
  TraxSink& o = w.out_handle;
  char* at = o.room(TraxSink::kLineRoom);
  at = flipped_xy(at, w, str.xy);
  o.commit(text_attributes(at, str));
}

void out_t_string(TraxOut& w, const TRAX_STRING& str) {
  TraxSink& o = w.out_handle;
  char* at = text_line(o.room(TraxSink::kLineRoom), str.flag_string, kTagChars);
  at = flipped_xy(at, w, str.xy);
  o.commit(text_attributes(at, str));
  out_str(w, str.string_size, str.string);
}

void out_t_comp_ref(TraxOut& w, const TRAX_COMP_REF& ref) {
  TraxSink& o = w.out_handle;
  char* at = o.room(TraxSink::kLineRoom);
  at = flipped_xy(at, w, ref.xy);
  // The display and placement settings are always written as 1 1 2.
  at = number(at, std::uint8_t{1});
  at = number(at, std::uint8_t{1});
  o.commit(last_number(at, std::uint8_t{2}));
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

#include "trax_out.h"

#include <cstring>

namespace kalp {

namespace {

// Each record is built in place in the sink's buffer: one check per record,
// and a cursor that stays in a register. The fields are copied out of the
// record first: a store through the cursor could change any of them in the
// compiler's eyes, which would load each again after it. The 8-bit and
// 16-bit fields have formatters of their own.
TraxSink::NumberText digits(std::uint8_t value) { return TraxSink::digits_u8(value); }
TraxSink::NumberText digits(std::uint16_t value) { return TraxSink::digits_u16(value); }

// A number's digits and the blank after them.
char* spaced(char* at, TraxSink::NumberText text) {
  at = TraxSink::put_digits(at, text);
  *at = ' ';
  return at + 1;
}

template <typename Field>
char* number(char* at, Field value) {
  return spaced(at, digits(value));
}

char* line_end(char* at) {
  std::memcpy(at, "\r\n", 2);
  return at + 2;
}

template <typename Field>
char* last_number(char* at, Field value) {
  return line_end(TraxSink::put_digits(at, digits(value)));
}

constexpr std::size_t kPadNameChars = 12;

// The kind tag on a line of its own. A tag is one of the six constants of two
// letters, none of them a line feed, so it is copied as it is.
char* tag_line(char* at, const char* tag) {
  std::memcpy(at, tag, 2);
  return line_end(at + 2);
}

// A pad name: a text of fixed length on a line of its own.
char* text_line(char* at, const std::uint8_t* text, std::size_t count) {
  return line_end(TraxSink::copy_text(at, text, count));
}

std::uint16_t flipped(const TraxOut& w, std::uint16_t y) { return static_cast<std::uint16_t>(w.MAX_EDAG - y); }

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
  const TRAX_XY size = xy;
  TraxSink& o = w.out_handle;
  char* at = o.room(TraxSink::kLineRoom);
  at = number(at, size.x);
  o.commit(number(at, size.y));
}

void out_t_line(TraxOut& w, const TRAX_LINE& record) {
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

void out_t_via(TraxOut& w, const TRAX_VIA& record) {
  const TRAX_VIA via = record;
  TraxSink& o = w.out_handle;
  char* at = tag_line(o.room(TraxSink::kLineRoom), via.flag_string);
  at = flipped_xy(at, w, via.xy);
  at = number(at, via.R);
  o.commit(last_number(at, via.r));
}

void out_t_pad(TraxOut& w, const TRAX_PAD& record) {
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
  o.commit(text_line(at, pad.dip_string, kPadNameChars));
}

void out_t_head_str_flag(TraxOut& w, const TRAX_STRING& record) {
  const TRAX_STRING str = record;
  TraxSink& o = w.out_handle;
  char* at = o.room(TraxSink::kLineRoom);
  at = flipped_xy(at, w, str.xy);
  o.commit(text_attributes(at, str));
}

void out_t_string(TraxOut& w, const TRAX_STRING& record) {
  const TRAX_STRING str = record;
  TraxSink& o = w.out_handle;
  char* at = tag_line(o.room(TraxSink::kLineRoom), str.flag_string);
  at = flipped_xy(at, w, str.xy);
  o.commit(text_attributes(at, str));
  out_str(w, str.string_size, str.string);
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

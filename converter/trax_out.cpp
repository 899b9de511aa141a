#include "trax_out.h"

namespace kalp {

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
  o.put_u(xy.x);
  o.put(' ');
  o.put_u(static_cast<std::uint16_t>(w.MAX_EDAG - xy.y));
  o.put(' ');
}

void out_t_pad_xy(TraxOut& w, const TRAX_XY& xy) {
  TraxSink& o = w.out_handle;
  o.put_u(xy.x);
  o.put(' ');
  o.put_u(xy.y);
  o.put(' ');
}

void out_t_line(TraxOut& w, const TRAX_LINE& line) {
  TraxSink& o = w.out_handle;
  out_str(w, 2, line.flag_string);
  out_t_xy(w, line.xy1);
  out_t_xy(w, line.xy2);
  o.put_u(line.width);
  o.put(' ');
  o.put_u(line.lay);
  o.line_end();
}

void out_t_via(TraxOut& w, const TRAX_VIA& via) {
  TraxSink& o = w.out_handle;
  out_str(w, 2, via.flag_string);
  out_t_xy(w, via.xy);
  o.put_u(via.R);
  o.put(' ');
  o.put_u(via.r);
  o.line_end();
}

void out_t_pad(TraxOut& w, const TRAX_PAD& pad) {
  TraxSink& o = w.out_handle;
  out_str(w, 2, pad.flag_string);
  out_t_xy(w, pad.xy);
  out_t_pad_xy(w, pad.xy_size);
  o.put_u(pad.type);
  o.put(' ');
  o.put_u(pad.r);
  // The pad status is always written as 1, whatever the record holds.
  o.write(" 1 ");
  o.put_u(pad.lay);
  o.line_end();
  out_str(w, 12, pad.dip_string);
}

void out_t_head_str_flag(TraxOut& w, const TRAX_STRING& str) {
  TraxSink& o = w.out_handle;
  out_t_xy(w, str.xy);
  o.put_u(str.size);
  o.put(' ');
  o.put_u(str.dir);
  o.put(' ');
  o.put_u(str.width);
  o.put(' ');
  o.put_u(str.lay);
  o.line_end();
}

void out_t_string(TraxOut& w, const TRAX_STRING& str) {
  out_str(w, 2, str.flag_string);
  out_t_head_str_flag(w, str);
  out_str(w, str.string_size, str.string);
}

void out_t_comp_ref(TraxOut& w, const TRAX_COMP_REF& ref) {
  out_t_xy(w, ref.xy);
  // The display and placement settings are always written as 1 1 2.
  w.out_handle.write("1 1 2");
  w.out_handle.line_end();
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

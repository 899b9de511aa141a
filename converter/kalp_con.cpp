#include "kalp_con.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace kalp {

const char* const CS = "CS";
const char* const CT = "CT";
const char* const CP = "CP";
const char* const FT = "FT";
const char* const FS = "FS";
const char* const FV = "FV";

namespace {

std::uint64_t file_offset_of(const Conversion& run, const std::uint8_t* at) {
  return run.section.file_offset + static_cast<std::uint64_t>(at - run.section.begin);
}

// The text of one message, built in place: a damage is still named when
// memory has run out. Every message of the converters fits; a longer one
// would be cut.
class Text {
 public:
  Text() = default;
  Text(std::string_view s) { *this += s; }
  Text& operator+=(std::string_view s) {
    const std::size_t n = std::min(s.size(), sizeof chars_ - size_);
    std::memcpy(chars_ + size_, s.data(), n);
    size_ += n;
    return *this;
  }
  operator std::string_view() const { return {chars_, size_}; }

 private:
  char chars_[192];
  std::size_t size_ = 0;
};

Text operator+(Text a, std::string_view b) { return a += b; }
Text operator+(std::string_view a, const Text& b) { return Text(a) += b; }
Text operator+(Text a, const Text& b) { return a += b; }

Text num(std::uint64_t v) {
  char digits[20];
  const char* end = std::to_chars(digits, digits + sizeof digits, v).ptr;
  return Text(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

}  // namespace

void count_damage(Conversion& run, std::uint64_t at) {
  if (run.damage_count++ != 0) return;
  run.records_before_damage = run.records;
  run.first_damage_at = at;
}

void report_damage(Conversion& run, const std::uint8_t* at, std::string_view what) {
  count_damage(run, file_offset_of(run, at));
  run.console << "***" << run.section.name << " section damaged at byte "
              << file_offset_of(run, at) << ": " << what << " !\n";
}

void report_line_end(Conversion& run, const std::uint8_t* at) {
  ++run.line_end_texts;
  run.console << "***Text at byte " << file_offset_of(run, at) << ": a line end written as a blank !\n";
}

void report_overrun(Conversion& run, const std::uint8_t* at, std::string_view what) {
  SectionInfo& s = run.section;
  if (!s.cut_short) {
    report_damage(run, at, what);
    return;
  }
  if (s.reported) return;
  s.reported = true;
  count_damage(run, file_offset_of(run, at));
  run.console << "***" << s.name << " section cut short at byte " << file_offset_of(run, at);
  if (s.read_error != 0) {
    run.console << ": the file cannot be read past byte " << s.file_end << " (" << std::strerror(s.read_error)
                << ") !\n";
  } else {
    run.console << ": the file ends at byte " << s.file_end << " !\n";
  }
}

// ---------------------------------------------------------------------------
// Text placement. Every quantity is a 16-bit unsigned value that wraps where
// it is formed; only the move across the text is exact and truncated.

namespace {

std::uint16_t wrap16(std::int64_t v) { return static_cast<std::uint16_t>(v); }

// c + v/2 and c - v/2, exact, truncated toward zero, low 16 bits kept.
std::uint16_t half_up(std::uint16_t c, std::uint16_t v) {
  return wrap16((2 * std::int64_t{c} + v) / 2);
}
std::uint16_t half_down(std::uint16_t c, std::uint16_t v) {
  return wrap16((2 * std::int64_t{c} - v) / 2);
}

std::uint16_t text_offset(std::uint8_t L, std::uint16_t h, bool component_rule) {
  if (component_rule) {
    std::uint16_t a = wrap16(wrap16(3 * L) * std::int64_t{h});
    return static_cast<std::uint16_t>(wrap16((a >> 1) - (h >> 1)) >> 1);
  }
  std::uint16_t k = static_cast<std::uint16_t>(L >> 1);
  std::uint16_t a = wrap16(wrap16(3 * k) * std::int64_t{h});
  std::uint16_t e = (L & 1) == 0 ? static_cast<std::uint16_t>(h >> 1)
                                 : static_cast<std::uint16_t>(wrap16(5 * std::int64_t{h}) >> 2);
  return wrap16((a >> 1) + e);
}

}  // namespace

void string_flag_equ(const orCAD_STRING_FLAG& flag, TRAX_STRING& t_string,
                     std::uint8_t comp_boder_text) {
  const std::uint16_t h = flag.h_size;
  const std::uint16_t v = flag.v_size;
  const std::uint16_t ox = flag.xy.x;
  const std::uint16_t oy = flag.xy.y;
  t_string.size = static_cast<std::uint16_t>(wrap16(3 * std::int64_t{h}) >> 1);
  t_string.string_size = flag.string_long;
  const std::uint16_t offset = text_offset(flag.string_long, h, comp_boder_text == 0);
  const std::uint16_t plus = wrap16(std::int64_t{ox} + offset);
  const std::uint16_t minus = wrap16(std::int64_t{ox} - offset);
  const std::uint16_t y_plus = wrap16(std::int64_t{oy} + offset);
  const std::uint16_t y_minus = wrap16(std::int64_t{oy} - offset);
  switch (flag.dir) {
    case 0: t_string.xy = {plus, half_up(oy, v)}; t_string.dir = 16; break;
    case 1: t_string.xy = {half_down(ox, v), y_plus}; t_string.dir = 17; break;
    case 2: t_string.xy = {minus, half_down(oy, v)}; t_string.dir = 18; break;
    case 3: t_string.xy = {half_up(ox, v), y_minus}; t_string.dir = 19; break;
    case 256: t_string.xy = {minus, half_up(oy, v)}; t_string.dir = 0; break;
    case 257: t_string.xy = {half_down(ox, v), y_minus}; t_string.dir = 3; break;
    case 258: t_string.xy = {plus, half_down(oy, v)}; t_string.dir = 2; break;
    case 259: t_string.xy = {half_up(ox, v), y_plus}; t_string.dir = 1; break;
    default: break;  // unknown orientation: the caller's preset stands
  }
}

void pro_com_str(std::span<const std::uint8_t, kCompTextChars> str, orCAD_STRING_FLAG& flag) {
  // The count never passes below zero, and never reaches past the 8-character field.
  std::uint8_t count = flag.string_long;
  for (std::size_t i = kCompTextChars; i > 0 && count > 0 && str[i - 1] == ' '; --i) --count;
  if (count > kCompTextChars) count = kCompTextChars;
  flag.string_long = count;
}

void pad_vh_change(orCAD_PAD& pad) { std::swap(pad.vh_size.x, pad.vh_size.y); }

// ---------------------------------------------------------------------------
// Components.

namespace {

std::uint8_t module_layer(std::uint8_t boder_lay) {
  switch (boder_lay) {
    case 0: return 8;
    case 1: return 7;
    default: return 7;  // an unknown side goes to the component layer of side 1
  }
}

std::uint8_t pad_shape(std::uint8_t type) {
  switch (type) {
    case 1: return 1;
    case 3: return 4;
    default: return 2;
  }
}

std::uint8_t pad_layer(std::uint8_t lay) {
  switch (lay) {
    case 1: return 1;
    case 2: return 6;
    default: return 13;  // 3, and any unknown code, mean both sides
  }
}

// One component text record: its 8 characters, and its attributes trimmed of
// the blanks that fill the field.
struct CompText {
  std::span<const std::uint8_t, kCompTextChars> chars;
  orCAD_STRING_FLAG flag;
};

CompText comp_text(std::span<const std::uint8_t, kCompTextSize> rec) {
  CompText t{rec.subspan<4, kCompTextChars>(), decode_string_flag(rec.subspan<12, kStringFlagSize>())};
  pro_com_str(t.chars, t.flag);
  return t;
}

// The whole records of a list, and a message for any piece left over.
std::size_t whole_records(Conversion& run, const std::uint8_t* begin, std::size_t bytes,
                          std::size_t record_size, const char* list) {
  std::size_t n = bytes / record_size;
  if (bytes % record_size != 0) {
    report_damage(run, begin + n * record_size,
                  Text(list) + " of " + num(bytes) + " bytes is not a whole number of " +
                      num(record_size) + "-byte records");
  }
  return n;
}

}  // namespace

void comp_con(Conversion& run, const std::uint8_t* begin_buffer, const std::uint8_t* end_buffer) {
  const ByteView section(begin_buffer, end_buffer);
  std::size_t free_ptr = 0;
  while (free_ptr != section.size()) {
    const std::uint8_t* record = begin_buffer + free_ptr;
    auto head_bytes = section.fixed<kModuleHeadSize>(free_ptr);
    if (!head_bytes) {
      report_overrun(run, record,
                     "a component record head of 48 bytes runs past the section's end, " +
                         num(section.size() - free_ptr) + " bytes are left");
      return;
    }
    const MODULE_HEAD head = decode_module_head(*head_bytes);
    if (head.all_size1 < kModuleHeadSize) {
      report_damage(run, record,
                    "component record length " + num(head.all_size1) + " is shorter than its 48-byte head");
      return;
    }
    if (!section.has(free_ptr, head.all_size1)) {
      report_overrun(run, record,
                     "component record length " + num(head.all_size1) + " runs past the section's end, " +
                         num(section.size() - free_ptr) + " bytes are left");
      return;
    }
    if (head.head_size < kModuleHeadSize) {
      report_damage(run, record,
                    "outline offset " + num(head.head_size) + " lies inside the 48-byte record head");
    } else if (head.head_size > head._pad_size) {
      report_damage(run, record,
                    "outline offset " + num(head.head_size) + " lies behind pad list offset " +
                        num(head._pad_size));
    } else if (head._pad_size > head.all_size1) {
      report_damage(run, record,
                    "pad list offset " + num(head._pad_size) + " lies behind record length " +
                        num(head.all_size1));
    } else {
      // Its head holds together: the record is read, whatever its lists hold.
      ++run.records;
      out_frame(run.writer, "COMP");
      sub_comp_con(run, record, record + head.all_size1);
      out_frame(run.writer, "ENDCOMP");
    }
    free_ptr += head.all_size1;
  }
}

void sub_comp_con(Conversion& run, const std::uint8_t* ptr, const std::uint8_t* end_buffer) {
  // comp_con has checked that the head is whole and its three offsets are in order.
  const ByteView rec(ptr, end_buffer);
  const MODULE_HEAD head = decode_module_head(*rec.fixed<kModuleHeadSize>(0));
  const std::size_t boder_ptr = head.head_size;
  const std::size_t pad_ptr = head._pad_size;

  // The outline ends at the first 4-byte zero group, which opens the first text record.
  std::size_t mod_str_ptr = boder_ptr;
  std::size_t text_begin = 0;
  for (;;) {
    if (mod_str_ptr == pad_ptr) {
      text_begin = mod_str_ptr;
      break;
    }
    auto group = rec.fixed<4>(mod_str_ptr);
    if (group && pad_ptr - mod_str_ptr >= 4 && load_u32le(*group) == 0) {
      text_begin = mod_str_ptr;
      break;
    }
    if (pad_ptr - mod_str_ptr < kLineFlagSize) {
      report_damage(run, ptr + mod_str_ptr,
                    "outline list runs into the pad list at offset " + num(pad_ptr) +
                        " without its closing zero group");
      text_begin = pad_ptr;  // the leftover bytes are not a text record either
      break;
    }
    mod_str_ptr += kLineFlagSize;
  }

  const std::uint8_t module_lay = module_layer(head.boder_lay);

  TRAX_COMP_HEAD comp;
  comp.pattern_string = head.file_name;
  xy_equ(comp.ref.xy, head.ref_point_xy);
  for (TRAX_STRING* t : {&comp.designator, &comp.common}) {
    xy_equ(t->xy, head.ref_point_xy);
    t->size = 0;
    t->dir = 0;
    t->width = 10;
    t->lay = module_lay;
    t->string_size = 0;
  }

  const std::size_t texts =
      whole_records(run, ptr + text_begin, pad_ptr - text_begin, kCompTextSize, "text list");
  std::size_t free_ptr = text_begin;
  auto next_text = [&] {
    CompText t = comp_text(*rec.fixed<kCompTextSize>(free_ptr));
    free_ptr += kCompTextSize;
    return t;
  };
  if (texts >= 1) {
    CompText t = next_text();
    comp.designator_string = t.chars.data();
    string_flag_equ(t.flag, comp.designator, 0);
  }
  if (texts >= 2) {
    CompText t = next_text();
    comp.common_string = t.chars.data();
    string_flag_equ(t.flag, comp.common, 0);
  }
  const CompHeadLineEnds line_ends = out_t_comp_head(run.writer, comp);
  if (line_ends.designator) report_line_end(run, comp.designator_string);
  if (line_ends.pattern) report_line_end(run, comp.pattern_string);
  if (line_ends.common) report_line_end(run, comp.common_string);

  TRAX_STRING further;
  further.flag_string = CS;
  further.lay = module_lay;
  further.width = 10;
  for (std::size_t i = 2; i < texts; ++i) {
    CompText t = next_text();
    // A text of unknown orientation stays at its own anchor, direction 0.
    xy_equ(further.xy, t.flag.xy);
    further.dir = 0;
    further.string = t.chars.data();
    string_flag_equ(t.flag, further, 0);
    if (out_t_string(run.writer, further)) report_line_end(run, further.string);
  }

  boder_con(run, ptr + boder_ptr, ptr + mod_str_ptr, module_lay);
  pad_con(run, ptr + pad_ptr, end_buffer);
}

void boder_con(Conversion& run, const std::uint8_t* begin_buffer, const std::uint8_t* end_buffer,
               std::uint8_t lay) {
  const ByteView list(begin_buffer, end_buffer);
  TRAX_LINE line;
  line.flag_string = CT;
  line.width = 10;
  line.lay = lay;
  bool have_start = false;
  TrackWriter out(run.writer);
  for (std::size_t free_ptr = 0;; free_ptr += kLineFlagSize) {
    auto bytes = list.fixed<kLineFlagSize>(free_ptr);
    if (!bytes) break;
    const orCAD_LINE_FLAG v = decode_line_flag(*bytes);
    if (v.type == 0) {
      xy_equ(line.xy1, v.xy);
      have_start = true;
    } else if (v.type == 1) {
      // A draw with no start point before it starts the outline instead.
      if (have_start) {
        xy_equ(line.xy2, v.xy);
        out.line(line);
      }
      xy_equ(line.xy1, v.xy);
      have_start = true;
    }
  }
}

void pad_con(Conversion& run, const std::uint8_t* begin_buffer, const std::uint8_t* end_buffer) {
  const ByteView list(begin_buffer, end_buffer);
  const std::size_t pads = whole_records(run, begin_buffer, list.size(), kPadSize, "pad list");
  TRAX_PAD trax_pad;
  trax_pad.flag_string = CP;
  for (std::size_t i = 0; i < pads; ++i) {
    orCAD_PAD pad = decode_pad(*list.fixed<kPadSize>(i * kPadSize));
    if (pad.oritent == 1) pad_vh_change(pad);
    trax_pad.dip_string = pad.dip;
    trax_pad.r = pad.drill;
    xy_equ(trax_pad.xy, pad.xy);
    xy_equ(trax_pad.xy_size, pad.vh_size);
    trax_pad.lay = pad_layer(pad.lay);
    trax_pad.type = pad_shape(pad.type);
    if (out_t_pad(run.writer, trax_pad)) report_line_end(run, pad.dip);
  }
}

// ---------------------------------------------------------------------------
// Free texts.

namespace {

std::uint8_t free_text_layer(std::uint8_t lay) {
  switch (lay) {
    case 0: return 8;
    case 1: return 6;
    case 16: return 7;
    case 17: return 1;
    default: return 7;
  }
}

}  // namespace

void string_con(Conversion& run, const std::uint8_t* begin_buffer, const std::uint8_t* end_buffer) {
  const ByteView section(begin_buffer, end_buffer);
  std::size_t free_ptr = 0;
  while (free_ptr != section.size()) {
    const std::uint8_t* record = begin_buffer + free_ptr;
    auto fixed = section.fixed<kFreeTextFixedSize>(free_ptr);
    if (!fixed) {
      report_overrun(run, record,
                     "a free text of at least 24 bytes runs past the section's end, " +
                         num(section.size() - free_ptr) + " bytes are left");
      return;
    }
    const orCAD_STRING_FLAG flag = decode_string_flag(fixed->subspan<12, kStringFlagSize>());
    if (!section.has(free_ptr + kFreeTextFixedSize, flag.string_long)) {
      report_overrun(run, record,
                     "a free text of " + num(kFreeTextFixedSize + flag.string_long) +
                         " bytes runs past the section's end, " + num(section.size() - free_ptr) +
                         " bytes are left");
      return;
    }
    TRAX_STRING text;
    text.flag_string = FS;
    text.width = 10;
    text.lay = free_text_layer(flag.lay);
    // A text of unknown orientation stays at its own anchor, direction 0.
    xy_equ(text.xy, flag.xy);
    text.dir = 0;
    string_flag_equ(flag, text, 1);
    text.string = record + kFreeTextFixedSize;
    text.string_size = flag.string_long;
    if (out_t_string(run.writer, text)) report_line_end(run, text.string);
    ++run.records;
    free_ptr += kFreeTextFixedSize + flag.string_long;
  }
}

// ---------------------------------------------------------------------------
// Board edge, tracks and vias.

// The walks of the board edge and of the tracks work out the digits of
// every vertex as they come, before they know whether a track ends there:
// the loads of the digits of many vertices are then under way at once,
// where the board's numbers are scattered, and none waits for a jump to be
// decided. A track's start is the vertex before it, whose digits are at hand.

void edag_con(Conversion& run, const std::uint8_t* begin_buffer, const std::uint8_t* end_buffer) {
  const ByteView section(begin_buffer, end_buffer);
  run.records += section.size() / kVertexRecordSize;
  TrackWriter out(run.writer);
  const digits::Word width = digits::of_u8(10);
  const digits::Word lay = digits::of_u8(11);
  // Every vertex is the start of the next line; a draw ends one there. A
  // draw with no start point before it starts the outline instead.
  TrackWriter::Point start{};
  bool have_start = false;
  for (std::size_t free_ptr = 0; section.has(free_ptr, kVertexRecordSize); free_ptr += kVertexRecordSize) {
    const orCAD_LINE_FLAG v = decode_line_flag(*section.fixed<kLineFlagSize>(free_ptr));
    const TrackWriter::Point here = out.point(v.xy.x, v.xy.y);
    if ((v.type & 1) != 0 && have_start) out.line(FT, start, here, width, lay);
    start = here;
    have_start = true;
  }
}

namespace {

// The tracks and vias, up to the first record on another layer than the two
// copper layers: false when such a record stopped them. Nothing in here can
// throw, so the writer's cursor and state stay in registers.
bool track_records(TraxOut& writer, const ByteView section) noexcept {
  TrackWriter out(writer);
  const digits::Word copper[2] = {digits::of_u8(6), digits::of_u8(1)};
  TrackWriter::Point start{};
  digits::Word start_width = digits::of_u8(0);
  bool have_start = false;
  for (std::size_t free_ptr = 0; section.has(free_ptr, kVertexRecordSize); free_ptr += kVertexRecordSize) {
    const orCAD_LINE_FLAG v = decode_line_flag(*section.fixed<kLineFlagSize>(free_ptr));
    const unsigned layer = v.type >> 4;
    const unsigned kind = v.type & 15;
    if (layer >= 2) return false;
    const TrackWriter::Point here = out.point(v.xy.x, v.xy.y);
    const digits::Word width = digits::of_u8(v.width);
    if (kind == 6 || kind == 7) out.via(FV, here, width);
    if (kind >= 10 && kind <= 13) continue;  // not a path step: the path runs on across it
    // A draw with no start point before it starts the path instead. A track
    // takes the width of its start point and the layer of its end.
    if ((kind & 1) != 0 && have_start) out.line(FT, start, here, start_width, copper[layer]);
    start = here;
    start_width = width;
    have_start = true;
  }
  return true;
}

}  // namespace

void line_con(Conversion& run, const std::uint8_t* begin_buffer, const std::uint8_t* end_buffer) {
  run.records += static_cast<std::size_t>(end_buffer - begin_buffer) / kVertexRecordSize;
  if (track_records(run.writer, ByteView(begin_buffer, end_buffer))) return;
  run.track_layer_refused = true;
  run.console << "***This program Only for double-side board !\n"
              << "***Convert Abort !\n";
}

}  // namespace kalp

#include "kalp_con.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <charconv>
#include <cstring>

#include "buffer_pages.h"
#include "parallel.h"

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
  // Every candidate anchor is worked out and the orientation picks one of
  // each from a table: on a board of mixed orientations a jump would be a
  // guess. The last entry is an unknown orientation: the caller's preset
  // stands.
  const std::uint16_t xs[5] = {plus, minus, half_down(ox, v), half_up(ox, v), t_string.xy.x};
  const std::uint16_t ys[5] = {half_up(oy, v), half_down(oy, v), y_plus, y_minus, t_string.xy.y};
  struct Placement {
    std::uint8_t x, y, dir;
  };
  static constexpr Placement kPlacements[9] = {
      {0, 0, 16}, {2, 2, 17}, {1, 1, 18}, {3, 3, 19},  // 0 to 3
      {1, 0, 0},  {2, 3, 3},  {0, 1, 2},  {3, 2, 1},   // 256 to 259
      {4, 4, 0}};
  const unsigned d = flag.dir;
  const bool known = (d & ~0x103u) == 0;  // 0 to 3 and 256 to 259
  const Placement& p = kPlacements[known ? (d & 3) | (d >> 6 & 4) : 8];
  t_string.xy = {xs[p.x], ys[p.y]};
  t_string.dir = known ? p.dir : t_string.dir;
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

// The pads' shapes and layers are looked up rather than jumped to: on a
// board whose pads mix them, every jump would be a guess, and a wrong one
// holds up the loads of the pad's digits behind it.
std::uint8_t pad_shape(std::uint8_t type) {
  static constexpr std::uint8_t kShapes[5] = {2, 1, 2, 4, 2};  // 1 and 3 have shapes of their own
  return kShapes[std::min<unsigned>(type, 4)];
}

std::uint8_t pad_layer(std::uint8_t lay) {
  static constexpr std::uint8_t kLayers[4] = {13, 1, 6, 13};  // 3, and any unknown code, mean both sides
  return kLayers[std::min<unsigned>(lay, 3)];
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
    const orCAD_PAD pad = decode_pad(*list.fixed<kPadSize>(i * kPadSize));
    trax_pad.dip_string = pad.dip;
    trax_pad.r = pad.drill;
    xy_equ(trax_pad.xy, pad.xy);
    // A pad turned a quarter has its sizes swapped: chosen, not jumped to.
    orCAD_PAD turned = pad;
    pad_vh_change(turned);
    xy_equ(trax_pad.xy_size, pad.oritent == 1 ? turned.vh_size : pad.vh_size);
    trax_pad.lay = pad_layer(pad.lay);
    trax_pad.type = pad_shape(pad.type);
    if (out_t_pad(run.writer, trax_pad)) report_line_end(run, pad.dip);
  }
}

// ---------------------------------------------------------------------------
// Free texts.

namespace {

// Looked up, not jumped to, like the pads' layers.
std::uint8_t free_text_layer(std::uint8_t lay) {
  static constexpr std::uint8_t kLayers[19] = {8, 6, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 1, 7};
  return kLayers[std::min<unsigned>(lay, 18)];  // 0, 1, 16 and 17 are known; any other is 7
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

// The walks of the board edge and of the tracks take 64 vertices at a time:
// first the kind of each, as one bit a vertex in a few masks, then only the
// vertices where something is written, found as the set bits of a mask. The
// jump on a vertex's kind, which no processor can predict on a board whose
// kinds are mixed at random, becomes a data dependence; a vertex that writes
// nothing costs one pass over its kind byte. A track's start is the path
// vertex before it, found in the mask of path vertices.

namespace {

constexpr std::size_t kWalkBlock = 64;

// The kinds of up to 64 vertices of a walk, one mask of each class of kind:
// bit j stands for the block's vertex j.
struct KindBits {
  std::uint64_t draws = 0;    // a track ends here, when a path vertex lies before it
  std::uint64_t vias = 0;     // a via stands here
  std::uint64_t skips = 0;    // not a path step: the path runs on across it
  std::uint64_t foreign = 0;  // on another layer than the two copper layers
};

// The vertices of a walk, read through the bounded view.
class Vertices {
 public:
  explicit Vertices(const ByteView section) : section_(section) {}
  std::size_t count() const { return section_.size() / kVertexRecordSize; }
  orCAD_LINE_FLAG at(std::size_t i) const {
    return decode_line_flag(*section_.fixed<kLineFlagSize>(i * kVertexRecordSize));
  }
  // The kind bytes of eight vertices from vertex `first` on, the first in
  // the lowest byte; 0 for those past the last.
  std::uint64_t kinds8(std::size_t first) const {
    std::uint64_t kinds = 0;
    if (auto group = section_.fixed<8 * kVertexRecordSize>(first * kVertexRecordSize)) {
      for (std::size_t k = 0; k < 8; ++k) kinds |= std::uint64_t{(*group)[k * kVertexRecordSize]} << 8 * k;
      return kinds;
    }
    const std::size_t n = std::min<std::size_t>(8, count() - first);
    for (std::size_t k = 0; k < n; ++k) kinds |= std::uint64_t{kind(first + k)} << 8 * k;
    return kinds;
  }

 private:
  std::uint8_t kind(std::size_t i) const { return (*section_.fixed<1>(i * kVertexRecordSize))[0]; }
  ByteView section_;
};

// Eight bytes that are each 0 or 1 as eight bits, the lowest byte's lowest.
std::uint64_t byte_bits(std::uint64_t ones) { return (ones * 0x0102040810204080u) >> 56; }

// Bit b of each of the eight bytes, in the lowest bit of its byte.
std::uint64_t bit_of_bytes(std::uint64_t bytes, unsigned b) { return bytes >> b & 0x0101010101010101u; }

}  // namespace

namespace {

// The board edge's lines of the blocks from vertex `first` (a multiple of
// 64) up to vertex `end`. Every vertex is the start of the next line; a draw
// ends one there. A draw with no start point before it (the first vertex)
// starts the outline instead.
template <class Out>
void edge_walk(Out& out, const Vertices& vertices, std::size_t begin, std::size_t end) noexcept {
  const digits::Word width = digits::of_u8(10);
  const digits::Word lay = digits::of_u8(11);
  for (std::size_t first = begin; first < end; first += kWalkBlock) {
    const std::size_t size = std::min(kWalkBlock, end - first);
    std::uint64_t draws = 0;
    for (std::size_t j = 0; j < size; j += 8) draws |= byte_bits(bit_of_bytes(vertices.kinds8(first + j), 0)) << j;
    if (first == 0) draws &= ~std::uint64_t{1};
    while (draws != 0) {
      const std::size_t i = first + static_cast<std::size_t>(std::countr_zero(draws));
      draws &= draws - 1;
      const orCAD_LINE_FLAG from = vertices.at(i - 1);
      const orCAD_LINE_FLAG to = vertices.at(i);
      out.line(FT, out.point(from.xy.x, from.xy.y), out.point(to.xy.x, to.xy.y), width, lay);
    }
  }
}

}  // namespace

namespace {

KindBits track_kinds(const Vertices& vertices, std::size_t first, std::size_t size) {
  KindBits k;
  for (std::size_t j = 0; j < size; j += 8) {
    // A kind byte is the layer above the code; the codes 10 to 13 (binary
    // 1010 to 1101) are the skips, 6 and 7 (011x) the vias.
    const std::uint64_t kinds = vertices.kinds8(first + j);
    const std::uint64_t b1 = bit_of_bytes(kinds, 1), b2 = bit_of_bytes(kinds, 2), b3 = bit_of_bytes(kinds, 3);
    const std::uint64_t skip = b3 & (b2 ^ b1);
    k.skips |= byte_bits(skip) << j;
    k.vias |= byte_bits(~b3 & b2 & b1) << j;
    k.draws |= byte_bits(bit_of_bytes(kinds, 0) & ~skip) << j;
    k.foreign |= byte_bits(bit_of_bytes(kinds, 5) | bit_of_bytes(kinds, 6) | bit_of_bytes(kinds, 7)) << j;
  }
  return k;
}

constexpr std::size_t kNone = ~std::size_t{0};

// The tracks and vias of the blocks from vertex `first` (a multiple of 64)
// up to vertex `end` (a multiple of 64 or the last), up to the first record
// on another layer than the two copper layers: false when such a record
// stopped them. last_path is the last path vertex before `first`, or kNone.
// Out writes (TrackWriter, PartWriter) or counts (TrackCounter). Nothing in
// here can throw, so the writer's cursor and state stay in registers.
template <class Out>
bool track_walk(Out& out, const Vertices& vertices, std::size_t begin, std::size_t end,
                std::size_t last_path) noexcept {
  const digits::Word copper[2] = {digits::of_u8(6), digits::of_u8(1)};
  for (std::size_t first = begin; first < end; first += kWalkBlock) {
    const std::size_t size = std::min(kWalkBlock, end - first);
    KindBits k = track_kinds(vertices, first, size);
    // The vertices of the block, up to the first one on a foreign layer.
    const std::uint64_t in_block = size == kWalkBlock ? ~std::uint64_t{0} : (std::uint64_t{1} << size) - 1;
    const std::uint64_t kept = k.foreign != 0 ? (k.foreign & -k.foreign) - 1 : in_block;
    const std::uint64_t path = ~k.skips & kept;
    k.vias &= kept;
    k.draws &= kept;
    for (std::uint64_t marked = k.vias | k.draws; marked != 0; marked &= marked - 1) {
      const auto j = static_cast<std::size_t>(std::countr_zero(marked));
      const orCAD_LINE_FLAG v = vertices.at(first + j);
      const auto here = out.point(v.xy.x, v.xy.y);
      if ((k.vias >> j & 1) != 0) out.via(FV, here, digits::of_u8(v.width));
      if ((k.draws >> j & 1) == 0) continue;
      // A draw with no start point before it starts the path instead. A
      // track takes the width of its start point and the layer of its end.
      const std::uint64_t before = path & ((std::uint64_t{1} << j) - 1);
      const std::size_t from =
          before != 0 ? first + 63 - static_cast<std::size_t>(std::countl_zero(before)) : last_path;
      if (from == kNone) continue;
      const orCAD_LINE_FLAG s = vertices.at(from);
      out.line(FT, out.point(s.xy.x, s.xy.y), here, digits::of_u8(s.width), copper[v.type >> 4]);
    }
    if (path != 0) last_path = first + 63 - static_cast<std::size_t>(std::countl_zero(path));
    if (k.foreign != 0) return false;
  }
  return true;
}

bool track_records(TraxOut& writer, const Vertices& vertices) noexcept {
  TrackWriter out(writer);
  return track_walk(out, vertices, 0, vertices.count(), kNone);
}

// The last path vertex before vertex `first` (a multiple of 64), or kNone:
// the path runs on across skips, so a walk that begins at `first` takes up
// from there. A vertex on a foreign layer before it does not matter: the
// walk before it stops there, and no part after it writes anything.
std::size_t last_path_before(const Vertices& vertices, std::size_t first) noexcept {
  while (first != 0) {
    first -= kWalkBlock;
    const std::uint64_t path = ~track_kinds(vertices, first, kWalkBlock).skips;
    if (path != 0) return first + 63 - static_cast<std::size_t>(std::countl_zero(path));
  }
  return kNone;
}

// The fewest blocks of a part that a walk chooses itself: on fewer, the
// rounds on the threads cost more than they save.
constexpr std::size_t kLeastPartBlocks = 16;
constexpr std::size_t kMostParts = WalkParts::kMost;

// The walk of the tracks and vias; a part takes up the path from the last
// path vertex before it.
struct TrackWalk {
  const Vertices& vertices;
  void prepare(WalkPart& p) const noexcept { p.last_path = last_path_before(vertices, p.first); }
  template <class Out>
  bool walk(Out& out, const WalkPart& p) const noexcept {
    return track_walk(out, vertices, p.first, p.end, p.last_path);
  }
};

// The walk of the board edge: each line needs only the vertex before its end.
struct EdgeWalk {
  const Vertices& vertices;
  void prepare(WalkPart&) const noexcept {}
  template <class Out>
  bool walk(Out& out, const WalkPart& p) const noexcept {
    edge_walk(out, vertices, p.first, p.end);
    return true;
  }
};

template <class Walk>
struct PartsJob {
  const Walk& walk;
  std::uint16_t max_edag;
  unsigned threads;
  const WalkPart* parts;
  std::size_t count;  // the parts that write
  std::uintptr_t ahead_begin;  // the text's pages faulted in ahead (WalkParts)
  std::uintptr_t ahead_end;
};

// Threads that fault pages in side by side, at most: more wait on one
// another for the page tables (populate_pages_in_stretches).
constexpr unsigned kFaultingThreads = 4;

// Writes one counted part into its place in the text of its walk at `text`.
template <class Walk>
void write_part(const Walk& walk, const WalkPart& p, char* text, std::uint16_t max_edag) noexcept {
  PartWriter out(text + p.at, text + p.at + p.length, max_edag);
  walk.walk(out, p);
  [[maybe_unused]] const bool exact = out.finish();
  assert(exact);
}

// Writes each part into its stretch of the text at `text`, on the threads.
template <class Walk>
void fill_parts(void* context, char* text) noexcept {
  const PartsJob<Walk>& job = *static_cast<const PartsJob<Walk>*>(context);
  run_parts(job.threads, job.count,
            [&](std::size_t i) noexcept { write_part(job.walk, job.parts[i], text, job.max_edag); });
}

// Faults in the pages of the parts' stretch of text before they are
// written, on up to four of the threads (populate_pages_in_stretches),
// leaving out those faulted in ahead. Job: PartsJob or WalksJob.
template <class Job>
void populate_parts(void* context, void* at, std::size_t n) noexcept {
  const Job& job = *static_cast<const Job*>(context);
  PageRange rest[2];
  populate_pages_in_stretches(outside({at, n}, job.ahead_begin, job.ahead_end, rest),
                              std::min(job.threads, kFaultingThreads));
}

// The parts of a counted walk that write, each given its place from `at`
// on: up to the first that meets a vertex on a foreign layer. Returns the
// end of their text.
std::size_t place_parts(WalkParts& counted, std::size_t at, std::size_t& writing) noexcept {
  writing = 0;
  while (writing < counted.count) {
    WalkPart& p = counted.parts[writing++];
    p.at = at;
    at += p.length;
    if (p.foreign) break;
  }
  return at;
}

// Cuts a walk of n vertices into parts at blocks of 64.
void cut_parts(WalkParts& into, std::size_t n, unsigned threads, std::size_t part_vertices) noexcept {
  const std::size_t blocks = (n + kWalkBlock - 1) / kWalkBlock;
  std::size_t part_blocks = part_vertices != 0 ? (part_vertices + kWalkBlock - 1) / kWalkBlock
                                               : std::max(kLeastPartBlocks, (blocks + 2 * threads - 1) / (2 * threads));
  part_blocks = std::max(part_blocks, (blocks + kMostParts - 1) / kMostParts);
  into.count = 0;
  for (std::size_t b = 0; b < blocks; b += part_blocks) {
    into.parts[into.count].first = b * kWalkBlock;
    into.parts[into.count].end = std::min(n, (b + part_blocks) * kWalkBlock);
    ++into.count;
  }
}

// Counts one part's text.
template <class Walk>
void count_part(const Walk& walk, WalkPart& p, std::uint16_t max_edag) noexcept {
  walk.prepare(p);
  TrackCounter counter(max_edag);
  p.foreign = !walk.walk(counter, p);
  p.length = counter.length();
}

// Writes the counted parts in place on the threads. False when the sink
// gives no room in place: nothing is written then, and the caller walks
// through the sink's buffer. stopped tells whether a vertex on a foreign
// layer ended the walk: no part after the one that met it writes anything.
template <class Walk>
bool write_parts(TraxOut& writer, const Walk& walk, WalkParts& counted, unsigned threads, bool& stopped) {
  std::size_t writing = 0;
  const std::size_t total = place_parts(counted, 0, writing);
  const PartsJob<Walk> job{walk,    writer.MAX_EDAG,       threads,          counted.parts,
                           writing, counted.ahead_begin, counted.ahead_end};
  if (!writer.out_handle.append_in_place(total, &fill_parts<Walk>, const_cast<PartsJob<Walk>*>(&job),
                                         &populate_parts<PartsJob<Walk>>)) {
    return false;
  }
  stopped = writing != 0 && counted.parts[writing - 1].foreign;
  return true;
}

// The board edge's and the tracks' counted parts written in one stretch,
// the board edge's text first, in one round on the threads.
struct WalksJob {
  const EdgeWalk& edge;
  const WalkParts& edge_parts;
  const TrackWalk& tracks;
  const WalkParts& track_parts;
  std::size_t track_writing;  // the tracks' parts that write
  std::uint16_t max_edag;
  unsigned threads;
  std::uintptr_t ahead_begin;
  std::uintptr_t ahead_end;
};

void fill_walks(void* context, char* text) noexcept {
  const WalksJob& job = *static_cast<const WalksJob*>(context);
  const std::size_t edge = job.edge_parts.count;
  run_parts(job.threads, edge + job.track_writing, [&](std::size_t i) noexcept {
    if (i < edge) return write_part(job.edge, job.edge_parts.parts[i], text, job.max_edag);
    write_part(job.tracks, job.track_parts.parts[i - edge], text, job.max_edag);
  });
}

// As write_parts, for both walks at once (the board edge never stops).
bool write_walks(TraxOut& writer, const EdgeWalk& edge, WalkParts& edge_parts, const TrackWalk& tracks,
                 WalkParts& track_parts, unsigned threads, bool& stopped) {
  std::size_t edge_writing = 0;
  std::size_t track_writing = 0;
  const std::size_t total = place_parts(track_parts, place_parts(edge_parts, 0, edge_writing), track_writing);
  const WalksJob job{edge,     edge_parts, tracks,          track_parts,          track_writing, writer.MAX_EDAG,
                     threads, track_parts.ahead_begin, track_parts.ahead_end};
  if (!writer.out_handle.append_in_place(total, &fill_walks, const_cast<WalksJob*>(&job),
                                         &populate_parts<WalksJob>)) {
    return false;
  }
  stopped = track_writing != 0 && track_parts.parts[track_writing - 1].foreign;
  return true;
}

// A walk of n vertices in parts, each part's text counted and then written
// in place on the threads (see write_parts).
template <class Walk>
bool walk_in_parts(TraxOut& writer, const Walk& walk, std::size_t n, unsigned threads, std::size_t part_vertices,
                   bool& stopped) {
  WalkParts parts;
  cut_parts(parts, n, threads, part_vertices);
  const std::uint16_t max_edag = writer.MAX_EDAG;
  run_parts(threads, parts.count, [&](std::size_t i) noexcept { count_part(walk, parts.parts[i], max_edag); });
  return write_parts(writer, walk, parts, threads, stopped);
}

// Whether a walk runs in parts: on more than one thread, or cut for a test.
bool in_parts(const Conversion& run) { return run.track_threads > 1 || run.track_part_vertices != 0; }

}  // namespace

bool walks_in_parts(const Conversion& run) { return in_parts(run); }

namespace {

// The bytes that the parts that write will write: up to the first that
// meets a vertex on a foreign layer.
std::size_t written_length(const WalkParts& parts) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < parts.count; ++i) {
    n += parts.parts[i].length;
    if (parts.parts[i].foreign) break;
  }
  return n;
}

}  // namespace

void count_walk_parts(Conversion& run, Walks& walks, TextAhead ahead, void (*beside)(void* context), void* context) {
  const Vertices edge(ByteView(walks.edge_begin, walks.edge_end));
  const Vertices tracks(ByteView(walks.track_begin, walks.track_end));
  const unsigned threads = std::max(1u, run.track_threads);
  cut_parts(walks.edge, edge.count(), threads, run.track_part_vertices);
  cut_parts(walks.tracks, tracks.count(), threads, run.track_part_vertices);
  const EdgeWalk edge_walk{edge};
  const TrackWalk track_walk{tracks};
  const std::uint16_t max_edag = run.writer.MAX_EDAG;
  // Taken here: beside() writes to the sink while the pages are faulted in.
  const std::span<char> room = run.writer.out_handle.room_ahead();
  const auto count_and_populate = [&] {
    const unsigned counting = std::max(1u, threads - 1);
    const std::size_t edge_parts = walks.edge.count;
    run_parts(counting, edge_parts + walks.tracks.count, [&](std::size_t i) noexcept {
      if (i < edge_parts) return count_part(edge_walk, walks.edge.parts[i], max_edag);
      count_part(track_walk, walks.tracks.parts[i - edge_parts], max_edag);
    });
    walks.edge.counted = walks.tracks.counted = true;
    const std::size_t walked = written_length(walks.edge) + written_length(walks.tracks);
    // Where the room cannot hold the most text that goes ahead and the
    // walks' behind it, the text may move meanwhile: the walks' writing then
    // faults their pages in itself.
    if (room.size() < ahead.most || room.size() - ahead.most < walked) return;
    const PageRange text[] = {{room.data(), std::min(room.size(), ahead.guess + walked)}};
    populate_pages_in_stretches(text, std::min(counting, kFaultingThreads));
    const auto begin = reinterpret_cast<std::uintptr_t>(room.data());
    walks.edge.ahead_begin = walks.tracks.ahead_begin = begin;
    walks.edge.ahead_end = walks.tracks.ahead_end = begin + text[0].size;
  };
  // The caller takes the first part at once and gives the threads their
  // counts; beside() waits for the first of them to wake.
  run_parts(threads, 2, [&](std::size_t i) {
    if (i == 0) return count_and_populate();
    beside(context);
  });
}

void edag_con(Conversion& run, const std::uint8_t* begin_buffer, const std::uint8_t* end_buffer, WalkParts* counted,
              bool with_tracks) {
  const Vertices vertices(ByteView(begin_buffer, end_buffer));
  const std::size_t n = vertices.count();
  run.records += n;
  if (with_tracks && counted != nullptr && counted->counted) return;
  bool stopped = false;
  const unsigned threads = std::max(1u, run.track_threads);
  if (counted != nullptr && counted->counted) {
    if (write_parts(run.writer, EdgeWalk{vertices}, *counted, threads, stopped)) return;
  } else if (in_parts(run) &&
             walk_in_parts(run.writer, EdgeWalk{vertices}, n, threads, run.track_part_vertices, stopped)) {
    return;
  }
  TrackWriter out(run.writer);
  edge_walk(out, vertices, 0, n);
}

void line_con(Conversion& run, const std::uint8_t* begin_buffer, const std::uint8_t* end_buffer, WalkParts* counted,
              Walks* with_edge) {
  run.records += static_cast<std::size_t>(end_buffer - begin_buffer) / kVertexRecordSize;
  const Vertices vertices(ByteView(begin_buffer, end_buffer));
  bool refused = false;
  const unsigned threads = std::max(1u, run.track_threads);
  bool parts = false;
  if (with_edge != nullptr && with_edge->edge.counted && counted != nullptr && counted->counted) {
    // The board edge's text, held back by edag_con, goes first.
    const Vertices edge(ByteView(with_edge->edge_begin, with_edge->edge_end));
    parts = write_walks(run.writer, EdgeWalk{edge}, with_edge->edge, TrackWalk{vertices}, *counted, threads, refused);
    if (!parts) {
      TrackWriter out(run.writer);
      edge_walk(out, edge, 0, edge.count());
    }
  } else if (counted != nullptr && counted->counted) {
    parts = write_parts(run.writer, TrackWalk{vertices}, *counted, threads, refused);
  } else if (in_parts(run)) {
    parts = walk_in_parts(run.writer, TrackWalk{vertices}, vertices.count(), threads, run.track_part_vertices, refused);
  }
  if (!parts) refused = !track_records(run.writer, vertices);
  if (!refused) return;
  run.track_layer_refused = true;
  run.console << "***This program Only for double-side board !\n"
              << "***Convert Abort !\n";
}

}  // namespace kalp

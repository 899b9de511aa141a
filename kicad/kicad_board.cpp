#include "kicad_board.h"

#include "kicad_nets.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>

namespace kalp::kicad {

namespace {

struct LayerInfo {
  const char* name;
  bool copper;
  bool bottom;
  int inner;  // KiCad's inner copper layer number (In1.Cu is 1), 0 for none
};

// TRAX 2 to 5 are the mid layers, 9 and 10 the planes: inner copper in KiCad.
// 12, the keep-out, goes on a user layer; 13 holds pads only.
constexpr LayerInfo kLayers[] = {
    {nullptr, false, false, 0},      {"F.Cu", true, false, 0},        {"In1.Cu", true, false, 1},
    {"In2.Cu", true, false, 2},      {"In3.Cu", true, false, 3},      {"In4.Cu", true, false, 4},
    {"B.Cu", true, true, 0},         {"F.SilkS", false, false, 0},    {"B.SilkS", false, true, 0},
    {"In5.Cu", true, false, 5},      {"In6.Cu", true, false, 6},      {"Edge.Cuts", false, false, 0},
    {"User.1", false, false, 0},     {nullptr, false, false, 0},
};
constexpr std::uint8_t kPadLayer = 13;
constexpr std::size_t kLayerCount = sizeof kLayers / sizeof kLayers[0];

const LayerInfo& info(std::uint8_t layer) { return layer < kLayerCount ? kLayers[layer] : kLayers[0]; }

constexpr std::string_view kLibrary = "kalp:";

// ISO A sheets, landscape, in mm.
struct Sheet {
  const char* name;
  std::int64_t long_mm, short_mm;
};
constexpr Sheet kSheets[] = {{"A4", 297, 210}, {"A3", 420, 297}, {"A2", 594, 420}, {"A1", 841, 594}, {"A0", 1189, 841}};
constexpr std::int64_t kUnitsPerMm = 10000;
// KiCad's board editor takes no sheet side above 48,000 mil.
constexpr std::int64_t kLargestSheetUnits = 48000 * kUnitsPerMil;

/// A box in TRAX orientation, in units of 0.0001 mm.
struct Box {
  std::int64_t min_x = 0, max_x = 0, min_y = 0, max_y = 0;
  bool empty = true;
  void take(std::int64_t x, std::int64_t y, std::int64_t half_x, std::int64_t half_y) {
    if (empty) {
      min_x = x - half_x, max_x = x + half_x, min_y = y - half_y, max_y = y + half_y;
      empty = false;
      return;
    }
    min_x = std::min(min_x, x - half_x);
    max_x = std::max(max_x, x + half_x);
    min_y = std::min(min_y, y - half_y);
    max_y = std::max(max_y, y + half_y);
  }
  void take(TRAX_XY p, std::int64_t half_x_u, std::int64_t half_y_u) {
    take(p.x * kUnitsPerMil, p.y * kUnitsPerMil, half_x_u, half_y_u);
  }
};

// A half of n mil in units: 127 per mil, exact.
constexpr std::int64_t half(std::int64_t mils) { return mils * (kUnitsPerMil / 2); }

Box board_box(const TraxBoard& board) {
  Box box;
  const auto line = [&](const TRAX_LINE& l) {
    box.take(l.xy1, half(l.width), half(l.width));
    box.take(l.xy2, half(l.width), half(l.width));
  };
  for (const TraxComponent& c : board.components) {
    box.take(c.head.ref.xy, 0, 0);
    box.take(c.head.designator.xy, 0, 0);
    box.take(c.head.common.xy, 0, 0);
    for (const TRAX_STRING& s : c.texts) box.take(s.xy, 0, 0);
    for (const TRAX_LINE& l : c.outline) line(l);
    for (const TRAX_PAD& p : c.pads) box.take(p.xy, half(p.xy_size.x), half(p.xy_size.y));
  }
  for (const TRAX_STRING& s : board.free_texts) box.take(s.xy, 0, 0);
  for (const TRAX_LINE& l : board.free_tracks) line(l);
  for (const TRAX_VIA& v : board.vias) box.take(v.xy, half(v.R), half(v.R));
  return box;
}

constexpr std::uint16_t kCp437[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};
constexpr std::uint16_t kReplacement = 0xFFFD;

void append_characters(std::string& out, const std::uint8_t* chars, std::size_t count, bool escaped);

void append_utf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

/// Writes the board's records into a text that goes to the sink in large parts.
class Writer {
 public:
  Writer(const TraxBoard& board, TraxSink& sink, const Placement& placement, const Nets& nets)
      : board_(board), sink_(sink), place_(placement), nets_(nets) {}

  void run() {
    head();
    for (const TraxComponent& c : board_.components) footprint(c);
    for (const TRAX_STRING& s : board_.free_texts) free_text(s);
    for (std::size_t i = 0; i < board_.free_tracks.size(); ++i) free_track(board_.free_tracks[i], nets_.track_nets[i]);
    for (std::size_t i = 0; i < board_.vias.size(); ++i) via(board_.vias[i], nets_.via_nets[i]);
    out_ += ')';
    end_line();
    sink_.write(out_);
    out_.clear();
  }

 private:
  std::int64_t kx(std::uint16_t x) const { return x * kUnitsPerMil + place_.x_shift; }
  std::int64_t ky(std::uint16_t y) const { return place_.y_shift - y * kUnitsPerMil; }

  void end_line() {
    out_ += "\r\n";
    if (out_.size() >= kPart) {
      sink_.write(out_);
      out_.clear();
    }
  }
  void mm(std::int64_t units) { append_mm(out_, units); }
  void pair(std::int64_t a, std::int64_t b) {
    mm(a);
    out_ += ' ';
    mm(b);
  }
  void quoted(const std::uint8_t* chars, std::size_t count) {
    out_ += '"';
    append_kicad_text(out_, chars, count);
    out_ += '"';
  }
  void quoted(std::string_view s) {
    out_ += '"';
    out_ += s;
    out_ += '"';
  }
  void layer(std::uint8_t l) {
    out_ += " (layer ";
    quoted(info(l).name);
    out_ += ')';
  }

  void net_name(std::size_t net) {
    out_ += '"';
    for (char c : nets_.names[net - 1]) {
      if (c == '"' || c == '\\') out_ += '\\';
      out_ += c;
    }
    out_ += '"';
  }

  void head() {
    out_ += "(kicad_pcb (version 20211014) (generator kalp)";
    end_line();
    out_ += "  (general (thickness 1.6))";
    end_line();
    out_ += "  (paper " + place_.paper + ")";
    end_line();
    out_ += "  (layers";
    end_line();
    out_ += "    (0 \"F.Cu\" signal)";
    end_line();
    for (int i = 1; i <= inner_layers(); ++i) {
      const std::string n = std::to_string(i);
      out_ += "    (" + n + " \"In" + n + ".Cu\" " + (i >= 5 ? "power" : "signal") + ")";
      end_line();
    }
    for (const char* l :
         {"(31 \"B.Cu\" signal)", "(32 \"B.Adhes\" user \"B.Adhesive\")", "(33 \"F.Adhes\" user \"F.Adhesive\")",
          "(34 \"B.Paste\" user)", "(35 \"F.Paste\" user)", "(36 \"B.SilkS\" user \"B.Silkscreen\")",
          "(37 \"F.SilkS\" user \"F.Silkscreen\")", "(38 \"B.Mask\" user)", "(39 \"F.Mask\" user)",
          "(40 \"Dwgs.User\" user \"User.Drawings\")", "(41 \"Cmts.User\" user \"User.Comments\")",
          "(42 \"Eco1.User\" user \"User.Eco1\")", "(43 \"Eco2.User\" user \"User.Eco2\")", "(44 \"Edge.Cuts\" user)",
          "(45 \"Margin\" user)", "(46 \"B.CrtYd\" user \"B.Courtyard\")", "(47 \"F.CrtYd\" user \"F.Courtyard\")",
          "(48 \"B.Fab\" user)", "(49 \"F.Fab\" user)", "(50 \"User.1\" user \"Keep-out\")"}) {
      out_ += "    ";
      out_ += l;
      end_line();
    }
    out_ += "  )";
    end_line();
    // The rules of an old board are its own: KiCad's check holds it only to
    // the least that a TRAX file can say, 1 mil of clearance and of track.
    out_ += "  (setup (pad_to_mask_clearance 0) (trace_min 0.0254) (via_min_size 0.0254) (via_min_drill 0.0254)";
    out_ += " (hole_to_hole_min 0))";
    end_line();
    out_ += "  (net 0 \"\")";
    end_line();
    for (std::size_t i = 0; i < nets_.names.size(); ++i) {
      out_ += "  (net " + std::to_string(i + 1) + " ";
      net_name(i + 1);
      out_ += ')';
      end_line();
    }
    out_ += "  (net_class \"Default\" \"\" (clearance 0.0254) (trace_width 0.0254) (via_dia 0.0254)";
    out_ += " (via_drill 0.0254) (uvia_dia 0.0254) (uvia_drill 0.0254)";
    for (std::size_t i = 0; i < nets_.names.size(); ++i) {
      out_ += " (add_net ";
      net_name(i + 1);
      out_ += ')';
    }
    out_ += ')';
    end_line();
  }

  /// How many inner copper layers the board declares: up to the highest in
  /// use, an even count, since KiCad stacks copper in pairs.
  int inner_layers() const {
    int most = 0;
    const auto use = [&](std::uint8_t l) { most = std::max(most, info(l).inner); };
    for (const TraxComponent& c : board_.components) {
      for (const TRAX_LINE& l : c.outline) use(l.lay);
      for (const TRAX_PAD& p : c.pads) use(p.lay);
      for (const TRAX_STRING& s : c.texts) use(s.lay);
      use(c.head.designator.lay);
      use(c.head.common.lay);
    }
    for (const TRAX_STRING& s : board_.free_texts) use(s.lay);
    for (const TRAX_LINE& l : board_.free_tracks) use(l.lay);
    return (most + 1) / 2 * 2;
  }

  /// A text's placement and look; at (ax, ay) relative to an anchor.
  void text_body(const TRAX_STRING& s, std::int64_t ax, std::int64_t ay) {
    out_ += " (at ";
    pair(kx(s.xy.x) - ax, ky(s.xy.y) - ay);
    // TRAX turns a text clockwise as the picture shows it; KiCad counts
    // degrees the other way round.
    static constexpr const char* kAngles[] = {"", " 270", " 180", " 90"};
    out_ += kAngles[s.dir & 3];
    out_ += ')';
    layer(s.lay);
    end_line();
    out_ += "      (effects (font (size ";
    pair(s.size * kUnitsPerMil, s.size * kUnitsPerMil);
    out_ += ") (thickness ";
    mm(s.width * kUnitsPerMil);
    out_ += ")) (justify left bottom";
    if (info(s.lay).bottom) out_ += " mirror";
    out_ += "))";
    end_line();
  }

  void fp_text(const char* kind, const TRAX_STRING& s, const std::uint8_t* chars, std::size_t count, std::int64_t ax,
               std::int64_t ay) {
    out_ += "    (fp_text ";
    out_ += kind;
    out_ += ' ';
    quoted(chars, count);
    text_body(s, ax, ay);
    out_ += "    )";
    end_line();
  }

  /// KiCad draws a drawing's line of width 0 at its default width of 0.1 mm:
  /// such a line gets the thinnest width that the file can say, 0.0001 mm.
  static std::int64_t graphic_width(std::uint8_t width) { return width != 0 ? width * kUnitsPerMil : 1; }

  void line_ends(const TRAX_LINE& l, std::int64_t ax, std::int64_t ay) {
    out_ += "(start ";
    pair(kx(l.xy1.x) - ax, ky(l.xy1.y) - ay);
    out_ += ") (end ";
    pair(kx(l.xy2.x) - ax, ky(l.xy2.y) - ay);
    out_ += ')';
  }

  void footprint(const TraxComponent& c) {
    const TRAX_COMP_HEAD& h = c.head;
    // The anchor is the reference point, unless an item would then lie beyond
    // KiCad's reach from it: then the centre of the items' box.
    std::int64_t ax = kx(h.ref.xy.x), ay = ky(h.ref.xy.y);
    Box items;
    const auto take = [&](TRAX_XY p) { items.take(kx(p.x), ky(p.y), 0, 0); };
    take(h.designator.xy);
    take(h.common.xy);
    for (const TRAX_STRING& s : c.texts) take(s.xy);
    for (const TRAX_LINE& l : c.outline) take(l.xy1), take(l.xy2);
    for (const TRAX_PAD& p : c.pads) take(p.xy);
    if (items.min_x < ax - kReach || items.max_x > ax + kReach || items.min_y < ay - kReach ||
        items.max_y > ay + kReach) {
      ax = (items.min_x + items.max_x) / 2;
      ay = (items.min_y + items.max_y) / 2;
    }
    const bool bottom = h.designator.lay == 8 || h.designator.lay == 6;

    out_ += "  (footprint \"";
    out_ += kLibrary;
    std::size_t pattern = kTraxPatternChars;
    while (pattern > 0 && h.pattern_string[pattern - 1] == ' ') --pattern;
    // KiCad's footprint names do not take these: it would read them as '_'.
    for (std::size_t i = 0; i < pattern; ++i) {
      const std::uint8_t c = h.pattern_string[i];
      const bool refused = c == '"' || c == '\\' || c == '/' || c == ':' || c == '<' || c == '>';
      const std::uint8_t underscore = '_';
      append_kicad_text(out_, refused ? &underscore : &c, 1);
    }
    out_ += bottom ? "\" (layer \"B.Cu\")" : "\" (layer \"F.Cu\")";
    end_line();
    out_ += "    (at ";
    pair(ax, ay);
    out_ += ')';
    end_line();
    fp_text("reference", h.designator, h.designator_string, h.designator.string_size, ax, ay);
    fp_text("value", h.common, h.common_string, h.common.string_size, ax, ay);
    for (const TRAX_STRING& s : c.texts) fp_text("user", s, s.string, s.string_size, ax, ay);
    for (const TRAX_LINE& l : c.outline) {
      out_ += "    (fp_line ";
      line_ends(l, ax, ay);
      layer(l.lay);
      out_ += " (width ";
      mm(graphic_width(l.width));
      out_ += "))";
      end_line();
    }
    for (const TRAX_PAD& p : c.pads) pad(p, ax, ay);
    out_ += "  )";
    end_line();
  }

  void pad(const TRAX_PAD& p, std::int64_t ax, std::int64_t ay) {
    out_ += "    (pad \"";
    std::size_t name = kTraxPadNameChars;
    while (name > 0 && (p.dip_string[name - 1] == ' ' || p.dip_string[name - 1] == 0)) --name;
    append_kicad_text(out_, p.dip_string, name);
    out_ += '"';
    const std::int64_t w = p.xy_size.x, h = p.xy_size.y;
    // A pad on both sides without a drill gets half its smaller size, at least 1 mil.
    std::int64_t drill_u = p.r * kUnitsPerMil;
    if (p.r == 0 && p.lay == kPadLayer) drill_u = std::max(half(std::min(w, h)), kUnitsPerMil);
    out_ += drill_u != 0 ? " thru_hole" : " smd";
    switch (p.type) {
      case 1: out_ += w == h ? " circle" : " oval"; break;
      case 3:
      case 4: out_ += " roundrect"; break;
      default: out_ += " rect"; break;
    }
    out_ += " (at ";
    pair(kx(p.xy.x) - ax, ky(p.xy.y) - ay);
    out_ += ") (size ";
    pair(w * kUnitsPerMil, h * kUnitsPerMil);
    out_ += ')';
    if (drill_u != 0) {
      out_ += " (drill ";
      mm(drill_u);
      out_ += ") (layers *.Cu *.Mask)";
    } else if (p.lay == 1) {
      out_ += " (layers \"F.Cu\" \"F.Paste\" \"F.Mask\")";
    } else if (p.lay == 6) {
      out_ += " (layers \"B.Cu\" \"B.Paste\" \"B.Mask\")";
    } else {
      out_ += " (layers ";
      quoted(info(p.lay).name);
      out_ += ')';
    }
    // The octagon: a rectangle with all four corners cut at 1 − 1/√2 of the smaller side.
    if (p.type == 3) out_ += " (roundrect_rratio 0) (chamfer_ratio 0.2929) (chamfer top_left top_right bottom_left bottom_right)";
    // The rounded rectangle's corner radius is a quarter of the smaller side.
    if (p.type == 4) out_ += " (roundrect_rratio 0.25)";
    if (const std::uint32_t net = nets_.pad_nets[pad_number_++]; net != 0) {
      out_ += " (net " + std::to_string(net) + " ";
      net_name(net);
      out_ += ')';
    }
    out_ += ')';
    end_line();
  }

  void free_text(const TRAX_STRING& s) {
    out_ += "  (gr_text ";
    quoted(s.string, s.string_size);
    text_body(s, 0, 0);
    out_ += "  )";
    end_line();
  }

  void free_track(const TRAX_LINE& l, std::uint32_t net) {
    // Never a segment off copper: KiCad takes a track only on a copper layer.
    out_ += is_copper(l.lay) ? "  (segment " : "  (gr_line ";
    line_ends(l, 0, 0);
    if (is_copper(l.lay)) {
      out_ += " (width ";
      mm(l.width * kUnitsPerMil);
      out_ += ')';
      layer(l.lay);
      out_ += " (net " + std::to_string(net) + "))";
    } else {
      layer(l.lay);
      out_ += " (width ";
      mm(graphic_width(l.width));
      out_ += "))";
    }
    end_line();
  }

  void via(const TRAX_VIA& v, std::uint32_t net) {
    out_ += "  (via (at ";
    pair(kx(v.xy.x), ky(v.xy.y));
    out_ += ") (size ";
    mm(v.R * kUnitsPerMil);
    out_ += ") (drill ";
    // A via without a drill gets half its size, at least 1 mil.
    mm(v.r != 0 ? v.r * kUnitsPerMil : std::max(half(v.R), kUnitsPerMil));
    out_ += ") (layers \"F.Cu\" \"B.Cu\") (net " + std::to_string(net) + "))";
    end_line();
  }

  static constexpr std::size_t kPart = 64 * 1024;
  const TraxBoard& board_;
  TraxSink& sink_;
  const Placement& place_;
  const Nets& nets_;
  std::size_t pad_number_ = 0;  // the next pad's among all pads of the board
  std::string out_;
};

std::optional<TraxError> layer_fault(std::size_t line, std::string_view what, std::uint8_t layer, bool pad) {
  if (layer >= 1 && layer <= kPadLayer && (pad || layer != kPadLayer)) return std::nullopt;
  std::string why = std::string(what) + " on layer " + std::to_string(layer) + ", which a KiCad board does not have";
  if (layer == kPadLayer) why = std::string(what) + " on layer 13, which holds only pads";
  return TraxError{line, why};
}

}  // namespace

const char* layer_name(std::uint8_t trax_layer) { return info(trax_layer).name; }
bool is_copper(std::uint8_t trax_layer) { return info(trax_layer).copper; }
bool is_bottom(std::uint8_t trax_layer) { return info(trax_layer).bottom; }

void append_mm(std::string& out, std::int64_t units) {
  std::uint64_t magnitude = units < 0 ? 0 - static_cast<std::uint64_t>(units) : static_cast<std::uint64_t>(units);
  if (units < 0) out += '-';
  std::array<char, 24> buf;
  char* end = std::to_chars(buf.data(), buf.data() + buf.size(), magnitude / kUnitsPerMm).ptr;
  out.append(buf.data(), end);
  std::uint64_t fraction = magnitude % kUnitsPerMm;
  if (fraction == 0) return;
  char digits[4];
  for (int i = 3; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + fraction % 10);
    fraction /= 10;
  }
  std::size_t n = 4;
  while (digits[n - 1] == '0') --n;
  out += '.';
  out.append(digits, n);
}

void append_kicad_text(std::string& out, const std::uint8_t* chars, std::size_t count) {
  append_characters(out, chars, count, true);
}

void append_kicad_chars(std::string& out, const std::uint8_t* chars, std::size_t count) {
  append_characters(out, chars, count, false);
}

namespace {

void append_characters(std::string& out, const std::uint8_t* chars, std::size_t count, bool escaped) {
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t c = chars[i];
    if (c >= 0x80) {
      append_utf8(out, kCp437[c - 0x80]);
    } else if (c < 0x20 || c == 0x7F) {
      append_utf8(out, kReplacement);
    } else {
      if (escaped && (c == '"' || c == '\\')) out += '\\';
      out += static_cast<char>(c);
    }
  }
}

}  // namespace

Placement place_board(const TraxBoard& board) {
  Box box = board_box(board);
  if (box.empty) box.take(0, 0, 0, 0);
  const std::int64_t w = box.max_x - box.min_x, h = box.max_y - box.min_y;
  const std::int64_t need_w = w + 2 * kMargin, need_h = h + 2 * kMargin;
  Placement p;
  for (const Sheet& s : kSheets) {
    const std::int64_t l = s.long_mm * kUnitsPerMm, sh = s.short_mm * kUnitsPerMm;
    if (need_w <= l && need_h <= sh) {
      p.paper = std::string("\"") + s.name + "\"";
    } else if (need_w <= sh && need_h <= l) {
      p.paper = std::string("\"") + s.name + "\" portrait";
    } else {
      continue;
    }
    break;
  }
  if (p.paper.empty()) {
    // A sheet of the board's own size, in whole mm, as far as KiCad goes.
    const auto side = [](std::int64_t units) {
      const std::int64_t mm = std::min((units + kUnitsPerMm - 1) / kUnitsPerMm, kLargestSheetUnits / kUnitsPerMm);
      return std::to_string(mm);
    };
    p.paper = "\"User\" " + side(need_w) + " " + side(need_h);
  }
  if (kMargin + w <= kReach && kMargin + h <= kReach) {
    p.x_shift = kMargin - box.min_x;
    p.y_shift = kMargin + box.max_y;
  } else {
    p.centred = true;
    p.x_shift = -((box.min_x + box.max_x) / 2);
    p.y_shift = (box.min_y + box.max_y) / 2;
  }
  return p;
}

std::optional<TraxError> check_board(const TraxBoard& board) {
  // The fault of the lowest line, as a reader of the file meets them.
  std::optional<TraxError> first;
  const auto check = [&](std::size_t line, std::string_view what, std::uint8_t layer, bool pad) {
    if (first && first->line <= line) return;
    if (std::optional<TraxError> e = layer_fault(line, what, layer, pad)) first = std::move(e);
  };
  for (const TraxComponent& c : board.components) {
    // The head's placements are its lines 5 and 6, after "COMP" and three texts.
    check(c.line + 4, "a component's comment", c.head.common.lay, false);
    check(c.line + 5, "a component's designator", c.head.designator.lay, false);
    // Each record's numbers are the line after its tag.
    for (std::size_t i = 0; i < c.texts.size(); ++i) check(c.text_lines[i] + 1, "a component text", c.texts[i].lay, false);
    for (std::size_t i = 0; i < c.outline.size(); ++i)
      check(c.outline_lines[i] + 1, "an outline track", c.outline[i].lay, false);
    for (std::size_t i = 0; i < c.pads.size(); ++i) check(c.pad_lines[i] + 1, "a pad", c.pads[i].lay, true);
  }
  for (std::size_t i = 0; i < board.free_texts.size(); ++i)
    check(board.free_text_lines[i] + 1, "a free text", board.free_texts[i].lay, false);
  for (std::size_t i = 0; i < board.free_tracks.size(); ++i)
    check(board.free_track_lines[i] + 1, "a track", board.free_tracks[i].lay, false);
  return first;
}

std::optional<TraxError> write_kicad_board(const TraxBoard& board, TraxSink& out) {
  if (std::optional<TraxError> fault = check_board(board)) return fault;
  const Placement placement = place_board(board);
  const Nets nets = find_nets(board);
  Writer(board, out, placement, nets).run();
  return std::nullopt;
}

}  // namespace kalp::kicad

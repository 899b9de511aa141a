#include "kicad_board.h"

#include "kicad_nets.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <string_view>
#include <vector>

#include "digits.h"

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
using Box = TraxBox<std::int64_t>;

/// A point of the board in mil, with half sizes in units.
void take(Box& box, TRAX_XY p, std::int64_t half_x_u, std::int64_t half_y_u) {
  box.take(p.x * kUnitsPerMil, p.y * kUnitsPerMil, half_x_u, half_y_u);
}

// A half of n mil in units: 127 per mil, exact.
constexpr std::int64_t half(std::int64_t mils) { return mils * (kUnitsPerMil / 2); }

Box board_box(const TraxBoard& board) {
  Box box;
  const auto line = [&](const TRAX_LINE& l) {
    take(box, l.xy1, half(l.width), half(l.width));
    take(box, l.xy2, half(l.width), half(l.width));
  };
  for (const TraxComponent& c : board.components) {
    take(box, c.head.ref.xy, 0, 0);
    take(box, c.head.designator.xy, 0, 0);
    take(box, c.head.common.xy, 0, 0);
    for (const TRAX_STRING& s : c.texts) take(box, s.xy, 0, 0);
    for (const TRAX_LINE& l : c.outline) line(l);
    for (const TRAX_PAD& p : c.pads) take(box, p.xy, half(p.xy_size.x), half(p.xy_size.y));
  }
  for (const TRAX_STRING& s : board.free_texts) take(box, s.xy, 0, 0);
  for (const TRAX_LINE& l : board.free_tracks) line(l);
  for (const TRAX_VIA& v : board.vias) take(box, v.xy, half(v.R), half(v.R));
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

// The pieces of the file are built in place in the sink's buffer: each piece
// at the cursor after one look for room, at most TraxSink::kLineRoom bytes,
// then committed. Texts of any length go in slices that each fit a piece.

/// Stores a word of four characters, the first in its lowest byte.
inline void store4(char* at, std::uint32_t chars) {
  if constexpr (std::endian::native == std::endian::big) chars = __builtin_bswap32(chars);
  std::memcpy(at, &chars, sizeof chars);
}

template <std::size_t N>
inline char* put(char* at, const char (&s)[N]) {
  std::memcpy(at, s, N - 1);
  return at + N - 1;
}

inline char* put(char* at, std::string_view s) {
  std::memcpy(at, s.data(), s.size());
  return at + s.size();
}

/// A number below 10000, without leading zeros; writes four bytes.
inline char* put_small(char* at, std::uint32_t v) {
  const digits::detail::Group& g = digits::detail::kGroups[v];
  store4(at, g.chars >> g.shift);
  return at + g.count;
}

/// The most bytes that put_mm writes, scratch included: a sign, eight digits
/// of whole millimetres (a board's lengths stay far below 10^8 mm) and four decimals.
constexpr std::size_t kMmRoom = 1 + 8 + 5;

/// A length in units of 0.0001 mm as the exact decimal of millimetres,
/// without trailing zeros: the whole millimetres and the four decimals each
/// from the table of four-digit groups.
inline char* put_mm(char* at, std::int64_t units) {
  const bool negative = units < 0;
  *at = '-';
  at += negative;
  const std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(units) : static_cast<std::uint64_t>(units);
  const std::uint64_t whole = magnitude / kUnitsPerMm;
  const auto fraction = static_cast<std::uint32_t>(magnitude - whole * kUnitsPerMm);
  if (whole < 10000) {
    at = put_small(at, static_cast<std::uint32_t>(whole));
  } else {
    const std::uint64_t high = whole / 10000;
    at = put_small(at, static_cast<std::uint32_t>(high % 10000));
    store4(at, digits::detail::kGroups[static_cast<std::size_t>(whole - high * 10000)].chars);
    at += 4;
  }
  if (fraction != 0) {
    *at = '.';
    store4(at + 1, digits::detail::kGroups[fraction].chars);
    const int zeros = fraction % 10 != 0 ? 0 : fraction % 100 != 0 ? 1 : fraction % 1000 != 0 ? 2 : 3;
    at += 5 - zeros;
  }
  return at;
}

inline char* put_pair(char* at, std::int64_t a, std::int64_t b) {
  at = put_mm(at, a);
  *at++ = ' ';
  return put_mm(at, b);
}

/// The characters of text bytes as KiCad reads them (see append_kicad_text):
/// at most 3 bytes each.
/// Unescaped, as KiCad holds them, when kEscaped is false.
template <bool kEscaped = true>
inline char* put_chars(char* at, const std::uint8_t* chars, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t c = chars[i];
    if (c >= 0x20 && c < 0x7F) {
      if (kEscaped && (c == '"' || c == '\\')) *at++ = '\\';
      *at++ = static_cast<char>(c);
      continue;
    }
    const std::uint32_t u = c >= 0x80 ? kCp437[c - 0x80] : kReplacement;
    if (u < 0x800) {
      at[0] = static_cast<char>(0xC0 | (u >> 6));
      at[1] = static_cast<char>(0x80 | (u & 0x3F));
      at += 2;
    } else {
      at[0] = static_cast<char>(0xE0 | (u >> 12));
      at[1] = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      at[2] = static_cast<char>(0x80 | (u & 0x3F));
      at += 3;
    }
  }
  return at;
}
// A text goes in slices of this many characters: 3 bytes each at most.
constexpr std::size_t kCharSlice = 32;
static_assert(3 * kCharSlice <= TraxSink::kLineRoom);

/// Writes the board's records through the sink, built in place.
class Writer {
 public:
  Writer(const TraxBoard& board, TraxSink& sink, const Placement& placement, const Nets& nets)
      : board_(board), sink_(sink), place_(placement), nets_(nets) {
    // A pad's net as each of its pads gives it: " (net 3 \"Net-(U1-Pad1)\")".
    pad_nets_.reserve(nets_.names.size());
    for (std::size_t i = 0; i < nets_.names.size(); ++i) {
      std::string token = " (net " + std::to_string(i + 1) + " ";
      append_net_name(token, i + 1);
      token += ')';
      pad_nets_.push_back(std::move(token));
    }
    for (std::size_t l = 0; l < kLayerCount; ++l) {
      if (kLayers[l].name != nullptr) layer_tokens_[l] = std::string(" (layer \"") + kLayers[l].name + "\")";
    }
  }

  void run() {
    head();
    for (const TraxComponent& c : board_.components) footprint(c);
    for (const TRAX_STRING& s : board_.free_texts) free_text(s);
    const std::size_t tracks = board_.free_tracks.size();
    for (std::size_t i = 0; i < tracks; ++i) free_track(board_.free_tracks[i], nets_.track_nets[i]);
    const std::size_t vias = board_.vias.size();
    for (std::size_t i = 0; i < vias; ++i) via(board_.vias[i], nets_.via_nets[i]);
    sink_.write(")\r\n");
  }

 private:
  std::int64_t kx(std::uint16_t x) const { return x * kUnitsPerMil + place_.x_shift; }
  std::int64_t ky(std::uint16_t y) const { return place_.y_shift - y * kUnitsPerMil; }

  /// The cursor, with room for one piece.
  char* piece() { return sink_.room(TraxSink::kLineRoom); }
  void done(char* at) { sink_.commit(at); }

  /// The layer's part of a record, " (layer \"F.Cu\")": at most 19 bytes.
  char* put_layer(char* at, std::uint8_t l) const { return put(at, layer_tokens_[l < kLayerCount ? l : 0]); }

  void chars(const std::uint8_t* text, std::size_t count) {
    for (; count > kCharSlice; text += kCharSlice, count -= kCharSlice) done(put_chars(piece(), text, kCharSlice));
    done(put_chars(piece(), text, count));
  }

  void append_net_name(std::string& out, std::size_t net) const {
    out += '"';
    for (char c : nets_.names[net - 1]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }

  void head() {
    std::string out;
    const auto line = [&](std::string_view s) {
      out += s;
      out += "\r\n";
    };
    line("(kicad_pcb (version 20211014) (generator kalp)");
    line("  (general (thickness 1.6))");
    line("  (paper " + place_.paper + ")");
    line("  (layers");
    line("    (0 \"F.Cu\" signal)");
    for (int i = 1; i <= inner_layers(); ++i) {
      const std::string n = std::to_string(i);
      line("    (" + n + " \"In" + n + ".Cu\" " + (i >= 5 ? "power" : "signal") + ")");
    }
    for (const char* l :
         {"(31 \"B.Cu\" signal)", "(32 \"B.Adhes\" user \"B.Adhesive\")", "(33 \"F.Adhes\" user \"F.Adhesive\")",
          "(34 \"B.Paste\" user)", "(35 \"F.Paste\" user)", "(36 \"B.SilkS\" user \"B.Silkscreen\")",
          "(37 \"F.SilkS\" user \"F.Silkscreen\")", "(38 \"B.Mask\" user)", "(39 \"F.Mask\" user)",
          "(40 \"Dwgs.User\" user \"User.Drawings\")", "(41 \"Cmts.User\" user \"User.Comments\")",
          "(42 \"Eco1.User\" user \"User.Eco1\")", "(43 \"Eco2.User\" user \"User.Eco2\")", "(44 \"Edge.Cuts\" user)",
          "(45 \"Margin\" user)", "(46 \"B.CrtYd\" user \"B.Courtyard\")", "(47 \"F.CrtYd\" user \"F.Courtyard\")",
          "(48 \"B.Fab\" user)", "(49 \"F.Fab\" user)", "(50 \"User.1\" user \"Keep-out\")"}) {
      line(std::string("    ") + l);
    }
    line("  )");
    // The rules of an old board are its own: KiCad's check holds it only to
    // the least that a TRAX file can say, 1 mil of clearance and of track.
    line("  (setup (pad_to_mask_clearance 0) (trace_min 0.0254) (via_min_size 0.0254) (via_min_drill 0.0254)"
         " (hole_to_hole_min 0))");
    line("  (net 0 \"\")");
    for (std::size_t i = 0; i < nets_.names.size(); ++i) {
      out += "  (net " + std::to_string(i + 1) + " ";
      append_net_name(out, i + 1);
      line(")");
    }
    out += "  (net_class \"Default\" \"\" (clearance 0.0254) (trace_width 0.0254) (via_dia 0.0254)";
    out += " (via_drill 0.0254) (uvia_dia 0.0254) (uvia_drill 0.0254)";
    for (std::size_t i = 0; i < nets_.names.size(); ++i) {
      out += " (add_net ";
      append_net_name(out, i + 1);
      out += ')';
    }
    line(")");
    sink_.write(out);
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

  /// A text's placement and look, after its characters and their closing
  /// quote; at (ax, ay) relative to an anchor, a footprint's text when `own`.
  void text_body(const TRAX_STRING& s, std::int64_t ax, std::int64_t ay, bool own) {
    // TRAX turns a text clockwise as the picture shows it; KiCad counts
    // degrees the other way round. KiCad keeps a footprint's text upright
    // unless it is unlocked: turned by 180 or 270 degrees it would be drawn
    // half a turn further, on the other side of its anchor.
    static constexpr std::string_view kAngles[] = {"", " 270", " 180", " 90"};
    static constexpr std::string_view kOwnAngles[] = {"", " 270 unlocked", " 180 unlocked", " 90"};
    char* at = put(piece(), "\" (at ");                // 6
    at = put_pair(at, kx(s.xy.x) - ax, ky(s.xy.y) - ay);  // 29
    at = put(at, (own ? kOwnAngles : kAngles)[s.dir & 3]);  // 13
    *at++ = ')';
    at = put_layer(at, s.lay);  // 19
    at = put(at, "\r\n");
    done(at);
    const std::int64_t size = s.size * kUnitsPerMil;
    at = put(piece(), "      (effects (font (size ");  // 27
    at = put_pair(at, size, size);                     // 29
    at = put(at, ") (thickness ");                     // 13
    at = put_mm(at, s.width * kUnitsPerMil);           // 14
    done(at);
    at = put(piece(), ")) (justify left bottom");  // 23
    if (info(s.lay).bottom) at = put(at, " mirror");
    done(put(at, "))\r\n"));
  }

  void fp_text(std::string_view kind, const TRAX_STRING& s, const std::uint8_t* text, std::size_t count,
               std::int64_t ax, std::int64_t ay) {
    char* at = put(piece(), "    (fp_text ");
    at = put(at, kind);
    done(put(at, " \""));
    chars(text, count);
    text_body(s, ax, ay, true);
    done(put(piece(), "    )\r\n"));
  }

  /// KiCad draws a drawing's line of width 0 at its default width of 0.1 mm:
  /// such a line gets the thinnest width that the file can say, 0.0001 mm.
  static std::int64_t graphic_width(std::uint8_t width) { return width != 0 ? width * kUnitsPerMil : 1; }

  /// "(start X Y) (end X Y)": at most 72 bytes.
  char* put_ends(char* at, const TRAX_LINE& l, std::int64_t ax, std::int64_t ay) const {
    at = put(at, "(start ");
    at = put_pair(at, kx(l.xy1.x) - ax, ky(l.xy1.y) - ay);
    at = put(at, ") (end ");
    at = put_pair(at, kx(l.xy2.x) - ax, ky(l.xy2.y) - ay);
    *at++ = ')';
    return at;
  }

  /// A drawing's layer and width and the line's end: at most 45 bytes.
  char* put_graphic_tail(char* at, const TRAX_LINE& l) const {
    at = put_layer(at, l.lay);
    at = put(at, " (width ");
    at = put_mm(at, graphic_width(l.width));
    return put(at, "))\r\n");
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

    char* at = put(piece(), "  (footprint \"");  // 14
    at = put(at, kLibrary);                        // 5
    std::size_t pattern = kTraxPatternChars;
    while (pattern > 0 && h.pattern_string[pattern - 1] == ' ') --pattern;
    // KiCad's footprint names do not take these: it would read them as '_'.
    for (std::size_t i = 0; i < pattern; ++i) {  // 8 characters of 3 bytes
      const std::uint8_t ch = h.pattern_string[i];
      const bool refused = ch == '"' || ch == '\\' || ch == '/' || ch == ':' || ch == '<' || ch == '>';
      const std::uint8_t underscore = '_';
      at = put_chars(at, refused ? &underscore : &ch, 1);
    }
    at = put(at, bottom ? std::string_view("\" (layer \"B.Cu\")\r\n") : std::string_view("\" (layer \"F.Cu\")\r\n"));
    done(at);
    at = put(piece(), "    (at ");
    at = put_pair(at, ax, ay);
    done(put(at, ")\r\n"));
    fp_text("reference", h.designator, h.designator_string, h.designator.string_size, ax, ay);
    fp_text("value", h.common, h.common_string, h.common.string_size, ax, ay);
    for (const TRAX_STRING& s : c.texts) fp_text("user", s, s.string, s.string_size, ax, ay);
    for (const TRAX_LINE& l : c.outline) {
      done(put_ends(put(piece(), "    (fp_line "), l, ax, ay));  // 14 + 72
      done(put_graphic_tail(piece(), l));
    }
    for (const TRAX_PAD& p : c.pads) pad(p, ax, ay);
    done(put(piece(), "  )\r\n"));
  }

  void pad(const TRAX_PAD& p, std::int64_t ax, std::int64_t ay) {
    char* at = put(piece(), "    (pad \"");  // 10
    std::size_t name = kTraxPadNameChars;
    while (name > 0 && (p.dip_string[name - 1] == ' ' || p.dip_string[name - 1] == 0)) --name;
    at = put_chars(at, p.dip_string, name);  // 36
    *at++ = '"';
    const std::int64_t w = p.xy_size.x, h = p.xy_size.y;
    // A pad on both sides without a drill gets half its smaller size, at least 1 mil.
    std::int64_t drill_u = p.r * kUnitsPerMil;
    if (p.r == 0 && p.lay == kPadLayer) drill_u = std::max(half(std::min(w, h)), kUnitsPerMil);
    at = put(at, drill_u != 0 ? std::string_view(" thru_hole") : std::string_view(" smd"));  // 10
    switch (p.type) {  // 10
      case 1: at = put(at, w == h ? std::string_view(" circle") : std::string_view(" oval")); break;
      case 3:
      case 4: at = put(at, " roundrect"); break;
      default: at = put(at, " rect"); break;
    }
    done(at);
    at = put(piece(), " (at ");                           // 5
    at = put_pair(at, kx(p.xy.x) - ax, ky(p.xy.y) - ay);  // 29
    at = put(at, ") (size ");                             // 8
    at = put_pair(at, w * kUnitsPerMil, h * kUnitsPerMil);  // 29
    *at++ = ')';
    done(at);
    at = piece();
    if (drill_u != 0) {
      at = put(at, " (drill ");  // 8
      at = put_mm(at, drill_u);  // 14
      at = put(at, ") (layers *.Cu *.Mask)");  // 22
    } else if (p.lay == 1) {
      at = put(at, " (layers \"F.Cu\" \"F.Paste\" \"F.Mask\")");
    } else if (p.lay == 6) {
      at = put(at, " (layers \"B.Cu\" \"B.Paste\" \"B.Mask\")");
    } else {
      at = put(at, " (layers \"");
      at = put(at, std::string_view(info(p.lay).name));
      at = put(at, "\")");
    }
    done(at);
    // The octagon: a rectangle with all four corners cut at 1 − 1/√2 of the smaller side.
    if (p.type == 3) {
      sink_.write(" (roundrect_rratio 0) (chamfer_ratio 0.2929) (chamfer top_left top_right bottom_left bottom_right)");
    }
    // The rounded rectangle's corner radius is a quarter of the smaller side.
    if (p.type == 4) sink_.write(" (roundrect_rratio 0.25)");
    if (const std::uint32_t net = nets_.pad_nets[pad_number_++]; net != 0) sink_.write(pad_nets_[net - 1]);
    sink_.write(")\r\n");
  }

  void free_text(const TRAX_STRING& s) {
    done(put(piece(), "  (gr_text \""));
    chars(s.string, s.string_size);
    text_body(s, 0, 0, false);
    done(put(piece(), "  )\r\n"));
  }

  void free_track(const TRAX_LINE& l, std::uint32_t net) {
    // Never a segment off copper: KiCad takes a track only on a copper layer.
    if (is_copper(l.lay)) {
      done(put_ends(put(piece(), "  (segment "), l, 0, 0));  // 11 + 72
      char* at = put(piece(), " (width ");                   // 8
      at = put_mm(at, l.width * kUnitsPerMil);               // 14
      *at++ = ')';
      at = put_layer(at, l.lay);  // 19
      at = put(at, " (net ");     // 6
      at = TraxSink::format_u(at, net);  // 10
      done(put(at, "))\r\n"));
    } else {
      done(put_ends(put(piece(), "  (gr_line "), l, 0, 0));
      done(put_graphic_tail(piece(), l));
    }
  }

  void via(const TRAX_VIA& v, std::uint32_t net) {
    char* at = put(piece(), "  (via (at ");      // 11
    at = put_pair(at, kx(v.xy.x), ky(v.xy.y));  // 29
    at = put(at, ") (size ");                   // 8
    at = put_mm(at, v.R * kUnitsPerMil);        // 14
    at = put(at, ") (drill ");                  // 9
    // A via without a drill gets half its size, at least 1 mil.
    at = put_mm(at, v.r != 0 ? v.r * kUnitsPerMil : std::max(half(v.R), kUnitsPerMil));  // 14
    done(at);
    at = put(piece(), ") (layers \"F.Cu\" \"B.Cu\") (net ");  // 30
    at = TraxSink::format_u(at, net);                          // 10
    done(put(at, "))\r\n"));
  }

  const TraxBoard& board_;
  TraxSink& sink_;
  const Placement& place_;
  const Nets& nets_;
  std::size_t pad_number_ = 0;  // the next pad's among all pads of the board
  std::vector<std::string> pad_nets_;
  std::string layer_tokens_[kLayerCount];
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
  // Beyond put_mm's eight digits of whole millimetres, which no board reaches.
  constexpr std::int64_t kBeyond = 100000000 * kUnitsPerMm;
  if (units <= -kBeyond || units >= kBeyond) {
    std::array<char, 24> whole;
    const std::int64_t fraction = units % kUnitsPerMm;
    out.append(whole.data(), std::to_chars(whole.data(), whole.data() + whole.size(), units / kUnitsPerMm).ptr);
    char digits[kMmRoom];
    const char* end = put_mm(digits, fraction < 0 ? -fraction : fraction);
    out.append(digits + 1, static_cast<std::size_t>(end - digits - 1));  // without its "0"
    return;
  }
  char digits[kMmRoom];
  out.append(digits, put_mm(digits, units));
}

void append_kicad_text(std::string& out, const std::uint8_t* chars, std::size_t count) {
  for (char slice[3 * kCharSlice]; count > 0;) {
    const std::size_t n = std::min(count, kCharSlice);
    out.append(slice, put_chars<true>(slice, chars, n));
    chars += n, count -= n;
  }
}

void append_kicad_chars(std::string& out, const std::uint8_t* chars, std::size_t count) {
  for (char slice[3 * kCharSlice]; count > 0;) {
    const std::size_t n = std::min(count, kCharSlice);
    out.append(slice, put_chars<false>(slice, chars, n));
    chars += n, count -= n;
  }
}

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

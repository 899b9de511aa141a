#include "kicad_board.h"

#include "kicad_nets.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "digits.h"
#include "parallel.h"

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

// Formatting is faster than the writing of what it makes: two threads keep
// ahead of the writing one, which formats too where they fall behind. More
// only add the traffic of their caches and their wake-ups: on the largest
// board five take about twice as long as two.
constexpr std::size_t kMostFormatters = 2;
// Enough buffers that the parts ready ahead of the writing thread cover the
// time that a formatting thread takes to wake, when one has been handed over.
constexpr std::size_t kPartBuffers = 8;
// The drawings, written while the nets are found: their writing thread and
// formatting threads as for the rest of the file, on whatever threads the
// nets leave.
constexpr unsigned kDrawingThreads = 1 + kMostFormatters;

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

// A half of n mil in units: 127 per mil, exact.
constexpr std::int64_t half(std::int64_t mils) { return mils * (kUnitsPerMil / 2); }

/// The extent of records in half mils, a unit of 127, where a point x with
/// a size of n mil reaches from 2x - n to 2x + n: small numbers without a
/// branch per point.
struct HalfMilBox {
  std::int32_t min_x = INT32_MAX, max_x = INT32_MIN, min_y = INT32_MAX, max_y = INT32_MIN;

  void take(TRAX_XY p, std::int32_t size_x, std::int32_t size_y) {
    const std::int32_t x = 2 * p.x, y = 2 * p.y;
    min_x = std::min(min_x, x - size_x);
    max_x = std::max(max_x, x + size_x);
    min_y = std::min(min_y, y - size_y);
    max_y = std::max(max_y, y + size_y);
  }
  void take(const TRAX_LINE& l) {
    take(l.xy1, l.width, l.width);
    take(l.xy2, l.width, l.width);
  }
  void take(const HalfMilBox& b) {
    min_x = std::min(min_x, b.min_x);
    max_x = std::max(max_x, b.max_x);
    min_y = std::min(min_y, b.min_y);
    max_y = std::max(max_y, b.max_y);
  }
};

// The free tracks and vias are boxed in parts of this many records on the
// step threads; everything else on the caller's.
constexpr std::size_t kBoxPart = 8192;

Box board_box(const TraxBoard& board, unsigned threads) {
  HalfMilBox all;
  for (const TraxComponent& c : board.components) {
    all.take(c.head.ref.xy, 0, 0);
    all.take(c.head.designator.xy, 0, 0);
    all.take(c.head.common.xy, 0, 0);
    for (const TRAX_STRING& s : c.texts) all.take(s.xy, 0, 0);
    for (const TRAX_LINE& l : c.outline) all.take(l);
    for (const TRAX_PAD& p : c.pads) all.take(p.xy, p.xy_size.x, p.xy_size.y);
  }
  for (const TRAX_STRING& s : board.free_texts) all.take(s.xy, 0, 0);
  const std::size_t tracks = board.free_tracks.size(), records = tracks + board.vias.size();
  std::vector<HalfMilBox> parts((records + kBoxPart - 1) / kBoxPart);
  run_parts(threads, parts.size(), [&](std::size_t k) {
    HalfMilBox& b = parts[k];
    const std::size_t first = k * kBoxPart, last = std::min(records, first + kBoxPart);
    for (std::size_t i = first; i < std::min(last, tracks); ++i) b.take(board.free_tracks[i]);
    for (std::size_t i = std::max(first, tracks); i < last; ++i) {
      const TRAX_VIA& v = board.vias[i - tracks];
      b.take(v.xy, v.R, v.R);
    }
  });
  for (const HalfMilBox& b : parts) all.take(b);
  Box box;
  if (all.min_x <= all.max_x) {
    constexpr std::int64_t kHalfMil = kUnitsPerMil / 2;
    box.empty = false;
    box.min_x = all.min_x * kHalfMil, box.max_x = all.max_x * kHalfMil;
    box.min_y = all.min_y * kHalfMil, box.max_y = all.max_y * kHalfMil;
  }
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

/// A part of the file built in memory, for the writing thread to hand to the
/// sink in its turn: the sink's way of building records in place (room(),
/// commit(), write()) over a buffer of its own that is kept from part to
/// part, and grows where a part is longer than any before it. Each on a
/// cache line of its own: the cursor of one that a thread moves at every
/// record would otherwise drag the line from the threads building the others.
class alignas(64) PartBuffer {
 public:
  /// Room for `expected` bytes; its pages are faulted in where they are
  /// first written, on the thread that formats the part.
  explicit PartBuffer(std::size_t expected) { grow(std::max(expected, std::size_t{4096})); }

  char* room(std::size_t n) noexcept {
    static_cast<void>(n);
    return data_.get() + used_;
  }
  void commit(char* end) {
    used_ = static_cast<std::size_t>(end - data_.get());
    if (used_ >= limit_) grow(2 * limit_);
  }
  void write(std::string_view s) {
    if (s.size() >= limit_ - used_) grow(std::max(2 * limit_, used_ + s.size() + 1));
    std::memcpy(data_.get() + used_, s.data(), s.size());
    used_ += s.size();
  }
  static char* format_u(char* at, std::uint32_t value) { return TraxSink::format_u(at, value); }

  std::string_view text() const { return {data_.get(), used_}; }
  void clear() { used_ = 0; }

 private:
  // Between calls fewer than limit_ bytes are used, so that a record of up
  // to kLineRoom bytes always fits past the cursor.
  void grow(std::size_t limit) {
    std::unique_ptr<char[]> bigger(new char[limit + TraxSink::kLineRoom]);
    if (used_ != 0) std::memcpy(bigger.get(), data_.get(), used_);
    data_ = std::move(bigger);
    limit_ = limit;
  }

  std::unique_ptr<char[]> data_;
  std::size_t used_ = 0;
  std::size_t limit_ = 0;
};

/// What every part of the file reads: the board, its placement and nets,
/// and the tokens that many records repeat. The items before nets_item()
/// read nothing of the nets: they may be written while the nets are found,
/// and take_nets() called once they are.
struct Records {
  Records(const TraxBoard& b, const Placement& placement, const Nets& n) : board(b), place(placement), nets(n) {
    for (std::size_t l = 0; l < kLayerCount; ++l) {
      if (kLayers[l].name != nullptr) layer_tokens[l] = std::string(" (layer \"") + kLayers[l].name + "\")";
    }
  }

  /// Makes the tokens of the pads' nets, once the nets are found.
  void take_nets() {
    // A pad's net as each of its pads gives it: " (net 3 \"Net-(U1-Pad1)\")".
    pad_nets.clear();
    pad_nets.reserve(nets.names.size());
    for (std::size_t i = 0; i < nets.names.size(); ++i) {
      std::string token = " (net " + std::to_string(i + 1) + " ";
      append_net_name(token, i + 1);
      token += ')';
      pad_nets.push_back(std::move(token));
    }
  }

  void append_net_name(std::string& out, std::size_t net) const {
    out += '"';
    for (char c : nets.names[net - 1]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }

  // The file's records in order, each an item: the head; what holds no
  // copper, which needs no nets (the free texts, then the free tracks off
  // copper); the nets; the components; the free tracks on copper; the vias;
  // the closing line. KiCad reads the nets before anything that names one.
  // The free tracks are items twice, each written where its layer puts it.
  std::size_t first_free_text() const { return 1; }
  std::size_t first_drawing() const { return first_free_text() + board.free_texts.size(); }
  std::size_t nets_item() const { return first_drawing() + board.free_tracks.size(); }
  std::size_t first_component() const { return nets_item() + 1; }
  std::size_t first_copper_track() const { return first_component() + board.components.size(); }
  std::size_t first_via() const { return first_copper_track() + board.free_tracks.size(); }
  std::size_t last_item() const { return first_via() + board.vias.size(); }
  std::size_t items() const { return last_item() + 1; }

  const TraxBoard& board;
  const Placement& place;
  const Nets& nets;
  std::vector<std::string> pad_nets;
  std::string layer_tokens[kLayerCount];
};

/// Writes records of the board through Out (the sink, or a part's buffer),
/// each built in place.
template <class Out>
class Writer {
 public:
  /// first_pad: the number, among all pads of the board, of the first pad
  /// of the first component written.
  Writer(const Records& records, Out& sink, std::size_t first_pad = 0)
      : board_(records.board),
        sink_(sink),
        place_(records.place),
        nets_(records.nets),
        records_(records),
        pad_number_(first_pad) {}

  /// The items first to last (not included), in the file's order.
  void run(std::size_t first, std::size_t last) {
    const auto span = [&](std::size_t begin, std::size_t end, auto&& each) {
      for (std::size_t i = std::max(first, begin), to = std::min(last, end); i < to; ++i) each(i - begin);
    };
    const Records& r = records_;
    span(0, r.first_free_text(), [&](std::size_t) { head(); });
    span(r.first_free_text(), r.first_drawing(), [&](std::size_t i) { free_text(board_.free_texts[i]); });
    span(r.first_drawing(), r.nets_item(), [&](std::size_t i) { drawing(board_.free_tracks[i]); });
    span(r.nets_item(), r.first_component(), [&](std::size_t) { net_list(); });
    span(r.first_component(), r.first_copper_track(), [&](std::size_t i) { footprint(board_.components[i]); });
    span(r.first_copper_track(), r.first_via(),
         [&](std::size_t i) { copper_track(board_.free_tracks[i], nets_.track_nets[i]); });
    span(r.first_via(), r.last_item(), [&](std::size_t i) { via(board_.vias[i], nets_.via_nets[i]); });
    span(r.last_item(), r.items(), [&](std::size_t) { sink_.write(")\r\n"); });
  }

 private:
  std::int64_t kx(std::uint16_t x) const { return x * kUnitsPerMil + place_.x_shift; }
  std::int64_t ky(std::uint16_t y) const { return place_.y_shift - y * kUnitsPerMil; }

  /// The cursor, with room for one piece.
  char* piece() { return sink_.room(TraxSink::kLineRoom); }
  void done(char* at) { sink_.commit(at); }

  /// The layer's part of a record, " (layer \"F.Cu\")": at most 19 bytes.
  char* put_layer(char* at, std::uint8_t l) const { return put(at, records_.layer_tokens[l < kLayerCount ? l : 0]); }

  void chars(const std::uint8_t* text, std::size_t count) {
    for (; count > kCharSlice; text += kCharSlice, count -= kCharSlice) done(put_chars(piece(), text, kCharSlice));
    done(put_chars(piece(), text, count));
  }

  void append_net_name(std::string& out, std::size_t net) const { records_.append_net_name(out, net); }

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
    sink_.write(out);
  }

  /// The nets, each with its number and name, and the one class that holds them all.
  void net_list() {
    std::string out;
    const auto line = [&](std::string_view s) {
      out += s;
      out += "\r\n";
    };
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
    if (const std::uint32_t net = nets_.pad_nets[pad_number_++]; net != 0) sink_.write(records_.pad_nets[net - 1]);
    sink_.write(")\r\n");
  }

  void free_text(const TRAX_STRING& s) {
    done(put(piece(), "  (gr_text \""));
    chars(s.string, s.string_size);
    text_body(s, 0, 0, false);
    done(put(piece(), "  )\r\n"));
  }

  // Never a segment off copper: KiCad takes a track only on a copper layer.
  // A free track off copper is a drawing, one on copper a segment.
  void drawing(const TRAX_LINE& l) {
    if (is_copper(l.lay)) return;
    done(put_ends(put(piece(), "  (gr_line "), l, 0, 0));
    done(put_graphic_tail(piece(), l));
  }

  void copper_track(const TRAX_LINE& l, std::uint32_t net) {
    if (!is_copper(l.lay)) return;
    done(put_ends(put(piece(), "  (segment "), l, 0, 0));  // 11 + 72
    char* at = put(piece(), " (width ");                   // 8
    at = put_mm(at, l.width * kUnitsPerMil);               // 14
    *at++ = ')';
    at = put_layer(at, l.lay);  // 19
    at = put(at, " (net ");     // 6
    at = Out::format_u(at, net);  // 10
    done(put(at, "))\r\n"));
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
    at = Out::format_u(at, net);                              // 10
    done(put(at, "))\r\n"));
  }

  const TraxBoard& board_;
  Out& sink_;
  const Placement& place_;
  const Nets& nets_;
  const Records& records_;
  std::size_t pad_number_;  // the next pad's among all pads of the board
};

// About the bytes that each record takes, for cutting the file into parts of
// about one size; a part that turns out longer only takes a larger buffer.
constexpr std::size_t kTextBytes = 170, kLineBytes = 100, kPadBytes = 140, kTrackBytes = 110, kViaBytes = 110;
// The head holds each net's name twice.
constexpr std::size_t kHeadBytes = 2500, kNetBytes = 70;

/// Items first to last (not included) of the file, and the number of the
/// first pad among them.
struct Part {
  std::size_t first = 0, last = 0, first_pad = 0;
};

/// The number, among all pads of the board, of the first pad of the first
/// component at or after item `first`.
std::size_t pads_before(const Records& r, std::size_t first) {
  std::size_t pad = 0;
  for (std::size_t i = 0; i < r.board.components.size() && r.first_component() + i < first; ++i) {
    pad += r.board.components[i].pads.size();
  }
  return pad;
}

/// The items first to last (not included) cut into parts of about
/// part_bytes bytes, in the file's order. The net list is taken to hold
/// net_list_bytes: the parts may be cut before the nets are found.
std::vector<Part> cut_parts(const Records& r, std::size_t first, std::size_t last, std::size_t part_bytes,
                            std::size_t net_list_bytes) {
  std::vector<Part> parts;
  std::size_t pad = pads_before(r, first);
  Part open{first, first, pad};
  std::size_t filled = 0;
  // Ends the open part before `item` once it is full; then adds the item's bytes.
  const auto take = [&](std::size_t item, std::size_t bytes) {
    if (item < first || item >= last) return;
    if (filled >= part_bytes) {
      open.last = item;
      parts.push_back(open);
      open = Part{item, item, pad};
      filled = 0;
    }
    filled += bytes;
  };
  // count records of `each` bytes from item `begin` on.
  const auto uniform = [&](std::size_t begin, std::size_t count, std::size_t each) {
    const std::size_t from = std::max(begin, first), to = std::min(begin + count, last);
    for (std::size_t i = from; i < to;) {
      take(i, 0);
      const std::size_t n = std::min(to - i, (part_bytes - filled + each - 1) / each);
      filled += n * each;
      i += n;
    }
  };
  const auto tracks = [&](std::size_t begin, bool copper) {
    if (begin + r.board.free_tracks.size() <= first || begin >= last) return;
    for (std::size_t i = 0; i < r.board.free_tracks.size(); ++i) {
      take(begin + i, is_copper(r.board.free_tracks[i].lay) == copper ? kTrackBytes : 0);
    }
  };
  take(0, kHeadBytes);
  for (std::size_t i = 0; i < r.board.free_texts.size(); ++i) {
    take(r.first_free_text() + i, kTextBytes + r.board.free_texts[i].string_size);
  }
  tracks(r.first_drawing(), false);
  take(r.nets_item(), net_list_bytes);
  for (std::size_t i = 0; i < r.board.components.size(); ++i) {
    const TraxComponent& c = r.board.components[i];
    take(r.first_component() + i,
         kTextBytes * (2 + c.texts.size()) + kLineBytes * c.outline.size() + kPadBytes * c.pads.size());
    if (r.first_component() + i >= first) pad += c.pads.size();
  }
  tracks(r.first_copper_track(), true);
  uniform(r.first_via(), r.board.vias.size(), kViaBytes);
  take(r.last_item(), 3);
  open.last = last;
  parts.push_back(open);
  return parts;
}

/// The parts formatted on a few threads into a ring of buffers while one
/// thread, the writing one, hands them to the sink in the file's order. A
/// part waits for its buffer until the writing thread has handed over the
/// part that held it before; the writing thread formats the next part
/// itself, straight into the sink, when no thread has taken it yet, so that
/// it never waits for a part that nobody formats. Once the sink has failed,
/// what follows would be dropped: the parts not yet written are left
/// unformatted.
class Pipeline {
 public:
  /// The parts are built in `slots`, at least one, which a pipeline after
  /// this one may take over with their pages.
  Pipeline(const Records& records, TraxSink& sink, std::vector<Part> parts, std::vector<PartBuffer>& slots)
      : records_(records),
        sink_(sink),
        parts_(std::move(parts)),
        slots_(slots),
        ready_(std::make_unique<std::atomic<bool>[]>(parts_.size())) {}

  /// On a formatting thread: takes parts until none is left or the run stops.
  void format_parts() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      free_.wait(lock, [&] { return stop_ || next_taken_ == parts_.size() || buffer_free(); });
      if (stop_ || next_taken_ == parts_.size()) return;
      const std::size_t k = next_taken_++;
      lock.unlock();
      try {
        format(k);
      } catch (...) {
        lock.lock();
        if (!fault_) fault_ = std::current_exception();
        stop();
        return;
      }
      lock.lock();
      ready_[k].store(true, std::memory_order_release);
      if (k == next_written_) ready_cv_.notify_one();
    }
  }

  /// On the writing thread: hands every part to the sink in order. While
  /// the next one is being formatted, it formats one of those after it.
  void write_parts() {
    std::unique_lock<std::mutex> lock(mutex_);
    try {
      while (!stop_ && next_written_ < parts_.size()) {
        const std::size_t k = next_written_;
        const Part& part = parts_[k];
        if (next_taken_ == k) {
          ++next_taken_;
          lock.unlock();
          Writer<TraxSink>(records_, sink_, part.first_pad).run(part.first, part.last);
        } else if (ready_[k].load(std::memory_order_acquire)) {
          lock.unlock();
          sink_.write(slots_[k % slots_.size()].text());
        } else if (next_taken_ < parts_.size() && buffer_free()) {
          const std::size_t later = next_taken_++;
          lock.unlock();
          format(later);
          lock.lock();
          ready_[later].store(true, std::memory_order_release);
          continue;
        } else {
          // The part is being formatted, in about the time that waking a
          // sleeping thread takes: it is awaited awake for a while first.
          lock.unlock();
          done_while_awake(kAwake, [&] { return ready_[k].load(std::memory_order_acquire); });
          lock.lock();
          ready_cv_.wait(lock, [&] { return stop_ || ready_[k].load(std::memory_order_acquire); });
          continue;
        }
        lock.lock();
        ++next_written_;
        if (sink_.failed()) stop();
        // Every formatting thread looks: one takes the buffer, or once all
        // parts are taken, all of them end.
        free_.notify_all();
      }
    } catch (...) {
      if (!lock.owns_lock()) lock.lock();
      stop();
      throw;
    }
  }

  /// A fault of a formatting thread, thrown again on the caller's.
  void rethrow() const {
    if (fault_) std::rethrow_exception(fault_);
  }

 private:
  static constexpr std::chrono::microseconds kAwake{200};

  // With the lock held: whether the next part to be taken has its buffer,
  // the part that held it before handed over.
  bool buffer_free() const { return next_taken_ < next_written_ + slots_.size(); }

  void format(std::size_t k) {
    PartBuffer& slot = slots_[k % slots_.size()];
    slot.clear();
    Writer<PartBuffer>(records_, slot, parts_[k].first_pad).run(parts_[k].first, parts_[k].last);
  }

  // With the lock held.
  void stop() {
    stop_ = true;
    free_.notify_all();
    ready_cv_.notify_all();
  }

  const Records& records_;
  TraxSink& sink_;
  const std::vector<Part> parts_;
  std::vector<PartBuffer>& slots_;  // part k is built in slots_[k % size]
  std::mutex mutex_;
  std::condition_variable free_;      // a buffer was handed over, or the run stops
  std::condition_variable ready_cv_;  // the part next written is ready, or the run stops
  // Set under mutex_, and read without it by the writing thread awake.
  std::unique_ptr<std::atomic<bool>[]> ready_;
  // Under mutex_:
  std::size_t next_taken_ = 0, next_written_ = 0;
  bool stop_ = false;
  std::exception_ptr fault_;
};

/// The parts of items first to last (not included) for `threads` threads:
/// none on one thread.
std::vector<Part> parts_for(const Records& records, std::size_t first, std::size_t last, unsigned threads,
                            std::size_t part_bytes, std::size_t net_list_bytes) {
  if (threads <= 1) return {};
  return cut_parts(records, first, last, std::max<std::size_t>(part_bytes, 1), net_list_bytes);
}

/// Writes the items first to last (not included) of the parts: with threads,
/// formatted on them into the ring of `slots` (made or added to here) while
/// the caller's thread writes; without parts, or in one, all on the caller's
/// thread.
void write_items(const Records& records, TraxSink& out, std::size_t first, std::size_t last, unsigned threads,
                 std::vector<Part> parts, std::size_t part_bytes, std::vector<PartBuffer>& slots) {
  if (parts.size() <= 1) {
    Writer<TraxSink>(records, out, parts.empty() ? pads_before(records, first) : parts.front().first_pad)
        .run(first, last);
    return;
  }
  // The writing thread, and up to one formatting thread for each part.
  const std::size_t formatters = std::min({std::size_t{threads} - 1, parts.size(), kMostFormatters});
  // Room for a part a good deal longer than its estimate.
  const std::size_t buffers = std::min(kPartBuffers, parts.size());
  while (slots.size() < buffers) slots.emplace_back(part_bytes + part_bytes / 2);
  Pipeline pipeline(records, out, std::move(parts), slots);
  const std::thread::id caller = std::this_thread::get_id();
  // The caller's thread writes, the others format. run_parts may run
  // several of the parts on the caller's thread, where others are busy: the
  // first one writes the whole file, taking the parts that no other thread
  // formats. It may also run none there, where the other threads format
  // every part (no more than there are buffers) before the caller's thread
  // takes one: the caller's thread writes them once they are done.
  run_parts(static_cast<unsigned>(formatters + 1), formatters + 1, [&](std::size_t) {
    if (std::this_thread::get_id() == caller) {
      pipeline.write_parts();
    } else {
      pipeline.format_parts();
    }
  });
  pipeline.write_parts();
  pipeline.rethrow();
}

// Whether KiCad has each layer: kFits[0] for anything but a pad, kFits[1]
// for a pad, which alone may lie on 13.
constexpr auto kFits = [] {
  std::array<std::array<bool, 256>, 2> fits{};
  for (int layer = 1; layer <= kPadLayer; ++layer) fits[0][layer] = fits[1][layer] = true;
  fits[0][kPadLayer] = false;
  return fits;
}();

/// Whether every layer of the board is one that KiCad has, as it nearly
/// always is: one pass without a branch per record, before any search for
/// the first that is not.
bool layers_fit(const TraxBoard& board) {
  bool fit = true;
  for (const TraxComponent& c : board.components) {
    fit &= kFits[0][c.head.common.lay];
    fit &= kFits[0][c.head.designator.lay];
    for (const TRAX_STRING& s : c.texts) fit &= kFits[0][s.lay];
    for (const TRAX_LINE& l : c.outline) fit &= kFits[0][l.lay];
    for (const TRAX_PAD& p : c.pads) fit &= kFits[1][p.lay];
  }
  for (const TRAX_STRING& s : board.free_texts) fit &= kFits[0][s.lay];
  for (const TRAX_LINE& l : board.free_tracks) fit &= kFits[0][l.lay];
  return fit;
}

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

Placement place_board(const TraxBoard& board, unsigned threads) {
  Box box = board_box(board, threads);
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
  if (layers_fit(board)) return std::nullopt;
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

std::optional<TraxError> write_kicad_board(const TraxBoard& board, TraxSink& out, unsigned threads) {
  return write_kicad_board(board, out, threads, kKicadPartBytes);
}

std::optional<TraxError> write_kicad_board(const TraxBoard& board, TraxSink& out, unsigned threads,
                                           std::size_t part_bytes) {
  if (std::optional<TraxError> fault = check_board(board)) return fault;
  if (threads <= 1) {
    write_kicad_text(board, find_nets(board, 1), out, 1, part_bytes);
    return std::nullopt;
  }
  Placement placement;
  Nets nets;
  Records records(board, placement, nets);
  // The drawings' part buffers, faulted in as they are first filled, go on
  // to hold the rest of the file's parts.
  std::vector<PartBuffer> slots;
  // While the nets are found, the board is placed on its sheet and what
  // holds no copper written, and the rest of the file is cut into its parts;
  // each reads every track, a few tenths of a millisecond on the largest
  // board, which the nets need not wait for. The net list's length is
  // guessed for the cut, which moves a cut at most. The nets on the caller's
  // thread, whose heap holds the pages that the board's text left free, and
  // on the step threads; the other two tasks on whichever threads take them
  // up. Where no thread is free, the caller does one after the other.
  enum Task : unsigned { kNets, kDrawings, kCut, kTasks };
  std::atomic<bool> taken[kTasks] = {};
  std::vector<Part> rest;
  const std::thread::id caller = std::this_thread::get_id();
  run_parts(kTasks, kTasks, [&](std::size_t) {
    static constexpr Task kCallersTurn[] = {kNets, kDrawings, kCut}, kOthersTurn[] = {kDrawings, kCut, kNets};
    for (const Task task : std::this_thread::get_id() == caller ? kCallersTurn : kOthersTurn) {
      if (taken[task].exchange(true)) continue;
      switch (task) {
        case kNets: nets = find_nets(board, threads); break;
        case kDrawings:
          placement = place_board(board, 1);
          write_items(records, out, 0, records.nets_item(), kDrawingThreads,
                      parts_for(records, 0, records.nets_item(), kDrawingThreads, part_bytes, 0), part_bytes, slots);
          break;
        default:
          rest = parts_for(records, records.nets_item(), records.items(), threads, part_bytes,
                           kNetBytes * pads_before(records, records.first_copper_track()));
          break;
      }
      return;
    }
  });
  records.take_nets();
  write_items(records, out, records.nets_item(), records.items(), threads, std::move(rest), part_bytes, slots);
  return std::nullopt;
}

void write_kicad_text(const TraxBoard& board, const Nets& nets, TraxSink& out, unsigned threads,
                      std::size_t part_bytes) {
  const Placement placement = place_board(board, threads);
  Records records(board, placement, nets);
  records.take_nets();
  std::vector<PartBuffer> slots;
  write_items(records, out, 0, records.items(), threads,
              parts_for(records, 0, records.items(), threads, part_bytes, kNetBytes * nets.names.size()), part_bytes,
              slots);
}

}  // namespace kalp::kicad

#include "board_builder.h"

#include <algorithm>

namespace kalp::fixture {

void put_u8(Bytes& b, std::uint8_t v) { b.push_back(v); }

void put_u16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v & 0xff));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}

void set_u16(Bytes& b, std::size_t offset, std::uint16_t v) {
  b.at(offset) = static_cast<std::uint8_t>(v & 0xff);
  b.at(offset + 1) = static_cast<std::uint8_t>(v >> 8);
}

void put_chars(Bytes& b, const std::string& s, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) b.push_back(i < s.size() ? static_cast<std::uint8_t>(s[i]) : ' ');
}

namespace {

void put_xy(Bytes& b, std::uint16_t x, std::uint16_t y) {
  put_u16(b, y);  // stored y first
  put_u16(b, x);
}

void put_zeros(Bytes& b, std::size_t n) { b.insert(b.end(), n, 0); }

void put_string_flag(Bytes& b, const Text& t, std::uint8_t count) {
  put_u8(b, count);
  put_u16(b, t.v_size);
  put_u16(b, t.h_size);
  put_u16(b, t.dir);
  put_u8(b, t.lay);
  put_xy(b, t.x, t.y);
}

}  // namespace

Bytes vertex_record(const Vertex& v) {
  Bytes b;
  put_u8(b, v.type);
  put_u8(b, v.width);
  put_xy(b, v.x, v.y);
  put_zeros(b, 2);
  return b;
}

Bytes free_text_record(const Text& t) {
  // Twelve bytes that the conversion does not read. Made at once: GCC 12 takes
  // a zero insert into an empty vector for a read past its end (-Warray-bounds).
  Bytes b(12, 0);
  put_string_flag(b, t, t.count.value_or(static_cast<std::uint8_t>(t.chars.size())));
  b.insert(b.end(), t.chars.begin(), t.chars.end());
  return b;
}

Bytes component_record(const Component& c) {
  const std::size_t outline_bytes = 6 * c.outline.size();
  const std::size_t pad_offset = 48 + outline_bytes + 24 * c.texts.size();
  const std::size_t length = pad_offset + 24 * c.pads.size() + c.extra.size();
  Bytes b;
  put_chars(b, "MODULE", 8);
  put_u8(b, 0);  // flag1
  put_u8(b, 0);  // module_dir
  put_u8(b, c.boder_lay);
  put_u8(b, 0);  // flag2
  put_zeros(b, 8);  // boder
  put_xy(b, c.ref_x, c.ref_y);
  put_xy(b, c.ref_x, c.ref_y);  // lib_point_xy
  put_u16(b, c.head_size.value_or(48));
  put_u16(b, static_cast<std::uint16_t>(outline_bytes));
  put_u16(b, c.pad_size.value_or(static_cast<std::uint16_t>(pad_offset)));
  put_u16(b, c.all_size1.value_or(static_cast<std::uint16_t>(length)));
  put_u16(b, static_cast<std::uint16_t>(length));  // all_size2
  put_chars(b, c.pattern, 8);
  put_u16(b, static_cast<std::uint16_t>(length));  // all_size3
  for (const Vertex& v : c.outline) {
    put_u8(b, v.type);
    put_u8(b, v.width);
    put_xy(b, v.x, v.y);
  }
  for (const Text& t : c.texts) {
    put_zeros(b, 4);  // all zero: in the first text they end the outline list
    put_chars(b, t.chars, 8);
    put_string_flag(b, t, t.count.value_or(8));
  }
  for (const Pad& p : c.pads) {
    put_chars(b, p.name, 12);
    put_u8(b, p.type);
    put_u16(b, p.size_y);
    put_u16(b, p.size_x);
    put_u8(b, p.oritent);
    put_u8(b, p.lay);
    put_u8(b, p.drill);
    put_xy(b, p.x, p.y);
  }
  b.insert(b.end(), c.extra.begin(), c.extra.end());
  return b;
}

namespace {

struct Sections {
  Bytes components, free_texts, edge, tracks;
};

Sections sections_of(const Board& board) {
  Sections s;
  if (board.component_section) {
    s.components = *board.component_section;
  } else {
    for (const Component& c : board.components) {
      Bytes r = component_record(c);
      s.components.insert(s.components.end(), r.begin(), r.end());
    }
  }
  if (board.free_text_section) {
    s.free_texts = *board.free_text_section;
  } else {
    for (const Text& t : board.free_texts) {
      Bytes r = free_text_record(t);
      s.free_texts.insert(s.free_texts.end(), r.begin(), r.end());
    }
  }
  for (const Vertex& v : board.edge) {
    Bytes r = vertex_record(v);
    s.edge.insert(s.edge.end(), r.begin(), r.end());
  }
  for (const Vertex& v : board.tracks) {
    Bytes r = vertex_record(v);
    s.tracks.insert(s.tracks.end(), r.begin(), r.end());
  }
  return s;
}

}  // namespace

Layout layout_of(const Board& board) {
  Sections s = sections_of(board);
  Layout l;
  l.components = 48;
  l.free_texts = l.components + s.components.size();
  l.edge = l.free_texts + s.free_texts.size();
  l.tracks = l.edge + s.edge.size();
  l.end = l.tracks + s.tracks.size();
  return l;
}

Bytes build(const Board& board) {
  Sections s = sections_of(board);
  Bytes b;
  put_chars(b, "kalp fixture", 30);  // flag1
  put_u16(b, board.module_size.value_or(static_cast<std::uint16_t>(s.components.size() / 2)));
  put_u16(b, board.string_size.value_or(static_cast<std::uint16_t>(s.free_texts.size())));
  put_u16(b, board.edag_size.value_or(static_cast<std::uint16_t>(board.edge.size())));
  put_u16(b, board.line_size.value_or(static_cast<std::uint16_t>(board.tracks.size())));
  put_zeros(b, 10);  // flag2
  const Bytes* parts[] = {&s.components, &s.free_texts, &s.edge, &s.tracks, &board.trailing};
  for (const Bytes* part : parts) {
    b.insert(b.end(), part->begin(), part->end());
  }
  return b;
}

namespace {

// Outline of a rectangle around (x, y), w by h, drawn from one move.
std::vector<Vertex> rectangle(std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h) {
  return {{0, 10, x, y},
          {1, 10, static_cast<std::uint16_t>(x + w), y},
          {1, 10, static_cast<std::uint16_t>(x + w), static_cast<std::uint16_t>(y + h)},
          {1, 10, x, static_cast<std::uint16_t>(y + h)},
          {1, 10, x, y}};
}

}  // namespace

Board demo_board() {
  Board b;
  b.edge = {{0, 0, 0, 0}, {1, 0, 4000, 0}, {1, 0, 4000, 3000}, {1, 0, 0, 3000}, {1, 0, 0, 0}};

  Component r1;
  r1.boder_lay = 0;
  r1.ref_x = 800;
  r1.ref_y = 1000;
  r1.pattern = "RES400";
  r1.outline = rectangle(700, 950, 600, 100);
  r1.texts = {{"R1", {}, 60, 50, 0, 0, 700, 850}, {"10K", {}, 60, 50, 0, 0, 700, 1150}};
  r1.pads = {{"1", 1, 60, 60, 0, 3, 28, 600, 1000}, {"2", 1, 60, 60, 0, 3, 28, 1400, 1000}};
  b.components.push_back(r1);

  Component u1;
  u1.boder_lay = 1;
  u1.ref_x = 2000;
  u1.ref_y = 1500;
  u1.pattern = "DIP8";
  u1.outline = rectangle(1900, 1400, 500, 500);
  u1.texts = {{"U1", {}, 80, 60, 0, 0, 1900, 1300},
              {"NE555", {}, 80, 60, 0, 0, 1900, 2000},
              {"PIN1", {}, 40, 30, 1, 0, 1850, 1450}};
  for (int i = 0; i < 4; ++i) {
    const auto y = static_cast<std::uint16_t>(1450 + 100 * i);
    u1.pads.push_back({std::to_string(i + 1), static_cast<std::uint8_t>(i == 0 ? 2 : 1), 50, 80, 0, 3, 32,
                       1950, y});
    u1.pads.push_back({std::to_string(8 - i), 3, 50, 80, 1, 3, 32, 2350, y});
  }
  b.components.push_back(u1);

  b.free_texts = {{"KALP DEMO BOARD", {}, 100, 80, 0, 0, 200, 2700},
                  {"TOP", {}, 60, 50, 0, 17, 3500, 2800},
                  {"BOTTOM", {}, 60, 50, 256, 1, 3500, 200}};

  // Tracks: a top-layer path from R1 pad 2 through a via to U1 pad 1, and a
  // bottom-layer path on from the via to U1 pad 8.
  b.tracks = {{0x10, 25, 1400, 1000},  // move, layer code 1
              {0x11, 25, 1700, 1000},  // draw
              {0x17, 40, 1700, 1450},  // draw to a via
              {0x11, 25, 1950, 1450},  // draw
              {0x06, 40, 1700, 1450},  // via, move, layer code 0
              {0x01, 30, 1700, 2200},  // draw
              {0x01, 30, 2350, 2200},  // draw
              {0x01, 30, 2350, 1750}};  // draw
  return b;
}

Board max_board(double fraction) {
  const double f = std::clamp(fraction, 0.0, 1.0);
  const auto count = [f](unsigned multiple) {
    auto n = static_cast<unsigned>(65535 * f);
    return static_cast<std::uint16_t>(n - n % multiple);
  };
  Board b;

  // Component records of 510 bytes; the last one takes up what is left, in
  // 6-byte outline vertices (every length here is a multiple of 6).
  const std::size_t comp_bytes = 2u * count(3);
  Component c;
  c.pattern = "DIP30";
  c.outline = rectangle(100, 100, 1500, 300);
  c.texts = {{"U100", {}, 60, 50, 0, 0, 100, 50},
             {"74HC00", {}, 60, 50, 1, 0, 100, 450},
             {"REV A", {}, 40, 30, 257, 0, 1700, 100}};
  for (int i = 0; i < 15; ++i) {
    c.pads.push_back({"PIN" + std::to_string(i + 1), static_cast<std::uint8_t>(1 + i % 3), 60, 90,
                      static_cast<std::uint8_t>(i % 2), static_cast<std::uint8_t>(1 + i % 3), 32,
                      static_cast<std::uint16_t>(150 + 100 * i), 200});
  }
  const std::size_t per = component_record(c).size();  // 510
  std::size_t n = comp_bytes / per;
  std::size_t rest = comp_bytes % per;
  for (std::size_t i = 0; i < n; ++i) {
    c.boder_lay = static_cast<std::uint8_t>(i % 2);
    c.ref_x = static_cast<std::uint16_t>(i * 37);
    c.ref_y = static_cast<std::uint16_t>(i * 53);
    b.components.push_back(c);
  }
  if (rest != 0) {
    if (b.components.empty() && rest >= 54) {
      Component small;  // a head and outline vertices only
      small.pattern = "FILL";
      small.outline.assign((rest - 48) / 6, Vertex{1, 10, 500, 500});
      small.outline.front().type = 0;
      b.components.push_back(small);
    } else if (!b.components.empty()) {
      auto& last = b.components.back().outline;
      last.insert(last.end(), rest / 6, Vertex{1, 10, 300, 700});
    }
  }

  // Free texts of 40 bytes; the last one takes up what is left.
  const std::size_t text_bytes = count(1);
  for (std::size_t at = 0; at + 40 <= text_bytes; at += 40) {
    const auto i = static_cast<std::uint16_t>(at / 40);
    b.free_texts.push_back({"FREE TEXT " + std::to_string(1000000 + i).substr(1), {}, 70, 50,
                            static_cast<std::uint16_t>((i % 4) + (i % 8 >= 4 ? 256 : 0)),
                            static_cast<std::uint8_t>((i % 2) + (i % 4 >= 2 ? 16 : 0)),
                            static_cast<std::uint16_t>(i * 3), static_cast<std::uint16_t>(i * 7)});
  }
  if (std::size_t rest_text = text_bytes % 40; rest_text != 0) {
    if (rest_text >= 24) {
      b.free_texts.push_back({std::string(rest_text - 24, 'X'), {}, 70, 50, 0, 0, 10, 10});
    } else if (!b.free_texts.empty()) {
      b.free_texts.back().chars += std::string(rest_text, 'Y');
    }
  }

  const std::uint16_t edges = count(1);
  for (std::uint16_t i = 0; i < edges; ++i) {
    b.edge.push_back({static_cast<std::uint8_t>(i % 5 == 0 ? 0 : 1), 0,
                      static_cast<std::uint16_t>((i * 13) % 60000), static_cast<std::uint16_t>((i * 7) % 40000)});
  }
  const std::uint16_t tracks = count(1);
  for (std::uint16_t i = 0; i < tracks; ++i) {
    static constexpr std::uint8_t kinds[] = {0x10, 0x11, 0x11, 0x17, 0x01, 0x06, 0x01, 0x0c, 0x11};
    b.tracks.push_back({kinds[i % 9], static_cast<std::uint8_t>(20 + i % 30),
                        static_cast<std::uint16_t>((i * 11) % 60000), static_cast<std::uint16_t>((i * 17) % 40000)});
  }
  return b;
}

namespace {

// Characters of any code but the two line ends, which a text cannot carry
// into the TRAX file as they are.
std::string random_chars(SplitMix64& r, std::size_t n) {
  std::string s(n, ' ');
  for (char& c : s) {
    do {
      c = static_cast<char>(r.u8());
    } while (c == '\n' || c == '\r');
  }
  return s;
}

// A text orientation: one of the eight the conversion knows, or any other.
std::uint16_t random_dir(SplitMix64& r) {
  static constexpr std::uint16_t known[] = {0, 1, 2, 3, 256, 257, 258, 259};
  const std::uint32_t pick = r.below(9);
  return pick < 8 ? known[pick] : r.u16();
}

void randomise(SplitMix64& r, Text& t, bool keep_count) {
  t.chars = random_chars(r, t.chars.size());
  if (!keep_count) t.count.reset();
  t.v_size = r.u16();
  t.h_size = r.u16();
  t.dir = random_dir(r);
  t.lay = r.u8();
  t.x = r.u16();
  t.y = r.u16();
}

// A vertex kind of one of three classes, each as likely: a move (code 0),
// a draw (code 1) or any other code from 2 up to last.
std::uint8_t random_kind(SplitMix64& r, std::uint8_t last) {
  switch (r.below(3)) {
    case 0: return 0;
    case 1: return 1;
    default: return static_cast<std::uint8_t>(2 + r.below(last - 1u));
  }
}

}  // namespace

Board random_board() {
  Board b = max_board(1.0);
  SplitMix64 r(0x6b616c70u);  // "kalp"
  for (Component& c : b.components) {
    c.boder_lay = static_cast<std::uint8_t>(r.below(3));
    c.ref_x = r.u16();
    c.ref_y = r.u16();
    c.pattern = random_chars(r, 8);
    for (Vertex& v : c.outline) {
      v = {random_kind(r, 255), r.u8(), r.u16(), r.u16()};
      // Its first four bytes all zero would end the outline list early.
      if (v.type == 0 && v.width == 0 && v.y == 0) v.y = 1;
    }
    for (Text& t : c.texts) randomise(r, t, true);
    for (Pad& p : c.pads) {
      p = {random_chars(r, 12), static_cast<std::uint8_t>(r.below(4)), r.u16(), r.u16(),
           static_cast<std::uint8_t>(r.below(2)), static_cast<std::uint8_t>(r.below(4)), r.u8(), r.u16(), r.u16()};
    }
  }
  for (Text& t : b.free_texts) randomise(r, t, false);
  for (Vertex& v : b.edge) v = {random_kind(r, 255), r.u8(), r.u16(), r.u16()};
  for (Vertex& v : b.tracks) {
    // The layer is one of the two copper layers; past them the conversion stops.
    const auto layer = static_cast<std::uint8_t>(r.below(2) << 4);
    v = {static_cast<std::uint8_t>(layer | random_kind(r, 15)), r.u8(), r.u16(), r.u16()};
  }
  return b;
}

}  // namespace kalp::fixture

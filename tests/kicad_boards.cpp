// Writes the boards that KiCad's own program checks:
//   kicad_boards DIR COUNT [FILE.pcb...]
//
// For each board NAME it writes DIR/NAME.pcb (the TRAX file) and
// DIR/NAME.kicad_pcb (its KiCad board), and lists the names in DIR/boards.txt:
// the demo board, the largest board, every valid and damaged test board (the
// TRAX file of what its conversion keeps), a few boards made here for KiCad's
// edges (every layer and shape, the reach of KiCad's coordinates, texts of
// every byte) and COUNT boards generated from seeds 1 to COUNT. Each FILE.pcb
// given, a TRAX file, gets its KiCad board FILE.kicad_pcb beside it.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "board_builder.h"
#include "board_cases.h"
#include "kalp.h"
#include "kicad_board.h"
#include "trax_in.h"

namespace {

using Rng = std::mt19937;

int pick(Rng& rng, int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

/// Random TRAX records, written as the TRAX file holds them.
struct TraxText {
  std::string s;
  void line(const std::string& l) { s += l + "\r\n"; }
  void nums(std::initializer_list<long> v) {
    std::string l;
    for (long n : v) l += (l.empty() ? "" : " ") + std::to_string(n);
    line(l);
  }
};

/// A text of 0 to max_chars bytes: any byte but the line ends, now and then
/// a quote or a backslash; never "*?*", which is the empty text.
std::string random_text(Rng& rng, int max_chars) {
  const int n = pick(rng, 0, max_chars);
  std::string t;
  for (int i = 0; i < n; ++i) {
    int c;
    switch (pick(rng, 0, 5)) {
      case 0: c = pick(rng, 128, 255); break;
      case 1: c = pick(rng, 0, 31); break;
      case 2: c = pick(rng, 0, 1) ? '"' : '\\'; break;
      default: c = pick(rng, 32, 126); break;
    }
    if (c == '\n' || c == '\r') c = '?';
    t += static_cast<char>(c);
  }
  return t.empty() || t == "*?*" ? "*?*" : t;
}

struct Profile {
  int span;           // coordinates 0 .. span
  bool every_layer;   // layers 1 to 12 (pads 1 to 13), else only kalp's own
};

int layer(Rng& rng, const Profile& p, bool pad) {
  if (p.every_layer) return pick(rng, 1, pad ? 13 : 12);
  static const int kTrack[] = {1, 6, 11};
  static const int kPad[] = {1, 6, 13};
  return pad ? kPad[pick(rng, 0, 2)] : kTrack[pick(rng, 0, 2)];
}

std::string generated_board(unsigned seed) {
  Rng rng(seed);
  Profile p;
  switch (seed % 4) {
    case 0: p = {65535, true}; break;
    case 1: p = {4000, false}; break;
    default: p = {pick(rng, 500, 20000), seed % 8 == 2}; break;
  }
  const auto xy = [&] { return pick(rng, 0, p.span); };
  TraxText f;
  f.line("PCB FILE 4");
  const auto text_lines = [&](int lay) {
    f.nums({xy(), xy(), pick(rng, 0, 200), pick(rng, 0, 255), pick(rng, 0, 40), lay});
  };
  const int components = pick(rng, 0, 6);
  for (int c = 0; c < components; ++c) {
    const int side = pick(rng, 0, 1) ? 7 : 8;
    const int cx = xy(), cy = xy();
    const auto near = [&](int v) { return std::clamp(v + pick(rng, -600, 600), 0, 65535); };
    f.line("COMP");
    f.line(random_text(rng, 10));
    std::string pattern = random_text(rng, 8);
    if (pattern == "*?*") pattern = "";
    pattern.resize(8, ' ');
    f.line(pattern);
    f.line(random_text(rng, 12));
    f.nums({near(cx), near(cy), pick(rng, 0, 200), pick(rng, 0, 255), pick(rng, 0, 40), side});
    f.nums({near(cx), near(cy), pick(rng, 0, 200), pick(rng, 0, 255), pick(rng, 0, 40), side});
    f.nums({cx, cy, 1, 1, 2});
    for (int i = pick(rng, 0, 2); i > 0; --i) {
      f.line("CS");
      f.nums({near(cx), near(cy), pick(rng, 0, 200), pick(rng, 0, 255), pick(rng, 0, 40), side});
      f.line(random_text(rng, 20));
    }
    for (int i = pick(rng, 0, 5); i > 0; --i) {
      f.line("CT");
      f.nums({near(cx), near(cy), near(cx), near(cy), pick(rng, 0, 255), p.every_layer ? layer(rng, p, false) : side});
    }
    for (int i = pick(rng, 0, 8); i > 0; --i) {
      f.line("CP");
      const int w = pick(rng, 1, 200);
      const int h = pick(rng, 0, 2) ? w : pick(rng, 1, 200);
      const int drill = pick(rng, 0, 2) ? pick(rng, 0, std::min(w, h)) : 0;
      f.nums({near(cx), near(cy), w, h, pick(rng, 0, 6), drill, 1, layer(rng, p, true)});
      std::string name = pick(rng, 0, 4) ? std::to_string(i) : random_text(rng, 12);
      if (name == "*?*") name = "";
      name.resize(12, pick(rng, 0, 3) ? ' ' : '\0');
      f.line(name);
    }
    f.line("ENDCOMP");
  }
  for (int i = pick(rng, 0, 8); i > 0; --i) {
    f.line("FS");
    text_lines(layer(rng, p, false));
    f.line(random_text(rng, 30));
  }
  for (int i = pick(rng, 0, 40); i > 0; --i) {
    f.line("FT");
    const int x = xy(), y = xy();
    f.nums({x, y, pick(rng, 0, 1) ? xy() : std::clamp(x + pick(rng, -900, 900), 0, 65535),
            pick(rng, 0, 1) ? xy() : std::clamp(y + pick(rng, -900, 900), 0, 65535), pick(rng, 0, 255),
            layer(rng, p, false)});
  }
  for (int i = pick(rng, 0, 10); i > 0; --i) {
    f.line("FV");
    f.nums({xy(), xy(), pick(rng, 0, 255), pick(rng, 0, 1) ? pick(rng, 0, 255) : 0});
  }
  f.line("ENDPCB");
  return f.s;
}

/// Boards for KiCad's edges, as TRAX text.
std::vector<std::pair<std::string, std::string>> edge_boards() {
  std::vector<std::pair<std::string, std::string>> boards;
  // Every layer and every pad shape, with the drills of both kinds.
  TraxText f;
  f.line("PCB FILE 4");
  f.line("COMP");
  f.line("U\"3\\");
  f.line("DIP 14  ");
  f.line("");
  f.nums({1000, 1000, 60, 0, 10, 7});
  f.nums({1000, 1100, 60, 1, 10, 7});
  f.nums({1000, 1000, 1, 1, 2});
  for (int shape = 0; shape <= 5; ++shape) {
    for (int lay : {1, 6, 13}) {
      for (int drill : {0, 30}) {
        f.line("CP");
        f.nums({1000 + 100 * shape, 1200 + 40 * lay + drill, 60, shape % 2 ? 60 : 41, shape, drill, 1, lay});
        // Names filled with zero bytes as well as with blanks.
        std::string name = std::to_string(shape) + "-" + std::to_string(lay) + "-" + std::to_string(drill);
        name.resize(12, shape == 0 ? '\0' : ' ');
        f.line(name);
      }
    }
  }
  f.line("ENDCOMP");
  for (int lay = 1; lay <= 12; ++lay) {
    f.line("FT");
    f.nums({100, 100 * lay, 900, 100 * lay + 33, 7 + lay, lay});
    f.line("FS");
    f.nums({2000, 100 * lay, 50 + lay, lay - 1, 3 + lay, lay});
    f.line("layer " + std::to_string(lay) + " \xC7\xFC\xE9 \x01\x7F \"q\" \\b");
  }
  f.line("FS");
  f.nums({2500, 2500, 40, 0, 5, 7});
  f.line("*?*");
  f.line("FV");
  f.nums({3000, 3000, 60, 0});
  f.line("FV");
  f.nums({3100, 3000, 61, 0});
  f.line("FV");
  f.nums({3200, 3000, 0, 0});
  f.line("ENDPCB");
  boards.emplace_back("kicad-layers", f.s);

  // A board as large as a TRAX file goes: beyond KiCad's reach from a
  // corner, so centred on its origin, with a component whose items lie
  // farther apart than that reach allows from its reference point.
  f = TraxText{};
  f.line("PCB FILE 4");
  f.line("COMP");
  f.line("WIDE");
  f.line("WIDE    ");
  f.line("W");
  f.nums({0, 0, 60, 0, 10, 8});
  f.nums({65535, 65535, 60, 0, 10, 8});
  f.nums({0, 0, 1, 1, 2});
  f.line("CP");
  f.nums({65535, 65535, 60, 60, 1, 0, 1, 6});
  f.line("1           ");
  f.line("CP");
  f.nums({32000, 100, 60, 60, 2, 30, 1, 13});
  f.line("2           ");
  f.line("ENDCOMP");
  for (auto [x1, y1, x2, y2] : {std::array<int, 4>{0, 0, 65535, 0}, {65535, 0, 65535, 65535},
                                {65535, 65535, 0, 65535}, {0, 65535, 0, 0}}) {
    f.line("FT");
    f.nums({x1, y1, x2, y2, 10, 11});
  }
  f.line("FV");
  f.nums({65535, 0, 255, 255});
  f.line("ENDPCB");
  boards.emplace_back("kicad-reach", f.s);

  // One larger than A0 but within reach: a sheet of its own size.
  f = TraxText{};
  f.line("PCB FILE 4");
  f.line("FT");
  f.nums({100, 100, 50100, 30100, 10, 11});
  f.line("ENDPCB");
  boards.emplace_back("kicad-sheet", f.s);
  return boards;
}

bool write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) std::fprintf(stderr, "kicad_boards: cannot write %s\n", path.c_str());
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: kicad_boards DIR COUNT [FILE.pcb...]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const unsigned count = static_cast<unsigned>(std::stoul(argv[2]));
  std::vector<std::pair<std::string, std::string>> trax;  // name, TRAX text
  const auto convert = [&](const std::string& name, const kalp::fixture::Bytes& board) {
    trax.emplace_back(name, kalp::convert_board(board).trax);
  };
  convert("demo", kalp::fixture::build(kalp::fixture::demo_board()));
  convert("max", kalp::fixture::build(kalp::fixture::max_board(1.0)));
  for (const kalp::test::NamedBoard& b : kalp::test::valid_boards()) convert("valid-" + b.name, b.bytes);
  for (const kalp::test::DamagedBoard& b : kalp::test::damaged_boards()) convert("damaged-" + b.name, b.bytes);
  for (auto& b : edge_boards()) trax.push_back(std::move(b));
  for (unsigned seed = 1; seed <= count; ++seed) trax.emplace_back("generated-" + std::to_string(seed), generated_board(seed));

  for (int i = 3; i < argc; ++i) {
    const std::string path = argv[i];
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    kalp::TraxReadResult read = kalp::read_trax(std::string_view(text));
    kalp::StringSink sink;
    std::optional<kalp::TraxError> fault;
    if (!read.board || (fault = kalp::kicad::write_kicad_board(*read.board, sink))) {
      std::fprintf(stderr, "kicad_boards: %s: %s\n", path.c_str(), (read.error ? *read.error : *fault).message().c_str());
      return 1;
    }
    if (!write_file(path.substr(0, path.size() - 4) + ".kicad_pcb", sink.text())) return 1;
  }

  std::string names;
  for (const auto& [name, text] : trax) {
    kalp::TraxReadResult read = kalp::read_trax(std::string_view(text));
    if (!read.board) {
      std::fprintf(stderr, "kicad_boards: %s: %s\n", name.c_str(), read.error->message().c_str());
      return 1;
    }
    kalp::StringSink sink;
    if (auto fault = kalp::kicad::write_kicad_board(*read.board, sink)) {
      std::fprintf(stderr, "kicad_boards: %s: %s\n", name.c_str(), fault->message().c_str());
      return 1;
    }
    if (!write_file(dir + "/" + name + ".pcb", text) || !write_file(dir + "/" + name + ".kicad_pcb", sink.text()))
      return 1;
    names += name + "\n";
  }
  return write_file(dir + "/boards.txt", names) ? 0 : 1;
}

// TRAX files of copper laid out to be hard for a search of touching copper:
// huge objects that all overlap, long ones that come close without touching,
// stacks, dense fields and degenerate sizes. Each layout takes the number of
// objects, so that tests can hold small ones against testing every pair and
// benchmarks can time the largest (65,535 a kind, as a board file holds).
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace kalp::fixture {

/// A TRAX file's text, record by record.
class TraxText {
 public:
  TraxText() : text_("PCB FILE 4\r\n") {}
  TraxText& track(unsigned x1, unsigned y1, unsigned x2, unsigned y2, unsigned width, unsigned layer = 1) {
    end_component();
    text_ += "FT\r\n" + numbers({x1, y1, x2, y2, width, layer});
    return *this;
  }
  TraxText& via(unsigned x, unsigned y, unsigned size, unsigned drill = 0) {
    end_component();
    text_ += "FV\r\n" + numbers({x, y, size, drill});
    return *this;
  }
  /// Starts a component; the pads that follow are its, up to the next free record.
  TraxText& component(const std::string& designator) {
    end_component();
    text_ += "COMP\r\n" + designator + "\r\nPATTERN \r\n\r\n0 0 10 0 10 7\r\n0 0 10 0 10 7\r\n0 0 1 1 2\r\n";
    in_component_ = true;
    return *this;
  }
  /// Shape 1 round, 2 rectangle, 3 octagon, 4 rounded rectangle.
  TraxText& pad(unsigned x, unsigned y, unsigned sx, unsigned sy, unsigned shape, unsigned drill, unsigned layer,
                std::string name) {
    if (!in_component_) component("U1");
    name.resize(12, ' ');
    text_ += "CP\r\n" + numbers({x, y, sx, sy, shape, drill, 1, layer}) + name + "\r\n";
    return *this;
  }
  std::string text() {
    end_component();
    return text_ + "ENDPCB\r\n";
  }

 private:
  static std::string numbers(std::initializer_list<unsigned> values) {
    std::string line;
    for (unsigned v : values) {
      if (!line.empty()) line += ' ';
      line += std::to_string(v);
    }
    return line + "\r\n";
  }
  void end_component() {
    if (in_component_) text_ += "ENDCOMP\r\n";
    in_component_ = false;
  }
  std::string text_;
  bool in_component_ = false;
};

struct CopperLayout {
  const char* name;
  std::string (*trax)(unsigned n);
};

/// The hostile layouts, each of n objects (n at most 65,535).
inline std::vector<CopperLayout> copper_layouts() {
  constexpr unsigned kSide = 65535;
  return {
      // Tracks across the whole board, every one through its centre: all one net.
      {"crossing", [](unsigned n) {
         TraxText t;
         t.component("U1").pad(0, kSide / 2, 10, 10, 1, 0, 1, "1");
         for (unsigned i = 0; i < n; ++i) t.track(0, i * (kSide / n), kSide, kSide - i * (kSide / n), 10);
         return t.text();
       }},
      // Tracks across the whole board, a mil apart and without width: none touches
      // another. Every 64th has a pad at its end.
      {"parallel", [](unsigned n) {
         TraxText t;
         for (unsigned i = 0; i < n; i += 64) t.pad(0, i, 0, 0, 2, 0, 1, std::to_string(i));
         for (unsigned i = 0; i < n; ++i) t.track(0, i, kSide, i, 0);
         return t.text();
       }},
      // The same slanting, 0.7 mil apart, one half up on one side, the other down
      // on the other: their boxes all overlap.
      {"slanting", [](unsigned n) {
         TraxText t;
         for (unsigned i = 0; i < n / 2; ++i) t.track(0, i, kSide / 2, kSide / 2 + i, 0, 1);
         for (unsigned i = 0; i < n - n / 2; ++i) t.track(0, kSide / 2 + i, kSide / 2, i, 0, 6);
         for (unsigned i = 0; i < n / 2; i += 97) t.pad(0, i, 0, 0, 1, 0, 1, std::to_string(i));
         return t.text();
       }},
      // Tracks across the whole board both ways and both slants, 4 mil apart on
      // one layer, and a pad: a hatch, one net.
      {"hatch", [](unsigned n) {
         TraxText t;
         t.pad(0, 0, 1, 1, 1, 0, 1, "1");
         const unsigned step = std::max(1u, kSide / (n / 4 + 1));
         for (unsigned i = 0; i < n / 4; ++i) t.track(0, i * step, kSide, i * step, 0);
         for (unsigned i = 0; i < n / 4; ++i) t.track(i * step, 0, i * step, kSide, 0);
         for (unsigned i = 0; i < n / 4; ++i) t.track(i * step, 0, kSide, kSide - i * step, 0);
         for (unsigned i = 0; i < n - 3 * (n / 4); ++i) t.track(0, kSide - i * step, kSide - i * step, 0, 0);
         return t.text();
       }},
      // Pads as large as the board, stacked: one net.
      {"stacked pads", [](unsigned n) {
         TraxText t;
         for (unsigned i = 0; i < n; ++i) t.pad(kSide / 2, kSide / 2, kSide, kSide, 1 + i % 4, 0, 1, std::to_string(i));
         return t.text();
       }},
      // Vias on one point and wide tracks through it, half on each side.
      {"stacked vias", [](unsigned n) {
         TraxText t;
         t.pad(30000, 30000, 60, 60, 1, 32, 13, "1");
         for (unsigned i = 0; i < n / 2; ++i) t.via(30000, 30000, 1 + i % 255);
         for (unsigned i = 0; i < n - n / 2; ++i) t.track(30000, 30000, i % kSide, kSide - i % kSide, 255, 1 + 5 * (i % 2));
         return t.text();
       }},
      // A band of wide tracks across the board, all touching, and small pads along
      // both its edges, a mil or two clear of it.
      {"band and pads", [](unsigned n) {
         TraxText t;
         for (unsigned i = 0; i < n / 2; ++i) t.pad((i / 2) * 4, 29000 + 2000 * (i % 2), 2, 2, 2, 0, 1, "p");
         for (unsigned i = 0; i < n - n / 2; ++i) t.track(0, 29130 + i % 1740, kSide, 29130 + i % 1740, 255);
         return t.text();
       }},
      // Small pads, each alone, in a dense field.
      {"pad field", [](unsigned n) {
         TraxText t;
         unsigned side = 1;
         while (side * side < n) ++side;
         for (unsigned i = 0; i < n; ++i) t.pad(3 * (i % side), 3 * (i / side), 2, 2, 1 + i % 4, 0, 6, std::to_string(i));
         return t.text();
       }},
      // Long wide tracks from corner regions, random as the random board's.
      {"wide random", [](unsigned n) {
         TraxText t;
         std::uint64_t s = 0x6b616c70;
         const auto next = [&s] {
           s += 0x9e3779b97f4a7c15u;
           std::uint64_t z = s;
           z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
           z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
           return static_cast<unsigned>((z ^ (z >> 31)) & 0xffff);
         };
         for (unsigned i = 0; i < n / 4; ++i) t.pad(next(), next(), next(), next(), 1 + i % 4, i % 2, 1 + 5 * (i % 2), "r");
         for (unsigned i = 0; i < n / 4; ++i) t.via(next(), next(), next() % 256);
         for (unsigned i = 0; i < n - n / 2; ++i) t.track(next(), next(), next(), next(), next() % 256, 1 + 5 * (i % 2));
         return t.text();
       }},
      // Degenerate sizes: tracks of no length or width, pads of no size, on few points.
      {"degenerate", [](unsigned n) {
         TraxText t;
         for (unsigned i = 0; i < n / 2; ++i) t.pad(100 + i % 7, 100, (i % 3) * (i % 5), 0, 1 + i % 5, 0, 1, "d");
         for (unsigned i = 0; i < n / 4; ++i) t.track(100 + i % 11, 100, 100 + i % 11, 100, i % 2);
         for (unsigned i = 0; i < n / 4; ++i) t.via(106 + i % 13, 100, 0);
         return t.text();
       }},
  };
}

}  // namespace kalp::fixture

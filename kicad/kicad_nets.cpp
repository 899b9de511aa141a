#include "kicad_nets.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <set>

#include "kicad_board.h"

namespace kalp::kicad {

namespace {

// One bit per KiCad copper layer: F.Cu, In1.Cu to In6.Cu, B.Cu.
using LayerMask = std::uint8_t;
constexpr LayerMask kAllCopper = 0xff;

LayerMask copper_bit(std::uint8_t trax_layer) {
  switch (trax_layer) {
    case 1: return 1;
    case 2: return 2;
    case 3: return 4;
    case 4: return 8;
    case 5: return 16;
    case 9: return 32;
    case 10: return 64;
    case 6: return 128;
    default: return 0;
  }
}

constexpr double kOctagonCut = 0.2929;  // of the smaller side, as the board's octagons
constexpr double kRoundedCorner = 0.25;  // of the smaller side, as the board's rounded rectangles
// Shapes that meet are joined; doubles of 16-bit coordinates are exact far below this.
constexpr double kTouch = 1e-6;

struct Point {
  double x, y;
};

/// A convex polygon of 1 to 8 points (a point, a segment or a polygon) grown
/// by a radius: every copper shape of the board is one.
struct Shape {
  Point p[8];
  int n = 0;
  double radius = 0;
  LayerMask layers = 0;
  double min_x = 0, min_y = 0, max_x = 0, max_y = 0;

  void add(double x, double y) { p[n++] = {x, y}; }
  void finish() {
    min_x = max_x = p[0].x;
    min_y = max_y = p[0].y;
    for (int i = 1; i < n; ++i) {
      min_x = std::min(min_x, p[i].x), max_x = std::max(max_x, p[i].x);
      min_y = std::min(min_y, p[i].y), max_y = std::max(max_y, p[i].y);
    }
    min_x -= radius, min_y -= radius, max_x += radius, max_y += radius;
  }
};

double cross(Point o, Point a, Point b) { return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x); }

// Distances are compared squared, without a root.
double point_segment(Point p, Point a, Point b) {
  const double dx = b.x - a.x, dy = b.y - a.y;
  const double len2 = dx * dx + dy * dy;
  double t = len2 == 0 ? 0 : ((p.x - a.x) * dx + (p.y - a.y) * dy) / len2;
  t = std::clamp(t, 0.0, 1.0);
  const double ex = p.x - (a.x + t * dx), ey = p.y - (a.y + t * dy);
  return ex * ex + ey * ey;
}

bool segments_cross(Point a, Point b, Point c, Point d) {
  const double d1 = cross(c, d, a), d2 = cross(c, d, b), d3 = cross(a, b, c), d4 = cross(a, b, d);
  return ((d1 > 0 && d2 < 0) || (d1 < 0 && d2 > 0)) && ((d3 > 0 && d4 < 0) || (d3 < 0 && d4 > 0));
}

double segment_segment(Point a, Point b, Point c, Point d) {
  if (segments_cross(a, b, c, d)) return 0;
  return std::min({point_segment(a, c, d), point_segment(b, c, d), point_segment(c, a, b), point_segment(d, a, b)});
}

/// Whether a point lies inside (or on) a convex polygon of 3 or more points.
bool inside(Point q, const Shape& s) {
  bool pos = false, neg = false;
  for (int i = 0; i < s.n; ++i) {
    const double c = cross(s.p[i], s.p[(i + 1) % s.n], q);
    pos = pos || c > 0;
    neg = neg || c < 0;
  }
  return !(pos && neg);
}

/// The squared distance between the two polygons, before their radii.
double distance(const Shape& a, const Shape& b) {
  if (b.n >= 3 && inside(a.p[0], b)) return 0;
  if (a.n >= 3 && inside(b.p[0], a)) return 0;
  double best = INFINITY;
  const int ea = a.n >= 3 ? a.n : 1, eb = b.n >= 3 ? b.n : 1;
  for (int i = 0; i < ea; ++i) {
    const Point a1 = a.p[i], a2 = a.p[a.n >= 3 ? (i + 1) % a.n : a.n - 1];
    for (int j = 0; j < eb; ++j) {
      const Point b1 = b.p[j], b2 = b.p[b.n >= 3 ? (j + 1) % b.n : b.n - 1];
      best = std::min(best, segment_segment(a1, a2, b1, b2));
    }
  }
  return best;
}

bool touch(const Shape& a, const Shape& b) {
  if ((a.layers & b.layers) == 0) return false;
  if (a.max_x < b.min_x || b.max_x < a.min_x || a.max_y < b.min_y || b.max_y < a.min_y) return false;
  const double reach = a.radius + b.radius + kTouch;
  return distance(a, b) <= reach * reach;
}

Shape pad_shape(const TRAX_PAD& p) {
  Shape s;
  const double cx = p.xy.x, cy = p.xy.y, w = p.xy_size.x, h = p.xy_size.y;
  const double l = cx - w / 2, r = cx + w / 2, b = cy - h / 2, t = cy + h / 2, small = std::min(w, h);
  if (p.type == 1) {
    // A circle, or an oval: the segment between its ends' centres, grown by half its width.
    s.radius = small / 2;
    if (w >= h) {
      s.add(cx - (w - h) / 2, cy);
      if (w != h) s.add(cx + (w - h) / 2, cy);
    } else {
      s.add(cx, cy - (h - w) / 2);
      s.add(cx, cy + (h - w) / 2);
    }
  } else if (p.type == 3) {
    const double c = kOctagonCut * small;
    for (Point q : {Point{l + c, b}, Point{r - c, b}, Point{r, b + c}, Point{r, t - c}, Point{r - c, t},
                    Point{l + c, t}, Point{l, t - c}, Point{l, b + c}}) {
      s.add(q.x, q.y);
    }
  } else if (p.type == 4) {
    const double c = kRoundedCorner * small;
    s.radius = c;
    for (Point q : {Point{l + c, b + c}, Point{r - c, b + c}, Point{r - c, t - c}, Point{l + c, t - c}}) s.add(q.x, q.y);
  } else {
    for (Point q : {Point{l, b}, Point{r, b}, Point{r, t}, Point{l, t}}) s.add(q.x, q.y);
  }
  if (p.r != 0 || p.lay == 13) {
    s.layers = kAllCopper;
  } else {
    s.layers = copper_bit(p.lay);
  }
  s.finish();
  return s;
}

struct UnionFind {
  std::vector<std::uint32_t> parent;
  explicit UnionFind(std::size_t n) : parent(n) { std::iota(parent.begin(), parent.end(), 0u); }
  std::uint32_t find(std::uint32_t x) {
    while (parent[x] != x) x = parent[x] = parent[parent[x]];
    return x;
  }
  void join(std::uint32_t a, std::uint32_t b) {
    a = find(a), b = find(b);
    if (a != b) parent[std::max(a, b)] = std::min(a, b);  // the root is a group's first object
  }
};

// The grid's cell, in mil; an object over more cells than kMostCells is
// tested against every other object instead.
constexpr double kCell = 128;
constexpr std::int64_t kMostCells = 256;

}  // namespace

Nets find_nets(const TraxBoard& board) {
  // Every copper object, pads first in file order, then the tracks and vias.
  std::vector<Shape> shapes;
  std::size_t count = board.free_tracks.size() + board.vias.size();
  for (const TraxComponent& c : board.components) count += c.pads.size();
  shapes.reserve(count);
  std::vector<std::size_t> pad_index, track_index, via_index;  // object number, or SIZE_MAX without copper
  const std::size_t none = SIZE_MAX;
  for (const TraxComponent& c : board.components) {
    for (const TRAX_PAD& p : c.pads) {
      Shape s = pad_shape(p);
      pad_index.push_back(s.layers != 0 ? shapes.size() : none);
      if (s.layers != 0) shapes.push_back(s);
    }
  }
  for (const TRAX_LINE& l : board.free_tracks) {
    const LayerMask bit = copper_bit(l.lay);
    if (bit == 0) {
      track_index.push_back(none);
      continue;
    }
    Shape s;
    s.add(l.xy1.x, l.xy1.y);
    s.add(l.xy2.x, l.xy2.y);
    s.radius = l.width / 2.0;
    s.layers = bit;
    s.finish();
    track_index.push_back(shapes.size());
    shapes.push_back(s);
  }
  for (const TRAX_VIA& v : board.vias) {
    Shape s;
    s.add(v.xy.x, v.xy.y);
    s.radius = v.R / 2.0;
    s.layers = kAllCopper;
    s.finish();
    via_index.push_back(shapes.size());
    shapes.push_back(s);
  }

  UnionFind groups(shapes.size());
  const auto test = [&](std::uint32_t a, std::uint32_t b) {
    if (groups.find(a) != groups.find(b) && touch(shapes[a], shapes[b])) groups.join(a, b);
  };
  // Each object in the cells its box covers; pairs are tested cell by cell.
  // The grid over everything, by cell numbers from its lower left corner.
  const auto cell = [](double v) { return static_cast<std::int64_t>(std::floor(v / kCell)); };
  std::int64_t gx0 = 0, gy0 = 0, gx1 = 0, gy1 = 0;
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    const Shape& s = shapes[i];
    gx0 = i == 0 ? cell(s.min_x) : std::min(gx0, cell(s.min_x));
    gy0 = i == 0 ? cell(s.min_y) : std::min(gy0, cell(s.min_y));
    gx1 = i == 0 ? cell(s.max_x) : std::max(gx1, cell(s.max_x));
    gy1 = i == 0 ? cell(s.max_y) : std::max(gy1, cell(s.max_y));
  }
  // 16-bit coordinates and sizes keep the grid to about a thousand cells a side.
  const std::int64_t rows = gy1 - gy0 + 1;
  const std::size_t grid_cells = static_cast<std::size_t>((gx1 - gx0 + 1) * rows);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> cells;  // cell number, object
  cells.reserve(4 * shapes.size());
  std::vector<std::uint32_t> large;
  const auto cover = [&](std::uint32_t i, double min_x, double min_y, double max_x, double max_y) {
    const std::int64_t x0 = cell(min_x), x1 = cell(max_x), y0 = cell(min_y), y1 = cell(max_y);
    for (std::int64_t x = x0; x <= x1; ++x) {
      for (std::int64_t y = y0; y <= y1; ++y) cells.emplace_back(static_cast<std::uint32_t>((x - gx0) * rows + y - gy0), i);
    }
  };
  bool repeated = false;  // an object may be in a cell more than once
  for (std::uint32_t i = 0; i < shapes.size(); ++i) {
    const Shape& s = shapes[i];
    const std::int64_t spread = (cell(s.max_x) - cell(s.min_x) + 1) * (cell(s.max_y) - cell(s.min_y) + 1);
    if (spread <= kMostCells) {
      cover(i, s.min_x, s.min_y, s.max_x, s.max_y);
    } else if (s.n == 2 && s.radius < kCell) {
      // A long track: in the cells of its pieces of about a cell's length.
      const Point a = s.p[0], b = s.p[1];
      const double length = std::max(std::abs(b.x - a.x), std::abs(b.y - a.y));
      const int pieces = static_cast<int>(std::ceil(length / kCell));
      for (int k = 0; k < pieces; ++k) {
        const double t0 = static_cast<double>(k) / pieces, t1 = static_cast<double>(k + 1) / pieces;
        const Point p{a.x + (b.x - a.x) * t0, a.y + (b.y - a.y) * t0}, q{a.x + (b.x - a.x) * t1, a.y + (b.y - a.y) * t1};
        cover(i, std::min(p.x, q.x) - s.radius, std::min(p.y, q.y) - s.radius, std::max(p.x, q.x) + s.radius,
              std::max(p.y, q.y) + s.radius);
      }
      repeated = true;
    } else {
      large.push_back(i);
    }
  }
  // The objects cell by cell, in one counting pass.
  std::vector<std::uint32_t> starts(grid_cells + 1, 0);
  for (const auto& [c, i] : cells) ++starts[c + 1];
  for (std::size_t c = 0; c < grid_cells; ++c) starts[c + 1] += starts[c];
  std::vector<std::uint32_t> in_cell(cells.size());
  {
    std::vector<std::uint32_t> next(starts.begin(), starts.end() - 1);
    for (const auto& [c, i] : cells) in_cell[next[c]++] = i;
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>>().swap(cells);
  for (std::size_t c = 0; c < grid_cells; ++c) {
    const auto begin = in_cell.begin() + starts[c];
    auto end = in_cell.begin() + starts[c + 1];
    if (repeated) end = std::unique(begin, end);  // an object's entries in a cell are adjacent: placed in order
    for (auto i = begin; i != end; ++i) {
      for (auto j = i + 1; j != end; ++j) test(*i, *j);
    }
  }
  for (std::uint32_t a : large) {
    for (std::uint32_t b = 0; b < shapes.size(); ++b) {
      if (a != b) test(a, b);
    }
  }

  // A group with a pad is a net; its root is its first object, so its first pad.
  Nets nets;
  std::vector<std::uint32_t> net_of_root(shapes.size(), 0);
  std::set<std::string> taken;
  std::size_t pad_number = 0;
  for (const TraxComponent& c : board.components) {
    for (const TRAX_PAD& p : c.pads) {
      const std::size_t i = pad_index[pad_number++];
      if (i == none) continue;
      const std::uint32_t root = groups.find(static_cast<std::uint32_t>(i));
      if (net_of_root[root] != 0) continue;
      std::string name = "Net-(";
      append_kicad_chars(name, c.head.designator_string, c.head.designator.string_size);
      name += "-Pad";
      std::size_t chars = kTraxPadNameChars;
      while (chars > 0 && (p.dip_string[chars - 1] == ' ' || p.dip_string[chars - 1] == 0)) --chars;
      append_kicad_chars(name, p.dip_string, chars);
      name += ')';
      std::string unique = name;
      for (int k = 2; taken.count(unique) != 0; ++k) unique = name + "_" + std::to_string(k);
      taken.insert(unique);
      nets.names.push_back(unique);
      net_of_root[root] = static_cast<std::uint32_t>(nets.names.size());
    }
  }
  const auto net = [&](std::size_t i) { return i == none ? 0u : net_of_root[groups.find(static_cast<std::uint32_t>(i))]; };
  for (std::size_t i : pad_index) nets.pad_nets.push_back(net(i));
  for (std::size_t i : track_index) nets.track_nets.push_back(net(i));
  for (std::size_t i : via_index) nets.via_nets.push_back(net(i));
  return nets;
}

}  // namespace kalp::kicad

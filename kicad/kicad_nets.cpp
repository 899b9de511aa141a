#include "kicad_nets.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "kicad_board.h"
#include "parallel.h"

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

/// The copper layers of a pad: a drilled one, or one on layer 13, is on every one.
LayerMask pad_layers(const TRAX_PAD& p) { return p.r != 0 || p.lay == 13 ? kAllCopper : copper_bit(p.lay); }

constexpr double kOctagonCut = 0.2929;   // of the smaller side, as the board's octagons
constexpr double kRoundedCorner = 0.25;  // of the smaller side, as the board's rounded rectangles
// Shapes that meet are joined; doubles of 16-bit coordinates are exact far
// below this.
constexpr double kTouch = 1e-6;
constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

struct Point {
  double x, y;
};

struct Box {
  double min_x, min_y, max_x, max_y;
};

Box meet(const Box& a, const Box& b) {
  return {std::max(a.min_x, b.min_x), std::max(a.min_y, b.min_y), std::min(a.max_x, b.max_x),
          std::min(a.max_y, b.max_y)};
}

Box join(const Box& a, const Box& b) {
  return {std::min(a.min_x, b.min_x), std::min(a.min_y, b.min_y), std::max(a.max_x, b.max_x),
          std::max(a.max_y, b.max_y)};
}

/// A copper object: a convex polygon of 1 to 8 points (a point, a segment or
/// a polygon) grown by a radius. A point's or a segment's ends are its own, a
/// polygon's points in the board's shared list. Floats hold every number
/// here exactly: multiples of a quarter mil below 2^18 (a polygon's points
/// are not, so they are doubles).
struct Shape {
  float min_x, min_y, max_x, max_y;  // its box, radius included
  float ends[4];                     // x and y of a point or of a segment's two ends
  float radius;
  std::uint32_t first;  // a polygon's first point
  std::uint8_t n;
  LayerMask layers;

  Box box() const { return {min_x, min_y, max_x, max_y}; }
  Point end(int i) const { return {ends[2 * i], ends[2 * i + 1]}; }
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
/// A polygon without area (a pad of no width or height) holds no point but
/// those of its edges, which the distance between edges finds.
bool inside(Point q, const Point* p, int n) {
  double area = 0;
  for (int i = 2; i < n; ++i) area += cross(p[0], p[i - 1], p[i]);
  if (area == 0) return false;
  bool pos = false, neg = false;
  for (int i = 0; i < n; ++i) {
    const double c = cross(p[i], p[(i + 1) % n], q);
    pos = pos || c > 0;
    neg = neg || c < 0;
  }
  return !(pos && neg);
}

/// The squared distance between the two polygons, before their radii.
double distance(const Point* a, int na, const Point* b, int nb) {
  if (nb >= 3 && inside(a[0], b, nb)) return 0;
  if (na >= 3 && inside(b[0], a, na)) return 0;
  double best = INFINITY;
  const int ea = na >= 3 ? na : 1, eb = nb >= 3 ? nb : 1;
  for (int i = 0; i < ea; ++i) {
    const Point a1 = a[i], a2 = a[na >= 3 ? (i + 1) % na : na - 1];
    for (int j = 0; j < eb; ++j) {
      const Point b1 = b[j], b2 = b[nb >= 3 ? (j + 1) % nb : nb - 1];
      best = std::min(best, segment_segment(a1, a2, b1, b2));
    }
  }
  return best;
}

/// Whether segment b lies wholly on one side of segment a's line, farther
/// than reach from it: then no point of b is as near to a. Differences and
/// products of quarter mils are exact; the squares are compared with room
/// for their rounding.
bool beside(const Point* a, const Point* b, double reach) {
  const double dx = a[1].x - a[0].x, dy = a[1].y - a[0].y, length2 = dx * dx + dy * dy;
  if (length2 == 0) return false;
  const double c0 = dx * (b[0].y - a[0].y) - dy * (b[0].x - a[0].x);
  const double c1 = dx * (b[1].y - a[0].y) - dy * (b[1].x - a[0].x);
  if (!((c0 > 0 && c1 > 0) || (c0 < 0 && c1 < 0))) return false;
  const double limit = reach * reach * length2 * (1 + 1e-9);
  return c0 * c0 > limit && c1 * c1 > limit;
}

/// The next float above a finite f, by its bits: inline, where nextafter is
/// a call into the maths library for each of the sweep's items.
float next_up(float f) {
  if (f == 0) return std::numeric_limits<float>::denorm_min();
  std::uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  bits = f > 0 ? bits + 1 : bits - 1;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

/// The float nearest to x that is not above it, and not below it.
float below(double x) {
  const auto f = static_cast<float>(x);
  return double(f) > x ? -next_up(-f) : f;
}
float above(double x) {
  const auto f = static_cast<float>(x);
  return double(f) < x ? next_up(f) : f;
}

/// An allocator that leaves the new elements of a vector of plain numbers
/// unset: a vector sized ahead touches none of its pages until the parts
/// that fill it, each on its own thread, write them.
template <class T>
struct Unset : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = Unset<U>;
  };
  Unset() = default;
  template <class U>
  Unset(const Unset<U>&) noexcept {}
  template <class U>
  void construct(U* at) noexcept {
    ::new (static_cast<void*>(at)) U;
  }
  template <class U, class... Args>
  void construct(U* at, Args&&... args) {
    ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
  }
};
using Shapes = std::vector<Shape, Unset<Shape>>;
using Numbers = std::vector<std::uint32_t, Unset<std::uint32_t>>;

/// The objects in the order of their bottoms (the smallest y of their
/// boxes), ties in their order here, by a radix sort of the bottoms in
/// quarter mils: for each place, the number of the object that goes there.
std::vector<std::uint32_t> order_of_bottoms(const Shapes& shapes) {
  const auto n = static_cast<std::uint32_t>(shapes.size());
  std::vector<std::uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  if (n < 2) return order;
  float lowest = shapes[0].min_y;
  for (const Shape& s : shapes) lowest = std::min(lowest, s.min_y);
  std::vector<std::uint32_t> key(n), other(n);
  std::uint32_t largest = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    key[i] = static_cast<std::uint32_t>(std::floor((double(shapes[i].min_y) - lowest) * 4));
    largest = std::max(largest, key[i]);
  }
  // Eleven bits a pass, as many passes as the largest key needs (two for
  // any board: its bottoms span less than 2^20 quarter mils).
  for (int shift = 0; shift < 32 && (shift == 0 || (largest >> shift) != 0); shift += 11) {
    std::uint32_t count[2049] = {};
    for (std::uint32_t i : order) ++count[((key[i] >> shift) & 2047) + 1];
    for (int d = 0; d < 2048; ++d) count[d + 1] += count[d];
    for (std::uint32_t i : order) other[count[(key[i] >> shift) & 2047]++] = i;
    order.swap(other);
  }
  // Bottoms between quarter mils would still end up in order.
  for (std::uint32_t k = 1; k < n; ++k) {
    for (std::uint32_t j = k; j > 0 && shapes[order[j - 1]].min_y > shapes[order[j]].min_y; --j) {
      std::swap(order[j - 1], order[j]);
    }
  }
  return order;
}

/// Puts the shapes in the order given (order_of_bottoms), and each number of
/// `along` with its shape, in place; the order is used up.
void put_in_order(Shapes& shapes, std::vector<std::uint32_t>& order, std::vector<std::uint32_t>* along) {
  for (std::uint32_t k = 0; k < order.size(); ++k) {
    if (order[k] == k) continue;
    const Shape first = shapes[k];
    const std::uint32_t first_along = along ? (*along)[k] : 0;
    for (std::uint32_t j = k;;) {
      const std::uint32_t from = order[j];
      order[j] = j;
      if (from == k) {
        shapes[j] = first;
        if (along) (*along)[j] = first_along;
        break;
      }
      shapes[j] = shapes[from];
      if (along) (*along)[j] = (*along)[from];
      j = from;
    }
  }
}

// Below this many tracks and vias, a board's shapes are made on one thread.
constexpr std::size_t kFewestForParts = 16384;

/// The board's copper objects: pads first in file order, then the tracks and
/// vias.
struct Copper {
  Shapes shapes;
  std::vector<Point> points;
  // Each pad's, free track's and via's object, kNone for one without copper.
  Numbers pad_index, track_index, via_index;

  bool touch(const Shape& a, const Shape& b) const {
    if ((a.layers & b.layers) == 0 || a.max_x < b.min_x || b.max_x < a.min_x || a.max_y < b.min_y ||
        b.max_y < a.min_y) {
      return false;
    }
    const double reach = double(a.radius) + double(b.radius) + kTouch;
    const Point ea[2] = {a.end(0), a.end(1)}, eb[2] = {b.end(0), b.end(1)};
    if (a.n <= 2 && b.n <= 2 && (beside(ea, eb, reach) || beside(eb, ea, reach))) return false;
    return distance(a.n >= 3 ? &points[a.first] : ea, a.n, b.n >= 3 ? &points[b.first] : eb, b.n) <= reach * reach;
  }

  /// A point or a segment from a to z, grown by a radius.
  static Shape round(Point a, Point z, bool segment, double radius, LayerMask layers) {
    Shape s{};
    s.n = segment ? 2 : 1;
    s.radius = static_cast<float>(radius);
    s.layers = layers;
    s.min_x = static_cast<float>(std::min(a.x, z.x) - radius),
    s.min_y = static_cast<float>(std::min(a.y, z.y) - radius);
    s.max_x = static_cast<float>(std::max(a.x, z.x) + radius),
    s.max_y = static_cast<float>(std::max(a.y, z.y) + radius);
    s.ends[0] = static_cast<float>(a.x), s.ends[1] = static_cast<float>(a.y);
    s.ends[2] = static_cast<float>(z.x), s.ends[3] = static_cast<float>(z.y);
    return s;
  }

  static Shape track(const TRAX_LINE& l, LayerMask layer) {
    return round({double(l.xy1.x), double(l.xy1.y)}, {double(l.xy2.x), double(l.xy2.y)}, true, l.width / 2.0, layer);
  }

  static Shape via(const TRAX_VIA& v) {
    const Point at{double(v.xy.x), double(v.xy.y)};
    return round(at, at, false, v.R / 2.0, kAllCopper);
  }

  void add(std::initializer_list<Point> corners, double radius, LayerMask layers) {
    if (corners.size() <= 2) {
      shapes.push_back(round(*corners.begin(), *(corners.end() - 1), corners.size() == 2, radius, layers));
      return;
    }
    Shape s{};
    s.n = static_cast<std::uint8_t>(corners.size());
    s.radius = static_cast<float>(radius);
    s.layers = layers;
    Box b{corners.begin()->x, corners.begin()->y, corners.begin()->x, corners.begin()->y};
    for (Point q : corners) {
      b.min_x = std::min(b.min_x, q.x), b.max_x = std::max(b.max_x, q.x);
      b.min_y = std::min(b.min_y, q.y), b.max_y = std::max(b.max_y, q.y);
    }
    s.min_x = static_cast<float>(b.min_x - radius), s.min_y = static_cast<float>(b.min_y - radius);
    s.max_x = static_cast<float>(b.max_x + radius), s.max_y = static_cast<float>(b.max_y + radius);
    s.first = static_cast<std::uint32_t>(points.size());
    points.insert(points.end(), corners);
    shapes.push_back(s);
  }

  void add_pad(const TRAX_PAD& p) {
    const LayerMask layers = pad_layers(p);
    if (layers == 0) {
      pad_index.push_back(kNone);
      return;
    }
    pad_index.push_back(static_cast<std::uint32_t>(shapes.size()));
    const double cx = p.xy.x, cy = p.xy.y, w = p.xy_size.x, h = p.xy_size.y;
    const double l = cx - w / 2, r = cx + w / 2, b = cy - h / 2, t = cy + h / 2, small = std::min(w, h);
    if (p.type == 1) {
      // A circle, or an oval: the segment between its ends' centres, grown by
      // half its width.
      if (w == h) {
        add({{cx, cy}}, small / 2, layers);
      } else if (w > h) {
        add({{cx - (w - h) / 2, cy}, {cx + (w - h) / 2, cy}}, small / 2, layers);
      } else {
        add({{cx, cy - (h - w) / 2}, {cx, cy + (h - w) / 2}}, small / 2, layers);
      }
    } else if (p.type == 3) {
      const double c = kOctagonCut * small;
      add({{l + c, b}, {r - c, b}, {r, b + c}, {r, t - c}, {r - c, t}, {l + c, t}, {l, t - c}, {l, b + c}}, 0, layers);
    } else if (p.type == 4) {
      const double c = kRoundedCorner * small;
      add({{l + c, b + c}, {r - c, b + c}, {r - c, t - c}, {l + c, t - c}}, c, layers);
    } else {
      add({{l, b}, {r, b}, {r, t}, {l, t}}, 0, layers);
    }
  }

  /// Puts the objects in the order of their bottoms (the smallest y of their
  /// boxes), ties in file order, by a radix sort of the bottoms in quarter
  /// mils and a permutation in place.
  void order_by_bottom() {
    std::vector<std::uint32_t> order = order_of_bottoms(shapes);
    std::vector<std::uint32_t> place(order.size());  // where each object goes
    for (std::uint32_t k = 0; k < order.size(); ++k) place[order[k]] = k;
    put_in_order(shapes, order, nullptr);
    for (Numbers* index : {&pad_index, &track_index, &via_index}) {
      for (std::uint32_t& i : *index) i = i == kNone ? kNone : place[i];
    }
  }

  /// The shapes in parts on up to `threads` threads for a large board: the
  /// pads on the caller's, then the tracks and vias cut into parts, each
  /// part's copper tracks counted first so that it knows where its shapes go.
  /// No objects yet: a band's, added one by one.
  Copper() = default;

  explicit Copper(const TraxBoard& board, unsigned threads = 1) {
    std::size_t pads = 0;
    for (const TraxComponent& c : board.components) pads += c.pads.size();
    const std::size_t tracks = board.free_tracks.size(), vias = board.vias.size();
    shapes.reserve(pads + tracks + vias);
    points.reserve(8 * pads);
    pad_index.reserve(pads);
    for (const TraxComponent& c : board.components) {
      for (const TRAX_PAD& p : c.pads) add_pad(p);
    }
    const std::size_t parts = tracks + vias >= kFewestForParts ? std::max(1u, threads) : 1;
    const auto range = [parts](std::size_t k, std::size_t n) {
      return std::pair<std::size_t, std::size_t>{n * k / parts, n * (k + 1) / parts};
    };
    std::vector<std::size_t> before(parts + 1, 0);  // the copper tracks before each part
    run_parts(threads, parts, [&](std::size_t k) {
      const auto [from, to] = range(k, tracks);
      std::size_t copper = 0;
      for (std::size_t i = from; i < to; ++i) copper += copper_bit(board.free_tracks[i].lay) != 0;
      before[k + 1] = copper;
    });
    for (std::size_t k = 0; k < parts; ++k) before[k + 1] += before[k];
    const std::size_t first_track = shapes.size(), first_via = first_track + before[parts];
    shapes.resize(first_via + vias);
    track_index.resize(tracks);
    via_index.resize(vias);
    run_parts(threads, parts, [&](std::size_t k) {
      const auto [from, to] = range(k, tracks);
      std::size_t at = first_track + before[k];
      for (std::size_t i = from; i < to; ++i) {
        const TRAX_LINE& l = board.free_tracks[i];
        const LayerMask bit = copper_bit(l.lay);
        track_index[i] = bit == 0 ? kNone : static_cast<std::uint32_t>(at);
        if (bit != 0) shapes[at++] = track(l, bit);
      }
      const auto [via_from, via_to] = range(k, vias);
      for (std::size_t i = via_from; i < via_to; ++i) {
        via_index[i] = static_cast<std::uint32_t>(first_via + i);
        shapes[first_via + i] = via(board.vias[i]);
      }
    });
  }
};

struct UnionFind {
  Numbers parent;
  explicit UnionFind(std::size_t n) : parent(n) { std::iota(parent.begin(), parent.end(), 0u); }
  std::uint32_t find(std::uint32_t x) {
    while (parent[x] != x) x = parent[x] = parent[parent[x]];
    return x;
  }
  /// Joins two groups by their roots; the lower becomes the root.
  std::uint32_t join_roots(std::uint32_t a, std::uint32_t b) {
    if (a == b) return a;
    parent[std::max(a, b)] = std::min(a, b);
    return std::min(a, b);
  }
};

// The grids: level 0 of cells of a mil or more, each level above of cells
// twice as large. Level 0's cells are as small as kCellsPerObject cells for
// each object allow (a few thousand at least). An object goes to the finest
// level where its shape covers at most kMostCells cells, a track by the cells
// along it, anything else by its box: few entries, and the sweep keeps a
// crowded cell cheap.
constexpr double kCellsPerObject = 1;
constexpr std::uint32_t kMostCells = 4;
// Cells are taken this much larger than they are, so that rounding never
// keeps two touching shapes out of a cell they share.
constexpr double kMargin = 1e-3;
// Marks an object's entry in a cell of a level above its own.
constexpr std::uint32_t kVisitor = 0x80000000u;
// A cell of more objects, long ones, is swept layer by layer, each along its
// best direction.
constexpr std::size_t kCrowded = 64;

/// Joins every two copper objects that touch.
///
/// Each object is entered in the cells it covers at its own level, and as a
/// visitor in the cells it covers at every level above where its box meets
/// that of an object of the cell's own there; two objects are looked at
/// together in the cells of the coarser one's level. Within a cell a sweep
/// goes up the boxes (cut to the cell; in a crowded cell of long objects,
/// along a diagonal where they are thin), so that only objects whose boxes
/// meet that way are looked at together; the objects under the sweep are
/// kept by group (the union-find sets, merged lazily as the sets join),
/// newest first, so that an object passes a group of its own in one step and
/// usually finds the member it touches in the first few. Shapes are tested
/// exactly only for two objects of different groups whose boxes meet within
/// the cell; visitors are not tested against each other (their own level
/// does that).
class Search {
 public:
  /// The objects must be in the order of their bottoms
  /// (Copper::order_by_bottom).
  explicit Search(const Copper& copper) : copper_(copper), shapes_(copper.shapes), groups_(copper.shapes.size()) {}

  /// Each object's set: the number of one object of its set.
  std::vector<std::uint32_t> run() {
    search();
    std::vector<std::uint32_t> set_of(shapes_.size());
    for (std::uint32_t i = 0; i < set_of.size(); ++i) set_of[i] = groups_.find(i);
    return set_of;
  }

 private:
  void search() {
    const Shapes& shapes = shapes_;
    const auto n = static_cast<std::uint32_t>(shapes.size());
    if (n < 2) return;
    Box all = shapes[0].box();
    for (const Shape& s : shapes) all = join(all, s.box());
    x0_ = all.min_x - 1, y0_ = all.min_y - 1;
    const double width = all.max_x + 1 - x0_, height = all.max_y + 1 - y0_;
    double first = 1;
    while ((width / first + 1) * (height / first + 1) > std::max(4096.0, kCellsPerObject * n)) first *= 2;
    for (double cell = first;; cell *= 2) {
      Level level;
      level.cell = cell;
      level.per_mil = 1 / cell;  // exact: a power of two
      level.nx = static_cast<std::uint32_t>(width / cell) + 1;
      level.ny = static_cast<std::uint32_t>(height / cell) + 1;
      levels_.push_back(level);
      if (cell >= width && cell >= height) break;
    }

    // Every level's cells numbered after those of the levels below, whether
    // it holds objects or not, so that an object's own cells are entered as
    // soon as its level is known.
    std::size_t cells = 0;
    for (Level& level : levels_) {
      level.first = cells;
      cells += std::size_t{level.nx} * level.ny;
    }
    // The entries cell by cell: an object's own cells, then its visits to
    // cells above; each kind in the order of the objects' bottoms, which is
    // the sweep's order in every cell.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> entries;  // cell, object
    entries.reserve(std::size_t{n} * 4);
    // The cells above level 0 that hold objects of their own, each with the
    // boxes of those objects within it (Near): only visits that meet one of
    // them can find a touch there.
    const std::size_t upper = std::size_t{levels_[0].nx} * levels_[0].ny;
    std::vector<std::uint32_t> near_of(cells - upper, kNone);
    std::vector<Near> near;
    const auto own = [&](std::uint32_t i, const Level& level, std::size_t local) {
      const std::size_t c = level.first + local;
      entries.emplace_back(static_cast<std::uint32_t>(c), i);
      if (c < upper) return;
      std::uint32_t& at = near_of[c - upper];
      if (at == kNone) {
        at = static_cast<std::uint32_t>(near.size());
        near.emplace_back();
      }
      near[at].add(meet(shapes[i].box(), cell_box(level, static_cast<std::uint32_t>(local % level.nx),
                                                   static_cast<std::uint32_t>(local / level.nx))),
                   shapes[i].layers);
    };

    // Each object's box in level 0's cells (the levels share their origin
    // and each one's cells are twice as large as the one's below, so the
    // box's cells at level l are these shifted right by l); its level, the
    // finest where it covers few cells; and its own cells there. A segment's
    // own cells are those along it; anything else's, and every visit, those
    // of its box.
    const std::size_t top = levels_.size() - 1;
    std::vector<Span> span(n);
    std::vector<std::uint8_t> level_of(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      const Shape& s = shapes[i];
      const Span b{column(levels_[0], s.min_x - kMargin), column(levels_[0], s.max_x + kMargin),
                   row(levels_[0], s.min_y - kMargin), row(levels_[0], s.max_y + kMargin)};
      span[i] = b;
      std::size_t along[kMostCells];  // a segment's cells at its level, once found
      std::uint32_t count = 0;
      bool counted = false;
      std::size_t l = 0;
      for (; l < top; ++l) {
        // Its box's columns and rows, and for a segment, as many cells as the
        // longer side at least.
        const std::uint64_t cols = (b.c1 >> l) - (b.c0 >> l) + 1;
        const std::uint64_t rows = (b.r1 >> l) - (b.r0 >> l) + 1;
        if (s.n != 2) {
          if (cols * rows <= kMostCells) break;
          continue;
        }
        // Cells along a segment from one corner of its box to the other: as
        // many as its columns and rows less one, at least.
        if (cols + rows - 1 > kMostCells) continue;
        count = 0;
        counted = each_cell(i, levels_[l], [&](std::size_t c) {
          if (count == kMostCells) return false;
          along[count++] = c;
          return true;
        });
        if (counted) break;
      }
      level_of[i] = static_cast<std::uint8_t>(l);
      Level& level = levels_[l];
      level.used = true;
      if (s.n != 2) {
        for (std::uint32_t y = b.r0 >> l; y <= b.r1 >> l; ++y) {
          for (std::uint32_t x = b.c0 >> l; x <= b.c1 >> l; ++x) own(i, level, std::size_t{y} * level.nx + x);
        }
      } else if (counted) {
        for (std::uint32_t k = 0; k < count; ++k) own(i, level, along[k]);
      } else {
        each_cell(i, level, [&](std::size_t c) {
          own(i, level, c);
          return true;
        });
      }
    }
    const auto each_box_cell = [&](std::uint32_t i, std::size_t l, auto&& f) {
      const Span& b = span[i];
      const Level& level = levels_[l];
      for (std::uint32_t y = b.r0 >> l; y <= b.r1 >> l; ++y) {
        for (std::uint32_t x = b.c0 >> l; x <= b.c1 >> l; ++x) f(level.first + std::size_t{y} * level.nx + x);
      }
    };
    for (std::uint32_t i = 0; i < n; ++i) {
      for (std::size_t l = level_of[i] + 1; l < levels_.size(); ++l) {
        if (!levels_[l].used) continue;
        each_box_cell(i, l, [&](std::size_t c) {
          const std::uint32_t at = near_of[c - upper];
          if (at != kNone && near[at].meets(shapes[i])) {
            entries.emplace_back(static_cast<std::uint32_t>(c), i | kVisitor);
          }
        });
      }
    }
    std::vector<std::uint32_t> starts(cells + 1, 0);
    for (const auto& [c, e] : entries) ++starts[c + 1];
    std::partial_sum(starts.begin(), starts.end(), starts.begin());
    std::vector<std::uint32_t> in_cell(entries.size());
    {
      std::vector<std::uint32_t> next(starts.begin(), starts.end() - 1);
      for (const auto& [c, e] : entries) in_cell[next[c]++] = e;
    }
    // What only the entries needed goes back to the heap, for the sweep's
    // lists to take.
    decltype(entries)().swap(entries);
    std::vector<std::uint32_t>().swap(near_of);
    std::vector<Near>().swap(near);
    decltype(span)().swap(span);
    decltype(level_of)().swap(level_of);

    // Room for the most crowded cell's sweep at once, rather than grown
    // through ever larger copies.
    std::uint32_t most = 0;
    for (std::size_t c = 0; c < cells; ++c) most = std::max(most, starts[c + 1] - starts[c]);
    items_.reserve(most);
    members_.reserve(most);
    groups_in_cell_.reserve(most);

    seen_.assign(n, 0);
    seen_group_.assign(n, kNone);
    visitor_stamp_.assign(n, 0);
    visitor_group_.assign(n, kNone);
    for (const Level& level : levels_) {
      if (!level.used) continue;
      for (std::uint32_t row = 0; row < level.ny; ++row) {
        for (std::uint32_t col = 0; col < level.nx; ++col) {
          const std::size_t c = level.first + std::size_t{row} * level.nx + col;
          if (starts[c + 1] - starts[c] >= 2) {
            sweep(level, col, row, &in_cell[starts[c]], &in_cell[starts[c + 1]]);
          }
        }
      }
    }
  }

  /// An object's box in a level's cells: its first and last column and row.
  struct Span {
    std::uint32_t c0, c1, r0, r1;
  };
  struct Level {
    double cell = 0, per_mil = 0;
    std::uint32_t nx = 0, ny = 0;
    bool used = false;
    std::size_t first = 0;  // its first cell's number among all levels' cells
  };
  /// An object in a cell's sweep: where it starts and ends along the sweep
  /// and across it, within the cell. Floats rounded outwards: two objects
  /// whose spans meet still meet, so no pair is missed, and the cell's
  /// crowded sweep keeps half the pages.
  struct Item {
    float lo, hi, across_lo, across_hi;
    std::uint32_t entry;  // the object, kVisitor for a visit

    Item(double from, double to, double across_from, double across_to, std::uint32_t e)
        : lo(below(from)), hi(above(to)), across_lo(below(across_from)), across_hi(above(across_to)), entry(e) {}
  };
  /// An object under the sweep, in its group's list.
  struct Member {
    float across_lo, across_hi, hi;
    std::uint32_t object, next;
  };
  /// Objects under the sweep that were in one set when they came, newest first.
  struct Group {
    float across_lo, across_hi, hi;  // of its members
    std::uint32_t root, head, tail, next;
    LayerMask layers;
  };
  /// The boxes of a cell's own objects within it, and their layers: each own
  /// object's box is in one of them. Up to kNearBoxes, and each further
  /// object's box joined to the one that it grows least, so that a visitor
  /// is looked at against a few boxes at most.
  static constexpr int kNearBoxes = 4;
  struct Near {
    float box[kNearBoxes][4];  // min_x, min_y, max_x, max_y, rounded outwards
    LayerMask layers[kNearBoxes];
    int count = 0;

    void add(const Box& b, LayerMask l) {
      const float f[4] = {below(b.min_x), below(b.min_y), above(b.max_x), above(b.max_y)};
      // Within a box already (stacked copper, or most of a crowded cell's
      // once its boxes have grown): that one, the least grown.
      for (int j = 0; j < count; ++j) {
        if (box[j][0] <= f[0] && box[j][1] <= f[1] && box[j][2] >= f[2] && box[j][3] >= f[3]) {
          layers[j] |= l;
          return;
        }
      }
      int k = count;
      if (count < kNearBoxes) {
        ++count;
        std::memcpy(box[k], f, sizeof f);
        layers[k] = l;
        return;
      }
      double least = INFINITY;
      for (int j = 0; j < kNearBoxes; ++j) {
        const double grown = (double(std::max(box[j][2], f[2])) - std::min(box[j][0], f[0])) +
                             (double(std::max(box[j][3], f[3])) - std::min(box[j][1], f[1])) -
                             (double(box[j][2]) - box[j][0]) - (double(box[j][3]) - box[j][1]);
        if (grown < least) least = grown, k = j;
      }
      box[k][0] = std::min(box[k][0], f[0]), box[k][1] = std::min(box[k][1], f[1]);
      box[k][2] = std::max(box[k][2], f[2]), box[k][3] = std::max(box[k][3], f[3]);
      layers[k] |= l;
    }
    /// Whether a visitor's box meets one of them on a layer that both are on.
    bool meets(const Shape& s) const {
      for (int j = 0; j < count; ++j) {
        if ((layers[j] & s.layers) != 0 && s.max_x >= box[j][0] && s.min_x <= box[j][2] && s.max_y >= box[j][1] &&
            s.min_y <= box[j][3]) {
          return true;
        }
      }
      return false;
    }
  };
  /// A cell's box as its sweep cuts the objects to it, a margin either side.
  Box cell_box(const Level& level, std::uint32_t col, std::uint32_t row) const {
    const double c = level.cell;
    return {x0_ + col * c - kMargin, y0_ + row * c - kMargin, x0_ + (col + 1) * c + kMargin,
            y0_ + (row + 1) * c + kMargin};
  }

  /// Calls f(cell) for each cell of the level (its number within the level)
  /// that the object's shape may reach, while f returns true; whether it
  /// always did.
  /// The level's column that holds x, and its row that holds y (the first
  /// or the last beyond the grid).
  std::uint32_t column(const Level& level, double x) const {
    return static_cast<std::uint32_t>(std::clamp(std::floor((x - x0_) * level.per_mil), 0.0, double(level.nx - 1)));
  }
  std::uint32_t row(const Level& level, double y) const {
    return static_cast<std::uint32_t>(std::clamp(std::floor((y - y0_) * level.per_mil), 0.0, double(level.ny - 1)));
  }

  template <class F>
  bool each_cell(std::uint32_t i, const Level& level, F&& f) const {
    const Shape& s = shapes_[i];
    const double c = level.cell;
    const auto col = [&](double x) { return column(level, x); };
    const auto row = [&](double y) { return this->row(level, y); };
    if (s.n != 2) {
      const std::uint32_t c0 = col(s.min_x - kMargin), c1 = col(s.max_x + kMargin);
      const std::uint32_t r0 = row(s.min_y - kMargin), r1 = row(s.max_y + kMargin);
      for (std::uint32_t y = r0; y <= r1; ++y) {
        for (std::uint32_t x = c0; x <= c1; ++x) {
          if (!f(std::size_t{y} * level.nx + x)) return false;
        }
      }
      return true;
    }
    // A segment grown by its radius: column by column, the rows that the
    // segment's part within the column (and a radius either side) reaches.
    Point a = s.end(0), b = s.end(1);
    if (b.x < a.x) std::swap(a, b);
    const double reach = s.radius + kMargin;
    const std::uint32_t c0 = col(a.x - reach), c1 = col(b.x + reach);
    for (std::uint32_t x = c0; x <= c1; ++x) {
      double ya = a.y, yb = b.y;
      if (b.x > a.x) {
        const double left = x0_ + x * c - reach, right = x0_ + (x + 1) * c + reach;
        const double from = std::clamp(left, a.x, b.x), to = std::clamp(right, a.x, b.x);
        const double slope = (b.y - a.y) / (b.x - a.x);
        ya = a.y + slope * (from - a.x);
        yb = a.y + slope * (to - a.x);
      }
      const std::uint32_t r0 = row(std::min(ya, yb) - reach), r1 = row(std::max(ya, yb) + reach);
      for (std::uint32_t y = r0; y <= r1; ++y) {
        if (!f(std::size_t{y} * level.nx + x)) return false;
      }
    }
    return true;
  }

  /// The sweep of one cell's objects: up the cell; in a crowded cell layer by
  /// layer, each along the direction where its objects are thinnest.
  void sweep(const Level& level, std::uint32_t col, std::uint32_t row, const std::uint32_t* begin,
             const std::uint32_t* end) {
    const double c = level.cell;
    const Box cell = cell_box(level, col, row);
    // The cell's own objects, then its visitors, each in the order of their
    // bottoms: merged.
    const std::uint32_t* split = std::partition_point(begin, end, [](std::uint32_t e) { return (e & kVisitor) == 0; });
    if (split == begin) return;
    items_.clear();
    for (const std::uint32_t *own = begin, *visiting = split; own != split || visiting != end;) {
      const bool visitor =
          own == split || (visiting != end && shapes_[*visiting & ~kVisitor].min_y < shapes_[*own].min_y);
      const std::uint32_t entry = *(visitor ? visiting++ : own++);
      const Box box = meet(shapes_[entry & ~kVisitor].box(), cell);
      items_.emplace_back(box.min_y, box.max_y, box.min_x, box.max_x, entry);
    }
    // Up the cell is as good as any way where the objects are short that way
    // (stacks, small pads) or few.
    double up = 0;
    for (const Item& item : items_) up += double(item.hi) - item.lo;
    if (items_.size() <= kCrowded || 8 * up < c * static_cast<double>(items_.size())) {
      run(items_);
      return;
    }
    LayerMask layers = 0;  // of the objects not on every layer
    for (const Item& item : items_) {
      const LayerMask l = shapes_[item.entry & ~kVisitor].layers;
      if (l != kAllCopper) layers |= l;
    }
    for (LayerMask bit = 1; bit != 0; bit = static_cast<LayerMask>(bit << 1)) {
      if (layers != 0 && (layers & bit) == 0) continue;
      some_.clear();
      for (const Item& item : items_) {
        if (layers == 0 || (shapes_[item.entry & ~kVisitor].layers & bit) != 0) some_.push_back(item);
      }
      along_thinnest(cell, some_);
      run(some_);
      if (layers == 0) break;
    }
  }

  /// Turns a sweep up the cell into one along a diagonal where the objects
  /// are much thinner (long tracks at a slant), sorted along it.
  void along_thinnest(const Box& cell, std::vector<Item>& items) {
    // x - y and x + y: a diagonal's lengths are 1.414... times those of the
    // axes.
    const double u_lo = cell.min_x - cell.max_y, u_hi = cell.max_x - cell.min_y;
    const double v_lo = cell.min_x + cell.min_y, v_hi = cell.max_x + cell.max_y;
    double up = 0, u = 0, v = 0;
    spans_.clear();
    for (const Item& item : items) {
      const Shape& s = shapes_[item.entry & ~kVisitor];
      Point ends[2] = {s.end(0), s.end(1)};
      const Point* p = s.n >= 3 ? &copper_.points[s.first] : ends;
      Box span{INFINITY, INFINITY, -INFINITY, -INFINITY};  // x - y, x + y
      for (int i = 0; i < s.n; ++i) {
        span.min_x = std::min(span.min_x, p[i].x - p[i].y), span.max_x = std::max(span.max_x, p[i].x - p[i].y);
        span.min_y = std::min(span.min_y, p[i].x + p[i].y), span.max_y = std::max(span.max_y, p[i].x + p[i].y);
      }
      const double grow = s.radius * 1.4142136 + kMargin;
      span =
          meet({span.min_x - grow, span.min_y - grow, span.max_x + grow, span.max_y + grow}, {u_lo, v_lo, u_hi, v_hi});
      spans_.push_back(span);
      up += double(item.hi) - item.lo;
      u += span.max_x - span.min_x;
      v += span.max_y - span.min_y;
    }
    u /= 1.4142136, v /= 1.4142136;
    if (up <= 4 * std::min(u, v)) return;
    const bool along_u = u <= v;  // thin across x - y: along it
    for (std::size_t i = 0; i < items.size(); ++i) {
      const Box& span = spans_[i];
      items[i] = along_u ? Item{span.min_x, span.max_x, span.min_y, span.max_y, items[i].entry}
                         : Item{span.min_y, span.max_y, span.min_x, span.max_x, items[i].entry};
    }
    std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.lo < b.lo; });
  }

  /// One sweep over items in the order of their starts along it.
  void run(const std::vector<Item>& items) {
    members_.clear();
    groups_in_cell_.clear();
    std::uint32_t own = kNone, visitors = kNone;  // the two lists of groups
    ++cell_number_;
    for (const Item& item : items) {
      const bool visitor = (item.entry & kVisitor) != 0;
      const std::uint32_t a = item.entry & ~kVisitor;
      root_ = groups_.find(a);
      std::uint32_t g = pass(own, a, item);
      if (visitor) {
        // Visitors are not tested against each other: their group is the last
        // one their set had here, if the sweep has not left it.
        g = visitor_stamp_[root_] == cell_number_ ? visitor_group_[root_] : kNone;
        if (g != kNone && groups_in_cell_[g].hi < item.lo) g = kNone;
      } else {
        pass(visitors, a, item);
      }
      std::uint32_t& list = visitor ? visitors : own;
      const auto m = static_cast<std::uint32_t>(members_.size());
      members_.push_back({item.across_lo, item.across_hi, item.hi, a, kNone});
      if (g == kNone) {
        g = static_cast<std::uint32_t>(groups_in_cell_.size());
        groups_in_cell_.push_back({item.across_lo, item.across_hi, item.hi, root_, m, m, list, shapes_[a].layers});
        list = g;
      } else {
        Group& group = groups_in_cell_[g];
        members_[m].next = group.head;
        group.head = m;
        group.across_lo = std::min(group.across_lo, item.across_lo);
        group.across_hi = std::max(group.across_hi, item.across_hi);
        group.hi = std::max(group.hi, item.hi);
        group.layers |= shapes_[a].layers;
      }
      if (visitor) {
        visitor_stamp_[root_] = cell_number_;
        visitor_group_[root_] = g;
      }
    }
  }

  /// Tests object a against the groups of one list still under the sweep
  /// (they reach the bottom of its box), dropping those the sweep has left,
  /// and joins what it touches. The group of the list in a's set, if any.
  std::uint32_t pass(std::uint32_t& list, std::uint32_t a, const Item& item) {
    if (++pass_ == 0) {
      std::fill(seen_.begin(), seen_.end(), 0);
      pass_ = 1;
    }
    const double bottom = item.lo;
    const LayerMask layers = shapes_[a].layers;
    std::uint32_t mine = kNone;
    for (std::uint32_t prev = kNone, g = list; g != kNone;) {
      Group& group = groups_in_cell_[g];
      const std::uint32_t next = group.next;
      const auto drop = [&] { (prev == kNone ? list : groups_in_cell_[prev].next) = next; };
      if (group.hi < bottom) {
        drop();
        g = next;
        continue;
      }
      const std::uint32_t r = group.root = groups_.find(group.root);
      // A second group of one set: the sets of two groups have joined since.
      // It is tested like any other, then becomes part of the first.
      const bool second = seen_[r] == pass_;
      if (!second) {
        seen_[r] = pass_;
        seen_group_[r] = g;
      }
      if (r == root_) {
        mine = seen_group_[r];
      } else if ((group.layers & layers) != 0 && group.across_hi >= item.across_lo &&
                 item.across_hi >= group.across_lo) {
        for (std::uint32_t before = kNone, m = group.head; m != kNone;) {
          Member& member = members_[m];
          if (member.hi < bottom) {
            // Left behind by the sweep: out of the list.
            (before == kNone ? group.head : members_[before].next) = member.next;
            if (group.tail == m) group.tail = before;
            m = member.next;
            continue;
          }
          if (member.across_hi >= item.across_lo && item.across_hi >= member.across_lo &&
              copper_.touch(shapes_[a], shapes_[member.object])) {
            if (before != kNone) {
              // What one object touched the next often touches too: to the
              // front.
              members_[before].next = member.next;
              if (group.tail == m) group.tail = before;
              member.next = group.head;
              group.head = m;
            }
            mine = seen_group_[r];
            root_ = groups_.join_roots(root_, r);
            seen_[root_] = pass_;
            seen_group_[root_] = mine;
            break;
          }
          before = m;
          m = member.next;
        }
      }
      if (second && group.head != kNone) {
        Group& first = groups_in_cell_[seen_group_[r]];
        members_[first.tail].next = group.head;
        first.tail = group.tail;
        first.across_lo = std::min(first.across_lo, group.across_lo);
        first.across_hi = std::max(first.across_hi, group.across_hi);
        first.hi = std::max(first.hi, group.hi);
        first.layers |= group.layers;
        group.hi = -INFINITY;  // no longer a group
        drop();
        g = next;
        continue;
      }
      prev = g;
      g = next;
    }
    return mine;
  }

  const Copper& copper_;
  const Shapes& shapes_;
  UnionFind groups_;
  double x0_ = 0, y0_ = 0;
  std::vector<Level> levels_;
  // One cell's sweep, kept from cell to cell.
  std::vector<Item> items_, some_;
  std::vector<Box> spans_;
  std::vector<Member> members_;
  std::vector<Group> groups_in_cell_;
  // By root object: the list pass that last met its set, and the group it
  // led there.
  std::vector<std::uint32_t> seen_, seen_group_;
  std::uint32_t pass_ = 0;
  // By root object: the cell where its set last had a group of visitors, and
  // that group.
  std::vector<std::uint32_t> visitor_stamp_, visitor_group_;
  std::uint32_t cell_number_ = 0;
  std::uint32_t root_ = 0;  // the set of the object the sweep has come to
};

/// Where each object's set is: the board's objects numbered pads first (all
/// of them, in file order), then the free tracks, then the vias; kNone for
/// one without copper.
struct Numbering {
  Numbers pad_index, track_index, via_index;
  std::size_t objects = 0;  // how many numbers there are
};

/// The nets of the joined copper: a group with a pad is a net, its root its
/// first object, so its first pad. set_of(i): the number of one object of
/// object i's set, the same for all of them (read on several threads), below
/// `roots` for every set that holds a pad.
template <class SetOf>
Nets name_nets(const TraxBoard& board, const Numbering& copper, const SetOf& set_of, unsigned threads,
               std::size_t roots) {
  Nets nets;
  std::vector<std::uint32_t> net_of_root(roots, 0);
  std::unordered_map<std::string, std::uint32_t> times;  // of each name so far
  std::size_t pad_number = 0;
  for (const TraxComponent& c : board.components) {
    for (const TRAX_PAD& p : c.pads) {
      const std::uint32_t i = copper.pad_index[pad_number++];
      if (i == kNone) continue;
      const std::uint32_t root = set_of(i);
      if (net_of_root[root] != 0) continue;
      std::string name = "Net-(";
      append_kicad_chars(name, c.head.designator_string, c.head.designator.string_size);
      name += "-Pad";
      std::size_t chars = kTraxPadNameChars;
      while (chars > 0 && (p.dip_string[chars - 1] == ' ' || p.dip_string[chars - 1] == 0)) --chars;
      append_kicad_chars(name, p.dip_string, chars);
      name += ')';
      // A name ends in ")", a repeat in a digit: the repeats of one name are
      // that name's alone.
      const std::uint32_t repeat = ++times[name];
      if (repeat > 1) name.append("_").append(std::to_string(repeat));
      nets.names.push_back(std::move(name));
      net_of_root[root] = static_cast<std::uint32_t>(nets.names.size());
    }
  }
  const auto net = [&](std::uint32_t i) {
    if (i == kNone) return 0u;
    const std::uint32_t root = set_of(i);
    return root < roots ? net_of_root[root] : 0u;
  };
  nets.pad_nets.resize(copper.pad_index.size());
  nets.track_nets.resize(copper.track_index.size());
  nets.via_nets.resize(copper.via_index.size());
  const std::size_t parts = copper.objects >= kFewestForParts ? std::max(1u, threads) : 1;
  run_parts(threads, parts, [&](std::size_t k) {
    const auto fill = [&](const Numbers& index, std::vector<std::uint32_t>& nets_of) {
      for (std::size_t i = index.size() * k / parts; i < index.size() * (k + 1) / parts; ++i)
        nets_of[i] = net(index[i]);
    };
    fill(copper.pad_index, nets.pad_nets);
    fill(copper.track_index, nets.track_nets);
    fill(copper.via_index, nets.via_nets);
  });
  return nets;
}

/// How a copper object reaches across x, from its record: the x of its box's
/// sides, or nothing for an object without copper.
struct Extent {
  double lo, hi;
};

std::optional<Extent> extent_of(const TRAX_PAD& p) {
  if (pad_layers(p) == 0) return std::nullopt;
  return Extent{p.xy.x - p.xy_size.x / 2.0, p.xy.x + p.xy_size.x / 2.0};
}

std::optional<Extent> extent_of(const TRAX_LINE& l) {
  if (copper_bit(l.lay) == 0) return std::nullopt;
  return Extent{std::min(l.xy1.x, l.xy2.x) - l.width / 2.0, std::max(l.xy1.x, l.xy2.x) + l.width / 2.0};
}

Extent extent_of(const TRAX_VIA& v) { return {v.xy.x - v.R / 2.0, v.xy.x + v.R / 2.0}; }

/// Calls f(i) for part k of `parts` of the objects 0 to n - 1: every
/// parts-th block of kBlock objects, from its k-th on. Where the copper lies
/// in the file (the board's edge lines may come before all its tracks),
/// each part gets about as much of it.
constexpr std::size_t kBlock = 256;
template <class F>
void each_of_part(std::size_t k, std::size_t parts, std::size_t n, F&& f) {
  for (std::size_t start = k * kBlock; start < n; start += parts * kBlock) {
    for (std::size_t i = start; i < std::min(n, start + kBlock); ++i) f(i);
  }
}

/// A band of the board across x, searched on its own: the copper objects
/// whose boxes reach into it (sent to it in parts, search_bands), their
/// shapes made from their records. Two objects that touch meet at a point,
/// which lies in some band, and both boxes hold it: so each touch is found
/// in a band, and the bands' sets joined make the board's. An object that
/// reaches over several bands is in each of them; the first of them is its
/// home.
struct Band {
  Copper copper;                      // its objects, in the order of their bottoms
  std::vector<std::uint32_t> number;  // each one's object on the board (Numbering), kAway if not at home
  std::vector<std::uint32_t> set_of;  // each one's set in the band, by its place here
  /// Marks an object whose home is an earlier band.
  static constexpr std::uint32_t kAway = 0x80000000u;

  /// `room`: how many objects it will hold, room made for them at once.
  /// Made on the thread that cuts the board, whose heap holds the
  /// pages of what the run freed before (the TRAX text): the band's thread
  /// fills pages that are there already, instead of faulting fresh ones in.
  explicit Band(std::size_t room) {
    copper.shapes.reserve(room);
    number.reserve(room);
  }

  /// Takes its objects: their numbers (Numbering, kAway marking those away
  /// from home) in `lists`, their records on the board.
  template <class Lists>
  void take(const TraxBoard& board, const Lists& lists, const std::vector<const TRAX_PAD*>& pad_at,
            std::size_t first_track, std::size_t first_via) {
    // Room for the points of as many polygons as pads, at most eight each,
    // rather than grown through copies. The numbers are in order in each
    // list, the pads first.
    std::size_t pads = 0;
    for (const std::vector<std::uint32_t>* list : lists) {
      pads += static_cast<std::size_t>(
          std::partition_point(list->begin(), list->end(),
                               [first_track](std::uint32_t entry) { return (entry & ~kAway) < first_track; }) -
          list->begin());
    }
    copper.points.reserve(8 * pads);
    for (const std::vector<std::uint32_t>* list : lists) {
      for (const std::uint32_t entry : *list) {
        const std::uint32_t at = entry & ~kAway;
        if (at < first_track) {
          copper.add_pad(*pad_at[at]);
        } else if (at < first_via) {
          const TRAX_LINE& l = board.free_tracks[at - first_track];
          copper.shapes.push_back(Copper::track(l, copper_bit(l.lay)));
        } else {
          copper.shapes.push_back(Copper::via(board.vias[at - first_via]));
        }
        number.push_back(entry);
      }
    }
    // Into the order of their bottoms, their numbers with them.
    std::vector<std::uint32_t> order = order_of_bottoms(copper.shapes);
    put_in_order(copper.shapes, order, &number);
  }
};

/// Where the bands meet: `parts` bands (fewer where the objects' centres
/// cannot be parted so) that hold about as many objects' centres each, from
/// a count of the centres over fixed slices of the 16-bit plane and what
/// pads reach beyond it, made in parts on the threads. Band k runs from
/// edges[k] to edges[k + 1]; the first and the last reach out to every object.
struct BandEdges {
  std::vector<double> edges;
  /// At most how many objects the largest band holds: its centres and those
  /// that reach over its edges.
  std::int64_t largest = 0;
  std::int64_t copper = 0;         // the copper objects
  std::vector<std::size_t> sizes;  // about how many objects each band holds
  /// The parts that the objects were counted in (each_of_part), and about
  /// how many of each part's objects each band holds: held[part * bands + band],
  /// by the slices that the objects reach (an object that only just meets a
  /// band at its edge may be one more).
  std::size_t counted_in = 1;
  std::vector<std::size_t> held;
  /// Each object's extent (Numbering), lo above hi for one without copper:
  /// the pass that counts them keeps them for the pass that sends the objects
  /// to their bands, which then reads no record. Floats hold them exactly
  /// (halves of 16-bit numbers).
  struct Reach {
    float lo, hi;
  };
  std::vector<Reach, Unset<Reach>> reach;
};

BandEdges band_edges(const TraxBoard& board, std::size_t parts, unsigned threads) {
  // Slices of 16 mils from the farthest a pad reaches below 0 to the farthest beyond 65,535.
  constexpr std::size_t kSlices = 8192;
  constexpr double kLow = -32768, kSlice = 16;
  // Each part's count: the centres in each slice, and the objects that reach
  // over each edge between slices (a difference: +1 after an object's first
  // slice, -1 after its last). Each on cache lines of its own: the parts
  // count side by side.
  struct alignas(64) Count {
    std::vector<std::int32_t> centres = std::vector<std::int32_t>(kSlices, 0);
    std::vector<std::int32_t> over = std::vector<std::int32_t>(kSlices + 1, 0);
    std::vector<std::int32_t> firsts = std::vector<std::int32_t>(kSlices, 0);  // the objects by their first slice
    std::int64_t copper = 0;
    static std::size_t slice(double x) {
      return std::min(kSlices - 1, static_cast<std::size_t>(std::max(0.0, (x - kLow) * (1 / kSlice))));
    }
    void take(const Extent& e) {
      ++centres[slice((e.lo + e.hi) / 2)];
      ++over[slice(e.lo) + 1];
      --over[slice(e.hi) + 1];
      ++firsts[slice(e.lo)];
      ++copper;
    }
  };
  const std::size_t counts = std::max(1u, threads);
  std::vector<Count> count(counts);
  const std::size_t tracks = board.free_tracks.size(), vias = board.vias.size();
  std::size_t pads = 0;
  for (const TraxComponent& c : board.components) pads += c.pads.size();
  // No element set here: each part sets its own.
  std::vector<BandEdges::Reach, Unset<BandEdges::Reach>> kept(pads + tracks + vias);
  BandEdges::Reach* const reach = kept.data();
  std::vector<const TRAX_PAD*> pad_at;
  pad_at.reserve(pads);
  for (const TraxComponent& c : board.components) {
    for (const TRAX_PAD& p : c.pads) pad_at.push_back(&p);
  }
  run_parts(threads, counts, [&](std::size_t k) {
    Count& mine = count[k];
    each_of_part(k, counts, pads + tracks + vias, [&](std::size_t i) {
      const std::optional<Extent> e = i < pads            ? extent_of(*pad_at[i])
                                      : i < pads + tracks ? extent_of(board.free_tracks[i - pads])
                                                          : extent_of(board.vias[i - pads - tracks]);
      reach[i] = e ? BandEdges::Reach{static_cast<float>(e->lo), static_cast<float>(e->hi)} : BandEdges::Reach{1, 0};
      if (e) mine.take(*e);
    });
  });
  Count all;
  for (std::size_t k = 0; k < counts; ++k) {
    for (std::size_t s = 0; s < kSlices; ++s) all.centres[s] += count[k].centres[s];
    for (std::size_t s = 0; s <= kSlices; ++s) all.over[s] += count[k].over[s];
    all.copper += count[k].copper;
  }
  const std::int64_t n = all.copper;
  std::vector<double> edges{-INFINITY};
  std::vector<std::size_t> first_slice{0};         // each band's
  std::vector<std::int64_t> held{0}, reaching{0};  // each band's centres; the objects over each edge
  std::int64_t seen = 0, across = 0;
  for (std::size_t k = 0; k < kSlices; ++k) {
    seen += all.centres[k];
    held.back() += all.centres[k];
    across += all.over[k + 1];
    if (edges.size() < parts && k + 1 < kSlices && seen * std::int64_t(parts) >= std::int64_t(edges.size()) * n &&
        seen < n) {
      edges.push_back(kLow + kSlice * double(k + 1));
      first_slice.push_back(k + 1);
      held.push_back(0);
      reaching.push_back(across);
    }
  }
  edges.push_back(INFINITY);
  reaching.push_back(0);
  std::int64_t largest = 0;
  std::vector<std::size_t> sizes;
  for (std::size_t k = 0; k + 1 < edges.size(); ++k) {
    sizes.push_back(static_cast<std::size_t>(held[k] + reaching[k] + reaching[k + 1]));
    largest = std::max(largest, held[k] + reaching[k] + reaching[k + 1]);
  }
  // Each part's objects in each band: those whose first slice is the band's,
  // and those that reach over its left edge.
  const std::size_t bands = sizes.size();
  first_slice.push_back(kSlices);
  std::vector<std::size_t> part_held(counts * bands);
  for (std::size_t k = 0; k < counts; ++k) {
    std::int64_t over = 0;  // the part's objects over the edge before slice s
    for (std::size_t b = 0; b < bands; ++b) {
      std::int64_t in = over;
      for (std::size_t s = first_slice[b]; s < first_slice[b + 1]; ++s) {
        in += count[k].firsts[s];
        over += count[k].over[s + 1];
      }
      part_held[k * bands + b] = static_cast<std::size_t>(in);
    }
  }
  return {std::move(edges), largest, n, std::move(sizes), counts, std::move(part_held), std::move(kept)};
}

/// The nets of the whole board searched at once.
Nets search_whole(const TraxBoard& board, Copper& copper) {
  copper.order_by_bottom();
  const Numbering numbering{copper.pad_index, copper.track_index, copper.via_index, copper.shapes.size()};
  const std::vector<std::uint32_t> set_of = Search(copper).run();
  return name_nets(board, numbering, [&](std::uint32_t i) { return set_of[i]; }, 1, numbering.objects);
}

/// The nets of the board searched band by band, side by side on up to
/// `threads` threads, the bands' sets joined through the objects they share.
Nets search_bands(const TraxBoard& board, BandEdges cut, unsigned threads) {
  const std::vector<double>& edges = cut.edges;
  const std::size_t parts = edges.size() - 1;
  // The board's numbering, each object's number its own: the pads' here, the
  // tracks' and vias' in parts.
  Numbering numbering;
  std::vector<const TRAX_PAD*> pad_at;
  for (const TraxComponent& c : board.components) {
    for (const TRAX_PAD& p : c.pads) {
      numbering.pad_index.push_back(pad_layers(p) != 0 ? static_cast<std::uint32_t>(numbering.objects) : kNone);
      pad_at.push_back(&p);
      ++numbering.objects;
    }
  }
  const std::size_t first_track = numbering.objects, tracks = board.free_tracks.size(), vias = board.vias.size();
  const std::size_t first_via = first_track + tracks;
  numbering.objects = first_via + vias;
  numbering.track_index.resize(tracks);
  numbering.via_index.resize(vias);
  // The objects sent to the bands they reach into, in the parts that the cut
  // counted them in (each_of_part), each by the extent that the cut kept.
  // sent[part * parts + band]: the numbers of the part's objects in the
  // band, kAway marking those whose home (the first band they reach into) is
  // an earlier one. Each band then reads only its own objects' records. Room
  // made here, as the bands'.
  const std::size_t senders = cut.counted_in;
  std::vector<std::vector<std::uint32_t>> sent(senders * parts);
  for (std::size_t k = 0; k < senders * parts; ++k) {
    const std::size_t size = cut.held[k];
    sent[k].reserve(size + size / 32 + 16);
  }
  const auto* const reach = cut.reach.data();
  run_parts(threads, senders, [&](std::size_t k) {
    // Boxes are floats of the records' numbers: a little room either way
    // keeps an object whose box only just meets a band in it.
    constexpr double kRoom = 1.0 / 64;
    std::vector<std::uint32_t>* const mine = &sent[k * parts];
    const auto send = [&](std::size_t at) {
      const double lo = reach[at].lo, hi = reach[at].hi;
      // The bands it reaches into follow one another: from the first whose
      // right edge it reaches.
      std::size_t b = static_cast<std::size_t>(
          std::partition_point(edges.begin() + 1, edges.end() - 1, [lo](double e) { return !(lo <= e + kRoom); }) -
          (edges.begin() + 1));
      mine[b].push_back(static_cast<std::uint32_t>(at));
      for (++b; b < parts && hi >= edges[b] - kRoom; ++b) {
        mine[b].push_back(static_cast<std::uint32_t>(at) | Band::kAway);
      }
    };
    each_of_part(k, senders, numbering.objects, [&](std::size_t i) {
      const bool copper = reach[i].lo <= reach[i].hi;
      if (i >= first_via) {
        numbering.via_index[i - first_via] = static_cast<std::uint32_t>(i);
      } else if (i >= first_track) {
        numbering.track_index[i - first_track] = copper ? static_cast<std::uint32_t>(i) : kNone;
      }
      if (copper) send(i);
    });
  });
  // The extents' room goes back, for the bands' to take: each band's room
  // made here (see Band), as many objects as were sent to it.
  decltype(cut.reach)().swap(cut.reach);
  std::vector<std::optional<Band>> bands(parts);
  for (std::size_t k = 0; k < parts; ++k) {
    std::size_t objects = 0;
    for (std::size_t part = 0; part < senders; ++part) objects += sent[part * parts + k].size();
    bands[k].emplace(objects);
  }
  // The board's sets, a forest where each object leads to one of a lower
  // number (or itself: a root): each band sets those of its objects at home
  // to the lowest number of their set in the band, and keeps those of its
  // objects away from home with that number, joined below. An object without
  // copper is in no band and has no entry.
  Numbers parent(numbering.objects);
  std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> away(parts);
  run_parts(threads, parts, [&](std::size_t k) {
    Band& band = *bands[k];
    std::vector<const std::vector<std::uint32_t>*> lists(senders);
    for (std::size_t part = 0; part < senders; ++part) lists[part] = &sent[part * parts + k];
    band.take(board, lists, pad_at, first_track, first_via);
    band.set_of = Search(band.copper).run();
    // Each set's lowest number, kept at its root's place.
    std::vector<std::uint32_t> least(band.number.size(), kNone);
    for (std::size_t i = 0; i < band.number.size(); ++i) {
      std::uint32_t& l = least[band.set_of[i]];
      l = std::min(l, band.number[i] & ~Band::kAway);
    }
    for (std::size_t i = 0; i < band.number.size(); ++i) {
      const std::uint32_t number = band.number[i] & ~Band::kAway, to = least[band.set_of[i]];
      if ((band.number[i] & Band::kAway) == 0) {
        parent[number] = to;
      } else if (to != number) {
        away[k].emplace_back(number, to);
      }
    }
    // The band's room and its lists go back to the heap of the thread that
    // made them, for the nets' lists to take.
    bands[k].reset();
    for (std::size_t part = 0; part < senders; ++part) std::vector<std::uint32_t>().swap(sent[part * parts + k]);
  });
  // The objects away from home join their sets there to those of their home.
  UnionFind groups(0);
  groups.parent.swap(parent);
  for (const auto& pairs : away) {
    for (const auto& [number, to] : pairs) groups.join_roots(groups.find(number), groups.find(to));
  }
  const Numbers& forest = groups.parent;
  const auto set_of = [&](std::uint32_t i) {
    while (forest[i] != i) i = forest[i];
    return i;
  };
  // A set's root is its lowest number, and the pads come first: a set that
  // holds a pad has a pad for its root.
  return name_nets(board, numbering, set_of, threads, numbering.pad_index.size());
}

// Below this many copper objects a board is searched whole: the bands would
// not pay for their threads.
constexpr std::size_t kFewestForBands = 16384;
// Bands for each thread: a thread that starts late or meets a slow band
// takes fewer, and a thread's second band reuses the pages its first let go.
constexpr std::size_t kBandsPerThread = 2;

}  // namespace

Nets find_nets(const TraxBoard& board, unsigned threads) {
  std::size_t objects = board.free_tracks.size() + board.vias.size();
  for (const TraxComponent& c : board.components) objects += c.pads.size();
  if (threads > 1 && objects >= kFewestForBands) {
    // Bands pay where each is much smaller than the board: not where most
    // objects reach across it.
    BandEdges bands = band_edges(board, kBandsPerThread * threads, threads);
    if (bands.edges.size() >= 3 && 2 * bands.largest <= bands.copper) {
      return search_bands(board, std::move(bands), threads);
    }
  }
  Copper copper(board, threads);
  return search_whole(board, copper);
}

Nets find_nets_in_bands(const TraxBoard& board, std::size_t bands) {
  if (bands < 2) {
    Copper copper(board);
    return search_whole(board, copper);
  }
  return search_bands(board, band_edges(board, bands, 1), static_cast<unsigned>(bands));
}

Nets find_nets_all_pairs(const TraxBoard& board) {
  const Copper copper(board);
  UnionFind groups(copper.shapes.size());
  const auto n = static_cast<std::uint32_t>(copper.shapes.size());
  for (std::uint32_t a = 0; a < n; ++a) {
    for (std::uint32_t b = a + 1; b < n; ++b) {
      if (copper.touch(copper.shapes[a], copper.shapes[b])) groups.join_roots(groups.find(a), groups.find(b));
    }
  }
  std::vector<std::uint32_t> set_of(n);
  for (std::uint32_t i = 0; i < n; ++i) set_of[i] = groups.find(i);
  return name_nets(board, {copper.pad_index, copper.track_index, copper.via_index, copper.shapes.size()},
                   [&](std::uint32_t i) { return set_of[i]; }, 1, copper.shapes.size());
}

}  // namespace kalp::kicad

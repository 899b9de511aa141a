// The search for touching copper against testing every pair of objects with
// the same exact shapes: on hostile layouts, whose nets are also known by
// hand, and on generated boards of every scale, from copper crowded into a
// few mils to copper as wide as the board.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "board_builder.h"
#include "copper_layouts.h"
#include "kalp.h"
#include "kicad_nets.h"
#include "trax_in.h"

namespace kalp::kicad {
namespace {

using fixture::TraxText;

TraxBoard read(const std::string& text) {
  TraxReadResult r = read_trax(std::string_view(text));
  EXPECT_TRUE(r.board) << (r.error ? r.error->message() : "");
  return r.board ? std::move(*r.board) : TraxBoard{};
}

void expect_same(const Nets& want, const Nets& got, const std::string& what) {
  EXPECT_EQ(want.names, got.names) << what;
  EXPECT_EQ(want.pad_nets, got.pad_nets) << what;
  EXPECT_EQ(want.track_nets, got.track_nets) << what;
  EXPECT_EQ(want.via_nets, got.via_nets) << what;
}

TEST(KicadNetsSearch, HostileLayoutsAsEveryPairAndAsKnown) {
  constexpr unsigned kObjects = 1200;
  struct Case {
    const char* layout;
    std::optional<std::size_t> nets;  // known by hand where the layout says
  } cases[] = {
      {"crossing", 1},   // every track through the centre, the pad at one's end
      {"parallel", 19},  // a mil apart, pads on every 64th
      {"slanting", 7},   // 0.7 mil apart, pads on every 97th of one side
      {"hatch", 1},
      {"stacked pads", 1},
      {"stacked vias", 1},
      {"band and pads", kObjects / 2},  // no pad reaches the band
      {"pad field", kObjects},
      {"wide random", std::nullopt},
      {"degenerate", std::nullopt},
  };
  const std::vector<fixture::CopperLayout> layouts = fixture::copper_layouts();
  ASSERT_EQ(std::size(cases), layouts.size());
  for (const Case& c : cases) {
    const auto layout = std::find_if(layouts.begin(), layouts.end(),
                                     [&](const fixture::CopperLayout& l) { return std::string(l.name) == c.layout; });
    ASSERT_NE(layouts.end(), layout) << c.layout;
    const TraxBoard board = read(layout->trax(kObjects));
    const Nets nets = find_nets(board);
    expect_same(find_nets_all_pairs(board), nets, c.layout);
    if (c.nets) {
      EXPECT_EQ(*c.nets, nets.names.size()) << c.layout;
    }
  }
}

/// A seeded board of up to a few hundred copper objects: its span, the sizes
/// of its copper and its mix of layers all drawn from the seed.
std::string generated_board(std::uint64_t seed) {
  std::uint64_t s = seed * 0x9e3779b97f4a7c15u + 1;
  const auto next = [&s](unsigned below) {
    s ^= s << 13, s ^= s >> 7, s ^= s << 17;
    return static_cast<unsigned>(s % below);
  };
  const unsigned spans[] = {8, 60, 600, 6000, 65535};
  const unsigned span = spans[next(5)], x0 = next(65536 - span), y0 = next(65536 - span);
  const unsigned widest = std::min(255u, 1 + next(2) * span / 4 + next(4) * 8);
  const unsigned largest = std::min(65535u, 1 + next(3) * span / 3 + next(2) * 100);
  const auto at = [&](unsigned base) { return base + next(span + 1); };
  TraxText t;
  const unsigned pads = next(120), tracks = next(200), vias = next(60);
  for (unsigned i = 0; i < pads; ++i) {
    if (i % 16 == 0) t.component("U" + std::to_string(i / 16));
    const unsigned layers[] = {1, 6, 13, 2, 9};
    t.pad(at(x0), at(y0), next(largest + 1), next(largest + 1), 1 + next(5), next(3) == 0 ? next(40) : 0,
          layers[next(5)], std::to_string(next(9)));
  }
  for (unsigned i = 0; i < tracks; ++i) {
    const unsigned layers[] = {1, 6, 1, 6, 3, 10, 7, 11};
    const unsigned x = at(x0), y = at(y0);
    // Some tracks of no length, some straight, the rest anyhow.
    const unsigned kind = next(4);
    t.track(x, y, kind == 0 ? x : at(x0), kind == 1 ? y : at(y0), next(widest + 1), layers[next(8)]);
  }
  for (unsigned i = 0; i < vias; ++i) t.via(at(x0), at(y0), next(widest + 1), next(3));
  return t.text();
}

TEST(KicadNetsSearch, GeneratedBoardsAsEveryPair) {
  for (std::uint64_t seed = 0; seed < 300; ++seed) {
    const TraxBoard board = read(generated_board(seed));
    expect_same(find_nets_all_pairs(board), find_nets(board), "seed " + std::to_string(seed));
    if (HasFailure()) break;
  }
}

// Long tracks across the board sit in the few large cells of a coarse level,
// where the small copper beside them visits; a visit counts only where it
// meets the box of copper of that cell's own, on a common layer. Small pads
// along each track touch it exactly, overlap it, or keep a mil clear of it,
// on its layer, on another or on all; several tracks share a large cell, so
// that their boxes there are joined into fewer.
std::string long_tracks_board(unsigned tracks, unsigned slants) {
  TraxText t;
  const unsigned layers[] = {1, 6, 13};
  const int offsets[] = {0, -3, 1, 0, 2};  // from touching exactly: into the track, or clear of it
  unsigned pad = 0;
  const auto pad_at = [&](unsigned x, unsigned y) {
    if (pad % 16 == 0) t.component("U" + std::to_string(pad / 16));
    t.pad(x, y, 10, 10, 2, 0, layers[pad % 3], std::to_string(pad % 7));
    ++pad;
  };
  for (unsigned k = 0; k < tracks; ++k) {
    // Across, width 20, and up, width 14, each on layer 1 or 6.
    const unsigned y = 3000 + 7000 * k, x = 2000 + 6100 * k;
    t.track(100, y, 64000, y, 20, k % 2 == 0 ? 1 : 6).track(x, 100, x, 64000, 14, k % 2 == 0 ? 6 : 1);
    for (unsigned i = 0; i < 40; ++i) {
      const int d = offsets[(i + k) % 5];
      pad_at(700 + 1500 * i, static_cast<unsigned>(int(y) + 15 + d));   // above the track across
      pad_at(static_cast<unsigned>(int(x) - 12 - d), 900 + 1500 * i);  // left of the track up
    }
  }
  for (unsigned k = 0; k < slants; ++k) {
    // At 45 degrees, vias of 10 along it whose centres lie 12 off its line
    // (touching), or 20 off (clear).
    const unsigned x0 = 500 + 4000 * k;
    t.track(x0, 500, x0 + 50000, 50500, 10, 1);
    for (unsigned i = 1; i < 40; ++i) t.via(x0 + 1250 * i + (i % 2 == 0 ? 8 : 14), 500 + 1250 * i, 10);
  }
  // Copper all over, so that the finest cells are small.
  for (unsigned x = 500; x < 64000; x += 2100) {
    for (unsigned y = 1100; y < 64000; y += 2300) pad_at(x, y);
  }
  return t.text();
}

struct LongTracks {
  unsigned tracks, slants;
} const kLongTracks[] = {{1, 0}, {2, 1}, {5, 2}, {9, 3}};

TEST(KicadNetsSearch, SmallCopperBesideLongTracks) {
  for (const LongTracks& c : kLongTracks) {
    const TraxBoard b = read(long_tracks_board(c.tracks, c.slants));
    expect_same(find_nets_all_pairs(b), find_nets(b),
                std::to_string(c.tracks) + " tracks, " + std::to_string(c.slants) + " slants");
  }
}

// Bands of the board searched on their own, their sets joined: each touch
// lies in some band, also where copper reaches over many bands or lies on
// the line between two.
TEST(KicadNetsBands, AsEveryPairWhateverTheBands) {
  const std::vector<fixture::CopperLayout> layouts = fixture::copper_layouts();
  for (const std::size_t bands : {2u, 3u, 8u, 64u}) {
    for (const fixture::CopperLayout& layout : layouts) {
      const TraxBoard board = read(layout.trax(600));
      expect_same(find_nets_all_pairs(board), find_nets_in_bands(board, bands),
                  std::string(layout.name) + ", " + std::to_string(bands) + " bands");
    }
    for (std::uint64_t seed = 0; seed < 100; ++seed) {
      const TraxBoard board = read(generated_board(seed));
      expect_same(find_nets_all_pairs(board), find_nets_in_bands(board, bands),
                  "seed " + std::to_string(seed) + ", " + std::to_string(bands) + " bands");
    }
    if (HasFailure()) break;
  }
}

// Copper on the very lines between bands: bands are cut on the edges of
// 16-mil slices, and a row of vias 2 mils wide touches from via to via on
// every even mil, so on every line where a cut falls.
TEST(KicadNetsBands, TouchesOnTheLinesBetweenBands) {
  TraxText t;
  t.component("U1").pad(1, 100, 0, 0, 1, 0, 1, "1");
  for (unsigned x = 1; x < 4096; x += 2) t.via(x, 100, 2);
  const TraxBoard board = read(t.text());
  for (std::size_t bands = 2; bands <= 64; ++bands) {
    const Nets nets = find_nets_in_bands(board, bands);
    ASSERT_EQ(1u, nets.names.size()) << bands << " bands";
    EXPECT_EQ(std::vector<std::uint32_t>(2048, 1), nets.via_nets) << bands << " bands";
  }
}

// A set's objects in several bands: each object has one home, the first band
// it reaches into, and is joined from the others through the lowest-numbered
// object of its set there, which may itself be away from home, lie in the
// last band or be the object itself.
TEST(KicadNetsBands, ObjectsAwayFromTheirHomeBand) {
  const auto across = [] {
    // One track over the whole board, a pad under it every 512 mils.
    TraxText t;
    for (unsigned x = 256; x < 65535; x += 512) t.component("U" + std::to_string(x)).pad(x, 700, 20, 20, 1, 0, 1, "1");
    t.track(0, 700, 65535, 700, 10);
    for (unsigned x = 0; x < 65535; x += 512) t.via(x + 100, 2000, 20);  // each alone, for the cut
    return t.text();
  };
  const auto staircase = [] {
    // Tracks in the file from right to left, each over the next one's end,
    // pads at both ends of the stairs: the lowest numbers at the right.
    TraxText t;
    t.component("R").pad(64000, 900, 30, 30, 2, 0, 1, "1").component("L").pad(800, 900, 30, 30, 2, 0, 1, "2");
    for (unsigned x = 64000; x >= 1600; x -= 800) t.track(x, 900, x - 1600, 900, 8, x % 1600 == 0 ? 1 : 6);
    for (unsigned x = 800; x < 64000; x += 1600) t.via(x, 900, 12);
    for (unsigned x = 0; x < 65535; x += 512) t.via(x + 100, 3000, 20);
    return t.text();
  };
  const auto far_right = [] {
    // Two tracks over the whole board on two layers, joined only by a via at
    // its right end; and a track that only two bands share, alone.
    TraxText t;
    t.component("A").pad(10, 500, 20, 20, 1, 0, 1, "1").component("B").pad(10, 600, 20, 20, 1, 0, 6, "1");
    t.track(10, 500, 65500, 500, 10, 1).track(10, 600, 65500, 600, 10, 6).track(30000, 5000, 36000, 5000, 10);
    t.via(65500, 550, 120);
    for (unsigned x = 0; x < 65535; x += 512) t.via(x + 100, 3000, 20);
    return t.text();
  };
  const struct {
    const char* name;
    std::string trax;
    std::size_t nets;
  } cases[] = {{"across", across(), 1}, {"staircase", staircase(), 1}, {"far right", far_right(), 1}};
  for (const auto& c : cases) {
    const TraxBoard board = read(c.trax);
    const Nets want = find_nets_all_pairs(board);
    EXPECT_EQ(c.nets, want.names.size()) << c.name;
    for (const std::size_t bands : {2u, 3u, 5u, 8u, 13u, 64u}) {
      expect_same(want, find_nets_in_bands(board, bands),
                  std::string(c.name) + ", " + std::to_string(bands) + " bands");
    }
  }
}

// The long tracks reach over every band, the small copper beside them lies in
// one or two.
TEST(KicadNetsBands, SmallCopperBesideLongTracks) {
  for (const LongTracks& c : kLongTracks) {
    const TraxBoard b = read(long_tracks_board(c.tracks, c.slants));
    const Nets want = find_nets_all_pairs(b);
    for (const std::size_t bands : {2u, 3u, 8u, 24u}) {
      expect_same(want, find_nets_in_bands(b, bands),
                  std::to_string(c.tracks) + " tracks, " + std::to_string(c.slants) + " slants, " +
                      std::to_string(bands) + " bands");
    }
  }
}

TEST(KicadNetsBands, TheLargestBoardOnAnyThreads) {
  const TraxBoard board = read(convert_board(fixture::build(fixture::max_board(1.0))).trax);
  const Nets one = find_nets(board, 1);
  for (const unsigned threads : {2u, 3u, 5u, 8u, 12u, 15u, 40u}) {
    expect_same(one, find_nets(board, threads), std::to_string(threads) + " threads");
    expect_same(one, find_nets_in_bands(board, threads), std::to_string(threads) + " bands");
  }
}

TEST(KicadNetsSearch, EmptyAndSingleCopper) {
  const struct {
    std::string trax;
    std::size_t nets;
  } cases[] = {
      {TraxText().text(), 0},
      {TraxText().track(0, 0, 65535, 65535, 255).text(), 0},
      {TraxText().pad(0, 0, 65535, 65535, 2, 0, 1, "1").text(), 1},
      {TraxText().pad(65535, 65535, 0, 0, 1, 0, 6, "1").via(65535, 65535, 0).text(), 1},
  };
  for (const auto& c : cases) {
    const TraxBoard board = read(c.trax);
    const Nets nets = find_nets(board);
    expect_same(find_nets_all_pairs(board), nets, c.trax);
    expect_same(nets, find_nets_in_bands(board, 4), c.trax + ", in bands");
    EXPECT_EQ(c.nets, nets.names.size()) << c.trax;
  }
}

}  // namespace
}  // namespace kalp::kicad

#include "board_cases.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace kalp::test {

using fixture::Board;
using fixture::Bytes;
using fixture::Component;
using fixture::Text;
using fixture::Vertex;

namespace {

// Where a component record's head keeps its pad list offset and its length.
constexpr std::size_t kPadSizeField = 32;
constexpr std::size_t kAllSize1Field = 34;

std::uint16_t u16(std::size_t v) { return static_cast<std::uint16_t>(v); }

}  // namespace

Board rich_board() {
  Board b;

  Component ic;
  ic.boder_lay = 0;
  ic.ref_x = 1000;
  ic.ref_y = 1200;
  ic.pattern = "DIP8";
  // Type 5 is passed over; the second type 0 lifts the pen.
  ic.outline = {{0, 10, 900, 1100}, {1, 10, 1400, 1100}, {5, 10, 1400, 1300}, {1, 10, 1400, 1500},
                {0, 10, 900, 1500}, {1, 10, 900, 1100}};
  ic.texts = {{"IC1", {}, 60, 50, 0, 0, 900, 1000}, {"LM358", {}, 60, 50, 1, 0, 900, 1600}};
  std::uint16_t dir_x = 1500;
  for (const std::uint16_t dir : std::initializer_list<std::uint16_t>{2, 3, 256, 257, 258, 259, 7}) {
    ic.texts.push_back({"D" + std::to_string(dir), {}, 40, 30, dir, 0, dir_x, 1700});
    dir_x = u16(dir_x + 60u);
  }
  ic.pads = {{"1", 1, 60, 60, 0, 1, 28, 950, 1150}, {"2", 2, 50, 80, 1, 2, 32, 1050, 1150},
             {"3", 3, 50, 80, 0, 3, 255, 1150, 1150}, {"4", 0, 40, 40, 1, 0, 0, 1250, 1150},
             {"PIN-NAME-123", 7, 70, 30, 2, 3, 40, 1350, 1150}};
  b.components.push_back(ic);

  // Side 1; an outline that starts with a draw; a designator only, and no pads.
  Component led;
  led.boder_lay = 1;
  led.ref_x = 2000;
  led.ref_y = 800;
  led.pattern = "LED3MM";
  led.outline = {{1, 10, 1900, 700}, {1, 10, 2100, 700}, {1, 10, 2100, 900}};
  led.texts = {{"D1", {}, 50, 40, 256, 1, 1950, 650}};
  b.components.push_back(led);

  // An unknown side; no outline and no texts (the pad list starts right after the head).
  Component hole;
  hole.boder_lay = 2;
  hole.ref_x = 3000;
  hole.ref_y = 300;
  hole.pattern = "HOLE";
  hole.pads = {{"M", 1, 120, 120, 0, 3, 100, 3000, 300}};
  b.components.push_back(hole);

  // An outline that runs up to the pad list with no zero group: no texts.
  Component jumper;
  jumper.ref_x = 2500;
  jumper.ref_y = 2500;
  jumper.pattern = "JMP";
  jumper.outline = {{0, 10, 2450, 2500}, {1, 10, 2550, 2500}};
  jumper.pads = {{"A", 1, 50, 50, 0, 1, 20, 2450, 2500}, {"B", 1, 50, 50, 0, 2, 20, 2550, 2500}};
  b.components.push_back(jumper);

  // Counts of 0 and above 8, a blank-filled designator and a blank comment.
  Component odd;
  odd.ref_x = 500;
  odd.ref_y = 2800;
  odd.pattern = "ODD";
  odd.outline = {{0, 0, 400, 2700}, {1, 0, 600, 2700}};
  odd.texts = {{"C9      ", 8, 40, 30, 0, 0, 450, 2650}, {"        ", 8, 40, 30, 0, 0, 450, 2900},
               {"EMPTY", 0, 40, 30, 0, 0, 450, 2950}, {"LONG", 200, 40, 30, 3, 0, 450, 3000}};
  b.components.push_back(odd);

  b.free_texts = {{"TOP SIDE", {}, 100, 80, 0, 17, 200, 2700},     {"BOTTOM", {}, 60, 50, 256, 1, 3500, 200},
                  {"SILK", {}, 60, 50, 1, 0, 100, 100},             {"SILK 2", {}, 60, 50, 259, 16, 150, 150},
                  {"LAYER 5", {}, 60, 50, 2, 5, 300, 300},          {"", {}, 60, 51, 3, 0, 400, 400},
                  {"TRAILING   ", {}, 60, 50, 257, 1, 500, 500},    {"CR\rLF\nEND", {}, 60, 50, 258, 1, 600, 600},
                  {"NO DIR", {}, 60, 50, 9, 17, 700, 700},          {std::string(255, 'W'), {}, 30, 20, 0, 0, 10, 10}};

  b.edge = {{0, 0, 0, 0},       {1, 0, 4000, 0},    {0xff, 7, 4000, 3000}, {0xfe, 0, 0, 3000},
            {3, 0, 0, 0},       {2, 0, 100, 100},   {1, 0, 200, 31999}};

  // Every vertex kind on both copper layers, with vias (kinds 6 and 7) among them.
  for (std::uint8_t layer = 0; layer < 2; ++layer) {
    for (std::uint8_t kind = 0; kind < 16; ++kind) {
      b.tracks.push_back({static_cast<std::uint8_t>(layer << 4 | kind), static_cast<std::uint8_t>(20 + kind),
                          u16(100 + 150 * kind), u16(500 + 700 * layer + 13 * kind)});
    }
  }
  return b;
}

std::vector<NamedBoard> large_boards() {
  return {{"scaled-0.13", fixture::build(fixture::max_board(0.13))},
          {"scaled-0.55", fixture::build(fixture::max_board(0.55))},
          {"largest", fixture::build(fixture::max_board(1.0))},
          {"random", fixture::build(fixture::random_board())}};
}

std::vector<NamedBoard> valid_boards() {
  std::vector<NamedBoard> boards;
  auto add = [&](std::string name, const Board& b) { boards.push_back({std::move(name), fixture::build(b)}); };

  boards.push_back({"empty-file", {}});
  add("zero-counts", Board{});
  add("demo", fixture::demo_board());

  const Board rich = rich_board();
  add("rich", rich);
  Board part;
  part.components = rich.components;
  add("components", part);
  part = Board{};
  part.free_texts = rich.free_texts;
  add("free-texts", part);
  part = Board{};
  part.edge = rich.edge;
  add("board-edge", part);
  part = Board{};
  part.tracks = rich.tracks;
  add("tracks", part);

  // The third layer stops the tracks; the run still ends well.
  part.tracks.insert(part.tracks.begin() + 5, Vertex{0x21, 20, 5, 5});
  add("refused-layer", part);

  part = Board{};
  part.edge = {{0, 0, 0, 65500}, {1, 0, 10, 200}};
  part.free_texts = {{"WRAP", {}, 60, 50, 0, 0, 10, 65535}};
  add("extent-wrap", part);

  // A component section of more than 64 KB.
  part = Board{};
  const Board demo = fixture::demo_board();
  const std::size_t demo_bytes = fixture::layout_of(demo).free_texts - fixture::layout_of(demo).components;
  for (std::size_t bytes = 0; bytes <= 65536; bytes += demo_bytes) {
    part.components.insert(part.components.end(), demo.components.begin(), demo.components.end());
  }
  add("components-over-64k", part);

  add("large", fixture::max_board(0.02));
  return boards;
}

namespace {

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes cut(Bytes b, std::size_t size) {
  b.resize(size);
  return b;
}

// The record of c with junk inserted at its pad list offset: the junk ends
// the text list (or the outline), and the offsets after it move along.
Bytes with_junk_before_pads(const Component& c, const Bytes& junk) {
  Bytes r = fixture::component_record(c);
  const std::size_t pads = r[kPadSizeField] | std::size_t{r[kPadSizeField + 1]} << 8;
  r.insert(r.begin() + static_cast<std::ptrdiff_t>(pads), junk.begin(), junk.end());
  fixture::set_u16(r, kPadSizeField, u16(pads + junk.size()));
  fixture::set_u16(r, kAllSize1Field, u16(r.size()));
  return r;
}

// A board edge section that the file no longer holds still leaves the board
// extent at 32100: so does a lone move, which writes nothing.
const std::vector<Vertex> kLostEdge = {{0, 0, 0, 0}};

std::string damaged(const char* section, std::size_t at, const std::string& what) {
  return std::string("***") + section + " section damaged at byte " + std::to_string(at) + ": " + what + " !\n";
}

std::string cut_short(const char* section, std::size_t at, std::size_t file_size) {
  return std::string("***") + section + " section cut short at byte " + std::to_string(at) +
         ": the file ends at byte " + std::to_string(file_size) + " !\n";
}

}  // namespace

std::vector<DamagedBoard> damaged_boards() {
  const Board demo = fixture::demo_board();
  const fixture::Layout at = fixture::layout_of(demo);
  const Bytes whole = fixture::build(demo);
  const Component& r1 = demo.components[0];
  const Component& u1 = demo.components[1];
  const std::size_t r1_size = fixture::component_record(r1).size();
  const std::size_t u1_size = fixture::component_record(u1).size();
  const std::size_t u1_at = at.components + r1_size;
  const std::size_t r1_pads = 48 + 6 * r1.outline.size() + 24 * r1.texts.size();
  const std::size_t u1_texts = 48 + 6 * u1.outline.size();
  const std::size_t text2_at = at.free_texts + fixture::free_text_record(demo.free_texts[0]).size();
  const std::size_t text3_at = text2_at + fixture::free_text_record(demo.free_texts[1]).size();

  std::vector<DamagedBoard> cases;

  // The demo board with some of its parts only.
  auto demo_with = [&](std::vector<Component> components, std::vector<Text> texts, std::vector<Vertex> edge,
                       std::vector<Vertex> tracks) {
    Board b;
    b.components = std::move(components);
    b.free_texts = std::move(texts);
    b.edge = std::move(edge);
    b.tracks = std::move(tracks);
    return b;
  };
  auto first = [](const auto& list, std::size_t n) {
    return std::decay_t<decltype(list)>(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(n));
  };
  // The demo board with these component records in place of its own.
  auto demo_records = [&](std::initializer_list<Bytes> records) {
    Board b = demo;
    b.component_section = concat(records);
    return fixture::build(b);
  };
  auto demo_components = [&](std::vector<Component> components) {
    Board b = demo;
    b.components = std::move(components);
    return b;
  };
  auto all_cut_short = [&](std::size_t size, std::size_t from_section) {
    const std::pair<const char*, std::size_t> sections[] = {
        {"Component", at.components}, {"Free-text", at.free_texts}, {"Board-edge", at.edge}, {"Track", at.tracks}};
    std::string m;
    for (std::size_t i = from_section; i < 4; ++i) m += cut_short(sections[i].first, sections[i].second, size);
    return m;
  };

  // Files cut short: inside the head, and inside each section.
  cases.push_back({"cut-in-head-before-counts", cut(whole, 20), Board{}, cut_short("Head", 20, 20)});
  cases.push_back({"cut-in-head-after-counts", cut(whole, 40), Board{}, cut_short("Head", 40, 40) + all_cut_short(40, 0)});
  cases.push_back({"cut-in-first-component-head", cut(whole, at.components + 20), Board{},
                   all_cut_short(at.components + 20, 0)});
  cases.push_back({"cut-in-second-component", cut(whole, u1_at + 100), demo_with({r1}, {}, kLostEdge, {}),
                   cut_short("Component", u1_at, u1_at + 100) + all_cut_short(u1_at + 100, 1)});
  cases.push_back({"cut-in-free-text", cut(whole, text2_at + 10),
                   demo_with(demo.components, first(demo.free_texts, 1), kLostEdge, {}),
                   cut_short("Free-text", text2_at, text2_at + 10) + all_cut_short(text2_at + 10, 2)});
  cases.push_back({"cut-in-board-edge", cut(whole, at.edge + 3 * 8 + 5),
                   demo_with(demo.components, demo.free_texts, first(demo.edge, 3), {}),
                   cut_short("Board-edge", at.edge + 24, at.edge + 29) + all_cut_short(at.edge + 29, 3)});
  cases.push_back({"cut-in-tracks", cut(whole, at.tracks + 5 * 8 + 3),
                   demo_with(demo.components, demo.free_texts, demo.edge, first(demo.tracks, 5)),
                   cut_short("Track", at.tracks + 40, at.tracks + 43)});

  // A bad record length stops the component walk; list offsets out of order
  // leave that one component out, and the walk goes on.
  auto changed = [](Component c, auto change) {
    change(c);
    return c;
  };
  struct RecordCase {
    const char* name;
    bool second;  // the damage is in u1, not in r1
    bool walk_goes_on;
    Component record;
    std::string what;
  };
  const RecordCase records[] = {
      {"component-length-zero", false, false, changed(r1, [](Component& c) { c.all_size1 = 0; }),
       "component record length 0 is shorter than its 48-byte head"},
      {"component-length-below-head", true, false, changed(u1, [](Component& c) { c.all_size1 = 47; }),
       "component record length 47 is shorter than its 48-byte head"},
      {"component-length-past-section", true, false,
       changed(u1, [&](Component& c) { c.all_size1 = u16(u1_size + 2); }),
       "component record length " + std::to_string(u1_size + 2) + " runs past the section's end, " +
           std::to_string(u1_size) + " bytes are left"},
      {"outline-offset-behind-pad-list", false, true, changed(r1, [&](Component& c) { c.head_size = u16(r1_pads + 6); }),
       "outline offset " + std::to_string(r1_pads + 6) + " lies behind pad list offset " + std::to_string(r1_pads)},
      {"outline-offset-inside-head", true, true, changed(u1, [](Component& c) { c.head_size = 40; }),
       "outline offset 40 lies inside the 48-byte record head"},
      {"pad-offset-behind-record-end", false, true, changed(r1, [&](Component& c) { c.pad_size = u16(r1_size + 24); }),
       "pad list offset " + std::to_string(r1_size + 24) + " lies behind record length " + std::to_string(r1_size)},
  };
  for (const RecordCase& rc : records) {
    const Bytes bad = fixture::component_record(rc.record);
    std::vector<Component> kept;
    if (rc.second) kept = {r1};
    if (!rc.second && rc.walk_goes_on) kept = {u1};
    cases.push_back({rc.name,
                     rc.second ? demo_records({fixture::component_record(r1), bad})
                               : demo_records({bad, fixture::component_record(u1)}),
                     demo_components(kept), damaged("Component", rc.second ? u1_at : at.components, rc.what)});
  }

  // Lists that are not whole records: the whole ones are converted.
  cases.push_back({"text-list-not-whole-records",
                   demo_records({fixture::component_record(r1), with_junk_before_pads(u1, Bytes(10, 0x55))}), demo,
                   damaged("Component", u1_at + u1_texts + 24 * u1.texts.size(),
                           "text list of " + std::to_string(24 * u1.texts.size() + 10) +
                               " bytes is not a whole number of 24-byte records")});
  // The component section counts words: every piece of junk here is a whole number of them.
  Component c = r1;
  c.extra = Bytes(10, 0x55);
  cases.push_back({"pad-list-not-whole-records",
                   demo_records({fixture::component_record(c), fixture::component_record(u1)}), demo,
                   damaged("Component", at.components + r1_size,
                           "pad list of " + std::to_string(24 * r1.pads.size() + 10) +
                               " bytes is not a whole number of 24-byte records")});

  // An outline that reaches the pad list in a piece shorter than a vertex,
  // with no zero group: its whole vertices are kept, and it has no texts.
  c = r1;
  c.texts.clear();
  const std::size_t outline_end = 48 + 6 * r1.outline.size();
  cases.push_back({"outline-without-zero-group",
                   demo_records({with_junk_before_pads(c, Bytes{0xaa, 0xbb, 0xcc, 0xdd}), fixture::component_record(u1)}),
                   demo_components({c, u1}),
                   damaged("Component", at.components + outline_end,
                           "outline list runs into the pad list at offset " + std::to_string(outline_end + 4) +
                               " without its closing zero group")});

  // A free text longer than what is left of its section stops the walk.
  Board b = demo;
  b.free_texts[2].count = 200;
  cases.push_back({"free-text-past-section", fixture::build(b),
                   demo_with(demo.components, first(demo.free_texts, 2), demo.edge, demo.tracks),
                   damaged("Free-text", text3_at,
                           "a free text of 224 bytes runs past the section's end, " +
                               std::to_string(at.edge - text3_at) + " bytes are left")});
  b = demo;
  b.free_text_section = concat({fixture::free_text_record(demo.free_texts[0]), Bytes(10, 0x55)});
  cases.push_back({"free-text-head-past-section", fixture::build(b),
                   demo_with(demo.components, first(demo.free_texts, 1), demo.edge, demo.tracks),
                   damaged("Free-text", text2_at, "a free text of at least 24 bytes runs past the section's end, "
                                                  "10 bytes are left")});

  // Heads that promise far more than the file holds.
  b = Board{};
  b.module_size = b.string_size = b.edag_size = b.line_size = 65535;
  const std::size_t texts_at = 48 + 2 * 65535, edge_at = texts_at + 65535, tracks_at = edge_at + 8 * 65535;
  cases.push_back({"counts-far-beyond-the-head", fixture::build(b), Board{},
                   cut_short("Component", 48, 48) + cut_short("Free-text", texts_at, 48) +
                       cut_short("Board-edge", edge_at, 48) + cut_short("Track", tracks_at, 48)});
  b = demo;
  b.line_size = 65535;
  cases.push_back({"track-count-far-beyond-the-file", fixture::build(b), demo, cut_short("Track", at.end, at.end)});
  return cases;
}

}  // namespace kalp::test

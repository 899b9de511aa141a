// Components: every component record as one block from COMP to ENDCOMP.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "board_builder.h"
#include "kalp_con.h"
#include "test_support.h"

namespace kalp {
namespace {

using fixture::Board;
using fixture::Bytes;
using fixture::Component;
using fixture::Pad;
using fixture::Text;
using fixture::Vertex;
using test::convert;
using test::dos;
using test::trax_file;

// Only the component list is filled, so the body of the TRAX text holds component blocks and
// nothing else. The tests below can therefore use fixed line numbers counted from the first COMP.
ConversionResult convert_components(const std::vector<Component>& components) {
  Board b;
  b.components = components;
  return convert(b);
}

// The lines of a TRAX file between its frame lines.
std::vector<std::string> body_lines(const std::string& trax) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  // Only text that is followed by CR LF becomes a line. What stands behind the last line end is
  // dropped, and that is the closing frame line, so lines.back() is the last line of the last
  // record.
  for (std::size_t end; (end = trax.find("\r\n", at)) != std::string::npos; at = end + 2) {
    lines.push_back(trax.substr(at, end - at));
  }
  // The text must hold at least one line end, because erase needs an element to remove.
  lines.erase(lines.begin());  // PCB FILE 4
  return lines;
}

// Compares whole lines, so counting "COMP" does not also count "ENDCOMP", and a padded pattern
// must be given with its blanks.
std::size_t count_of(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// A component with every list, on side 1.
Component full_component() {
  Component c;
  c.boder_lay = 1;
  c.ref_x = 500;
  c.ref_y = 600;
  c.pattern = "RES";
  // Each vertex is type, width, x, y. Type 0 moves and type 1 draws from the point before, so 0 1
  // 1 0 1 gives three segments. The width 55 is there to show that it does not reach the output.
  c.outline = {{0, 55, 10, 20}, {1, 55, 30, 40}, {1, 55, 50, 60}, {0, 55, 70, 80}, {1, 55, 90, 100}};
  // Order decides the role: the first text is the designator, the second the comment, and those
  // from the third on become CS records. The three also differ in orientation (0, 1 and 256) so
  // that each takes another placement.
  c.texts = {{"R1", {}, 61, 100, 0, 5, 1000, 2000},
             {"10K", {}, 61, 100, 1, 5, 1000, 2000},
             {"X", {}, 10, 20, 256, 99, 100, 100}};
  // The pads differ in shape, orientation, layer and drill, so a mixed-up field shows in the CP
  // lines.
  c.pads = {{"1", 1, 30, 60, 0, 1, 255, 200, 300}, {"2", 3, 30, 60, 1, 2, 0, 400, 300}};
  return c;
}

TEST(Components, WholeBlockInItsLineOrder) {
  const ConversionResult r = convert_components({full_component()});
  // Every y is written as 32000 - y, so the reference y 600 gives 31400. Text height grows by
  // half, 100 to 150. At height 100 a text moves along its direction by 75 per character less 25:
  // "R1" goes from x 1000 to 1125, and its y 2000 moves by half of 61 to 2030, written as 29970.
  // "10K" is turned, so its y moves by 200 to 2200, written as 29800, and its x drops to 969.
  EXPECT_EQ(trax_file("COMP\n"
                      "R1\n"
                      "RES     \n"
                      "10K\n"
                      "969 29800 150 17 10 7\n"    // the comment's attributes come first
                      "1125 29970 150 16 10 7\n"   // then the designator's
                      "500 31400 1 1 2\n"
                      "CS\n90 31895 30 0 10 7\nX\n"  // its own layer code has no effect
                      "CT\n10 31980 30 31960 10 7\n"  // width 10 whatever the vertices hold
                      "CT\n30 31960 50 31940 10 7\n"
                      "CT\n70 31920 90 31900 10 7\n"
                      "CP\n200 31700 60 30 1 255 1 1\n1           \n"
                      "CP\n400 31700 30 60 4 0 1 6\n2           \n"  // oritent 1 exchanges the sizes
                      "ENDCOMP\n"),
            r.trax);
  EXPECT_EQ(" OK ! ", r.console);
  EXPECT_EQ(0, r.status);
}

TEST(Components, EmptyRangeWritesNothing) {
  StringSink sink;
  TraxOut w(sink);
  std::ostringstream console;
  Conversion run(w, console);
  const std::uint8_t byte = 0;
  // Begin and end are the same address, so there is no record to read. Neither a block nor a
  // message may come of it.
  comp_con(run, &byte, &byte);
  EXPECT_EQ("", sink.text());
  EXPECT_EQ("", console.str());
}

TEST(Components, TwoInARowGiveTwoBlocks) {
  Component a = full_component();
  Component b;
  b.pattern = "SECOND";
  b.texts = {{"U2", {}, 0, 0, 0, 0, 7, 8}, {"IC", {}, 0, 0, 0, 0, 7, 8}};
  const std::vector<std::string> lines = body_lines(convert_components({a, b}).trax);
  // Both counts are asserted, not just expected: with fewer than two blocks the search below would
  // return end() and the lines after it would read past the vector.
  ASSERT_EQ(count_of(lines, "COMP"), 2u);
  ASSERT_EQ(count_of(lines, "ENDCOMP"), 2u);
  const auto second = std::find(lines.begin() + 1, lines.end(), "COMP");
  EXPECT_EQ("ENDCOMP", *(second - 1));
  // The second block must show nothing of the first: the layer is back to 8, there are no CT, CS
  // or CP lines, and the pattern is filled with blanks to eight characters.
  EXPECT_EQ((std::vector<std::string>{"COMP", "U2", "SECOND  ", "IC", "7 31992 0 16 10 8", "7 31992 0 16 10 8",
                                      "0 32000 1 1 2", "ENDCOMP"}),
            std::vector<std::string>(second, lines.end()));
}

TEST(Components, OutlineVertexKinds) {
  struct Case {
    const char* name;
    std::vector<Vertex> outline;
    std::vector<std::string> segments;
  };
  // A segment runs from the last point that a type 0 or type 1 vertex set. With type 5 between
  // them, the line goes from 2 to 4, so the skipped vertex does not move the pen either. A type 1
  // vertex with no point before it only sets the start.
  const Case cases[] = {
      {"types 0 1 1 0 1", {{0, 0, 1, 1}, {1, 0, 2, 2}, {1, 0, 3, 3}, {0, 0, 4, 4}, {1, 0, 5, 5}},
       {"1 31999 2 31998 10 8", "2 31998 3 31997 10 8", "4 31996 5 31995 10 8"}},
      {"another type is passed over", {{0, 0, 1, 1}, {1, 0, 2, 2}, {5, 0, 3, 3}, {1, 0, 4, 4}},
       {"1 31999 2 31998 10 8", "2 31998 4 31996 10 8"}},
      {"a draw before any move starts the outline", {{1, 0, 1, 1}, {1, 0, 2, 2}}, {"1 31999 2 31998 10 8"}},
      {"a zero y does not end the outline when the type or width is set", {{0, 3, 1, 0}, {1, 7, 2, 0}},
       {"1 32000 2 32000 10 8"}},
  };
  for (const Case& c : cases) {
    Component comp;
    comp.outline = c.outline;
    comp.texts = {{"D", {}, 0, 0, 0, 0, 0, 0}, {"C", {}, 0, 0, 0, 0, 0, 0}};
    const std::vector<std::string> lines = body_lines(convert_components({comp}).trax);
    std::vector<std::string> segments;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
      if (lines[i] == "CT") segments.push_back(lines[i + 1]);
    }
    EXPECT_EQ(c.segments, segments) << c.name;
    EXPECT_EQ("C", lines[3]) << c.name;  // the texts are still found after the outline
  }
}

TEST(Components, OutlineEndsAtTheFirstAllZeroGroup) {
  // A vertex whose type, width and y are zero starts the text list: it and the
  // vertices after it are read as a text record ("AB", 8 characters, anchor 0 0).
  Component c;
  // The last four groups of six bytes make up one 24-byte text record. The x value 0x4241 lies in
  // memory as "A", "B", and though it is not zero the group still ends the outline, because x
  // takes no part in that check. The two vertices before it have width 5, so they remain outline
  // and give the one CT line.
  c.outline = {{0, 5, 1, 1}, {1, 5, 2, 2}, {0, 0, 0x4241, 0}, {0x20, 0x20, 0x2020, 0x2020}, {8, 0, 0, 0}, {0, 0, 0, 0}};
  EXPECT_EQ(trax_file("COMP\nAB\n        \n*?*\n0 32000 0 0 10 8\n0 32000 0 16 10 8\n0 32000 1 1 2\n"
                      "CT\n1 31999 2 31998 10 8\nENDCOMP\n"),
            convert_components({c}).trax);
}

TEST(Components, NoOutlineAndNoTextsWhenTheListsAreEmpty) {
  Component c;
  c.ref_x = 100;
  c.ref_y = 200;
  c.pattern = "EMPTY";
  c.boder_lay = 0;
  // The single pad has type 3 as its layer, which is written as 13. Designator and comment keep
  // the preset "*?*" at the reference point with height 0 and direction 0.
  c.pads = {{"P", 2, 0, 0, 0, 3, 0, 1, 1}};
  // head_size equals _pad_size: the scan stops at once, the head shows the presets.
  EXPECT_EQ(trax_file("COMP\n*?*\nEMPTY   \n*?*\n100 31800 0 0 10 8\n100 31800 0 0 10 8\n100 31800 1 1 2\n"
                      "CP\n1 31999 0 0 2 0 1 13\nP           \nENDCOMP\n"),
            convert_components({c}).trax);
}

TEST(Components, OneTextGivesAnEmptyComment) {
  Component c;
  c.boder_lay = 1;
  // Four characters at height 100 move the text by 75 * 4 - 25 = 275, so x 10 becomes 285. The
  // missing comment keeps the preset "*?*" and the reference point.
  c.texts = {{"ONLY", {}, 0, 100, 0, 0, 10, 0}};
  const std::vector<std::string> lines = body_lines(convert_components({c}).trax);
  EXPECT_EQ((std::vector<std::string>{"COMP", "ONLY", "        ", "*?*", "0 32000 0 0 10 7", "285 32000 150 16 10 7",
                                      "0 32000 1 1 2", "ENDCOMP"}),
            lines);
}

TEST(Components, ExactlyTwoTextsWriteNoFurtherText) {
  Component c = full_component();
  // Two texts are the designator and the comment, which are written in the head of the block, so
  // no CS record is left.
  c.texts.pop_back();
  EXPECT_EQ(0u, count_of(body_lines(convert_components({c}).trax), "CS"));
}

TEST(Components, SideGivesTheLayerOfOutlineAndTexts) {
  // Side 0 gives layer 8; the other values tried, 255 among them, give 7.
  for (const auto& [side, layer] : {std::pair{0, "8"}, std::pair{1, "7"}, std::pair{2, "7"}, std::pair{255, "7"}}) {
    Component c = full_component();
    c.boder_lay = static_cast<std::uint8_t>(side);
    const std::vector<std::string> lines = body_lines(convert_components({c}).trax);
    const std::string l = std::string(" 10 ") + layer;
    // Lines of the block that end in width and layer: 4 and 5 are the comment and the designator,
    // 8 is the CS text, and 11, 13 and 15 are the outline segments.
    for (std::size_t i : {4u, 5u, 8u, 11u, 13u, 15u}) {
      EXPECT_EQ(l, lines[i].substr(lines[i].size() - l.size())) << side << " line " << i << ": " << lines[i];
    }
  }
}

TEST(Components, TextsOfUnknownOrientation) {
  Component c;
  c.ref_x = 700;
  c.ref_y = 800;
  // Orientations 9 and 260 are the unknown ones. The designator falls back to the reference point
  // 700 800, not to its own anchor 10 20, while a further text falls back to its own anchor, 50
  // 60.
  c.texts = {{"D", {}, 61, 100, 9, 0, 10, 20},
             {"C", {}, 61, 100, 0, 0, 10, 20},
             {"F1", {}, 61, 100, 0, 0, 30, 40},
             {"F2", {}, 61, 100, 260, 0, 50, 60}};
  const std::vector<std::string> lines = body_lines(convert_components({c}).trax);
  // The designator stays at the reference point with direction 0, its size still computed;
  EXPECT_EQ("700 31200 150 0 10 8", lines[5]);
  // the second further text keeps its own anchor, nothing from the first.
  EXPECT_EQ((std::vector<std::string>{"CS", "155 31930 150 16 10 8", "F1", "CS", "50 31940 150 0 10 8", "F2"}),
            std::vector<std::string>(lines.begin() + 7, lines.begin() + 13));
}

TEST(Components, PadShapesLayersAndDrill) {
  Component c;
  const std::uint8_t shapes[] = {1, 2, 3, 0, 7, 255};
  const std::uint8_t layers[] = {1, 2, 3, 0, 4, 255};
  // Shape and layer codes run in step, so six pads cover both tables. Shapes 1, 2 and 3 become 1,
  // 2 and 4, and others become 2. Layers 1 and 2 become 1 and 6, and the rest become 13. The sizes
  // 1 and 2 come out as "2 1", as orientation 0 writes the second size first.
  for (int i = 0; i < 6; ++i) c.pads.push_back({"", shapes[i], 1, 2, 0, layers[i], 255, 0, 0});
  const std::vector<std::string> lines = body_lines(convert_components({c}).trax);
  std::vector<std::string> pads;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i] == "CP") pads.push_back(lines[i + 1]);
  }
  EXPECT_EQ((std::vector<std::string>{"0 32000 2 1 1 255 1 1", "0 32000 2 1 2 255 1 6", "0 32000 2 1 4 255 1 13",
                                      "0 32000 2 1 2 255 1 13", "0 32000 2 1 2 255 1 13", "0 32000 2 1 2 255 1 13"}),
            pads);
}

TEST(Components, PadSizeExchangeOnlyForOrientation1) {
  Component c;
  for (const int o : {0, 1, 2, 255}) c.pads.push_back({"", 1, 30, 60, static_cast<std::uint8_t>(o), 1, 0, 0, 0});
  const std::vector<std::string> lines = body_lines(convert_components({c}).trax);
  // Seven head lines come first, then three lines for each pad (CP, numbers, name), so the number
  // lines are 8, 11, 14 and 17.
  EXPECT_EQ("0 32000 60 30 1 0 1 1", lines[8]);
  EXPECT_EQ("0 32000 30 60 1 0 1 1", lines[11]);
  EXPECT_EQ("0 32000 60 30 1 0 1 1", lines[14]);
  EXPECT_EQ("0 32000 60 30 1 0 1 1", lines[17]);
}

TEST(Components, PadNamePrintedAsItsTwelveBytes) {
  Component c;
  // The length is given because the name holds a zero byte, which would end a plain literal early.
  // It has 13 bytes, one more than the field, so the Z must be missing from the output.
  c.pads = {{std::string("A\nB\0C   \r XYZ", 13), 1, 0, 0, 0, 1, 0, 0, 0}};
  const ConversionResult r = convert_components({c});
  // Its line ends are written as blanks, its zero byte as it is; one message for the name.
  static constexpr char expected[] = "CP\r\n0 32000 0 0 1 0 1 1\r\nA B\0C     XY\r\nENDCOMP";
  EXPECT_NE(std::string::npos, r.trax.find(std::string(expected, sizeof expected - 1)));
  // The pad is the last record of this board and its name stands at the record's start, so the
  // name begins one pad record before the end of the file.
  const std::size_t name_at = fixture::build(Board{{c}}).size() - kPadSize;
  EXPECT_EQ("***Text at byte " + std::to_string(name_at) + ": a line end written as a blank !\n OK ! ", r.console);
  EXPECT_EQ(0, r.status);
}

TEST(Components, SectionBeyond64KilobytesConvertsWhole) {
  std::vector<Component> many;
  for (int i = 0; i < 400; ++i) {
    Component c = full_component();
    c.ref_x = static_cast<std::uint16_t>(i);
    many.push_back(c);
  }
  Board b;
  b.components = many;
  // A full component takes 198 bytes, so 400 of them make 79200, more than a 16-bit offset can
  // reach. The check keeps the test meaningful if the fixture ever gets smaller.
  ASSERT_GT(fixture::build(b).size(), 65536u + 48u);
  const ConversionResult r = convert(b);
  EXPECT_EQ(0, r.status);
  const std::vector<std::string> lines = body_lines(r.trax);
  EXPECT_EQ(400u, count_of(lines, "COMP"));
  EXPECT_EQ(400u, count_of(lines, "ENDCOMP"));
  // A full block has 23 lines and its reference line is number 6, which is 17 from the end. Since
  // ref_x counts the components, 399 shows that the last one was reached and read from the right
  // place.
  EXPECT_EQ("399 31400 1 1 2", lines[lines.size() - 17]);
}

// Damage inside the component section: whole components before it are kept,
// and each damaged record gets one message.
struct DamageCase {
  const char* name;
  void (*damage)(Component&);
  bool skipped;           // the damaged component writes no block
  bool stops_walk;        // nothing after the damaged component is converted
  const char* message;    // the damaged record starts at byte 48 + 198
};

// GoogleTest finds this by argument type, so it must stay in the namespace of DamageCase. Failures
// then show the case name in place of raw bytes.
void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class ComponentDamage : public ::testing::TestWithParam<DamageCase> {};

TEST_P(ComponentDamage, KeepsTheRestAndReportsIt) {
  const DamageCase& d = GetParam();
  Component good = full_component();
  Component bad = full_component();
  bad.pattern = "BAD";
  // The damage sets length or offset fields, or changes the lists, before the board is built. The
  // components around it stay whole, so a wrong step in the walk shows in them.
  d.damage(bad);
  Component after = full_component();
  after.pattern = "AFTER";
  Board b;
  b.components = {good, bad, after};
  // A move and a draw on the same side give exactly one segment, which must be the last line of
  // the body even where the component walk stopped early.
  b.tracks = {{0x10, 1, 1, 1}, {0x11, 1, 2, 2}};
  const ConversionResult r = convert(b);
  const std::vector<std::string> lines = body_lines(r.trax);
  EXPECT_EQ("RES     ", lines[2]);
  EXPECT_EQ(d.skipped ? 0u : 1u, count_of(lines, "BAD     ")) << d.name;
  EXPECT_EQ(d.stops_walk ? 0u : 1u, count_of(lines, "AFTER   ")) << d.name;
  // A skipped component must not leave an opened block behind.
  EXPECT_EQ(count_of(lines, "COMP"), count_of(lines, "ENDCOMP")) << d.name;
  EXPECT_EQ("1 31999 2 31998 1 1", lines.back()) << d.name;  // the tracks still convert
  // The whole console text is compared, so a second message for the same record would fail the
  // test, as would the closing OK.
  EXPECT_EQ(d.message, r.console) << d.name;
  EXPECT_EQ(255, r.status) << d.name;
}

// Offsets in a full component: 48 head bytes, 5 vertices of 6 bytes up to 78, 3 texts of 24 up to
// 150, 2 pads of 24 up to 198. A bad length hides where the next record starts, so the walk stops;
// a bad offset costs only its own component; a broken list loses only its remainder. With pad
// offset 140 the text list has 62 bytes, two whole records and 14 over, reported at 246 + 78 + 48
// = 372.
INSTANTIATE_TEST_SUITE_P(
    Records, ComponentDamage,
    ::testing::Values(
        DamageCase{"length_0", [](Component& c) { c.all_size1 = 0; }, true, true,
                   "***Component section damaged at byte 246: component record length 0 is shorter than its "
                   "48-byte head !\n"},
        DamageCase{"length_below_48", [](Component& c) { c.all_size1 = 47; }, true, true,
                   "***Component section damaged at byte 246: component record length 47 is shorter than its "
                   "48-byte head !\n"},
        DamageCase{"length_past_the_section", [](Component& c) { c.all_size1 = 2000; }, true, true,
                   "***Component section damaged at byte 246: component record length 2000 runs past the "
                   "section's end, 396 bytes are left !\n"},
        DamageCase{"outline_inside_the_head", [](Component& c) { c.head_size = 40; }, true, false,
                   "***Component section damaged at byte 246: outline offset 40 lies inside the 48-byte record "
                   "head !\n"},
        DamageCase{"outline_behind_the_pads", [](Component& c) { c.head_size = 500; }, true, false,
                   "***Component section damaged at byte 246: outline offset 500 lies behind pad list offset "
                   "150 !\n"},
        DamageCase{"pads_behind_the_end", [](Component& c) { c.pad_size = 600; }, true, false,
                   "***Component section damaged at byte 246: pad list offset 600 lies behind record length "
                   "198 !\n"},
        DamageCase{"text_list_not_whole", [](Component& c) { c.pad_size = 140; }, false, false,
                   "***Component section damaged at byte 372: text list of 62 bytes is not a whole number of "
                   "24-byte records !\n***Component section damaged at byte 434: pad list of 58 bytes is not a "
                   "whole number of 24-byte records !\n"},
        DamageCase{"pad_list_not_whole",
                   [](Component& c) {
                     // Ten bytes behind the two pads make the list 58 bytes long. The two whole
                     // pads take 48, so the remainder is reported at 246 + 150 + 48 = 444.
                     c.extra = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
                   },
                   false, false,
                   "***Component section damaged at byte 444: pad list of 58 bytes is not a whole number of "
                   "24-byte records !\n"},
        DamageCase{"outline_runs_into_the_pads",
                   [](Component& c) {
                     // With texts present, the first of them would end the outline, so the list
                     // has to be empty here.
                     c.texts.clear();
                     c.outline.push_back({1, 1, 1, 1});
                     c.extra = {1, 2, 3, 4};  // a piece of 4 bytes that is no vertex
                     // The six vertices end at 48 + 36 = 84, and the pad list is set to start at
                     // 88 so that the four extra bytes count as outline. Too short for a vertex,
                     // they are where the scan gives up: 246 + 84 = 330.
                     c.pad_size = 48 + 36 + 4;
                     c.pads.clear();
                   },
                   false, false,
                   "***Component section damaged at byte 330: outline list runs into the pad list at offset 88 "
                   "without its closing zero group !\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kalp

/*
 * Checks the SVG that write_svg makes of boards given as TRAX text. svg_of reads the text and
 * draws the board into a string, elements picks out start tags by their class, and the small
 * helpers after it take those tags apart. They search plain text and do not parse XML, so they
 * rely on the form in which attributes are written: a blank before the name and double quotes
 * around the value. Positions are compared with each other and not with fixed numbers, so an
 * offset added to the whole picture does not matter.
 */
#include "board_svg.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "test_support.h"
#include "trax_in.h"
#include "trax_sink.h"

namespace kalp::view {
namespace {

using test::trax_file;

/// The picture of a TRAX file given as lines with "\n".
std::string svg_of(std::string_view body, std::string_view title = "board.pcb") {
  const TraxReadResult read = read_trax(trax_file(body));
  EXPECT_FALSE(read.error) << read.error->message();
  // After a failed read the empty string lets the caller's own checks fail instead of
  // dereferencing a missing board.
  if (!read.board) return {};
  StringSink sink;
  write_svg(*read.board, sink, title);
  return sink.text();
}

/// Every start tag that carries class="cls", in order.
std::vector<std::string> elements(const std::string& svg, const std::string& cls) {
  std::vector<std::string> out;
  // The blank in front and the closing quote make the match exact: "track" does not find a class
  // that merely begins with it.
  const std::string key = " class=\"" + cls + "\"";
  for (std::size_t at = 0; (at = svg.find(key, at)) != std::string::npos; at += key.size()) {
    // The key lies inside the tag, so the tag runs from the last '<' before it to the first '>'
    // behind it, both included.
    const std::size_t begin = svg.rfind('<', at);
    out.push_back(svg.substr(begin, svg.find('>', at) + 1 - begin));
  }
  return out;
}

// Needs a tag with a blank after its name, as each tag from elements has, since the key found
// there begins with one.
std::string name_of(const std::string& element) { return element.substr(1, element.find(' ') - 1); }

bool has_attr(const std::string& element, const std::string& name) {
  // The blank keeps "x" from matching inside rx="..." and "width" from matching inside
  // stroke-width="...".
  return element.find(" " + name + "=\"") != std::string::npos;
}

std::string attr_text(const std::string& element, const std::string& name) {
  const std::string key = " " + name + "=\"";
  const std::size_t at = element.find(key);
  // No number can be read from this text, so attr gives 0 for a missing attribute. Where 0 would
  // be a plausible value, has_attr tells the two apart.
  if (at == std::string::npos) return "(none)";
  const std::size_t begin = at + key.size();
  return element.substr(begin, element.find('"', begin) - begin);
}

double attr(const std::string& element, const std::string& name) {
  return std::strtod(attr_text(element, name).c_str(), nullptr);
}

/// The ids of the groups, in drawing order.
std::vector<std::string> group_ids(const std::string& svg) {
  std::vector<std::string> out;
  // Finds only groups whose id is their first attribute.
  const std::string key = "<g id=\"";
  for (std::size_t at = 0; (at = svg.find(key, at)) != std::string::npos; at += key.size()) {
    const std::size_t begin = at + key.size();
    out.push_back(svg.substr(begin, svg.find('"', begin) - begin));
  }
  return out;
}

// Markup characters become entities. A control byte becomes the control picture at U+2400 plus its
// value, so \r (0x0D) gives U+240D, while 0x7F has its own picture, U+2421. Bytes above 0x7F
// become U+FFFD, and blanks stay as they are, even in a row or at the ends.
TEST(BoardSvg, TextBytesBecomeWellFormedUtf8) {
  struct Case {
    std::string bytes;
    std::string expected;
  };
  // The string with the NUL needs its length given, or it would end at the first byte. The literal
  // with \xE6 is cut in two because the F behind it would otherwise be read as a third hex digit.
  for (const Case& c : {Case{"R1 <&>\"'", "R1 &lt;&amp;&gt;&quot;&apos;"},
                        Case{std::string("\0\r\n\x1f", 4), "\u2400\u240D\u240A\u241F"}, Case{"\x7f", "\u2421"},
                        Case{"10\xE6"
                             "F \xFF",
                             "10\uFFFDF \uFFFD"},
                        Case{"  two  blanks ", "  two  blanks "}}) {
    std::string out;
    append_xml_text(out, reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size());
    EXPECT_EQ(c.expected, out) << c.bytes;
  }
}

TEST(BoardSvg, TextsAndTitleAreEscaped) {
  const std::string svg = svg_of("FS\n100 100 50 16 10 8\nA<B & \x01\xE9\n", "a&b<\xff>.pcb");
  EXPECT_NE(std::string::npos, svg.find("<title>a&amp;b&lt;\uFFFD&gt;.pcb</title>"));
  const std::vector<std::string> texts = elements(svg, "free-text");
  ASSERT_EQ(1u, texts.size());
  // texts[0] is the complete start tag, so this finds the text only directly behind its own tag
  // and closed by the end tag.
  EXPECT_NE(std::string::npos, svg.find(texts[0] + "A&lt;B &amp; \u2401\uFFFD</text>"));
  // No control byte is left but the line ends.
  for (unsigned char c : svg) EXPECT_TRUE(c >= 0x20 || c == '\n') << static_cast<int>(c);
}

TEST(BoardSvg, EmptyTextShowsTheMarkerOfTheFile) {
  const std::string svg = svg_of("FS\n100 100 50 16 10 8\n*?*\n");
  const std::vector<std::string> texts = elements(svg, "free-text");
  ASSERT_EQ(1u, texts.size());
  EXPECT_NE(std::string::npos, svg.find(texts[0] + "*?*</text>"));
}

TEST(BoardSvg, PadsByShapeWithTheirSizesAndDrill) {
  struct Case {
    int shape;
    int size_x, size_y, drill;
    const char* element;
  };
  // Shape 1 is a circle where both sizes agree and an ellipse where they differ. The other shapes
  // here become rectangles, and only shape 4 has rounded corners.
  const Case cases[] = {{1, 60, 60, 28, "circle"}, {1, 80, 50, 0, "ellipse"}, {2, 80, 50, 32, "rect"},
                        {4, 50, 80, 32, "rect"},   {7, 30, 40, 0, "rect"},    {0, 30, 40, 0, "rect"}};
  std::string body = "COMP\nR1\nRES400  \n10K\n0 0 75 16 10 8\n0 0 75 16 10 8\n0 0 1 1 2\n";
  for (const Case& c : cases) {
    // Each pad has the same position, so the centre of the first one serves for all the rectangles
    // below.
    body += "CP\n1000 1000 " + std::to_string(c.size_x) + " " + std::to_string(c.size_y) + " " +
            std::to_string(c.shape) + " " + std::to_string(c.drill) + " 1 13\n1           \n";
  }
  body += "ENDCOMP\n";
  const std::string svg = svg_of(body);
  const std::vector<std::string> pads = elements(svg, "pad");
  // Must hold before the loop, which takes the case for each pad by the pad's index.
  ASSERT_EQ(std::size(cases), pads.size());
  const std::vector<std::string> drills = elements(svg, "drill");
  // The drills have an index of their own because pads with drill 0 add none: the six cases give
  // three holes.
  std::size_t drill_at = 0;
  for (std::size_t i = 0; i < pads.size(); ++i) {
    const Case& c = cases[i];
    const std::string& p = pads[i];
    SCOPED_TRACE("shape " + std::to_string(c.shape));
    EXPECT_EQ(c.element, name_of(p));
    if (name_of(p) == "circle") {
      EXPECT_EQ(c.size_x / 2.0, attr(p, "r"));
    } else if (name_of(p) == "ellipse") {
      EXPECT_EQ(c.size_x / 2.0, attr(p, "rx"));
      EXPECT_EQ(c.size_y / 2.0, attr(p, "ry"));
    } else {
      EXPECT_EQ(c.size_x, attr(p, "width"));
      EXPECT_EQ(c.size_y, attr(p, "height"));
      // The rectangle lies around the pad's centre, where the first pad, a circle, has its own.
      EXPECT_EQ(attr(p, "x") + c.size_x / 2.0, attr(pads[0], "cx"));
      EXPECT_EQ(attr(p, "y") + c.size_y / 2.0, attr(pads[0], "cy"));
      EXPECT_EQ(c.shape == 4, has_attr(p, "rx"));
      if (c.shape == 4) {
        // The corner radius is a quarter of the shorter side: for 50 by 80 it is 12.5.
        EXPECT_EQ(std::min(c.size_x, c.size_y) / 4.0, attr(p, "rx"));
      }
    }
    if (c.drill != 0) {
      ASSERT_LT(drill_at, drills.size());
      EXPECT_EQ(c.drill / 2.0, attr(drills[drill_at], "r"));
      EXPECT_EQ("#ffffff", attr_text(drills[drill_at], "fill"));
      ++drill_at;
    }
  }
  EXPECT_EQ(drills.size(), drill_at) << "a drill hole only where the pad has a drill";
}

TEST(BoardSvg, TextsTurnByTheTwoLowBitsOfTheirDirection) {
  struct Case {
    int dir;
    const char* rotation;  // "" when the text is not turned
  };
  // Only dir & 3 counts, in quarter turns: 17 & 3 is 1 and gives 90, 4 & 3 is 0 and gives no turn,
  // 255 & 3 is 3 and gives 270.
  const Case cases[] = {{16, ""},  {17, "90"}, {18, "180"}, {19, "270"}, {0, ""},
                        {1, "90"}, {2, "180"}, {3, "270"},  {4, ""},     {255, "270"}};
  std::string body;
  for (const Case& c : cases) body += "FS\n500 700 75 " + std::to_string(c.dir) + " 10 8\nTEXT\n";
  const std::string svg = svg_of(body);
  const std::vector<std::string> texts = elements(svg, "free-text");
  ASSERT_EQ(std::size(cases), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string& t = texts[i];
    SCOPED_TRACE("dir " + std::to_string(cases[i].dir));
    EXPECT_EQ(75, attr(t, "font-size"));
    // An unturned text must have no transform at all, not a rotation by 0.
    if (*cases[i].rotation == '\0') {
      EXPECT_FALSE(has_attr(t, "transform"));
    } else {
      // Turned about its own anchor.
      EXPECT_EQ("rotate(" + std::string(cases[i].rotation) + " " + attr_text(t, "x") + " " + attr_text(t, "y") + ")",
                attr_text(t, "transform"));
    }
  }
}

TEST(BoardSvg, YGrowsUpwardAndXToTheRight) {
  const std::string svg = svg_of("FV\n100 100 40 0\nFV\n100 300 40 0\nFT\n100 100 900 100 25 1\n");
  const std::vector<std::string> vias = elements(svg, "via");
  ASSERT_EQ(2u, vias.size());
  // The file's y values are 100 and 300. In SVG y grows downward, so the first via must have the
  // cy that is larger by 200.
  EXPECT_EQ(200, attr(vias[0], "cy") - attr(vias[1], "cy")) << "the via with the larger y is drawn higher";
  EXPECT_EQ(attr(vias[0], "cx"), attr(vias[1], "cx"));
  const std::vector<std::string> tracks = elements(svg, "track");
  ASSERT_EQ(1u, tracks.size());
  EXPECT_EQ(800, attr(tracks[0], "x2") - attr(tracks[0], "x1"));
  // The track starts at the first via's centre, which shows that lines and circles go through the
  // same mapping.
  EXPECT_EQ(attr(vias[0], "cy"), attr(tracks[0], "y1"));
  EXPECT_EQ(attr(vias[0], "cx"), attr(tracks[0], "x1"));
}

TEST(BoardSvg, TracksOfTheirWidthWithRoundEnds) {
  // The line on layer 11 is drawn with class "edge", which leaves two of the three for "track".
  const std::string svg = svg_of("FT\n0 0 100 0 25 1\nFT\n0 0 0 100 255 6\nFT\n0 0 100 100 10 11\n");
  const std::vector<std::string> tracks = elements(svg, "track");
  ASSERT_EQ(2u, tracks.size());
  // Layer 6 is drawn before layer 1.
  EXPECT_EQ(255, attr(tracks[0], "stroke-width"));
  EXPECT_EQ(25, attr(tracks[1], "stroke-width"));
  const std::vector<std::string> edges = elements(svg, "edge");
  ASSERT_EQ(1u, edges.size());
  EXPECT_EQ(10, attr(edges[0], "stroke-width"));
  for (const char* layer : {"layer-1", "layer-6", "layer-11"}) {
    const std::size_t at = svg.find(std::string("<g id=\"") + layer + "\"");
    ASSERT_NE(std::string::npos, at) << layer;
    // The round ends are set once on the layer's group, and its lines inherit them. The substring
    // stops before the '>' of the group's start tag, so an attribute of a line inside cannot
    // satisfy the check.
    EXPECT_EQ("round", attr_text(svg.substr(at, svg.find('>', at) - at), "stroke-linecap")) << layer;
  }
}

TEST(BoardSvg, ViasAreRingsOfTheirSize) {
  struct Case {
    int size, drill;
    double outer, inner;
  };
  // {60, 10}: a drill that is neither half the size nor missing, so that the
  // drill, not a quarter of the size, makes the hole.
  const Case cases[] = {{40, 0, 20, 10}, {40, 20, 20, 10}, {60, 30, 30, 15},
                        {60, 10, 30, 5}, {40, 40, 20, 10}, {255, 0, 127.5, 63.75}};
  std::string body;
  for (const Case& c : cases) body += "FV\n500 500 " + std::to_string(c.size) + " " + std::to_string(c.drill) + "\n";
  const std::string svg = svg_of(body);
  const std::vector<std::string> vias = elements(svg, "via");
  ASSERT_EQ(std::size(cases), vias.size());
  for (std::size_t i = 0; i < vias.size(); ++i) {
    SCOPED_TRACE("size " + std::to_string(cases[i].size) + " drill " + std::to_string(cases[i].drill));
    EXPECT_EQ("circle", name_of(vias[i]));
    const double r = attr(vias[i], "r"), w = attr(vias[i], "stroke-width");
    // A stroke lies half inside and half outside its circle, so the ring reaches from r - w/2 to r
    // + w/2. For size 60 and drill 10 that means r 17.5 and w 25, from 5 to 30.
    EXPECT_DOUBLE_EQ(cases[i].outer, r + w / 2);
    EXPECT_DOUBLE_EQ(cases[i].inner, r - w / 2);
  }
  const std::size_t at = svg.find("<g id=\"vias\"");
  ASSERT_NE(std::string::npos, at);
  // Without this the circles would be filled with the default black and the holes would disappear.
  EXPECT_EQ("none", attr_text(svg.substr(at, svg.find('>', at) - at), "fill"));
}

TEST(BoardSvg, OneGroupPerUsedLayerAndALegendRowForEach) {
  const std::string svg = svg_of(
      "COMP\nU1\nDIP8    \nNE555\n0 0 75 16 10 7\n0 0 75 16 10 7\n0 0 1 1 2\n"
      "CP\n10 10 60 60 1 28 1 13\n1           \nENDCOMP\n"
      "FS\n5 5 75 16 10 200\nODD\nFT\n0 0 10 10 10 11\nFT\n0 0 10 10 10 5\nFT\n0 0 10 10 10 1\n"
      "FV\n1 1 40 0\n");
  // The FT lines come in the order 11, 5, 1, so the expected order cannot come from the file.
  // Layers 5 and 200 follow the others.
  EXPECT_EQ((std::vector<std::string>{"board", "layer-11", "layer-1", "layer-13", "vias", "layer-7", "layer-5",
                                      "layer-200", "legend"}),
            group_ids(svg));
  // The '>' and '<' around each label make it match a whole text, so a layer with an added
  // description would not pass as ">layer 5<".
  for (const char* label : {">layer 11: board edge<", ">layer 1: copper<", ">layer 13: pads on both sides<", ">vias<",
                            ">layer 7: component layer<", ">layer 5<", ">layer 200<"}) {
    EXPECT_NE(std::string::npos, svg.find(label)) << label;
  }
  EXPECT_EQ(std::string::npos, svg.find("layer 6")) << "no row for an unused layer";
  // The legend's rows in the order of the layers' numbers, the vias last,
  // whatever the drawing order.
  const std::string legend = svg.substr(svg.find("<g id=\"legend\""));
  std::size_t previous = 0;
  for (const char* label : {">layer 1: copper<", ">layer 5<", ">layer 7: component layer<", ">layer 11: board edge<",
                            ">layer 13: pads on both sides<", ">layer 200<", ">vias<"}) {
    const std::size_t at = legend.find(label);
    ASSERT_NE(std::string::npos, at) << label;
    // Each label must lie behind the one before it, which checks the order and not just the
    // presence of the rows.
    EXPECT_LT(previous, at) << label;
    previous = at;
  }
}

TEST(BoardSvg, EmptyBoardIsAFramedPicture) {
  const std::string svg = svg_of("");
  EXPECT_EQ(0u, svg.find("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\""));
  // The board group and the legend are there without any object, while layers and vias get no
  // group.
  EXPECT_EQ((std::vector<std::string>{"board", "legend"}), group_ids(svg));
  // "</svg>\n" has 7 characters, so nothing may follow it.
  EXPECT_EQ(svg.size() - 7, svg.rfind("</svg>\n"));
}

}  // namespace
}  // namespace kalp::view

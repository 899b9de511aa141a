/*
 * Builds small Trax board texts, parses them with read_trax and checks what the KiCad side makes
 * of the resulting TraxBoard: placement on the sheet, layer errors, the written text and the nets.
 * Input lengths are whole mils with y growing upwards. Placement works in integer units of 0.0001
 * mm, 254 to the mil, and the output has y growing downwards. Expected values are exact strings or
 * integers, without a tolerance. The tests share helpers but no state, so they can run in any
 * order.
 */
#include "kicad_board.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "kicad_nets.h"
#include "trax_in.h"

namespace kalp::kicad {
namespace {

using namespace std::string_literals;

// A parse failure is reported with the reader's own message. The board is moved out because a
// dereferenced member would otherwise be copied on return.
TraxBoard read(const std::string& text) {
  TraxReadResult r = read_trax(std::string_view(text));
  EXPECT_TRUE(r.board) << (r.error ? r.error->message() : "");
  return std::move(*r.board);
}

// An empty optional from write_kicad_board means success, hence EXPECT_FALSE. The sink collects
// the whole output in memory, so tests can search it.
std::string write(const std::string& trax) {
  TraxBoard board = read(trax);
  StringSink sink;
  EXPECT_FALSE(write_kicad_board(board, sink));
  return sink.text();
}

// Trailing zeros are dropped, and the point with them for whole millimetres: 12700 gives 1.27 and
// 10000 gives 1. The largest inputs have more digits than a double holds, so INT64_MAX passes only
// if the conversion stays exact.
TEST(KicadUnits, ExactMillimetres) {
  struct Case {
    std::int64_t units;
    const char* mm;
  } cases[] = {{0, "0"},           {254, "0.0254"},       {127, "0.0127"},      {10000, "1"},
               {-254, "-0.0254"},  {65535 * 254, "1664.589"}, {12700, "1.27"}, {-15184856, "-1518.4856"},
               {1, "0.0001"},      {100000, "10"},        {100000000, "10000"}, {123456789, "12345.6789"},
               {-99999999990001, "-9999999999.0001"}, {1000000000000, "100000000"},
               {-1000000001270, "-100000000.127"},      {INT64_MAX, "922337203685477.5807"}};
  for (const Case& c : cases) {
    std::string out;
    append_mm(out, c.units);
    EXPECT_EQ(c.mm, out) << c.units;
  }
}

// Bytes from 0x80 up are taken as code page 437 and come out as UTF-8. Quotes and backslashes get
// a backslash, and the control bytes 0x00, 0x01 and 0x7f each become U+FFFD. That case gives its
// length of 4 explicitly, since the string would otherwise end at the zero byte.
TEST(KicadText, BytesBecomeKicadCharacters) {
  struct Case {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"R1", "R1"},
      {"a\"b\\c", "a\\\"b\\\\c"},
      {"\x80\x9b\xe1\xff", "\xc3\x87\xc2\xa2\xc3\x9f\xc2\xa0"},  // Ç ¢ ß and the no-break space
      {"\xb0\xdb", "\xe2\x96\x91\xe2\x96\x88"},                    // ░ █
      {std::string("\x01\x7f\0x", 4), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdx"},
      {"", ""},
  };
  for (const Case& c : cases) {
    std::string out;
    append_kicad_text(out, reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size());
    EXPECT_EQ(c.text, out) << c.bytes;
  }
}

// Width 0 makes the board's box exactly the two end points, so the placement tests can state sizes
// without adding half a track width.
std::string one_track(int x1, int y1, int x2, int y2) {
  return "PCB FILE 4\r\nFT\r\n" + std::to_string(x1) + " " + std::to_string(y1) + " " + std::to_string(x2) + " " +
         std::to_string(y2) + " 0 11\r\nENDPCB\r\n";
}

// Each sheet must hold the board plus 10 mm on every side. 10905 mil is 276.987 mm and fits the
// 277 mm left on A4, while 10906 mil is 277.0124 mm and does not. A custom sheet is rounded up:
// 863.6 + 20 = 883.6 becomes 884.
TEST(KicadPlacement, SmallestSheetThatHoldsTheBoardWithItsMargin) {
  struct Case {
    int width_mil, height_mil;
    const char* paper;
  } cases[] = {
      {100, 100, "\"A4\""},
      {10905, 7480, "\"A4\""},          // 277 x 190 mm: A4 landscape less 20 mm
      {10906, 7480, "\"A3\""},          // a mil more
      {7480, 10905, "\"A4\" portrait"},
      {46000, 32000, "\"A0\""},
      {45000, 34000, "\"User\" 1163 884"},  // 1143 x 863.6 mm, the margin, whole mm up
      {65535, 65535, "\"User\" 1219 1219"},  // no larger than KiCad's largest sheet
  };
  for (const Case& c : cases) {
    TraxBoard b = read(one_track(0, 0, c.width_mil, c.height_mil));
    EXPECT_EQ(c.paper, place_board(b).paper) << c.width_mil << " x " << c.height_mil;
  }
}

TEST(KicadPlacement, TopLeftTenMillimetresInsideOrCentredBeyondReach) {
  // The box's top left (smallest x, largest y) goes to (10 mm, 10 mm).
  TraxBoard b = read(one_track(1000, 2000, 3000, 5000));
  Placement p = place_board(b);
  EXPECT_FALSE(p.centred);
  // With x_shift added, the left edge lands on 100000 units, which is 10 mm. Here x_shift is
  // 100000 - 254000 = -154000.
  EXPECT_EQ(100000, 1000 * kUnitsPerMil + p.x_shift);
  // A point's output y is y_shift minus its own y, because the axis is flipped. That is why the
  // box's largest y becomes its top edge.
  EXPECT_EQ(100000, p.y_shift - 5000 * kUnitsPerMil);

  // 59,783 mil is KiCad's reach: with the 10 mm margin a board of 59,389 mil
  // still fits from the corner, one of 59,390 not.
  EXPECT_FALSE(place_board(read(one_track(0, 0, 59389, 10))).centred);
  b = read(one_track(0, 0, 59390, 10));
  p = place_board(b);
  EXPECT_TRUE(p.centred);
  // A centred board has the middle of its box at the origin. Half the width is taken off x, and
  // half the height is added for the flipped y.
  EXPECT_EQ(-(59390 * kUnitsPerMil) / 2, p.x_shift);
  EXPECT_EQ(10 * kUnitsPerMil / 2, p.y_shift);
}

// The tracks and vias of a large board are boxed in parts on the step
// threads: the one record that reaches farthest left and up counts wherever
// it lies, at the edges of parts, in the last track or the last via, on any
// number of threads.
TEST(KicadPlacement, TheFarthestRecordCountsWhereverItLies) {
  constexpr std::size_t kTracks = 20000, kVias = 5000;
  // Values below kTracks pick a track and the rest pick a via, so one index runs through both
  // kinds of record. Exactly one record in each board is the far one.
  for (const std::size_t far : {std::size_t{0}, std::size_t{8191}, std::size_t{8192}, std::size_t{16384},
                                kTracks - 1, kTracks, kTracks + 4095, kTracks + kVias - 1}) {
    std::string text = "PCB FILE 4\r\n";
    for (std::size_t i = 0; i < kTracks; ++i) {
      text += i == far ? "FT\r\n100 30000 5000 5000 12 1\r\n" : "FT\r\n5000 5000 6000 6000 10 1\r\n";
    }
    for (std::size_t i = kTracks; i < kTracks + kVias; ++i) {
      text += i == far ? "FV\r\n100 30000 12 0\r\n" : "FV\r\n5500 5500 40 0\r\n";
    }
    const TraxBoard b = read(text + "ENDPCB\r\n");
    for (const unsigned threads : {1u, 2u, 3u, 8u, 64u}) {
      const Placement p = place_board(b, threads);
      // The far track and the far via both have size 12 at (100, 30000), so one expectation serves
      // both. The left edge is 100 - 6 = 94 mil, or 23876 units.
      EXPECT_EQ(kMargin - (100 * kUnitsPerMil - 12 * kUnitsPerMil / 2), p.x_shift) << far << " " << threads;
      EXPECT_EQ(kMargin + 30000 * kUnitsPerMil + 12 * kUnitsPerMil / 2, p.y_shift) << far << " " << threads;
    }
  }
}

TEST(KicadPlacement, TheBoxHoldsTheHalfSizesOfTracksPadsAndVias) {
  struct Case {
    std::string records;
    std::int64_t min_x, max_y;  // in units of 0.0001 mm
  } cases[] = {
      {"FV\r\n1000 1000 61 0\r\n", 1000 * 254 - 61 * 127, 1000 * 254 + 61 * 127},
      {"FT\r\n900 900 1100 1100 13 1\r\n", 900 * 254 - 13 * 127, 1100 * 254 + 13 * 127},
      {"COMP\r\nU1\r\nDIP8    \r\n\r\n2000 3000 60 0 10 7\r\n2000 3000 60 0 10 7\r\n2000 3000 1 1 2\r\n"
       "CP\r\n2000 3000 61 40 2 0 1 1\r\n1           \r\nENDCOMP\r\n",
       2000 * 254 - 61 * 127, 3000 * 254 + 40 * 127},
      // The lowest x of one object, the highest y of another.
      {"FV\r\n10 20 4 0\r\nFT\r\n300 400 500 600 255 6\r\n", 10 * 254 - 4 * 127, 600 * 254 + 255 * 127},
  };
  for (const Case& c : cases) {
    const Placement p = place_board(read("PCB FILE 4\r\n" + c.records + "ENDPCB\r\n"));
    EXPECT_EQ(kMargin - c.min_x, p.x_shift) << c.records;
    EXPECT_EQ(kMargin + c.max_y, p.y_shift) << c.records;
  }
  // A board without a point: its box is the origin.
  const Placement empty = place_board(read("PCB FILE 4\r\nENDPCB\r\n"));
  // With the box at the origin, both shifts are just the margin.
  EXPECT_EQ(kMargin, empty.x_shift);
  EXPECT_EQ(kMargin, empty.y_shift);
  EXPECT_EQ("\"A4\"", empty.paper);
}

TEST(KicadCheck, LayersOutsideKicadFailWithTheirLine) {
  struct Case {
    std::string trax;
    std::string message;
  } cases[] = {
      {"PCB FILE 4\r\nFV\r\n1 1 10 0\r\nFT\r\n0 0 1 1 10 14\r\nENDPCB\r\n",
       "line 5: a track on layer 14, which a KiCad board does not have"},
      {"PCB FILE 4\r\nFS\r\n0 0 10 0 10 0\r\nX\r\nENDPCB\r\n",
       "line 3: a free text on layer 0, which a KiCad board does not have"},
      {"PCB FILE 4\r\nFT\r\n0 0 1 1 10 13\r\nENDPCB\r\n", "line 3: a track on layer 13, which holds only pads"},
      {"PCB FILE 4\r\nCOMP\r\nU1\r\nDIP8    \r\nC\r\n0 0 10 0 10 7\r\n0 0 10 0 10 7\r\n0 0 1 1 2\r\n"
       "CT\r\n0 0 5 5 10 7\r\nCP\r\n0 0 60 60 1 28 1 99\r\n1           \r\nENDCOMP\r\nENDPCB\r\n",
       "line 12: a pad on layer 99, which a KiCad board does not have"},
      {"PCB FILE 4\r\nCOMP\r\nU1\r\nDIP8    \r\nC\r\n0 0 10 0 10 7\r\n0 0 10 0 10 20\r\n0 0 1 1 2\r\nENDCOMP\r\n"
       "FT\r\n0 0 1 1 10 30\r\nENDPCB\r\n",
       "line 7: a component's designator on layer 20, which a KiCad board does not have"},
  };
  for (const Case& c : cases) {
    TraxBoard b = read(c.trax);
    StringSink sink;
    const std::optional<TraxError> e = write_kicad_board(b, sink);
    // ASSERT leaves the test here, so the empty optional is not dereferenced below.
    ASSERT_TRUE(e) << c.trax;
    EXPECT_EQ(c.message, e->message());
    // The first case has a good via before the bad track, so the layers must be checked before any
    // output goes to the sink.
    EXPECT_EQ("", sink.text()) << "nothing is written";
  }
}

TEST(KicadBoard, RecordsAsKicadReadsThem) {
  // The s suffix keeps the zero bytes inside the pad's 12-character name field, where a plain
  // literal would end the string. The name is still read as 7.
  const std::string out = write(
      "PCB FILE 4\r\nCOMP\r\nU3\r\nDIP8    \r\n\r\n1000 1000 60 1 10 8\r\n1000 1100 60 0 10 8\r\n1000 1000 1 1 2\r\n"
      "CT\r\n900 900 1100 900 10 8\r\nCP\r\n1000 1000 60 40 3 0 1 13\r\n7\0\0         \r\nENDCOMP\r\n"s
      "FS\r\n1000 1200 50 2 8 7\r\n*?*\r\nFT\r\n900 900 1100 1100 12 1\r\nFV\r\n1000 1000 61 0\r\nENDPCB\r\n");
  // The box: x from 894 mil (the track's half width), y up to 1200 (the free text).
  for (const char* line : {
           "(paper \"A4\")",
           "(footprint \"kalp:DIP8\" (layer \"B.Cu\")\r\n    (at 12.6924 15.08)\r\n",
           "(fp_text reference \"U3\" (at 0 -2.54) (layer \"B.SilkS\")\r\n"
           "      (effects (font (size 1.524 1.524) (thickness 0.254)) (justify left bottom mirror))",
           // Turned by three quarters: unlocked, or KiCad would turn it upright.
           "(fp_text value \"\" (at 0 0 270 unlocked) (layer \"B.SilkS\")",
           "(fp_line (start -2.54 2.54) (end 2.54 2.54) (layer \"B.SilkS\") (width 0.254))",
           "(pad \"7\" thru_hole roundrect (at 0 0) (size 1.524 1.016) (drill 0.508) (layers *.Cu *.Mask) "
           "(roundrect_rratio 0) (chamfer_ratio 0.2929) (chamfer top_left top_right bottom_left bottom_right) "
           "(net 1 \"Net-(U3-Pad7)\"))",
           // The track and the via touch the pad: its net, named after it.
           "  (net 0 \"\")\r\n  (net 1 \"Net-(U3-Pad7)\")\r\n",
           "(add_net \"Net-(U3-Pad7)\"))\r\n",
           "(gr_text \"\" (at 12.6924 10 180) (layer \"F.SilkS\")\r\n"
           "      (effects (font (size 1.27 1.27) (thickness 0.2032)) (justify left bottom))",
           "(segment (start 10.1524 17.62) (end 15.2324 12.54) (width 0.3048) (layer \"F.Cu\") (net 1))",
           "(via (at 12.6924 15.08) (size 1.5494) (drill 0.7747) (layers \"F.Cu\" \"B.Cu\") (net 1))",
       }) {
    // Positions follow from the box: the pad at (1000, 1000) is 106 mil right of 894 and 200 mil
    // below 1200, so it lands at 10 + 2.6924 = 12.6924 and 10 + 5.08 = 15.08. The via, with 0 in
    // its last field, gets a drill of half its size: 1.5494 / 2 = 0.7747.
    EXPECT_NE(std::string::npos, out.find(line)) << line << "\n" << out;
  }
  EXPECT_EQ(0u, out.find("(kicad_pcb (version 20211014) (generator kalp)\r\n"));
  // The last closing bracket and line end must be the final three bytes, so nothing may follow the
  // board's outer expression.
  EXPECT_EQ(out.size() - 3, out.rfind(")\r\n"));
  EXPECT_EQ(std::string::npos, out.find("In1.Cu")) << "no inner copper on a board without it";
}

TEST(KicadBoard, InnerCopperDeclaredInPairsUpToTheHighestUsed) {
  const std::string out = write("PCB FILE 4\r\nFT\r\n0 0 1 1 0 3\r\nFT\r\n0 0 1 1 0 12\r\nENDPCB\r\n");
  EXPECT_NE(std::string::npos, out.find("(2 \"In2.Cu\" signal)"));
  EXPECT_EQ(std::string::npos, out.find("In3.Cu"));
  // A copper segment keeps its width of 0, while the graphic line below is widened to 0.0001 mm,
  // the smallest step of the output.
  EXPECT_NE(std::string::npos, out.find("(segment (start 10 10.0254) (end 10.0254 10) (width 0) (layer \"In2.Cu\")"));
  EXPECT_NE(std::string::npos, out.find("(gr_line (start 10 10.0254) (end 10.0254 10) (layer \"User.1\") (width 0.0001))"));
  const std::string planes = write("PCB FILE 4\r\nFT\r\n0 0 1 1 0 9\r\nENDPCB\r\n");
  EXPECT_NE(std::string::npos, planes.find("(6 \"In6.Cu\" power)"));
}

}  // namespace
}  // namespace kalp::kicad

namespace kalp::kicad {
namespace {

std::string component(const std::string& designator, const std::string& pads) {
  return "COMP\r\n" + designator + "\r\nDIP8    \r\n\r\n0 0 10 0 10 7\r\n0 0 10 0 10 7\r\n0 0 1 1 2\r\n" + pads +
         "ENDCOMP\r\n";
}

// The name field is fixed at 12 characters: shorter names are filled with blanks, longer ones cut.
// An empty name gives a blank field.
std::string pad(int x, int y, int layer, const std::string& name) {
  std::string n = name;
  n.resize(12, ' ');
  return "CP\r\n" + std::to_string(x) + " " + std::to_string(y) + " 60 60 1 0 1 " + std::to_string(layer) + "\r\n" +
         n + "\r\n";
}

// The track joins the pads at x 3000 and 1000, and pad 7 names their net because it comes first in
// the file, though the track starts at pad 1. A second component also called U1 would repeat two
// names, so those get _2.
TEST(KicadNets, NamedAfterTheFirstPadRepeatsNumbered) {
  TraxBoard b = read("PCB FILE 4\r\nFT\r\n1000 1000 3000 1000 10 1\r\n" +
                     component("U1", pad(3000, 1000, 1, "7") + pad(1000, 1000, 1, "1") + pad(5000, 1000, 1, "")) +
                     component("U1", pad(7000, 1000, 1, "7") + pad(9000, 1000, 6, "")) +
                     component("R\"2", pad(8000, 1000, 6, "")) + "ENDPCB\r\n");
  const Nets nets = find_nets(b);
  EXPECT_EQ((std::vector<std::string>{"Net-(U1-Pad7)", "Net-(U1-Pad)", "Net-(U1-Pad7)_2", "Net-(U1-Pad)_2",
                                      "Net-(R\"2-Pad)"}),
            nets.names);
  // Net numbers start at 1, so names[0] belongs to net 1. A pad that touches nothing still gets a
  // net of its own.
  EXPECT_EQ((std::vector<std::uint32_t>{1, 1, 2, 3, 4, 5}), nets.pad_nets);
  EXPECT_EQ(std::vector<std::uint32_t>{1}, nets.track_nets);
}

// Contact counts when the centre distance is at most 30 + 5 = 35 mil, equality included. At (1025,
// 1025) the distance is 35.36, so the track stays on net 0, meaning no net, although a box test
// would join them.
TEST(KicadNets, TouchingByShapeNotByBox) {
  // A round pad of 60 at (1000, 1000) and tracks of width 10 that end 35 mil
  // away from its centre, straight and across the corner of its box.
  struct Case {
    std::string track;
    std::uint32_t net;
  } cases[] = {
      {"1035 1000 1500 1000 10 1", 1},  // 35 = 30 + 5: they meet
      {"1036 1000 1500 1000 10 1", 0},  // a mil apart
      {"1025 1025 1500 1500 10 1", 0},  // 35.4 from the centre, inside the pad's box
      {"1024 1024 1500 1500 10 1", 1},  // 33.9
      {"1035 1000 1500 1000 10 6", 0},  // the other side of an SMD pad
  };
  for (const Case& c : cases) {
    TraxBoard b = read("PCB FILE 4\r\n" + component("U1", pad(1000, 1000, 1, "1")) + "FT\r\n" + c.track +
                       "\r\nENDPCB\r\n");
    EXPECT_EQ(std::vector<std::uint32_t>{c.net}, find_nets(b).track_nets) << c.track;
  }
}

}  // namespace
}  // namespace kalp::kicad

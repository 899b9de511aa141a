// The conversion run, the board edge and the tracks, in memory.
#include "kalp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board_builder.h"
#include "test_support.h"

namespace kalp {
namespace {

using fixture::Board;
using fixture::Bytes;
using fixture::Vertex;
using test::convert;
using test::dos;
using test::trax_file;

const std::string kEmptyTrax = std::string("PCB FILE 4\r\nENDPCB");

TEST(Run, EmptyFileGivesTheBareFrame) {
  const ConversionResult r = convert(Bytes{});
  EXPECT_EQ(kEmptyTrax, r.trax);
  EXPECT_EQ(18u, r.trax.size());
  EXPECT_EQ(" OK ! ", r.console);
  EXPECT_EQ(0, r.status);
}

TEST(Run, HeadWithFourZeroCountsGivesTheBareFrame) {
  Board b;
  b.trailing = Bytes(100, 0xaa);  // bytes behind the track section are never read
  const ConversionResult r = convert(b);
  EXPECT_EQ(kEmptyTrax, r.trax);
  EXPECT_EQ(" OK ! ", r.console);
  EXPECT_EQ(0, r.status);
}

// The extent shows in a track vertex at y 0, written as MAX_EDAG minus 0.
std::string extent_of(const std::vector<Vertex>& edge) {
  Board b;
  b.edge = edge;
  b.tracks = {{0x10, 1, 0, 0}, {0x11, 1, 0, 0}};
  const std::string t = convert(b).trax;
  const std::string marker = "FT\r\n0 ";
  const std::size_t at = t.rfind(marker);
  return t.substr(at + marker.size(), t.find(' ', at + marker.size()) - at - marker.size());
}

TEST(Run, BoardExtent) {
  struct Case {
    const char* name;
    std::vector<Vertex> edge;
    const char* extent;
  };
  const Case cases[] = {
      {"no board edge keeps the start value", {}, "32000"},
      {"all y at most 32000 give the floor", {{0, 0, 5, 100}, {1, 0, 5, 32000}}, "32100"},
      {"largest y 40000", {{0, 0, 0, 40000}, {1, 0, 0, 39999}, {1, 0, 0, 10}}, "40100"},
      {"moves count as well", {{0, 0, 0, 40000}, {2, 0, 0, 10}}, "40100"},
      {"largest y 65500 wraps", {{0, 0, 0, 65500}, {1, 0, 0, 0}}, "64"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.extent, extent_of(c.edge)) << c.name;
}

TEST(Run, ExtentWrapFlipsYAsIf65600) {
  Board b;
  b.edge = {{0, 0, 0, 65500}, {1, 0, 10, 200}};
  const ConversionResult r = convert(b);
  // 64 - 65500 and 64 - 200 modulo 65536.
  EXPECT_EQ(trax_file("FT\n0 100 10 65400 10 11\n"), r.trax);
}

TEST(Run, SectionsComeOutInTheirFixedOrder) {
  Board b;
  b.tracks = {{0x10, 20, 1, 1}, {0x11, 20, 2, 2}};
  b.edge = {{0, 0, 3, 3}, {1, 0, 4, 4}};
  b.free_texts = {{"T", {}, 10, 10, 0, 1, 5, 5}};
  fixture::Component c;
  c.pattern = "P";
  b.components = {c};
  const std::string t = convert(b).trax;
  const auto comp = t.find("COMP\r\n");
  const auto text = t.find("FS\r\n");
  const auto edge = t.find(" 10 11\r\n");
  const auto track = t.find(" 20 1\r\n");
  ASSERT_NE(std::string::npos, track);
  EXPECT_LT(comp, text);
  EXPECT_LT(text, edge);
  EXPECT_LT(edge, track);
}

TEST(BoardEdge, MovesAndDrawsByTheLowestBit) {
  Board b;
  // P1 move, P2 draw, P3 draw (any odd type draws), P4 move (even), P5 draw.
  b.edge = {{0x00, 99, 10, 100}, {0x01, 99, 20, 200}, {0xff, 99, 30, 300}, {0xfe, 99, 40, 400}, {0x03, 99, 50, 500}};
  const ConversionResult r = convert(b);
  EXPECT_EQ(trax_file("FT\n10 32000 20 31900 10 11\n"
                      "FT\n20 31900 30 31800 10 11\n"
                      "FT\n40 31700 50 31600 10 11\n"),
            r.trax);
  EXPECT_EQ(0, r.status);
}

TEST(BoardEdge, DrawBeforeAnyMoveStartsTheOutline) {
  Board b;
  b.edge = {{1, 0, 10, 100}, {1, 0, 20, 200}};
  EXPECT_EQ(trax_file("FT\n10 32000 20 31900 10 11\n"), convert(b).trax);
}

struct TrackCase {
  const char* name;
  std::vector<Vertex> tracks;
  const char* body;  // with MAX_EDAG 32000
};

void PrintTo(const TrackCase& c, std::ostream* os) { *os << c.name; }

class Tracks : public ::testing::TestWithParam<TrackCase> {};

TEST_P(Tracks, Convert) {
  Board b;
  b.tracks = GetParam().tracks;
  const ConversionResult r = convert(b);
  EXPECT_EQ(trax_file(GetParam().body), r.trax);
  EXPECT_EQ(" OK ! ", r.console);
  EXPECT_EQ(0, r.status);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, Tracks,
    ::testing::Values(
        TrackCase{"segment_width_from_its_start_vertex",
                  {{0x00, 20, 1, 1}, {0x01, 30, 2, 2}, {0x01, 25, 3, 3}},
                  "FT\n1 31999 2 31998 20 6\nFT\n2 31998 3 31997 30 6\n"},
        TrackCase{"layer_from_the_draw_vertex", {{0x00, 20, 1, 1}, {0x11, 30, 2, 2}}, "FT\n1 31999 2 31998 20 1\n"},
        TrackCase{"kinds_10_to_13_are_passed_over",
                  {{0x00, 20, 1, 1}, {0x0c, 90, 2, 2}, {0x0a, 90, 5, 5}, {0x01, 30, 3, 3}},
                  "FT\n1 31999 3 31997 20 6\n"},
        TrackCase{"via_before_the_segment_that_ends_at_it",
                  {{0x00, 20, 1, 1}, {0x07, 40, 2, 2}},
                  "FV\n2 31998 40 0\nFT\n1 31999 2 31998 20 6\n"},
        TrackCase{"kind_6_via_opens_a_path",
                  {{0x06, 40, 1, 1}, {0x01, 30, 2, 2}},
                  "FV\n1 31999 40 0\nFT\n1 31999 2 31998 40 6\n"},
        TrackCase{"every_kind_by_parity",
                  {{0x02, 1, 1, 1}, {0x03, 2, 2, 2}, {0x04, 3, 3, 3}, {0x05, 4, 4, 4}, {0x08, 5, 5, 5},
                   {0x09, 6, 6, 6}, {0x0e, 7, 7, 7}, {0x0f, 8, 8, 8}, {0x0b, 9, 9, 9}, {0x0d, 9, 9, 9}},
                  "FT\n1 31999 2 31998 1 6\nFT\n3 31997 4 31996 3 6\nFT\n5 31995 6 31994 5 6\n"
                  "FT\n7 31993 8 31992 7 6\n"},
        TrackCase{"draw_before_any_move_starts_the_path",
                  {{0x17, 40, 1, 1}, {0x01, 30, 2, 2}},
                  "FV\n1 31999 40 0\nFT\n1 31999 2 31998 40 6\n"},
        TrackCase{"widths_0_and_255_pass_unchanged",
                  {{0x10, 255, 1, 1}, {0x11, 0, 2, 2}, {0x11, 0, 3, 3}},
                  "FT\n1 31999 2 31998 255 1\nFT\n2 31998 3 31997 0 1\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Tracks, ThirdLayerStopsTheWalkButTheRunEndsWell) {
  for (const std::uint8_t refused : {std::uint8_t{0x20}, std::uint8_t{0x2c}, std::uint8_t{0xf1}}) {
    Board b;
    b.edge = {{0, 0, 0, 0}, {1, 0, 5, 0}};
    b.tracks = {{0x00, 20, 1, 1}, {0x01, 20, 2, 2}, {refused, 20, 3, 3}, {0x01, 20, 4, 4}};
    const ConversionResult r = convert(b);
    EXPECT_EQ(trax_file("FT\n0 32100 5 32100 10 11\nFT\n1 32099 2 32098 20 6\n"), r.trax) << int(refused);
    EXPECT_EQ("***This program Only for double-side board !\n***Convert Abort !\n OK ! ", r.console);
    EXPECT_EQ(0, r.status);
    EXPECT_TRUE(r.report.track_layer_refused);
  }
  EXPECT_FALSE(convert(fixture::demo_board()).report.track_layer_refused);
}

TEST(Run, OutOfMemoryKeepsWhatWasWritten) {
  Board b = fixture::demo_board();
  struct Case {
    RunBuffer buffer;
    const char* last_tag_kept;  // nullptr: nothing but the frame
  };
  const std::string full = convert(b).trax;
  for (const Case c : {Case{RunBuffer::head, nullptr}, Case{RunBuffer::board_edge, nullptr},
                       Case{RunBuffer::components, nullptr}, Case{RunBuffer::free_texts, "ENDCOMP\r\n"},
                       Case{RunBuffer::tracks, " 10 11\r\n"}}) {
    RunOptions o;
    o.fail_allocation = c.buffer;
    const ConversionResult r = convert(b, o);
    std::string expected = "PCB FILE 4\r\n";
    if (c.last_tag_kept != nullptr) {
      expected = full.substr(0, full.rfind(c.last_tag_kept) + std::string(c.last_tag_kept).size());
    }
    EXPECT_EQ(expected + "ENDPCB", r.trax) << int(c.buffer);
    EXPECT_EQ("***No enough memory ! \n***Convert Abort ! \n", r.console);
    EXPECT_EQ(255, r.status);
    EXPECT_TRUE(r.report.out_of_memory);
    EXPECT_FALSE(r.report.write_failed);
  }
  EXPECT_FALSE(convert(b).report.out_of_memory);
}

class FullSink final : public TraxSink {
 protected:
  bool drain(const char*, std::size_t) override { return false; }
};

TEST(Run, WriteErrorIsAFailureNotASuccess) {
  const Bytes board = fixture::build(fixture::demo_board());
  MemorySource in(board);
  FullSink out;
  std::ostringstream console;
  RunReport report;
  EXPECT_EQ(255, kalp_convert(in, out, console, {}, &report));
  EXPECT_EQ("***TRAX file write error !\n", console.str());
  EXPECT_TRUE(report.write_failed);
  EXPECT_FALSE(report.out_of_memory);
}

}  // namespace
}  // namespace kalp

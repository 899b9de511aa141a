// The conversion run, the board edge and the tracks, in memory.
#include "kalp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "board_builder.h"
#include "orcad_file.h"
#include "test_support.h"

namespace kalp {
namespace {

using fixture::Board;
using fixture::Bytes;
using fixture::Vertex;
using test::convert;
using test::dos;
using test::trax_file;

// Checks whole board conversions by comparing the TRAX text, console messages, exit status and
// report flags with exact expectations. Most tests fill in a Board, pass it to convert and look at
// the ConversionResult. The tests for faults and for reading in order pass built bytes through
// TestSource and convert_from instead, which run kalp_convert on a source that can fail at a
// chosen byte or refuse seeks. Many expectations rest on the flipped y axis: a written y is the
// board extent minus the stored y, modulo 65536.
const std::string kEmptyTrax = std::string("PCB FILE 4\r\nENDPCB");

TEST(Run, EmptyFileGivesTheBareFrame) {
  const ConversionResult r = convert(Bytes{});
  EXPECT_EQ(kEmptyTrax, r.trax);
  // 10 characters of header, 2 for the line break and 6 for ENDPCB: the closing tag has no line
  // break after it.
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
  // Both vertices lie at x 0 and y 0, so the segment's written y is the extent itself. The track
  // puts no vertex into the edge and so leaves the extent alone.
  b.tracks = {{0x10, 1, 0, 0}, {0x11, 1, 0, 0}};
  const std::string t = convert(b).trax;
  const std::string marker = "FT\r\n0 ";
  // An edge segment that starts at x 0 gives the same marker, as in the case with largest y 40000.
  // Tracks are written after the edge, so the last match is the track's.
  const std::size_t at = t.rfind(marker);
  return t.substr(at + marker.size(), t.find(' ', at + marker.size()) - at - marker.size());
}

TEST(Run, BoardExtent) {
  struct Case {
    const char* name;
    std::vector<Vertex> edge;
    const char* extent;
  };
  // The extent is the larger of 32000 and the largest edge y, plus 100, kept in 16 bits: 40000
  // gives 40100, and 65500 gives 65600 - 65536 = 64. Without an edge vertex this step doesn't
  // apply and 32000 stays, so an empty edge and a low one differ by 100.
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
  // The largest y wraps the extent to 64, so both flips go below zero and wrap again: 64 - 65500 +
  // 65536 = 100 and 64 - 200 + 65536 = 65400.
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
  // One check for npos is enough. It is the largest value of its type, so if an earlier tag were
  // missing, one of the comparisons below would fail.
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
  // With 400 or 500 as the largest y the extent stays at the floor, 32100, so y 100 becomes 32000.
  // P4 only moves the start, which is why no line joins P3 to P4. The vertex width 99 doesn't
  // show: edge lines end in the fixed 10 11.
  EXPECT_EQ(trax_file("FT\n10 32000 20 31900 10 11\n"
                      "FT\n20 31900 30 31800 10 11\n"
                      "FT\n40 31700 50 31600 10 11\n"),
            r.trax);
  EXPECT_EQ(0, r.status);
}

TEST(BoardEdge, DrawBeforeAnyMoveStartsTheOutline) {
  Board b;
  // The first vertex has no predecessor, so its draw bit yields no line and it only becomes the
  // start. The second then draws from it.
  b.edge = {{1, 0, 10, 100}, {1, 0, 20, 200}};
  EXPECT_EQ(trax_file("FT\n10 32000 20 31900 10 11\n"), convert(b).trax);
}

struct TrackCase {
  const char* name;
  std::vector<Vertex> tracks;
  const char* body;  // with MAX_EDAG 32000
};

// GoogleTest finds this by argument-dependent lookup and prints the case name on failure instead
// of the raw bytes of the struct. It has to stay in the same namespace as TrackCase.
void PrintTo(const TrackCase& c, std::ostream* os) { *os << c.name; }

// The instantiation below registers this suite as Paths/Tracks, so the plain TEST(Tracks, ...)
// tests can share the name without mixing two fixture classes in one suite.
class Tracks : public ::testing::TestWithParam<TrackCase> {};

TEST_P(Tracks, Convert) {
  Board b;
  b.tracks = GetParam().tracks;
  const ConversionResult r = convert(b);
  EXPECT_EQ(trax_file(GetParam().body), r.trax);
  EXPECT_EQ(" OK ! ", r.console);
  EXPECT_EQ(0, r.status);
}

// The high four bits of a type are the layer, written as 6 for 0 and as 1 for 1; the low four are
// the kind. Even kinds move and odd ones draw, except that 10 to 13 are skipped and leave the
// start as it was. Kinds 6 and 7 also put out an FV line, before any segment ending there. A
// segment takes its width from the start vertex and its layer from the end one: 0x00 width 20,
// then 0x11 width 30, gives 20 1. Case names become test names, so they may hold only letters,
// digits and underscores.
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
  // Layer 2 with a move, layer 2 with kind 12 and layer 15 with a draw. Kind 12 would be skipped
  // on the first two layers, so 0x2c shows that the layer is tested before the kind.
  for (const std::uint8_t refused : {std::uint8_t{0x20}, std::uint8_t{0x2c}, std::uint8_t{0xf1}}) {
    Board b;
    b.edge = {{0, 0, 0, 0}, {1, 0, 5, 0}};
    b.tracks = {{0x00, 20, 1, 1}, {0x01, 20, 2, 2}, {refused, 20, 3, 3}, {0x01, 20, 4, 4}};
    const ConversionResult r = convert(b);
    // What was written before the refused vertex stays, and the valid draw behind it is lost
    // because the walk doesn't resume. The cast makes the message show a number, since a
    // std::uint8_t prints as a character.
    EXPECT_EQ(trax_file("FT\n0 32100 5 32100 10 11\nFT\n1 32099 2 32098 20 6\n"), r.trax) << int(refused);
    // The abort message is followed by the normal OK and status 0, so only track_layer_refused in
    // the report tells a caller that tracks are missing.
    EXPECT_EQ("***This program Only for double-side board !\n***Convert Abort !\n OK ! ", r.console);
    EXPECT_EQ(0, r.status);
    EXPECT_TRUE(r.report.track_layer_refused);
  }
  EXPECT_FALSE(convert(fixture::demo_board()).report.track_layer_refused);
}

// Walks much longer than the cases above, with draws at the first vertices,
// around the 64th and the 128th and at the last: every vertex's kind is
// taken at its own place, however long the walk.
TEST(BoardEdge, LongWalksDrawAtEveryPosition) {
  Board b;
  for (std::uint16_t i = 0; i < 201; ++i) {
    // Both types are even, so the walk starts out as moves only, and the lines in the output come
    // just from the positions changed below.
    b.edge.push_back({static_cast<std::uint8_t>(i % 2 == 0 ? 0x00 : 0xfe), 0, i, 0});
  }
  std::string body;
  static constexpr std::uint16_t kDraws[] = {1, 7, 8, 63, 64, 65, 127, 128, 200};
  for (const std::uint16_t i : kDraws) {
    b.edge[i].type = i % 2 == 0 ? 0x01 : 0xff;  // any odd kind draws
    // A move also sets the start, so a draw at i always begins at vertex i - 1. The y of 0 gives
    // 32100, the floor of the extent.
    body += "FT\n" + std::to_string(i - 1) + " 32100 " + std::to_string(i) + " 32100 10 11\n";
  }
  EXPECT_EQ(trax_file(body), convert(b).trax);
}

TEST(Tracks, LongWalksCarryTheirPathsAndStopAtAnyPosition) {
  {
    // A path runs on across 129 vertices that are passed over.
    Board b;
    b.tracks.push_back({0x00, 20, 0, 0});
    for (std::uint16_t i = 1; i < 130; ++i) {
      // The types run through 0x1a to 0x1d, kinds 10 to 13 on layer 1. Their width 90 and layer
      // must not leak into the path, which keeps width 20 from vertex 0 and takes layer 0 from the
      // last vertex.
      b.tracks.push_back({static_cast<std::uint8_t>(0x1a + i % 4), 90, i, 0});
    }
    b.tracks.push_back({0x01, 30, 130, 0});
    EXPECT_EQ(trax_file("FT\n0 32000 130 32000 20 6\n"), convert(b).trax);
  }
  {
    // Draws around the 64th and the 128th vertex and at the last; a via and a draw at the 64th.
    Board b;
    for (std::uint16_t i = 0; i < 140; ++i) b.tracks.push_back({0x10, 5, i, 0});
    std::string body;
    static constexpr std::uint16_t kDraws[] = {63, 64, 65, 127, 128, 139};
    for (const std::uint16_t i : kDraws) {
      // 0x17 is a via and a draw in one vertex, so its FV line comes right before the segment from
      // 63 to 64.
      b.tracks[i].type = i == 64 ? 0x17 : 0x11;
      if (i == 64) body += "FV\n64 32000 5 0\n";
      body += "FT\n" + std::to_string(i - 1) + " 32000 " + std::to_string(i) + " 32000 5 1\n";
    }
    EXPECT_EQ(trax_file(body), convert(b).trax);
  }
  // A vertex on a third layer stops the walk wherever it lies: at the 64th,
  // the 65th, the 128th or the last vertex.
  static constexpr std::uint16_t kStops[] = {63, 64, 127, 129};
  for (const std::uint16_t stop : kStops) {
    SCOPED_TRACE(stop);
    Board b;
    for (std::uint16_t i = 0; i < 130; ++i) b.tracks.push_back({static_cast<std::uint8_t>(i % 2 == 0 ? 0x00 : 0x01), 5, i, 0});
    // Layer 2 with an odd kind, so a walk that missed the layer would draw here and the output
    // would differ.
    b.tracks[stop].type = 0x21;
    std::string body;
    // Only odd positions draw, and the stop itself is excluded: a stop at 63 leaves 61 as the last
    // draw, a stop at 64 still keeps the one at 63.
    for (std::uint16_t i = 1; i < stop; i += 2) {
      body += "FT\n" + std::to_string(i - 1) + " 32000 " + std::to_string(i) + " 32000 5 6\n";
    }
    const ConversionResult r = convert(b);
    EXPECT_EQ(trax_file(body), r.trax);
    EXPECT_TRUE(r.report.track_layer_refused);
  }
}

// A board file for the run, with the faults of a real one: a read error at
// one byte (a read that reaches it delivers the bytes before it and fails
// there) and a seek that fails at one position. Read in order, as from a
// pipe, it may not be seeked at all. It tells how far it was read.
class TestSource final : public BoardSource {
 public:
  struct Faults {
    std::optional<std::size_t> read_error_at;
    std::optional<std::uint32_t> seek_fails_at;
    // Set, it makes the source report itself as not seekable, and any seek then fails the test.
    bool in_order = false;
  };
  static Faults none(bool in_order) { return {std::nullopt, std::nullopt, in_order}; }
  static Faults read_error(std::size_t at, bool in_order = false) { return {at, std::nullopt, in_order}; }
  static Faults seek_fails(std::size_t at) { return {std::nullopt, static_cast<std::uint32_t>(at), false}; }
  TestSource(const Bytes& bytes, const Faults& faults) : bytes_(bytes), faults_(faults) {}

  bool seek(std::uint32_t position) override {
    if (faults_.in_order) ADD_FAILURE() << "a source that cannot seek was seeked to " << position;
    // An empty optional compares unequal to every position, so without this fault no seek fails. A
    // failed seek leaves the read position where it was.
    if (faults_.seek_fails_at == position) {
      stop_ = {position, EINVAL};
      return false;
    }
    position_ = position;
    return true;
  }
  std::size_t read(std::uint8_t* dest, std::size_t n) override {
    // The outer max covers a seek beyond the data: the end then equals the position and the read
    // gives 0 bytes, where the plain difference would underflow.
    std::size_t end = std::max(position_, std::min(position_ + n, bytes_.size()));
    const std::optional<std::size_t> bad = faults_.read_error_at;
    // The fault counts only if this read reaches it. With 100 bytes, position 90, n 20 and a fault
    // at 95, the read delivers 5 bytes and stops at 95, and a further read from there gives 0 and
    // fails again.
    const bool fails = bad && *bad >= position_ && *bad < position_ + n && *bad <= end;
    if (fails) end = *bad;
    const std::size_t got = end - position_;
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(std::min(position_, bytes_.size())),
                std::min(got, bytes_.size() - std::min(position_, bytes_.size())), dest);
    position_ = end;
    furthest_ = std::max(furthest_, position_);
    // Only a short read records a stop. Error code 0 marks the plain end of the data, EIO the
    // injected fault, and this difference decides which message the run gives.
    if (got < n) stop_ = fails ? ReadStop{*bad, EIO} : ReadStop{std::min(position_, bytes_.size()), 0};
    return got;
  }
  ReadStop stop() const override { return stop_; }
  bool seekable() const override { return !faults_.in_order; }
  std::size_t furthest() const { return furthest_; }

 private:
  // A reference, not a copy: the bytes must outlive the source.
  const Bytes& bytes_;
  Faults faults_;
  std::size_t position_ = 0;
  std::size_t furthest_ = 0;
  ReadStop stop_;
};

ConversionResult convert_from(BoardSource& in, const RunOptions& options = {}) {
  // The output buffer belongs to the sink, which is made here and not by kalp_convert, so its
  // allocation failure has to be handed over separately.
  StringSink out(TraxSink::kDefaultCapacity, options.fail_allocation == RunBuffer::output);
  std::ostringstream console;
  ConversionResult r;
  r.status = kalp_convert(in, out, console, options, &r.report);
  r.trax = out.text();
  r.console = console.str();
  return r;
}

TEST(Run, OutOfMemoryKeepsWhatWasWritten) {
  Board b = fixture::demo_board();
  const Bytes bytes = fixture::build(b);
  struct Case {
    RunBuffer buffer;
    const char* last_tag_kept;  // nullptr: nothing but the frame
  };
  const std::string full = convert(b).trax;
  // The edge and component buffers come before any section is written, so their failure leaves
  // only the frame. Free texts fail after the components are out, and tracks after the last edge
  // line.
  for (const Case c : {Case{RunBuffer::output, nullptr}, Case{RunBuffer::head, nullptr},
                       Case{RunBuffer::board, nullptr}, Case{RunBuffer::board_edge, nullptr},
                       Case{RunBuffer::components, nullptr}, Case{RunBuffer::free_texts, "ENDCOMP\r\n"},
                       Case{RunBuffer::tracks, " 10 11\r\n"}}) {
    RunOptions o;
    o.fail_allocation = c.buffer;
    std::string expected = "PCB FILE 4\r\n";
    if (c.last_tag_kept != nullptr) {
      // Keeps the full output up to and including the last occurrence of the tag. ENDPCB is added
      // in the comparison, since an aborted run still closes the file.
      expected = full.substr(0, full.rfind(c.last_tag_kept) + std::string(c.last_tag_kept).size());
    }
    // The whole board is held in memory only for a source that cannot seek.
    for (const bool in_order : {false, true}) {
      if (c.buffer == RunBuffer::board && !in_order) continue;
      TestSource in(bytes, TestSource::none(in_order));
      const ConversionResult r = convert_from(in, o);
      const std::string which = std::to_string(int(c.buffer)) + (in_order ? " in order" : "");
      EXPECT_EQ(expected + "ENDPCB", r.trax) << which;
      EXPECT_EQ("***No enough memory ! \n***Convert Abort ! \n", r.console) << which;
      EXPECT_EQ(255, r.status) << which;
      EXPECT_TRUE(r.report.out_of_memory) << which;
      EXPECT_FALSE(r.report.write_failed) << which;
    }
  }
  EXPECT_FALSE(convert(b).report.out_of_memory);
  RunOptions o;
  o.fail_allocation = RunBuffer::output;
  // convert builds its sink on another path than convert_from, so the output failure is checked
  // there too.
  EXPECT_EQ("PCB FILE 4\r\nENDPCB", convert(b, o).trax) << "convert_board's own sink";
}

// The first number is the start of the record or section that could not be completed, the second
// the byte where reading stopped. They differ when a record is broken in its middle.
std::string cut_short(const char* section, std::size_t at, std::size_t stopped) {
  return std::string("***") + section + " section cut short at byte " + std::to_string(at) +
         ": the file cannot be read past byte " + std::to_string(stopped) + " (Input/output error) !\n";
}

std::string unreachable(const char* section, std::size_t position) {
  return std::string("***") + section + " section cannot be read: seeking to byte " + std::to_string(position) +
         " failed (Invalid argument) !\n";
}

TEST(Run, ReadErrorsAndFailedSeeksNameWhereReadingStopped) {
  const Board demo = fixture::demo_board();
  const fixture::Layout at = fixture::layout_of(demo);
  const Bytes bytes = fixture::build(demo);
  // Where the second component starts. Records vary in length, so the first one has to be built to
  // learn its size.
  const std::size_t u1_at = at.components + fixture::component_record(demo.components[0]).size();
  auto demo_with = [&](auto change) {
    Board b = demo;
    change(b);
    return b;
  };
  // A board edge that the file no longer gives leaves the extent at 32100, as a lone move does.
  const std::vector<Vertex> lost_edge = {{0, 0, 0, 0}};
  struct Case {
    const char* name;
    TestSource::Faults faults;
    Board survivors;  // its conversion is the TRAX file that the faulty file gives
    std::string messages;
  };
  // A vertex takes 8 bytes, so a fault at 3 * 8 + 5 lies inside the fourth: three survive, the
  // message names byte 24 of the section as the cut and byte 29 as the stop. Whole records before
  // a fault are kept, broken ones dropped.
  const Case cases[] = {
      {"the first read fails", TestSource::read_error(0), Board{}, cut_short("Head", 0, 0)},
      {"a read error in the head behind its counts: the sections lie beyond it",
       TestSource::read_error(40),
       demo,
       cut_short("Head", 40, 40)},
      {"a read error in the components loses the free texts behind them",
       TestSource::read_error(u1_at + 100),
       demo_with([&](Board& b) {
         b.components.resize(1);
         b.free_texts.clear();
       }),
       cut_short("Component", u1_at, u1_at + 100) + cut_short("Free-text", at.free_texts, u1_at + 100)},
      {"a read error in the board edge, on the second read",
       TestSource::read_error(at.edge + 3 * 8 + 5),
       demo_with([](Board& b) { b.edge.resize(3); }),
       cut_short("Board-edge", at.edge + 24, at.edge + 29)},
      {"a read error in the tracks",
       TestSource::read_error(at.tracks + 5 * 8 + 3),
       demo_with([](Board& b) { b.tracks.resize(5); }),
       cut_short("Track", at.tracks + 40, at.tracks + 43)},
      {"the seek to the board edge fails",
       TestSource::seek_fails(at.edge),
       demo_with([&](Board& b) { b.edge = lost_edge; }),
       unreachable("Board-edge", at.edge)},
      {"the seek to the components fails, and so the free texts behind them are lost",
       TestSource::seek_fails(48),
       demo_with([](Board& b) {
         // The free texts follow the components without a seek of their own, so both messages name
         // position 48.
         b.components.clear();
         b.free_texts.clear();
       }),
       unreachable("Component", 48) + unreachable("Free-text", 48)},
      {"the seek to the tracks fails",
       TestSource::seek_fails(at.tracks),
       demo_with([](Board& b) { b.tracks.clear(); }),
       unreachable("Track", at.tracks)},
      // A pipe ends at its read error: nothing behind it comes.
      {"read in order, the first read fails", TestSource::read_error(0, true), Board{},
       cut_short("Head", 0, 0)},
      {"read in order, a read error in the board edge loses the tracks",
       TestSource::read_error(at.edge + 3 * 8 + 5, true),
       demo_with([](Board& b) {
         // The tracks get their own message with their own start, but the stop is the byte in the
         // edge where the pipe ended.
         b.edge.resize(3);
         b.tracks.clear();
       }),
       cut_short("Board-edge", at.edge + 24, at.edge + 29) + cut_short("Track", at.tracks, at.edge + 29)},
  };
  for (const Case& c : cases) {
    // Expected output comes from converting an intact board that holds just what survives, so a
    // faulty file must give exactly the TRAX text of that smaller board.
    const ConversionResult expected = convert(c.survivors);
    ASSERT_EQ(0, expected.status) << c.name << ": the survivors are not a valid board";
    TestSource in(bytes, c.faults);
    const ConversionResult r = convert_from(in, {});
    EXPECT_EQ(expected.trax, r.trax) << c.name;
    EXPECT_EQ(c.messages, r.console) << c.name;
    EXPECT_EQ(255, r.status) << c.name;
    EXPECT_TRUE(r.report.read_failed) << c.name;
    // Every message ends in one line break, so counting them gives the number of damaged sections
    // that the report should hold.
    EXPECT_EQ(static_cast<unsigned>(std::count(c.messages.begin(), c.messages.end(), '\n')), r.report.damage_count)
        << c.name;
  }
  EXPECT_FALSE(convert(demo).report.read_failed);
}

// Read in order into memory, a board gives the same file and messages as
// from a regular file, whatever its length, and nothing behind it is read.
TEST(Run, BoardReadInOrderIsConvertedAsFromAFile) {
  std::vector<Bytes> boards;
  const Bytes demo = fixture::build(fixture::demo_board());
  // Every prefix of the demo board, from no bytes to the whole, so that a cut falls at each place
  // in the head and the sections.
  for (std::size_t size = 0; size <= demo.size(); ++size) boards.emplace_back(demo.begin(), demo.begin() + size);
  Board large = fixture::max_board(0.02);
  large.trailing = Bytes(100, 0xaa);
  boards.push_back(fixture::build(large));
  Board promises;
  // The head promises the largest 16-bit sizes with no data behind it, so the run must cope with
  // sections that end before they begin.
  promises.module_size = promises.string_size = promises.edag_size = promises.line_size = 65535;
  boards.push_back(fixture::build(promises));
  for (const Bytes& board : boards) {
    const ConversionResult expected = convert(board);
    TestSource in(board, TestSource::none(true));
    const ConversionResult r = convert_from(in);
    EXPECT_EQ(expected.trax, r.trax) << board.size();
    EXPECT_EQ(expected.console, r.console) << board.size();
    EXPECT_EQ(expected.status, r.status) << board.size();
    std::size_t length = board.size();
    // The sizes can be decoded only from a whole head. A shorter input is read to its end;
    // otherwise the expected length is what the head promises, capped by the bytes there are. The
    // 100 trailing bytes of the large board therefore stay unread.
    if (board.size() >= kHeadSize) {
      length = std::min<std::size_t>(
          length, board_file_length(decode_file_head(std::span<const std::uint8_t, kHeadSize>(board.data(), kHeadSize))));
    }
    EXPECT_EQ(length, in.furthest()) << board.size() << ": the bytes behind the board are left unread";
  }
}

// Refuses whatever the base class hands on, like a full disk.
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
  // A failed write gives status 255 and its own message in place of OK, and sets write_failed
  // without out_of_memory, so callers can tell the two apart.
  EXPECT_EQ(255, kalp_convert(in, out, console, {}, &report));
  EXPECT_EQ("***TRAX file write error !\n", console.str());
  EXPECT_TRUE(report.write_failed);
  EXPECT_FALSE(report.out_of_memory);
}

}  // namespace
}  // namespace kalp

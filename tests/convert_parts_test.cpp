// The board edge and the tracks written in parts on the step threads: the
// same TRAX text, messages, status and report as one walk gives, for every
// board, on any number of threads and wherever the parts are cut.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "board_builder.h"
#include "board_cases.h"
#include "buffer_pages.h"
#include "kalp.h"
#include "trax_out.h"
#include "trax_sink.h"

namespace kalp {
namespace {

using fixture::Board;
using fixture::Vertex;

constexpr unsigned kThreads[] = {1, 2, 3, 8, 64};
// 0: as the run chooses; the others cut at every block of 64 vertices, every
// second and third, or once far into the board.
constexpr std::size_t kPartVertices[] = {0, 1, 64, 65, 128, 192, 4096};

void expect_same_run(const ConversionResult& one, const ConversionResult& parts, const std::string& what) {
  SCOPED_TRACE(what);
  EXPECT_EQ(one.status, parts.status);
  EXPECT_EQ(one.console, parts.console);
  ASSERT_EQ(one.trax.size(), parts.trax.size());
  EXPECT_TRUE(one.trax == parts.trax);
  const RunReport& a = one.report;
  const RunReport& b = parts.report;
  EXPECT_EQ(a.track_layer_refused, b.track_layer_refused);
  EXPECT_EQ(a.damage_count, b.damage_count);
  EXPECT_EQ(a.out_of_memory, b.out_of_memory);
  EXPECT_EQ(a.write_failed, b.write_failed);
  EXPECT_EQ(a.read_failed, b.read_failed);
  EXPECT_EQ(a.line_end_texts, b.line_end_texts);
  EXPECT_EQ(a.head_bytes, b.head_bytes);
  EXPECT_EQ(a.records_before_damage, b.records_before_damage);
  EXPECT_EQ(a.first_damage_at, b.first_damage_at);
  EXPECT_EQ(a.cut_before_first_record, b.cut_before_first_record);
  EXPECT_EQ(a.stopped_as_no_board, b.stopped_as_no_board);
}

// As kalp --to=kicad converts: into a text with `room` bytes reserved, so
// that the pages of the walks' text are faulted in while the components and
// free texts are converted, where the room holds the most they can take.
ConversionResult convert_with_room(const fixture::Bytes& bytes, const RunOptions& options, std::size_t room) {
  MemorySource in(bytes);
  StringSink out;
  out.reserve(room);
  std::ostringstream console;
  ConversionResult result;
  result.status = kalp_convert(in, out, console, options, &result.report);
  if (!result.report.stopped_as_no_board) result.trax = out.text();
  result.console = console.str();
  return result;
}

// The rooms reserved for a board of n bytes: none, four times the board (as
// kalp --to=kicad reserves), and more than any board's text can take.
std::vector<std::size_t> rooms(std::size_t n) { return {0, 4 * n, 16 * n + 4096}; }

// Every number of threads and every cut against the one walk, and a few of
// them into a text with room reserved.
void expect_same_in_parts(const fixture::Bytes& bytes, const std::string& name, RunOptions base = {}) {
  const ConversionResult one = convert_board(bytes, base);
  for (unsigned threads : kThreads) {
    for (std::size_t part : kPartVertices) {
      RunOptions options = base;
      options.threads = threads;
      options.track_part_vertices = part;
      expect_same_run(one, convert_board(bytes, options),
                      name + ", " + std::to_string(threads) + " threads, parts of " + std::to_string(part));
    }
  }
  for (unsigned threads : {1u, 3u, 8u}) {
    for (std::size_t part : {std::size_t{0}, std::size_t{64}}) {
      for (std::size_t room : rooms(bytes.size())) {
        RunOptions options = base;
        options.threads = threads;
        options.track_part_vertices = part;
        expect_same_run(one, convert_with_room(bytes, options, room),
                        name + ", " + std::to_string(threads) + " threads, parts of " + std::to_string(part) +
                            ", room " + std::to_string(room));
      }
    }
  }
}

// A vertex of kind `code` on copper layer `side` (0 or 1), or on a foreign
// layer (side 2 and up).
Vertex vertex(std::uint8_t code, unsigned side, std::uint16_t i) {
  return {static_cast<std::uint8_t>(code | side << 4), static_cast<std::uint8_t>(5 + i % 40),
          static_cast<std::uint16_t>(100 + 37 * i % 30000), static_cast<std::uint16_t>(200 + 53 * i % 30000)};
}

// n vertices of every kind mixed: moves, draws, vias, skips, both layers.
std::vector<Vertex> mixed(std::size_t n) {
  static constexpr std::uint8_t kCodes[] = {0, 1, 1, 7, 1, 10, 1, 6, 13, 1, 0, 11, 1, 12, 1, 2, 3, 9, 14, 15, 1};
  std::vector<Vertex> v;
  for (std::size_t i = 0; i < n; ++i) v.push_back(vertex(kCodes[i * 8 % 21], i / 3 % 2, static_cast<std::uint16_t>(i)));
  return v;
}

struct WalkCase {
  std::string name;
  std::vector<Vertex> edge;
  std::vector<Vertex> tracks;
};

std::vector<WalkCase> walk_cases() {
  std::vector<WalkCase> cases;
  // Cuts at the edges of the blocks of 64.
  for (std::size_t n : {1, 2, 63, 64, 65, 127, 128, 129, 191, 192, 193, 1000}) {
    cases.push_back({"mixed-" + std::to_string(n), mixed(n), mixed(n)});
  }
  // A path that starts parts before the draw that ends it: the draw's
  // start lies behind a run of skips across several cuts.
  std::vector<Vertex> across{vertex(0, 0, 1)};
  for (std::uint16_t i = 0; i < 300; ++i) across.push_back(vertex(10 + i % 4, 0, i));
  across.push_back(vertex(1, 1, 7));
  across.push_back(vertex(1, 0, 8));
  cases.push_back({"path-across-cuts", {}, across});
  // A run of skips from the first vertex: the first draws have no start.
  std::vector<Vertex> no_start;
  for (std::uint16_t i = 0; i < 130; ++i) no_start.push_back(vertex(11, 0, i));
  for (std::uint16_t i = 0; i < 70; ++i) no_start.push_back(vertex(1, i % 2, i));
  cases.push_back({"draws-without-start", {}, no_start});
  // A vertex on a foreign layer ends the whole walk: in the first part, in
  // a middle one, in the last, right at a cut and as the last vertex.
  for (std::size_t at : {0, 10, 63, 64, 65, 130, 192, 250, 255}) {
    std::vector<Vertex> tracks = mixed(256);
    tracks[at] = vertex(1, static_cast<unsigned>(2 + at % 6), static_cast<std::uint16_t>(at));
    cases.push_back({"foreign-at-" + std::to_string(at), {}, tracks});
  }
  // Every layer bit above the two copper layers.
  for (unsigned side : {2u, 4u, 8u}) {
    std::vector<Vertex> tracks = mixed(200);
    tracks[140] = vertex(7, side, 140);
    cases.push_back({"foreign-side-" + std::to_string(side), {}, tracks});
  }
  return cases;
}

TEST(ConvertParts, WalksCutAtEveryBlockEdgeAsOneWalk) {
  for (const WalkCase& c : walk_cases()) {
    Board board;
    board.edge = c.edge;
    board.tracks = c.tracks;
    expect_same_in_parts(fixture::build(board), c.name);
  }
}

TEST(ConvertParts, ForeignLayerStopsTheWholeWalk) {
  // Held against the text itself, not only the one walk: nothing of the
  // vertices behind the foreign one is written.
  Board board;
  board.tracks = mixed(256);
  board.tracks[130] = vertex(1, 3, 130);
  board.tracks[131] = vertex(0, 0, 131);
  for (std::size_t i = 132; i < 256; ++i) board.tracks[i] = vertex(i % 2 == 0 ? 6 : 1, 0, static_cast<std::uint16_t>(i));
  RunOptions options;
  options.threads = 3;
  options.track_part_vertices = 64;
  const ConversionResult r = convert_board(fixture::build(board), options);
  EXPECT_EQ(kStatusOk, r.status);
  EXPECT_TRUE(r.report.track_layer_refused);
  EXPECT_EQ("***This program Only for double-side board !\n***Convert Abort !\n OK ! ", r.console);
  board.tracks.resize(130);
  const ConversionResult before = convert_board(fixture::build(board));
  EXPECT_EQ(before.trax, r.trax);
}

TEST(ConvertParts, ValidBoardsAsOneWalk) {
  for (const test::NamedBoard& b : test::valid_boards()) expect_same_in_parts(b.bytes, b.name);
}

TEST(ConvertParts, DamagedBoardsAsOneWalk) {
  for (const test::DamagedBoard& b : test::damaged_boards()) {
    expect_same_in_parts(b.bytes, b.name);
    RunOptions boards_only;
    boards_only.boards_only = true;
    expect_same_in_parts(b.bytes, b.name + ", boards only", boards_only);
  }
}

TEST(ConvertParts, LargestBoardsAsOneWalk) {
  for (const test::NamedBoard& b : test::large_boards()) {
    const ConversionResult one = convert_board(b.bytes);
    for (unsigned threads : kThreads) {
      RunOptions options;
      options.threads = threads;
      expect_same_run(one, convert_board(b.bytes, options), b.name + ", " + std::to_string(threads) + " threads");
    }
    RunOptions cut;
    cut.threads = 8;
    cut.track_part_vertices = 64;
    expect_same_run(one, convert_board(b.bytes, cut), b.name + ", parts of 64");
    for (unsigned threads : kThreads) {
      for (std::size_t room : rooms(b.bytes.size())) {
        RunOptions options;
        options.threads = threads;
        expect_same_run(one, convert_with_room(b.bytes, options, room),
                        b.name + ", " + std::to_string(threads) + " threads, room " + std::to_string(room));
      }
    }
  }
}

TEST(ConvertParts, ComponentsAndFreeTextsBesideTheWalksAsInOrder) {
  // Components and free texts of every kind, damaged or whole, before a
  // board edge and tracks, with and without the sections around them: the
  // free texts go beside the components only where the components do not
  // end the run, and every message, damage and record count comes in order.
  struct Case {
    const char* name;
    bool components, free_texts, edge, tracks;
  };
  const Case cases[] = {
      {"all four", true, true, true, true},       {"no free texts", true, false, true, true},
      {"no components", false, true, true, true}, {"only tracks", false, false, false, true},
      {"no tracks", true, true, true, false},     {"no board edge", true, true, false, true},
  };
  const Board max = fixture::max_board(0.02);
  for (const Case& c : cases) {
    Board board;
    if (c.components) board.components = max.components;
    if (c.free_texts) board.free_texts = max.free_texts;
    if (c.edge) board.edge = mixed(700);
    if (c.tracks) board.tracks = mixed(900);
    const fixture::Bytes whole = fixture::build(board);
    expect_same_in_parts(whole, c.name);
    // Cut inside the components, inside the free texts and behind them.
    const fixture::Layout layout = fixture::layout_of(board);
    for (std::size_t end : {layout.components + 100, layout.edge - 7, layout.edge + 1}) {
      if (end >= whole.size()) continue;
      const fixture::Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(end));
      RunOptions boards_only;
      boards_only.boards_only = true;
      expect_same_in_parts(cut, std::string(c.name) + ", cut at " + std::to_string(end));
      expect_same_in_parts(cut, std::string(c.name) + ", cut at " + std::to_string(end) + ", boards only", boards_only);
    }
  }
}

TEST(ConvertParts, BytesCutOrScrambledAsOneWalk) {
  // A board cut at every few hundred bytes of its edge and tracks, and one
  // whose vertex bytes are scrambled into every kind and layer.
  Board board;
  board.edge = mixed(300);
  board.tracks = mixed(600);
  const fixture::Bytes whole = fixture::build(board);
  const fixture::Layout layout = fixture::layout_of(board);
  for (std::size_t end = layout.edge; end <= whole.size(); end += 331) {
    expect_same_in_parts(fixture::Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(end)),
                         "cut at " + std::to_string(end));
  }
  fixture::Bytes scrambled = whole;
  std::uint64_t state = 12345;
  for (std::size_t i = layout.edge; i < scrambled.size(); ++i) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    scrambled[i] = static_cast<std::uint8_t>(state >> 56);
  }
  expect_same_in_parts(scrambled, "scrambled");
}

TEST(ConvertParts, BufferThatCannotBeHadAsOneWalk) {
  const fixture::Bytes bytes = fixture::build(fixture::max_board(0.13));
  for (RunBuffer which : {RunBuffer::output, RunBuffer::head, RunBuffer::board_edge, RunBuffer::components,
                          RunBuffer::free_texts, RunBuffer::tracks}) {
    RunOptions options;
    options.fail_allocation = which;
    const ConversionResult one = convert_board(bytes, options);
    options.threads = 8;
    options.track_part_vertices = 128;
    expect_same_run(one, convert_board(bytes, options), "buffer " + std::to_string(static_cast<int>(which)));
  }
}

// Lends as a board file does: sections of at least `least` bytes that lie
// whole in the file, at most two at a time, each a copy of its own that is
// freed when it is given back (a read after that is caught by the address
// sanitizer).
class CopyLender final : public BoardSource {
 public:
  CopyLender(std::span<const std::uint8_t> bytes, std::size_t least) : bytes_(bytes), memory_(bytes), least_(least) {}
  bool seek(std::uint32_t position) override {
    position_ = position;
    return memory_.seek(position);
  }
  std::size_t read(std::uint8_t* dest, std::size_t n) override {
    const std::size_t got = memory_.read(dest, n);
    position_ += got;
    return got;
  }
  ReadStop stop() const override { return memory_.stop(); }
  bool can_lend() const override { return true; }
  const std::uint8_t* lend(std::size_t n, std::size_t& got) override {
    got = 0;
    if (n < least_ || lent_.size() >= 2 || position_ > bytes_.size() || bytes_.size() - position_ < n) return nullptr;
    lent_.push_back(std::make_unique<std::uint8_t[]>(n));
    std::memcpy(lent_.back().get(), bytes_.data() + position_, n);
    most_ = std::max(most_, lent_.size());
    position_ += n;
    memory_.seek(static_cast<std::uint32_t>(position_));
    got = n;
    return lent_.back().get();
  }
  void give_back(const std::uint8_t* lent) override {
    const auto it = std::find_if(lent_.begin(), lent_.end(), [&](const auto& l) { return l.get() == lent; });
    if (it == lent_.end()) {
      ++strays_;
      return;
    }
    lent_.erase(it);
  }
  std::size_t most() const { return most_; }
  std::size_t outstanding() const { return lent_.size(); }
  std::size_t strays() const { return strays_; }

 private:
  std::span<const std::uint8_t> bytes_;
  MemorySource memory_;
  std::size_t least_;
  std::uint64_t position_ = 0;
  std::vector<std::unique_ptr<std::uint8_t[]>> lent_;
  std::size_t most_ = 0;
  std::size_t strays_ = 0;
};

TEST(ConvertParts, SectionsLentAsAFileLendsThemAsOneWalk) {
  // The board edge and the tracks lent at once where both lie whole in the
  // file, beside the components: never more than two lent at a time, each
  // given back once and never read after, into the room kalp --to=kicad
  // reserves. Boards of large and of small sections, cut inside the tracks.
  std::vector<test::NamedBoard> boards = test::large_boards();
  const fixture::Bytes small = fixture::build(fixture::max_board(0.05));
  boards.push_back({"small", small});
  const fixture::Bytes& largest = boards.front().bytes;
  boards.push_back({"largest-cut", fixture::Bytes(largest.begin(), largest.end() - 1001)});
  for (const test::NamedBoard& b : boards) {
    const ConversionResult one = convert_board(b.bytes);
    for (unsigned threads : kThreads) {
      for (std::size_t least : {std::size_t{64} << 10, std::size_t{1}}) {
        const std::string what = b.name + ", " + std::to_string(threads) + " threads, lent from " + std::to_string(least);
        CopyLender in(b.bytes, least);
        StringSink out;
        out.reserve(4 * b.bytes.size());
        std::ostringstream console;
        RunOptions options;
        options.threads = threads;
        ConversionResult r;
        r.status = kalp_convert(in, out, console, options, &r.report);
        r.trax = out.text();
        r.console = console.str();
        expect_same_run(one, r, what);
        EXPECT_LE(in.most(), 2u) << what;
        EXPECT_EQ(0u, in.outstanding()) << what;
        EXPECT_EQ(0u, in.strays()) << what;
      }
    }
  }
}

// A sink that hands everything to a string but gives no room in place: the
// walks write through its buffer.
class PlainSink final : public TraxSink {
 public:
  std::string text;

 protected:
  bool drain(const char* data, std::size_t n) override {
    text.append(data, n);
    return true;
  }
};

TEST(ConvertParts, SinkWithoutRoomInPlaceGetsTheSameText) {
  const fixture::Bytes bytes = fixture::build(fixture::max_board(0.13));
  const ConversionResult one = convert_board(bytes);
  MemorySource in(bytes);
  PlainSink out;
  std::ostringstream console;
  RunOptions options;
  options.threads = 8;
  EXPECT_EQ(one.status, kalp_convert(in, out, console, options));
  EXPECT_EQ(one.trax, out.text);
  EXPECT_EQ(one.console, console.str());
}

TEST(ConvertParts, MemorySourceLendsWhereTheBytesLie) {
  const std::uint8_t bytes[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  struct Case {
    std::uint32_t at;
    std::size_t n;
    std::size_t got;
  };
  for (const Case c : {Case{0, 4, 4}, Case{3, 7, 7}, Case{6, 10, 4}, Case{9, 1, 1}, Case{10, 4, 0}, Case{50, 4, 0}}) {
    MemorySource in(bytes, 5);
    ASSERT_TRUE(in.can_lend());
    in.seek(c.at);
    std::size_t got = 99;
    const std::uint8_t* lent = in.lend(c.n, got);
    EXPECT_EQ(c.got, got) << c.at;
    EXPECT_EQ(c.got == 0 ? nullptr : bytes + c.at, lent) << c.at;
    // The next read goes on behind what was lent.
    std::uint8_t next = 0;
    EXPECT_EQ(c.at + c.got < 10 ? 1u : 0u, in.read(&next, 1)) << c.at;
    if (c.at + c.got < 10) {
      EXPECT_EQ(bytes[c.at + c.got], next);
    }
    EXPECT_EQ(5, in.stop().error);
  }
}

// A stretch that a sink fills in place, and where the sink had it
// populated and filled (fill_seen and populate_seen take it as context).
struct Seen {
  std::string part;
  const char* populated = nullptr;
  std::size_t populated_bytes = 0;
  const char* filled = nullptr;
};

void fill_seen(void* context, char* at) noexcept {
  Seen& s = *static_cast<Seen*>(context);
  s.filled = at;
  std::memcpy(at, s.part.data(), s.part.size());
}

void populate_seen(void* context, void* at, std::size_t n) noexcept {
  Seen& s = *static_cast<Seen*>(context);
  s.populated = static_cast<const char*>(at);
  s.populated_bytes = n;
  populate_pages(at, n);
}

TEST(ConvertParts, StringSinkAppendsInPlaceBehindWhatIsBuffered) {
  StringSink sink(16);
  sink.write("PCB FILE 4");
  sink.line_end();
  sink.write("COMP");
  const TraxSink::Fill fill = [](void* context, char* at) noexcept {
    const std::string& part = *static_cast<const std::string*>(context);
    std::memcpy(at, part.data(), part.size());
  };
  std::string part = "FT\r\n1 2";
  ASSERT_TRUE(sink.append_in_place(part.size(), fill, &part));
  sink.write("END");
  EXPECT_EQ("PCB FILE 4\r\nCOMPFT\r\n1 2END", sink.text());
  part.clear();
  ASSERT_TRUE(sink.append_in_place(0, fill, &part));
  EXPECT_EQ("PCB FILE 4\r\nCOMPFT\r\n1 2END", sink.text());
  // The room's pages are faulted in first, at the text's end and for its
  // length: a stretch far beyond the room already reserved, as much as
  // the largest board's text, and what the text held stays.
  Seen seen{std::string(4 << 20, 'x')};
  const std::string before = sink.text();
  ASSERT_TRUE(sink.append_in_place(seen.part.size(), fill_seen, &seen, populate_seen));
  EXPECT_TRUE(sink.text() == before + seen.part);
  EXPECT_EQ(sink.text().data() + before.size(), seen.populated);
  EXPECT_EQ(seen.populated, seen.filled);
  EXPECT_EQ(seen.part.size(), seen.populated_bytes);
  // Other sinks give no room in place.
  PlainSink plain;
  plain.write("x");
  EXPECT_FALSE(plain.append_in_place(part.size(), fill, &part));
  plain.flush();
  EXPECT_EQ("x", plain.text);
}

// What waits in the sink's buffer goes to the text before the stretch, and
// its pages are faulted in with the stretch's, by the writer's populate: with
// room reserved, with the text grown for both, with nothing waiting, and
// with chunks of the buffer drained into the text's room before.
TEST(ConvertParts, StringSinkPopulatesWhatIsBufferedWithTheStretch) {
  struct Case {
    const char* name;
    std::size_t capacity;  // of the sink's buffer
    std::size_t reserved;  // room of the text
    std::size_t buffered;  // bytes written before the stretch
    std::size_t stretch;
  };
  const Case cases[] = {
      {"room reserved", 1 << 20, 8 << 20, 300 << 10, 2 << 20},
      {"text grown for both", 1 << 20, 0, 300 << 10, 2 << 20},
      {"nothing buffered", 1 << 20, 8 << 20, 0, 2 << 20},
      {"chunks drained first", 64 << 10, 8 << 20, (700 << 10) + 5, 1 << 20},
      {"chunks drained without room", 64 << 10, 0, (700 << 10) + 5, 1 << 20},
      {"empty stretch", 1 << 20, 0, 1000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StringSink sink(c.capacity);
    sink.reserve(c.reserved);
    std::string written;
    for (std::size_t i = 0; written.size() < c.buffered; ++i) {
      const std::string line = "CT " + std::to_string(i);
      const std::string piece = line.substr(0, c.buffered - written.size());
      sink.write(piece);
      written += piece;
    }
    Seen seen{std::string(c.stretch, 'y')};
    for (std::size_t i = 0; i < seen.part.size(); i += 4099) seen.part[i] = static_cast<char>('0' + i % 10);
    ASSERT_TRUE(sink.append_in_place(seen.part.size(), fill_seen, &seen, populate_seen));
    const char* const base = sink.text().data();
    EXPECT_EQ(base + written.size(), seen.filled);
    // The populated bytes end where the stretch ends and begin no later
    // than the bytes that waited in the buffer.
    ASSERT_NE(nullptr, seen.populated);
    EXPECT_LE(base, seen.populated);
    EXPECT_LE(seen.populated, seen.filled);
    EXPECT_EQ(seen.filled + seen.part.size(), seen.populated + seen.populated_bytes);
    sink.write("ENDPCB");
    EXPECT_TRUE(sink.text() == written + seen.part + "ENDPCB");
  }
}

TEST(ConvertParts, PartWriterFillsExactlyItsStretch) {
  // Stretches shorter and longer than the room a record takes, between
  // guard bytes that must stay as they are.
  for (std::size_t records : {0, 1, 2, 3, 5, 40}) {
    TrackCounter counter(32100);
    auto walk = [&](auto& out) {
      for (std::size_t i = 0; i < records; ++i) {
        const auto a = out.point(static_cast<std::uint16_t>(7 * i), static_cast<std::uint16_t>(9999 - i));
        const auto b = out.point(static_cast<std::uint16_t>(60000 + i), 1);
        if (i % 3 == 2) {
          out.via("FV", a, digits::of_u8(static_cast<std::uint8_t>(i)));
        } else {
          out.line("FT", a, b, digits::of_u8(10), digits::of_u8(static_cast<std::uint8_t>(i % 2 == 0 ? 1 : 6)));
        }
      }
    };
    walk(counter);
    // The same records through the sink's own writer.
    StringSink reference;
    {
      TraxOut w(reference);
      w.MAX_EDAG = 32100;
      TrackWriter out(w);
      walk(out);
    }
    const std::string expected = reference.text();
    ASSERT_EQ(expected.size(), counter.length());
    std::string text(counter.length() + 64, '#');
    {
      PartWriter out(text.data() + 32, text.data() + 32 + counter.length(), 32100);
      walk(out);
      EXPECT_TRUE(out.finish());
    }
    EXPECT_EQ(std::string(32, '#') + expected + std::string(32, '#'), text) << records;
  }
}

TEST(ConvertParts, PartWriterNeverWritesPastAShortStretch) {
  // A count that falls short is told by finish(), and nothing lands outside.
  std::string text(200, '#');
  PartWriter out(text.data() + 50, text.data() + 60, 32100);
  for (int i = 0; i < 20; ++i) out.line("FT", out.point(12345, 1), out.point(54321, 2), digits::of_u8(10), digits::of_u8(1));
  EXPECT_FALSE(out.finish());
  EXPECT_EQ(std::string(50, '#'), text.substr(0, 50));
  EXPECT_EQ(std::string(140, '#'), text.substr(60));
}

}  // namespace
}  // namespace kalp

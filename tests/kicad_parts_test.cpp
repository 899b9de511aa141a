// The KiCad file formatted in parts on several threads is the file of one
// thread, byte for byte and write for write: on the demo board, the largest
// boards, the test boards, seeded boards and boards without records of a
// kind, cut into parts of every size, on more threads than parts too; and a
// sink that fails at its first, a middle or its last write fails as it does
// with one thread.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "board_builder.h"
#include "board_cases.h"
#include "copper_layouts.h"
#include "kalp.h"
#include "kicad_board.h"
#include "kicad_nets.h"
#include "parallel.h"
#include "trax_in.h"

namespace kalp::kicad {
namespace {

using fixture::TraxText;

struct NamedTrax {
  std::string name;
  std::string trax;
};

TraxBoard read(const NamedTrax& b) {
  TraxReadResult r = read_trax(std::string_view(b.trax));
  EXPECT_TRUE(r.board) << b.name << ": " << (r.error ? r.error->message() : "");
  return r.board ? std::move(*r.board) : TraxBoard{};
}

std::string trax_of(const fixture::Board& board) { return convert_board(fixture::build(board)).trax; }

// What the sink's destination was handed: every write, in order, and
// whether close() reported a failure. A write whose number is fail_at
// fails, by returning false or by throwing, and so does every one after it.
// A slow one takes a while over each write, as a disk may: the formatting
// threads fill every buffer and wait for the writing one.
class RecordingSink final : public TraxSink {
 public:
  enum class Failure { none, refuse, throw_, slow };
  explicit RecordingSink(std::size_t capacity, std::size_t fail_at = 0, Failure failure = Failure::none)
      : TraxSink(capacity), fail_at_(fail_at), failure_(failure) {}

  std::vector<std::string> writes;  // the ones that succeeded, then the one that failed, if any
  std::size_t failed_writes = 0;

 protected:
  bool drain(const char* data, std::size_t n) override {
    writes.emplace_back(data, n);
    if (failure_ == Failure::slow) std::this_thread::sleep_for(std::chrono::microseconds(100));
    if (failure_ == Failure::none || failure_ == Failure::slow || writes.size() < fail_at_) return true;
    ++failed_writes;
    if (failure_ == Failure::throw_) throw std::runtime_error("the disk is gone");
    return false;
  }

 private:
  std::size_t fail_at_;
  Failure failure_;
};

struct Written {
  std::vector<std::string> writes;
  std::size_t failed_writes = 0;
  bool closed = false;
};

Written write_through(const TraxBoard& board, unsigned threads, std::size_t part_bytes, std::size_t capacity,
                      std::size_t fail_at = 0, RecordingSink::Failure failure = RecordingSink::Failure::none) {
  RecordingSink sink(capacity, fail_at, failure);
  EXPECT_FALSE(write_kicad_board(board, sink, threads, part_bytes));
  Written w;
  w.closed = sink.close();
  w.writes = sink.writes;
  w.failed_writes = sink.failed_writes;
  return w;
}

std::string joined(const Written& w) {
  std::string all;
  for (const std::string& s : w.writes) all += s;
  return all;
}

// Boards without records of one kind or another, and the tiniest.
std::vector<NamedTrax> sparse_boards() {
  const auto comp = [](TraxText& t, const std::string& designator, unsigned x) {
    t.component(designator).pad(x, 100, 60, 60, 1, 28, 13, "1").pad(x + 100, 100, 60, 40, 2, 0, 1, "2");
  };
  std::vector<NamedTrax> boards;
  boards.push_back({"empty", "PCB FILE 4\r\nENDPCB\r\n"});
  boards.push_back({"one track", TraxText().track(0, 0, 100, 100, 10).text()});
  boards.push_back({"one via", TraxText().via(50, 50, 40).text()});
  boards.push_back({"a component without pads",
                    "PCB FILE 4\r\nCOMP\r\nU1\r\nDIP8    \r\nC\r\n0 0 10 0 10 7\r\n0 0 10 0 10 7\r\n0 0 1 1 2\r\n"
                    "ENDCOMP\r\nENDPCB\r\n"});
  boards.push_back({"one free text", "PCB FILE 4\r\nFS\r\n10 20 50 1 8 7\r\nA \"text\"\r\nENDPCB\r\n"});
  TraxText components_only;
  for (unsigned i = 0; i < 40; ++i) comp(components_only, "U" + std::to_string(i), 300 * i);
  boards.push_back({"components only", components_only.text()});
  TraxText no_components;
  for (unsigned i = 0; i < 300; ++i) no_components.track(10 * i, 0, 10 * i, 500, 8, i % 2 ? 1 : 6).via(10 * i, 500, 20);
  boards.push_back({"no components", no_components.text()});
  TraxText no_tracks;
  for (unsigned i = 0; i < 30; ++i) comp(no_tracks, "R" + std::to_string(i), 400 * i);
  for (unsigned i = 0; i < 30; ++i) no_tracks.via(400 * i + 50, 100, 30);
  boards.push_back({"no tracks", no_tracks.text()});
  TraxText no_vias;
  for (unsigned i = 0; i < 30; ++i) comp(no_vias, "C" + std::to_string(i), 400 * i);
  for (unsigned i = 0; i < 30; ++i) no_vias.track(400 * i, 100, 400 * i + 100, 100, 12);
  boards.push_back({"no vias", no_vias.text()});
  return boards;
}

// Seeded boards of a few hundred records of every kind, from the layouts
// that the net search is tried on and from boards scaled from the largest.
std::vector<NamedTrax> seeded_boards() {
  std::vector<NamedTrax> boards;
  for (const fixture::CopperLayout& layout : fixture::copper_layouts()) {
    boards.push_back({layout.name, layout.trax(300)});
  }
  for (const double fraction : {0.002, 0.01, 0.03}) {
    boards.push_back({"largest board x " + std::to_string(fraction), trax_of(fixture::max_board(fraction))});
  }
  return boards;
}

TEST(KicadParts, SameBytesAndWritesOnAnyThreadsInPartsOfAnySize) {
  std::vector<NamedTrax> boards = sparse_boards();
  for (NamedTrax& b : seeded_boards()) boards.push_back(std::move(b));
  boards.push_back({"demo", trax_of(fixture::demo_board())});
  for (const test::NamedBoard& b : test::valid_boards()) boards.push_back({b.name, convert_board(b.bytes).trax});
  struct Case {
    unsigned threads;
    std::size_t part_bytes;  // 1: every record a part of its own
  } cases[] = {{2, 1}, {3, 1}, {8, 1}, {64, 1}, {2, 700}, {3, 5000}, {8, 300}, {5, kKicadPartBytes}};
  // A small buffer, so that the sink hands over many chunks.
  constexpr std::size_t kCapacity = 1000;
  for (const NamedTrax& b : boards) {
    const TraxBoard board = read(b);
    const Written one = write_through(board, 1, kKicadPartBytes, kCapacity);
    ASSERT_TRUE(one.closed) << b.name;
    ASSERT_EQ(0u, joined(one).rfind("(kicad_pcb ", 0)) << b.name;
    for (const Case& c : cases) {
      const Written parts = write_through(board, c.threads, c.part_bytes, kCapacity);
      EXPECT_TRUE(parts.closed) << b.name;
      // Any difference shows in the bytes first; the cut of the chunks after.
      ASSERT_EQ(joined(one), joined(parts)) << b.name << ", " << c.threads << " threads, parts of " << c.part_bytes;
      EXPECT_EQ(one.writes, parts.writes) << b.name << ", " << c.threads << " threads, parts of " << c.part_bytes;
    }
  }
}

TEST(KicadParts, ASlowSinkGetsTheSameWrites) {
  const NamedTrax boards[] = {{"demo", trax_of(fixture::demo_board())},
                              {"largest x 0.01", trax_of(fixture::max_board(0.01))}};
  constexpr std::size_t kCapacity = 2000;
  for (const NamedTrax& b : boards) {
    const TraxBoard board = read(b);
    const Written one = write_through(board, 1, kKicadPartBytes, kCapacity);
    for (const unsigned threads : {2u, 3u, 8u}) {
      for (const std::size_t part_bytes : {std::size_t{1}, std::size_t{300}}) {
        const Written parts = write_through(board, threads, part_bytes, kCapacity, 0, RecordingSink::Failure::slow);
        EXPECT_TRUE(parts.closed);
        EXPECT_EQ(one.writes, parts.writes) << b.name << ", " << threads << " threads, parts of " << part_bytes;
      }
    }
  }
}

TEST(KicadParts, TheLargestBoardsAsOnOneThread) {
  const NamedTrax boards[] = {{"largest", trax_of(fixture::max_board(1.0))},
                              {"largest random", trax_of(fixture::random_board())}};
  for (const NamedTrax& b : boards) {
    const TraxBoard board = read(b);
    const Written one = write_through(board, 1, kKicadPartBytes, TraxSink::kDefaultCapacity);
    ASSERT_TRUE(one.closed);
    EXPECT_GT(joined(one).size(), 4u * 1024 * 1024) << b.name << ": many parts";
    for (const unsigned threads : {2u, 3u, 8u}) {
      const Written parts = write_through(board, threads, kKicadPartBytes, TraxSink::kDefaultCapacity);
      EXPECT_TRUE(parts.closed);
      ASSERT_EQ(one.writes.size(), parts.writes.size()) << b.name << ", " << threads << " threads";
      for (std::size_t i = 0; i < one.writes.size(); ++i) {
        ASSERT_EQ(one.writes[i], parts.writes[i]) << b.name << ", " << threads << " threads: write " << i;
      }
    }
  }
}

// Boards written side by side, as a batch's jobs write them: the step
// threads are busy with the other boards, so that a board's nets, its
// drawings and its parts go to whichever thread is free, the caller's alone
// at times. Each file is still the file of one thread, write for write.
TEST(KicadParts, BoardsSideBySideOnSharedThreads) {
  const NamedTrax boards[] = {{"demo", trax_of(fixture::demo_board())},
                              {"largest x 0.03", trax_of(fixture::max_board(0.03))},
                              {"largest x 0.1", trax_of(fixture::max_board(0.1))}};
  std::vector<TraxBoard> read_boards;
  std::vector<Written> ones;
  for (const NamedTrax& b : boards) {
    read_boards.push_back(read(b));
    ones.push_back(write_through(read_boards.back(), 1, kKicadPartBytes, TraxSink::kDefaultCapacity));
  }
  for (const unsigned jobs : {2u, 3u, 8u}) {
    for (const unsigned threads : {2u, 8u}) {
      constexpr std::size_t kRounds = 2;
      std::vector<Written> written(jobs * kRounds);
      run_parts(jobs, written.size(), [&](std::size_t i) {
        written[i] = write_through(read_boards[i % read_boards.size()], threads, 4096, TraxSink::kDefaultCapacity);
      });
      for (std::size_t i = 0; i < written.size(); ++i) {
        const std::size_t b = i % read_boards.size();
        EXPECT_TRUE(written[i].closed);
        EXPECT_EQ(ones[b].writes, written[i].writes)
            << boards[b].name << ", " << jobs << " jobs, " << threads << " threads, job " << i;
      }
    }
  }
}

// The sink keeps its first failure and drops the rest of the file, and the
// threads stop formatting what would be dropped: the destination is handed
// the same writes as with one thread, up to and including the one that
// failed, and close() reports it. Nothing crashes or waits for ever.
TEST(KicadParts, AFailingSinkFailsAsOnOneThread) {
  const NamedTrax boards[] = {{"demo", trax_of(fixture::demo_board())},
                              {"largest x 0.03", trax_of(fixture::max_board(0.03))}};
  constexpr std::size_t kCapacity = 1024;
  for (const NamedTrax& b : boards) {
    const TraxBoard board = read(b);
    const std::size_t chunks = write_through(board, 1, kKicadPartBytes, kCapacity).writes.size();
    ASSERT_GE(chunks, 3u) << b.name;
    for (const RecordingSink::Failure failure : {RecordingSink::Failure::refuse, RecordingSink::Failure::throw_}) {
      for (const std::size_t fail_at : {std::size_t{1}, chunks / 2, chunks}) {
        const Written one = write_through(board, 1, kKicadPartBytes, kCapacity, fail_at, failure);
        EXPECT_FALSE(one.closed);
        EXPECT_EQ(fail_at, one.writes.size()) << b.name;
        EXPECT_EQ(1u, one.failed_writes) << b.name;
        for (const unsigned threads : {2u, 3u, 8u}) {
          for (const std::size_t part_bytes : {std::size_t{1}, std::size_t{900}, kKicadPartBytes}) {
            const Written parts = write_through(board, threads, part_bytes, kCapacity, fail_at, failure);
            const std::string what = b.name + ", failing at write " + std::to_string(fail_at) + " of " +
                                     std::to_string(chunks) + ", " + std::to_string(threads) + " threads, parts of " +
                                     std::to_string(part_bytes);
            EXPECT_FALSE(parts.closed) << what;
            EXPECT_EQ(1u, parts.failed_writes) << what;
            EXPECT_EQ(one.writes, parts.writes) << what;
          }
        }
      }
    }
  }
}

TEST(KicadParts, ABoardThatKicadCannotHoldWritesNothingOnAnyThreads) {
  const TraxBoard board =
      read({"layer 14", TraxText().track(0, 0, 10, 10, 5).via(5, 5, 20).track(0, 0, 1, 1, 10, 14).text()});
  for (const unsigned threads : {1u, 2u, 8u}) {
    RecordingSink sink(1000);
    const std::optional<TraxError> fault = write_kicad_board(board, sink, threads, 1);
    ASSERT_TRUE(fault) << threads << " threads";
    EXPECT_EQ("line 7: a track on layer 14, which a KiCad board does not have", fault->message());
    EXPECT_TRUE(sink.close());
    EXPECT_TRUE(sink.writes.empty()) << threads << " threads";
  }
}

}  // namespace
}  // namespace kalp::kicad

// The max boards of the benchmarks: valid boards whose head counts are the
// promised fraction of the largest the head can describe.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "board_builder.h"
#include "kalp.h"

namespace kalp {
namespace {

unsigned head_word(const fixture::Bytes& b, std::size_t offset) { return b.at(offset) | b.at(offset + 1) << 8; }

TEST(MaxBoard, ConvertsCompletelyWithTheDocumentedHeadCounts) {
  for (double fraction : {0.25, 0.5, 1.0}) {
    SCOPED_TRACE(fraction);
    const fixture::Bytes board = fixture::build(fixture::max_board(fraction));
    const auto n = static_cast<unsigned>(65535 * fraction);
    EXPECT_EQ(n - n % 3, head_word(board, 30));  // module_size, in words
    EXPECT_EQ(n, head_word(board, 32));          // string_size, in bytes
    EXPECT_EQ(n, head_word(board, 34));          // edag_size, in records
    EXPECT_EQ(n, head_word(board, 36));          // line_size, in records
    // The counts describe the whole file.
    EXPECT_EQ(48 + 2 * head_word(board, 30) + head_word(board, 32) + 8 * head_word(board, 34) +
                  8 * head_word(board, 36),
              board.size());

    const ConversionResult r = convert_board(board);
    EXPECT_EQ(kStatusOk, r.status);
    EXPECT_EQ(" OK ! ", r.console);
    // Every kind of record is there.
    for (const char* line : {"\r\nCOMP\r\n", "\r\nCS\r\n", "\r\nCT\r\n", "\r\nCP\r\n", "\r\nFS\r\n",
                             "\r\nFT\r\n", "\r\nFV\r\n", "\r\nENDCOMP\r\n"}) {
      EXPECT_NE(std::string::npos, r.trax.find(line)) << line;
    }
  }
}

TEST(MaxBoard, TheLargestHasAComponentSectionBeyond64KB) {
  const fixture::Bytes board = fixture::build(fixture::max_board(1.0));
  EXPECT_EQ(65535u, head_word(board, 30));
  EXPECT_GT(2 * head_word(board, 30), 65536u);
}

// The random board is pinned byte for byte: a change of the generator or of
// the builder would silently change what the benchmarks and the comparisons
// below measure.
TEST(MaxBoard, TheRandomBoardIsTheLargestWithFixedBytes) {
  const fixture::Bytes board = fixture::build(fixture::random_board());
  for (std::size_t offset : {30, 32, 34, 36}) EXPECT_EQ(65535u, head_word(board, offset)) << offset;
  EXPECT_EQ(1245213u, board.size());
  std::uint64_t fnv1a = 0xcbf29ce484222325u;
  for (std::uint8_t byte : board) fnv1a = (fnv1a ^ byte) * 0x100000001b3u;
  EXPECT_EQ(0xeeb40d4039afebb8u, fnv1a);

  // Each of the three classes of vertex kind, on both copper layers, is about a third.
  const std::size_t tracks = 48 + 2 * 65535 + 65535 + 8 * 65535;
  unsigned classes[2][3] = {};
  for (std::size_t at = tracks; at < board.size(); at += 8) {
    const unsigned type = board[at];
    ASSERT_LT(type >> 4, 2u) << at;
    ++classes[type >> 4][std::min(type & 15, 2u)];
  }
  for (const auto& layer : classes) {
    for (unsigned n : layer) EXPECT_NEAR(65535 / 6, n, 500);
  }

  const ConversionResult r = convert_board(board);
  EXPECT_EQ(kStatusOk, r.status);
  EXPECT_EQ(" OK ! ", r.console);
  // Its board edge, tracks and vias are pinned as well, byte for byte:
  // everything from the first line of the board edge on.
  const std::size_t edge = r.trax.find("\r\nFT\r\n");
  ASSERT_NE(std::string::npos, edge);
  const std::string_view lines = std::string_view(r.trax).substr(edge + 2);
  EXPECT_EQ(2211424u, lines.size());
  fnv1a = 0xcbf29ce484222325u;
  for (char c : lines) fnv1a = (fnv1a ^ static_cast<std::uint8_t>(c)) * 0x100000001b3u;
  EXPECT_EQ(0xe7120eb3e5be9a64u, fnv1a);
}

// The generator is splitmix64: its first outputs for seed 0 as published with it.
TEST(MaxBoard, SplitMix64GivesItsPublishedSequence) {
  fixture::SplitMix64 r(0);
  EXPECT_EQ(0xe220a8397b1dcdafu, r.next());
  EXPECT_EQ(0x6e789e6aa1b965f4u, r.next());
  EXPECT_EQ(0x06c45d188009454fu, r.next());
}

TEST(MaxBoard, FractionZeroIsTheEmptyBoard) {
  const ConversionResult r = convert_board(fixture::build(fixture::max_board(0)));
  EXPECT_EQ(kStatusOk, r.status);
  EXPECT_EQ("PCB FILE 4\r\nENDPCB", r.trax);
}

}  // namespace
}  // namespace kalp

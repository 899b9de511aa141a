// The max boards of the benchmarks: valid boards whose head counts are the
// promised fraction of the largest the head can describe.
#include <gtest/gtest.h>

#include <string>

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

TEST(MaxBoard, FractionZeroIsTheEmptyBoard) {
  const ConversionResult r = convert_board(fixture::build(fixture::max_board(0)));
  EXPECT_EQ(kStatusOk, r.status);
  EXPECT_EQ("PCB FILE 4\r\nENDPCB", r.trax);
}

}  // namespace
}  // namespace kalp

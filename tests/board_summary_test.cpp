/*
 * Builds small boards from TRAX text, reads them with read_trax and compares the whole text that
 * summarize and format_summary make of them. Comparing the full text pins the wording and the
 * column alignment as well as the numbers. One board gives a nonzero count in each row, the other
 * has no objects.
 */
#include "board_summary.h"

#include <gtest/gtest.h>

#include "test_support.h"
#include "trax_in.h"

namespace kalp::view {
namespace {

std::string summary_of(std::string_view body) {
  const TraxReadResult read = read_trax(test::trax_file(body));
  // The message is evaluated only when the expectation fails, so read.error is not dereferenced
  // after a good read.
  EXPECT_FALSE(read.error) << read.error->message();
  return read.board ? format_summary(summarize(*read.board)) : std::string();
}

TEST(BoardSummary, CountsEveryKindAndTheTracksAndPadsPerLayer) {
  const std::string body =
      "COMP\nU1\nDIP8    \nNE555\n300 9 75 16 10 7\n0 0 75 16 10 7\n5000 5000 1 1 2\n"
      "CS\n10 20 45 17 10 7\nPIN1\nCT\n1 2 3 4 10 7\n"
      "CP\n10 10 60 60 1 28 1 13\n1           \nCP\n65535 10 60 60 1 28 1 1\n2           \nENDCOMP\n"
      "FS\n5 5 75 16 10 6\n*?*\n"
      "FT\n7 8 9 10 10 11\nFT\n0 0 10 10 10 5\nFT\n0 0 10 10 10 1\nFT\n0 0 10 10 10 1\n"
      "FV\n1 65000 40 0\n";
  // The FT on layer 11 counts as board edge, which leaves three tracks. The pad at x 65535 and the
  // via at y 65000 set the extent by their centres: half the pad's 60 is not added.
  EXPECT_EQ(
      "components                        1\n"
      "pads                              2   layer 1: 1, layer 13: 1\n"
      "component outline segments        1\n"
      "component texts                   3\n"
      "free texts                        1\n"
      "tracks                            3   layer 1: 2, layer 5: 1\n"
      "vias                              1\n"
      "board-edge segments               1\n"
      "extent                      x 0 to 65535, y 0 to 65000\n",
      summary_of(body))
      << "the reference point is not drawn and takes no part in the extent";
}

TEST(BoardSummary, EmptyBoardHasNoExtent) {
  EXPECT_EQ(
      "components                        0\n"
      "pads                              0\n"
      "component outline segments        0\n"
      "component texts                   0\n"
      "free texts                        0\n"
      "tracks                            0\n"
      "vias                              0\n"
      "board-edge segments               0\n"
      "extent                      none (no objects)\n",
      summary_of(""));
}

}  // namespace
}  // namespace kalp::view

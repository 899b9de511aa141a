// Every seed board, every cut of two boards and every flipped bit of the demo
// board, converted in memory: each conversion keeps the converter's promises
// (the fuzz target's invariants), and a cut only ever shortens the output.
#include <gtest/gtest.h>

#include <string>

#include "board_builder.h"
#include "board_cases.h"
#include "invariants.h"
#include "test_support.h"

namespace kalp::test {
namespace {

using fixture::Bytes;

TEST(SeedBoards, ValidOnesConvertCompletely) {
  for (const NamedBoard& b : valid_boards()) {
    const ConversionResult r = convert(b.bytes);
    EXPECT_EQ("", fuzz::broken_invariant(b.bytes, r)) << b.name;
    EXPECT_EQ(0, r.status) << b.name;
  }
}

TEST(SeedBoards, DamagedOnesKeepThePromises) {
  for (const DamagedBoard& b : damaged_boards()) {
    const ConversionResult r = convert(b.bytes);
    EXPECT_EQ("", fuzz::broken_invariant(b.bytes, r)) << b.name;
    EXPECT_EQ("", fuzz::boards_only_difference(b.bytes, r)) << b.name;
    EXPECT_EQ("", fuzz::threads_difference(b.bytes, r)) << b.name;
    EXPECT_EQ(255, r.status) << b.name;
  }
}

// The TRAX file without its trailer.
std::string body(const ConversionResult& r) { return r.trax.substr(0, r.trax.size() - 6); }

// The sections lie in the file in the order in which they are converted, and
// neither board has a y above 32000, so a cut can only take records off the end.
TEST(Truncation, EveryCutShortensTheOutputAndIsReported) {
  for (const auto& [name, board] : {std::pair{"demo", fixture::demo_board()}, std::pair{"rich", rich_board()}}) {
    const Bytes whole = fixture::build(board);
    std::string longer = body(convert(whole));
    for (std::size_t size = whole.size(); size-- > 0;) {
      const Bytes part(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size));
      const ConversionResult r = convert(part);
      ASSERT_EQ("", fuzz::broken_invariant(part, r)) << name << " cut at " << size;
      ASSERT_EQ("", fuzz::boards_only_difference(part, r)) << name << " cut at " << size;
      ASSERT_EQ("", fuzz::threads_difference(part, r)) << name << " cut at " << size;
      ASSERT_EQ(size == 0 ? 0 : 255, r.status) << name << " cut at " << size;
      const std::string shorter = body(r);
      ASSERT_EQ(shorter, longer.substr(0, shorter.size())) << name << " cut at " << size;
      longer = shorter;
    }
  }
}

TEST(BitFlips, EveryBitOfTheDemoBoard) {
  const Bytes whole = fixture::build(fixture::demo_board());
  for (std::size_t i = 0; i < whole.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      Bytes flipped = whole;
      flipped[i] = static_cast<std::uint8_t>(flipped[i] ^ 1u << bit);
      const ConversionResult r = convert(flipped);
      ASSERT_EQ("", fuzz::broken_invariant(flipped, r)) << "byte " << i << " bit " << bit;
      ASSERT_EQ("", fuzz::boards_only_difference(flipped, r)) << "byte " << i << " bit " << bit;
      ASSERT_EQ("", fuzz::threads_difference(flipped, r)) << "byte " << i << " bit " << bit;
    }
  }
}

}  // namespace
}  // namespace kalp::test

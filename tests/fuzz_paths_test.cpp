// The file-path and sink fuzz targets' invariants over their seed boards:
// every board lent as exact copies and through the real board file on an
// anonymous file gives what it gives in memory, also when the file shrinks
// under each lent section, and every sink capacity gives the default
// sink's bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board_cases.h"
#include "invariants.h"
#include "paths.h"

namespace kalp::test {
namespace {

std::vector<NamedBoard> seeds() {
  std::vector<NamedBoard> all = valid_boards();
  for (const DamagedBoard& b : damaged_boards()) all.push_back({b.name, b.bytes});
  for (NamedBoard& b : large_boards()) all.push_back(std::move(b));
  return all;
}

TEST(FilePaths, EverySeedGivesWhatItGivesInMemory) {
  for (const NamedBoard& b : seeds()) {
    const ConversionResult r = convert_board(b.bytes);
    ASSERT_EQ("", fuzz::broken_invariant(b.bytes, r)) << b.name;
    EXPECT_EQ("", fuzz::file_path_difference(b.bytes, fuzz::choice_of(b.bytes), r)) << b.name;
  }
}

// Each lent section of the large boards, the file shrunk after its lend to
// a size at the section's start, inside its first page, in the middle and
// one byte before its end.
TEST(FilePaths, TheFileShrinksUnderEachLentSection) {
  for (const NamedBoard& b : large_boards()) {
    const ConversionResult r = convert_board(b.bytes);
    for (std::uint32_t lend = 0; lend < 3; ++lend) {
      for (const std::uint32_t within : {0u, 1000u, 4096u * 7 + 5, 65535u}) {
        // choice % lends picks the lend, choice >> 8 the size within it.
        const std::uint32_t choice = within << 8 | lend;
        EXPECT_EQ("", fuzz::file_path_difference(b.bytes, choice, r)) << b.name << " " << lend << " " << within;
      }
    }
  }
}

TEST(Sinks, EveryCapacityGivesTheDefaultSinksBytes) {
  for (const NamedBoard& b : seeds()) {
    const ConversionResult r = convert_board(b.bytes);
    for (const std::size_t capacity : {1, 2, 9, 10, 11, 127, 128, 129, 255, 4096, 65537, 300000}) {
      ASSERT_EQ("", fuzz::sink_difference(b.bytes, capacity, r)) << b.name;
    }
  }
}

}  // namespace
}  // namespace kalp::test

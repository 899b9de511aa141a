// The command-line fuzz target's invariants over its seeds and over command
// lines drawn from a fixed sequence of numbers: on a made-up file system,
// every board gets exactly one job, in bytewise order under a folder, no
// two boards write one file and no TRAX file is a board of the run.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "plan_invariants.h"
#include "plan_seeds.h"

namespace kalp::test {
namespace {

TEST(PlanFuzz, EverySeedKeepsThePromises) {
  for (const std::vector<std::uint8_t>& seed : fuzz::plan_seeds()) {
    EXPECT_EQ("", fuzz::broken_plan(seed)) << std::string(seed.begin() + 2, seed.end());
  }
}

TEST(PlanFuzz, DrawnCommandLinesKeepThePromises) {
  // Names of few letters, slashes, dots and .brd, so that they meet often.
  const std::uint8_t parts[] = {'a', 'b', 'x', 1, 1, 2, 2, 3, 4, 5, 0, 0, 0, 6, 0xff};
  std::uint64_t state = 0x2545f4914f6cdd1dull;
  auto next = [&] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::uint32_t>(state >> 33);
  };
  for (int i = 0; i < 20000; ++i) {
    std::vector<std::uint8_t> input{static_cast<std::uint8_t>(next() % 8), static_cast<std::uint8_t>(next())};
    const std::uint32_t length = next() % 24;
    for (std::uint32_t j = 0; j < length; ++j) input.push_back(parts[next() % sizeof parts]);
    ASSERT_EQ("", fuzz::broken_plan(input)) << "command line " << i;
  }
}

}  // namespace
}  // namespace kalp::test

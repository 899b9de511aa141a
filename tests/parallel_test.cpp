#include "parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

namespace {

TEST(RunParts, EachPartRunsOnceWhateverTheThreads) {
  struct Case {
    unsigned threads;
    std::size_t parts;
  };
  for (const Case c :
       {Case{1, 0}, Case{1, 5}, Case{4, 0}, Case{4, 1}, Case{4, 3}, Case{4, 4}, Case{3, 100}, Case{8, 1000}}) {
    std::vector<std::atomic<int>> runs(c.parts);
    kalp::run_parts(c.threads, c.parts, [&](std::size_t i) { ++runs[i]; });
    for (std::size_t i = 0; i < c.parts; ++i) {
      EXPECT_EQ(runs[i], 1) << c.threads << " threads, " << c.parts << " parts: part " << i;
    }
  }
}

TEST(RunParts, AThrownFaultReachesTheCallerAfterEveryThreadStopped) {
  for (const unsigned threads : {1u, 4u}) {
    std::atomic<int> running{0}, after{0};
    EXPECT_THROW(kalp::run_parts(threads, 64,
                                 [&](std::size_t i) {
                                   ++running;
                                   if (i == 5) {
                                     --running;
                                     throw std::runtime_error("part 5");
                                   }
                                   --running;
                                 }),
                 std::runtime_error);
    // Nothing runs on once the call has returned.
    after = running.load();
    EXPECT_EQ(after, 0);
  }
}

TEST(StepThreads, SharesTheCoresAmongTheBoardsRunning) {
  EXPECT_GE(kalp::step_threads(1), 1u);
  EXPECT_LE(kalp::step_threads(1), kalp::kMostStepThreads);
  EXPECT_EQ(kalp::step_threads(100000), 1u);
  EXPECT_GE(kalp::step_threads(0), kalp::step_threads(1));
}

}  // namespace

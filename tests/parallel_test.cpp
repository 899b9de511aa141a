/*
 * Tests kalp::run_parts and kalp::step_threads by counting from inside the parts. Each part bumps
 * an atomic counter, because parts may run on several threads at once, and the counts are compared
 * after the call returns. That comparison relies on run_parts blocking until its parts have ended,
 * a rule the throwing test checks directly.
 */
#include "parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

TEST(RunParts, EachPartRunsOnceWhateverTheThreads) {
  struct Case {
    unsigned threads;
    std::size_t parts;
  };
  // The pairs cover no parts at all, fewer parts than threads, as many, and far more; with no
  // parts, runs is empty and the callback must not be called.
  for (const Case c : {Case{1, 0}, Case{1, 5}, Case{4, 0}, Case{4, 1}, Case{4, 3}, Case{4, 4}, Case{3, 100},
                       Case{8, 1000}, Case{64, 7}}) {
    std::vector<std::atomic<int>> runs(c.parts);
    kalp::run_parts(c.threads, c.parts, [&](std::size_t i) { ++runs[i]; });
    for (std::size_t i = 0; i < c.parts; ++i) {
      EXPECT_EQ(runs[i], 1) << c.threads << " threads, " << c.parts << " parts: part " << i;
    }
  }
}

// Several boards' steps at once share the pool's threads, and a part may
// itself run a step in parts: every call still gets each of its parts run once.
TEST(RunParts, CallsAtOnceAndCallsWithinParts) {
  constexpr std::size_t kCallers = 6, kParts = 200, kInner = 9;
  std::vector<std::vector<std::atomic<int>>> runs(kCallers);
  // Atomics can be neither copied nor moved, so a whole vector is moved in rather than resized.
  for (auto& r : runs) r = std::vector<std::atomic<int>>(kParts * kInner);
  std::vector<std::thread> callers;
  for (std::size_t c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int round = 0; round < 5; ++round) {
        kalp::run_parts(8, kParts, [&](std::size_t i) {
          // Each pair of i and j has its own slot: i = 2, j = 3 gives 2 * 9 + 3 = 21. Five rounds
          // leave 5 in each.
          kalp::run_parts(3, kInner, [&](std::size_t j) { ++runs[c][i * kInner + j]; });
        });
      }
    });
  }
  for (std::thread& t : callers) t.join();
  for (std::size_t c = 0; c < kCallers; ++c) {
    for (std::size_t i = 0; i < kParts * kInner; ++i) ASSERT_EQ(runs[c][i], 5) << "caller " << c << ", part " << i;
  }
}

TEST(RunParts, AThrownFaultReachesTheCallerOnceEveryPartBegunHasEnded) {
  for (const unsigned threads : {1u, 4u, 8u}) {
    std::atomic<int> running{0}, begun{0};
    EXPECT_THROW(kalp::run_parts(threads, 10000,
                                 [&](std::size_t i) {
                                   ++running;
                                   ++begun;
                                   if (i == 5) {
                                     // The throw skips the decrement below, so without this one
                                     // running would end at 1.
                                     --running;
                                     throw std::runtime_error("part 5");
                                   }
                                   std::this_thread::yield();
                                   --running;
                                 }),
                 std::runtime_error)
        << threads << " threads";
    EXPECT_EQ(running.load(), 0) << threads << " threads";
    // No part is begun once the call has returned, and the parts after the
    // fault were not all begun.
    const int seen = begun.load();
    // Gives a part begun late the time to show up in begun.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(seen, begun.load()) << threads << " threads";
    EXPECT_LT(seen, 10000) << threads << " threads";
  }
}

TEST(StepThreads, SharesTheCoresAmongTheBoardsRunning) {
  EXPECT_GE(kalp::step_threads(1), 1u);
  EXPECT_LE(kalp::step_threads(1), kalp::kMostStepThreads);
  // However many boards share the cores, each keeps one thread.
  EXPECT_EQ(kalp::step_threads(100000), 1u);
  EXPECT_GE(kalp::step_threads(0), kalp::step_threads(1));
}

}  // namespace

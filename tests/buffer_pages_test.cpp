// Faulting in a buffer's pages ahead changes none of its bytes, wherever the
// range begins and ends.
#include "buffer_pages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace kalp {
namespace {

TEST(BufferPages, PopulatingLeavesEveryByteAsItWas) {
  std::vector<std::uint8_t> bytes(5 * 4096 + 123);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
  const std::vector<std::uint8_t> before = bytes;
  struct Range {
    std::size_t offset, size;
  };
  for (const Range& r : {Range{0, bytes.size()}, Range{1, 4096}, Range{4095, 2}, Range{100, 0}, Range{bytes.size(), 0},
                         Range{3 * 4096 + 5, 2 * 4096 + 118}}) {
    populate_pages(bytes.data() + r.offset, r.size);
    ASSERT_EQ(before, bytes) << r.offset << " " << r.size;
  }
}

// Ranges cut into stretches of 1 MB on the step threads: every byte stays
// as it was, empty ranges among them included, and where the system can
// populate, every page of every range is present afterwards.
TEST(BufferPages, RangesInStretchesOnThreads) {
  constexpr std::size_t kMb = std::size_t{1} << 20;
  const std::size_t sizes[] = {0, 1, kMb - 1, kMb, kMb + 1, 0, 3 * kMb + kMb / 2};
  for (const unsigned threads : {1u, 2u, 8u}) {
    std::vector<std::vector<std::uint8_t>> buffers;
    std::vector<PageRange> ranges;
    for (const std::size_t size : sizes) {
      std::vector<std::uint8_t>& b = buffers.emplace_back(size);
      for (std::size_t i = 0; i < size; i += 4093) b[i] = static_cast<std::uint8_t>(i % 251 + 1);
      ranges.push_back({b.data(), size});
    }
    const std::vector<std::vector<std::uint8_t>> before = buffers;
    populate_pages_in_stretches(ranges, threads);
    EXPECT_EQ(before, buffers) << threads << " threads";
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    // Fresh pages of an anonymous mapping, none touched before.
    const std::size_t page = 4096, n = 2 * kMb + 3 * page;
    void* fresh = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(MAP_FAILED, fresh);
    const PageRange two[] = {{fresh, kMb + page}, {static_cast<char*>(fresh) + kMb + page, n - kMb - page}};
    populate_pages_in_stretches(two, threads);
    std::vector<unsigned char> present(n / page);
    ASSERT_EQ(0, mincore(fresh, n, present.data()));
    for (std::size_t i = 0; i < present.size(); ++i) EXPECT_TRUE(present[i] & 1) << "page " << i << ", " << threads;
    munmap(fresh, n);
#endif
  }
}

}  // namespace
}  // namespace kalp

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

// The bytes of a range outside a stretch already faulted in: before it,
// behind it, both, neither, and the whole range where the stretch is empty.
TEST(BufferPages, WhatLiesOutsideAStretch) {
  char bytes[100];
  struct Piece {
    std::size_t offset, size;
  };
  struct Case {
    const char* name;
    std::size_t offset, size;  // the range
    std::size_t begin, end;    // the stretch, or none where both are 0
    std::vector<Piece> rest;
  };
  const Case cases[] = {
      {"stretch inside", 10, 80, 30, 50, {{10, 20}, {50, 40}}},
      {"stretch covers it", 10, 80, 5, 100, {}},
      {"stretch is it", 10, 80, 10, 90, {}},
      {"stretch over its start", 10, 80, 5, 40, {{40, 50}}},
      {"stretch over its end", 10, 80, 60, 100, {{10, 50}}},
      {"stretch before", 50, 20, 5, 30, {{50, 20}}},
      {"stretch right before", 50, 20, 30, 50, {{50, 20}}},
      {"stretch behind", 10, 20, 60, 90, {{10, 20}}},
      {"stretch right behind", 10, 20, 30, 90, {{10, 20}}},
      {"empty stretch inside", 10, 20, 15, 15, {{10, 20}}},
      {"no stretch", 10, 20, 0, 0, {{10, 20}}},
      {"empty range", 40, 0, 30, 50, {}},
  };
  for (const Case& c : cases) {
    const bool none = c.begin == 0 && c.end == 0;
    const auto at = [&](std::size_t i) { return none ? 0 : reinterpret_cast<std::uintptr_t>(bytes + i); };
    PageRange rest[2];
    std::vector<Piece> got;
    for (const PageRange& r : outside({bytes + c.offset, c.size}, at(c.begin), at(c.end), rest)) {
      got.push_back({static_cast<std::size_t>(static_cast<char*>(r.data) - bytes), r.size});
    }
    ASSERT_EQ(c.rest.size(), got.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(c.rest[i].offset, got[i].offset) << c.name << " " << i;
      EXPECT_EQ(c.rest[i].size, got[i].size) << c.name << " " << i;
    }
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

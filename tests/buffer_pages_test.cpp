// Faulting in a buffer's pages ahead changes none of its bytes, wherever the
// range begins and ends.
#include "buffer_pages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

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

}  // namespace
}  // namespace kalp

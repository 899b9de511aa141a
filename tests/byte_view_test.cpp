/*
 * Checks the little-endian loads, the range checks of ByteView and the decoding of two board
 * records from hand-made bytes. Each byte that matters has its own value, so a field read from the
 * wrong offset or in the wrong byte order shows up.
 */
#include "byte_view.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>

#include "orcad_file.h"

namespace kalp {
namespace {

TEST(LoadLittleEndian, BuildsValuesFromBytesLowFirst) {
  const std::array<std::uint8_t, 4> b{0x34, 0x12, 0xff, 0x80};
  EXPECT_EQ(0x1234, load_u16le(std::span<const std::uint8_t, 2>(b.data(), 2)));
  EXPECT_EQ(0x80ff, load_u16le(std::span<const std::uint8_t, 2>(b.data() + 2, 2)));
  EXPECT_EQ(0x80ff1234u, load_u32le(b));
}

TEST(ByteView, RefusesEveryRangeThatLeavesTheView) {
  const std::array<std::uint8_t, 8> b{};
  const ByteView v(b.data(), b.size());
  EXPECT_TRUE(v.has(0, 8));
  // An empty range may begin at the end of the view, but not behind it.
  EXPECT_TRUE(v.has(8, 0));
  EXPECT_FALSE(v.has(1, 8));
  EXPECT_FALSE(v.has(9, 0));
  // The sum offset + n would wrap around.
  EXPECT_FALSE(v.has(4, std::numeric_limits<std::size_t>::max()));
  EXPECT_TRUE(v.fixed<4>(4).has_value());
  EXPECT_FALSE(v.fixed<4>(5).has_value());
  EXPECT_FALSE(v.sub(7, 2).has_value());
  EXPECT_EQ(2u, v.sub(6, 2)->size());
}

// One-byte string_long moves the next three words to offsets 1, 3 and 5: 0x64, 0x01 at offset 3
// gives 356.
TEST(BoardRecords, DecodeOddOffsetWordsOfTheTextAttributes) {
  const std::array<std::uint8_t, 12> b{5, 0x3d, 0x00, 0x64, 0x01, 0x02, 0x01, 17, 0xd0, 0x07, 0xe8, 0x03};
  const orCAD_STRING_FLAG f = decode_string_flag(b);
  EXPECT_EQ(5, f.string_long);
  EXPECT_EQ(61, f.v_size);
  EXPECT_EQ(356, f.h_size);
  EXPECT_EQ(258, f.dir);
  EXPECT_EQ(17, f.lay);
  EXPECT_EQ(2000, f.xy.y);
  EXPECT_EQ(1000, f.xy.x);
}

TEST(BoardRecords, DecodePadSizesYFirst) {
  std::array<std::uint8_t, 24> b{};
  b[12] = 3;
  b[13] = 30;  // size along y
  b[15] = 60;  // size along x
  b[17] = 1;
  b[18] = 2;
  b[19] = 255;
  b[20] = 0x10;
  b[22] = 0x20;
  const orCAD_PAD p = decode_pad(b);
  EXPECT_EQ(3, p.type);
  EXPECT_EQ(30, p.vh_size.y);
  EXPECT_EQ(60, p.vh_size.x);
  EXPECT_EQ(1, p.oritent);
  EXPECT_EQ(2, p.lay);
  EXPECT_EQ(255, p.drill);
  EXPECT_EQ(0x10, p.xy.y);
  EXPECT_EQ(0x20, p.xy.x);
  // dip points into the record itself and is no copy, so the bytes must outlive the decoded pad.
  EXPECT_EQ(b.data(), p.dip);
}

}  // namespace
}  // namespace kalp

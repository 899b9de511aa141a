// Text placement: TRAX size, count, anchor and direction from orCAD text attributes.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "kalp_con.h"

namespace kalp {
namespace {

// Zero picks the component offset: the 16-bit product 3 x count x h halved, less h / 2, then
// halved again. For 5 characters at h 100 that is 1500, 750, 700 and 350.
constexpr std::uint8_t kComponentRule = 0;
// The free-text offset goes by the parity of the count: 3 x (count / 2) x h halved, plus h / 2 for
// an even count or 5 x h / 4 for an odd one. For 5 characters at h 100 that is 300 + 125 = 425.
// Nonzero values other than 1 select it too, as the case with rule 200 checks.
constexpr std::uint8_t kFreeTextRule = 1;

// One row of the tables below, filled by position: the name, the inputs up to `rule`, then the
// expected results. Swapping two fields of like type would still compile and silently change what
// each row checks.
struct PlaceCase {
  // Becomes the suffix of the test's name, so it must be unique within its instantiation and hold
  // only letters, digits and underscores.
  const char* name;
  std::uint8_t L;
  std::uint16_t h, v, dir, ox, oy;
  std::uint8_t rule;
  std::uint16_t size, x, y;
  std::uint8_t trax_dir;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// PlaceCase. Without it a failure would print the parameter as raw bytes.
void PrintTo(const PlaceCase& c, std::ostream* os) { *os << c.name; }

class Placement : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(Placement, SizeAnchorAndDirection) {
  const PlaceCase& c = GetParam();
  orCAD_STRING_FLAG flag;
  flag.string_long = c.L;
  flag.h_size = c.h;
  flag.v_size = c.v;
  flag.dir = c.dir;
  // Differs from the 7 preset in `t`, so a layer copied from the orCAD side would show.
  flag.lay = 99;
  // The vertical coordinate comes first here, while the TRAX point below takes x first. In free_0
  // the 1000 ends up in x as 1425 and the 2000 in y as 2030.
  flag.xy = {c.oy, c.ox};
  TRAX_STRING t;
  t.width = 10;
  t.lay = 7;
  t.dir = 200;  // a preset that only an unknown orientation keeps
  t.xy = {11, 22};
  string_flag_equ(flag, t, c.rule);
  EXPECT_EQ(c.size, t.size);
  // The count arrives unchanged even when the orientation is unknown.
  EXPECT_EQ(c.L, t.string_size);
  EXPECT_EQ(c.x, t.xy.x);
  EXPECT_EQ(c.y, t.xy.y);
  EXPECT_EQ(c.trax_dir, t.dir);
  EXPECT_EQ(10, t.width);  // the caller's fields stay
  EXPECT_EQ(7, t.lay);
}

// Anchor (1000, 2000), h 100, v 61, 5 characters: size 150; offset 425 for a
// free text, 350 for a component text.
INSTANTIATE_TEST_SUITE_P(
    WorkedExample, Placement,
    ::testing::Values(PlaceCase{"free_0", 5, 100, 61, 0, 1000, 2000, kFreeTextRule, 150, 1425, 2030, 16},
                      PlaceCase{"free_1", 5, 100, 61, 1, 1000, 2000, kFreeTextRule, 150, 969, 2425, 17},
                      PlaceCase{"free_2", 5, 100, 61, 2, 1000, 2000, kFreeTextRule, 150, 575, 1969, 18},
                      PlaceCase{"free_3", 5, 100, 61, 3, 1000, 2000, kFreeTextRule, 150, 1030, 1575, 19},
                      PlaceCase{"free_256", 5, 100, 61, 256, 1000, 2000, kFreeTextRule, 150, 575, 2030, 0},
                      PlaceCase{"free_257", 5, 100, 61, 257, 1000, 2000, kFreeTextRule, 150, 969, 1575, 3},
                      PlaceCase{"free_258", 5, 100, 61, 258, 1000, 2000, kFreeTextRule, 150, 1425, 1969, 2},
                      PlaceCase{"free_259", 5, 100, 61, 259, 1000, 2000, kFreeTextRule, 150, 1030, 2425, 1},
                      PlaceCase{"component_0", 5, 100, 61, 0, 1000, 2000, kComponentRule, 150, 1350, 2030, 16},
                      PlaceCase{"component_1", 5, 100, 61, 1, 1000, 2000, kComponentRule, 150, 969, 2350, 17},
                      PlaceCase{"component_257", 5, 100, 61, 257, 1000, 2000, kComponentRule, 150, 969, 1650, 3},
                      PlaceCase{"component_258", 5, 100, 61, 258, 1000, 2000, kComponentRule, 150, 1350, 1969, 2},
                      PlaceCase{"any_nonzero_rule_is_free", 5, 100, 61, 0, 1000, 2000, 200, 150, 1425, 2030, 16}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Arithmetic, Placement,
    ::testing::Values(
        // Free-text rule by parity: 7 characters: a 549, 274 + 76; 4 characters: 183 + 30.
        PlaceCase{"free_odd_count", 7, 61, 0, 0, 1000, 2000, kFreeTextRule, 91, 1350, 2000, 16},
        PlaceCase{"free_even_count", 4, 61, 0, 0, 1000, 2000, kFreeTextRule, 91, 1213, 2000, 16},
        // 3 x 21846 wraps to 2.
        PlaceCase{"size_at_the_top", 0, 21845, 0, 256, 0, 0, kFreeTextRule, 32767, 54614, 0, 0},
        PlaceCase{"size_wraps", 0, 21846, 0, 256, 0, 0, kFreeTextRule, 1, 54613, 0, 0},
        // No characters: 0 - 50 wraps to 65486, halved to 32743; the free rule gives h >> 1.
        PlaceCase{"component_no_characters", 0, 100, 0, 0, 0, 0, kComponentRule, 150, 32743, 0, 16},
        PlaceCase{"free_no_characters", 0, 100, 0, 0, 0, 0, kFreeTextRule, 150, 50, 0, 16},
        // 3 x 8 x 3000 = 72000 wraps to 6464; 3232 - 1500 = 1732; 866.
        PlaceCase{"product_wraps", 8, 3000, 0, 0, 0, 0, kComponentRule, 4500, 866, 0, 16},
        // 3 x 127 x 65535 wraps to 65155, halved 32577; 5 x 65535 wraps to 65531, quartered 16382.
        PlaceCase{"free_product_wraps", 255, 65535, 0, 0, 0, 0, kFreeTextRule, 32766, 48959, 0, 16},
        PlaceCase{"offset_sum_wraps", 0, 100, 0, 0, 65500, 0, kFreeTextRule, 150, 14, 0, 16},
        PlaceCase{"offset_difference_wraps", 0, 100, 0, 2, 20, 0, kFreeTextRule, 150, 65506, 0, 18},
        // The move across the text: exact, truncated toward zero, low 16 bits kept.
        PlaceCase{"half_below_40", 0, 0, 61, 2, 0, 40, kFreeTextRule, 0, 0, 9, 18},
        PlaceCase{"half_below_31", 0, 0, 61, 2, 0, 31, kFreeTextRule, 0, 0, 0, 18},
        PlaceCase{"half_below_30", 0, 0, 61, 2, 0, 30, kFreeTextRule, 0, 0, 0, 18},
        PlaceCase{"half_below_10", 0, 0, 61, 2, 0, 10, kFreeTextRule, 0, 0, 65516, 18},
        PlaceCase{"half_above_2000", 0, 0, 61, 0, 0, 2000, kFreeTextRule, 0, 0, 2030, 16},
        PlaceCase{"half_above_wraps", 0, 0, 2000, 0, 0, 65000, kFreeTextRule, 0, 0, 464, 16},
        PlaceCase{"half_across_x_below", 0, 0, 61, 1, 10, 0, kFreeTextRule, 0, 65516, 0, 17},
        PlaceCase{"half_across_x_above", 0, 0, 65535, 3, 65535, 0, kFreeTextRule, 0, 32766, 0, 19},
        PlaceCase{"half_across_even_size", 0, 0, 60, 257, 29, 0, kFreeTextRule, 0, 65535, 0, 3}),
    [](const auto& info) { return std::string(info.param.name); });

// Only 0 to 3 and 256 to 259 are orientations, compared as whole values: masking 4 or 260 to its
// low two bits would wrongly give a known one. Size and count are still set, while the anchor and
// direction keep their presets.
INSTANTIATE_TEST_SUITE_P(
    UnknownOrientation, Placement,
    ::testing::Values(PlaceCase{"dir_4", 5, 100, 61, 4, 1000, 2000, kFreeTextRule, 150, 11, 22, 200},
                      PlaceCase{"dir_255", 5, 100, 61, 255, 1000, 2000, kComponentRule, 150, 11, 22, 200},
                      PlaceCase{"dir_260", 5, 100, 61, 260, 1000, 2000, kFreeTextRule, 150, 11, 22, 200},
                      PlaceCase{"dir_65535", 0, 21846, 61, 65535, 1000, 2000, kFreeTextRule, 1, 11, 22, 200}),
    [](const auto& info) { return std::string(info.param.name); });

// The blanks are counted over the whole field, whatever the count says, and subtracted with a
// floor of zero; only then is the result capped at 8. Count 12 with two blanks gives 10, then 8;
// capping first would give 6.
TEST(TrimComponentText, LowersTheCountByTheFieldsTrailingBlanks) {
  struct Case {
    const char* name;
    std::array<std::uint8_t, 8> chars;
    std::uint8_t count, trimmed;
  };
  // The array reference accepts only literals of exactly eight characters plus the terminator, so
  // a miscounted field fails to compile. The terminator is not copied.
  const auto field = [](const char (&s)[9]) {
    std::array<std::uint8_t, 8> a{};
    for (int i = 0; i < 8; ++i) a[i] = static_cast<std::uint8_t>(s[i]);
    return a;
  };
  // The zero replaces the only trailing blank, so nothing is trimmed and the count stays 8.
  std::array<std::uint8_t, 8> zero_last = field("ABCDEFG ");
  zero_last[7] = 0;
  const Case cases[] = {
      {"two characters and six blanks", field("R1      "), 8, 2},
      {"eight blanks", field("        "), 8, 0},
      {"a zero byte ends the trim", zero_last, 8, 8},
      {"an inner blank stays", field("A B     "), 8, 3},
      {"no blanks", field("ABCDEFGH"), 8, 8},
      {"only code 32 is a blank", field("AB\t     "), 8, 3},
      {"count smaller than the blanks stops at zero", field("AB      "), 3, 0},
      {"count zero stays zero", field("        "), 0, 0},
      {"count beyond the field is held at 8", field("ABCDEFGH"), 200, 8},
      {"count beyond the field, trimmed, then held", field("ABCDEF  "), 12, 8},
      {"count beyond the field, all blanks", field("        "), 9, 1},
  };
  for (const Case& c : cases) {
    // A fresh flag for each case, because the call lowers the count in place.
    orCAD_STRING_FLAG flag;
    flag.string_long = c.count;
    pro_com_str(c.chars, flag);
    EXPECT_EQ(c.trimmed, flag.string_long) << c.name;
  }
}

}  // namespace
}  // namespace kalp

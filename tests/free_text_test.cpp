// Free texts: every stored text as one FS record.
#include <gtest/gtest.h>

#include <string>

#include "board_builder.h"
#include "test_support.h"

namespace kalp {
namespace {

using fixture::Board;
using fixture::Text;
using test::convert;
using test::dos;
using test::trax_file;

// The board holds nothing but the texts, so the expected outputs have FS records alone.
ConversionResult convert_texts(const std::vector<Text>& texts) {
  Board b;
  b.free_texts = texts;
  return convert(b);
}

TEST(FreeTexts, ThreeCharacterTextInA27ByteSection) {
  Board b;
  b.free_texts = {{"ABC", {}, 61, 100, 0, 17, 1000, 2000}};
  // 48 bytes come before the section; the record is 24 bytes and its 3 characters.
  ASSERT_EQ(48u + 27u, fixture::build(b).size());
  // The anchor's x becomes 1000 + 150 + 125 = 1275. Its y is 32000 - 2000 = 30000, less half of 61
  // rounded down, 30, which gives 29970. The size 100 goes out as 150.
  const ConversionResult r = convert(b);
  // 3 characters: 3 x 1 x 100 = 300, halved 150, plus 5 x 100 quartered 125.
  EXPECT_EQ(trax_file("FS\n1275 29970 150 16 10 1\nABC\n"), r.trax);
  EXPECT_EQ(" OK ! ", r.console);
  EXPECT_EQ(0, r.status);
}

TEST(FreeTexts, LayerCodes) {
  struct Case {
    std::uint8_t code;
    const char* layer;
  };
  // Four codes have a layer of their own or share 7 with the unknown ones: 2, 18 and 255 stand for
  // codes outside the known set and must fall back to 7.
  for (const Case c : {Case{0, "8"}, Case{1, "6"}, Case{16, "7"}, Case{17, "1"}, Case{2, "7"}, Case{18, "7"},
                       Case{255, "7"}}) {
    const ConversionResult r = convert_texts({{"T", {}, 0, 0, 0, c.code, 0, 0}});
    EXPECT_EQ(trax_file(std::string("FS\n0 32000 0 16 10 ") + c.layer + "\nT\n"), r.trax) << int(c.code);
  }
}

TEST(FreeTexts, EmptyTextIsMarkedAndMovedByHalfItsSize) {
  // The shift is 100 / 2 = 50. The three characters of the mark do not count as text: by the rule
  // for "ABC" they would move it by 275.
  const ConversionResult r = convert_texts({{"", {}, 0, 100, 0, 0, 1000, 0}});
  EXPECT_EQ(trax_file("FS\n1050 32000 150 16 10 8\n*?*\n"), r.trax);
  EXPECT_EQ(0, r.status);
}

TEST(FreeTexts, CharactersGoOutAsStored) {
  // Trailing blanks are part of the text; a line feed and a CR are written as
  // blanks, once reported for the text; a zero byte and byte 26 stay.
  const std::string odd("x\ny\rz\0\x1a", 7);
  const ConversionResult r = convert_texts({{"AB  ", {}, 0, 0, 0, 0, 0, 0}, {odd, {}, 0, 0, 0, 0, 0, 0}});
  // The tail is built with an explicit length because a plain literal would end at its zero byte.
  EXPECT_EQ(dos("PCB FILE 4\nFS\n0 32000 0 16 10 8\nAB  \nFS\n0 32000 0 16 10 8\n") + "x y z" +
                std::string("\0\x1a", 2) + "\r\nENDPCB",
            r.trax);
  // The position is that of the second text's first character, 48 + 28 + 24 = 100, not of the line
  // feed at 101. The message is only a warning, so the status stays 0.
  EXPECT_EQ("***Text at byte " + std::to_string(48 + 24 + 4 + 24) + ": a line end written as a blank !\n OK ! ",
            r.console);
  EXPECT_EQ(0, r.status);
}

TEST(FreeTexts, LongestTextOnOneLine) {
  const std::string chars(255, 'W');
  // With size 0 even 255 characters move the anchor by nothing. Orientation 256 goes out as 0,
  // where orientation 0 gives 16.
  const ConversionResult r = convert_texts({{chars, {}, 0, 0, 256, 0, 0, 0}});
  EXPECT_EQ(trax_file("FS\n0 32000 0 0 10 8\n" + chars + "\n"), r.trax);
}

TEST(FreeTexts, EachTextFromItsOwnRecordInStorageOrder) {
  // The second text's orientation is unknown: it stays at its own anchor with
  // direction 0, nothing carried over from the first.
  const ConversionResult r = convert_texts({{"FIRST", {}, 61, 100, 3, 16, 1000, 2000},
                                            {"SECOND", {}, 61, 100, 4, 1, 300, 400},
                                            {"3RD", {}, 10, 20, 258, 0, 50, 60}});
  // Orientation 3 gives 16 + 3 = 19, and 258 gives 258 - 256 = 2. For "3RD", x is 50 + 3 x 20 / 2
  // + 5 x 20 / 4 = 105 and y is 32000 - 60 + 10 / 2 = 31945.
  EXPECT_EQ(trax_file("FS\n1030 30425 150 19 10 7\nFIRST\n"
                      "FS\n300 31600 150 0 10 6\nSECOND\n"
                      "FS\n105 31945 30 2 10 8\n3RD\n"),
            r.trax);
}

TEST(FreeTexts, RecordRunningPastTheSectionKeepsTheWholeOnes) {
  fixture::Bytes section = fixture::free_text_record({"OK", {}, 0, 0, 0, 0, 0, 0});
  fixture::Bytes bad = fixture::free_text_record({"TOO LONG", {}, 0, 0, 0, 0, 0, 0});
  bad[12] = 200;  // string_long beyond the section's end
  section.insert(section.end(), bad.begin(), bad.end());
  Board b;
  b.free_text_section = section;
  // The edge shows that conversion goes on after the damaged section. With it, y counts down from
  // 32100 instead of 32000, for the text as well.
  b.edge = {{0, 0, 0, 0}, {1, 0, 10, 0}};
  const ConversionResult r = convert(b);
  EXPECT_EQ(trax_file("FS\n0 32100 0 16 10 8\nOK\nFT\n0 32100 10 32100 10 11\n"), r.trax);
  // The bad record starts at 48 + 26 = 74 and claims 24 + 200 = 224 bytes, but only its real 24 +
  // 8 = 32 are there.
  EXPECT_EQ("***Free-text section damaged at byte 74: a free text of 224 bytes runs past the section's end, "
            "32 bytes are left !\n",
            r.console);
  EXPECT_EQ(255, r.status);
}

TEST(FreeTexts, PieceShorterThanATextRecord) {
  fixture::Bytes section = fixture::free_text_record({"A", {}, 0, 0, 0, 0, 0, 0});
  section.insert(section.end(), 10, 0);
  Board b;
  b.free_text_section = section;
  const ConversionResult r = convert(b);
  EXPECT_EQ(trax_file("FS\n0 32000 0 16 10 8\nA\n"), r.trax);
  // The 10 bytes left at 48 + 25 = 73 cannot hold the fixed 24, so the message can give only a
  // least size.
  EXPECT_EQ("***Free-text section damaged at byte 73: a free text of at least 24 bytes runs past the "
            "section's end, 10 bytes are left !\n",
            r.console);
  EXPECT_EQ(255, r.status);
}

}  // namespace
}  // namespace kalp

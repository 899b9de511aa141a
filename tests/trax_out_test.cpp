/*
 * Checks, byte for byte, what the out_t_* record writers send to a sink, by comparing the whole
 * text gathered in memory with the expected one. The fixture ties one StringSink to one TraxOut,
 * so the records of a test follow each other in a single text and a value set on the writer, such
 * as MAX_EDAG, holds until it is set again. The last two tests leave the writer out and drive a
 * sink directly, once through a ten-byte buffer and once with a destination that refuses what it
 * is given.
 */
#include "trax_out.h"

#include <gtest/gtest.h>

#include <string>

#include "test_support.h"
#include "trax_sink.h"

namespace kalp {
namespace {

using test::dos;

// Only the pointer's type changes. No length goes along, so the count passed beside it, or the
// fixed width of the field, decides how much is read.
const std::uint8_t* bytes(const char* s) { return reinterpret_cast<const std::uint8_t*>(s); }

class WriterTest : public ::testing::Test {
 protected:
  std::string text() { return sink.text(); }
  StringSink sink;
  TraxOut w{sink};
};

TEST_F(WriterTest, TrackViaAndReferenceLinesOfTheWorkedExample) {
  w.MAX_EDAG = 32100;
  out_t_line(w, TRAX_LINE{FT, {100, 200}, {400, 200}, 12, 1});
  out_t_via(w, TRAX_VIA{FV, {500, 700}, 40, 0});
  // The three 7s do not reach the file: the record ends in 1 1 2 whatever they hold. The y is
  // 32100 - 2000 = 30100.
  out_t_comp_ref(w, TRAX_COMP_REF{{1000, 2000}, 7, 7, 7});
  EXPECT_EQ(dos("FT\n100 31900 400 31900 12 1\nFV\n500 31400 40 0\n1000 30100 1 1 2\n"), text());
}

TEST_F(WriterTest, YIsFlippedModulo65536) {
  struct Case {
    std::uint16_t max_edag, y;
    const char* expected;
  };
  // The difference is kept to 16 bits: 32000 - 32001 is -1 and comes out as 65535, and 64 - 65500
  // is -65436, which plus 65536 gives 100.
  for (const Case& c : {Case{32000, 0, "0 32000 "}, Case{32000, 32000, "0 0 "}, Case{32000, 32001, "0 65535 "},
                        Case{64, 65500, "0 100 "}, Case{65535, 65535, "0 0 "}}) {
    StringSink s;
    TraxOut out(s);
    out.MAX_EDAG = c.max_edag;
    out_t_xy(out, TRAX_XY{0, c.y});
    EXPECT_EQ(c.expected, s.text()) << c.max_edag << " " << c.y;
  }
}

// A track that starts where the one before it ended takes that end's text
// over: every start must still come out as its own numbers, across moves,
// vias, a change of MAX_EDAG and the position that the writer begins with.
TEST_F(WriterTest, ATrackStartingWhereTheLastEndedIsWrittenAsItsOwnNumbers) {
  struct Step {
    std::uint16_t max_edag;
    TRAX_XY from, to;
    bool via;  // a via at `to` comes first
  };
  const Step steps[] = {
      {32000, {0, 32000}, {0, 32000}, false},  // "0 0", as the writer's first remembered end
      {32000, {0, 32000}, {10, 5}, false},     {32000, {10, 5}, {65535, 0}, true},
      {32000, {65535, 0}, {9999, 10000}, false}, {40000, {9999, 10000}, {9999, 10000}, false},
      {40000, {9999, 10000}, {1, 2}, true},    {40000, {7, 7}, {1, 2}, false},
      {32000, {1, 2}, {0, 40000}, false},      {32000, {0, 40000}, {100, 200}, false},
  };
  std::string expected;
  // The reference formats each number afresh and remembers nothing. The point {9999, 10000} ends
  // one track as 22000 and starts the next as 30000, because MAX_EDAG rose from 32000 to 40000
  // between them.
  auto xy = [](std::uint16_t max_edag, TRAX_XY p) {
    return std::to_string(p.x) + " " + std::to_string(static_cast<std::uint16_t>(max_edag - p.y)) + " ";
  };
  for (const Step& s : steps) {
    w.MAX_EDAG = s.max_edag;
    if (s.via) {
      out_t_via(w, TRAX_VIA{FV, s.to, 40, 0});
      expected += "FV\r\n" + xy(s.max_edag, s.to) + "40 0\r\n";
    }
    out_t_line(w, TRAX_LINE{FT, s.from, s.to, 12, 1});
    expected += "FT\r\n" + xy(s.max_edag, s.from) + xy(s.max_edag, s.to) + "12 1\r\n";
  }
  EXPECT_EQ(expected, text());
}

TEST_F(WriterTest, PadSizesAreNotFlippedAndItsStatusIsAlwaysOne) {
  // The literal has 11 characters, and its terminating zero is the twelfth byte of the name. The 9
  // given as status is written as 1.
  TRAX_PAD pad{CP, {10, 20}, {60, 80}, 4, 255, 9, 13, bytes("A1 \n\0x  pad")};
  EXPECT_TRUE(out_t_pad(w, pad));
  // The pad name is its 12 bytes, a zero byte as it is; its line feed is written as a blank.
  EXPECT_EQ(dos("CP\n10 31980 60 80 4 255 1 13\n") + "A1  " + std::string("\0x  pad\0", 8) + "\r\n", text());
}

TEST_F(WriterTest, TextsAreCountedAndAnEmptyOneIsMarked) {
  // Six characters come before the CR, so a count of 6 reports no line end while a count of 9
  // takes in CR, line feed and byte 26 and returns true. A count of 0 writes *?* and goes with a
  // null pointer.
  const char* chars = "AB C  \r\n\x1a";
  EXPECT_FALSE(out_t_string(w, TRAX_STRING{FS, {1, 2}, 150, 16, 10, 7, 6, bytes(chars)}));
  EXPECT_FALSE(out_t_string(w, TRAX_STRING{CS, {1, 2}, 0, 0, 10, 8, 0, nullptr}));
  EXPECT_TRUE(out_t_string(w, TRAX_STRING{FS, {0, 0}, 1, 2, 3, 4, 9, bytes(chars)}));
  // A CR and a line feed are each written as a blank; byte 26 as it is.
  EXPECT_EQ(dos("FS\n1 31998 150 16 10 7\nAB C  \nCS\n1 31998 0 0 10 8\n*?*\nFS\n0 32000 1 2 3 4\n") +
                "AB C    \x1a\r\n",
            text());
}

TEST_F(WriterTest, LongestTextStaysOnOneLine) {
  const std::string chars(255, 'x');
  out_str(w, 255, bytes(chars.c_str()));
  EXPECT_EQ(chars + "\r\n", text());
}

TEST_F(WriterTest, ComponentHeadWritesTheCommentsAttributesFirst) {
  TRAX_COMP_HEAD head;
  // The lengths 2 and 3 below cut the designator and the comment short of their padding, while the
  // pattern has no length and keeps its two trailing blanks.
  head.designator_string = bytes("R1      ");
  head.pattern_string = bytes("RES400  ");
  head.common_string = bytes("10K     ");
  head.designator = TRAX_STRING{nullptr, {1, 2}, 3, 4, 10, 8, 2, nullptr};
  head.common = TRAX_STRING{nullptr, {5, 6}, 7, 16, 10, 8, 3, nullptr};
  head.ref = TRAX_COMP_REF{{9, 10}, 0, 0, 0};
  out_t_comp_head(w, head);
  EXPECT_EQ(dos("R1\nRES400  \n10K\n5 31994 7 16 10 8\n1 31998 3 4 10 8\n9 31990 1 1 2\n"), text());
}

TEST_F(WriterTest, ComponentHeadTellsWhichOfItsTextsHeldALineEnd) {
  TRAX_COMP_HEAD head;
  head.designator_string = bytes("R1");
  // CR and line feed each become one blank, so the eight bytes stay eight and only the flag tells
  // that they were there.
  head.pattern_string = bytes("RES\r\n40 ");
  head.common_string = bytes("1\n");
  head.designator = TRAX_STRING{nullptr, {1, 2}, 3, 4, 10, 8, 2, nullptr};
  head.common = TRAX_STRING{nullptr, {5, 6}, 7, 16, 10, 8, 2, nullptr};
  const CompHeadLineEnds line_ends = out_t_comp_head(w, head);
  EXPECT_FALSE(line_ends.designator);
  EXPECT_TRUE(line_ends.pattern);
  EXPECT_TRUE(line_ends.common);
  EXPECT_EQ(dos("R1\nRES  40 \n1 \n5 31994 7 16 10 8\n1 31998 3 4 10 8\n0 32000 1 1 2\n"), text());
}

TEST(TraxSink, WritesThatStraddleATinyBufferArriveWhole) {
  StringSink sink(10);  // the smallest buffer the sink accepts
  std::string expected;
  for (std::uint32_t i = 0; i < 500; ++i) {
    sink.put_u(i * 7919u);
    sink.write(" abc defghijklmnop ");
    sink.put_text(bytes("x\ny\n"), 4);
    expected += std::to_string(i * 7919u) + " abc defghijklmnop x y ";
  }
  // Ten digits, as many as the whole buffer holds.
  sink.put_u(4294967295u);
  expected += "4294967295";
  EXPECT_TRUE(sink.close());
  EXPECT_EQ(expected, sink.text());
}

class FailingSink final : public TraxSink {
 public:
  FailingSink() : TraxSink(16) {}
  int drains = 0;

 protected:
  bool drain(const char*, std::size_t) override {
    ++drains;
    return false;
  }
};

TEST(TraxSink, KeepsTheFirstFailureAndReportsItOnClose) {
  FailingSink sink;
  // Nineteen bytes do not fit in sixteen, so the failure shows before close(). The later write
  // must not call drain() again, which keeps the count at 1.
  sink.write("0123456789abcdefXYZ");
  EXPECT_TRUE(sink.failed());
  sink.write("more than sixteen bytes of text");
  EXPECT_FALSE(sink.close());
  EXPECT_EQ(1, sink.drains);
}

}  // namespace
}  // namespace kalp

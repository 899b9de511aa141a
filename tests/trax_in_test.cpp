/*
 * Checks that read_trax turns TRAX text into a TraxBoard, or into an error with the right line
 * number. The round trip starts in Records, which holds sample records; its write() serialises
 * them through TraxOut and its expect_read() compares the result field by field through the
 * expect_ helpers. The reader leaves y as it stands in the file, so the helpers flip the wanted y
 * with in_file, using the extent that write() gives the writer. Other tests feed in converted
 * boards or handwritten lines and compare exact values or messages. The last ones cut or alter the
 * written text, to show that a result is either a board or an error.
 */
#include "trax_in.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "board_builder.h"
#include "test_support.h"
#include "trax_out.h"
#include "trax_sink.h"

namespace kalp {
namespace {

using test::dos;
using test::trax_file;

// Changes the pointer type and copies nothing, so the characters must outlive the record that
// points at them. String literals do.
const std::uint8_t* bytes(const char* s) { return reinterpret_cast<const std::uint8_t*>(s); }

// The length is passed in because texts can hold zero bytes, where a C string would stop. A null
// pointer gives an empty string, which lets records without characters be compared like the
// others.
std::string chars(const std::uint8_t* p, std::size_t n) {
  return p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(p), n);
}

// write() sets this as the writer's extent and in_file subtracts from it, so both must use the
// same value. A y of 2700 is expected back as 29400. A y above the extent wraps in 16 bits: 40000
// gives 32100 - 40000 + 65536 = 57636.
constexpr std::uint16_t kMaxEdag = 32100;

/// Where the writer puts a record's y in the file.
TRAX_XY in_file(TRAX_XY xy) { return {xy.x, static_cast<std::uint16_t>(kMaxEdag - xy.y)}; }

// The coordinates are checked separately, so a failure shows which of them is wrong, and `what`
// names the point.
void expect_xy(TRAX_XY want, TRAX_XY got, const std::string& what) {
  EXPECT_EQ(want.x, got.x) << what;
  EXPECT_EQ(want.y, got.y) << what;
}

// Only the wanted side goes through in_file; flipping the read side as well would cancel the
// check.
void expect_line(const TRAX_LINE& want, const TRAX_LINE& got) {
  EXPECT_EQ(want.flag_string, got.flag_string);
  expect_xy(in_file(want.xy1), got.xy1, "xy1");
  expect_xy(in_file(want.xy2), got.xy2, "xy2");
  EXPECT_EQ(want.width, got.width);
  EXPECT_EQ(want.lay, got.lay);
}

// The attributes of a text; its tag and characters are compared by the caller.
void expect_attrs(const TRAX_STRING& want, const TRAX_STRING& got, const std::string& what) {
  // The caller passes a label because the same attributes are compared for designators, comments
  // and texts.
  expect_xy(in_file(want.xy), got.xy, what);
  EXPECT_EQ(want.size, got.size) << what;
  EXPECT_EQ(want.dir, got.dir) << what;
  EXPECT_EQ(want.width, got.width) << what;
  EXPECT_EQ(want.lay, got.lay) << what;
  EXPECT_EQ(want.string_size, got.string_size) << what;
}

// Each side is cut to its own string_size, so a wrong length shows up in the characters as well as
// in the count.
void expect_text(const TRAX_STRING& want, const TRAX_STRING& got) {
  EXPECT_EQ(want.flag_string, got.flag_string);
  expect_attrs(want, got, chars(want.string, want.string_size));
  EXPECT_EQ(chars(want.string, want.string_size), chars(got.string, got.string_size));
}

// The centre is a position and is flipped, while the size is an extent and must come back
// unchanged. The tag is compared with CP itself, not with the wanted record.
void expect_pad(const TRAX_PAD& want, const TRAX_PAD& got) {
  EXPECT_EQ(CP, got.flag_string);
  expect_xy(in_file(want.xy), got.xy, "pad centre");
  expect_xy(want.xy_size, got.xy_size, "pad size, never flipped");
  EXPECT_EQ(want.type, got.type);
  EXPECT_EQ(want.r, got.r);
  // The pads in Records hold 9 and 0 here, so a status copied from the record would fail.
  EXPECT_EQ(1, got.status) << "the writer always writes 1";
  EXPECT_EQ(want.lay, got.lay);
  // A pad name has a fixed width of 12 characters with no stored length, so blanks and zero bytes
  // inside it count too.
  EXPECT_EQ(chars(want.dip_string, 12), chars(got.dip_string, 12));
}

// R and r are the third and fourth numbers of the line. The samples give them different values in
// the first via, so swapping them would be noticed.
void expect_via(const TRAX_VIA& want, const TRAX_VIA& got) {
  EXPECT_EQ(FV, got.flag_string);
  expect_xy(in_file(want.xy), got.xy, "via centre");
  EXPECT_EQ(want.R, got.R);
  EXPECT_EQ(want.r, got.r);
}

/// Records of every kind, with the awkward values of the format.
struct Records {
  // The first component's text points into this string, so it must live as long as the records do.
  // A copy of Records would still point into the original's string. 255 characters is the longest
  // text the reader accepts.
  std::string long_text = std::string(255, 'x');
  std::vector<TraxComponent> components;
  std::vector<TRAX_STRING> free_texts;
  std::vector<TRAX_LINE> free_tracks;
  std::vector<TRAX_VIA> vias;

  // Fills the lists with ordinary values next to the limits of their fields: 0, 255 and 65535,
  // texts without characters, and bytes that are not printable.
  Records() {
    TraxComponent r1;
    r1.head.designator_string = bytes("R1");
    // A pattern name has a fixed width of 8 characters, so the blanks at its end belong to it and
    // must survive the reading.
    r1.head.pattern_string = bytes("RES400  ");
    r1.head.common_string = bytes("10K ohm");
    // The head keeps the characters in designator_string, so the pointer in the placement is null.
    // Its string_size of 2 still says how many of those characters count.
    r1.head.designator = TRAX_STRING{nullptr, {1, 2}, 3, 4, 10, 8, 2, nullptr};
    // The y of 60000 lies above the extent and wraps to 32100 - 60000 + 65536 = 37636 in the file.
    r1.head.common = TRAX_STRING{nullptr, {5, 60000}, 7, 16, 10, 8, 7, nullptr};
    // The three zeros are not expected back: expect_read wants 1, 1 and 2 in their place.
    r1.head.ref = TRAX_COMP_REF{{9, 10}, 0, 0, 0};
    // The second text has 6 characters, with blanks at both ends that must not be trimmed. Its
    // literal is split because "\x1aB" would be read as one longer hex escape. The third has 4
    // characters and begins with a zero byte, so its length can't be found by looking for the end
    // of a C string.
    r1.texts = {TRAX_STRING{CS, {11, 12}, 150, 17, 10, 8, 255, bytes(long_text.c_str())},
                TRAX_STRING{CS, {13, 14}, 0, 19, 10, 8, 6, bytes(" A\x1a" "B  ")},
                TRAX_STRING{CS, {15, 16}, 65535, 255, 255, 255, 4, bytes("\0\xE6\t\x7F")}};
    r1.outline = {TRAX_LINE{CT, {700, 950}, {1300, 950}, 10, 8}, TRAX_LINE{CT, {1300, 950}, {1300, 1050}, 10, 8}};
    // Both names are exactly 12 characters long. The second holds a control byte and a zero byte
    // among its blanks, so neither may end the name early.
    r1.pads = {TRAX_PAD{CP, {600, 1000}, {60, 80}, 1, 28, 9, 13, bytes("1           ")},
               TRAX_PAD{CP, {65535, 0}, {65535, 0}, 255, 65535, 0, 6, bytes("A1 \x1a\0x  pad ")}};
    components.push_back(std::move(r1));

    TraxComponent empty;  // a designator and comment of 0 characters, no lists
    // Eight blanks are a valid name: the line must be taken by its length and not be treated as
    // empty.
    empty.head.pattern_string = bytes("        ");
    empty.head.designator = TRAX_STRING{nullptr, {0, 0}, 0, 0, 10, 7, 0, nullptr};
    empty.head.common = TRAX_STRING{nullptr, {0, 0}, 0, 0, 10, 7, 0, nullptr};
    // With y at 65535 the flipped value is 32100 - 65535 + 65536 = 32101.
    empty.head.ref = TRAX_COMP_REF{{65535, 65535}, 0, 0, 0};
    components.push_back(std::move(empty));

    // The text without characters has a null pointer and must come back with length 0. The last
    // text, "*?", must stay two ordinary characters, although a line "*?*" is read as an empty
    // text.
    free_texts = {TRAX_STRING{FS, {200, 2700}, 120, 16, 10, 8, 15, bytes("KALP DEMO BOARD")},
                  TRAX_STRING{FS, {0, 40000}, 1, 0, 10, 1, 0, nullptr},  // y above the extent wraps
                  TRAX_STRING{FS, {1, 2}, 3, 2, 10, 6, 2, bytes("*?")}};
    // The second track starts at the largest x and y and has the largest width, which shows that
    // the reader takes the whole range of each field.
    free_tracks = {TRAX_LINE{FT, {0, 0}, {4000, 0}, 10, 11}, TRAX_LINE{FT, {65535, 65535}, {0, 32100}, 255, 1},
                   TRAX_LINE{FT, {1400, 1000}, {1700, 1000}, 25, 6}};
    vias = {TRAX_VIA{FV, {1700, 1450}, 40, 0}, TRAX_VIA{FV, {0, 65535}, 255, 255}};
  }

  /// The whole file, with the writer's own operations and frame lines.
  std::string write() const {
    StringSink sink;
    TraxOut w(sink);
    // Must be set before the first record goes out, since the comparisons expect y values flipped
    // at this extent.
    w.MAX_EDAG = kMaxEdag;
    out_frame(w, "PCB FILE 4");
    // The order within each list is kept, because expect_read pairs written and read records by
    // index.
    for (const TraxComponent& c : components) {
      out_frame(w, "COMP");
      // The head comes directly after COMP, before the component's own records: the reader takes
      // the lines after that tag as designator, pattern name, comment, placements and reference
      // point.
      out_t_comp_head(w, c.head);
      for (const TRAX_STRING& s : c.texts) out_t_string(w, s);
      for (const TRAX_LINE& l : c.outline) out_t_line(w, l);
      for (const TRAX_PAD& p : c.pads) out_t_pad(w, p);
      out_frame(w, "ENDCOMP");
    }
    for (const TRAX_STRING& s : free_texts) out_t_string(w, s);
    for (const TRAX_LINE& l : free_tracks) out_t_line(w, l);
    for (const TRAX_VIA& v : vias) out_t_via(w, v);
    // Written straight to the sink, so that no line end follows it. EveryCutOfAGoodFileIsRejected
    // depends on this: the reader accepts ENDPCB with or without a line end, so cutting off a
    // final line end would leave a file that is still good.
    sink.write("ENDPCB");
    return sink.text();
  }

  void expect_read(const TraxBoard& got) const {
    // The sizes are asserted before the loops, as the indexing below would otherwise run past the
    // end of a shorter list. A failed ASSERT leaves only this method; the calling test goes on.
    ASSERT_EQ(components.size(), got.components.size());
    for (std::size_t i = 0; i < components.size(); ++i) {
      SCOPED_TRACE("component " + std::to_string(i));
      const TRAX_COMP_HEAD& want = components[i].head;
      const TRAX_COMP_HEAD& head = got.components[i].head;
      // The length comes from the placement record, since the head's character pointers carry
      // none.
      EXPECT_EQ(chars(want.designator_string, want.designator.string_size),
                chars(head.designator_string, head.designator.string_size));
      EXPECT_EQ(chars(want.pattern_string, 8), chars(head.pattern_string, 8));
      EXPECT_EQ(chars(want.common_string, want.common.string_size), chars(head.common_string, head.common.string_size));
      expect_attrs(want.designator, head.designator, "designator");
      expect_attrs(want.common, head.common, "comment");
      expect_xy(in_file(want.ref.xy), head.ref.xy, "reference point");
      // The writer always writes 1 1 2 after the reference point.
      EXPECT_EQ(1, head.ref.des_display);
      EXPECT_EQ(1, head.ref.com_display);
      EXPECT_EQ(2, head.ref.placement);
      // The component's three lists are compared separately, so the order between different kinds
      // of record inside it is not checked here.
      ASSERT_EQ(components[i].texts.size(), got.components[i].texts.size());
      for (std::size_t j = 0; j < components[i].texts.size(); ++j) {
        expect_text(components[i].texts[j], got.components[i].texts[j]);
      }
      ASSERT_EQ(components[i].outline.size(), got.components[i].outline.size());
      for (std::size_t j = 0; j < components[i].outline.size(); ++j) {
        expect_line(components[i].outline[j], got.components[i].outline[j]);
      }
      ASSERT_EQ(components[i].pads.size(), got.components[i].pads.size());
      for (std::size_t j = 0; j < components[i].pads.size(); ++j) {
        expect_pad(components[i].pads[j], got.components[i].pads[j]);
      }
    }
    ASSERT_EQ(free_texts.size(), got.free_texts.size());
    for (std::size_t i = 0; i < free_texts.size(); ++i) expect_text(free_texts[i], got.free_texts[i]);
    ASSERT_EQ(free_tracks.size(), got.free_tracks.size());
    for (std::size_t i = 0; i < free_tracks.size(); ++i) expect_line(free_tracks[i], got.free_tracks[i]);
    ASSERT_EQ(vias.size(), got.vias.size());
    for (std::size_t i = 0; i < vias.size(); ++i) expect_via(vias[i], got.vias[i]);
  }
};

/// The file with every CR LF turned into LF alone.
std::string lf_only(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Drops a CR only when an LF follows directly. A CR elsewhere stays, and of two CRs before an
    // LF only the second goes: "X\r\r\n" becomes "X\r\n".
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
  }
  return out;
}

TEST(TraxIn, ReadsBackWhatTheWriterWrites) {
  const Records records;
  // Both kinds of line end must give the same records, so one expect_read serves for both.
  for (const auto& [name, text] : {std::pair{"CR LF", records.write()}, std::pair{"LF", lf_only(records.write())}}) {
    SCOPED_TRACE(name);
    const TraxReadResult read = read_trax(text);
    // The message is evaluated only when the assertion fails, that is, when there is an error to
    // dereference.
    ASSERT_FALSE(read.error) << read.error->message();
    ASSERT_TRUE(read.board);
    records.expect_read(*read.board);
  }
}

TEST(TraxIn, BoardOwnsTheCharactersItsRecordsPointAt) {
  std::string text = Records().write();
  TraxReadResult read = read_trax(text);
  ASSERT_TRUE(read.board);
  // Overwrites the characters, so a record still pointing into the input would show '#' instead of
  // its text.
  text.assign(text.size(), '#');  // the input is gone
  // The records hold plain pointers, so the characters must stay at their addresses when the board
  // is moved. Resetting the source afterwards makes sure that nothing still leans on it.
  TraxBoard moved = std::move(*read.board);
  read.board.reset();
  EXPECT_EQ("R1", chars(moved.components[0].head.designator_string, 2));
  EXPECT_EQ("RES400  ", chars(moved.components[0].head.pattern_string, 8));
  EXPECT_EQ(std::string("A1 \x1a\0x  pad ", 12), chars(moved.components[0].pads[1].dip_string, 12));
  EXPECT_EQ("KALP DEMO BOARD", chars(moved.free_texts[0].string, moved.free_texts[0].string_size));
}

TEST(TraxIn, ReadsTheConvertedDemoBoard) {
  // Goes through the real converter instead of Records, so the expected values below follow from
  // the demo board.
  const ConversionResult converted = convert_board(fixture::build(fixture::demo_board()));
  ASSERT_EQ(0, converted.status);
  const TraxReadResult read = read_trax(converted.trax);
  ASSERT_FALSE(read.error) << read.error->message();
  const TraxBoard& b = *read.board;
  ASSERT_EQ(2u, b.components.size());
  const TraxComponent& r1 = b.components[0];
  const TraxComponent& u1 = b.components[1];
  EXPECT_EQ("R1", chars(r1.head.designator_string, r1.head.designator.string_size));
  EXPECT_EQ("10K", chars(r1.head.common_string, r1.head.common.string_size));
  EXPECT_EQ("DIP8    ", chars(u1.head.pattern_string, 8));
  EXPECT_EQ(2u, r1.line);
  // Texts, outline lines and pads are compared as one vector, so a failure prints the three counts
  // together.
  EXPECT_EQ((std::vector<std::size_t>{0, 4, 2}),
            (std::vector<std::size_t>{r1.texts.size(), r1.outline.size(), r1.pads.size()}));
  EXPECT_EQ((std::vector<std::size_t>{1, 4, 8}),
            (std::vector<std::size_t>{u1.texts.size(), u1.outline.size(), u1.pads.size()}));
  EXPECT_EQ("PIN1", chars(u1.texts[0].string, u1.texts[0].string_size));
  EXPECT_EQ(17, u1.texts[0].dir);
  // U1's first pad: shape 2, 80 by 50 after the orientation, at (1950, 32100 - 1450).
  EXPECT_EQ(2, u1.pads[0].type);
  expect_xy({1950, 30650}, u1.pads[0].xy, "U1 pad 1");
  expect_xy({80, 50}, u1.pads[0].xy_size, "U1 pad 1 size");
  EXPECT_EQ(3u, b.free_texts.size());
  EXPECT_EQ(10u, b.free_tracks.size());  // 4 board-edge lines and 6 track segments
  ASSERT_EQ(2u, b.vias.size());
  expect_xy({1700, 30650}, b.vias[0].xy, "via");
  EXPECT_EQ(40, b.vias[0].R);
}

TEST(TraxIn, ReadsTheConvertedLargestBoard) {
  const ConversionResult converted = convert_board(fixture::build(fixture::max_board(1.0)));
  ASSERT_EQ(0, converted.status) << converted.console;
  const TraxReadResult read = read_trax(converted.trax);
  ASSERT_FALSE(read.error) << read.error->message();
  // Every tag line of the file is one record.
  std::size_t tags[6] = {};
  const char* names[6] = {"CS", "CT", "CP", "FS", "FT", "FV"};
  // Each line after the first begins behind a CR LF. Moving on by 2 skips just the pair that was
  // found, so the CR LF that ends a tag line is found next and the line after it is looked at too.
  for (std::size_t at = 0; (at = converted.trax.find("\r\n", at)) != std::string::npos; at += 2) {
    for (int k = 0; k < 6; ++k) {
      // The CR LF is part of the comparison, so a longer line that merely begins with "CS" isn't
      // counted. The position is at most the size of the text, which compare accepts.
      if (converted.trax.compare(at + 2, 4, std::string(names[k]) + "\r\n") == 0) ++tags[k];
    }
  }
  // The reader spreads these three kinds over the components, so they are added up before being
  // compared with the totals of the file.
  std::size_t cs = 0, ct = 0, cp = 0;
  for (const TraxComponent& c : read.board->components) {
    cs += c.texts.size();
    ct += c.outline.size();
    cp += c.pads.size();
  }
  EXPECT_EQ(tags[0], cs);
  EXPECT_EQ(tags[1], ct);
  EXPECT_EQ(tags[2], cp);
  EXPECT_EQ(tags[3], read.board->free_texts.size());
  EXPECT_EQ(tags[4], read.board->free_tracks.size());
  EXPECT_EQ(tags[5], read.board->vias.size());
  // Makes sure the board really is large; otherwise the equal counts above could hold for a nearly
  // empty file.
  EXPECT_GT(tags[4], 60000u);
}

TEST(TraxIn, AcceptedVariantsOfTheFrame) {
  struct Case {
    const char* name;
    std::string text;
  };
  // Ends right after the tag line, so that a line of numbers can be appended as the record's body.
  const std::string via = dos("PCB FILE 4\nFV\n");
  for (const Case& c :
       {Case{"no line end after ENDPCB", trax_file("")}, Case{"CR LF after ENDPCB", trax_file("") + "\r\n"},
        Case{"LF after ENDPCB", trax_file("") + "\n"}, Case{"LF line ends", "PCB FILE 4\nFV\n1 2 3 4\nENDPCB"},
        Case{"blank runs and leading zeros", via + dos(" 1  2\t3 004 \nENDPCB")}}) {
    const TraxReadResult read = read_trax(c.text);
    EXPECT_FALSE(read.error) << c.name << ": " << read.error->message();
  }
  // Reads the last case again for its values: the runs of blanks and the tab only separate, and
  // "004" is 4.
  const TraxReadResult read = read_trax(via + dos(" 1  2\t3 004 \nENDPCB"));
  ASSERT_TRUE(read.board);
  expect_xy({1, 2}, read.board->vias[0].xy, "via");
  EXPECT_EQ(3, read.board->vias[0].R);
  EXPECT_EQ(4, read.board->vias[0].r);
}

// Each record keeps the line of its tag, for messages about what it holds.
TEST(TraxIn, RecordsKeepTheirLines) {
  const TraxReadResult read = read_trax(
      dos("PCB FILE 4\nFV\n1 2 3 4\nCOMP\nU1\nDIP8    \nC\n0 0 10 0 10 7\n0 0 10 0 10 7\n0 0 1 1 2\n"
          "CP\n0 0 60 60 1 28 1 13\n1           \nCT\n0 0 5 5 10 7\nCS\n0 0 10 0 10 7\nX\nENDCOMP\n"
          "FT\n0 0 1 1 10 1\nFS\n0 0 10 0 10 7\nY\nFV\n1 2 3 4\nENDPCB\n"));
  ASSERT_TRUE(read.board) << read.error->message();
  const TraxBoard& b = *read.board;
  // The line lists run parallel to the record lists: entry 1 belongs to the second via, although a
  // component, a track and a text stand between the two.
  EXPECT_EQ((TraxLines{2, 25}), b.via_lines);
  EXPECT_EQ(TraxLines{20}, b.free_track_lines);
  EXPECT_EQ(TraxLines{22}, b.free_text_lines);
  ASSERT_EQ(1u, b.components.size());
  EXPECT_EQ(4u, b.components[0].line);
  EXPECT_EQ(TraxLines{11}, b.components[0].pad_lines);
  EXPECT_EQ(TraxLines{14}, b.components[0].outline_lines);
  EXPECT_EQ(TraxLines{16}, b.components[0].text_lines);
}

// What the format cannot carry: the documented limits of reading a text
// back. The writer writes a line end inside a text as a blank; earlier files
// can hold one as it was.
TEST(TraxIn, LimitsOfTexts) {
  StringSink sink;
  TraxOut w(sink);
  // The length of 4 counts the CR and the LF. Each becomes one blank, so the text keeps its length
  // and reads back as "X Y ".
  EXPECT_TRUE(out_t_string(w, TRAX_STRING{FS, {0, 0}, 1, 0, 10, 8, 4, bytes("X\rY\n")}));
  const TraxReadResult blanks = read_trax("PCB FILE 4\r\n" + sink.text() + "ENDPCB");
  ASSERT_TRUE(blanks.board);
  EXPECT_EQ("X Y ", chars(blanks.board->free_texts[0].string, blanks.board->free_texts[0].string_size));

  // The tail is added outside dos() to keep its bytes exactly as written: one CR that belongs to
  // the text, then the CR LF that ends the line.
  const std::string cr_at_end = dos("PCB FILE 4\nFS\n0 32000 1 0 10 8\n") + "X\r\r\nENDPCB";
  const TraxReadResult crlf = read_trax(cr_at_end);
  ASSERT_TRUE(crlf.board);
  EXPECT_EQ("X\r", chars(crlf.board->free_texts[0].string, crlf.board->free_texts[0].string_size));
  const TraxReadResult lf = read_trax(lf_only(cr_at_end));
  ASSERT_TRUE(lf.board);
  EXPECT_EQ("X", chars(lf.board->free_texts[0].string, lf.board->free_texts[0].string_size))
      << "in an LF file the CR before the line feed is the line end";

  const TraxReadResult cut = read_trax(trax_file("FS\n0 32000 1 0 10 8\nA\nB\n"));
  ASSERT_TRUE(cut.error);
  EXPECT_EQ("line 5: unknown record tag \"B\"", cut.error->message()) << "a line end inside a counted text ends it";

  // A line of exactly "*?*" stands for a text without characters.
  const TraxReadResult marker = read_trax(trax_file("FS\n0 0 1 0 10 8\n*?*\n"));
  ASSERT_TRUE(marker.board);
  EXPECT_EQ(0, marker.board->free_texts[0].string_size);
}

// Compares whole messages, so any change to their wording, field names or line numbers must be
// made here too.
TEST(TraxIn, RejectsBadInputWithItsLineNumber) {
  struct Case {
    const char* name;
    std::string text;
    const char* message;
  };
  // Lines with "\n", as trax_file and dos take them.
  const std::string head = "COMP\nR1\nRES400  \n10K\n5 6 7 16 10 8\n1 2 3 4 10 8\n";
  const std::string comp = head + "9 10 1 1 2\n";
  const Case cases[] = {
      {"empty file", "", "line 1: expected \"PCB FILE 4\", found the end of the file"},
      {"other header", dos("PCB FILE 3\nENDPCB"), "line 1: expected \"PCB FILE 4\", found \"PCB FILE 3\""},
      {"header with a blank", dos("PCB FILE 4 \nENDPCB"), "line 1: expected \"PCB FILE 4\", found \"PCB FILE 4 \""},
      {"unknown tag", trax_file("XY\n1 2 3 4\n"), "line 2: unknown record tag \"XY\""},
      {"tag in lower case", trax_file("fv\n1 2 3 4\n"), "line 2: unknown record tag \"fv\""},
      {"empty line for a tag", trax_file("\n"), "line 2: unknown record tag \"\""},
      {"control bytes in a tag", trax_file("\x01Z\"\n"), "line 2: unknown record tag \"\\x01Z\\\"\""},
      {"unknown tag in a component", trax_file(comp + "QQ\n"), "line 9: unknown record tag \"QQ\""},
      {"CT outside a component", trax_file("CT\n1 2 3 4 10 8\n"), "line 2: \"CT\" outside a component"},
      {"ENDCOMP outside a component", trax_file("ENDCOMP\n"), "line 2: \"ENDCOMP\" outside a component"},
      {"short track line", trax_file("FT\n1 2 3 4 5\n"),
       "line 3: FT record: expected 6 numbers (x1, y1, x2, y2, width, layer), found 5"},
      {"long via line", trax_file("FV\n1 2 3 4 5\n"),
       "line 3: FV record: expected 4 numbers (x, y, size, drill), found 5"},
      {"empty number line", trax_file("FV\n\n"), "line 3: FV record: expected 4 numbers (x, y, size, drill), found 0"},
      {"short pad line", trax_file(comp + "CP\n1 2 3 4 5 6 1\n"),
       "line 10: CP record: expected 8 numbers (x, y, size x, size y, shape, drill, status, layer), found 7"},
      {"short reference line", trax_file(head + "9 10 1\n"),
       "line 8: reference point: expected 5 numbers (x, y, designator display, comment display, placement), found 3"},
      {"short placement line", trax_file("COMP\nR1\nRES400  \n10K\n5 6 7 16 10\n"),
       "line 6: comment placement: expected 6 numbers (x, y, size, direction, width, layer), found 5"},
      {"letter in a number", trax_file("FV\n1 2 x 4\n"), "line 3: FV record: \"x\" is not a number (size)"},
      {"sign", trax_file("FS\n1 -2 3 4 5 6\nA\n"), "line 3: FS record: \"-2\" is not a number (y)"},
      {"plus sign", trax_file("FV\n+1 2 3 4\n"), "line 3: FV record: \"+1\" is not a number (x)"},
      {"trailing letter", trax_file("FV\n1 2 3 4x\n"), "line 3: FV record: \"4x\" is not a number (drill)"},
      {"word out of range", trax_file("FT\n65536 0 0 0 1 1\n"),
       "line 3: FT record: x1 65536 is out of range (0 to 65535)"},
      {"byte out of range", trax_file("FV\n1 2 256 0\n"), "line 3: FV record: size 256 is out of range (0 to 255)"},
      {"pad drill out of range", trax_file(comp + "CP\n1 2 3 4 5 65536 1 13\nA\n"),
       "line 10: CP record: drill 65536 is out of range (0 to 65535)"},
      {"huge number", trax_file("FT\n1 2 3 4 5 99999999999999999999999\n"),
       "line 3: FT record: layer 99999999999999999999999 is out of range (0 to 255)"},
      {"text too long", trax_file("FS\n1 2 3 4 5 6\n" + std::string(256, 'a') + "\n"),
       "line 4: FS record: a text of 256 characters (at most 255)"},
      {"designator too long", trax_file("COMP\n" + std::string(300, 'a') + "\n"),
       "line 3: designator: a text of 300 characters (at most 255)"},
      {"short pattern name", trax_file("COMP\nR1\nRES400\n"), "line 4: a pattern name of 6 characters (expected 8)"},
      {"long pad name", trax_file(comp + "CP\n1 2 3 4 5 6 1 13\n1            \n"),
       "line 11: CP record: a pad name of 13 characters (expected 12)"},
      {"no ENDPCB", dos("PCB FILE 4\nFT\n1 2 3 4 5 6\n"), "line 4: the file ends without \"ENDPCB\""},
      {"only the header", "PCB FILE 4", "line 2: the file ends without \"ENDPCB\""},
      {"ends inside a record", dos("PCB FILE 4\nFT\n"), "line 3: the file ends inside the FT record of line 2"},
      {"ends inside a pad", dos("PCB FILE 4\n" + comp + "CP\n1 2 3 4 5 6 1 13\n"),
       "line 11: the file ends inside the CP record of line 9"},
      {"ends inside a component head", dos("PCB FILE 4\nCOMP\nR1\n"),
       "line 4: the file ends inside the component of line 2"},
      {"ends before the reference point", dos("PCB FILE 4\n" + head),
       "line 8: the file ends inside the component of line 2"},
      {"ends inside a component", dos("PCB FILE 4\n" + comp + "CT\n1 2 3 4 10 8\n"),
       "line 11: the file ends inside the component of line 2 (\"ENDCOMP\" missing)"},
      {"free text inside a component", trax_file(comp + "FS\n1 2 3 4 5 6\nA\n"),
       "line 9: \"FS\" inside the component of line 2 (\"ENDCOMP\" missing)"},
      {"next COMP inside a component", trax_file(comp + "COMP\n"),
       "line 9: \"COMP\" inside the component of line 2 (\"ENDCOMP\" missing)"},
      {"ENDPCB inside a component", dos("PCB FILE 4\n" + comp) + "ENDPCB",
       "line 9: \"ENDPCB\" inside the component of line 2 (\"ENDCOMP\" missing)"},
      {"record after ENDPCB", trax_file("") + dos("\nFV\n1 2 3 4\n"), "line 3: something after \"ENDPCB\""},
      {"empty line after ENDPCB", trax_file("") + dos("\n\n"), "line 3: something after \"ENDPCB\""},
      {"bytes after ENDPCB", trax_file("") + "\r\n\x1a", "line 3: something after \"ENDPCB\""},
      {"ENDPCB and a blank", trax_file("") + " ", "line 2: unknown record tag \"ENDPCB \""},
  };
  for (const Case& c : cases) {
    const TraxReadResult read = read_trax(c.text);
    ASSERT_TRUE(read.error) << c.name;
    // An error must leave no partly read board behind.
    EXPECT_FALSE(read.board) << c.name;
    EXPECT_EQ(c.message, read.error->message()) << c.name;
  }
}

// Every byte that is no digit, blank or line end makes the number it is in
// no number, wherever it stands in it: the digits' neighbours ('/', ':')
// and the bytes from 0x80 on as much as letters. Nor does it part two
// numbers.
TEST(TraxIn, AnyOtherByteInANumberIsRejected) {
  // Records after the line, so that it is read where much of the file follows as much as at its end.
  std::string after;
  for (int k = 0; k < 6; ++k) after += "FT\n1 2 3 4 10 1\n";
  // Counts in unsigned, because a char could not hold a bound of 256 and the loop would not end.
  for (unsigned b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    // These bytes have a meaning in a line of numbers: digits, separators and line ends.
    if ((c >= '0' && c <= '9') || c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    const std::string with = std::string(1, c);
    // Puts the byte inside the third number, at the end of the last and before the first. The last
    // line has only "1 2 4?0", with ? for the byte: found 3 shows that the byte did not split the
    // number, and that the count is checked before the digits.
    for (const auto& [line, what] :
         {std::pair{"1 2 4" + with + "0 20", std::string("is not a number (size)")},
          std::pair{"1 2 40 2" + with, std::string("is not a number (drill)")},
          std::pair{with + "1 2 40 20", std::string("is not a number (x)")},
          std::pair{"1 2 4" + with + "0", std::string("expected 4 numbers (x, y, size, drill), found 3")}}) {
      const TraxReadResult read = read_trax(trax_file("FV\n" + line + "\n" + after));
      ASSERT_TRUE(read.error) << b << " " << what;
      EXPECT_EQ(3u, read.error->line) << b << " " << what;
      // Looks for a part of the message only, because the quoted number contains the changing
      // byte.
      EXPECT_NE(std::string::npos, read.error->what.find(what)) << b << ": " << read.error->message();
    }
  }
}

TEST(TraxIn, EveryCutOfAGoodFileIsRejected) {
  const std::string text = Records().write();
  // Starts with the empty text and stops one byte short of the whole, which is the one length that
  // must be accepted.
  for (std::size_t n = 0; n < text.size(); ++n) {
    const TraxReadResult read = read_trax(std::string_view(text).substr(0, n));
    ASSERT_TRUE(read.error) << n;
    EXPECT_FALSE(read.board) << n;
    EXPECT_GE(read.error->line, 1u) << n;
  }
}

/// The text with tabs for the blanks of every line of digits and blanks
/// alone: lines that the writer never writes so, and which the reader reads
/// by its general rule, not as a plain line of numbers.
std::string with_tabs(const std::string& text) {
  std::string out;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    // Takes the LF into the line; a last line without one ends with the text.
    end = end == std::string::npos ? text.size() : end + 1;
    std::string line = text.substr(begin, end - begin);
    // The number of characters before the line end. For a line of CR and LF alone the search gives
    // npos, and adding 1 makes that 0.
    const std::size_t body = line.find_last_not_of("\r\n") + 1;
    // Pad names and pattern names made of digits and blanks match as well: "1" and 11 blanks
    // becomes "1" and 11 tabs. The comparison in PlainNumberLinesReadAsByTheGeneralRule therefore
    // leaves out the characters of names and texts.
    if (body != 0 && line.substr(0, body).find_first_not_of("0123456789 ") == std::string::npos) {
      // Replaces one character by one, so line lengths and line numbers stay the same in both
      // versions.
      std::replace(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(body), ' ', '\t');
    }
    out += line;
    begin = end;
  }
  return out;
}

/// A message without the difference that the tabs make in quoted lines.
std::string without_blanks(std::string s) {
  // Searches for the four visible characters of the escape, not for a tab. Once each has become a
  // blank, all blanks are removed, so "1 2" and "1\x09" followed by "2" both end as "12".
  for (std::size_t at; (at = s.find("\\x09")) != std::string::npos;) s.replace(at, 4, " ");
  s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
  return s;
}

TEST(TraxIn, PlainNumberLinesReadAsByTheGeneralRule) {
  const std::string text = Records().write();
  // Reads the text as given and with tabs, and expects the same error or the same numbers. A
  // failed ASSERT leaves only the lambda, so the remaining variants still run.
  const auto expect_alike = [](const std::string& plain, const std::string& what) {
    const TraxReadResult a = read_trax(std::string_view(plain));
    const TraxReadResult b = read_trax(with_tabs(plain));
    ASSERT_EQ(a.error.has_value(), b.error.has_value()) << what;
    if (a.error) {
      EXPECT_EQ(a.error->line, b.error->line) << what;
      // A line quoted whole shows its tabs.
      EXPECT_EQ(without_blanks(a.error->what), without_blanks(b.error->what)) << what;
      // Neither result has a board after an error, so the comparison must stop before the boards
      // are dereferenced.
      return;
    }
    const TraxBoard& x = *a.board;
    const TraxBoard& y = *b.board;
    ASSERT_EQ(x.free_tracks.size(), y.free_tracks.size()) << what;
    ASSERT_EQ(x.vias.size(), y.vias.size()) << what;
    ASSERT_EQ(x.components.size(), y.components.size()) << what;
    for (std::size_t i = 0; i < x.free_tracks.size(); ++i) {
      const TRAX_LINE &l = x.free_tracks[i], &m = y.free_tracks[i];
      EXPECT_EQ(std::tuple(l.xy1.x, l.xy1.y, l.xy2.x, l.xy2.y, l.width, l.lay),
                std::tuple(m.xy1.x, m.xy1.y, m.xy2.x, m.xy2.y, m.width, m.lay)) << what;
    }
    for (std::size_t i = 0; i < x.vias.size(); ++i) {
      EXPECT_EQ(std::tuple(x.vias[i].xy.x, x.vias[i].xy.y, x.vias[i].R, x.vias[i].r),
                std::tuple(y.vias[i].xy.x, y.vias[i].xy.y, y.vias[i].R, y.vias[i].r)) << what;
    }
    for (std::size_t c = 0; c < x.components.size(); ++c) {
      const TraxComponent &p = x.components[c], &q = y.components[c];
      // Tuples compare a choice of number fields from the head in one step; the pads below are
      // handled the same way.
      EXPECT_EQ(std::tuple(p.head.ref.xy.x, p.head.ref.xy.y, p.head.common.size, p.head.designator.lay),
                std::tuple(q.head.ref.xy.x, q.head.ref.xy.y, q.head.common.size, q.head.designator.lay)) << what;
      ASSERT_EQ(p.pads.size(), q.pads.size()) << what;
      for (std::size_t i = 0; i < p.pads.size(); ++i) {
        EXPECT_EQ(std::tuple(p.pads[i].xy.x, p.pads[i].xy_size.y, p.pads[i].type, p.pads[i].r, p.pads[i].lay),
                  std::tuple(q.pads[i].xy.x, q.pads[i].xy_size.y, q.pads[i].type, q.pads[i].r, q.pads[i].lay)) << what;
      }
    }
  };
  expect_alike(text, "as written");
  expect_alike(lf_only(text), "LF");
  // Values around the limits of x, the first number of a via. 65535 is the largest that fits,
  // leading zeros leave "0000007" a 7, and 4294967296 is 2 to the power of 32, which would pass as
  // 0 if it wrapped in 32 bits. 256 is fine here, as x is not a byte field.
  for (const char* number : {"0000007", "65535", "65536", "99999", "123456", "1234567", "4294967296", "256"}) {
    std::string changed = text;
    // The match begins at the LF before the tag, so adding 5 skips LF, F, V, CR and LF and lands
    // on the first digit.
    const std::size_t at = changed.find("\nFV\r\n") + 5;
    changed.replace(at, changed.find(' ', at) - at, number);
    expect_alike(changed, number);
  }
  // The bytes right beside the digits ('/', ':') and the highest one are no digits either.
  for (std::size_t at = 0; at < text.size(); ++at) {
    // A single byte can join two lines, split one or turn a tag into something else, so errors are
    // compared here as well as numbers.
    for (const char c : {'\n', '\r', ' ', '\t', '9', '0', 'x', '\0', '/', ':', '\xff'}) {
      std::string changed = text;
      changed[at] = c;
      expect_alike(changed, std::to_string(at) + " " + std::to_string(int{c}));
    }
  }
}

TEST(TraxIn, EveryChangedByteIsReadOrRejected) {
  const std::string text = Records().write();
  for (std::size_t at = 0; at < text.size(); ++at) {
    for (const char c : {'\n', '\r', ' ', '9', 'x', '\0'}) {
      std::string changed = text;
      changed[at] = c;
      const TraxReadResult read = read_trax(changed);
      // Exactly one of error and board must be set: having both or neither fails.
      ASSERT_NE(read.error.has_value(), read.board.has_value()) << at << " " << int{c};
      if (read.error) {
        // At most the line after the last one, where the file ended too soon.
        const auto lines = static_cast<std::size_t>(std::count(changed.begin(), changed.end(), '\n')) + 1;
        EXPECT_LE(read.error->line, lines + 1) << at << " " << int{c};
      }
    }
  }
}

}  // namespace
}  // namespace kalp

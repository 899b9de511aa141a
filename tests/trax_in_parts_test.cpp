// Reading a TRAX text in parts on threads gives the reading of the whole
// text on one thread, in every record, line, warning and error, wherever the
// text is cut and on any number of threads; and the parts are taken exactly
// when every cut falls where a record outside the components begins.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "board_builder.h"
#include "test_support.h"
#include "trax_in.h"
#include "trax_out.h"
#include "trax_sink.h"

namespace kalp {
namespace {

using test::dos;
using test::trax_file;

std::string chars(const std::uint8_t* p, std::size_t n) {
  return p == nullptr ? "(none)" : "\"" + std::string(reinterpret_cast<const char*>(p), n) + "\"";
}

std::string tag(const char* t) { return t == nullptr ? "(none)" : t; }

std::string xy(TRAX_XY p) { return std::to_string(p.x) + "," + std::to_string(p.y); }

std::string of(const TRAX_LINE& l) {
  return tag(l.flag_string) + " " + xy(l.xy1) + " " + xy(l.xy2) + " " + std::to_string(l.width) + " " +
         std::to_string(l.lay);
}

std::string of(const TRAX_VIA& v) {
  return tag(v.flag_string) + " " + xy(v.xy) + " " + std::to_string(v.R) + " " + std::to_string(v.r);
}

std::string of(const TRAX_STRING& s) {
  return tag(s.flag_string) + " " + xy(s.xy) + " " + std::to_string(s.size) + " " + std::to_string(s.dir) + " " +
         std::to_string(s.width) + " " + std::to_string(s.lay) + " " + std::to_string(s.string_size) + " " +
         chars(s.string, s.string_size);
}

std::string of(const TRAX_PAD& p) {
  return tag(p.flag_string) + " " + xy(p.xy) + " " + xy(p.xy_size) + " " + std::to_string(p.type) + " " +
         std::to_string(p.r) + " " + std::to_string(p.status) + " " + std::to_string(p.lay) + " " +
         chars(p.dip_string, kTraxPadNameChars);
}

template <class T>
void list(std::string& out, const char* name, const std::vector<T>& records, const TraxLines& lines) {
  out += std::string(name) + " " + std::to_string(records.size()) + " records, " + std::to_string(lines.size()) +
         " lines\n";
  for (std::size_t i = 0; i < records.size(); ++i) {
    out += (i < lines.size() ? std::to_string(lines[i]) : "?") + ": " + of(records[i]) + "\n";
  }
}

/// Everything that a reading gives, as text: each record with all its fields
/// and characters, the line of each, the made-up names, the warnings and the
/// error.
std::string everything(const TraxReadResult& r) {
  std::string out;
  for (const TraxError& w : r.warnings) out += "warning " + w.message() + "\n";
  if (r.error) out += "error " + r.error->message() + "\n";
  if (!r.board) return out + "no board\n";
  const TraxBoard& b = *r.board;
  for (const TraxComponent& c : b.components) {
    const TRAX_COMP_HEAD& h = c.head;
    out += "COMP at " + std::to_string(c.line) + ": " + chars(h.designator_string, h.designator.string_size) + " " +
           chars(h.pattern_string, kTraxPatternChars) + " " + chars(h.common_string, h.common.string_size) + " " +
           of(h.designator) + " / " + of(h.common) + " / " + xy(h.ref.xy) + " " + std::to_string(h.ref.des_display) +
           " " + std::to_string(h.ref.com_display) + " " + std::to_string(h.ref.placement) + "\n";
    list(out, "CS", c.texts, c.text_lines);
    list(out, "CT", c.outline, c.outline_lines);
    list(out, "CP", c.pads, c.pad_lines);
  }
  list(out, "FS", b.free_texts, b.free_text_lines);
  list(out, "FT", b.free_tracks, b.free_track_lines);
  list(out, "FV", b.vias, b.via_lines);
  out += std::to_string(b.made_up_names.size()) + " made-up names\n";
  return out;
}

/// Where each line begins, and the lines (1-based) where a record outside
/// the components, or the trailer, begins in the reading of the whole text.
struct Starts {
  std::vector<std::size_t> lines;  // lines[n - 1]: where line n begins
  std::set<std::size_t> records;   // line numbers
};

Starts starts_of(const std::string& text, const TraxReadResult& whole) {
  Starts s;
  for (std::size_t at = 0; at < text.size(); at = text.find('\n', at) + 1) {
    s.lines.push_back(at);
    if (text.find('\n', at) == std::string::npos) break;
  }
  if (!whole.board || !whole.warnings.empty()) return s;
  const TraxBoard& b = *whole.board;
  for (const auto* lines : {&b.free_track_lines, &b.via_lines, &b.free_text_lines}) {
    s.records.insert(lines->begin(), lines->end());
  }
  for (const TraxComponent& c : b.components) s.records.insert(c.line);
  // The trailer is the last line that holds anything.
  std::size_t last = s.lines.size();
  if (s.lines.back() == text.size()) --last;
  s.records.insert(last);
  return s;
}

/// Every pointer to characters of a board's records.
std::vector<const std::uint8_t*> chars_of(const TraxBoard& b) {
  std::vector<const std::uint8_t*> all;
  for (const TraxComponent& c : b.components) {
    all.insert(all.end(), {c.head.designator_string, c.head.pattern_string, c.head.common_string,
                           c.head.designator.string, c.head.common.string});
    for (const TRAX_STRING& s : c.texts) all.push_back(s.string);
    for (const TRAX_PAD& p : c.pads) all.push_back(p.dip_string);
  }
  for (const TRAX_STRING& s : b.free_texts) all.push_back(s.string);
  return all;
}

/// A board that was read keeps nothing of the file that it was handed, the
/// `size` bytes at `file`: it is freed, and no record points into it.
void expect_file_let_go(const TraxReadResult& read, const void* file, std::size_t size, const std::string& what) {
  if (!read.board) return;
  const TraxBoard& b = *read.board;
  EXPECT_TRUE(b.text.empty() && b.bytes.empty()) << what;
  EXPECT_EQ(0u, b.bytes.capacity()) << what;
  EXPECT_GE(std::string().capacity(), b.text.capacity()) << what;
  const auto begin = reinterpret_cast<std::uintptr_t>(file);
  std::size_t into_file = 0;
  for (const std::uint8_t* p : chars_of(b)) into_file += reinterpret_cast<std::uintptr_t>(p) - begin < size;
  EXPECT_EQ(0u, into_file) << what << ": records that point into the freed file";
}

/// Reads `text` cut at `cuts` on `threads` threads, expects the reading of
/// the whole text, and whether the parts were taken.
void expect_parts(const std::string& text, const std::vector<std::size_t>& cuts, unsigned threads, bool taken,
                  const std::string& whole, const std::string& what) {
  bool in_parts = !taken;
  std::string file = text;
  const void* const data = file.data();
  const TraxReadResult read = read_trax_at(std::move(file), cuts, threads, &in_parts);
  EXPECT_EQ(whole, everything(read)) << what;
  EXPECT_EQ(taken, in_parts) << what;
  expect_file_let_go(read, data, text.size(), what);
}

std::string cut_list(const std::vector<std::size_t>& cuts, unsigned threads) {
  std::string s = std::to_string(threads) + " threads, cuts";
  for (std::size_t c : cuts) s += " " + std::to_string(c);
  return s;
}

/// Cut at every byte and at every pair of line starts: the parts are taken
/// exactly when every cut is at a record's start. Line starts are also read
/// on threads; `threads` says on which counts besides one.
void expect_every_cut(const std::string& text, const std::string& name, std::vector<unsigned> threads) {
  SCOPED_TRACE(name);
  const TraxReadResult read = read_trax(std::string_view(text));
  const std::string whole = everything(read);
  const Starts s = starts_of(text, read);
  const auto at_record = [&](std::size_t cut) {
    const auto line = std::find(s.lines.begin(), s.lines.end(), cut);
    return line != s.lines.end() && s.records.count(static_cast<std::size_t>(line - s.lines.begin()) + 1) != 0;
  };
  for (std::size_t cut = 1; cut < text.size(); ++cut) {
    expect_parts(text, {cut}, 1, at_record(cut), whole, cut_list({cut}, 1));
    if (std::find(s.lines.begin(), s.lines.end(), cut) != s.lines.end()) {
      for (const unsigned n : threads) expect_parts(text, {cut}, n, at_record(cut), whole, cut_list({cut}, n));
    }
    if (::testing::Test::HasFailure()) return;
  }
  for (std::size_t i = 1; i < s.lines.size(); ++i) {
    for (std::size_t j = i + 1; j < s.lines.size(); ++j) {
      const std::vector<std::size_t> cuts = {s.lines[i], s.lines[j]};
      if (cuts.back() >= text.size()) continue;
      const bool taken = at_record(cuts[0]) && at_record(cuts[1]);
      expect_parts(text, cuts, 1, taken, whole, cut_list(cuts, 1));
      for (const unsigned n : threads) {
        if (n > 2) expect_parts(text, cuts, n, taken, whole, cut_list(cuts, n));
      }
    }
    if (::testing::Test::HasFailure()) return;
  }
}

// Lines with "\n" as trax_file and dos take them.
const std::string kComp =
    "COMP\nR1\nRES400  \n10K\n5 6 7 16 10 8\n1 2 3 4 10 8\n9 10 1 1 2\n"
    "CS\n1 2 3 4 10 8\nFT\nCT\n1 2 3 4 10 8\nCP\n1 2 60 60 1 28 1 13\n1           \nENDCOMP\n";
const std::string kRecords = "FS\n1 2 3 4 10 8\nA TEXT\nFT\n1 2 3 4 10 1\nFV\n1 2 40 20\n";

std::string free_text(const std::string& text) { return "FS\n1 2 3 4 10 8\n" + text + "\n"; }

/// What the reading of a whole text gives.
enum class Outcome { kBoard, kWarnings, kError, kAny };

struct Text {
  std::string name;
  std::string text;
  Outcome whole;
  std::vector<unsigned> threads = {2, 3, 8};
};

std::vector<Text> texts() {
  // Texts that read as tags, each right before a line of numbers where a
  // tag would have one, or before the tag of the next record.
  std::string tags_as_texts;
  for (const char* t : {"FT", "FV", "FS", "COMP", "ENDCOMP", "ENDPCB", "CP", "PCB FILE 4"}) {
    tags_as_texts += free_text(t) + "FT\n1 2 3 4 10 1\n";
  }
  const std::string deceiving_head =
      "COMP\nFT\n12345678\nFV\n5 6 7 16 10 8\n1 2 3 4 10 8\n9 10 1 1 2\nCS\n1 2 3 4 10 8\nCOMP\nENDCOMP\n";
  std::vector<Text> t = {
      {"records of every kind", trax_file(kComp + kRecords + kComp + kRecords), Outcome::kBoard},
      {"LF line ends", "PCB FILE 4\n" + kComp + kRecords + kComp + kRecords + "ENDPCB\n", Outcome::kBoard},
      {"texts that read as tags", trax_file(kRecords + tags_as_texts + kRecords), Outcome::kBoard},
      {"a component whose texts read as tags", trax_file(kRecords + deceiving_head + kRecords), Outcome::kBoard},
      {"a line end after the trailer", trax_file(kRecords + kRecords) + "\r\n", Outcome::kBoard},
      {"error in the first part", trax_file("QQ\n" + kRecords + kRecords + kRecords), Outcome::kError},
      {"error in the middle", trax_file(kRecords + kComp + "FV\n1 2 256 0\n" + kComp + kRecords), Outcome::kError},
      {"error in the last part", trax_file(kRecords + kRecords + kRecords + "FT\n1 2 3 4 10\n"), Outcome::kError},
      {"CT outside a component", trax_file(kRecords + "CT\n1 2 3 4 10 8\n" + kRecords), Outcome::kError},
      {"no trailer", dos("PCB FILE 4\n" + kRecords + kRecords), Outcome::kError},
      {"something after the trailer", trax_file(kRecords + kRecords) + dos("\nFV\n1 2 3 4\n"), Outcome::kError},
      {"a second trailer", trax_file(kRecords + "ENDPCB\n" + kRecords), Outcome::kError},
      {"a made-up pad name",
       trax_file(kRecords +
                 "COMP\nR1\nRES400  \n10K\n5 6 7 16 10 8\n1 2 3 4 10 8\n"
                 "9 10 1 1 2\nCP\n1 2 60 60 1 28 1 13\nA1\nPAD 56789\nENDCOMP\n" +
                 kRecords),
       Outcome::kWarnings},
      {"a made-up pattern name",
       trax_file(kRecords +
                 "COMP\nR1\nRES\n4000\n10K\n5 6 7 16 10 8\n1 2 3 4 10 8\n"
                 "9 10 1 1 2\nENDCOMP\n" +
                 kRecords),
       Outcome::kWarnings},
      {"a number line with tabs", trax_file(kRecords + "FV\n1\t2 3 4\n" + kRecords), Outcome::kBoard},
      {"only the frame", trax_file(""), Outcome::kBoard},
      {"the header alone", "PCB FILE 4\r\n", Outcome::kError},
      {"a wrong header", dos("PCB FILE 3\n" + kRecords + "ENDPCB\n"), Outcome::kError},
      {"a few bytes", "PCB", Outcome::kError},
  };
  // A good text cut short, after every few of its lines and inside a line.
  const std::string good = trax_file(kRecords + kComp + kRecords);
  for (std::size_t at = 0; at < good.size(); at = good.find('\n', at + 1)) {
    t.push_back({"cut after line end " + std::to_string(at), good.substr(0, at + 1), Outcome::kAny, {2}});
    t.push_back({"cut inside a line " + std::to_string(at), good.substr(0, at + 3), Outcome::kAny, {}});
  }
  return t;
}

TEST(TraxInParts, EveryCutOfATableOfTexts) {
  for (const Text& t : texts()) {
    const TraxReadResult whole = read_trax(std::string_view(t.text));
    const Outcome outcome = whole.error              ? Outcome::kError
                            : whole.warnings.empty() ? Outcome::kBoard
                                                     : Outcome::kWarnings;
    if (t.whole != Outcome::kAny) {
      EXPECT_EQ(t.whole, outcome) << t.name;
    }
    expect_every_cut(t.text, t.name + ": " + std::to_string(t.text.size()) + " bytes", t.threads);
    if (HasFailure()) return;
  }
}

TEST(TraxInParts, CutsThatAreNotRisingReadTheWhole) {
  const std::string text = trax_file(kRecords + kRecords + kRecords);
  const std::string whole = everything(read_trax(std::string_view(text)));
  const std::size_t a = text.find("\nFT\r\n") + 1, b = text.find("\nFV\r\n", a) + 1;
  for (const auto& cuts : std::vector<std::vector<std::size_t>>{
           {}, {0}, {b, a}, {a, a}, {a, text.size()}, {a, text.size() + 5}, {a, b, b}}) {
    expect_parts(text, cuts, 2, false, whole, cut_list(cuts, 2));
  }
  expect_parts(text, {a, b}, 2, true, whole, "rising");
}

/// Reads a converted board's text: on one thread, then on several through
/// read_trax's own cuts, from the string and from bytes.
void expect_same_on_threads(const std::string& text, const std::string& name, bool cut) {
  SCOPED_TRACE(name);
  const TraxReadResult one = read_trax(std::string_view(text));
  ASSERT_TRUE(one.board) << one.error->message();
  const std::string whole = everything(one);
  for (const unsigned threads : {1u, 2u, 3u, 8u, 40u}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    EXPECT_EQ(whole, everything(read_trax(std::string(text), threads)));
    EXPECT_EQ(whole, everything(read_trax(std::vector<std::uint8_t>(text.begin(), text.end()), threads)));
    const std::vector<std::size_t> cuts = trax_cuts(text, threads * kTraxPartsPerThread);
    EXPECT_EQ(cut, !cuts.empty());
    EXPECT_LE(cuts.size() + 1, threads * kTraxPartsPerThread);
    expect_parts(text, cuts, threads, !cuts.empty(), whole, cut_list(cuts, threads));
  }
}

TEST(TraxInParts, TheLargestBoard) {
  const ConversionResult converted = convert_board(fixture::build(fixture::max_board(1.0)));
  ASSERT_EQ(0, converted.status) << converted.console;
  expect_same_on_threads(converted.trax, "largest board", true);
}

TEST(TraxInParts, GeneratedBoards) {
  for (const auto& [name, board] : {std::pair{"random board", fixture::random_board()},
                                    std::pair{"a third of the largest board", fixture::max_board(0.3)},
                                    std::pair{"demo board", fixture::demo_board()}}) {
    const ConversionResult converted = convert_board(fixture::build(board));
    ASSERT_EQ(0, converted.status) << converted.console;
    const std::string& text = converted.trax;
    expect_same_on_threads(text, name, text.size() >= 2 * kTraxLeastPart);
    // Cut at a few records' starts, whatever the text's size.
    const TraxReadResult one = read_trax(std::string_view(text));
    const Starts s = starts_of(text, one);
    std::vector<std::size_t> cuts;
    const std::vector<std::size_t> records(s.records.begin(), s.records.end());
    for (std::size_t k = 1; k <= 7 && records.size() > 8; ++k)
      cuts.push_back(s.lines[records[records.size() * k / 8] - 1]);
    for (const unsigned threads : {1u, 3u, 8u}) {
      expect_parts(text, cuts, threads, true, everything(one), name + (" " + cut_list(cuts, threads)));
    }
  }
}

/// Reads `text` from a string and from bytes, handed over, on `threads`
/// threads: the reading of a kept copy, with the file let go.
void expect_let_go(const std::string& text, const std::string& name) {
  const std::string whole = everything(read_trax(std::string_view(text)));
  for (const unsigned threads : {1u, 2u, 8u}) {
    const std::string what = name + ", " + std::to_string(threads) + " threads";
    std::string file = text;
    const void* data = file.data();
    const TraxReadResult from_string = read_trax(std::move(file), threads);
    EXPECT_EQ(whole, everything(from_string)) << what << ", from a string";
    expect_file_let_go(from_string, data, text.size(), what + ", from a string");
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    data = bytes.data();
    const TraxReadResult from_bytes = read_trax(std::move(bytes), threads);
    EXPECT_EQ(whole, everything(from_bytes)) << what << ", from bytes";
    expect_file_let_go(from_bytes, data, text.size(), what + ", from bytes");
  }
}

TEST(TraxInParts, AReadBoardLetsTheFileGo) {
  for (const Text& t : texts()) expect_let_go(t.text, t.name);
  for (const auto& [name, board] :
       {std::pair{"random board", fixture::random_board()}, std::pair{"largest board", fixture::max_board(1.0)},
        std::pair{"demo board", fixture::demo_board()}}) {
    const ConversionResult converted = convert_board(fixture::build(board));
    ASSERT_EQ(0, converted.status) << converted.console;
    expect_let_go(converted.trax, name);
  }
  // Made-up names stay where they are; a text line that is empty keeps
  // characters (none of them), "*?*" none.
  const std::string text = trax_file(
      "COMP\nR1\nRES\n4000\n10K\n5 6 7 16 10 8\n1 2 3 4 10 8\n9 10 1 1 2\nCP\n1 2 60 60 1 28 1 13\nA1\nPAD 56789\n"
      "ENDCOMP\n" +
      free_text("") + free_text("*?*") + free_text(std::string(200, 'x')));
  expect_let_go(text, "made-up names and empty texts");
  for (const unsigned threads : {1u, 8u}) {
    const TraxReadResult read = read_trax(std::string(text), threads);
    ASSERT_TRUE(read.board);
    const TraxBoard& b = *read.board;
    ASSERT_EQ(2u, b.made_up_names.size());
    ASSERT_EQ(1u, b.components.size());
    ASSERT_EQ(1u, b.components[0].pads.size());
    EXPECT_EQ(b.made_up_names[0].get(), b.components[0].head.pattern_string);
    EXPECT_EQ(b.made_up_names[1].get(), b.components[0].pads[0].dip_string);
    EXPECT_EQ("\"RES 4000\" \"A1 PAD 56789\"", chars(b.components[0].head.pattern_string, kTraxPatternChars) + " " +
                                                   chars(b.components[0].pads[0].dip_string, kTraxPadNameChars));
    ASSERT_EQ(3u, b.free_texts.size());
    EXPECT_EQ("\"\" (none) " + chars(reinterpret_cast<const std::uint8_t*>(std::string(200, 'x').data()), 200),
              chars(b.free_texts[0].string, 0) + " " + chars(b.free_texts[1].string, 0) + " " +
                  chars(b.free_texts[2].string, b.free_texts[2].string_size));
  }
}

TEST(TraxInParts, CutsFallAtRecordStartsAboutEvenlyApart) {
  const ConversionResult converted = convert_board(fixture::build(fixture::max_board(1.0)));
  const std::string& text = converted.trax;
  for (const std::size_t parts : {2u, 3u, 8u, 32u}) {
    const std::vector<std::size_t> cuts = trax_cuts(text, parts);
    ASSERT_EQ(parts - 1, cuts.size()) << parts;
    for (std::size_t k = 0; k < cuts.size(); ++k) {
      EXPECT_EQ('\n', text[cuts[k] - 1]) << parts;
      const std::string_view line = std::string_view(text).substr(cuts[k], text.find('\r', cuts[k]) - cuts[k]);
      EXPECT_TRUE(line == "FT" || line == "FV" || line == "FS" || line == "COMP") << line;
      // Within a part's share of the text after where its share begins.
      const std::size_t share = text.size() / parts;
      EXPECT_GE(cuts[k], share * (k + 1)) << parts;
      EXPECT_LT(cuts[k], share * (k + 2)) << parts;
    }
  }
  EXPECT_TRUE(trax_cuts(text.substr(0, 2 * kTraxLeastPart - 1), 8).empty()) << "too small for two parts";
  EXPECT_EQ(1u, trax_cuts(text.substr(0, 2 * kTraxLeastPart), 8).size());
  EXPECT_TRUE(trax_cuts(text, 1).empty());
  EXPECT_TRUE(trax_cuts(std::string(4 * kTraxLeastPart, 'x'), 8).empty()) << "no line that looks like a record";
}

}  // namespace
}  // namespace kalp

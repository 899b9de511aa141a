// Every TRAX file that kalp writes reads back: the test boards, the largest
// board and boards whose names hold every byte value, through the converter
// and the reader in memory, then through the real kalp and kalpview. Files of
// an earlier kalp, which wrote a line feed inside a name as a line end, read
// back too.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "board_cases.h"
#include "board_builder.h"
#include "child_process.h"
#include "test_support.h"
#include "trax_in.h"

namespace kalp::test {
namespace {

std::string as_string(const fixture::Bytes& b) { return std::string(b.begin(), b.end()); }

std::string chars(const std::uint8_t* p, std::size_t n) {
  return p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(p), n);
}

// A text as the writer writes it: each line end a blank.
std::string written(std::string s) {
  for (char& c : s) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return s;
}

bool has_line_end(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

// Random bytes, every value alike.
std::string random_bytes(std::mt19937& rng, std::size_t n) {
  std::uniform_int_distribution<int> byte(0, 255);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(byte(rng));
  return s;
}

// A board whose every text and name is random bytes.
struct NamedTexts {
  fixture::Board board;
};

NamedTexts generated_board(std::mt19937& rng) {
  NamedTexts g;
  std::uniform_int_distribution<int> few(0, 4);
  std::uniform_int_distribution<int> length(0, 255);
  const int components = few(rng);
  for (int i = 0; i < components; ++i) {
    fixture::Component c;
    c.pattern = random_bytes(rng, 8);
    c.ref_x = static_cast<std::uint16_t>(100 * i);
    c.outline = {{0, 10, 1, 1}, {1, 10, 20, 1}};
    const int texts = few(rng);
    for (int t = 0; t < texts; ++t) {
      fixture::Text text;
      text.chars = random_bytes(rng, 8);
      c.texts.push_back(text);
    }
    const int pads = few(rng);
    for (int p = 0; p < pads; ++p) {
      fixture::Pad pad;
      pad.name = random_bytes(rng, 12);
      c.pads.push_back(pad);
    }
    g.board.components.push_back(c);
  }
  const int free_texts = few(rng);
  for (int i = 0; i < free_texts; ++i) {
    fixture::Text text;
    text.chars = random_bytes(rng, static_cast<std::size_t>(length(rng)));
    g.board.free_texts.push_back(text);
  }
  g.board.tracks = {{0x00, 20, 5, 5}, {0x01, 20, 50, 5}};
  return g;
}

// The component text as it is written: without the blanks that fill its field.
std::string component_text(const std::string& field) {
  std::string s = field;
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return written(s);
}

unsigned count_lines_starting(const std::string& console, const std::string& start) {
  unsigned n = 0;
  for (std::size_t at = console.find(start); at != std::string::npos; at = console.find(start, at + 1)) ++n;
  return n;
}

// Converts and reads back: no refusal, no warning, and one record for each
// of the file's.
void expect_reads_back(const fixture::Bytes& bytes, const std::string& name) {
  SCOPED_TRACE(name);
  const ConversionResult converted = convert_board(bytes);
  const TraxReadResult read = read_trax(converted.trax);
  ASSERT_TRUE(read.board) << read.error->message();
  EXPECT_TRUE(read.warnings.empty());
  EXPECT_EQ(count_lines_starting(converted.trax, "\r\nCOMP\r\n"), read.board->components.size());
  EXPECT_EQ(count_lines_starting(converted.trax, "\r\nFS\r\n"), read.board->free_texts.size());
  EXPECT_EQ(count_lines_starting(converted.trax, "\r\nFV\r\n"), read.board->vias.size());
}

TEST(ReadBack, EveryTestBoardAndTheLargest) {
  for (const NamedBoard& b : valid_boards()) expect_reads_back(b.bytes, b.name);
  for (const DamagedBoard& b : damaged_boards()) expect_reads_back(b.bytes, b.name);
  expect_reads_back(fixture::build(fixture::demo_board()), "demo");
  expect_reads_back(fixture::build(fixture::max_board(1.0)), "largest");
}

// Names and texts of every byte value: each comes back as written, its line
// ends as blanks, with one message a text that held one.
TEST(ReadBack, NamesOfEveryByteValue) {
  std::mt19937 rng(20);
  for (int n = 0; n < 300; ++n) {
    SCOPED_TRACE("board " + std::to_string(n));
    const NamedTexts g = generated_board(rng);
    const fixture::Bytes bytes = fixture::build(g.board);
    expect_reads_back(bytes, "generated");
    const ConversionResult converted = convert_board(bytes);
    EXPECT_EQ(0, converted.status) << converted.console;
    const TraxReadResult read = read_trax(converted.trax);
    ASSERT_TRUE(read.board);
    unsigned line_ends = 0;
    ASSERT_EQ(g.board.components.size(), read.board->components.size());
    for (std::size_t i = 0; i < g.board.components.size(); ++i) {
      const fixture::Component& c = g.board.components[i];
      const TraxComponent& got = read.board->components[i];
      EXPECT_EQ(written(c.pattern), chars(got.head.pattern_string, 8));
      line_ends += has_line_end(c.pattern);
      std::vector<std::string> texts;
      if (!c.texts.empty()) texts.push_back(chars(got.head.designator_string, got.head.designator.string_size));
      if (c.texts.size() > 1) texts.push_back(chars(got.head.common_string, got.head.common.string_size));
      for (const TRAX_STRING& s : got.texts) texts.push_back(chars(s.string, s.string_size));
      ASSERT_EQ(c.texts.size(), texts.size());
      for (std::size_t t = 0; t < c.texts.size(); ++t) {
        const std::string expected = component_text(c.texts[t].chars);
        // "*?*" stands for a text of no characters.
        EXPECT_EQ(expected == "*?*" ? "" : expected, texts[t]);
        std::string trimmed = c.texts[t].chars;
        while (!trimmed.empty() && trimmed.back() == ' ') trimmed.pop_back();
        line_ends += has_line_end(trimmed);
      }
      ASSERT_EQ(c.pads.size(), got.pads.size());
      for (std::size_t p = 0; p < c.pads.size(); ++p) {
        EXPECT_EQ(written(c.pads[p].name), chars(got.pads[p].dip_string, 12));
        line_ends += has_line_end(c.pads[p].name);
      }
    }
    ASSERT_EQ(g.board.free_texts.size(), read.board->free_texts.size());
    for (std::size_t i = 0; i < g.board.free_texts.size(); ++i) {
      const std::string& text = g.board.free_texts[i].chars;
      const TRAX_STRING& got = read.board->free_texts[i];
      EXPECT_EQ(written(text) == "*?*" ? "" : written(text), chars(got.string, got.string_size));
      line_ends += has_line_end(text);
    }
    EXPECT_EQ(line_ends, count_lines_starting(converted.console, "***Text at byte "));
  }
}

// A line end in each kind of text or name, through the real kalp and
// kalpview: status 0, one message naming the text's byte, and the very TRAX
// file of the same board with a blank in its place, which kalpview reads.
TEST(ReadBack, ALineEndInEveryKindOfText) {
  struct Case {
    const char* name;
    void (*put)(fixture::Board& b, const std::string& text);
    std::string text;  // holds a line end; unique in the board file
  };
  const std::vector<Case> cases = {
      {"designator", [](fixture::Board& b, const std::string& t) { b.components[0].texts[0].chars = t; }, "R\n1"},
      {"comment", [](fixture::Board& b, const std::string& t) { b.components[0].texts[1].chars = t; }, "10\rK"},
      {"further text", [](fixture::Board& b, const std::string& t) { b.components[1].texts[2].chars = t; },
       "PIN\r\n1"},
      {"free text", [](fixture::Board& b, const std::string& t) { b.free_texts[0].chars = t; }, "KALP\nDEMO\nBOARD"},
      {"pattern name", [](fixture::Board& b, const std::string& t) { b.components[1].pattern = t; }, "DIP\n8\x1a\0 "},
      {"pad name", [](fixture::Board& b, const std::string& t) { b.components[1].pads[3].name = t; },
       std::string("PAD\r\0\n99\n   ", 12)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fixture::Board board = fixture::demo_board();
    c.put(board, c.text);
    const std::string bytes = as_string(fixture::build(board));
    const std::size_t at = bytes.find(c.text);
    ASSERT_NE(std::string::npos, at);
    ASSERT_EQ(std::string::npos, bytes.find(c.text, at + 1));
    fixture::Board blanks = fixture::demo_board();
    c.put(blanks, written(c.text));
    write_file(dir.file("b.brd"), bytes);

    const ProcessResult kalp = run_process({KALP_EXE, "b.brd"}, "", dir.path());
    EXPECT_EQ(0, kalp.status);
    EXPECT_EQ("kalp: b.brd: ***Text at byte " + std::to_string(at) + ": a line end written as a blank !\n", kalp.err);
    const std::string trax = read_file(dir.file("b.pcb"));
    EXPECT_EQ(convert_board(fixture::build(blanks)).trax, trax);

    const ProcessResult dialogue = run_process({KALP_EXE}, "b.brd\nd.pcb\n", dir.path());
    EXPECT_EQ(0, dialogue.status);
    EXPECT_TRUE(dialogue.out.ends_with("\n***Text at byte " + std::to_string(at) +
                                       ": a line end written as a blank !\n OK ! "))
        << dialogue.out;
    EXPECT_EQ(trax, read_file(dir.file("d.pcb")));

    const ProcessResult view = run_process({KALPVIEW_EXE, "b.pcb", "b.svg"}, "", dir.path());
    EXPECT_EQ(0, view.status) << view.err;
    EXPECT_EQ("", view.err);
    const ProcessResult demo_view = run_process({KALPVIEW_EXE, "d.pcb", "d.svg"}, "", dir.path());
    const TraxReadResult read = read_trax(trax);
    ASSERT_TRUE(read.board);
    EXPECT_EQ(2u, read.board->components.size());
    EXPECT_EQ(10u, read.board->components[1].pads.size() + read.board->components[0].pads.size());
    EXPECT_EQ(3u, read.board->free_texts.size());
    EXPECT_EQ(view.out, demo_view.out) << "the summary counts as the demo board's";
  }
}

// A TRAX file of an earlier kalp holds a line end wherever a name held a
// line feed: a pattern or pad name whose line is short is made up from the
// lines after it.
TEST(ReadBack, NamesCutByAnEarlierWritersLineEnds) {
  const std::string file = dos("PCB FILE 4\nCOMP\nR1\nAB\nCDEFG\n10K\n0 0 0 0 10 8\n0 0 0 0 10 8\n0 0 1 1 2\n"
                               "CP\n1 2 3 4 1 0 1 13\n1\n\n3456789AB\n"
                               "CP\n1 2 3 4 1 0 1 13\nPAD NAME OK \n"
                               "ENDCOMP\n") +
                           "ENDPCB";
  for (const std::string& text : {file, [&] {
                                    std::string lf;
                                    for (char c : file) {
                                      if (c != '\r') lf += c;
                                    }
                                    return lf;
                                  }()}) {
    const TraxReadResult read = read_trax(text);
    ASSERT_TRUE(read.board) << read.error->message();
    const TraxComponent& c = read.board->components.at(0);
    EXPECT_EQ("AB CDEFG", chars(c.head.pattern_string, 8));
    EXPECT_EQ("10K", chars(c.head.common_string, c.head.common.string_size));
    ASSERT_EQ(2u, c.pads.size());
    EXPECT_EQ("1  3456789AB", chars(c.pads[0].dip_string, 12));
    EXPECT_EQ("PAD NAME OK ", chars(c.pads[1].dip_string, 12));
    ASSERT_EQ(2u, read.warnings.size());
    EXPECT_EQ("line 4: a pattern name made up from lines 4 to 5 (each line end inside it read as a blank)",
              read.warnings[0].message());
    EXPECT_EQ("line 12: CP record: a pad name made up from lines 12 to 14 (each line end inside it read as a blank)",
              read.warnings[1].message());
  }
  // kalpview says so, and draws it.
  TempDir dir;
  write_file(dir.file("old.pcb"), file);
  const ProcessResult view = run_process({KALPVIEW_EXE, "old.pcb", "old.svg"}, "", dir.path());
  EXPECT_EQ(0, view.status);
  EXPECT_EQ(
      "kalpview: old.pcb: line 4: a pattern name made up from lines 4 to 5 (each line end inside it read as a blank)\n"
      "kalpview: old.pcb: line 12: CP record: a pad name made up from lines 12 to 14 (each line end inside it read as "
      "a blank)\n",
      view.err);
  EXPECT_NE(std::string::npos, read_file(dir.file("old.svg")).find("</svg>"));

  // Lines that do not make up the name exactly are the fault they always were.
  const TraxReadResult wrong =
      read_trax(trax_file("COMP\nR1\nAB\n10K OHM 1%\n0 0 0 0 10 8\n0 0 0 0 10 8\n0 0 1 1 2\nENDCOMP\n"));
  ASSERT_TRUE(wrong.error);
  EXPECT_EQ("line 4: a pattern name of 2 characters (expected 8)", wrong.error->message());
}

// The real programs: kalp writes each board's TRAX file, and kalpview reads
// every one of them.
TEST(ReadBack, KalpviewReadsWhatKalpWrites) {
  TempDir dir;
  std::vector<std::string> names;
  auto add = [&](const std::string& name, const fixture::Bytes& bytes) {
    write_file(dir.file(name + ".brd"), as_string(bytes));
    names.push_back(name);
  };
  for (const NamedBoard& b : valid_boards()) add(b.name, b.bytes);
  for (const DamagedBoard& b : damaged_boards()) add(b.name, b.bytes);
  add("largest", fixture::build(fixture::max_board(1.0)));
  std::mt19937 rng(21);
  for (int n = 0; n < 20; ++n) add("generated-" + std::to_string(n), fixture::build(generated_board(rng).board));
  std::size_t read = 0;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    // The dialogue writes a TRAX file for every board, damaged or not.
    const ProcessResult kalp = run_process({KALP_EXE}, name + ".brd\n" + name + ".pcb\n", dir.path());
    ASSERT_TRUE(kalp.status == 0 || kalp.status == 255) << kalp.out;
    const ProcessResult view = run_process({KALPVIEW_EXE, name + ".pcb", name + ".svg"}, "", dir.path());
    EXPECT_EQ(0, view.status) << view.err;
    EXPECT_EQ("", view.err);
    read += view.status == 0;
  }
  EXPECT_EQ(names.size(), read);
}

}  // namespace
}  // namespace kalp::test

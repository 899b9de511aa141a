// Damaged board files through the real kalp program: the whole records before
// the damage and the other sections are converted, the damage is named by
// section and byte offset, the status is 255, and the board file stays as it
// was. Read from a FIFO, which cannot seek, each gives the very same.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <stdexcept>
#include <string>

#include "board_builder.h"
#include "board_cases.h"
#include "child_process.h"
#include "test_support.h"

namespace kalp::test {

void PrintTo(const DamagedBoard& c, std::ostream* os) { *os << c.name; }

namespace {

const std::string kLastPrompt = "Input TRAX file name:\n";

struct KalpRun {
  ProcessResult process;
  std::string messages;  // what the run printed after the dialogue
  std::string trax;
  std::string board_after;
};

enum class Source { file, fifo };

KalpRun run_kalp(const fixture::Bytes& board, Source source = Source::file) {
  TempDir dir;
  write_file(dir.file("board.brd"), std::string(board.begin(), board.end()));
  KalpRun r;
  if (source == Source::fifo) {
    if (mkfifo(dir.file("fifo").c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    FifoWriter writer(dir.file("fifo"), std::string(board.begin(), board.end()));
    r.process = run_process({KALP_EXE}, "fifo\nout.pcb\n", dir.path());
  } else {
    r.process = run_process({KALP_EXE}, "board.brd\nout.pcb\n", dir.path());
  }
  const std::size_t dialogue_end = r.process.out.find(kLastPrompt);
  if (dialogue_end != std::string::npos) r.messages = r.process.out.substr(dialogue_end + kLastPrompt.size());
  r.trax = read_file(dir.file("out.pcb"));
  r.board_after = read_file(dir.file("board.brd"));
  return r;
}

class DamagedFile : public ::testing::TestWithParam<DamagedBoard> {};

TEST_P(DamagedFile, ConvertsTheWholeRecordsAndNamesTheDamage) {
  const DamagedBoard& c = GetParam();
  const ConversionResult expected = convert_board(fixture::build(c.survivors));
  ASSERT_EQ(0, expected.status) << "the survivors are not a valid board";
  for (const Source source : {Source::file, Source::fifo}) {
    const char* from = source == Source::file ? "from the file" : "from a FIFO";
    const KalpRun r = run_kalp(c.bytes, source);
    EXPECT_EQ(expected.trax, r.trax) << from;
    EXPECT_EQ(c.messages, r.messages) << from;
    EXPECT_EQ(std::string::npos, r.process.out.find(" OK ! ")) << from;
    EXPECT_EQ(255, r.process.status) << from;
    EXPECT_EQ("", r.process.err) << from;
    EXPECT_EQ(std::string(c.bytes.begin(), c.bytes.end()), r.board_after) << from;
  }
}

INSTANTIATE_TEST_SUITE_P(Matrix, DamagedFile, ::testing::ValuesIn(damaged_boards()), [](const auto& info) {
  std::string name = info.param.name;
  for (char& ch : name) {
    if (ch == '-') ch = '_';
  }
  return name;
});

// The counterpart of the outline that runs into the pad list: one that ends
// exactly at the pad list offset is whole, a component without texts.
TEST(UndamagedFile, OutlineUpToThePadListIsAComponentWithoutTexts) {
  fixture::Component c;
  c.ref_x = 100;
  c.ref_y = 200;
  c.pattern = "SOT23";
  c.outline = {{0, 10, 10, 20}, {1, 10, 30, 20}, {1, 10, 30, 40}};
  c.pads = {{"1", 1, 40, 50, 0, 3, 20, 10, 20}};
  fixture::Board b;
  b.components = {c};
  const fixture::Bytes board = fixture::build(b);
  const KalpRun r = run_kalp(board);
  EXPECT_EQ(trax_file("COMP\n"
                      "*?*\n"
                      "SOT23   \n"
                      "*?*\n"
                      "100 31800 0 0 10 8\n"
                      "100 31800 0 0 10 8\n"
                      "100 31800 1 1 2\n"
                      "CT\n10 31980 30 31980 10 8\n"
                      "CT\n30 31980 30 31960 10 8\n"
                      "CP\n10 31980 50 40 1 20 1 13\n1           \n"
                      "ENDCOMP\n"),
            r.trax);
  EXPECT_EQ(" OK ! ", r.messages);
  EXPECT_EQ(0, r.process.status);
  EXPECT_EQ(std::string(board.begin(), board.end()), r.board_after);
}

}  // namespace
}  // namespace kalp::test

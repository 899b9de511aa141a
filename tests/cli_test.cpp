// The real kalp program: its dialogue, its files and its exit status.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "board_builder.h"
#include "process.h"
#include "test_support.h"

namespace kalp::test {
namespace {

const std::string kBanner =
    "kalp 1.0 - converts an orCAD PCB board file into a TRAX ASCII PCB file\n"
    "Made by the kalp developers\n"
    "\n"
    "NOTE: This program only for DOUBLE-SIDE board !\n"
    "\n";
const std::string kFirstPrompt = "Input orCAD file name:";
const std::string kSecondPrompt = "\nInput TRAX file name:\n";

std::string as_string(const fixture::Bytes& b) { return std::string(b.begin(), b.end()); }

class Kalp : public ::testing::Test {
 protected:
  ProcessResult run(const std::string& answers) { return run_process({KALP_EXE}, answers, dir.path()); }
  ProcessResult convert(const std::string& board_name, const std::string& trax_name) {
    return run(board_name + "\n" + trax_name + "\n");
  }
  TempDir dir;
};

TEST_F(Kalp, WholeDialogueOfAGoodRun) {
  write_file(dir.file("empty.brd"), "");
  const ProcessResult r = convert("empty.brd", "out.pcb");
  EXPECT_EQ(kBanner + kFirstPrompt + kSecondPrompt + " OK ! ", r.out);
  EXPECT_EQ("", r.err);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("PCB FILE 4\r\nENDPCB", read_file(dir.file("out.pcb")));
}

TEST_F(Kalp, DemoBoardConvertsAsInMemory) {
  const fixture::Bytes board = fixture::build(fixture::demo_board());
  EXPECT_EQ(as_string(board), read_file(KALP_SOURCE_DIR "/examples/demo.brd"))
      << "examples/demo.brd is not what make_demo writes";
  write_file(dir.file("demo.brd"), as_string(board));
  const ProcessResult r = convert("demo.brd", "demo.pcb");
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(convert_board(board).trax, read_file(dir.file("demo.pcb")));
}

TEST_F(Kalp, InputThatCannotBeOpened) {
  mkdir(dir.file("folder").c_str(), 0755);
  struct Case {
    const char* name;
    std::string answers;
  };
  for (const Case& c : {Case{"missing file", "nothing.brd\nout.pcb\n"}, Case{"empty line", "\nout.pcb\n"},
                        Case{"end of input", ""}, Case{"a folder", "folder\nout.pcb\n"}}) {
    const ProcessResult r = run(c.answers);
    EXPECT_EQ(kBanner + kFirstPrompt + "Can't find orCAD file !", r.out) << c.name;
    EXPECT_EQ(255, r.status) << c.name;
    EXPECT_NE(0, access(dir.file("out.pcb").c_str(), F_OK)) << c.name;
  }
}

TEST_F(Kalp, OutputThatCannotBeOpened) {
  write_file(dir.file("board.brd"), "");
  for (const std::string answer : {"no/such/folder/out.pcb", "", "."}) {
    const ProcessResult r = run("board.brd\n" + answer + "\n");
    EXPECT_EQ(kBanner + kFirstPrompt + kSecondPrompt + "TRAX file name error !", r.out) << answer;
    EXPECT_EQ(255, r.status) << answer;
  }
  const ProcessResult r = run("board.brd\n");  // input ends before the second name
  EXPECT_EQ(kBanner + kFirstPrompt + kSecondPrompt + "TRAX file name error !", r.out);
  EXPECT_EQ(255, r.status);
}

TEST_F(Kalp, SameFileForBothNamesIsRefusedAndLeftUntouched) {
  const std::string board = as_string(fixture::build(fixture::demo_board()));
  write_file(dir.file("board.brd"), board);
  ASSERT_EQ(0, link(dir.file("board.brd").c_str(), dir.file("hard.brd").c_str()));
  ASSERT_EQ(0, symlink("board.brd", dir.file("soft.brd").c_str()));
  for (const std::string out : {"board.brd", "./board.brd", "hard.brd", "soft.brd"}) {
    const ProcessResult r = convert("board.brd", out);
    EXPECT_EQ(kBanner + kFirstPrompt + kSecondPrompt + "TRAX file name error !", r.out) << out;
    EXPECT_EQ(255, r.status) << out;
    EXPECT_EQ(board, read_file(dir.file("board.brd"))) << out;
  }
}

TEST_F(Kalp, ExistingOutputIsEmptiedAndWrittenAnew) {
  write_file(dir.file("board.brd"), "");
  write_file(dir.file("out.pcb"), std::string(5000, 'x'));
  EXPECT_EQ(0, convert("board.brd", "out.pcb").status);
  EXPECT_EQ("PCB FILE 4\r\nENDPCB", read_file(dir.file("out.pcb")));
}

TEST_F(Kalp, NamesOfAnyLength) {
  const std::string longname(200, 'b');
  const std::string board = as_string(fixture::build(fixture::demo_board()));
  write_file(dir.file(longname + ".brd"), board);
  const ProcessResult r = convert(longname + ".brd", longname + ".pcb");
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(convert_board(fixture::build(fixture::demo_board())).trax, read_file(dir.file(longname + ".pcb")));
}

TEST_F(Kalp, FullDiskIsReportedAsAFailure) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full here";
  const std::string board = as_string(fixture::build(fixture::demo_board()));
  write_file(dir.file("board.brd"), board);
  const ProcessResult r = convert("board.brd", "/dev/full");
  EXPECT_EQ(kBanner + kFirstPrompt + kSecondPrompt + "***TRAX file write error !\n", r.out);
  EXPECT_EQ(255, r.status);
}

TEST_F(Kalp, RefusedTrackLayerStillEndsWell) {
  fixture::Board b;
  b.tracks = {{0x10, 20, 1, 1}, {0x11, 20, 2, 2}, {0x21, 20, 3, 3}};
  write_file(dir.file("board.brd"), as_string(fixture::build(b)));
  const ProcessResult r = convert("board.brd", "out.pcb");
  EXPECT_EQ(kBanner + kFirstPrompt + kSecondPrompt +
                "***This program Only for double-side board !\n***Convert Abort !\n OK ! ",
            r.out);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(trax_file("FT\n1 31999 2 31998 20 1\n"), read_file(dir.file("out.pcb")));
}

TEST_F(Kalp, FileShorterThanItsHeadSays) {
  fixture::Board b = fixture::demo_board();
  const fixture::Layout at = fixture::layout_of(b);
  fixture::Bytes bytes = fixture::build(b);
  bytes.resize(at.tracks + 8 * 3 + 5);  // three whole track records and a piece
  const std::string board = as_string(bytes);
  write_file(dir.file("board.brd"), board);
  const ProcessResult r = convert("board.brd", "out.pcb");
  EXPECT_EQ(kBanner + kFirstPrompt + kSecondPrompt + "***Track section cut short at byte " +
                std::to_string(at.tracks + 24) + ": the file ends at byte " + std::to_string(bytes.size()) +
                " !\n",
            r.out);
  EXPECT_EQ(255, r.status);
  const std::string whole = convert_board(fixture::build(b)).trax;
  const std::string out = read_file(dir.file("out.pcb"));
  // Everything up to the third track record's segment, then the trailer.
  const std::string expected_tracks = "FT\r\n1400 31100 1700 31100 25 1\r\nFV\r\n1700 30650 40 0\r\n"
                                      "FT\r\n1700 31100 1700 30650 25 1\r\n";
  EXPECT_EQ(whole.substr(0, whole.find(expected_tracks) + expected_tracks.size()) + "ENDPCB", out);
  EXPECT_EQ(board, read_file(dir.file("board.brd")));
}

TEST_F(Kalp, FreeTextsEndToEnd) {
  fixture::Board b;
  b.free_texts = {{"TOP", {}, 61, 100, 0, 17, 1000, 2000},        // copper, side 1
                  {"", {}, 0, 100, 1, 1, 300, 400},                // no characters
                  {"PAD  ", {}, 0, 0, 258, 16, 5, 6},              // trailing blanks stay
                  {"A\nB\rC", {}, 0, 0, 256, 0, 7, 8}};         // a line feed becomes CR LF
  write_file(dir.file("texts.brd"), as_string(fixture::build(b)));
  ProcessResult r = convert("texts.brd", "texts.pcb");
  EXPECT_EQ(kBanner + kFirstPrompt + kSecondPrompt + " OK ! ", r.out);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(std::string("PCB FILE 4\r\n"
                        "FS\r\n1275 29970 150 16 10 1\r\nTOP\r\n"
                        "FS\r\n300 31550 150 17 10 6\r\n*?*\r\n"
                        "FS\r\n5 31994 0 2 10 7\r\nPAD  \r\n"
                        "FS\r\n7 31992 0 0 10 8\r\nA\r\nB\rC\r\n"
                        "ENDPCB"),
            read_file(dir.file("texts.pcb")));

  // The same texts with the last one running past the section's end.
  fixture::Bytes bytes = fixture::build(b);
  bytes[48 + 27 + 24 + 29 + 12] = 50;
  write_file(dir.file("cut.brd"), as_string(bytes));
  r = convert("cut.brd", "cut.pcb");
  EXPECT_EQ(kBanner + kFirstPrompt + kSecondPrompt +
                "***Free-text section damaged at byte 128: a free text of 74 bytes runs past the section's end, "
                "29 bytes are left !\n",
            r.out);
  EXPECT_EQ(255, r.status);
  EXPECT_EQ(std::string("PCB FILE 4\r\n"
                        "FS\r\n1275 29970 150 16 10 1\r\nTOP\r\n"
                        "FS\r\n300 31550 150 17 10 6\r\n*?*\r\n"
                        "FS\r\n5 31994 0 2 10 7\r\nPAD  \r\n"
                        "ENDPCB"),
            read_file(dir.file("cut.pcb")));
  EXPECT_EQ(as_string(bytes), read_file(dir.file("cut.brd")));
}

TEST_F(Kalp, ComponentsEndToEnd) {
  fixture::Board b;
  fixture::Component c;
  c.boder_lay = 1;
  c.ref_x = 500;
  c.ref_y = 600;
  c.pattern = "RES";
  c.outline = {{0, 55, 10, 20}, {1, 55, 30, 40}};
  c.texts = {{"R1", {}, 61, 100, 0, 5, 1000, 2000}, {"10K", {}, 61, 100, 1, 5, 1000, 2000}};
  c.pads = {{"1", 1, 30, 60, 0, 1, 255, 200, 300}, {"2", 3, 30, 60, 1, 2, 0, 400, 300}};
  b.components = {c, c};
  write_file(dir.file("comp.brd"), as_string(fixture::build(b)));
  const ProcessResult r = convert("comp.brd", "comp.pcb");
  EXPECT_EQ(0, r.status);
  const std::string block = dos("COMP\nR1\nRES     \n10K\n969 29800 150 17 10 7\n1125 29970 150 16 10 7\n"
                                "500 31400 1 1 2\nCT\n10 31980 30 31960 10 7\n"
                                "CP\n200 31700 60 30 1 255 1 1\n1           \n"
                                "CP\n400 31700 30 60 4 0 1 6\n2           \nENDCOMP\n");
  EXPECT_EQ("PCB FILE 4\r\n" + block + block + "ENDPCB", read_file(dir.file("comp.pcb")));
}

}  // namespace
}  // namespace kalp::test

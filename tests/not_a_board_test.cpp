// Files that hold nothing of a board through the real kalp program, which
// writes no TRAX file for them and never writes a TRAX file over a board (the
// run's judgement in memory is in not_a_board_memory_test.cpp).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "board_builder.h"
#include "failfs.h"
#include "not_a_board_cases.h"
#include "child_process.h"
#include "test_support.h"

namespace kalp::test {
namespace {

class NotABoardCommandLine : public ::testing::Test {
 protected:
  ProcessResult kalp(std::vector<std::string> args, const std::string& input = {}) {
    args.insert(args.begin(), KALP_EXE);
    return run_process(args, input, dir.path());
  }
  bool exists(const std::string& name) {
    struct stat st {};
    return ::lstat(dir.file(name).c_str(), &st) == 0;
  }
  TempDir dir;
};

TEST_F(NotABoardCommandLine, WritesNoTraxFileForAFileThatHoldsNoBoard) {
  const std::string whole_trax = demo_trax();
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string(c.name) + ".brd";
    const std::string trax = std::string(c.name) + ".pcb";
    write_file(dir.file(name), c.bytes);
    const ProcessResult r = kalp({name});
    const ConversionResult expected = convert_board(bytes_of(c.bytes));
    if (c.reason) {
      EXPECT_EQ("kalp: " + name + ": not an orCAD PCB board file (" + *c.reason + ")\n", r.err);
      EXPECT_EQ(255, r.status);
      EXPECT_FALSE(exists(trax));
      // Nor on standard output, nor from standard input.
      const ProcessResult piped = kalp({"-"}, c.bytes);
      EXPECT_EQ("", piped.out);
      EXPECT_EQ("kalp: -: not an orCAD PCB board file (" + *c.reason + ")\n", piped.err);
      EXPECT_EQ(255, piped.status);
    } else {
      EXPECT_EQ(expected.status, r.status);
      EXPECT_EQ(expected.trax, read_file(dir.file(trax)));
      EXPECT_EQ(expected.status == 0, r.err.empty()) << r.err;
    }
    EXPECT_EQ(c.bytes, read_file(dir.file(name)));
  }
}

// A folder of disks holds notes and pictures beside the boards: each of
// them fails on its own, and the boards convert.
TEST_F(NotABoardCommandLine, ABatchPassesOverWhatIsNoBoard) {
  write_file(dir.file("AMP.BRD"), as_string(demo_bytes()));
  write_file(dir.file("NOTES.TXT"), kText);
  write_file(dir.file("PHOTO.PNG"), png());
  const ProcessResult r = kalp({"AMP.BRD", "NOTES.TXT", "PHOTO.PNG"});
  EXPECT_EQ(255, r.status);
  EXPECT_EQ(
      "kalp: NOTES.TXT: not an orCAD PCB board file (no record of any section could be read before the damage at "
      "byte 48)\n"
      "kalp: PHOTO.PNG: not an orCAD PCB board file (no record of any section could be read before the damage at "
      "byte 48)\n"
      "kalp: 3 boards: 1 converted, 2 not boards\n",
      r.err);
  EXPECT_EQ(demo_trax(), read_file(dir.file("AMP.PCB")));
  EXPECT_FALSE(exists("NOTES.pcb") || exists("NOTES.PCB") || exists("PHOTO.PCB"));
}

// The dialogue converts every file as it comes, with its own messages.
TEST_F(NotABoardCommandLine, TheDialogueKeepsItsBehaviour) {
  write_file(dir.file("notes.brd"), "hello\n");
  const ProcessResult r = kalp({}, "notes.brd\nnotes.pcb\n");
  EXPECT_EQ(255, r.status);
  EXPECT_TRUE(r.out.ends_with("***Head section cut short at byte 6: the file ends at byte 6 !\n")) << r.out;
  EXPECT_EQ(dos("PCB FILE 4\n") + "ENDPCB", read_file(dir.file("notes.pcb")));
}

// A TRAX name that holds a board is refused with or without -f, as one ending
// in .brd is; any other file of the name keeps today's rules.
TEST_F(NotABoardCommandLine, ABoardIsNeverWrittenOver) {
  struct Target {
    const char* name;
    std::string bytes;
    bool board;
  };
  const std::vector<Target> targets = {
      {"whole board", as_string(demo_bytes()), true},
      {"cut board", demo_cut(400), true},
      {"empty board", std::string(48, '\0'), true},
      {"TRAX file", demo_trax(), false},
      {"KiCad board", "(kicad_pcb (version 20211014) (generator kalp)\n)\n", false},
      {"text", kText, false},
      {"empty file", "", false},
  };
  write_file(dir.file("A.BRD"), as_string(demo_bytes()));
  for (const Target& t : targets) {
    SCOPED_TRACE(t.name);
    for (bool force : {false, true}) {
      write_file(dir.file("NOEXT"), t.bytes);
      std::vector<std::string> args = {"A.BRD", "NOEXT"};
      if (force) args.insert(args.begin(), "-f");
      const ProcessResult r = kalp(args);
      EXPECT_EQ(255 * !(force && !t.board), r.status) << force;
      if (t.board) {
        EXPECT_EQ("kalp: A.BRD: TRAX file name error ! (NOEXT is an orCAD PCB board file)\n", r.err);
      } else if (!force) {
        EXPECT_EQ("kalp: A.BRD: skipped: NOEXT exists (-f replaces it)\n", r.err);
      } else {
        EXPECT_EQ("", r.err);
      }
      EXPECT_EQ(force && !t.board ? demo_trax() : t.bytes, read_file(dir.file("NOEXT"))) << force;
    }
  }
  // Also through a link, and under -o.
  write_file(dir.file("OLD"), as_string(demo_bytes()));
  ASSERT_EQ(0, ::symlink("OLD", dir.file("LINK").c_str()));
  ProcessResult r = kalp({"-f", "A.BRD", "LINK"});
  EXPECT_EQ("kalp: A.BRD: TRAX file name error ! (LINK is an orCAD PCB board file)\n", r.err);
  EXPECT_EQ(as_string(demo_bytes()), read_file(dir.file("OLD")));
  ASSERT_EQ(0, ::mkdir(dir.file("out").c_str(), 0777));
  write_file(dir.file("out/A.PCB"), as_string(demo_bytes()));
  r = kalp({"-f", "-o", "out", "A.BRD"});
  EXPECT_EQ("kalp: A.BRD: TRAX file name error ! (out/A.PCB is an orCAD PCB board file)\n", r.err);
  EXPECT_EQ(255, r.status);
  EXPECT_EQ(as_string(demo_bytes()), read_file(dir.file("out/A.PCB")));
}

// A file whose reads fail shows nothing either way: as a board it is the
// damaged board it always was, and as a TRAX name it is not written over,
// with the system's reason.
TEST_F(NotABoardCommandLine, AFileThatCannotBeReadIsNeverJudgedNoBoard) {
  FailFs fs;
  ASSERT_TRUE(fs.mounted());
  write_file(fs.backing() + "/B.BRD", as_string(demo_bytes()));
  write_file(fs.backing() + "/NOTES", kText);
  write_file(dir.file("A.BRD"), as_string(demo_bytes()));
  fs.set("read EIO 0");

  ProcessResult r = kalp({fs.root() + "/B.BRD", "B.PCB"});
  EXPECT_EQ(255, r.status);
  EXPECT_EQ("kalp: " + fs.root() + "/B.BRD: ***Head section cut short at byte 0: the file cannot be read past byte 0 "
            "(Input/output error) !\n",
            r.err.substr(0, r.err.find('\n') + 1));
  EXPECT_EQ(std::string::npos, r.err.find("not an orCAD PCB board file")) << r.err;

  r = kalp({"-f", "A.BRD", fs.root() + "/NOTES"});
  EXPECT_EQ(255, r.status);
  EXPECT_EQ("kalp: A.BRD: TRAX file name error ! (" + fs.root() +
                "/NOTES cannot be read to tell whether it holds a board: Input/output error)\n",
            r.err);
  fs.set("");
  EXPECT_EQ(kText, read_file(fs.root() + "/NOTES"));
  // Once it can be read, it is a text, and -f replaces it.
  r = kalp({"-f", "A.BRD", fs.root() + "/NOTES"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(demo_trax(), read_file(fs.root() + "/NOTES"));
}

}  // namespace
}  // namespace kalp::test

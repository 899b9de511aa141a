// The real kalp program writing KiCad boards: --to, the names of both files,
// TRAX files as input, and a TRAX file that a KiCad board cannot hold.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "board_builder.h"
#include "board_cases.h"
#include "kalp.h"
#include "kicad_board.h"
#include "child_process.h"
#include "trax_in.h"

namespace kalp::test {
namespace {

namespace fs = std::filesystem;

const std::string kHint = "Try 'kalp --help' for more information.\n";

std::string demo_board() {
  const fixture::Bytes b = fixture::build(fixture::demo_board());
  return std::string(b.begin(), b.end());
}

std::string demo_trax() {
  const fixture::Bytes b = fixture::build(fixture::demo_board());
  return convert_board(b).trax;
}

std::string kicad_of(const std::string& trax) {
  TraxReadResult read = read_trax(std::string_view(trax));
  StringSink sink;
  EXPECT_FALSE(kicad::write_kicad_board(*read.board, sink));
  return sink.text();
}

ProcessResult kalp(const std::vector<std::string>& args, const std::string& cwd, const std::string& input = {}) {
  std::vector<std::string> argv = {KALP_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, input, cwd);
}

std::vector<std::string> files(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(KicadCommandLine, NamesOfTheFilesWritten) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> files;  // besides the board demo.brd
  } cases[] = {
      {{"--to=kicad", "demo.brd"}, {"demo.kicad_pcb"}},
      {{"-t", "kicad", "demo.brd"}, {"demo.kicad_pcb"}},
      {{"-tkicad", "demo.brd", "out.any"}, {"out.any"}},
      {{"--to=trax,kicad", "demo.brd"}, {"demo.kicad_pcb", "demo.pcb"}},
      {{"--to=kicad,trax", "demo.brd", "both"}, {"both.kicad_pcb", "both.pcb"}},
      {{"--to=trax", "demo.brd"}, {"demo.pcb"}},
      {{"--to=kicad", "-o", "out", "demo.brd"}, {"out"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_file(dir.file("demo.brd"), demo_board());
    const ProcessResult r = kalp(c.args, dir.path());
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("", r.err);
    std::vector<std::string> want = c.files;
    want.push_back("demo.brd");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(want, files(dir)) << c.args[0];
    for (const std::string& f : c.files) {
      const std::string path = f == "out" ? dir.file("out/demo.kicad_pcb") : dir.file(f);
      const std::string got = read_file(path);
      const bool trax = f.size() > 4 && f.substr(f.size() - 4) == ".pcb" && f.find("kicad") == std::string::npos;
      EXPECT_EQ(trax ? demo_trax() : kicad_of(demo_trax()), got) << f;
    }
  }
}

TEST(KicadCommandLine, StandardStreams) {
  TempDir dir;
  ProcessResult r = kalp({"--to=kicad", "-"}, dir.path(), demo_board());
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(kicad_of(demo_trax()), r.out);
  // A TRAX file on standard input.
  r = kalp({"--to=kicad", "-", "-"}, dir.path(), demo_trax());
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(kicad_of(demo_trax()), r.out);
  r = kalp({"--to=trax,kicad", "-", "-"}, dir.path(), demo_board());
  EXPECT_EQ(2, r.status);
  EXPECT_EQ("kalp: --to=trax,kicad writes two files: '-' (standard output) cannot take both\n" + kHint, r.err);
  EXPECT_TRUE(files(dir).empty());
}

TEST(KicadCommandLine, TraxFilesAsInput) {
  TempDir dir;
  write_file(dir.file("OLD.PCB"), demo_trax());
  ProcessResult r = kalp({"--to=kicad", "OLD.PCB"}, dir.path());
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(kicad_of(demo_trax()), read_file(dir.file("OLD.kicad_pcb")));
  // Without -f an existing KiCad board stays.
  write_file(dir.file("OLD.kicad_pcb"), "old");
  r = kalp({"--to=kicad", "OLD.PCB"}, dir.path());
  EXPECT_EQ(255, r.status);
  EXPECT_EQ("kalp: OLD.PCB: skipped: OLD.kicad_pcb exists (-f replaces it)\n", r.err);
  EXPECT_EQ("old", read_file(dir.file("OLD.kicad_pcb")));
  // With -n it is passed over without a word, and that is no failure.
  r = kalp({"-n", "--to=kicad", "OLD.PCB"}, dir.path());
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.err);
  EXPECT_EQ("old", read_file(dir.file("OLD.kicad_pcb")));
  r = kalp({"--to=trax,kicad", "OLD.PCB", "x"}, dir.path());
  EXPECT_EQ(255, r.status);
  EXPECT_EQ("kalp: OLD.PCB: a TRAX file already: --to=kicad alone makes its KiCad board\n", r.err);
  EXPECT_FALSE(fs::exists(dir.file("x.pcb")));
}

// A board is never written over by a KiCad board, not even with -f; and a
// file that holds no board gets none.
TEST(KicadCommandLine, BoardsAreNeverWrittenOver) {
  TempDir dir;
  write_file(dir.file("demo.brd"), demo_board());
  write_file(dir.file("keep.kicad_pcb"), demo_board());
  ProcessResult r = kalp({"--to=kicad", "-f", "demo.brd", "keep.kicad_pcb"}, dir.path());
  EXPECT_EQ(255, r.status);
  EXPECT_EQ("kalp: demo.brd: KiCad file name error ! (keep.kicad_pcb is an orCAD PCB board file)\n", r.err);
  EXPECT_EQ(demo_board(), read_file(dir.file("keep.kicad_pcb")));
  write_file(dir.file("notes.txt"), "Old boards from the second floppy.\n");
  r = kalp({"--to=kicad", "notes.txt"}, dir.path());
  EXPECT_EQ(255, r.status);
  EXPECT_EQ(0u, r.err.find("kalp: notes.txt: not an orCAD PCB board file (")) << r.err;
  EXPECT_FALSE(fs::exists(dir.file("notes.kicad_pcb")));
}

// -f replaces a KiCad board that an earlier run wrote: a large one is long
// enough to pass for a cut orCAD board if its first bytes were not looked at.
TEST(KicadCommandLine, ForceReplacesAnEarlierKicadBoard) {
  TempDir dir;
  const fixture::Bytes full = fixture::build(fixture::max_board(1.0));
  write_file(dir.file("full.brd"), std::string(full.begin(), full.end()));
  write_file(dir.file("demo.brd"), demo_board());
  for (const char* board : {"full.brd", "full.brd", "demo.brd", "full.brd"}) {
    const ProcessResult r = kalp({"--to=kicad", "-f", board, "x.kicad_pcb"}, dir.path());
    EXPECT_EQ(0, r.status) << board << ": " << r.err;
  }
  EXPECT_EQ(kicad_of(convert_board(full).trax), read_file(dir.file("x.kicad_pcb")));
}

// A large board's steps run on as many threads as -j and the boards at once
// leave it; the KiCad board is the same on any of them, also from a TRAX file.
TEST(KicadCommandLine, TheSameBoardWhateverTheJobs) {
  TempDir dir;
  const fixture::Bytes full = fixture::build(fixture::max_board(1.0));
  const std::string trax = convert_board(full).trax;
  const std::string want = kicad_of(trax);
  write_file(dir.file("full.brd"), std::string(full.begin(), full.end()));
  write_file(dir.file("twin.brd"), std::string(full.begin(), full.end()));
  write_file(dir.file("full.pcb"), trax);
  const struct {
    std::vector<std::string> args;
    std::vector<const char*> written;
  } cases[] = {
      {{"--to=kicad", "-j1", "full.brd", "out"}, {"out/full.kicad_pcb"}},
      {{"--to=kicad", "-j2", "full.brd", "out"}, {"out/full.kicad_pcb"}},
      {{"--to=kicad", "-j3", "full.brd", "out"}, {"out/full.kicad_pcb"}},
      {{"--to=kicad", "-j64", "full.brd", "out"}, {"out/full.kicad_pcb"}},
      {{"--to=kicad", "full.pcb", "out"}, {"out/full.kicad_pcb"}},
      {{"--to=trax,kicad", "-j5", "full.brd", "twin.brd", "-o", "out"},
       {"out/full.kicad_pcb", "out/twin.kicad_pcb"}},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir.file("out"));
    fs::create_directory(dir.file("out"));
    const ProcessResult r = kalp(c.args, dir.path());
    ASSERT_EQ(0, r.status) << c.args[1] << ": " << r.err;
    for (const char* f : c.written) EXPECT_TRUE(read_file(dir.file(f)) == want) << c.args[1] << ": " << f;
  }
}

// A board in a regular file is converted from the file, its large sections
// lent from a mapping; one on a pipe is read into memory first. Both give
// the same KiCad board, messages and status, for sound, damaged and large
// boards.
TEST(KicadCommandLine, ABoardFromAFileGivesWhatItGivesFromAPipe) {
  std::vector<NamedBoard> boards = valid_boards();
  for (const DamagedBoard& b : damaged_boards()) boards.push_back({b.name, b.bytes});
  for (NamedBoard& b : large_boards()) boards.push_back(std::move(b));
  for (const NamedBoard& b : boards) {
    TempDir dir;
    const std::string bytes(b.bytes.begin(), b.bytes.end());
    write_file(dir.file("b.brd"), bytes);
    const ProcessResult from_file = kalp({"--to=kicad", "b.brd"}, dir.path());
    const ProcessResult from_pipe = kalp({"--to=kicad", "-", "-"}, dir.path(), bytes);
    EXPECT_EQ(from_pipe.status, from_file.status) << b.name;
    std::string messages = from_file.err;
    for (std::size_t at; (at = messages.find("b.brd")) != std::string::npos;) messages.replace(at, 5, "-");
    EXPECT_EQ(from_pipe.err, messages) << b.name;
    const std::string kicad = fs::exists(dir.file("b.kicad_pcb")) ? read_file(dir.file("b.kicad_pcb")) : "";
    EXPECT_TRUE(from_pipe.out == kicad) << b.name;
  }
}

TEST(KicadCommandLine, BadTraxFilesGiveTheirLineAndNoFile) {
  struct Case {
    std::string trax;
    std::string message;
  } cases[] = {
      {"PCB FILE 4\r\nFT\r\n0 0 1 1 10 14\r\nENDPCB\r\n", "line 3: a track on layer 14, which a KiCad board does not have"},
      {"PCB FILE 4\r\nFT\r\n0 0 1 1 10 1\r\n", "line 4: the file ends without \"ENDPCB\""},
      {"PCB FILE 4\r\nFV\r\n0 0 1\r\nENDPCB\r\n", "line 3: FV record: expected 4 numbers (x, y, size, drill), found 3"},
      {"PCB FILE 4\r\nXX\r\nENDPCB\r\n", "line 2: unknown record tag \"XX\""},
      {"PCB FILE 4\r\nFV\r\n0 0 256 0\r\nENDPCB\r\n", "line 3: FV record: size 256 is out of range (0 to 255)"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_file(dir.file("bad.pcb"), c.trax);
    write_file(dir.file("old.kicad_pcb"), "old");
    ProcessResult r = kalp({"--to=kicad", "bad.pcb"}, dir.path());
    EXPECT_EQ(255, r.status);
    EXPECT_EQ("kalp: bad.pcb: " + c.message + "\n", r.err);
    EXPECT_FALSE(fs::exists(dir.file("bad.kicad_pcb")));
    r = kalp({"--to=kicad", "-f", "bad.pcb", "old.kicad_pcb"}, dir.path());
    EXPECT_EQ(255, r.status);
    EXPECT_EQ("old", read_file(dir.file("old.kicad_pcb"))) << "the file of the name stays as it was";
    r = kalp({"--to=kicad", "-", "-"}, dir.path(), c.trax);
    EXPECT_EQ(255, r.status);
    EXPECT_EQ("", r.out) << "nothing on standard output";
  }
}

TEST(KicadCommandLine, WrongFormatsAreUsageErrors) {
  TempDir dir;
  for (const char* value : {"--to=pdf", "--to=", "--to=trax,", "--to=kicad,pdf"}) {
    const ProcessResult r = kalp({value, "demo.brd"}, dir.path());
    EXPECT_EQ(2, r.status) << value;
    EXPECT_EQ("kalp: --to takes trax, kicad or trax,kicad, not '" + std::string(value).substr(5) + "'\n" + kHint, r.err);
  }
}

TEST(KicadCommandLine, BatchesWriteOneKicadBoardEach) {
  TempDir dir;
  write_file(dir.file("a.brd"), demo_board());
  write_file(dir.file("B.BRD"), demo_board());
  fs::create_directory(dir.file("sub"));
  write_file(dir.file("sub/c.brd"), demo_board());
  const ProcessResult r = kalp({"--to=trax,kicad", "-j2", "-r", "a.brd", "B.BRD", "sub"}, dir.path());
  EXPECT_EQ(0, r.status) << r.err;
  for (const char* f : {"a.kicad_pcb", "B.kicad_pcb", "sub/c.kicad_pcb"}) {
    EXPECT_EQ(kicad_of(demo_trax()), read_file(dir.file(f))) << f;
  }
  EXPECT_EQ(demo_trax(), read_file(dir.file("B.PCB")));
  // Two boards that would write the same KiCad board: the later is refused.
  write_file(dir.file("sub/a.brd"), demo_board());
  const ProcessResult same = kalp({"--to=kicad", "-o", "out", "a.brd", "sub/a.brd"}, dir.path());
  EXPECT_EQ(255, same.status);
  EXPECT_EQ(
      "kalp: sub/a.brd: KiCad file name error ! (out/a.kicad_pcb is also the KiCad board of a.brd)\n"
      "kalp: 2 boards: 1 converted, 1 failed\n",
      same.err);
}

// Inside a tree that -r or -o writes, the KiCad board is made from the
// tree's folder as the TRAX file is: a link where it should be is refused,
// never written through, with -f too.
TEST(KicadCommandLine, ALinkInTheTreeIsRefused) {
  struct Case {
    std::vector<std::string> args;
    const char* link;  // where the link to the victim stands
    const char* says;
  } cases[] = {
      {{"--to=kicad", "-r", "-f", "tree"}, "tree/a/X.kicad_pcb", "kalp: tree/a/X.kicad_pcb: is a link - not written\n"},
      {{"--to=trax,kicad", "-r", "tree"}, "tree/a/X.kicad_pcb", "kalp: tree/a/X.kicad_pcb: is a link - not written\n"},
      {{"--to=kicad", "-r", "-f", "-o", "out", "tree"}, "out/a/X.kicad_pcb",
       "kalp: out/a/X.kicad_pcb: is a link - not written\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    TempDir dir;
    fs::create_directories(dir.file("tree/a"));
    fs::create_directories(dir.file("out/a"));
    fs::create_directories(dir.file("victim"));
    write_file(dir.file("tree/a/X.brd"), demo_board());
    write_file(dir.file("victim/X.kicad_pcb"), "VICTIM");
    fs::create_symlink(fs::path("../..") / "victim/X.kicad_pcb", dir.file(c.link));
    const ProcessResult r = kalp(c.args, dir.path());
    EXPECT_EQ(255, r.status);
    EXPECT_EQ(c.says, r.err);
    EXPECT_EQ("VICTIM", read_file(dir.file("victim/X.kicad_pcb")));
    EXPECT_TRUE(fs::is_symlink(dir.file(c.link)));
  }
}

}  // namespace
}  // namespace kalp::test

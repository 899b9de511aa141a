// Batches as people run them, through the real kalp program: the summary of
// a batch, -v, -n to resume, -q, names read from a list, and several folders
// under one output folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "board_builder.h"
#include "child_process.h"
#include "file_tree.h"
#include "test_support.h"

namespace kalp::test {
namespace {

namespace fs = std::filesystem;

std::string as_string(const fixture::Bytes& b) { return std::string(b.begin(), b.end()); }

const std::string& demo() {
  static const std::string bytes = as_string(fixture::build(fixture::demo_board()));
  return bytes;
}
const std::string& demo_trax() {
  static const std::string trax = convert_board(fixture::build(fixture::demo_board())).trax;
  return trax;
}

// The demo board cut inside its track section: written up to the damage.
const std::string& damaged() {
  static const std::string bytes = [] {
    const fixture::Board b = fixture::demo_board();
    fixture::Bytes bytes = fixture::build(b);
    bytes.resize(fixture::layout_of(b).tracks + 8 * 3 + 5);
    return as_string(bytes);
  }();
  return bytes;
}
const char* const kDamagedMessage = "***Track section cut short at byte 724: the file ends at byte 729 !";

// A track on a third layer stops the track conversion; the file is written.
const std::string& third_layer() {
  static const std::string bytes = [] {
    fixture::Board b;
    b.tracks = {{0x10, 20, 1, 1}, {0x11, 20, 2, 2}, {0x21, 20, 3, 3}};
    return as_string(fixture::build(b));
  }();
  return bytes;
}

class Batch : public ::testing::Test {
 protected:
  ProcessResult kalp(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), KALP_EXE);
    ProcessOptions options;
    options.cwd = dir.path();
    return run_process(args, input, options);
  }
  void put(const std::string& name, const std::string& bytes = demo()) {
    fs::create_directories(fs::path(dir.file(name)).parent_path());
    write_file(dir.file(name), bytes);
  }
  std::string file(const std::string& name) { return read_file(dir.file(name)); }
  bool exists(const std::string& name) {
    struct stat st {};
    return ::lstat(dir.file(name).c_str(), &st) == 0;
  }
  TempDir dir;
};

// The summary line: the total, then each outcome that some board had, in
// one order, zero counts left out; only for more than one board, when
// anything failed or with -v, never with -q.
TEST_F(Batch, SummaryCountsEachOutcomeThatSomeBoardHad) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;
    int status;
  };
  const Case cases[] = {
      {"all converted: nothing said", {"good1.brd", "good2.brd"}, "", 0},
      {"all converted, -v", {"-v", "good1.brd", "good2.brd"},
       "kalp: good1.brd -> good1.pcb: OK\n"
       "kalp: good2.brd -> good2.pcb: OK\n"
       "kalp: 2 boards: 2 converted\n",
       0},
      {"one board is no batch", {"bad.brd"}, std::string("kalp: bad.brd: ") + kDamagedMessage + "\n", 255},
      {"one board, -v", {"-v", "bad.brd"},
       std::string("kalp: bad.brd: ") + kDamagedMessage + "\nkalp: bad.brd -> bad.pcb: damaged (written)\n", 255},
      {"every outcome once",
       {"good1.brd", "bad.brd", "layer.brd", "missing.brd", "old.brd", "good2.brd"},
       std::string("kalp: bad.brd: ") + kDamagedMessage +
           "\n"
           "kalp: layer.brd: ***This program Only for double-side board !\n"
           "kalp: layer.brd: ***Convert Abort !\n"
           "kalp: missing.brd: Can't find orCAD file ! (No such file or directory)\n"
           "kalp: old.brd: skipped: old.pcb exists (-f replaces it)\n"
           "kalp: 6 boards: 2 converted, 1 damaged (written), 1 skipped, 1 track layer refused, 1 failed\n",
       255},
      {"-v reports the damaged boards that were written",
       {"-v", "good1.brd", "bad.brd", "layer.brd"},
       std::string("kalp: good1.brd -> good1.pcb: OK\n") + "kalp: bad.brd: " + kDamagedMessage +
           "\n"
           "kalp: bad.brd -> bad.pcb: damaged (written)\n"
           "kalp: layer.brd: ***This program Only for double-side board !\n"
           "kalp: layer.brd: ***Convert Abort !\n"
           "kalp: layer.brd -> layer.pcb: track layer refused (written)\n"
           "kalp: 3 boards: 1 converted, 1 damaged (written), 1 track layer refused\n",
       255},
      {"no count of zero, even of converted", {"bad.brd", "missing.brd"},
       std::string("kalp: bad.brd: ") + kDamagedMessage +
           "\n"
           "kalp: missing.brd: Can't find orCAD file ! (No such file or directory)\n"
           "kalp: 2 boards: 1 damaged (written), 1 failed\n",
       255},
      {"-q: only the failures, no summary",
       {"-q", "good1.brd", "bad.brd", "missing.brd"},
       std::string("kalp: bad.brd: ") + kDamagedMessage +
           "\n"
           "kalp: missing.brd: Can't find orCAD file ! (No such file or directory)\n",
       255},
      {"-q after -v wins", {"-v", "-q", "good1.brd", "good2.brd"}, "", 0},
      {"-v after -q wins", {"--quiet", "--verbose", "good1.brd", "good2.brd"},
       "kalp: good1.brd -> good1.pcb: OK\n"
       "kalp: good2.brd -> good2.pcb: OK\n"
       "kalp: 2 boards: 2 converted\n",
       0},
      {"-n passes over silently, and is no failure", {"-n", "old.brd", "good1.brd"}, "", 0},
      {"-n in the summary of -v", {"-n", "-v", "old.brd", "good1.brd"},
       "kalp: good1.brd -> good1.pcb: OK\n"
       "kalp: 2 boards: 1 converted, 1 passed over (-n)\n",
       0},
      {"-n wins over -f", {"--no-clobber", "-f", "old.brd", "bad.brd"},
       std::string("kalp: bad.brd: ") + kDamagedMessage +
           "\n"
           "kalp: 2 boards: 1 damaged (written), 1 passed over (-n)\n",
       255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir.path());
    fs::create_directories(dir.path());
    put("good1.brd");
    put("good2.brd");
    put("bad.brd", damaged());
    put("layer.brd", third_layer());
    put("old.brd");
    put("old.pcb", "old");
    const ProcessResult r = kalp(c.args);
    EXPECT_EQ(c.err, r.err);
    EXPECT_EQ("", r.out);
    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ("old", file("old.pcb"));
    EXPECT_EQ(demo(), file("old.brd"));
  }
}

// An interrupted batch is resumed with the same command plus -n: the boards
// whose TRAX files exist are not read again, the others are converted, and
// the run ends with 0.
TEST_F(Batch, NoClobberResumesABatchToTheSamePaths) {
  for (const char* disk : {"DISK1", "DISK2"}) {
    put(std::string(disk) + "/AMP.BRD");
    put(std::string(disk) + "/sub/PSU.BRD");
  }
  const std::vector<std::string> command{"-r", "-o", "rescued", "DISK1", "DISK2"};
  ProcessResult r = kalp(command);
  ASSERT_EQ(0, r.status) << r.err;
  const std::vector<std::string> written{"DISK1/",     "DISK1/AMP.PCB",     "DISK1/sub/", "DISK1/sub/PSU.PCB",
                                         "DISK2/",     "DISK2/AMP.PCB",     "DISK2/sub/", "DISK2/sub/PSU.PCB"};
  EXPECT_EQ(written, tree_of(dir.file("rescued")));

  // As if the run had been stopped after its first two boards.
  ::unlink(dir.file("rescued/DISK2/AMP.PCB").c_str());
  ::unlink(dir.file("rescued/DISK2/sub/PSU.PCB").c_str());
  write_file(dir.file("rescued/DISK1/AMP.PCB"), "kept");
  // Without -n the finished boards are skipped, and that is a failure.
  r = kalp(command);
  EXPECT_EQ(255, r.status);
  EXPECT_EQ(
      "kalp: DISK1/AMP.BRD: skipped: rescued/DISK1/AMP.PCB exists (-f replaces it)\n"
      "kalp: DISK1/sub/PSU.BRD: skipped: rescued/DISK1/sub/PSU.PCB exists (-f replaces it)\n"
      "kalp: 4 boards: 2 converted, 2 skipped\n",
      r.err);
  ::unlink(dir.file("rescued/DISK2/AMP.PCB").c_str());
  ::unlink(dir.file("rescued/DISK2/sub/PSU.PCB").c_str());

  std::vector<std::string> resumed = command;
  resumed.push_back("-n");
  r = kalp(resumed);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.err);
  EXPECT_EQ(written, tree_of(dir.file("rescued")));
  EXPECT_EQ("kept", file("rescued/DISK1/AMP.PCB"));
  EXPECT_EQ(demo_trax(), file("rescued/DISK2/AMP.PCB"));
  EXPECT_EQ(demo_trax(), file("rescued/DISK2/sub/PSU.PCB"));

  // A board that is not there is still a failure under -n.
  r = kalp({"-n", "-o", "rescued/DISK1", "DISK1/AMP.BRD", "gone.brd"});
  EXPECT_EQ(255, r.status);
  EXPECT_EQ(
      "kalp: gone.brd: Can't find orCAD file ! (No such file or directory)\n"
      "kalp: 2 boards: 1 passed over (-n), 1 failed\n",
      r.err);
}

// The names of -r's folders below -o's folder: one folder puts its content
// there, several keep their last names as cp -r does; ".", "/" and names
// ending in '/' put their content without a name.
TEST_F(Batch, FoldersUnderOneOutputFolder) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> tree;  // under "o"
    std::string err;
  };
  const Case cases[] = {
      {"one folder: its content", {"-r", "-o", "o", "t1"}, {"A.PCB", "s/", "s/B.PCB"}, ""},
      {"two folders: each by its name",
       {"-r", "-o", "o", "t1", "t2"},
       {"t1/", "t1/A.PCB", "t1/s/", "t1/s/B.PCB", "t2/", "t2/C.PCB"},
       ""},
      {"the last name only", {"-r", "-o", "o", "deep/t3", "t2"}, {"t2/", "t2/C.PCB", "t3/", "t3/D.PCB"}, ""},
      {"a name ending in '/' gives its content",
       {"-r", "-o", "o", "t1/", "t2"},
       {"A.PCB", "s/", "s/B.PCB", "t2/", "t2/C.PCB"},
       ""},
      {"a folder's own content is no folder operand", {"-r", "-o", "o", "t2", "t1/A.BRD"}, {"A.PCB", "C.PCB"}, ""},
      {"two folders of one last name: the same-file rule",
       {"-r", "-o", "o", "x/DISK", "y/DISK"},
       {"DISK/", "DISK/E.PCB"},
       "kalp: y/DISK/E.BRD: TRAX file name error ! (o/DISK/E.PCB is also the TRAX file of x/DISK/E.BRD)\n"
       "kalp: 2 boards: 1 converted, 1 failed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir.path());
    fs::create_directories(dir.path());
    put("t1/A.BRD");
    put("t1/s/B.BRD");
    put("t2/C.BRD");
    put("deep/t3/D.BRD");
    put("x/DISK/E.BRD");
    put("y/DISK/E.BRD");
    const ProcessResult r = kalp(c.args);
    EXPECT_EQ(c.err, r.err);
    EXPECT_EQ(c.err.empty() ? 0 : 255, r.status);
    EXPECT_EQ(c.tree, tree_of(dir.file("o")));
  }
  // "." among several: its content, beside the other folder's name.
  fs::remove_all(dir.path());
  put("here/A.BRD");
  put("here/t2/C.BRD");
  put("far/F.BRD");
  TempDir other;
  ProcessOptions options;
  options.cwd = dir.file("here");
  const ProcessResult r =
      run_process({KALP_EXE, "-r", "-o", other.path() + "/o", ".", "../far"}, "", options);
  EXPECT_EQ("", r.err);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ((std::vector<std::string>{"A.PCB", "far/", "far/F.PCB", "t2/", "t2/C.PCB"}),
            tree_of(other.path() + "/o"));
}

// What a batch of small boards asks of the system, as strace shows it: each
// board read by one pread and nothing seeking; each output folder's file
// system looked at once, not once a board; and a TRAX file of less than a
// chunk neither reserved ahead (fallocate) nor given its pages ahead
// (madvise). The TRAX files are those of a plain batch.
TEST_F(Batch, SmallBoardsCostOneReadEachAndNoCallsAhead) {
  constexpr int kBoards = 12;
  for (int i = 0; i < kBoards; ++i) {
    put("t/" + std::string(i % 2 == 0 ? "a/" : "b/") + "B" + std::to_string(i) + ".BRD");
  }
  ProcessOptions options;
  options.cwd = dir.path();
  options.env = {"ASAN_OPTIONS=detect_leaks=0"};
  const ProcessResult r = run_process({"strace", "-f", "-qq", "-y", "-o", "trace", "-e",
                                       "trace=lseek,fallocate,madvise,fstatfs,pread64,read", KALP_EXE, "-j", "1",
                                       "-r", "-o", "o", "t"},
                                      "", options);
  ASSERT_EQ(0, r.status) << r.err;
  for (int i = 0; i < kBoards; ++i) {
    EXPECT_EQ(demo_trax(), file("o/" + std::string(i % 2 == 0 ? "a/" : "b/") + "B" + std::to_string(i) + ".PCB"));
  }
  const std::string trace = file("trace");
  // The lines of a call, of a board's descriptor only when `of_board` (-y names it).
  auto count = [&](const std::string& call, bool of_board = false) {
    int n = 0;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
      if (line.find(call) != std::string::npos && (!of_board || line.find(".BRD>") != std::string::npos)) ++n;
    }
    return n;
  };
  EXPECT_EQ(kBoards, count(" pread64(", true)) << trace;
  EXPECT_EQ(0, count(" read(", true)) << trace;
  EXPECT_EQ(0, count(" lseek(")) << trace;
  EXPECT_EQ(0, count(" fallocate(")) << trace;
  EXPECT_EQ(0, count("MADV_POPULATE_WRITE")) << trace;
  // The folders a, b and the output folder's own: at most one look each.
  EXPECT_LE(count(" fstatfs("), 3) << trace;
}

// --files-from names further boards, one a line, or each ending in a zero
// byte with -0, so that any name can be given: blanks, line feeds, bytes
// that are not UTF-8.
TEST_F(Batch, NamesFromAList) {
  const std::vector<std::string> names{"plain.brd", "with blanks .brd", "new\nline.brd", "bytes \xff\xfe.brd",
                                       "sub/-x.brd"};
  for (const std::string& n : names) put(n);
  put("-");  // a file named "-" in a list is that file, not standard input
  auto trax_of = [](const std::string& n) { return n.substr(0, n.size() - 4) + ".pcb"; };

  std::string zero_ended;
  for (const std::string& n : names) zero_ended += n + '\0';
  zero_ended += std::string("-") + '\0';
  ProcessResult r = kalp({"--null", "--files-from=-", "-o", "out"}, zero_ended);
  EXPECT_EQ("", r.err);
  EXPECT_EQ(0, r.status);
  for (const std::string& n : names) EXPECT_EQ(demo_trax(), file("out/" + fs::path(trax_of(n)).filename().string()));
  EXPECT_EQ(demo_trax(), file("out/-.pcb"));

  // As find hands them over.
  fs::remove_all(dir.file("out"));
  ProcessOptions in_dir;
  in_dir.cwd = dir.path();
  r = run_process({"/bin/sh", "-c", "find . -name '*.brd' -print0 | \"$0\" --null --files-from=- -o out", KALP_EXE},
                  "", in_dir);
  EXPECT_EQ("", r.err);
  EXPECT_EQ(0, r.status);
  for (const std::string& n : names) EXPECT_EQ(demo_trax(), file("out/" + fs::path(trax_of(n)).filename().string()));

  // One a line, from a file, after the operands; blank lines name nothing.
  fs::remove_all(dir.file("out"));
  write_file(dir.file("list"), "plain.brd\n\nwith blanks .brd\nbytes \xff\xfe.brd");
  r = kalp({"-v", "--files-from", "list", "-o", "out", "sub/-x.brd"});
  EXPECT_EQ(
      "kalp: sub/-x.brd -> out/-x.pcb: OK\n"
      "kalp: plain.brd -> out/plain.pcb: OK\n"
      "kalp: with blanks .brd -> out/with blanks .pcb: OK\n"
      "kalp: 'bytes '$'\\377\\376''.brd' -> 'out/bytes '$'\\377\\376''.pcb': OK\n"
      "kalp: 4 boards: 4 converted\n",
      r.err);
  EXPECT_EQ(0, r.status);

  // Each name beside its board without -o; a line feed in a name needs -0.
  r = kalp({"--files-from=-"}, "plain.brd\nnew\nline.brd\n");
  EXPECT_EQ(
      "kalp: new: Can't find orCAD file ! (No such file or directory)\n"
      "kalp: line.brd: Can't find orCAD file ! (No such file or directory)\n"
      "kalp: 3 boards: 1 converted, 2 failed\n",
      r.err);
  EXPECT_EQ(255, r.status);
  EXPECT_EQ(demo_trax(), file("plain.pcb"));

  // A zero byte in a line names no file: neither the board before it is
  // read nor a TRAX file made of that part of the name.
  r = kalp({"--files-from=-", "-o", "cut"}, std::string("plain.brd\0x.brd\nplain.brd\0\n", 26));
  EXPECT_EQ(
      "kalp: 'plain.brd'$'\\000''x.brd': Can't find orCAD file !\n"
      "kalp: 'plain.brd'$'\\000': Can't find orCAD file !\n"
      "kalp: 2 boards: 2 failed\n",
      r.err);
  EXPECT_EQ(255, r.status);
  EXPECT_TRUE(fs::is_empty(dir.file("cut")));

  // An empty list is a run of no board.
  r = kalp({"--files-from=-", "-0"}, "");
  EXPECT_EQ("", r.err);
  EXPECT_EQ(0, r.status);

  // A list that cannot be read converts nothing.
  ::unlink(dir.file("plain.pcb").c_str());
  r = kalp({"--files-from=missing", "plain.brd"});
  EXPECT_EQ("kalp: missing: cannot read the list of names (No such file or directory)\n", r.err);
  EXPECT_EQ(255, r.status);
  r = kalp({"--files-from", ".", "plain.brd"});
  EXPECT_EQ("kalp: .: cannot read the list of names (Is a directory)\n", r.err);
  EXPECT_EQ(255, r.status);
  EXPECT_FALSE(exists("plain.pcb"));

  // Wrong command lines.
  const std::string hint = "Try 'kalp --help' for more information.\n";
  r = kalp({"-0", "plain.brd"});
  EXPECT_EQ("kalp: -0 goes with --files-from\n" + hint, r.err);
  EXPECT_EQ(2, r.status);
  r = kalp({"--files-from=list", "-"});
  EXPECT_EQ("kalp: '-' (standard input) cannot go with --files-from\n" + hint, r.err);
  EXPECT_EQ(2, r.status);
  r = kalp({"--files-from="});
  EXPECT_EQ("kalp: --files-from needs the name of a file, or '-'\n" + hint, r.err);
  EXPECT_EQ(2, r.status);
}

// With --files-from, two operands are two boards, never a board and its
// TRAX name.
TEST_F(Batch, AListMakesEveryOperandABoard) {
  put("a.brd");
  put("b");
  const ProcessResult r = kalp({"--files-from=-", "a.brd", "b"}, "");
  EXPECT_EQ("", r.err);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(demo_trax(), file("a.pcb"));
  EXPECT_EQ(demo_trax(), file("b.pcb"));
  EXPECT_EQ(demo(), file("b"));
}

}  // namespace
}  // namespace kalp::test

// The real kalp program started with arguments: boards and TRAX names on the
// command line, batches, the rules on existing files, messages and statuses.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "board_builder.h"
#include "child_process.h"
#include "file_tree.h"
#include "test_support.h"

namespace kalp::test {
namespace {

namespace fs = std::filesystem;

// Copies by range, so zero bytes inside a board do not end the string. The result serves both as
// file content and as expected text.
std::string as_string(const fixture::Bytes& b) { return std::string(b.begin(), b.end()); }

// Built on first use and then shared by the tests of this program. It is handed out as a const
// reference, so a test that wants different bytes has to build its own, as damaged_bytes does.
const fixture::Bytes& demo_bytes() {
  static const fixture::Bytes bytes = fixture::build(fixture::demo_board());
  return bytes;
}
// The expected TRAX text comes from convert_board called in this process. The tests therefore
// compare what the kalp program writes with what the converter returns, and do not judge the TRAX
// text itself.
const std::string& demo_trax() {
  static const std::string trax = convert_board(demo_bytes()).trax;
  return trax;
}

// The demo board cut inside its track section: a complete TRAX file of what
// came before, and a message.
fixture::Bytes damaged_bytes() {
  const fixture::Board b = fixture::demo_board();
  fixture::Bytes bytes = fixture::build(b);
  // Keeps 29 bytes of the track section: three steps of 8 bytes and 5 bytes more. With the section
  // starting at byte 700 that cuts at 700 + 24 + 5 = 729, and the last whole step ends at 724. The
  // message spelled out in DamagedAndRefusedBoardsAmongGoodOnes holds both numbers, so a change to
  // the demo board's layout changes that text too.
  bytes.resize(fixture::layout_of(b).tracks + 8 * 3 + 5);
  return bytes;
}

// A track on a third layer stops the track conversion.
fixture::Bytes refused_layer_bytes() {
  fixture::Board b;
  b.tracks = {{0x10, 20, 1, 1}, {0x11, 20, 2, 2}, {0x21, 20, 3, 3}};
  return fixture::build(b);
}

// The run's console lines as the command line reports them for `name`.
std::string reported(const std::string& name, const std::string& console) {
  // Splits the console text into lines, drops the empty ones and the closing " OK ! ", and puts
  // the program and board name before each of the rest. For the name "a", the console "x\n\n OK !
  // \n" gives "kalp: a: x\n". A clean conversion gives an empty string.
  std::string out;
  std::size_t at = 0;
  while (at < console.size()) {
    std::size_t end = console.find('\n', at);
    // A last line without a newline still counts: it reaches to the end of the text, and the step
    // past it then ends the loop.
    if (end == std::string::npos) end = console.size();
    const std::string line = console.substr(at, end - at);
    if (!line.empty() && line != " OK ! ") out += "kalp: " + name + ": " + line + "\n";
    at = end + 1;
  }
  return out;
}

// Second line of the answer to a wrong command line. WrongCommandLines expects it after each
// message there, while a conversion that fails is reported without it.
const std::string kHint = "Try 'kalp --help' for more information.\n";

// GoogleTest makes a new fixture object for each test, so each one starts in an empty folder of
// its own. Within a test the folder keeps what earlier runs left, and later runs often depend on
// that.
class CommandLine : public ::testing::Test {
 protected:
  // Runs the program with an empty standard input, inside the test's folder unless the options
  // name another one. Because of this the tests can pass relative names and expect the same
  // relative names in the messages. Both parameters are copies, so the caller's arguments and
  // options stay as they were and can be used again.
  ProcessResult kalp(std::vector<std::string> args, ProcessOptions options = {}) {
    args.insert(args.begin(), KALP_EXE);
    if (options.cwd.empty()) options.cwd = dir.path();
    return run_process(args, "", options);
  }
  // Writes the demo board unless other bytes are given, making the folders above it first. An
  // existing file of that name gets the new content, which ProgressOnATerminalOnly uses to damage
  // one board of many.
  void board(const std::string& name, const fixture::Bytes& bytes = demo_bytes()) {
    fs::create_directories(fs::path(dir.file(name)).parent_path());
    write_file(dir.file(name), as_string(bytes));
  }
  std::string file(const std::string& name) { return read_file(dir.file(name)); }
  // Uses lstat, so a symbolic link counts as present even when it leads nowhere.
  bool exists(const std::string& name) {
    struct stat st {};
    return ::lstat(dir.file(name).c_str(), &st) == 0;
  }
  TempDir dir;
};

TEST_F(CommandLine, OneBoardWithAndWithoutATraxName) {
  board("demo.brd");
  ProcessResult r = kalp({"demo.brd"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.out);
  EXPECT_EQ("", r.err);
  EXPECT_EQ(demo_trax(), file("demo.pcb"));

  r = kalp({"demo.brd", "other.trax"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.out + r.err);
  EXPECT_EQ(demo_trax(), file("other.trax"));
  // Lists the whole folder, so a temporary file left by either run fails the test as well.
  EXPECT_EQ((std::vector<std::string>{"demo.brd", "demo.pcb", "other.trax"}), tree_of(dir.path()));
  EXPECT_EQ(as_string(demo_bytes()), file("demo.brd"));
}

// With "-" as the TRAX name the text goes to standard output, and the folder must still hold
// nothing but the board: no demo.pcb and no file named "-".
TEST_F(CommandLine, DashAsTraxIsStandardOutput) {
  board("demo.brd");
  const ProcessResult r = kalp({"demo.brd", "-"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(demo_trax(), r.out);
  EXPECT_EQ("", r.err);
  EXPECT_EQ((std::vector<std::string>{"demo.brd"}), tree_of(dir.path()));
}

// The last extension is replaced, and its case decides the case of the new one: "BRD" and "B01"
// give "PCB", while "Brd" gives "pcb". A name without an extension gets ".pcb" in small letters
// even when it is all capitals. Only the last part of the path is looked at, so the dot in
// "v1.2/plain" is no extension, and "A.OLD.BRD" loses only ".BRD".
TEST_F(CommandLine, DefaultTraxNames) {
  struct Case {
    const char* board;
    const char* trax;
  };
  for (const Case& c : {Case{"board.brd", "board.pcb"}, Case{"BOARD.BRD", "BOARD.PCB"}, Case{"Mixed.Brd", "Mixed.pcb"},
                        Case{"noext", "noext.pcb"}, Case{"NOEXT", "NOEXT.pcb"}, Case{"OLD.B01", "OLD.PCB"},
                        Case{"v1.2/plain", "v1.2/plain.pcb"}, Case{"DISK/A.OLD.BRD", "DISK/A.OLD.PCB"}}) {
    // Each name gets a folder of its own, so the count of files below belongs to this case alone.
    TempDir here;
    fs::create_directories(fs::path(here.file(c.board)).parent_path());
    write_file(here.file(c.board), as_string(demo_bytes()));
    ProcessOptions o;
    o.cwd = here.path();
    const ProcessResult r = run_process({KALP_EXE, c.board}, "", o);
    EXPECT_EQ(0, r.status) << c.board << ": " << r.err;
    EXPECT_EQ(demo_trax(), read_file(here.file(c.trax))) << c.board;
    // Two regular files, the board and its TRAX file, wherever they lie below the folder. The
    // folders made for names such as "DISK/A.OLD.BRD" are not counted.
    EXPECT_EQ(2u, std::count_if(fs::recursive_directory_iterator(here.path()), fs::recursive_directory_iterator(),
                                [](const fs::directory_entry& e) { return e.is_regular_file(); }))
        << c.board;
  }
}

TEST_F(CommandLine, DashAsBoardIsStandardInput) {
  board("demo.brd");
  ProcessOptions from_file;
  // Standard input is the board file itself here, not a pipe. DashAsBoardFromAPipe covers the
  // other kind.
  from_file.redirects = {{0, dir.file("demo.brd")}};
  ProcessResult r = kalp({"-", "out.pcb"}, from_file);
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(demo_trax(), file("out.pcb"));

  // Standard input has no name to derive a TRAX name from, so without a second operand the text
  // goes to standard output.
  r = kalp({"-"}, from_file);
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(demo_trax(), r.out);
  EXPECT_EQ("", r.err);
}

TEST_F(CommandLine, DashAsBoardFromAPipe) {
  ProcessResult r = run_process({KALP_EXE, "-", "-"}, as_string(demo_bytes()), dir.path());
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(demo_trax(), r.out);
  EXPECT_EQ("", r.err);
  r = run_process({KALP_EXE, "-", "piped.pcb"}, as_string(demo_bytes()), dir.path());
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(demo_trax(), file("piped.pcb"));
  // A damaged board from a pipe is reported as from a file.
  r = run_process({KALP_EXE, "-", "-"}, as_string(damaged_bytes()), dir.path());
  // Damage gives status 255 although the TRAX text is delivered in full. A caller cannot conclude
  // from the status alone that there is no output.
  EXPECT_EQ(255, r.status);
  EXPECT_EQ(convert_board(damaged_bytes()).trax, r.out);
  EXPECT_EQ(reported("-", convert_board(damaged_bytes()).console), r.err);
}

TEST_F(CommandLine, ADashWhoseStreamIsClosedFails) {
  board("demo.brd");
  ProcessOptions closed_in;
  // Descriptor 0 is closed in the child, which is different from an empty input: the run must fail
  // with a message of its own and create no out.pcb.
  closed_in.redirects = {{0, ""}};
  ProcessResult r = kalp({"-", "out.pcb"}, closed_in);
  EXPECT_EQ(255, r.status);
  EXPECT_EQ("kalp: -: Can't find orCAD file ! (standard input is closed)\n", r.err);
  EXPECT_FALSE(exists("out.pcb"));

  ProcessOptions closed_out;
  closed_out.redirects = {{1, ""}};
  r = kalp({"demo.brd", "-"}, closed_out);
  EXPECT_EQ(255, r.status);
  EXPECT_EQ("kalp: demo.brd: TRAX file name error ! (standard output is closed)\n", r.err);
}

TEST_F(CommandLine, SeveralBoardsBesideThemselvesOrIntoAFolder) {
  board("a.brd");
  board("sub/B.BRD");
  board("c");
  // Three operands can only be boards, so each TRAX file goes beside its board. The capital
  // extension of B.BRD carries over to B.PCB.
  ProcessResult r = kalp({"a.brd", "sub/B.BRD", "c"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", r.err);
  for (const char* name : {"a.pcb", "sub/B.PCB", "c.pcb"}) EXPECT_EQ(demo_trax(), file(name)) << name;

  // Neither "out" nor "out/new" exists yet, so -o has to create the whole path. Without -r only
  // the last part of each board's name is kept: sub/B.BRD becomes new/B.PCB, not new/sub/B.PCB.
  r = kalp({"-o", "out/new", "a.brd", "sub/B.BRD", "c"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ((std::vector<std::string>{"new/", "new/B.PCB", "new/a.pcb", "new/c.pcb"}), tree_of(dir.file("out")));
  EXPECT_EQ(demo_trax(), file("out/new/B.PCB"));

  // A second operand that is a folder, or ends in '/', is where the file goes.
  r = kalp({"a.brd", "folder/"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(demo_trax(), file("folder/a.pcb"));
  // Here "folder" has no slash at its end. It counts as a folder only because the run before
  // created it, so the order of these two runs matters.
  r = kalp({"sub/B.BRD", "folder"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(demo_trax(), file("folder/B.PCB"));
}

// Two operands normally mean a board and its TRAX file. A second name ending in .brd, in either
// case of letters, makes them two boards, which keeps a call such as "kalp *.brd" in a folder of
// two boards from overwriting one of them.
TEST_F(CommandLine, TwoOperandsEndingInBrdAreTwoBoards) {
  board("a.brd");
  board("b.BRD");
  const ProcessResult r = kalp({"a.brd", "b.BRD"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(demo_trax(), file("a.pcb"));
  EXPECT_EQ(demo_trax(), file("b.PCB"));
  EXPECT_EQ(as_string(demo_bytes()), file("b.BRD"));

  // Also when the second does not exist: no TRAX file is written over a board name.
  const ProcessResult missing = kalp({"a.brd", "new.brd", "-f"});
  EXPECT_EQ(255, missing.status);
  EXPECT_EQ(
      "kalp: new.brd: Can't find orCAD file ! (No such file or directory)\n"
      "kalp: 2 boards: 1 converted, 1 failed\n",
      missing.err);
  EXPECT_FALSE(exists("new.brd"));
}

// Which names are boards and which one is the TRAX file or its folder, told
// by what the run leaves: every line in a fresh folder of its own.
TEST_F(CommandLine, WhatTheOperandsMean) {
  // One command line with the files before it and after it. The list of files afterwards has to be
  // in the order of tree_of, with folders ending in '/', because the two lists are compared as
  // they stand.
  struct Case {
    std::vector<std::string> boards;  // made before the run
    std::vector<std::string> args;
    std::vector<std::string> after;  // everything in the folder afterwards: the boards, the TRAX files
    int status;
    bool board_on_stdin = false;  // standard input is a.brd
    bool trax_on_stdout = false;
  };
  // In the case of "-r t1 out/" the missing folder out/ is searched and not created, so the run
  // fails while t1/a.brd is still converted. Where b.pcb is a board of the run, it must keep its
  // board bytes even under -f, and a.brd is converted all the same.
  const Case cases[] = {
      {{"a.brd"}, {"a.brd", "b.pcb"}, {"a.brd", "b.pcb"}, 0},
      {{"a.brd", "c", "z.brd"}, {"a.brd", "c", "z.brd"}, {"a.brd", "a.pcb", "c", "c.pcb", "z.brd", "z.pcb"}, 0},
      {{"a.brd", "b.BRD"}, {"a.brd", "b.BRD"}, {"a.brd", "a.pcb", "b.BRD", "b.PCB"}, 0},
      // Under -r every name is searched: a second one is neither a TRAX name nor its folder.
      {{"t1/a.brd", "t2/sub/b.brd"},
       {"-r", "t1", "t2"},
       {"t1/", "t1/a.brd", "t1/a.pcb", "t2/", "t2/sub/", "t2/sub/b.brd", "t2/sub/b.pcb"},
       0},
      {{"t1/a.brd"}, {"-r", "t1", "out/"}, {"t1/", "t1/a.brd", "t1/a.pcb"}, 255},
      // b's TRAX file would be the board b.pcb, whose own is itself.
      {{"a.brd", "b", "b.pcb"}, {"-f", "b", "b.pcb", "a.brd"}, {"a.brd", "a.pcb", "b", "b.pcb"}, 255},
      {{"a.brd"}, {"a.brd", "-"}, {"a.brd"}, 0, false, true},
      {{"a.brd"}, {"-", "x.pcb"}, {"a.brd", "x.pcb"}, 0, true},
      // A folder first is no board without -r; the second name is a board all the same.
      {{"a.brd", "dir/x.brd"}, {"dir/", "a.brd"}, {"a.brd", "a.pcb", "dir/", "dir/x.brd"}, 255},
  };
  for (const Case& c : cases) {
    std::string line = "kalp";
    for (const std::string& a : c.args) line += " " + a;
    SCOPED_TRACE(line);
    TempDir here;
    for (const std::string& b : c.boards) {
      fs::create_directories(fs::path(here.file(b)).parent_path());
      write_file(here.file(b), as_string(demo_bytes()));
    }
    ProcessOptions o;
    o.cwd = here.path();
    if (c.board_on_stdin) o.redirects = {{0, here.file("a.brd")}};
    std::vector<std::string> argv{KALP_EXE};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const ProcessResult r = run_process(argv, "", o);
    EXPECT_EQ(c.status, r.status) << r.err;
    // Only runs that succeed are checked for silence here. The wording of the failures is checked
    // in the tests made for them.
    if (c.status == 0) {
      EXPECT_EQ("", r.err);
    }
    EXPECT_EQ(c.trax_on_stdout ? demo_trax() : "", r.out);
    const std::vector<std::string> after = tree_of(here.path());
    EXPECT_EQ(c.after, after);
    for (const std::string& name : after) {
      if (name.back() == '/') continue;
      // A file that was there before the run must still hold the board, and a file that is new
      // must hold the TRAX text. This tells a board that was overwritten from one that was left
      // alone, which the list of names cannot show.
      const bool is_board = std::find(c.boards.begin(), c.boards.end(), name) != c.boards.end();
      EXPECT_EQ(is_board ? as_string(demo_bytes()) : demo_trax(), read_file(here.file(name))) << name;
    }
  }
}

TEST_F(CommandLine, RecursiveKeepsThePathsBelowTheFolder) {
  board("tree/top.brd");
  board("tree/a/b/X.BRD");
  board("tree/a/Y.Brd");
  board("tree/a/notes.txt");
  board("tree/a/board.pcb");
  board("elsewhere/far.brd");
  // Both link targets are relative to the folder tree/, where the links lie. The linked folder
  // must not be entered, so far.brd does not appear under linked/, while the link to a single
  // board is converted under the link's own name.
  ASSERT_EQ(0, ::symlink("../elsewhere", dir.file("tree/linked").c_str()));
  ASSERT_EQ(0, ::symlink("../elsewhere/far.brd", dir.file("tree/link.brd").c_str()));

  // With -o the path below the operand is kept and the operand's own name dropped: tree/a/b/X.BRD
  // goes to out/a/b/X.PCB. The files notes.txt and board.pcb do not end in .brd and are not taken
  // up. Four jobs run at once, yet the lines come in the order of the paths.
  ProcessResult r = kalp({"-r", "-o", "out", "tree", "-v", "-j", "4"});
  EXPECT_EQ(0, r.status) << r.err;
  // Bytewise order of the paths: capitals before small letters, '.' before '/'.
  EXPECT_EQ(
      "kalp: tree/a/Y.Brd -> out/a/Y.pcb: OK\n"
      "kalp: tree/a/b/X.BRD -> out/a/b/X.PCB: OK\n"
      "kalp: tree/link.brd -> out/link.pcb: OK\n"
      "kalp: tree/top.brd -> out/top.pcb: OK\n"
      "kalp: 4 boards: 4 converted\n",
      r.err);
  EXPECT_EQ((std::vector<std::string>{"a/", "a/Y.pcb", "a/b/", "a/b/X.PCB", "link.pcb", "top.pcb"}),
            tree_of(dir.file("out")));
  EXPECT_EQ(demo_trax(), file("out/a/b/X.PCB"));

  // Without -o each TRAX file goes beside its board.
  r = kalp({"--recursive", "tree/"});
  EXPECT_EQ(0, r.status) << r.err;
  for (const char* name : {"tree/top.pcb", "tree/a/b/X.PCB", "tree/a/Y.pcb", "tree/link.pcb"}) {
    EXPECT_EQ(demo_trax(), file(name)) << name;
  }
  // The TRAX file of link.brd goes beside the link, not beside the board the link leads to.
  EXPECT_FALSE(exists("elsewhere/far.pcb"));

  // A folder among the operands without -r is no board.
  r = kalp({"tree", "tree/top.brd", "-f"});
  EXPECT_EQ(255, r.status);
  EXPECT_EQ(
      "kalp: tree: Can't find orCAD file ! (a folder; -r converts the boards in it)\n"
      "kalp: 2 boards: 1 converted, 1 failed\n",
      r.err);
}

TEST_F(CommandLine, AFolderThatCannotBeReadFailsTheRunButNotTheOtherBoards) {
  // Root reads every folder: without the capabilities that let it, it reads
  // as anyone does.
  std::vector<std::string> as_anyone;
  if (::geteuid() == 0) {
    const std::string setpriv = find_on_path("setpriv");
    ASSERT_NE("", setpriv) << "no setpriv (util-linux; tools/setup test installs it)";
    // When root starts a program, the kernel grants it the capabilities in the bounding set
    // together with those in the inheritable set. Both have to lose the two that pass over file
    // permissions, or kalp would read the shut folder and the test would not reach the case it is
    // about.
    as_anyone = {setpriv, "--bounding-set=-dac_override,-dac_read_search", "--inh-caps=-all"};
  }
  struct Case {
    std::string shut;  // the folder that cannot be read, with a board in it
    std::vector<std::string> folders;
  };
  // One below the folder named and one named itself, each in a run of its
  // own, so that either alone must fail the run.
  for (const Case& c : {Case{"tree/shut", {"tree"}}, Case{"shut", {"shut", "tree"}}}) {
    SCOPED_TRACE(c.shut);
    TempDir here;
    for (const std::string& b : {std::string("tree/a.brd"), c.shut + "/b.brd", std::string("tree/z.brd")}) {
      fs::create_directories(fs::path(here.file(b)).parent_path());
      write_file(here.file(b), as_string(demo_bytes()));
    }
    // The mode is taken away only after the board has been written into the folder. It is given
    // back straight after the run, because tree_of below has to list the folder and its b.brd.
    ASSERT_EQ(0, ::chmod(here.file(c.shut).c_str(), 0));
    std::vector<std::string> argv = as_anyone;
    argv.insert(argv.end(), {KALP_EXE, "-r"});
    argv.insert(argv.end(), c.folders.begin(), c.folders.end());
    ProcessOptions o;
    o.cwd = here.path();
    const ProcessResult r = run_process(argv, "", o);
    ::chmod(here.file(c.shut).c_str(), 0755);
    EXPECT_EQ(255, r.status);
    // The board in the shut folder is never found and so is not counted: 2 boards, 2 converted,
    // and still status 255. The summary is printed without -v because something failed; a batch in
    // which all goes well stays silent.
    EXPECT_EQ("kalp: " + c.shut + ": cannot read the folder (Permission denied)\nkalp: 2 boards: 2 converted\n", r.err);
    std::vector<std::string> after{"tree/",      "tree/a.brd", "tree/a.pcb",     "tree/z.brd",
                                   "tree/z.pcb", c.shut + "/", c.shut + "/b.brd"};
    // The place of the shut folder differs between the cases: "shut/" comes before "tree/", but
    // "tree/shut/" lies between "tree/a.pcb" and "tree/z.brd".
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, tree_of(here.path()));
    EXPECT_EQ(demo_trax(), read_file(here.file("tree/a.pcb")));
    EXPECT_EQ(demo_trax(), read_file(here.file("tree/z.pcb")));
  }
}

TEST_F(CommandLine, ExistingFilesAreReplacedOnlyWithForce) {
  board("a.brd");
  board("b.brd");
  write_file(dir.file("a.pcb"), "old a");
  write_file(dir.file("target.pcb"), "old target");
  // The TRAX name b.pcb is a link to a file that exists. It counts as existing in the first run
  // and tests what -f does with a link in the last.
  ASSERT_EQ(0, ::symlink("target.pcb", dir.file("b.pcb").c_str()));

  ProcessResult r = kalp({"a.brd", "b.brd"});
  EXPECT_EQ(255, r.status);
  EXPECT_EQ(
      "kalp: a.brd: skipped: a.pcb exists (-f replaces it)\n"
      "kalp: b.brd: skipped: b.pcb exists (-f replaces it)\n"
      "kalp: 2 boards: 2 skipped\n",
      r.err);
  EXPECT_EQ("old a", file("a.pcb"));
  EXPECT_EQ("old target", file("target.pcb"));

  // A skipped board does not stop the others.
  board("c.brd");
  // The good board stands between two that are skipped, so it shows both that the run goes on and
  // that its status remains 255.
  r = kalp({"a.brd", "c.brd", "b.brd"});
  EXPECT_EQ(255, r.status);
  EXPECT_EQ(demo_trax(), file("c.pcb"));

  r = kalp({"-f", "a.brd", "b.brd"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", r.err);
  EXPECT_EQ(demo_trax(), file("a.pcb"));
  // The link is written through, as cp -f does: what it leads to is
  // replaced, and the link stays.
  struct stat st {};
  ASSERT_EQ(0, ::lstat(dir.file("b.pcb").c_str(), &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(demo_trax(), file("target.pcb"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ((std::vector<std::string>{"a.brd", "a.pcb", "b.brd", "b.pcb", "c.brd", "c.pcb", "target.pcb"}), names);
}

// A new TRAX file gets mode 0666 less the bits of the umask: 022 leaves 0644, 077 leaves 0600 and
// 002 leaves 0664. A file made by way of a private temporary one has to end up with these modes
// too.
TEST_F(CommandLine, NewFilesTakeTheUmask) {
  board("a.brd");
  struct Case {
    mode_t umask;
    mode_t mode;
  };
  for (const Case c : {Case{022, 0644}, Case{077, 0600}, Case{002, 0664}}) {
    ProcessOptions o;
    // Sets the umask in the child only, so the files the test writes itself are not affected. The
    // hook is a plain function pointer and the lambda can capture nothing, hence the value travels
    // through in_child_arg.
    o.in_child = [](void* arg) { ::umask(*static_cast<mode_t*>(arg)); };
    mode_t mask = c.umask;
    o.in_child_arg = &mask;
    // The first pass creates a.pcb and the second replaces it with -f. The file is removed only
    // after the second pass, so that the next umask again starts with a new file.
    for (const bool force : {false, true}) {
      const ProcessResult r =
          kalp(force ? std::vector<std::string>{"-f", "a.brd"} : std::vector<std::string>{"a.brd"}, o);
      EXPECT_EQ(0, r.status) << r.err;
      struct stat st {};
      ASSERT_EQ(0, ::stat(dir.file("a.pcb").c_str(), &st));
      EXPECT_EQ(c.mode, st.st_mode & 07777) << std::oct << c.umask << (force ? " with -f" : "");
      if (!force) continue;
      ::unlink(dir.file("a.pcb").c_str());
    }
  }
}

TEST_F(CommandLine, TheBoardFileItselfIsNeverWritten) {
  board("board.brd");
  board("x.pcb");
  // A hard link and a symbolic link are other names for the board's own file. Comparing names
  // would not catch them; the program has to notice that both names lead to the same file, and -f
  // must not change the answer.
  ASSERT_EQ(0, ::link(dir.file("board.brd").c_str(), dir.file("hard.pcb").c_str()));
  ASSERT_EQ(0, ::symlink("board.brd", dir.file("soft.pcb").c_str()));
  for (const bool force : {false, true}) {
    for (const std::string trax : {"hard.pcb", "soft.pcb", "./soft.pcb"}) {
      std::vector<std::string> args{"board.brd", trax};
      if (force) args.push_back("-f");
      const ProcessResult r = kalp(args);
      EXPECT_EQ(255, r.status) << trax;
      EXPECT_EQ("kalp: board.brd: TRAX file name error ! (" + trax + " is the board file itself)\n", r.err);
    }
    // A board whose default TRAX name is its own name.
    const ProcessResult r = kalp(force ? std::vector<std::string>{"-f", "x.pcb"} : std::vector<std::string>{"x.pcb"});
    EXPECT_EQ(255, r.status);
    EXPECT_EQ("kalp: x.pcb: TRAX file name error ! (x.pcb is the board file itself)\n", r.err);
  }
  EXPECT_EQ(as_string(demo_bytes()), file("board.brd"));
  EXPECT_EQ(as_string(demo_bytes()), file("x.pcb"));

  // Standard output that leads to the board: kalp board.brd - >> board.brd
  ProcessOptions append;
  std::string path = dir.file("board.brd");
  // Opens the board for appending and puts it in the place of standard output, as the shell does
  // for ">>". Nothing is cut off on opening, so the comparison at the end shows whether kalp added
  // even one byte.
  append.in_child = [](void* arg) {
    const int fd = ::open(static_cast<std::string*>(arg)->c_str(), O_WRONLY | O_APPEND);
    ::dup2(fd, 1);
  };
  append.in_child_arg = &path;
  const ProcessResult r = kalp({"board.brd", "-"}, append);
  EXPECT_EQ(255, r.status);
  EXPECT_EQ("kalp: board.brd: TRAX file name error ! (standard output is the board file itself)\n", r.err);
  EXPECT_EQ(as_string(demo_bytes()), file("board.brd"));
}

TEST_F(CommandLine, TwoBoardsForOneTraxFile) {
  board("a.brd");
  board("sub/a.brd");
  board("sub/A.brd");
  // Which board gets a disputed name is decided by the order of the operands and not by which job
  // ends first, so one job and eight must give the same messages.
  for (const std::string jobs : {"1", "8"}) {
    for (const bool force : {false, true}) {
      // The output of the pass before has to go, or the passes without -f would report skipped
      // files and not the clash.
      fs::remove_all(dir.file("out"));
      ::unlink(dir.file("a.pcb").c_str());
      // The same folder by another name.
      std::vector<std::string> args{"-j", jobs, "a.brd", "sub/../a.brd"};
      if (force) args.push_back("--force");
      ProcessResult r = kalp(args);
      EXPECT_EQ(255, r.status);
      EXPECT_EQ(
          "kalp: sub/../a.brd: TRAX file name error ! (sub/../a.pcb is also the TRAX file of a.brd)\n"
          "kalp: 2 boards: 1 converted, 1 failed\n",
          r.err);
      EXPECT_EQ(demo_trax(), file("a.pcb"));

      // The first operand takes out/a.pcb and the third, sub/a.brd, finds it taken. The second
      // becomes A.pcb, a different name, which requires a file system that tells capitals from
      // small letters. The -f does not settle a clash: it is about files from before the run.
      args = {"-j", jobs, "-o", "./out/", "a.brd", "sub/A.brd", "sub/a.brd"};
      if (force) args.push_back("-f");
      r = kalp(args);
      EXPECT_EQ(255, r.status);
      EXPECT_EQ(
          "kalp: sub/a.brd: TRAX file name error ! (./out/a.pcb is also the TRAX file of a.brd)\n"
          "kalp: 3 boards: 2 converted, 1 failed\n",
          r.err);
      EXPECT_EQ((std::vector<std::string>{"A.pcb", "a.pcb"}), tree_of(dir.file("out")));
    }
  }
  // Folder operands and the boards found in them.
  board("tree/t.brd");
  // The same board is reached twice, once through the folder and once by name. The folder stands
  // first, so the board named by itself is the one refused.
  const ProcessResult twice = kalp({"-r", "-o", "out", "tree", "./tree/t.brd"});
  EXPECT_EQ(255, twice.status);
  EXPECT_EQ(
      "kalp: ./tree/t.brd: TRAX file name error ! (out/t.pcb is also the TRAX file of tree/t.brd)\n"
      "kalp: 2 boards: 1 converted, 1 failed\n",
      twice.err);
  // A TRAX file that would be another board of the run.
  board("b");
  board("b.pcb");
  // Here -f does two things: it lets a.brd replace the a.pcb left by the loop above, and it shows
  // that force does not allow b to be written over b.pcb, which is a board of this run.
  const ProcessResult r = kalp({"-f", "b", "b.pcb", "a.brd"});
  EXPECT_EQ(255, r.status);
  EXPECT_EQ(
      "kalp: b: TRAX file name error ! (b.pcb is the board file b.pcb of this run)\n"
      "kalp: b.pcb: TRAX file name error ! (b.pcb is the board file itself)\n"
      "kalp: 3 boards: 1 converted, 2 failed\n",
      r.err);
  EXPECT_EQ(as_string(demo_bytes()), file("b.pcb"));
}

TEST_F(CommandLine, DamagedAndRefusedBoardsAmongGoodOnes) {
  board("good1.brd");
  board("bad.brd", damaged_bytes());
  board("layer.brd", refused_layer_bytes());
  board("good2.brd");
  const ProcessResult r = kalp({"good1.brd", "bad.brd", "layer.brd", "missing.brd", "good2.brd"});
  EXPECT_EQ(255, r.status);
  const ConversionResult bad = convert_board(damaged_bytes());
  const ConversionResult layer = convert_board(refused_layer_bytes());
  // Makes sure the two special boards really are damaged and refused. Otherwise the comparisons
  // below could agree while testing nothing.
  ASSERT_NE(0, bad.report.damage_count);
  ASSERT_TRUE(layer.report.track_layer_refused);
  EXPECT_EQ(reported("bad.brd", bad.console) + reported("layer.brd", layer.console) +
                "kalp: missing.brd: Can't find orCAD file ! (No such file or directory)\n"
                "kalp: 5 boards: 2 converted, 1 damaged (written), 1 track layer refused, 1 failed\n",
            r.err);
  // The text above is built from convert_board, so it would follow any change of wording there.
  // These literal lines fix the wording itself.
  EXPECT_EQ(
      "kalp: bad.brd: ***Track section cut short at byte 724: the file ends at byte 729 !\n"
      "kalp: layer.brd: ***This program Only for double-side board !\n"
      "kalp: layer.brd: ***Convert Abort !\n",
      reported("bad.brd", bad.console) + reported("layer.brd", layer.console));
  // The damaged board's TRAX file is complete, as the dialogue writes it.
  EXPECT_EQ(bad.trax, file("bad.pcb"));
  // A refused layer also leaves a TRAX file, holding what convert_board returns for it. Both kinds
  // of failure write their output and still make the status 255.
  EXPECT_EQ(layer.trax, file("layer.pcb"));
  EXPECT_EQ(demo_trax(), file("good1.pcb"));
  EXPECT_EQ(demo_trax(), file("good2.pcb"));
  EXPECT_EQ(as_string(damaged_bytes()), file("bad.brd"));
}

// Among several boards, one that could never end (a FIFO without a writer,
// a socket, a device) is passed over as a failure and the others are
// converted; a single board is read whatever it is. Each run is guarded by a
// timeout that only tells a hang from an end.
TEST_F(CommandLine, BoardsThatAreNotRegularFilesInABatch) {
  board("a.brd");
  board("c.brd");
  // Opening a FIFO for reading waits until somebody opens it for writing. Nobody does during the
  // batch runs, so a batch that merely opened b.brd would never end.
  ASSERT_EQ(0, ::mkfifo(dir.file("b.brd").c_str(), 0644));
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_name = dir.file("s.brd");
  // The path field of a socket address is short and of fixed size. The strict comparison leaves
  // room for the ending zero that the copy below includes, so a long path to the temporary folder
  // stops the test here and does not overrun the field.
  ASSERT_LT(sock_name.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock_name.c_str(), sock_name.size() + 1);
  ASSERT_EQ(0, ::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr));
  // Tried with the default number of jobs, with one and with four. The messages have to come in
  // the order of the operands each time.
  for (const std::vector<std::string>& jobs : {std::vector<std::string>{}, {"-j", "1"}, {"-j", "4"}}) {
    // If kalp hangs, timeout kills it after 60 seconds and the status is then not the expected
    // 255. The -f lets the second and third runs write over the a.pcb and c.pcb of the first.
    std::vector<std::string> args = {"timeout", "-s", "KILL", "60", KALP_EXE, "-v", "-f"};
    args.insert(args.end(), jobs.begin(), jobs.end());
    for (const char* name : {"a.brd", "b.brd", "/dev/zero", "s.brd", "c.brd"}) args.push_back(name);
    ProcessOptions here;
    here.cwd = dir.path();
    const ProcessResult r = run_process(args, "", here);
    EXPECT_EQ(255, r.status) << r.err;
    EXPECT_EQ(
        "kalp: a.brd -> a.pcb: OK\n"
        "kalp: b.brd: not a regular file - skipped\n"
        "kalp: /dev/zero: not a regular file - skipped\n"
        "kalp: s.brd: not a regular file - skipped\n"
        "kalp: c.brd -> c.pcb: OK\n"
        "kalp: 5 boards: 2 converted, 3 not regular files\n",
        r.err);
    EXPECT_EQ(demo_trax(), file("c.pcb"));
    EXPECT_FALSE(exists("b.pcb"));
  }
  // A single board is still read from any source.
  {
    // The same FIFO that the batch passed over now has a writer, and as the only board it is read
    // to its end.
    FifoWriter writer(dir.file("b.brd"), as_string(demo_bytes()));
    const ProcessResult r = kalp({"b.brd", "one.pcb"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(demo_trax(), file("one.pcb"));
  }
  ProcessOptions here;
  here.cwd = dir.path();
  // The board arrives through a pipe under the name /dev/stdin: not a regular file either, but
  // again the only board.
  const ProcessResult r = run_process({KALP_EXE, "/dev/stdin", "piped.pcb"}, as_string(demo_bytes()), here);
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(demo_trax(), file("piped.pcb"));
  ::close(sock);
}

TEST_F(CommandLine, AnOutputFolderThatCannotBeCreated) {
  board("a.brd");
  board("b.brd");
  write_file(dir.file("plain"), "a file");
  // "plain" is a regular file, so no folder can be made below it. Each board reports the failure
  // for itself, and both count as failed.
  const ProcessResult r = kalp({"-o", "plain/out", "a.brd", "b.brd"});
  EXPECT_EQ(255, r.status);
  EXPECT_EQ(
      "kalp: a.brd: TRAX file name error ! (cannot create the folder plain/out: Not a directory)\n"
      "kalp: b.brd: TRAX file name error ! (cannot create the folder plain/out: Not a directory)\n"
      "kalp: 2 boards: 2 failed\n",
      r.err);
  EXPECT_EQ("a file", file("plain"));
  EXPECT_EQ((std::vector<std::string>{"a.brd", "b.brd", "plain"}), tree_of(dir.path()));
}

// A device must be written through its own name. Writing a temporary file and renaming it into
// place would put a regular file where the device was, if the user may write in /dev. Devices also
// need no -f although they exist.
TEST_F(CommandLine, DevicesAreWrittenInPlace) {
  board("a.brd");
  // Each write to /dev/full fails for lack of space. Not every system has this device, so that
  // part is left out where it is missing.
  if (::access("/dev/full", W_OK) == 0) {
    for (const bool force : {false, true}) {
      const ProcessResult r = kalp(force ? std::vector<std::string>{"-f", "a.brd", "/dev/full"}
                                         : std::vector<std::string>{"a.brd", "/dev/full"});
      EXPECT_EQ(255, r.status);
      EXPECT_EQ(
          "kalp: a.brd: ***TRAX file write error !\n"
          "kalp: a.brd: /dev/full: No space left on device\n",
          r.err);
    }
  }
  for (const bool force : {false, true}) {
    const ProcessResult r = kalp(force ? std::vector<std::string>{"-f", "a.brd", "/dev/null"}
                                       : std::vector<std::string>{"a.brd", "/dev/null"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("", r.err);
  }
  struct stat st {};
  // Checks that /dev/null is still a character device after both runs and has not been replaced by
  // a file.
  ASSERT_EQ(0, ::stat("/dev/null", &st));
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

// Carries the limit through the untyped argument of the child hook. It has to live until the run
// is over, as the local variable in the test does.
struct FileLimit {
  rlim_t bytes;
};

// Runs in the child ahead of the program. The limit and the ignored signal both survive exec, so
// they hold for kalp but not for the test process, which writes larger files itself.
void limit_file_size(void* arg) {
  // Writes past the limit then fail with EFBIG instead of ending the program.
  ::signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{static_cast<FileLimit*>(arg)->bytes, static_cast<FileLimit*>(arg)->bytes};
  ::setrlimit(RLIMIT_FSIZE, &limit);
}

TEST_F(CommandLine, AFailedWriteLeavesNoNewFileAndKeepsTheOldOne) {
  board("big.brd", fixture::build(fixture::max_board(0.25)));
  write_file(dir.file("kept.pcb"), "the old file");
  // The TRAX text of big.brd must be longer than these 100000 bytes, or the write would succeed.
  // The failure then comes in the middle of the output, after part of it has been written.
  FileLimit limit{100000};
  ProcessOptions o;
  o.in_child = limit_file_size;
  o.in_child_arg = &limit;
  ProcessResult r = kalp({"big.brd"}, o);
  EXPECT_EQ(255, r.status);
  EXPECT_EQ(
      "kalp: big.brd: ***TRAX file write error !\n"
      "kalp: big.brd: big.pcb not written (File too large)\n",
      r.err);
  r = kalp({"-f", "big.brd", "kept.pcb"}, o);
  EXPECT_EQ(255, r.status);
  EXPECT_EQ("the old file", file("kept.pcb"));
  // No big.pcb, no partial file and no temporary one is left, and kept.pcb above still has its old
  // text although -f allowed replacing it.
  EXPECT_EQ((std::vector<std::string>{"big.brd", "kept.pcb"}), tree_of(dir.path()));
}

TEST_F(CommandLine, AKilledBatchLeavesOnlyWholeFiles) {
  // Boards that take a while each, so that the kill comes in the middle of
  // one; their names are links to one file.
  const fixture::Bytes bytes = fixture::build(fixture::max_board(0.25));
  const std::string trax = convert_board(bytes).trax;
  board("in/b10000.brd", bytes);
  // A test that is kept off the CPU can see the batch end before its kill:
  // then it runs again with twice the boards, three times at most.
  int boards = 1;
  for (int run = 0, wanted = 300; run < 4; ++run, wanted *= 2) {
    for (; boards < wanted; ++boards) {
      ASSERT_EQ(0, ::link(dir.file("in/b10000.brd").c_str(),
                          dir.file("in/b" + std::to_string(10000 + boards) + ".brd").c_str()));
    }
    fs::remove_all(dir.file("out"));
    fs::create_directories(dir.file("out"));
    RunningProcess kalp_run({KALP_EXE, "-j", "2", "-o", "out", "-r", "in"}, dir.path());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Waits until 20 entries are in the output folder, so that the kill comes after some boards
    // are done and, with 300 of them, well before the last. The deadline keeps a stalled run from
    // holding the test forever; such a run then fails the count of whole files below.
    while (std::chrono::steady_clock::now() < deadline) {
      if (std::distance(fs::directory_iterator(dir.file("out")), fs::directory_iterator()) >= 20) break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    kalp_run.kill(SIGKILL);
    const ProcessResult r = kalp_run.wait();
    std::size_t whole = 0;
    for (const auto& e : fs::directory_iterator(dir.file("out"))) {
      const std::string name = e.path().filename().string();
      // The boards' names all begin with 'b' and so must whatever is in the folder. The content is
      // compared too, since a half-written file could have the right name.
      EXPECT_EQ('b', name[0]) << "a temporary file is left: " << name;
      EXPECT_EQ(trax, read_file(e.path().string())) << name << " is not whole";
      ++whole;
    }
    EXPECT_GE(whole, 20u);
    // The run proves something only if the kill really ended it and some boards were still to
    // come. A batch that finished first leaves whole files in any case, so it is repeated with
    // more boards.
    if (r.signal == SIGKILL && whole < static_cast<std::size_t>(boards)) return;
  }
  ADD_FAILURE() << "every batch ended before the kill, the last of " << boards << " boards";
}

TEST_F(CommandLine, OutputDoesNotDependOnTheNumberOfJobs) {
  // Good, damaged, refused, skipped and doubled boards in one tree.
  for (int i = 0; i < 30; ++i) {
    const std::string n = std::to_string(i);
    board("tree/g" + n + ".brd");
    // Of the 30 numbers, 0, 5, 10, 15, 20 and 25 also get a damaged board and 0, 7, 14, 21 and 28
    // one with a refused layer. The folders sub0 and so on keep their equal names apart.
    if (i % 5 == 0) board("tree/sub" + n + "/bad.brd", damaged_bytes());
    if (i % 7 == 0) board("tree/sub" + n + "/layer.BRD", refused_layer_bytes());
  }
  // Differs from g3.brd only in its capitals, so it becomes g3.PCB beside g3.pcb and is no clash.
  board("tree/g3.BRD");
  ProcessResult first;
  std::vector<std::string> first_tree;
  std::vector<std::string> first_files;
  // "1" has to come first: its run is the reference the other two are compared with.
  for (const std::string jobs : {"1", "8", "3"}) {
    fs::remove_all(dir.file("out"));
    fs::create_directories(dir.file("out"));
    // Put back for each run so that g7 is skipped each time. The operand tree/g1.brd in the call
    // below names a board the folder already contains, which makes the doubled one.
    write_file(dir.file("out/g7.pcb"), "exists");
    const ProcessResult r = kalp({"-r", "-v", "-o", "out", "-j", jobs, "tree", "tree/g1.brd"});
    std::vector<std::string> files;
    // A folder stands for itself and a file for its content. The list thus runs in step with the
    // tree, and comparing both finds a wrong name as well as wrong bytes.
    for (const std::string& n : tree_of(dir.file("out"))) files.push_back(n.back() == '/' ? n : file("out/" + n));
    if (jobs == "1") {
      first = r;
      first_tree = tree_of(dir.file("out"));
      first_files = files;
      EXPECT_EQ(255, r.status);
      EXPECT_NE(std::string::npos, r.err.find("kalp: tree/g7.brd: skipped: out/g7.pcb exists (-f replaces it)\n"));
      EXPECT_NE(
          std::string::npos,
          r.err.find("kalp: tree/g1.brd: TRAX file name error ! (out/g1.pcb is also the TRAX file of tree/g1.brd)\n"));
      continue;
    }
    EXPECT_EQ(first.status, r.status) << "-j " << jobs;
    EXPECT_EQ(first.err, r.err) << "-j " << jobs;
    EXPECT_EQ(first_tree, tree_of(dir.file("out"))) << "-j " << jobs;
    EXPECT_EQ(first_files, files) << "-j " << jobs;
  }
}

TEST_F(CommandLine, HelpAndVersion) {
  ProcessResult r = kalp({"--help"});
  EXPECT_EQ(0, r.status);
  // Position 0 means that the help begins with the usage line; the text after it may change
  // freely.
  EXPECT_EQ(0u, r.out.find("Usage: kalp [OPTION]... BOARD [TRAX]\n"));
  for (const char* option : {"--output-dir", "--recursive", "--force", "--jobs", "--verbose", "--version"}) {
    EXPECT_NE(std::string::npos, r.out.find(option)) << option;
  }
  EXPECT_EQ("", r.err);
  EXPECT_EQ(r.out, kalp({"-h"}).out);
  // "--he" fits only --help and is accepted as its short form, even after an operand. The board
  // a.brd does not exist, so the same output also shows that help is given before any board is
  // looked for.
  EXPECT_EQ(r.out, kalp({"a.brd", "--he"}).out);

  r = kalp({"--version"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("kalp 1.0\n", r.out);
  EXPECT_EQ("", r.err);

  // A text that does not arrive is no success.
  if (::access("/dev/full", W_OK) == 0) {
    ProcessOptions full;
    // Puts /dev/full in the place of the child's standard output. The text is then lost when it is
    // written out, and the program has to notice that before it returns its status.
    full.in_child = [](void*) {
      const int fd = ::open("/dev/full", O_WRONLY);
      ::dup2(fd, 1);
    };
    for (const char* option : {"--help", "--version"}) {
      r = kalp({option}, full);
      EXPECT_EQ(255, r.status) << option;
      EXPECT_EQ("kalp: standard output: No space left on device\n", r.err) << option;
    }
  }
  EXPECT_EQ((std::vector<std::string>{}), tree_of(dir.path()));
}

// A command line that makes no sense gives status 2, unlike the 255 of a conversion that failed,
// and is refused before any work is done.
TEST_F(CommandLine, WrongCommandLines) {
  board("a.brd");
  board("b.brd");
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // "--ver" could be --verbose or --version, so it is ambiguous and not unknown. In "-fx" the f is
  // a valid option, and the message names only the x. The name "-" cannot go with a folder because
  // there is no name to build the TRAX file's name from.
  const Case cases[] = {
      {{"--bogus", "a.brd"}, "unknown option '--bogus'"},
      {{"--ver"}, "ambiguous option '--ver'"},
      {{"-x", "a.brd"}, "unknown option '-x'"},
      {{"-fx", "a.brd"}, "unknown option '-x'"},
      {{"--force=yes", "a.brd"}, "option '--force' takes no value"},
      {{"a.brd", "-o"}, "option '-o' needs a value"},
      {{"a.brd", "--jobs"}, "option '--jobs' needs a value"},
      {{"-j", "0", "a.brd"}, "-j needs a number of boards from 1 up, not '0'"},
      {{"-j", "two", "a.brd"}, "-j needs a number of boards from 1 up, not 'two'"},
      {{"--jobs=-3", "a.brd"}, "-j needs a number of boards from 1 up, not '-3'"},
      {{"-v"}, "no board file given"},
      {{"--"}, "no board file given"},
      {{"-o", "-", "a.brd"}, "-o needs a folder; '-' is not one"},
      {{"-o", "", "a.brd"}, "-o needs the name of a folder"},
      {{"-o", "out", "-"}, "'-' names no file: it cannot go with -o, -r or an output folder"},
      {{"-r", "-"}, "'-' names no file: it cannot go with -o, -r or an output folder"},
      {{"-", "out/"}, "'-' names no file: it cannot go with -o, -r or an output folder"},
      {{"-", "b.brd"}, "'-' (standard input) cannot be converted together with other boards"},
      {{"a.brd", "-", "b.brd"}, "'-' (standard input) cannot be converted together with other boards"},
  };
  for (const Case& c : cases) {
    const ProcessResult r = kalp(c.args);
    EXPECT_EQ(2, r.status) << c.message;
    EXPECT_EQ(std::string("kalp: ") + c.message + "\n" + kHint, r.err);
    EXPECT_EQ("", r.out) << c.message;
  }
  // Several of the cases name the existing a.brd along with a wrong option. No a.pcb may appear,
  // which shows that the whole line is checked before the first board is converted.
  EXPECT_EQ((std::vector<std::string>{"a.brd", "b.brd"}), tree_of(dir.path()));
}

TEST_F(CommandLine, GnuConventions) {
  board("a.brd");
  board("-v.brd");
  // Options after operands, bundled, with '=' and after "--".
  ProcessResult r = kalp({"a.brd", "-fv"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("kalp: a.brd -> a.pcb: OK\n", r.err);
  // Behind "--" the name "-v.brd" is a board and not an option. The empty standard error shows
  // that it was not also read as -v.
  r = kalp({"--jobs=2", "--force", "--", "-v.brd"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", r.err);
  EXPECT_EQ(demo_trax(), file("-v.pcb"));
  // POSIXLY_CORRECT does not stop the parse at the first operand.
  ProcessOptions posix;
  posix.env = {"POSIXLY_CORRECT=1"};
  r = kalp({"a.brd", "-f", "--verbose"}, posix);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("kalp: a.brd -> a.pcb: OK\n", r.err);
}

// kalp with standard error on a pseudo-terminal: what the terminal received.
std::string on_terminal(const std::vector<std::string>& args, const std::string& cwd, int& status) {
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return "no terminal";
  // In raw mode the terminal passes bytes on unchanged. Its usual output processing would turn
  // each "\n" into "\r\n", and the tests look for exact lines and for the program's own "\r".
  termios raw{};
  ::tcgetattr(slave, &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(slave, TCSANOW, &raw);
  std::vector<std::string> argv{KALP_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string seen;
  {
    RunningProcess p(argv, cwd, slave);
    // Reading has to go on while kalp runs: a terminal holds only a limited amount of unread
    // output, and a writer that fills it waits. Waiting for the end first and reading afterwards
    // could therefore hang.
    std::thread reader([&] {
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) break;
        seen.append(buf, static_cast<std::size_t>(n));
        // This process keeps the slave side open, so the end of kalp does not end the reading. The
        // marker written after kalp has ended does. It is looked for in all the text so far, since
        // a read may stop anywhere.
        if (seen.find("\x01END\x02") != std::string::npos) break;
      }
    });
    status = p.wait().status;
    ::write(slave, "\x01END\x02", 5);
    // The reader thread owns the text until it ends; only after the join may it be used here.
    reader.join();
  }
  ::close(master);
  ::close(slave);
  return seen.substr(0, seen.size() - 5);
}

TEST_F(CommandLine, ProgressOnATerminalOnly) {
  // The names run from b100 to b299, so their order as text is their order as numbers. The board
  // written next replaces b150 with a damaged one, the 51st in that order.
  for (int i = 0; i < 200; ++i) board("many/b" + std::to_string(100 + i) + ".brd");
  board("many/b150.brd", damaged_bytes());
  int status = 0;
  const std::string seen = on_terminal({"-r", "-o", "out", "many"}, dir.path(), status);
  if (seen == "no terminal") GTEST_SKIP() << "no pseudo-terminals here";
  EXPECT_EQ(255, status);
  const std::string message = reported("many/b150.brd", convert_board(damaged_bytes()).console);
  EXPECT_NE(std::string::npos, seen.find("kalp: 1 of 200 boards, 0 failed")) << seen;
  EXPECT_NE(std::string::npos, seen.find(message)) << seen;
  // The line drawn again after the failed board's message has counted it.
  const std::size_t after = seen.find("\rkalp: ", seen.find(message));
  ASSERT_NE(std::string::npos, after) << seen;
  // Takes the text between this "\r" and the next "\r" or "\n". Only its beginning is compared,
  // because more may follow on the line.
  const std::string redrawn = seen.substr(after + 1, seen.find_first_of("\r\n", after + 1) - after - 1);
  EXPECT_TRUE(redrawn.starts_with("kalp: 51 of 200 boards, 1 failed")) << redrawn;
  // The progress line is removed, and the summary is the last thing on the terminal.
  const std::string summary = "kalp: 200 boards: 199 converted, 1 damaged (written)\n";
  ASSERT_TRUE(seen.ends_with(summary)) << seen;
  // Index of the character just before the summary. It must be "\r", which brings the cursor back
  // to the first column.
  const std::size_t last_cr = seen.size() - summary.size() - 1;
  ASSERT_EQ('\r', seen[last_cr]);
  const std::size_t before = seen.rfind('\r', last_cr - 1);
  // Between the last two "\r" there may be nothing but spaces: they cover the progress line, so no
  // rest of it stands behind the summary.
  EXPECT_EQ(std::string(last_cr - before - 1, ' '), seen.substr(before + 1, last_cr - before - 1));

  // Not for one board, and never when standard error is not a terminal.
  fs::remove_all(dir.file("out"));
  // One board gives no progress line even on a terminal, so nothing at all is received. The folder
  // is removed before and after, since an existing TRAX file would bring a message about skipping.
  EXPECT_EQ("", on_terminal({"-o", "out", "many/b100.brd"}, dir.path(), status));
  EXPECT_EQ(0, status);
  fs::remove_all(dir.file("out"));
  // Standard error is collected here without a terminal, so exactly the damaged board's message
  // and the summary are left.
  const ProcessResult r = kalp({"-r", "-o", "out", "many"});
  EXPECT_EQ(message + "kalp: 200 boards: 199 converted, 1 damaged (written)\n", r.err);
}

}  // namespace
}  // namespace kalp::test

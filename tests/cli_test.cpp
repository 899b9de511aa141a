// The real kalp program: its dialogue, its files and its exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <optional>
#include <string>
#include <vector>

#include "board_builder.h"
#include "child_process.h"
#include "test_support.h"

namespace kalp::test {
namespace {

// Runs the built kalp executable in a temporary folder and checks what a user would see: the exact
// dialogue on standard output, the exit status and the bytes of the TRAX file. Tests of the Kalp
// fixture write a board into the folder, answer the two prompts through run or convert, and
// compare the result with literal text or with convert_board, which converts the same bytes in
// memory. Special cases swap the pipes for a terminal, closed streams, a FIFO, a child driven step
// by step or a memory limit. The texts defined at the top are shared by nearly all expectations,
// so a changed prompt is changed here once.
const std::string kBanner =
    "kalp 1.0 - converts an orCAD PCB board file into a TRAX ASCII PCB file\n"
    "Made by the kalp developers\n"
    "\n"
    "NOTE: This program only for DOUBLE-SIDE board !\n"
    "\n";
const std::string kFirstPrompt = "Input orCAD file name:";
// The first prompt ends without a line end, so this one starts with it. A run refused at the first
// name therefore shows its message directly behind kFirstPrompt.
const std::string kSecondPrompt = "\nInput TRAX file name:\n";

// Copies by range, so NUL bytes in a binary board survive; a construction from a C string would
// stop at the first one.
std::string as_string(const fixture::Bytes& b) { return std::string(b.begin(), b.end()); }

/// argv under an address-space limit where the build allows one, so that a
/// program that reads without a bound fails fast instead of growing.
std::vector<std::string> bounded(std::vector<std::string> argv) {
#ifndef KALP_SANITIZED_BUILD
  // Without prlimit on the path, argv comes back unchanged and the program runs unlimited; the
  // test still works, it only loses its fast failure.
  if (const std::string prlimit = find_on_path("prlimit"); !prlimit.empty()) {
    // prlimit goes in front and runs the rest of argv under the limit: 256 << 20 is 268435456
    // bytes, or 256 MiB.
    argv.insert(argv.begin(), {prlimit, "--as=" + std::to_string(256 << 20)});
  }
#endif
  return argv;
}

// GoogleTest builds a new fixture object for each test, so each one starts in an empty folder of
// its own and no file carries over between tests. Within a test the folder is shared by all runs,
// which is why some loops unlink the output between cases.
class Kalp : public ::testing::Test {
 protected:
  // The child's current folder is the temporary one, so plain names in the answers mean files that
  // the test reaches through dir.file().
  ProcessResult run(const std::string& answers) { return run_process({KALP_EXE}, answers, dir.path()); }
  ProcessResult convert(const std::string& board_name, const std::string& trax_name) {
    return run(board_name + "\n" + trax_name + "\n");
  }
  TempDir dir;
};

// A board of zero bytes counts as a valid empty board: the output is just the header line and the
// trailer, and the status is 0.
TEST_F(Kalp, WholeDialogueOfAGoodRun) {
  write_file(dir.file("empty.brd"), "");
  const ProcessResult r = convert("empty.brd", "out.pcb");
  EXPECT_EQ(kBanner + kFirstPrompt + kSecondPrompt + " OK ! ", r.out);
  EXPECT_EQ("", r.err);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("PCB FILE 4\r\nENDPCB", read_file(dir.file("out.pcb")));
}

// The dialogue with its standard streams on a terminal of its own (raw: no
// echo, no line ends translated) and TERM as given (none when null), answered
// with one empty line: what the terminal received, up to the program's end.
std::string dialogue_on_terminal(const char* term, const std::string& cwd, int& status) {
  int master = -1, slave = -1;
  // The caller compares the result with this text to tell a machine without pseudo-terminals from
  // a wrong dialogue; status is left as it was.
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return "no terminal";
  // Raw mode is set before the fork, so it holds before the program writes its first byte. In the
  // default mode the terminal would echo the answer into the captured text and turn each \n of the
  // output into \r\n.
  termios raw{};
  ::tcgetattr(slave, &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(slave, TCSANOW, &raw);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(master);
    // login_tty makes the slave the child's controlling terminal and its streams 0, 1 and 2.
    // Status 126 marks a failure of this preparation, 127 below a failed exec.
    if (::login_tty(slave) != 0 || ::chdir(cwd.c_str()) != 0) _exit(126);
    if (term != nullptr) {
      ::setenv("TERM", term, 1);
    } else {
      ::unsetenv("TERM");
    }
    ::execl(KALP_EXE, KALP_EXE, static_cast<char*>(nullptr));
    // _exit skips the exit handlers and the stdio buffers that the child inherited from the test
    // process, which would otherwise run or be flushed twice.
    _exit(127);
  }
  ::close(slave);
  std::string seen;
  if (pid > 0 && ::write(master, "\n", 1) == 1) {
    // Reading ends when the program has ended and the terminal is closed.
    char buf[4096];
    pollfd p{master, POLLIN, 0};
    // On Linux, reading the master fails once the last descriptor of the slave is closed, and that
    // ends the loop. This is why the parent closes its own copy first: with it open, the loop
    // would only end when poll has waited 20 seconds without output.
    for (ssize_t n; ::poll(&p, 1, 20000) == 1 && (n = ::read(master, buf, sizeof buf)) > 0;) {
      seen.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Runs after a failed write or a timeout too, so the child is always reaped. For a program that
  // has already exited, the signal changes nothing and waitpid still gives its real exit status.
  if (pid > 0) {
    ::kill(pid, SIGKILL);  // when it is still there after all
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    // -1 means that a signal ended the program, which no expected status equals.
    status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  }
  ::close(master);
  return seen;
}

TEST_F(Kalp, ScreenIsClearedOnlyOnATerminalThatUnderstandsIt) {
  // The escape sequences for moving the cursor home and for erasing the whole screen, expected
  // before the banner.
  const std::string clear = "\x1b[H\x1b[2J";
  struct Case {
    bool terminal;     // standard output is a terminal, not a pipe
    const char* term;  // null: TERM is not set
    bool clears;
  };
  // Clearing needs both conditions. The three terminal cases vary TERM only, and the last one
  // keeps the good TERM but takes the terminal away.
  for (const Case& c : {Case{true, "xterm", true}, Case{true, "dumb", false}, Case{true, nullptr, false},
                        Case{false, "xterm", false}}) {
    SCOPED_TRACE(std::string(c.terminal ? "a terminal" : "a pipe") + ", TERM=" + (c.term ? c.term : "(none)"));
    int status = -1;
    std::string out;
    if (c.terminal) {
      out = dialogue_on_terminal(c.term, dir.path(), status);
      ASSERT_NE("no terminal", out);
    } else {
      ProcessOptions o;
      o.cwd = dir.path();
      // A pipe case must name a TERM, because a null pointer cannot be appended to a string; only
      // the terminal branch handles null.
      o.env = {std::string("TERM=") + c.term};
      const ProcessResult r = run_process({KALP_EXE}, "\n", o);
      out = r.out;
      status = r.status;
    }
    // The single empty line is an empty board name, so every case ends at the first prompt and
    // needs no files.
    EXPECT_EQ((c.clears ? clear : "") + kBanner + kFirstPrompt + "Can't find orCAD file !", out);
    EXPECT_EQ(255, status);
  }
}

TEST_F(Kalp, DemoBoardConvertsAsInMemory) {
  const fixture::Bytes board = fixture::build(fixture::demo_board());
  // Ties the example in the source tree to the fixture: after a change to demo_board() the example
  // has to be written again, or this fails.
  EXPECT_EQ(as_string(board), read_file(KALP_SOURCE_DIR "/examples/demo.brd"))
      << "examples/demo.brd is not what make_demo writes";
  write_file(dir.file("demo.brd"), as_string(board));
  const ProcessResult r = convert("demo.brd", "demo.pcb");
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(convert_board(board).trax, read_file(dir.file("demo.pcb")));
}

// The largest boards, the ordered one and the one of random content, give
// the in-memory conversion's bytes through the dialogue and through the
// command line.
TEST_F(Kalp, LargestBoardsConvertAsInMemoryThroughTheDialogueAndTheCommandLine) {
  const std::pair<const char*, fixture::Board> boards[] = {{"full", fixture::max_board(1.0)},
                                                           {"random", fixture::random_board()}};
  for (const auto& [name, board] : boards) {
    SCOPED_TRACE(name);
    const fixture::Bytes bytes = fixture::build(board);
    const std::string brd = std::string(name) + ".brd";
    write_file(dir.file(brd), as_string(bytes));
    const std::string want = convert_board(bytes).trax;
    const ProcessResult dialogue = convert(brd, "dialogue.pcb");
    EXPECT_EQ(0, dialogue.status) << dialogue.out;
    // Compared inside EXPECT_TRUE, so a mismatch does not print two very large files.
    EXPECT_TRUE(want == read_file(dir.file("dialogue.pcb")));
    // With both names as arguments, nothing is asked: standard input is empty and the run must
    // still succeed.
    const ProcessResult line = run_process({KALP_EXE, brd, "line.pcb"}, "", dir.path());
    EXPECT_EQ(0, line.status) << line.err;
    EXPECT_TRUE(want == read_file(dir.file("line.pcb")));
    // Both boards use the same output names. Without the removal, a second run that wrote nothing
    // could be compared with the first board's file.
    unlink(dir.file("dialogue.pcb").c_str());
    unlink(dir.file("line.pcb").c_str());
  }
}

// A name line longer than any path, or holding a NUL byte, is read no further.
const std::string kTooLongName(PATH_MAX + 1, 'n');

TEST_F(Kalp, InputThatCannotBeOpened) {
  mkdir(dir.file("folder").c_str(), 0755);
  // This board exists so that the NUL case means something: a program that cut the name at the NUL
  // byte would find board.brd and go on to the second prompt. That case's string gives its length,
  // 9 + 1 + 4 + 1 + 7 + 1 = 23, since a plain literal would end at the NUL.
  write_file(dir.file("board.brd"), "");
  struct Case {
    const char* name;
    std::string answers;
    std::vector<Redirect> redirects;
  };
  const Case cases[] = {
      {"missing file", "nothing.brd\nout.pcb\n", {}},
      {"empty line", "\nout.pcb\n", {}},
      {"end of input", "", {}},
      {"a folder", "folder\nout.pcb\n", {}},
      {"a name longer than any path", kTooLongName + "\nout.pcb\n", {}},
      {"a name longer than any path, without a line end", kTooLongName + std::string(100000, 'n'), {}},
      {"a NUL byte after the name of a board", std::string("board.brd\0.txt\nout.pcb\n", 23), {}},
      {"endless zeros", "", {{0, "/dev/zero"}}},
  };
  for (const Case& c : cases) {
    // The limit matters for the endless zeros, where no line end and no end of input ever comes: a
    // name must be given up at a bounded length.
    const ProcessResult r = run_process(bounded({KALP_EXE}), c.answers, dir.path(), c.redirects);
    EXPECT_EQ(kBanner + kFirstPrompt + "Can't find orCAD file !", r.out) << c.name;
    EXPECT_EQ(255, r.status) << c.name;
    // access gives 0 for a file that exists, so this demands that no output was created. The cases
    // share one folder, so a file left by one case would fail the later ones too.
    EXPECT_NE(0, access(dir.file("out.pcb").c_str(), F_OK)) << c.name;
  }
}

// The open succeeds and only the read fails, so the second prompt still appears and the output is
// created, holding just its frame. The status is what tells this from an empty board.
TEST_F(Kalp, BoardThatCannotBeRead) {
  // Reading it at byte 0 fails (EIO): that is no empty board.
  const ProcessResult r = convert("/proc/self/mem", "mem.pcb");
  EXPECT_EQ(kBanner + kFirstPrompt + kSecondPrompt +
                "***Head section cut short at byte 0: the file cannot be read past byte 0 (Input/output error) !\n",
            r.out);
  EXPECT_EQ(255, r.status);
  EXPECT_EQ("PCB FILE 4\r\nENDPCB", read_file(dir.file("mem.pcb")));
}

// The names come from standard input, so the board cannot come from it too:
// the dialogue would have taken its first bytes as names.
TEST_F(Kalp, BoardThatIsTheDialoguesOwnInputIsRefused) {
  const std::string board = as_string(fixture::build(fixture::demo_board()));
  // Serves as redirected standard input: the two name lines come first and the board's bytes
  // follow in the same file.
  write_file(dir.file("names-and-board"), "/dev/stdin\nout.pcb\n" + board);
  struct Case {
    const char* name;
    std::string input;
    std::vector<Redirect> redirects;
  };
  const Case cases[] = {
      {"a pipe as /dev/stdin", "/dev/stdin\nout.pcb\n" + board, {}},
      {"a pipe by its descriptor", "/proc/self/fd/0\nout.pcb\n" + board, {}},
      {"a regular file as /dev/stdin", "", {{0, dir.file("names-and-board")}}},
  };
  for (const Case& c : cases) {
    const ProcessResult r = run_process({KALP_EXE}, c.input, dir.path(), c.redirects);
    // The refusal comes right after the first name; the second prompt is not reached, so no output
    // file may exist either.
    EXPECT_EQ(kBanner + kFirstPrompt + "Can't read orCAD file: it is the standard input that the names come from !",
              r.out)
        << c.name;
    EXPECT_EQ(255, r.status) << c.name;
    EXPECT_NE(0, access(dir.file("out.pcb").c_str(), F_OK)) << c.name;
  }
}

// A file opened while stream 0, 1 or 2 is closed can receive that very number, since the system
// hands out the lowest free one. Messages could then land in the board or in the TRAX file, so
// both are compared byte for byte.
TEST_F(Kalp, ClosedStandardStreams) {
  const fixture::Bytes board = fixture::build(fixture::demo_board());
  write_file(dir.file("demo.brd"), as_string(board));
  const std::string answers = "demo.brd\nout.pcb\n";
  struct Case {
    int closed;
    int status;
    std::string out;
  };
  const Case cases[] = {
      {0, 255, kBanner + kFirstPrompt + "Can't find orCAD file !"},
      {1, 0, ""},
      {2, 0, kBanner + kFirstPrompt + kSecondPrompt + " OK ! "},
  };
  for (const Case& c : cases) {
    // Removes the previous case's output, so the comparison below sees only what this run wrote.
    unlink(dir.file("out.pcb").c_str());
    const ProcessResult r = run_process({KALP_EXE}, answers, dir.path(), {{c.closed, ""}});
    EXPECT_EQ(c.status, r.status) << c.closed;
    EXPECT_EQ(c.out, r.out) << c.closed;
    EXPECT_EQ("", r.err) << c.closed;
    // With standard input closed there is no name to read and thus no output to compare; the other
    // two cases must convert fully.
    if (c.status == 0) {
      EXPECT_EQ(convert_board(board).trax, read_file(dir.file("out.pcb"))) << c.closed;
    }
    EXPECT_EQ(as_string(board), read_file(dir.file("demo.brd"))) << c.closed;
  }
}

TEST_F(Kalp, SameFileForBothNamesIsRefusedAndLeftUntouched) {
  const std::string board = as_string(fixture::build(fixture::demo_board()));
  write_file(dir.file("board.brd"), board);
  ASSERT_EQ(0, link(dir.file("board.brd").c_str(), dir.file("hard.brd").c_str()));
  // The target of a symbolic link is resolved from the link's own folder, so the bare name is
  // enough.
  ASSERT_EQ(0, symlink("board.brd", dir.file("soft.brd").c_str()));
  // The same file by the same name, by another spelling, by a second hard link and through a
  // symbolic link: comparing the names as text would catch only the first.
  for (const std::string out : {"board.brd", "./board.brd", "hard.brd", "soft.brd"}) {
    const ProcessResult r = convert("board.brd", out);
    EXPECT_EQ(kBanner + kFirstPrompt + kSecondPrompt + "TRAX file name error !", r.out) << out;
    EXPECT_EQ(255, r.status) << out;
    // Opening the output for writing would empty the board, so the refusal has to come before
    // that.
    EXPECT_EQ(board, read_file(dir.file("board.brd"))) << out;
  }
}

TEST_F(Kalp, ExistingOutputIsEmptiedAndWrittenAnew) {
  write_file(dir.file("board.brd"), "");
  // 5000 bytes is far more than the 18 of the new content, so any old tail left behind would show.
  write_file(dir.file("out.pcb"), std::string(5000, 'x'));
  EXPECT_EQ(0, convert("board.brd", "out.pcb").status);
  EXPECT_EQ("PCB FILE 4\r\nENDPCB", read_file(dir.file("out.pcb")));
}

// Tries a name of 204 characters first, then a path at the system's limit.
TEST_F(Kalp, NamesOfAnyLength) {
  const std::string longname(200, 'b');
  const std::string board = as_string(fixture::build(fixture::demo_board()));
  write_file(dir.file(longname + ".brd"), board);
  const ProcessResult r = convert(longname + ".brd", longname + ".pcb");
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(convert_board(fixture::build(fixture::demo_board())).trax, read_file(dir.file(longname + ".pcb")));

  // The longest path that the system opens, on DOS lines.
  std::string longest;
  while (longest.size() + 2 + 5 <= PATH_MAX - 1) longest += "./";
  // PATH_MAX counts the closing NUL, so the longest path has PATH_MAX - 1 characters. With
  // PATH_MAX 4096, the loop stops at 4090 characters of "./", and 4095 - 4090 - 4 = 1 leaves the
  // file name "x", to which the 4 characters of ".brd" or ".pcb" are added. The 5 in the loop's
  // condition keeps room for at least that one character.
  longest += std::string(PATH_MAX - 1 - longest.size() - 4, 'x');
  ASSERT_EQ(std::size_t{PATH_MAX - 1}, longest.size() + 4);
  // The test reaches the file by its last part only: the folder's path in front of the long form
  // would go over the limit.
  write_file(dir.file(longest.substr(longest.rfind('/') + 1) + ".brd"), board);
  unlink(dir.file(longest.substr(longest.rfind('/') + 1) + ".pcb").c_str());
  // The \r must not count as part of the name: it would name another file and push the path past
  // the limit.
  const ProcessResult dos = run(longest + ".brd\r\n" + longest + ".pcb\r\n");
  EXPECT_EQ(0, dos.status) << dos.out;
  EXPECT_EQ(convert_board(fixture::build(fixture::demo_board())).trax,
            read_file(dir.file(longest.substr(longest.rfind('/') + 1) + ".pcb")));
}

TEST_F(Kalp, FullDiskIsReportedAsAFailure) {
  // /dev/full is a Linux device on which every write fails as on a full disk; opening it works, so
  // the error appears only after the second prompt.
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full here";
  const std::string board = as_string(fixture::build(fixture::demo_board()));
  write_file(dir.file("board.brd"), board);
  const ProcessResult r = convert("board.brd", "/dev/full");
  EXPECT_EQ(kBanner + kFirstPrompt + kSecondPrompt + "***TRAX file write error !\n", r.out);
  EXPECT_EQ(255, r.status);
}

TEST_F(Kalp, RefusedTrackLayerStillEndsWell) {
  fixture::Board b;
  // The first two records give the one expected segment, with y counted from the other edge: 32000
  // - 1 = 31999 and 32000 - 2 = 31998. The third is refused, which stops the tracks but still ends
  // with OK and status 0.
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
  // Track records are 8 bytes long, so 24 + 5 bytes of the section remain. The message names the
  // start of the incomplete fourth record, at.tracks + 24, and then the file's real end, 5 bytes
  // later.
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
  // The expected file is the full conversion cut right behind the third segment, with the trailer
  // put on: what was read whole is kept, and the file stays framed.
  EXPECT_EQ(whole.substr(0, whole.find(expected_tracks) + expected_tracks.size()) + "ENDPCB", out);
  EXPECT_EQ(board, read_file(dir.file("board.brd")));
}

TEST_F(Kalp, FreeTextsEndToEnd) {
  fixture::Board b;
  // In the output an empty text becomes *?*, and y is turned over: the third text's 6 becomes
  // 32000 - 6 = 31994. Texts of size 0 keep their x, while those of size 100 come out with 150 and
  // a shifted position.
  b.free_texts = {{"TOP", {}, 61, 100, 0, 17, 1000, 2000},        // copper, side 1
                  {"", {}, 0, 100, 1, 1, 300, 400},                // no characters
                  {"PAD  ", {}, 0, 0, 258, 16, 5, 6},              // trailing blanks stay
                  {"A\nB\rC", {}, 0, 0, 256, 0, 7, 8}};         // line ends are written as blanks
  write_file(dir.file("texts.brd"), as_string(fixture::build(b)));
  ProcessResult r = convert("texts.brd", "texts.pcb");
  // The fourth text's characters follow three records of 24 bytes and 3 + 0 + 5 characters.
  EXPECT_EQ(kBanner + kFirstPrompt + kSecondPrompt + "***Text at byte " + std::to_string(48 + 3 * 24 + 8 + 24) +
                ": a line end written as a blank !\n OK ! ",
            r.out);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(std::string("PCB FILE 4\r\n"
                        "FS\r\n1275 29970 150 16 10 1\r\nTOP\r\n"
                        "FS\r\n300 31550 150 17 10 6\r\n*?*\r\n"
                        "FS\r\n5 31994 0 2 10 7\r\nPAD  \r\n"
                        "FS\r\n7 31992 0 0 10 8\r\nA B C\r\n"
                        "ENDPCB"),
            read_file(dir.file("texts.pcb")));

  // The same texts with the last one running past the section's end.
  fixture::Bytes bytes = fixture::build(b);
  // The records take 24 + 3 = 27, 24 + 0 and 24 + 5 = 29 bytes, so the fourth starts at 48 + 80 =
  // 128, and its character count lies 12 bytes in. A count of 50 claims 24 + 50 = 74 bytes where
  // only 24 + 5 = 29 are left.
  bytes[48 + 27 + 24 + 29 + 12] = 50;
  write_file(dir.file("cut.brd"), as_string(bytes));
  r = convert("cut.brd", "cut.pcb");
  EXPECT_EQ(kBanner + kFirstPrompt + kSecondPrompt +
                "***Free-text section damaged at byte 128: a free text of 74 bytes runs past the section's end, "
                "29 bytes are left !\n",
            r.out);
  EXPECT_EQ(255, r.status);
  // The three texts before the damaged one are kept, and nothing of the fourth is written.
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
  // The same component twice: its block must come out identical both times, so nothing may carry
  // over from the first to the second.
  b.components = {c, c};
  write_file(dir.file("comp.brd"), as_string(fixture::build(b)));
  const ProcessResult r = convert("comp.brd", "comp.pcb");
  EXPECT_EQ(0, r.status);
  // The names stand in board order, R1 before 10K, but their placement lines come the other way
  // round: the 969 line belongs to 10K and the 1125 line to R1. Points only have y turned over, as
  // in 32000 - 600 = 31400 for the reference point.
  const std::string block = dos("COMP\nR1\nRES     \n10K\n969 29800 150 17 10 7\n1125 29970 150 16 10 7\n"
                                "500 31400 1 1 2\nCT\n10 31980 30 31960 10 7\n"
                                "CP\n200 31700 60 30 1 255 1 1\n1           \n"
                                "CP\n400 31700 30 60 4 0 1 6\n2           \nENDCOMP\n");
  EXPECT_EQ("PCB FILE 4\r\n" + block + block + "ENDPCB", read_file(dir.file("comp.pcb")));
}

// A pipe cannot seek: the board is read in order, as far as its head's
// counts reach, and converted as from a regular file.
TEST_F(Kalp, BoardFromAFifoIsConvertedAsFromAFile) {
  const fixture::Bytes board = fixture::build(fixture::demo_board());
  ASSERT_EQ(0, mkfifo(dir.file("fifo").c_str(), 0600));
  ProcessResult r;
  {
    // Opening a FIFO for writing waits for a reader, so the writer needs its own thread and must
    // exist before kalp starts. The end of the block joins that thread before the FIFO is used
    // again.
    FifoWriter writer(dir.file("fifo"), as_string(board));
    r = convert("fifo", "out.pcb");
  }
  EXPECT_EQ(kBanner + kFirstPrompt + kSecondPrompt + " OK ! ", r.out);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(convert_board(board).trax, read_file(dir.file("out.pcb")));

  // The bytes behind the board stay in the pipe, for whoever reads it next.
  const int fifo = open(dir.file("fifo").c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_LE(0, fifo);
  const std::string tail = "NEXT BOARD";
  const std::string bytes = as_string(board) + tail;
  // No one reads yet, so everything has to fit into the pipe's buffer; with O_NONBLOCK a board
  // grown too large fails this check instead of hanging the test.
  ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(fifo, bytes.data(), bytes.size()));
  r = convert("fifo", "again.pcb");
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(convert_board(board).trax, read_file(dir.file("again.pcb")));
  // Larger than the tail, so bytes of the board that kalp left unread would show up in the count
  // too.
  char left[64];
  EXPECT_EQ(static_cast<ssize_t>(tail.size()), read(fifo, left, sizeof left));
  EXPECT_EQ(tail, std::string(left, tail.size()));
  close(fifo);
}

// The board is opened at the first name; what it holds when it is read counts.
TEST_F(Kalp, BoardCutShortWhileTheDialogueWaitsIsReportedWhereItEnds) {
  const fixture::Board demo = fixture::demo_board();
  const fixture::Layout at = fixture::layout_of(demo);
  // Five whole track records of 8 bytes and 3 bytes of the sixth: the message must name at.tracks
  // + 40 as the place and at.tracks + 43 as the file's end.
  const std::size_t cut = at.tracks + 5 * 8 + 3;
  write_file(dir.file("board.brd"), as_string(fixture::build(demo)));
  Child kalp({KALP_EXE}, dir.path());
  kalp.write("board.brd\n");
  // The second prompt proves that the board has been opened. Cutting the file earlier would only
  // test a file that was short from the start.
  ASSERT_TRUE(kalp.wait_for_output("Input TRAX file name:"));
  ASSERT_EQ(0, truncate(dir.file("board.brd").c_str(), static_cast<off_t>(cut)));
  kalp.write("out.pcb\n");
  const ProcessResult r = kalp.finish();
  EXPECT_EQ(kBanner + kFirstPrompt + kSecondPrompt + "***Track section cut short at byte " +
                std::to_string(at.tracks + 40) + ": the file ends at byte " + std::to_string(cut) + " !\n",
            r.out);
  EXPECT_EQ(255, r.status);
  fixture::Board survivors = demo;
  // The expected output is that of a demo board that has only the five tracks which survived the
  // cut.
  survivors.tracks.resize(5);
  EXPECT_EQ(convert_board(fixture::build(survivors)).trax, read_file(dir.file("out.pcb")));
}

// Under every address-space limit, from the lowest under which the system can
// start kalp at all to one that holds the largest board, kalp either converts
// or ends with the out-of-memory messages and status 255; and once the TRAX
// file has begun, it is framed and holds whole sections.
TEST_F(Kalp, RunningOutOfMemoryAnywhereEndsWithItsMessages) {
#ifdef KALP_SANITIZED_BUILD
  GTEST_SKIP() << "an address-space limit cannot hold a sanitizer's shadow memory: a sanitized kalp does not even "
                  "start under one";
#endif
  const std::string prlimit = find_on_path("prlimit");
  if (prlimit.empty()) GTEST_SKIP() << "prlimit is not on the search path (Debian: util-linux)";
  const fixture::Bytes board = fixture::build(fixture::max_board(1.0));
  write_file(dir.file("full.brd"), as_string(board));
  const std::string full = convert_board(board).trax;
  const std::string header = "PCB FILE 4\r\n", trailer = "ENDPCB";
  const std::string out_of_memory = "***No enough memory ! \n***Convert Abort ! \n";
  // Set by the first run that gets as far as kalp itself. From then on a start-up failure is no
  // longer excused.
  bool started = false;
  int failures = 0, successes_in_a_row = 0;
  constexpr std::size_t kStep = 8 << 10;
  std::size_t limit = 1 << 20;
  // Goes from 1 MiB to 64 MiB in steps of 8 KiB, at most 8065 runs, but stops after three
  // successes in a row. One success is not enough, as a slightly higher limit might still fail.
  for (; limit <= (std::size_t{64} << 20) && successes_in_a_row < 3; limit += kStep) {
    unlink(dir.file("out.pcb").c_str());
    const ProcessResult r =
        run_process({prlimit, "--as=" + std::to_string(limit), KALP_EXE}, "full.brd\nout.pcb\n", dir.path());
    const bool written = access(dir.file("out.pcb").c_str(), F_OK) == 0;
    // Below some limit the system cannot even start the program: it is
    // killed while mapped, or its C library's start-up gives up (status 127,
    // "Fatal glibc error: Cannot allocate TLS block"), before kalp runs.
    // Above that limit, never.
    const bool not_run = r.out.empty() && !written && (r.signal != 0 || r.status == 127);
    if (!started && not_run) continue;
    started = true;
    const std::string trax = written ? read_file(dir.file("out.pcb")) : "";
    if (r.status == 0) {
      ++successes_in_a_row;
      EXPECT_TRUE(r.out.ends_with(" OK ! ")) << limit;
      EXPECT_EQ(full, trax) << limit;
      continue;
    }
    // A failure above a limit that worked starts the count again, so the sweep ends only on a
    // stable run of successes.
    successes_in_a_row = 0;
    ++failures;
    // An assertion, so the first crash or wrong status ends the sweep instead of repeating at
    // thousands of limits.
    ASSERT_EQ(255, r.status) << "limit " << limit << ", signal " << r.signal << ": " << r.err;
    EXPECT_TRUE(r.out.ends_with(out_of_memory)) << limit << ": " << r.out;
    EXPECT_EQ("", r.err) << limit;
    // Memory ran out before the TRAX file was created, so the messages are all there is to check.
    if (!written) continue;
    // Has to stop the test on failure: the next line subtracts the trailer's length from the
    // file's, which would wrap around for a shorter file.
    ASSERT_TRUE(trax.starts_with(header) && trax.ends_with(trailer)) << limit << ": " << trax.size() << " bytes";
    // Without its trailer, the file must be a beginning of the full conversion. A file of 18
    // bytes, for example, leaves only the 12 of the header line.
    EXPECT_TRUE(full.starts_with(trax.substr(0, trax.size() - trailer.size()))) << limit;
  }
  EXPECT_TRUE(started);
  // Guards against a sweep that passes without testing anything, for instance if kalp converted at
  // the first limit under which it starts.
  EXPECT_GT(failures, 10) << "the sweep should meet memory running out at many limits";
  EXPECT_EQ(3, successes_in_a_row) << "no limit up to " << limit << " converted the largest board";
}

}  // namespace
}  // namespace kalp::test

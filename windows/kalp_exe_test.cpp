// kalp.exe, the Windows build of kalp, under wine against this build's Linux
// kalp: the same boards and the same command lines, each program in a folder
// of its own with the same content and the same relative names. Their
// standard output and error, their exit statuses and the files that they
// leave (names and bytes) must be the same. Where Windows has a second name
// for a file that Linux has not (another letter case, a hard link made
// through the Windows API), the Linux folder gets a hard link in its place.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "board_builder.h"
#include "board_cases.h"
#include "child_process.h"
#include "failfs.h"
#include "kalp.h"

namespace kalp::test {
namespace {

namespace fs = std::filesystem;

std::string as_string(const fixture::Bytes& b) { return std::string(b.begin(), b.end()); }

// The wine prefix of these tests alone, so that no other test's stop of its
// wine server ends a program of theirs; wine takes the names of Linux files
// to be in the locale's character set, UTF-8 here as in Linux kalp's names.
const std::vector<std::string> kWineEnvironment = {"WINEPREFIX=" KALP_WINEPREFIX, "WINEDEBUG=-all",
                                                   "WINEDLLOVERRIDES=mscoree,mshtml=", "LC_ALL=C.UTF-8"};

enum class Side { linux_kalp, windows_kalp };
const char* side_name(Side side) { return side == Side::linux_kalp ? "linux" : "windows"; }

// A program of wine's own (cmd, taskkill) in the tests' prefix.
ProcessResult wine(std::vector<std::string> args, const std::string& cwd) {
  args.insert(args.begin(), KALP_WINE);
  ProcessOptions options;
  options.cwd = cwd;
  options.env = kWineEnvironment;
  return run_process(args, "", options);
}

ProcessResult run_kalp(Side side, std::vector<std::string> args, const std::string& input, const std::string& cwd) {
  ProcessOptions options;
  options.cwd = cwd;
  if (side == Side::windows_kalp) {
    args.insert(args.begin(), {KALP_WINE, KALP_WINDOWS_EXE});
    options.env = kWineEnvironment;
  } else {
    args.insert(args.begin(), KALP_EXE);
  }
  return run_process(args, input, options);
}

// Two byte strings are equal; otherwise where they part, with a little of
// each around it (a TRAX file is too long to be printed whole).
::testing::AssertionResult same_bytes(const std::string& linux_bytes, const std::string& windows_bytes) {
  if (linux_bytes == windows_bytes) return ::testing::AssertionSuccess();
  const std::size_t at =
      std::mismatch(linux_bytes.begin(), linux_bytes.end(), windows_bytes.begin(), windows_bytes.end()).first -
      linux_bytes.begin();
  const std::size_t from = at < 40 ? 0 : at - 40;
  auto around = [&](const std::string& s) { return ::testing::PrintToString(s.substr(std::min(from, s.size()), 120)); };
  return ::testing::AssertionFailure() << "the bytes part at offset " << at << " (Linux " << linux_bytes.size()
                                       << " bytes, Windows " << windows_bytes.size()
                                       << ")\n  Linux:   " << around(linux_bytes)
                                       << "\n  Windows: " << around(windows_bytes);
}

// Every file and folder below `root` (folders with a trailing '/', not
// followed when they are links) with the bytes of each file.
std::map<std::string, std::string> files_under(const std::string& root) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(e.path(), root).string();
    if (e.is_directory()) {
      files[name + "/"] = "";
    } else {
      files[name] = read_file(e.path().string());
    }
  }
  return files;
}

::testing::AssertionResult same_files(const std::map<std::string, std::string>& linux_files,
                                      const std::map<std::string, std::string>& windows_files) {
  std::string differ;
  for (const auto& [name, bytes] : linux_files) {
    const auto other = windows_files.find(name);
    if (other == windows_files.end()) {
      differ += "\n  only Linux has " + name;
    } else if (const ::testing::AssertionResult same = same_bytes(bytes, other->second); !same) {
      differ += "\n  " + name + ": " + same.message();
    }
  }
  for (const auto& [name, bytes] : windows_files) {
    if (linux_files.count(name) == 0) differ += "\n  only Windows has " + name;
  }
  if (differ.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the folders differ:" << differ;
}

// A file to put into both folders before a run: its bytes, or a symbolic
// link (which wine shows to a Windows program as a reparse point).
struct File {
  std::string name;
  std::string bytes;
  std::string link_to = {};
};

// One folder for each program, of the same content.
class TwoFolders {
 public:
  explicit TwoFolders(const std::vector<File>& files = {}) {
    for (const Side side : {Side::linux_kalp, Side::windows_kalp}) {
      fs::create_directory(folder(side));
      for (const File& f : files) put(side, f.name, f.bytes, f.link_to);
    }
  }
  std::string folder(Side side) const { return dir_.file(side_name(side)); }
  std::string path(Side side, const std::string& name) const { return folder(side) + "/" + name; }
  void put(Side side, const std::string& name, const std::string& bytes, const std::string& link_to = {}) const {
    fs::create_directories(fs::path(path(side, name)).parent_path());
    if (link_to.empty()) {
      write_file(path(side, name), bytes);
    } else {
      fs::create_symlink(link_to, path(side, name));
    }
  }
  const std::string& root() const { return dir_.path(); }

 private:
  TempDir dir_;
};

// Both programs run with the same arguments and input in their folders.
struct TwoRuns {
  ProcessResult linux_run, windows_run;
};

TwoRuns run_both(const TwoFolders& folders, const std::vector<std::string>& args, const std::string& input = "") {
  return {run_kalp(Side::linux_kalp, args, input, folders.folder(Side::linux_kalp)),
          run_kalp(Side::windows_kalp, args, input, folders.folder(Side::windows_kalp))};
}

// The messages of the Windows program join the folders that it adds to a
// name (those of a tree's walk, of -o) with '\\', the system's separator,
// where Linux kalp's join them with '/': both are compared with every '\\'
// read as '/' (a '\\' of a quoted name, as in '$'\\000'', is in both).
std::string with_slashes(std::string messages) {
  std::replace(messages.begin(), messages.end(), '\\', '/');
  return messages;
}

::testing::AssertionResult same_messages(const std::string& linux_err, const std::string& windows_err) {
  return same_bytes(with_slashes(linux_err), with_slashes(windows_err));
}

// The runs and the folders they left are the same byte for byte.
void expect_same(const TwoFolders& folders, const TwoRuns& runs) {
  EXPECT_EQ(runs.linux_run.status, runs.windows_run.status);
  EXPECT_TRUE(same_bytes(runs.linux_run.out, runs.windows_run.out)) << "standard output";
  EXPECT_TRUE(same_messages(runs.linux_run.err, runs.windows_run.err)) << "standard error";
  EXPECT_TRUE(
      same_files(files_under(folders.folder(Side::linux_kalp)), files_under(folders.folder(Side::windows_kalp))));
}

// ---------------------------------------------------------------------------
// Boards

const fixture::Bytes& demo_bytes() {
  static const fixture::Bytes bytes = fixture::build(fixture::demo_board());
  return bytes;
}

// Texts and coordinates full of the bytes that a text-mode file changes or
// stops at: 0x1A (end of file for the C runtime), CR, LF and CR LF, also
// next to each other and at the ends of a text.
fixture::Bytes text_bytes_board() {
  fixture::Board b;
  b.edge = {{0, 0, 0x0D0A, 0x1A0D}, {1, 0, 0x1A1A, 0x0A0D}, {1, 0, 0x0A0A, 0x0D0D}};
  b.free_texts = {{"\x1a", {}, 0x1A, 0x0D, 0, 1, 0x0D0A, 0x1A00},
                  {"A\r\nB", {}, 60, 50, 1, 6, 0x0A1A, 0x0D1A},
                  {"\r\n\x1a\r\n", {}, 60, 50, 2, 16, 100, 0x1A1A},
                  {"\n\nEND\x1a", {}, 60, 50, 3, 17, 200, 0x0A0A},
                  {std::string("\0\x1a\r", 3), {}, 60, 50, 0, 0, 300, 0x0D0D}};
  fixture::Component c;
  c.ref_x = 0x0D0A;
  c.ref_y = 0x1A0A;
  c.pattern = "\x1a\r\nPAT\r\n";
  c.outline = {{0, 0, 0x1A, 0x0D}, {1, 0, 0x0A, 0x1A}};
  c.texts = {{"R\x1a\r\n", {}, 40, 30, 0, 0, 0x0D0A, 0x1A1A}, {"\r\n\x1a", {}, 40, 30, 1, 0, 0x1A0D, 0x0A0D}};
  c.pads = {{"\x1a\r\n\x1a", 1, 0x1A, 0x0D, 0, 1, 0x0A, 0x1A0D, 0x0D1A}};
  b.components = {c};
  b.tracks = {{0x10, 0x1A, 0x0D0A, 0x1A1A}, {0x11, 0x0D, 0x0A0D, 0x1A0A}, {0x20, 0x0A, 0x1A0D, 0x0D0D}};
  return fixture::build(b);
}

fixture::Bytes cut(fixture::Bytes bytes, std::size_t size) {
  bytes.resize(size);
  return bytes;
}

// A board whose tracks stop at a third layer.
fixture::Bytes refused_layer_bytes() {
  fixture::Board b;
  b.tracks = {{0x10, 20, 1, 1}, {0x11, 20, 2, 2}, {0x21, 20, 3, 3}};
  return fixture::build(b);
}

// ---------------------------------------------------------------------------
// The dialogue, with the names piped in

struct DialogueCase {
  std::string name;
  std::vector<File> files;
  std::string answers;  // what the dialogue reads from standard input
  int status;           // Linux kalp's exit status, so that a case tests what it says
};

void PrintTo(const DialogueCase& c, std::ostream* os) { *os << c.name; }

std::vector<DialogueCase> dialogue_cases() {
  const std::string answers = "board.brd\nout.pcb\n";
  auto board = [](const fixture::Bytes& bytes) { return std::vector<File>{{"board.brd", as_string(bytes)}}; };
  std::vector<DialogueCase> cases = {
      {"Demo", board(demo_bytes()), answers, 0},
      {"Largest", board(fixture::build(fixture::max_board(1.0))), answers, 0},
      {"LargestOfRandomContent", board(fixture::build(fixture::random_board())), answers, 0},
      {"ControlZAndLineEndsInTexts", board(text_bytes_board()), answers, 0},
      {"TrackOnAThirdLayer", board(refused_layer_bytes()), answers, 0},
      {"EmptyFile", board({}), answers, 0},
      {"NamesEndingInCrLf", board(demo_bytes()), "board.brd\r\nout.pcb\r\n", 0},
      {"NamesOfOtherLetters",
       {{"Platine \xc3\xa4\xc3\xb6\xc3\xbc \xe5\x9f\xba\xe6\x9d\xbf.brd", as_string(demo_bytes())}},
       "Platine \xc3\xa4\xc3\xb6\xc3\xbc \xe5\x9f\xba\xe6\x9d\xbf.brd\nAusgabe \xc3\x9f.pcb\n",
       0},
      {"NamesInFolders",
       {{"in dir/board.brd", as_string(demo_bytes())}, {"out dir/keep", ""}},
       "in dir/board.brd\nout dir/out.pcb\n",
       0},
      {"TraxFileReplaced",
       {{"board.brd", as_string(demo_bytes())}, {"out.pcb", "an older, longer file\r\n\x1a"}},
       answers,
       0},
      {"NoBoard", {}, answers, 255},
      {"NoAnswers", board(demo_bytes()), "", 255},
      {"NoTraxName", board(demo_bytes()), "board.brd\n", 255},
      {"TraxFileInAMissingFolder", board(demo_bytes()), "board.brd\nno such folder/out.pcb\n", 255},
      {"BoardIsAFolder", {{"board.brd/x", ""}}, answers, 255},
  };
  // Cut short in the middle of its last track: every record before the cut.
  cases.push_back({"DemoCutInATrack", board(cut(demo_bytes(), demo_bytes().size() - 3)), answers, 255});
  for (const DamagedBoard& d : damaged_boards()) {
    std::string name;
    bool upper = true;
    for (const char c : d.name) {
      if (c == '-') {
        upper = true;
      } else {
        name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        upper = false;
      }
    }
    cases.push_back({"Damaged" + name, board(d.bytes), answers, 255});
  }
  return cases;
}

class Dialogue : public ::testing::TestWithParam<DialogueCase> {};

TEST_P(Dialogue, GivesLinuxKalpsBytesAndStatus) {
  const DialogueCase& c = GetParam();
  const TwoFolders folders(c.files);
  const TwoRuns runs = run_both(folders, {}, c.answers);
  EXPECT_EQ(c.status, runs.linux_run.status);
  expect_same(folders, runs);
}

INSTANTIATE_TEST_SUITE_P(Boards, Dialogue, ::testing::ValuesIn(dialogue_cases()),
                         [](const ::testing::TestParamInfo<DialogueCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// The command line

// A tree of boards below a folder with a blank in its name: names with
// blanks and of other alphabets (characters of the BMP above the surrogates
// and beyond it, whose order differs between UTF-8 and UTF-16), boards in
// capitals, a file that is no board, and a board whose path below the tree
// alone is longer than 260 characters.
std::vector<File> board_tree(const std::string& top) {
  const std::string demo = as_string(demo_bytes());
  std::string deep = top;
  for (int i = 0; i < 5; ++i)
    deep += "/a folder name of sixty characters, the fifth part of a path " + std::to_string(i);
  return {
      {top + "/first board.brd", demo},
      {top + "/Zweite Lage/Widerst\xc3\xa4nde \xc3\x84\xc3\x96\xc3\x9c.brd", demo},
      {top + "/\xe5\x9f\xba\xe6\x9d\xbf/\xe5\x9b\x9e\xe8\xb7\xaf.BRD", as_string(text_bytes_board())},
      {top + "/order/\xef\xbc\xa1 fullwidth.brd", demo},
      {top + "/order/\xf0\x9f\x98\x80 beyond.brd", demo},
      {top + "/order/z.brd", demo},
      {top + "/notes.txt", "not a board"},
      {deep + "/deep board.brd", demo},
      {deep + "/cut.brd", as_string(cut(demo_bytes(), 100))},
  };
}

struct CommandCase {
  std::string name;
  std::vector<File> files;
  std::vector<std::string> args;
  std::string input;  // standard input
  int status;         // Linux kalp's exit status
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

std::vector<File> with(std::vector<File> files, const std::vector<File>& more) {
  files.insert(files.end(), more.begin(), more.end());
  return files;
}

std::vector<CommandCase> command_cases() {
  const std::string demo = as_string(demo_bytes());
  const std::vector<File> one = {{"demo.brd", demo}};
  const std::vector<File> tree = board_tree("Alte Platinen");
  return {
      {"OneBoard", one, {"demo.brd"}, "", 0},
      {"OneBoardAndItsTraxName", one, {"demo.brd", "out.pcb"}, "", 0},
      {"CapitalExtension", {{"DEMO.BRD", demo}}, {"DEMO.BRD"}, "", 0},
      {"NoExtension", {{"demo", demo}}, {"demo"}, "", 0},
      {"TwoBoardOperands", {{"a.brd", demo}, {"b.BRD", as_string(text_bytes_board())}}, {"a.brd", "b.BRD"}, "", 255},
      {"IntoAFolderOperand", with(one, {{"out/keep", ""}}), {"demo.brd", "out"}, "", 0},
      {"StandardOutput", {{"board.brd", as_string(text_bytes_board())}}, {"board.brd", "-"}, "", 255},
      {"StandardInput", {}, {"-"}, as_string(text_bytes_board()), 255},
      {"StandardInputToAFile", {}, {"-", "out.pcb"}, as_string(fixture::build(fixture::max_board(1.0))), 0},
      {"OutputFolder", {{"a.brd", demo}, {"b.brd", demo}}, {"-o", "out dir/sub", "a.brd", "b.brd"}, "", 0},
      {"RecursiveIntoAFolder", tree, {"-r", "-v", "-o", "gerettet", "Alte Platinen"}, "", 255},
      {"RecursiveBesideTheBoards", tree, {"-r", "-v", "Alte Platinen"}, "", 255},
      {"RecursiveTwoFolders",
       with(tree, {{"B/Alte Platinen/first board.brd", demo}}),
       {"-r", "-o", "out", "Alte Platinen", "B/Alte Platinen"},
       "",
       255},
      {"RecursiveDoesNotFollowLinks",
       {{"tree/real/a.brd", demo}, {"tree/folder link", "", "real"}, {"tree/board link.brd", "", "real/a.brd"}},
       {"-r", "-v", "-o", "out", "tree"},
       "",
       0},
      {"ExistingFileIsKept", with(one, {{"demo.pcb", "old"}}), {"demo.brd"}, "", 255},
      {"ExistingFileIsReplacedWithForce", with(one, {{"demo.pcb", "old"}}), {"-f", "demo.brd"}, "", 0},
      {"ExistingFileIsPassedOver",
       with(one, {{"demo.pcb", "old"}, {"b.brd", demo}}),
       {"-n", "demo.brd", "b.brd"},
       "",
       0},
      {"TraxNameHoldsABoard", {{"a.brd", demo}, {"a.pcb", demo}}, {"-f", "a.brd"}, "", 255},
      {"TwoBoardsForOneTraxFile", {{"a/x.brd", demo}, {"b/x.brd", demo}}, {"-o", "out", "a/x.brd", "b/x.brd"}, "", 255},
      {"DamagedAndRefusedInABatch",
       {{"good.brd", demo},
        {"cut.brd", as_string(cut(demo_bytes(), demo_bytes().size() - 3))},
        {"layer.brd", as_string(refused_layer_bytes())},
        {"trax.brd", "PCB FILE 4\r\nENDPCB"},
        {"empty.brd", ""},
        {"head.brd", as_string(cut(demo_bytes(), 30))}},
       {"-v", "good.brd", "cut.brd", "layer.brd", "trax.brd", "empty.brd", "head.brd"},
       "",
       255},
      {"Quiet",
       {{"good.brd", demo}, {"cut.brd", as_string(cut(demo_bytes(), 100))}},
       {"-q", "good.brd", "cut.brd"},
       "",
       255},
      {"FilesFrom", {{"a b.brd", demo}, {"list", "a b.brd\n\nc.brd\n"}, {"c.brd", demo}}, {"--files-from=list"}, "", 0},
      {"FilesFromStandardInput",
       {{"a.brd", demo}, {"c.brd", demo}},
       {"--files-from=-", "-0", "-o", "o"},
       std::string("a.brd\0c.brd\0", 12),
       0},
      {"AListedNameWithAZeroByte",
       {{"a.brd", demo}, {"c.brd", demo}},
       {"--files-from=-", "-o", "o"},
       std::string("a.brd\0c.brd\0\n", 13),
       255},
      {"KicadBoardsToo", one, {"--to=trax,kicad", "demo.brd"}, "", 0},
      {"FolderWithoutRecursive", {{"dir/a.brd", demo}}, {"dir"}, "", 255},
      {"Help", {}, {"--help"}, "", 0},
      {"Version", {}, {"--version"}, "", 0},
      {"ValueForAFlag", one, {"--force=yes", "demo.brd"}, "", 2},
      {"UnknownOption", one, {"-x", "demo.brd"}, "", 2},
      {"AmbiguousOption", one, {"--n", "demo.brd"}, "", 2},
      {"NoJobs", one, {"-j", "0", "demo.brd"}, "", 2},
      {"DashWithAnOutputFolder", one, {"-", "-o", "out"}, "", 2},
      {"NoOperand", {}, {"-v"}, "", 2},
  };
}

class CommandLine : public ::testing::TestWithParam<CommandCase> {};

TEST_P(CommandLine, GivesLinuxKalpsBytesMessagesAndStatus) {
  const CommandCase& c = GetParam();
  const TwoFolders folders(c.files);
  const TwoRuns runs = run_both(folders, c.args, c.input);
  EXPECT_EQ(c.status, runs.linux_run.status);
  expect_same(folders, runs);
}

INSTANTIATE_TEST_SUITE_P(Cases, CommandLine, ::testing::ValuesIn(command_cases()),
                         [](const ::testing::TestParamInfo<CommandCase>& info) { return info.param.name; });

// The Windows program takes '\' for a folder's separator as it takes '/',
// also in the folders of -o and -r, and names with a drive letter: it writes
// the files that Linux kalp writes with '/'.
TEST(WindowsNames, BackslashesAndDriveLettersGiveTheSameFiles) {
  const std::vector<File> tree = board_tree("in");
  struct Case {
    std::vector<std::string> linux_args, windows_args;
    bool whole_name = false;  // the Windows program's last name starts with the drive and folder of its folder
  };
  for (const Case& c : {
           Case{{"-r", "-o", "out/x", "in/Zweite Lage"}, {"-r", "-o", "out\\x", "in\\Zweite Lage"}},
           Case{{"-r", "in"}, {"-r", "in\\"}},
           Case{{"in/first board.brd", "out/"}, {"in\\first board.brd", "out\\"}},
           Case{{"-o", "out", "in/first board.brd"}, {"-o", "out", "in\\first board.brd"}, true},
       }) {
    const TwoFolders folders(tree);
    std::vector<std::string> windows_args = c.windows_args;
    if (c.whole_name) {
      // The name on the drive that wine gives to the root of the file system.
      std::string name = "Z:" + folders.folder(Side::windows_kalp) + "\\" + windows_args.back();
      std::replace(name.begin(), name.end(), '/', '\\');
      windows_args.back() = name;
    }
    SCOPED_TRACE(::testing::PrintToString(windows_args));
    const ProcessResult linux_run = run_kalp(Side::linux_kalp, c.linux_args, "", folders.folder(Side::linux_kalp));
    const ProcessResult windows_run =
        run_kalp(Side::windows_kalp, windows_args, "", folders.folder(Side::windows_kalp));
    EXPECT_EQ(linux_run.status, windows_run.status) << windows_run.err;
    EXPECT_TRUE(
        same_files(files_under(folders.folder(Side::linux_kalp)), files_under(folders.folder(Side::windows_kalp))));
  }
}

// The device NUL is what /dev/null is on Linux: a TRAX name written in
// place, with or without -f, and a board of a batch that is not a regular
// file. The messages name it as the command line does.
TEST(WindowsNames, TheNullDeviceIsNoRegularFile) {
  struct Case {
    std::vector<std::string> linux_args;  // the Windows program's name "/dev/null" as `device`
    std::string device;
  };
  for (const Case& c : {
           Case{{"demo.brd", "/dev/null"}, "NUL"},
           Case{{"-v", "demo.brd", "/dev/null"}, "nul"},
           Case{{"-f", "-v", "demo.brd", "/dev/null"}, "NUL"},
           Case{{"/dev/null", "demo.brd"}, "NUL"},
       }) {
    std::vector<std::string> windows_args = c.linux_args;
    std::replace(windows_args.begin(), windows_args.end(), std::string("/dev/null"), c.device);
    SCOPED_TRACE(::testing::PrintToString(windows_args));
    const TwoFolders folders({{"demo.brd", as_string(demo_bytes())}});
    const ProcessResult linux_run = run_kalp(Side::linux_kalp, c.linux_args, "", folders.folder(Side::linux_kalp));
    const ProcessResult windows_run =
        run_kalp(Side::windows_kalp, windows_args, "", folders.folder(Side::windows_kalp));
    std::string expected = linux_run.err;
    for (std::size_t at; (at = expected.find("/dev/null")) != std::string::npos;) expected.replace(at, 9, c.device);
    EXPECT_EQ(linux_run.status, windows_run.status);
    EXPECT_TRUE(same_messages(expected, windows_run.err)) << "standard error";
    EXPECT_TRUE(
        same_files(files_under(folders.folder(Side::linux_kalp)), files_under(folders.folder(Side::windows_kalp))));
  }
}

// The same-file guard also knows a board by its second names on Windows: a
// hard link made through the Windows API and the name in other letters'
// case. Linux kalp, given a hard link in their place, says the same.
TEST(WindowsNames, TheBoardFileItselfIsNeverWritten) {
  struct Case {
    std::string board;         // the board's file
    std::string linux_link;    // a hard link of it in the Linux folder
    std::string windows_name;  // its second name in the Windows folder
    bool windows_link;         // that name is a hard link made by mklink /h (CreateHardLinkW), else a case of the name
    std::vector<std::string> args;
  };
  for (const Case& c : {
           Case{"board.brd", "hard.pcb", "hard.pcb", true, {"board.brd", "hard.pcb"}},
           Case{"board.brd", "hard.pcb", "hard.pcb", true, {"-f", "board.brd", "hard.pcb"}},
           Case{"Board.dat", "BOARD.DAT", "BOARD.DAT", false, {"Board.dat", "BOARD.DAT"}},
           Case{"Board.dat", "board.DAT", "board.DAT", false, {"-f", "Board.dat", "board.DAT"}},
           Case{"in/Board.brd", "out/Board.pcb", "out/board.pcb", true, {"-f", "-o", "out", "-r", "in"}},
       }) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const TwoFolders folders({{c.board, as_string(demo_bytes())}});
    const std::string linux_link = folders.path(Side::linux_kalp, c.linux_link);
    fs::create_directories(fs::path(linux_link).parent_path());
    ASSERT_EQ(0, ::link(folders.path(Side::linux_kalp, c.board).c_str(), linux_link.c_str()));
    if (c.windows_link) {
      std::string target = c.board, name = c.windows_name;
      std::replace(target.begin(), target.end(), '/', '\\');
      std::replace(name.begin(), name.end(), '/', '\\');
      fs::create_directories(fs::path(folders.path(Side::windows_kalp, c.windows_name)).parent_path());
      // On a loaded machine wine's cmd now and then ends with status 1 and
      // no word before it has made the link; the link is what is needed
      // here, so cmd is asked again, a few times.
      ProcessResult made;
      for (int attempt = 0; attempt < 5; ++attempt) {
        made = wine({"cmd", "/c", "mklink", "/h", name, target}, folders.folder(Side::windows_kalp));
        if (fs::exists(folders.path(Side::windows_kalp, c.windows_name))) break;
      }
      ASSERT_TRUE(fs::exists(folders.path(Side::windows_kalp, c.windows_name)))
          << "mklink /h: status " << made.status << "\n" << made.out << made.err;
      struct stat board_st {
      }, link_st{};
      ASSERT_EQ(0, ::stat(folders.path(Side::windows_kalp, c.board).c_str(), &board_st));
      ASSERT_EQ(0, ::stat(folders.path(Side::windows_kalp, c.windows_name).c_str(), &link_st));
      ASSERT_EQ(board_st.st_ino, link_st.st_ino) << "mklink /h made no hard link";
    }
    const TwoRuns runs = run_both(folders, c.args);
    EXPECT_EQ(255, runs.linux_run.status);
    EXPECT_NE(std::string::npos, runs.linux_run.err.find(" is the board file itself)\n")) << runs.linux_run.err;
    EXPECT_EQ(runs.linux_run.status, runs.windows_run.status);
    EXPECT_TRUE(same_bytes(runs.linux_run.out, runs.windows_run.out)) << "standard output";
    EXPECT_TRUE(same_messages(runs.linux_run.err, runs.windows_run.err)) << "standard error";
    EXPECT_EQ(as_string(demo_bytes()), read_file(folders.path(Side::windows_kalp, c.board)));
    std::map<std::string, std::string> linux_files = files_under(folders.folder(Side::linux_kalp));
    linux_files.erase(c.linux_link);
    std::map<std::string, std::string> windows_files = files_under(folders.folder(Side::windows_kalp));
    if (c.windows_link) {
      EXPECT_EQ(as_string(demo_bytes()), windows_files[c.windows_name]);
      windows_files.erase(c.windows_name);
    }
    EXPECT_TRUE(same_files(linux_files, windows_files));
  }
}

// A TRAX name that exists in other letters' case exists on Windows: the
// board is skipped as Linux kalp skips it when the name exists as given.
TEST(WindowsNames, AnExistingNameInOtherLettersIsNotOverwritten) {
  const TwoFolders folders({{"board.brd", as_string(demo_bytes())}});
  write_file(folders.path(Side::linux_kalp, "board.pcb"), "old");
  write_file(folders.path(Side::windows_kalp, "BOARD.PCB"), "old");
  const TwoRuns runs = run_both(folders, {"board.brd", "-v"});
  EXPECT_EQ(255, runs.linux_run.status);
  EXPECT_EQ(runs.linux_run.status, runs.windows_run.status);
  EXPECT_TRUE(same_messages(runs.linux_run.err, runs.windows_run.err)) << "standard error";
  EXPECT_EQ("old", read_file(folders.path(Side::windows_kalp, "BOARD.PCB")));
  EXPECT_EQ((std::set<std::string>{"BOARD.PCB", "board.brd"}), [&] {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folders.folder(Side::windows_kalp)))
      names.insert(e.path().filename().string());
    return names;
  }());
}

// The files, the messages and their order do not depend on the number of
// jobs: -j 1 and -j 8 of the Windows program against -j 1 of Linux kalp,
// over a tree of good, damaged, refused, skipped and doubled boards (a name
// of the tree that differs from another only in letters' case would be one
// file on Windows).
TEST(Batch, OneJobAndEightJobsWriteTheSameFiles) {
  std::vector<File> files = board_tree("tree");
  const std::string demo = as_string(demo_bytes());
  for (int i = 0; i < 40; ++i) {
    const std::string n = std::to_string(i);
    files.push_back({"tree/g" + n + ".brd", i % 3 == 0 ? as_string(fixture::build(fixture::max_board(0.05))) : demo});
    if (i % 5 == 0) files.push_back({"tree/sub " + n + "/bad.brd", as_string(cut(demo_bytes(), 200 + i))});
    if (i % 7 == 0) files.push_back({"tree/sub " + n + "/layer.BRD", as_string(refused_layer_bytes())});
  }
  files.push_back({"out/g7.pcb", "exists"});
  const TwoFolders folders(files);
  const std::vector<std::string> args = {"-r", "-v", "-o", "out", "tree", "tree/g1.brd"};
  std::vector<std::string> linux_args = args, windows_one = args, windows_eight = args;
  linux_args.insert(linux_args.end(), {"-j", "1"});
  windows_one.insert(windows_one.end(), {"-j", "1"});
  windows_eight.insert(windows_eight.end(), {"-j", "8"});
  const ProcessResult linux_run = run_kalp(Side::linux_kalp, linux_args, "", folders.folder(Side::linux_kalp));
  EXPECT_EQ(255, linux_run.status);
  EXPECT_NE(std::string::npos, linux_run.err.find("kalp: tree/g7.brd: skipped: out/g7.pcb exists (-f replaces it)\n"));
  const auto linux_files = files_under(folders.folder(Side::linux_kalp));
  for (const auto& run_args : {windows_one, windows_eight}) {
    SCOPED_TRACE(run_args.back() + " jobs");
    fs::remove_all(folders.path(Side::windows_kalp, "out"));
    folders.put(Side::windows_kalp, "out/g7.pcb", "exists");
    const ProcessResult r = run_kalp(Side::windows_kalp, run_args, "", folders.folder(Side::windows_kalp));
    EXPECT_EQ(linux_run.status, r.status);
    EXPECT_TRUE(same_bytes(linux_run.out, r.out)) << "standard output";
    EXPECT_TRUE(same_messages(linux_run.err, r.err)) << "standard error";
    EXPECT_TRUE(same_files(linux_files, files_under(folders.folder(Side::windows_kalp))));
  }
}

// A batch ended from outside by taskkill /f (TerminateProcess) in the middle
// leaves only whole TRAX files: none cut short, no temporary file.
TEST(Batch, AKilledBatchLeavesOnlyWholeFiles) {
  const TempDir dir;
  // A copy of kalp.exe of a name that no other program of the prefix has, for taskkill /im.
  const std::string killed_exe = dir.file("kalp-killed.exe");
  fs::copy_file(KALP_WINDOWS_EXE, killed_exe);
  // Boards that take a while each, so that the kill comes in the middle of
  // one; their names are hard links of one file.
  const fixture::Bytes bytes = fixture::build(fixture::max_board(0.25));
  const std::string trax = convert_board(bytes).trax;
  fs::create_directories(dir.file("in"));
  write_file(dir.file("in/b10000.brd"), as_string(bytes));
  std::set<std::string> whole_names = {"b10000.pcb"};
  // A test that is kept off the CPU can see the batch end before its kill:
  // then it runs again with twice the boards, three times at most.
  int boards = 1;
  for (int run = 0, wanted = 400; run < 4; ++run, wanted *= 2) {
    for (; boards < wanted; ++boards) {
      const std::string n = std::to_string(10000 + boards);
      ASSERT_EQ(0, ::link(dir.file("in/b10000.brd").c_str(), dir.file("in/b" + n + ".brd").c_str()));
      whole_names.insert("b" + n + ".pcb");
    }
    fs::remove_all(dir.file("out"));
    fs::create_directories(dir.file("out"));
    std::vector<std::string> argv = {"/usr/bin/env"};
    argv.insert(argv.end(), kWineEnvironment.begin(), kWineEnvironment.end());
    argv.insert(argv.end(), {KALP_WINE, killed_exe, "-j", "4", "-o", "out", "-r", "in"});
    RunningProcess batch(argv, dir.path());
    // Waits, looking again and again, until the first TRAX file has its name.
    bool written = false;
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !written && std::chrono::steady_clock::now() < deadline;) {
      for (const auto& e : fs::directory_iterator(dir.file("out"))) {
        if (whole_names.count(e.path().filename().string()) != 0) written = true;
      }
      if (!written) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ASSERT_TRUE(written) << "no TRAX file was written within a minute";
    const ProcessResult kill = wine({"taskkill", "/f", "/im", "kalp-killed.exe"}, dir.path());
    batch.wait();
    std::size_t whole = 0;
    for (const auto& e : fs::directory_iterator(dir.file("out"))) {
      const std::string name = e.path().filename().string();
      if (whole_names.count(name) == 0) {
        const std::string left = read_file(e.path().string());
        ADD_FAILURE() << "a temporary file is left: " << name << " (" << left.size() << " bytes, "
                      << (left == trax ? "the whole TRAX file" : "not the whole TRAX file") << ")";
      } else {
        EXPECT_TRUE(same_bytes(trax, read_file(e.path().string()))) << name << " is not whole";
        ++whole;
      }
    }
    EXPECT_EQ(static_cast<std::size_t>(boards),
              static_cast<std::size_t>(std::distance(fs::directory_iterator(dir.file("in")), fs::directory_iterator())))
        << "the board folder changed";
    // (wine's TerminateProcess leaves the status of the program's own end, here 0.)
    if (kill.status == 0 && whole < static_cast<std::size_t>(boards)) return;
  }
  ADD_FAILURE() << "every batch ended before the kill, the last of " << boards << " boards";
}

// On a file system that makes no hard links, where wine shows a Linux file
// system's refused link() as access denied or as an invalid request, the
// TRAX files are copied into files renamed onto their names: whole, no
// hidden file left, an existing file skipped without -f and replaced with
// it, the boards untouched.
TEST(Batch, WithoutHardLinksFilesAreRenamedIntoPlace) {
  const std::string demo = as_string(demo_bytes());
  const std::string trax = convert_board(demo_bytes()).trax;
  for (const char* rule : {"link EPERM", "link EINVAL"}) {
    SCOPED_TRACE(rule);
    FailFs failfs;
    ASSERT_TRUE(failfs.mounted());
    failfs.set(rule);
    const std::string root = failfs.root();
    fs::create_directories(root + "/in");
    fs::create_directories(root + "/out");
    std::map<std::string, std::string> expected;
    for (int i = 0; i < 6; ++i) {
      const std::string n = std::to_string(i);
      write_file(root + "/in/b" + n + ".brd", demo);
      expected["in/b" + n + ".brd"] = demo;
      expected["out/b" + n + ".pcb"] = trax;
    }
    expected["in/"] = expected["out/"] = "";
    write_file(root + "/out/b0.pcb", "old");
    const ProcessResult kept = run_kalp(Side::windows_kalp, {"-j", "4", "-o", "out", "-r", "in"}, "", root);
    EXPECT_EQ(255, kept.status) << kept.err;
    EXPECT_NE(std::string::npos, kept.err.find("skipped: out\\b0.pcb exists (-f replaces it)")) << kept.err;
    std::map<std::string, std::string> with_old = expected;
    with_old["out/b0.pcb"] = "old";
    EXPECT_EQ(with_old, files_under(root));
    const ProcessResult forced = run_kalp(Side::windows_kalp, {"-j", "4", "-f", "-o", "out", "-r", "in"}, "", root);
    EXPECT_EQ(0, forced.status) << forced.err;
    EXPECT_EQ(expected, files_under(root));
  }
}

}  // namespace
}  // namespace kalp::test

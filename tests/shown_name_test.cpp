// File names in messages: plain names as they are, names with control bytes
// or bytes that are not UTF-8 quoted exactly as coreutils' ls quotes them.
#include "shown_name.h"

#include <gtest/gtest.h>

#include <string>

#include "board_builder.h"
#include "child_process.h"

namespace kalp {
namespace {

struct Case {
  std::string name;
  std::string shown;
};

const Case kCases[] = {
    // Plain names, spaces, quotes and shell characters included, stay as they are.
    {"demo.brd", "demo.brd"},
    {"my board's copy (2).brd", "my board's copy (2).brd"},
    {"dir/sub dir/$x*.BRD", "dir/sub dir/$x*.BRD"},
    {"café ünïcode €.brd", "café ünïcode €.brd"},
    {"", ""},
    // Control bytes: C escapes where C has a letter, octal otherwise.
    {"\033[31mnope", "''$'\\033''[31mnope'"},
    {"\033]52;c;aGk=\a.brd", "''$'\\033'']52;c;aGk='$'\\a''.brd'"},
    {"a\nkalp: fake.brd: forged", "'a'$'\\n''kalp: fake.brd: forged'"},
    {"a\n", "'a'$'\\n'"},
    {"\n\nz", "''$'\\n\\n''z'"},
    {"\x01\x02x", "''$'\\001\\002''x'"},
    {"\a\b\f\r\v\t", "''$'\\a\\b\\f\\r\\v\\t'"},
    {"a b\x7f", "'a b'$'\\177'"},
    // A single quote among them, also next to an escape.
    {"it's\n", "'''it'\\''s'$'\\n'"},
    {"\n'", "''$'\\n'\\'''"},
    {"q'\033'q", "'q'\\'''$'\\033'\\''q'"},
    // Bytes that are not UTF-8, and the C1 control CSI, which is.
    {"\xff.brd", "''$'\\377''.brd'"},
    {"caf\xc3\xa9\x80", "'café'$'\\200'"},
    {"\xc2\x9b" "2J", "''$'\\302\\233''2J'"},
    {"\xe2\x82", "''$'\\342\\202'"},
    {"\xc0\xaf", "''$'\\300\\257'"},
    {"\xed\xa0\x80", "''$'\\355\\240\\200'"},
    {"\xf4\x90\x80\x80", "''$'\\364\\220\\200\\200'"},
};

TEST(ShownName, QuotesOnlyWhatATerminalWouldObey) {
  for (const Case& c : kCases) EXPECT_EQ(c.shown, shown_name(c.name)) << c.shown;
}

// The quoted names made as files and listed by ls in a UTF-8 locale (ls
// also quotes names with blanks or shell characters, which messages show
// as they are).
TEST(ShownName, AsLsQuotesThem) {
  const std::string ls = test::find_on_path("ls");
  ASSERT_FALSE(ls.empty());
  test::TempDir dir;
  for (const Case& c : kCases) {
    if (c.shown == c.name) continue;
    test::write_file(dir.file(c.name), "");
    test::ProcessOptions options;
    options.cwd = dir.path();
    options.env = {"LC_ALL=C.UTF-8"};
    const test::ProcessResult r = test::run_process({ls, "--quoting-style=shell-escape", "-d", "--", c.name}, "", options);
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(r.out, shown_name(c.name) + "\n") << c.shown;
  }
}

// Through the programs: the names of boards that convert, of one that is
// missing and of their TRAX files, in kalp's messages and in kalpview's.
TEST(ShownName, InTheMessagesOfKalpAndKalpview) {
  test::TempDir dir;
  const fixture::Bytes demo = fixture::build(fixture::demo_board());
  const std::string esc = "\033[2J\033]52;c;aGk=\a.brd", forged = "x\nkalp: fake.brd: OK\n.brd",
                    latin = "caf\xe9.brd", plain = "plain name.brd";
  for (const std::string& name : {esc, forged, latin, plain}) {
    test::write_file(dir.file(name), std::string(demo.begin(), demo.end()));
  }
  test::ProcessOptions here;
  here.cwd = dir.path();
  const test::ProcessResult r =
      test::run_process({KALP_EXE, "-v", "--", esc, forged, "gone\x1b.brd", latin, plain}, "", here);
  EXPECT_EQ(255, r.status);
  EXPECT_EQ(
      "kalp: ''$'\\033''[2J'$'\\033'']52;c;aGk='$'\\a''.brd' -> ''$'\\033''[2J'$'\\033'']52;c;aGk='$'\\a''.pcb': OK\n"
      "kalp: 'x'$'\\n''kalp: fake.brd: OK'$'\\n''.brd' -> 'x'$'\\n''kalp: fake.brd: OK'$'\\n''.pcb': OK\n"
      "kalp: 'gone'$'\\033''.brd': Can't find orCAD file ! (No such file or directory)\n"
      "kalp: 'caf'$'\\351''.brd' -> 'caf'$'\\351''.pcb': OK\n"
      "kalp: plain name.brd -> plain name.pcb: OK\n"
      "kalp: 5 boards: 4 converted, 1 failed\n",
      r.err);
  // A TRAX file that exists: its name in the refusal.
  const test::ProcessResult again = test::run_process({KALP_EXE, esc}, "", here);
  EXPECT_EQ(
      "kalp: ''$'\\033''[2J'$'\\033'']52;c;aGk='$'\\a''.brd': skipped: ''$'\\033''[2J'$'\\033'']52;c;aGk='$'\\a''.pcb' "
      "exists (-f replaces it)\n",
      again.err);

  const test::ProcessResult view = test::run_process({KALPVIEW_EXE, "gone\x1b.brd", "out\n.svg"}, "", here);
  EXPECT_NE(0, view.status);
  EXPECT_EQ(0u, view.err.find("kalpview: cannot read 'gone'$'\\033''.brd': No such file or directory\n")) << view.err;
  // Before each summary of several files, on standard output.
  const test::ProcessResult summaries = test::run_process({KALPVIEW_EXE, "--summary", latin, plain}, "", here);
  EXPECT_EQ(0, summaries.status) << summaries.err;
  EXPECT_EQ(0u, summaries.out.find("'caf'$'\\351''.brd':\n")) << summaries.out;
  EXPECT_NE(std::string::npos, summaries.out.find("\nplain name.brd:\n")) << summaries.out;
  const test::ProcessResult drawn = test::run_process({KALPVIEW_EXE, latin, "/nonexistent/\x1b.svg"}, "", here);
  EXPECT_NE(0, drawn.status);
  EXPECT_EQ(0u, drawn.err.find("kalpview: cannot write '/nonexistent/'$'\\033''.svg': No such file or directory\n")) << drawn.err;
}

}  // namespace
}  // namespace kalp

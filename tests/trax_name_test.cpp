// The TRAX name that a board gets by default, and what counts as a board name.
#include "trax_name.h"

#include <gtest/gtest.h>

namespace kalp {
namespace {

// The extension begins at the last dot of the last path part, and a dot that opens the name does
// not count. The new one is upper case only if the old has capitals and no small letters: "B01"
// gives PCB, while "Brd", "001" or no extension give pcb.
TEST(DefaultTraxName, ReplacesTheLastExtensionInTheCaseOfTheBoard) {
  struct Case {
    const char* board;
    const char* trax;
  };
  for (const Case& c : {
           Case{"board.brd", "board.pcb"},
           Case{"BOARD.BRD", "BOARD.PCB"},
           Case{"Board.Brd", "Board.pcb"},
           Case{"board", "board.pcb"},
           Case{"BOARD", "BOARD.pcb"},
           Case{"a.b.brd", "a.b.pcb"},
           Case{"A.OLD.BRD", "A.OLD.PCB"},
           Case{"B.B01", "B.PCB"},
           Case{"b.001", "b.pcb"},
           Case{"board.", "board.pcb"},
           Case{"dir.v2/board", "dir.v2/board.pcb"},
           Case{"DIR.OLD/BOARD.BRD", "DIR.OLD/BOARD.PCB"},
           Case{"disk/.brd", "disk/.brd.pcb"},
           Case{".BRD", ".BRD.pcb"},
           Case{"/abs/path/x.brd", "/abs/path/x.pcb"},
       }) {
    EXPECT_EQ(c.trax, default_trax_name(c.board)) << c.board;
  }
}

// On Windows '\\' separates folders as '/' does, and a drive's colon ends
// the drive; elsewhere '\\' is a byte of the name like any other.
TEST(DefaultTraxName, TakesTheSystemsSeparators) {
  struct Case {
    const char* board;
    const char* windows;
    const char* posix;
  };
  // Where '\\' is an ordinary byte, "DIR.OLD\\BOARD" has the extension "OLD\\BOARD" and becomes
  // "DIR.PCB". On Windows the name is BOARD without an extension, so ".pcb" is added.
  for (const Case& c : {
           Case{"dir.v2\\board", "dir.v2\\board.pcb", "dir.pcb"},
           Case{"DIR.OLD\\BOARD", "DIR.OLD\\BOARD.pcb", "DIR.PCB"},
           Case{"C:\\DISK.1\\BOARD.BRD", "C:\\DISK.1\\BOARD.PCB", "C:\\DISK.1\\BOARD.PCB"},
           Case{"a\\b.c/d", "a\\b.c/d.pcb", "a\\b.c/d.pcb"},
           Case{"a/b.c\\d", "a/b.c\\d.pcb", "a/b.pcb"},
           Case{"disk\\.brd", "disk\\.brd.pcb", "disk\\.pcb"},
           Case{"\\\\server\\share.x\\b", "\\\\server\\share.x\\b.pcb", "\\\\server\\share.pcb"},
           Case{"A:.BRD", "A:.BRD.pcb", "A:.PCB"},
           Case{"A:B.BRD", "A:B.PCB", "A:B.PCB"},
       }) {
#ifdef _WIN32
    EXPECT_EQ(c.windows, default_trax_name(c.board)) << c.board;
#else
    EXPECT_EQ(c.posix, default_trax_name(c.board)) << c.board;
#endif
  }
}

TEST(HasBoardExtension, TakesBrdInAnyCase) {
  // ".brd" counts here, although default_trax_name treats it as a name without an extension.
  for (const char* yes : {"a.brd", "A.BRD", "x/y.Brd", ".brd"}) EXPECT_TRUE(has_board_extension(yes)) << yes;
  // The dot is required and the extension must end the name.
  for (const char* no : {"brd", "a.pcb", "a.brd.pcb", "a_brd", "a.brdx", ""}) {
    EXPECT_FALSE(has_board_extension(no)) << no;
  }
}

}  // namespace
}  // namespace kalp

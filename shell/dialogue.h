// The console dialogue of kalp: the banner, the two prompts and the run.
#pragma once

#include <iosfwd>
#include <memory>
#include <optional>

#include "board_file.h"
#include "trax_file.h"

namespace kalp {

struct Console {
  std::istream& in;
  std::ostream& out;
  bool clear_screen;  // standard output is a terminal
  /// The descriptor that `in` reads, whose file can therefore not be the
  /// board too; -1 when the names come from elsewhere.
  int names_fd = 0;
};

/// Clears the screen (on a terminal) and writes the banner.
void message(Console& console);

struct OpenFiles {
  std::unique_ptr<FileSource> in_handle;
  std::unique_ptr<FdSink> out_handle;
};

/// Banner, both prompts and both files. Nothing when a file cannot be opened,
/// the board is the names' own input, or memory runs out; its message has
/// then been printed. A name line longer than any path the system can open,
/// or holding a NUL byte, is read no further and answered as a name that
/// cannot be opened.
std::optional<OpenFiles> kalp_begin(Console& console);

/// The whole program; returns its exit status.
int kalp_main(Console& console);

/// Whether standard output is a terminal that understands screen control.
bool stdout_is_terminal();

}  // namespace kalp

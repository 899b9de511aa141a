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
};

/// Clears the screen (on a terminal) and writes the banner.
void message(Console& console);

struct OpenFiles {
  std::unique_ptr<FileSource> in_handle;
  std::unique_ptr<FdSink> out_handle;
};

/// Banner, both prompts and both files. Nothing when a file cannot be opened;
/// its message has then been printed.
std::optional<OpenFiles> kalp_begin(Console& console);

/// The whole program; returns its exit status.
int kalp_main(Console& console);

/// Whether standard output is a terminal that understands screen control.
bool stdout_is_terminal();

}  // namespace kalp

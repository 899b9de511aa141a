// The command line of kalp: boards named as arguments, converted without the
// dialogue, one or many in one call.
#pragma once

#include <string>
#include <vector>

#include "kalp.h"
#include "std_streams.h"
#include "trax_output.h"

namespace kalp {

inline constexpr int kStatusUsage = 2;

/// What the command line takes from its surroundings besides its arguments.
/// The program fills it from the process; tests change it.
struct CommandLineContext {
  /// Which standard descriptors were closed when the program started.
  ClosedStdStreams closed;
  /// Where --help and --version go, and where messages and progress go.
  int out_fd = 1;
  int err_fd = 2;
  /// Standard error is a terminal: a batch shows its progress there.
  bool err_is_terminal = false;
  /// Remove named temporary files on SIGINT, SIGTERM and SIGHUP.
  bool handle_signals = true;
  /// How the TRAX files are written; -f sets `force`.
  TraxOutputOptions output;
  /// Passed to every run.
  RunOptions run;
};

/// kalp started with arguments (args[0] is the program's name): parses them,
/// converts the boards they name and returns the exit status, 0 when every
/// board converted completely, 255 when any failed, was damaged or was
/// skipped, 2 for a wrong command line.
int command_line_main(const std::vector<std::string>& args, const CommandLineContext& context);

/// The number of boards converted at once when -j is not given.
unsigned default_jobs();

}  // namespace kalp

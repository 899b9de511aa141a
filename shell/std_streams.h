// Standard input, output and error as the program found them.
#pragma once

namespace kalp {

/// Which of the descriptors 0, 1 and 2 were closed when the program started.
struct ClosedStdStreams {
  bool in = false;
  bool out = false;
  bool err = false;
};

/// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed, so
/// that no file opened later takes its number (a picture opened as
/// descriptor 1 would receive the summary), and tells which were closed.
/// Call it first thing in main().
ClosedStdStreams reopen_closed_std_streams();

}  // namespace kalp

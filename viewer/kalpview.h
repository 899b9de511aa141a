// kalpview [-b] IN OUT.svg: the command line around the reader, the picture and the summary.
#pragma once

#include <iosfwd>

namespace kalp::view {

inline constexpr int kViewOk = 0;
inline constexpr int kViewFailed = 1;  // a file cannot be read or written, IN is not a TRAX file or a sound board
inline constexpr int kViewUsage = 2;   // a wrong command line

/// The whole program on its command line (argv[0] is the program's name);
/// the summary, the help and the version go to out, messages to err.
/// out_closed: standard output was closed when the program started, so
/// nothing written to out reaches anyone. Returns the exit status.
int kalpview_main(int argc, char** argv, std::ostream& out, std::ostream& err, bool out_closed);

}  // namespace kalp::view

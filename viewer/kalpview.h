// kalpview IN.pcb OUT.svg: the command line around the reader, the picture and the summary.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace kalp::view {

inline constexpr int kViewOk = 0;
inline constexpr int kViewFailed = 1;  // a file cannot be read or written, or IN is not a TRAX file
inline constexpr int kViewUsage = 2;   // a wrong command line

/// The whole program on its arguments (without the program name); the summary
/// and the help go to out, messages to err. Returns the exit status.
int kalpview_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace kalp::view

// kalp: converts orCAD PCB board files into TRAX files. Without arguments it
// asks for the two file names; with arguments it converts the boards named.
#include <unistd.h>

#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "command_line.h"
#include "dialogue.h"
#include "std_streams.h"

int main(int argc, char** argv) {
  // Before anything is opened: no file may take the number of a closed
  // standard stream, or the console would write into it.
  const kalp::ClosedStdStreams closed_streams = kalp::reopen_closed_std_streams();
  // The standard streams stay on the C library's, which allocates their
  // buffers without throwing and writes unbuffered when it cannot.
  try {
    if (argc <= 1) {
      kalp::Console console{std::cin, std::cout, kalp::stdout_is_terminal()};
      return kalp::kalp_main(console);
    }
    kalp::CommandLineContext context;
    context.closed = closed_streams;
    context.err_is_terminal = ::isatty(STDERR_FILENO) != 0;
    return kalp::command_line_main(std::vector<std::string>(argv, argv + argc), context);
  } catch (const std::bad_alloc&) {
    // Every buffer of the dialogue and the run is allocated without throwing;
    // this is the last word should the standard library itself run out.
    static const char kMessage[] = "***No enough memory ! \n***Convert Abort ! \n";
    static const char kCommandLineMessage[] = "kalp: ***No enough memory ! \n";
    [[maybe_unused]] const ssize_t w =
        argc <= 1 ? ::write(STDOUT_FILENO, kMessage, sizeof kMessage - 1)
                  : ::write(STDERR_FILENO, kCommandLineMessage, sizeof kCommandLineMessage - 1);
    return kalp::kStatusFailed;
  }
}

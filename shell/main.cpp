// kalp: asks for an orCAD PCB board file and a TRAX file name, and converts.
#include <unistd.h>

#include <iostream>
#include <new>

#include "dialogue.h"
#include "std_streams.h"

int main() {
  // Before anything is opened: no file may take the number of a closed
  // standard stream, or the console would write into it.
  [[maybe_unused]] const kalp::ClosedStdStreams closed_streams = kalp::reopen_closed_std_streams();
  // The standard streams stay on the C library's, which allocates their
  // buffers without throwing and writes unbuffered when it cannot.
  try {
    kalp::Console console{std::cin, std::cout, kalp::stdout_is_terminal()};
    return kalp::kalp_main(console);
  } catch (const std::bad_alloc&) {
    // Every buffer of the dialogue and the run is allocated without throwing;
    // this is the last word should the standard library itself run out.
    static const char kMessage[] = "***No enough memory ! \n***Convert Abort ! \n";
    [[maybe_unused]] const ssize_t w = ::write(STDOUT_FILENO, kMessage, sizeof kMessage - 1);
    return kalp::kStatusFailed;
  }
}

// kalpview: draws a TRAX ASCII PCB file as an SVG picture and summarises it.
#include <iostream>

#include "kalpview.h"
#include "output_file.h"
#include "std_streams.h"

int main(int argc, char** argv) {
  // Before anything is opened: a file that took the number of a closed
  // standard output would receive the summary.
  const kalp::ClosedStdStreams closed_streams = kalp::reopen_closed_std_streams();
  // A picture written into a named temporary file (where the file system
  // has no unnamed ones) is removed when a signal ends the program.
  kalp::remove_temporaries_on_signals_when_needed();
  return kalp::view::kalpview_main(argc, argv, std::cout, std::cerr, closed_streams.out);
}

// kalpview on Windows: draws a TRAX ASCII PCB file as an SVG picture and
// summarises it. The arguments come as the system holds them (UTF-16) and
// are passed on in UTF-8, as every name of the program is; the console, if
// any, shows UTF-8 while the program runs.
#include <windows.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "kalpview.h"
#include "output_file.h"
#include "std_streams.h"
#include "win.h"

namespace {

UINT g_output_page = 0;

void restore_code_page() { ::SetConsoleOutputCP(g_output_page); }

void use_utf8_console() {
  g_output_page = ::GetConsoleOutputCP();
  if (g_output_page == 0) return;  // no console
  ::SetConsoleOutputCP(CP_UTF8);
  std::atexit(restore_code_page);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // Before anything is opened: NUL in place of a closed standard stream, and
  // all three binary, so that a picture passes through standard output as
  // it is.
  const kalp::ClosedStdStreams closed_streams = kalp::reopen_closed_std_streams();
  use_utf8_console();
  // A picture's temporary file goes with the program on Ctrl-C and Ctrl-Break.
  kalp::remove_temporaries_on_signals_when_needed();
  std::vector<std::string> args;
  std::vector<char*> pointers;
  try {
    args.reserve(static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; ++i) args.push_back(kalp::win::narrow(argv[i]));
    for (std::string& arg : args) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
  } catch (const std::bad_alloc&) {
    std::cerr << "kalpview: out of memory\n";
    return kalp::view::kViewFailed;
  }
  return kalp::view::kalpview_main(argc, pointers.data(), std::cout, std::cerr, closed_streams.out);
}

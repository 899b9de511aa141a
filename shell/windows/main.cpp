// kalp on Windows: converts orCAD PCB board files into TRAX files. Without
// arguments it asks for the two file names; with arguments it converts the
// boards named. The arguments come as the system holds them (UTF-16) and
// are passed on in UTF-8, as every name of the program is; the console, if
// any, reads and shows UTF-8 while the program runs.
#include <io.h>
#include <windows.h>

#include <cstdlib>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "command_line.h"
#include "dialogue.h"
#include "os.h"
#include "std_streams.h"
#include "win.h"

namespace {

UINT g_input_page = 0;
UINT g_output_page = 0;

void restore_code_pages() {
  if (g_input_page != 0) ::SetConsoleCP(g_input_page);
  if (g_output_page != 0) ::SetConsoleOutputCP(g_output_page);
}

void use_utf8_console() {
  g_input_page = ::GetConsoleCP();
  g_output_page = ::GetConsoleOutputCP();
  if (g_input_page == 0 && g_output_page == 0) return;  // no console
  ::SetConsoleCP(CP_UTF8);
  ::SetConsoleOutputCP(CP_UTF8);
  std::atexit(restore_code_pages);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // Before anything is opened: NUL in place of a closed standard stream, and
  // all three binary.
  const kalp::ClosedStdStreams closed_streams = kalp::reopen_closed_std_streams();
  use_utf8_console();
  try {
    if (argc <= 1) {
      kalp::Console console{std::cin, std::cout, kalp::stdout_is_terminal()};
      return kalp::kalp_main(console);
    }
    std::vector<std::string> args;
    args.reserve(static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; ++i) args.push_back(kalp::win::narrow(argv[i]));
    kalp::CommandLineContext context;
    context.closed = closed_streams;
    context.err_is_terminal = kalp::os::stderr_is_terminal();
    return kalp::command_line_main(args, context);
  } catch (const std::bad_alloc&) {
    static const char kMessage[] = "***No enough memory ! \n***Convert Abort ! \n";
    static const char kCommandLineMessage[] = "kalp: ***No enough memory ! \n";
    if (argc <= 1) {
      ::_write(1, kMessage, sizeof kMessage - 1);
    } else {
      ::_write(2, kCommandLineMessage, sizeof kCommandLineMessage - 1);
    }
    return kalp::kStatusFailed;
  }
}

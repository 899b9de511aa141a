#include "dialogue.h"

#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstdlib>
#include <cstring>
#include <istream>
#include <ostream>
#include <string>

namespace kalp {

void message(Console& console) {
  if (console.clear_screen) console.out << "\x1b[H\x1b[2J";
  console.out << "kalp 1.0 - converts an orCAD PCB board file into a TRAX ASCII PCB file\n"
              << "Made by the kalp developers\n"
              << "\n"
              << "NOTE: This program only for DOUBLE-SIDE board !\n"
              << "\n";
}

namespace {

// One typed line without its line end; end of input gives an empty name.
std::string read_name(Console& console) {
  std::string name;
  if (!std::getline(console.in, name)) return {};
  if (!name.empty() && name.back() == '\r') name.pop_back();
  return name;
}

}  // namespace

std::optional<OpenFiles> kalp_begin(Console& console) {
  message(console);
  OpenFiles files;
  console.out << "Input orCAD file name:" << std::flush;
  const std::string in_file = read_name(console);
  files.in_handle = FileSource::open(in_file);
  if (!files.in_handle) {
    console.out << "Can't find orCAD file !" << std::flush;
    return std::nullopt;
  }
  console.out << "\n"
              << "Input TRAX file name:" << std::flush;
  const std::string out_file = read_name(console);
  console.out << "\n";
  files.out_handle = FdSink::open(out_file, *files.in_handle);
  if (!files.out_handle) {
    console.out << "TRAX file name error !" << std::flush;
    return std::nullopt;
  }
  return files;
}

namespace {

// The run's buffers (the sink's and the sections', up to 512 KB each) come from
// the heap and stay with the process when released, so that a later section
// reuses the pages of an earlier one. By default each would be mapped afresh,
// and every fresh page costs a fault: about 130 faults, a quarter of a
// millisecond, for the largest board.
void keep_released_buffers() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
#endif
}

}  // namespace

int kalp_main(Console& console) {
  keep_released_buffers();
  std::optional<OpenFiles> files = kalp_begin(console);
  if (!files) return kStatusFailed;
  const int status = kalp_convert(*files->in_handle, *files->out_handle, console.out);
  console.out << std::flush;
  return status;
}

bool stdout_is_terminal() {
  if (::isatty(STDOUT_FILENO) == 0) return false;
  const char* term = std::getenv("TERM");
  return term != nullptr && std::strcmp(term, "dumb") != 0;
}

}  // namespace kalp

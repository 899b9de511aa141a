#include "dialogue.h"

#include <array>
#include <istream>
#include <ostream>
#include <string>

#include "os.h"
#include "released_buffers.h"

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

// A name line holds at most this many bytes before its line end: with the
// carriage return of a DOS line, a path of the longest length the system opens still fits.
constexpr std::size_t kNameLine = os::kLongestPath;

using NameBuffer = std::array<char, kNameLine + 1>;

// One typed line into `name`, without its line end; end of input gives an
// empty name. False for a line that no file can have as its name: reading
// stops once it is longer than any path, or it holds a NUL byte.
bool read_name(Console& console, NameBuffer& name) {
  std::size_t n = 0;
  bool usable = true;
  for (int c = console.in.get(); c != std::char_traits<char>::eof() && c != '\n'; c = console.in.get()) {
    if (n == kNameLine) return false;
    if (c == '\0') usable = false;
    name[n++] = static_cast<char>(c);
  }
  if (n != 0 && name[n - 1] == '\r') --n;
  name[n] = '\0';
  return usable;
}

void print_out_of_memory(Console& console) {
  console.out << "***No enough memory ! \n"
              << "***Convert Abort ! \n"
              << std::flush;
}

}  // namespace

std::optional<OpenFiles> kalp_begin(Console& console) {
  message(console);
  OpenFiles files;
  NameBuffer in_file, out_file;
  bool out_of_memory = false;
  console.out << "Input orCAD file name:" << std::flush;
  if (read_name(console, in_file)) files.in_handle = FileSource::open(in_file.data(), &out_of_memory);
  if (out_of_memory) {
    print_out_of_memory(console);
    return std::nullopt;
  }
  if (!files.in_handle) {
    console.out << "Can't find orCAD file !" << std::flush;
    return std::nullopt;
  }
  // The names come from that very file: what the dialogue has buffered of it
  // is gone, and the board would be read from the wrong place.
  if (identity_of(console.names_fd) == files.in_handle->identity()) {
    console.out << "Can't read orCAD file: it is the standard input that the names come from !" << std::flush;
    return std::nullopt;
  }
  console.out << "\n"
              << "Input TRAX file name:" << std::flush;
  const bool usable = read_name(console, out_file);
  console.out << "\n";
  if (usable) files.out_handle = FdSink::open(out_file.data(), *files.in_handle, &out_of_memory);
  if (out_of_memory) {
    print_out_of_memory(console);
    return std::nullopt;
  }
  if (!files.out_handle) {
    console.out << "TRAX file name error !" << std::flush;
    return std::nullopt;
  }
  return files;
}

int kalp_main(Console& console) {
  keep_released_buffers();
  std::optional<OpenFiles> files = kalp_begin(console);
  if (!files) return kStatusFailed;
  const int status = kalp_convert(*files->in_handle, *files->out_handle, console.out);
  console.out << std::flush;
  return status;
}

}  // namespace kalp

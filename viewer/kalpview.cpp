#include "kalpview.h"

#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <ostream>
#include <sstream>
#include <string_view>

#include "board_summary.h"
#include "board_svg.h"
#include "kalp.h"
#include "shown_name.h"
#include "trax_file.h"
#include "trax_in.h"

namespace kalp::view {

namespace {

constexpr const char* kUsage = "usage: kalpview [-b] IN OUT.svg\n";

constexpr const char* kHelp =
    "\n"
    "Reads a TRAX ASCII PCB file, as kalp writes it, draws the board into the\n"
    "standalone SVG picture OUT.svg and prints a summary of the file: the counts\n"
    "of components, pads, component outline segments and texts, free texts,\n"
    "tracks per layer, vias and board-edge segments, and the board's extent.\n"
    "\n"
    "IN may also be an orCAD PCB board file: a name that ends in .brd (in any\n"
    "case), or any name with -b. It is converted as kalp converts it, its\n"
    "messages go to standard error, and the picture and the summary are those of\n"
    "the TRAX file that kalp writes for it.\n"
    "\n"
    "The picture has y growing upward, as in the file. Every layer is one group\n"
    "with the id \"layer-N\" (the vias are the group \"vias\"), so that an SVG\n"
    "viewer or editor can hide it: 1 and 6 copper, 7 and 8 the component layers,\n"
    "11 the board edge, 13 the pads on both sides.\n"
    "\n"
    "The picture goes to OUT.svg only, the summary to standard output and the\n"
    "messages to standard error; OUT.svg may not be standard output itself.\n"
    "A TRAX file larger than 64 MB is refused: that is many times the largest\n"
    "that kalp writes.\n"
    "\n"
    "Options:\n"
    "  -b, --board    IN is an orCAD PCB board file, whatever its name\n"
    "  -h, --help     print this help and end\n"
    "      --version  print the version and end\n"
    "\n"
    "Exit status: 0 when the picture was written and the summary printed; 1 when\n"
    "IN cannot be read, is not a TRAX file (the message names the line) or is\n"
    "too large, when a board file is damaged or its track conversion stopped at\n"
    "a third layer (the picture of what was converted is still written), when\n"
    "OUT cannot be written, memory ran out, or standard output cannot be\n"
    "written; 2 for a wrong command line.\n";

/// The largest TRAX file that kalpview reads.
constexpr std::uint64_t kMaxTraxSize = std::uint64_t{64} << 20;
/// The first room for a TRAX file whose size is not known beforehand.
constexpr std::size_t kFirstRoom = std::size_t{64} << 10;

bool ends_with_brd(std::string_view name) {
  if (name.size() < 4) return false;
  std::string_view end = name.substr(name.size() - 4);
  return end[0] == '.' && (end[1] | 0x20) == 'b' && (end[2] | 0x20) == 'r' && (end[3] | 0x20) == 'd';
}

/// Reads a TRAX file whole, into the bytes that the board will own: a regular
/// file into one buffer of its size. What cannot begin a TRAX file, or is too
/// large, is refused before the rest is read. Empty when it worked, else the
/// message.
std::string read_trax_file(FileSource& file, std::vector<std::uint8_t>& bytes) {
  auto read_error = [&] { return std::string("cannot read: ") + std::strerror(file.stop().error); };
  std::uint8_t start[kTraxStartSize];
  std::size_t got = file.read(start, sizeof start);
  if (got < sizeof start && file.stop().error != 0) return read_error();
  if (std::optional<TraxError> e = trax_header_error(std::string_view(reinterpret_cast<char*>(start), got))) {
    return e->message();
  }
  const std::string too_large = "larger than 64 MB, the most that kalpview reads of a TRAX file";
  const std::optional<std::uint64_t> size = file.size();
  if (size && *size > kMaxTraxSize) return too_large;
  // One byte beyond the size tells a file that grew while it was read.
  bytes.resize(size ? static_cast<std::size_t>(*size) + 1 : std::max(kFirstRoom, got));
  std::memcpy(bytes.data(), start, got);
  bool ended = got < sizeof start;
  while (!ended) {
    if (got == bytes.size()) {
      if (got > kMaxTraxSize) return too_large;
      bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(2 * bytes.size(), kMaxTraxSize + 1)));
    }
    const std::size_t want = bytes.size() - got;
    const std::size_t n = file.read(bytes.data() + got, want);
    got += n;
    if (n < want) {
      if (file.stop().error != 0) return read_error();
      ended = true;
    }
  }
  if (got > kMaxTraxSize) return too_large;
  bytes.resize(got);
  return {};
}

/// Whether the file that `name` leads to is the one of standard output, where
/// the summary goes (a device such as /dev/null may take both).
bool is_standard_output(const std::string& name) {
  struct stat out{}, std_out{};
  if (::stat(name.c_str(), &out) != 0 || ::fstat(STDOUT_FILENO, &std_out) != 0) return false;
  return out.st_dev == std_out.st_dev && out.st_ino == std_out.st_ino && !S_ISCHR(out.st_mode);
}

/// Text for standard output; false, with the message given, when it could not be written.
bool print(std::ostream& out, std::ostream& err, bool out_closed, std::string_view text, const char* what) {
  out << text;
  out.flush();
  if (out && !out_closed) return true;
  err << "kalpview: cannot write the " << what << " to standard output" << (out_closed ? ": it is closed" : "")
      << "\n";
  return false;
}

enum Option { kOperand = 1, kVersion = 256 };

constexpr option kLongOptions[] = {{"board", no_argument, nullptr, 'b'},
                                   {"help", no_argument, nullptr, 'h'},
                                   {"version", no_argument, nullptr, kVersion},
                                   {nullptr, 0, nullptr, 0}};

int usage_error(std::ostream& err, const std::string& what) {
  err << "kalpview: " << what << "\n" << kUsage << "(kalpview --help explains)\n";
  return kViewUsage;
}

int view(const std::string& in_name, const std::string& out_name, bool board_input, std::ostream& out,
         std::ostream& err, bool out_closed) {
  bool out_of_memory = false;
  std::unique_ptr<FileSource> in = FileSource::open(in_name, &out_of_memory);
  if (out_of_memory) throw std::bad_alloc();
  if (!in) {
    err << "kalpview: cannot read " << shown_name(in_name) << "\n";
    return kViewFailed;
  }
  bool damaged = false;
  TraxReadResult read;
  if (board_input) {
    // As kalp reads a board, from a pipe too, with its messages.
    StringSink trax;
    std::ostringstream console;
    RunReport report;
    const int status = kalp_convert(*in, trax, console, {}, &report);
    // The text in memory fails only when memory runs out.
    if (report.out_of_memory || report.write_failed) throw std::bad_alloc();
    std::istringstream lines(console.str());
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("***")) err << "kalpview: " << shown_name(in_name) << ": " << line << "\n";
    }
    damaged = status != kStatusOk || report.track_layer_refused;
    read = read_trax(trax.text());
  } else {
    std::vector<std::uint8_t> bytes;
    const std::string why = read_trax_file(*in, bytes);
    if (!why.empty()) {
      err << "kalpview: " << shown_name(in_name) << ": " << why << "\n";
      return kViewFailed;
    }
    read = read_trax(std::move(bytes));
  }
  if (read.error) {
    err << "kalpview: " << shown_name(in_name) << ": " << read.error->message() << "\n";
    return kViewFailed;
  }
  if (is_standard_output(out_name)) {
    err << "kalpview: cannot write " << shown_name(out_name) << ": it is standard output, which gets the summary\n";
    return kViewFailed;
  }
  // Opened against the input, so that OUT can never be the file being viewed.
  std::unique_ptr<FdSink> svg = FdSink::open(out_name, *in, &out_of_memory);
  in->close();
  // A sink short of memory for its buffer still writes the whole picture, through a small one.
  if (out_of_memory) throw std::bad_alloc();
  if (!svg) {
    err << "kalpview: cannot write " << shown_name(out_name) << "\n";
    return kViewFailed;
  }
  write_svg(*read.board, *svg, in_name);
  if (!svg->close()) {
    err << "kalpview: cannot write " << shown_name(out_name) << "\n";
    return kViewFailed;
  }
  if (!print(out, err, out_closed, format_summary(summarize(*read.board)), "summary")) return kViewFailed;
  return damaged ? kViewFailed : kViewOk;
}

}  // namespace

int kalpview_main(int argc, char** argv, std::ostream& out, std::ostream& err, bool out_closed) {
  try {
    std::vector<std::string> names;
    bool board_input = false;
    opterr = 0;  // the messages are ours
    optind = 0;  // a fresh parse
    // "-" first: operands come back in order, whatever POSIXLY_CORRECT says.
    while (true) {
      const int at = optind == 0 ? 1 : optind;
      const int c = getopt_long(argc, argv, "-bh", kLongOptions, nullptr);
      if (c == -1) break;
      if (c == kOperand) {
        names.emplace_back(optarg);
      } else if (c == 'b') {
        board_input = true;
      } else if (c == 'h') {
        return print(out, err, out_closed, std::string(kUsage) + kHelp, "help") ? kViewOk : kViewFailed;
      } else if (c == kVersion) {
        return print(out, err, out_closed, "kalpview " KALPVIEW_VERSION "\n", "version") ? kViewOk : kViewFailed;
      } else {
        const std::string arg = at < argc ? argv[at] : "";
        if (arg.starts_with("--")) {
          const std::string option = arg.substr(0, arg.find('='));
          return usage_error(err, optopt != 0 ? "option " + option + " takes no value" : "unknown option " + option);
        }
        return usage_error(err, std::string("unknown option -") + static_cast<char>(optopt));
      }
    }
    for (int i = optind; i < argc; ++i) names.emplace_back(argv[i]);
    if (names.size() != 2) {
      return usage_error(err, "expected two file names, found " + std::to_string(names.size()));
    }
    return view(names[0], names[1], board_input || ends_with_brd(names[0]), out, err, out_closed);
  } catch (const std::bad_alloc&) {
    err << "kalpview: out of memory\n";
    return kViewFailed;
  }
}

}  // namespace kalp::view

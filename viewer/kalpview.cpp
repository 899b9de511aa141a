#include "kalpview.h"

#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>
#include <cstring>
#include <new>
#include <ostream>
#include <sstream>
#include <string_view>

#include "board_summary.h"
#include "board_svg.h"
#include "file_writes.h"
#include "kalp.h"
#include "os.h"
#include "output_file.h"
#include "shown_name.h"
#include "trax_in.h"
#include "view_files.h"

namespace kalp::view {

namespace {

constexpr const char* kUsage =
    "usage: kalpview [-b] [-o DIR] [--summary] IN...\n"
    "       kalpview [-b] IN OUT.svg\n";

constexpr const char* kHelp =
    "\n"
    "Reads a TRAX ASCII PCB file, as kalp writes it, draws the board into a\n"
    "standalone SVG picture and prints a summary of the file: the counts of\n"
    "components, pads, component outline segments and texts, free texts, tracks\n"
    "per layer, vias and board-edge segments, and the board's extent.\n"
    "\n"
    "Each IN's picture is NAME.svg, NAME being IN's name less its last\n"
    "extension, beside IN or in DIR. Exactly two names whose second ends in .svg\n"
    "(any case) or is '-' are IN and its picture OUT.svg. '-' as IN is standard\n"
    "input, whose picture goes to standard output; '-' as OUT is standard output.\n"
    "When a picture goes to standard output, no summary is printed. With more\n"
    "than one IN, each summary follows a line \"IN:\".\n"
    "\n"
    "A file that begins with \"PCB FILE 4\" is a TRAX file; any other is read as\n"
    "an orCAD PCB board file, and with -b every file is. A board is converted as\n"
    "kalp converts it, its messages go to standard error, and the picture and\n"
    "the summary are those of the TRAX file that kalp writes for it.\n"
    "\n"
    "The picture has y growing upward, as in the file. Every layer is one group\n"
    "with the id \"layer-N\" (the vias are the group \"vias\"), so that an SVG\n"
    "viewer or editor can hide it: 1 and 6 copper, 7 and 8 the component layers,\n"
    "11 the board edge, 13 the pads on both sides. The legend lists the layers\n"
    "in the order of their numbers.\n"
    "\n"
    "The summary goes to standard output and the messages to standard error;\n"
    "OUT.svg may not be standard output itself unless it is '-'. A TRAX file\n"
    "larger than 64 MB is refused: that is many times the largest that kalp\n"
    "writes.\n"
    "\n"
    "Options:\n"
    "  -b, --board       read every IN as an orCAD PCB board file\n"
    "  -o, --output-dir=DIR  write the pictures into DIR, created if missing\n"
    "      --summary     print the summaries only, write no picture\n"
    "  -h, --help        print this help and end\n"
    "      --version     print the version and end\n"
    "\n"
    "Exit status: 0 when every picture was written and every summary printed; 1\n"
    "when an IN cannot be read, is not a TRAX file (the message names the line)\n"
    "or is too large, when a board file is damaged or its track conversion\n"
    "stopped at a third layer (the picture of what was converted is still\n"
    "written), when a picture cannot be written, memory ran out, or standard\n"
    "output cannot be written; 2 for a wrong command line. Every message that a\n"
    "system call caused gives the system's reason.\n";

/// The largest TRAX file that kalpview reads.
constexpr std::uint64_t kMaxTraxSize = std::uint64_t{64} << 20;
/// The first room for a TRAX file whose size is not known beforehand.
constexpr std::size_t kFirstRoom = std::size_t{64} << 10;

/// Reads a TRAX file whole, into the bytes that the board will own: a regular
/// file into one buffer of its size. `start` holds the first `got` bytes,
/// already read (kTraxStartSize, or all of a shorter file). What cannot begin
/// a TRAX file, or is too large, is refused before the rest is read. Empty
/// when it worked, else the message.
std::string read_trax_file(FileSource& file, const std::uint8_t* start, std::size_t got,
                           std::vector<std::uint8_t>& bytes) {
  auto read_error = [&] { return std::string("cannot read: ") + std::strerror(file.stop().error); };
  if (std::optional<TraxError> e = trax_header_error(std::string_view(reinterpret_cast<const char*>(start), got))) {
    return e->message();
  }
  const std::string too_large = "larger than 64 MB, the most that kalpview reads of a TRAX file";
  const std::optional<std::uint64_t> size = file.size();
  if (size && *size > kMaxTraxSize) return too_large;
  // One byte beyond the size tells a file that grew while it was read.
  bytes.resize(size ? static_cast<std::size_t>(*size) + 1 : std::max(kFirstRoom, got));
  std::memcpy(bytes.data(), start, got);
  bool ended = got < kTraxStartSize;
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

/// Text for standard output; false, with the message given, when it could not be written.
bool print(std::ostream& out, std::ostream& err, bool out_closed, std::string_view text, const char* what) {
  out << text;
  out.flush();
  if (out && !out_closed) return true;
  err << "kalpview: cannot write the " << what << " to standard output" << (out_closed ? ": it is closed" : "")
      << "\n";
  return false;
}

/// A board that cannot seek, read on after the bytes that told what it is.
class ReadOnSource final : public BoardSource {
 public:
  ReadOnSource(FileSource& file, const std::uint8_t* start, std::size_t got) : file_(file), start_(start, start + got) {}
  bool seek(std::uint32_t) override { return false; }
  std::size_t read(std::uint8_t* dest, std::size_t n) override {
    const std::size_t from_start = std::min(n, start_.size() - used_);
    std::memcpy(dest, start_.data() + used_, from_start);
    used_ += from_start;
    if (from_start == n) return n;
    return from_start + file_.read(dest + from_start, n - from_start);
  }
  ReadStop stop() const override { return file_.stop(); }
  bool seekable() const override { return false; }
  void close() override { file_.close(); }

 private:
  FileSource& file_;
  std::vector<std::uint8_t> start_;
  std::size_t used_ = 0;
};

/// The picture's file, written in place; it keeps the errno of its first failure.
class PictureFile final : public TraxSink {
 public:
  explicit PictureFile(int fd) : TraxSink(kDefaultCapacity), fd_(fd), writes_(fd) {}
  ~PictureFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  int error() const { return error_; }

 protected:
  bool drain(const char* data, std::size_t n) override {
    if (writes_.write(fd_, data, n)) return true;
    if (error_ == 0) error_ = errno;
    return false;
  }
  bool finish() override {
    const int fd = fd_;
    fd_ = -1;
    // Standard output stays open to the program's end; every write has reached it.
    if (fd == STDOUT_FILENO) return true;
    if (::close(fd) == 0) return true;
    if (error_ == 0) error_ = errno;
    return false;
  }

 private:
  int fd_;
  ChunkWrites writes_;
  int error_ = 0;
};

std::string reason(int error) { return std::strerror(error); }

/// IN's picture by default: its name less its last extension, with .svg.
std::string default_picture_name(const std::string& in, const std::optional<std::string>& folder) {
  std::string name = os::last_name(in);
  const std::size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot != 0) name.resize(dot);
  name += ".svg";
  if (folder) return os::join(*folder, name);
  return in.substr(0, in.size() - os::last_name(in).size()) + name;
}

bool ends_with_svg(std::string_view name) {
  if (name.size() < 4) return false;
  std::string_view end = name.substr(name.size() - 4);
  return end[0] == '.' && (end[1] | 0x20) == 's' && (end[2] | 0x20) == 'v' && (end[3] | 0x20) == 'g';
}

/// One file to draw: IN, and where its picture goes ("-" standard output,
/// nothing for the summary only).
struct Job {
  std::string in;
  std::optional<std::string> out;
};

struct Settings {
  bool board = false;
  bool summary_only = false;
  std::optional<std::string> folder;
  std::vector<std::string> names;
};

enum Option { kOperand = 1, kVersion = 256, kSummary = 257 };

constexpr option kLongOptions[] = {{"board", no_argument, nullptr, 'b'},
                                   {"output-dir", required_argument, nullptr, 'o'},
                                   {"summary", no_argument, nullptr, kSummary},
                                   {"help", no_argument, nullptr, 'h'},
                                   {"version", no_argument, nullptr, kVersion},
                                   {nullptr, 0, nullptr, 0}};

int usage_error(std::ostream& err, const std::string& what) {
  err << "kalpview: " << what << "\n" << kUsage << "(kalpview --help explains)\n";
  return kViewUsage;
}

/// Draws one file. `header`: the line before its summary, when there are several.
int view(const Job& job, const Settings& settings, bool show_summary, const std::string& header, std::ostream& out,
         std::ostream& err, bool out_closed) {
  const std::string& in_name = job.in;
  const bool from_stdin = in_name == "-";
  const std::string shown_in = from_stdin ? "standard input" : shown_name(in_name);
  // A name with a NUL byte would open what its first part names.
  os::OpenedBoard opened = in_name.find('\0') != std::string::npos
                               ? os::OpenedBoard{os::OpenedBoard::Result::not_opened, ENOENT, nullptr}
                               : os::open_board(os::kCurrentFolder, in_name.c_str(), from_stdin, false, false);
  if (opened.result == os::OpenedBoard::Result::out_of_memory) throw std::bad_alloc();
  if (opened.result != os::OpenedBoard::Result::opened) {
    const int e = opened.result == os::OpenedBoard::Result::folder ? EISDIR : opened.error != 0 ? opened.error : EBADF;
    err << "kalpview: cannot read " << shown_in << ": " << reason(e) << "\n";
    return kViewFailed;
  }
  const std::unique_ptr<FileSource> in = std::move(opened.source);
  // What the file begins with tells a TRAX file from a board.
  std::uint8_t start[kTraxStartSize];
  const std::size_t got = in->read(start, sizeof start);
  if (got < sizeof start && in->stop().error != 0) {
    err << "kalpview: " << shown_in << ": cannot read: " << reason(in->stop().error) << "\n";
    return kViewFailed;
  }
  constexpr std::string_view kTraxStart = "PCB FILE 4";
  const bool board_input =
      settings.board || std::string_view(reinterpret_cast<const char*>(start), got).substr(0, kTraxStart.size()) !=
                            kTraxStart;
  bool damaged = false;
  TraxReadResult read;
  if (board_input) {
    // As kalp reads a board, from a pipe too, with its messages.
    StringSink trax;
    std::ostringstream console;
    RunReport report;
    int status = kStatusOk;
    if (in->seekable() && in->seek(0)) {
      status = kalp_convert(*in, trax, console, {}, &report);
    } else {
      ReadOnSource rest(*in, start, got);
      status = kalp_convert(rest, trax, console, {}, &report);
    }
    // The text in memory fails only when memory runs out.
    if (report.out_of_memory || report.write_failed) throw std::bad_alloc();
    std::istringstream lines(console.str());
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("***")) err << "kalpview: " << shown_in << ": " << line << "\n";
    }
    damaged = status != kStatusOk || report.track_layer_refused;
    read = read_trax(trax.text());
  } else {
    std::vector<std::uint8_t> bytes;
    const std::string why = read_trax_file(*in, start, got, bytes);
    if (!why.empty()) {
      err << "kalpview: " << shown_in << ": " << why << "\n";
      return kViewFailed;
    }
    read = read_trax(std::move(bytes));
  }
  if (read.error) {
    err << "kalpview: " << shown_in << ": " << read.error->message() << "\n";
    return kViewFailed;
  }
  for (const TraxError& warning : read.warnings) err << "kalpview: " << shown_in << ": " << warning.message() << "\n";
  if (job.out) {
    const std::string& out_name = *job.out;
    const bool to_stdout = out_name == "-";
    if (to_stdout) {
      if (out_closed) {
        err << "kalpview: cannot write the picture to standard output: it is closed\n";
        return kViewFailed;
      }
      in->close();
      std::unique_ptr<PictureFile> svg(new PictureFile(STDOUT_FILENO));
      write_svg(*read.board, *svg, from_stdin ? "standard input" : in_name);
      if (!svg->close()) {
        if (svg->out_of_memory()) throw std::bad_alloc();
        err << "kalpview: cannot write the picture to standard output: "
            << reason(svg->error() != 0 ? svg->error() : EIO) << "\n";
        return kViewFailed;
      }
    } else {
      if (show_summary && is_standard_output(out_name)) {
        err << "kalpview: cannot write " << shown_name(out_name) << ": it is standard output, which gets the summary\n";
        return kViewFailed;
      }
      // Opened against the input, so that OUT can never be the file being
      // drawn; the picture appears whole or not at all, and an old one of the
      // name stays as it was when the new one cannot be written.
      OutputOptions options;
      options.force = true;
      options.out_closed = out_closed;
      OutputFile::Opened opened = OutputFile::open(out_name, in->identity(), options);
      in->close();
      if (opened.refusal == OutputRefusal::no_memory) throw std::bad_alloc();
      const auto cannot_write = [&](OutputRefusal refusal, int error) {
        if (refusal == OutputRefusal::is_board) {
          err << "kalpview: cannot write " << shown_name(out_name) << ": it is " << shown_in
              << " itself, the file being drawn\n";
        } else {
          err << "kalpview: cannot write " << shown_name(out_name) << ": " << reason(error != 0 ? error : EIO) << "\n";
        }
        return kViewFailed;
      };
      if (!opened.output) return cannot_write(opened.refusal, opened.error);
      OutputFile& svg = *opened.output;
      write_svg(*read.board, svg, from_stdin ? "standard input" : in_name);
      if (!svg.close()) {
        if (svg.out_of_memory()) throw std::bad_alloc();
        return cannot_write(svg.refusal(), svg.error());
      }
      if (!svg.commit()) return cannot_write(svg.refusal(), svg.error());
    }
  }
  if (show_summary &&
      !print(out, err, out_closed, header + format_summary(summarize(*read.board)), "summary")) {
    return kViewFailed;
  }
  return damaged ? kViewFailed : kViewOk;
}

}  // namespace

int kalpview_main(int argc, char** argv, std::ostream& out, std::ostream& err, bool out_closed) {
  try {
    Settings settings;
    opterr = 0;  // the messages are ours
    optind = 0;  // a fresh parse
    // "-" first: operands come back in order, whatever POSIXLY_CORRECT says;
    // ':' tells a missing value apart.
    while (true) {
      const int at = optind == 0 ? 1 : optind;
      const int c = getopt_long(argc, argv, "-:bho:", kLongOptions, nullptr);
      if (c == -1) break;
      if (c == kOperand) {
        settings.names.emplace_back(optarg);
      } else if (c == 'b') {
        settings.board = true;
      } else if (c == 'o') {
        if (*optarg == '\0') return usage_error(err, "-o needs the name of a folder");
        settings.folder = optarg;
      } else if (c == kSummary) {
        settings.summary_only = true;
      } else if (c == 'h') {
        return print(out, err, out_closed, std::string(kUsage) + kHelp, "help") ? kViewOk : kViewFailed;
      } else if (c == kVersion) {
        return print(out, err, out_closed, "kalpview " KALPVIEW_VERSION "\n", "version") ? kViewOk : kViewFailed;
      } else {
        const std::string arg = at < argc ? argv[at] : "";
        const bool long_option = arg.starts_with("--");
        const std::string option = long_option ? arg.substr(0, arg.find('=')) : std::string("-") +
                                                                                   static_cast<char>(optopt);
        // A long option given a value that it does not take is ':' to some
        // getopt_long()s, '?' to others.
        if (c == ':' && !(long_option && option.size() < arg.size())) {
          return usage_error(err, "option " + option + " needs a value");
        }
        if (long_option) {
          return usage_error(err, optopt != 0 ? "option " + option + " takes no value" : "unknown option " + option);
        }
        return usage_error(err, "unknown option " + option);
      }
    }
    for (int i = optind; i < argc; ++i) settings.names.emplace_back(argv[i]);
    const std::vector<std::string>& names = settings.names;
    if (names.empty()) return usage_error(err, "no file given");
    if (settings.folder && settings.summary_only) return usage_error(err, "--summary writes no picture: -o has no use");

    std::vector<Job> jobs;
    if (names.size() == 2 && !settings.folder && !settings.summary_only &&
        (ends_with_svg(names[1]) || names[1] == "-")) {
      jobs.push_back({names[0], names[1]});
    } else {
      for (const std::string& name : names) {
        std::optional<std::string> picture;
        if (!settings.summary_only) picture = name == "-" ? "-" : default_picture_name(name, settings.folder);
        jobs.push_back({name, picture});
      }
    }
    if (std::count_if(jobs.begin(), jobs.end(), [](const Job& j) { return j.in == "-"; }) > 1) {
      return usage_error(err, "'-' (standard input) can be read only once");
    }
    // A picture on standard output leaves no room there for a summary.
    const bool show_summary = std::none_of(jobs.begin(), jobs.end(), [](const Job& j) { return j.out == "-"; });
    if (settings.folder) {
      if (const int e = make_folders(*settings.folder); e != 0) {
        err << "kalpview: cannot create the folder " << shown_name(*settings.folder) << ": " << reason(e) << "\n";
        return kViewFailed;
      }
    }
    int status = kViewOk;
    std::vector<std::string> pictures;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      const Job& job = jobs[i];
      // Two files of one picture name: the later one is not drawn over the earlier.
      if (job.out && *job.out != "-") {
        if (std::find(pictures.begin(), pictures.end(), *job.out) != pictures.end()) {
          err << "kalpview: cannot write " << shown_name(*job.out) << ": it is also the picture of an earlier file\n";
          status = kViewFailed;
          continue;
        }
        pictures.push_back(*job.out);
      }
      // Several summaries: each after its file's name, a blank line between them.
      const std::string header =
          jobs.size() > 1 ? (i == 0 ? "" : "\n") + (job.in == "-" ? "standard input" : shown_name(job.in)) + ":\n" : "";
      if (view(job, settings, show_summary, header, out, err, out_closed) != kViewOk) status = kViewFailed;
    }
    return status;
  } catch (const std::bad_alloc&) {
    err << "kalpview: out of memory\n";
    return kViewFailed;
  }
}

}  // namespace kalp::view

#include "kalpview.h"

#include <ostream>

#include "board_summary.h"
#include "board_svg.h"
#include "trax_file.h"
#include "trax_in.h"

namespace kalp::view {

namespace {

constexpr const char* kUsage = "usage: kalpview IN.pcb OUT.svg\n";

constexpr const char* kHelp =
    "\n"
    "Reads a TRAX ASCII PCB file, as kalp writes it, draws the board into the\n"
    "standalone SVG picture OUT.svg and prints a summary of the file: the counts\n"
    "of components, pads, component outline segments and texts, free texts,\n"
    "tracks per layer, vias and board-edge segments, and the board's extent.\n"
    "\n"
    "The picture has y growing upward, as in the file. Every layer is one group\n"
    "with the id \"layer-N\" (the vias are the group \"vias\"), so that an SVG\n"
    "viewer or editor can hide it: 1 and 6 copper, 7 and 8 the component layers,\n"
    "11 the board edge, 13 the pads on both sides.\n"
    "\n"
    "Exit status: 0 when the picture was written; 1 when IN cannot be read or is\n"
    "not a TRAX file (the message names the line), or OUT cannot be written;\n"
    "2 for a wrong command line.\n";

constexpr std::size_t kReadChunk = 1 << 16;

/// The whole file, or nothing when it cannot be opened or read.
std::optional<std::string> read_whole(const std::string& name, std::unique_ptr<FileSource>& file) {
  file = FileSource::open(name);
  if (!file) return std::nullopt;
  std::string bytes;
  if (file->size()) bytes.reserve(static_cast<std::size_t>(*file->size()));
  std::size_t got = 0;
  do {
    bytes.resize(bytes.size() + kReadChunk);
    got = file->read(reinterpret_cast<std::uint8_t*>(bytes.data() + bytes.size() - kReadChunk), kReadChunk);
    bytes.resize(bytes.size() - kReadChunk + got);
  } while (got == kReadChunk);
  if (file->read_failed()) return std::nullopt;
  return bytes;
}

}  // namespace

int kalpview_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::vector<std::string> names;
  bool options = true;
  for (const std::string& a : args) {
    if (options && (a == "--help" || a == "-h")) {
      out << kUsage << kHelp;
      return kViewOk;
    }
    if (options && a == "--") {
      options = false;
    } else if (options && a.size() > 1 && a[0] == '-') {
      err << "kalpview: unknown option " << a << "\n" << kUsage << "(kalpview --help explains)\n";
      return kViewUsage;
    } else {
      names.push_back(a);
    }
  }
  if (names.size() != 2) {
    err << "kalpview: expected two file names, found " << names.size() << "\n"
        << kUsage << "(kalpview --help explains)\n";
    return kViewUsage;
  }
  const std::string& in_name = names[0];
  const std::string& out_name = names[1];

  std::unique_ptr<FileSource> in;
  const std::optional<std::string> text = read_whole(in_name, in);
  if (!text) {
    err << "kalpview: cannot read " << in_name << "\n";
    return kViewFailed;
  }
  const TraxReadResult read = read_trax(*text);
  if (read.error) {
    err << "kalpview: " << in_name << ": " << read.error->message() << "\n";
    return kViewFailed;
  }
  // Opened against the input, so that OUT can never be the file being viewed.
  std::unique_ptr<FdSink> svg = FdSink::open(out_name, *in);
  in->close();
  if (!svg) {
    err << "kalpview: cannot write " << out_name << "\n";
    return kViewFailed;
  }
  write_svg(*read.board, *svg, in_name);
  if (!svg->close()) {
    err << "kalpview: cannot write " << out_name << "\n";
    return kViewFailed;
  }
  out << format_summary(summarize(*read.board));
  return kViewOk;
}

}  // namespace kalp::view

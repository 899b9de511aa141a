// Converts every board file NAME.brd of a folder with the pure conversion,
// into NAME.pcb (the TRAX bytes) and NAME.run (the exit status on the first
// line, then what the run printed) in another folder, byte for byte as the
// conversion gave them; then reads NAME.pcb back as the viewer does and
// draws it into NAME.svg with its summary in NAME.view (or the reader's
// error there, for a TRAX file that cannot be read). The same program built
// for Linux and for Windows gives the files that the test of the two builds
// compares. With THREADS, that many threads share the boards, each converting
// one board at a time, as the command line's batch does.
//
//   kalp_convert_boards BOARD_FOLDER OUT_FOLDER [THREADS]
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "board_summary.h"
#include "board_svg.h"
#include "kalp.h"
#include "trax_in.h"
#include "trax_sink.h"

namespace {

bool write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) std::fprintf(stderr, "kalp_convert_boards: cannot write %s\n", path.string().c_str());
  return static_cast<bool>(out);
}

bool convert(const std::filesystem::path& name, const std::filesystem::path& out) {
  std::ifstream in(name, std::ios::binary);
  const std::vector<std::uint8_t> board{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (!in.good() && !in.eof()) {
    std::fprintf(stderr, "kalp_convert_boards: cannot read %s\n", name.string().c_str());
    return false;
  }
  const kalp::ConversionResult r = kalp::convert_board(board);
  const std::filesystem::path stem = out / name.stem();
  bool ok = write_file(stem.string() + ".pcb", r.trax);
  ok = write_file(stem.string() + ".run", std::to_string(r.status) + "\n" + r.console) && ok;
  const kalp::TraxReadResult read = kalp::read_trax(r.trax);
  std::string view;
  for (const kalp::TraxError& w : read.warnings) view += "warning: " + w.message() + "\n";
  if (read.board) {
    kalp::StringSink svg;
    kalp::view::write_svg(*read.board, svg, name.stem().string() + ".pcb");
    ok = write_file(stem.string() + ".svg", svg.text()) && ok;
    view += kalp::view::format_summary(kalp::view::summarize(*read.board));
  } else {
    view += "error: " + read.error->message() + "\n";
  }
  return write_file(stem.string() + ".view", view) && ok;
}

}  // namespace

int main(int argc, char** argv) {
  const long thread_count_arg = argc == 4 ? std::strtol(argv[3], nullptr, 10) : 1;
  if ((argc != 3 && argc != 4) || thread_count_arg < 1 || thread_count_arg > 64) {
    std::fprintf(stderr, "usage: kalp_convert_boards BOARD_FOLDER OUT_FOLDER [THREADS (1 to 64)]\n");
    return 2;
  }
  const auto thread_count = static_cast<unsigned>(thread_count_arg);
  const std::filesystem::path boards = argv[1];
  const std::filesystem::path out = argv[2];
  std::error_code ec;
  std::filesystem::create_directories(out, ec);
  if (ec) {
    std::fprintf(stderr, "kalp_convert_boards: cannot create %s: %s\n", argv[2], ec.message().c_str());
    return 1;
  }
  std::vector<std::filesystem::path> names;
  for (const std::filesystem::directory_entry& e : std::filesystem::directory_iterator(boards, ec)) {
    if (e.path().extension() == ".brd") names.push_back(e.path());
  }
  if (ec) {
    std::fprintf(stderr, "kalp_convert_boards: cannot read %s: %s\n", argv[1], ec.message().c_str());
    return 1;
  }
  std::sort(names.begin(), names.end());
  std::atomic<std::size_t> next{0};
  std::atomic<bool> ok{true};
  auto work = [&] {
    for (std::size_t i; (i = next++) < names.size();) {
      if (!convert(names[i], out)) ok = false;
    }
  };
  std::vector<std::thread> threads;
  for (unsigned t = 1; t < thread_count; ++t) threads.emplace_back(work);
  work();
  for (std::thread& t : threads) t.join();
  std::printf("%zu boards converted\n", names.size());
  return ok ? 0 : 1;
}

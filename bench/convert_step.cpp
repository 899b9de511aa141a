// The conversion to the TRAX text alone, timed in a fresh process as
// `kalp --to=kicad` runs it: the board read whole into memory, the step
// threads started, then one kalp_convert into a StringSink with room for
// four times the board. Prints the step's time and its page faults.
//
//   convert_step BOARD THREADS [copy]
//
// copy: the board's sections are copied into buffers of their own, as a
// source that lends nothing makes the run do.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "kalp.h"
#include "parallel.h"
#include "trax_sink.h"

namespace {

// The same bytes, never lent.
class CopySource final : public kalp::BoardSource {
 public:
  explicit CopySource(kalp::MemorySource& in) : in_(in) {}
  bool seek(std::uint32_t position) override { return in_.seek(position); }
  std::size_t read(std::uint8_t* dest, std::size_t n) override { return in_.read(dest, n); }
  kalp::ReadStop stop() const override { return in_.stop(); }

 private:
  kalp::MemorySource& in_;
};

long faults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: convert_step BOARD THREADS [copy]\n");
    return 2;
  }
  const unsigned threads = static_cast<unsigned>(std::atoi(argv[2]));
  // Started first, as kalp starts them before it reads the board.
  if (threads > 1) kalp::start_step_threads();
  std::ifstream file(argv[1], std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const bool copy = argc > 3 && std::strcmp(argv[3], "copy") == 0;
  kalp::MemorySource memory(bytes);
  CopySource copied(memory);
  kalp::BoardSource& in = copy ? static_cast<kalp::BoardSource&>(copied) : memory;
  std::ostringstream console;
  kalp::RunOptions options;
  options.threads = threads;
  const long faults_before = faults();
  const auto start = std::chrono::steady_clock::now();
  kalp::StringSink trax;
  trax.reserve(4 * bytes.size());
  const int status = kalp::kalp_convert(in, trax, console, options);
  const auto end = std::chrono::steady_clock::now();
  const long step_faults = faults() - faults_before;
  std::printf("%.3f ms %ld faults status %d, %zu bytes\n", std::chrono::duration<double, std::milli>(end - start).count(),
              step_faults, status, trax.text().size());
  return 0;
}

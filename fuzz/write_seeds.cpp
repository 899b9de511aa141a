// Writes every valid and damaged board of the test cases, one file each,
// into FOLDER; given TRAX_FOLDER and PLAN_FOLDER too, it writes the fuzz
// seed corpora: the large boards as well, the TRAX file of each board into
// TRAX_FOLDER and the command lines of the command-line target into
// PLAN_FOLDER.
//   kalp_fuzz_seeds FOLDER [TRAX_FOLDER PLAN_FOLDER]
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "board_cases.h"
#include "kalp.h"
#include "plan_seeds.h"

namespace {

bool write(const std::filesystem::path& path, const char* bytes, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes, static_cast<std::streamsize>(size));
  out.close();
  if (!out) std::fprintf(stderr, "kalp_fuzz_seeds: cannot write %s\n", path.c_str());
  return static_cast<bool>(out);
}

bool make_folder(const char* name) {
  std::error_code ec;
  std::filesystem::create_directories(name, ec);
  if (ec) std::fprintf(stderr, "kalp_fuzz_seeds: cannot create %s: %s\n", name, ec.message().c_str());
  return !ec;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4) {
    std::fprintf(stderr, "usage: kalp_fuzz_seeds FOLDER [TRAX_FOLDER PLAN_FOLDER]\n");
    return 2;
  }
  const bool seeds = argc == 4;
  if (!make_folder(argv[1]) || (seeds && (!make_folder(argv[2]) || !make_folder(argv[3])))) return 1;
  std::vector<kalp::test::NamedBoard> boards = kalp::test::valid_boards();
  for (kalp::test::DamagedBoard& b : kalp::test::damaged_boards()) boards.push_back({b.name, std::move(b.bytes)});
  if (seeds) {
    for (kalp::test::NamedBoard& b : kalp::test::large_boards()) boards.push_back(std::move(b));
  }
  bool ok = true;
  for (const kalp::test::NamedBoard& b : boards) {
    ok = write(std::filesystem::path(argv[1]) / (b.name + ".brd"), reinterpret_cast<const char*>(b.bytes.data()),
               b.bytes.size()) &&
         ok;
    if (!seeds) continue;
    const std::string trax = kalp::convert_board(b.bytes).trax;
    ok = write(std::filesystem::path(argv[2]) / (b.name + ".pcb"), trax.data(), trax.size()) && ok;
  }
  if (seeds) {
    int n = 0;
    for (const std::vector<std::uint8_t>& line : kalp::fuzz::plan_seeds()) {
      ok = write(std::filesystem::path(argv[3]) / ("line-" + std::to_string(n++)),
                 reinterpret_cast<const char*>(line.data()), line.size()) &&
           ok;
    }
  }
  return ok ? 0 : 1;
}

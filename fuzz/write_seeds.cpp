// Writes the fuzz seed corpus: every valid and damaged board of the test
// cases, one file each. kalp_fuzz_seeds FOLDER
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "board_cases.h"

namespace {

bool write(const std::filesystem::path& folder, const kalp::test::NamedBoard& b) {
  const std::filesystem::path path = folder / (b.name + ".brd");
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.bytes.data()), static_cast<std::streamsize>(b.bytes.size()));
  out.close();
  if (!out) std::fprintf(stderr, "kalp_fuzz_seeds: cannot write %s\n", path.c_str());
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kalp_fuzz_seeds FOLDER\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    std::fprintf(stderr, "kalp_fuzz_seeds: cannot create %s: %s\n", argv[1], ec.message().c_str());
    return 1;
  }
  bool ok = true;
  for (const kalp::test::NamedBoard& b : kalp::test::valid_boards()) ok = write(folder, b) && ok;
  for (const kalp::test::DamagedBoard& b : kalp::test::damaged_boards()) ok = write(folder, {b.name, b.bytes}) && ok;
  return ok ? 0 : 1;
}

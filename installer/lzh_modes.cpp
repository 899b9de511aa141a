// lzh_modes IN OUT NAME=MODE...: writes OUT, the LHA archive IN with every
// entry marked as written on Unix, with the octal permissions MODE of its
// NAME, owner and group 0 and its own time. A build step for kalp.lzh: jlha
// packs and compresses, but writes no Unix attributes.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "lzh_header.h"

namespace {

constexpr int kStatusFailed = 1;
constexpr int kStatusUsage = 2;

int usage() {
  std::fputs("usage: lzh_modes IN OUT NAME=MODE...\n", stderr);
  return kStatusUsage;
}

int fail(const std::string& file, const std::string& message) {
  std::fprintf(stderr, "lzh_modes: %s: %s\n", file.c_str(), message.c_str());
  return kStatusFailed;
}

bool read_all(const std::string& path, std::vector<std::uint8_t>& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// An octal permission of at most four digits: "755", "0644".
bool parse_mode(std::string_view text, std::uint16_t& mode) {
  if (text.empty() || text.size() > 4) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '7') return false;
    value = value * 8 + static_cast<unsigned>(c - '0');
  }
  mode = static_cast<std::uint16_t>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return usage();
  const std::string in_path = argv[1];
  const std::string out_path = argv[2];
  kalpset::LzhModes modes;
  for (int i = 3; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const std::size_t equals = arg.rfind('=');
    std::uint16_t mode = 0;
    if (equals == std::string_view::npos || equals == 0 || !parse_mode(arg.substr(equals + 1), mode)) {
      std::fprintf(stderr, "lzh_modes: not NAME=MODE with an octal MODE: %s\n", argv[i]);
      return usage();
    }
    modes.emplace(arg.substr(0, equals), mode);
  }

  std::vector<std::uint8_t> archive;
  if (!read_all(in_path, archive)) return fail(in_path, std::strerror(errno));
  const kalpset::LzhRewrite rewritten = kalpset::with_unix_attributes(archive, modes);
  if (!rewritten.ok()) return fail(in_path, rewritten.error);

  // The archive appears whole under its name or not at all.
  const std::string temporary = out_path + ".part";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(rewritten.bytes.data()),
              static_cast<std::streamsize>(rewritten.bytes.size()));
    out.close();
    if (!out) {
      const int error = errno;
      std::remove(temporary.c_str());
      return fail(temporary, std::strerror(error));
    }
  }
  if (std::rename(temporary.c_str(), out_path.c_str()) != 0) {
    const int error = errno;
    std::remove(temporary.c_str());
    return fail(out_path, std::strerror(error));
  }
  return 0;
}

// Files that hold nothing of a board, and boards, with what the command
// line makes of each: shared by the tests in memory and those through the
// real kalp program.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "board_builder.h"
#include "kalp.h"

namespace kalp::test {

inline std::string as_string(const fixture::Bytes& b) { return std::string(b.begin(), b.end()); }

inline const fixture::Bytes& demo_bytes() {
  static const fixture::Bytes bytes = fixture::build(fixture::demo_board());
  return bytes;
}

inline std::string demo_cut(std::size_t size) { return as_string(demo_bytes()).substr(0, size); }

inline std::string demo_trax() { return convert_board(demo_bytes()).trax; }

constexpr const char* kText =
    "Rescued from the shelf in the lab: six disks of boards, two of them\n"
    "unreadable in places. The boards are in the folders named after the\n"
    "projects; the notes about each are in this file. Ask before you\n"
    "throw any of them away, some are the only copies that are left.\n";

inline std::uint32_t crc32(const std::string& data) {
  std::uint32_t crc = 0xffffffffu;
  for (unsigned char c : data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// A zip archive of one file, stored without compression.
inline std::string zip_of(const std::string& name, const std::string& data) {
  fixture::Bytes b;
  auto u16 = [&](std::uint32_t v) { fixture::put_u16(b, static_cast<std::uint16_t>(v)); };
  auto u32 = [&](std::uint32_t v) {
    u16(v & 0xffff);
    u16(v >> 16);
  };
  auto chars = [&](const std::string& s) { b.insert(b.end(), s.begin(), s.end()); };
  const std::uint32_t crc = crc32(data);
  const auto size = static_cast<std::uint32_t>(data.size());
  const auto name_size = static_cast<std::uint32_t>(name.size());
  u32(0x04034b50);  // local file header
  u16(10), u16(0), u16(0), u16(0), u16(0x5821);
  u32(crc), u32(size), u32(size), u16(name_size), u16(0);
  chars(name);
  chars(data);
  const auto directory = static_cast<std::uint32_t>(b.size());
  u32(0x02014b50);  // central directory header
  u16(20), u16(10), u16(0), u16(0), u16(0), u16(0x5821);
  u32(crc), u32(size), u32(size), u16(name_size), u16(0), u16(0), u16(0), u16(0), u32(0), u32(0);
  chars(name);
  const auto directory_size = static_cast<std::uint32_t>(b.size()) - directory;
  u32(0x06054b50);  // end of central directory
  u16(0), u16(0), u16(1), u16(1), u32(directory_size), u32(directory), u16(0);
  return as_string(b);
}

inline const std::string& png() {
  static const std::string bytes = [] {
    std::ifstream file(std::string(KALP_SOURCE_DIR) + "/examples/demo.png", std::ios::binary);
    return std::string{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  }();
  return bytes;
}

// Each kind of file, with what the command line makes of it: the reason it
// is no board, or nothing for a board whose TRAX file is written.
struct Case {
  const char* name;
  std::string bytes;
  std::optional<std::string> reason;
};

inline std::vector<Case> cases() {
  return {
      {"empty", "", "the file is empty"},
      {"six_bytes", "hello\n", "it ends at byte 6, inside the 48-byte head"},
      {"text", kText, "no record of any section could be read before the damage at byte 48"},
      {"trax", demo_trax(), "it is a TRAX file"},
      {"kicad", "(kicad_pcb (version 20211014) (generator kalp)\n)\n", "it is a KiCad board file"},
      {"zip", zip_of("NOTES.TXT", kText), "no record of any section could be read before the damage at byte 48"},
      {"png", png(), "no record of any section could be read before the damage at byte 48"},
      {"47_bytes", demo_cut(47), "it ends at byte 47, inside the 48-byte head"},
      // A whole head whose first section ends before its first record: a cut board.
      {"whole_head", demo_cut(48), std::nullopt},
      {"cut_board", demo_cut(400), std::nullopt},
      {"empty_board", std::string(48, '\0'), std::nullopt},
      {"whole_board", as_string(demo_bytes()), std::nullopt},
  };
}

inline fixture::Bytes bytes_of(const std::string& s) { return fixture::Bytes(s.begin(), s.end()); }

}  // namespace kalp::test

// The hidden name under which an output file is written before it gets its
// own, shared by the POSIX and the Windows output files.
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace kalp {

// Temporary names carry at most this much of the output name, so that they
// stay within the file system's limit on a name.
inline constexpr std::size_t kTemporaryBaseLength = 64;

// A fresh hidden name beside the output file: ".NAME.kalp-" and 12 hex
// digits, different for each call of one process (`process_id` is its id).
inline std::string temporary_name(const std::string& base, std::uint64_t process_id) {
  static std::atomic<std::uint64_t> counter{0};
  static const std::uint64_t seed =
      process_id << 32 ^ static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  // splitmix64: distinct counters give distinct, well spread names.
  std::uint64_t z = seed + 0x9e3779b97f4a7c15u * ++counter;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
  z ^= z >> 31;
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "%012llx", static_cast<unsigned long long>(z & 0xffffffffffffu));
  std::string name(1, '.');
  name += base.substr(0, kTemporaryBaseLength);
  name += ".kalp-";
  name += suffix;
  return name;
}

}  // namespace kalp

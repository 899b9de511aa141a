// The decimal digits of the TRAX file's numbers, each worked out as one word.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kalp::digits {

/// A number's decimal digits in one word: no sign, no leading zeros, "0" for
/// zero; the first digit in the lowest byte, a blank right after the last,
/// and the count of digits in the highest byte. Stored, it takes all 8
/// bytes; those past what is wanted of it are scratch, to be overwritten or
/// left beyond the committed end.
using Word = std::uint64_t;

inline std::size_t count(Word word) { return static_cast<std::size_t>(word >> 56); }

/// Stores the word at `at` and returns the end of its digits.
inline char* put(char* at, Word word) {
  const std::size_t n = count(word);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  std::memcpy(at, &word, sizeof word);
  return at + n;
}

/// Stores the word at `at` and returns the end of its digits and the blank
/// after them.
inline char* put_spaced(char* at, Word word) { return put(at, word) + 1; }

/// The digits of every 16-bit number, 512 KB: one load a number. The run
/// touches only the part that its board's numbers need. In the browser
/// page's WebAssembly it is worked out when the module starts (in about a
/// millisecond), so that it does not make the page 700 KB larger.
#if defined(__EMSCRIPTEN__)
extern std::array<Word, 65536> kEvery16Bit;
#else
extern const std::array<Word, 65536> kEvery16Bit;
#endif

namespace detail {

// "0000" to "9999", the first digit in the lowest byte, for the four low
// digits of a number of five; and the shift that takes off their leading
// zeros for a number of four or fewer, with the count of digits left.
struct Group {
  std::uint32_t chars;
  std::uint8_t shift;
  std::uint8_t count;
};
inline constexpr auto kGroups = [] {
  std::array<Group, 10000> groups{};
  for (std::uint32_t i = 0; i < 10000; ++i) {
    const std::uint32_t n = i >= 1000 ? 4 : i >= 100 ? 3 : i >= 10 ? 2 : 1;
    groups[i].chars = ('0' + i / 1000) | ('0' + i / 100 % 10) << 8 | ('0' + i / 10 % 10) << 16 | ('0' + i % 10) << 24;
    groups[i].shift = static_cast<std::uint8_t>(8 * (4 - n));
    groups[i].count = static_cast<std::uint8_t>(n);
  }
  return groups;
}();

inline constexpr auto kEvery8Bit = [] {
  std::array<Word, 256> words{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    const std::uint32_t n = i >= 100 ? 3 : i >= 10 ? 2 : 1;
    Word chars = 0;
    for (std::uint32_t v = i, k = n; k > 0; v /= 10) chars |= Word{'0' + v % 10} << (8 * --k);
    words[i] = chars | Word{' '} << 8 * n | Word{n} << 56;
  }
  return words;
}();

}  // namespace detail

/// A 16-bit number from the 10,000 four-digit groups (80 KB): a division by
/// 10000 and a load. Slower than the table of every number (1.4 to 1.8 times
/// on the largest boards), for builds that cannot hold that table.
inline Word of_u16_by_groups(std::uint16_t value) {
  const std::uint32_t v = value;
  const std::uint32_t top = v / 10000u;
  const detail::Group& low = detail::kGroups[v - top * 10000u];
  if (v >= 10000) return ('0' + top) | Word{low.chars} << 8 | Word{' '} << 40 | Word{5} << 56;
  return (low.chars >> low.shift | Word{' '} << 8 * low.count) | Word{low.count} << 56;
}

inline Word of_u16(std::uint16_t value) { return kEvery16Bit[value]; }

namespace detail {

// A number below 1000 as a word (digits, blank, count), and, 1000 entries
// on, the same three digits with their leading zeros and the blank but no
// count, to follow the thousands of a larger number.
inline constexpr auto kBelowThousand = [] {
  std::array<Word, 2000> words{};
  for (std::uint32_t i = 0; i < 1000; ++i) {
    const std::uint32_t n = i >= 100 ? 3 : i >= 10 ? 2 : 1;
    Word chars = 0;
    for (std::uint32_t v = i, k = n; k > 0; v /= 10) chars |= Word{'0' + v % 10} << (8 * --k);
    words[i] = chars | Word{' '} << 8 * n | Word{n} << 56;
    words[1000 + i] = ('0' + i / 100) | Word{'0' + i / 10 % 10} << 8 | Word{'0' + i % 10} << 16 | Word{' '} << 24;
  }
  return words;
}();

// The thousands of a 16-bit number, 1 to 65: their digits, the shift that
// puts the three digits below them after those (byte 6) and the count of
// all the number's digits (byte 7); 0 for none.
inline constexpr auto kThousands = [] {
  std::array<Word, 66> words{};
  for (std::uint32_t i = 1; i < 66; ++i) {
    const std::uint32_t n = i >= 10 ? 2 : 1;
    const Word chars = n == 1 ? Word{'0' + i} : ('0' + i / 10) | Word{'0' + i % 10} << 8;
    words[i] = chars | Word{8 * n} << 48 | Word{n + 3} << 56;
  }
  return words;
}();

}  // namespace detail

/// A 16-bit number from its thousands and the three digits below them:
/// two loads from tables of 16 KB, which stay in the processor's cache, and
/// a few more operations than the table of every number takes. For the
/// records that hold a few numbers each (pads, texts, components), whose
/// numbers would otherwise each wait for a line of the large table that
/// the board's writing has pushed out of the cache.
inline Word of_u16_by_thousands(std::uint16_t value) {
  const std::uint32_t v = value;
  const auto thousands = static_cast<std::uint32_t>((std::uint64_t{v} * 67109u) >> 26);  // v / 1000
  const std::uint32_t below = v - thousands * 1000u;
  const Word head = detail::kThousands[thousands];
  const Word tail = detail::kBelowThousand[below + (thousands != 0 ? 1000u : 0u)];
  return head | tail << (head >> 48 & 0xff);
}

/// Reads the whole table once, in order, as a run does before the walks of
/// a large board: the processor streams the 512 KB in within some tens of
/// microseconds, where a board of scattered numbers would otherwise wait
/// for each of its 8192 lines of 64 bytes one at a time.
void warm_up() noexcept;

inline Word of_u8(std::uint8_t value) { return detail::kEvery8Bit[value]; }

}  // namespace kalp::digits

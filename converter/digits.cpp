#include "digits.h"

namespace kalp::digits {

namespace {

// Each number's digits are those of its tenth and one more: one step a number.
constexpr void every_16_bit_number(std::array<Word, 65536>& words) {
  for (std::uint32_t i = 0; i < 10; ++i) words[i] = ('0' + i) | Word{' '} << 8 | Word{1} << 56;
  for (std::uint32_t i = 10; i < words.size(); ++i) {
    const Word head = words[i / 10];
    const Word n = head >> 56;
    const Word digits = head & ~(Word{0xff} << 8 * n) & 0xffffffffffu;  // without the blank
    words[i] = digits | Word{'0' + i % 10} << 8 * n | Word{' '} << 8 * (n + 1) | (n + 1) << 56;
  }
}

#if !defined(__EMSCRIPTEN__)
constexpr std::array<Word, 65536> every_16_bit_number() {
  std::array<Word, 65536> words{};
  every_16_bit_number(words);
  return words;
}
#endif

}  // namespace

#if defined(__EMSCRIPTEN__)

// Zeros in the module's memory, which its file does not carry, filled in
// before main() and before any conversion.
std::array<Word, 65536> kEvery16Bit;

namespace {

[[maybe_unused]] const bool filled = [] {
  every_16_bit_number(kEvery16Bit);
  return true;
}();

}  // namespace

#else

constinit const std::array<Word, 65536> kEvery16Bit = every_16_bit_number();

#endif

namespace {

// Where warm_up() leaves what it read, so that the reads are not left out.
volatile Word warmed;

}  // namespace

void warm_up() noexcept {
  Word sum = 0;
  for (std::size_t i = 0; i < kEvery16Bit.size(); i += 64 / sizeof(Word)) sum += kEvery16Bit[i];
  warmed = sum;
}

}  // namespace kalp::digits

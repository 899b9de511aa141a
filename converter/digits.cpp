#include "digits.h"

namespace kalp::digits {

// Not in the WebAssembly, where it would make the page 700 KB larger.
#if !defined(__EMSCRIPTEN__)

namespace {

// Each number's digits are those of its tenth and one more: one step a number.
constexpr std::array<Word, 65536> every_16_bit_number() {
  std::array<Word, 65536> words{};
  for (std::uint32_t i = 0; i < 10; ++i) words[i] = ('0' + i) | Word{' '} << 8 | Word{1} << 56;
  for (std::uint32_t i = 10; i < words.size(); ++i) {
    const Word head = words[i / 10];
    const Word n = head >> 56;
    const Word digits = head & ~(Word{0xff} << 8 * n) & 0xffffffffffu;  // without the blank
    words[i] = digits | Word{'0' + i % 10} << 8 * n | Word{' '} << 8 * (n + 1) | (n + 1) << 56;
  }
  return words;
}

}  // namespace

constinit const std::array<Word, 65536> kEvery16Bit = every_16_bit_number();

#endif

}  // namespace kalp::digits

// The sink's fast paths against plain references: the number formatters
// against std::to_chars for every value they take, and a whole board written
// through the smallest buffer against the same board through the usual one.
#include "trax_sink.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "board_builder.h"
#include "kalp.h"

namespace kalp {
namespace {

std::string decimal(std::uint32_t value) {
  char digits[16];
  return std::string(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

// Room for the scratch that a formatter may write past its digits.
struct Room {
  char bytes[TraxSink::kNumberRoom + 8] = {};
  static_assert(sizeof(digits::Word) <= TraxSink::kNumberRoom);
  std::string text(const char* end) const { return std::string(bytes, end); }
};

TEST(NumberFormat, EverySixteenBitValue) {
  for (std::uint32_t v = 0; v <= 0xffff; ++v) {
    Room r;
    ASSERT_EQ(decimal(v), r.text(TraxSink::format_u16(r.bytes, static_cast<std::uint16_t>(v)))) << v;
  }
}

// The four-digit groups, for a build that cannot hold the table of every number.
TEST(NumberFormat, EverySixteenBitValueFromTheFourDigitGroups) {
  for (std::uint32_t v = 0; v <= 0xffff; ++v) {
    Room r;
    ASSERT_EQ(decimal(v), r.text(digits::put(r.bytes, digits::of_u16_by_groups(static_cast<std::uint16_t>(v))))) << v;
  }
}

// The thousands and the three digits below them, for the records of few numbers.
TEST(NumberFormat, EverySixteenBitValueFromTheThousands) {
  for (std::uint32_t v = 0; v <= 0xffff; ++v) {
    Room r;
    const digits::Word word = digits::of_u16_by_thousands(static_cast<std::uint16_t>(v));
    ASSERT_EQ(digits::of_u16(static_cast<std::uint16_t>(v)) & 0xffffffffffffu, word & 0xffffffffffffu) << v;
    ASSERT_EQ(digits::count(digits::of_u16(static_cast<std::uint16_t>(v))), digits::count(word)) << v;
    ASSERT_EQ(decimal(v) + " ", r.text(digits::put_spaced(r.bytes, word))) << v;
  }
}

TEST(NumberFormat, EveryByteValue) {
  for (std::uint32_t v = 0; v <= 0xff; ++v) {
    Room r;
    ASSERT_EQ(decimal(v), r.text(TraxSink::format_u8(r.bytes, static_cast<std::uint8_t>(v)))) << v;
  }
}

TEST(NumberFormat, WiderValuesAndTheBordersBetweenThePaths) {
  for (std::uint32_t v : {0u, 9u, 10u, 9999u, 10000u, 65535u, 65536u, 99999u, 100000u, 4294967295u}) {
    Room r;
    EXPECT_EQ(decimal(v), r.text(TraxSink::format_u(r.bytes, v))) << v;
  }
}

// Texts of every length up to five words, without a line end and with a
// line feed or a carriage return at every place, against a plain copy that
// writes each as a blank; every other byte, zero and 26 included, is copied.
TEST(TextCopy, EveryLengthAndEveryPlaceOfALineEnd) {
  for (char line_end : {'\n', '\r'}) {
    for (std::size_t count = 0; count <= 40; ++count) {
      for (std::size_t at = 0; at <= count; ++at) {  // at == count: none
        std::string text(count, 'x');
        for (std::size_t i = 0; i < count; ++i) text[i] = static_cast<char>(i % 3 == 0 ? i % 10 : 'A' + i % 26);
        if (at < count) text[at] = line_end;
        std::string expected = text;
        if (at < count) expected[at] = ' ';
        char out[40 + 1] = {};
        bool found = false;
        const char* end = TraxSink::copy_text(out, reinterpret_cast<const std::uint8_t*>(text.data()), count, found);
        ASSERT_EQ(expected, std::string(static_cast<const char*>(out), end)) << count << " " << at;
        EXPECT_EQ(at < count, found) << count << " " << at;
      }
    }
  }
}

// Every byte value at every place of a word: only 10 and 13 are line ends.
TEST(TextCopy, OnlyLineFeedAndCarriageReturnAreLineEnds) {
  for (unsigned value = 0; value < 256; ++value) {
    for (std::size_t at = 0; at < 16; ++at) {
      std::string text(16, 'a');
      text[at] = static_cast<char>(value);
      char out[16];
      bool found = false;
      TraxSink::copy_text(out, reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), found);
      const bool line_end = value == 10 || value == 13;
      EXPECT_EQ(line_end, found) << value << " at " << at;
      EXPECT_EQ(line_end ? ' ' : static_cast<char>(value), out[at]) << value << " at " << at;
    }
  }
}

std::string convert_through(std::span<const std::uint8_t> board, std::size_t capacity) {
  MemorySource in(board);
  StringSink out(capacity);
  std::ostringstream console;
  EXPECT_EQ(kStatusOk, kalp_convert(in, out, console));
  return out.text();
}

// Records built in place, texts copied in one pass and numbers that straddle
// the end of the buffer: the smallest buffer takes every slow path.
TEST(TraxSink, ABoardThroughTheSmallestBufferIsTheSameFile) {
  const fixture::Bytes board = fixture::build(fixture::max_board(0.05));
  const std::string usual = convert_through(board, TraxSink::kDefaultCapacity);
  EXPECT_EQ(usual, convert_through(board, 10));
  EXPECT_EQ(usual, convert_through(board, 127));
  EXPECT_EQ(usual, convert_through(board, 4096 + 3));
  EXPECT_EQ(usual, convert_through(board, 40000));
}

// Records the length of every write it is handed.
class ChunkSink final : public TraxSink {
 public:
  explicit ChunkSink(std::size_t capacity) : TraxSink(capacity) {}
  std::vector<std::size_t> chunks;
  std::string text;

 protected:
  bool drain(const char* data, std::size_t n) override {
    chunks.push_back(n);
    text.append(data, n);
    return true;
  }
};

// Each write but the last is a whole number of buffers long, so that every chunk
// starts at a multiple of the capacity in the file, whatever straddles it.
TEST(TraxSink, EveryChunkButTheLastIsWholeBuffers) {
  const fixture::Bytes board = fixture::build(fixture::max_board(0.05));
  const std::string usual = convert_through(board, TraxSink::kDefaultCapacity);
  // The last is larger than the part of the buffer whose pages come first.
  for (std::size_t capacity : {std::size_t{10}, std::size_t{127}, std::size_t{4096 + 3}, std::size_t{40000}}) {
    SCOPED_TRACE(capacity);
    MemorySource in(board);
    ChunkSink out(capacity);
    std::ostringstream console;
    EXPECT_EQ(kStatusOk, kalp_convert(in, out, console));
    ASSERT_FALSE(out.chunks.empty());
    for (std::size_t i = 0; i + 1 < out.chunks.size(); ++i) {
      ASSERT_EQ(0u, out.chunks[i] % capacity) << "chunk " << i;
    }
    EXPECT_LE(out.chunks.back(), capacity);
    EXPECT_EQ(usual, out.text);
  }
}

// A destination that throws has failed, as one that returns false: nothing
// is thrown out of a write, the sink drops what follows and close() tells.
class ThrowingSink final : public TraxSink {
 public:
  ThrowingSink() : TraxSink(16) {}
  int drains = 0;

 protected:
  bool drain(const char*, std::size_t) override {
    ++drains;
    throw std::runtime_error("no room");
  }
};

TEST(TraxSink, ADestinationThatThrowsHasFailed) {
  ThrowingSink sink;
  EXPECT_NO_THROW(sink.write("0123456789abcdefXYZ"));
  EXPECT_TRUE(sink.failed());
  EXPECT_NO_THROW(sink.commit(TraxSink::format_u16(sink.room(TraxSink::kLineRoom), 65535)));
  EXPECT_NO_THROW(sink.write("more than sixteen bytes of text"));
  EXPECT_FALSE(sink.close());
  EXPECT_EQ(1, sink.drains);
}

TEST(TraxSink, ShortAndLongTextsWithLineEndsAtTheBufferEnd) {
  const std::string short_text = "\nA\rB\n";
  const std::string long_text = std::string(130, 'x') + "\n" + std::string(120, 'y') + "\r";
  std::string expected;
  for (const std::string* t : {&short_text, &long_text}) {
    for (char c : *t) expected += c == '\n' || c == '\r' ? ' ' : c;
  }
  for (std::size_t fill = 0; fill < 40; ++fill) {
    StringSink sink(32);
    sink.write(std::string(fill, '.'));
    for (const std::string* t : {&short_text, &long_text}) {
      EXPECT_TRUE(sink.put_text(reinterpret_cast<const std::uint8_t*>(t->data()), t->size()));
    }
    EXPECT_FALSE(sink.put_text(reinterpret_cast<const std::uint8_t*>(long_text.data()), 130));
    EXPECT_EQ(std::string(fill, '.') + expected + std::string(130, 'x'), sink.text()) << fill;
  }
}

// Numbers, records built in place, texts with line ends and long writes:
// a sink whose buffer could not be allocated writes them all the same.
TEST(TraxSink, WithoutItsBufferItWritesTheSameThroughItsReserve) {
  auto write_all = [](TraxSink& sink) {
    const std::string long_write(1000, 'w');
    for (std::uint32_t i = 0; i < 2000; ++i) {
      sink.put_u(i * 2654435761u);
      sink.put(' ');
      char* at = TraxSink::format_u16(sink.room(TraxSink::kLineRoom), static_cast<std::uint16_t>(i));
      *at++ = '\r';
      *at++ = '\n';
      sink.commit(at);
      std::string text(i % 200, static_cast<char>('a' + i % 26));
      if (!text.empty()) text[i % text.size()] = '\n';
      sink.put_text(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
      if (i % 100 == 0) sink.write(long_write);
    }
  };
  StringSink usual;
  write_all(usual);
  StringSink reserve(TraxSink::kDefaultCapacity, true);
  write_all(reserve);
  EXPECT_FALSE(usual.out_of_memory());
  EXPECT_TRUE(reserve.out_of_memory());
  EXPECT_EQ(usual.text(), reserve.text());
}

TEST(StringSink, TakenTextIsAllThatWasWrittenAndTheSinkGoesOnEmpty) {
  const std::string part(100000, 'x');
  for (const std::size_t room : {std::size_t{0}, std::size_t{10}, std::size_t{1} << 20}) {
    StringSink sink(4096);
    sink.reserve(room);
    for (int i = 0; i < 7; ++i) sink.write(part + std::to_string(i));
    sink.put('!');  // still in the buffer when the text is taken
    std::string want;
    for (int i = 0; i < 7; ++i) want += part + std::to_string(i);
    EXPECT_EQ(want + "!", sink.take()) << room;
    EXPECT_EQ("", sink.text()) << room;
    sink.write("again");
    EXPECT_EQ("again", sink.take()) << room;
  }
}

}  // namespace
}  // namespace kalp

// The one buffered sink that the TRAX file is written through.
#pragma once

#include <array>
#include <bit>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace kalp {

/// Appends bytes to a fixed buffer and hands it to its destination in large
/// chunks. The first failure of the destination is kept; later writes are
/// dropped and close() reports it.
class TraxSink {
 public:
  static constexpr std::size_t kDefaultCapacity = 64 * 1024;

  explicit TraxSink(std::size_t capacity = kDefaultCapacity);
  virtual ~TraxSink();
  TraxSink(const TraxSink&) = delete;
  TraxSink& operator=(const TraxSink&) = delete;

  void write(std::string_view s) {
    if (s.size() <= capacity_ - used_) {
      std::memcpy(buffer_.get() + used_, s.data(), s.size());
      used_ += s.size();
    } else {
      write_slow(s);
    }
  }

  void put(char c) {
    if (used_ == capacity_) flush();
    buffer_[used_++] = c;
  }

  /// The DOS line end.
  void line_end() { write("\r\n"); }

  /// An unsigned decimal: no sign, no padding, "0" for zero.
  void put_u(std::uint32_t value) {
    char* at = room(kNumberRoom);
    commit(format_u(at, value));
  }

  /// Characters of a text, each byte as it is, except that a line feed inside
  /// the text becomes CR LF like every other line end of the file.
  void put_text(const std::uint8_t* text, std::size_t count) {
    // A short text is copied in one pass that doubles its line feeds' room at most.
    if (count <= kShortText && 2 * count <= capacity_ - used_) {
      char* at = buffer_.get() + used_;
      for (std::size_t i = 0; i < count; ++i) {
        const char c = static_cast<char>(text[i]);
        if (c == '\n') *at++ = '\r';
        *at++ = c;
      }
      used_ = static_cast<std::size_t>(at - buffer_.get());
    } else {
      put_long_text(text, count);
    }
  }

  /// The most that one line built with room() may take: eight numbers of up
  /// to ten digits with their blanks, the line end and the slack of format_u.
  static constexpr std::size_t kLineRoom = 128;

  /// Room for n bytes (at most kLineRoom) to be written directly; commit()
  /// takes the end of what was written. Between the two, nothing else may be
  /// written to the sink.
  char* room(std::size_t n) {
    if (capacity_ - used_ >= n) return buffer_.get() + used_;
    return room_slow(n);
  }
  void commit(char* end) {
    if (staged_) {
      commit_staged(end);
    } else {
      used_ = static_cast<std::size_t>(end - buffer_.get());
    }
  }

  /// Writes value in decimal at `at` and returns the end of its digits. It may
  /// write up to kNumberRoom bytes, of which those past the digits are scratch.
  static char* format_u(char* at, std::uint32_t value) {
    if (value <= 0xffff && std::endian::native == std::endian::little) return format_u16(at, value);
    return std::to_chars(at, at + kMaxDigits, value).ptr;
  }
  static constexpr std::size_t kNumberRoom = 10;  // 4294967295

  /// Hands everything buffered to the destination.
  void flush();

  /// Flushes and closes the destination. False when any write or the close failed.
  bool close();

  bool failed() const { return failed_; }

 protected:
  /// Writes all n bytes or returns false.
  virtual bool drain(const char* data, std::size_t n) = 0;
  /// Releases the destination; false when that fails.
  virtual bool finish() { return true; }

 private:
  static constexpr std::size_t kMaxDigits = kNumberRoom;
  static constexpr std::size_t kShortText = 64;
  void write_slow(std::string_view s);
  void put_long_text(const std::uint8_t* text, std::size_t count);
  char* room_slow(std::size_t n);
  void commit_staged(char* end);

  // Up to five digits without a branch: all five are laid out in one word,
  // lowest byte first, and the leading zeros are shifted out.
  static char* format_u16(char* at, std::uint32_t value) {
    const std::uint32_t low = value % 10000;
    std::uint64_t word = std::uint64_t{'0' + value / 10000} | std::uint64_t{kDigitPairs[low / 100]} << 8 |
                         std::uint64_t{kDigitPairs[low % 100]} << 24;
    const unsigned digits = 1u + (value >= 10) + (value >= 100) + (value >= 1000) + (value >= 10000);
    word >>= 8 * (5 - digits);
    std::memcpy(at, &word, sizeof word);
    return at + digits;
  }

  // "00" to "99", each pair as one little-endian word.
  static constexpr auto kDigitPairs = [] {
    std::array<std::uint16_t, 100> pairs{};
    for (unsigned i = 0; i < 100; ++i) pairs[i] = static_cast<std::uint16_t>(('0' + i / 10) | ('0' + i % 10) << 8);
    return pairs;
  }();

  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_;
  std::size_t used_ = 0;
  bool failed_ = false;
  bool closed_ = false;
  bool staged_ = false;  // room() handed out staging_: the buffer is smaller than the line
  char staging_[kLineRoom];
};

/// Collects the file in memory, for tests, fuzzing and benchmarks.
class StringSink final : public TraxSink {
 public:
  explicit StringSink(std::size_t capacity = kDefaultCapacity) : TraxSink(capacity) {}
  ~StringSink() override;
  /// Everything written so far, once flushed.
  const std::string& text() {
    flush();
    return text_;
  }

 protected:
  bool drain(const char* data, std::size_t n) override {
    text_.append(data, n);
    return true;
  }

 private:
  std::string text_;
};

}  // namespace kalp

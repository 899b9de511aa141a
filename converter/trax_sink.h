// The one buffered sink that the TRAX file is written through.
#pragma once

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
    if (capacity_ - used_ < kMaxDigits) flush();
    char* at = buffer_.get() + used_;
    used_ += static_cast<std::size_t>(std::to_chars(at, at + kMaxDigits, value).ptr - at);
  }

  /// Characters of a text, each byte as it is, except that a line feed inside
  /// the text becomes CR LF like every other line end of the file.
  void put_text(const std::uint8_t* text, std::size_t count);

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
  static constexpr std::size_t kMaxDigits = 10;  // 4294967295
  void write_slow(std::string_view s);

  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_;
  std::size_t used_ = 0;
  bool failed_ = false;
  bool closed_ = false;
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

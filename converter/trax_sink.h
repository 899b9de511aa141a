// The one buffered sink that the TRAX file is written through.
#pragma once

#include <array>
#include <bit>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "digits.h"

namespace kalp {

/// Appends bytes to a fixed buffer and hands it to its destination in large
/// chunks: every chunk but the last is exactly as long as the buffer, so that
/// each lands on a multiple of the capacity in the file, where the page cache
/// takes it in whole large pages. The first failure of the destination is
/// kept; later writes are dropped and close() reports it.
class TraxSink {
 public:
  // Large enough that the writes of a big file cost few system calls, small
  // enough to stay a minor part of the run's memory.
  static constexpr std::size_t kDefaultCapacity = 256 * 1024;

  /// Allocates the buffer without throwing. When memory has run out (or, for
  /// tests, fail_allocation is set), the sink still works through a small
  /// buffer of its own and out_of_memory() tells it.
  explicit TraxSink(std::size_t capacity = kDefaultCapacity, bool fail_allocation = false);
  virtual ~TraxSink();
  TraxSink(const TraxSink&) = delete;
  TraxSink& operator=(const TraxSink&) = delete;

  // Between the calls below, fewer than limit_ bytes wait in the buffer.

  void write(std::string_view s) {
    if (s.size() < limit_ - used_) {
      std::memcpy(buffer_ + used_, s.data(), s.size());
      used_ += s.size();
    } else {
      write_slow(s);
    }
  }

  void put(char c) {
    buffer_[used_++] = c;
    if (used_ >= limit_) reach_limit();
  }

  /// The DOS line end.
  void line_end() {
    char* at = room(2);
    at[0] = '\r';
    at[1] = '\n';
    commit(at + 2);
  }

  /// An unsigned decimal: no sign, no padding, "0" for zero.
  void put_u(std::uint32_t value) { commit(format_u(room(kNumberRoom), value)); }

  /// Characters of a text, each byte as it is, except that a line end (byte
  /// 10 or 13) inside the text is written as a blank, so that the text stays
  /// on its own line. True when the text held one.
  bool put_text(const std::uint8_t* text, std::size_t count) {
    bool line_end = false;
    for (; count > kShortText; text += kShortText, count -= kShortText) {
      commit(copy_text(room(kShortText), text, kShortText, line_end));
    }
    commit(copy_text(room(count), text, count, line_end));
    return line_end;
  }

  /// The most that one record built with room() may take: its tag line, a
  /// line of up to eight numbers of five digits and a 12-character name line,
  /// with the scratch of the formatting.
  static constexpr std::size_t kLineRoom = 128;

  /// Room for n bytes (at most kLineRoom) to be written directly; commit()
  /// takes the end of what was written. Between the two, nothing else may be
  /// written to the sink. There is always room: the buffer reaches kLineRoom
  /// bytes past its capacity, and what lands there goes on into the next chunk.
  char* room(std::size_t n) noexcept {
    static_cast<void>(n);
    return buffer_ + used_;
  }
  void commit(char* end) noexcept {
    used_ = static_cast<std::size_t>(end - buffer_);
    if (used_ >= limit_) reach_limit();
  }
  /// For a writer that builds many records before it commits: each record
  /// may be built at the cursor while the cursor lies below room_end(); once
  /// it reaches it, commit() takes the cursor and room() and room_end() give
  /// the next ones.
  char* room_end() const noexcept { return buffer_ + limit_; }

  /// Copies count bytes of a text to `at`, a line end (byte 10 or 13) as a
  /// blank, and returns the end: exactly count bytes. The one place where a
  /// text's own bytes enter the file; line_end is set when it held a line end.
  static char* copy_text(char* at, const std::uint8_t* text, std::size_t count, bool& line_end) {
    // Eight bytes at a time while they hold no line end, the last eight
    // overlapping the ones before them; never a byte outside the text.
    std::size_t i = 0;
    if (count >= 8) {
      for (;;) {
        const std::size_t next = i + 8 <= count ? i : count - 8;
        std::uint64_t word;
        std::memcpy(&word, text + next, sizeof word);
        if (has_line_end(word)) break;
        // next is i, or less where the last eight overlap the bytes before.
        std::memcpy(at - (i - next), &word, sizeof word);
        at += next + 8 - i;
        i = next + 8;
        if (i == count) return at;
      }
    }
    for (; i < count; ++i) {
      const char c = static_cast<char>(text[i]);
      const bool ends = c == '\n' || c == '\r';
      line_end |= ends;
      *at++ = ends ? ' ' : c;
    }
    return at;
  }

  /// The formatters write a number in decimal at `at` and return the end of
  /// its digits. They may write up to kNumberRoom bytes; those past the digits
  /// are scratch, to be overwritten or left beyond the committed end.
  static constexpr std::size_t kNumberRoom = 10;  // 4294967295
  static char* format_u(char* at, std::uint32_t value) {
    if (value <= 0xffff) return format_u16(at, static_cast<std::uint16_t>(value));
    return std::to_chars(at, at + kNumberRoom, value).ptr;
  }
  static char* format_u16(char* at, std::uint16_t value) { return digits::put(at, digits::of_u16(value)); }
  static char* format_u8(char* at, std::uint8_t value) { return digits::put(at, digits::of_u8(value)); }

  /// Hands everything buffered to the destination.
  void flush();

  /// Flushes and closes the destination. False when any write or the close failed.
  bool close();

  bool failed() const { return failed_; }

  /// Whether start_over() can take back what was written: the destination
  /// is a file of the sink's own that it may empty again.
  virtual bool can_start_over() const { return false; }
  /// Takes back everything written, buffered or handed over, so that the
  /// file is written again from its start. False, and the sink has failed,
  /// when the destination could not be emptied.
  bool start_over();

  /// The buffer could not be allocated.
  bool out_of_memory() const { return out_of_memory_; }

  /// What fills a stretch of text in place: exactly its n bytes from `at`.
  using Fill = void (*)(void* context, char* at) noexcept;
  /// What faults in the pages of the n bytes from `at` before they are
  /// filled, writing none of them, so that the writer's threads take the
  /// faults side by side rather than the destination's one thread.
  using Populate = void (*)(void* context, void* at, std::size_t n) noexcept;
  /// For a writer that makes n bytes at once, perhaps on several threads,
  /// straight into the destination: everything buffered is handed over,
  /// then fill(context, at) writes the n bytes that follow it. False, and
  /// nothing written, where the destination gives no such room or has
  /// failed; the writer then writes through the buffer as ever.
  virtual bool append_in_place(std::size_t n, Fill fill, void* context, Populate populate = nullptr) {
    static_cast<void>(n);
    static_cast<void>(fill);
    static_cast<void>(context);
    static_cast<void>(populate);
    return false;
  }

  /// Where the next byte written will land in the destination's own storage,
  /// and the bytes from there that fit before that storage has to move: for
  /// a writer that faults in the pages of text still to come ahead, while it
  /// makes the text before them. Nothing where the destination gives no room
  /// in place (a file) or has failed.
  virtual std::span<char> room_ahead() { return {}; }

 protected:
  /// The bytes written and not yet handed over.
  std::size_t buffered() const { return used_; }
  /// Writes all n bytes or returns false.
  virtual bool drain(const char* data, std::size_t n) = 0;
  /// Releases the destination; false when that fails.
  virtual bool finish() { return true; }
  /// Empties the destination for start_over(); false when it cannot.
  virtual bool empty_destination() { return false; }

 private:
  static constexpr std::size_t kMaxDigits = kNumberRoom;
  // A text is copied in pieces of at most this many bytes, each of which
  // fits the room past the capacity.
  static constexpr std::size_t kShortText = kLineRoom;
  // The bytes at the start whose pages fault in as they are written; past
  // them, pages are populated ahead, twice as many each time.
  static constexpr std::size_t kFirstPopulated = 16 * 1024;
  // Whether any of the eight bytes is a line feed (10) or a carriage return
  // (13): whether a byte of word ^ 10 or of word ^ 13 is zero.
  static bool has_line_end(std::uint64_t word) {
    constexpr std::uint64_t kOnes = 0x0101010101010101u;
    const std::uint64_t lf = word ^ (10 * kOnes);
    const std::uint64_t cr = word ^ (13 * kOnes);
    return ((((lf - kOnes) & ~lf) | ((cr - kOnes) & ~cr)) & (0x80 * kOnes)) != 0;
  }
  void write_slow(std::string_view s);
  // Hands the first n bytes of the buffer to the destination, unless it has
  // failed before. A destination that throws has failed like one that
  // returns false, so that no write can throw out of a record half built.
  void hand_over(std::size_t n) noexcept;
  // Hands every whole chunk of the buffer to the destination in one write and
  // moves what lies past them to the front.
  void hand_over_chunks() noexcept;
  // The buffer is full, or its pages are faulted in only up to here: hands
  // it over, or faults in the next part, so that fewer than limit_ bytes
  // wait again.
  void reach_limit() noexcept;

  std::unique_ptr<char[]> owned_;
  char* buffer_;
  std::size_t capacity_;
  std::size_t used_ = 0;
  // The buffer's pages are faulted in as the first file fills it, a part at
  // a time (a small file needs few of them): limit_ is capacity_, or less
  // while populated_, the bytes from the start whose pages are in, falls
  // short of the whole buffer.
  std::size_t limit_ = 0;
  std::size_t populated_ = 0;
  bool failed_ = false;
  bool out_of_memory_ = false;
  bool closed_ = false;
  char reserve_[2 * kLineRoom];  // the buffer when memory ran out, and its room past the capacity
};

/// Collects the file in memory, for tests, fuzzing and benchmarks.
class StringSink final : public TraxSink {
 public:
  explicit StringSink(std::size_t capacity = kDefaultCapacity, bool fail_allocation = false)
      : TraxSink(capacity, fail_allocation) {}
  ~StringSink() override;
  /// Everything written so far, once flushed.
  const std::string& text() {
    flush();
    return text_;
  }
  /// Room for a text of n bytes, so that it does not grow by copies into
  /// ever larger blocks, each of fresh pages; only what is written is
  /// touched. Without the room the text grows as it would have.
  void reserve(std::size_t n) noexcept {
    try {
      text_.reserve(n);
    } catch (...) {
    }
  }
  /// Everything written so far, flushed and moved out, so that a reader can
  /// own it without a copy; the collected text is empty afterwards.
  std::string take() {
    flush();
    std::string text;
    text.swap(text_);
    return text;
  }
  bool can_start_over() const override { return true; }
  /// The n bytes are filled in at the text's end, where its room (see
  /// reserve()) has them, without being written through the buffer. The
  /// text grows by n bytes set to zero first: populate, when given, faults
  /// their pages in before, so that setting them costs no faults here, and
  /// with them those of the bytes still buffered, which go to the text
  /// first. False when the text cannot grow by n.
  bool append_in_place(std::size_t n, Fill fill, void* context, Populate populate = nullptr) override;
  /// The text's reserved room behind its end and what waits in the buffer.
  std::span<char> room_ahead() override;

 protected:
  /// A text that cannot grow is a failed write.
  bool drain(const char* data, std::size_t n) override;
  bool empty_destination() override {
    text_.clear();
    return true;
  }

 private:
  // The least chunk whose pages drain() faults in by one call.
  static constexpr std::size_t kPopulatedDrain = 64 * 1024;
  std::string text_;
};

}  // namespace kalp

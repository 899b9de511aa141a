// The TRAX writer: every record kind in its exact line layout.
//
// Numbers are plain unsigned decimals separated by one blank; every position
// is written as x and then MAX_EDAG minus y, taken modulo 65536, because TRAX
// counts y from the other side of the board.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "trax.h"
#include "trax_sink.h"

namespace kalp {

inline constexpr std::uint16_t kInitialMaxEdag = 32000;

/// The writer's state: the output and the board extent that every y is flipped against.
struct TraxOut {
  explicit TraxOut(TraxSink& sink) : out_handle(sink) {}
  TraxSink& out_handle;
  std::uint16_t MAX_EDAG = kInitialMaxEdag;
  // The end point of the track written last, as written: the digits of x and
  // of the flipped y. A path's next segment starts there, and its digits are
  // taken over instead of worked out again. They are keyed by the numbers as
  // written, so that a change of MAX_EDAG cannot make them stale.
  std::uint32_t last_end_key = 0;
  digits::Word last_end_x = digits::of_u8(0);
  digits::Word last_end_y = digits::of_u8(0);
};

/// A frame line such as "COMP"; the line end is added here.
void out_frame(TraxOut& w, std::string_view line);

/// size characters of str and a line end; "*?*" in their place when size is
/// 0. A line end inside the text is written as a blank: true when it held one.
bool out_str(TraxOut& w, std::uint16_t size, const std::uint8_t* str);
bool out_str(TraxOut& w, std::uint16_t size, const char* str);

void out_t_xy(TraxOut& w, const TRAX_XY& xy);
void out_t_pad_xy(TraxOut& w, const TRAX_XY& xy);
inline void out_t_line(TraxOut& w, const TRAX_LINE& line);
inline void out_t_via(TraxOut& w, const TRAX_VIA& via);
/// True when the pad name held a line end (written as a blank).
bool out_t_pad(TraxOut& w, const TRAX_PAD& pad);
/// True when the text held a line end (written as a blank).
bool out_t_string(TraxOut& w, const TRAX_STRING& str);
void out_t_head_str_flag(TraxOut& w, const TRAX_STRING& str);
void out_t_comp_ref(TraxOut& w, const TRAX_COMP_REF& ref);
/// The texts of a component head that held a line end (written as a blank).
struct CompHeadLineEnds {
  bool designator = false;
  bool pattern = false;
  bool common = false;
};
CompHeadLineEnds out_t_comp_head(TraxOut& w, const TRAX_COMP_HEAD& comp);

// The pieces of a record's lines. Each record is built in place in the
// sink's buffer at a cursor, after one check for room. The fields are copied
// out of the record first: a store through the cursor could change any of
// them in the compiler's eyes, which would load each again after it.
namespace trax_text {

inline digits::Word digits_of(std::uint8_t value) { return digits::of_u8(value); }
inline digits::Word digits_of(std::uint16_t value) { return digits::of_u16(value); }

/// A number's digits and the blank after them.
inline char* spaced(char* at, digits::Word word) { return digits::put_spaced(at, word); }

template <typename Field>
char* number(char* at, Field value) {
  return spaced(at, digits_of(value));
}

inline char* line_end(char* at) {
  std::memcpy(at, "\r\n", 2);
  return at + 2;
}

template <typename Field>
char* last_number(char* at, Field value) {
  return line_end(digits::put(at, digits_of(value)));
}

/// The kind tag on a line of its own. A tag is one of the six constants of
/// two letters, none of them a line feed, so it is copied as it is.
inline char* tag_line(char* at, const char* tag) {
  std::memcpy(at, tag, 2);
  return line_end(at + 2);
}

inline std::uint16_t flipped(const TraxOut& w, std::uint16_t y) { return static_cast<std::uint16_t>(w.MAX_EDAG - y); }

/// A vertex of a walk, its x and flipped y worked out once, for the end of
/// one track and the start of the next.
struct Point {
  digits::Word x;
  digits::Word y;
};

inline Point point(std::uint16_t max_edag, std::uint16_t x, std::uint16_t y) {
  return {digits_of(x), digits_of(static_cast<std::uint16_t>(max_edag - y))};
}

/// A track (tag, both points, width, lay) from digits worked out before.
inline char* track_line(char* at, const char* tag, Point from, Point to, digits::Word width, digits::Word lay) {
  at = tag_line(at, tag);
  at = spaced(spaced(at, from.x), from.y);
  at = spaced(spaced(at, to.x), to.y);
  at = spaced(at, width);
  return line_end(digits::put(at, lay));
}

/// A via (tag, centre, size, drill 0) from digits worked out before.
inline char* via_line(char* at, const char* tag, Point centre, digits::Word size) {
  at = tag_line(at, tag);
  at = spaced(spaced(at, centre.x), centre.y);
  at = spaced(at, size);
  return line_end(digits::put(at, digits::of_u8(0)));
}

}  // namespace trax_text

/// Writes the tracks and vias of a converter's loop, nine in ten of a large
/// board's records, exactly as out_t_line and out_t_via do. The records are
/// built straight into the sink's buffer at a cursor of its own, so that a
/// loop keeps the cursor, MAX_EDAG and the last end point in registers
/// instead of storing and loading them through the sink for every record;
/// they go back to the sink and the writer when it ends. Nothing else may be
/// written to the sink while it lives.
class TrackWriter {
 public:
  explicit TrackWriter(TraxOut& w) noexcept
      : w_(w),
        o_(w.out_handle),
        at_(o_.room(TraxSink::kLineRoom)),
        end_(o_.room_end()),
        max_edag_(w.MAX_EDAG),
        last_key_(w.last_end_key),
        last_x_(w.last_end_x),
        last_y_(w.last_end_y) {}
  ~TrackWriter() noexcept {
    o_.commit(at_);
    w_.last_end_key = last_key_;
    w_.last_end_x = last_x_;
    w_.last_end_y = last_y_;
  }
  TrackWriter(const TrackWriter&) = delete;
  TrackWriter& operator=(const TrackWriter&) = delete;

  // The records come by value: a record that the caller keeps in memory
  // would be loaded again after every store through the cursor.
  void line(const TRAX_LINE line) noexcept {
    using namespace trax_text;
    const std::uint16_t y1 = flipped(line.xy1.y);
    const std::uint16_t y2 = flipped(line.xy2.y);
    char* at = tag_line(at_, line.flag_string);
    if ((std::uint32_t{line.xy1.x} | std::uint32_t{y1} << 16) == last_key_) {
      at = spaced(spaced(at, last_x_), last_y_);
    } else {
      at = number(number(at, line.xy1.x), y1);
    }
    last_key_ = std::uint32_t{line.xy2.x} | std::uint32_t{y2} << 16;
    last_x_ = digits_of(line.xy2.x);
    last_y_ = digits_of(y2);
    at = spaced(spaced(at, last_x_), last_y_);
    at = number(at, line.width);
    advance(last_number(at, line.lay));
  }

  using Point = trax_text::Point;
  Point point(std::uint16_t x, std::uint16_t y) const noexcept { return trax_text::point(max_edag_, x, y); }

  /// A track (tag, both points, width, lay) from digits worked out before,
  /// exactly as line() writes it.
  void line(const char* tag, Point from, Point to, digits::Word width, digits::Word lay) noexcept {
    advance(trax_text::track_line(at_, tag, from, to, width, lay));
  }

  /// A via (tag, centre, size, drill 0) from digits worked out before,
  /// exactly as via() writes it.
  void via(const char* tag, Point centre, digits::Word size) noexcept {
    advance(trax_text::via_line(at_, tag, centre, size));
  }

  void via(const TRAX_VIA via) noexcept {
    using namespace trax_text;
    char* at = tag_line(at_, via.flag_string);
    at = number(at, via.xy.x);
    at = number(at, flipped(via.xy.y));
    at = number(at, via.R);
    advance(last_number(at, via.r));
  }

 private:
  std::uint16_t flipped(std::uint16_t y) const { return static_cast<std::uint16_t>(max_edag_ - y); }
  void advance(char* at) noexcept {
    at_ = at;
    if (at_ < end_) return;
    o_.commit(at_);
    at_ = o_.room(TraxSink::kLineRoom);
    end_ = o_.room_end();
  }

  TraxOut& w_;
  TraxSink& o_;
  char* at_;
  char* end_;
  const std::uint16_t max_edag_;
  // The end point of the track written last (see TraxOut).
  std::uint32_t last_key_;
  digits::Word last_x_;
  digits::Word last_y_;
};

/// Writes a walk's tracks and vias as TrackWriter does, into a stretch of
/// the text of exactly the length that TrackCounter gave for the same walk,
/// and nothing outside it: the stretches of other parts lie right before and
/// after it, written at the same time on other threads. A record is built
/// with scratch bytes past its end; the last records, within kLineRoom of
/// the stretch's end, are built in a buffer of its own and copied in.
class PartWriter {
 public:
  using Point = trax_text::Point;
  PartWriter(char* begin, char* end, std::uint16_t max_edag) noexcept : end_(end), max_edag_(max_edag) {
    if (static_cast<std::size_t>(end - begin) > TraxSink::kLineRoom) {
      at_ = begin;
      near_end_ = end - TraxSink::kLineRoom;
    } else {
      to_tail(begin);
    }
  }
  PartWriter(const PartWriter&) = delete;
  PartWriter& operator=(const PartWriter&) = delete;

  Point point(std::uint16_t x, std::uint16_t y) const noexcept { return trax_text::point(max_edag_, x, y); }
  void line(const char* tag, Point from, Point to, digits::Word width, digits::Word lay) noexcept {
    advance(trax_text::track_line(at_, tag, from, to, width, lay));
  }
  void via(const char* tag, Point centre, digits::Word size) noexcept {
    advance(trax_text::via_line(at_, tag, centre, size));
  }
  /// Copies the last records into the stretch. True when they filled it exactly.
  bool finish() noexcept {
    const auto written = static_cast<std::size_t>(at_ - tail_);
    const auto left = static_cast<std::size_t>(end_ - tail_at_);
    std::memcpy(tail_at_, tail_, std::min(written, left));
    return !overrun_ && written == left;
  }

 private:
  // What is left of the stretch, at most kLineRoom bytes, is built in tail_.
  void to_tail(char* at) noexcept {
    tail_at_ = at;
    at_ = tail_;
    near_end_ = tail_ + TraxSink::kLineRoom + 1;
  }
  void advance(char* at) noexcept {
    at_ = at;
    if (at_ < near_end_) return;
    if (tail_at_ == nullptr && at_ <= end_) return to_tail(at_);
    // More than the count gave: nothing more reaches the stretch, and finish() says so.
    if (tail_at_ == nullptr) to_tail(end_);
    at_ = tail_;
    overrun_ = true;
  }

  char* at_ = nullptr;
  char* near_end_ = nullptr;
  char* const end_;
  char* tail_at_ = nullptr;  // where the records built in tail_ belong
  bool overrun_ = false;
  const std::uint16_t max_edag_;
  char tail_[2 * TraxSink::kLineRoom];
};

/// Counts the bytes that TrackWriter would write for the same calls. A
/// point's digits are only counted, without a look into the table.
class TrackCounter {
 public:
  struct Point {
    std::size_t digits;  // of x and of the flipped y
  };
  explicit TrackCounter(std::uint16_t max_edag) noexcept : max_edag_(max_edag) {}
  Point point(std::uint16_t x, std::uint16_t y) const noexcept {
    return {digits_of(x) + digits_of(static_cast<std::uint16_t>(max_edag_ - y))};
  }
  void line(const char*, Point from, Point to, digits::Word width, digits::Word lay) noexcept {
    // The tag line, five numbers each with its blank, the last and the line end.
    length_ += 4 + from.digits + to.digits + digits::count(width) + digits::count(lay) + 5 + 2;
  }
  void via(const char*, Point centre, digits::Word size) noexcept {
    // The tag line, three numbers each with its blank, the drill 0 and the line end.
    length_ += 4 + centre.digits + digits::count(size) + 3 + 1 + 2;
  }
  std::size_t length() const noexcept { return length_; }

 private:
  static std::size_t digits_of(std::uint16_t v) noexcept {
    return 1 + std::size_t{v >= 10} + std::size_t{v >= 100} + std::size_t{v >= 1000} + std::size_t{v >= 10000};
  }
  const std::uint16_t max_edag_;
  std::size_t length_ = 0;
};

inline void out_t_line(TraxOut& w, const TRAX_LINE& line) { TrackWriter(w).line(line); }

inline void out_t_via(TraxOut& w, const TRAX_VIA& via) { TrackWriter(w).via(via); }

}  // namespace kalp

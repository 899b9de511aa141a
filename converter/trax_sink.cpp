#include "trax_sink.h"

#include <algorithm>
#include <new>
#include <stdexcept>

#include "buffer_pages.h"

namespace kalp {

TraxSink::TraxSink(std::size_t capacity, bool fail_allocation) {
  capacity_ = std::max(capacity, kMaxDigits);
  if (!fail_allocation) owned_.reset(new (std::nothrow) char[capacity_ + kLineRoom]);
  if (owned_) {
    buffer_ = owned_.get();
  } else {
    // Line by line through the reserve, the run can still finish the file it began.
    out_of_memory_ = true;
    buffer_ = reserve_;
    capacity_ = std::min(capacity_, sizeof reserve_ - kLineRoom);
  }
  // The first few pages are left to fault in as they are written: a small
  // file needs only them, and a call to populate them would cost more.
  populated_ = std::min(capacity_ + kLineRoom, kFirstPopulated);
  limit_ = std::min(capacity_, populated_);
}

TraxSink::~TraxSink() = default;

void TraxSink::flush() {
  if (used_ == 0) return;
  hand_over(used_);
  used_ = 0;
}

void TraxSink::hand_over(std::size_t n) noexcept {
  if (failed_) return;
  try {
    if (!drain(buffer_, n)) failed_ = true;
  } catch (...) {
    failed_ = true;
  }
}

void TraxSink::hand_over_chunks() noexcept {
  const std::size_t whole = used_ - used_ % capacity_;
  hand_over(whole);
  used_ -= whole;
  // Less than kLineRoom bytes; they overlap the chunk only in a buffer smaller than that.
  std::memmove(buffer_, buffer_ + whole, used_);
}

void TraxSink::reach_limit() noexcept {
  if (used_ >= capacity_) hand_over_chunks();
  const std::size_t whole = capacity_ + kLineRoom;
  while (used_ >= limit_ && populated_ < whole) {
    // Twice as much each time: a large file has all its pages in after a few calls.
    const std::size_t next = std::min(whole, std::max(2 * populated_, kFirstPopulated));
    populate_pages(buffer_ + populated_, next - populated_);
    populated_ = next;
    limit_ = std::min(capacity_, populated_);
  }
}

void TraxSink::write_slow(std::string_view s) {
  while (!s.empty()) {
    if (used_ >= limit_) reach_limit();
    const std::size_t n = std::min(s.size(), limit_ - used_);
    std::memcpy(buffer_ + used_, s.data(), n);
    used_ += n;
    s.remove_prefix(n);
    if (used_ >= limit_) reach_limit();
  }
}

bool TraxSink::start_over() {
  used_ = 0;
  if (!failed_ && (closed_ || !empty_destination())) failed_ = true;
  return !failed_;
}

bool TraxSink::close() {
  if (closed_) return !failed_;
  flush();
  closed_ = true;
  if (!finish()) failed_ = true;
  return !failed_;
}

StringSink::~StringSink() = default;

bool StringSink::drain(const char* data, std::size_t n) {
  try {
    // A chunk that fits the text's room is copied into pages faulted in by
    // one call, rather than one fault a page; a short one is not worth it.
    const std::size_t size = text_.size();
    if (n >= kPopulatedDrain && text_.capacity() - size >= n) populate_pages(text_.data() + size, n);
    text_.append(data, n);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

std::span<char> StringSink::room_ahead() {
  const std::size_t end = text_.size() + buffered();
  if (failed() || end >= text_.capacity()) return {};
  return {text_.data() + end, text_.capacity() - end};
}

bool StringSink::append_in_place(std::size_t n, Fill fill, void* context, Populate populate) {
  // The pages of the bytes still buffered are faulted in with the stretch's,
  // on the writer's threads, where the text has or gets room for both; if it
  // does not, only the stretch's, after them.
  const std::size_t waiting = buffered();
  bool populated = false;
  if (populate != nullptr && waiting != 0 && !failed()) {
    const std::size_t size = text_.size();
    try {
      if (text_.capacity() - size < waiting + n) text_.reserve(size + waiting + n);
      populate(context, text_.data() + size, waiting + n);
      populated = true;
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
  }
  flush();
  if (failed()) return false;
  const std::size_t old = text_.size();
  try {
    if (text_.capacity() - old < n) text_.reserve(old + n);
    // The room beyond the text's end is the string's own storage; faulting
    // its pages in changes none of its bytes.
    if (populate != nullptr && !populated) populate(context, text_.data() + old, n);
    text_.resize(old + n);
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  fill(context, text_.data() + old);
  return true;
}

}  // namespace kalp

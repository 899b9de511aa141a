// StringSink's text filled in place. Built as C++23 where the compiler can,
// for std::string::resize_and_overwrite: it grows the text without writing
// its new bytes first, so that the pages of a stretch filled on a step
// thread are faulted in there, side by side with the others, and not all on
// the caller's thread by a resize that sets them to zero.
#include <new>
#include <stdexcept>
#include <string>

#include "trax_sink.h"

namespace kalp {

bool StringSink::append_in_place(std::size_t n, Fill fill, void* context) {
  flush();
  if (failed()) return false;
  const std::size_t old = text_.size();
  try {
#if defined(__cpp_lib_string_resize_and_overwrite)
    text_.resize_and_overwrite(old + n, [&](char* at, std::size_t) noexcept {
      fill(context, at + old);
      return old + n;
    });
#else
    text_.resize(old + n);
    fill(context, text_.data() + old);
#endif
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  return true;
}

}  // namespace kalp

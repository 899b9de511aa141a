#include "buffer_pages.h"

#include <algorithm>
#include <cstdint>

#include "parallel.h"

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace kalp {

void populate_pages(void* data, std::size_t size) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  // Every page that the bytes touch. Those at the edges hold other bytes of
  // the same mapping too; populating changes no byte of them.
  const auto at = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = at & ~(page - 1);
  const std::uintptr_t end = (at + size + page - 1) & ~(page - 1);
  if (size == 0) return;
  // A failure (an older kernel, no memory left) only leaves the faults to come later.
  static_cast<void>(::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE));
#else
  static_cast<void>(data);
  static_cast<void>(size);
#endif
}

std::span<const PageRange> outside(PageRange range, std::uintptr_t begin, std::uintptr_t end,
                                   PageRange (&rest)[2]) noexcept {
  const auto at = reinterpret_cast<std::uintptr_t>(range.data);
  const std::uintptr_t range_end = at + range.size;
  std::size_t n = 0;
  if (range.size == 0) return {rest, n};
  if (begin >= end) {
    rest[n++] = range;
    return {rest, n};
  }
  if (at < begin) rest[n++] = {range.data, static_cast<std::size_t>(std::min(range_end, begin) - at)};
  if (range_end > end) {
    const std::uintptr_t from = std::max(at, end);
    rest[n++] = {static_cast<char*>(range.data) + (from - at), static_cast<std::size_t>(range_end - from)};
  }
  return {rest, n};
}

void populate_pages_in_stretches(std::span<const PageRange> ranges, unsigned threads) noexcept {
  constexpr std::size_t kStretch = std::size_t{1} << 20;
  const auto stretches_of = [](const PageRange& r) { return (r.size + kStretch - 1) / kStretch; };
  std::size_t stretches = 0;
  for (const PageRange& r : ranges) stretches += stretches_of(r);
  run_parts(threads, stretches, [&](std::size_t i) noexcept {
    // Stretch i counted through the ranges in turn: they are few.
    std::size_t r = 0;
    for (; i >= stretches_of(ranges[r]); ++r) i -= stretches_of(ranges[r]);
    const std::size_t at = i * kStretch;
    populate_pages(static_cast<char*>(ranges[r].data) + at, std::min(kStretch, ranges[r].size - at));
  });
}

}  // namespace kalp

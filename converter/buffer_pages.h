// The pages of a new buffer, faulted in ahead of its first use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kalp {

/// Makes the pages of [data, data + size) present and writable in
/// one system call, where the system has one (Linux 5.14 and later), and
/// does nothing elsewhere or when the call fails: the pages are then faulted
/// in one by one as they are first written, as they would be anyway. The
/// bytes are left as they are. On a virtual machine a page faulted in on its
/// first touch costs several microseconds, nearly twice as much as in here.
void populate_pages(void* data, std::size_t size);

/// A stretch of memory whose pages are to be faulted in ahead.
struct PageRange {
  void* data;
  std::size_t size;
};

/// The bytes of `range` outside the stretch [begin, end) of addresses: the
/// part before it and the part behind it, into `rest`, which it returns cut
/// to those that hold bytes: the whole range where the stretch is empty,
/// nothing where the range is.
std::span<const PageRange> outside(PageRange range, std::uintptr_t begin, std::uintptr_t end,
                                   PageRange (&rest)[2]) noexcept;

/// populate_pages for every range, cut into stretches of 1 MB that up to
/// `threads` step threads take in turn (run_parts). Threads that fault pages
/// side by side in small stretches of one block wait on one another for its
/// page tables: 4 MB of fresh pages take about 2 ms on one thread, 1.2 ms on
/// four threads in stretches of 1 MB, but 3.7 ms on eight in stretches of
/// 128 KB; more than about four threads fault them no faster.
void populate_pages_in_stretches(std::span<const PageRange> ranges, unsigned threads) noexcept;

}  // namespace kalp

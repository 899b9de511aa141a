#include "buffer_pages.h"

#include <cstdint>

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

}  // namespace kalp

// On Windows a board is read, never mapped (see board_file.cpp): a
// MappedBytes never maps.
#include "mapped_bytes.h"

namespace kalp {

bool MappedBytes::map(int, off_t, std::size_t, std::size_t& got) {
  got = 0;
  return false;
}

void MappedBytes::unmap() {}

std::optional<std::size_t> MappedBytes::lost() const { return std::nullopt; }

}  // namespace kalp

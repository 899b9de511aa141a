// Little-endian loads and a bounded view over a loaded section.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace kalp {

inline std::uint8_t load_u8(std::span<const std::uint8_t, 1> b) { return b[0]; }

inline std::uint16_t load_u16le(std::span<const std::uint8_t, 2> b) {
  return static_cast<std::uint16_t>(std::uint16_t{b[0]} | std::uint16_t{b[1]} << 8);
}

inline std::uint32_t load_u32le(std::span<const std::uint8_t, 4> b) {
  return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
         std::uint32_t{b[3]} << 24;
}

/// A non-owning view of one buffer. Every access is checked against its size;
/// a field that does not lie wholly inside the view is never read.
class ByteView {
 public:
  ByteView() = default;
  ByteView(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  ByteView(const std::uint8_t* begin, const std::uint8_t* end)
      : data_(begin), size_(static_cast<std::size_t>(end - begin)) {}
  explicit ByteView(std::span<const std::uint8_t> s) : data_(s.data()), size_(s.size()) {}

  std::size_t size() const { return size_; }
  const std::uint8_t* data() const { return data_; }

  /// True when [offset, offset + n) lies inside the view; never wraps.
  bool has(std::size_t offset, std::size_t n) const {
    return offset <= size_ && n <= size_ - offset;
  }

  /// The N bytes at offset, or nothing when they run past the end.
  template <std::size_t N>
  std::optional<std::span<const std::uint8_t, N>> fixed(std::size_t offset) const {
    if (!has(offset, N)) return std::nullopt;
    return std::span<const std::uint8_t, N>(data_ + offset, N);
  }

  /// The n bytes at offset as a view of their own, or nothing when they run past the end.
  std::optional<ByteView> sub(std::size_t offset, std::size_t n) const {
    if (!has(offset, n)) return std::nullopt;
    return ByteView(data_ + offset, n);
  }

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace kalp

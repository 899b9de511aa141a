// Bytes of a file mapped into memory, kept safe from the file shrinking.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace kalp {

/// A range of a file mapped read-only, each page touched once when mapped.
///
/// A mapped page whose file has shrunk below it, or that its disk can no
/// longer give, ends the program with SIGBUS when it is touched. While a
/// range is mapped, a handler puts a page of zeros in place of such a page
/// and notes where the first one lay, so the bytes read as zeros from there
/// and lost() tells it. The handler serves the thread that mapped the range:
/// each thread may hold up to kPerThread ranges at once. A SIGBUS at any
/// other address has its usual effect.
class MappedBytes {
 public:
  static constexpr std::size_t kPerThread = 4;

  MappedBytes() = default;
  ~MappedBytes() { unmap(); }
  MappedBytes(const MappedBytes&) = delete;
  MappedBytes& operator=(const MappedBytes&) = delete;

  /// Maps n bytes of fd from offset and touches each page once, so that a
  /// page already lost shows at once: got tells how many bytes lie before
  /// the first one. False when nothing could be mapped (the bytes are then
  /// to be read), also when the thread holds kPerThread ranges already.
  bool map(int fd, off_t offset, std::size_t n, std::size_t& got);
  void unmap();
  const std::uint8_t* data() const { return data_; }
  bool mapped() const { return data_ != nullptr; }
  /// Where, from data(), the first page lost since it was mapped began,
  /// when that lies within the bytes that map() gave; nothing while none was lost.
  std::optional<std::size_t> lost() const;

 private:
  void* base_ = nullptr;  // the mapping, whole pages
  std::size_t length_ = 0;
  const std::uint8_t* data_ = nullptr;
  std::size_t intact_ = 0;  // the bytes before the first page lost when mapped
  void* range_ = nullptr;   // the mapping thread's record of the range
};

}  // namespace kalp

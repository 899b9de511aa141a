// The TRAX file on disk: the sink that writes through a descriptor.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "board_file.h"
#include "file_writes.h"
#include "trax_sink.h"

namespace kalp {

/// The TRAX file: written through an open descriptor, which it owns and closes.
class FdSink final : public TraxSink {
 public:
  /// Creates or empties the named file. Nothing when it cannot be opened, or
  /// when it is the board file itself (same device and inode, also once the
  /// board is closed), which is left untouched. When memory runs out for the
  /// sink, nothing either, *out_of_memory (when given) is set and no file is
  /// touched; when it runs out only for the sink's buffer, the sink tells it
  /// (out_of_memory()) and the run stops at once.
  static std::unique_ptr<FdSink> open(const char* name, const FileSource& board, bool* out_of_memory = nullptr);
  static std::unique_ptr<FdSink> open(const std::string& name, const FileSource& board,
                                      bool* out_of_memory = nullptr);
  explicit FdSink(int fd, std::size_t capacity = kDefaultCapacity) : TraxSink(capacity), fd_(fd), writes_(fd) {}
  ~FdSink() override;
  /// A regular file: it was opened empty and is written from its start.
  bool can_start_over() const override { return ChunkWrites::can_empty(fd_); }

 protected:
  bool drain(const char* data, std::size_t n) override;
  bool finish() override;
  bool empty_destination() override { return writes_.empty(fd_); }

 private:
  int fd_;
  ChunkWrites writes_;
};

}  // namespace kalp

// The board file on disk: opened for reading only, never written.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kalp.h"

namespace kalp {

/// The board file, open for reading only.
class FileSource final : public BoardSource {
 public:
  /// Opens a file that can be read as a file; nothing for a folder or a missing name.
  static std::unique_ptr<FileSource> open(const std::string& name);
  /// Takes over an open descriptor (standard input, say); nothing for a folder
  /// or a descriptor that is not open. The descriptor is closed with the source.
  static std::unique_ptr<FileSource> adopt(int fd);
  ~FileSource() override;
  void seek(std::uint32_t position) override;
  std::size_t read(std::uint8_t* dest, std::size_t n) override;
  bool read_failed() const override { return failed_; }
  std::optional<std::uint64_t> size() const override { return size_; }
  void close() override;
  int fd() const { return fd_; }

 private:
  FileSource(int fd, std::optional<std::uint64_t> size) : fd_(fd), size_(size) {}
  int fd_;
  std::optional<std::uint64_t> size_;
  bool failed_ = false;
};

}  // namespace kalp

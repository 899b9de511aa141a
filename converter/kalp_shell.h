// The console program around the conversion: the dialogue and the two files.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>

#include "kalp.h"
#include "trax_sink.h"

namespace kalp {

/// The board file, open for reading only.
class FileSource final : public BoardSource {
 public:
  /// Opens a file that can be read as a file; nothing for a folder or a missing name.
  static std::unique_ptr<FileSource> open(const std::string& name);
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

/// The TRAX file: written through an open descriptor, which it owns and closes.
class FdSink final : public TraxSink {
 public:
  /// Creates or empties the named file. Nothing when it cannot be opened, or
  /// when it is the board file itself (same device and inode), which is left untouched.
  static std::unique_ptr<FdSink> open(const std::string& name, const FileSource& board);
  explicit FdSink(int fd, std::size_t capacity = kDefaultCapacity) : TraxSink(capacity), fd_(fd) {}
  ~FdSink() override;

 protected:
  bool drain(const char* data, std::size_t n) override;
  bool finish() override;

 private:
  int fd_;
};

struct Console {
  std::istream& in;
  std::ostream& out;
  bool clear_screen;  // standard output is a terminal
};

/// Clears the screen (on a terminal) and writes the banner.
void message(Console& console);

struct OpenFiles {
  std::unique_ptr<FileSource> in_handle;
  std::unique_ptr<FdSink> out_handle;
};

/// Banner, both prompts and both files. Nothing when a file cannot be opened;
/// its message has then been printed.
std::optional<OpenFiles> kalp_begin(Console& console);

/// The whole program; returns its exit status.
int kalp_main(Console& console);

/// Whether standard output is a terminal that understands screen control.
bool stdout_is_terminal();

}  // namespace kalp

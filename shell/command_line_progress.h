// The one line of progress of a batch on a terminal.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace kalp::cli {

// The one line of progress on a terminal, redrawn in place and removed at the end.
class Progress {
 public:
  Progress(int fd, bool on, std::size_t total) : fd_(fd), on_(on), total_(total) {}

  /// Counts one board, then prints its messages on lines of their own above
  /// the progress line, which shows the board already counted.
  void report(bool failed, const std::string& messages);

  void remove();

 private:
  void draw();

  int fd_;
  bool on_;
  std::size_t total_;
  std::size_t done_ = 0;
  std::size_t failed_ = 0;
  std::size_t drawn_ = 0;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace kalp::cli

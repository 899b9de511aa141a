/*
 * Redraws one line in place: a carriage return goes back to its start, and drawn_ holds how many
 * columns must be overwritten to leave no remains. With on_ false, only messages are written.
 */
#include "command_line_progress.h"

#include <algorithm>

#include "command_line_options.h"

namespace kalp::cli {

void Progress::report(bool failed, const std::string& messages) {
  ++done_;
  if (failed) ++failed_;
  if (!on_) {
    if (!messages.empty()) write_all(fd_, messages);
    return;
  }
  if (!messages.empty()) {
    // A message shorter than the old line would leave its tail visible, so the line is blanked
    // first.
    write_all(fd_, (drawn_ != 0 ? "\r" + std::string(drawn_, ' ') + "\r" : std::string()) + messages);
  } else {
    const auto now = std::chrono::steady_clock::now();
    // Counts skipped here appear with the next redraw.
    if (drawn_ != 0 && now - last_ < std::chrono::milliseconds(100)) return;
  }
  last_ = std::chrono::steady_clock::now();
  draw();
}

void Progress::remove() {
  if (on_ && drawn_ != 0) write_all(fd_, "\r" + std::string(drawn_, ' ') + "\r");
  drawn_ = 0;
}

void Progress::draw() {
  std::string line = "kalp: " + std::to_string(done_) + " of " + std::to_string(total_) + " boards, " +
                     std::to_string(failed_) + " failed";
  const std::size_t length = line.size();
  if (length < drawn_) line += std::string(drawn_ - length, ' ');
  write_all(fd_, "\r" + line);
  drawn_ = std::max(drawn_, length);
}

}  // namespace kalp::cli

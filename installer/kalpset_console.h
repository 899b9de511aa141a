// The installer's console: clearing the screen and waiting for one key.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

namespace kalpset {

/// Whether standard output is a terminal that understands screen control:
/// isatty, and TERM set and not "dumb".
bool stdout_is_terminal();

/// Moves the cursor to the top left corner and clears the screen.
void clear_screen(std::FILE* out);

/// One key from `fd`, read without echo. On a terminal the constructor
/// switches it to single-key input without echo, and the destructor puts back
/// the settings it found; so do SIGINT, SIGTERM, SIGHUP and SIGQUIT before
/// they end the program with their usual action, and SIGTSTP before it stops
/// the program (the key mode comes back when it is continued). Anything else
/// than a terminal gives one byte. Only one may exist at a time.
class KeyReader {
 public:
  explicit KeyReader(int fd);
  ~KeyReader();
  KeyReader(const KeyReader&) = delete;
  KeyReader& operator=(const KeyReader&) = delete;

  /// Whether `fd` is a terminal now in single-key mode.
  bool on_terminal() const { return on_terminal_; }

  /// Waits for one key and drops it. End of input and read errors also end
  /// the wait. On a terminal, the rest of a key that sends several bytes
  /// (arrows, function keys) is dropped with it.
  void wait();

 private:
  int fd_;
  bool on_terminal_ = false;
};

/// What went wrong with the archiver's command line, in words, from what
/// std::system() returned and the errno it left: nothing when the command
/// ended with status 0.
std::optional<std::string> archiver_failure(int system_result, int error);

}  // namespace kalpset

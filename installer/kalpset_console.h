// The installer's console and the operating system under it: clearing the
// screen, waiting for one key and running the archiver's command line. The
// same calls on POSIX systems (console_posix.cpp: a terminal, signals and
// the shell) and on Windows (console_windows.cpp: the console, its control
// events and the command processor that COMSPEC names).
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace kalpset {

/// The descriptor of standard input.
inline constexpr int kStandardInput = 0;

/// Whether standard output is a terminal that understands screen control:
/// on POSIX systems isatty, and TERM set and not "dumb"; on Windows a console.
bool stdout_is_terminal();

/// Moves the cursor to the top left corner and clears the screen.
void clear_screen(std::FILE* out);

/// One key from `fd`, read without echo. On a terminal the constructor
/// switches it to single-key input without echo, and the destructor puts back
/// the settings it found. On POSIX systems so do SIGINT, SIGTERM, SIGHUP and
/// SIGQUIT before they end the program with their usual action, and SIGTSTP
/// before it stops the program (the key mode comes back when it is
/// continued); on Windows so do the console's control events (Ctrl-C,
/// Ctrl-Break, its window closed) before their usual handling ends the
/// program. Anything else than a terminal gives one byte. Only one may exist
/// at a time.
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
  /// (arrows, function keys) is dropped with it; on a Windows console a
  /// key is one that is pressed down, other than Shift, Ctrl, Alt, the
  /// Windows keys and the lock keys.
  void wait();

 private:
  int fd_;
  bool on_terminal_ = false;
};

/// Runs `command` through the system's command processor (POSIX: /bin/sh as
/// std::system() runs it; Windows: the one that COMSPEC names, with /c) in
/// the current folder, on the same standard streams, and waits for its end.
/// While it runs, the keys that end a program (Ctrl-C and friends) end the
/// command, not this program. What went wrong, in words; nothing when the
/// command ended with status 0.
std::optional<std::string> run_command_line(const char* command);

#ifdef _WIN32
/// What went wrong with the archiver's command line, in words, from the exit
/// code of the command processor: nothing when it is 0.
std::optional<std::string> archiver_failure(std::uint32_t exit_code);
#else
/// What went wrong with the archiver's command line, in words, from what
/// std::system() returned and the errno it left: nothing when the command
/// ended with status 0.
std::optional<std::string> archiver_failure(int system_result, int error);
#endif

}  // namespace kalpset

// The installer's console on POSIX systems: a terminal through termios,
// its settings put back by the signals that end or stop the program, and the
// archiver run through std::system().
#include "kalpset_console.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

namespace kalpset {

namespace {

// What the signal handlers need. Changed only while the signals below are
// blocked: the terminal in key mode (-1 when none), its settings as they were
// found, and its settings in key mode.
int g_fd = -1;
termios g_found{};
termios g_key_mode{};

// Signals whose usual action ends the program; the terminal is put back
// before they take it.
constexpr int kEndSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

struct Caught {
  int signal;
  bool installed;
  struct sigaction old_action;
};
Caught g_caught[std::size(kEndSignals) + 1];

sigset_t caught_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kEndSignals) sigaddset(&set, s);
  sigaddset(&set, SIGTSTP);
  return set;
}

void set_action(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}

// Delivers `signal` again with its usual action; the handler that calls this
// has it blocked.
void raise_with_usual_action(int signal) {
  set_action(signal, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal);
}

void on_end_signal(int signal) {
  if (g_fd >= 0) tcsetattr(g_fd, TCSANOW, &g_found);
  raise_with_usual_action(signal);
}

void on_stop_signal(int signal) {
  const int saved_errno = errno;
  if (g_fd >= 0) tcsetattr(g_fd, TCSANOW, &g_found);
  // Stops here until continued.
  raise_with_usual_action(signal);
  set_action(signal, on_stop_signal);
  if (g_fd >= 0) tcsetattr(g_fd, TCSANOW, &g_key_mode);
  errno = saved_errno;
}

// A signal that was ignored when the program started stays ignored.
void catch_signals() {
  std::size_t i = 0;
  for (int s : kEndSignals) g_caught[i++].signal = s;
  g_caught[i].signal = SIGTSTP;
  for (Caught& c : g_caught) {
    c.installed = false;
    if (sigaction(c.signal, nullptr, &c.old_action) != 0 || c.old_action.sa_handler == SIG_IGN) continue;
    set_action(c.signal, c.signal == SIGTSTP ? on_stop_signal : on_end_signal);
    c.installed = true;
  }
}

void release_signals() {
  for (Caught& c : g_caught) {
    if (c.installed) sigaction(c.signal, &c.old_action, nullptr);
    c.installed = false;
  }
}

}  // namespace

bool stdout_is_terminal() {
  if (::isatty(STDOUT_FILENO) == 0) return false;
  const char* term = std::getenv("TERM");
  return term != nullptr && std::strcmp(term, "dumb") != 0;
}

void clear_screen(std::FILE* out) { std::fputs("\x1b[H\x1b[2J", out); }

KeyReader::KeyReader(int fd) : fd_(fd) {
  termios found{};
  if (::isatty(fd) == 0 || ::tcgetattr(fd, &found) != 0) return;
  termios key_mode = found;
  // Signal keys (^C, ^\, ^Z) keep working.
  key_mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  key_mode.c_cc[VMIN] = 1;
  key_mode.c_cc[VTIME] = 0;

  const sigset_t caught = caught_set();
  sigset_t old_mask;
  sigprocmask(SIG_BLOCK, &caught, &old_mask);
  g_fd = fd;
  g_found = found;
  g_key_mode = key_mode;
  catch_signals();
  on_terminal_ = ::tcsetattr(fd, TCSANOW, &key_mode) == 0;
  if (!on_terminal_) {
    release_signals();
    g_fd = -1;
  }
  sigprocmask(SIG_SETMASK, &old_mask, nullptr);
}

KeyReader::~KeyReader() {
  if (!on_terminal_) return;
  const sigset_t caught = caught_set();
  sigset_t old_mask;
  sigprocmask(SIG_BLOCK, &caught, &old_mask);
  ::tcsetattr(fd_, TCSANOW, &g_found);
  release_signals();
  g_fd = -1;
  // A signal that came meanwhile now takes its usual action, with the
  // terminal already put back.
  sigprocmask(SIG_SETMASK, &old_mask, nullptr);
}

void KeyReader::wait() {
  unsigned char key = 0;
  for (;;) {
    const ssize_t got = ::read(fd_, &key, 1);
    if (got >= 0) {
      if (got == 1 && on_terminal_) ::tcflush(fd_, TCIFLUSH);
      return;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return;
    // Standard input was left non-blocking: wait for it to become readable.
    pollfd readable{fd_, POLLIN, 0};
    while (::poll(&readable, 1, -1) < 0 && errno == EINTR) {
    }
  }
}

std::optional<std::string> run_command_line(const char* command) {
  errno = 0;
  const int result = std::system(command);
  return archiver_failure(result, errno);
}

std::optional<std::string> archiver_failure(int system_result, int error) {
  if (system_result == -1) return "the shell cannot be started (" + std::string(std::strerror(error)) + ")";
  auto ended_by = [](int signal) {
    const char* name = ::strsignal(signal);
    return "it was ended by signal " + std::to_string(signal) + (name != nullptr ? " (" + std::string(name) + ")" : "");
  };
  if (WIFSIGNALED(system_result)) return ended_by(WTERMSIG(system_result));
  if (!WIFEXITED(system_result)) return "it did not end normally";
  const int status = WEXITSTATUS(system_result);
  // The shell tells that a signal ended the command by 128 and its number.
  if (status > 128 && status < 128 + NSIG) return ended_by(status - 128);
  // The shell's own statuses for a command that it cannot run.
  if (status == 127) return "it was not found (the shell ended with status 127)";
  if (status == 126) return "it cannot be run (the shell ended with status 126)";
  if (status != 0) return "it ended with status " + std::to_string(status);
  return std::nullopt;
}

}  // namespace kalpset

// The installer's console on Windows: the console's input mode through
// SetConsoleMode, put back by its control events (SetConsoleCtrlHandler),
// and the archiver run through the command processor that COMSPEC names, as
// the DOS installer ran it.
#include "kalpset_console.h"

#include <io.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <string>

namespace kalpset {

namespace {

// What the control handler needs, which runs on a thread of its own: the
// console input in key mode (null when none) and its mode as it was found,
// stored before the handle is.
std::atomic<HANDLE> g_console{nullptr};
DWORD g_found_mode = 0;

// Ctrl-C, Ctrl-Break and the console's window closed: the console gets its
// mode back, and the next handler (in the end the system's, which ends the
// program) takes the event.
BOOL WINAPI put_back_on_event(DWORD) {
  if (const HANDLE console = g_console.load()) ::SetConsoleMode(console, g_found_mode);
  return FALSE;
}

// While the command processor runs on the same console, Ctrl-C and
// Ctrl-Break are its business (it asks whether to stop a batch file): they
// do not end the installer, as std::system() ignores SIGINT and SIGQUIT
// on POSIX systems.
BOOL WINAPI ignore_break(DWORD event) { return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT; }

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

// Keys that only change other keys or lock a mode: no key of their own.
bool is_modifier(WORD virtual_key) {
  switch (virtual_key) {
    case VK_SHIFT:
    case VK_CONTROL:
    case VK_MENU:
    case VK_LWIN:
    case VK_RWIN:
    case VK_CAPITAL:
    case VK_NUMLOCK:
    case VK_SCROLL:
      return true;
    default:
      return false;
  }
}

// The system's own words for an error code, without its line end.
std::string system_message(DWORD error) {
  char* text = nullptr;
  const DWORD size = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
      MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message = size > 0 && text != nullptr ? std::string(text, size) : "error " + std::to_string(error);
  if (text != nullptr) ::LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
    message.pop_back();
  return message;
}

std::optional<std::wstring> environment_variable(const wchar_t* name) {
  const DWORD needed = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (needed == 0) return std::nullopt;
  std::wstring value(needed, L'\0');
  const DWORD got = ::GetEnvironmentVariableW(name, value.data(), needed);
  if (got == 0 || got >= needed) return std::nullopt;
  value.resize(got);
  return value;
}

}  // namespace

bool stdout_is_terminal() {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

void clear_screen(std::FILE* out) {
  std::fflush(out);
  const HANDLE screen = handle_of(::_fileno(out));
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!::GetConsoleScreenBufferInfo(screen, &info)) return;
  const DWORD cells = static_cast<DWORD>(info.dwSize.X) * static_cast<DWORD>(info.dwSize.Y);
  const COORD top_left{0, 0};
  DWORD written = 0;
  ::FillConsoleOutputCharacterW(screen, L' ', cells, top_left, &written);
  ::FillConsoleOutputAttribute(screen, info.wAttributes, cells, top_left, &written);
  ::SetConsoleCursorPosition(screen, top_left);
}

KeyReader::KeyReader(int fd) : fd_(fd) {
  const HANDLE input = handle_of(fd);
  DWORD found = 0;
  if (input == INVALID_HANDLE_VALUE || !::GetConsoleMode(input, &found)) return;
  // Ctrl-C and Ctrl-Break stay control events (ENABLE_PROCESSED_INPUT).
  const DWORD key_mode = found & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT);
  g_found_mode = found;
  g_console.store(input);
  ::SetConsoleCtrlHandler(put_back_on_event, TRUE);
  on_terminal_ = ::SetConsoleMode(input, key_mode) != 0;
  if (!on_terminal_) {
    ::SetConsoleCtrlHandler(put_back_on_event, FALSE);
    g_console.store(nullptr);
  }
}

KeyReader::~KeyReader() {
  if (!on_terminal_) return;
  ::SetConsoleMode(handle_of(fd_), g_found_mode);
  g_console.store(nullptr);
  ::SetConsoleCtrlHandler(put_back_on_event, FALSE);
}

void KeyReader::wait() {
  const HANDLE input = handle_of(fd_);
  if (input == INVALID_HANDLE_VALUE) return;
  if (!on_terminal_) {
    // One byte, and no more: the rest is left for the archiver.
    unsigned char key = 0;
    DWORD got = 0;
    ::ReadFile(input, &key, 1, &got, nullptr);
    return;
  }
  for (;;) {
    INPUT_RECORD record{};
    DWORD got = 0;
    if (!::ReadConsoleInputW(input, &record, 1, &got) || got == 0) return;
    if (record.EventType != KEY_EVENT) continue;
    const KEY_EVENT_RECORD& key = record.Event.KeyEvent;
    if (!key.bKeyDown || is_modifier(key.wVirtualKeyCode)) continue;
    // The repeats of a held key go with it.
    ::FlushConsoleInputBuffer(input);
    return;
  }
}

std::optional<std::string> run_command_line(const char* command) {
  const std::optional<std::wstring> comspec = environment_variable(L"COMSPEC");
  if (!comspec || comspec->empty()) return "the shell cannot be started (COMSPEC is not set)";
  std::wstring line = L"\"" + *comspec + L"\" /c ";
  for (const char* c = command; *c != '\0'; ++c) line += static_cast<wchar_t>(static_cast<unsigned char>(*c));

  std::fflush(nullptr);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  ::SetConsoleCtrlHandler(ignore_break, TRUE);
  const bool started = ::CreateProcessW(comspec->c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                        nullptr, &startup, &process) != 0;
  const DWORD error = ::GetLastError();
  DWORD exit_code = 0;
  if (started) {
    ::CloseHandle(process.hThread);
    ::WaitForSingleObject(process.hProcess, INFINITE);
    if (!::GetExitCodeProcess(process.hProcess, &exit_code)) exit_code = ::GetLastError();
    ::CloseHandle(process.hProcess);
  }
  ::SetConsoleCtrlHandler(ignore_break, FALSE);
  if (!started) return "the shell cannot be started (" + system_message(error) + ")";
  return archiver_failure(exit_code);
}

std::optional<std::string> archiver_failure(std::uint32_t exit_code) {
  auto hex = [](std::uint32_t code) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(code));
    return std::string(text);
  };
  if (exit_code == 0) return std::nullopt;
  // The command processor's own status for a command that it cannot find.
  if (exit_code == 9009) return "it was not found (the shell ended with status 9009)";
  if (exit_code == STATUS_CONTROL_C_EXIT)
    return "it was ended by Ctrl-C or Ctrl-Break (status " + hex(exit_code) + ")";
  // NTSTATUS error codes: an exception or the system ended it.
  if (exit_code >= 0xC0000000u) return "it did not end normally (status " + hex(exit_code) + ")";
  return "it ended with status " + std::to_string(exit_code);
}

}  // namespace kalpset

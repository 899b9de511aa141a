// The operating system under the shells on Windows.
#include "os.h"

#include <fcntl.h>
#include <io.h>

#include <cerrno>

#include "board_file.h"
#include "dialogue.h"
#include "win.h"

namespace kalp {

namespace {

// Whether the handle is a console's screen, which then draws escape
// sequences (the screen cleared) and carriage returns.
bool is_console_screen(DWORD which) {
  const HANDLE h = ::GetStdHandle(which);
  DWORD mode = 0;
  // GetConsoleMode fails for a file or a pipe, which is what tells them from a screen. The handle
  // is null when the program has no such stream.
  if (h == INVALID_HANDLE_VALUE || h == nullptr || !::GetConsoleMode(h, &mode)) return false;
  if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) == 0) {
    // Asking also switches escape sequences on; a console that refuses them counts as no screen.
    return ::SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
  }
  return true;
}

bool is_drive(const std::string& path) {
  return path.size() >= 2 && path[1] == ':' &&
         ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

// Where the last name starts: after the last separator, or after "C:".
std::size_t last_name_at(const std::string& path) {
  // "C:\a\b.brd" gives 5 and "C:b.brd" gives 2; a name with neither separator nor drive gives 0.
  const std::size_t sep = path.find_last_of("/\\");
  if (sep != std::string::npos) return sep + 1;
  return is_drive(path) ? 2 : 0;
}

// The length of the root that starts the path: "C:\" 3, "C:" 2, "\" 1,
// "\\server\share\" up to its end; 0 for a relative path.
std::size_t root_length(const std::string& path) {
  // For "\\srv\shr\a" the server ends at 5 and the share at 9, so the root is 10 long. A path that
  // stops at the server or the share is all root.
  if (path.size() >= 2 && os::is_separator(path[0]) && os::is_separator(path[1])) {
    std::size_t server_end = path.find_first_of("/\\", 2);
    if (server_end == std::string::npos) return path.size();
    std::size_t share_end = path.find_first_of("/\\", server_end + 1);
    return share_end == std::string::npos ? path.size() : share_end + 1;
  }
  if (is_drive(path)) return path.size() >= 3 && os::is_separator(path[2]) ? 3 : 2;
  return !path.empty() && os::is_separator(path[0]) ? 1 : 0;
}

HANDLE open_by_name(const std::string& name, DWORD access, DWORD flags, int* error) {
  const std::optional<std::wstring> wide = win::path_for_system(name);
  if (!wide || wide->empty()) {
    *error = ENOENT;
    return INVALID_HANDLE_VALUE;
  }
  const HANDLE h = ::CreateFileW(wide->c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) *error = win::errno_of(::GetLastError());
  return h;
}

std::optional<win::Facts> facts_of_name(const std::string& name) {
  int error = 0;
  // Asks for attributes only, so a file whose content may not be read can still be looked at.
  // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder.
  const HANDLE h = open_by_name(name, FILE_READ_ATTRIBUTES, FILE_FLAG_BACKUP_SEMANTICS, &error);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  std::optional<win::Facts> facts = win::facts_of(h);
  ::CloseHandle(h);
  return facts;
}

}  // namespace

bool stdout_is_terminal() { return is_console_screen(STD_OUTPUT_HANDLE); }

namespace os {

bool ends_with_separator(const std::string& name) { return !name.empty() && is_separator(name.back()); }

std::string last_name(const std::string& path) { return path.substr(last_name_at(path)); }

std::string folder_of(const std::string& path) {
  const std::size_t at = last_name_at(path);
  if (at == 0) return ".";
  std::string folder = path.substr(0, at);
  // Trailing separators go, but never those of the root: "C:\a\b.brd" gives "C:\a", while
  // "C:\b.brd" keeps "C:\" and "C:b.brd" gives "C:".
  const std::size_t root = root_length(folder);
  while (folder.size() > root && folder.size() > 1 && is_separator(folder.back())) folder.pop_back();
  return folder;
}

std::string join(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  // A bare "C:" means the current folder of that drive; a separator after it would turn it into
  // the drive's root.
  if (ends_with_separator(folder) || (folder.size() == 2 && is_drive(folder))) return folder + name;
  return folder + kSeparator + name;
}

std::string strip_trailing_separators(std::string name) {
  const std::size_t root = root_length(name);
  while (name.size() > 1 && name.size() > root && is_separator(name.back())) name.pop_back();
  return name;
}

// Names that differ only in case get the same key, as "Main.brd" and "MAIN.BRD" do. A name that
// cannot be widened is its own key.
std::string name_key(const std::string& name) {
  std::optional<std::wstring> wide = win::widen(name);
  if (!wide || wide->empty()) return name;
  ::CharUpperBuffW(wide->data(), static_cast<DWORD>(wide->size()));
  return win::narrow(*wide);
}

unsigned online_processors() {
  const DWORD n = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  return n > 0 ? static_cast<unsigned>(n) : 1u;
}

bool stderr_is_terminal() { return is_console_screen(STD_ERROR_HANDLE); }

int open_to_read(const std::string& name) {
  int error = 0;
  const HANDLE h = open_by_name(name, GENERIC_READ, 0, &error);
  if (h == INVALID_HANDLE_VALUE) {
    errno = error;
    return -1;
  }
  return win::descriptor_for(h, _O_RDONLY);
}

bool is_folder(const std::string& name) {
  const std::optional<win::Facts> facts = facts_of_name(name);
  return facts && facts->disk && facts->folder;
}

bool is_regular_file(const std::string& name) {
  const std::optional<win::Facts> facts = facts_of_name(name);
  return facts && facts->disk && !facts->folder;
}

// Opens first and asks the handle afterwards, so the facts belong to the very file that will be
// read. On each failure after the open, what was opened is closed here or left to
// descriptor_for(); the caller gets a source only with Result::opened.
OpenedBoard open_board(int folder, const char* name, bool from_stdin, bool regular_only, bool looked) {
  static_cast<void>(looked);  // a handle is looked at once it is open, which never waits
  using Result = OpenedBoard::Result;
  OpenedBoard opened;
  bool out_of_memory = false;
  // Standard input is adopted where it stands; `folder`, `name` and `regular_only` play no part.
  if (from_stdin) {
    opened.source = FileSource::adopt(0, &out_of_memory);
    opened.result = opened.source ? Result::opened : out_of_memory ? Result::out_of_memory : Result::not_opened;
    return opened;
  }
  int error = 0;
  HANDLE h = INVALID_HANDLE_VALUE;
  if (folder == kCurrentFolder) {
    // The flag lets a folder open too, so that it is reported as Result::folder below and not as a
    // failed open.
    h = open_by_name(name, GENERIC_READ, FILE_FLAG_BACKUP_SEMANTICS, &error);
  } else {
    const std::optional<std::wstring> wide = win::widen(name);
    if (!wide) {
      error = ENOENT;
    } else {
      // Resolved from the handle of `folder` and not from a full path, so the name is looked up in
      // the folder that is open.
      h = win::open_relative(win::handle_of(folder), *wide, GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN, 0, &error);
    }
  }
  if (h == INVALID_HANDLE_VALUE) {
    opened.error = error;
    return opened;
  }
  const std::optional<win::Facts> facts = win::facts_of(h);
  if (!facts) {
    // Read before CloseHandle, which may change the last error.
    opened.error = win::errno_of(::GetLastError());
    ::CloseHandle(h);
    return opened;
  }
  if (facts->folder) {
    ::CloseHandle(h);
    opened.result = Result::folder;
    return opened;
  }
  // A pipe or a device (NUL, CON, a serial port) is read only when named alone.
  if (regular_only && !facts->disk) {
    ::CloseHandle(h);
    opened.result = Result::not_regular;
    return opened;
  }
  const int fd = win::descriptor_for(h, _O_RDONLY);
  if (fd < 0) {
    opened.error = errno;
    return opened;
  }
  // The handle is new and stands at the start, so its position need not be asked for.
  opened.source = WindowsFileSource::make(fd, *facts, true, &out_of_memory);
  if (opened.source) {
    opened.result = Result::opened;
    opened.size = facts->size;
    return opened;
  }
  ::_close(fd);
  opened.result = out_of_memory ? Result::out_of_memory : Result::not_opened;
  return opened;
}

}  // namespace os
}  // namespace kalp

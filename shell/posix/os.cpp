// The operating system under the shells on POSIX systems.
#include "os.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "board_file.h"
#include "dialogue.h"

namespace kalp {

bool stdout_is_terminal() {
  if (::isatty(STDOUT_FILENO) == 0) return false;
  const char* term = std::getenv("TERM");
  return term != nullptr && std::strcmp(term, "dumb") != 0;
}

namespace os {

bool ends_with_separator(const std::string& name) { return !name.empty() && name.back() == '/'; }

std::string last_name(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string join(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return ends_with_separator(folder) ? folder + name : folder + "/" + name;
}

std::string strip_trailing_separators(std::string name) {
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  return name;
}

std::string name_key(const std::string& name) { return name; }

unsigned online_processors() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1u;
}

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) != 0; }

int open_to_read(const std::string& name) { return ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY); }

bool is_folder(const std::string& name) {
  struct stat st {};
  return ::stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_file(const std::string& name) {
  struct stat file {};
  return ::stat(name.c_str(), &file) == 0 && S_ISREG(file.st_mode);
}

OpenedBoard open_board(int folder, const char* name, bool from_stdin, bool regular_only, bool looked) {
  using Result = OpenedBoard::Result;
  OpenedBoard opened;
  const int at = folder == kCurrentFolder ? AT_FDCWD : folder;
  auto not_regular = [&](const struct stat& st) { return !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode); };
  // Among several boards, a FIFO, a socket or a device is not even opened:
  // a FIFO without a writer would wait in open() for ever, and its reads, or
  // a device's, may never end. Opened without waiting, in case such a file
  // takes the name meanwhile. A board of a tree is one that the walk saw as
  // a regular file: it is not looked at again here. Should another file take
  // its name meanwhile, the look after the open, which does not wait, still
  // skips it.
  if (struct stat seen {}; regular_only && !looked && ::fstatat(at, name, &seen, 0) == 0 && not_regular(seen)) {
    opened.result = Result::not_regular;
    return opened;
  }
  const int fd = from_stdin ? STDIN_FILENO : ::openat(at, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | (regular_only ? O_NONBLOCK : 0));
  if (fd < 0) {
    opened.error = errno;
    return opened;
  }
  struct stat st {};
  const int stat_error = ::fstat(fd, &st) == 0 ? 0 : errno;
  if (regular_only && stat_error == 0 && not_regular(st)) {
    ::close(fd);
    opened.result = Result::not_regular;
    return opened;
  }
  // O_NONBLOCK stays: a regular file's reads and mappings do not heed it.
  bool out_of_memory = false;
  if (stat_error == 0 && !S_ISDIR(st.st_mode)) {
    opened.source = from_stdin ? FileSource::adopt(fd, &out_of_memory) : FileSource::adopt_opened(fd, st, &out_of_memory);
  }
  if (opened.source) {
    opened.result = Result::opened;
    if (S_ISREG(st.st_mode)) opened.size = static_cast<std::uint64_t>(st.st_size);
    return opened;
  }
  if (!from_stdin) ::close(fd);
  if (out_of_memory) {
    opened.result = Result::out_of_memory;
  } else if (stat_error != 0) {
    opened.error = stat_error;
  } else if (S_ISDIR(st.st_mode)) {
    opened.result = Result::folder;
  }
  return opened;
}

}  // namespace os
}  // namespace kalp

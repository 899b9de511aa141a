#include "trax_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kalp {

std::unique_ptr<FdSink> FdSink::open(const std::string& name, const FileSource& board) {
  if (name.empty()) return nullptr;
  // Not truncated on opening: the name may lead to the board file itself.
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  struct stat out{}, in{};
  // Only a file that holds something is emptied: truncating a new file would
  // make some file systems (ext4) write it out at once when it is closed.
  if (::fstat(fd, &out) != 0 || ::fstat(board.fd(), &in) != 0 ||
      (out.st_dev == in.st_dev && out.st_ino == in.st_ino) ||
      (S_ISREG(out.st_mode) && out.st_size != 0 && ::ftruncate(fd, 0) != 0)) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<FdSink>(fd);
}

FdSink::~FdSink() {
  if (fd_ >= 0) ::close(fd_);
}

bool FdSink::drain(const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd_, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool FdSink::finish() {
  int fd = fd_;
  fd_ = -1;
  return ::close(fd) == 0;
}

}  // namespace kalp

#include "trax_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

namespace kalp {

std::unique_ptr<FdSink> FdSink::open(const char* name, const FileSource& board, bool* out_of_memory) {
  if (name == nullptr || *name == '\0') return nullptr;
  // The sink comes first, so that running out of memory touches no file.
  std::unique_ptr<FdSink> sink(new (std::nothrow) FdSink(-1));
  if (!sink) {
    if (out_of_memory != nullptr) *out_of_memory = true;
    return nullptr;
  }
  // Not truncated on opening: the name may lead to the board file itself.
  const int fd = ::open(name, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  struct stat out{};
  // Only a file that holds something is emptied: truncating a new file would
  // make some file systems (ext4) write it out at once when it is closed.
  if (::fstat(fd, &out) != 0 || FileIdentity{out.st_dev, out.st_ino} == board.identity() ||
      (S_ISREG(out.st_mode) && out.st_size != 0 && ::ftruncate(fd, 0) != 0)) {
    ::close(fd);
    return nullptr;
  }
  sink->fd_ = fd;
  sink->writes_ = ChunkWrites(fd);
  return sink;
}

std::unique_ptr<FdSink> FdSink::open(const std::string& name, const FileSource& board, bool* out_of_memory) {
  if (name.find('\0') != std::string::npos) return nullptr;
  return open(name.c_str(), board, out_of_memory);
}

FdSink::~FdSink() {
  if (fd_ >= 0) ::close(fd_);
}

bool FdSink::drain(const char* data, std::size_t n) { return writes_.write(fd_, data, n); }

bool FdSink::finish() {
  int fd = fd_;
  fd_ = -1;
  return ::close(fd) == 0;
}

}  // namespace kalp

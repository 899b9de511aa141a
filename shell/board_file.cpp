/*
 * Reads a board through a descriptor that the source owns from adopt() until close().
 */
#include "board_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kalp {

std::unique_ptr<FileSource> FileSource::open(const std::string& name) {
  if (name.empty()) return nullptr;
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  std::unique_ptr<FileSource> source = adopt(fd);
  // adopt() leaves a descriptor that it refuses open, so it is closed here.
  if (!source) ::close(fd);
  return source;
}

std::unique_ptr<FileSource> FileSource::adopt(int fd) {
  struct stat st{};
  if (fd < 0 || ::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) return nullptr;
  std::optional<std::uint64_t> size;
  if (S_ISREG(st.st_mode)) size = static_cast<std::uint64_t>(st.st_size);
  return std::unique_ptr<FileSource>(new FileSource(fd, size));
}

FileSource::~FileSource() { close(); }

void FileSource::seek(std::uint32_t position) {
  if (fd_ >= 0) ::lseek(fd_, static_cast<off_t>(position), SEEK_SET);
}

std::size_t FileSource::read(std::uint8_t* dest, std::size_t n) {
  std::size_t got = 0;
  // A pipe may give less than asked: with n = 512, reads of 200 and 312 bytes fill dest. Fewer
  // than n means the end, an error or a closed source.
  while (fd_ >= 0 && got < n) {
    ssize_t r = ::read(fd_, dest + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) failed_ = true;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

void FileSource::close() {
  if (fd_ >= 0) ::close(fd_);
  // The destructor closes again after an explicit close(); by then the number may belong to
  // another file.
  fd_ = -1;
}

}  // namespace kalp

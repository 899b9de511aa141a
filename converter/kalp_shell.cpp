#include "kalp_shell.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <ostream>
#include <string>

namespace kalp {

std::unique_ptr<FileSource> FileSource::open(const std::string& name) {
  if (name.empty()) return nullptr;
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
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
  fd_ = -1;
}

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

void message(Console& console) {
  if (console.clear_screen) console.out << "\x1b[H\x1b[2J";
  console.out << "kalp 1.0 - converts an orCAD PCB board file into a TRAX ASCII PCB file\n"
              << "Made by the kalp developers\n"
              << "\n"
              << "NOTE: This program only for DOUBLE-SIDE board !\n"
              << "\n";
}

namespace {

// One typed line without its line end; end of input gives an empty name.
std::string read_name(Console& console) {
  std::string name;
  if (!std::getline(console.in, name)) return {};
  if (!name.empty() && name.back() == '\r') name.pop_back();
  return name;
}

}  // namespace

std::optional<OpenFiles> kalp_begin(Console& console) {
  message(console);
  OpenFiles files;
  console.out << "Input orCAD file name:" << std::flush;
  const std::string in_file = read_name(console);
  files.in_handle = FileSource::open(in_file);
  if (!files.in_handle) {
    console.out << "Can't find orCAD file !" << std::flush;
    return std::nullopt;
  }
  console.out << "\n"
              << "Input TRAX file name:" << std::flush;
  const std::string out_file = read_name(console);
  console.out << "\n";
  files.out_handle = FdSink::open(out_file, *files.in_handle);
  if (!files.out_handle) {
    console.out << "TRAX file name error !" << std::flush;
    return std::nullopt;
  }
  return files;
}

namespace {

// The run's buffers (the sink's and the sections', up to 512 KB each) come from
// the heap and stay with the process when released, so that a later section
// reuses the pages of an earlier one. By default each would be mapped afresh,
// and every fresh page costs a fault: about 130 faults, a quarter of a
// millisecond, for the largest board.
void keep_released_buffers() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
#endif
}

}  // namespace

int kalp_main(Console& console) {
  keep_released_buffers();
  std::optional<OpenFiles> files = kalp_begin(console);
  if (!files) return kStatusFailed;
  const int status = kalp_convert(*files->in_handle, *files->out_handle, console.out);
  console.out << std::flush;
  return status;
}

bool stdout_is_terminal() {
  if (::isatty(STDOUT_FILENO) == 0) return false;
  const char* term = std::getenv("TERM");
  return term != nullptr && std::strcmp(term, "dumb") != 0;
}

}  // namespace kalp

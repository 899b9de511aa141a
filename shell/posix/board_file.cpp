#include "board_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <sstream>

namespace kalp {

namespace {
// Smaller sections are read: mapping costs more than copying them.
constexpr std::size_t kLendAtLeast = 64 * 1024;
// Files up to this size are read whole by one call: a board's sections are
// then a few small reads from memory, not a seek and a read each.
constexpr std::size_t kReadWholeAtMost = kLendAtLeast;
}  // namespace

std::optional<FileIdentity> identity_of(int fd) {
  struct stat st{};
  if (fd < 0 || ::fstat(fd, &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino};
}

namespace {

// A TRAX file that goes nowhere: only what the run saw is wanted.
class DiscardSink final : public TraxSink {
 public:
  DiscardSink() : TraxSink(16 * 1024) {}

 protected:
  bool drain(const char*, std::size_t) override { return true; }
};

}  // namespace

Held held_at(const std::string& name, const std::optional<FileIdentity>& board, int* error) {
  auto unreadable = [&](int e) {
    if (error != nullptr) *error = e;
    return Held::unreadable;
  };
  struct stat st{};
  // Looked at first, so that opening cannot block on a FIFO or wake a device.
  if (name.find('\0') != std::string::npos || ::stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Held::no_board;
  }
  const int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return unreadable(errno);
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (board && FileIdentity{st.st_dev, st.st_ino} == *board)) {
    ::close(fd);
    return Held::no_board;
  }
  std::unique_ptr<FileSource> in = FileSource::adopt_opened(fd, st);
  if (!in) {
    ::close(fd);
    return unreadable(ENOMEM);
  }
  DiscardSink out;
  std::ostringstream console;
  RunOptions options;
  options.boards_only = true;
  RunReport report;
  kalp_convert(*in, out, console, options, &report);
  if (report.out_of_memory) return unreadable(ENOMEM);
  // A file that cannot be read as far as a board of its head would reach may hold one.
  if (report.read_failed) return unreadable(in->stop().error != 0 ? in->stop().error : EIO);
  return not_a_board(report) ? Held::no_board : Held::board;
}

std::unique_ptr<FileSource> FileSource::open(const char* name, bool* out_of_memory) {
  if (name == nullptr || *name == '\0') return nullptr;
  // The source comes first, so that running out of memory leaves no file open.
  std::unique_ptr<FileSource> source(new (std::nothrow) FileSource);
  if (!source) {
    if (out_of_memory != nullptr) *out_of_memory = true;
    return nullptr;
  }
  const int fd = ::open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  source->take(fd, st, true);
  return source;
}

std::unique_ptr<FileSource> FileSource::open(const std::string& name, bool* out_of_memory) {
  // A NUL inside the name would open a shorter name.
  if (name.find('\0') != std::string::npos) return nullptr;
  return open(name.c_str(), out_of_memory);
}

std::unique_ptr<FileSource> FileSource::adopt(int fd, bool* out_of_memory) {
  struct stat st{};
  if (fd < 0 || ::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) return nullptr;
  std::unique_ptr<FileSource> source(new (std::nothrow) FileSource);
  if (!source) {
    if (out_of_memory != nullptr) *out_of_memory = true;
    return nullptr;
  }
  source->take(fd, st, false);
  return source;
}

std::unique_ptr<FileSource> FileSource::adopt_opened(int fd, const struct stat& st, bool* out_of_memory) {
  if (fd < 0 || S_ISDIR(st.st_mode)) return nullptr;
  std::unique_ptr<FileSource> source(new (std::nothrow) FileSource);
  if (!source) {
    if (out_of_memory != nullptr) *out_of_memory = true;
    return nullptr;
  }
  source->take(fd, st, true);
  return source;
}

void FileSource::take(int fd, const struct stat& st, bool at_start) {
  fd_ = fd;
  identity_ = {st.st_dev, st.st_ino};
  seekable_ = S_ISREG(st.st_mode) && st.st_size > 0;
  if (seekable_ && static_cast<std::uint64_t>(st.st_size) <= kReadWholeAtMost) {
    whole_size_ = static_cast<std::size_t>(st.st_size);
  }
  // A descriptor just opened by name stands at the start.
  if (seekable_ && !at_start) {
    origin_ = ::lseek(fd, 0, SEEK_CUR);
    if (origin_ < 0) {
      origin_ = 0;
      seekable_ = false;
    }
  }
}

FileSource::~FileSource() { close(); }

bool FileSource::seek(std::uint32_t position) {
  position_ = position;
  if (!seekable_ || fd_ < 0) {
    stop_ = {position, fd_ < 0 ? EBADF : ESPIPE};
    return false;
  }
  if (origin_ > std::numeric_limits<off_t>::max() - static_cast<off_t>(position)) {
    stop_ = {position, EOVERFLOW};
    return false;
  }
  // Within a small file the descriptor is placed only if a read needs it.
  if (whole_size_ != 0 && position <= whole_size_) {
    offset_stale_ = true;
    return true;
  }
  return place_descriptor();
}

// Moves the descriptor's offset to position_.
bool FileSource::place_descriptor() {
  if (::lseek(fd_, origin_ + static_cast<off_t>(position_), SEEK_SET) < 0) {
    stop_ = {position_, errno};
    return false;
  }
  offset_stale_ = false;
  return true;
}

// One read of the whole small file. When it fails, nothing is held and the
// reads go to the descriptor, which tells how they end.
void FileSource::read_whole() {
  whole_tried_ = true;
  std::unique_ptr<std::uint8_t[]> bytes(new (std::nothrow) std::uint8_t[whole_size_]);
  if (!bytes) return;
  ssize_t r = 0;
  do {
    r = ::pread(fd_, bytes.get(), whole_size_, origin_);
  } while (r < 0 && errno == EINTR);
  if (r <= 0) return;
  whole_ = std::move(bytes);
  held_ = static_cast<std::size_t>(r);
}

std::size_t FileSource::read(std::uint8_t* dest, std::size_t n) {
  if (whole_size_ != 0 && !whole_tried_ && fd_ >= 0) read_whole();
  std::size_t held = 0;
  if (fd_ >= 0 && position_ < held_) {
    held = std::min(n, held_ - static_cast<std::size_t>(position_));
    std::memcpy(dest, whole_.get() + position_, held);
    position_ += held;
    offset_stale_ = true;
    if (held == n) return held;
    dest += held;
    n -= held;
  }
  std::size_t got = 0;
  // Lending and reads from memory move the position but not the descriptor's offset.
  if (offset_stale_ && fd_ >= 0 && !place_descriptor()) return held;
  while (got < n) {
    if (fd_ < 0) {
      stop_ = {position_ + got, EBADF};
      break;
    }
    const ssize_t r = ::read(fd_, dest + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      stop_ = {position_ + got, errno};
      break;
    }
    if (r == 0) {
      stop_ = {end_of_file(position_ + got), 0};
      break;
    }
    got += static_cast<std::size_t>(r);
  }
  position_ += got;
  return held + got;
}

// Reading met the end at `at`. A seek may have gone past the end, and the file
// may have shrunk since it was opened: it ends where it ends now, when that
// is not further.
std::uint64_t FileSource::end_of_file(std::uint64_t at) const {
  const std::optional<std::uint64_t> now = size();
  return now && *now < at ? *now : at;
}

std::optional<std::uint64_t> FileSource::size() const {
  struct stat st{};
  if (!seekable_ || fd_ < 0 || ::fstat(fd_, &st) != 0 || st.st_size < origin_) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size - origin_);
}

const std::uint8_t* FileSource::lend(std::size_t n, std::size_t& got) {
  got = 0;
  if (!seekable_ || fd_ < 0 || n < kLendAtLeast) return nullptr;
  MappedBytes* lease = nullptr;
  for (MappedBytes& m : lent_) {
    if (!m.mapped()) {
      lease = &m;
      break;
    }
  }
  const std::optional<std::uint64_t> now = size();
  if (lease == nullptr || !now || *now < position_ + n ||
      origin_ > std::numeric_limits<off_t>::max() - static_cast<off_t>(position_ + n)) {
    return nullptr;  // read() tells how it ends
  }
  std::size_t whole = 0;
  if (!lease->map(fd_, origin_ + static_cast<off_t>(position_), n, whole)) return nullptr;
  if (whole < n) {
    // A page cannot be read, or the file shrank meanwhile: read() finds
    // the byte and the reason.
    lease->unmap();
    return nullptr;
  }
  got = n;
  position_ += n;
  lent_end_ = std::max(lent_end_, position_);
  offset_stale_ = true;
  return lease->data();
}

void FileSource::give_back(const std::uint8_t* lent) {
  for (MappedBytes& m : lent_) {
    if (m.mapped() && m.data() == lent) {
      if (m.lost()) lost_ = true;
      m.unmap();
    }
  }
}

bool FileSource::lost_since_lent() const {
  if (lent_end_ == 0) return false;
  if (lost_) return true;
  for (const MappedBytes& m : lent_) {
    if (m.mapped() && m.lost()) return true;
  }
  // The last page of a file that shrank reads as zeros past its new end
  // without a fault; a size that cannot be had is no proof of the bytes.
  const std::optional<std::uint64_t> now = size();
  return !now || *now < lent_end_;
}

void FileSource::close() {
  for (MappedBytes& m : lent_) m.unmap();
  whole_.reset();
  held_ = 0;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace kalp

#include "file_writes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#if defined(__linux__)
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

namespace kalp {

namespace {
// A smaller chunk (all of a small file) costs ext4 a block or so: reserving
// it would cost a call more than it saves.
constexpr std::size_t kReserveAtLeast = 64 * 1024;
}  // namespace

FolderFacts folder_facts(int fd) {
  FolderFacts facts;
#if defined(__linux__)
  struct statfs fs{};
  if (fd < 0 || ::fstatfs(fd, &fs) != 0) return facts;
  // Measured on ext4 only; in memory (tmpfs) it costs a little.
  facts.reserve = fs.f_type == EXT4_SUPER_MAGIC;
  // Their close does nothing that can fail (they have no flush).
  facts.close_may_fail = !(fs.f_type == EXT4_SUPER_MAGIC || fs.f_type == XFS_SUPER_MAGIC ||
                           fs.f_type == BTRFS_SUPER_MAGIC || fs.f_type == TMPFS_MAGIC);
#else
  static_cast<void>(fd);
#endif
  return facts;
}

ChunkWrites::ChunkWrites(int fd) {
#if defined(__linux__)
  struct stat st{};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_APPEND) != 0) return;
  // Measured on ext4 only; in memory (tmpfs) it costs a little.
  struct statfs fs{};
  if (::fstatfs(fd, &fs) != 0 || fs.f_type != EXT4_SUPER_MAGIC) return;
  offset_ = ::lseek(fd, 0, SEEK_CUR);
#else
  static_cast<void>(fd);
#endif
}

bool ChunkWrites::write(int fd, const char* data, std::size_t n) {
#if defined(__linux__)
  if (offset_ >= 0 && n >= kReserveAtLeast && ::fallocate(fd, FALLOC_FL_KEEP_SIZE, offset_, static_cast<off_t>(n)) != 0 &&
      (errno == EOPNOTSUPP || errno == ENOSYS)) {
    offset_ = -1;  // the file system cannot: no more tries
  }
#endif
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      offset_ = -1;
      return false;
    }
    data += w;
    n -= static_cast<std::size_t>(w);
    if (offset_ >= 0) offset_ += w;
  }
  return true;
}

}  // namespace kalp

namespace kalp {

bool ChunkWrites::can_empty(int fd) {
  struct stat st{};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_APPEND) == 0;
}

bool ChunkWrites::empty(int fd) {
  if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) return false;
  *this = ChunkWrites(fd);
  return true;
}

}  // namespace kalp

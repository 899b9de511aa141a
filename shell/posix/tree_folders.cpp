/*
 * Opens and creates folders below a root descriptor without following symbolic links in the path
 * below it. Long paths are opened in pieces, each from the descriptor of the one before, and
 * missing folders are made one name at a time. An empty path yields the root descriptor itself, so
 * a result is closed only when it differs from the root. The cache keeps the last folder opened
 * and shares its descriptor through handles that can outlive the cache entry.
 */
#include "tree_folders.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace kalp {

namespace {

// Names longer than this are opened a piece at a time, each within the
// system's limit on a path.
constexpr std::size_t kPieceLength = 3072;

// Opens `piece` below the folder `at`, refusing any symbolic link on the way.
int open_piece_below(int at, const std::string& piece, int flags) {
  // Shared by all threads; relaxed order is enough because the flag guards no other data, and a
  // race costs only another failed call.
  static std::atomic<bool> no_openat2{false};
  if (!no_openat2.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_DIRECTORY | O_CLOEXEC);
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
    const long fd = ::syscall(SYS_openat2, at, piece.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno != ENOSYS) return -1;
    no_openat2.store(true, std::memory_order_relaxed);
  }
  // A kernel before openat2: one name at a time, none of them followed.
  int fd = at;
  for (std::size_t start = 0; start <= piece.size();) {
    std::size_t end = piece.find('/', start);
    if (end == std::string::npos) end = piece.size();
    const std::string name = piece.substr(start, end - start);
    const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Saved before close(), which may overwrite errno.
    const int e = errno;
    if (fd != at) ::close(fd);
    if (next < 0) {
      errno = e;
      return -1;
    }
    fd = next;
    start = end + 1;
  }
  return fd;
}

}  // namespace

int open_below(int root, const std::string& below, int flags) {
  if (below.empty()) return root;
  int fd = root;
  for (std::size_t start = 0; start < below.size();) {
    std::size_t end = below.size();
    if (end - start > kPieceLength) {
      // The cut falls on a slash, so no name is split: with 5000 characters left, the last slash
      // at or before offset 3072 ends the piece. A single name longer than that has no such slash
      // and fails.
      end = below.rfind('/', start + kPieceLength);
      if (end == std::string::npos || end <= start) {
        if (fd != root) ::close(fd);
        errno = ENAMETOOLONG;
        return -1;
      }
    }
    const int next = open_piece_below(fd, below.substr(start, end - start), flags);
    const int e = errno;
    if (fd != root) ::close(fd);
    if (next < 0) {
      // openat2 reports a link as ELOOP, the name-by-name way as ENOTDIR; callers see ENOTDIR from
      // both.
      errno = e == ELOOP ? ENOTDIR : e;
      return -1;
    }
    fd = next;
    start = end + 1;
  }
  return fd;
}

std::string folder_below(const std::string& below) {
  const std::size_t slash = below.rfind('/');
  return slash == std::string::npos ? std::string() : below.substr(0, slash);
}

int make_folders_below(int root, const std::string& below, bool& made) {
  made = false;
  const int whole = open_below(root, below, O_PATH);
  if (whole >= 0 || errno != ENOENT) return whole;
  int fd = root;
  for (std::size_t start = 0; start < below.size();) {
    std::size_t end = below.find('/', start);
    if (end == std::string::npos) end = below.size();
    const std::string name = below.substr(start, end - start);
    int next = open_below(fd, name, O_PATH);
    int e = errno;
    // Reset for each name, so that in the end it tells only about the last folder: for "a/b" with
    // just "a" new, it is false.
    made = false;
    if (next < 0 && e == ENOENT) {
      made = ::mkdirat(fd, name.c_str(), 0777) == 0;
      // EEXIST means that another process or thread made the folder in between; it is opened like
      // one found.
      if (made || errno == EEXIST) {
        next = open_below(fd, name, O_PATH);
        e = errno;
      } else {
        e = errno;
      }
    }
    if (fd != root) ::close(fd);
    if (next < 0) {
      errno = e;
      return -1;
    }
    fd = next;
    start = end + 1;
  }
  return fd;
}

int FolderCache::get(int root, const std::string& below) {
  if (fd_ >= 0 && root == root_ && below == below_) return fd_;
  // Must come before root_ changes, since drop() compares the descriptor with the old root.
  drop();
  const int fd = open_below(root, below, O_PATH);
  if (fd < 0) return -1;
  fd_ = fd;
  root_ = root;
  below_ = below;
  return fd_;
}

const FolderFacts& FolderCache::facts() {
  if (!facts_) facts_ = folder_facts(fd_);
  return *facts_;
}

std::shared_ptr<const void> FolderCache::hold() {
  if (!held_) {
    // Copied, because the handle may be released after root_ has changed.
    const int root = root_;
    held_ = std::shared_ptr<const int>(new int(fd_), [root](const int* fd) {
      if (*fd >= 0 && *fd != root) ::close(*fd);
      delete fd;
    });
  }
  return held_;
}

void FolderCache::drop() {
  // A held folder is closed with its last handle.
  if (held_) {
    held_.reset();
  } else if (fd_ >= 0 && fd_ != root_) {
    ::close(fd_);
  }
  fd_ = -1;
  facts_.reset();
}

}  // namespace kalp

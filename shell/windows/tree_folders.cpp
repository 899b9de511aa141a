// The folders of a tree on Windows: each opened relative to its parent's
// handle (NtCreateFile), one name at a time, and a reparse point (a
// symbolic link, a junction) refused where a folder should be.
#include "tree_folders.h"

#include <fcntl.h>
#include <io.h>

#include <cerrno>

#include "os.h"
#include "win.h"

namespace kalp {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr ACCESS_MASK kFolderAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES;

// The folder `name` in `at`, made when `create`: a handle, or
// INVALID_HANDLE_VALUE with errno; ENOTDIR for a reparse point or a file.
HANDLE open_folder(HANDLE at, const std::string& name, bool create, bool& made) {
  made = false;
  const std::optional<std::wstring> wide = win::widen(name);
  if (!wide || wide->empty() || name == "." || name == "..") {
    errno = ENOENT;
    return INVALID_HANDLE_VALUE;
  }
  int error = 0;
  HANDLE h = win::open_relative(at, *wide, kFolderAccess, kShareAll, FILE_OPEN,
                                FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, &error);
  if (h == INVALID_HANDLE_VALUE && error == ENOENT && create) {
    h = win::open_relative(at, *wide, kFolderAccess, kShareAll, FILE_CREATE,
                           FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, &error, FILE_ATTRIBUTE_DIRECTORY);
    made = h != INVALID_HANDLE_VALUE;
    if (h == INVALID_HANDLE_VALUE && error == EEXIST) {
      h = win::open_relative(at, *wide, kFolderAccess, kShareAll, FILE_OPEN,
                             FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, &error);
    }
  }
  if (h == INVALID_HANDLE_VALUE) {
    errno = error == ELOOP ? ENOTDIR : error;
    return h;
  }
  const std::optional<win::Facts> facts = win::facts_of(h);
  if (!facts || facts->reparse || !facts->folder) {
    ::CloseHandle(h);
    errno = ENOTDIR;
    return INVALID_HANDLE_VALUE;
  }
  return h;
}

// Each name of `below` in turn from `root`, made where missing when `create`.
int walk_below(int root, const std::string& below, bool create, bool& made) {
  made = false;
  if (below.empty()) return root;
  int fd = root;
  for (std::size_t start = 0; start <= below.size();) {
    std::size_t end = start;
    while (end < below.size() && !os::is_separator(below[end])) ++end;
    const std::string name = below.substr(start, end - start);
    start = end + 1;
    if (name.empty()) continue;
    const HANDLE h = open_folder(win::handle_of(fd), name, create, made);
    const int e = errno;
    if (fd != root) ::_close(fd);
    if (h == INVALID_HANDLE_VALUE) {
      errno = e;
      return -1;
    }
    fd = win::descriptor_for(h, _O_RDONLY);
    if (fd < 0) return -1;
  }
  return fd;
}

}  // namespace

int open_below(int root, const std::string& below, int) {
  bool made = false;
  return walk_below(root, below, false, made);
}

int make_folders_below(int root, const std::string& below, bool& made) { return walk_below(root, below, true, made); }

std::string folder_below(const std::string& below) {
  const std::size_t sep = below.find_last_of("/\\");
  return sep == std::string::npos ? std::string() : below.substr(0, sep);
}

int FolderCache::get(int root, const std::string& below) {
  if (fd_ >= 0 && root == root_ && below == below_) return fd_;
  drop();
  const int fd = open_below(root, below, 0);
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
    const int root = root_;
    held_ = std::shared_ptr<const int>(new int(fd_), [root](const int* fd) {
      if (*fd >= 0 && *fd != root) ::_close(*fd);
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
    ::_close(fd_);
  }
  fd_ = -1;
  facts_.reset();
}

}  // namespace kalp

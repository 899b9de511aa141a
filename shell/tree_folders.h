// The folders of a tree that the command line reads or writes, opened from
// the tree's own folder one name at a time and never through a link, so
// that no link, also one made while a batch runs, leads a board or a TRAX
// file out of the tree, and no tree is too deep for a path.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "file_writes.h"

namespace kalp {

/// The folder `below` (names separated by '/', none of them "." or "..";
/// empty: `root` itself, which is then returned) opened from the folder
/// `root`, however long the name, with `flags` (O_PATH, or O_RDONLY to read
/// it): a descriptor, or -1 with errno, ENOTDIR where a link or another
/// file stands for one of its folders.
int open_below(int root, const std::string& below, int flags);

/// The folder `below` of `root`, created with the folders above it that are
/// missing, each made (mkdirat) and opened from its parent's descriptor: a
/// descriptor (`root` itself for ""), or -1 with errno; ENOTDIR where a link
/// or another file stands where a folder should be, as cp -r refuses it.
/// `made` tells that the folder itself was made by this call.
int make_folders_below(int root, const std::string& below, bool& made);

/// The folder part of a name below a tree's folder: "" for a name in it.
std::string folder_below(const std::string& below);

/// A folder of a tree, kept open from board to board while the boards are in it.
class FolderCache {
 public:
  FolderCache() = default;
  FolderCache(const FolderCache&) = delete;
  FolderCache& operator=(const FolderCache&) = delete;
  ~FolderCache() { drop(); }

  /// The folder `below` the tree folder `root`: a descriptor (O_PATH), or -1 with errno.
  int get(int root, const std::string& below);
  /// The facts of the folder that get() returned last, looked at once for it.
  const FolderFacts& facts();
  /// Keeps the folder that get() returned last open while the handle lives,
  /// also once the cache has moved on to another folder: for a file in it
  /// that gets its name later, on another thread.
  std::shared_ptr<const void> hold();

 private:
  void drop();
  std::optional<FolderFacts> facts_;
  std::shared_ptr<const int> held_;  // fd_, once hold() was called for it
  int fd_ = -1;
  int root_ = -1;
  std::string below_;
};

}  // namespace kalp

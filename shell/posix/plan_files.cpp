// The command line's view of the file system on POSIX systems: trees
// walked and folders made from descriptors, one name at a time.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "command_line_plan.h"
#include "os.h"
#include "shown_name.h"
#include "trax_name.h"
#include "tree_folders.h"

namespace kalp::cli {

namespace {

using os::folder_of;
using os::is_folder;
using os::join;

// A folder of the walk that stays open while its subfolders wait to be opened from it.
struct OpenFolder {
  DIR* dir;
  explicit OpenFolder(DIR* d) : dir(d) {}
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;
  ~OpenFolder() { ::closedir(dir); }
};

// A subfolder found and not yet walked: opened from its parent when that is
// still open, else from the anchor, the nearest open folder above it (none:
// the tree's own folder).
struct Waiting {
  std::shared_ptr<OpenFolder> parent;
  std::shared_ptr<OpenFolder> anchor;
  std::size_t anchor_at;  // where the name below the anchor starts in `rel`
  std::string rel;
  std::string name;
  unsigned depth;
};

// The board files in the tree whose folder is `fd` (which it closes) and
// `root` (named `root_name`): regular files, also through a link, whose
// names end in .brd in any case, as paths below it, and in `taken` those
// whose TRAX name beside them exists. Each folder is opened from its
// parent's descriptor and links to folders are not followed, so that no
// link can make the walk go round or lead it out of the tree, and no name is
// too long to walk. The walk goes depth first, in the order of the folders'
// entries, with a list of the folders still to walk in place of recursion,
// so that no depth can exhaust the stack.
void find_boards(int fd, int root, const std::string& root_name, std::vector<std::string>& found,
                 std::unordered_set<std::string>& taken, Plan& plan) {
  const auto cannot_read = [&](const std::string& rel, int error) {
    plan.messages += "kalp: " + shown_name(rel.empty() ? root_name : join(root_name, rel)) + ": cannot read the folder (" +
                     describe(error) + ")\n";
    plan.failed = true;
  };
  // Deep down, only every 64th folder above stays open while its
  // subfolders are walked: the others' subfolders are opened from the
  // nearest of those (the anchor), so that a deep tree needs few descriptors.
  constexpr unsigned kAnchorEvery = 64;
  std::vector<Waiting> waiting;
  const auto walk = [&](int fd, const std::string& below, unsigned depth, std::shared_ptr<OpenFolder> anchor,
                        std::size_t anchor_at) {
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      cannot_read(below, errno);
      ::close(fd);
      return;
    }
    const int at = ::dirfd(dir);
    std::vector<std::string> folders;
    std::vector<std::string> names;  // every name in the folder, while it has boards
    const std::size_t first_found = found.size();
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(dir);
      if (entry == nullptr) {
        if (errno != 0) cannot_read(below, errno);
        break;
      }
      const char* name = entry->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      unsigned char type = entry->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }
      names.emplace_back(name);
      if (type == DT_DIR) {
        folders.push_back(name);
      } else if (has_board_extension(name)) {
        struct stat st {};
        if (type == DT_REG || (type == DT_LNK && ::fstatat(at, name, &st, 0) == 0 && S_ISREG(st.st_mode))) {
          found.push_back(below.empty() ? std::string(name) : below + "/" + name);
        }
      }
    }
    // The boards whose TRAX names beside them are taken now.
    if (found.size() > first_found) {
      std::sort(names.begin(), names.end());
      for (std::size_t i = first_found; i < found.size(); ++i) {
        const std::string& rel = found[i];
        const std::string trax = default_trax_name(rel.substr(below.empty() ? 0 : below.size() + 1));
        if (std::binary_search(names.begin(), names.end(), trax)) taken.insert(rel);
      }
    }
    std::vector<std::string>().swap(names);
    auto self = std::make_shared<OpenFolder>(dir);
    const bool keep = depth < kAnchorEvery || depth % kAnchorEvery == 0;
    if (keep && depth >= kAnchorEvery) {
      anchor = self;
      anchor_at = below.size() + 1;
    }
    // Taken in their order: the last one waits at the top.
    for (auto f = folders.rbegin(); f != folders.rend(); ++f) {
      std::string rel = below.empty() ? *f : below + "/" + *f;
      waiting.push_back({keep ? self : nullptr, anchor, anchor_at, std::move(rel), std::move(*f), depth + 1});
    }
  };
  walk(fd, "", 0, nullptr, 0);
  while (!waiting.empty()) {
    Waiting w = std::move(waiting.back());
    waiting.pop_back();
    const int from = w.anchor ? ::dirfd(w.anchor->dir) : root;
    const int sub = w.parent ? ::openat(::dirfd(w.parent->dir), w.name.c_str(),
                                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                             : open_below(from, w.rel.substr(w.anchor_at), O_RDONLY);
    const int e = errno;
    w.parent.reset();
    if (sub < 0) {
      cannot_read(w.rel, e);
      continue;
    }
    walk(sub, w.rel, w.depth, std::move(w.anchor), w.anchor_at);
  }
}

// Creates `folder` and the folders above it that are missing; 0 or an errno.
int make_folders(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0777) == 0) return 0;
  int e = errno;
  if (e == ENOENT) {
    const std::string parent = folder_of(folder);
    if (parent != folder && parent != "." && parent != "/") {
      const int p = make_folders(parent);
      if (p != 0) return p;
      if (::mkdir(folder.c_str(), 0777) == 0) return 0;
      e = errno;
    }
  }
  if (e == EEXIST) return is_folder(folder) ? 0 : ENOTDIR;
  return e;
}

class SystemFiles final : public PlanFiles {
 public:
  bool is_folder(const std::string& name) override { return os::is_folder(name); }

  int walk_tree(const std::string& name, Plan& plan, std::vector<std::string>& found,
                std::unordered_set<std::string>& taken) override {
    const int fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int root = fd < 0 ? -1 : ::dup(fd);
    if (root < 0) {
      const int e = errno;
      if (fd >= 0) ::close(fd);
      return e;
    }
    plan.trees.push_back({root});
    find_boards(fd, root, name, found, taken, plan);
    return 0;
  }

  std::optional<FileIdentity> identity(const std::string& name) override {
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0) return std::nullopt;
    return FileIdentity{st.st_dev, st.st_ino};
  }

  int make_output_root(const std::string& name, Plan& plan, bool& fresh, std::optional<FileIdentity>& id) override {
    struct stat st {};
    fresh = ::lstat(name.c_str(), &st) != 0 && errno == ENOENT;
    int error = make_folders(name);
    if (error == 0) {
      plan.output_root = ::open(name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (plan.output_root < 0) error = errno;
    }
    if (plan.output_root >= 0 && ::fstat(plan.output_root, &st) == 0) id = FileIdentity{st.st_dev, st.st_ino};
    return error;
  }

  int make_output_folder(const Plan& plan, const std::string& below, bool& made,
                         std::optional<FileIdentity>& id) override {
    const int fd = make_folders_below(plan.output_root, below, made);
    if (fd < 0) return errno;
    struct stat st {};
    if (::fstat(fd, &st) == 0) id = FileIdentity{st.st_dev, st.st_ino};
    if (fd != plan.output_root) ::close(fd);
    return 0;
  }
};

}  // namespace

PlanFiles& system_files() {
  static SystemFiles files;
  return files;
}

}  // namespace kalp::cli

#include "command_line_plan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "board_file.h"
#include "trax_name.h"
#include "shown_name.h"
#include "tree_folders.h"

namespace kalp::cli {

namespace {

bool ends_with_slash(const std::string& name) { return !name.empty() && name.back() == '/'; }

bool is_folder(const std::string& name) {
  struct stat st {};
  return ::stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string join(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return ends_with_slash(folder) ? folder + name : folder + "/" + name;
}

std::string last_name(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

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

// The name that a folder operand keeps below -o's folder when there are
// several: its last name; none for ".", "..", "/" and names ending in '/',
// whose content goes there without a name.
std::string kept_name(const std::string& folder) {
  if (ends_with_slash(folder)) return {};
  const std::string name = last_name(folder);
  return name == "." || name == ".." ? std::string() : name;
}

std::string strip_trailing_slashes(std::string name) {
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  return name;
}

class SystemFiles final : public PlanFiles {
 public:
  bool is_folder(const std::string& name) override { return cli::is_folder(name); }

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

bool read_name_list(Settings& settings, const CommandLineContext& context) {
  const std::string& list = *settings.files_from;
  const bool from_stdin = list == "-";
  const std::string shown_list = from_stdin ? "standard input" : shown_name(list);
  auto fail = [&](const std::string& why) {
    write_all(context.err_fd, "kalp: " + shown_list + ": cannot read the list of names (" + why + ")\n");
    return false;
  };
  if (from_stdin && context.closed.in) return fail("it is closed");
  const int fd = from_stdin ? STDIN_FILENO : ::open(list.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return fail(describe(errno));
  std::string text;
  char buffer[1 << 16];
  int error = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  if (!from_stdin) ::close(fd);
  if (error != 0) return fail(describe(error));
  const char end = settings.null_names ? '\0' : '\n';
  for (std::size_t at = 0; at < text.size();) {
    std::size_t stop = text.find(end, at);
    if (stop == std::string::npos) stop = text.size();
    // Empty names (blank lines) name no file.
    if (stop > at) settings.listed.emplace_back(text, at, stop - at);
    at = stop + 1;
  }
  return true;
}

bool plan_run(Settings& settings, const CommandLineContext& context, Plan& plan) {
  std::string usage;
  if (plan_boards(settings, system_files(), plan, usage)) return true;
  write_all(context.err_fd, "kalp: " + usage + "\n" + kHint);
  return false;
}

bool plan_boards(Settings& settings, PlanFiles& files, Plan& plan, std::string& usage) {
  std::vector<std::string>& ops = settings.operands;
  auto usage_error = [&](const std::string& what) {
    usage = what;
    return false;
  };
  if (ops.empty() && !settings.files_from) return usage_error("no board file given");
  if (settings.files_from && std::find(ops.begin(), ops.end(), "-") != ops.end()) {
    return usage_error("'-' (standard input) cannot go with --files-from");
  }

  std::optional<std::string> trax_operand;
  if (ops.size() == 2 && !settings.files_from && !settings.output_dir && !settings.recursive && !has_board_extension(ops[1])) {
    // `cp a.brd dir/`: a second name that is a folder is where the file goes.
    if (ops[1] != "-" && (ends_with_slash(ops[1]) || files.is_folder(ops[1]))) {
      settings.output_dir = ops[1];
    } else {
      trax_operand = ops[1];
    }
    ops.pop_back();
  }
  const bool any_standard_input = std::find(ops.begin(), ops.end(), "-") != ops.end();
  if (any_standard_input && (settings.output_dir || settings.recursive)) {
    return usage_error("'-' names no file: it cannot go with -o, -r or an output folder");
  }
  if (any_standard_input && ops.size() > 1) {
    return usage_error("'-' (standard input) cannot be converted together with other boards");
  }

  if (ops.size() == 1 && (trax_operand || ops[0] == "-")) {
    plan.jobs.push_back({ops[0], trax_operand.value_or(ops[0] == "-" ? "-" : default_trax_name(ops[0])), {}});
    return true;
  }

  // A listed name is a file's name, "-" too.
  ops.reserve(ops.size() + settings.listed.size());
  for (std::string& name : settings.listed) ops.push_back(name == "-" ? "./-" : std::move(name));
  std::vector<std::string>().swap(settings.listed);

  // With more than one folder, each keeps its own name below -o's folder, as
  // cp -r keeps it, so that two disks' boards of one name do not meet.
  const bool folders_keep_names =
      settings.recursive && settings.output_dir &&
      std::count_if(ops.begin(), ops.end(), [&](const std::string& op) { return files.is_folder(op); }) > 1;
  std::int32_t named_tree = -1;
  for (const std::string& op : ops) {
    if (settings.recursive && files.is_folder(op)) {
      const std::string kept = folders_keep_names ? kept_name(op) : std::string();
      const std::string below = folders_keep_names ? join(*settings.output_dir, kept) : std::string();
      const auto tree = static_cast<std::int32_t>(plan.trees.size());
      std::vector<std::string> found;
      std::unordered_set<std::string> taken;
      if (const int error = files.walk_tree(op, plan, found, taken); error != 0) {
        plan.messages += "kalp: " + shown_name(op) + ": cannot read the folder (" + describe(error) + ")\n";
        plan.failed = true;
        continue;
      }
      // std::string compares bytes as unsigned characters: bytewise order.
      std::sort(found.begin(), found.end());
      plan.jobs.reserve(plan.jobs.size() + found.size());
      for (std::string& rel : found) {
        std::string board = join(op, rel);
        const std::string trax_name = default_trax_name(rel);
        std::string trax = !settings.output_dir ? join(op, trax_name)
                           : folders_keep_names ? join(below, trax_name)
                                                : join(*settings.output_dir, trax_name);
        // The TRAX file's name below -o's folder, or below the board's tree.
        const std::size_t trax_tail = trax_name.size() + (folders_keep_names && !kept.empty() ? kept.size() + 1 : 0);
        const auto board_at = static_cast<std::uint32_t>(board.size() - rel.size());
        const auto trax_at = static_cast<std::uint32_t>(trax.size() - trax_tail);
        // Beside the board, its name seen by the walk or not; -o's are settled later.
        const bool look_first = settings.output_dir || taken.count(rel) != 0;
        std::string().swap(rel);
        plan.jobs.push_back({std::move(board), std::move(trax), {}, tree, board_at, trax_at, look_first});
      }
    } else if (settings.output_dir) {
      // Named as given, written into -o's folder: a tree without boards.
      if (named_tree < 0) {
        named_tree = static_cast<std::int32_t>(plan.trees.size());
        plan.trees.push_back({});
      }
      const std::string trax_name = last_name(default_trax_name(op));
      std::string trax = join(*settings.output_dir, trax_name);
      const auto trax_at = static_cast<std::uint32_t>(trax.size() - trax_name.size());
      plan.jobs.push_back({op, std::move(trax), {}, named_tree, 0, trax_at});
    } else {
      plan.jobs.push_back({op, default_trax_name(op), {}});
    }
  }
  return true;
}

void settle_names(const Settings& settings, Plan& plan) { settle_names(settings, system_files(), plan); }

void settle_names(const Settings& settings, PlanFiles& files, Plan& plan) {
  struct Folder {
    bool made = false;   // its creation was tried
    int error = 0;       // and failed so
    bool fresh = false;  // made by this run
    std::optional<FileIdentity> id;
  };
  std::unordered_map<std::string, Folder> folders;
  // A folder by its name, looked at once it is asked for.
  auto folder = [&](const std::string& path) -> const Folder& {
    const std::string name = strip_trailing_slashes(path);
    Folder& f = folders[name];
    if (!f.id && f.error == 0) f.id = files.identity(name);
    return f;
  };

  std::vector<Job>& jobs = plan.jobs;
  if (settings.output_dir) {
    // -o's folder by its name, as given; every folder inside it from its
    // descriptor, so that no link in the tree can lead a TRAX file out of it.
    const std::string root_name = strip_trailing_slashes(*settings.output_dir);
    Folder& root = folders[root_name];
    root.made = true;
    root.error = files.make_output_root(root_name, plan, root.fresh, root.id);
    for (Job& job : jobs) {
      if (job.tree < 0) continue;
      const std::string name = strip_trailing_slashes(folder_of(job.trax));
      Folder& f = folders[name];
      if (!f.made) {
        f.made = true;
        if (root.error != 0) {
          f.error = root.error;
        } else {
          const std::string below = folder_below(job.trax.substr(job.trax_below));
          f.error = files.make_output_folder(plan, below, f.fresh, f.id);
          if (below.empty()) f.fresh = root.fresh;
        }
      }
      job.look_first = !f.fresh;
      if (f.error != 0) {
        job.refusal =
            "TRAX file name error ! (cannot create the folder " + shown_name(name) + ": " + describe(f.error) + ")";
      }
    }
  }

  // Every board name and TRAX name of the run as a hash of its folder and
  // last name, so that the bookkeeping stays small for large batches; names
  // whose hashes meet are then compared in full.
  struct Name {
    std::uint64_t hash;
    std::uint32_t job;
    bool trax;
  };
  auto folder_and_name = [&](const std::string& path) {
    return std::pair<const Folder*, std::string>(&folder(folder_of(path)), last_name(path));
  };
  auto hash_of = [&](const std::string& path) {
    const auto [f, name] = folder_and_name(path);
    std::uint64_t h = f->id ? f->id->device * 0x9e3779b97f4a7c15u ^ f->id->inode : std::hash<const void*>{}(f);
    h ^= std::hash<std::string>{}(name) + 0x9e3779b97f4a7c15u + (h << 6) + (h >> 2);
    return h;
  };
  auto same = [&](const std::string& a, const std::string& b) {
    const auto [fa, na] = folder_and_name(a);
    const auto [fb, nb] = folder_and_name(b);
    const bool same_folder = fa->id && fb->id ? *fa->id == *fb->id : fa == fb;
    return same_folder && na == nb;
  };
  std::vector<Name> names;
  names.reserve(2 * jobs.size());
  for (std::uint32_t i = 0; i < jobs.size(); ++i) {
    if (jobs[i].board != "-") names.push_back({hash_of(jobs[i].board), i, false});
    if (jobs[i].trax != "-" && jobs[i].refusal.empty()) names.push_back({hash_of(jobs[i].trax), i, true});
  }
  std::sort(names.begin(), names.end(), [](const Name& a, const Name& b) {
    return a.hash != b.hash ? a.hash < b.hash : a.job != b.job ? a.job < b.job : a.trax < b.trax;
  });
  auto path_of = [&](const Name& n) -> const std::string& { return n.trax ? jobs[n.job].trax : jobs[n.job].board; };
  for (std::size_t begin = 0; begin < names.size();) {
    std::size_t end = begin + 1;
    while (end < names.size() && names[end].hash == names[begin].hash) ++end;
    // Names of one hash, in the order of the run; each name against those of
    // the same file before it.
    std::vector<bool> settled(end - begin, false);
    for (std::size_t a = begin; a < end; ++a) {
      if (settled[a - begin]) continue;
      std::vector<Name> file;
      for (std::size_t b = a; b < end; ++b) {
        if (!settled[b - begin] && same(path_of(names[a]), path_of(names[b]))) {
          file.push_back(names[b]);
          settled[b - begin] = true;
        }
      }
      const Name* board = nullptr;
      const Name* writer = nullptr;
      for (const Name& n : file) {
        if (!n.trax && board == nullptr) board = &n;
      }
      for (const Name& n : file) {
        if (!n.trax) continue;
        Job& job = jobs[n.job];
        const bool own =
            std::any_of(file.begin(), file.end(), [&](const Name& m) { return !m.trax && m.job == n.job; });
        if (own) {
          job.refusal = "TRAX file name error ! (" + shown_name(job.trax) + " is the board file itself)";
        } else if (board != nullptr) {
          job.refusal =
              "TRAX file name error ! (" + shown_name(job.trax) + " is the board file " +
              shown_name(jobs[board->job].board) + " of this run)";
        } else if (writer == nullptr) {
          writer = &n;
        } else {
          job.refusal =
              "TRAX file name error ! (" + shown_name(job.trax) + " is also the TRAX file of " +
              shown_name(jobs[writer->job].board) + ")";
        }
      }
    }
    begin = end;
  }
}

}  // namespace kalp::cli

#include "command_line_plan.h"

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
#include "os.h"
#include "trax_name.h"
#include "shown_name.h"
#include "tree_folders.h"

namespace kalp::cli {

namespace {

using os::ends_with_separator;
using os::folder_of;
using os::join;
using os::last_name;
using os::strip_trailing_separators;

// The name that a folder operand keeps below -o's folder when there are
// several: its last name; none for ".", "..", "/" and names ending in '/',
// whose content goes there without a name.
std::string kept_name(const std::string& folder) {
  if (ends_with_separator(folder)) return {};
  const std::string name = last_name(folder);
  return name == "." || name == ".." ? std::string() : name;
}

}  // namespace

bool read_name_list(Settings& settings, const CommandLineContext& context) {
  const std::string& list = *settings.files_from;
  const bool from_stdin = list == "-";
  const std::string shown_list = from_stdin ? "standard input" : shown_name(list);
  auto fail = [&](const std::string& why) {
    write_all(context.err_fd, "kalp: " + shown_list + ": cannot read the list of names (" + why + ")\n");
    return false;
  };
  if (from_stdin && context.closed.in) return fail("it is closed");
  const int fd = from_stdin ? STDIN_FILENO : os::open_to_read(list);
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

namespace {

// The KiCad board beside the TRAX name that a board would get (which ends
// in .pcb or .PCB), or the names for a TRAX name given: the KiCad board's
// own name when only it is written, else the stem of both.
void name_outputs(Job& job, const Settings& settings, bool given) {
  if (!settings.to_kicad) return;
  // The TRAX name stays, written or not: the folders and the checks of the
  // run go by it, and the KiCad board goes beside it.
  if (!settings.to_trax) {
    job.kicad = given || job.trax == "-" ? job.trax : job.trax.substr(0, job.trax.size() - 4) + ".kicad_pcb";
  } else if (given) {
    job.kicad = job.trax + ".kicad_pcb";
    job.trax += ".pcb";
  } else {
    job.kicad = job.trax.substr(0, job.trax.size() - 4) + ".kicad_pcb";
  }
}

}  // namespace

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
    if (ops[1] != "-" && (ends_with_separator(ops[1]) || files.is_folder(ops[1]))) {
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
    const std::string trax = trax_operand.value_or(ops[0] == "-" ? "-" : default_trax_name(ops[0]));
    if (settings.to_trax && settings.to_kicad && trax == "-") {
      return usage_error("--to=trax,kicad writes two files: '-' (standard output) cannot take both");
    }
    plan.jobs.push_back({ops[0], trax, {}});
    name_outputs(plan.jobs.back(), settings, trax_operand.has_value());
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
        name_outputs(plan.jobs.back(), settings, false);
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
      name_outputs(plan.jobs.back(), settings, false);
    } else {
      plan.jobs.push_back({op, default_trax_name(op), {}});
      name_outputs(plan.jobs.back(), settings, false);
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
    const std::string name = strip_trailing_separators(path);
    Folder& f = folders[name];
    if (!f.id && f.error == 0) f.id = files.identity(name);
    return f;
  };

  std::vector<Job>& jobs = plan.jobs;
  if (settings.output_dir) {
    // -o's folder by its name, as given; every folder inside it from its
    // descriptor, so that no link in the tree can lead a TRAX file out of it.
    const std::string root_name = strip_trailing_separators(*settings.output_dir);
    Folder& root = folders[root_name];
    root.made = true;
    root.error = files.make_output_root(root_name, plan, root.fresh, root.id);
    for (Job& job : jobs) {
      if (job.tree < 0) continue;
      const std::string name = strip_trailing_separators(folder_of(job.trax));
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
    std::uint8_t trax;  // 0 the board, 1 its TRAX file, 2 its KiCad board
  };
  auto folder_and_name = [&](const std::string& path) {
    return std::pair<const Folder*, std::string>(&folder(folder_of(path)), os::name_key(last_name(path)));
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
    if (jobs[i].board != "-") names.push_back({hash_of(jobs[i].board), i, 0});
    if (settings.to_trax && jobs[i].trax != "-" && jobs[i].refusal.empty())
      names.push_back({hash_of(jobs[i].trax), i, 1});
    if (!jobs[i].kicad.empty() && jobs[i].kicad != "-" && jobs[i].refusal.empty())
      names.push_back({hash_of(jobs[i].kicad), i, 2});
  }
  std::sort(names.begin(), names.end(), [](const Name& a, const Name& b) {
    return a.hash != b.hash ? a.hash < b.hash : a.job != b.job ? a.job < b.job : a.trax < b.trax;
  });
  auto path_of = [&](const Name& n) -> const std::string& {
    return n.trax == 1 ? jobs[n.job].trax : n.trax == 2 ? jobs[n.job].kicad : jobs[n.job].board;
  };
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
        if (!job.refusal.empty()) continue;
        const std::string& out = path_of(n);
        const std::string error = n.trax == 1 ? "TRAX file name error ! (" : "KiCad file name error ! (";
        const bool own =
            std::any_of(file.begin(), file.end(), [&](const Name& m) { return !m.trax && m.job == n.job; });
        if (own) {
          job.refusal = error + shown_name(out) + " is the board file itself)";
        } else if (board != nullptr) {
          job.refusal =
              error + shown_name(out) + " is the board file " + shown_name(jobs[board->job].board) + " of this run)";
        } else if (writer == nullptr) {
          writer = &n;
        } else {
          job.refusal = error + shown_name(out) + " is also the " + (writer->trax == 1 ? "TRAX file" : "KiCad board") +
                        " of " + shown_name(jobs[writer->job].board) + ")";
        }
      }
    }
    begin = end;
  }
}

}  // namespace kalp::cli

// The command line's plan on a made-up file system: operands, -o and -r,
// folders and links among them all built from the bytes of an input, and
// the promises of the plan checked from outside: every board of the run gets
// exactly one job, a folder's boards come in bytewise order, no two boards
// write one file, and no TRAX file is a board of the run. The fuzz target
// and the tests over its seeds share them.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "command_line_plan.h"
#include "trax_name.h"

namespace kalp::fuzz {

inline std::uint32_t hash_of(std::string_view s, std::uint32_t seed) {
  std::uint32_t h = 2166136261u ^ seed;
  for (const char c : s) h = (h ^ static_cast<std::uint8_t>(c)) * 16777619u;
  return h;
}

/// A file system that exists only in answers, all drawn from the names and
/// a seed. Names are taken as paths: "a//./b/" is "a/b", and ".." is a
/// folder of its own name, as it may be behind a link. A path is a folder
/// when it is "." or "/", when its hash says so, when -o made it, and when it
/// is "sub" or "deep" in a folder, where a walk finds boards. Identities are
/// few, so that paths of different spelling often lead to one folder (as
/// through a link). Other paths may be missing, and some folders cannot be
/// made or read. A folder that -o makes is new, unlike any other, and empty.
/// Under each folder lie a few boards, handed out in no order.
class MadeUpFiles final : public cli::PlanFiles {
 public:
  explicit MadeUpFiles(std::uint32_t seed) : seed_(seed) {}

  static std::string path_of(const std::string& name) {
    std::string path = !name.empty() && name[0] == '/' ? "/" : "";
    std::size_t at = 0;
    while (at <= name.size()) {
      std::size_t end = name.find('/', at);
      if (end == std::string::npos) end = name.size();
      const std::string part = name.substr(at, end - at);
      if (!part.empty() && part != ".") {
        if (!path.empty() && path.back() != '/') path += '/';
        path += part;
      }
      at = end + 1;
    }
    return path.empty() ? "." : path;
  }

  static std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
  }

  bool is_folder(const std::string& name) override { return !name.empty() && is_folder_path(path_of(name)); }

  int walk_tree(const std::string& name, cli::Plan& plan, std::vector<std::string>& found,
                std::unordered_set<std::string>& taken) override {
    static const char* const kBelow[] = {"z.brd",  "A.BRD",  "sub/c.brd",  "sub/deep/b.Brd", "b.brd",
                                         "sub/A.brd", "-x.brd", "\xff.brd", "a b.BRD",        "sub/z.brd"};
    const std::string path = path_of(name);
    if (path != "." && hash_of(path, seed_ + 5) % 6 == 0) return EACCES;
    plan.trees.push_back({});
    if (made_below(path)) return 0;
    const std::uint32_t h = hash_of(path, seed_ + 4);
    for (std::size_t i = 0; i < std::size(kBelow); ++i) {
      if ((h >> i & 1) == 0) continue;
      found.emplace_back(kBelow[(i * 7 + h) % std::size(kBelow)]);
      if ((h >> (i + 12) & 1) != 0) taken.insert(found.back());
    }
    return 0;
  }

  std::optional<FileIdentity> identity(const std::string& name) override {
    if (name.empty()) return std::nullopt;
    const std::string path = path_of(name);
    if (const auto made = made_.find(path); made != made_.end()) return FileIdentity{2, made->second};
    if (made_below(path)) return std::nullopt;
    if (!is_folder_path(path) && hash_of(path, seed_ + 1) % 5 == 0) return std::nullopt;  // missing
    return FileIdentity{1, static_cast<ino_t>(hash_of(path, seed_ + 2) % 4)};
  }

  int make_output_root(const std::string& name, cli::Plan&, bool& fresh, std::optional<FileIdentity>& id) override {
    root_ = name;
    if (name.empty()) return ENOENT;
    fresh = !identity(name);
    const int error = make(path_of(name));
    if (error == 0) id = identity(name);
    return error;
  }

  int make_output_folder(const cli::Plan&, const std::string& below, bool& made,
                         std::optional<FileIdentity>& id) override {
    const std::string path = path_of(root_ + "/" + below);
    made = !below.empty() && !identity(path);
    const int error = below.empty() ? 0 : make(path);
    if (error == 0) id = identity(path);
    return error;
  }

  /// Which file a path names, as this file system sees it: its folder (by
  /// identity where the folder exists, else by its path) and its last name.
  std::pair<std::string, std::string> file_of(const std::string& name) {
    std::string folder = folder_of(name);
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    const std::size_t slash = name.rfind('/');
    const std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
    if (const std::optional<FileIdentity> id = identity(folder)) {
      return {std::to_string(id->device) + "#" + std::to_string(id->inode), last};
    }
    return {"path:" + path_of(folder), last};
  }

 private:
  bool is_folder_path(const std::string& path) {
    if (path == "." || path == "/" || made_.contains(path)) return true;
    if (made_below(path)) return false;
    if (hash_of(path, seed_) % 3 == 0) return true;
    const std::size_t slash = path.rfind('/');
    const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    if (last != "sub" && last != "deep") return false;
    return is_folder_path(folder_of(path));
  }

  // Whether a folder above `path` was made by -o: then nothing else is there.
  bool made_below(const std::string& path) const {
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      if (made_.contains(path.substr(0, slash))) return true;
    }
    return false;
  }

  // Makes the folder `path` and those above it that are missing.
  int make(const std::string& path) {
    if (is_folder_path(path)) return 0;
    if (identity(path)) return ENOTDIR;  // a file stands there
    if (hash_of(path, seed_ + 3) % 7 == 0) return EACCES;
    if (const std::string up = folder_of(path); up != "." && up != "/" && up != path) {
      if (const int e = make(up); e != 0) return e;
    }
    made_.emplace(path, static_cast<ino_t>(made_.size()));
    return 0;
  }

  std::uint32_t seed_;
  std::string root_;                   // -o's folder
  std::map<std::string, ino_t> made_;  // made by -o, each new
};

/// An input as a command line: the first byte's bits ask for -r, -o and a
/// list of names; the second seeds the file system; the rest are names
/// ending in a zero byte (-o's folder first when asked for, and with a list,
/// its names after a zero-length name), a few bytes standing for whole parts
/// of names: 1 '/', 2 '.', 3 ".brd", 4 ".BRD", 5 "-", 6 a name part of 300
/// bytes.
struct MadeUpRun {
  cli::Settings settings;
  std::uint32_t seed = 0;
};

inline MadeUpRun made_up_run(std::span<const std::uint8_t> input) {
  MadeUpRun run;
  if (input.size() < 2) return run;
  const std::uint8_t flags = input[0];
  run.seed = input[1];
  std::vector<std::string> names(1);
  for (std::size_t i = 2; i < input.size() && names.size() <= 64; ++i) {
    std::string& name = names.back();
    switch (input[i]) {
      case 0: names.emplace_back(); break;
      case 1: name += '/'; break;
      case 2: name += '.'; break;
      case 3: name += ".brd"; break;
      case 4: name += ".BRD"; break;
      case 5: name += '-'; break;
      case 6: name += std::string(300, 'n'); break;
      default: name += static_cast<char>(input[i]);
    }
  }
  if (names.back().empty()) names.pop_back();
  std::size_t at = 0;
  run.settings.recursive = (flags & 1) != 0;
  if ((flags & 2) != 0 && at < names.size()) run.settings.output_dir = names[at++];
  bool listed = false;
  for (; at < names.size(); ++at) {
    if ((flags & 4) != 0 && !listed && names[at].empty()) {
      listed = true;
      run.settings.files_from = "list";
      continue;
    }
    (listed ? run.settings.listed : run.settings.operands).push_back(names[at]);
  }
  return run;
}

/// Empty when the plan of `input`'s command line keeps its promises on its
/// made-up file system; otherwise the first one that it breaks.
inline std::string broken_plan(std::span<const std::uint8_t> input) {
  MadeUpRun run = made_up_run(input);
  MadeUpFiles files(run.seed);
  const cli::Settings asked = run.settings;

  // Every board of the run once: each operand that is not a walked folder,
  // and each board found under one, in bytewise order within its folder;
  // looked at before -o makes any folder.
  std::vector<std::string> boards = asked.operands;
  if (boards.size() == 2 && !asked.files_from && !asked.output_dir && !asked.recursive &&
      !has_board_extension(boards[1])) {
    boards.pop_back();  // a TRAX name, or the folder it goes to
  }
  for (const std::string& name : asked.listed) boards.push_back(name == "-" ? "./-" : name);
  std::vector<std::optional<std::multiset<std::string>>> walked;
  for (const std::string& op : boards) {
    if (!asked.recursive || !files.is_folder(op)) {
      walked.emplace_back();
      continue;
    }
    std::vector<std::string> found;
    std::unordered_set<std::string> taken;
    cli::Plan scratch;
    std::multiset<std::string>& under = walked.emplace_back(std::multiset<std::string>()).value();
    if (files.walk_tree(op, scratch, found, taken) != 0) continue;
    for (const std::string& rel : found) under.insert(!op.empty() && op.back() == '/' ? op + rel : op + "/" + rel);
  }

  cli::Plan plan;
  std::string usage;
  if (!cli::plan_boards(run.settings, files, plan, usage)) {
    return usage.empty() ? "a wrong command line without a message" : std::string();
  }
  cli::settle_names(run.settings, files, plan);
  const std::vector<cli::Job>& jobs = plan.jobs;

  std::size_t next = 0;
  for (std::size_t b = 0; b < boards.size(); ++b) {
    const std::string& op = boards[b];
    if (!walked[b]) {
      if (next >= jobs.size() || jobs[next].board != op) return "no job, or not the next, for the board " + op;
      ++next;
      continue;
    }
    const std::size_t first = next;
    next += walked[b]->size();
    if (next > jobs.size()) return "too few jobs for the boards under " + op;
    std::multiset<std::string> got;
    for (std::size_t i = first; i < next; ++i) {
      got.insert(jobs[i].board);
      if (i > first && !(jobs[i - 1].board < jobs[i].board)) return "boards under " + op + " not in bytewise order";
    }
    if (got != *walked[b]) return "not the boards found under " + op;
  }
  if (next != jobs.size()) return "jobs for boards that were never named";

  // No two boards write one file, and no TRAX file is a board of the run
  // (where its folder exists: in one that does not, nothing can be written).
  std::set<std::pair<std::string, std::string>> board_files, written;
  for (const cli::Job& job : jobs) {
    if (job.board != "-") board_files.insert(files.file_of(job.board));
  }
  for (const cli::Job& job : jobs) {
    if (!job.refusal.empty() || job.trax == "-") continue;
    const auto file = files.file_of(job.trax);
    if (file.first.starts_with("path:")) continue;
    if (board_files.contains(file)) return "the TRAX name " + job.trax + " is a board of the run";
    if (!written.insert(file).second) return "two boards write " + job.trax;
  }
  return {};
}

}  // namespace kalp::fuzz

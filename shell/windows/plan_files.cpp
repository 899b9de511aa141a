// The command line's view of the file system on Windows: a tree walked by
// FindFirstFileExW, whose folders that are reparse points (symbolic links,
// junctions) are not entered, and -o's folders made with CreateDirectoryW
// and then relative to their parents' handles.
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "command_line_plan.h"
#include "os.h"
#include "shown_name.h"
#include "trax_name.h"
#include "tree_folders.h"
#include "win.h"

namespace kalp::cli {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE open_folder_by_name(const std::string& name, int* error) {
  const std::optional<std::wstring> wide = win::path_for_system(name);
  if (!wide || wide->empty()) {
    *error = ENOENT;
    return INVALID_HANDLE_VALUE;
  }
  const HANDLE h = ::CreateFileW(wide->c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES, kShareAll,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *error = win::errno_of(::GetLastError());
    return h;
  }
  const std::optional<win::Facts> facts = win::facts_of(h);
  if (!facts || !facts->folder) {
    ::CloseHandle(h);
    *error = ENOTDIR;
    return INVALID_HANDLE_VALUE;
  }
  return h;
}

// Whether a file link of the walk leads to a regular file.
bool leads_to_file(const std::string& path) {
  const std::optional<std::wstring> wide = win::path_for_system(path);
  if (!wide) return false;
  const HANDLE h = ::CreateFileW(wide->c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const std::optional<win::Facts> facts = win::facts_of(h);
  ::CloseHandle(h);
  return facts && facts->disk && !facts->folder;
}

// The board files below the folder `root_name`, as the POSIX walk finds
// them: regular files, also through a link, whose names end in .brd in any
// case, as paths below it (names separated by '\'), and in `taken` those
// whose TRAX name beside them exists. Folders that are reparse points are
// not entered, so that no link or junction leads the walk round or out of
// the tree. A list of the folders still to walk stands in for recursion.
void find_boards(const std::string& root_name, std::vector<std::string>& found, std::unordered_set<std::string>& taken,
                 Plan& plan) {
  const auto cannot_read = [&](const std::string& rel, int error) {
    plan.messages += "kalp: " + shown_name(rel.empty() ? root_name : os::join(root_name, rel)) +
                     ": cannot read the folder (" + describe(error) + ")\n";
    plan.failed = true;
  };
  std::vector<std::string> waiting{std::string()};
  while (!waiting.empty()) {
    const std::string below = std::move(waiting.back());
    waiting.pop_back();
    const std::string folder = below.empty() ? root_name : os::join(root_name, below);
    const std::optional<std::wstring> pattern = win::path_for_system(os::join(folder, "*"));
    WIN32_FIND_DATAW entry{};
    const HANDLE find = pattern ? ::FindFirstFileExW(pattern->c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch,
                                                     nullptr, FIND_FIRST_EX_LARGE_FETCH)
                                : INVALID_HANDLE_VALUE;
    if (find == INVALID_HANDLE_VALUE) {
      const DWORD e = pattern ? ::GetLastError() : ERROR_INVALID_NAME;
      if (e != ERROR_FILE_NOT_FOUND) cannot_read(below, win::errno_of(e));
      continue;
    }
    std::vector<std::string> folders;
    std::vector<std::string> names;
    const std::size_t first_found = found.size();
    do {
      const std::string name = win::narrow(entry.cFileName);
      if (name == "." || name == ".." || name.empty()) continue;
      names.push_back(name);
      const bool reparse = (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
      const std::string rel = below.empty() ? name : below + os::kSeparator + name;
      if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        if (!reparse) folders.push_back(rel);
      } else if (has_board_extension(name) && (!reparse || leads_to_file(os::join(root_name, rel)))) {
        found.push_back(rel);
      }
    } while (::FindNextFileW(find, &entry));
    const DWORD end = ::GetLastError();
    ::FindClose(find);
    if (end != ERROR_NO_MORE_FILES) cannot_read(below, win::errno_of(end));
    if (found.size() > first_found) {
      std::sort(names.begin(), names.end());
      for (std::size_t i = first_found; i < found.size(); ++i) {
        const std::string trax = default_trax_name(os::last_name(found[i]));
        if (std::binary_search(names.begin(), names.end(), trax)) taken.insert(found[i]);
      }
    }
    // Taken in their order: the last one waits at the top.
    for (auto f = folders.rbegin(); f != folders.rend(); ++f) waiting.push_back(std::move(*f));
  }
}

// Creates `folder` and the folders above it that are missing; 0 or an errno.
int make_folders(const std::string& folder) {
  const std::optional<std::wstring> wide = win::path_for_system(folder);
  if (!wide) return ENOENT;
  if (::CreateDirectoryW(wide->c_str(), nullptr)) return 0;
  int e = win::errno_of(::GetLastError());
  if (e == ENOENT) {
    const std::string parent = os::folder_of(folder);
    if (parent != folder && parent != ".") {
      const int p = make_folders(parent);
      if (p != 0) return p;
      if (::CreateDirectoryW(wide->c_str(), nullptr)) return 0;
      e = win::errno_of(::GetLastError());
    }
  }
  if (e == EEXIST || e == EACCES) return os::is_folder(folder) ? 0 : e == EEXIST ? ENOTDIR : e;
  return e;
}

class SystemFiles final : public PlanFiles {
 public:
  bool is_folder(const std::string& name) override { return os::is_folder(name); }

  int walk_tree(const std::string& name, Plan& plan, std::vector<std::string>& found,
                std::unordered_set<std::string>& taken) override {
    int error = 0;
    const HANDLE h = open_folder_by_name(name, &error);
    if (h == INVALID_HANDLE_VALUE) return error;
    const int root = win::descriptor_for(h, _O_RDONLY);
    if (root < 0) return errno;
    plan.trees.push_back({root});
    find_boards(name, found, taken, plan);
    return 0;
  }

  std::optional<FileIdentity> identity(const std::string& name) override {
    const std::optional<std::wstring> wide = win::path_for_system(name);
    if (!wide || wide->empty()) return std::nullopt;
    const HANDLE h = ::CreateFileW(wide->c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    const std::optional<FileIdentity> id = win::identity_of_handle(h);
    ::CloseHandle(h);
    return id;
  }

  int make_output_root(const std::string& name, Plan& plan, bool& fresh, std::optional<FileIdentity>& id) override {
    const std::optional<std::wstring> wide = win::path_for_system(name);
    fresh = wide && ::GetFileAttributesW(wide->c_str()) == INVALID_FILE_ATTRIBUTES &&
            (::GetLastError() == ERROR_FILE_NOT_FOUND || ::GetLastError() == ERROR_PATH_NOT_FOUND);
    int error = make_folders(name);
    if (error == 0) {
      const HANDLE h = open_folder_by_name(name, &error);
      if (h != INVALID_HANDLE_VALUE) {
        id = win::identity_of_handle(h);
        plan.output_root = win::descriptor_for(h, _O_RDONLY);
        if (plan.output_root < 0) error = errno;
      }
    }
    return error;
  }

  int make_output_folder(const Plan& plan, const std::string& below, bool& made,
                         std::optional<FileIdentity>& id) override {
    const int fd = make_folders_below(plan.output_root, below, made);
    if (fd < 0) return errno;
    id = identity_of(fd);
    if (fd != plan.output_root) ::_close(fd);
    return 0;
  }
};

}  // namespace

PlanFiles& system_files() {
  static SystemFiles files;
  return files;
}

}  // namespace kalp::cli

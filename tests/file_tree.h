// The names in a folder's tree, for tests that compare what a run wrote.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace kalp::test {

/// Every name below `root`, relative to it and sorted; a folder's name ends
/// in '/' (a link to a folder is a name like any file).
inline std::vector<std::string> tree_of(const std::string &root) {
  namespace fs = std::filesystem;
  std::vector<std::string> names;
  for (const auto &e : fs::recursive_directory_iterator(root)) {
    std::string rel = fs::relative(e.path(), root).string();
    if (e.is_directory() && !e.is_symlink())
      rel += "/";
    names.push_back(rel);
  }
  std::sort(names.begin(), names.end());
  return names;
}

} // namespace kalp::test

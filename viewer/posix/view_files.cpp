/*
 * Creates missing folders by going up from the deepest name, and compares a name's file with
 * standard output by device and inode.
 */
#include "view_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kalp::view {

int make_folders(const std::string& folder) {
  std::string name = folder;
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  if (::mkdir(name.c_str(), 0777) == 0) return 0;
  int e = errno;
  if (e == ENOENT) {
    // For "a/b/c" with only "a" present, the inner call makes "a/b", then "a/b/c" is tried again.
    const std::size_t slash = name.rfind('/');
    if (slash != std::string::npos && slash != 0) {
      const int p = make_folders(name.substr(0, slash));
      if (p != 0) return p;
      if (::mkdir(name.c_str(), 0777) == 0) return 0;
      e = errno;
    }
  }
  struct stat st{};
  // stat follows links, so a link to a folder counts as a folder.
  if (e == EEXIST) return ::stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  return e;
}

bool is_standard_output(const std::string& name) {
  struct stat out{}, std_out{};
  if (::stat(name.c_str(), &out) != 0 || ::fstat(STDOUT_FILENO, &std_out) != 0) return false;
  return out.st_dev == std_out.st_dev && out.st_ino == std_out.st_ino && !S_ISCHR(out.st_mode);
}

}  // namespace kalp::view

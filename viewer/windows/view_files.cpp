/*
 * Creates missing folders and recognises standard output's file by its identity. Both tasks look a
 * name up through facts_of_name, which opens it, reads its facts and closes it again. make_folders
 * does so only after CreateDirectoryW has failed, to tell a folder already there from something
 * else.
 */
#include "view_files.h"

#include <windows.h>

#include <cerrno>
#include <optional>

#include "board_file.h"
#include "os.h"
#include "win.h"

namespace kalp::view {

namespace {

// What `name` leads to, looked at without the right to read it.
std::optional<win::Facts> facts_of_name(const std::string& name) {
  const std::optional<std::wstring> wide = win::path_for_system(name);
  if (!wide || wide->empty()) return std::nullopt;
  // CreateFileW opens a folder only with FILE_FLAG_BACKUP_SEMANTICS; the full sharing lets other
  // handles to the same file go on reading, writing or deleting.
  const HANDLE h = ::CreateFileW(wide->c_str(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  std::optional<win::Facts> facts = win::facts_of(h);
  ::CloseHandle(h);
  return facts;
}

bool is_folder(const std::string& name) {
  const std::optional<win::Facts> facts = facts_of_name(name);
  return facts && facts->disk && facts->folder;
}

}  // namespace

int make_folders(const std::string& folder) {
  const std::string name = os::strip_trailing_separators(folder);
  const std::optional<std::wstring> wide = win::path_for_system(name);
  if (!wide || wide->empty()) return ENOENT;
  if (::CreateDirectoryW(wide->c_str(), nullptr)) return 0;
  int e = win::errno_of(::GetLastError());
  if (e == ENOENT) {
    const std::string parent = os::folder_of(name);
    // The climb ends at a name that is its own parent or at the current folder; the first error is
    // then kept.
    if (parent != name && parent != ".") {
      const int p = make_folders(parent);
      if (p != 0) return p;
      if (::CreateDirectoryW(wide->c_str(), nullptr)) return 0;
      e = win::errno_of(::GetLastError());
    }
  }
  // A drive's root is "access denied" to CreateDirectoryW.
  if (e == EEXIST || e == EACCES) return is_folder(name) ? 0 : e == EEXIST ? ENOTDIR : e;
  return e;
}

bool is_standard_output(const std::string& name) {
  const std::optional<win::Facts> facts = facts_of_name(name);
  if (!facts || !facts->disk) return false;
  // Descriptor 1 is standard output; without an identity for it the answer is false.
  const std::optional<FileIdentity> out = identity_of(1);
  return out && *out == facts->id;
}

}  // namespace kalp::view

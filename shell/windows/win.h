// What the Windows twins of the shells' files share: names made wide, the
// handles behind C runtime descriptors, files opened relative to a folder's
// handle, identities and the system's error codes as errno values.
#pragma once

#include <windows.h>
#include <winternl.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "board_file.h"

namespace kalp::win {

/// UTF-8 as UTF-16; nothing for bytes that are not UTF-8 or hold a NUL.
std::optional<std::wstring> widen(std::string_view utf8);
/// UTF-16 as UTF-8 (an unpaired surrogate as U+FFFD).
std::string narrow(std::wstring_view wide);

/// A name as CreateFileW takes it, however long: one of 248 or more units
/// is made absolute and given the \\?\ prefix (\\?\UNC\ for a share), so
/// that no MAX_PATH limit applies. Nothing for a name that is not UTF-8.
std::optional<std::wstring> path_for_system(const std::string& utf8);

/// The errno value that stands for a Windows error code (GetLastError), and
/// for an NTSTATUS.
int errno_of(DWORD error);
int errno_of_status(NTSTATUS status);

/// The handle behind a C runtime descriptor; INVALID_HANDLE_VALUE when none.
HANDLE handle_of(int fd);
/// A C runtime descriptor for `handle`, binary, which owns it from now on;
/// -1 with errno (the handle then closed) when none can be had.
int descriptor_for(HANDLE handle, int flags);

/// The identity of what `handle` leads to: the volume's serial number and
/// the file index for a file on a disk; for a pipe, console or other device,
/// which has none, one of its own that no file shares (kNoFileVolume and the
/// handle). Nothing when the handle is not open. A file whose volume cannot
/// be told (a handle that wine made of a Unix descriptor) has kUnknownVolume.
std::optional<FileIdentity> identity_of_handle(HANDLE handle);
inline constexpr std::uint64_t kNoFileVolume = ~std::uint64_t{0};
inline constexpr std::uint64_t kUnknownVolume = ~std::uint64_t{0} - 1;
/// Whether two identities may be one file: equal, or, where a volume is not
/// known, of the same file index (a file of another volume with that index is
/// then taken for it, which refuses rather than writes).
bool same_file(const FileIdentity& a, const FileIdentity& b);

/// A file or folder opened by NtCreateFile: `name` relative to the folder
/// `folder` (null: `name` is an NT path such as \??\C:\x). `options` are
/// NtCreateFile's (FILE_DIRECTORY_FILE, FILE_OPEN_REPARSE_POINT, ...), with
/// FILE_SYNCHRONOUS_IO_NONALERT added. INVALID_HANDLE_VALUE with *error (an
/// errno) when it cannot be opened.
HANDLE open_relative(HANDLE folder, std::wstring_view name, ACCESS_MASK access, ULONG share, ULONG disposition,
                     ULONG options, int* error, ULONG attributes = FILE_ATTRIBUTE_NORMAL);

/// What a handle leads to, as far as the shells need it.
struct Facts {
  bool disk = false;     // a file or folder on a disk, not a pipe or device
  bool folder = false;
  bool reparse = false;  // a reparse point (a link, a junction): only seen when opened as one
  std::uint64_t size = 0;
  FileIdentity id;
};
/// Nothing when the handle cannot be looked at.
std::optional<Facts> facts_of(HANDLE handle);

}  // namespace kalp::win

namespace kalp {

/// A board source of an open descriptor whose handle `facts` tell about (a
/// file, not a folder), so that it is looked at once: under wine each look
/// costs about a millisecond (the volume's serial number). It owns the
/// descriptor once made; nothing, with *out_of_memory set, when memory runs
/// out, the descriptor then left open.
struct WindowsFileSource {
  static std::unique_ptr<FileSource> make(int fd, const win::Facts& facts, bool at_start, bool* out_of_memory);
};

}  // namespace kalp

namespace kalp::win {

/// Sets or clears the delete disposition: a file whose disposition is set
/// vanishes when its last handle is closed, however the program ends.
bool set_delete_disposition(HANDLE handle, bool remove);

}  // namespace kalp::win

/*
 * Turns names, handles and errors into the forms that the folder walk and the TRAX file sink work
 * with. A path goes through widen and then either gets its long form for CreateFileW or is opened
 * name by name under a folder's handle. The handle is looked at by facts_of, whose identity
 * same_file compares, and may then pass to a C runtime descriptor that owns it. Failures of
 * NtCreateFile come back as errno values by way of errno_of_status and errno_of. No state is kept
 * between calls.
 */
#include "win.h"

#include <io.h>

#include <cerrno>
#include <cstdint>
#include <fcntl.h>

namespace kalp::win {

std::optional<std::wstring> widen(std::string_view utf8) {
  if (utf8.find('\0') != std::string_view::npos) return std::nullopt;
  // MultiByteToWideChar fails on a length of zero, so an empty name would otherwise be taken for
  // bad UTF-8.
  if (utf8.empty()) return std::wstring();
  // The first call only measures; MB_ERR_INVALID_CHARS makes it return 0 for malformed bytes,
  // which is how they are refused.
  const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                                      nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
  return wide;
}

std::string narrow(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int n =
      ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string utf8(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), n, nullptr, nullptr);
  return utf8;
}

std::optional<std::wstring> path_for_system(const std::string& utf8) {
  std::optional<std::wstring> wide = widen(utf8);
  // Shorter names need no prefix, and devices such as NUL and CON keep their meaning.
  if (!wide || wide->size() < 248 || wide->rfind(L"\\\\?\\", 0) == 0) return wide;
  const DWORD n = ::GetFullPathNameW(wide->c_str(), 0, nullptr, nullptr);
  if (n == 0) return wide;
  std::wstring full(n, L'\0');
  const DWORD got = ::GetFullPathNameW(wide->c_str(), n, full.data(), nullptr);
  // The measuring call counts the terminating zero and a successful call does not, so got is
  // normally n - 1. A value of n or more means the path grew in between, as when another thread
  // changed the current folder.
  if (got == 0 || got >= n) return wide;
  full.resize(got);
  // A share drops its two leading backslashes: \\srv\data\x becomes \\?\UNC\srv\data\x, while C:\x
  // becomes \\?\C:\x.
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

// The groups steer callers: open_folder creates a folder only on ENOENT and opens again on EEXIST,
// so moving a code to another group changes what it does.
int errno_of(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_DELETE_PENDING:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_PRIVILEGE_NOT_HELD:
    case ERROR_CANNOT_MAKE:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_CANT_RESOLVE_FILENAME:
      return ELOOP;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:
      return ENOSYS;
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    case ERROR_NEGATIVE_SEEK:
    case ERROR_SEEK:
      return ESPIPE;
    case ERROR_FILE_TOO_LARGE:
      return EFBIG;
    default:
      return EIO;
  }
}

int errno_of_status(NTSTATUS status) {
  // Not every status has an error code of its own that says what it is.
  constexpr NTSTATUS kNotADirectory = static_cast<NTSTATUS>(0xC0000103L);
  // The system's own translation makes this ERROR_ACCESS_DENIED, which would end as EACCES.
  constexpr NTSTATUS kFileIsADirectory = static_cast<NTSTATUS>(0xC00000BAL);
  constexpr NTSTATUS kNameCollision = static_cast<NTSTATUS>(0xC0000035L);
  constexpr NTSTATUS kReparseNotFollowed = static_cast<NTSTATUS>(0xC0000279L);  // STATUS_IO_REPARSE_TAG_NOT_HANDLED
  if (status == kNotADirectory) return ENOTDIR;
  if (status == kFileIsADirectory) return EISDIR;
  if (status == kNameCollision) return EEXIST;
  if (status == kReparseNotFollowed) return ELOOP;
  return errno_of(::RtlNtStatusToDosError(status));
}

// The descriptor still owns the handle, so a caller must not close it.
HANDLE handle_of(int fd) {
  if (fd < 0) return INVALID_HANDLE_VALUE;
  const intptr_t h = ::_get_osfhandle(fd);
  return h == -1 || h == -2 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(h);
}

// The handle is given up either way: a caller must not close it after a failure.
int descriptor_for(HANDLE handle, int flags) {
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), flags | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(handle);
    errno = EMFILE;
  }
  return fd;
}

std::optional<Facts> facts_of(HANDLE handle) {
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return std::nullopt;
  Facts facts;
  const DWORD type = ::GetFileType(handle);
  // FILE_TYPE_UNKNOWN is also a valid answer; only the last error tells it from a failed call.
  if (type == FILE_TYPE_UNKNOWN && ::GetLastError() != NO_ERROR) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  bool known = type == FILE_TYPE_DISK && ::GetFileInformationByHandle(handle, &info);
  if (type == FILE_TYPE_DISK && !known) {
    // A handle opened for writing only (a command processor's redirection)
    // may not read its file's attributes: a second handle of the same file
    // that may.
    const HANDLE again = ::ReOpenFile(handle, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      FILE_FLAG_BACKUP_SEMANTICS);
    if (again != INVALID_HANDLE_VALUE) {
      known = ::GetFileInformationByHandle(again, &info);
      ::CloseHandle(again);
    }
  }
  if (type == FILE_TYPE_DISK && !known) {
    // A handle that wine made of a Unix descriptor has no name to open
    // again: its file index is had, its volume is not.
    FILE_INTERNAL_INFORMATION internal{};
    IO_STATUS_BLOCK io{};
    LARGE_INTEGER size{};
    if (::NtQueryInformationFile(handle, &io, &internal, sizeof internal, FileInternalInformation) >= 0) {
      facts.disk = true;
      // A size that cannot be had counts as 0, and folder and reparse stay false here.
      facts.size = ::GetFileSizeEx(handle, &size) && size.QuadPart > 0 ? static_cast<std::uint64_t>(size.QuadPart) : 0;
      facts.id = {kUnknownVolume, static_cast<std::uint64_t>(internal.IndexNumber.QuadPart)};
      return facts;
    }
  }
  if (!known) {
    // A pipe, a console, NUL: one of its own, told apart by its handle.
    facts.id = {kNoFileVolume, reinterpret_cast<std::uintptr_t>(handle)};
    return facts;
  }
  facts.disk = true;
  facts.folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  facts.reparse = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  // Widened before the shift, as shifting a 32-bit value by 32 is undefined. High 1 and low 5 give
  // 4294967301.
  facts.size = std::uint64_t{info.nFileSizeHigh} << 32 | info.nFileSizeLow;
  facts.id = {info.dwVolumeSerialNumber, std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow};
  return facts;
}

bool same_file(const FileIdentity& a, const FileIdentity& b) {
  if (a.device == kUnknownVolume || b.device == kUnknownVolume) {
    // Index 57 on an unknown volume matches index 57 on volume 3, but not a pipe whose handle
    // happens to be 57, since that number is no file index.
    return a.inode == b.inode && a.device != kNoFileVolume && b.device != kNoFileVolume;
  }
  return a == b;
}

// A caller that also needs the size or kind should call facts_of itself, to look at the handle
// once.
std::optional<FileIdentity> identity_of_handle(HANDLE handle) {
  const std::optional<Facts> facts = facts_of(handle);
  if (!facts) return std::nullopt;
  return facts->id;
}

HANDLE open_relative(HANDLE folder, std::wstring_view name, ACCESS_MASK access, ULONG share, ULONG disposition,
                     ULONG options, int* error, ULONG attributes) {
  UNICODE_STRING object{};
  object.Buffer = const_cast<wchar_t*>(name.data());
  // Counted in bytes, so the name needs no terminating zero. The cast may wrap, but the check
  // below returns before the value is used: 32767 units make 65534 bytes and pass, 32768 are
  // refused.
  object.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  object.MaximumLength = object.Length;
  if (name.size() * sizeof(wchar_t) > 0xfffe) {
    *error = ENAMETOOLONG;
    return INVALID_HANDLE_VALUE;
  }
  OBJECT_ATTRIBUTES attr{};
  attr.Length = sizeof attr;
  attr.RootDirectory = folder;
  attr.ObjectName = &object;
  attr.Attributes = OBJ_CASE_INSENSITIVE;
  IO_STATUS_BLOCK io{};
  HANDLE handle = INVALID_HANDLE_VALUE;
  // FILE_SYNCHRONOUS_IO_NONALERT requires SYNCHRONIZE access, hence both are added here.
  const NTSTATUS status = ::NtCreateFile(&handle, access | SYNCHRONIZE, &attr, &io, nullptr, attributes, share,
                                         disposition, options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  // Only negative statuses are errors or warnings; on success *error is left as it was.
  if (status < 0) {
    *error = errno_of_status(status);
    return INVALID_HANDLE_VALUE;
  }
  return handle;
}

// The handle must have been opened with DELETE access, or the call fails and false comes back.
bool set_delete_disposition(HANDLE handle, bool remove) {
  FILE_DISPOSITION_INFO info{};
  info.DeleteFile = remove ? TRUE : FALSE;
  return ::SetFileInformationByHandle(handle, FileDispositionInfo, &info, sizeof info) != 0;
}

}  // namespace kalp::win

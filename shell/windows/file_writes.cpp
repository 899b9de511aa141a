// The writes of a file's chunks on Windows: WriteFile through the handle
// behind the descriptor. Nothing is reserved ahead.
#include "file_writes.h"

#include <algorithm>
#include <cerrno>

#include "win.h"

namespace kalp {

// A file on a local disk fails no write after it was made; one on a share
// (a remote device: SMB, NFS, WebDAV) may fail when its cached writes reach
// the server, which the output file's flush then reports.
FolderFacts folder_facts(int fd) {
  FolderFacts facts;
  constexpr ULONG kRemoteDevice = 0x10;  // FILE_REMOTE_DEVICE
  FILE_FS_DEVICE_INFORMATION device{};
  IO_STATUS_BLOCK io{};
  const HANDLE h = win::handle_of(fd);
  if (h != INVALID_HANDLE_VALUE &&
      ::NtQueryVolumeInformationFile(h, &io, &device, sizeof device, FileFsDeviceInformation) >= 0) {
    facts.close_may_fail = (device.Characteristics & kRemoteDevice) != 0;
  }
  return facts;
}

ChunkWrites::ChunkWrites(int) {}

bool ChunkWrites::write(int fd, const char* data, std::size_t n) {
  const HANDLE h = win::handle_of(fd);
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return false;
  }
  while (n > 0) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(n, DWORD{1} << 30));
    DWORD w = 0;
    if (!::WriteFile(h, data, chunk, &w, nullptr)) {
      errno = win::errno_of(::GetLastError());
      return false;
    }
    if (w == 0) {
      errno = EIO;
      return false;
    }
    data += w;
    n -= w;
  }
  return true;
}

bool ChunkWrites::can_empty(int fd) {
  const std::optional<win::Facts> facts = win::facts_of(win::handle_of(fd));
  return facts && facts->disk && !facts->folder;
}

bool ChunkWrites::empty(int fd) {
  const HANDLE h = win::handle_of(fd);
  LARGE_INTEGER zero{};
  if (!::SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) || !::SetEndOfFile(h)) {
    errno = win::errno_of(::GetLastError());
    return false;
  }
  return true;
}

}  // namespace kalp

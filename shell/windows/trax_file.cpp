// The dialogue's TRAX file on Windows: created or emptied in place, as the
// DOS program did, never when it is the board file.
#include "trax_file.h"

#include <fcntl.h>
#include <io.h>

#include <new>

#include "win.h"

namespace kalp {

std::unique_ptr<FdSink> FdSink::open(const char* name, const FileSource& board, bool* out_of_memory) {
  if (name == nullptr || *name == '\0') return nullptr;
  // The sink comes first, so that running out of memory touches no file.
  std::unique_ptr<FdSink> sink(new (std::nothrow) FdSink(-1));
  if (!sink) {
    if (out_of_memory != nullptr) *out_of_memory = true;
    return nullptr;
  }
  const std::optional<std::wstring> wide = win::path_for_system(name);
  if (!wide || wide->empty()) return nullptr;
  // Not emptied on opening: the name may lead to the board file itself.
  const HANDLE h = ::CreateFileW(wide->c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  const std::optional<win::Facts> facts = win::facts_of(h);
  LARGE_INTEGER zero{};
  if (!facts || win::same_file(facts->id, board.identity()) || facts->folder ||
      (facts->disk && facts->size != 0 && (!::SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) || !::SetEndOfFile(h)))) {
    ::CloseHandle(h);
    return nullptr;
  }
  const int fd = win::descriptor_for(h, _O_WRONLY);
  if (fd < 0) return nullptr;
  sink->fd_ = fd;
  sink->writes_ = ChunkWrites(fd);
  return sink;
}

std::unique_ptr<FdSink> FdSink::open(const std::string& name, const FileSource& board, bool* out_of_memory) {
  if (name.find('\0') != std::string::npos) return nullptr;
  return open(name.c_str(), board, out_of_memory);
}

FdSink::~FdSink() {
  if (fd_ >= 0) ::_close(fd_);
}

bool FdSink::drain(const char* data, std::size_t n) { return writes_.write(fd_, data, n); }

bool FdSink::finish() {
  const int fd = fd_;
  fd_ = -1;
  return ::_close(fd) == 0;
}

}  // namespace kalp

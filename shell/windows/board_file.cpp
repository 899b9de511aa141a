// The board file on Windows: read through its handle with plain reads,
// never mapped.
#include "board_file.h"

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <sstream>

#include "win.h"

namespace kalp {

std::optional<FileIdentity> identity_of(int fd) { return win::identity_of_handle(win::handle_of(fd)); }

namespace {

// A TRAX file that goes nowhere: only what the run saw is wanted.
class DiscardSink final : public TraxSink {
 public:
  DiscardSink() : TraxSink(16 * 1024) {}

 protected:
  // Reports success for every chunk, so throwing the output away never gives the run a write
  // error.
  bool drain(const char*, std::size_t) override { return true; }
};

// Others may go on reading, writing, renaming or deleting the file while it is open here.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// `error` must point to an int, which is set only on failure. Without FILE_FLAG_BACKUP_SEMANTICS,
// CreateFileW refuses a folder.
HANDLE open_for_reading(const std::string& name, int* error) {
  const std::optional<std::wstring> wide = win::path_for_system(name);
  if (!wide || wide->empty()) {
    *error = ENOENT;
    return INVALID_HANDLE_VALUE;
  }
  const HANDLE h = ::CreateFileW(wide->c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) *error = win::errno_of(::GetLastError());
  return h;
}

}  // namespace

// Decides by content: the file goes through the converter itself in `boards_only` mode, with its
// output and console text dropped. A missing name, a folder, a device and the file `board` itself
// all count as no board. `error` may be null and is set only with Held::unreadable.
Held held_at(const std::string& name, const std::optional<FileIdentity>& board, int* error) {
  auto unreadable = [&](int e) {
    if (error != nullptr) *error = e;
    return Held::unreadable;
  };
  // Looked at first, so that no device or pipe is opened.
  const std::optional<std::wstring> wide = win::path_for_system(name);
  if (!wide || wide->empty()) return Held::no_board;
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(wide->c_str(), GetFileExInfoStandard, &data) ||
      (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return Held::no_board;
  }
  int e = 0;
  const HANDLE h = open_for_reading(name, &e);
  // ENOENT here means that the file vanished after its attributes were read, so it counts like a
  // name that was never there.
  if (h == INVALID_HANDLE_VALUE) return e == ENOENT ? Held::no_board : unreadable(e);
  // Asked again of the open handle, since the name may stand for another file by now.
  const std::optional<win::Facts> facts = win::facts_of(h);
  if (!facts || !facts->disk || facts->folder || (board && win::same_file(facts->id, *board))) {
    ::CloseHandle(h);
    return Held::no_board;
  }
  const int fd = win::descriptor_for(h, _O_RDONLY);
  if (fd < 0) return unreadable(errno);
  std::unique_ptr<FileSource> in = WindowsFileSource::make(fd, *facts, true, nullptr);
  if (!in) {
    ::_close(fd);
    return unreadable(ENOMEM);
  }
  DiscardSink out;
  std::ostringstream console;
  RunOptions options;
  options.boards_only = true;
  RunReport report;
  kalp_convert(*in, out, console, options, &report);
  // Failures are sorted out before the verdict: a run cut short by memory or a read error has not
  // seen the whole file and cannot say that it is no board.
  if (report.out_of_memory) return unreadable(ENOMEM);
  if (report.read_failed) return unreadable(in->stop().error != 0 ? in->stop().error : EIO);
  return not_a_board(report) ? Held::no_board : Held::board;
}

// Takes `fd` over only on success; on null the caller still has to close it. With `at_start` false
// the handle's present position becomes `origin_`, and every later position counts from there: a
// descriptor standing at 512 has its position 0 at offset 512.
std::unique_ptr<FileSource> WindowsFileSource::make(int fd, const win::Facts& facts, bool at_start,
                                                    bool* out_of_memory) {
  std::unique_ptr<FileSource> source(new (std::nothrow) FileSource);
  if (!source) {
    if (out_of_memory != nullptr) *out_of_memory = true;
    return nullptr;
  }
  source->fd_ = fd;
  source->identity_ = facts.id;
  // A disk file that reports size 0 is read in order like a pipe, until a read brings nothing.
  source->seekable_ = facts.disk && !facts.folder && facts.size > 0;
  if (source->seekable_ && !at_start) {
    LARGE_INTEGER zero{}, now{};
    // A move by zero from FILE_CURRENT moves nothing and only reports the position. If that fails,
    // the source falls back to reading in order.
    if (!::SetFilePointerEx(win::handle_of(fd), zero, &now, FILE_CURRENT) || now.QuadPart < 0) {
      source->seekable_ = false;
    } else {
      source->origin_ = static_cast<off_t>(now.QuadPart);
    }
  }
  return source;
}

// Unlike held_at(), this accepts pipes and devices and refuses only folders. A null result means
// out of memory only if `out_of_memory` was set.
std::unique_ptr<FileSource> FileSource::open(const char* name, bool* out_of_memory) {
  if (name == nullptr || *name == '\0') return nullptr;
  int error = 0;
  const HANDLE h = open_for_reading(name, &error);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  const std::optional<win::Facts> facts = win::facts_of(h);
  if (!facts || facts->folder) {
    ::CloseHandle(h);
    return nullptr;
  }
  const int fd = win::descriptor_for(h, _O_RDONLY);
  if (fd < 0) return nullptr;
  std::unique_ptr<FileSource> source = WindowsFileSource::make(fd, *facts, true, out_of_memory);
  if (!source) ::_close(fd);
  return source;
}

std::unique_ptr<FileSource> FileSource::open(const std::string& name, bool* out_of_memory) {
  // c_str() would end at the NUL, so "a\0b" would open the file "a".
  if (name.find('\0') != std::string::npos) return nullptr;
  return open(name.c_str(), out_of_memory);
}

// The descriptor may have been read from already, hence `at_start` false. On null it stays the
// caller's; on success the source closes it.
std::unique_ptr<FileSource> FileSource::adopt(int fd, bool* out_of_memory) {
  const std::optional<win::Facts> facts = win::facts_of(win::handle_of(fd));
  if (!facts || facts->folder) return nullptr;
  return WindowsFileSource::make(fd, *facts, false, out_of_memory);
}

std::unique_ptr<FileSource> FileSource::adopt_opened(int fd, const struct stat&, bool* out_of_memory) {
  return adopt(fd, out_of_memory);
}

FileSource::~FileSource() { close(); }

bool FileSource::seek(std::uint32_t position) {
  // The position is only noted; the next read() applies it as an offset. One past the end is not
  // refused here but shows there as the end of the file.
  position_ = position;
  if (!seekable_ || fd_ < 0) {
    stop_ = {position, fd_ < 0 ? EBADF : ESPIPE};
    return false;
  }
  return true;
}

// A seekable file is read at the position asked for (ReadFile with an
// offset), anything else in order.
std::size_t FileSource::read(std::uint8_t* dest, std::size_t n) {
  // Returns fewer than `n` bytes only at the end or on an error, and `stop_` then says where and
  // why, with error 0 for the end. Bytes read before a failure still count and are returned. A
  // full read leaves `stop_` as it was.
  if (fd_ < 0) {
    stop_ = {position_, EBADF};
    return 0;
  }
  const HANDLE h = win::handle_of(fd_);
  std::size_t got = 0;
  while (got < n) {
    // ReadFile counts in a DWORD, so a larger request goes in pieces of at most 1 GiB.
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(n - got, DWORD{1} << 30));
    DWORD r = 0;
    BOOL ok = FALSE;
    if (seekable_) {
      // With `origin_` 512, `position_` 1000 and 24 bytes already read, the next piece comes from
      // offset 1536.
      const std::uint64_t at = static_cast<std::uint64_t>(origin_) + position_ + got;
      OVERLAPPED where{};
      where.Offset = static_cast<DWORD>(at);
      where.OffsetHigh = static_cast<DWORD>(at >> 32);
      ok = ::ReadFile(h, dest + got, want, &r, &where);
      // A read at an offset reports the end as an error; it is turned into an empty read, which
      // the code below takes for the end.
      if (!ok && ::GetLastError() == ERROR_HANDLE_EOF) ok = TRUE, r = 0;
    } else {
      ok = ::ReadFile(h, dest + got, want, &r, nullptr);
      // A pipe whose writer has gone ends there.
      if (!ok && ::GetLastError() == ERROR_BROKEN_PIPE) ok = TRUE, r = 0;
    }
    if (!ok) {
      stop_ = {position_ + got, win::errno_of(::GetLastError())};
      break;
    }
    if (r == 0) {
      stop_ = {end_of_file(position_ + got), 0};
      break;
    }
    got += r;
  }
  position_ += got;
  return got;
}

// After a seek beyond the end, the end is the file's size and not the position tried: 5000 asked
// of a file of 3000 bytes gives 3000.
std::uint64_t FileSource::end_of_file(std::uint64_t at) const {
  const std::optional<std::uint64_t> now = size();
  return now && *now < at ? *now : at;
}

std::optional<std::uint64_t> FileSource::size() const {
  LARGE_INTEGER size{};
  // Counted from `origin_`: a file of 4096 bytes adopted at 512 has size 3584. One cut shorter
  // than its origin has no size to give.
  if (!seekable_ || fd_ < 0 || !::GetFileSizeEx(win::handle_of(fd_), &size) || size.QuadPart < origin_) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(size.QuadPart - origin_);
}

// Nothing is lent: every section is read (see docs/design.md on why no
// mapping on Windows).
const std::uint8_t* FileSource::lend(std::size_t, std::size_t& got) {
  got = 0;
  return nullptr;
}

void FileSource::give_back(const std::uint8_t*) {}

bool FileSource::lost_since_lent() const { return false; }

void FileSource::close() {
  if (fd_ >= 0) ::_close(fd_);
  // Marks the source closed, so that the destructor does not close a descriptor number that may
  // belong to another file by then.
  fd_ = -1;
}

}  // namespace kalp

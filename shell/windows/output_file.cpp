// The output file on Windows. A regular file is written into a new file of
// a fresh hidden name in its folder, made relative to the folder's handle
// (NtCreateFile) to be deleted when it is closed (FILE_DELETE_ON_CLOSE,
// given with the creation itself): should the program end in any way before
// the file has its name (Ctrl-C, a kill, a crash), the system removes it
// with its last handle. Written (on a share also flushed, see below), it
// gets its name as a second link of the same file (FileLinkInformation
// relative to the folder's handle), without replacing a file of the name,
// or replacing it for -f; closing the file then removes only the hidden
// name. Each step is one call, so that a program ended at any moment
// leaves either no file or the whole file under its name, and never a
// hidden one.
//
// A file system without hard links (FAT, exFAT, some shares) refuses the
// link. The file is then copied into a file written the other way, which
// every later file of the run takes from the start: its delete disposition
// is set just after it is made (FileDispositionInfo) and cleared just before
// it is renamed onto its name (FileRenameInformation). The creation and the
// disposition set, and the clearing and the rename, happen under one lock,
// which the console's control events (Ctrl-C, Ctrl-Break, the window
// closed) take before the program ends, so that no file is left between
// the two by them; a kill from outside in between leaves the hidden file.
// On a share the file is flushed before it gets its name, so that a write
// that fails late fails before the name is given.
#include "output_file.h"
#include "temporary_name.h"

#include <fcntl.h>
#include <io.h>
#include <process.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "os.h"
#include "win.h"

namespace kalp {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Held from a file's disposition cleared until it has its name, and by the
// control handler, which never lets it go.
std::mutex& naming_lock() {
  static std::mutex* const lock = new std::mutex;
  return *lock;
}

// Set once a file system refused a link: the files made after it are
// written the named way from the start.
std::atomic<bool> g_no_links{false};
// Set once a file got its name as a link.
std::atomic<bool> g_linked{false};

// Whether a link that replaces a file is one step. On Windows the file
// system makes it so, or refuses it before anything changes; wine removes
// the old file and then makes the link, so that a file system that refuses
// links would lose the old file: there, until a link was made in the run,
// a file replaces another the renamed way.
bool replacing_link_is_safe() {
  static const bool wine = ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  return !wine || g_linked.load(std::memory_order_relaxed);
}

std::atomic<void (*)()> g_before_interrupted_end{nullptr};

// The program ends at once, as a program stopped by Ctrl-C does, but
// without the system's orderly end (ExitProcess): that waits for locks
// (the loader's, the C runtime's streams) that the threads it has just
// stopped may hold, and then never ends. Whatever has no name yet goes with
// its handle.
BOOL WINAPI on_control_event(DWORD) {
  naming_lock().lock();
  if (void (*const put_back)() = g_before_interrupted_end.load()) put_back();
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(STATUS_CONTROL_C_EXIT));
  return TRUE;
}

std::string temporary_name(const std::string& base) {
  return kalp::temporary_name(base, static_cast<std::uint64_t>(::_getpid()));
}

// What a name in a folder is now; nothing when it cannot be opened (errno).
// Inside a tree a reparse point (a link, a junction) is seen as itself.
std::optional<win::Facts> look_at(int folder, const std::string& base, bool in_tree) {
  const std::optional<std::wstring> wide = win::widen(base);
  if (!wide) {
    errno = ENOENT;
    return std::nullopt;
  }
  int error = 0;
  const HANDLE h = win::open_relative(win::handle_of(folder), *wide, FILE_READ_ATTRIBUTES, kShareAll, FILE_OPEN,
                                      in_tree ? FILE_OPEN_REPARSE_POINT : 0, &error);
  if (h == INVALID_HANDLE_VALUE) {
    errno = error;
    return std::nullopt;
  }
  std::optional<win::Facts> facts = win::facts_of(h);
  ::CloseHandle(h);
  return facts;
}

constexpr auto kFileRenameInformation = static_cast<FILE_INFORMATION_CLASS>(10);
constexpr auto kFileLinkInformation = static_cast<FILE_INFORMATION_CLASS>(11);

// Gives the file of `handle` the name `base` in `folder`, by a rename or as
// a new link (`how`, whose information has the same layout), replacing a
// file of the name or not.
NTSTATUS name_file(HANDLE handle, int folder, const std::wstring& base, bool replace, FILE_INFORMATION_CLASS how) {
  std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFORMATION) + base.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFORMATION*>(buffer.data());
  info->ReplaceIfExists = replace ? TRUE : FALSE;
  info->RootDirectory = win::handle_of(folder);
  info->FileNameLength = static_cast<ULONG>(base.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, base.data(), base.size() * sizeof(wchar_t));
  IO_STATUS_BLOCK io{};
  return ::NtSetInformationFile(handle, &io, info, static_cast<ULONG>(buffer.size()), how);
}

// What a refused link says: a name that is taken (looked at by the caller),
// a file system that makes no links at all (FAT and exFAT refuse the
// request), or anything else, which the named way then meets or not: under
// wine a Linux file system's refused link() comes as access denied or
// unsuccessful, and access denied is also a file of the name that cannot be
// replaced.
enum class NoLinks { taken, this_file, file_system };
NoLinks no_links(NTSTATUS status) {
  switch (static_cast<std::uint32_t>(status)) {
    case 0xC0000035u:  // STATUS_OBJECT_NAME_COLLISION
      return NoLinks::taken;
    case 0xC00000BBu:  // STATUS_NOT_SUPPORTED
    case 0xC0000010u:  // STATUS_INVALID_DEVICE_REQUEST
    case 0xC000000Du:  // STATUS_INVALID_PARAMETER
    case 0xC0000002u:  // STATUS_NOT_IMPLEMENTED
    case 0xC0000003u:  // STATUS_INVALID_INFO_CLASS
      return NoLinks::file_system;
    default:
      return NoLinks::this_file;
  }
}

// Makes a new file of a fresh hidden name for `base` in `folder`, which is
// removed when its handle is closed: with `on_close`, by FILE_DELETE_ON_CLOSE
// given with its creation, else by its delete disposition, set at once (under
// the naming lock). INVALID_HANDLE_VALUE with *error (an errno) when none can
// be made.
HANDLE new_temporary(HANDLE folder, const std::string& base, bool on_close, std::string* name, int* error) {
  *error = EEXIST;
  for (int attempt = 0; attempt < 100 && *error == EEXIST; ++attempt) {
    *name = temporary_name(base);
    const std::optional<std::wstring> wide = win::widen(*name);
    if (!wide) {
      *error = ENOENT;
      break;
    }
    constexpr ACCESS_MASK kAccess = GENERIC_READ | GENERIC_WRITE | DELETE;
    constexpr ULONG kShare = FILE_SHARE_READ | FILE_SHARE_DELETE;
    constexpr ULONG kOptions = FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT;
    if (on_close) {
      const HANDLE h = win::open_relative(folder, *wide, kAccess, kShare, FILE_CREATE, kOptions | FILE_DELETE_ON_CLOSE,
                                          error);
      if (h != INVALID_HANDLE_VALUE) return h;
      continue;
    }
    std::lock_guard<std::mutex> hold(naming_lock());
    const HANDLE h = win::open_relative(folder, *wide, kAccess, kShare, FILE_CREATE, kOptions, error);
    if (h == INVALID_HANDLE_VALUE) continue;
    if (win::set_delete_disposition(h, true)) return h;
    *error = win::errno_of(::GetLastError());
    // Removed at once, through a handle that removes it when closed.
    int ignored = 0;
    const HANDLE again =
        win::open_relative(folder, *wide, DELETE, kShareAll, FILE_OPEN, kOptions | FILE_DELETE_ON_CLOSE, &ignored);
    ::CloseHandle(h);
    if (again != INVALID_HANDLE_VALUE) ::CloseHandle(again);
    return INVALID_HANDLE_VALUE;
  }
  return INVALID_HANDLE_VALUE;
}

std::optional<FileIdentity> identity_of_name(const std::string& name) {
  const std::optional<std::wstring> wide = win::path_for_system(name);
  if (!wide || wide->empty()) return std::nullopt;
  const HANDLE h = ::CreateFileW(wide->c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  std::optional<FileIdentity> id = win::identity_of_handle(h);
  ::CloseHandle(h);
  return id;
}

// A name that leads to a pipe or a device (NUL, CON, COM1): written in place.
bool names_device(const std::wstring& wide) {
  HANDLE h = ::CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    // The console opens only for reading or writing.
    if (::GetLastError() == ERROR_FILE_NOT_FOUND || ::GetLastError() == ERROR_PATH_NOT_FOUND) return false;
    h = ::CreateFileW(wide.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
  }
  const DWORD type = ::GetFileType(h);
  ::CloseHandle(h);
  return type == FILE_TYPE_CHAR || type == FILE_TYPE_PIPE;
}

}  // namespace

OutputFile::Opened OutputFile::open(const std::string& name, const std::optional<FileIdentity>& input,
                                    const OutputOptions& options) {
  if (name.empty()) return {nullptr, OutputRefusal::system, ENOENT};
  const std::optional<std::wstring> wide = win::path_for_system(name);
  if (!wide) return {nullptr, OutputRefusal::system, ENOENT};
  std::unique_ptr<OutputFile> out(new (std::nothrow) OutputFile(options.fail_allocation));
  if (!out) return {nullptr, OutputRefusal::no_memory, ENOMEM};
  out->name_ = name;
  out->base_ = os::last_name(name);
  out->input_ = input;
  out->force_ = options.force;
  if (input) {
    const std::optional<FileIdentity> there = identity_of_name(name);
    if (there && win::same_file(*there, *input)) return {nullptr, OutputRefusal::is_board, 0};
  }
  if (names_device(*wide)) {
    out->fd_ = out->open_in_place();
    if (out->fd_ < 0) return {nullptr, out->refusal_, out->error_};
    out->kind_ = Kind::in_place;
    return {std::move(out), OutputRefusal::none, 0};
  }
  const std::optional<std::wstring> folder = win::path_for_system(os::folder_of(name));
  if (!folder) return {nullptr, OutputRefusal::system, ENOENT};
  const HANDLE h = ::CreateFileW(folder->c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES, kShareAll,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {nullptr, OutputRefusal::system, win::errno_of(::GetLastError())};
  out->folder_ = win::descriptor_for(h, _O_RDONLY);
  if (out->folder_ < 0) return {nullptr, OutputRefusal::system, errno};
  out->owns_folder_ = true;
  return make(std::move(out), options, false, nullptr);
}

OutputFile::Opened OutputFile::open_in(int folder, const std::string& base, const std::string& name,
                                       const std::optional<FileIdentity>& input, const OutputOptions& options,
                                       bool look_first, const FolderFacts* facts) {
  std::unique_ptr<OutputFile> out(new (std::nothrow) OutputFile(options.fail_allocation));
  if (!out) return {nullptr, OutputRefusal::no_memory, ENOMEM};
  out->name_ = name;
  out->base_ = base;
  out->folder_ = folder;
  out->in_tree_ = true;
  out->input_ = input;
  out->force_ = options.force;
  if (look_first) {
    if (const std::optional<win::Facts> there = look_at(folder, base, true)) {
      if (there->reparse) return {nullptr, OutputRefusal::is_link, ELOOP};
      if (input && win::same_file(there->id, *input)) return {nullptr, OutputRefusal::is_board, 0};
    }
  }
  return make(std::move(out), options, false, facts);
}

OutputFile::Opened OutputFile::make(std::unique_ptr<OutputFile> out, const OutputOptions& options, bool,
                                    const FolderFacts* facts) {
  const HANDLE folder = win::handle_of(out->folder_);
  out->close_may_fail_ = facts != nullptr ? facts->close_may_fail : folder_facts(out->folder_).close_may_fail;
  // A file that gets its name as a link is removed by its creation's own
  // option; one that is renamed needs a disposition that can be cleared.
  const bool by_link = !options.named_temporary && !g_no_links.load(std::memory_order_relaxed);
  int error = 0;
  std::string name;
  const HANDLE h = new_temporary(folder, out->base_, by_link, &name, &error);
  if (h != INVALID_HANDLE_VALUE) {
    out->fd_ = win::descriptor_for(h, _O_RDWR);
    if (out->fd_ < 0) return {nullptr, OutputRefusal::system, errno};
    out->kind_ = by_link ? Kind::unnamed : Kind::named;
    out->temporary_ = std::move(name);
    return {std::move(out), OutputRefusal::none, 0};
  }
  // No file can be made in the folder: what the name is says why.
  if (const std::optional<win::Facts> there = look_at(out->folder_, out->base_, out->in_tree_)) {
    if (there->reparse && out->in_tree_) return {nullptr, OutputRefusal::is_link, ELOOP};
    if (out->input_ && win::same_file(there->id, *out->input_)) return {nullptr, OutputRefusal::is_board, 0};
    if (there->folder) return {nullptr, OutputRefusal::is_folder, EISDIR};
    if (!options.force) return {nullptr, OutputRefusal::exists, EEXIST};
  }
  return {nullptr, OutputRefusal::system, error};
}

OutputFile::Opened OutputFile::descriptor(int fd, const std::optional<FileIdentity>& input, bool closed) {
  if (closed) return {nullptr, OutputRefusal::closed, EBADF};
  std::unique_ptr<OutputFile> out(new (std::nothrow) OutputFile(false));
  if (!out) return {nullptr, OutputRefusal::no_memory, ENOMEM};
  const std::optional<FileIdentity> id = identity_of(fd);
  if (!id) return {nullptr, fd <= 2 ? OutputRefusal::closed : OutputRefusal::system, EBADF};
  if (input && win::same_file(*id, *input)) return {nullptr, OutputRefusal::is_board, 0};
  out->name_.assign(1, '-');
  out->kind_ = Kind::descriptor;
  out->fd_ = fd;
  return {std::move(out), OutputRefusal::none, 0};
}

OutputFile::Opened OutputFile::standard_output(const std::optional<FileIdentity>& input, bool closed) {
  return descriptor(1, input, closed);
}

OutputFile::~OutputFile() {
  // A file that did not get its name goes with its handle.
  if (kind_ != Kind::descriptor && fd_ >= 0) ::_close(fd_);
  if (owns_folder_) ::_close(folder_);
}

bool OutputFile::fail(OutputRefusal refusal, int error) {
  if (refusal_ == OutputRefusal::none) {
    refusal_ = refusal;
    error_ = error;
  }
  return false;
}

bool OutputFile::drain(const char* data, std::size_t n) {
  if (!writes_.write(fd_, data, n)) return fail(OutputRefusal::system, errno);
  return true;
}

bool OutputFile::empty_destination() {
  if (in_place() || !writes_.empty(fd_)) return fail(OutputRefusal::system, in_place() ? EBADF : errno);
  return true;
}

bool OutputFile::finish() {
  switch (kind_) {
    case Kind::descriptor:
      return true;
    case Kind::unnamed:
    case Kind::named:
      // On a share its bytes reach the server before it gets its name: a
      // write that fails late (a full share, a lost connection) fails here.
      // A local disk has failed every write that would fail already.
      if (close_may_fail_ && !::FlushFileBuffers(win::handle_of(fd_))) return fail(OutputRefusal::system, win::errno_of(::GetLastError()));
      return true;
    case Kind::in_place: {
      const int fd = fd_;
      fd_ = -1;
      if (::_close(fd) != 0) return fail(OutputRefusal::system, errno);
      return true;
    }
  }
  return true;
}

int OutputFile::open_in_place() {
  const std::optional<std::wstring> wide = win::path_for_system(name_);
  const HANDLE h = wide ? ::CreateFileW(wide->c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr)
                        : INVALID_HANDLE_VALUE;
  if (h == INVALID_HANDLE_VALUE) {
    fail(OutputRefusal::system, wide ? win::errno_of(::GetLastError()) : ENOENT);
    return -1;
  }
  const std::optional<win::Facts> facts = win::facts_of(h);
  if (!facts) {
    fail(OutputRefusal::system, win::errno_of(::GetLastError()));
  } else if (input_ && win::same_file(facts->id, *input_)) {
    fail(OutputRefusal::is_board, 0);
  } else if (facts->disk) {
    // A regular file took the name meanwhile: it is never written over in place.
    fail(facts->folder ? OutputRefusal::is_folder : OutputRefusal::exists, facts->folder ? EISDIR : EEXIST);
  } else {
    const int fd = win::descriptor_for(h, _O_WRONLY);
    if (fd < 0) fail(OutputRefusal::system, errno);
    return fd;
  }
  ::CloseHandle(h);
  return -1;
}

// Gives the file its name, replacing a file of the name or not: as a link,
// or, where the file system makes none, by a copy renamed onto it. 0 or an
// errno (EEXIST: the name is taken and not replaced).
int OutputFile::take_name(bool replace) {
  const std::optional<std::wstring> wide = win::widen(base_);
  if (!wide) return ENOENT;
  if (kind_ == Kind::unnamed && (!replace || replacing_link_is_safe())) {
    const NTSTATUS status = name_file(win::handle_of(fd_), folder_, *wide, replace, kFileLinkInformation);
    if (status >= 0) {
      g_linked.store(true, std::memory_order_relaxed);
      return 0;
    }
    const NoLinks no = no_links(status);
    if (no == NoLinks::taken) return EEXIST;
    if (no == NoLinks::file_system) g_no_links.store(true, std::memory_order_relaxed);
  }
  if (kind_ == Kind::unnamed && !copy_into_named()) return errno;
  // The disposition cleared and the name given, under the naming lock; put
  // back when the rename fails.
  const HANDLE h = win::handle_of(fd_);
  std::lock_guard<std::mutex> hold(naming_lock());
  if (!win::set_delete_disposition(h, false)) return win::errno_of(::GetLastError());
  const NTSTATUS status = name_file(h, folder_, *wide, replace, kFileRenameInformation);
  if (status < 0) {
    win::set_delete_disposition(h, true);
    return win::errno_of_status(status);
  }
  return 0;
}

// The file copied into a new file of the named way, which takes its place;
// false with errno when that cannot be done, the file then as it was.
bool OutputFile::copy_into_named() {
  const HANDLE from = win::handle_of(fd_);
  std::string name;
  int error = 0;
  const HANDLE to = new_temporary(win::handle_of(folder_), base_, false, &name, &error);
  if (to == INVALID_HANDLE_VALUE) {
    errno = error;
    return false;
  }
  const int fd = win::descriptor_for(to, _O_RDWR);
  if (fd < 0) return false;
  constexpr DWORD kChunk = DWORD{1} << 20;
  const std::unique_ptr<char[]> buffer(new (std::nothrow) char[kChunk]);
  if (!buffer) {
    ::_close(fd);
    errno = ENOMEM;
    return false;
  }
  LARGE_INTEGER start{};
  bool ok = ::SetFilePointerEx(from, start, nullptr, FILE_BEGIN) != 0;
  while (ok) {
    DWORD got = 0;
    ok = ::ReadFile(from, buffer.get(), kChunk, &got, nullptr) != 0;
    if (!ok || got == 0) break;
    DWORD put = 0;
    ok = ::WriteFile(to, buffer.get(), got, &put, nullptr) != 0 && put == got;
  }
  if (ok && close_may_fail_) ok = ::FlushFileBuffers(to) != 0;
  if (!ok) {
    error = win::errno_of(::GetLastError());
    ::_close(fd);
    errno = error;
    return false;
  }
  ::_close(fd_);
  fd_ = fd;
  kind_ = Kind::named;
  temporary_ = std::move(name);
  return true;
}

bool OutputFile::commit() {
  if (committed_) return true;
  if (failed()) return false;
  if (kind_ == Kind::in_place || kind_ == Kind::descriptor) {
    committed_ = true;
    return true;
  }
  // A name that vanishes while it is looked at is tried again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int e = take_name(false);
    if (e == 0) return committed_by_name();
    if (e != EEXIST && e != EACCES) return fail(OutputRefusal::system, e);
    const std::optional<win::Facts> there = look_at(folder_, base_, in_tree_);
    if (!there) {
      if (e == EACCES) return fail(OutputRefusal::system, e);
      continue;
    }
    if (there->reparse && in_tree_) return fail(OutputRefusal::is_link, ELOOP);
    if (input_ && win::same_file(there->id, *input_)) return fail(OutputRefusal::is_board, 0);
    if (there->folder) return fail(OutputRefusal::is_folder, EISDIR);
    if (!force_) return fail(OutputRefusal::exists, EEXIST);
    // -f: the new file takes the old one's place in one step.
    const int r = take_name(true);
    if (r != 0) return fail(OutputRefusal::system, r);
    return committed_by_name();
  }
  return fail(OutputRefusal::system, EEXIST);
}

bool OutputFile::committed_by_name() {
  temporary_.clear();
  if (fd_ >= 0) {
    ::_close(fd_);
    fd_ = -1;
  }
  committed_ = true;
  return true;
}

namespace win {
void before_interrupted_end(void (*put_back)()) { g_before_interrupted_end = put_back; }
}  // namespace win

void remove_temporaries_on_signals() {
  static std::once_flag once;
  std::call_once(once, [] { ::SetConsoleCtrlHandler(on_control_event, TRUE); });
}

void remove_temporaries_on_signals_when_needed() { remove_temporaries_on_signals(); }

// A broken pipe is a failed write like any other: Windows has no signal for it.
void stop_on_broken_pipe(int) {}

}  // namespace kalp

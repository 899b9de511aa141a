#include "output_file.h"
#include "temporary_name.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <linux/magic.h>
#endif

namespace kalp {

namespace {

constexpr mode_t kNewFileMode = 0666;  // less the umask, as for any new file
// Links followed from a name given by the user, as the kernel follows them.
constexpr int kMaxLinks = 40;

// The named temporary files (and names reserved for a rename) that exist
// now, each in its folder's descriptor. A signal may come at any moment, also
// while the program ends, so the registry is never destroyed.
struct Temporary {
  int folder;
  std::string name;
};

struct Temporaries {
  std::mutex lock;
  std::vector<Temporary> files;
};

Temporaries& temporaries() {
  static Temporaries* const registry = new Temporaries;
  return *registry;
}

// With the registry's lock held.
void forget_locked(Temporaries& t, int folder, const std::string& name) {
  const auto at = std::find_if(t.files.begin(), t.files.end(),
                               [&](const Temporary& f) { return f.folder == folder && f.name == name; });
  if (at != t.files.end()) t.files.erase(at);
}

void remove_all_locked(Temporaries& t) {
  for (const Temporary& f : t.files) ::unlinkat(f.folder, f.name.c_str(), 0);
  t.files.clear();
}

void remove_all_temporaries() {
  Temporaries& t = temporaries();
  std::lock_guard<std::mutex> hold(t.lock);
  remove_all_locked(t);
}

void forget_temporary(int folder, const std::string& name) {
  Temporaries& t = temporaries();
  std::lock_guard<std::mutex> hold(t.lock);
  forget_locked(t, folder, name);
}

void discard_temporary(int folder, const std::string& name) {
  Temporaries& t = temporaries();
  std::lock_guard<std::mutex> hold(t.lock);
  ::unlinkat(folder, name.c_str(), 0);
  forget_locked(t, folder, name);
}

std::string temporary_name(const std::string& base) {
  return kalp::temporary_name(base, static_cast<std::uint64_t>(::getpid()));
}

// Set when the signals are to be taken only once a named temporary file is
// made: in a program that has one thread until then.
std::atomic<bool> signals_when_needed{false};
// SIGPIPE is taken by the signal thread: a write that meets a broken pipe
// gets EPIPE instead of ending the program.
std::atomic<bool> pipe_taken{false};

void take_signals_if_needed() {
  if (signals_when_needed.load(std::memory_order_relaxed)) remove_temporaries_on_signals();
}

// Removes every temporary file and ends the program by `sig`, with the
// registry held, so that no temporary file is made after these are gone.
[[noreturn]] void die_by(int sig) {
  Temporaries& t = temporaries();
  t.lock.lock();
  for (const Temporary& f : t.files) ::unlinkat(f.folder, f.name.c_str(), 0);
  ::signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

// Makes a temporary file of a fresh name in `folder` and registers it; the
// descriptor, or -1 with errno. The registry is held while the file is made,
// so that a signal finds every file that exists.
int create_temporary(int folder, const std::string& base, std::string& made) {
  take_signals_if_needed();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = temporary_name(base);
    Temporaries& t = temporaries();
    std::lock_guard<std::mutex> hold(t.lock);
    const int fd = ::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kNewFileMode);
    if (fd >= 0) {
      t.files.push_back({folder, name});
      made = std::move(name);
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

// Gives the unnamed file `fd` the name `to` in `folder`: 0, an errno, or -1
// when this system cannot name an unnamed file at all.
std::atomic<bool> no_proc_fd{false};
std::atomic<bool> no_empty_path{false};

int name_unnamed(int fd, int folder, const std::string& to, UnnamedLink first) {
  // Where the process may link by descriptor (root, say), that is tried
  // first: it spares the link the walk of a path through /proc. The first
  // refusal leaves it to /proc for the rest of the run.
  bool tried_empty_path = false;
  if (first == UnnamedLink::proc_fd && !no_empty_path.load(std::memory_order_relaxed)) {
    tried_empty_path = true;
    if (::linkat(fd, "", folder, to.c_str(), AT_EMPTY_PATH) == 0) return 0;
    const int e = errno;
    if (e != ENOENT && e != EPERM && e != EINVAL) return e;
    no_empty_path.store(true, std::memory_order_relaxed);
  }
  if (first == UnnamedLink::proc_fd && !no_proc_fd.load(std::memory_order_relaxed)) {
    char path[40];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    if (::linkat(AT_FDCWD, path, folder, to.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    const int e = errno;
    // ENOENT is the folder's own when /proc is there.
    if (e != ENOENT || ::access("/proc/self/fd", F_OK) == 0) return e;
    no_proc_fd.store(true, std::memory_order_relaxed);
  }
  if (first != UnnamedLink::copy && !tried_empty_path && !no_empty_path.load(std::memory_order_relaxed)) {
    if (::linkat(fd, "", folder, to.c_str(), AT_EMPTY_PATH) == 0) return 0;
    const int e = errno;
    // Without the right to link by descriptor the link fails with ENOENT.
    if (e != ENOENT && e != EPERM && e != EINVAL) return e;
    no_empty_path.store(true, std::memory_order_relaxed);
  }
  return -1;
}

// Links the unnamed file under a fresh temporary name, registered; 0, an
// errno, or -1 as name_unnamed.
int link_temporary(int fd, int folder, const std::string& base, UnnamedLink first, std::string& made) {
  take_signals_if_needed();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = temporary_name(base);
    Temporaries& t = temporaries();
    std::lock_guard<std::mutex> hold(t.lock);
    const int e = name_unnamed(fd, folder, name, first);
    if (e == 0) {
      t.files.push_back({folder, name});
      made = std::move(name);
      return 0;
    }
    if (e != EEXIST) return e;
  }
  return EEXIST;
}

// The file system has no hard links (FAT and its like).
bool no_links(int error) { return error == EPERM || error == EOPNOTSUPP || error == ENOSYS; }

// Renames the temporary file `from` to `to` in `folder` without ever
// replacing a file of that name: 0 or an errno (EEXIST: the name is taken).
// Where the file system cannot do that in one step, a link and an unlink do
// the same; where it has no links either, the name is reserved by an empty
// file made with O_EXCL and `from` is renamed over it. The registry is held
// from the rename on, so that a signal never removes the name once it holds
// the new file.
int rename_no_replace(int folder, const std::string& from, const std::string& to) {
  if (::renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) == 0) {
    forget_temporary(folder, from);
    return 0;
  }
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::linkat(folder, from.c_str(), folder, to.c_str(), 0) == 0) {
    discard_temporary(folder, from);
    return 0;
  }
  if (!no_links(errno)) return errno;
  Temporaries& t = temporaries();
  std::lock_guard<std::mutex> hold(t.lock);
  const int reserved = ::openat(folder, to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kNewFileMode);
  if (reserved < 0) return errno;
  t.files.push_back({folder, to});
  ::close(reserved);
  if (::renameat(folder, from.c_str(), folder, to.c_str()) != 0) {
    const int e = errno;
    ::unlinkat(folder, to.c_str(), 0);
    forget_locked(t, folder, to);
    return e;
  }
  forget_locked(t, folder, to);
  forget_locked(t, folder, from);
  return 0;
}

FileIdentity id_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

bool written_in_place(mode_t mode) { return S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode); }

// All n bytes or false with errno.
bool write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return false;
    if (w == 0) {
      errno = EIO;
      return false;
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// The whole of the file `from`, from its start, written to `to`; false with errno.
bool copy_file(int from, int to) {
  char chunk[1 << 16];
  for (off_t at = 0;;) {
    const ssize_t got = ::pread(from, chunk, sizeof chunk, at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    if (!write_all(to, chunk, static_cast<std::size_t>(got))) return false;
    at += got;
  }
}

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::string(1, '.');
  return slash == 0 ? std::string(1, '/') : path.substr(0, slash);
}

std::string last_name(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The descriptor that a name of /dev or /proc stands for (/dev/stdout,
// /dev/fd/N, /proc/self/fd/N and their like); -1 for any other name.
int descriptor_named(const std::string& path) {
  // Repeated slashes and "." parts say nothing.
  std::string p;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '/' && !p.empty() && p.back() == '/') continue;
    if (path[i] == '.' && !p.empty() && p.back() == '/' && (i + 1 == path.size() || path[i + 1] == '/')) continue;
    p += path[i];
  }
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p == "/dev/stdin") return 0;
  if (p == "/dev/stdout") return 1;
  if (p == "/dev/stderr") return 2;
  std::string rest;
  const std::string own = "/proc/" + std::to_string(::getpid()) + "/fd/";
  for (const std::string prefix : {"/dev/fd/", "/proc/self/fd/", "/proc/thread-self/fd/", own.c_str()}) {
    if (p.rfind(prefix, 0) == 0) {
      rest = p.substr(prefix.size());
      break;
    }
  }
  if (rest.empty() || rest.size() > 9 || rest.find_first_not_of("0123456789") != std::string::npos) return -1;
  return std::atoi(rest.c_str());
}

// A name given by the user, its links followed as the kernel follows them.
struct Resolved {
  std::string path;     // what the links lead to, or the last link when that leads nowhere
  int descriptor = -1;  // the program's own descriptor that the name stands for
  bool exists = false;  // `st` holds what path is, its links not followed
  struct stat st {};
};

Resolved resolve(const std::string& name) {
  Resolved r;
  r.path = name;
  for (int hop = 0; hop <= kMaxLinks; ++hop) {
    r.descriptor = descriptor_named(r.path);
    if (r.descriptor >= 0) return r;
    struct stat st {};
    if (::lstat(r.path.c_str(), &st) != 0) return r;  // looked at again when the file is made
    if (!S_ISLNK(st.st_mode)) {
      r.exists = true;
      r.st = st;
      return r;
    }
    std::vector<char> target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
    const ssize_t n = ::readlink(r.path.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return r;
    std::string next(target.data(), static_cast<std::size_t>(n));
    if (next[0] != '/') next = folder_of(r.path) + "/" + next;
    // A link that leads nowhere is a name taken like any file: it is not
    // written through, so that no file is made where it points.
    struct stat there {};
    if (::lstat(next.c_str(), &there) != 0 && errno == ENOENT && descriptor_named(next) < 0) {
      r.exists = true;
      r.st = st;
      return r;
    }
    r.path = std::move(next);
  }
  return r;
}

// Whether the folder `fd` is in /dev or /proc (or another of the kernel's
// own file systems), where no regular file is ever made.
bool is_system_folder(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
#if defined(__linux__)
  struct statfs fs {};
  if (::fstatfs(fd, &fs) == 0 && (fs.f_type == PROC_SUPER_MAGIC || fs.f_type == SYSFS_MAGIC ||
                                  fs.f_type == DEVPTS_SUPER_MAGIC)) {
    return true;
  }
#endif
  struct Dev {
    bool known = false;
    bool mounted = false;  // /dev is a file system of its own
    struct stat st {};
  };
  static const Dev dev = [] {
    Dev d;
    struct stat root {};
    d.known = ::stat("/dev", &d.st) == 0 && ::stat("/", &root) == 0;
    d.mounted = d.known && d.st.st_dev != root.st_dev;
    return d;
  }();
  if (!dev.known) return false;
  return (st.st_dev == dev.st.st_dev && st.st_ino == dev.st.st_ino) || (dev.mounted && st.st_dev == dev.st.st_dev);
}

}  // namespace

OutputFile::Opened OutputFile::open(const std::string& name, const std::optional<FileIdentity>& input,
                                    const OutputOptions& options) {
  if (name.empty()) return {nullptr, OutputRefusal::system, ENOENT};
  const Resolved r = resolve(name);
  if (r.descriptor >= 0) {
    const bool closed = (r.descriptor == 1 && options.out_closed) || (r.descriptor == 2 && options.err_closed);
    return descriptor(r.descriptor, input, closed);
  }
  // Made first: nothing exists on disk yet if memory cannot be had. The
  // sink's own buffer is its business: without it the run stops at once.
  std::unique_ptr<OutputFile> out(new (std::nothrow) OutputFile(options.fail_allocation));
  if (!out) return {nullptr, OutputRefusal::no_memory, ENOMEM};
  out->name_ = r.path;
  out->base_ = last_name(r.path);
  out->folder_ = ::open(folder_of(r.path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (out->folder_ < 0) return {nullptr, OutputRefusal::system, errno};
  out->owns_folder_ = true;
  out->input_ = input;
  out->force_ = options.force;
  out->first_link_ = options.first_link;
  if (r.exists) {
    if (input && id_of(r.st) == *input) return {nullptr, OutputRefusal::is_board, 0};
    // A device or a FIFO gets the file in place, with no temporary file.
    if (written_in_place(r.st.st_mode)) {
      out->fd_ = out->open_in_place();
      if (out->fd_ < 0) return {nullptr, out->refusal_, out->error_};
      out->kind_ = Kind::in_place;
      return {std::move(out), OutputRefusal::none, 0};
    }
  }
  const bool system_folder = is_system_folder(out->folder_);
  return make(std::move(out), options, system_folder, nullptr);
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
  out->first_link_ = options.first_link;
  struct stat st {};
  if (look_first && ::fstatat(folder, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return {nullptr, OutputRefusal::is_link, ELOOP};
    if (input && id_of(st) == *input) return {nullptr, OutputRefusal::is_board, 0};
    if (written_in_place(st.st_mode)) {
      out->fd_ = out->open_in_place();
      if (out->fd_ < 0) return {nullptr, out->refusal_, out->error_};
      out->kind_ = Kind::in_place;
      return {std::move(out), OutputRefusal::none, 0};
    }
  }
  return make(std::move(out), options, false, facts);
}

OutputFile::Opened OutputFile::make(std::unique_ptr<OutputFile> out, const OutputOptions& options,
                                    bool system_folder, const FolderFacts* facts) {
  // The name itself is looked at only when it turns out to be taken, in
  // commit(): one operation on the folder a file, and no check that could race.
  int error = 0;
  // The folder's file system, for the new file's writes and close.
  const FolderFacts looked = system_folder || facts != nullptr ? FolderFacts{} : folder_facts(out->folder_);
  if (facts == nullptr) facts = &looked;
  out->close_may_fail_ = facts->close_may_fail;
  if (system_folder) {
    error = EPERM;
  } else if (!options.named_temporary &&
             !(options.first_link == UnnamedLink::proc_fd && no_proc_fd && no_empty_path)) {
    out->fd_ = ::openat(out->folder_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, kNewFileMode);
    if (out->fd_ >= 0) {
      out->kind_ = Kind::unnamed;
      out->writes_ = ChunkWrites(*facts);
      return {std::move(out), OutputRefusal::none, 0};
    }
    error = errno;
    // A file system without unnamed files says EOPNOTSUPP, a kernel without
    // them EISDIR (it takes the flag for O_DIRECTORY).
    if (error == EOPNOTSUPP || error == EISDIR) error = 0;
  }
  if (error == 0) {
    out->fd_ = create_temporary(out->folder_, out->base_, out->temporary_);
    if (out->fd_ >= 0) {
      out->kind_ = Kind::named;
      out->writes_ = ChunkWrites(*facts);
      return {std::move(out), OutputRefusal::none, 0};
    }
    error = errno;
  }
  // No file can be made in the folder (/dev, say); a device or FIFO of the
  // name is still written in place.
  struct stat st {};
  if (::fstatat(out->folder_, out->base_.c_str(), &st, out->in_tree_ ? AT_SYMLINK_NOFOLLOW : 0) != 0) {
    return {nullptr, OutputRefusal::system, error};
  }
  if (S_ISLNK(st.st_mode)) return {nullptr, OutputRefusal::is_link, ELOOP};
  if (out->input_ && id_of(st) == *out->input_) return {nullptr, OutputRefusal::is_board, 0};
  if (S_ISDIR(st.st_mode)) return {nullptr, OutputRefusal::is_folder, EISDIR};
  if (S_ISREG(st.st_mode)) {
    if (!options.force) return {nullptr, OutputRefusal::exists, EEXIST};
    return {nullptr, OutputRefusal::system, error};
  }
  out->fd_ = out->open_in_place();
  if (out->fd_ < 0) return {nullptr, out->refusal_, out->error_};
  out->kind_ = Kind::in_place;
  return {std::move(out), OutputRefusal::none, 0};
}

OutputFile::Opened OutputFile::descriptor(int fd, const std::optional<FileIdentity>& input, bool closed) {
  if (closed) return {nullptr, OutputRefusal::closed, EBADF};
  std::unique_ptr<OutputFile> out(new (std::nothrow) OutputFile(false));
  if (!out) return {nullptr, OutputRefusal::no_memory, ENOMEM};
  const std::optional<FileIdentity> id = identity_of(fd);
  if (!id) return {nullptr, fd <= 2 ? OutputRefusal::closed : OutputRefusal::system, EBADF};
  if (input && *id == *input) return {nullptr, OutputRefusal::is_board, 0};
  out->name_.assign(1, '-');
  out->kind_ = Kind::descriptor;
  out->fd_ = fd;
  return {std::move(out), OutputRefusal::none, 0};
}

OutputFile::Opened OutputFile::standard_output(const std::optional<FileIdentity>& input, bool closed) {
  return descriptor(STDOUT_FILENO, input, closed);
}

OutputFile::~OutputFile() {
  if (kind_ != Kind::descriptor && fd_ >= 0) ::close(fd_);
  if (!temporary_.empty()) discard_temporary(folder_, temporary_);
  if (owns_folder_) ::close(folder_);
}

bool OutputFile::fail(OutputRefusal refusal, int error) {
  if (refusal_ == OutputRefusal::none) {
    refusal_ = refusal;
    error_ = error;
  }
  return false;
}

bool OutputFile::drain(const char* data, std::size_t n) {
  if (!writes_.write(fd_, data, n)) {
    const int e = errno;
    stop_on_broken_pipe(e);
    return fail(OutputRefusal::system, e);
  }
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
    case Kind::unnamed: {
      // An unnamed file is gone once closed: a copy of its descriptor is
      // closed instead, which reports what a close would (the write-back
      // errors of NFS and FUSE), and the file stays open to be linked.
      // Where a close cannot fail, there is nothing to learn.
      if (!close_may_fail_) return true;
      const int copy = ::dup(fd_);
      if (copy < 0) return fail(OutputRefusal::system, errno);
      if (::close(copy) != 0) return fail(OutputRefusal::system, errno);
      return true;
    }
    case Kind::named:
    case Kind::in_place: {
      const int fd = fd_;
      fd_ = -1;
      if (::close(fd) != 0) return fail(OutputRefusal::system, errno);
      return true;
    }
  }
  return true;
}

int OutputFile::open_in_place() {
  const int fd = ::openat(folder_, base_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | (in_tree_ ? O_NOFOLLOW : 0));
  if (fd < 0) {
    fail(errno == ELOOP && in_tree_ ? OutputRefusal::is_link : OutputRefusal::system, errno);
    return -1;
  }
  struct stat now {};
  if (::fstat(fd, &now) != 0) {
    fail(OutputRefusal::system, errno);
  } else if (input_ && id_of(now) == *input_) {
    fail(OutputRefusal::is_board, 0);
  } else if (S_ISREG(now.st_mode)) {
    // A regular file took the name meanwhile: it is never written over in place.
    fail(OutputRefusal::exists, EEXIST);
  } else {
    return fd;
  }
  ::close(fd);
  return -1;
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
    const int e = take_name();
    if (e == -1) {
      if (!copy_into_named()) return false;
      continue;
    }
    if (e == 0) return committed_by_name();
    if (e != EEXIST) return fail(OutputRefusal::system, e);
    struct stat st {};
    if (::fstatat(folder_, base_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      // Inside a tree a link is never written through. A link given by the
      // user was followed when the file was opened: one found now is a name
      // taken like any file, which -f replaces, not what it leads to.
      if (in_tree_) return fail(OutputRefusal::is_link, ELOOP);
    } else if (input_ && id_of(st) == *input_) {
      return fail(OutputRefusal::is_board, 0);
    } else if (S_ISDIR(st.st_mode)) {
      return fail(OutputRefusal::is_folder, EISDIR);
    } else if (!S_ISREG(st.st_mode)) {
      return copy_into_place();
    }
    if (!force_) return fail(OutputRefusal::exists, EEXIST);
    return replace(st);
  }
  return fail(OutputRefusal::system, EEXIST);
}

int OutputFile::take_name() {
  if (kind_ == Kind::unnamed) return name_unnamed(fd_, folder_, base_, first_link_);
  // A plain rename() would replace a file that has the name.
  const int e = rename_no_replace(folder_, temporary_, base_);
  if (e == 0) temporary_.clear();
  return e;
}

// The new file takes the old one's permission bits and, where the program may
// give them (root), its owner and group. A file system that has no owners
// or modes (FAT) keeps its own.
bool OutputFile::keep_old_attributes(const struct stat& old) {
  if (S_ISLNK(old.st_mode)) return true;  // a link replaced by the file: a new file's
  const bool root = ::geteuid() == 0;
  auto cannot = [](int e) { return e == EPERM || e == EOPNOTSUPP || e == ENOSYS; };
  if (fd_ >= 0) {
    if (root && ::fchown(fd_, old.st_uid, old.st_gid) != 0 && !cannot(errno)) return fail(OutputRefusal::system, errno);
    if (::fchmod(fd_, old.st_mode & 07777) != 0 && !cannot(errno)) return fail(OutputRefusal::system, errno);
  } else {
    const char* t = temporary_.c_str();
    if (root && ::fchownat(folder_, t, old.st_uid, old.st_gid, AT_SYMLINK_NOFOLLOW) != 0 && !cannot(errno)) {
      return fail(OutputRefusal::system, errno);
    }
    if (::fchmodat(folder_, t, old.st_mode & 07777, 0) != 0 && !cannot(errno)) return fail(OutputRefusal::system, errno);
  }
  return true;
}

// Over an existing file: the new one gets a name of its own first, then
// rename() puts it in the old one's place in one step.
bool OutputFile::replace(const struct stat& old) {
  if (!keep_old_attributes(old)) return false;
  if (kind_ == Kind::unnamed) {
    const int e = link_temporary(fd_, folder_, base_, first_link_, temporary_);
    if (e == -1) {
      if (!copy_into_named()) return false;
      if (!keep_old_attributes(old)) return false;
    } else if (e != 0) {
      return fail(OutputRefusal::system, e);
    }
    kind_ = Kind::named;
  }
  {
    Temporaries& t = temporaries();
    std::lock_guard<std::mutex> hold(t.lock);
    if (::renameat(folder_, temporary_.c_str(), folder_, base_.c_str()) != 0) return fail(OutputRefusal::system, errno);
    forget_locked(t, folder_, temporary_);
  }
  temporary_.clear();
  return committed_by_name();
}

// The file has its name: nothing removes it from here on. Its writes and its
// close were checked before.
bool OutputFile::committed_by_name() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  committed_ = true;
  return true;
}

// Where an unnamed file cannot be named, its bytes go into a named
// temporary file, which is closed (and its close checked) before it is named.
bool OutputFile::copy_into_named() {
  std::string made;
  const int to = create_temporary(folder_, base_, made);
  if (to < 0) return fail(OutputRefusal::system, errno);
  temporary_ = made;
  const bool copied = copy_file(fd_, to);
  const int e = errno;
  const bool closed = ::close(to) == 0;
  if (!copied) return fail(OutputRefusal::system, e);
  if (!closed) return fail(OutputRefusal::system, errno);
  ::close(fd_);
  fd_ = -1;
  kind_ = Kind::named;
  return true;
}

// The name is a device or a FIFO: the finished file is written into it.
bool OutputFile::copy_into_place() {
  const int to = open_in_place();
  if (to < 0) return false;
  const bool copied = copy_file(fd_, to);
  const int e = errno;
  const bool closed = ::close(to) == 0;
  if (!copied) {
    stop_on_broken_pipe(e);
    return fail(OutputRefusal::system, e);
  }
  if (!closed) return fail(OutputRefusal::system, errno);
  committed_ = true;
  return true;
}

namespace {

constexpr int kFatalSignals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT, SIGPIPE,
                                 SIGALRM, SIGXCPU, SIGUSR1, SIGUSR2, SIGVTALRM};

void ignore_file_size_limit() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGXFSZ, &ignore, nullptr);
  });
}

}  // namespace

void remove_temporaries_on_signals_when_needed() {
  ignore_file_size_limit();
  signals_when_needed.store(true);
}

void stop_on_broken_pipe(int error) {
  if (error == EPIPE && pipe_taken.load(std::memory_order_relaxed)) die_by(SIGPIPE);
}

void remove_temporaries_on_signals() {
  static std::once_flag once;
  std::call_once(once, [] {
    ignore_file_size_limit();
    sigset_t taken;
    sigemptyset(&taken);
    bool pipe = false;
    for (const int sig : kFatalSignals) {
      struct sigaction now {};
      // A signal ignored at start (nohup) stays ignored.
      if (::sigaction(sig, nullptr, &now) == 0 && now.sa_handler != SIG_IGN) {
        sigaddset(&taken, sig);
        if (sig == SIGPIPE) pipe = true;
      }
    }
    std::atexit(remove_all_temporaries);
    sigset_t before;
    if (::pthread_sigmask(SIG_BLOCK, &taken, &before) != 0) return;
    // A broken pipe is the writing thread's own signal, which the signal
    // thread never sees: the write's EPIPE stands for it (stop_on_broken_pipe).
    // One sent to the program is taken here like the others.
    pipe_taken.store(pipe);
    try {
      std::thread([taken] {
        int sig = 0;
        if (::sigwait(&taken, &sig) != 0) return;
        die_by(sig);
      }).detach();
    } catch (const std::system_error&) {
      // Without the thread the signals keep their usual action.
      pipe_taken.store(false);
      ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
  });
}

}  // namespace kalp

#include "trax_output.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace kalp {

namespace {

constexpr mode_t kNewFileMode = 0666;  // less the umask, as for any new file
// Temporary names carry at most this much of the TRAX name, so that they stay
// within the file system's limit on a name.
constexpr std::size_t kTemporaryBaseLength = 64;

// The named temporary files that exist now. A signal may come at any moment,
// also while the program ends, so the registry is never destroyed.
struct Temporaries {
  std::mutex lock;
  std::vector<std::string> names;
};

Temporaries& temporaries() {
  static Temporaries* const registry = new Temporaries;
  return *registry;
}

void remove_all_temporaries() {
  Temporaries& t = temporaries();
  std::lock_guard<std::mutex> hold(t.lock);
  for (const std::string& name : t.names) ::unlink(name.c_str());
  t.names.clear();
}

void forget_temporary(const std::string& name) {
  Temporaries& t = temporaries();
  std::lock_guard<std::mutex> hold(t.lock);
  const auto at = std::find(t.names.begin(), t.names.end(), name);
  if (at != t.names.end()) t.names.erase(at);
}

void discard_temporary(const std::string& name) {
  Temporaries& t = temporaries();
  std::lock_guard<std::mutex> hold(t.lock);
  ::unlink(name.c_str());
  const auto at = std::find(t.names.begin(), t.names.end(), name);
  if (at != t.names.end()) t.names.erase(at);
}

// A fresh hidden name beside the TRAX file: ".NAME.kalp-" and 12 hex digits.
std::string temporary_name(const std::string& folder, const std::string& base) {
  static std::atomic<std::uint64_t> counter{0};
  static const std::uint64_t seed =
      static_cast<std::uint64_t>(::getpid()) << 32 ^
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  // splitmix64: distinct counters give distinct, well spread names.
  std::uint64_t z = seed + 0x9e3779b97f4a7c15u * ++counter;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
  z ^= z >> 31;
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "%012llx", static_cast<unsigned long long>(z & 0xffffffffffffu));
  return folder + "/." + base.substr(0, kTemporaryBaseLength) + ".kalp-" + suffix;
}

// Set when the signals are to be taken only once a named temporary file is
// made: in a program that has one thread until then.
std::atomic<bool> signals_when_needed{false};

void take_signals_if_needed() {
  if (signals_when_needed.load(std::memory_order_relaxed)) remove_temporaries_on_signals();
}

// Makes a temporary file of a fresh name in `folder` and registers it; the
// descriptor, or -1 with errno. The registry is held while the file is made,
// so that a signal finds every file that exists.
int create_temporary(const std::string& folder, const std::string& base, std::string& made) {
  take_signals_if_needed();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = temporary_name(folder, base);
    Temporaries& t = temporaries();
    std::lock_guard<std::mutex> hold(t.lock);
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kNewFileMode);
    if (fd >= 0) {
      t.names.push_back(name);
      made = std::move(name);
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

// Gives the unnamed file `fd` the name `to`: 0, an errno, or -1 when this
// system cannot name an unnamed file at all.
std::atomic<bool> no_proc_fd{false};
std::atomic<bool> no_empty_path{false};

int name_unnamed(int fd, const std::string& to, UnnamedLink first) {
  if (first == UnnamedLink::proc_fd && !no_proc_fd.load(std::memory_order_relaxed)) {
    char path[40];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    if (::linkat(AT_FDCWD, path, AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    const int e = errno;
    // ENOENT is the folder's own when /proc is there.
    if (e != ENOENT || ::access("/proc/self/fd", F_OK) == 0) return e;
    no_proc_fd.store(true, std::memory_order_relaxed);
  }
  if (first != UnnamedLink::copy && !no_empty_path.load(std::memory_order_relaxed)) {
    if (::linkat(fd, "", AT_FDCWD, to.c_str(), AT_EMPTY_PATH) == 0) return 0;
    const int e = errno;
    // Without the right to link by descriptor the link fails with ENOENT.
    if (e != ENOENT && e != EPERM && e != EINVAL) return e;
    no_empty_path.store(true, std::memory_order_relaxed);
  }
  return -1;
}

// Links the unnamed file under a fresh temporary name, registered; 0, an
// errno, or -1 as name_unnamed.
int link_temporary(int fd, const std::string& folder, const std::string& base, UnnamedLink first, std::string& made) {
  take_signals_if_needed();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = temporary_name(folder, base);
    Temporaries& t = temporaries();
    std::lock_guard<std::mutex> hold(t.lock);
    const int e = name_unnamed(fd, name, first);
    if (e == 0) {
      t.names.push_back(name);
      made = std::move(name);
      return 0;
    }
    if (e != EEXIST) return e;
  }
  return EEXIST;
}

// rename() that never replaces: where the file system cannot do that in one
// step, a link and an unlink do the same.
int rename_no_replace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

void split_name(const std::string& name, std::string& folder, std::string& base) {
  const std::size_t slash = name.rfind('/');
  // Characters assigned one by one: GCC 12 takes the assignment of a short
  // literal here for an overlapping copy (-Wrestrict) when it inlines it.
  if (slash == std::string::npos) {
    folder.assign(1, '.');
    base = name;
  } else {
    folder = slash == 0 ? std::string(1, '/') : name.substr(0, slash);
    base = name.substr(slash + 1);
  }
}

FileIdentity id_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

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

}  // namespace

TraxOutput::Opened TraxOutput::open(const std::string& name, const std::optional<FileIdentity>& board,
                                    const TraxOutputOptions& options) {
  if (name.empty()) return {nullptr, TraxRefusal::system, ENOENT};
  // Made first: nothing exists on disk yet if memory cannot be had. The
  // sink's own buffer is its business: without it the run stops at once.
  std::unique_ptr<TraxOutput> out(new (std::nothrow) TraxOutput(options.fail_allocation));
  if (!out) return {nullptr, TraxRefusal::no_memory, ENOMEM};
  out->name_ = name;
  out->board_ = board;
  out->force_ = options.force;
  out->first_link_ = options.first_link;
  split_name(name, out->folder_, out->base_);

  // The name itself is looked at only when it turns out to be taken, in
  // commit(): one operation on the folder a file, and no check that could race.
  int error = 0;
  if (!options.named_temporary && !(options.first_link == UnnamedLink::proc_fd && no_proc_fd && no_empty_path)) {
    out->fd_ = ::open(out->folder_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, kNewFileMode);
    if (out->fd_ >= 0) {
      out->kind_ = Kind::unnamed;
      out->writes_ = ChunkWrites(out->fd_);
      return {std::move(out), TraxRefusal::none, 0};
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
      out->writes_ = ChunkWrites(out->fd_);
      return {std::move(out), TraxRefusal::none, 0};
    }
    error = errno;
  }
  // No file can be made in the folder (/dev, say); a device or FIFO of the
  // name is still written in place.
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0) return {nullptr, TraxRefusal::system, error};
  if (board && id_of(st) == *board) return {nullptr, TraxRefusal::is_board, 0};
  if (S_ISDIR(st.st_mode)) return {nullptr, TraxRefusal::is_folder, EISDIR};
  if (S_ISREG(st.st_mode)) {
    if (!options.force) return {nullptr, TraxRefusal::exists, EEXIST};
    return {nullptr, TraxRefusal::system, error};
  }
  out->fd_ = out->open_in_place();
  if (out->fd_ < 0) return {nullptr, out->refusal_, out->error_};
  out->kind_ = Kind::in_place;
  return {std::move(out), TraxRefusal::none, 0};
}

TraxOutput::Opened TraxOutput::standard_output(const std::optional<FileIdentity>& board, bool closed) {
  if (closed) return {nullptr, TraxRefusal::closed, EBADF};
  std::unique_ptr<TraxOutput> out(new (std::nothrow) TraxOutput(false));
  if (!out) return {nullptr, TraxRefusal::no_memory, ENOMEM};
  const std::optional<FileIdentity> id = identity_of(STDOUT_FILENO);
  if (!id) return {nullptr, TraxRefusal::closed, EBADF};
  if (board && *id == *board) return {nullptr, TraxRefusal::is_board, 0};
  out->name_.assign(1, '-');  // not = "-": see split_name
  out->kind_ = Kind::standard_output;
  out->fd_ = STDOUT_FILENO;
  return {std::move(out), TraxRefusal::none, 0};
}

TraxOutput::~TraxOutput() {
  if (kind_ == Kind::standard_output) return;
  if (fd_ >= 0) ::close(fd_);
  if (!temporary_.empty()) discard_temporary(temporary_);
}

bool TraxOutput::fail(TraxRefusal refusal, int error) {
  if (refusal_ == TraxRefusal::none) {
    refusal_ = refusal;
    error_ = error;
  }
  return false;
}

bool TraxOutput::drain(const char* data, std::size_t n) {
  if (!writes_.write(fd_, data, n)) return fail(TraxRefusal::system, errno);
  return true;
}

bool TraxOutput::empty_destination() {
  if (in_place() || !writes_.empty(fd_)) return fail(TraxRefusal::system, in_place() ? EBADF : errno);
  return true;
}

bool TraxOutput::finish() {
  // A temporary file stays open for commit(): an unnamed one is gone once closed.
  if (kind_ != Kind::in_place) return true;
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return fail(TraxRefusal::system, errno);
  return true;
}

int TraxOutput::open_in_place() {
  const int fd = ::open(name_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    fail(TraxRefusal::system, errno);
    return -1;
  }
  struct stat now {};
  if (::fstat(fd, &now) != 0) {
    fail(TraxRefusal::system, errno);
  } else if (board_ && id_of(now) == *board_) {
    fail(TraxRefusal::is_board, 0);
  } else if (S_ISREG(now.st_mode)) {
    // A regular file took the name meanwhile: it is never written over in place.
    fail(TraxRefusal::exists, EEXIST);
  } else {
    return fd;
  }
  ::close(fd);
  return -1;
}

bool TraxOutput::commit() {
  if (committed_) return true;
  if (failed()) return false;
  if (kind_ == Kind::in_place || kind_ == Kind::standard_output) {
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
    if (e == 0) return close_committed();
    if (e != EEXIST) return fail(TraxRefusal::system, e);
    struct stat st {};
    if (::stat(name_.c_str(), &st) != 0) {
      if (errno != ENOENT) return fail(TraxRefusal::system, errno);
      // A link that leads nowhere is a name taken like any file.
      if (::lstat(name_.c_str(), &st) != 0) continue;
    } else if (board_ && id_of(st) == *board_) {
      return fail(TraxRefusal::is_board, 0);
    } else if (S_ISDIR(st.st_mode)) {
      return fail(TraxRefusal::is_folder, EISDIR);
    } else if (!S_ISREG(st.st_mode)) {
      return copy_into_place();
    }
    if (!force_) return fail(TraxRefusal::exists, EEXIST);
    return replace();
  }
  return fail(TraxRefusal::system, EEXIST);
}

int TraxOutput::take_name() {
  if (kind_ == Kind::unnamed) return name_unnamed(fd_, name_, first_link_);
  // A plain rename() would replace a file that has the name.
  const int e = rename_no_replace(temporary_, name_);
  if (e == 0) {
    forget_temporary(temporary_);
    temporary_.clear();
  }
  return e;
}

// Over an existing file: the new one gets a name of its own first, then
// rename() puts it in the old one's place in one step.
bool TraxOutput::replace() {
  if (kind_ == Kind::unnamed) {
    const int e = link_temporary(fd_, folder_, base_, first_link_, temporary_);
    if (e == -1) {
      if (!copy_into_named()) return false;
    } else if (e != 0) {
      return fail(TraxRefusal::system, e);
    }
    kind_ = Kind::named;
  }
  if (::rename(temporary_.c_str(), name_.c_str()) != 0) return fail(TraxRefusal::system, errno);
  forget_temporary(temporary_);
  temporary_.clear();
  return close_committed();
}

bool TraxOutput::close_committed() {
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) {
    const int e = errno;
    // What the name holds may be incomplete (a file system that writes late): it goes.
    ::unlink(name_.c_str());
    return fail(TraxRefusal::system, e);
  }
  committed_ = true;
  return true;
}

// Where an unnamed file cannot be named, its bytes go into a named temporary file.
bool TraxOutput::copy_into_named() {
  std::string made;
  const int to = create_temporary(folder_, base_, made);
  if (to < 0) return fail(TraxRefusal::system, errno);
  temporary_ = made;
  if (!copy_file(fd_, to)) {
    const int e = errno;
    ::close(to);
    return fail(TraxRefusal::system, e);
  }
  ::close(fd_);
  fd_ = to;
  kind_ = Kind::named;
  return true;
}

// The name is a device or a FIFO: the finished file is written into it.
bool TraxOutput::copy_into_place() {
  const int to = open_in_place();
  kind_ = Kind::in_place;
  if (to < 0) return false;
  const bool copied = copy_file(fd_, to);
  const int e = errno;
  const bool closed = ::close(to) == 0;
  if (!copied) return fail(TraxRefusal::system, e);
  if (!closed) return fail(TraxRefusal::system, errno);
  committed_ = true;
  return true;
}

void remove_temporaries_on_signals_when_needed() { signals_when_needed.store(true); }

void remove_temporaries_on_signals() {
  static std::once_flag once;
  std::call_once(once, [] {
    sigset_t taken;
    sigemptyset(&taken);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
      struct sigaction now {};
      // A signal ignored at start (nohup) stays ignored.
      if (::sigaction(sig, nullptr, &now) == 0 && now.sa_handler != SIG_IGN) sigaddset(&taken, sig);
    }
    std::atexit(remove_all_temporaries);
    sigset_t before;
    if (::pthread_sigmask(SIG_BLOCK, &taken, &before) != 0) return;
    try {
      std::thread([taken] {
        int sig = 0;
        if (::sigwait(&taken, &sig) != 0) return;
        Temporaries& t = temporaries();
        // Held until the end, so that no temporary file is made after these are gone.
        t.lock.lock();
        for (const std::string& name : t.names) ::unlink(name.c_str());
        ::signal(sig, SIG_DFL);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        ::raise(sig);
        ::_exit(128 + sig);
      }).detach();
    } catch (const std::system_error&) {
      // Without the thread the signals keep their usual action.
      ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
  });
}

}  // namespace kalp

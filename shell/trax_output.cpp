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

// Makes a temporary file of a fresh name in `folder` and registers it; the
// descriptor, or -1 with errno. The registry is held while the file is made,
// so that a signal finds every file that exists.
int create_temporary(const std::string& folder, const std::string& base, std::string& made) {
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
int link_temporary(int fd, const std::string& folder, const std::string& base, UnnamedLink first,
                   std::string& made) {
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
  if (slash == std::string::npos) {
    folder = ".";
    base = name;
  } else {
    folder = slash == 0 ? "/" : name.substr(0, slash);
    base = name.substr(slash + 1);
  }
}

FileId id_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace

std::optional<FileId> file_id_of(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return id_of(st);
}

TraxOutput::Opened TraxOutput::open(const std::string& name, const std::optional<FileId>& board,
                                    const TraxOutputOptions& options) {
  if (name.empty()) return {nullptr, TraxRefusal::system, ENOENT};
  // Made first: nothing exists on disk yet if the buffer cannot be had.
  std::unique_ptr<TraxOutput> out(new TraxOutput);
  out->name_ = name;
  out->force_ = options.force;
  out->first_link_ = options.first_link;
  split_name(name, out->folder_, out->base_);

  struct stat st{};
  if (::stat(name.c_str(), &st) == 0) {
    if (board && id_of(st) == *board) return {nullptr, TraxRefusal::is_board, 0};
    if (S_ISDIR(st.st_mode)) return {nullptr, TraxRefusal::is_folder, EISDIR};
    if (!S_ISREG(st.st_mode)) {
      out->kind_ = Kind::in_place;
      out->fd_ = ::open(name.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
      if (out->fd_ < 0) return {nullptr, TraxRefusal::system, errno};
      struct stat now{};
      if (::fstat(out->fd_, &now) != 0) return {nullptr, TraxRefusal::system, errno};
      if (board && id_of(now) == *board) return {nullptr, TraxRefusal::is_board, 0};
      // A regular file took the name meanwhile: it is not written over in place.
      if (S_ISREG(now.st_mode)) return {nullptr, TraxRefusal::exists, EEXIST};
      return {std::move(out), TraxRefusal::none, 0};
    }
    if (!options.force) return {nullptr, TraxRefusal::exists, EEXIST};
    out->existed_ = true;
  } else if (errno != ENOENT) {
    return {nullptr, TraxRefusal::system, errno};
  }

  if (!options.named_temporary && !(options.first_link == UnnamedLink::proc_fd && no_proc_fd && no_empty_path)) {
    out->fd_ = ::open(out->folder_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, kNewFileMode);
    if (out->fd_ >= 0) {
      out->kind_ = Kind::unnamed;
      return {std::move(out), TraxRefusal::none, 0};
    }
    // A file system without unnamed files says EOPNOTSUPP, a kernel without
    // them EISDIR (it takes the flag for O_DIRECTORY).
    if (errno != EOPNOTSUPP && errno != EISDIR) return {nullptr, TraxRefusal::system, errno};
  }
  out->fd_ = create_temporary(out->folder_, out->base_, out->temporary_);
  if (out->fd_ < 0) return {nullptr, TraxRefusal::system, errno};
  out->kind_ = Kind::named;
  return {std::move(out), TraxRefusal::none, 0};
}

TraxOutput::Opened TraxOutput::standard_output(const std::optional<FileId>& board, bool closed) {
  if (closed) return {nullptr, TraxRefusal::closed, EBADF};
  std::unique_ptr<TraxOutput> out(new TraxOutput);
  const std::optional<FileId> id = file_id_of(STDOUT_FILENO);
  if (!id) return {nullptr, TraxRefusal::closed, EBADF};
  if (board && *id == *board) return {nullptr, TraxRefusal::is_board, 0};
  out->name_ = "-";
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
  while (n > 0) {
    const ssize_t w = ::write(fd_, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return fail(TraxRefusal::system, w < 0 ? errno : EIO);
    data += w;
    n -= static_cast<std::size_t>(w);
  }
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

bool TraxOutput::commit() {
  if (committed_) return true;
  if (failed()) return false;
  switch (kind_) {
    case Kind::in_place:
    case Kind::standard_output:
      committed_ = true;
      return true;
    case Kind::unnamed:
      return commit_unnamed();
    case Kind::named:
      return commit_named();
  }
  return false;
}

bool TraxOutput::commit_unnamed() {
  bool replace = force_ && existed_;
  if (!replace) {
    // Fails with EEXIST when the name is taken: the check and the naming are one step.
    const int e = name_unnamed(fd_, name_, first_link_);
    if (e == -1) return copy_into_named() && commit_named();
    if (e == EEXIST && force_) {
      replace = true;
    } else if (e == EEXIST) {
      return fail(TraxRefusal::exists, e);
    } else if (e != 0) {
      return fail(TraxRefusal::system, e);
    } else {
      const int fd = fd_;
      fd_ = -1;
      if (::close(fd) != 0) {
        const int close_error = errno;
        ::unlink(name_.c_str());
        return fail(TraxRefusal::system, close_error);
      }
      committed_ = true;
      return true;
    }
  }
  // Over an existing file: a name of its own first, then rename() in one step.
  const int e = link_temporary(fd_, folder_, base_, first_link_, temporary_);
  if (e == -1) return copy_into_named() && commit_named();
  if (e != 0) return fail(TraxRefusal::system, e);
  kind_ = Kind::named;
  return commit_named();
}

bool TraxOutput::commit_named() {
  if (fd_ >= 0) {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return fail(TraxRefusal::system, errno);
  }
  int e = 0;
  if (force_) {
    e = ::rename(temporary_.c_str(), name_.c_str()) == 0 ? 0 : errno;
  } else {
    // A plain rename() would replace a file that took the name meanwhile.
    e = rename_no_replace(temporary_, name_);
  }
  if (e != 0) return fail(e == EEXIST ? TraxRefusal::exists : TraxRefusal::system, e);
  forget_temporary(temporary_);
  temporary_.clear();
  committed_ = true;
  return true;
}

// Where an unnamed file cannot be named, its bytes go into a named temporary file.
bool TraxOutput::copy_into_named() {
  std::string made;
  const int to = create_temporary(folder_, base_, made);
  if (to < 0) return fail(TraxRefusal::system, errno);
  temporary_ = made;
  char chunk[1 << 16];
  off_t at = 0;
  for (;;) {
    const ssize_t got = ::pread(fd_, chunk, sizeof chunk, at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ::close(to);
      return fail(TraxRefusal::system, errno);
    }
    if (got == 0) break;
    for (ssize_t done = 0; done < got;) {
      const ssize_t w = ::write(to, chunk + done, static_cast<std::size_t>(got - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ::close(to);
        return fail(TraxRefusal::system, w < 0 ? errno : EIO);
      }
      done += w;
    }
    at += got;
  }
  ::close(fd_);
  fd_ = to;
  kind_ = Kind::named;
  return true;
}

void remove_temporaries_on_signals() {
  static std::once_flag once;
  std::call_once(once, [] {
    sigset_t taken;
    sigemptyset(&taken);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
      struct sigaction now{};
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

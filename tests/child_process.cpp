/*
 * Starts child processes for the tests, feeds them input, collects their output and exit status,
 * and offers helpers for named pipes, temporary directories and files. run_process does everything
 * in one call: spawn connects three pipes and collect serves them until the child ends. Child uses
 * the same two functions but lets the test write and wait in between, while RunningProcess
 * captures no output. A pid of -1 marks a child that has already been waited for, and the
 * destructors kill and reap one that has not.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <tuple>

namespace kalp::test {

// Gives the first executable match in PATH order, or an empty string if there is none.
std::string find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "";
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = dirs.find(':', start);
    std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty entry means the current directory: "/usr/bin::/bin" searches /usr/bin, then ".",
    // then /bin. An unset PATH counts as one empty entry.
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (end == std::string::npos) return {};
    start = end + 1;
  }
}

namespace {

struct Spawned {
  pid_t pid;
  int in, out, err;  // the test's ends of the child's standard streams
};

Spawned spawn(const std::vector<std::string>& argv, const std::string& cwd, const std::vector<Redirect>& redirects,
              const ProcessOptions* more = nullptr) {
  // A copy that can be written to, because putenv takes a char* and keeps that pointer in the
  // environment.
  std::vector<std::string> env = more != nullptr ? more->env : std::vector<std::string>{};
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the pipe ends out of started programs. A program holding a copy of a write
  // end would keep the reader from ever seeing the end of the stream. The copies that dup2 makes
  // on 0, 1 and 2 do not have the flag and stay open.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    // The child leaves with _exit so that the test program's exit handlers and buffered output do
    // not run a second time. The statuses tell where it failed: 126 for the directory, 125 for a
    // redirect, 127 for the exec.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    // Comes after chdir, so relative redirect paths start from cwd.
    for (const Redirect& r : redirects) {
      close(r.fd);
      // A redirect without a path leaves the descriptor closed for the program.
      if (r.path.empty()) continue;
      const int fd = open(r.path.c_str(), r.fd == 0 ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC, 0666);
      if (fd < 0) _exit(125);
      // open takes the lowest free number, which may be the one just closed, as with descriptor 0.
      // Closing it then would undo the redirect.
      if (fd != r.fd) {
        dup2(fd, r.fd);
        close(fd);
      }
    }
    for (std::string& e : env) putenv(e.data());
    // Runs last before the exec, so the hook finds directory, redirects and environment already
    // set.
    if (more != nullptr && more->in_child != nullptr) more->in_child(more->in_child_arg);
    execvp(args[0], args.data());
    _exit(127);
  }
  // The test must give up its copies of the child's ends, or the reads in collect would never
  // reach the end of the output.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  // A write to a child that has closed its input then fails with an error instead of ending the
  // test program.
  signal(SIGPIPE, SIG_IGN);
  return {pid, in_pipe[1], out_pipe[0], err_pipe[0]};
}

// Feeds `input` to `to_child` (then closes it), reads both outputs to their
// end, and waits for the child.
void collect(Spawned s, const std::string& input, ProcessResult& result) {
  std::size_t written = 0;
  int to_child = s.in;
  // Closing at once gives a child that reads its input an immediate end of file.
  if (to_child >= 0 && input.empty()) {
    close(to_child);
    to_child = -1;
  }
  bool out_open = true, err_open = true;
  char buf[65536];
  // Both outputs are read in the same loop, since a child stuck on a full stderr pipe would never
  // finish its stdout.
  while (out_open || err_open) {
    pollfd fds[3];
    int n = 0;
    int out_i = -1, err_i = -1, in_i = -1;
    if (out_open) { fds[n] = {s.out, POLLIN, 0}; out_i = n++; }
    if (err_open) { fds[n] = {s.err, POLLIN, 0}; err_i = n++; }
    if (to_child >= 0) { fds[n] = {to_child, POLLOUT, 0}; in_i = n++; }
    if (poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (in_i >= 0 && fds[in_i].revents != 0) {
      ssize_t w = write(to_child, input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<std::size_t>(w);
      // After a failed write the rest of the input is dropped.
      if (w < 0 || written == input.size()) {
        close(to_child);
        to_child = -1;
      }
    }
    for (auto [index, fd, open, sink] : {std::tuple{out_i, s.out, &out_open, &result.out},
                                          std::tuple{err_i, s.err, &err_open, &result.err}}) {
      // Any event leads to a read, a hangup included: it gives the remaining bytes first and then
      // 0, which ends this stream.
      if (index < 0 || fds[index].revents == 0) continue;
      ssize_t r = read(fd, buf, sizeof buf);
      if (r > 0) {
        sink->append(buf, static_cast<std::size_t>(r));
      } else {
        *open = false;
      }
    }
  }
  // The child may have closed both outputs without reading all its input. Closing this end before
  // waitpid lets it see the end of file.
  if (to_child >= 0) close(to_child);
  close(s.out);
  close(s.err);
  int wstatus = 0;
  while (waitpid(s.pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal has status -1 and the signal's number, one that exited has its
  // status and signal 0.
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  result.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input, const std::string& cwd,
                          const std::vector<Redirect>& redirects) {
  ProcessResult result;
  collect(spawn(argv, cwd, redirects), input, result);
  return result;
}

ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input,
                          const ProcessOptions& options) {
  ProcessResult result;
  collect(spawn(argv, options.cwd, options.redirects, &options), input, result);
  return result;
}

RunningProcess::RunningProcess(const std::vector<std::string>& argv, const std::string& cwd, int err_fd) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) throw std::runtime_error("cannot open /dev/null");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(null, 0);
    dup2(null, 1);
    // Without an err_fd the child's stderr goes to /dev/null too.
    dup2(err_fd >= 0 ? err_fd : null, 2);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(null);
}

RunningProcess::~RunningProcess() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  wait();
}

void RunningProcess::kill(int signal) {
  // After wait the pid is -1, and kill with -1 would signal every process the user may reach.
  if (pid_ > 0) ::kill(pid_, signal);
}

ProcessResult RunningProcess::wait() {
  ProcessResult result;
  // A second call gives a default result.
  if (pid_ <= 0) return result;
  int wstatus = 0;
  while (waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  result.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
  return result;
}

Child::Child(const std::vector<std::string>& argv, const std::string& cwd) {
  const Spawned s = spawn(argv, cwd, {});
  pid_ = s.pid;
  in_ = s.in;
  out_ = s.out;
  err_ = s.err;
}

Child::~Child() {
  if (pid_ < 0) return;
  kill(pid_, SIGKILL);
  // Reaps the killed child and closes the three pipe ends.
  finish();
}

void Child::write(const std::string& text) {
  for (std::size_t at = 0; at < text.size();) {
    const ssize_t w = ::write(in_, text.data() + at, text.size() - at);
    if (w < 0 && errno == EINTR) continue;
    // Gives up silently, for example when the child has closed its input.
    if (w <= 0) return;
    at += static_cast<std::size_t>(w);
  }
}

bool Child::wait_for_output(const std::string& text) {
  // One deadline for the whole call, so output that trickles in without the text cannot extend the
  // wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  char buf[4096];
  // Searches everything collected so far, so a text split over two reads is found, and one that
  // came earlier counts at once.
  while (result_.out.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{out_, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t r = read(out_, buf, sizeof buf);
    if (r <= 0) return false;
    result_.out.append(buf, static_cast<std::size_t>(r));
  }
  return true;
}

ProcessResult Child::finish() {
  if (pid_ >= 0) {
    // The empty input closes the child's stdin, and the remaining output is appended to what
    // wait_for_output has read. Later calls return the stored result.
    collect({pid_, in_, out_, err_}, "", result_);
    pid_ = -1;
  }
  return result_;
}

FifoWriter::FifoWriter(const std::string& path, std::string bytes)
    : thread_([this, path, bytes = std::move(bytes)] {
        // Without O_NONBLOCK the open would wait for a reader for ever.
        int fd = -1;
        // Opening a FIFO for writing without a reader fails with ENXIO here, so it is tried again
        // each millisecond until a reader comes or the destructor sets done_.
        while (!done_ && (fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 && errno == ENXIO) {
          usleep(1000);
        }
        if (fd < 0) return;
        // Blocking again, so that a full pipe makes the write wait instead of fail.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        for (std::size_t at = 0; at < bytes.size();) {
          const ssize_t w = ::write(fd, bytes.data() + at, bytes.size() - at);
          if (w < 0 && errno == EINTR) continue;
          if (w <= 0) break;
          at += static_cast<std::size_t>(w);
        }
        close(fd);
      }) {
  signal(SIGPIPE, SIG_IGN);
}

FifoWriter::~FifoWriter() {
  // Ends only the wait for a reader. Once the FIFO is open, join waits until the bytes are written
  // or the reader is gone.
  done_ = true;
  thread_.join();
}

TempDir::TempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "kalp-test-XXXXXX").string();
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // A directory without owner write permission could not be emptied. Errors go to ec because a
  // destructor must not throw.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
}

}  // namespace kalp::test

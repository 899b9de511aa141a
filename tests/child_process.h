// Runs a program as a child process, with standard input from a string.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kalp::test {

struct ProcessResult {
  int status = -1;  // exit status, or -1 when the program did not exit normally
  int signal = 0;   // the signal that ended it, when it did not exit
  std::string out;  // standard output
  std::string err;  // standard error
};

/// A standard stream of the child that is not a pipe to the test.
struct Redirect {
  int fd = 0;        // 0, 1 or 2
  std::string path;  // opened for reading (0) or writing (1, 2, created when missing); empty: closed
};

/// Runs argv[0] (looked up on PATH when it has no slash) in `cwd` (the current
/// folder when empty), feeds `input` to its standard input and closes it.
ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input,
                          const std::string& cwd = {}, const std::vector<Redirect>& redirects = {});

/// How a child is started besides its arguments.
struct ProcessOptions {
  std::string cwd;  // the current folder when empty
  std::vector<Redirect> redirects;
  /// "NAME=value" added to the environment.
  std::vector<std::string> env;
  /// Runs in the child just before exec, with its standard streams in place
  /// (to set a limit, the umask or a signal's action); only calls that are
  /// safe after fork().
  void (*in_child)(void* arg) = nullptr;
  void* in_child_arg = nullptr;
};

ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input,
                          const ProcessOptions& options);

/// A child that runs while the test goes on, its standard streams on
/// /dev/null (standard error on `err_fd` when that is given), until it ends
/// or is killed.
class RunningProcess {
 public:
  RunningProcess(const std::vector<std::string>& argv, const std::string& cwd, int err_fd = -1);
  ~RunningProcess();  // kills a child that still runs
  RunningProcess(const RunningProcess&) = delete;
  RunningProcess& operator=(const RunningProcess&) = delete;
  void kill(int signal);
  /// Waits for the end: status and signal as in ProcessResult (out and err stay empty).
  ProcessResult wait();

 private:
  pid_t pid_ = -1;
};

/// A program running with pipes on its three standard streams, driven step
/// by step: write to it, wait for what it prints, then let it finish.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv, const std::string& cwd = {});
  ~Child();  // kills a child that still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void write(const std::string& text);
  /// Reads standard output until `text` has appeared in it; false when the
  /// output ends or 20 seconds pass first.
  bool wait_for_output(const std::string& text);
  /// Closes standard input, reads both outputs to their end and waits for the exit.
  ProcessResult finish();

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  ProcessResult result_;
};

/// Writes bytes into a FIFO from a thread of its own once a reader has opened
/// it, and then closes it, as `cat board > fifo &` does. A reader that stops
/// reading early ends the writing.
class FifoWriter {
 public:
  FifoWriter(const std::string& path, std::string bytes);
  ~FifoWriter();  // waits for the thread, which gives up on a reader that never came
  FifoWriter(const FifoWriter&) = delete;
  FifoWriter& operator=(const FifoWriter&) = delete;

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

/// A fresh empty folder under the system's temporary folder, removed with its
/// contents when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

/// The path of the program `name` that a shell would run, searching PATH;
/// empty when there is none.
std::string find_on_path(const std::string& name);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);

}  // namespace kalp::test

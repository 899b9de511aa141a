// Runs a program as a child process, with standard input from a string.
#pragma once

#include <string>
#include <vector>

namespace kalp::test {

struct ProcessResult {
  int status = -1;  // exit status, or -1 when the program did not exit normally
  std::string out;  // standard output
  std::string err;  // standard error
};

/// Runs argv[0] (looked up on PATH when it has no slash) in `cwd` (the current
/// folder when empty), feeds `input` to its standard input and closes it.
ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input,
                          const std::string& cwd = {});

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

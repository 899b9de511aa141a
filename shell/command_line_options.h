// The options and operands of kalp's command line, and the program's texts
// for --help, --version and a wrong command line.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "command_line.h"

namespace kalp::cli {

inline constexpr const char* kHint = "Try 'kalp --help' for more information.\n";

/// False with errno when not all of it could be written.
bool write_all(int fd, const std::string& text);

/// The system's words for an errno.
std::string describe(int error);

struct Settings {
  bool force = false;
  bool recursive = false;
  bool verbose = false;
  // Of -v and -q the later one counts.
  bool quiet = false;
  // -n wins over -f, so that a batch run with -f resumes with -n added.
  bool no_clobber = false;
  // --files-from: the file that names further boards; "-" is standard input.
  std::optional<std::string> files_from;
  // -0: the names in it end with a zero byte.
  bool null_names = false;
  std::optional<std::string> output_dir;
  unsigned jobs = 0;
  std::vector<std::string> operands;
  // The names read from --files-from, boards after the operands.
  std::vector<std::string> listed;
  // More than one board is read, or a walk finds them: a board that is not a
  // regular file is passed over, since reading it might never end.
  bool several = false;
};

enum class Parsed { run, done, usage };

/// Parses the arguments with getopt_long. Prints help, the version or the
/// mistake itself; `status` is then the exit status.
Parsed parse(const std::vector<std::string>& args, const CommandLineContext& context, Settings& settings, int& status);

}  // namespace kalp::cli

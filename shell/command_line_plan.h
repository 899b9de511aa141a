// The plan of a run of the command line: the boards that its operands name,
// each with its TRAX name, and the names settled before any conversion.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "board_file.h"
#include "command_line.h"
#include "command_line_options.h"

namespace kalp::cli {

// One board of the run.
struct Job {
  std::string board;    // "-" for standard input
  std::string trax;     // "-" for standard output
  std::string refusal;  // set when the board is not to be converted: the message
};

struct Plan {
  std::vector<Job> jobs;
  std::string messages;  // of folders that could not be read
  bool failed = false;
};

/// What planning a run asks of the file system, so that its rules can be
/// tried on a made-up one: which names are folders, which folder a name
/// leads to, the folders that -o needs, and the boards under a folder.
class PlanFiles {
 public:
  virtual ~PlanFiles() = default;
  virtual bool is_folder(const std::string& name) const = 0;
  /// The folder that `name` leads to; nothing when there is none.
  virtual std::optional<FileIdentity> folder_identity(const std::string& name) const = 0;
  /// Creates the folder and the folders above it that are missing: 0 or an errno.
  virtual int make_folders(const std::string& name) = 0;
  /// The board files under the folder `root`, as paths below it, in any
  /// order; a folder that cannot be read is a message in `plan`.
  virtual void find_boards(const std::string& root, std::vector<std::string>& found, Plan& plan) = 0;
};

/// The system's own file system.
PlanFiles& system_files();

/// Reads the names of --files-from, one a line or each ending in a zero byte
/// with -0, into settings.listed. False, with the message printed, when the
/// list cannot be read: then nothing is converted.
bool read_name_list(Settings& settings, const CommandLineContext& context);

/// Turns the operands into the boards of the run, each with its TRAX name, in
/// the order of the run. Returns false for a wrong command line (printed).
bool plan_run(Settings& settings, const CommandLineContext& context, Plan& plan);
/// The same on `files`: false for a wrong command line, whose message is
/// then in `usage`.
bool plan_boards(Settings& settings, PlanFiles& files, Plan& plan, std::string& usage);

/// Settles, before any conversion, the folders that the TRAX files go into
/// (created under -o) and which boards would write the same TRAX file or
/// write over another board of the run: the later of two such boards is
/// refused. "The same file" is the same folder, by device and inode where it
/// exists, and the same last name.
void settle_names(const Settings& settings, Plan& plan);
void settle_names(const Settings& settings, PlanFiles& files, Plan& plan);

}  // namespace kalp::cli

// The plan of a run of the command line: the boards that its operands name,
// each with its TRAX name, and the names settled before any conversion.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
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
  // A board of a tree (-r) or a TRAX file of a tree (-o): the tree in
  // Plan::trees, and where in `board` and in `trax` the names below the
  // tree's folder (-r's, or -o's for the TRAX file) start. -1 for names
  // given by the user, opened as they are.
  std::int32_t tree = -1;
  std::uint32_t board_below = 0;
  std::uint32_t trax_below = 0;
  // The TRAX name may be taken: it is looked at before its file is made (a
  // device, a FIFO or a link there is found first, a board there is never
  // written over). False for a name in a tree that was not there when the
  // run was planned: in a folder that this run made, or missing from the
  // names that the walk read in the board's folder. A look for a name that
  // is not there would only hold up the folder's other files, which are
  // linked under the folder's lock; what appears there during the run is
  // found when the file is given its name.
  bool look_first = true;
};

// A tree of the run: its folders are opened from these descriptors, one
// name at a time, never through a link (tree_folders.h).
struct Tree {
  int boards = -1;  // the folder given to -r; -1: the boards are named as given
};

struct Plan {
  std::vector<Job> jobs;
  std::vector<Tree> trees;
  int output_root = -1;  // the folder of -o, once created
  std::string messages;  // of folders that could not be read
  bool failed = false;

  Plan() = default;
  Plan(const Plan&) = delete;
  Plan& operator=(const Plan&) = delete;
  ~Plan() {
    for (const Tree& t : trees) {
      if (t.boards >= 0) ::close(t.boards);
    }
    if (output_root >= 0) ::close(output_root);
  }
};

/// What planning a run asks of the file system, so that its rules can also
/// be tried on a made-up one: which names are folders, the board files of a
/// tree, which folder a name leads to, and the folders that -o needs.
class PlanFiles {
 public:
  virtual ~PlanFiles() = default;
  /// Whether `name` leads to a folder.
  virtual bool is_folder(const std::string& name) = 0;
  /// Opens the folder `name` as a tree of -r, added to plan.trees, and finds
  /// its board files as paths below it, in any order, with in `taken` those
  /// whose TRAX name beside them exists; a folder inside it that cannot be
  /// read is a message in `plan`. 0, or the errno for a folder that cannot
  /// be opened (then no tree is added).
  virtual int walk_tree(const std::string& name, Plan& plan, std::vector<std::string>& found,
                        std::unordered_set<std::string>& taken) = 0;
  /// The identity of what `name` leads to; nothing when it cannot be looked at.
  virtual std::optional<FileIdentity> identity(const std::string& name) = 0;
  /// -o's folder `name`, created with the folders above it that are missing
  /// and kept open in plan.output_root: 0 or an errno; `fresh` when nothing
  /// was there before, `id` its identity when it could be looked at.
  virtual int make_output_root(const std::string& name, Plan& plan, bool& fresh,
                               std::optional<FileIdentity>& id) = 0;
  /// The folder `below` -o's folder (names separated by '/'; "" for -o's
  /// folder itself), created with the folders above it that are missing:
  /// 0 or an errno; `made` when the folder itself was made now, `id` its
  /// identity when it could be looked at.
  virtual int make_output_folder(const Plan& plan, const std::string& below, bool& made,
                                 std::optional<FileIdentity>& id) = 0;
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
/// The same on `files`: false for a wrong command line, whose message is then
/// in `usage`.
bool plan_boards(Settings& settings, PlanFiles& files, Plan& plan, std::string& usage);

/// Settles, before any conversion, the folders that the TRAX files go into
/// (created under -o) and which boards would write the same TRAX file or
/// write over another board of the run: the later of two such boards is
/// refused. "The same file" is the same folder, by device and inode where it
/// exists, and the same last name.
void settle_names(const Settings& settings, Plan& plan);
void settle_names(const Settings& settings, PlanFiles& files, Plan& plan);

}  // namespace kalp::cli

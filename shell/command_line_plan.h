// The plan of a run of the command line: the boards that its operands name,
// each with its TRAX name, and the names settled before any conversion.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "command_line.h"
#include "command_line_options.h"

namespace kalp::cli {

// One board of the run.
struct Job {
  std::string board;    // "-" for standard input
  std::string trax;     // "-" for standard output; empty when no TRAX file is written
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
  std::string kicad{};  // the KiCad board, "-" for standard output; empty when none is written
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

/// Reads the names of --files-from, one a line or each ending in a zero byte
/// with -0, into settings.listed. False, with the message printed, when the
/// list cannot be read: then nothing is converted.
bool read_name_list(Settings& settings, const CommandLineContext& context);

/// Turns the operands into the boards of the run, each with its TRAX name, in
/// the order of the run. Returns false for a wrong command line (printed).
bool plan_run(Settings& settings, const CommandLineContext& context, Plan& plan);

/// Settles, before any conversion, the folders that the TRAX files go into
/// (created under -o) and which boards would write the same TRAX file or
/// write over another board of the run: the later of two such boards is
/// refused. "The same file" is the same folder, by device and inode where it
/// exists, and the same last name.
void settle_names(const Settings& settings, Plan& plan);

}  // namespace kalp::cli

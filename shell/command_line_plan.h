// The plan of a run of the command line: the boards that its operands name,
// each with its TRAX name, and the names settled before any conversion.
#pragma once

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
  std::string kicad;    // the KiCad board, "-" for standard output; empty when none is written
};

struct Plan {
  std::vector<Job> jobs;
  std::string messages;  // of folders that could not be read
  bool failed = false;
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

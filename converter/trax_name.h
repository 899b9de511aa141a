// The name that a board's TRAX file gets when none is given.
#pragma once

#include <string>
#include <string_view>

namespace kalp {

/// The board's name with its last extension replaced by ".pcb", or ".pcb"
/// appended when it has none. An extension written all in capitals (at least
/// one letter, none small), as on DOS, gets ".PCB": BOARD.BRD gives BOARD.PCB.
/// Only the last part of a path counts (after the last '/', on Windows also
/// '\\' or a drive's colon), and a leading dot (".brd", a hidden file)
/// starts no extension. The folders before it are kept as they are.
std::string default_trax_name(std::string_view board);

/// Whether a name ends in ".brd", in any case: the name of a board file.
bool has_board_extension(std::string_view name);

}  // namespace kalp

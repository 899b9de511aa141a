/*
 * Derives an output name from a board path and tests for the board extension, using ASCII-only
 * letter checks that don't depend on the locale.
 */
#include "trax_name.h"

namespace kalp {

namespace {

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
char lower(char c) { return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

// Where the last part of a path starts: after its last '/', on Windows also
// after its last '\\' or a drive's colon ("C:BOARD.BRD").
std::size_t last_part(std::string_view path) {
#ifdef _WIN32
  const std::size_t slash = path.find_last_of("/\\");
  if (slash == std::string_view::npos && path.size() >= 2 && path[1] == ':') return 2;
#else
  const std::size_t slash = path.rfind('/');
#endif
  return slash == std::string_view::npos ? 0 : slash + 1;
}

}  // namespace

std::string default_trax_name(std::string_view board) {
  const std::size_t base = last_part(board);
  const std::size_t dot = board.rfind('.');
  std::string_view stem = board;
  bool upper = false;
  // In "a.b/board" the dot at 1 lies before base 4, so it belongs to a folder and the whole path
  // stays the stem.
  if (dot != std::string_view::npos && dot > base) {
    const std::string_view ext = board.substr(dot + 1);
    bool any_upper = false, any_lower = false;
    for (char c : ext) {
      any_upper = any_upper || is_upper(c);
      any_lower = any_lower || is_lower(c);
    }
    // Needs a capital as well as no small letter, so "X.123" and "X." get ".pcb".
    upper = any_upper && !any_lower;
    stem = board.substr(0, dot);
  }
  std::string name(stem);
  name += upper ? ".PCB" : ".pcb";
  return name;
}

bool has_board_extension(std::string_view name) {
  // Without this, size() - 4 would wrap around for shorter names and substr would throw.
  if (name.size() < 4) return false;
  const std::string_view ext = name.substr(name.size() - 4);
  return ext[0] == '.' && lower(ext[1]) == 'b' && lower(ext[2]) == 'r' && lower(ext[3]) == 'd';
}

}  // namespace kalp

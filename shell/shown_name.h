// File names as the programs' messages show them.
#pragma once

#include <string>
#include <string_view>

namespace kalp {

/// A file name as a message shows it on a terminal. A name that holds a
/// control character (a byte below 32, DEL, or a control character of
/// UTF-8's second range such as CSI) or bytes that are not UTF-8 is
/// quoted as `ls --quoting-style=shell-escape` quotes it: in single quotes,
/// each such byte as $'\n' or $'\033', so that it can neither move the
/// cursor nor forge a line of its own. Every other name is shown as it is.
std::string shown_name(std::string_view name);

}  // namespace kalp

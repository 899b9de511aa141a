// What kalpview asks of the file system beyond the shell's files: one
// implementation for POSIX systems (posix/view_files.cpp), one for Windows
// (windows/view_files.cpp).
#pragma once

#include <string>

namespace kalp::view {

/// Creates `folder` and the folders above it that are missing; 0 or an
/// errno (ENOTDIR when a name on the way is a file).
int make_folders(const std::string& folder);

/// Whether the file that `name` leads to is the one of standard output, where
/// the summary goes (a device such as /dev/null or NUL may take both).
bool is_standard_output(const std::string& name);

}  // namespace kalp::view

// The operating system under the dialogue and the command line: the few
// calls that their portable code makes of it. POSIX systems have them in
// posix/os.cpp, Windows in windows/os.cpp. The files themselves have
// headers of their own, each implemented once for each system in the same
// way: board_file.h (the board read), trax_file.h (the dialogue's TRAX
// file), output_file.h and file_writes.h (the command line's files),
// tree_folders.h (the folders of a tree), std_streams.h and, for the
// command line's view of the file system, command_line_plan.h's
// system_files().
//
// On both, a file or a folder is held as a C runtime descriptor (an int):
// on Windows one made by _open_osfhandle() around the handle, so that the
// portable code passes descriptors around as it does on POSIX systems.
// Names are bytes in UTF-8 on Windows, made wide where a file is opened.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kalp {

class FileSource;

namespace os {

/// The most bytes that a path can have: on Windows, a path of the longest
/// wide name (32767 UTF-16 units) in UTF-8.
#ifdef _WIN32
inline constexpr std::size_t kLongestPath = 32767 * 3;
#else
inline constexpr std::size_t kLongestPath = PATH_MAX;
#endif

/// The descriptor that stands for the current folder where a folder is asked for.
inline constexpr int kCurrentFolder = -100;

/// Whether `c` separates the folders of a name: '/', and on Windows '\' too.
inline constexpr bool is_separator(char c) {
#ifdef _WIN32
  return c == '/' || c == '\\';
#else
  return c == '/';
#endif
}

/// The separator that the program puts between a folder and a name.
#ifdef _WIN32
inline constexpr char kSeparator = '\\';
#else
inline constexpr char kSeparator = '/';
#endif

/// Whether `name` ends in a separator.
bool ends_with_separator(const std::string& name);
/// The last name of a path: what follows its last separator (on Windows also
/// a drive's colon, as in "C:board.brd").
std::string last_name(const std::string& path);
/// The folder that holds the last name of a path: "." when the path has no
/// folder, the root ("/", on Windows also "C:\", "\\server\share") kept.
std::string folder_of(const std::string& path);
/// `name` in the folder `folder` (nothing: `name` itself).
std::string join(const std::string& folder, const std::string& name);
/// Trailing separators taken off, a root left as it is.
std::string strip_trailing_separators(std::string name);
/// What a last name is compared by to tell whether two names in one folder
/// are one file: the name itself on POSIX systems, on Windows the name in
/// capitals, as its file systems compare names.
std::string name_key(const std::string& name);

/// The processors that the program may run on.
unsigned online_processors();
/// Whether standard error is a terminal (on Windows a console) that shows
/// progress lines drawn over with a carriage return.
bool stderr_is_terminal();

/// Opens `name` for reading (a list of names): a descriptor, or -1 with errno.
int open_to_read(const std::string& name);
/// Whether `name` leads to a folder.
bool is_folder(const std::string& name);
/// Whether `name` leads to a regular file.
bool is_regular_file(const std::string& name);

/// A board of the command line, opened: the source, or why there is none.
struct OpenedBoard {
  enum class Result {
    opened,
    not_regular,    // a FIFO, a socket or a device where only regular files are read
    folder,         // a folder
    not_opened,     // `error` tells why (0: no reason known)
    out_of_memory,
  };
  Result result = Result::not_opened;
  int error = 0;
  std::unique_ptr<FileSource> source;
  std::uint64_t size = 0;  // of a file on a disk, as it was opened
};

/// Opens the board `name` in the folder `folder` (kCurrentFolder: the name as
/// it is), or standard input for `from_stdin`. With `regular_only`, a file
/// that is not regular or a folder is never read, and opening it does not
/// wait (a FIFO without a writer); `looked` tells that the name was seen as
/// a regular file already (a walk of a tree), so that it is not looked at
/// again before the open.
OpenedBoard open_board(int folder, const char* name, bool from_stdin, bool regular_only, bool looked);

}  // namespace os
}  // namespace kalp

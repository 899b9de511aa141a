// The shell's Windows layer, run under wine: the name rules with '\', drive
// letters and shares; output files that get their names whole or not at all
// and never replace without -f; the same-file guard through a hard link and
// a name in another case; long and non-ASCII names; and a write killed in
// the middle, which leaves nothing behind.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <io.h>

#include "board_builder.h"
#include "board_file.h"
#include "command_line.h"
#include "os.h"
#include "output_file.h"

namespace kalp::test {
namespace {

// Converts in two calls: the first only measures, the second fills a string of that size. The
// explicit length leaves no terminating zero in the count, so "é" (two bytes) gives exactly one
// unit, and an empty name measures 0 and comes back empty.
std::wstring wide(const std::string& utf8) {
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), w.data(), n);
  return w;
}

// The way back from wide(), measured first for the same reason: the count of bytes differs from
// that of the units, as "€" is one unit but three bytes.
std::string narrow(const std::wstring& w) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

// A name for the system however long: \\?\ and the full path.
std::wstring long_name(const std::string& utf8) {
  std::wstring w = wide(utf8);
  std::replace(w.begin(), w.end(), L'/', L'\\');
  return L"\\\\?\\" + w;
}

// Replaces an existing file of the name. The share mode of 0 keeps every other open out until the
// handle is closed, so a reader cannot catch the file half written. A short write counts as a
// failure.
bool write_file(const std::string& name, const std::string& bytes) {
  const HANDLE h = ::CreateFileW(long_name(name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD w = 0;
  const bool ok = ::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &w, nullptr) && w == bytes.size();
  ::CloseHandle(h);
  return ok;
}

// A file that cannot be opened gives nullopt, an empty one gives "", so comparing the result with
// a string also checks that the file is there. While write_file() still holds the file, the open
// fails and this too is nullopt.
std::optional<std::string> read_file(const std::string& name) {
  const HANDLE h = ::CreateFileW(long_name(name).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string bytes;
  char chunk[4096];
  // A successful read of 0 bytes marks the end of the file. A failing read ends the loop as well,
  // and the bytes had so far are returned.
  DWORD got = 0;
  while (::ReadFile(h, chunk, sizeof chunk, &got, nullptr) && got > 0) bytes.append(chunk, got);
  ::CloseHandle(h);
  return bytes;
}

// The names in a folder, sorted.
std::vector<std::string> names_in(const std::string& folder) {
  // Stays empty for a folder that cannot be searched, just as for one without entries.
  std::vector<std::string> names;
  WIN32_FIND_DATAW entry{};
  const HANDLE find = ::FindFirstFileW((long_name(folder) + L"\\*").c_str(), &entry);
  if (find == INVALID_HANDLE_VALUE) return names;
  // FindFirstFileW has already filled in the first entry, so the body must run once before the
  // next one is asked for.
  do {
    const std::wstring name = entry.cFileName;
    if (name != L"." && name != L"..") names.push_back(narrow(name));
  } while (::FindNextFileW(find, &entry));
  ::FindClose(find);
  // The system promises no order of its own. This one goes by code, so '.' and capitals come
  // before small letters: ".KILLED.PCB…" stands before "ready".
  std::sort(names.begin(), names.end());
  return names;
}

void remove_tree(const std::wstring& folder) {
  WIN32_FIND_DATAW entry{};
  const HANDLE find = ::FindFirstFileW((folder + L"\\*").c_str(), &entry);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = entry.cFileName;
      // These two stand for the folder itself and its parent; going into them would lead the
      // deletion in a circle or out of the tree.
      if (name == L"." || name == L"..") continue;
      const std::wstring path = folder + L"\\" + name;
      // Files have their attributes reset before they are deleted, because DeleteFileW refuses a
      // read-only file.
      if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        remove_tree(path);
      } else {
        ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        ::DeleteFileW(path.c_str());
      }
    } while (::FindNextFileW(find, &entry));
    ::FindClose(find);
  }
  ::RemoveDirectoryW(folder.c_str());
}

// A fresh folder of the test's own in the temporary folder, with '\' in its name.
class TempFolder {
 public:
  TempFolder() {
    wchar_t base[MAX_PATH + 1];
    const DWORD n = ::GetTempPathW(MAX_PATH + 1, base);
    // The process id keeps test programs running side by side apart, the counter the folders
    // within one of them: process 1234 makes kalp-test-1234-1, then kalp-test-1234-2. GetTempPathW
    // ends its path with '\', so none is added.
    static unsigned counter = 0;
    path_ = narrow(std::wstring(base, n)) + "kalp-test-" + std::to_string(::GetCurrentProcessId()) + "-" +
            std::to_string(++counter);
    ::CreateDirectoryW(long_name(path_).c_str(), nullptr);
  }
  // Files in the folder must be closed by now. The tests declare their TempFolder before the
  // sources and outputs in it, so it is destroyed after them.
  ~TempFolder() { remove_tree(long_name(path_)); }
  // A copy would remove the same folder a second time, while the other object still uses it.
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "\\" + name; }

 private:
  std::string path_;
};

std::string demo_board() {
  const fixture::Bytes bytes = fixture::build(fixture::demo_board());
  return std::string(bytes.begin(), bytes.end());
}

TEST(WindowsNames, BackslashesDrivesAndSharesSeparate) {
  // A path with the two parts expected of it: what follows the last separator or drive colon, and
  // the folder before it.
  struct Case {
    const char* path;
    const char* last;
    const char* folder;
  };
  for (const Case& c : {
           Case{"board.brd", "board.brd", "."},
           Case{"disk\\board.brd", "board.brd", "disk"},
           Case{"disk/board.brd", "board.brd", "disk"},
           Case{"a/b\\board.brd", "board.brd", "a/b"},
           Case{"disk\\\\board.brd", "board.brd", "disk"},
           Case{"C:\\board.brd", "board.brd", "C:\\"},
           Case{"C:board.brd", "board.brd", "C:"},
           Case{"C:\\disk\\", "", "C:\\disk"},
           Case{"\\board.brd", "board.brd", "\\"},
           Case{"\\\\server\\share\\board.brd", "board.brd", "\\\\server\\share\\"},
           Case{"\\\\server\\share\\disk\\board.brd", "board.brd", "\\\\server\\share\\disk"},
       }) {
    EXPECT_EQ(c.last, os::last_name(c.path)) << c.path;
    EXPECT_EQ(c.folder, os::folder_of(c.path)) << c.path;
  }
  // A '\' is put in only where the folder does not already end with a separator of either kind.
  // After "C:" none may be added either, since C:\A.PCB would name the root and not the drive's
  // current folder.
  EXPECT_EQ("out\\A.PCB", os::join("out", "A.PCB"));
  EXPECT_EQ("out/A.PCB", os::join("out/", "A.PCB"));
  EXPECT_EQ("out\\A.PCB", os::join("out\\", "A.PCB"));
  EXPECT_EQ("C:A.PCB", os::join("C:", "A.PCB"));
  // Mixed separators all go, yet a root keeps one: "C:\" with a doubled '\' shrinks to "C:\" and
  // not to "C:".
  EXPECT_EQ("out", os::strip_trailing_separators("out\\/\\"));
  EXPECT_EQ("C:\\", os::strip_trailing_separators("C:\\\\"));
  EXPECT_EQ("\\", os::strip_trailing_separators("\\"));
  EXPECT_TRUE(os::ends_with_separator("out\\"));
  EXPECT_TRUE(os::ends_with_separator("out/"));
  // One file to the file system, whatever the case of its letters.
  EXPECT_EQ(os::name_key("Board.Pcb"), os::name_key("BOARD.PCB"));
  // The same word with é and É in UTF-8, so the key has to fold letters beyond ASCII.
  EXPECT_EQ(os::name_key("\xc3\xa9t\xc3\xa9.pcb"), os::name_key("\xc3\x89T\xc3\x89.PCB"));
  EXPECT_NE(os::name_key("a.pcb"), os::name_key("b.pcb"));
}

// Opens, writes and closes, but leaves commit() to the caller, who thereby decides whether the
// text gets its name. If opening is refused, output is empty and refusal in the result tells why.
OutputFile::Opened write_output(const std::string& name, const std::string& text, const OutputOptions& options = {},
                                const std::optional<FileIdentity>& input = std::nullopt) {
  OutputFile::Opened opened = OutputFile::open(name, input, options);
  if (opened.output) {
    opened.output->write(text);
    EXPECT_TRUE(opened.output->close());
  }
  return opened;
}

// Both ways of giving a file its name: as a link of its hidden file, and,
// as on a file system without links, by a rename of it.
class WindowsOutputWays : public ::testing::TestWithParam<bool> {};
// Runs each TEST_P of the suite twice, with false and with true; the test hands the value to
// named_temporary.
INSTANTIATE_TEST_SUITE_P(LinkedOrRenamed, WindowsOutputWays, ::testing::Bool());

// Each step has a block of its own, so that its OutputFile is destroyed, and an uncommitted hidden
// file gone, before the folder is looked at again.
TEST_P(WindowsOutputWays, GetsItsNameWholeWithoutReplacingUnlessForced) {
  OutputOptions plain;
  plain.named_temporary = GetParam();
  TempFolder dir;
  const std::string out = dir.file("OUT.PCB");
  {
    OutputFile::Opened first = write_output(out, "first\r\n", plain);
    ASSERT_TRUE(first.output);
    // Until then the file has a name of its own.
    const std::vector<std::string> before = names_in(dir.path());
    // Closed but not committed: the hidden file is the only entry, and OUT.PCB does not exist yet.
    ASSERT_EQ(1u, before.size());
    EXPECT_TRUE(before[0].starts_with(".OUT.PCB.kalp-")) << before[0];
    ASSERT_TRUE(first.output->commit());
  }
  EXPECT_EQ("first\r\n", read_file(out));
  {
    OutputFile::Opened second = write_output(out, "second\r\n", plain);
    // An existing file does not stop the opening; the refusal comes from commit(), the step that
    // gives the name.
    ASSERT_TRUE(second.output);
    EXPECT_FALSE(second.output->commit());
    EXPECT_EQ(OutputRefusal::exists, second.output->refusal());
  }
  EXPECT_EQ("first\r\n", read_file(out));
  EXPECT_EQ(std::vector<std::string>{"OUT.PCB"}, names_in(dir.path()));
  {
    // Another case of its letters names the same file.
    OutputFile::Opened other_case = write_output(dir.file("out.pcb"), "other\r\n", plain);
    ASSERT_TRUE(other_case.output);
    EXPECT_FALSE(other_case.output->commit());
    EXPECT_EQ(OutputRefusal::exists, other_case.output->refusal());
  }
  {
    OutputOptions force = plain;
    force.force = true;
    OutputFile::Opened forced = write_output(out, "forced\r\n", force);
    ASSERT_TRUE(forced.output);
    EXPECT_TRUE(forced.output->commit());
  }
  EXPECT_EQ("forced\r\n", read_file(out));
  {
    // Not committed: the file goes, and the old one stays as it was.
    OutputOptions force = plain;
    force.force = true;
    OutputFile::Opened dropped = write_output(out, "dropped\r\n", force);
    ASSERT_TRUE(dropped.output);
  }
  EXPECT_EQ("forced\r\n", read_file(out));
  {
    OutputFile::Opened fresh = write_output(dir.file("NEW.PCB"), "new\r\n", plain);
    ASSERT_TRUE(fresh.output);
  }
  // NEW.PCB was never committed and had no older file to fall back on, so neither it nor its
  // hidden file may remain.
  EXPECT_EQ(std::vector<std::string>{"OUT.PCB"}, names_in(dir.path()));
  // A folder of the name is refused, also with -f.
  ASSERT_TRUE(::CreateDirectoryW(long_name(dir.file("SUB")).c_str(), nullptr));
  for (const bool f : {false, true}) {
    OutputOptions options = plain;
    options.force = f;
    OutputFile::Opened folder = write_output(dir.file("SUB"), "x", options);
    ASSERT_TRUE(folder.output);
    EXPECT_FALSE(folder.output->commit());
    // The reason is is_folder in both rounds, not exists, which -f would override.
    EXPECT_EQ(OutputRefusal::is_folder, folder.output->refusal()) << f;
  }
  EXPECT_EQ((std::vector<std::string>{"OUT.PCB", "SUB"}), names_in(dir.path()));
}

// Unlike an existing file, the board itself is refused as early as open(), which compares the
// identity of the input with that of the output's name.
TEST(WindowsOutput, NeverWritesTheBoardThroughAnotherName) {
  TempFolder dir;
  const std::string board = demo_board();
  ASSERT_TRUE(write_file(dir.file("B.BRD"), board));
  ASSERT_TRUE(write_file(dir.file("OTHER.BRD"), board));
  ASSERT_TRUE(::CreateHardLinkW(long_name(dir.file("LINK.PCB")).c_str(), long_name(dir.file("B.BRD")).c_str(), nullptr));
  std::unique_ptr<FileSource> in = FileSource::open(dir.file("B.BRD"));
  ASSERT_TRUE(in);
  // One file by its volume and file index, whatever name leads to it.
  for (const char* same : {"B.BRD", "b.brd", "LINK.PCB", "link.pcb"}) {
    std::unique_ptr<FileSource> again = FileSource::open(dir.file(same));
    ASSERT_TRUE(again) << same;
    EXPECT_EQ(in->identity(), again->identity()) << same;
    OutputOptions force;
    // With force on, a mere existing file would be replaced, so the refusal below can come only
    // from the identity.
    force.force = true;
    const OutputFile::Opened opened = OutputFile::open(dir.file(same), in->identity(), force);
    EXPECT_FALSE(opened.output) << same;
    EXPECT_EQ(OutputRefusal::is_board, opened.refusal) << same;
  }
  std::unique_ptr<FileSource> other = FileSource::open(dir.file("OTHER.BRD"));
  ASSERT_TRUE(other);
  // OTHER.BRD holds the same bytes, so this shows that the identity is that of the file and not of
  // its content.
  EXPECT_NE(in->identity(), other->identity());
  EXPECT_EQ(board, read_file(dir.file("B.BRD")));
  EXPECT_EQ(board, read_file(dir.file("LINK.PCB")));
}

TEST(WindowsFiles, LongAndNonAsciiNames) {
  TempFolder dir;
  // A path of more than 260 characters, below folders of 50 each.
  std::string folder = dir.path();
  for (int i = 0; i < 6; ++i) {
    // Each name is 50 bytes in UTF-8 but 46 UTF-16 units, 47 with its '\'. Six levels give 282
    // units, and the temporary folder's path has to bring the rest of the more than 300 checked
    // below.
    folder += "\\" + std::string(40, static_cast<char>('a' + i)) + " \xc3\xa9t\xc3\xa9 \xe2\x82\xac";
    ASSERT_TRUE(::CreateDirectoryW(long_name(folder).c_str(), nullptr)) << folder.size();
  }
  ASSERT_GT(wide(folder).size(), 300u);
  EXPECT_TRUE(os::is_folder(folder));
  const std::string board_name = folder + "\\PLATINE \xc3\x9c.BRD";
  const std::string board = demo_board();
  ASSERT_TRUE(write_file(board_name, board));
  EXPECT_TRUE(os::is_regular_file(board_name));
  std::unique_ptr<FileSource> in = FileSource::open(board_name);
  ASSERT_TRUE(in);
  // Ten bytes more than the board has, so that read() must report the true count at the end of the
  // file and not the count asked for.
  std::string bytes(board.size() + 10, '\0');
  EXPECT_EQ(board.size(), in->read(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()));
  bytes.resize(board.size());
  EXPECT_EQ(board, bytes);
  const std::string out = folder + "\\PLATINE \xc3\x9c.PCB";
  // The board's identity is passed although the output is another file: the guard must let a
  // different file in the same folder through.
  OutputFile::Opened opened = write_output(out, "text\r\n", {}, in->identity());
  ASSERT_TRUE(opened.output);
  EXPECT_TRUE(opened.output->commit());
  EXPECT_EQ("text\r\n", read_file(out));
  EXPECT_EQ((std::vector<std::string>{"PLATINE \xc3\x9c.BRD", "PLATINE \xc3\x9c.PCB"}), names_in(folder));
}

// A board at the start of a file of more than 4 GB (sparse: nothing of it is
// written): the file's size is had in 64 bits, and the board converts.
TEST(WindowsFiles, SizesBeyondFourGigabytes) {
  TempFolder dir;
  const std::string name = dir.file("HUGE.BRD");
  const std::string board = demo_board();
  ASSERT_TRUE(write_file(name, board));
  // 5368709127 bytes. Cut to 32 bits this would be 1073741831, so a size kept too narrow shows up
  // as a wrong number and not as 0.
  constexpr std::uint64_t kSize = (std::uint64_t{5} << 30) + 7;
  // OPEN_EXISTING keeps the board's bytes, which CREATE_ALWAYS would throw away.
  const HANDLE h = ::CreateFileW(long_name(name).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  // DeviceIoControl must be given a place for this count when no OVERLAPPED is passed, even though
  // nothing reads it.
  DWORD returned = 0;
  ::DeviceIoControl(h, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);
  LARGE_INTEGER end{};
  end.QuadPart = static_cast<LONGLONG>(kSize);
  // SetEndOfFile cuts or extends at the current position, so the pointer has to be moved first.
  const bool extended = ::SetFilePointerEx(h, end, nullptr, FILE_BEGIN) && ::SetEndOfFile(h);
  ::CloseHandle(h);
  // Checked only after the handle is closed, because a failing ASSERT leaves the test at once.
  ASSERT_TRUE(extended);
  std::unique_ptr<FileSource> in = FileSource::open(name);
  ASSERT_TRUE(in);
  EXPECT_TRUE(in->seekable());
  EXPECT_EQ(kSize, in->size());
  std::string trax;
  {
    StringSink out;
    std::ostringstream console;
    kalp_convert(*in, out, console);
    trax = out.text();
  }
  // What follows the board in the file must not change the result: it equals that of the board's
  // bytes alone.
  EXPECT_EQ(convert_board(fixture::build(fixture::demo_board())).trax, trax);
  EXPECT_TRUE(os::is_regular_file(name));
}

// The command line in process, its messages into a file.
struct Ran {
  int status;
  std::string messages;
};

// Takes the arguments without the program's name, which is put in front here. The messages file
// lies in the test's folder for the length of the call and is deleted before the return, so later
// listings do not show it.
Ran command_line(const TempFolder& dir, std::vector<std::string> args) {
  const std::string messages = dir.file("messages");
  // Binary mode keeps "\n" as one byte; in text mode the messages would come back with "\r\n" and
  // match no expected text.
  const int fd = ::_wopen(long_name(messages).c_str(), _O_RDWR | _O_CREAT | _O_TRUNC | _O_BINARY, 0666);
  EXPECT_GE(fd, 0);
  CommandLineContext context;
  // Both streams share one descriptor, so the file holds their messages in the order they were
  // written.
  context.out_fd = fd;
  context.err_fd = fd;
  args.insert(args.begin(), "kalp");
  const int status = command_line_main(args, context);
  ::_close(fd);
  Ran run{status, read_file(messages).value_or("")};
  ::DeleteFileW(long_name(messages).c_str());
  return run;
}

// mingw-w64's getopt_long tells some mistakes apart otherwise than glibc's.
TEST(WindowsCommandLine, TellsMistakesInLinuxWords) {
  TempFolder dir;
  const std::string hint = "Try 'kalp --help' for more information.\n";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // An option is named as it was typed: the shortened "--fo=1" is reported as '--fo', not as
  // '--force'.
  for (const Case& c : {
           Case{{"--force=yes", "A.BRD"}, "kalp: option '--force' takes no value\n"},
           Case{{"--fo=1", "A.BRD"}, "kalp: option '--fo' takes no value\n"},
           Case{{"--bogus"}, "kalp: unknown option '--bogus'\n"},
           Case{{"-x"}, "kalp: unknown option '-x'\n"},
           Case{{"-j"}, "kalp: option '-j' needs a value\n"},
           Case{{"--output-dir"}, "kalp: option '--output-dir' needs a value\n"},
       }) {
    const Ran run = command_line(dir, c.args);
    EXPECT_EQ(kStatusUsage, run.status) << c.args[0];
    EXPECT_EQ(c.message + hint, run.messages) << c.args[0];
  }
}

// A tree walked with '\\' in its names, converted into -o's folder, once
// and then not again over the files that it wrote.
TEST(WindowsCommandLine, ConvertsATreeIntoAnOutputFolder) {
  TempFolder dir;
  const std::string board = demo_board();
  const std::string trax = convert_board(fixture::build(fixture::demo_board())).trax;
  ASSERT_TRUE(::CreateDirectoryW(long_name(dir.file("tree")).c_str(), nullptr));
  ASSERT_TRUE(::CreateDirectoryW(long_name(dir.file("tree\\sub one")).c_str(), nullptr));
  ASSERT_TRUE(write_file(dir.file("tree\\A.BRD"), board));
  ASSERT_TRUE(write_file(dir.file("tree\\sub one\\b.brd"), board));
  // The folder "out" is not made beforehand, so kalp has to create it, and "sub one" below it. The
  // extension follows the case of the board's: A.BRD gives A.PCB, b.brd gives b.pcb.
  const Ran first = command_line(dir, {"-r", "-v", "-o", dir.file("out"), dir.file("tree")});
  EXPECT_EQ(0, first.status);
  EXPECT_EQ("kalp: " + dir.file("tree\\A.BRD") + " -> " + dir.file("out\\A.PCB") + ": OK\n" +
                "kalp: " + dir.file("tree\\sub one\\b.brd") + " -> " + dir.file("out\\sub one\\b.pcb") + ": OK\n" +
                "kalp: 2 boards: 2 converted\n",
            first.messages);
  EXPECT_EQ(trax, read_file(dir.file("out\\A.PCB")));
  EXPECT_EQ(trax, read_file(dir.file("out\\sub one\\b.pcb")));
  // Two jobs this time, and the messages still have to come in the order of the boards. Without
  // -v, skipped boards are reported all the same, and they make the status a failure.
  const Ran again = command_line(dir, {"-r", "-j", "2", "-o", dir.file("out"), dir.file("tree")});
  EXPECT_EQ(kStatusFailed, again.status);
  EXPECT_EQ("kalp: " + dir.file("tree\\A.BRD") + ": skipped: " + dir.file("out\\A.PCB") + " exists (-f replaces it)\n" +
                "kalp: " + dir.file("tree\\sub one\\b.brd") + ": skipped: " + dir.file("out\\sub one\\b.pcb") +
                " exists (-f replaces it)\n" + "kalp: 2 boards: 2 skipped\n",
            again.messages);
  EXPECT_EQ((std::vector<std::string>{"A.PCB", "sub one"}), names_in(dir.file("out")));
  EXPECT_EQ((std::vector<std::string>{"b.pcb"}), names_in(dir.file("out\\sub one")));
  // Two names of one file in one folder, in other capitals: the later is refused.
  const Ran both = command_line(dir, {"-o", dir.file("flat"), dir.file("tree\\A.BRD"), dir.file("tree\\a.brd")});
  // Both arguments lead to the one file A.BRD, and their outputs A.PCB and a.pcb differ only in
  // case. The first is converted and keeps its name, the second fails, and the status tells of the
  // failure.
  EXPECT_EQ(kStatusFailed, both.status);
  EXPECT_EQ("kalp: " + dir.file("tree\\a.brd") + ": TRAX file name error ! (" + dir.file("flat\\a.pcb") +
                " is also the TRAX file of " + dir.file("tree\\A.BRD") + ")\nkalp: 2 boards: 1 converted, 1 failed\n",
            both.messages);
  EXPECT_EQ((std::vector<std::string>{"A.PCB"}), names_in(dir.file("flat")));
}

// The child's part of the killed write: makes the output file, writes into
// it and closes it, says so by a file of its own and waits to be killed.
int write_and_wait(const std::string& out, const std::string& ready) {
  // Each way of failing has its own exit status, 3 to 5, and none is the 1 that the parent gives
  // when it kills the child. The file is never committed, so it still has its hidden name when the
  // child dies.
  OutputFile::Opened opened = OutputFile::open(out, std::nullopt, {});
  if (!opened.output) return 3;
  opened.output->write(std::string(1 << 20, 'x'));
  if (!opened.output->close()) return 4;
  // Must come after close(): the parent takes this file as the sign that the whole text, 1048576
  // bytes, has been written.
  if (!write_file(ready, "ready")) return 5;
  ::Sleep(INFINITE);
  return 6;
}

TEST(WindowsOutput, AKilledWriteLeavesNothing) {
  TempFolder dir;
  const std::string out = dir.file("KILLED.PCB");
  const std::string ready = dir.file("ready");
  wchar_t self[MAX_PATH + 1];
  ASSERT_GT(::GetModuleFileNameW(nullptr, self, MAX_PATH + 1), 0u);
  // The quotes hold names with blanks together. With the program's own name in front, the child
  // gets the four arguments that main() looks for.
  std::wstring command = L"\"" + std::wstring(self) + L"\" --write-and-wait \"" + wide(out) + L"\" \"" + wide(ready) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  // CreateProcessW may write into its command line, so it gets the string's own buffer and not a
  // constant.
  ASSERT_TRUE(::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child));
  // Until the child has written its file, or has ended (it failed).
  bool written = false;
  // Each round waits up to 10 ms for the child, which also paces the polling. The loop ends when
  // "ready" can be read or when the child has ended by itself, so a failed child cannot hang the
  // test.
  while (!(written = read_file(ready).has_value()) && ::WaitForSingleObject(child.hProcess, 10) == WAIT_TIMEOUT) {
  }
  EXPECT_TRUE(written);
  const std::vector<std::string> before = names_in(dir.path());
  ASSERT_EQ(2u, before.size());
  // '.' sorts before 'r', so the hidden file comes first and "ready" second.
  EXPECT_TRUE(before[0].starts_with(".KILLED.PCB.kalp-")) << before[0];
  ::TerminateProcess(child.hProcess, 1);
  ::WaitForSingleObject(child.hProcess, INFINITE);
  DWORD status = 0;
  ::GetExitCodeProcess(child.hProcess, &status);
  ::CloseHandle(child.hProcess);
  ::CloseHandle(child.hThread);
  // The 1 is the status given to TerminateProcess; another one would mean that the child had ended
  // by itself.
  EXPECT_EQ(1u, status);
  // No destructor runs in a killed process, so the hidden file has to disappear without any help
  // from the child's code. The wait for its end above keeps this look from coming too early.
  EXPECT_EQ(std::vector<std::string>{"ready"}, names_in(dir.path()));
}

}  // namespace
}  // namespace kalp::test

int main(int argc, char** argv) {
  // The program serves as its own child for the killed write. This is settled before GoogleTest
  // sees the arguments, so the child runs no tests.
  if (argc == 4 && std::string(argv[1]) == "--write-and-wait") {
    int n = 0;
    // The names in argv are in the system's code page and may have lost letters, so they are taken
    // from the wide command line and turned into UTF-8.
    wchar_t** wide_argv = ::CommandLineToArgvW(::GetCommandLineW(), &n);
    if (wide_argv == nullptr || n != 4) return 2;
    return kalp::test::write_and_wait(kalp::test::narrow(wide_argv[2]), kalp::test::narrow(wide_argv[3]));
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

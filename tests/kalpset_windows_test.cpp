// The installer kalpset.exe on Windows (under wine in the test runs): the
// real program, with its standard streams on pipes, a stub lharc.bat on the
// search path and the command processor that COMSPEC names.
#include <gtest/gtest.h>
#include <io.h>
#include <windows.h>

#include <cstdint>
#include <cwchar>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kalpset_console.h"

namespace kalp::test {
namespace {

namespace fs = std::filesystem;

const std::string kPrompt = "PRESS ANY KEY TO INSTALL KALP \r\n";

fs::path own_folder() {
  std::wstring path(MAX_PATH, L'\0');
  path.resize(::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return fs::path(path).parent_path();
}

// kalpset.exe is built beside this program.
const fs::path& kalpset_exe() {
  static const fs::path exe = own_folder() / "kalpset.exe";
  return exe;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// A new, empty folder, removed with what it holds.
class TempDir {
 public:
  TempDir() {
    static int count = 0;
    path_ = fs::temp_directory_path() /
            ("kalpset-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++count));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct ProcessResult {
  std::uint32_t status = 0xFFFFFFFF;
  std::string out;
  std::string err;
};

// The environment of this program with `changes` made: a value sets the
// variable, none takes it away.
std::wstring environment_with(const std::map<std::wstring, std::optional<std::wstring>>& changes) {
  std::map<std::wstring, std::wstring> variables;
  wchar_t* block = ::GetEnvironmentStringsW();
  for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    const std::wstring line(entry);
    // Entries such as "=Z:=Z:\..." name a drive's current folder.
    const std::size_t equals = line.find(L'=', 1);
    if (equals == std::wstring::npos) continue;
    std::wstring name = line.substr(0, equals);
    for (wchar_t& c : name) c = static_cast<wchar_t>(std::towupper(c));
    variables[name] = line.substr(equals + 1);
  }
  ::FreeEnvironmentStringsW(block);
  for (const auto& [name, value] : changes) {
    if (value) {
      variables[name] = *value;
    } else {
      variables.erase(name);
    }
  }
  std::wstring result;
  for (const auto& [name, value] : variables) result += name + L"=" + value + L'\0';
  result += L'\0';
  return result;
}

// Reads a pipe to its end on a thread of its own.
class PipeReader {
 public:
  explicit PipeReader(HANDLE pipe) : thread_([this, pipe] {
    char buffer[4096];
    DWORD got = 0;
    while (::ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) text_.append(buffer, got);
    ::CloseHandle(pipe);
  }) {}
  std::string finish() {
    thread_.join();
    return text_;
  }

 private:
  std::string text_;
  std::thread thread_;
};

// Runs `command_line` in `cwd` with `changes` to the environment, `input` on
// its standard input (then closed) and its outputs read back.
ProcessResult run(const std::wstring& command_line, const fs::path& cwd, const std::string& input,
                  const std::map<std::wstring, std::optional<std::wstring>>& changes) {
  SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE in_read, in_write, out_read, out_write, err_read, err_write;
  if (!::CreatePipe(&in_read, &in_write, &inherited, 0) || !::CreatePipe(&out_read, &out_write, &inherited, 0) ||
      !::CreatePipe(&err_read, &err_write, &inherited, 0)) {
    ADD_FAILURE() << "CreatePipe: " << ::GetLastError();
    return {};
  }
  for (HANDLE own : {in_write, out_read, err_read}) ::SetHandleInformation(own, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in_read;
  startup.hStdOutput = out_write;
  startup.hStdError = err_write;
  std::wstring environment = environment_with(changes);
  std::wstring line = command_line;
  PROCESS_INFORMATION process{};
  const bool started = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                                        environment.data(), cwd.wstring().c_str(), &startup, &process) != 0;
  const DWORD error = ::GetLastError();
  for (HANDLE theirs : {in_read, out_write, err_write}) ::CloseHandle(theirs);
  PipeReader out(out_read), err(err_read);
  DWORD written = 0;
  if (started && !input.empty())
    ::WriteFile(in_write, input.data(), static_cast<DWORD>(input.size()), &written, nullptr);
  ::CloseHandle(in_write);
  ProcessResult result;
  if (started) {
    ::CloseHandle(process.hThread);
    ::WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(process.hProcess, &code);
    result.status = code;
    ::CloseHandle(process.hProcess);
  } else {
    ADD_FAILURE() << "CreateProcessW: " << error;
  }
  result.out = out.finish();
  result.err = err.finish();
  return result;
}

std::wstring system_folder() {
  wchar_t folder[MAX_PATH];
  const UINT size = ::GetSystemDirectoryW(folder, MAX_PATH);
  return std::wstring(folder, size);
}

// A folder to install from, and a folder of its own for lharc.bat, which
// alone (with the system's folder) is the search path.
struct InstallSetup {
  TempDir folder;
  TempDir tools;

  void lharc(const std::string& body) const { write_file(tools.path() / "lharc.bat", "@echo off\r\n" + body); }

  std::map<std::wstring, std::optional<std::wstring>> environment(
      std::map<std::wstring, std::optional<std::wstring>> changes = {}) const {
    changes.emplace(L"PATH", tools.path().wstring() + L";" + system_folder());
    return changes;
  }
  ProcessResult run_kalpset(const std::string& input, const std::wstring& args = {},
                            const std::map<std::wstring, std::optional<std::wstring>>& changes = {}) const {
    return run(L"\"" + kalpset_exe().wstring() + L"\"" + args, folder.path(), input, environment(changes));
  }
  // The same command line straight through the command processor, as the
  // reference for what it and the archiver print of their own.
  ProcessResult run_command_line() const {
    return run(L"\"" + system_folder() + L"\\cmd.exe\" /c lharc e kalp.lzh", folder.path(), "", environment());
  }
};

// lharc.bat notes its arguments, its folder and the first line left on its
// standard input.
const std::string kNotingLharc =
    "echo [%*]> lharc.log\r\n"
    "cd >> lharc.log\r\n"
    "set /p rest=\r\n"
    "echo [%rest%]> lharc.stdin\r\n";

struct CommandCase {
  const char* name;
  std::wstring args;           // kalpset's own arguments
  std::string input;           // its standard input, a pipe
  std::string left_for_lharc;  // the line that lharc finds on its standard input
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

class KalpsetCommand : public ::testing::TestWithParam<CommandCase> {};

TEST_P(KalpsetCommand, RunsTheFixedCommandLineInTheCurrentFolderAfterOneByte) {
  const CommandCase& c = GetParam();
  InstallSetup setup;
  setup.lharc(kNotingLharc);

  const ProcessResult r = setup.run_kalpset(c.input, c.args);
  EXPECT_EQ(0u, r.status);
  EXPECT_EQ(kPrompt, r.out);
  EXPECT_EQ("", r.err);
  EXPECT_EQ("[e kalp.lzh]\r\n" + setup.folder.path().string() + "\r\n", read_file(setup.folder.path() / "lharc.log"));
  EXPECT_EQ("[" + c.left_for_lharc + "]\r\n", read_file(setup.folder.path() / "lharc.stdin"));
  EXPECT_EQ((std::set<std::string>{"lharc.log", "lharc.stdin"}), names_in(setup.folder.path()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KalpsetCommand,
    ::testing::Values(CommandCase{"NoInput", L"", "", ""}, CommandCase{"OneKey", L"", "k", ""},
                      CommandCase{"KeyAndMore", L"", "kyz\r\n", "yz"},
                      CommandCase{"ArgumentsAreIgnored", L" -h other.lzh", "k", ""},
                      CommandCase{"ArgumentsReachNoShell", L" \"& echo injected> injected\"", "k", ""}),
    [](const ::testing::TestParamInfo<CommandCase>& info) { return std::string(info.param.name); });

struct FailureCase {
  const char* name;
  std::optional<std::string> lharc;  // lharc.bat's body; none: no lharc on the search path
  std::map<std::wstring, std::optional<std::wstring>> environment;
  std::optional<std::string> failure;  // what kalpset says went wrong; none: the archiver ended with 0
  bool runs_command_processor = true;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class KalpsetFailure : public ::testing::TestWithParam<FailureCase> {};

// After what the command processor and the archiver print, kalpset says that
// the archiver failed, and how, and ends with 255; it ends with 0 when the
// archiver did.
TEST_P(KalpsetFailure, SaysThatTheArchiverFailedAfterTheCommandProcessorsAndArchiversMessages) {
  const FailureCase& c = GetParam();
  InstallSetup setup;
  if (c.lharc) setup.lharc(*c.lharc);

  const std::set<std::string> before = names_in(setup.folder.path());
  const ProcessResult direct = c.runs_command_processor ? setup.run_command_line() : ProcessResult{};
  const ProcessResult r = setup.run_kalpset("k", L"", c.environment);
  EXPECT_EQ(c.failure ? 255u : 0u, r.status);
  EXPECT_EQ(kPrompt + direct.out, r.out);
  EXPECT_EQ(direct.err + (c.failure ? "kalpset: lharc failed: " + *c.failure + "\r\n" : ""), r.err);
  EXPECT_EQ(before, names_in(setup.folder.path()));
}

std::string file_not_found_message() {
  char* text = nullptr;
  const DWORD size = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      ERROR_FILE_NOT_FOUND, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message(text, size);
  ::LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
    message.pop_back();
  return message;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KalpsetFailure,
    ::testing::Values(
        FailureCase{"NoLharc", std::nullopt, {}, "it was not found (the shell ended with status 9009)"},
        FailureCase{"ArchiverFails", "echo lharc: cannot unpack 1>&2\r\nexit /b 3\r\n", {}, "it ended with status 3"},
        FailureCase{"ArchiverSucceeds", "echo unpacked\r\n", {}, std::nullopt},
        FailureCase{"NoComspec",
                    "echo unpacked\r\n",
                    {{L"COMSPEC", std::nullopt}},
                    "the shell cannot be started (COMSPEC is not set)",
                    false},
        FailureCase{"ComspecNamesNoFile",
                    "echo unpacked\r\n",
                    {{L"COMSPEC", system_folder() + L"\\no such shell.exe"}},
                    "the shell cannot be started (" + file_not_found_message() + ")",
                    false}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST(ArchiverFailure, TellsEachWayTheCommandProcessorCanEnd) {
  struct Case {
    std::uint32_t exit_code;
    std::optional<std::string> words;
  };
  for (const Case& c : {
           Case{0, std::nullopt},
           Case{1, "it ended with status 1"},
           Case{255, "it ended with status 255"},
           Case{9009, "it was not found (the shell ended with status 9009)"},
           Case{0xC000013A, "it was ended by Ctrl-C or Ctrl-Break (status 0xC000013A)"},
           Case{0xC0000005, "it did not end normally (status 0xC0000005)"},
       }) {
    EXPECT_EQ(c.words, kalpset::archiver_failure(c.exit_code)) << c.exit_code;
  }
}

TEST(KeyReader, TakesOneByteOfInputThatIsNoConsole) {
  HANDLE read_end, write_end;
  ASSERT_TRUE(::CreatePipe(&read_end, &write_end, nullptr, 0));
  DWORD written = 0;
  ASSERT_TRUE(::WriteFile(write_end, "kyz", 3, &written, nullptr));
  ::CloseHandle(write_end);
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(read_end), 0);
  ASSERT_GE(fd, 0);
  {
    kalpset::KeyReader key(fd);
    EXPECT_FALSE(key.on_terminal());
    key.wait();
  }
  char rest[8];
  DWORD got = 0;
  EXPECT_TRUE(::ReadFile(read_end, rest, sizeof rest, &got, nullptr));
  EXPECT_EQ("yz", std::string(rest, got));
  {
    // End of input also ends the wait.
    kalpset::KeyReader key(fd);
    key.wait();
  }
  ::_close(fd);
}

}  // namespace
}  // namespace kalp::test

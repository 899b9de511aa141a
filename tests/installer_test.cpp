// The installer kalpset, its package kalp.lzh and the installed files: through
// pipes, through a real pseudo-terminal, and through `cmake --install`.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kalpset_console.h"
#include "lzh_header.h"
#include "child_process.h"

namespace kalp::test {
namespace {

namespace fs = std::filesystem;

const std::string kPrompt = "PRESS ANY KEY TO INSTALL KALP \n";
const std::string kClear = "\x1b[H\x1b[2J";

// How long a test waits for a child's output before it gives up.
constexpr auto kPatience = std::chrono::seconds(20);

void write_script(const std::string& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body + "\n");
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// The archiver as Debian's lhasa, under the name that kalpset runs.
const std::string kLharcIsLhasa = "exec lhasa \"$@\"";

// A folder to install from, and a folder of its own for lharc, which comes
// first on the search path.
struct InstallSetup {
  TempDir folder;
  TempDir tools;

  std::string search_path(bool with_system_path = true) const {
    std::string path = tools.path();
    const char* system = std::getenv("PATH");
    if (with_system_path && system != nullptr) path += std::string(":") + system;
    return path;
  }
  void lharc(const std::string& body) const { write_script(tools.file("lharc"), body); }
  // A link named lharc to the archiver, as the README tells users to make.
  void lharc_link(const std::string& archiver) const { fs::create_symlink(archiver, tools.file("lharc")); }

  ProcessResult run_kalpset(const std::string& input, const std::vector<std::string>& args = {},
                            bool with_system_path = true) const {
    std::vector<std::string> argv = {"env", "PATH=" + search_path(with_system_path), KALPSET_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, input, folder.path());
  }
  // The same command line straight through the shell, as the reference for
  // what the shell and the archiver print of their own.
  ProcessResult run_command_line(bool with_system_path = true) const {
    return run_process(
        {"sh", "-c", "PATH='" + search_path(with_system_path) + "'; export PATH; lharc e kalp.lzh"}, "",
        folder.path());
  }
};

bool have_package() { return !std::string(KALP_PACKAGE).empty() && fs::exists(KALP_PACKAGE); }

// ---------------------------------------------------------------------------
// Through pipes.

TEST(KalpsetPackage, UnpacksKalpAndTheUnpackedKalpConvertsTheDemoBoard) {
  if (!have_package())
    GTEST_SKIP() << "no kalp.lzh: jlha (jlha-utils) was missing when the build was configured";
  if (find_on_path("lhasa").empty()) GTEST_SKIP() << "lhasa is not installed";
  InstallSetup setup;
  setup.lharc_link(find_on_path("lhasa"));
  fs::copy_file(KALP_PACKAGE, setup.folder.file("kalp.lzh"));

  // A tight umask, as some users have.
  const mode_t umask_before = ::umask(077);
  const ProcessResult installed = setup.run_kalpset("k");
  ::umask(umask_before);
  EXPECT_EQ(0, installed.status);
  EXPECT_EQ(kPrompt, installed.out.substr(0, kPrompt.size()));
  EXPECT_EQ((std::set<std::string>{"kalp.lzh", "kalp", "README.md", "demo.brd"}),
            names_in(setup.folder.path()));
  EXPECT_EQ(read_file(KALP_EXE), read_file(setup.folder.file("kalp")));
  EXPECT_EQ(read_file(std::string(KALP_SOURCE_DIR) + "/README.md"),
            read_file(setup.folder.file("README.md")));
  const std::string demo = read_file(std::string(KALP_SOURCE_DIR) + "/examples/demo.brd");
  ASSERT_EQ(demo, read_file(setup.folder.file("demo.brd")));

  // Each file comes out with the mode and time that the archive gives it,
  // whatever the umask: kalp starts as it is.
  const std::string archive = read_file(KALP_PACKAGE);
  const kalpset::LzhArchive headers = kalpset::read_lzh(std::vector<std::uint8_t>(archive.begin(), archive.end()));
  ASSERT_TRUE(headers.ok()) << headers.error;
  const std::map<std::string, fs::perms> modes = {{"kalp", fs::perms(0755)},
                                                  {"README.md", fs::perms(0644)},
                                                  {"demo.brd", fs::perms(0644)}};
  ASSERT_EQ(modes.size(), headers.entries.size());
  for (const kalpset::LzhEntry& entry : headers.entries) {
    SCOPED_TRACE(entry.name);
    const std::string file = setup.folder.file(entry.name);
    ASSERT_TRUE(modes.contains(entry.name));
    EXPECT_EQ(modes.at(entry.name), fs::status(file).permissions());
    struct stat st {};
    ASSERT_EQ(0, ::stat(file.c_str(), &st));
    EXPECT_EQ(static_cast<time_t>(entry.mtime), st.st_mtime);
  }
  const ProcessResult unpacked =
      run_process({setup.folder.file("kalp")}, "demo.brd\ndemo.pcb\n", setup.folder.path());
  TempDir reference_dir;
  write_file(reference_dir.file("demo.brd"), demo);
  const ProcessResult reference = run_process({KALP_EXE}, "demo.brd\ndemo.pcb\n", reference_dir.path());
  EXPECT_EQ(0, unpacked.status);
  EXPECT_EQ(reference.status, unpacked.status);
  EXPECT_EQ(reference.out, unpacked.out);
  EXPECT_EQ(reference.err, unpacked.err);
  EXPECT_EQ(read_file(reference_dir.file("demo.pcb")), read_file(setup.folder.file("demo.pcb")));
  EXPECT_NE(std::string::npos, read_file(setup.folder.file("demo.pcb")).find("ENDPCB"));
}

struct CommandCase {
  const char* name;
  std::vector<std::string> args;  // kalpset's own arguments
  std::string input;              // its standard input, not a terminal
  std::string left_for_lharc;     // what lharc finds on its standard input
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

class KalpsetCommand : public ::testing::TestWithParam<CommandCase> {};

// lharc notes its arguments, its folder and its standard input.
TEST_P(KalpsetCommand, RunsTheFixedCommandLineInTheCurrentFolderAfterOneByte) {
  const CommandCase& c = GetParam();
  InstallSetup setup;
  setup.lharc("{ printf '%s\\n' \"$#\" \"$@\"; pwd -P; } > lharc.log\ncat > lharc.stdin");

  const ProcessResult r = setup.run_kalpset(c.input, c.args);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(kPrompt, r.out);
  EXPECT_EQ("", r.err);
  EXPECT_EQ("2\ne\nkalp.lzh\n" + fs::canonical(setup.folder.path()).string() + "\n",
            read_file(setup.folder.file("lharc.log")));
  EXPECT_EQ(c.left_for_lharc, read_file(setup.folder.file("lharc.stdin")));
  EXPECT_EQ((std::set<std::string>{"lharc.log", "lharc.stdin"}), names_in(setup.folder.path()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KalpsetCommand,
    ::testing::Values(CommandCase{"NoInput", {}, "", ""}, CommandCase{"OneKey", {}, "k", ""},
                      CommandCase{"KeyAndMore", {}, "kyz\n", "yz\n"},
                      CommandCase{"TwoLineEnds", {}, "\n\n", "\n"},
                      CommandCase{"ArgumentsAreIgnored", {"-h", "other.lzh"}, "k", ""},
                      CommandCase{
                          "ArgumentsReachNoShell", {"; touch injected", "$(touch injected)"}, "k", ""}),
    [](const ::testing::TestParamInfo<CommandCase>& info) { return std::string(info.param.name); });

struct FailureCase {
  const char* name;
  std::optional<std::string> lharc;    // the script's body; none: no lharc anywhere on the search path
  std::optional<std::string> package;  // kalp.lzh's bytes; none: no kalp.lzh
  std::optional<std::string> failure;  // what kalpset says went wrong; none: the archiver ended with 0
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class KalpsetFailure : public ::testing::TestWithParam<FailureCase> {};

// After what the shell and the archiver print, kalpset says that the
// archiver failed, and how, and ends with 255; it ends with 0 when the
// archiver did.
TEST_P(KalpsetFailure, SaysThatTheArchiverFailedAfterTheShellsAndArchiversMessages) {
  const FailureCase& c = GetParam();
  if (c.lharc == kLharcIsLhasa && find_on_path("lhasa").empty()) GTEST_SKIP() << "lhasa is not installed";
  InstallSetup setup;
  if (c.lharc) setup.lharc(*c.lharc);
  if (c.package) write_file(setup.folder.file("kalp.lzh"), *c.package);
  // Without lharc, nothing but its own empty folder is searched.
  const bool system_path = c.lharc.has_value();

  const std::set<std::string> before = names_in(setup.folder.path());
  const ProcessResult direct = setup.run_command_line(system_path);
  const ProcessResult r = setup.run_kalpset("k", {}, system_path);
  EXPECT_EQ(c.failure ? 255 : 0, r.status);
  EXPECT_EQ(kPrompt + direct.out, r.out);
  EXPECT_EQ(direct.err + (c.failure ? "kalpset: lharc failed: " + *c.failure + "\n" : ""), r.err);
  EXPECT_EQ(before, names_in(setup.folder.path()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KalpsetFailure,
    ::testing::Values(
        FailureCase{"NoLharc", std::nullopt, std::nullopt, "it was not found (the shell ended with status 127)"},
        FailureCase{"NoPackage", kLharcIsLhasa, std::nullopt, "it ended with status 255"},
        // lhasa itself reports no failure for it.
        FailureCase{"PackageThatIsNoArchive", kLharcIsLhasa, "this is no LHA archive\n", std::nullopt},
        FailureCase{"ArchiverFails", "echo 'lharc: cannot unpack' >&2; exit 3", std::nullopt,
                    "it ended with status 3"},
        FailureCase{"ArchiverKilled", "echo unpacking; kill -KILL $$", std::nullopt,
                    "it was ended by signal 9 (Killed)"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The console layer in this process.

TEST(ArchiverFailure, TellsEachWayTheCommandCanEnd) {
  struct Case {
    int result;
    int error;
    std::optional<std::string> words;
  };
  for (const Case& c : {
           Case{0, 0, std::nullopt},
           Case{1 << 8, 0, "it ended with status 1"},
           Case{255 << 8, 0, "it ended with status 255"},
           Case{126 << 8, 0, "it cannot be run (the shell ended with status 126)"},
           Case{127 << 8, 0, "it was not found (the shell ended with status 127)"},
           Case{SIGKILL, 0, "it was ended by signal 9 (Killed)"},
           Case{(128 + SIGTERM) << 8, 0, "it was ended by signal 15 (Terminated)"},
           Case{SIGSEGV | 0x80, 0, "it was ended by signal 11 (Segmentation fault)"},
           Case{-1, EAGAIN, "the shell cannot be started (Resource temporarily unavailable)"},
       }) {
    EXPECT_EQ(c.words, kalpset::archiver_failure(c.result, c.error)) << c.result;
  }
}

TEST(KeyReader, TakesOneByteOfInputThatIsNoTerminal) {
  int p[2];
  ASSERT_EQ(0, ::pipe(p));
  ASSERT_EQ(3, ::write(p[1], "kyz", 3));
  ::close(p[1]);
  {
    kalpset::KeyReader key(p[0]);
    EXPECT_FALSE(key.on_terminal());
    key.wait();
  }
  char rest[8];
  EXPECT_EQ(2, ::read(p[0], rest, sizeof rest));
  EXPECT_EQ("yz", std::string(rest, 2));
  {
    // End of input also ends the wait.
    kalpset::KeyReader key(p[0]);
    key.wait();
  }
  ::close(p[0]);
}

struct Settings {
  tcflag_t iflag, oflag, cflag, lflag;
  std::vector<cc_t> cc;
  bool operator==(const Settings&) const = default;
};

Settings settings_of(const termios& t) {
  return {t.c_iflag, t.c_oflag, t.c_cflag, t.c_lflag, std::vector<cc_t>(t.c_cc, t.c_cc + NCCS)};
}

Settings settings_of(int fd) {
  termios t{};
  EXPECT_EQ(0, ::tcgetattr(fd, &t));
  return settings_of(t);
}

// A terminal's settings in single-key mode without echo: nothing else changed.
Settings key_mode_of(Settings s) {
  s.lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  s.cc[VMIN] = 1;
  s.cc[VTIME] = 0;
  return s;
}

void PrintTo(const Settings& s, std::ostream* os) {
  *os << std::hex << "iflag " << s.iflag << " oflag " << s.oflag << " cflag " << s.cflag << " lflag "
      << s.lflag << " cc";
  for (cc_t c : s.cc) *os << ' ' << unsigned{c};
}

struct PtyPair {
  PtyPair() {
    winsize size{24, 80, 0, 0};
    if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) master = slave = -1;
  }
  ~PtyPair() {
    if (master >= 0) ::close(master);
    if (slave >= 0) ::close(slave);
  }
  int master = -1, slave = -1;
};

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

TEST(KeyReader, OnATerminalTakesOneWholeKeyWithoutEchoAndPutsTheSettingsBack) {
  PtyPair pty;
  if (pty.master < 0) GTEST_SKIP() << "no pseudo-terminals here";
  const Settings found = settings_of(pty.slave);
  // SIGINT with its usual action, SIGHUP ignored, whatever this process inherited.
  struct sigaction usual {
  }, ignored{}, int_before{}, hup_before{};
  usual.sa_handler = SIG_DFL;
  ignored.sa_handler = SIG_IGN;
  ASSERT_EQ(0, ::sigaction(SIGINT, &usual, &int_before));
  ASSERT_EQ(0, ::sigaction(SIGHUP, &ignored, &hup_before));
  {
    kalpset::KeyReader key(pty.slave);
    EXPECT_TRUE(key.on_terminal());
    EXPECT_EQ(key_mode_of(found), settings_of(pty.slave));
    struct sigaction now {};
    ::sigaction(SIGINT, nullptr, &now);
    EXPECT_NE(SIG_DFL, now.sa_handler);
    // A signal that was ignored stays ignored.
    ::sigaction(SIGHUP, nullptr, &now);
    EXPECT_EQ(SIG_IGN, now.sa_handler);

    // An arrow key: its three bytes are one key.
    ASSERT_EQ(3, ::write(pty.master, "\x1b[A", 3));
    key.wait();
    EXPECT_FALSE(readable(pty.slave));
  }
  EXPECT_EQ(found, settings_of(pty.slave));
  EXPECT_FALSE(readable(pty.master)) << "something was echoed";
  struct sigaction after {};
  ::sigaction(SIGINT, nullptr, &after);
  EXPECT_EQ(SIG_DFL, after.sa_handler);
  ::sigaction(SIGHUP, nullptr, &after);
  EXPECT_EQ(SIG_IGN, after.sa_handler);
  ::sigaction(SIGINT, &int_before, nullptr);
  ::sigaction(SIGHUP, &hup_before, nullptr);
}

// ---------------------------------------------------------------------------
// Through a real pseudo-terminal, as a user sees it.

// A program on a pseudo-terminal of its own. The test keeps the terminal's
// slave side open, so that it can read the terminal's settings at any time.
class PtySession {
 public:
  bool ok() const { return pty_.master >= 0; }
  Settings settings() const { return settings_of(pty_.slave); }

  // Starts argv[0] (looked up on PATH) in `cwd` with the terminal as its
  // controlling terminal and TERM=xterm, with `env` added ("NAME=value") or
  // taken away ("NAME").
  // Under job control, it runs as the foreground job of the process pid()
  // that leads the terminal's session, as under a shell: pid() shows
  // "STOPPED <signal>" on the terminal when the job stops, continues it on
  // SIGUSR1, and ends with the job's status.
  void start(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
             const std::string& cwd = {}, bool job_control = false) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    seen_ = output_.size();
    pid_ = ::fork();
    if (pid_ != 0) return;
    ::close(pty_.master);
    if (::login_tty(pty_.slave) != 0) _exit(126);
    // As a login shell starts a program: usual signal actions, no core files.
    for (int s : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGTSTP, SIGTTOU, SIGPIPE}) ::signal(s, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::setenv("TERM", "xterm", 1);
    for (const std::string& e : env) {
      if (e.find('=') == std::string::npos) {
        ::unsetenv(e.c_str());
      } else {
        ::putenv(const_cast<char*>(e.c_str()));
      }
    }
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) _exit(126);
    if (job_control) run_as_job(args.data());
    ::execvp(args[0], args.data());
    _exit(127);
  }

  pid_t pid() const { return pid_; }

  // Everything that came since the last call, up to and including `marker`.
  std::string read_until(const std::string& marker) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    std::size_t found;
    while ((found = output_.find(marker, seen_)) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "no " << ::testing::PrintToString(marker) << " after "
                      << ::testing::PrintToString(output_.substr(seen_));
        return output_.substr(seen_);
      }
      read_some(100);
    }
    const std::size_t from = seen_;
    seen_ = found + marker.size();
    return output_.substr(from, seen_ - from);
  }

  // What came since the last read, once the program has ended.
  std::string rest() {
    while (read_some(200)) {
    }
    const std::string r = output_.substr(seen_);
    seen_ = output_.size();
    return r;
  }

  void send(const std::string& bytes) {
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), ::write(pty_.master, bytes.data(), bytes.size()));
  }

  // Waits until the settings satisfy `pred`, as they do soon after a signal.
  template <typename Pred>
  bool settle(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!pred(settings())) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // The program's wait status once it has ended.
  int wait() {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    int status = 0;
    for (;;) {
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) break;
      if (r < 0 && errno != EINTR) break;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the program did not end; its output: " << ::testing::PrintToString(output_);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      read_some(10);
    }
    pid_ = -1;
    return status;
  }

  ~PtySession() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

 private:
  // Reads what the terminal shows within `ms` milliseconds; false when nothing came.
  bool read_some(int ms) {
    pollfd p{pty_.master, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return false;
    char buf[4096];
    const ssize_t got = ::read(pty_.master, buf, sizeof buf);
    if (got <= 0) return false;
    output_.append(buf, static_cast<std::size_t>(got));
    return true;
  }

  [[noreturn]] static void run_as_job(char** args) {
    sigset_t resume;
    sigemptyset(&resume);
    sigaddset(&resume, SIGUSR1);
    ::sigprocmask(SIG_BLOCK, &resume, nullptr);
    const pid_t job = ::fork();
    if (job == 0) {
      ::sigprocmask(SIG_UNBLOCK, &resume, nullptr);
      // A group of its own in the foreground, before the program starts.
      ::setpgid(0, 0);
      ::signal(SIGTTOU, SIG_IGN);
      ::tcsetpgrp(STDIN_FILENO, ::getpid());
      ::signal(SIGTTOU, SIG_DFL);
      ::execvp(args[0], args);
      _exit(127);
    }
    int status = 0;
    while (::waitpid(job, &status, WUNTRACED) == job && WIFSTOPPED(status)) {
      ::dprintf(STDOUT_FILENO, "STOPPED %d\n", WSTOPSIG(status));
      int signal = 0;
      ::sigwait(&resume, &signal);
      ::kill(job, SIGCONT);
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }

  PtyPair pty_;
  pid_t pid_ = -1;
  std::string output_;
  std::size_t seen_ = 0;
};

// The terminal's settings as `stty -g` sees them from the program's side.
std::string stty_line(PtySession& session) {
  session.start({"stty", "-g"});
  const std::string line = session.read_until("\r\n");
  EXPECT_EQ(0, session.wait());
  return line;
}

// On the terminal, lharc shows its arguments and the terminal's settings as
// it finds them, then reads one line.
const std::string kLharcOnTerminal =
    "printf 'LHARC %s %s\\n' \"$*\" \"$(stty -g)\"\n"
    "IFS= read -r line\n"
    "printf 'READ %s\\n' \"$line\"";

const std::string kPromptOnTerminal = "PRESS ANY KEY TO INSTALL KALP \r\n";

// Starts kalpset on the session's terminal in the setup's folder, and expects
// the clear and the prompt, with the terminal in key mode by then.
void start_kalpset(PtySession& session, const InstallSetup& setup, const Settings& found,
                   bool job_control = false) {
  session.start({KALPSET_EXE}, {"PATH=" + setup.search_path()}, setup.folder.path(), job_control);
  EXPECT_EQ(kClear + kPromptOnTerminal, session.read_until(kPromptOnTerminal));
  EXPECT_EQ(key_mode_of(found), session.settings());
}

// The program ended with status 0, showed nothing more and left the terminal
// as it was found.
void expect_ended_well(PtySession& session, const Settings& found) {
  const int status = session.wait();
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  EXPECT_EQ("", session.rest());
  EXPECT_EQ(found, session.settings());
}

struct KeyCase {
  const char* name;
  std::string key;  // the bytes that the key sends
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class KalpsetTerminal : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KalpsetTerminal, ClearsShowsThePromptAndTakesTheKeyWithoutEcho) {
  PtySession session;
  if (!session.ok()) GTEST_SKIP() << "no pseudo-terminals here";
  InstallSetup setup;
  setup.lharc(kLharcOnTerminal);
  const Settings found = session.settings();
  const std::string stty_before = stty_line(session);

  start_kalpset(session, setup, found);
  session.send(GetParam().key);
  // By the time lharc runs, the terminal is as it was, echo included; the
  // rest of a key of several bytes does not reach lharc's line.
  EXPECT_EQ("LHARC e kalp.lzh " + stty_before, session.read_until("\r\n"));
  session.send("done\n");
  EXPECT_EQ("done\r\nREAD done\r\n", session.read_until("READ done\r\n"));
  expect_ended_well(session, found);
}

INSTANTIATE_TEST_SUITE_P(Keys, KalpsetTerminal,
                         ::testing::Values(KeyCase{"Letter", "k"}, KeyCase{"Space", " "},
                                           KeyCase{"Enter", "\r"}, KeyCase{"EndOfFileKey", "\x04"},
                                           KeyCase{"ArrowUp", "\x1b[A"}, KeyCase{"F1", "\x1bOP"},
                                           KeyCase{"F5", "\x1b[15~"}),
                         [](const ::testing::TestParamInfo<KeyCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(KalpsetScreen, IsClearedOnlyOnATerminalThatUnderstandsIt) {
  struct Case {
    std::string term;  // "TERM=..." or "TERM" for none
    std::string before_prompt;
  };
  for (const Case& c :
       {Case{"TERM=xterm", kClear}, Case{"TERM=vt100", kClear}, Case{"TERM=dumb", ""}, Case{"TERM", ""}}) {
    SCOPED_TRACE(c.term);
    PtySession session;
    if (!session.ok()) GTEST_SKIP() << "no pseudo-terminals here";
    InstallSetup setup;
    setup.lharc("echo LHARC");
    const Settings found = session.settings();
    session.start({KALPSET_EXE}, {"PATH=" + setup.search_path(), c.term}, setup.folder.path());
    EXPECT_EQ(c.before_prompt + kPromptOnTerminal, session.read_until(kPromptOnTerminal));
    session.send("k");
    EXPECT_EQ("LHARC\r\n", session.read_until("LHARC\r\n"));
    expect_ended_well(session, found);
  }
}

struct SignalCase {
  const char* name;
  int signal;
  std::string key;  // the key that sends it, or empty: sent with kill
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class KalpsetInterrupted : public ::testing::TestWithParam<SignalCase> {};

TEST_P(KalpsetInterrupted, PutsTheTerminalBackAndEndsByTheSignal) {
  const SignalCase& c = GetParam();
  PtySession session;
  if (!session.ok()) GTEST_SKIP() << "no pseudo-terminals here";
  InstallSetup setup;
  setup.lharc("touch lharc.ran");
  const Settings found = session.settings();

  start_kalpset(session, setup, found);
  if (c.key.empty()) {
    ASSERT_EQ(0, ::kill(session.pid(), c.signal));
  } else {
    session.send(c.key);
  }
  const int status = session.wait();
  EXPECT_TRUE(WIFSIGNALED(status));
  if (WIFSIGNALED(status)) {
    EXPECT_EQ(c.signal, WTERMSIG(status));
  }
  EXPECT_EQ(found, session.settings());
  EXPECT_FALSE(fs::exists(setup.folder.file("lharc.ran")));
}

INSTANTIATE_TEST_SUITE_P(Signals, KalpsetInterrupted,
                         ::testing::Values(SignalCase{"CtrlC", SIGINT, "\x03"},
                                           SignalCase{"CtrlBackslash", SIGQUIT, "\x1c"},
                                           SignalCase{"Term", SIGTERM, ""}, SignalCase{"Hangup", SIGHUP, ""}),
                         [](const ::testing::TestParamInfo<SignalCase>& info) {
                           return std::string(info.param.name);
                         });

// Stopped with ^Z as the foreground job of a session, then continued.
TEST(KalpsetStopped, PutsTheTerminalBackWhileStoppedAndWaitsForTheKeyAgain) {
  PtySession session;
  if (!session.ok()) GTEST_SKIP() << "no pseudo-terminals here";
  InstallSetup setup;
  setup.lharc("echo LHARC");
  const Settings found = session.settings();

  start_kalpset(session, setup, found, true);
  session.send("\x1a");
  EXPECT_EQ("STOPPED " + std::to_string(SIGTSTP) + "\r\n", session.read_until("\r\n"));
  EXPECT_EQ(found, session.settings());
  ASSERT_EQ(0, ::kill(session.pid(), SIGUSR1));
  ASSERT_TRUE(session.settle([&](const Settings& s) { return s == key_mode_of(found); }))
      << "not back in key mode when continued";
  session.send("k");
  EXPECT_EQ("LHARC\r\n", session.read_until("LHARC\r\n"));
  expect_ended_well(session, found);
}

// ---------------------------------------------------------------------------
// Installing.

TEST(KalpInstall, PutsTheProgramsManPagesDocumentationAndPackageUnderThePrefix) {
  TempDir prefix;
  const ProcessResult r =
      run_process({KALP_CMAKE_COMMAND, "--install", KALP_BUILD_DIR, "--prefix", prefix.path()}, "");
  ASSERT_EQ(0, r.status) << r.out << r.err;
  for (const char* program : {"kalp", "kalpset", "kalpview"}) {
    const std::string path = prefix.file(std::string("bin/") + program);
    EXPECT_EQ(0, ::access(path.c_str(), X_OK)) << path;
  }
  EXPECT_EQ(read_file(KALP_EXE), read_file(prefix.file("bin/kalp")));
  for (const char* page : {"kalp.1", "kalpset.1", "kalpview.1"}) {
    EXPECT_EQ(read_file(std::string(KALP_SOURCE_DIR) + "/man/" + page),
              read_file(prefix.file(std::string("share/man/man1/") + page)))
        << page;
  }
  const std::string source = KALP_SOURCE_DIR;
  EXPECT_EQ(read_file(source + "/README.md"), read_file(prefix.file("share/doc/kalp/README.md")));
  EXPECT_EQ(read_file(source + "/examples/demo.brd"), read_file(prefix.file("share/doc/kalp/demo.brd")));
  EXPECT_EQ(read_file(source + "/examples/demo.pcb"), read_file(prefix.file("share/doc/kalp/demo.pcb")));
  if (!KALP_DEB_BUILD) {
    EXPECT_EQ(read_file(source + "/LICENSE"), read_file(prefix.file("share/doc/kalp/LICENSE")));
  }
  // The installer's package, for users who hand it on.
  if (have_package()) {
    EXPECT_EQ(read_file(KALP_PACKAGE), read_file(prefix.file("share/kalp/kalp.lzh")));
  } else {
    EXPECT_FALSE(fs::exists(prefix.file("share/kalp/kalp.lzh")));
  }
}

TEST(KalpManPages, RenderWithoutWarningsAndNameTheirProgram) {
  if (find_on_path("man").empty()) GTEST_SKIP() << "man (man-db) is not installed";
  for (const char* program : {"kalp", "kalpset", "kalpview"}) {
    SCOPED_TRACE(program);
    const std::string page = std::string(KALP_SOURCE_DIR) + "/man/" + program + ".1";
    const ProcessResult r = run_process({"env", "MANWIDTH=80", "man", "--warnings", "-l", page}, "");
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    EXPECT_NE(std::string::npos, r.out.find("NAME\n       " + std::string(program) + " - "));
    if (!find_on_path("lexgrog").empty()) {
      // What mandb would index for whatis and apropos.
      const ProcessResult index = run_process({"lexgrog", page}, "");
      EXPECT_EQ(0, index.status) << index.out << index.err;
      EXPECT_NE(std::string::npos, index.out.find(": \"" + std::string(program) + " - ")) << index.out;
    }
  }
}

}  // namespace
}  // namespace kalp::test

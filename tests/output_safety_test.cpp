// What the programs write can never destroy data: through the real kalp and
// kalpview, on the failing file system (failfs) and on the local disk, with
// links, descriptors, devices, signals, deep trees and folders that turn into
// links while a batch runs.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "board_builder.h"
#include "failfs.h"
#include "child_process.h"

namespace kalp::test {
namespace {

namespace fs = std::filesystem;

const std::string& demo_board() {
  static const std::string bytes = [] {
    const fixture::Bytes b = fixture::build(fixture::demo_board());
    return std::string(b.begin(), b.end());
  }();
  return bytes;
}

const std::string& big_board() {
  static const std::string bytes = [] {
    const fixture::Bytes b = fixture::build(fixture::max_board(1.0));
    return std::string(b.begin(), b.end());
  }();
  return bytes;
}

// The TRAX file of the demo board, as kalp writes it to standard output.
const std::string& demo_trax() {
  static const std::string trax = [] {
    TempDir dir;
    write_file(dir.file("demo.brd"), demo_board());
    return run_process({KALP_EXE, "demo.brd", "-"}, "", dir.path()).out;
  }();
  return trax;
}

std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A script run by bash in `cwd`, with $K the kalp program and $V kalpview,
// SIGPIPE in its default action whatever the test's own.
ProcessResult bash(const std::string& script, const std::string& cwd) {
  ProcessOptions options;
  options.cwd = cwd;
  options.in_child = [](void*) { ::signal(SIGPIPE, SIG_DFL); };
  options.env = {std::string("K=") + KALP_EXE, std::string("V=") + KALPVIEW_EXE};
  return run_process({"/bin/bash", "-c", script}, "", options);
}

bool is_link(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Each step of an output file's life failing in turn, on a file system that
// has no unnamed files: the old file survives every failure, no new name
// appears, and no temporary file is left; where the file system has neither
// renameat2's flags nor hard links, the board is still converted.
TEST(OutputOnAFailingDisk, NoStepLosesTheOldFileOrLeavesAPart) {
  struct Case {
    const char* rules;
    bool force;        // keep.pcb exists and -f is given; else new.pcb is made
    bool written;      // the new file has the name afterwards
    const char* says;  // in the board's message
  };
  const Case cases[] = {
      {"flush EIO", true, false, "keep.pcb not written (Input/output error)"},
      {"flush EIO", false, false, "new.pcb not written (Input/output error)"},
      {"write ENOSPC", true, false, "not written (No space left on device)"},
      {"write ENOSPC", false, false, "not written (No space left on device)"},
      {"rename EIO", true, false, "keep.pcb not written (Input/output error)"},
      {"rename_flags EINVAL", false, true, ""},
      {"rename_flags EINVAL\nlink EPERM", false, true, ""},
      {"rename_flags EINVAL\nlink EPERM", true, true, ""},
      {"rename_flags EINVAL\nlink EPERM\nflush EIO", false, false, "new.pcb not written (Input/output error)"},
      {"rename_flags EINVAL\nlink EPERM\nrename EIO", false, false, "new.pcb not written (Input/output error)"},
  };
  TempDir boards;
  write_file(boards.file("a.brd"), demo_board());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rules) + (c.force ? ", -f over keep.pcb" : ", new.pcb"));
    FailFs mount;
    ASSERT_TRUE(mount.mounted());
    const std::string name = c.force ? "keep.pcb" : "new.pcb";
    if (c.force) write_file(mount.backing() + "/keep.pcb", "the old file");
    mount.set(c.rules);
    std::vector<std::string> args = {KALP_EXE};
    if (c.force) args.push_back("-f");
    args.push_back("a.brd");
    args.push_back(mount.root() + "/" + name);
    const ProcessResult r = run_process(args, "", boards.path());
    mount.set("");
    if (c.written) {
      EXPECT_EQ(0, r.status) << r.err;
      EXPECT_EQ(demo_trax(), read_file(mount.backing() + "/" + name));
      EXPECT_EQ(std::vector<std::string>{name}, names_in(mount.backing()));
    } else {
      EXPECT_EQ(255, r.status);
      EXPECT_NE(std::string::npos, r.err.find(c.says)) << r.err;
      if (c.force) {
        EXPECT_EQ("the old file", read_file(mount.backing() + "/keep.pcb"));
      }
      EXPECT_EQ(c.force ? std::vector<std::string>{"keep.pcb"} : std::vector<std::string>{},
                names_in(mount.backing()));
    }
  }
}

// A batch into a tree on the failing disk: the same, board by board.
TEST(OutputOnAFailingDisk, ATreeOnAFailingDiskKeepsEveryOldFile) {
  TempDir boards;
  fs::create_directories(boards.file("tree/sub"));
  write_file(boards.file("tree/a.brd"), demo_board());
  write_file(boards.file("tree/sub/b.brd"), demo_board());
  FailFs mount;
  ASSERT_TRUE(mount.mounted());
  fs::create_directories(mount.backing() + "/out/sub");
  write_file(mount.backing() + "/out/a.pcb", "old a");
  write_file(mount.backing() + "/out/sub/b.pcb", "old b");
  mount.set("flush EIO");
  const ProcessResult r = run_process({KALP_EXE, "-r", "-f", "-o", mount.root() + "/out", "tree"}, "", boards.path());
  mount.set("");
  EXPECT_EQ(255, r.status);
  EXPECT_EQ("old a", read_file(mount.backing() + "/out/a.pcb"));
  EXPECT_EQ("old b", read_file(mount.backing() + "/out/sub/b.pcb"));
  EXPECT_EQ((std::vector<std::string>{"a.pcb", "sub"}), names_in(mount.backing() + "/out"));
  EXPECT_EQ((std::vector<std::string>{"b.pcb"}), names_in(mount.backing() + "/out/sub"));
}

// kalpview writes its picture through the same writer.
TEST(OutputOnAFailingDisk, KalpviewKeepsTheOldPicture) {
  TempDir boards;
  write_file(boards.file("a.brd"), demo_board());
  for (const char* rules : {"write ENOSPC", "flush EIO"}) {
    SCOPED_TRACE(rules);
    FailFs mount;
    ASSERT_TRUE(mount.mounted());
    write_file(mount.backing() + "/a.svg", "the old picture");
    mount.set(rules);
    const ProcessResult r = run_process({KALPVIEW_EXE, "a.brd", mount.root() + "/a.svg"}, "", boards.path());
    mount.set("");
    EXPECT_NE(0, r.status);
    EXPECT_NE(std::string::npos, r.err.find("cannot write")) << r.err;
    EXPECT_EQ("the old picture", read_file(mount.backing() + "/a.svg"));
    EXPECT_EQ(std::vector<std::string>{"a.svg"}, names_in(mount.backing()));
  }
  // And a sound disk gets the new picture in the old one's place.
  FailFs mount;
  ASSERT_TRUE(mount.mounted());
  write_file(mount.backing() + "/a.svg", "the old picture");
  const ProcessResult r = run_process({KALPVIEW_EXE, "a.brd", mount.root() + "/a.svg"}, "", boards.path());
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(0u, read_file(mount.backing() + "/a.svg").find("<?xml"));
  EXPECT_EQ(std::vector<std::string>{"a.svg"}, names_in(mount.backing()));
}

// kalp with its standard input a pipe that the test holds, writing `name`:
// the run waits for the rest of the board with its TRAX file open.
pid_t kalp_reading_a_pipe(const std::string& name, int& in) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[0], 0);
    ::close(fds[0]);
    ::close(fds[1]);
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::signal(SIGPIPE, SIG_DFL);  // as a shell starts it
    ::execl(KALP_EXE, KALP_EXE, "-", name.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[0]);
  in = fds[1];
  return pid;
}

bool has_temporary(const std::string& folder) {
  for (const std::string& n : names_in(folder)) {
    if (n.find(".kalp-") != std::string::npos) return true;
  }
  return false;
}

// On a file system without unnamed files, every fatal signal removes the
// named temporary file and ends kalp by that same signal.
TEST(OutputSignals, EveryFatalSignalRemovesTheNamedTemporaryFile) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGALRM, SIGXCPU, SIGUSR1, SIGUSR2, SIGVTALRM}) {
    SCOPED_TRACE(::strsignal(sig));
    FailFs mount;
    ASSERT_TRUE(mount.mounted());
    int in = -1;
    const pid_t pid = kalp_reading_a_pipe(mount.root() + "/out.pcb", in);
    ASSERT_GT(pid, 0);
    const std::string& board = big_board();
    ASSERT_EQ(600000, ::write(in, board.data(), 600000));
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!has_temporary(mount.backing()) && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(has_temporary(mount.backing()));
    ::kill(pid, sig);
    // A program that outlives the signal is a failure, not a hang.
    int status = 0;
    pid_t ended = 0;
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((ended = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < guard) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (ended == 0) {
      ::kill(pid, SIGKILL);
      ended = ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "still running after the signal";
    }
    ASSERT_EQ(pid, ended);
    ::close(in);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "status " << status;
    // A file removed while open stays as .fuse_hidden… until the file system
    // hears of its close, which comes after the program's end.
    const auto closed = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!names_in(mount.backing()).empty() && std::chrono::steady_clock::now() < closed) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(std::vector<std::string>{}, names_in(mount.backing()));
  }
}

// A reader that goes away: kalp ends by SIGPIPE (141 in the shell) with its
// temporary files removed, unless SIGPIPE was ignored when it started, where
// the broken pipe is a failed write. A file-size limit is a failed write.
TEST(OutputSignals, BrokenPipesAndSizeLimitsEndTheRunCleanly) {
  // More messages than a pipe holds: long names, one line each with -v.
  TempDir boards;
  std::string names;
  constexpr int kBoards = 300;
  const std::string stem(200, 'b');
  for (int i = 0; i < kBoards; ++i) {
    write_file(boards.file(stem + std::to_string(i) + ".brd"), demo_board());
    names += " " + stem + std::to_string(i) + ".brd";
  }
  write_file(boards.file("big.brd"), big_board());
  struct Case {
    const char* script;  // MNT: the mount
    const char* ends;    // the end of standard output: the statuses printed
    const char* says;    // in standard error, or ""
  };
  const std::string many = "$K -v -f -o \"$MNT\"" + names;
  const std::vector<Case> cases = {
      {"__MANY__ 2>&1 | head -1 >/dev/null; echo ${PIPESTATUS[0]}", "141\n", ""},
      {"__MANY__ -j 1 2>&1 | head -1 >/dev/null; echo ${PIPESTATUS[0]}", "141\n", ""},
      {"$K big.brd - | head -c 10 >/dev/null; echo ${PIPESTATUS[0]}", "141\n", ""},
      {"trap '' PIPE; $K big.brd - 2>err | head -c 10 >/dev/null; echo ${PIPESTATUS[0]}; cat err >&2", "255\n",
       "Broken pipe"},
      {"ulimit -f 1000; $K big.brd \"$MNT/big.pcb\"; echo $?", "255\n", "big.pcb not written (File too large)"},
  };
  for (const Case& c : cases) {
    std::string script = c.script;
    if (script.rfind("__MANY__", 0) == 0) script = many + script.substr(8);
    SCOPED_TRACE(script);
    FailFs mount;
    ASSERT_TRUE(mount.mounted());
    for (int i = 0; i < kBoards; ++i) write_file(mount.backing() + "/" + stem + std::to_string(i) + ".pcb", "old");
    const ProcessResult r = bash("MNT='" + mount.root() + "'; " + script, boards.path());
    EXPECT_TRUE(r.out.ends_with(c.ends)) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.err.find(c.says)) << r.err;
    EXPECT_FALSE(has_temporary(mount.backing()));
    EXPECT_FALSE(fs::exists(mount.backing() + "/big.pcb"));
  }
}

// A name that leads to one of kalp's own descriptors is written through it,
// as '-' is, never reopened or replaced; a link given as the TRAX name is
// written through to what it leads to.
TEST(OutputNames, DescriptorsAndLinksAreWrittenThrough) {
  struct Case {
    const char* script;
    const char* file;    // what holds the TRAX file afterwards
    const char* before;  // what it held before, kept in front of it
  };
  const Case cases[] = {
      {"echo kept >o.txt; $K demo.brd /dev/stdout >>o.txt", "o.txt", "kept\n"},
      {"echo kept >o.txt; $K -f demo.brd /dev/stdout >>o.txt", "o.txt", "kept\n"},
      {"$K demo.brd /dev/stdout >o.txt", "o.txt", ""},
      {"$K demo.brd /dev/fd/1 >o.txt", "o.txt", ""},
      {"$K -f demo.brd /proc/self/fd/1 >o.txt", "o.txt", ""},
      {"$K demo.brd /dev/stderr 2>o.txt", "o.txt", ""},
      {"$K demo.brd /dev/fd/5 5>o.txt", "o.txt", ""},
      {"ln -s /proc/self/fd/1 out.pcb; echo kept >o.txt; $K -f demo.brd out.pcb >>o.txt", "o.txt", "kept\n"},
      {"ln -s /proc/self/fd/1 out.pcb; $K demo.brd out.pcb >o.txt", "o.txt", ""},
      {"ln -s /dev/stdout out.pcb; $K -f demo.brd out.pcb >o.txt", "o.txt", ""},
      {"mkdir real; echo old >real/t.pcb; ln -s real/t.pcb out.pcb; $K -f demo.brd out.pcb", "real/t.pcb", ""},
      {"mkdir real; echo old >real/t.pcb; ln -s real/t.pcb out.pcb; ln -s out.pcb again.pcb;"
       " $K -f demo.brd again.pcb",
       "real/t.pcb", ""},
  };
  struct stat before {};
  ASSERT_EQ(0, ::lstat("/dev/stdout", &before));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    TempDir dir;
    write_file(dir.file("demo.brd"), demo_board());
    const ProcessResult r = bash(c.script, dir.path());
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(std::string(c.before) + demo_trax(), read_file(dir.file(c.file)));
    if (fs::exists(fs::symlink_status(dir.file("out.pcb")))) {
      EXPECT_TRUE(is_link(dir.file("out.pcb")));
    }
    // Nothing else was made: no temporary file beside the links.
    for (const std::string& n : names_in(dir.path())) EXPECT_EQ(std::string::npos, n.find(".kalp-")) << n;
    if (fs::exists(dir.file("real"))) {
      EXPECT_EQ(std::vector<std::string>{"t.pcb"}, names_in(dir.file("real")));
    }
  }
  struct stat after {};
  ASSERT_EQ(0, ::lstat("/dev/stdout", &after));
  EXPECT_EQ(before.st_mode, after.st_mode);
  EXPECT_EQ(before.st_ino, after.st_ino);
}

// The board file is never written, whichever way the TRAX name leads to it.
TEST(OutputNames, NoWayToTheBoardFileWritesIt) {
  struct Case {
    const char* script;
    const char* says;
  };
  const Case cases[] = {
      {"$K demo.brd /dev/stdout >>demo.brd", "kalp: demo.brd: TRAX file name error ! (/dev/stdout is the board file itself)\n"},
      {"$K -f demo.brd /proc/self/fd/1 >>demo.brd",
       "kalp: demo.brd: TRAX file name error ! (/proc/self/fd/1 is the board file itself)\n"},
      {"ln -s /dev/stdout l.pcb; $K -f demo.brd l.pcb >>demo.brd",
       "kalp: demo.brd: TRAX file name error ! (l.pcb is the board file itself)\n"},
      {"ln -s demo.brd l.pcb; $K -f demo.brd l.pcb", "kalp: demo.brd: TRAX file name error ! (l.pcb is the board file itself)\n"},
      {"ln -s l2.pcb l.pcb; ln -s demo.brd l2.pcb; $K -f demo.brd l.pcb",
       "kalp: demo.brd: TRAX file name error ! (l.pcb is the board file itself)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    TempDir dir;
    write_file(dir.file("demo.brd"), demo_board());
    const ProcessResult r = bash(c.script, dir.path());
    EXPECT_EQ(255, r.status);
    EXPECT_EQ(c.says, r.err);
    EXPECT_EQ(demo_board(), read_file(dir.file("demo.brd")));
  }
}

// Devices and FIFOs get the file in place, and no file is made for them:
// no O_TMPFILE and no temporary name, as strace shows; nothing is made in
// /dev either.
TEST(OutputNames, DevicesAndFifosAreWrittenInPlaceWithNoTemporaryFile) {
  struct Case {
    const char* script;
    const char* received;  // the file that receives the TRAX file, or ""
    int status;
  };
  const Case cases[] = {
      {"ASAN_OPTIONS=detect_leaks=0 strace -f -o trace -e trace=open,openat,linkat,renameat2 $K demo.brd /dev/null", "", 0},
      {"ASAN_OPTIONS=detect_leaks=0 strace -f -o trace -e trace=open,openat,linkat,renameat2 $K -f demo.brd /dev/null", "", 0},
      {"mkfifo f.pcb; cat f.pcb >got & ASAN_OPTIONS=detect_leaks=0 strace -f -o trace -e trace=open,openat,linkat,renameat2 $K demo.brd f.pcb;"
       " wait",
       "got", 0},
      {"mkdir t; cp demo.brd t/x.brd; mkfifo t/x.pcb; cat t/x.pcb >got & ASAN_OPTIONS=detect_leaks=0 strace -f -o trace "
       "-e trace=open,openat,linkat,renameat2 $K -r t; wait",
       "got", 0},
      {"ASAN_OPTIONS=detect_leaks=0 strace -f -o trace -e trace=open,openat,linkat,renameat2 $K demo.brd /dev/kalp-new.pcb", "", 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    TempDir dir;
    write_file(dir.file("demo.brd"), demo_board());
    const ProcessResult r = bash(c.script, dir.path());
    EXPECT_EQ(c.status, r.status) << r.err;
    const std::string trace = read_file(dir.file("trace"));
    ASSERT_NE(std::string::npos, trace.find(".brd")) << trace;
    EXPECT_EQ(std::string::npos, trace.find("O_TMPFILE")) << trace;
    EXPECT_EQ(std::string::npos, trace.find(".kalp-")) << trace;
    if (*c.received != '\0') {
      EXPECT_EQ(demo_trax(), read_file(dir.file(c.received)));
    }
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status("/dev/kalp-new.pcb")));
}

// Inside a tree that -o or -r writes, a link is never written through,
// whether it stands where a folder or where a TRAX file should be.
TEST(OutputTrees, ALinkInTheTreeIsRefused) {
  struct Case {
    const char* setup;
    const char* args;
    const char* says;
  };
  const Case cases[] = {
      {"ln -s ../victim out/a", "-r -f -o out tree", "kalp: tree/a/X.brd: TRAX file name error ! (cannot create the "
                                                     "folder out/a: Not a directory)\n"},
      {"mkdir out/a; ln -s ../../victim/X.pcb out/a/X.pcb", "-r -f -o out tree",
       "kalp: out/a/X.pcb: is a link - not written\n"},
      {"ln -s ../../victim/X.pcb tree/a/X.pcb", "-r -f tree", "kalp: tree/a/X.pcb: is a link - not written\n"},
      {"ln -s ../../victim/X.pcb tree/a/X.pcb", "-r tree", "kalp: tree/a/X.pcb: is a link - not written\n"},
      {"ln -s ../victim/X.pcb out/X.pcb", "-f -o out tree/a/X.brd", "kalp: out/X.pcb: is a link - not written\n"},
      {"ln -s ../victim/X.pcb out/X.pcb", "-f tree/a/X.brd out/", "kalp: out/X.pcb: is a link - not written\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.setup) + "; kalp " + c.args);
    TempDir dir;
    fs::create_directories(dir.file("tree/a"));
    fs::create_directories(dir.file("victim"));
    fs::create_directories(dir.file("out"));
    write_file(dir.file("tree/a/X.brd"), demo_board());
    write_file(dir.file("victim/X.pcb"), "VICTIM");
    const ProcessResult r = bash(std::string(c.setup) + "; $K " + c.args, dir.path());
    EXPECT_EQ(255, r.status);
    EXPECT_EQ(c.says, r.err);
    EXPECT_EQ("VICTIM", read_file(dir.file("victim/X.pcb")));
    EXPECT_EQ(std::vector<std::string>{"X.pcb"}, names_in(dir.file("victim")));
  }
}

// A folder of the tree that another process turns into a link to a folder
// outside, and back, over and over while the batch runs: no file is ever
// written outside the tree. The folder and the link swap places in one step
// (renameat2 with RENAME_EXCHANGE).
TEST(OutputTrees, AFolderFlippedToALinkDuringTheRunSendsNothingOutside) {
  TempDir dir;
  fs::create_directories(dir.file("tree/a"));
  fs::create_directories(dir.file("victim"));
  fs::create_directories(dir.file("out/a"));
  for (int i = 0; i < 150; ++i) write_file(dir.file("tree/a/B" + std::to_string(i) + ".brd"), demo_board());
  ASSERT_EQ(0, ::symlink("../victim", dir.file("tree/a.link").c_str()));
  ASSERT_EQ(0, ::symlink("../victim", dir.file("out/a.link").c_str()));
  for (const char* flipped : {"tree", "out"}) {
    for (int run = 0; run < 50; ++run) {
      SCOPED_TRACE(std::string(flipped) + "/a flipped, run " + std::to_string(run));
      std::atomic<bool> stop{false};
      const std::string a = dir.file(std::string(flipped) + "/a");
      const std::string link = a + ".link";
      std::thread flipper([&] {
        while (!stop.load()) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
      });
      const ProcessResult r = std::string(flipped) == "tree"
                                  ? run_process({KALP_EXE, "-r", "-f", "tree"}, "", dir.path())
                                  : run_process({KALP_EXE, "-r", "-f", "-o", "out", "tree"}, "", dir.path());
      stop.store(true);
      flipper.join();
      // The folder back in its place for the next run.
      if (is_link(a)) {
        ASSERT_EQ(0, ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE));
      }
      EXPECT_TRUE(r.status == 0 || r.status == 255) << r.status;
      ASSERT_EQ(std::vector<std::string>{}, names_in(dir.file("victim"))) << r.err;
    }
  }
}

// A tree deeper than any path the system takes in one name is walked and
// written all the way down. Made and removed one folder at a time, from the
// folder above.
TEST(OutputTrees, ATreeSixThousandFoldersDeepConverts) {
  TempDir dir;
  constexpr int kDepth = 6000;
  int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, ::mkdirat(fd, "deep", 0755));
  int at = ::openat(fd, "deep", O_RDONLY | O_DIRECTORY);
  ::close(fd);
  for (int i = 0; i < kDepth; ++i) {
    ASSERT_EQ(0, ::mkdirat(at, "d", 0755));
    const int next = ::openat(at, "d", O_RDONLY | O_DIRECTORY);
    ::close(at);
    ASSERT_GE(next, 0);
    at = next;
  }
  const int board = ::openat(at, "X.brd", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(board, 0);
  ASSERT_EQ(static_cast<ssize_t>(demo_board().size()), ::write(board, demo_board().data(), demo_board().size()));
  ::close(board);
  ::close(at);

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{KALP_EXE, "-r", "deep"}, std::vector<std::string>{KALP_EXE, "-r", "-o", "out", "deep"}}) {
    const ProcessResult r = run_process(args, "", dir.path());
    EXPECT_EQ(0, r.status) << r.err.substr(0, 300);
  }
  // Read back one folder at a time.
  for (const char* root : {"deep", "out"}) {
    SCOPED_TRACE(root);
    int walk = ::open(dir.file(root).c_str(), O_RDONLY | O_DIRECTORY);
    for (int i = 0; i < kDepth && walk >= 0; ++i) {
      const int next = ::openat(walk, "d", O_RDONLY | O_DIRECTORY);
      ::close(walk);
      walk = next;
    }
    ASSERT_GE(walk, 0);
    const int trax = ::openat(walk, "X.pcb", O_RDONLY);
    ::close(walk);
    ASSERT_GE(trax, 0);
    std::string got(demo_trax().size() + 1, '\0');
    got.resize(static_cast<std::size_t>(std::max<ssize_t>(0, ::read(trax, got.data(), got.size()))));
    ::close(trax);
    EXPECT_EQ(demo_trax(), got);
  }
  EXPECT_EQ(0, run_process({"rm", "-rf", "deep", "out"}, "", dir.path()).status);
}

// -f keeps what the old file had: its permission bits and, for root, its
// owner and group; another hard link of the old file keeps the old contents.
TEST(OutputForce, TheNewFileKeepsTheOldOnesModeAndOwner) {
  TempDir dir;
  write_file(dir.file("a.brd"), demo_board());
  write_file(dir.file("a.pcb"), "old");
  ASSERT_EQ(0, ::chmod(dir.file("a.pcb").c_str(), 0600));
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(0, ::chown(dir.file("a.pcb").c_str(), 65534, 65534));
  }
  ASSERT_EQ(0, ::link(dir.file("a.pcb").c_str(), dir.file("other.pcb").c_str()));
  for (int run = 0; run < 2; ++run) {
    const ProcessResult r = run_process({KALP_EXE, "-f", "a.brd"}, "", dir.path());
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(demo_trax(), read_file(dir.file("a.pcb")));
    struct stat st {};
    ASSERT_EQ(0, ::stat(dir.file("a.pcb").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    if (root) {
      EXPECT_EQ(65534u, st.st_uid);
      EXPECT_EQ(65534u, st.st_gid);
    }
    EXPECT_EQ(1u, st.st_nlink);
    EXPECT_EQ("old", read_file(dir.file("other.pcb")));
  }
}

}  // namespace
}  // namespace kalp::test

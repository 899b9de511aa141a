// The command line's TRAX file writer on each of its paths, chosen in memory:
// the unnamed temporary file and the ways it gets its name, and the named
// temporary file that file systems without O_TMPFILE get, with its removal on
// signals and at exit.
#include "trax_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "board_builder.h"
#include "command_line.h"
#include "child_process.h"

namespace kalp::test {
namespace {

namespace fs = std::filesystem;

// Sorted because a directory iterator gives no fixed order. Names that begin with a dot are listed
// too, so a leftover temporary file makes the comparisons fail.
std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

struct Way {
  const char* name;
  TraxOutputOptions options;
};

// Each entry changes one option and leaves the others at their defaults, so a failing case points
// at a single path. Every TEST_P below runs once for each entry.
std::vector<Way> ways() {
  TraxOutputOptions unnamed, empty_path, copied, named;
  empty_path.first_link = UnnamedLink::empty_path;
  copied.first_link = UnnamedLink::copy;
  named.named_temporary = true;
  return {{"unnamed, linked through /proc", unnamed},
          {"unnamed, linked by descriptor", empty_path},
          {"unnamed, copied into a named file", copied},
          {"named temporary file", named}};
}

// Works on its own copy, so the test parameter, which the other tests share, stays without force.
TraxOutputOptions forced(TraxOutputOptions o) {
  o.force = true;
  return o;
}

// Writes `text` and closes, as a run does; commit() is left to the test.
std::unique_ptr<TraxOutput> written(const std::string& name, const std::string& text, const TraxOutputOptions& o) {
  TraxOutput::Opened opened = TraxOutput::open(name, std::nullopt, o);
  // An ASSERT cannot be used in a function that returns a value, so a refused open is recorded
  // here and handed on as null; callers that go on to use the result assert it first.
  EXPECT_TRUE(opened.output) << name << ": refusal " << static_cast<int>(opened.refusal) << ", errno " << opened.error;
  if (!opened.output) return nullptr;
  opened.output->write(text);
  EXPECT_TRUE(opened.output->close());
  return std::move(opened.output);
}

class TraxOutputWays : public ::testing::TestWithParam<Way> {
 protected:
  // The umask belongs to the whole process and decides the mode of new files. It is fixed here so
  // that the mode check does not depend on the user's setting, and put back after each test.
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }
  TempDir dir;
  mode_t old_umask_ = 0;
};

TEST_P(TraxOutputWays, ANewFileAppearsWholeWithTheModeOfANewFile) {
  const std::string name = dir.file("new.pcb");
  std::unique_ptr<TraxOutput> out = written(name, "PCB FILE 4\r\nENDPCB", GetParam().options);
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->in_place());
  // Listed between close() and commit(), when the content is complete but must not yet be seen
  // under its final name.
  const std::vector<std::string> before = names_in(dir.path());
  if (GetParam().options.named_temporary) {
    ASSERT_EQ(1u, before.size());
    // A result of 0 from find() means that the name begins with this prefix; what follows it is
    // left open.
    EXPECT_EQ(0u, before[0].find(".new.pcb.kalp-")) << before[0];
  } else {
    EXPECT_EQ((std::vector<std::string>{}), before) << "visible before its commit";
  }
  EXPECT_TRUE(out->commit());
  out.reset();
  EXPECT_EQ("PCB FILE 4\r\nENDPCB", read_file(name));
  struct stat st {};
  ASSERT_EQ(0, ::stat(name.c_str(), &st));
  // The mask drops the file type bits. An ordinary new file asks for 0666, and the umask 022
  // leaves 0644 of it.
  EXPECT_EQ(0644u, st.st_mode & 07777);
  EXPECT_EQ((std::vector<std::string>{"new.pcb"}), names_in(dir.path()));
}

TEST_P(TraxOutputWays, AFileThatIsNotCommittedLeavesNothing) {
  std::unique_ptr<TraxOutput> out = written(dir.file("gone.pcb"), std::string(300000, 'x'), GetParam().options);
  // Destroying the output without a commit() has to clean up by itself, whether or not the file
  // had a name by then.
  out.reset();
  EXPECT_EQ((std::vector<std::string>{}), names_in(dir.path()));
}

TEST_P(TraxOutputWays, ANameTakenMeanwhileIsNotReplacedWithoutForce) {
  const std::string name = dir.file("taken.pcb");
  std::unique_ptr<TraxOutput> out = written(name, "new", GetParam().options);
  ASSERT_TRUE(out);
  // The name was free when the file was opened, so only commit() can notice it. It must refuse
  // without first replacing the file that is there.
  write_file(name, "came first");
  EXPECT_FALSE(out->commit());
  EXPECT_EQ(TraxRefusal::exists, out->refusal());
  out.reset();
  EXPECT_EQ("came first", read_file(name));
  EXPECT_EQ((std::vector<std::string>{"taken.pcb"}), names_in(dir.path()));
}

TEST_P(TraxOutputWays, ForceReplacesAFileAndWhatALinkLeadsTo) {
  write_file(dir.file("old.pcb"), "old");
  ASSERT_EQ(0, ::mkdir(dir.file("elsewhere").c_str(), 0755));
  write_file(dir.file("elsewhere/target"), "target");
  // The link's target is relative, so it is resolved from the folder that holds the link, not from
  // the working directory of the test.
  ASSERT_EQ(0, ::symlink("elsewhere/target", dir.file("link.pcb").c_str()));
  ASSERT_EQ(0, ::symlink("nowhere", dir.file("dangling.pcb").c_str()));
  const TraxOutputOptions o = forced(GetParam().options);
  for (const char* name : {"old.pcb", "link.pcb", "later.pcb", "dangling.pcb"}) {
    std::unique_ptr<TraxOutput> out = written(dir.file(name), "new", o);
    ASSERT_TRUE(out) << name;
    // A name that is taken only after the file was opened is replaced too.
    if (std::string(name) == "later.pcb") write_file(dir.file(name), "came first");
    EXPECT_TRUE(out->commit()) << name << ": errno " << out->error();
    EXPECT_EQ("new", read_file(dir.file(name))) << name;
  }
  // The link leads where it led, to the new file, made in that file's folder;
  // a link that leads nowhere is a name like any other, replaced by the file.
  struct stat st {};
  // lstat() looks at the link itself; stat() would follow it and could not tell a kept link from a
  // file put in its place.
  ASSERT_EQ(0, ::lstat(dir.file("link.pcb").c_str(), &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(0, ::lstat(dir.file("dangling.pcb").c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ("new", read_file(dir.file("elsewhere/target")));
  // The new file replaced the target in this folder, so a temporary file left behind would show up
  // here and not beside the link.
  EXPECT_EQ((std::vector<std::string>{"target"}), names_in(dir.file("elsewhere")));
  EXPECT_EQ((std::vector<std::string>{"dangling.pcb", "elsewhere", "later.pcb", "link.pcb", "old.pcb"}),
            names_in(dir.path()));
}

TEST_P(TraxOutputWays, ATakenNameIsLookedAtWhenTheFileIsCommitted) {
  write_file(dir.file("board.brd"), "board");
  write_file(dir.file("old.pcb"), "old");
  ASSERT_EQ(0, ::symlink("board.brd", dir.file("soft.pcb").c_str()));
  // A hard link shares the board's inode under another name, so comparing paths would miss it. The
  // identity is read from an open descriptor and still serves after that is closed.
  ASSERT_EQ(0, ::link(dir.file("board.brd").c_str(), dir.file("hard.pcb").c_str()));
  ASSERT_EQ(0, ::mkdir(dir.file("folder").c_str(), 0755));
  const int board_fd = ::open(dir.file("board.brd").c_str(), O_RDONLY);
  const std::optional<FileIdentity> board = identity_of(board_fd);
  ::close(board_fd);
  ASSERT_TRUE(board);
  struct Case {
    const char* name;
    bool force;
    TraxRefusal refusal;
  };
  // soft.pcb without force expects is_board and not exists: being the board outweighs being taken.
  // With force the board and a folder are still refused.
  for (const Case& c : {Case{"old.pcb", false, TraxRefusal::exists}, Case{"soft.pcb", false, TraxRefusal::is_board},
                        Case{"soft.pcb", true, TraxRefusal::is_board}, Case{"hard.pcb", true, TraxRefusal::is_board},
                        Case{"board.brd", true, TraxRefusal::is_board}, Case{"folder", true, TraxRefusal::is_folder}}) {
    TraxOutputOptions o = GetParam().options;
    o.force = c.force;
    TraxOutput::Opened opened = TraxOutput::open(dir.file(c.name), board, o);
    // A name that exists when the file is opened is refused at once.
    if (!opened.output) {
      EXPECT_EQ(c.refusal, opened.refusal) << c.name;
      continue;
    }
    // Reached when open() let the taken name pass. Then commit() must refuse it for the same
    // reason, so the table holds for both moments.
    opened.output->write("new");
    ASSERT_TRUE(opened.output->close());
    EXPECT_FALSE(opened.output->commit()) << c.name;
    EXPECT_EQ(c.refusal, opened.output->refusal()) << c.name;
  }
  EXPECT_EQ("old", read_file(dir.file("old.pcb")));
  EXPECT_EQ("board", read_file(dir.file("board.brd")));
  EXPECT_EQ((std::vector<std::string>{"board.brd", "folder", "hard.pcb", "old.pcb", "soft.pcb"}), names_in(dir.path()));

  // A folder that is not there gives no file at all.
  const TraxOutput::Opened missing = TraxOutput::open(dir.file("missing/x.pcb"), board, GetParam().options);
  EXPECT_FALSE(missing.output);
  EXPECT_EQ(TraxRefusal::system, missing.refusal);
  EXPECT_EQ(ENOENT, missing.error);
}

TEST_P(TraxOutputWays, DevicesReceiveTheFileInPlace) {
  for (const bool force : {false, true}) {
    TraxOutputOptions o = GetParam().options;
    o.force = force;
    std::unique_ptr<TraxOutput> out = written("/dev/null", "PCB FILE 4\r\nENDPCB", o);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->commit());
    EXPECT_TRUE(out->in_place());
    // Not every system has /dev/full. Without it only the rest of this pass is skipped, and
    // /dev/null is still tried with and without force.
    if (::access("/dev/full", W_OK) != 0) continue;
    // Written in place from the start: the write fails when the sink is closed.
    TraxOutput::Opened full = TraxOutput::open("/dev/full", std::nullopt, o);
    ASSERT_TRUE(full.output);
    out = std::move(full.output);
    out->write("PCB FILE 4\r\nENDPCB");
    // /dev/full answers each write with ENOSPC. The 18 bytes wait in the buffer, so the error
    // comes up at close(), and commit() must go on reporting it.
    EXPECT_FALSE(out->close());
    EXPECT_FALSE(out->commit());
    EXPECT_TRUE(out->in_place());
    EXPECT_EQ(TraxRefusal::system, out->refusal());
    EXPECT_EQ(ENOSPC, out->error());
  }
  struct stat st {};
  ASSERT_EQ(0, ::stat("/dev/null", &st));
  // Still a character device: even with force, no regular file was moved over the name.
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

// GoogleTest accepts only letters, digits and underscores here, so "named temporary file" becomes
// named_temporary_file. The cast matters because isalnum() is undefined for negative values.
INSTANTIATE_TEST_SUITE_P(Paths, TraxOutputWays, ::testing::ValuesIn(ways()), [](const auto& info) {
  std::string name;
  for (const char c : std::string(info.param.name)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
});

// In a child: a named temporary file is written, then the child waits on
// `ready` for what the parent does to it.
pid_t child_with_a_temporary(const std::string& name, int ready, bool when_needed) {
  // Only the parent returns from this function. The child stays in the loop at the end until a
  // signal kills it, or leaves through _exit(), which skips the exit handlers it inherited from
  // the test program.
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (when_needed) {
    remove_temporaries_on_signals_when_needed();
  } else {
    remove_temporaries_on_signals();
  }
  TraxOutputOptions o;
  o.named_temporary = true;
  TraxOutput::Opened opened = TraxOutput::open(name, std::nullopt, o);
  if (!opened.output) ::_exit(3);
  opened.output->write(std::string(100000, 'x'));
  opened.output->flush();
  // Sent only after the file has been opened and flushed, so a parent that has read this byte can
  // rely on finding the file in the folder.
  if (::write(ready, "r", 1) != 1) ::_exit(4);
  for (;;) ::pause();
}

TEST(TraxOutput, SignalsRemoveTheNamedTemporaryFile) {
  for (const bool when_needed : {false, true})
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
      SCOPED_TRACE(when_needed ? "signals taken with the first temporary file" : "signals taken at start");
      TempDir dir;
      int pipe_fds[2];
      ASSERT_EQ(0, ::pipe(pipe_fds));
      const pid_t pid = child_with_a_temporary(dir.file("out.pcb"), pipe_fds[1], when_needed);
      ::close(pipe_fds[1]);
      char c = 0;
      // The parent has closed its own copy of the write end, so if the child dies early this read
      // returns 0 and the test fails instead of hanging.
      ASSERT_EQ(1, ::read(pipe_fds[0], &c, 1));
      ::close(pipe_fds[0]);
      const std::vector<std::string> during = names_in(dir.path());
      ASSERT_EQ(1u, during.size());
      EXPECT_EQ(0u, during[0].find(".out.pcb.kalp-")) << during[0];
      ::kill(pid, sig);
      int status = 0;
      ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
      // The child must die of the signal itself. A handler that cleaned up and then exited
      // normally would hide from the parent why the program ended.
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "signal " << sig << ", status " << status;
      EXPECT_EQ((std::vector<std::string>{}), names_in(dir.path())) << "signal " << sig;
    }
}

TEST(TraxOutput, ExitRemovesTheNamedTemporaryFile) {
  TempDir dir;
  const pid_t pid = ::fork();
  // The child ends in std::exit(), which runs exit handlers but destroys no local objects. So
  // neither the output's destructor nor that of TempDir does the cleaning, and the folder is still
  // there for the parent to look into.
  if (pid == 0) {
    remove_temporaries_on_signals();
    TraxOutputOptions o;
    o.named_temporary = true;
    TraxOutput::Opened opened = TraxOutput::open(dir.file("out.pcb"), std::nullopt, o);
    if (!opened.output) ::_exit(3);
    opened.output->write("PCB FILE 4\r\n");
    opened.output->flush();
    // The file is still open and unnamed when the program ends.
    std::exit(names_in(dir.path()).size() == 1 ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
  // Status 0 also proves that the temporary file existed just before the exit; without it the
  // empty folder below would prove nothing.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ((std::vector<std::string>{}), names_in(dir.path()));
}

// The command line in memory, where the run can be told that memory runs out.
TEST(CommandLineInMemory, RunningOutOfMemoryLeavesNoNewFileAndKeepsTheOldOne) {
  TempDir dir;
  const fixture::Bytes board = fixture::build(fixture::demo_board());
  write_file(dir.file("a.brd"), std::string(board.begin(), board.end()));
  write_file(dir.file("kept.pcb"), "the old file");
  // All runs write through this one descriptor and share its offset, so their messages follow each
  // other. The file lies in the same folder and therefore appears in the final listing.
  const int err = ::open(dir.file("messages").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(err, 0);
  for (const bool named : {false, true}) {
    CommandLineContext context;
    context.err_fd = err;
    // These runs take place inside the test program, so they are told to leave its signal handling
    // alone.
    context.handle_signals = false;
    context.output.named_temporary = named;
    for (const RunBuffer buffer : {RunBuffer::output, RunBuffer::tracks}) {
      context.run.fail_allocation = buffer;
      // No output is named here, so the run would write a.pcb beside the board. The next call
      // names an existing file and passes -f, so only the failed allocation keeps that file from
      // being replaced.
      EXPECT_EQ(255, command_line_main({"kalp", dir.file("a.brd")}, context));
      EXPECT_EQ(255, command_line_main({"kalp", "-f", dir.file("a.brd"), dir.file("kept.pcb")}, context));
    }
  }
  ::close(err);
  EXPECT_EQ("the old file", read_file(dir.file("kept.pcb")));
  EXPECT_EQ((std::vector<std::string>{"a.brd", "kept.pcb", "messages"}), names_in(dir.path()));
  const std::string a = "kalp: " + dir.file("a.brd") + ": ";
  // The messages of one pair of calls, three lines for each. Two kinds of temporary file times two
  // failing buffers make four such pairs.
  const std::string once = a + "***No enough memory ! \n" + a + "***Convert Abort ! \n" + a + dir.file("a.pcb") +
                           " not written\n" + a + "***No enough memory ! \n" + a + "***Convert Abort ! \n" + a +
                           dir.file("kept.pcb") + " not written\n";
  EXPECT_EQ(once + once + once + once, read_file(dir.file("messages")));
}

}  // namespace
}  // namespace kalp::test

// Boards on a file system whose reads fail from a byte on: every program
// ends by itself with the system's error and keeps what came before it; a
// board cut short this way is damaged, and its TRAX file holds exactly what
// the bytes before the failure give. Each run is guarded by a timeout that
// only tells a hang from an end.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "board_builder.h"
#include "failfs.h"
#include "kalp.h"
#include "child_process.h"

namespace kalp::test {
namespace {

// The guard: a hang ends as a kill, never as a status of kalp's own.
std::vector<std::string> guarded(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"timeout", "-s", "KILL", "60"});
  return argv;
}

const fixture::Bytes& big_board() {
  static const fixture::Bytes bytes = fixture::build(fixture::max_board(1.0));
  return bytes;
}

// The byte that the messages give as the one that could not be read, from
// "the file cannot be read past byte N (Input/output error)".
std::optional<std::uint64_t> failed_at(const std::string& messages) {
  const std::string key = "the file cannot be read past byte ";
  const std::size_t at = messages.find(key);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t end = messages.find(" (Input/output error) !", at);
  if (end == std::string::npos) return std::nullopt;
  return std::stoull(messages.substr(at + key.size(), end - at - key.size()));
}

// What kalp makes of the board's first `n` bytes when reading fails there.
std::string trax_of_bytes_before(std::uint64_t n) {
  MemorySource in(std::span<const std::uint8_t>(big_board().data(), n), EIO);
  StringSink out;
  std::ostringstream console;
  kalp_convert(in, out, console);
  return out.text();
}

class ReadFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs.mounted());
    for (int i = 0; i < 8; ++i) {
      write_file(fs.backing() + "/b" + std::to_string(i) + ".brd",
                 std::string(big_board().begin(), big_board().end()));
    }
  }
  std::string board(int i) const { return fs.root() + "/b" + std::to_string(i) + ".brd"; }

  // The components, the board edge and the tracks are lent from a mapping;
  // the head is read.
  const std::vector<std::uint64_t> offsets = {0, 100000, 400000, 1000000};
  FailFs fs;
  TempDir out;
};

// The error and its place in the messages, and the TRAX file that the bytes
// before that place give.
void expect_cut(const std::string& messages, std::uint64_t offset, const std::string& trax_file,
                const std::string& what) {
  const std::optional<std::uint64_t> at = failed_at(messages);
  ASSERT_TRUE(at) << what << ": " << messages;
  EXPECT_LE(*at, offset) << what;
  EXPECT_TRUE(trax_of_bytes_before(*at) == read_file(trax_file)) << what;
}

TEST_F(ReadFaults, TheCommandLineEndsWithTheError) {
  for (const std::uint64_t offset : offsets) {
    fs.set("read EIO " + std::to_string(offset));
    const std::string trax = out.file("b0." + std::to_string(offset) + ".pcb");
    const ProcessResult r = run_process(guarded({KALP_EXE, board(0), trax}), "");
    EXPECT_EQ(255, r.status) << offset << ": " << r.err;
    EXPECT_EQ(0, r.err.find("kalp: " + board(0) + ": ***")) << r.err;
    expect_cut(r.err, offset, trax, "offset " + std::to_string(offset));
  }
}

TEST_F(ReadFaults, TheDialogueEndsWithTheError) {
  for (const std::uint64_t offset : offsets) {
    fs.set("read EIO " + std::to_string(offset));
    const std::string trax = out.file("d." + std::to_string(offset) + ".pcb");
    const ProcessResult r = run_process(guarded({KALP_EXE}), board(0) + "\n" + trax + "\n");
    EXPECT_EQ(255, r.status) << offset << ": " << r.out;
    expect_cut(r.out, offset, trax, "offset " + std::to_string(offset));
  }
}

TEST_F(ReadFaults, EightBoardsAtOnceEachEndWithTheError) {
  for (const std::uint64_t offset : offsets) {
    fs.set("read EIO " + std::to_string(offset));
    const std::string dir = out.file("j" + std::to_string(offset));
    std::vector<std::string> argv = {KALP_EXE, "-j", "8", "-o", dir};
    for (int i = 0; i < 8; ++i) argv.push_back(board(i));
    const ProcessResult r = run_process(guarded(argv), "");
    EXPECT_EQ(255, r.status) << offset << ": " << r.err;
    for (int i = 0; i < 8; ++i) {
      const std::string prefix = "kalp: " + board(i) + ": ";
      std::string messages;
      std::istringstream lines(r.err);
      for (std::string line; std::getline(lines, line);) {
        if (line.starts_with(prefix)) messages += line + "\n";
      }
      expect_cut(messages, offset, dir + "/b" + std::to_string(i) + ".pcb",
                 "board " + std::to_string(i) + ", offset " + std::to_string(offset));
    }
  }
}

TEST_F(ReadFaults, KalpviewEndsWithTheError) {
  for (const std::uint64_t offset : offsets) {
    fs.set("read EIO " + std::to_string(offset));
    const std::string svg = out.file("v." + std::to_string(offset) + ".svg");
    const ProcessResult r = run_process(guarded({KALPVIEW_EXE, board(0), svg}), "");
    EXPECT_GT(r.status, 0) << offset << ": " << r.err;
    EXPECT_NE(124, r.status);
    if (offset == 0) {
      // Its first bytes, which tell a TRAX file from a board, cannot be read.
      EXPECT_EQ("kalpview: " + board(0) + ": cannot read: Input/output error\n", r.err);
      continue;
    }
    const std::optional<std::uint64_t> at = failed_at(r.err);
    ASSERT_TRUE(at) << offset << ": " << r.err;
    EXPECT_LE(*at, offset);
  }
}

}  // namespace
}  // namespace kalp::test

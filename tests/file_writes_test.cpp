// The writes of a file's chunks: every byte arrives, in order, whatever the
// descriptor leads to, no block stays reserved past the end of a file written
// whole, and a failing destination is a failed write.
#include "file_writes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "child_process.h"

namespace kalp {
namespace {

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i * 7 % 26);
  return s;
}

// Chunks of a sink's size, and a last one that is shorter.
bool write_in_chunks(ChunkWrites& writes, int fd, const std::string& bytes, std::size_t chunk) {
  for (std::size_t at = 0; at < bytes.size(); at += chunk) {
    if (!writes.write(fd, bytes.data() + at, std::min(chunk, bytes.size() - at))) return false;
  }
  return true;
}

TEST(ChunkWrites, ARegularFileGetsEveryByteAndNoBlockPastItsEnd) {
  test::TempDir dir;
  const std::string name = dir.file("out.pcb");
  const std::string bytes = pattern(5 * 65536 + 1234);
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  ASSERT_GE(fd, 0);
  ChunkWrites writes(fd);
  EXPECT_TRUE(write_in_chunks(writes, fd, bytes, 65536));
  ASSERT_EQ(0, ::fsync(fd));
  struct stat st{};
  ASSERT_EQ(0, ::fstat(fd, &st));
  ::close(fd);
  EXPECT_EQ(bytes, test::read_file(name));
  // The data's blocks, and at most one block of the file system's own for
  // the list of its pieces.
  const auto data_blocks = (static_cast<std::uint64_t>(st.st_size) + 4095) / 4096;
  EXPECT_LE(static_cast<std::uint64_t>(st.st_blocks) * 512, (data_blocks + 1) * 4096);
}

TEST(ChunkWrites, AFileOpenedForAppendingGrowsAtItsEnd) {
  test::TempDir dir;
  const std::string name = dir.file("out.pcb");
  test::write_file(name, "before ");
  const int fd = ::open(name.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  ChunkWrites writes(fd);
  const std::string bytes = pattern(3 * 4096 + 5);
  EXPECT_TRUE(write_in_chunks(writes, fd, bytes, 4096));
  ::close(fd);
  EXPECT_EQ("before " + bytes, test::read_file(name));
}

TEST(ChunkWrites, AFullDeviceIsAFailedWriteThatTellsWhy) {
  const int fd = ::open("/dev/full", O_WRONLY);
  if (fd < 0) GTEST_SKIP() << "no /dev/full here";
  ChunkWrites writes(fd);
  errno = 0;
  EXPECT_FALSE(writes.write(fd, "abc", 3));
  EXPECT_EQ(ENOSPC, errno);
  ::close(fd);
}

}  // namespace
}  // namespace kalp

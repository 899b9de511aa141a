// The failing file system fails what each rule names and nothing else, so
// that the fault tests that mount it test kalp and not the file system.
#include "failfs.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace kalp::test {
namespace {

// Gives 0 or an errno value. The descriptor is closed after a failed write too, and the write's
// errno is saved before close can overwrite it; the write's error wins over the close's. A short
// write sets no errno, so it counts as ENOSPC.
int write_file(const std::string& path, const std::string& bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return errno;
  ssize_t n = write(fd, bytes.data(), bytes.size());
  int write_error = n == static_cast<ssize_t>(bytes.size()) ? 0 : (n < 0 ? errno : ENOSPC);
  int close_error = close(fd) == 0 ? 0 : errno;
  return write_error ? write_error : close_error;
}

TEST(FailFs, APlainMountPassesEverythingThrough) {
  FailFs fs;
  ASSERT_TRUE(fs.mounted());
  ASSERT_EQ(0, write_file(fs.root() + "/a", "hello"));
  struct stat st;
  ASSERT_EQ(0, stat((fs.backing() + "/a").c_str(), &st));
  EXPECT_EQ(5, st.st_size);
  EXPECT_EQ(0, link((fs.root() + "/a").c_str(), (fs.root() + "/b").c_str()));
  EXPECT_EQ(0, renameat2(AT_FDCWD, (fs.root() + "/b").c_str(), AT_FDCWD, (fs.root() + "/c").c_str(),
                         RENAME_NOREPLACE));
  EXPECT_EQ(0, mkfifo((fs.root() + "/fifo").c_str(), 0644));
  // O_TMPFILE never works here, as on the file systems of old disks' drivers.
  EXPECT_LT(open(fs.root().c_str(), O_TMPFILE | O_WRONLY, 0600), 0);
}

TEST(FailFs, EachRuleFailsItsOperation) {
  FailFs fs;
  ASSERT_TRUE(fs.mounted());
  ASSERT_EQ(0, write_file(fs.root() + "/a", std::string(20000, 'x')));

  // write_file hands on an error from close as well as from write, so EIO is seen whichever of the
  // two calls reports it.
  fs.set("flush EIO");
  EXPECT_EQ(EIO, write_file(fs.root() + "/b", "data"));
  fs.set("write ENOSPC");
  EXPECT_EQ(ENOSPC, write_file(fs.root() + "/b", "data"));
  fs.set("link EPERM");
  EXPECT_NE(0, link((fs.root() + "/a").c_str(), (fs.root() + "/l").c_str()));
  EXPECT_EQ(EPERM, errno);
  // Only a rename with flags may fail under this rule: the plain rename below must succeed, and it
  // also makes the file "n" that the read check opens.
  fs.set("rename_flags EINVAL");
  EXPECT_NE(0, renameat2(AT_FDCWD, (fs.root() + "/a").c_str(), AT_FDCWD, (fs.root() + "/n").c_str(),
                         RENAME_NOREPLACE));
  EXPECT_EQ(EINVAL, errno);
  EXPECT_EQ(0, rename((fs.root() + "/a").c_str(), (fs.root() + "/n").c_str()));

  // The file has 20000 bytes. The read of bytes 0 to 4095 ends before offset 8192 and succeeds;
  // the one at 12288 lies beyond it but still inside the file, so its failure cannot be mistaken
  // for the end of the file.
  fs.set("read EIO 8192");
  int fd = open((fs.root() + "/n").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::vector<char> buffer(4096);
  EXPECT_EQ(4096, pread(fd, buffer.data(), buffer.size(), 0));
  EXPECT_EQ(-1, pread(fd, buffer.data(), buffer.size(), 12288));
  EXPECT_EQ(EIO, errno);
  close(fd);

  fs.set("");
  EXPECT_EQ(0, write_file(fs.root() + "/b", "data"));
}

}  // namespace
}  // namespace kalp::test

/*
 * Runs a helper program that keeps a file system mounted for the lifetime of one object. The
 * constructor makes a temporary folder, writes an empty rule set, spawns the helper and polls
 * until the mount shows. The destructor goes the other way: it unmounts, waits for the helper to
 * end, then deletes the folder. Both judge the mount by is_mount_point, not by what the helper
 * reports. Rules travel through a file whose path the helper gets at its start and which set()
 * replaces.
 */
#include "failfs.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

extern char** environ;

namespace kalp::test {
namespace {

// A mounted folder has another device number than its parent; before the mount both share one. A
// failed stat counts as not mounted.
bool is_mount_point(const std::string& path, const std::string& parent) {
  struct stat a, b;
  return stat(path.c_str(), &a) == 0 && stat(parent.c_str(), &b) == 0 && a.st_dev != b.st_dev;
}

}  // namespace

FailFs::FailFs() {
  char pattern[] = "/tmp/kalp-failfs.XXXXXX";
  if (!mkdtemp(pattern)) {
    ADD_FAILURE() << "cannot make a folder for the file system";
    return;
  }
  base_ = pattern;
  root_ = base_ + "/mnt";
  backing_ = base_ + "/backing";
  rules_ = base_ + "/rules";
  mkdir(root_.c_str(), 0755);
  mkdir(backing_.c_str(), 0755);
  set("");
  std::string log = base_ + "/failfs.log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::string exe = KALP_FAILFS_EXE;
  // These pointers lead into the strings themselves, which must live until posix_spawn returns.
  std::vector<char*> argv{exe.data(), rules_.data(), backing_.data(), root_.data(), nullptr};
  int rc = posix_spawn(&daemon_, exe.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    daemon_ = -1;
    ADD_FAILURE() << "cannot start " << exe;
    return;
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    if (is_mount_point(root_, base_)) {
      mounted_ = true;
      return;
    }
    int status;
    // The helper ended without mounting. It is reaped here, so daemon_ is cleared: the destructor
    // must not wait for or kill an id that another process may have by then.
    if (waitpid(daemon_, &status, WNOHANG) == daemon_) {
      daemon_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ADD_FAILURE() << "the failing file system did not mount on " << root_ << ": " << text;
}

FailFs::~FailFs() {
  if (base_.empty()) return;
  if (is_mount_point(root_, base_) && umount2(root_.c_str(), 0) != 0) umount2(root_.c_str(), MNT_DETACH);
  if (daemon_ > 0) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status;
    // Zero means that the helper still runs. After 10 seconds it is killed, and the blocking
    // waitpid then reaps it.
    while (waitpid(daemon_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        kill(daemon_, SIGKILL);
        waitpid(daemon_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Never remove through a file system that is still mounted.
  if (is_mount_point(root_, base_)) {
    ADD_FAILURE() << root_ << " is still mounted";
    return;
  }
  std::error_code ignored;
  std::filesystem::remove_all(base_, ignored);
}

void FailFs::set(const std::string& rules) {
  // A new file renamed into place, so the file system never reads half of it
  // and always sees a new modification time.
  std::string part = rules_ + ".part";
  {
    // The stream's own block closes and so flushes the file before the rename.
    std::ofstream out(part, std::ios::trunc);
    out << rules << '\n';
  }
  std::rename(part.c_str(), rules_.c_str());
}

}  // namespace kalp::test

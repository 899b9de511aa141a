// A failing file system mounted for one test: a passthrough over a backing
// folder whose operations fail on command (tools/failfs.cpp).
#pragma once

#include <sys/types.h>

#include <string>

namespace kalp::test {

class FailFs {
 public:
  /// Mounts a new file system over an empty backing folder, both in a new
  /// temporary folder; a failure to mount fails the test that made it.
  FailFs();
  /// Unmounts (lazily when a plain unmount is refused) and removes the folders.
  ~FailFs();
  FailFs(const FailFs&) = delete;
  FailFs& operator=(const FailFs&) = delete;

  bool mounted() const { return mounted_; }
  /// The mount point: what is made here lives in backing().
  const std::string& root() const { return root_; }
  /// The backing folder, to look at or change files beside the file system.
  const std::string& backing() const { return backing_; }
  /// Replaces the rules at once: lines "OPERATION ERRNO_NAME [OFFSET]", for
  /// example "flush EIO", "read EIO 400000", "write ENOSPC", "link EPERM",
  /// "rename_flags EINVAL"; "" is a plain passthrough.
  void set(const std::string& rules);

 private:
  std::string base_, root_, backing_, rules_;
  pid_t daemon_ = -1;
  bool mounted_ = false;
};

}  // namespace kalp::test

// The floor of a batch of small boards on this file system: the system calls
// that kalp makes for each board, with no conversion. Each board of a folder
// is opened (without waiting), looked at, read whole by one pread and closed;
// then a file of the demo board's TRAX size is written for it, unnamed and
// linked (O_TMPFILE, write, linkat, close: a file that is whole or absent)
// or, with "named", made under its name (O_CREAT, write, close: as cp does).
// With JOBS threads (the last argument), each takes the next board.
//
// Usage: batch_floor unnamed|named BOARDS_FOLDER NEW_FOLDER [JOBS]
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: batch_floor unnamed|named BOARDS_FOLDER NEW_FOLDER [JOBS]\n");
    return 2;
  }
  const bool unnamed = std::strcmp(argv[1], "named") != 0;
  const int jobs = argc > 4 ? std::max(1, std::atoi(argv[4])) : 1;
  const int boards = ::open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (boards < 0 || ::mkdir(argv[3], 0777) != 0) {
    std::perror("batch_floor");
    return 1;
  }
  const int out = ::open(argv[3], O_PATH | O_DIRECTORY | O_CLOEXEC);
  std::vector<std::string> names;
  DIR* d = ::fdopendir(::dup(boards));
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') names.emplace_back(e->d_name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  const std::string text(1422, 'x');  // the demo board's TRAX file
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::atomic<bool> by_proc{false};
  auto work = [&] {
    std::vector<char> board(1 << 16);
    for (std::size_t i; (i = next.fetch_add(1)) < names.size();) {
      const int fd = ::openat(boards, names[i].c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      struct stat st {};
      if (fd < 0 || ::fstat(fd, &st) != 0) failed = true;
      if (::pread(fd, board.data(), std::min<std::size_t>(board.size(), st.st_size), 0) < 0) failed = true;
      ::close(fd);
      std::string name = names[i].substr(0, names[i].rfind('.')) + ".pcb";
      int file = unnamed ? ::openat(out, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666)
                         : ::openat(out, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (file < 0 || ::write(file, text.data(), text.size()) != static_cast<ssize_t>(text.size())) failed = true;
      if (unnamed && (by_proc || ::linkat(file, "", out, name.c_str(), AT_EMPTY_PATH) != 0)) {
        // Without the right to link by descriptor, as kalp then does, through /proc.
        by_proc = true;
        char path[40];
        std::snprintf(path, sizeof path, "/proc/self/fd/%d", file);
        if (::linkat(AT_FDCWD, path, out, name.c_str(), AT_SYMLINK_FOLLOW) != 0) failed = true;
      }
      ::close(file);
    }
  };
  std::vector<std::thread> threads;
  for (int t = 1; t < jobs; ++t) threads.emplace_back(work);
  work();
  for (std::thread& t : threads) t.join();
  if (failed) {
    std::fprintf(stderr, "batch_floor: a system call failed\n");
    return 1;
  }
  return 0;
}

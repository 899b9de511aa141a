// failfs: a passthrough file system over a backing folder that fails chosen
// operations on command, for the tests of what kalp does when a disk fails.
//
//   failfs RULES BACKING MOUNTPOINT [FUSE options]
//
// RULES is a file of lines "OPERATION ERRNO_NAME [OFFSET]", read again
// at every operation; an empty or missing file is a plain passthrough.
// Operations: read and write (fail when the request reaches byte OFFSET or
// beyond; from byte 0 without an offset), flush (close() reports it), fsync,
// create (new files, O_TMPFILE never works here), link, rename_flags
// (renameat2 with any flag; a plain rename works), rename, mkdir, unlink,
// chmod, chown, open. "write ENOSPC" is a full disk; "statfs full" makes statfs
// report no free blocks.
#define FUSE_USE_VERSION 31
#include <fuse.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Rule {
  std::string operation;
  int error = 0;
  off_t offset = 0;
};

int backing_fd = -1;
std::string rules_path;
std::mutex rules_mutex;
std::vector<Rule> rules;

int errno_by_name(const std::string& name) {
  static const struct {
    const char* name;
    int value;
  } names[] = {{"EIO", EIO},         {"ENOSPC", ENOSPC}, {"EPERM", EPERM},   {"EACCES", EACCES},
               {"EINVAL", EINVAL},   {"EROFS", EROFS},   {"EDQUOT", EDQUOT}, {"ENOSYS", ENOSYS},
               {"EOPNOTSUPP", EOPNOTSUPP}, {"EFBIG", EFBIG}, {"ENOENT", ENOENT}, {"EEXIST", EEXIST},
               {"EXDEV", EXDEV},     {"EMLINK", EMLINK}};
  for (const auto& n : names)
    if (name == n.name) return n.value;
  return 0;
}

void reload_rules_locked() {
  // Read again at every operation: a modification time can repeat when the
  // rules change twice within one clock tick.
  rules.clear();
  std::ifstream in(rules_path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    Rule rule;
    std::string error;
    if (!(words >> rule.operation >> error)) continue;
    rule.error = error == "full" ? -1 : errno_by_name(error);
    if (rule.error == 0) continue;
    long long offset = 0;
    if (words >> offset) rule.offset = static_cast<off_t>(offset);
    rules.push_back(rule);
  }
}

// The rule for an operation, if one is set: its errno (or -1 for "full").
const Rule* find_rule(const char* operation, Rule& copy) {
  std::lock_guard lock(rules_mutex);
  reload_rules_locked();
  for (const auto& rule : rules)
    if (rule.operation == operation) {
      copy = rule;
      return &copy;
    }
  return nullptr;
}

int failing(const char* operation) {
  Rule rule;
  return find_rule(operation, rule) ? rule.error : 0;
}

// Fails a read or write of [offset, offset + size) that reaches the rule's offset.
int failing_range(const char* operation, off_t offset, size_t size) {
  Rule rule;
  if (!find_rule(operation, rule)) return 0;
  if (static_cast<off_t>(offset + static_cast<off_t>(size)) > rule.offset || offset >= rule.offset) return rule.error;
  return 0;
}

std::string relative(const char* path) {
  if (path[0] == '/' && path[1] == '\0') return ".";
  return path + 1;
}

int fs_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
  if (fi) return fstat(static_cast<int>(fi->fh), st) == 0 ? 0 : -errno;
  return fstatat(backing_fd, relative(path).c_str(), st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

int fs_readlink(const char* path, char* buffer, size_t size) {
  ssize_t n = readlinkat(backing_fd, relative(path).c_str(), buffer, size - 1);
  if (n < 0) return -errno;
  buffer[n] = '\0';
  return 0;
}

int fs_readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
  int fd = openat(backing_fd, relative(path).c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return -errno;
  DIR* dir = fdopendir(fd);
  if (!dir) {
    int e = errno;
    close(fd);
    return -e;
  }
  while (dirent* entry = readdir(dir)) {
    struct stat st {};
    st.st_ino = entry->d_ino;
    st.st_mode = static_cast<mode_t>(DTTOIF(entry->d_type));
    if (fill(buffer, entry->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0))) break;
  }
  closedir(dir);
  return 0;
}

int fs_mknod(const char* path, mode_t mode, dev_t device) {
  if (int e = failing("create")) return -e;
  return mknodat(backing_fd, relative(path).c_str(), mode, device) == 0 ? 0 : -errno;
}

int fs_mkdir(const char* path, mode_t mode) {
  if (int e = failing("mkdir")) return -e;
  return mkdirat(backing_fd, relative(path).c_str(), mode) == 0 ? 0 : -errno;
}

int fs_unlink(const char* path) {
  if (int e = failing("unlink")) return -e;
  return unlinkat(backing_fd, relative(path).c_str(), 0) == 0 ? 0 : -errno;
}

int fs_rmdir(const char* path) {
  return unlinkat(backing_fd, relative(path).c_str(), AT_REMOVEDIR) == 0 ? 0 : -errno;
}

int fs_symlink(const char* target, const char* path) {
  return symlinkat(target, backing_fd, relative(path).c_str()) == 0 ? 0 : -errno;
}

int fs_rename(const char* from, const char* to, unsigned int flags) {
  if (int e = failing("rename")) return -e;
  if (flags != 0)
    if (int e = failing("rename_flags")) return -e;
  return renameat2(backing_fd, relative(from).c_str(), backing_fd, relative(to).c_str(), flags) == 0 ? 0 : -errno;
}

int fs_link(const char* from, const char* to) {
  if (int e = failing("link")) return -e;
  return linkat(backing_fd, relative(from).c_str(), backing_fd, relative(to).c_str(), 0) == 0 ? 0 : -errno;
}

int fs_chmod(const char* path, mode_t mode, fuse_file_info* fi) {
  if (int e = failing("chmod")) return -e;
  if (fi) return fchmod(static_cast<int>(fi->fh), mode) == 0 ? 0 : -errno;
  return fchmodat(backing_fd, relative(path).c_str(), mode, 0) == 0 ? 0 : -errno;
}

int fs_chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
  if (int e = failing("chown")) return -e;
  if (fi) return fchown(static_cast<int>(fi->fh), uid, gid) == 0 ? 0 : -errno;
  return fchownat(backing_fd, relative(path).c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

int fs_truncate(const char* path, off_t size, fuse_file_info* fi) {
  if (fi) return ftruncate(static_cast<int>(fi->fh), size) == 0 ? 0 : -errno;
  int fd = openat(backing_fd, relative(path).c_str(), O_WRONLY);
  if (fd < 0) return -errno;
  int r = ftruncate(fd, size) == 0 ? 0 : -errno;
  close(fd);
  return r;
}

int fs_utimens(const char* path, const timespec times[2], fuse_file_info* fi) {
  if (fi) return futimens(static_cast<int>(fi->fh), times) == 0 ? 0 : -errno;
  return utimensat(backing_fd, relative(path).c_str(), times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

int fs_open(const char* path, fuse_file_info* fi) {
  if (int e = failing("open")) return -e;
  int fd = openat(backing_fd, relative(path).c_str(), fi->flags & ~O_NOFOLLOW);
  if (fd < 0) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}

int fs_create(const char* path, mode_t mode, fuse_file_info* fi) {
  if (int e = failing("create")) return -e;
  int fd = openat(backing_fd, relative(path).c_str(), fi->flags & ~O_NOFOLLOW, mode);
  if (fd < 0) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}

int fs_read(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  if (int e = failing_range("read", offset, size)) return -e;
  ssize_t n = pread(static_cast<int>(fi->fh), buffer, size, offset);
  return n < 0 ? -errno : static_cast<int>(n);
}

int fs_write(const char*, const char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  if (int e = failing_range("write", offset, size)) return -e;
  ssize_t n = pwrite(static_cast<int>(fi->fh), buffer, size, offset);
  return n < 0 ? -errno : static_cast<int>(n);
}

int fs_statfs(const char*, struct statvfs* st) {
  if (fstatvfs(backing_fd, st) != 0) return -errno;
  if (failing("statfs") == -1) {
    st->f_bfree = 0;
    st->f_bavail = 0;
  }
  return 0;
}

int fs_flush(const char*, fuse_file_info*) {
  if (int e = failing("flush")) return e < 0 ? 0 : -e;
  return 0;
}

int fs_release(const char*, fuse_file_info* fi) {
  close(static_cast<int>(fi->fh));
  return 0;
}

int fs_fsync(const char*, int datasync, fuse_file_info* fi) {
  if (int e = failing("fsync")) return e < 0 ? 0 : -e;
  int fd = static_cast<int>(fi->fh);
  return (datasync ? fdatasync(fd) : fsync(fd)) == 0 ? 0 : -errno;
}

int fs_fallocate(const char*, int mode, off_t offset, off_t length, fuse_file_info* fi) {
  if (int e = failing_range("write", offset, static_cast<size_t>(length))) return -e;
  return fallocate(static_cast<int>(fi->fh), mode, offset, length) == 0 ? 0 : -errno;
}

int fs_access(const char* path, int mask) {
  return faccessat(backing_fd, relative(path).c_str(), mask, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

void* fs_init(fuse_conn_info*, fuse_config* config) {
  // Every read reaches the file system, so a rule set later is met at once.
  config->kernel_cache = 0;
  config->direct_io = 0;
  config->entry_timeout = 0;
  config->attr_timeout = 0;
  config->negative_timeout = 0;
  config->use_ino = 1;
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: failfs RULES BACKING MOUNTPOINT [FUSE options]\n");
    return 2;
  }
  rules_path = argv[1];
  backing_fd = open(argv[2], O_RDONLY | O_DIRECTORY);
  if (backing_fd < 0) {
    std::perror(argv[2]);
    return 1;
  }
  fuse_operations ops{};
  ops.getattr = fs_getattr;
  ops.readlink = fs_readlink;
  ops.mknod = fs_mknod;
  ops.mkdir = fs_mkdir;
  ops.unlink = fs_unlink;
  ops.rmdir = fs_rmdir;
  ops.symlink = fs_symlink;
  ops.rename = fs_rename;
  ops.link = fs_link;
  ops.chmod = fs_chmod;
  ops.chown = fs_chown;
  ops.truncate = fs_truncate;
  ops.open = fs_open;
  ops.read = fs_read;
  ops.write = fs_write;
  ops.statfs = fs_statfs;
  ops.flush = fs_flush;
  ops.release = fs_release;
  ops.fsync = fs_fsync;
  ops.readdir = fs_readdir;
  ops.init = fs_init;
  ops.access = fs_access;
  ops.create = fs_create;
  ops.utimens = fs_utimens;
  ops.fallocate = fs_fallocate;
  // Foreground; the remaining arguments (the mount point and options) are FUSE's.
  std::vector<char*> args{argv[0], const_cast<char*>("-f")};
  for (int i = 3; i < argc; ++i) args.push_back(argv[i]);
  umask(0);
  return fuse_main(static_cast<int>(args.size()), args.data(), &ops, nullptr);
}

// The writes of a TRAX file's chunks through a descriptor.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace kalp {

/// What writing new files into one folder depends on: looked at once for
/// the folder, not once a file.
struct FolderFacts {
  /// ext4, where chunks are reserved ahead (see ChunkWrites).
  bool reserve = false;
  /// A file system that may report a failed write only when the file is
  /// closed (NFS, FUSE, any not known): ext4, XFS, Btrfs and tmpfs never do.
  bool close_may_fail = true;
};

/// The facts of the file system that holds the folder `fd` (one fstatfs);
/// the cautious ones when it cannot be told.
FolderFacts folder_facts(int fd);

/// Writes a file's chunks through an open descriptor, at its position. On
/// ext4, each chunk of 64 KB or more has its blocks are reserved by one call (fallocate, the file's
/// size left to the write) before the chunk is copied in: ext4 would
/// otherwise reserve them one 4 KB block at a time during the copy, and on
/// the largest board that costs about 0.25 ms of a 4 ms run. A file of more
/// than one chunk may then lie in several extents, one or so per chunk,
/// where blocks allocated when the file is written out would make one. A run
/// stopped between the reservation and the write leaves at most one chunk's
/// blocks reserved past the file's end, until the file is next emptied or
/// removed. Any file sink can write through it: FdSink does.
class ChunkWrites {
 public:
  /// Writes without reserving.
  ChunkWrites() = default;
  /// Looks once at what fd leads to: reserves for a regular file on ext4
  /// written at a known position (not O_APPEND).
  explicit ChunkWrites(int fd);
  /// For a regular file that the program has just made in a folder of those
  /// facts, open for writing at its start: nothing is looked at.
  explicit ChunkWrites(const FolderFacts& facts) : offset_(facts.reserve ? 0 : -1) {}

  /// Writes all n bytes to fd or returns false, with errno telling why. A
  /// failed reservation is no failure: the write finds out for itself
  /// whether there is room.
  bool write(int fd, const char* data, std::size_t n);

  /// Whether fd leads to a regular file written at a known position (not
  /// O_APPEND), which empty() can empty again.
  static bool can_empty(int fd);
  /// Empties the file and writes on from its start; false, with errno
  /// telling why, when it cannot.
  bool empty(int fd);

 private:
  off_t offset_ = -1;  // where the next chunk lands, while chunks are reserved
};

}  // namespace kalp

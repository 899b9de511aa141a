// The board file on disk: opened for reading only, never written.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kalp.h"
#include "mapped_bytes.h"

namespace kalp {

/// Which file an open descriptor leads to, however it was named.
struct FileIdentity {
  // POSIX: st_dev and st_ino; Windows: the volume's serial number and the
  // 64-bit file index.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

/// The identity of what descriptor fd leads to; nothing when it is not open.
std::optional<FileIdentity> identity_of(int fd);

/// What a TRAX name holds, so that a TRAX file is never written over a board.
enum class Held {
  no_board,    // nothing there, not a regular file, the board itself, or a file of no board
  board,       // a regular file that holds an orCAD board by the rule of not_a_board
  unreadable,  // a regular file that cannot be opened or read as far as its board would reach
};

/// What `name` leads to, through its links, holds; for `unreadable`, *error
/// tells why. A FIFO or a device is never opened, and the board file itself
/// is left to the TRAX file's own refusal.
Held held_at(const std::string& name, const std::optional<FileIdentity>& board, int* error);

/// The board file, open for reading only.
///
/// A regular file is read where its sections lie, each position counted from
/// where the descriptor stood when it was taken over. Anything else (a pipe, a
/// FIFO, a terminal or another device), and a regular file that claims to
/// hold 0 bytes as the files of /proc do, can only be read in order: such a
/// source is not seekable, and the run reads it into memory first.
class FileSource final : public BoardSource {
 public:
  /// Opens a file that can be read as a file; nothing for a folder, a missing
  /// name or a name holding a NUL byte. When memory runs out, nothing either,
  /// and *out_of_memory (when given) is set; no file is then left open.
  static std::unique_ptr<FileSource> open(const char* name, bool* out_of_memory = nullptr);
  static std::unique_ptr<FileSource> open(const std::string& name, bool* out_of_memory = nullptr);
  /// Takes over an open descriptor (standard input, say); nothing for a folder
  /// or a descriptor that is not open, which is then left as it was. The
  /// descriptor is closed with the source.
  static std::unique_ptr<FileSource> adopt(int fd, bool* out_of_memory = nullptr);
  /// Takes over a descriptor that the caller has just opened by name and
  /// looked at (`st`, not a folder): the board starts at the file's start,
  /// and the file is not looked at again. Closed with the source; left
  /// open when nothing is returned.
  static std::unique_ptr<FileSource> adopt_opened(int fd, const struct stat& st, bool* out_of_memory = nullptr);
  ~FileSource() override;
  bool seek(std::uint32_t position) override;
  std::size_t read(std::uint8_t* dest, std::size_t n) override;
  ReadStop stop() const override { return stop_; }
  bool seekable() const override { return seekable_; }
  /// Sections of 64 KB and more of a regular file are lent from a mapping
  /// of the file, so that they are neither copied nor given memory of
  /// their own. A section that the file does not hold whole when it is
  /// mapped (it ends early, or a page of it cannot be read) is not lent:
  /// read() tells where and why it ends.
  bool can_lend() const override { return seekable_; }
  const std::uint8_t* lend(std::size_t n, std::size_t& got) override;
  void give_back(const std::uint8_t* lent) override;
  bool lost_since_lent() const override;
  void close() override;
  int fd() const { return fd_; }
  /// The file it was opened on; still known once closed.
  const FileIdentity& identity() const { return identity_; }
  /// For a seekable source: its bytes from the board's start, as the file is now.
  std::optional<std::uint64_t> size() const;

 private:
  FileSource() = default;
  void take(int fd, const struct stat& st, bool at_start);
  std::uint64_t end_of_file(std::uint64_t at) const;
  bool place_descriptor();
  void read_whole();
#ifdef _WIN32
  // Makes sources from what it looked at of a handle (windows/board_file.cpp).
  friend struct WindowsFileSource;
#endif

  int fd_ = -1;
  bool seekable_ = false;
  off_t origin_ = 0;  // where the board starts in a seekable file
  std::uint64_t position_ = 0;
  ReadStop stop_;
  FileIdentity identity_;
  // The sections lent now: at most two at once (the board edge and one more).
  MappedBytes lent_[2];
  std::uint64_t lent_end_ = 0;  // the end of the bytes lent furthest into the file
  bool lost_ = false;           // a page was lost from a section given back
  bool offset_stale_ = false;  // the descriptor's offset is not at position_
  // A small file is read whole by its first read, in one call, and its
  // sections are then copied from memory: whole_size_ is its size when it
  // was taken over (0: not small), held_ the bytes that the call got.
  std::size_t whole_size_ = 0;
  bool whole_tried_ = false;
  std::unique_ptr<std::uint8_t[]> whole_;
  std::size_t held_ = 0;
};

}  // namespace kalp

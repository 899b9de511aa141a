// The other paths that a board's bytes take besides the conversion from
// memory: sections lent by the source, the real board file mapped from an
// anonymous file (also one that shrinks under a lent section), and sink
// buffers of any size. Each check converts the bytes the other way and tells
// how the result differs from the conversion in memory; empty when it does
// not. The fuzz targets and the tests over their seeds share them.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "board_file.h"
#include "kalp.h"
#include "trax_sink.h"

namespace kalp::fuzz {

/// A choice that the input makes without any byte of its own: its FNV-1a hash.
inline std::uint32_t choice_of(std::span<const std::uint8_t> bytes) {
  std::uint32_t h = 2166136261u;
  for (const std::uint8_t b : bytes) h = (h ^ b) * 16777619u;
  return h;
}

/// Bytes in memory that lend every section, however small, as a copy on the
/// heap of exactly the bytes that the file holds there, so that the address
/// sanitizer sees any read past what the file gave.
class ExactLender final : public BoardSource {
 public:
  explicit ExactLender(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  ~ExactLender() override {
    for (std::uint8_t* p : lent_) delete[] p;
  }
  bool seek(std::uint32_t position) override {
    position_ = position;
    return true;
  }
  std::size_t read(std::uint8_t* dest, std::size_t n) override {
    const std::size_t got = available(n);
    if (got != 0) std::memcpy(dest, bytes_.data() + position_, got);
    position_ += got;
    return got;
  }
  ReadStop stop() const override { return {bytes_.size(), 0}; }
  bool can_lend() const override { return true; }
  const std::uint8_t* lend(std::size_t n, std::size_t& got) override {
    got = available(n);
    if (got == 0) return nullptr;
    auto* copy = new std::uint8_t[got];
    std::memcpy(copy, bytes_.data() + position_, got);
    lent_.push_back(copy);
    position_ += got;
    return copy;
  }
  void give_back(const std::uint8_t* lent) override {
    for (std::uint8_t*& p : lent_) {
      if (p == lent) {
        delete[] p;
        p = lent_.back();
        lent_.pop_back();
        return;
      }
    }
  }

 private:
  std::size_t available(std::size_t n) const {
    return position_ >= bytes_.size() ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(n, bytes_.size() - position_));
  }
  std::span<const std::uint8_t> bytes_;
  std::uint64_t position_ = 0;
  std::vector<std::uint8_t*> lent_;
};

/// A source that passes everything to another and keeps where each lent
/// section began and how long it was; when told, it shrinks the file `fd`
/// to `shrink_to` bytes right after the lend numbered `shrink_at`, before
/// the section is converted.
class Watched final : public BoardSource {
 public:
  explicit Watched(BoardSource& in) : in_(in) {}
  struct Lend {
    std::uint64_t at;
    std::size_t got;
  };
  std::vector<Lend> lends;
  int fd = -1;
  std::size_t shrink_at = static_cast<std::size_t>(-1);
  std::uint64_t shrink_to = 0;
  bool shrunk = false;

  bool seek(std::uint32_t position) override {
    position_ = position;
    return in_.seek(position);
  }
  std::size_t read(std::uint8_t* dest, std::size_t n) override {
    const std::size_t got = in_.read(dest, n);
    position_ += got;
    return got;
  }
  ReadStop stop() const override { return in_.stop(); }
  bool seekable() const override { return in_.seekable(); }
  bool can_lend() const override { return in_.can_lend(); }
  const std::uint8_t* lend(std::size_t n, std::size_t& got) override {
    const std::uint8_t* lent = in_.lend(n, got);
    if (lent == nullptr) return nullptr;
    if (lends.size() == shrink_at) shrunk = ::ftruncate(fd, static_cast<off_t>(shrink_to)) == 0;
    lends.push_back({position_, got});
    position_ += got;
    return lent;
  }
  void give_back(const std::uint8_t* lent) override { in_.give_back(lent); }
  bool lost_since_lent() const override { return in_.lost_since_lent(); }
  void close() override { in_.close(); }

 private:
  BoardSource& in_;
  std::uint64_t position_ = 0;
};

/// The conversion of `in` into a sink of `capacity` bytes, in memory.
inline ConversionResult convert_from(BoardSource& in, std::size_t capacity = TraxSink::kDefaultCapacity) {
  StringSink out(capacity);
  std::ostringstream console;
  ConversionResult r;
  r.status = kalp_convert(in, out, console, {}, &r.report);
  r.trax = out.text();
  r.console = console.str();
  return r;
}

/// What differs between two results of the same bytes; empty when nothing.
inline std::string difference(const ConversionResult& expected, const ConversionResult& got, const std::string& way) {
  if (got.status != expected.status) return way + ": the status is " + std::to_string(got.status);
  if (got.console != expected.console) return way + ": the messages differ: " + got.console;
  if (got.trax != expected.trax) return way + ": the TRAX file differs";
  const RunReport& a = expected.report;
  const RunReport& b = got.report;
  if (a.track_layer_refused != b.track_layer_refused || a.damage_count != b.damage_count ||
      a.out_of_memory != b.out_of_memory || a.write_failed != b.write_failed || a.read_failed != b.read_failed) {
    return way + ": the report differs";
  }
  return {};
}

/// An anonymous file holding the bytes, read from its start; -1 when none can be made.
inline int anonymous_file(std::span<const std::uint8_t> bytes) {
  const int fd = ::memfd_create("board", MFD_CLOEXEC);
  if (fd < 0) return -1;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      ::close(fd);
      return -1;
    }
    done += static_cast<std::size_t>(w);
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

/// The file paths against `r`, the conversion of `board` in memory: lent as
/// exact copies, and through FileSource on an anonymous file, whole and
/// (when a section is lent from its mapping) shrunk after the lend that
/// `choice` picks to a size at or after that section's start, which must
/// give the conversion in memory of the bytes that are left.
inline std::string file_path_difference(std::span<const std::uint8_t> board, std::uint32_t choice,
                                        const ConversionResult& r) {
  {
    ExactLender lender(board);
    std::string d = difference(r, convert_from(lender), "lent as exact copies");
    if (!d.empty()) return d;
  }
  std::vector<Watched::Lend> lends;
  {
    const int fd = anonymous_file(board);
    if (fd < 0) return {};  // no anonymous file here: nothing to compare
    std::unique_ptr<FileSource> file = FileSource::adopt(fd);
    if (!file) return "FileSource refused an anonymous file";
    Watched in(*file);
    std::string d = difference(r, convert_from(in), "from the mapped file");
    if (!d.empty()) return d;
    lends = in.lends;
  }
  if (lends.empty()) return {};
  const Watched::Lend& lend = lends[choice % lends.size()];
  const std::uint64_t to = lend.at + (choice >> 8) % lend.got;
  const int fd = anonymous_file(board);
  if (fd < 0) return {};
  std::unique_ptr<FileSource> file = FileSource::adopt(fd);
  if (!file) return "FileSource refused an anonymous file";
  Watched in(*file);
  in.fd = fd;
  in.shrink_at = choice % lends.size();
  in.shrink_to = to;
  const ConversionResult shrunk = convert_from(in);
  if (!in.shrunk) return "the anonymous file could not be shrunk";
  const std::vector<std::uint8_t> left(board.begin(), board.begin() + static_cast<std::ptrdiff_t>(to));
  return difference(convert_board(left), shrunk, "shrunk to " + std::to_string(to) + " bytes after lend " +
                                                     std::to_string(in.shrink_at));
}

/// The conversion through a sink of `capacity` bytes against `r`, the
/// conversion of `board` through the default one.
inline std::string sink_difference(std::span<const std::uint8_t> board, std::size_t capacity,
                                   const ConversionResult& r) {
  MemorySource in(board);
  return difference(r, convert_from(in, capacity), "through a sink of " + std::to_string(capacity) + " bytes");
}

}  // namespace kalp::fuzz

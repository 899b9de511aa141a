// Level-2 headers of an LHA archive: reading them, and giving each entry the
// Unix file mode, owner ids and modification time that jlha leaves out, so
// that an extractor on Unix restores kalp as a program that can be started.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kalpset {

/// The CRC-16 of LHA (reflected polynomial 0xA001), continued from `crc`;
/// the same sum covers an entry's data and, with its own field set to zero,
/// a level-2 header.
std::uint16_t lzh_crc16(std::span<const std::uint8_t> bytes, std::uint16_t crc = 0);

/// The operating-system id of an entry written on Unix.
constexpr std::uint8_t kLzhUnix = 'U';

/// The regular-file type bits of a Unix mode.
constexpr std::uint16_t kLzhRegularFile = 0100000;

/// One entry of an archive, as its level-2 header describes it.
struct LzhEntry {
  std::size_t offset = 0;       // of its header in the archive
  std::size_t header_size = 0;  // bytes, from the offset to its data
  std::string method;           // "-lh5-"
  std::uint32_t packed_size = 0;
  std::uint32_t original_size = 0;
  std::uint32_t mtime = 0;  // Unix time of the base header
  std::uint16_t data_crc = 0;
  std::uint8_t os_id = 0;
  std::string name;
  std::optional<std::uint16_t> header_crc;  // checked against the header when read
  std::optional<std::uint16_t> unix_mode;   // type and permission bits
  std::optional<std::uint16_t> gid;
  std::optional<std::uint16_t> uid;
  std::optional<std::uint32_t> unix_mtime;
};

/// The entries of an archive up to its end marker, or up to the damage that
/// stopped the reading.
struct LzhArchive {
  std::vector<LzhEntry> entries;
  std::size_t end_offset = 0;  // one past the end marker, or where reading stopped
  std::string error;           // empty when the archive was read whole

  bool ok() const { return error.empty(); }
};

/// Reads every level-2 header and checks that each lies whole in `archive`,
/// with its extended headers inside it and the header CRC right, and that the
/// entry's packed data follows in full. The archive ends at a zero byte where
/// a header would start, or at the end of the bytes.
LzhArchive read_lzh(std::span<const std::uint8_t> archive);

/// Unix permission bits (0644, 0755) by entry name.
using LzhModes = std::map<std::string, std::uint16_t, std::less<>>;

struct LzhRewrite {
  std::vector<std::uint8_t> bytes;
  std::string error;  // empty when `bytes` is the whole new archive

  bool ok() const { return error.empty(); }
};

/// A copy of `archive` in which every entry is marked as written on Unix and
/// carries the mode of a regular file with the permissions that `modes` gives
/// its name, owner and group 0, and its base header's time as its Unix time;
/// each header CRC is computed anew. Data and every other extended header are
/// copied unchanged. Every entry needs a mode, and every mode an entry.
LzhRewrite with_unix_attributes(std::span<const std::uint8_t> archive, const LzhModes& modes);

}  // namespace kalpset

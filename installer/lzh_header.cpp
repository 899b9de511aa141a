/*
 * Reads a level-2 LHA archive front to back and builds a second one from it with new headers. Both
 * public functions go through read_archive, which calls read_entry once per header and stops at
 * the end marker, the end of the bytes or the first error. The rewrite also collects where each
 * entry's extended headers lie, so that it can copy those it does not replace. It builds each new
 * header in a buffer of its own: base, header CRC, kept extended headers, then the Unix ones. Size
 * and CRC are filled in last, because they depend on the finished header.
 */
#include "lzh_header.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace kalpset {

namespace {

// The base of a level-2 header: size, method, sizes, time, reserved byte,
// level, data CRC and operating-system id, then the size of the first
// extended header.
constexpr std::size_t kSizeOffset = 0;
constexpr std::size_t kMethodOffset = 2;
constexpr std::size_t kMethodSize = 5;
constexpr std::size_t kPackedSizeOffset = 7;
constexpr std::size_t kOriginalSizeOffset = 11;
constexpr std::size_t kMtimeOffset = 15;
constexpr std::size_t kLevelOffset = 20;
constexpr std::size_t kDataCrcOffset = 21;
constexpr std::size_t kOsIdOffset = 23;
constexpr std::size_t kFirstExtSizeOffset = 24;
constexpr std::size_t kBaseSize = 26;

constexpr std::uint8_t kLevel2 = 2;

// Extended header types.
constexpr std::uint8_t kExtHeaderCrc = 0x00;
constexpr std::uint8_t kExtName = 0x01;
constexpr std::uint8_t kExtUnixMode = 0x50;
constexpr std::uint8_t kExtUnixIds = 0x51;
constexpr std::uint8_t kExtUnixMtime = 0x54;

// An extended header is its type, its data and the size of the next one.
constexpr std::size_t kExtFrame = 1 + 2;

// The header's own size field has 16 bits, so it cannot state a longer header.
constexpr std::size_t kMaxHeaderSize = 0xFFFF;

std::uint16_t load_u16le(std::span<const std::uint8_t, 2> b) {
  return static_cast<std::uint16_t>(std::uint16_t{b[0]} | std::uint16_t{b[1]} << 8);
}

std::uint32_t load_u32le(std::span<const std::uint8_t, 4> b) {
  return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
         std::uint32_t{b[3]} << 24;
}

void append_u16le(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void append_u32le(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void store_u16le(std::span<std::uint8_t, 2> b, std::uint16_t v) {
  b[0] = static_cast<std::uint8_t>(v);
  b[1] = static_cast<std::uint8_t>(v >> 8);
}

constexpr std::array<std::uint16_t, 256> make_crc_table() {
  std::array<std::uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned crc = i;
    // One step per bit, lowest first: a set bit shifts out and folds the polynomial in. For i =
    // 0x80 seven steps only shift it down to 1, and the eighth gives 0xA001.
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) != 0 ? (crc >> 1) ^ 0xA001 : crc >> 1;
    table[i] = static_cast<std::uint16_t>(crc);
  }
  return table;
}

constexpr std::array<std::uint16_t, 256> kCrcTable = make_crc_table();

// One archive's bytes with checked access: a field that does not lie wholly
// inside them is never read.
class Bytes {
 public:
  explicit Bytes(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // Subtracts instead of adding offset and n, so that a huge n cannot wrap around and pass. With
  // 100 bytes, offset 90 and n 20, the test is 20 <= 10 and fails.
  bool has(std::size_t offset, std::size_t n) const { return offset <= bytes_.size() && n <= bytes_.size() - offset; }
  std::size_t left(std::size_t offset) const { return offset <= bytes_.size() ? bytes_.size() - offset : 0; }

  template <std::size_t N>
  std::span<const std::uint8_t, N> fixed(std::size_t offset) const {
    // Neither this nor sub() checks the range: the caller must have asked has(), or know from an
    // earlier check that the field lies inside.
    return bytes_.subspan(offset).first<N>();
  }
  std::span<const std::uint8_t> sub(std::size_t offset, std::size_t n) const { return bytes_.subspan(offset, n); }

 private:
  std::span<const std::uint8_t> bytes_;
};

// Where each extended header of an entry lies, for copying it unchanged.
struct ExtHeader {
  std::uint8_t type;
  std::size_t offset;  // of its type byte, from the start of the header
  std::size_t size;    // type and data, without the next size
};

std::string where(std::size_t index, std::size_t offset) {
  return "entry " + std::to_string(index + 1) + " at offset " + std::to_string(offset) + ": ";
}

std::string hex(unsigned v, int digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s = "0x";
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) s += kDigits[(v >> shift) & 0xF];
  return s;
}

// Reads the header at `offset` into `entry` and `exts`; an empty string when
// it is whole and sound, or what is wrong with it.
std::string read_entry(const Bytes& bytes, std::size_t index, std::size_t offset, LzhEntry& entry,
                       std::vector<ExtHeader>& exts) {
  const std::string at = where(index, offset);
  if (!bytes.has(offset, kBaseSize)) {
    return at + "header cut short: " + std::to_string(bytes.left(offset)) + " bytes left, a header needs at least " +
           std::to_string(kBaseSize);
  }
  const std::uint8_t level = bytes.fixed<1>(offset + kLevelOffset)[0];
  if (level != kLevel2) return at + "header level " + std::to_string(level) + ", only level 2 is read";
  entry.offset = offset;
  entry.header_size = load_u16le(bytes.fixed<2>(offset + kSizeOffset));
  // A smaller size would leave the first extended header's size field, bytes 24 and 25, outside
  // the header, where the loop below reads it without asking has().
  if (entry.header_size < kBaseSize) {
    return at + "header size " + std::to_string(entry.header_size) + " is less than the " +
           std::to_string(kBaseSize) + " bytes of its base";
  }
  if (!bytes.has(offset, entry.header_size)) {
    return at + "header of " + std::to_string(entry.header_size) + " bytes runs past the end of the archive (" +
           std::to_string(bytes.left(offset)) + " bytes left)";
  }
  const auto method = bytes.sub(offset + kMethodOffset, kMethodSize);
  entry.method.assign(method.begin(), method.end());
  entry.packed_size = load_u32le(bytes.fixed<4>(offset + kPackedSizeOffset));
  entry.original_size = load_u32le(bytes.fixed<4>(offset + kOriginalSizeOffset));
  entry.mtime = load_u32le(bytes.fixed<4>(offset + kMtimeOffset));
  entry.data_crc = load_u16le(bytes.fixed<2>(offset + kDataCrcOffset));
  entry.os_id = bytes.fixed<1>(offset + kOsIdOffset)[0];

  // The walk sees this header alone, so an extended header with too large a size is refused even
  // when the packed data behind it would supply the bytes.
  const Bytes header(bytes.sub(offset, entry.header_size));
  std::optional<std::size_t> crc_offset;
  std::size_t next = kFirstExtSizeOffset;
  for (;;) {
    // Each size field lies inside the header: the first in the base, every
    // later one at the end of the extended header before it.
    const std::size_t size = load_u16le(header.fixed<2>(next));
    if (size == 0) break;
    const std::size_t ext_offset = next + 2;
    const std::string ext_at = at + "extended header at byte " + std::to_string(ext_offset) + " of the header: ";
    // The size counts the type byte and the next size field; below 3 the subtraction for data_size
    // would wrap to a huge number.
    if (size < kExtFrame) return ext_at + "size " + std::to_string(size) + " is less than 3";
    if (!header.has(ext_offset, size)) {
      return ext_at + "its " + std::to_string(size) + " bytes run past the header's " +
             std::to_string(entry.header_size);
    }
    const std::uint8_t type = header.fixed<1>(ext_offset)[0];
    const std::size_t data_offset = ext_offset + 1;
    const std::size_t data_size = size - kExtFrame;
    const auto expect_size = [&](std::size_t wanted) -> std::string {
      if (data_size == wanted) return {};
      return ext_at + "type " + hex(type, 2) + " holds " + std::to_string(data_size) + " bytes, expected " +
             std::to_string(wanted);
    };
    std::string wrong;
    switch (type) {
      case kExtHeaderCrc:
        if ((wrong = expect_size(2)).empty()) {
          crc_offset = data_offset;
          entry.header_crc = load_u16le(header.fixed<2>(data_offset));
        }
        break;
      case kExtName: {
        const auto name = header.sub(data_offset, data_size);
        entry.name.assign(name.begin(), name.end());
        break;
      }
      case kExtUnixMode:
        if ((wrong = expect_size(2)).empty()) entry.unix_mode = load_u16le(header.fixed<2>(data_offset));
        break;
      case kExtUnixIds:
        if ((wrong = expect_size(4)).empty()) {
          entry.gid = load_u16le(header.fixed<2>(data_offset));
          entry.uid = load_u16le(header.fixed<2>(data_offset + 2));
        }
        break;
      case kExtUnixMtime:
        if ((wrong = expect_size(4)).empty()) entry.unix_mtime = load_u32le(header.fixed<4>(data_offset));
        break;
      // Other types are not an error: they are recorded in exts like the rest, and the rewrite
      // copies them.
      default:
        break;
    }
    if (!wrong.empty()) return wrong;
    exts.push_back({type, ext_offset, size - 2});
    // The next size field is the last two bytes of this extended header. A size of 5 read at byte
    // 24 puts the type at 26, the data at 27 and 28, and the next size at 29. Each turn moves on
    // by at least 3, so the loop ends.
    next = ext_offset + size - 2;
  }

  if (crc_offset) {
    // The sum runs over the whole header, its own field taken as zero, and
    // over any padding byte after the list's end.
    const auto head = header.sub(0, entry.header_size);
    const std::array<std::uint8_t, 2> zero{};
    std::uint16_t crc = lzh_crc16(head.first(*crc_offset));
    crc = lzh_crc16(zero, crc);
    crc = lzh_crc16(head.subspan(*crc_offset + 2), crc);
    if (crc != *entry.header_crc) {
      return at + "header CRC " + hex(*entry.header_crc, 4) + ", computed " + hex(crc, 4);
    }
  }
  // An entry without packed data passes even when its header ends exactly at the end of the
  // archive, since has() accepts zero bytes there.
  if (!bytes.has(offset + entry.header_size, entry.packed_size)) {
    return at + "packed data of " + std::to_string(entry.packed_size) + " bytes runs past the end of the archive (" +
           std::to_string(bytes.left(offset + entry.header_size)) + " bytes left)";
  }
  return {};
}

LzhArchive read_archive(std::span<const std::uint8_t> archive, std::vector<std::vector<ExtHeader>>* exts_of) {
  LzhArchive result;
  const Bytes bytes(archive);
  std::size_t offset = 0;
  for (;;) {
    if (!bytes.has(offset, 1)) break;
    // A header starts with the low byte of its size, so a zero here can only be the end marker. It
    // is counted into end_offset; an archive that simply stops after an entry is accepted too.
    if (bytes.fixed<1>(offset)[0] == 0) {
      ++offset;
      break;
    }
    LzhEntry entry;
    std::vector<ExtHeader> exts;
    result.error = read_entry(bytes, result.entries.size(), offset, entry, exts);
    if (!result.error.empty()) break;
    offset += entry.header_size + entry.packed_size;
    result.entries.push_back(std::move(entry));
    // Pushed together with the entry, so that the same index finds an entry and its extended
    // headers.
    if (exts_of != nullptr) exts_of->push_back(std::move(exts));
  }
  result.end_offset = offset;
  return result;
}

// Needs a header whose last two bytes are the size field still open, and data that does not point
// into header, which may move as it grows. With 2 data bytes it stores 5 in the open field, then
// appends the type, the data and a new zero field, so the list is properly ended after every call.
void append_ext(std::vector<std::uint8_t>& header, std::uint8_t type, std::span<const std::uint8_t> data) {
  // The size in front of this extended header is already in place; this one
  // ends with the size of the next, filled in when that one is added.
  const std::size_t size_offset = header.size() - 2;
  const std::size_t size = kExtFrame + data.size();
  store_u16le(std::span<std::uint8_t>(header).subspan(size_offset).first<2>(), static_cast<std::uint16_t>(size));
  header.push_back(type);
  header.insert(header.end(), data.begin(), data.end());
  append_u16le(header, 0);
}

}  // namespace

std::uint16_t lzh_crc16(std::span<const std::uint8_t> bytes, std::uint16_t crc) {
  // The low byte of the sum, mixed with the input byte, picks the table entry. The result can be
  // passed back in as crc, so a header summed in three pieces gives the same value as in one run.
  for (std::uint8_t b : bytes) crc = static_cast<std::uint16_t>(kCrcTable[(crc ^ b) & 0xFF] ^ (crc >> 8));
  return crc;
}

LzhArchive read_lzh(std::span<const std::uint8_t> archive) { return read_archive(archive, nullptr); }

LzhRewrite with_unix_attributes(std::span<const std::uint8_t> archive, const LzhModes& modes) {
  LzhRewrite result;
  std::vector<std::vector<ExtHeader>> exts_of;
  const LzhArchive read = read_archive(archive, &exts_of);
  if (!read.ok()) {
    result.error = read.error;
    return result;
  }
  // Only entries are copied, so bytes after the end would be lost without notice; they are refused
  // instead.
  if (read.end_offset != archive.size()) {
    result.error = std::to_string(archive.size() - read.end_offset) + " bytes after the end of the archive at offset " +
                   std::to_string(read.end_offset);
    return result;
  }
  for (const auto& given : modes) {
    const std::string& name = given.first;
    if (std::none_of(read.entries.begin(), read.entries.end(), [&](const LzhEntry& e) { return e.name == name; })) {
      result.error = "no entry named " + name;
      return result;
    }
  }

  // Filled entry by entry: a failure at the second entry leaves the first one in bytes, so a
  // caller must look at ok() before using them.
  std::vector<std::uint8_t>& out = result.bytes;
  for (std::size_t i = 0; i < read.entries.size(); ++i) {
    const LzhEntry& entry = read.entries[i];
    const auto mode = modes.find(entry.name);
    if (mode == modes.end()) {
      result.error = where(i, entry.offset) + "no mode given for " + entry.name;
      return result;
    }
    const auto old_header = archive.subspan(entry.offset, entry.header_size);
    // The copied base still has the old list's first size in bytes 24 and 25; the first append_ext
    // overwrites it.
    std::vector<std::uint8_t> header(old_header.begin(), old_header.begin() + kBaseSize);
    header[kOsIdOffset] = kLzhUnix;

    const std::array<std::uint8_t, 2> no_crc{};
    append_ext(header, kExtHeaderCrc, no_crc);
    // Steps back over the next size field and the CRC itself: 31 - 2 - 2 = 27, just after the type
    // byte at 26.
    const std::size_t crc_offset = header.size() - 2 - no_crc.size();
    for (const ExtHeader& ext : exts_of[i]) {
      // These four are written anew here; copying the old ones as well would leave two of a type
      // in the header.
      if (ext.type == kExtHeaderCrc || ext.type == kExtUnixMode || ext.type == kExtUnixIds ||
          ext.type == kExtUnixMtime) {
        continue;
      }
      append_ext(header, ext.type, old_header.subspan(ext.offset + 1, ext.size - 1));
    }
    std::vector<std::uint8_t> data;
    // The mask keeps the permission, set-id and sticky bits and drops any file type given. 0755
    // becomes 0100755, or 0x81ED, stored as ED 81.
    append_u16le(data, static_cast<std::uint16_t>(kLzhRegularFile | (mode->second & 07777)));
    append_ext(header, kExtUnixMode, data);
    data.clear();
    append_u16le(data, 0);  // group
    append_u16le(data, 0);  // user
    append_ext(header, kExtUnixIds, data);
    data.clear();
    append_u32le(data, entry.mtime);
    append_ext(header, kExtUnixMtime, data);
    // A header whose size has a zero low byte would start with the end
    // marker, so such a header gets one padding byte.
    if ((header.size() & 0xFF) == 0) header.push_back(0);
    // Tested after the padding, which can itself add a byte: a name of 203 characters with no
    // other kept header makes 50 + 3 + 203 = 256 bytes, padded to 257. An extended header too long
    // for its own 16-bit size is caught here as well, before anything of this entry is put out.
    if (header.size() > kMaxHeaderSize) {
      result.error = where(i, entry.offset) + "the header would grow to " + std::to_string(header.size()) +
                     " bytes, more than a level-2 header can hold";
      return result;
    }
    std::span<std::uint8_t> h(header);
    store_u16le(h.subspan(kSizeOffset).first<2>(), static_cast<std::uint16_t>(header.size()));
    // The sum covers the size field, so that must be stored first. The CRC field still holds the
    // zeros from no_crc while the sum is taken, just as read_entry computes it.
    store_u16le(h.subspan(crc_offset).first<2>(), lzh_crc16(header));

    out.insert(out.end(), header.begin(), header.end());
    // Located by the old header's size, since the new header usually differs in length.
    const auto packed = archive.subspan(entry.offset + entry.header_size, entry.packed_size);
    out.insert(out.end(), packed.begin(), packed.end());
  }
  // The end marker is written even when the archive read had none.
  out.push_back(0);
  return result;
}

}  // namespace kalpset

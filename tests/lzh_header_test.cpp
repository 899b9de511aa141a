// The level-2 headers of LHA archives: the CRC, the reader, the step that
// gives each entry its Unix attributes, and the built package kalp.lzh.
#include "lzh_header.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"

namespace kalp::test {
namespace {

namespace fs = std::filesystem;
using kalpset::LzhArchive;
using kalpset::LzhEntry;
using kalpset::LzhModes;
using kalpset::lzh_crc16;
using kalpset::read_lzh;
using kalpset::with_unix_attributes;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Spells a CRC as the reader's error texts do, for example 0x00ab. The mask keeps the result at
// six characters, so with its final zero it takes 7 of the 8 bytes.
std::string hex4(unsigned v) {
  char s[8];
  std::snprintf(s, sizeof s, "0x%04x", v & 0xFFFF);
  return s;
}

void put_u16le(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put_u32le(Bytes& b, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) b.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Overwrites two bytes that are already there and never grows the vector, so offset + 1 must lie
// inside it. The size and the CRC can only be filled in this way, after the header around them is
// built.
void poke_u16le(Bytes& b, std::size_t offset, std::uint16_t v) {
  b[offset] = static_cast<std::uint8_t>(v);
  b[offset + 1] = static_cast<std::uint8_t>(v >> 8);
}

// An extended header as its type and contents only. Its size and its link to the next one are
// worked out by entry_bytes, so a test can give contents of a wrong length and still get a
// well-formed chain.
struct Ext {
  std::uint8_t type;
  Bytes data;
};

// One entry as jlha writes it at header level 2, stored without compression
// (-lh0-), so that any LHA extractor can unpack it.
struct TestEntry {
  std::string name;
  std::string data;
  std::uint32_t mtime = 1000000000;
  std::vector<Ext> extra;  // after the CRC and the name
  // When false, the 0x00 header is left out altogether, so the name comes first and kCrcField no
  // longer points at a CRC.
  bool with_crc = true;
};

// The offset of the header CRC's field in an entry that has one.
constexpr std::size_t kCrcField = 24 + 2 + 1;

// Builds the header front to back with its size and CRC left zero, then fills in the size, then
// the CRC, and only then appends the data. The order matters: the CRC covers the size field but
// not the data, and the header's size must not count the data either.
Bytes entry_bytes(const TestEntry& e) {
  Bytes h;
  put_u16le(h, 0);  // the size, filled in below
  // Looping over a std::string gives the five characters alone; a loop over the bare literal would
  // push its terminating zero too and shift every later field by one byte.
  for (char c : std::string("-lh0-")) h.push_back(static_cast<std::uint8_t>(c));
  // The packed and the original size, equal because the data is stored as it is. The packed size
  // lands at byte 7 of the header, where a test below changes it.
  put_u32le(h, static_cast<std::uint32_t>(e.data.size()));
  put_u32le(h, static_cast<std::uint32_t>(e.data.size()));
  put_u32le(h, e.mtime);
  h.push_back(0x20);
  // The header level, at byte 20; the tests of other levels overwrite this byte.
  h.push_back(2);
  put_u16le(h, lzh_crc16(bytes_of(e.data)));
  h.push_back(0);  // generic operating system
  std::vector<Ext> exts;
  // The CRC header goes first so that its field has a fixed place whatever the name's length: the
  // base takes bytes 0 to 23, the first size 24 and 25, the type 26, and the two zeros kept for
  // the CRC 27 and 28.
  if (e.with_crc) exts.push_back({0x00, {0, 0}});
  exts.push_back({0x01, bytes_of(e.name)});
  exts.insert(exts.end(), e.extra.begin(), e.extra.end());
  for (const Ext& x : exts) {
    // The size of an extended header stands before it and counts its type byte, its data and the
    // two bytes of the size that follows. The name prog gives 1 + 4 + 2 = 7, the CRC 1 + 2 + 2 =
    // 5.
    put_u16le(h, static_cast<std::uint16_t>(1 + x.data.size() + 2));
    h.push_back(x.type);
    h.insert(h.end(), x.data.begin(), x.data.end());
  }
  // A next size of zero ends the chain of extended headers.
  put_u16le(h, 0);
  poke_u16le(h, 0, static_cast<std::uint16_t>(h.size()));
  // Right only while the CRC field still holds its two zeros, since the CRC is defined over the
  // header with that field taken as zero.
  if (e.with_crc) poke_u16le(h, kCrcField, lzh_crc16(h));
  const Bytes data = bytes_of(e.data);
  h.insert(h.end(), data.begin(), data.end());
  return h;
}

Bytes archive_of(const std::vector<TestEntry>& entries, bool end_marker = true) {
  Bytes out;
  for (const TestEntry& s : entries) {
    const Bytes e = entry_bytes(s);
    out.insert(out.end(), e.begin(), e.end());
  }
  // The end marker is a zero where the low byte of the next header's size would stand. For the
  // same reason no header may have a size that is a multiple of 256.
  if (end_marker) out.push_back(0);
  return out;
}

std::vector<std::string> names_of(const LzhArchive& a) {
  std::vector<std::string> names;
  for (const LzhEntry& e : a.entries) names.push_back(e.name);
  return names;
}

TestEntry test_entry(const std::string& name, const std::string& data, std::uint32_t mtime) {
  TestEntry s;
  s.name = name;
  s.data = data;
  s.mtime = mtime;
  return s;
}

// These two give the numbers used throughout: prog has a header of 26 + 5 + 7 = 38 bytes and 21
// bytes of data, notes.txt a header of 43 and 11 bytes of data. The second entry thus starts at
// 59, and the two with an end marker make 114 bytes.
const TestEntry kProgram = test_entry("prog", "#!/bin/sh\necho hello\n", 1234567890);
const TestEntry kText = test_entry("notes.txt", "some notes\n", 987654321);

// ---------------------------------------------------------------------------

TEST(LzhCrc16, KnownValuesAndContinuation) {
  struct Case {
    std::string bytes;
    std::uint16_t crc;
  };
  // 0xBB3D for the digits 1 to 9 is the well-known check value of CRC-16/ARC, and an empty input
  // leaves the start value of zero.
  for (const Case& c : {Case{"", 0x0000}, Case{"A", 0x30C0}, Case{"123456789", 0xBB3D}}) {
    EXPECT_EQ(c.crc, lzh_crc16(bytes_of(c.bytes))) << c.bytes;
  }
  Bytes all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  EXPECT_EQ(0xBAD3, lzh_crc16(all));
  const std::span<const std::uint8_t> whole(all);
  // The CRC of the first 100 bytes is passed in as the start value for the other 156, and the
  // result must equal the CRC taken in one go.
  EXPECT_EQ(lzh_crc16(all), lzh_crc16(whole.subspan(100), lzh_crc16(whole.first(100))));
}

TEST(ReadLzh, ReadsEveryEntryUpToTheEndMarker) {
  const Bytes archive = archive_of({kProgram, kText});
  const LzhArchive a = read_lzh(archive);
  ASSERT_TRUE(a.ok()) << a.error;
  // The end offset counts the end marker as well: 38 + 21 + 43 + 11 + 1 = 114.
  EXPECT_EQ(archive.size(), a.end_offset);
  ASSERT_EQ((std::vector<std::string>{"prog", "notes.txt"}), names_of(a));
  const LzhEntry& e = a.entries[0];
  EXPECT_EQ(0u, e.offset);
  EXPECT_EQ(26u + 5 + 7, e.header_size);
  EXPECT_EQ("-lh0-", e.method);
  EXPECT_EQ(kProgram.data.size(), e.packed_size);
  EXPECT_EQ(kProgram.data.size(), e.original_size);
  EXPECT_EQ(1234567890u, e.mtime);
  EXPECT_EQ(lzh_crc16(bytes_of(kProgram.data)), e.data_crc);
  EXPECT_EQ(0, e.os_id);
  EXPECT_TRUE(e.header_crc.has_value());
  // Attributes whose extended header is absent are reported as missing, not as zero, which would
  // be a valid owner.
  EXPECT_FALSE(e.unix_mode.has_value());
  EXPECT_FALSE(e.uid.has_value());
  EXPECT_FALSE(e.unix_mtime.has_value());
  EXPECT_EQ(e.header_size + e.packed_size, a.entries[1].offset);

  // A header without a CRC is read as it is.
  TestEntry unsealed = kText;
  unsealed.with_crc = false;
  const LzhArchive u = read_lzh(archive_of({unsealed}));
  ASSERT_TRUE(u.ok()) << u.error;
  EXPECT_EQ("notes.txt", u.entries[0].name);
  EXPECT_FALSE(u.entries[0].header_crc.has_value());

  // Without an end marker the archive ends with its bytes; an empty one has no entries.
  const Bytes unmarked = archive_of({kProgram}, false);
  EXPECT_EQ(1u, read_lzh(unmarked).entries.size());
  EXPECT_TRUE(read_lzh(unmarked).ok());
  EXPECT_TRUE(read_lzh(Bytes{}).ok());
  EXPECT_TRUE(read_lzh(Bytes{}).entries.empty());
}

TEST(ReadLzh, NamesTheEntryOffsetAndFaultOfADamagedHeader) {
  const Bytes good = archive_of({kProgram, kText});
  const std::size_t first_size = entry_bytes(kProgram).size();
  const std::size_t header_size = 26 + 5 + 7;
  struct Case {
    const char* name;
    Bytes bytes;
    std::size_t entries_kept;
    std::string error;
  };
  // Edits a copy and leaves the stored CRC stale. The cases built with it expect the structural
  // fault and not a CRC mismatch, so the reader has to check level, sizes and the chain before it
  // compares the CRC.
  auto changed = [&](auto change) {
    Bytes b = good;
    change(b);
    return b;
  };
  // A header whose CRC is right again after its change, so that the fault
  // that the reader meets first is the one under test.
  auto resealed = [&](auto change) {
    Bytes b = good;
    change(b);
    // The old CRC has to be zeroed before the new one is computed, or it would be counted in. Only
    // the first 38 bytes are covered, which leaves out the data and the second entry.
    poke_u16le(b, kCrcField, 0);
    poke_u16le(b, kCrcField, lzh_crc16(std::span<const std::uint8_t>(b).first(header_size)));
    return b;
  };
  // Byte 33 is the second letter of prog: the name's type is at 31 and its text starts at 32. The
  // change leaves every size valid, so nothing but the CRC can reveal it.
  const Bytes renamed = changed([](Bytes& b) { b[33] = 'P'; });
  // The CRC of the first header, with its field taken as zero.
  const auto crc_of_header = [&](Bytes b) {
    poke_u16le(b, kCrcField, 0);
    return lzh_crc16(std::span<const std::uint8_t>(b).first(header_size));
  };
  const Bytes cut_base(good.begin(), good.begin() + 10);
  const std::size_t second_header_size = 26 + 5 + 12;
  // Cuts at 59 + 43 + 3 = 105 bytes: the second header is whole, but only 3 of its 11 data bytes
  // are left.
  const Bytes cut_data(good.begin(), good.begin() + first_size + second_header_size + 3);
  TestEntry long_mode = kText;
  // The extra header follows the CRC and the name, so it starts at 26 + 5 + 12 = 43, the byte that
  // the three error texts for wrong lengths name. Its CRC is valid, as entry_bytes computes it
  // over the odd contents.
  long_mode.extra = {{0x50, {0xED, 0x81, 0}}};
  TestEntry short_ids = kText;
  short_ids.extra = {{0x51, {0, 0}}};
  TestEntry short_time = kText;
  short_time.extra = {{0x54, {1, 2, 3}}};
  // Extended headers are located by the byte of their type, not of their size. The size at 24 + 5
  // = 29 belongs to the name at byte 31, and 31 + 13 = 44 runs past the header's 38. A size of 2
  // cannot hold the type and the next size, which take 3. Poking 0x7FFF at byte 7 sets the low
  // half of the packed size, giving 32767 against the 114 - 38 = 76 bytes left.
  const Case cases[] = {
      {"BaseCutShort", cut_base, 0,
       "entry 1 at offset 0: header cut short: 10 bytes left, a header needs at least 26"},
      {"LevelOne", changed([](Bytes& b) { b[20] = 1; }), 0,
       "entry 1 at offset 0: header level 1, only level 2 is read"},
      {"SizeBelowTheBase", changed([](Bytes& b) { poke_u16le(b, 0, 25); }), 0,
       "entry 1 at offset 0: header size 25 is less than the 26 bytes of its base"},
      {"SizePastTheEnd", changed([](Bytes& b) { poke_u16le(b, 0, 0xFFFF); }), 0,
       "entry 1 at offset 0: header of 65535 bytes runs past the end of the archive (" +
           std::to_string(good.size()) + " bytes left)"},
      {"ExtendedHeaderOfTwoBytes", changed([](Bytes& b) { poke_u16le(b, 24, 2); }), 0,
       "entry 1 at offset 0: extended header at byte 26 of the header: size 2 is less than 3"},
      {"ExtendedHeaderPastTheHeader", changed([&](Bytes& b) { poke_u16le(b, 24 + 5, 13); }), 0,
       "entry 1 at offset 0: extended header at byte 31 of the header: its 13 bytes run past the header's 38"},
      {"ModeOfThreeBytes", archive_of({long_mode}), 0,
       "entry 1 at offset 0: extended header at byte 43 of the header: type 0x50 holds 3 bytes, expected 2"},
      {"IdsOfTwoBytes", archive_of({short_ids}), 0,
       "entry 1 at offset 0: extended header at byte 43 of the header: type 0x51 holds 2 bytes, expected 4"},
      {"TimeOfThreeBytes", archive_of({short_time}), 0,
       "entry 1 at offset 0: extended header at byte 43 of the header: type 0x54 holds 3 bytes, expected 4"},
      {"NameChanged", renamed, 0,
       "entry 1 at offset 0: header CRC " + hex4(good[kCrcField] | good[kCrcField + 1] << 8) + ", computed " +
           hex4(crc_of_header(renamed))},
      {"DataCutShort", cut_data, 1,
       "entry 2 at offset " + std::to_string(first_size) + ": packed data of " + std::to_string(kText.data.size()) +
           " bytes runs past the end of the archive (3 bytes left)"},
      {"ResealedWithMoreData", resealed([](Bytes& b) { poke_u16le(b, 7, 0x7FFF); }), 0,
       "entry 1 at offset 0: packed data of 32767 bytes runs past the end of the archive (" +
           std::to_string(good.size() - header_size) + " bytes left)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LzhArchive a = read_lzh(c.bytes);
    EXPECT_EQ(c.error, a.error);
    // Entries read before the fault are kept: damage in the second entry still leaves the first,
    // while damage in the first leaves none.
    EXPECT_EQ(c.entries_kept, a.entries.size());
  }
}

// Cut at every length, the archive reads as its whole entries before the cut.
TEST(ReadLzh, CutAtEveryLengthKeepsTheWholeEntriesBeforeTheCut) {
  const Bytes good = archive_of({kProgram, kText});
  const std::size_t first_end = entry_bytes(kProgram).size();
  for (std::size_t length = 0; length < good.size(); ++length) {
    SCOPED_TRACE(length);
    const LzhArchive a = read_lzh(std::span<const std::uint8_t>(good).first(length));
    // With 114 bytes in all, a cut at 113 loses only the end marker and keeps both entries, cuts
    // from 59 to 112 keep one, and shorter ones none.
    const std::size_t whole = length == good.size() - 1 ? 2 : length >= first_end ? 1 : 0;
    EXPECT_EQ(whole, a.entries.size());
    // A cut right after an entry is an archive without its end marker.
    EXPECT_EQ(length == 0 || length == first_end || length == good.size() - 1, a.ok()) << a.error;
  }
}

// ---------------------------------------------------------------------------

TEST(WithUnixAttributes, GivesEachEntryItsModeOwnersAndTimeAndKeepsTheRest) {
  TestEntry with_old = kText;
  // A mode, owners and a time already there are replaced; other extended
  // headers stay as they were.
  with_old.extra = {{0x50, {0x80, 0x81}}, {0x51, {1, 0, 2, 0}}, {0x42, {9, 8, 7}}, {0x54, {1, 0, 0, 0}}};
  // A header without a CRC gets one.
  TestEntry unsealed = kProgram;
  unsealed.with_crc = false;
  const Bytes archive = archive_of({unsealed, with_old});
  // The modes are given as permission bits alone; the rewrite adds the bit of a regular file, so
  // 0755 is read back as 0100755.
  const kalpset::LzhRewrite r = with_unix_attributes(archive, LzhModes{{"prog", 0755}, {"notes.txt", 0644}});
  ASSERT_TRUE(r.ok()) << r.error;

  const LzhArchive a = read_lzh(r.bytes);
  ASSERT_TRUE(a.ok()) << a.error;
  EXPECT_EQ(r.bytes.size(), a.end_offset);
  ASSERT_EQ((std::vector<std::string>{"prog", "notes.txt"}), names_of(a));
  // The input is read too, as the measure of what must not change. Headers grow and offsets move,
  // so the data of each entry is found through its own archive's offsets.
  const LzhArchive before = read_lzh(archive);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const LzhEntry& e = a.entries[i];
    const LzhEntry& old = before.entries[i];
    EXPECT_EQ(kalpset::kLzhUnix, e.os_id);
    EXPECT_TRUE(e.header_crc.has_value());
    EXPECT_EQ(std::optional<std::uint16_t>(0), e.uid);
    EXPECT_EQ(std::optional<std::uint16_t>(0), e.gid);
    // The Unix time is taken from the time in the header's base, not from an old 0x54 header,
    // which for notes.txt said 1.
    EXPECT_EQ(std::optional<std::uint32_t>(old.mtime), e.unix_mtime);
    EXPECT_EQ(old.mtime, e.mtime);
    EXPECT_EQ(old.method, e.method);
    EXPECT_EQ(old.packed_size, e.packed_size);
    EXPECT_EQ(old.original_size, e.original_size);
    EXPECT_EQ(old.data_crc, e.data_crc);
    const auto data = std::span<const std::uint8_t>(r.bytes).subspan(e.offset + e.header_size, e.packed_size);
    const auto old_data = std::span<const std::uint8_t>(archive).subspan(old.offset + old.header_size, old.packed_size);
    // With both ends given, std::equal also compares the lengths.
    EXPECT_TRUE(std::equal(data.begin(), data.end(), old_data.begin(), old_data.end()));
  }
  EXPECT_EQ(std::optional<std::uint16_t>(0100755), a.entries[0].unix_mode);
  EXPECT_EQ(std::optional<std::uint16_t>(0100644), a.entries[1].unix_mode);
  // CRC, name, the kept 0x42, mode, owners, time: 26 + 5 + 12 + 6 + 5 + 7 + 7.
  EXPECT_EQ(68u, a.entries[1].header_size);
  const auto kept = std::span<const std::uint8_t>(r.bytes).subspan(a.entries[1].offset + 26 + 5 + 12, 6);
  // The slice starts at the type byte, after the header's own size, so it ends with the size of
  // the next one: 5 for the mode, which is 1 + 2 + 2.
  EXPECT_EQ((Bytes{0x42, 9, 8, 7, 5, 0}), Bytes(kept.begin(), kept.end()));

  // Done twice, it gives the same bytes.
  const kalpset::LzhRewrite again = with_unix_attributes(r.bytes, LzhModes{{"prog", 0755}, {"notes.txt", 0644}});
  ASSERT_TRUE(again.ok()) << again.error;
  EXPECT_EQ(r.bytes, again.bytes);
}

// The 24-byte base, the first size and the CRC, name, mode, owners and time.
std::size_t rewritten_header_size(std::size_t name_size) { return 26 + 5 + (3 + name_size) + 5 + 7 + 7; }

TEST(WithUnixAttributes, PadsAHeaderWhoseSizeWouldEndInAZeroByte) {
  // Without a name the rewritten header takes 53 bytes, so a name of 256 - 53 = 203 brings it to
  // exactly 256. Stored low byte first that is 00 01, and a reader would take the leading zero for
  // the end of the archive.
  const std::size_t name_size = 256 - rewritten_header_size(0);
  const TestEntry padded = test_entry(std::string(name_size, 'n'), "data\n", 1000000000);
  const kalpset::LzhRewrite r =
      with_unix_attributes(archive_of({padded, kText}), LzhModes{{padded.name, 0600}, {"notes.txt", 0644}});
  ASSERT_TRUE(r.ok()) << r.error;
  const LzhArchive a = read_lzh(r.bytes);
  ASSERT_TRUE(a.ok()) << a.error;
  ASSERT_EQ(2u, a.entries.size());
  // One byte of padding makes the size 257, stored as 01 01. The pad is the header's last byte, at
  // index 256, and it is counted in the size; otherwise the data and the second entry would be
  // looked for one byte too early.
  EXPECT_EQ(257u, a.entries[0].header_size);
  EXPECT_EQ(0, r.bytes[256]);
  EXPECT_EQ(rewritten_header_size(9), a.entries[1].header_size);
}

TEST(WithUnixAttributes, RefusesEntriesWithoutModesModesWithoutEntriesAndDamage) {
  const Bytes archive = archive_of({kProgram, kText});
  Bytes trailing = archive;
  trailing.insert(trailing.end(), {1, 2, 3});
  Bytes damaged = archive;
  // Byte 20 is the header level. The reader's error is expected back word for word from the
  // rewrite.
  damaged[20] = 0;
  struct Case {
    const char* name;
    Bytes bytes;
    LzhModes modes;
    std::string error;
  };
  // Entries and modes must match both ways: an entry without a mode is refused, and so is a mode
  // that no entry uses, which would otherwise hide a misspelt or missing file.
  const Case cases[] = {
      {"EntryWithoutMode", archive, {{"prog", 0755}},
       "entry 2 at offset " + std::to_string(entry_bytes(kProgram).size()) + ": no mode given for notes.txt"},
      {"ModeWithoutEntry", archive, {{"prog", 0755}, {"notes.txt", 0644}, {"kalp", 0755}}, "no entry named kalp"},
      {"BytesAfterTheEnd", trailing, {{"prog", 0755}, {"notes.txt", 0644}},
       "3 bytes after the end of the archive at offset " + std::to_string(archive.size())},
      {"DamagedHeader", damaged, {{"prog", 0755}, {"notes.txt", 0644}},
       "entry 1 at offset 0: header level 0, only level 2 is read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const kalpset::LzhRewrite r = with_unix_attributes(c.bytes, c.modes);
    EXPECT_EQ(c.error, r.error);
  }
}

// Debian's lhasa, an LHA extractor of its own, restores the modes and times.
TEST(WithUnixAttributes, LhasaUnpacksTheEntriesWithTheirModesAndTimes) {
  if (find_on_path("lhasa").empty()) GTEST_SKIP() << "lhasa is not installed";
  const std::size_t padded = 256 - rewritten_header_size(0);
  // The third entry has the 203-character name whose header needs the padding byte, so an
  // independent extractor also has to get past a 257-byte header.
  const TestEntry entries[] = {kProgram, kText, test_entry(std::string(padded, 'p'), "padded\n", 1600000000)};
  LzhModes modes{{"prog", 0755}, {"notes.txt", 0640}, {entries[2].name, 0600}};
  const kalpset::LzhRewrite r = with_unix_attributes(archive_of({entries[0], entries[1], entries[2]}), modes);
  ASSERT_TRUE(r.ok()) << r.error;
  TempDir dir;
  write_file(dir.file("t.lzh"), std::string(r.bytes.begin(), r.bytes.end()));
  // A tight umask does not change what the archive says.
  const ProcessResult x = run_process({"sh", "-c", "umask 077 && exec lhasa eq t.lzh"}, "", dir.path());
  ASSERT_EQ(0, x.status) << x.out << x.err;
  for (const TestEntry& e : entries) {
    // Shortened because one of the names is 203 characters long.
    SCOPED_TRACE(e.name.substr(0, 12));
    const std::string path = dir.file(e.name);
    EXPECT_EQ(e.data, read_file(path));
    struct stat st {};
    ASSERT_EQ(0, ::stat(path.c_str(), &st));
    // The mask drops the file type and keeps the permission bits. Under the umask of 077 a file
    // merely created with 0755 would end up as 0700, so a match shows that the extractor set the
    // mode from the archive.
    EXPECT_EQ(modes.at(e.name), st.st_mode & 07777);
    EXPECT_EQ(static_cast<time_t>(e.mtime), st.st_mtime);
  }
}

// ---------------------------------------------------------------------------
// The package that the build made.

bool have_package() { return !std::string(KALP_PACKAGE).empty() && fs::exists(KALP_PACKAGE); }

TEST(KalpPackageHeaders, EachEntryHasItsUnixModeOwnersTimeAndAHeaderCrcThatHolds) {
  if (!have_package()) GTEST_SKIP() << "no kalp.lzh: jlha (jlha-utils) was missing when the build was configured";
  const std::string bytes = read_file(KALP_PACKAGE);
  const LzhArchive a = read_lzh(Bytes(bytes.begin(), bytes.end()));
  ASSERT_TRUE(a.ok()) << a.error;
  // Nothing may follow the end marker in the built file.
  EXPECT_EQ(bytes.size(), a.end_offset);
  // The order is checked as well as the names, since the loop below pairs entries and expectations
  // by index.
  ASSERT_EQ((std::vector<std::string>{"kalp", "README.md", "demo.brd"}), names_of(a));
  struct Expected {
    std::uint16_t mode;
    std::string file;
  };
  const Expected expected[] = {{0100755, KALP_EXE},
                               {0100644, std::string(KALP_SOURCE_DIR) + "/README.md"},
                               {0100644, std::string(KALP_SOURCE_DIR) + "/examples/demo.brd"}};
  for (std::size_t i = 0; i < 3; ++i) {
    const LzhEntry& e = a.entries[i];
    SCOPED_TRACE(e.name);
    EXPECT_EQ("-lh5-", e.method);
    EXPECT_EQ(kalpset::kLzhUnix, e.os_id);
    // The reader has checked it against the header.
    EXPECT_TRUE(e.header_crc.has_value());
    EXPECT_EQ(std::optional<std::uint16_t>(expected[i].mode), e.unix_mode);
    EXPECT_EQ(std::optional<std::uint16_t>(0), e.uid);
    EXPECT_EQ(std::optional<std::uint16_t>(0), e.gid);
    EXPECT_EQ(std::optional<std::uint32_t>(e.mtime), e.unix_mtime);
    // Compares with the file on disk that the entry was packed from, so a package older than its
    // program or its texts fails here if their sizes differ.
    EXPECT_EQ(fs::file_size(expected[i].file), e.original_size);
    EXPECT_LT(e.packed_size, e.original_size);
  }
}

TEST(KalpPackageHeaders, ListsWithUnixModesInLhasaAndStaysReadableByJlha) {
  if (!have_package()) GTEST_SKIP() << "no kalp.lzh: jlha (jlha-utils) was missing when the build was configured";
  if (find_on_path("lhasa").empty()) GTEST_SKIP() << "lhasa is not installed";
  if (find_on_path("jlha").empty()) GTEST_SKIP() << "jlha (jlha-utils) is not installed";
  const ProcessResult listed = run_process({"lhasa", "v", KALP_PACKAGE}, "");
  ASSERT_EQ(0, listed.status) << listed.err;
  const std::string out = listed.out;
  struct Line {
    std::string mode;
    std::string name;
  };
  for (const Line& l : {Line{"-rwxr-xr-x", "kalp"}, Line{"-rw-r--r--", "README.md"}, Line{"-rw-r--r--", "demo.brd"}}) {
    // The space before and the line end after the name make it the whole last column, so that kalp
    // is not found inside a longer name such as kalp.lzh.
    const std::size_t end = out.find(" " + l.name + "\n");
    ASSERT_NE(std::string::npos, end) << l.name << " in\n" << out;
    // Cuts out the line from after the previous line end up to the space before the name. On a
    // first line rfind gives npos, and the unsigned arithmetic wraps to start 0 and length end,
    // which is still right.
    const std::string line = out.substr(out.rfind('\n', end) + 1, end - out.rfind('\n', end) - 1);
    // The owners are printed as numbers, so the 0/0 shows that lhasa read the 0x51 header too.
    EXPECT_TRUE(line.starts_with(l.mode + "     0/0 ")) << line;
    EXPECT_NE(std::string::npos, line.find(" -lh5- ")) << line;
  }
  // jlha checks each entry's data against its CRC.
  const ProcessResult tested = run_process({"jlha", "t", KALP_PACKAGE}, "");
  // The verdict is taken from the output for each name, not from the exit status, so an entry that
  // was passed over is noticed.
  for (const char* name : {"kalp", "README.md", "demo.brd"}) {
    EXPECT_NE(std::string::npos, tested.out.find(std::string(name) + "\t- Tested ")) << tested.out << tested.err;
  }
}

}  // namespace
}  // namespace kalp::test

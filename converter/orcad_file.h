// Records of the orCAD PCB board file, decoded from their little-endian bytes.
//
// The file is a 48-byte head followed by four sections, each right after the
// previous one: components (2 x module_size bytes), free texts (string_size
// bytes), board edge (8 x edag_size bytes), tracks and vias (8 x line_size bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "byte_view.h"

namespace kalp {

inline constexpr std::size_t kHeadSize = 48;
inline constexpr std::size_t kXySize = 4;
inline constexpr std::size_t kLineFlagSize = 6;
inline constexpr std::size_t kVertexRecordSize = 8;  // board-edge and track records
inline constexpr std::size_t kStringFlagSize = 12;
inline constexpr std::size_t kFreeTextFixedSize = 24;  // the characters follow
inline constexpr std::size_t kModuleHeadSize = 48;
inline constexpr std::size_t kCompTextSize = 24;
inline constexpr std::size_t kCompTextChars = 8;
inline constexpr std::size_t kPadSize = 24;
inline constexpr std::size_t kPadNameSize = 12;
inline constexpr std::size_t kPatternNameSize = 8;

/// A point, stored y first.
struct orCAD_XY {
  std::uint16_t y = 0;
  std::uint16_t x = 0;
};

struct orCAD_FILE_HEAD {
  std::uint16_t module_size = 0;  // words of the component section
  std::uint16_t string_size = 0;  // bytes of the free-text section
  std::uint16_t edag_size = 0;    // 8-byte board-edge records
  std::uint16_t line_size = 0;    // 8-byte track records
};

/// One vertex of a track, board edge or component outline.
struct orCAD_LINE_FLAG {
  std::uint8_t type = 0;
  std::uint8_t width = 0;
  orCAD_XY xy;
};

/// The attributes of one text.
struct orCAD_STRING_FLAG {
  std::uint8_t string_long = 0;
  std::uint16_t v_size = 0;
  std::uint16_t h_size = 0;
  std::uint16_t dir = 0;
  std::uint8_t lay = 0;
  orCAD_XY xy;
};

/// The fields of a component record's 48-byte head that the conversion reads.
struct MODULE_HEAD {
  std::uint8_t boder_lay = 0;
  orCAD_XY ref_point_xy;
  std::uint16_t head_size = 0;  // offset of the outline list
  std::uint16_t _pad_size = 0;  // offset of the pad list, end of the text list
  std::uint16_t all_size1 = 0;  // length of the whole record
  const std::uint8_t* file_name = nullptr;  // 8 characters, inside the section buffer
};

struct orCAD_PAD {
  const std::uint8_t* dip = nullptr;  // 12 characters, inside the section buffer
  std::uint8_t type = 0;
  orCAD_XY vh_size;  // size along y first, then along x
  std::uint8_t oritent = 0;
  std::uint8_t lay = 0;
  std::uint8_t drill = 0;
  orCAD_XY xy;
};

inline orCAD_XY decode_xy(std::span<const std::uint8_t, kXySize> b) {
  return {load_u16le(b.subspan<0, 2>()), load_u16le(b.subspan<2, 2>())};
}

inline orCAD_FILE_HEAD decode_file_head(std::span<const std::uint8_t, kHeadSize> b) {
  orCAD_FILE_HEAD h;
  h.module_size = load_u16le(b.subspan<30, 2>());
  h.string_size = load_u16le(b.subspan<32, 2>());
  h.edag_size = load_u16le(b.subspan<34, 2>());
  h.line_size = load_u16le(b.subspan<36, 2>());
  return h;
}

/// Where the head says the board file ends: the head and its four sections.
/// At most 48 + 2 * 65535 + 65535 + 8 * 65535 + 8 * 65535 bytes, so it fits
/// in 32 bits. A reader that cannot seek needs no byte beyond it.
inline constexpr std::uint32_t board_file_length(const orCAD_FILE_HEAD& h) {
  return std::uint32_t{kHeadSize} + 2 * std::uint32_t{h.module_size} + std::uint32_t{h.string_size} +
         8 * std::uint32_t{h.edag_size} + 8 * std::uint32_t{h.line_size};
}

inline orCAD_LINE_FLAG decode_line_flag(std::span<const std::uint8_t, kLineFlagSize> b) {
  return {b[0], b[1], decode_xy(b.subspan<2, kXySize>())};
}

inline orCAD_STRING_FLAG decode_string_flag(std::span<const std::uint8_t, kStringFlagSize> b) {
  orCAD_STRING_FLAG f;
  f.string_long = b[0];
  f.v_size = load_u16le(b.subspan<1, 2>());
  f.h_size = load_u16le(b.subspan<3, 2>());
  f.dir = load_u16le(b.subspan<5, 2>());
  f.lay = b[7];
  f.xy = decode_xy(b.subspan<8, kXySize>());
  return f;
}

inline MODULE_HEAD decode_module_head(std::span<const std::uint8_t, kModuleHeadSize> b) {
  MODULE_HEAD m;
  m.boder_lay = b[10];
  m.ref_point_xy = decode_xy(b.subspan<20, kXySize>());
  m.head_size = load_u16le(b.subspan<28, 2>());
  m._pad_size = load_u16le(b.subspan<32, 2>());
  m.all_size1 = load_u16le(b.subspan<34, 2>());
  m.file_name = b.subspan<38, kPatternNameSize>().data();
  return m;
}

inline orCAD_PAD decode_pad(std::span<const std::uint8_t, kPadSize> b) {
  orCAD_PAD p;
  p.dip = b.data();
  p.type = b[12];
  p.vh_size = decode_xy(b.subspan<13, kXySize>());
  p.oritent = b[17];
  p.lay = b[18];
  p.drill = b[19];
  p.xy = decode_xy(b.subspan<20, kXySize>());
  return p;
}

}  // namespace kalp

// Records of the TRAX ASCII PCB file, as the converters fill them and the
// writer prints them. Pointer fields do not own what they point at: a kind tag,
// or characters inside the section buffer that is being converted.
#pragma once

#include <cstdint>

namespace kalp {

/// A point or a pair of sizes, x first.
struct TRAX_XY {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
};

struct TRAX_LINE {
  const char* flag_string = nullptr;  // FT or CT
  TRAX_XY xy1;
  TRAX_XY xy2;
  std::uint8_t width = 0;
  std::uint8_t lay = 0;
};

struct TRAX_VIA {
  const char* flag_string = nullptr;  // FV
  TRAX_XY xy;
  std::uint8_t R = 0;  // via size
  std::uint8_t r = 0;  // via drill
};

struct TRAX_PAD {
  const char* flag_string = nullptr;  // CP
  TRAX_XY xy;
  TRAX_XY xy_size;
  std::uint8_t type = 0;
  std::uint16_t r = 0;  // drill
  std::uint8_t status = 0;  // never printed: the pad line always carries 1
  std::uint8_t lay = 0;
  const std::uint8_t* dip_string = nullptr;  // 12 characters
};

struct TRAX_STRING {
  const char* flag_string = nullptr;  // CS or FS
  TRAX_XY xy;
  std::uint16_t size = 0;
  std::uint8_t dir = 0;
  std::uint8_t width = 0;
  std::uint8_t lay = 0;
  std::uint8_t string_size = 0;
  const std::uint8_t* string = nullptr;  // string_size characters, not terminated
};

struct TRAX_COMP_REF {
  TRAX_XY xy;
  // Never printed: the reference line always ends with 1 1 2.
  std::uint8_t des_display = 0;
  std::uint8_t com_display = 0;
  std::uint8_t placement = 0;
};

struct TRAX_COMP_HEAD {
  const std::uint8_t* designator_string = nullptr;  // designator.string_size characters
  const std::uint8_t* pattern_string = nullptr;     // 8 characters
  const std::uint8_t* common_string = nullptr;      // common.string_size characters
  TRAX_STRING common;
  TRAX_STRING designator;
  TRAX_COMP_REF ref;
};

/// The six kind tags; each points at its own two letters.
extern const char* const CS;
extern const char* const CT;
extern const char* const CP;
extern const char* const FT;
extern const char* const FS;
extern const char* const FV;

}  // namespace kalp

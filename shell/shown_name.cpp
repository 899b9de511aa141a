#include "shown_name.h"

#include <cstddef>
#include <cstdint>

namespace kalp {

namespace {

// The length of the printable UTF-8 character at the start of s: 1 for a
// printable ASCII byte, 2 to 4 for a whole sequence that encodes a
// character that is no control; 0 for a byte to be escaped.
std::size_t printable_length(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t b = byte(0);
  if (b < 0x80) return b >= 0x20 && b != 0x7f ? 1 : 0;
  std::size_t n = 0;
  std::uint32_t c = 0;
  if (b >= 0xc2 && b <= 0xdf) {
    n = 2;
    c = b & 0x1fu;
  } else if (b >= 0xe0 && b <= 0xef) {
    n = 3;
    c = b & 0x0fu;
  } else if (b >= 0xf0 && b <= 0xf4) {
    n = 4;
    c = b & 0x07u;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return 0;
    c = c << 6 | (byte(i) & 0x3fu);
  }
  // Overlong forms, surrogates, code points past Unicode's end and the C1 controls.
  if ((n == 3 && c < 0x800) || (n == 4 && c < 0x10000) || (c >= 0xd800 && c <= 0xdfff) || c > 0x10ffff ||
      (c >= 0x80 && c <= 0x9f)) {
    return 0;
  }
  return n;
}

// The letter of a C escape, or 0 for an octal one.
char escape_letter(char c) {
  switch (c) {
    case '\a': return 'a';
    case '\b': return 'b';
    case '\f': return 'f';
    case '\n': return 'n';
    case '\r': return 'r';
    case '\t': return 't';
    case '\v': return 'v';
    default: return 0;
  }
}

// One pass of the quoting; `escaped` tells whether an $'...' stands open at
// the start and is set to whether one does at the end.
std::string quote_pass(std::string_view name, bool& escaped) {
  std::string out = "'";
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t n = printable_length(name.substr(i));
    if (n == 0) {
      if (!escaped) out += "'$'";
      escaped = true;
      const char c = name[i++];
      out += '\\';
      if (const char letter = escape_letter(c)) {
        out += letter;
      } else {
        const auto u = static_cast<std::uint8_t>(c);
        out += static_cast<char>('0' + (u >> 6));
        out += static_cast<char>('0' + ((u >> 3) & 7));
        out += static_cast<char>('0' + (u & 7));
      }
      continue;
    }
    if (name[i] == '\'') {
      // Its own quote closes an open $'...' too.
      out += "'\\''";
      escaped = false;
    } else {
      if (escaped) out += "''";
      escaped = false;
      out.append(name.substr(i, n));
    }
    i += n;
  }
  out += '\'';
  return out;
}

}  // namespace

std::string shown_name(std::string_view name) {
  bool plain = true;
  for (std::size_t i = 0; i < name.size() && plain;) {
    const std::size_t n = printable_length(name.substr(i));
    plain = n != 0;
    i += n;
  }
  if (plain) return std::string(name);
  bool escaped = false;
  std::string out = quote_pass(name, escaped);
  // coreutils writes a name with a single quote in a second pass that
  // starts where the first one ended, an $'...' still open: the same here,
  // byte for byte.
  if (name.find('\'') != std::string_view::npos) out = quote_pass(name, escaped);
  return out;
}

}  // namespace kalp

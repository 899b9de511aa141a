// Writes orCAD PCB board files from plain descriptions, for tests, fuzz seeds,
// benchmarks and the demo board.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kalp::fixture {

using Bytes = std::vector<std::uint8_t>;

void put_u8(Bytes& b, std::uint8_t v);
void put_u16(Bytes& b, std::uint16_t v);
/// Overwrites the little-endian word at offset.
void set_u16(Bytes& b, std::size_t offset, std::uint16_t v);
/// The characters of s, cut or filled with blanks to exactly n bytes.
void put_chars(Bytes& b, const std::string& s, std::size_t n);

/// A vertex: an 8-byte board-edge or track record, or a 6-byte outline vertex.
struct Vertex {
  std::uint8_t type = 0;
  std::uint8_t width = 0;
  std::uint16_t x = 0;
  std::uint16_t y = 0;
};

/// A text: a free text, or one of a component's texts (8 characters, blank-filled).
struct Text {
  std::string chars;
  std::optional<std::uint8_t> count;  // string_long; by default the characters' count (8 for a component text)
  std::uint16_t v_size = 0;
  std::uint16_t h_size = 0;
  std::uint16_t dir = 0;
  std::uint8_t lay = 0;
  std::uint16_t x = 0;
  std::uint16_t y = 0;
};

struct Pad {
  std::string name;  // 12 characters, blank-filled
  std::uint8_t type = 1;
  std::uint16_t size_y = 0;  // stored first
  std::uint16_t size_x = 0;
  std::uint8_t oritent = 0;
  std::uint8_t lay = 3;
  std::uint8_t drill = 0;
  std::uint16_t x = 0;
  std::uint16_t y = 0;
};

struct Component {
  std::uint8_t boder_lay = 0;
  std::uint16_t ref_x = 0;
  std::uint16_t ref_y = 0;
  std::string pattern;  // 8 characters, blank-filled
  std::vector<Vertex> outline;
  std::vector<Text> texts;  // designator, comment, further texts
  std::vector<Pad> pads;
  // Stored offsets and length; by default they follow from the lists.
  std::optional<std::uint16_t> head_size;
  std::optional<std::uint16_t> pad_size;
  std::optional<std::uint16_t> all_size1;
  Bytes extra;  // raw bytes after the pads, counted in all_size1 by default
};

struct Board {
  std::vector<Component> components;
  std::vector<Text> free_texts;
  std::vector<Vertex> edge;
  std::vector<Vertex> tracks;
  // Raw sections in place of the lists, for damaged records.
  std::optional<Bytes> component_section;
  std::optional<Bytes> free_text_section;
  // Head counts; by default they follow from the sections.
  std::optional<std::uint16_t> module_size;
  std::optional<std::uint16_t> string_size;
  std::optional<std::uint16_t> edag_size;
  std::optional<std::uint16_t> line_size;
  Bytes trailing;  // bytes after the track section
};

Bytes component_record(const Component& c);
Bytes free_text_record(const Text& t);
Bytes vertex_record(const Vertex& v);  // 8 bytes
/// The whole board file.
Bytes build(const Board& board);

/// Offsets of the sections in a built file.
struct Layout {
  std::size_t components, free_texts, edge, tracks, end;
};
Layout layout_of(const Board& board);

/// A board with a little of everything: the demo board.
Board demo_board();

/// A board whose four head counts are near `fraction` of 65535, full of valid
/// records of every kind: components with outlines, texts and pads; free
/// texts; board edge; tracks with vias. fraction 1.0 is the largest board.
Board max_board(double fraction);

/// The largest board again (all four head counts 65535, records of the same
/// lengths), filled with random content from a fixed seed: every vertex's
/// kind drawn uniformly from draw, move and one of the other codes, so that
/// a converter cannot guess the next; texts of random character codes
/// (any but the line ends);
/// random numbers, sizes, orientations and layers, every track on one of the
/// two copper layers. The same bytes on every platform and C++ library.
Board random_board();

/// The splitmix64 generator behind random_board(), written out so that its
/// sequence does not depend on a library's distributions.
class SplitMix64 {
 public:
  explicit SplitMix64(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15u);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    return z ^ (z >> 31);
  }
  /// A number below n (n > 0); the bias of the remainder is far below what matters here.
  std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(next() % n); }
  std::uint8_t u8() { return static_cast<std::uint8_t>(next() >> 56); }
  std::uint16_t u16() { return static_cast<std::uint16_t>(next() >> 48); }

 private:
  std::uint64_t state_;
};

}  // namespace kalp::fixture

// Fuzzes the TRAX reader and the KiCad board writer over what it reads: any
// bytes are either read into a board or rejected with the line where reading
// stopped, and a board read is written as a KiCad board or refused with a
// line of the file, never a crash. Read in parts, cut where lines begin
// with a tag's first letter, the bytes give the same reading.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kicad_board.h"
#include "trax_in.h"
#include "trax_sink.h"

namespace {

using kalp::TRAX_COMP_HEAD;
using kalp::TRAX_LINE;
using kalp::TRAX_PAD;
using kalp::TRAX_STRING;
using kalp::TRAX_VIA;
using kalp::TRAX_XY;

// Each overload of fields() turns a record into a tuple, so that same() compares members by value;
// a comparison of raw bytes could also see padding.
auto fields(const TRAX_XY& p) { return std::tuple(p.x, p.y); }
auto fields(const TRAX_LINE& l) { return std::tuple(l.flag_string, fields(l.xy1), fields(l.xy2), l.width, l.lay); }
auto fields(const TRAX_VIA& v) { return std::tuple(v.flag_string, fields(v.xy), v.R, v.r); }
// The pad's name is taken at its fixed length, so bytes after a zero count too. The view points
// into the pad, so the tuple must not outlive it.
auto fields(const TRAX_PAD& p) {
  return std::tuple(p.flag_string, fields(p.xy), fields(p.xy_size), p.type, p.r, p.status, p.lay,
                    std::string_view(reinterpret_cast<const char*>(p.dip_string), kalp::kTraxPadNameChars));
}
// A null pointer gives an empty view whatever n is, so null and a string of no characters look
// alike here.
std::string_view chars(const std::uint8_t* p, std::size_t n) {
  return p == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(p), n);
}
auto fields(const TRAX_STRING& s) {
  // Whether the string is null is an element of its own, because chars() gives the same empty view
  // for null and for length 0. The addresses are not compared, only what they point to.
  return std::tuple(s.flag_string, fields(s.xy), s.size, s.dir, s.width, s.lay, s.string_size, s.string == nullptr,
                    chars(s.string, s.string_size));
}

template <class T>
bool same(const std::vector<T>& a, const std::vector<T>& b) {
  // Checked first, so that b[i] below stays in range.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fields(a[i]) != fields(b[i])) return false;
  }
  return true;
}

// Line numbers are compared along with the records, so a part that counts its lines from the wrong
// place shows up as a difference. Each head string is read with the length in its own record.
bool same(const kalp::TraxComponent& a, const kalp::TraxComponent& b) {
  const TRAX_COMP_HEAD &x = a.head, &y = b.head;
  return a.line == b.line && same(a.texts, b.texts) && same(a.outline, b.outline) && same(a.pads, b.pads) &&
         a.text_lines == b.text_lines && a.outline_lines == b.outline_lines && a.pad_lines == b.pad_lines &&
         fields(x.designator) == fields(y.designator) && fields(x.common) == fields(y.common) &&
         chars(x.designator_string, x.designator.string_size) == chars(y.designator_string, y.designator.string_size) &&
         chars(x.common_string, x.common.string_size) == chars(y.common_string, y.common.string_size) &&
         chars(x.pattern_string, kalp::kTraxPatternChars) == chars(y.pattern_string, kalp::kTraxPatternChars) &&
         fields(x.ref.xy) == fields(y.ref.xy) && x.ref.des_display == y.ref.des_display &&
         x.ref.com_display == y.ref.com_display && x.ref.placement == y.ref.placement;
}

bool same(const kalp::TraxReadResult& a, const kalp::TraxReadResult& b) {
  // No error counts as an empty message.
  const auto message = [](const std::optional<kalp::TraxError>& e) { return e ? e->message() : std::string(); };
  if (message(a.error) != message(b.error) || a.warnings.size() != b.warnings.size()) return false;
  for (std::size_t i = 0; i < a.warnings.size(); ++i) {
    if (a.warnings[i].message() != b.warnings[i].message()) return false;
  }
  if (a.board.has_value() != b.board.has_value()) return false;
  // Both results have a board or neither has, so one test covers both dereferences below.
  if (!a.board) return true;
  const kalp::TraxBoard &x = *a.board, &y = *b.board;
  // Made-up names are compared by their number only.
  if (x.components.size() != y.components.size() || x.made_up_names.size() != y.made_up_names.size()) return false;
  for (std::size_t i = 0; i < x.components.size(); ++i) {
    if (!same(x.components[i], y.components[i])) return false;
  }
  return same(x.free_texts, y.free_texts) && same(x.free_tracks, y.free_tracks) && same(x.vias, y.vias) &&
         x.free_text_lines == y.free_text_lines && x.free_track_lines == y.free_track_lines &&
         x.via_lines == y.via_lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const kalp::TraxReadResult r = kalp::read_trax(text);
  // A file that ends too early is reported at the line after its last.
  std::size_t lines = 2;
  // Example: "F\nC" has one line end, so lines becomes 3, its two lines and the one after them.
  for (char c : text) lines += c == '\n';
  const bool one_of_them = r.board.has_value() != r.error.has_value();
  // With both or neither present the first test already decides, and the error is not looked at.
  if (!one_of_them || (r.error && (r.error->line == 0 || r.error->line > lines || r.error->what.empty()))) {
    std::fprintf(stderr, "broken invariant: %s\n",
                 one_of_them ? "the error's line is not a line of the file" : "neither or both of board and error");
    std::abort();
  }
  std::vector<std::size_t> starts, cuts;
  // Starts at 1 because the byte before is read, and so a cut never falls at offset 0.
  for (std::size_t at = 1; at < size; ++at) {
    if (text[at - 1] == '\n' && (text[at] == 'F' || text[at] == 'C' || text[at] == 'E')) starts.push_back(at);
  }
  for (std::size_t k = 0; k < std::min<std::size_t>(4, starts.size()); ++k) {
    // Spreads up to four cuts evenly over the starts: with 10 of them, k = 0 to 3 picks the
    // indexes 0, 2, 5 and 7. Without starts the loop does not run, so nothing is divided by zero.
    const std::size_t at = starts[starts.size() * k / std::min<std::size_t>(4, starts.size())];
    // Keeps the cuts strictly increasing.
    if (cuts.empty() || at > cuts.back()) cuts.push_back(at);
  }
  if (!same(r, kalp::read_trax_at(std::string(text), cuts, 1))) {
    std::fprintf(stderr, "broken invariant: the reading in parts differs from the reading of the whole\n");
    std::abort();
  }
  if (r.board) {
    kalp::StringSink sink;
    const std::optional<kalp::TraxError> fault = kalp::kicad::write_kicad_board(*r.board, sink);
    const std::string& kicad = sink.text();
    const bool whole = kicad.starts_with("(kicad_pcb (version 20211014)") && kicad.ends_with(")\r\n");
    // A refusal must leave the sink empty and name a line from 1 to lines; a written board must
    // have both its opening words and its closing bracket.
    if (fault ? !kicad.empty() || fault->line == 0 || fault->line > lines : !whole) {
      std::fprintf(stderr, "broken invariant: %s\n",
                   fault ? "a refused KiCad board wrote something, or its line is not one of the file"
                         : "the KiCad board is not whole");
      std::abort();
    }
  }
  return 0;
}

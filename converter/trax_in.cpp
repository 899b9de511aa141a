#include "trax_in.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <chrono>
#include <cstring>
#include <new>
#include <span>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "buffer_pages.h"
#include "parallel.h"

namespace kalp {

std::string TraxError::message() const { return "line " + std::to_string(line) + ": " + what; }

namespace {

/// One number of a record line: its name for messages and its largest value.
struct Field {
  const char* name;
  std::uint32_t max;
};

constexpr std::uint32_t kWord = 65535;
constexpr std::uint32_t kByte = 255;

constexpr Field kTrackFields[] = {{"x1", kWord}, {"y1", kWord},    {"x2", kWord},
                                  {"y2", kWord}, {"width", kByte}, {"layer", kByte}};
constexpr Field kViaFields[] = {{"x", kWord}, {"y", kWord}, {"size", kByte}, {"drill", kByte}};
constexpr Field kPadFields[] = {{"x", kWord},     {"y", kWord},     {"size x", kWord}, {"size y", kWord},
                                {"shape", kByte}, {"drill", kWord}, {"status", kByte}, {"layer", kByte}};
constexpr Field kTextFields[] = {{"x", kWord},         {"y", kWord},     {"size", kWord},
                                 {"direction", kByte}, {"width", kByte}, {"layer", kByte}};
constexpr Field kRefFields[] = {
    {"x", kWord}, {"y", kWord}, {"designator display", kByte}, {"comment display", kByte}, {"placement", kByte}};
constexpr std::size_t kMostNumbers = 8;

// The record tags, to compare a line with; the records' own tags are the shared ones of trax.h.
constexpr std::string_view kCS = "CS", kCT = "CT", kCP = "CP", kFT = "FT", kFS = "FS", kFV = "FV";

/// Whether a line is `tag`: its bytes compared at once, where `==` of two
/// views calls memcmp for every line.
inline bool is(std::string_view line, std::string_view tag) {
  return line.size() == tag.size() && std::memcmp(line.data(), tag.data(), tag.size()) == 0;
}

constexpr std::size_t kMostTextChars = 255;  // string_size is one byte
constexpr std::size_t kQuotedChars = 40;     // how much of a bad line a message shows
constexpr std::string_view kEmptyText = "*?*";

// The start of a file then shows its first line as the whole file would:
// quoted() shows no more of it than kQuotedChars, and whether there is more.
static_assert(kTraxStartSize > kQuotedChars + 2);

/// A bad line as a message shows it: quoted, cut, control and other bytes as \xNN.
std::string quoted(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size() && i < kQuotedChars; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  if (s.size() > kQuotedChars) out += "...";
  return out + "\"";
}

/// A field echoed in a message, cut like a quoted line: a number of millions
/// of digits must not make a message of megabytes.
std::string shown(std::string_view s) {
  if (s.size() <= kQuotedChars) return std::string(s);
  return std::string(s.substr(0, kQuotedChars)) + "...";
}

struct Line {
  std::string_view text;  // without its line end
  std::size_t number = 0;
};

/// The numbers of one record line, each already within its field's range.
struct Numbers {
  std::uint32_t v[kMostNumbers] = {};
  std::uint8_t u8(std::size_t i) const { return static_cast<std::uint8_t>(v[i]); }
  std::uint16_t u16(std::size_t i) const { return static_cast<std::uint16_t>(v[i]); }
  TRAX_XY xy(std::size_t i) const { return {u16(i), u16(i + 1)}; }
};

/// Where the first line feed of `text` from `from` on is; the text's size
/// when there is none. Most lines are short: eight bytes are looked at a
/// time, where memchr's call would cost more than the line.
std::size_t line_feed(std::string_view text, std::size_t from) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  const char* const data = text.data();
  const std::size_t size = text.size();
  std::size_t at = from;
  for (; at + 8 <= size; at += 8) {
    std::uint64_t word;
    std::memcpy(&word, data + at, sizeof word);
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
    const std::uint64_t lf = word ^ ('\n' * kOnes);
    const std::uint64_t found = (lf - kOnes) & ~lf & (0x80 * kOnes);
    if (found != 0) return at + static_cast<std::size_t>(std::countr_zero(found) / 8);
  }
  for (; at < size; ++at) {
    if (data[at] == '\n') return at;
  }
  return size;
}

/// The eight bytes at `at`, the first one lowest.
std::uint64_t eight_bytes(const char* at) {
  std::uint64_t word;
  std::memcpy(&word, at, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word;
}

constexpr std::uint64_t kZeros = 0x3030303030303030u;

/// The number that the first `digits` bytes of `word` make, 1 to 8 digits:
/// the digits moved to the top, the first one highest, zeros before them;
/// then pairs, fours and eights of them added up in place.
std::uint32_t digits_value(std::uint64_t word, std::size_t digits) {
  std::uint64_t x = (word - kZeros) << (8 * (8 - digits));
  x = (x * 10 + (x >> 8)) & 0x00FF00FF00FF00FFu;
  x = (x * 100 + (x >> 16)) & 0x0000FFFF0000FFFFu;
  x = (x * 10000 + (x >> 32)) & 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(x);
}

/// How many of the eight bytes at `at` are digits before the first other
/// byte (8 when all are), with the number that up to 6 of them make in `v`:
/// the eight looked at together, where a loop over the bytes would guess
/// wrong at nearly every number's end.
std::size_t eight_digits(const char* at, std::uint32_t& v) {
  constexpr std::uint64_t kHigh = 0xF0F0F0F0F0F0F0F0u, kSixes = 0x0606060606060606u;
  const std::uint64_t word = eight_bytes(at);
  // A byte is a digit when it is 0x30 to 0x39: its high half 3, and still 3 with 6 added.
  // A carry out of a byte that is no digit changes only the bytes after it.
  const std::uint64_t other = ((word & kHigh) ^ kZeros) | (((word + kSixes) & kHigh) ^ kZeros);
  const auto digits = other == 0 ? std::size_t{8} : static_cast<std::size_t>(std::countr_zero(other) / 8);
  if (digits != 0 && digits <= 6) v = digits_value(word, digits);
  return digits;
}

#if defined(__SSE2__)
/// The bytes of a line of up to 48 that numbers are written with: bit i of
/// each says whether byte i is a digit, a blank, a CR or a line feed.
struct LineBytes {
  std::uint64_t digit = 0, blank = 0, cr = 0, lf = 0;
};

LineBytes line_bytes(const char* line) {
  LineBytes m;
  const __m128i zero = _mm_set1_epi8('0'), nine = _mm_set1_epi8(9), blank = _mm_set1_epi8(' '),
                cr = _mm_set1_epi8('\r'), lf = _mm_set1_epi8('\n');
  const auto bits = [](__m128i b) { return std::uint64_t{static_cast<std::uint32_t>(_mm_movemask_epi8(b))}; };
  for (unsigned k = 0; k < 3; ++k) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + 16 * k));
    const __m128i d = _mm_sub_epi8(b, zero);
    m.digit |= bits(_mm_cmpeq_epi8(_mm_min_epu8(d, nine), d)) << (16 * k);
    m.blank |= bits(_mm_cmpeq_epi8(b, blank)) << (16 * k);
    m.cr |= bits(_mm_cmpeq_epi8(b, cr)) << (16 * k);
    m.lf |= bits(_mm_cmpeq_epi8(b, lf)) << (16 * k);
  }
  return m;
}
#endif

/// The lists that records outside the components go to, and the components.
enum Kind : std::size_t { kTracks, kVias, kTexts, kComponents, kKinds };

/// One part of a text read in parts.
struct Part {
  std::size_t begin = 0, end = 0;  // its bytes
  std::size_t lines = 0;           // its lines, the last one also when it has no line feed
  std::size_t lines_before = 0;    // the lines of the parts before it
  // Per kind: the lines in it that read as that kind's tag, which no
  // reading of it can take for more records than that; where its room
  // begins in the board's list; how many records its reading put there.
  std::size_t tags[kKinds] = {}, first[kKinds] = {}, used[kKinds] = {};
  bool taken = false;  // its reading stopped between two records at its end
};

/// Where one reading puts the records of one kind outside the components,
/// with their tag lines: at the end of the board's lists, or, for one part
/// of a text read in parts, into the room kept for that part in the lists,
/// which are already as long as the rooms of all parts together.
template <class T>
class Fill {
 public:
  Fill(std::vector<T>& list, TraxLines& lines) : list_(list), lines_(lines) {}

  void keep(std::size_t first, std::size_t room) {
    in_room_ = true;
    next_ = first;
    end_ = first + room;
  }
  std::size_t next() const { return next_; }

  /// The record whose tag is on line `line`; nothing when the room is full.
  T* add(std::size_t line) {
    if (!in_room_) {
      list_.emplace_back();
      lines_.push_back(static_cast<std::uint32_t>(line));
      return &list_.back();
    }
    if (next_ == end_) return nullptr;
    lines_[next_] = static_cast<std::uint32_t>(line);
    return &list_[next_++];
  }

 private:
  std::vector<T>& list_;
  TraxLines& lines_;
  bool in_room_ = false;
  std::size_t next_ = 0, end_ = 0;
};

class Parser {
 public:
  Parser(TraxBoard& board, std::string_view text)
      : board_(board),
        text_(text),
        tracks_(board.free_tracks, board.free_track_lines),
        vias_(board.vias, board.via_lines),
        texts_(board.free_texts, board.free_text_lines) {}

  /// The first line, which must be the header line.
  std::optional<TraxError> header() {
    Line line;
    if (!next_line(line)) return TraxError{1, "expected " + quoted(kTraxHeader) + ", found the end of the file"};
    if (line.text != kTraxHeader)
      return TraxError{1, "expected " + quoted(kTraxHeader) + ", found " + quoted(line.text)};
    return std::nullopt;
  }

  /// What was read past so far.
  std::vector<TraxError> take_warnings() { return std::move(warnings_); }

  /// The whole file.
  std::optional<TraxError> run() {
    if (std::optional<TraxError> error = header()) return error;
    return records(text_.size(), true);
  }

  /// One part of a file read in parts, into the room kept for it in the
  /// board's lists, with its line numbers counted from the lines before it;
  /// true when its reading stopped between two records exactly at its end,
  /// with no fault. Nothing of the board but that room is touched: the other
  /// parts are read at the same time. A part never makes up a name, which
  /// would warn.
  bool read_part(Part& part, bool first, bool last) {
    in_room_ = true;
    at_ = part.begin;
    line_number_ = part.lines_before;
    tracks_.keep(part.first[kTracks], part.tags[kTracks]);
    vias_.keep(part.first[kVias], part.tags[kVias]);
    texts_.keep(part.first[kTexts], part.tags[kTexts]);
    next_component_ = part.first[kComponents];
    end_component_ = next_component_ + part.tags[kComponents];
    if (first && header()) return false;
    if (records(part.end, last) || at_ != part.end || line_number_ != part.lines_before + part.lines) return false;
    part.used[kTracks] = tracks_.next() - part.first[kTracks];
    part.used[kVias] = vias_.next() - part.first[kVias];
    part.used[kTexts] = texts_.next() - part.first[kTexts];
    part.used[kComponents] = next_component_ - part.first[kComponents];
    return true;
  }

 private:
  /// The records from here on: up to the trailer and the file's end, or, when
  /// `last` is false, up to `end`, where a part of a file read in parts must
  /// stop. A trailer in such a part has the next part after it, which is a
  /// fault.
  std::optional<TraxError> records(std::size_t end, bool last) {
    Line line;
    while (last || at_ < end) {
      if (!next_line(line)) return TraxError{end_line(), "the file ends without " + quoted(kTraxTrailer)};
      const std::string_view tag = line.text;
      bool ok = true;
      if (is(tag, kFT)) {
        TRAX_LINE* track = tracks_.add(line.number);
        ok = track != nullptr ? read_track(*track, FT, "FT record", line.number) : no_room(line.number);
      } else if (is(tag, kFV)) {
        TRAX_VIA* via = vias_.add(line.number);
        ok = via != nullptr ? read_via(*via, line.number) : no_room(line.number);
      } else if (is(tag, kFS)) {
        TRAX_STRING* text = texts_.add(line.number);
        ok = text != nullptr ? read_string(*text, FS, "FS record", line.number) : no_room(line.number);
      } else if (is(tag, kTraxCompBegin)) {
        TraxComponent* comp = add_component();
        ok = comp != nullptr ? read_component(*comp, line.number) : no_room(line.number);
      } else if (is(tag, kTraxTrailer)) {
        // One line end after the trailer is taken as the file's last line end.
        if (next_line(line)) return TraxError{line.number, "something after " + quoted(kTraxTrailer)};
        return std::nullopt;
      } else if (is(tag, kCS) || is(tag, kCT) || is(tag, kCP) || is(tag, kTraxCompEnd)) {
        ok = fail(line.number, quoted(tag) + " outside a component");
      } else {
        ok = fail(line.number, "unknown record tag " + quoted(tag));
      }
      if (!ok) return error_;
    }
    return std::nullopt;
  }

  /// A part of a file read in parts with more records of a kind than lines
  /// that read as its tag: never so, but its room is not written past.
  bool no_room(std::size_t line) { return fail(line, "more records than tag lines in a part"); }

  TraxComponent* add_component() {
    if (!in_room_) return &board_.components.emplace_back();
    if (next_component_ == end_component_) return nullptr;
    return &board_.components[next_component_++];
  }

  bool fail(std::size_t line, std::string what) {
    error_ = TraxError{line, std::move(what)};
    return false;
  }

  /// The next line, without its LF and one CR before it; false at the end of the file.
  bool next_line(Line& line) {
    if (at_ == text_.size()) return false;
    const std::size_t begin = at_;
    std::size_t end = line_feed(text_, begin);
    if (end == text_.size()) {
      at_ = end;
    } else {
      at_ = end + 1;
      if (end > begin && text_[end - 1] == '\r') --end;
    }
    line.text = text_.substr(begin, end - begin);
    line.number = ++line_number_;
    return true;
  }

  /// plain_numbers for a line of fewer than 48 bytes, whose start has 64
  /// bytes of the text from it: the numbers' starts and ends found in all
  /// its bytes at once, and the numbers made of their digits side by side,
  /// where one number after the other waits for where the last one ended.
  /// False, with nothing read, for any other line, which plain_numbers
  /// then reads or judges.
  bool plain_line(std::span<const Field> fields, Numbers& values) {
#if defined(__SSE2__)
    if (text_.size() - at_ < 64) return false;
    const char* const line = text_.data() + at_;
    const LineBytes m = line_bytes(line);
    if (m.lf == 0) return false;
    const auto feed = static_cast<unsigned>(std::countr_zero(m.lf));
    const unsigned size = feed != 0 && (m.cr >> (feed - 1) & 1) != 0 ? feed - 1 : feed;  // without its line end
    if (size == 0) return false;
    const std::uint64_t all = (std::uint64_t{1} << size) - 1;
    const std::uint64_t digit = m.digit & all, blank = m.blank & all;
    // Digits and single blanks, a digit first and last.
    if ((digit | blank) != all || (digit & 1) == 0 || (digit >> (size - 1)) == 0 || (blank & blank >> 1) != 0)
      return false;
    std::uint64_t starts = digit & ~(digit << 1), ends = digit & ~(digit >> 1);
    for (std::size_t i = 0; i < fields.size(); ++i, starts &= starts - 1, ends &= ends - 1) {
      if (starts == 0) return false;
      const auto first = static_cast<std::size_t>(std::countr_zero(starts));
      const std::size_t digits = static_cast<std::size_t>(std::countr_zero(ends)) + 1 - first;
      if (digits > 6) return false;
      const std::uint32_t v = digits_value(eight_bytes(line + first), digits);
      if (v > fields[i].max) return false;
      values.v[i] = v;
    }
    if (starts != 0) return false;
    at_ += feed + 1;
    ++line_number_;
    return true;
#else
    static_cast<void>(fields);
    static_cast<void>(values);
    return false;
#endif
  }

  /// The next line as exactly fields.size() numbers, when it is written as
  /// the writer writes them: digits, one blank between two numbers, no more
  /// than six digits a number, each within its field's range, and a line end
  /// or the file's end right after the last. False, with nothing read, for
  /// any other line, which numbers() then reads or judges.
  bool plain_numbers(std::span<const Field> fields, Numbers& values) {
    if (plain_line(fields, values)) return true;
    const char* const begin = text_.data();
    const char* const end = begin + text_.size();
    const char* at = begin + at_;
    const std::size_t n = fields.size();
    for (std::size_t i = 0; i < n; ++i) {
      std::uint32_t v = 0;
      if (end - at >= 8) {
        const std::size_t digits = eight_digits(at, v);
        if (digits == 0 || digits > 6) return false;
        at += digits;
      } else {
        if (at == end || static_cast<unsigned char>(*at - '0') > 9) return false;
        v = static_cast<std::uint32_t>(*at++ - '0');
        for (int digits = 1; at != end && static_cast<unsigned char>(*at - '0') <= 9; ++at) {
          if (++digits > 6) return false;
          v = v * 10 + static_cast<std::uint32_t>(*at - '0');
        }
      }
      if (v > fields[i].max) return false;
      values.v[i] = v;
      if (i + 1 < n) {
        if (at == end || *at != ' ') return false;
        ++at;
      }
    }
    if (at != end) {
      if (*at == '\r' && at + 1 != end && at[1] == '\n') {
        at += 2;
      } else if (*at == '\n') {
        ++at;
      } else {
        return false;
      }
    }
    at_ = static_cast<std::size_t>(at - begin);
    ++line_number_;
    return true;
  }

  /// The number of the line where something more was expected at the file's end.
  std::size_t end_line() const { return line_number_ + 1; }

  /// The next line of a record that began on line `begun`.
  bool record_line(Line& line, std::string_view record, std::size_t begun) {
    if (next_line(line)) return true;
    return fail(end_line(), "the file ends inside the " + std::string(record) + " of line " + std::to_string(begun));
  }

  /// A line of exactly fields.size() unsigned numbers, separated by blanks.
  bool numbers(const Line& line, std::string_view record, std::span<const Field> fields, Numbers& values) {
    std::string_view tokens[kMostNumbers];
    std::size_t count = 0;
    // Blanks are looked for byte by byte: find_first_of would search its set for every byte.
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    const char* at = line.text.data();
    const char* const end_of_line = at + line.text.size();
    while (true) {
      while (at != end_of_line && blank(*at)) ++at;
      if (at == end_of_line) break;
      const char* const begin = at;
      while (at != end_of_line && !blank(*at)) ++at;
      if (count < kMostNumbers) tokens[count] = std::string_view(begin, static_cast<std::size_t>(at - begin));
      ++count;
    }
    if (count != fields.size()) {
      std::string names;
      for (const Field& f : fields) names += (names.empty() ? "" : ", ") + std::string(f.name);
      return fail(line.number, std::string(record) + ": expected " + std::to_string(fields.size()) + " numbers (" +
                                   names + "), found " + std::to_string(count));
    }
    for (std::size_t i = 0; i < count; ++i) {
      const std::string_view t = tokens[i];
      std::uint64_t v = 0;
      const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
      const bool digits = t.find_first_not_of("0123456789") == std::string_view::npos;
      if (!digits || (ec != std::errc() && ec != std::errc::result_out_of_range) || end != t.data() + t.size()) {
        return fail(line.number, std::string(record) + ": " + quoted(t) + " is not a number (" + fields[i].name + ")");
      }
      if (ec == std::errc::result_out_of_range || v > fields[i].max) {
        return fail(line.number, std::string(record) + ": " + fields[i].name + " " + shown(t) +
                                     " is out of range (0 to " + std::to_string(fields[i].max) + ")");
      }
      values.v[i] = static_cast<std::uint32_t>(v);
    }
    return true;
  }

  static const std::uint8_t* chars_of(const Line& line) {
    return reinterpret_cast<const std::uint8_t*>(line.text.data());
  }

  /// A text line taken whole; "*?*" stands for a text of 0 characters.
  bool text(const Line& line, std::string_view record, std::uint8_t& count, const std::uint8_t*& chars) {
    if (line.text == kEmptyText) {
      count = 0;
      chars = nullptr;
      return true;
    }
    if (line.text.size() > kMostTextChars) {
      return fail(line.number, std::string(record) + ": a text of " + std::to_string(line.text.size()) +
                                   " characters (at most " + std::to_string(kMostTextChars) + ")");
    }
    count = static_cast<std::uint8_t>(line.text.size());
    chars = chars_of(line);
    return true;
  }

  /// A name of exactly n characters. A shorter line is the start of a name
  /// that an earlier writer cut with its line end: the following lines make
  /// it up, each line end between them a blank, when they give exactly n.
  bool fixed_text(const Line& line, std::string_view what, std::size_t n, const std::uint8_t*& chars) {
    if (line.text.size() == n) {
      chars = chars_of(line);
      return true;
    }
    if (line.text.size() < n && !in_room_ && made_up(line, what, n, chars)) return true;
    return fail(line.number, std::string(what) + " of " + std::to_string(line.text.size()) +
                                 " characters (expected " + std::to_string(n) + ")");
  }

  /// The name of n characters that begins with `line` and goes on in the
  /// lines after it; false, with the reading where it was, when they do not
  /// give exactly n.
  bool made_up(const Line& line, std::string_view what, std::size_t n, const std::uint8_t*& chars) {
    const std::size_t at = at_;
    const std::size_t line_number = line_number_;
    std::string name(line.text);
    Line next;
    while (name.size() < n && next_line(next)) {
      name += ' ';
      name += next.text;
    }
    if (name.size() != n) {
      at_ = at;
      line_number_ = line_number;
      return false;
    }
    auto stored = std::make_unique<std::uint8_t[]>(n);
    std::copy(name.begin(), name.end(), stored.get());
    chars = stored.get();
    board_.made_up_names.push_back(std::move(stored));
    warnings_.push_back({line.number, std::string(what) + " made up from lines " + std::to_string(line.number) +
                                          " to " + std::to_string(line_number_) +
                                          " (each line end inside it read as a blank)"});
    return true;
  }

  /// The next line of the record `within` that began on line `begun`, as
  /// numbers; `label` names the line in messages about it.
  bool number_line(std::string_view within, std::size_t begun, std::string_view label, std::span<const Field> fields,
                   Numbers& n) {
    if (plain_numbers(fields, n)) return true;
    Line line;
    return record_line(line, within, begun) && numbers(line, label, fields, n);
  }

  /// The six numbers of a text's placement: everything of a TRAX_STRING but its tag and characters.
  bool placement(std::string_view within, std::size_t begun, std::string_view label, TRAX_STRING& s) {
    Numbers n;
    if (!number_line(within, begun, label, kTextFields, n)) return false;
    s.xy = n.xy(0);
    s.size = n.u16(2);
    s.dir = n.u8(3);
    s.width = n.u8(4);
    s.lay = n.u8(5);
    return true;
  }

  bool read_track(TRAX_LINE& t, const char* tag, std::string_view record, std::size_t begun) {
    Numbers n;
    if (!number_line(record, begun, record, kTrackFields, n)) return false;
    t = TRAX_LINE{tag, n.xy(0), n.xy(2), n.u8(4), n.u8(5)};
    return true;
  }

  bool read_via(TRAX_VIA& via, std::size_t begun) {
    Numbers n;
    if (!number_line("FV record", begun, "FV record", kViaFields, n)) return false;
    via = TRAX_VIA{FV, n.xy(0), n.u8(2), n.u8(3)};
    return true;
  }

  bool read_pad(TRAX_PAD& pad, std::size_t begun) {
    constexpr std::string_view record = "CP record";
    Numbers n;
    if (!number_line(record, begun, record, kPadFields, n)) return false;
    pad = TRAX_PAD{CP, n.xy(0), n.xy(2), n.u8(4), n.u16(5), n.u8(6), n.u8(7), nullptr};
    Line line;
    return record_line(line, record, begun) &&
           fixed_text(line, "CP record: a pad name", kTraxPadNameChars, pad.dip_string);
  }

  bool read_string(TRAX_STRING& s, const char* tag, std::string_view record, std::size_t begun) {
    if (!placement(record, begun, record, s)) return false;
    s.flag_string = tag;
    Line line;
    return record_line(line, record, begun) && text(line, record, s.string_size, s.string);
  }

  bool read_component(TraxComponent& comp, std::size_t begun) {
    comp.line = begun;
    TRAX_COMP_HEAD& head = comp.head;
    const std::string_view record = "component";
    Line line;
    if (!record_line(line, record, begun) ||
        !text(line, "designator", head.designator.string_size, head.designator_string) ||
        !record_line(line, record, begun) ||
        !fixed_text(line, "a pattern name", kTraxPatternChars, head.pattern_string) ||
        !record_line(line, record, begun) || !text(line, "comment", head.common.string_size, head.common_string) ||
        !placement(record, begun, "comment placement", head.common) ||
        !placement(record, begun, "designator placement", head.designator)) {
      return false;
    }
    Numbers n;
    if (!number_line(record, begun, "reference point", kRefFields, n)) return false;
    head.ref = TRAX_COMP_REF{n.xy(0), n.u8(2), n.u8(3), n.u8(4)};

    const auto missing = [] { return " (" + quoted(kTraxCompEnd) + " missing)"; };
    while (true) {
      if (!next_line(line)) {
        return fail(end_line(), "the file ends inside the component of line " + std::to_string(begun) + missing());
      }
      const std::string_view tag = line.text;
      bool ok = true;
      if (is(tag, kCP)) {
        comp.pads.emplace_back();
        comp.pad_lines.push_back(static_cast<std::uint32_t>(line.number));
        ok = read_pad(comp.pads.back(), line.number);
      } else if (is(tag, kCT)) {
        comp.outline.emplace_back();
        comp.outline_lines.push_back(static_cast<std::uint32_t>(line.number));
        ok = read_track(comp.outline.back(), CT, "CT record", line.number);
      } else if (is(tag, kCS)) {
        comp.texts.emplace_back();
        comp.text_lines.push_back(static_cast<std::uint32_t>(line.number));
        ok = read_string(comp.texts.back(), CS, "CS record", line.number);
      } else if (is(tag, kTraxCompEnd)) {
        return true;
      } else if (is(tag, kTraxCompBegin) || is(tag, kFS) || is(tag, kFT) || is(tag, kFV) || is(tag, kTraxTrailer)) {
        ok = fail(line.number, quoted(tag) + " inside the component of line " + std::to_string(begun) + missing());
      } else {
        ok = fail(line.number, "unknown record tag " + quoted(tag));
      }
      if (!ok) return false;
    }
  }

  TraxBoard& board_;
  std::string_view text_;
  std::size_t at_ = 0;  // where the next line begins
  std::size_t line_number_ = 0;
  std::optional<TraxError> error_;
  std::vector<TraxError> warnings_;
  Fill<TRAX_LINE> tracks_;
  Fill<TRAX_VIA> vias_;
  Fill<TRAX_STRING> texts_;
  bool in_room_ = false;  // reading one part of a file read in parts
  std::size_t next_component_ = 0, end_component_ = 0;
};

/// Room for as many free records of each kind as a file of `size` bytes can
/// hold, so that no list is moved to a larger block while it grows, which
/// would fault in fresh pages for each copy. Only the pages that records
/// fill are ever touched; the rest stays address space. Not in the page's
/// WebAssembly, whose memory is all real; nor where the room cannot be had.
void reserve_records(TraxBoard& board, std::size_t size) {
#if !defined(__EMSCRIPTEN__)
  // The shortest record of each kind, with line feeds alone: "FT", six
  // numbers of one digit; "FV", four; "FS", six and a text line end.
  constexpr std::size_t kShortestTrack = 3 + 12, kShortestVia = 3 + 8, kShortestText = 3 + 12 + 1;
  // A small file's lists grow by themselves at no great cost.
  if (size < (1u << 20)) return;
  try {
    board.free_tracks.reserve(size / kShortestTrack);
    board.free_track_lines.reserve(size / kShortestTrack);
    board.vias.reserve(size / kShortestVia);
    board.via_lines.reserve(size / kShortestVia);
    board.free_texts.reserve(size / kShortestText);
    board.free_text_lines.reserve(size / kShortestText);
  } catch (const std::bad_alloc&) {
  }
#else
  static_cast<void>(board);
  static_cast<void>(size);
#endif
}

/// Calls `each(chars, count)` for every pointer to characters of the
/// board's records: the components' (designator, pattern name, comment,
/// texts, pad names), then the free texts'.
template <class Each>
void each_chars(TraxBoard& board, Each&& each) {
  const auto string = [&](TRAX_STRING& s) { each(s.string, s.string_size); };
  for (TraxComponent& c : board.components) {
    each(c.head.designator_string, c.head.designator.string_size);
    each(c.head.pattern_string, kTraxPatternChars);
    each(c.head.common_string, c.head.common.string_size);
    string(c.head.designator);
    string(c.head.common);
    for (TRAX_STRING& s : c.texts) string(s);
    for (TRAX_PAD& p : c.pads) each(p.dip_string, kTraxPadNameChars);
  }
  for (TRAX_STRING& s : board.free_texts) string(s);
}

/// Copies every character that a record points at inside `text` into the
/// board's own `chars`, in the order of the records, points the records
/// there, and lets the file go: of the largest board's 3.8 MB the records
/// keep 77 KB, and the file's pages are free for what comes next. On this
/// thread: that takes about 0.04 ms in a fresh process, most of it the 19
/// fresh pages of `chars`, less than one more round on the step threads
/// would. Where `chars` cannot be had, the board keeps the file.
void let_file_go(TraxBoard& board, std::string_view text) {
  const auto begin = reinterpret_cast<std::uintptr_t>(text.data());
  const auto in_text = [begin, size = text.size()](const std::uint8_t* p) {
    return p != nullptr && reinterpret_cast<std::uintptr_t>(p) - begin < size;
  };
  std::size_t size = 0;
  each_chars(board, [&](const std::uint8_t* p, std::size_t count) { size += in_text(p) ? count : 0; });
  std::unique_ptr<std::uint8_t[]> chars;
  try {
    chars.reset(new std::uint8_t[size + 1]);
  } catch (const std::bad_alloc&) {
    return;
  }
  std::uint8_t* to = chars.get();
  each_chars(board, [&](const std::uint8_t*& p, std::size_t count) {
    if (!in_text(p)) return;
    if (count != 0) std::memcpy(to, p, count);
    p = to;
    to += count;
  });
  board.chars = std::move(chars);
  // Swapped with empty ones, so that their storage goes back to the heap.
  std::vector<std::uint8_t>().swap(board.bytes);
  std::string().swap(board.text);
}

/// Reads the file that the board already owns, as `text`, and lets it go
/// when `let_go` says so.
TraxReadResult read_owned(TraxBoard board, std::string_view text, bool let_go) {
  Parser parser(board, text);
  std::optional<TraxError> error = parser.run();
  TraxReadResult result;
  result.warnings = parser.take_warnings();
  if (error) {
    result.error = std::move(error);
  } else {
    if (let_go) let_file_go(board, text);
    result.board.emplace(std::move(board));
  }
  return result;
}

/// A board that owns a file and nothing else yet, and the file as text.
struct Owned {
  TraxBoard board;
  std::string_view text;
  bool let_go = true;  // whether a board that was read lets the file go
};

Owned own(std::vector<std::uint8_t> bytes) {
  Owned owned;
  owned.board.bytes = std::move(bytes);
  owned.text = std::string_view(reinterpret_cast<const char*>(owned.board.bytes.data()), owned.board.bytes.size());
  return owned;
}

Owned own(std::string&& text) {
  // A short string may be held inside the string itself, which a move would
  // not keep in place: that one is copied.
  if (text.size() < 64) return own(std::vector<std::uint8_t>(text.begin(), text.end()));
  Owned owned;
  owned.board.text = std::move(text);
  owned.text = owned.board.text;
  return owned;
}

/// The same file in a board of nothing read from it.
Owned again(Owned owned) {
  Owned fresh;
  fresh.board.bytes = std::move(owned.board.bytes);
  fresh.board.text = std::move(owned.board.text);
  fresh.text = owned.text;
  fresh.let_go = owned.let_go;
  return fresh;
}

/// A file of 2^32 bytes or more, whose lines TraxLines cannot count: no
/// caller reads one, as each refuses files of more than 64 MB first.
std::optional<TraxReadResult> too_long(const Owned& owned) {
  if (std::uint64_t{owned.text.size()} < (std::uint64_t{1} << 32)) return std::nullopt;
  TraxReadResult result;
  result.error = TraxError{1, "too long for a TRAX file (4 GiB or more)"};
  return result;
}

/// The whole file on this thread.
TraxReadResult read_whole(Owned owned) {
  if (std::optional<TraxReadResult> refused = too_long(owned)) return std::move(*refused);
  reserve_records(owned.board, owned.text.size());
  return read_owned(std::move(owned.board), owned.text, owned.let_go);
}

/// The line from `at` on, without its line feed and one CR before it, and
/// where its line feed is (the text's size when it has none).
std::string_view line_at(std::string_view text, std::size_t at, std::size_t& feed) {
  feed = line_feed(text, at);
  std::size_t n = feed - at;
  if (n != 0 && text[feed - 1] == '\r') --n;
  return text.substr(at, n);
}

/// Per kind, whether `tag` (a line without its line end) reads as its tag.
void count_tag(std::string_view tag, Part& part) {
  if (is(tag, kFT)) {
    ++part.tags[kTracks];
  } else if (is(tag, kFV)) {
    ++part.tags[kVias];
  } else if (is(tag, kFS)) {
    ++part.tags[kTexts];
  } else if (is(tag, kTraxCompBegin)) {
    ++part.tags[kComponents];
  }
}

/// Bit i: whether byte i of the 64 at `block` is a line feed.
std::uint64_t line_feeds(const char* block) {
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8('\n');
  std::uint64_t bits = 0;
  for (unsigned i = 0; i < 4; ++i) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i));
    bits |= std::uint64_t{static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(b, lf)))} << (16 * i);
  }
  return bits;
#else
  std::uint64_t bits = 0;
  for (unsigned i = 0; i < 64; ++i) bits |= std::uint64_t{block[i] == '\n'} << i;
  return bits;
#endif
}

/// Counts a part's lines and, per kind, the lines in it that read as that
/// kind's tag. The line feeds are found 64 bytes at a time; only a line of
/// a tag's length is looked at. The part's first byte begins a line.
void count_lines(std::string_view text, Part& part) {
  const char* const data = text.data();
  std::size_t lines = 0;
  std::size_t line = part.begin;  // where the line that the next feed ends begins
  for (std::size_t at = part.begin; at < part.end; at += 64) {
    const char* block = data + at;
    char last[64];
    if (part.end - at < 64) {
      std::memset(last, 0, sizeof last);
      std::memcpy(last, block, part.end - at);
      block = last;
    }
    for (std::uint64_t feeds = line_feeds(block); feeds != 0; feeds &= feeds - 1) {
      const std::size_t feed = at + static_cast<std::size_t>(std::countr_zero(feeds));
      // "FT", "COMP" and the rest, with or without a CR.
      if (feed - line <= 5) {
        std::size_t n = feed - line;
        if (n != 0 && data[feed - 1] == '\r') --n;
        count_tag(std::string_view(data + line, n), part);
      }
      ++lines;
      line = feed + 1;
    }
  }
  // A last line without a line feed, which the part ends inside.
  if (line < part.end) {
    ++lines;
    std::size_t feed = 0;
    count_tag(line_at(text.substr(0, part.end), line, feed), part);
  }
  part.lines = lines;
}

/// Whether the line at `at` looks like the start of a record outside any
/// component: "FT", "FV" or "FS" before a line that begins with a digit, or
/// "COMP".
bool record_start(std::string_view text, std::size_t at) {
  std::size_t feed = 0;
  const std::string_view tag = line_at(text, at, feed);
  if (feed == text.size()) return false;
  if (is(tag, kTraxCompBegin)) return true;
  if (!is(tag, kFT) && !is(tag, kFV) && !is(tag, kFS)) return false;
  return feed + 1 < text.size() && static_cast<unsigned char>(text[feed + 1] - '0') <= 9;
}

/// Moves each part's records of one kind to follow those of the part before
/// it, where a line that read as a tag was none and left room unused in its
/// part, and ends the list after the last.
template <class T>
void close_gaps(std::vector<T>& list, TraxLines* lines, const std::vector<Part>& parts, Kind kind) {
  using Offset = std::ptrdiff_t;
  std::size_t to = 0;
  for (const Part& part : parts) {
    const std::size_t from = part.first[kind], n = part.used[kind];
    if (from != to) {
      std::move(list.begin() + Offset(from), list.begin() + Offset(from + n), list.begin() + Offset(to));
      if (lines)
        std::copy(lines->begin() + Offset(from), lines->begin() + Offset(from + n), lines->begin() + Offset(to));
    }
    to += n;
  }
  list.erase(list.begin() + Offset(to), list.end());
  if (lines) lines->erase(lines->begin() + Offset(to), lines->end());
}

/// A list that is to be grown to `records` records in its reserved room.
template <class T>
struct RoomOf {
  std::vector<T>& list;
  std::size_t records;
};
template <class T>
RoomOf(std::vector<T>&, std::size_t) -> RoomOf<T>;

/// In the whole run, faulting the lists' pages in on 1, 2 or 4 threads came
/// out within a few per cent of one another, all about 1 ms ahead of 8 threads.
constexpr unsigned kFaultingThreads = 2;

/// The stretches that the lists' pages are faulted in by: threads that
/// fault pages side by side in small stretches of one block wait for its
/// page tables.
constexpr std::size_t kFaultStretch = std::size_t{1} << 20;

/// Grows each list to its records within the room that it has reserved,
/// with the pages of the room faulted in first, in stretches of
/// kFaultStretch, on up to `threads` threads. One of them grows the lists
/// over each stretch, in order, once it is faulted in, and faults in
/// stretches itself while the next one to grow over is not yet; the others
/// only fault in stretches. Each stretch is taken by one thread, which
/// never waits: the growing thread waits only for a stretch taken by a
/// thread at work on it.
template <class... T>
void grow_in_stretches(unsigned threads, RoomOf<T>... rooms) {
  struct Stretch {
    void* data;
    std::size_t size;
    std::size_t list;     // which of the lists
    std::size_t records;  // its records up to the stretch's end
  };
  std::vector<Stretch> stretches;
  std::size_t list = 0;
  const auto cut = [&](auto& room) {
    using Record = typename std::remove_reference_t<decltype(room.list)>::value_type;
    const std::size_t bytes = room.records * sizeof(Record);
    for (std::size_t at = 0; at < bytes; at += kFaultStretch) {
      const std::size_t end = std::min(bytes, at + kFaultStretch);
      stretches.push_back({reinterpret_cast<char*>(room.list.data()) + at, end - at, list,
                           end == bytes ? room.records : end / sizeof(Record)});
    }
    ++list;
  };
  (cut(rooms), ...);
  const auto grow = [&](const Stretch& s) {
    std::size_t i = 0;
    ((i++ == s.list ? rooms.list.resize(s.records) : void()), ...);
  };
  const std::unique_ptr<std::atomic<bool>[]> faulted(new std::atomic<bool>[stretches.size()]);
  for (std::size_t s = 0; s < stretches.size(); ++s) faulted[s].store(false, std::memory_order_relaxed);
  std::atomic<std::size_t> next{0};
  const auto fault_in_next = [&] {
    const std::size_t s = next.fetch_add(1, std::memory_order_relaxed);
    if (s >= stretches.size()) return false;
    populate_pages(stretches[s].data, stretches[s].size);
    faulted[s].store(true, std::memory_order_release);
    return true;
  };
  run_parts(threads, std::size_t{2}, [&](std::size_t call) {
    if (call != 0) {
      while (fault_in_next()) {
      }
      return;
    }
    for (std::size_t s = 0; s < stretches.size();) {
      if (faulted[s].load(std::memory_order_acquire)) {
        grow(stretches[s++]);
      } else if (!fault_in_next()) {
        while (!done_while_awake(std::chrono::microseconds(1000),
                                 [&] { return faulted[s].load(std::memory_order_acquire); })) {
        }
      }
    }
  });
  // A list of no records has no stretch.
  (rooms.list.resize(rooms.records), ...);
}

TraxReadResult read_in_parts(Owned owned, const std::vector<std::size_t>& cuts, unsigned threads, bool* in_parts) {
  if (in_parts) *in_parts = false;
  if (std::optional<TraxReadResult> refused = too_long(owned)) return std::move(*refused);
  const std::string_view text = owned.text;
  bool rising = !cuts.empty();
  for (std::size_t i = 0; i < cuts.size() && rising; ++i) {
    rising = cuts[i] > (i == 0 ? 0 : cuts[i - 1]) && cuts[i] < text.size();
  }
  if (!rising) return read_whole(std::move(owned));

  std::vector<Part> parts(cuts.size() + 1);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    parts[i].begin = i == 0 ? 0 : cuts[i - 1];
    parts[i].end = i < cuts.size() ? cuts[i] : text.size();
  }
  run_parts(threads, parts.size(), [&](std::size_t i) { count_lines(text, parts[i]); });
  std::size_t lines = 0, rooms[kKinds] = {};
  for (Part& part : parts) {
    part.lines_before = lines;
    lines += part.lines;
    for (std::size_t k = 0; k < kKinds; ++k) {
      part.first[k] = rooms[k];
      rooms[k] += part.tags[k];
    }
  }

  // Each list gets the rooms of all parts at once: the parts write into it
  // side by side, and no record is copied from a list of its part's own.
  TraxBoard& board = owned.board;
  try {
    board.free_tracks.reserve(rooms[kTracks]);
    board.free_track_lines.reserve(rooms[kTracks]);
    board.vias.reserve(rooms[kVias]);
    board.via_lines.reserve(rooms[kVias]);
    // Grown over their pages once these are faulted in, a stretch at a
    // time, while the other thread faults in the next ones: the growing
    // writes every record once (0.1 ms for the largest board).
    grow_in_stretches(std::min(threads, kFaultingThreads),
                      RoomOf{board.free_tracks, rooms[kTracks]}, RoomOf{board.free_track_lines, rooms[kTracks]},
                      RoomOf{board.vias, rooms[kVias]}, RoomOf{board.via_lines, rooms[kVias]});
    board.free_texts.resize(rooms[kTexts]);
    board.free_text_lines.resize(rooms[kTexts]);
    board.components.resize(rooms[kComponents]);
    run_parts(threads, parts.size(), [&](std::size_t i) {
      Parser parser(board, text);
      parts[i].taken = parser.read_part(parts[i], i == 0, i + 1 == parts.size());
    });
  } catch (const std::bad_alloc&) {
    return read_whole(again(std::move(owned)));
  }
  if (!std::all_of(parts.begin(), parts.end(), [](const Part& part) { return part.taken; })) {
    return read_whole(again(std::move(owned)));
  }
  close_gaps(board.free_tracks, &board.free_track_lines, parts, kTracks);
  close_gaps(board.vias, &board.via_lines, parts, kVias);
  close_gaps(board.free_texts, &board.free_text_lines, parts, kTexts);
  close_gaps(board.components, static_cast<TraxLines*>(nullptr), parts, kComponents);
  if (in_parts) *in_parts = true;
  if (owned.let_go) let_file_go(board, text);
  TraxReadResult result;
  result.board.emplace(std::move(board));
  return result;
}

}  // namespace

std::vector<std::size_t> trax_cuts(std::string_view text, std::size_t parts) {
  std::vector<std::size_t> cuts;
  parts = std::min<std::size_t>(parts, text.size() / kTraxLeastPart);
  if (parts < 2) return cuts;
  const std::size_t share = text.size() / parts;
  for (std::size_t k = 1; k < parts; ++k) {
    // The first record's start from the k-th share on, before the next share.
    const std::size_t from = std::max(share * k, cuts.empty() ? 1 : cuts.back() + 1);
    const std::size_t before = share * (k + 1);
    std::size_t at = line_feed(text, from - 1) + 1;
    while (at < before && at < text.size() && !record_start(text, at)) at = line_feed(text, at) + 1;
    if (at < before && at < text.size()) cuts.push_back(at);
  }
  return cuts;
}

TraxReadResult read_trax(std::vector<std::uint8_t> bytes, unsigned threads) {
  Owned owned = own(std::move(bytes));
  if (threads < 2) return read_whole(std::move(owned));
  const std::vector<std::size_t> cuts = trax_cuts(owned.text, std::size_t{threads} * kTraxPartsPerThread);
  return read_in_parts(std::move(owned), cuts, threads, nullptr);
}

TraxReadResult read_trax(std::string&& text, unsigned threads) {
  Owned owned = own(std::move(text));
  if (threads < 2) return read_whole(std::move(owned));
  const std::vector<std::size_t> cuts = trax_cuts(owned.text, std::size_t{threads} * kTraxPartsPerThread);
  return read_in_parts(std::move(owned), cuts, threads, nullptr);
}

TraxReadResult read_trax(std::string_view text) {
  Owned owned = own(std::vector<std::uint8_t>(text.begin(), text.end()));
  owned.let_go = false;
  return read_whole(std::move(owned));
}

TraxReadResult read_trax_at(std::string&& text, const std::vector<std::size_t>& cuts, unsigned threads,
                            bool* in_parts) {
  return read_in_parts(own(std::move(text)), cuts, threads, in_parts);
}

std::optional<TraxError> trax_header_error(std::string_view start) {
  TraxBoard unused;
  return Parser(unused, start).header();
}

}  // namespace kalp

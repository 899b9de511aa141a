// What every conversion must give, whatever the board file's bytes: a whole
// TRAX file with CR LF line ends, and a console that names every damage.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kalp.h"

namespace kalp::fuzz {

namespace detail {

inline bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Takes a decimal number off the front of s.
inline bool take_number(std::string_view& s, std::uint64_t& value) {
  std::size_t n = 0;
  value = 0;
  while (n < s.size() && n < 19 && s[n] >= '0' && s[n] <= '9') value = value * 10 + unsigned(s[n++] - '0');
  if (n == 0 || (n < s.size() && s[n] >= '0' && s[n] <= '9')) return false;
  s.remove_prefix(n);
  return true;
}

inline bool take(std::string_view& s, std::string_view prefix) {
  if (!starts_with(s, prefix)) return false;
  s.remove_prefix(prefix.size());
  return true;
}

// The sections in the order in which the run converts them.
inline constexpr std::string_view kSections[] = {"Head", "Component", "Free-text", "Board-edge", "Track"};
inline constexpr std::string_view kSectionWord = " section ";

}  // namespace detail

/// Empty when `r`, the conversion of `board`, keeps every promise of the
/// converter; otherwise the first promise that it breaks.
inline std::string broken_invariant(std::span<const std::uint8_t> board, const ConversionResult& r) {
  using namespace detail;
  const std::string_view trax = r.trax;
  if (!starts_with(trax, "PCB FILE 4\r\n")) return "the TRAX file does not start with its header line";
  if (trax.size() < 18 || trax.substr(trax.size() - 6) != "ENDPCB") return "the TRAX file does not end with ENDPCB";
  // A text holds no line end of its own: every CR and every LF is one half of a CR LF.
  for (std::size_t i = trax.find('\n'); i != std::string_view::npos; i = trax.find('\n', i + 1)) {
    if (trax[i - 1] != '\r') return "a line feed at byte " + std::to_string(i) + " without its CR";
  }
  for (std::size_t i = trax.find('\r'); i != std::string_view::npos; i = trax.find('\r', i + 1)) {
    if (i + 1 == trax.size() || trax[i + 1] != '\n') return "a CR at byte " + std::to_string(i) + " without its LF";
  }
  if (r.status != kStatusOk && r.status != kStatusFailed) return "exit status " + std::to_string(r.status);

  std::string_view console = r.console;
  bool damage = false;
  bool refused = false;
  std::size_t last_section = 0;
  std::vector<std::string_view> cut_sections;
  while (!console.empty() && console != " OK ! ") {
    const std::size_t end = console.find('\n');
    if (end == std::string_view::npos) return "console text outside a line: " + std::string(console);
    const std::string_view line = console.substr(0, end);
    console.remove_prefix(end + 1);
    if (line == "***This program Only for double-side board !") {
      if (refused || !take(console, "***Convert Abort !\n")) return "the refused-layer pair is broken";
      refused = true;
      continue;
    }
    std::string_view text = line;
    if (take(text, "***Text at byte ")) {
      std::uint64_t at = 0;
      if (!take_number(text, at) || text != ": a line end written as a blank !") {
        return "a line-end message without its offset: " + std::string(line);
      }
      if (at >= board.size()) return "a line end reported behind the file's end: " + std::string(line);
      continue;
    }
    damage = true;
    if (line == "***No enough memory ! " || line == "***Convert Abort ! " || line == "***TRAX file write error !") {
      continue;
    }
    std::string_view rest = line;
    if (!take(rest, "***")) return "a console line without ***: " + std::string(line);
    const auto section = std::find_if(std::begin(kSections), std::end(kSections), [&](std::string_view s) {
      return starts_with(rest, s) && starts_with(rest.substr(s.size()), kSectionWord);
    });
    if (section == std::end(kSections)) return "a message that names no section: " + std::string(line);
    rest.remove_prefix(section->size() + kSectionWord.size());
    // Messages come in the order of the sections.
    const auto index = static_cast<std::size_t>(section - std::begin(kSections));
    if (index < last_section) return "a message out of section order: " + std::string(line);
    last_section = index;
    std::uint64_t at = 0, file_end = 0;
    if (take(rest, "damaged at byte ")) {
      if (!take_number(rest, at) || !take(rest, ": ") || rest.size() < 3 || rest.substr(rest.size() - 2) != " !") {
        return "a damage message without its offset and reason: " + std::string(line);
      }
      if (at >= board.size()) return "damage reported behind the file's end: " + std::string(line);
    } else if (take(rest, "cut short at byte ")) {
      if (!take_number(rest, at) || !take(rest, ": the file ends at byte ") || !take_number(rest, file_end) ||
          rest != " !") {
        return "a cut-short message without its offsets: " + std::string(line);
      }
      if (file_end != board.size()) return "a cut-short message with a wrong file end: " + std::string(line);
      if (std::find(cut_sections.begin(), cut_sections.end(), *section) != cut_sections.end()) {
        return "a section cut short twice: " + std::string(line);
      }
      cut_sections.push_back(*section);
    } else {
      return "a section message of no known kind: " + std::string(line);
    }
  }
  if (damage != (r.status == kStatusFailed)) return "status " + std::to_string(r.status) + " does not fit the messages";
  if ((console == " OK ! ") != (r.status == kStatusOk)) return "\" OK ! \" does not fit status " + std::to_string(r.status);
  if (board.empty() && r.status != kStatusOk) return "the empty file is not a damaged file";
  return {};
}

/// Empty when `board`, converted as the command line converts it (files that
/// hold nothing of a board get no TRAX file), either stops as no board with
/// nothing handed over, or gives the very result `r` of the dialogue's
/// conversion; otherwise what differs. Both judge the file alike.
inline std::string boards_only_difference(std::span<const std::uint8_t> board, const ConversionResult& r) {
  RunOptions options;
  options.boards_only = true;
  const ConversionResult only = convert_board(board, options);
  if (not_a_board(only.report) != not_a_board(r.report)) return "the two conversions judge the file apart";
  if (only.report.stopped_as_no_board != not_a_board(r.report).has_value()) {
    return "a file that holds no board was not stopped, or a board was";
  }
  if (only.report.stopped_as_no_board) {
    if (!only.trax.empty()) return "a file that holds no board handed a TRAX file over";
    if (only.status != kStatusFailed) return "a file that holds no board ended with status " + std::to_string(only.status);
    return {};
  }
  if (only.trax != r.trax || only.console != r.console || only.status != r.status) {
    return "a board converts otherwise when files that hold no board are stopped";
  }
  return {};
}

/// Empty when `board`, read in order as from a pipe, converts to the very
/// result `r` of the same bytes read as a file; otherwise what differs.
inline std::string in_order_difference(std::span<const std::uint8_t> board, const ConversionResult& r) {
  MemorySource in(board, 0, false);
  StringSink out;
  std::ostringstream console;
  const int status = kalp_convert(in, out, console);
  if (status != r.status) return "read in order, the status is " + std::to_string(status);
  if (out.text() != r.trax) return "read in order, the TRAX file differs";
  if (console.str() != r.console) return "read in order, the messages differ: " + console.str();
  return {};
}

/// Empty when `board`, its board edge and tracks written in parts on several
/// threads (cut at every block of 64 vertices, and as a run of 8 threads
/// cuts them), converts to the very result `r` of one walk on one thread;
/// otherwise what differs.
inline std::string threads_difference(std::span<const std::uint8_t> board, const ConversionResult& r) {
  for (const std::size_t part_vertices : {std::size_t{64}, std::size_t{0}}) {
    RunOptions options;
    options.threads = part_vertices == 0 ? 8 : 3;
    options.track_part_vertices = part_vertices;
    const ConversionResult parts = convert_board(board, options);
    const std::string how = " in parts of " + std::to_string(part_vertices) + " vertices";
    if (parts.status != r.status) return how + ", the status is " + std::to_string(parts.status);
    if (parts.trax != r.trax) return how + ", the TRAX file differs";
    if (parts.console != r.console) return how + ", the messages differ: " + parts.console;
    if (parts.report.track_layer_refused != r.report.track_layer_refused ||
        parts.report.damage_count != r.report.damage_count ||
        parts.report.records_before_damage != r.report.records_before_damage ||
        parts.report.first_damage_at != r.report.first_damage_at) {
      return how + ", the report differs";
    }
  }
  return {};
}

}  // namespace kalp::fuzz

// What came of each board of a batch, and the summary line of a batch: one
// table gives each outcome its word in the summary and whether it is a failure.
#pragma once

#include <array>
#include <cstddef>
#include <string>

namespace kalp::cli {

/// What came of one board. A new way for a board to end is one more value
/// here and one more row in kOutcomes.
enum class BoardOutcome {
  converted,            // converted completely
  damaged,              // damaged, and its TRAX file written up to the damage
  track_layer_refused,  // its tracks stopped at a third layer; the TRAX file written
  skipped,              // its TRAX file exists and -f was not given
  not_regular,          // in a batch, a FIFO, socket or device: never read
  passed_over,          // -n: its TRAX file exists; no message and no failure
  not_board,            // holds nothing of a board: no TRAX file written
  link,                 // its TRAX name inside a tree is a link: not written
  failed,               // anything else: not read, not written, out of memory
};

inline constexpr std::size_t kOutcomeCount = static_cast<std::size_t>(BoardOutcome::failed) + 1;

struct OutcomeRow {
  BoardOutcome outcome;
  const char* one;   // the summary's word after a count of 1
  const char* many;  // after any other count
  bool failure;      // makes the exit status 255
};

/// In the order of the summary.
inline constexpr std::array<OutcomeRow, kOutcomeCount> kOutcomes{{
    {BoardOutcome::converted, "converted", "converted", false},
    {BoardOutcome::damaged, "damaged (written)", "damaged (written)", true},
    {BoardOutcome::skipped, "skipped", "skipped", true},
    {BoardOutcome::not_regular, "not a regular file", "not regular files", true},
    {BoardOutcome::track_layer_refused, "track layer refused", "track layer refused", true},
    {BoardOutcome::not_board, "not a board", "not boards", true},
    {BoardOutcome::link, "link not written", "links not written", true},
    {BoardOutcome::passed_over, "passed over (-n)", "passed over (-n)", false},
    {BoardOutcome::failed, "failed", "failed", true},
}};

const OutcomeRow& outcome_row(BoardOutcome outcome);

inline bool is_failure(BoardOutcome outcome) { return outcome_row(outcome).failure; }

/// The boards of a batch counted by their outcome.
class OutcomeCounts {
 public:
  void add(BoardOutcome outcome) {
    ++counts_[static_cast<std::size_t>(outcome)];
    ++total_;
  }
  std::size_t total() const { return total_; }
  std::size_t of(BoardOutcome outcome) const { return counts_[static_cast<std::size_t>(outcome)]; }
  bool any_failure() const;

  /// "kalp: 6002 boards: 5990 converted, 8 damaged (written), 3 skipped, 1
  /// track layer refused\n": the total, then each outcome that some board had,
  /// in the table's order; outcomes of no board are left out.
  std::string summary() const;

 private:
  std::array<std::size_t, kOutcomeCount> counts_{};
  std::size_t total_ = 0;
};

}  // namespace kalp::cli

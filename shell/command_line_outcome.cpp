/*
 * Looks outcomes up by scanning kOutcomes, so the table's order serves the summary alone and need
 * not follow the enum's.
 */
#include "command_line_outcome.h"

namespace kalp::cli {

namespace {

// With kOutcomeCount rows in the table, finding every value also proves that none has two.
constexpr bool every_outcome_has_a_row() {
  for (std::size_t i = 0; i < kOutcomeCount; ++i) {
    bool found = false;
    for (const OutcomeRow& row : kOutcomes) found = found || static_cast<std::size_t>(row.outcome) == i;
    if (!found) return false;
  }
  return true;
}
static_assert(every_outcome_has_a_row(), "every outcome has its row in kOutcomes");

}  // namespace

const OutcomeRow& outcome_row(BoardOutcome outcome) {
  for (const OutcomeRow& row : kOutcomes) {
    if (row.outcome == outcome) return row;
  }
  // Only a value outside the enumerators gets here, and it counts as failed.
  return kOutcomes.back();
}

bool OutcomeCounts::any_failure() const {
  for (const OutcomeRow& row : kOutcomes) {
    if (row.failure && of(row.outcome) != 0) return true;
  }
  return false;
}

std::string OutcomeCounts::summary() const {
  std::string line = "kalp: " + std::to_string(total_) + (total_ == 1 ? " board" : " boards");
  // The first nonzero count takes the colon; with no boards the line is "kalp: 0 boards".
  const char* separator = ": ";
  for (const OutcomeRow& row : kOutcomes) {
    const std::size_t n = of(row.outcome);
    if (n == 0) continue;
    line += separator + std::to_string(n) + " " + (n == 1 ? row.one : row.many);
    separator = ", ";
  }
  return line + "\n";
}

}  // namespace kalp::cli

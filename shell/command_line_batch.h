// The batch of the command line: each board of the plan converted, several
// at once, and reported in the plan's order.
#pragma once

#include <cstddef>

#include "command_line.h"
#include "command_line_options.h"
#include "command_line_outcome.h"
#include "command_line_plan.h"

namespace kalp::cli {

/// Converts every board of the plan, settings.jobs at once, and reports each in
/// the plan's order; the boards counted by their outcome.
OutcomeCounts run_jobs(const Plan& plan, const Settings& settings, const CommandLineContext& context);

}  // namespace kalp::cli

#include "command_line.h"

#include <unistd.h>

#include "command_line_batch.h"
#include "command_line_options.h"
#include "command_line_plan.h"
#include "released_buffers.h"

namespace kalp {

unsigned default_jobs() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1u;
}

int command_line_main(const std::vector<std::string>& args, const CommandLineContext& context) {
  using namespace cli;
  Settings settings;
  int status = kStatusOk;
  if (parse(args, context, settings, status) != Parsed::run) return status;
  Plan plan;
  if (!plan_run(settings, context, plan)) return kStatusUsage;

  keep_released_buffers();
  if (context.handle_signals) {
    // One board runs on the program's only thread.
    if (plan.jobs.size() > 1 && settings.jobs > 1) {
      remove_temporaries_on_signals();
    } else {
      remove_temporaries_on_signals_when_needed();
    }
  }
  settle_names(settings, plan);
  write_all(context.err_fd, plan.messages);
  const std::size_t failed = run_jobs(plan, settings, context);
  return failed == 0 && !plan.failed ? kStatusOk : kStatusFailed;
}

}  // namespace kalp

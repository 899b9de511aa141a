#include "command_line.h"

#include "command_line_batch.h"
#include "command_line_options.h"
#include "command_line_plan.h"
#include "os.h"
#include "released_buffers.h"

namespace kalp {

unsigned default_jobs() { return os::online_processors(); }

int command_line_main(const std::vector<std::string>& args, const CommandLineContext& context) {
  using namespace cli;
  Settings settings;
  int status = kStatusOk;
  if (parse(args, context, settings, status) != Parsed::run) return status;
  if (settings.files_from && !read_name_list(settings, context)) return kStatusFailed;
  Plan plan;
  if (!plan_run(settings, context, plan)) return kStatusUsage;

  keep_released_buffers();
  if (context.handle_signals) {
    // One board runs on the program's only thread; several on more, also
    // with -j 1, where the files get their names on a thread of their own.
    if (plan.jobs.size() > 1) {
      remove_temporaries_on_signals();
    } else {
      remove_temporaries_on_signals_when_needed();
    }
  }
  settings.several = plan.jobs.size() > 1 || settings.recursive;
  settle_names(settings, plan);
  write_all(context.err_fd, plan.messages);
  const OutcomeCounts counts = run_jobs(plan, settings, context);
  const bool failed = counts.any_failure() || plan.failed;
  // A batch says how it went when anything failed, or when asked to.
  if (counts.total() > 1 && !settings.quiet && (failed || settings.verbose)) {
    write_all(context.err_fd, counts.summary());
  }
  return failed ? kStatusFailed : kStatusOk;
}

}  // namespace kalp

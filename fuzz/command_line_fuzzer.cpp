// libFuzzer target: any bytes as a command line over a made-up file system
// (fuzz/plan_invariants.h); aborts when the plan breaks one of its promises.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "plan_invariants.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string broken = kalp::fuzz::broken_plan(std::span<const std::uint8_t>(data, size));
  if (!broken.empty()) {
    std::fprintf(stderr, "kalp_command_line_fuzz: broken invariant: %s\n", broken.c_str());
    std::abort();
  }
  return 0;
}

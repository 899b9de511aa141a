// Parts of one step run side by side on a few threads: the large steps of a
// single board (reading a TRAX text back, the nets, the KiCad text) when the
// run has cores to spare. Where threads cannot be had (a build without them,
// or the system refuses one), the parts run one after another on the
// caller's thread, with the same result.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <functional>
#include <thread>
#include <vector>

namespace kalp {

/// The most threads that one step of one board takes: beyond this the
/// parts get too small to pay for starting a thread.
inline constexpr unsigned kMostStepThreads = 8;

/// The threads that a step of one board may take when `running` boards are
/// converted at once on this machine: its cores shared among them, at least
/// 1, at most kMostStepThreads.
inline unsigned step_threads(unsigned running) {
#if defined(__EMSCRIPTEN__)
  static_cast<void>(running);
  return 1;
#else
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp(cores / std::max(1u, running), 1u, kMostStepThreads);
#endif
}

/// Calls part(0) … part(parts - 1), each exactly once, on up to `threads`
/// threads, the caller's among them, and returns when all have returned.
/// A part that throws ends its thread's share of them; once every thread
/// has stopped, the first such exception is thrown again here.
template <class Part>
void run_parts(unsigned threads, std::size_t parts, Part&& part) {
  std::size_t extra = std::min<std::size_t>(threads, parts);
  extra = extra == 0 ? 0 : extra - 1;
#if defined(__EMSCRIPTEN__)
  extra = 0;
#endif
  if (extra == 0) {
    for (std::size_t i = 0; i < parts; ++i) part(i);
    return;
  }
  // Each thread takes the parts i ≡ its number (mod its count): the parts
  // are cut to be of about one size, so that no thread waits on another.
  std::vector<std::exception_ptr> failed(extra + 1);
  const auto take = [&](std::size_t first, std::size_t step, std::exception_ptr& fault) {
    try {
      for (std::size_t i = first; i < parts; i += step) part(i);
    } catch (...) {
      fault = std::current_exception();
    }
  };
  std::vector<std::thread> started;
  started.reserve(extra);
  const std::size_t step = extra + 1;
  try {
    for (std::size_t t = 1; t <= extra; ++t) started.emplace_back(take, t, step, std::ref(failed[t]));
  } catch (...) {
    // No more threads: those started keep their parts, the rest run here.
    // A part is begun only by the one thread whose residue it has, so the
    // ones that did not start are taken here, each once.
    for (std::size_t t = started.size() + 1; t <= extra; ++t) take(t, step, failed[t]);
  }
  take(0, step, failed[0]);
  for (std::thread& t : started) t.join();
  for (const std::exception_ptr& fault : failed) {
    if (fault) std::rethrow_exception(fault);
  }
}

}  // namespace kalp

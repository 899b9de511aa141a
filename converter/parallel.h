// Parts of one step run side by side on a few threads: the large steps of a
// single board (reading a TRAX text back, the nets, the KiCad text) when the
// run has cores to spare. The threads are started once, on the first step
// that wants them (or ahead of it, start_step_threads), and wait between
// steps. Where threads cannot be had (a build without them, or the system
// refuses one), the parts run one after another on the caller's thread,
// with the same result.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>

namespace kalp {

/// The most threads that one step of one board takes: beyond this the
/// parts get too small to pay for their threads. The nets of the largest
/// board still gain from 8 to 12 (3.8 to 3.2 ms).
inline constexpr unsigned kMostStepThreads = 12;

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

/// Whether `done()` came true within `wait` of looking, looked at again and
/// again without sleeping: for waits about as long as waking a sleeping
/// thread takes (a tenth of a millisecond or more here).
template <class Done>
bool done_while_awake(std::chrono::microseconds wait, Done&& done) {
  const auto until = std::chrono::steady_clock::now() + wait;
  for (unsigned i = 0;; ++i) {
    if (done()) return true;
    if (i % 64 == 63 && std::chrono::steady_clock::now() >= until) return false;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
  }
}

namespace detail {

/// One call's parts, taken one at a time by the caller and by any waiting
/// threads of the pool, until none is left.
struct PartsJob {
  void (*call)(void* part, std::size_t i) = nullptr;
  void* part = nullptr;
  std::size_t parts = 0;
  std::atomic<std::size_t> next{0};  // the first part not yet taken
  std::atomic<bool> failed{false};   // a part threw: no more parts are taken
  std::mutex fault_lock;
  std::exception_ptr fault;          // the first part's exception
  std::atomic<unsigned> helping{0};  // threads of the pool at work on it, changed under the pool's lock

  /// Takes parts until none is left or one has thrown.
  void work() noexcept;
};

/// Runs a job on the caller's thread and on up to `helpers` threads of the
/// pool, and returns once every part taken has ended and no thread of the
/// pool touches the job any more. Without a pool, all on the caller's thread.
void run_job(PartsJob& job, unsigned helpers);

}  // namespace detail

/// Starts the pool's threads now, if they were not yet started, so that the
/// first step that wants them does not wait for them. Costs the caller the
/// start of one thread.
void start_step_threads();

/// Calls part(0) … part(parts - 1), each exactly once, on up to `threads`
/// threads, the caller's among them, and returns when all have returned.
/// Parts are taken in order as threads come free; when the pool's threads
/// are busy with another board's step, the caller takes them all. Once a
/// part throws, no further part is begun; when every part begun has ended,
/// the first exception is thrown again here.
template <class Part>
void run_parts(unsigned threads, std::size_t parts, Part&& part) {
  const std::size_t count = std::min<std::size_t>(threads, parts);
  if (count <= 1) {
    for (std::size_t i = 0; i < parts; ++i) part(i);
    return;
  }
  detail::PartsJob job;
  job.call = [](void* p, std::size_t i) { (*static_cast<std::remove_reference_t<Part>*>(p))(i); };
  job.part = const_cast<void*>(static_cast<const void*>(std::addressof(part)));
  job.parts = parts;
  detail::run_job(job, static_cast<unsigned>(count - 1));
  if (job.fault) std::rethrow_exception(job.fault);
}

}  // namespace kalp

#include "parallel.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <vector>

namespace kalp {
namespace detail {

void PartsJob::work() noexcept {
  while (!failed.load(std::memory_order_relaxed)) {
    const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
    if (i >= parts) return;
    try {
      call(part, i);
    } catch (...) {
      const std::lock_guard<std::mutex> hold(fault_lock);
      if (!fault) fault = std::current_exception();
      failed.store(true, std::memory_order_relaxed);
    }
  }
}

namespace {

#if !defined(__EMSCRIPTEN__)

/// The threads that help with the steps' parts, started once and kept
/// until the program ends. It is never destroyed: a thread still waiting in
/// it when the program ends does not hold the end up.
class Pool {
 public:
  static Pool& get() {
    static Pool* const pool = new Pool;
    return *pool;
  }

  /// Starts the threads, once: the first starts the others, so that the
  /// caller waits for one start only.
  void start() {
    std::call_once(started_, [this] {
      const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
      // One more than a step's helpers: a KiCad board's drawings are
      // written on it while the nets take a whole step's threads.
      const unsigned wanted = std::min(cores, kMostStepThreads + 1) - 1;
      if (wanted == 0) return;
      try {
        std::thread([this, wanted] {
          for (unsigned t = 1; t < wanted; ++t) {
            try {
              std::thread([this] { serve(); }).detach();
            } catch (...) {
              break;  // fewer helpers: the callers take more parts themselves
            }
          }
          serve();
        }).detach();
      } catch (...) {
        // No thread to be had: every part runs on its caller's thread.
      }
    });
  }

  void run(PartsJob& job, unsigned helpers) {
    start();
    bool sleepers = false;
    {
      const std::lock_guard<std::mutex> hold(lock_);
      for (unsigned h = 0; h < helpers; ++h) waiting_.push_back(&job);
      queued_.store(waiting_.size(), std::memory_order_release);
      sleepers = sleeping_ != 0;
    }
    // Threads that ended a job a moment ago still look out for the next one
    // and need no waking.
    if (sleepers) {
      if (helpers == 1) {
        wake_.notify_one();
      } else {
        wake_.notify_all();
      }
    }
    job.work();
    {
      const std::lock_guard<std::mutex> hold(lock_);
      // No thread of the pool takes the job up from here on; those that did
      // end the parts they began.
      std::erase(waiting_, &job);
      queued_.store(waiting_.size(), std::memory_order_release);
    }
    // The last part taken ends soon, usually: looked out for a while before
    // sleeping, as waking up takes a tenth of a millisecond or more.
    if (done_while_awake(kLookOut, [&job] { return job.helping.load(std::memory_order_acquire) == 0; })) return;
    std::unique_lock<std::mutex> hold(lock_);
    ended_.wait(hold, [&job] { return job.helping.load(std::memory_order_relaxed) == 0; });
  }

 private:
  Pool() = default;

  [[noreturn]] void serve() {
    for (;;) {
      PartsJob* job = nullptr;
      // A thread that ended a job looks out for the next one for a while
      // before it sleeps: the steps of one board come one after another.
      done_while_awake(kLookOut, [this] { return queued_.load(std::memory_order_acquire) != 0; });
      {
        std::unique_lock<std::mutex> hold(lock_);
        if (waiting_.empty()) {
          ++sleeping_;
          wake_.wait(hold, [this] { return !waiting_.empty(); });
          --sleeping_;
        }
        job = waiting_.front();
        waiting_.pop_front();
        queued_.store(waiting_.size(), std::memory_order_release);
        // Counted while the lock is held: the caller, once it has taken its
        // job out of the queue, waits for exactly these.
        job->helping.fetch_add(1, std::memory_order_relaxed);
      }
      job->work();
      bool last = false;
      {
        const std::lock_guard<std::mutex> hold(lock_);
        last = job->helping.fetch_sub(1, std::memory_order_release) == 1;
      }
      // The job may be gone once the lock is let go, or once the count is
      // 0: nothing of it is touched after.
      if (last) ended_.notify_all();
    }
  }

  // How long a thread looks out for work before it sleeps, in microseconds.
  static constexpr std::chrono::microseconds kLookOut{1000};

  std::once_flag started_;
  std::mutex lock_;
  std::condition_variable wake_;        // a job is waiting
  std::condition_variable ended_;       // a job's last helper has ended
  std::deque<PartsJob*> waiting_;       // one entry for each helper a job asks for
  std::atomic<std::size_t> queued_{0};  // waiting_'s size, for threads that look out for work
  unsigned sleeping_ = 0;               // threads asleep on wake_
};

#endif

}  // namespace

void run_job(PartsJob& job, unsigned helpers) {
#if defined(__EMSCRIPTEN__)
  static_cast<void>(helpers);
  job.work();
#else
  Pool::get().run(job, helpers);
#endif
}

}  // namespace detail

void start_step_threads() {
#if !defined(__EMSCRIPTEN__)
  detail::Pool::get().start();
#endif
}

}  // namespace kalp

#include "mapped_bytes.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace kalp {

namespace {

// A mapped range of this thread, as the handler sees it. The handler runs on
// the thread whose access faulted, so each thread's records are its own.
struct Range {
  char* begin = nullptr;
  char* end = nullptr;
  char* volatile first_lost = nullptr;  // set by the handler
};

thread_local Range ranges[MappedBytes::kPerThread];

std::size_t page_size() {
  static const std::size_t size = [] {
    const long n = ::sysconf(_SC_PAGESIZE);
    return n > 0 ? static_cast<std::size_t>(n) : std::size_t{4096};
  }();
  return size;
}

std::atomic<std::size_t> handler_page{0};  // the page size, for the handler
struct sigaction previous {};

void on_bus_error(int sig, siginfo_t* info, void* context) {
  char* const at = static_cast<char*>(info->si_addr);
  for (Range& r : ranges) {
    if (r.begin == nullptr || at < r.begin || at >= r.end) continue;
    const std::size_t page = handler_page.load(std::memory_order_relaxed);
    char* const start = r.begin + (at - r.begin) / page * page;
    // A page of zeros over the lost one; the access is then made again.
    if (::mmap(start, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED) break;
    if (r.first_lost == nullptr || start < r.first_lost) r.first_lost = start;
    return;
  }
  // Not a mapped board: what would have happened without this handler.
  if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
    previous.sa_sigaction(sig, info, context);
    return;
  }
  if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    previous.sa_handler(sig);
    return;
  }
  // The faulting access is made again and now ends the program as usual.
  ::signal(SIGBUS, SIG_DFL);
}

bool install_handler() {
  static std::once_flag once;
  static bool installed = false;
  std::call_once(once, [] {
    handler_page.store(page_size());
    struct sigaction action {};
    action.sa_sigaction = on_bus_error;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    installed = ::sigaction(SIGBUS, &action, &previous) == 0;
  });
  return installed;
}

}  // namespace

bool MappedBytes::map(int fd, off_t offset, std::size_t n, std::size_t& got) {
  unmap();
  got = 0;
  if (n == 0 || offset < 0 || !install_handler()) return false;
  std::size_t slot = 0;
  while (slot < kPerThread && ranges[slot].begin != nullptr) ++slot;
  if (slot == kPerThread) return false;
  const std::size_t page = page_size();
  const std::size_t delta = static_cast<std::size_t>(offset) % page;
  const std::size_t length = (delta + n + page - 1) / page * page;
  void* base = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, offset - static_cast<off_t>(delta));
  if (base == MAP_FAILED) return false;
  base_ = base;
  length_ = length;
  data_ = static_cast<const std::uint8_t*>(base) + delta;
  intact_ = n;
  Range& r = ranges[slot];
  range_ = &r;
  r.begin = static_cast<char*>(base);
  r.end = r.begin + length;
  r.first_lost = nullptr;
  // The handler sees the range before any of its pages is touched.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  // One byte of each page: a page lost already is found now, not in the
  // middle of the conversion. Not MAP_POPULATE: on a file system whose
  // reads fail, the kernel retries such a page there for ever, where a
  // touch raises SIGBUS at once.
  const volatile char* p = r.begin;
  for (std::size_t at = 0; at < length; at += page) static_cast<void>(p[at]);
  const std::optional<std::size_t> gone = lost();
  got = gone ? *gone : n;
  intact_ = got;
  return true;
}

std::optional<std::size_t> MappedBytes::lost() const {
  if (data_ == nullptr) return std::nullopt;
  const char* first = static_cast<const Range*>(range_)->first_lost;
  if (first == nullptr) return std::nullopt;
  const char* begin = reinterpret_cast<const char*>(data_);
  const std::size_t at = first <= begin ? 0 : static_cast<std::size_t>(first - begin);
  if (at >= intact_) return std::nullopt;
  return at;
}

void MappedBytes::unmap() {
  if (base_ == nullptr) return;
  Range& r = *static_cast<Range*>(range_);
  r.begin = nullptr;
  r.end = nullptr;
  r.first_lost = nullptr;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  range_ = nullptr;
  ::munmap(base_, length_);
  base_ = nullptr;
  data_ = nullptr;
  length_ = 0;
}

}  // namespace kalp

#pragma once
// The growth of the process's memory at its peak while a piece of work runs. The sanitizer
// builds keep freed blocks in a quarantine and shadow memory beside every page, so there the
// resident size tells little about what the code holds, and the live heap bytes are counted
// through the allocator's hooks instead; the resident size is measured in every build.

#include <atomic>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MB_MEMORY_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define MB_MEMORY_HOOKS 1
#endif
#endif
#ifdef MB_MEMORY_HOOKS
// The sanitizer runtime's allocator interface (its header does not come with every compiler).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*onAlloc)(const volatile void*, size_t),
                                              void (*onFree)(const volatile void*));
size_t __sanitizer_get_allocated_size(const volatile void* p);
}
#endif

namespace pelkar::testing {

struct MemoryPeak {
  int64_t heap = -1;  // live heap bytes at the peak; -1 where they are not counted
  int64_t rss = 0;    // resident bytes at the peak less those before
  // The heap where it is counted, else the resident size.
  int64_t best() const { return heap >= 0 ? heap : rss; }
};

inline int64_t statusBytes(std::string_view key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key)) return std::stoll(line.substr(key.size())) << 10;
  }
  return 0;
}

#ifdef MB_MEMORY_HOOKS
namespace memory_detail {
inline std::atomic<bool> counting{false};
inline std::atomic<int64_t> live{0}, peak{0};
inline void onAlloc(const volatile void*, size_t n) {
  if (!counting.load(std::memory_order_relaxed)) return;
  const int64_t now = live.fetch_add(int64_t(n)) + int64_t(n);
  int64_t seen = peak.load();
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
}
inline void onFree(const volatile void* p) {
  if (counting.load(std::memory_order_relaxed) && p) {
    live.fetch_sub(int64_t(__sanitizer_get_allocated_size(p)));
  }
}
}  // namespace memory_detail
#endif

inline MemoryPeak measurePeak(const std::function<void()>& run) {
  MemoryPeak out;
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from the present
  const int64_t before = statusBytes("VmRSS:");
#ifdef MB_MEMORY_HOOKS
  namespace d = memory_detail;
  static const int hooked = __sanitizer_install_malloc_and_free_hooks(d::onAlloc, d::onFree);
  if (hooked != 0) {
    d::live = 0;
    d::peak = 0;
    d::counting = true;
  }
  run();
  if (hooked != 0) {
    d::counting = false;
    out.heap = d::peak.load();
  }
#else
  run();
#endif
  out.rss = statusBytes("VmHWM:") - before;
  return out;
}

inline int64_t peakGrowth(const std::function<void()>& run) {
  return measurePeak(run).best();
}

}  // namespace pelkar::testing

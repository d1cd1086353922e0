#include "base/memory.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

namespace pelkar {
namespace {

class Trimmer {
 public:
  Trimmer() {
    std::thread([this] { run(); }).detach();
  }

  void want() {
    {
      std::lock_guard lock(mu_);
      wanted_ = true;
    }
    cv_.notify_one();
  }

 private:
  void run() {
    using Clock = std::chrono::steady_clock;
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return wanted_; });
      const Clock::time_point last = Clock::now() + kTrimLongest;
      do {
        wanted_ = false;
        cv_.wait_until(lock, std::min(Clock::now() + kTrimQuiet, last), [&] { return wanted_; });
      } while (wanted_ && Clock::now() < last);
      // What a caller freed before it asked is covered by the trim that starts after it.
      wanted_ = false;
      lock.unlock();
      malloc_trim(0);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool wanted_ = false;
};

bool disabled() {
  static const bool off = [] {
    const char* v = std::getenv("PELKAR_KEEP_FREED_MEMORY");
    return v != nullptr && std::strcmp(v, "1") == 0;
  }();
  return off;
}

// Blocks of at least this size always come straight from the system and go back to it when
// freed, instead of staying in the heap once one of their size was freed: a save's buffers
// and large answers need no trim then.
constexpr size_t kLargeBlockBytes = size_t(1) << 20;

// glibc raises its threshold for such blocks to the size of the largest one freed so far:
// after the first save or large answer, blocks of that size would come from the heap and
// stay there until a trim. A threshold set once stays where it is, and so does the one for
// giving back the free top of a heap, which glibc keeps at 128 KiB then: every free of an
// answer or picture of a few hundred kilobytes gave its pages back, and the next one of that
// size faulted them in again (the remote-support bench: a quarter of its page faults left, a
// quarter less processor time). At the same megabyte it keeps no more than a large block
// would take; what bursts leave behind is given back by releaseFreedMemory as before.
[[maybe_unused]] const bool kLargeBlocksFromSystem = [] {
  if (!disabled()) {
    mallopt(M_MMAP_THRESHOLD, int(kLargeBlockBytes));
    mallopt(M_TRIM_THRESHOLD, int(kLargeBlockBytes));
  }
  return true;
}();

}  // namespace

void releaseFreedMemory() noexcept {
  if (disabled()) return;
  try {
    // Never destroyed: its thread may still be asked from other threads while the process
    // ends, and it holds nothing that needs closing.
    static Trimmer* const trimmer = new Trimmer;
    trimmer->want();
  } catch (const std::exception&) {
    // Without a thread for it (the process is out of threads or memory) nothing is given
    // back; the caller's work has succeeded all the same.
  }
}

}  // namespace pelkar
